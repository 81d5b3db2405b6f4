// Load-time validation of the component roster on altered rosters: the shipped
// roster is the only one the module can load, so drift is tested here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/registry/roster_catalog.hpp"
#include "vt/errors.hpp"

namespace {

using vt::registry::ComponentRecord;

std::vector<ComponentRecord> shipped() { return vt::registry::components(); }

// Returns the whole message, or an empty string when validation passes. Only ValueError is caught,
// so another exception type escapes and fails the test.
std::string failure(const std::vector<ComponentRecord>& roster) {
  try {
    vt::registry::validate_roster(roster);
  } catch (const vt::ValueError& e) {
    return e.what();
  }
  return "";
}

// The reference points into the vector, so use it before adding or erasing records. An unknown id
// throws instead of leaving the roster unaltered.
ComponentRecord& find(std::vector<ComponentRecord>& r, const std::string& id) {
  for (auto& c : r)
    if (c.component_id == id) return c;
  throw std::runtime_error("no " + id);
}

TEST(RosterValidation, ShippedRosterPasses) { EXPECT_EQ(failure(shipped()), ""); }

TEST(RosterValidation, DuplicateWinsOverMissing) {
  auto r = shipped();
  r.pop_back();                  // spanlo missing
  r.push_back(r.front());        // tornel twice
  EXPECT_EQ(failure(r), "roster_catalog: duplicate component_id in COMPONENTS");
}

TEST(RosterValidation, MissingAndExtraListed) {
  auto r = shipped();
  std::erase_if(r, [](const ComponentRecord& c) { return c.component_id == "wrighta"; });
  auto extra = r.back();
  extra.component_id = "zeta";
  r.push_back(extra);
  auto extra2 = extra;
  // Added after zeta but listed before it: extras are sorted, with capitals ahead of lower case.
  extra2.component_id = "Alpha";
  r.push_back(extra2);
  EXPECT_EQ(failure(r),
            "roster_catalog roster is not the canonical roster: missing=['wrighta'] extra=['Alpha', 'zeta']");
  r = shipped();
  // Removes the first two records, tornel and then anvara; the message names anvara first, so
  // missing ids are sorted too.
  r.erase(r.begin() + 1);
  r.erase(r.begin());
  EXPECT_EQ(failure(r), "roster_catalog roster is not the canonical roster: missing=['anvara', 'tornel'] extra=[]");
}

TEST(RosterValidation, AliasIsNotACanonicalId) {
  auto r = shipped();
  // Ids compare case-sensitively, so one renamed record shows up as both missing and extra.
  find(r, "tornel").component_id = "TORNEL";
  EXPECT_EQ(failure(r), "roster_catalog roster is not the canonical roster: missing=['tornel'] extra=['TORNEL']");
}

TEST(RosterValidation, LayerRules) {
  auto r = shipped();
  find(r, "dockra").layer = "resource";
  EXPECT_EQ(failure(r), "agent 'dockra' must be on the 'agent' layer, not 'resource'");
  r = shipped();
  find(r, "brisca").layer = "agent";
  EXPECT_EQ(failure(r), "engine 'brisca' must not be on the 'agent' layer");
  r = shipped();
  find(r, "brisca").layer = "cloud";  // only "agent" is refused for an engine
  find(r, "brisca").status = "bogus";  // statuses are not validated at load
  EXPECT_EQ(failure(r), "");
}

TEST(RosterValidation, FirstFailingRecordInRosterOrder) {
  auto r = shipped();
  // spanlo is altered first but stands last in the roster. The message names tornel, at the front,
  // so record order decides and checking stops at the first failure.
  find(r, "spanlo").layer = "execution";
  find(r, "tornel").layer = "agent";
  EXPECT_EQ(failure(r), "engine 'tornel' must not be on the 'agent' layer");
}

}  // namespace
