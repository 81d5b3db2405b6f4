// The planning and deck cores without Python: exact double arithmetic,
// orders and cycles at a size that would overflow a recursive walk, the
// capped stall message and the slide-target cap.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/planning/engagement_planner.hpp"
#include "core/planning/lane_scheduler.hpp"
#include "core/presentation/deck_planner.hpp"
#include "vt/errors.hpp"

namespace pl = vt::planning;
namespace pr = vt::presentation;

namespace {

pl::PlanTaskData task(std::string id, double days, std::vector<std::string> preds = {}) {
  pl::PlanTaskData t;
  t.task_id = std::move(id);
  t.duration_days = days;
  t.predecessors = std::move(preds);
  return t;
}

// Copies the bytes because reading a double through an integer pointer is undefined behaviour.
// Comparing bits also tells 0.0 from -0.0, which == does not.
std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

}  // namespace

TEST(LaneScheduler, TenthsKeepCPythonsLastBit) {
  // A and B run in sequence, and 0.1 + 0.2 gives 0.30000000000000004 in doubles. C runs alone and
  // ends at 0.3.
  auto s = pl::schedule({task("A", 0.1), task("B", 0.2, {"A"}), task("C", 0.3)}, {});
  EXPECT_EQ(bits(s.project_finish), bits(0.30000000000000004));
  const auto& c = s.tasks[2];
  // C's slack is the rounding difference between the two finishes, not zero. It still counts as
  // critical, so all three tasks are on the critical path.
  EXPECT_EQ(bits(c.total_slack), bits(5.551115123125783e-17));
  EXPECT_TRUE(c.on_critical_path);
  EXPECT_EQ(s.critical_path.size(), 3u);
}

TEST(LaneScheduler, StableOrderAndUnknownPredecessorFirst) {
  // Tasks that are ready keep their input order, so C stays ahead of A. B has to wait for A.
  EXPECT_EQ(pl::topological_order({task("C", 1), task("A", 1), task("B", 1, {"A"})}),
            (std::vector<std::string>{"C", "A", "B"}));
  try {
    // The input has both a cycle and an unknown predecessor. The unknown one must be reported,
    // with the same exception type that a cycle raises.
    pl::topological_order({task("a", 1, {"b"}), task("b", 1, {"a", "zz"})});
    FAIL();
  } catch (const pl::PlanCycleError& e) {
    EXPECT_STREQ(e.what(), "task b references unknown predecessor zz");
  }
}

TEST(LaneScheduler, LongChainsAndCyclesNeedNoStack) {
  // Long enough that a walk recursing once per task would be likely to exhaust the stack. Whole
  // days add up exactly in doubles, so the finish can be compared with n directly.
  const std::size_t n = 300000;
  std::vector<pl::PlanTaskData> chain, cycle;
  for (std::size_t i = 0; i < n; ++i) {
    chain.push_back(task("t" + std::to_string(i), 1.0, i ? std::vector<std::string>{"t" + std::to_string(i - 1)}
                                                         : std::vector<std::string>{}));
    // The modulo closes the ring: task 0 depends on t299999, and every other task on the one
    // before it.
    cycle.push_back(task("t" + std::to_string(i), 1.0, {"t" + std::to_string((i + n - 1) % n)}));
  }
  EXPECT_EQ(pl::schedule(chain, {}).project_finish, static_cast<double>(n));
  EXPECT_THROW(pl::schedule(cycle, {}), pl::PlanCycleError);
}

TEST(WavePlanning, StallMessageIsCutAtAnEntryBoundary) {
  // The two repos depend on each other, so no item can ever start and all 4000 end up stalled, far
  // more than the message can list.
  std::vector<pl::RepoDependencies> repos{{"a", {"b"}}, {"b", {"a"}}};
  std::vector<pl::PlanItem> items;
  for (int k = 0; k < 2000; ++k) {
    // Starting at 10000 gives every id the same width.
    items.push_back({"a" + std::to_string(10000 + k), "a", {}});
    items.push_back({"b" + std::to_string(10000 + k), "b", {}});
  }
  try {
    pl::plan_waves(repos, items);
    FAIL();
  } catch (const vt::ValueError& e) {
    const std::string m = e.what();
    EXPECT_LE(m.size(), pl::kStallMessageLimit);
    // With start position 0, rfind can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(m.rfind(pl::kStallPrefix, 0), 0u);
    // The last eight characters show that the cut came after a complete entry, with its quote and
    // bracket closed, and that the outer brace was still added.
    EXPECT_EQ(m.substr(m.size() - 8), "'], ...}");
  }
}

TEST(DeckPlanner, TargetsAreCapped) {
  EXPECT_EQ(pr::brief_target("Generate 1000000000 slides").slides, pr::kMaxTargetSlides);
  EXPECT_TRUE(pr::brief_target("Generate 1000000000 slides").clamped);
  // A number of 6000 digits fits no built-in integer type, so the cap has to hold without relying
  // on a plain conversion.
  EXPECT_EQ(pr::brief_target("Generate " + std::string(6000, '9') + " slides").slides, pr::kMaxTargetSlides);
  // Small requests are raised: 2 becomes 3. The hyphenated "10-slide" on the next line is not read
  // as a target, so it gives no value and not a default.
  EXPECT_EQ(pr::brief_target("2 pages").slides, 3);
  EXPECT_FALSE(pr::brief_target("a 10-slide deck").slides.has_value());
  EXPECT_EQ(pr::body_slides(pr::Body::DeliveryStatus, {"x"}, pr::kMaxTargetSlides).size(), 998u);
}
