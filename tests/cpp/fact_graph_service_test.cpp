// The knowledge graph service's C++ API over the embedded provider, and the
// JSON forms of the tenant re-check.
#include "core/kgraph/fact_graph_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/tenancy_scope_json.hpp"
#include "taskloom/kgraph/sqlite_kgraph.hpp"

namespace {

using vt::kgraph::FactGraphService;
using vt::kgraph::Json;

// A null tag gives a fact without metadata, whereas an empty string gives one whose org_id is
// present but empty. The tenant check has to treat both as global.
Json fact(const char* tag) {
  Json f = {{"subject", "s"}, {"predicate", "p"}, {"object", "o"}};
  if (tag) f["metadata"] = {{"org_id", tag}};
  return f;
}

TEST(TenancyJson, PartitionTable) {
  // The items cover a matching tag, two global forms, a foreign tag, a value that is not an
  // object, and a numeric org_id at the top level instead of under metadata.
  const Json items = Json::array({fact("A"), fact(nullptr), fact(""), fact("B"), Json("junk"),
                                  Json{{"org_id", 42}, {"subject", "flat"}}});
  // With global facts allowed, tenant A keeps its own fact and the two global ones. B, the junk
  // string and 42 are the three rejected.
  auto [kept, rejected] = vt::tenancy::partition_by_tenant(items, std::string("A"), true);
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_EQ(rejected, 3);
  // The number 42 matches the requested text "42", and the top-level org_id counts. Global facts
  // are now excluded, so one item remains.
  std::tie(kept, rejected) = vt::tenancy::partition_by_tenant(items, std::string("42"), false);
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["subject"], "flat");
  std::tie(kept, rejected) = vt::tenancy::partition_by_tenant(items, std::string(""), false);
  EXPECT_EQ(kept.size(), 2u);  // no tenant requested: only global facts
  std::tie(kept, rejected) = vt::tenancy::partition_by_tenant(nullptr, std::nullopt, false);
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(rejected, 0);
  Json scoped = {{"metadata", {{"project_id", "P"}}}};
  EXPECT_TRUE(vt::tenancy::item_matches_scope(scoped, {"P", {}, {}, {}}));
  EXPECT_FALSE(vt::tenancy::item_matches_scope(scoped, {"Q", {}, {}, {}}));
  // A second scope field is requested that the item does not carry; a missing field counts as a
  // mismatch, not as a wildcard.
  EXPECT_FALSE(vt::tenancy::item_matches_scope(scoped, {"P", "R", {}, {}}));
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Naming the directory after the running test gives each test its own database.
    dir_ = std::filesystem::temp_directory_path() /
           ("vt-kgraph-test-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    provider_ = std::make_shared<vt::taskloom::kgraph::SQLiteKGraph>(dir_ / "kgraph.db");
    service_ = std::make_unique<FactGraphService>(vt::kgraph::ServiceSettings{provider_, dir_.string(), {}, 0.85, {}});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Members are destroyed in reverse order, so the service goes before the provider it was built
  // on.
  std::filesystem::path dir_;
  std::shared_ptr<vt::taskloom::kgraph::SQLiteKGraph> provider_;
  std::unique_ptr<FactGraphService> service_;
};

TEST_F(ServiceTest, TenantsStayApart) {
  vt::kgraph::WriteScope a;
  a.org_id = "A";
  service_->upsert_entity("Task", "T1", {"Roll out billing", {}, "open", {}}, Json::object(), a);
  EXPECT_TRUE(service_->search("billing", std::string("B"), std::nullopt, 5, {}).empty());
  EXPECT_FALSE(service_->search("billing", std::string("A"), std::nullopt, 5, {}).empty());
  // One upserted entity is stored as several facts, and the four found here share its entity_id.
  EXPECT_EQ(service_->fetch_by_metadata(std::string("A"), {{"entity_id", "T1"}}, {}, false).size(), 4u);
  // Without a tenant, the neighbours of A's task stay hidden rather than being returned
  // unfiltered.
  EXPECT_TRUE(service_->get_neighbours("task:T1", 2, std::nullopt).empty());
}

TEST_F(ServiceTest, ForeignFactRefusesTheWholeRead) {
  // Only B's fact is foreign. The untagged one passes because global facts are allowed, so the
  // violation reports 1 rejected out of 3 returned.
  Json results = Json::array({fact("A"), fact("B"), fact(nullptr)});
  try {
    service_->verify_tenant(results, std::string("A"), true, "search");
    FAIL() << "no violation";
  } catch (const vt::tenancy::TenantScopeViolation& e) {
    EXPECT_EQ(e.rejected(), 1);
    EXPECT_EQ(e.returned(), 3);
    EXPECT_EQ(std::string(e.what()),
              "search: backend returned 1 of 3 fact(s) outside tenant scope org_id='A'; request refused");
  }
  EXPECT_EQ(service_->tenant_violations(), 1);
}

TEST_F(ServiceTest, MetadataTenantMustMatchTheArgument) {
  vt::kgraph::WriteScope a;
  a.org_id = "A";
  EXPECT_THROW(service_->upsert_fact("s", "p", "o", {{"org_id", "B"}}, a), vt::ValueError);
  // Asking the provider directly bypasses the service's own tenant filtering, so an empty result
  // means that nothing was stored for B.
  EXPECT_TRUE(provider_->fetch_by_metadata(std::string("B"), Json::object(), true).empty());
  // A null org_id in the metadata is no conflict, and the write goes ahead.
  EXPECT_FALSE(service_->upsert_fact("s", "p", "o", {{"org_id", nullptr}}, a).empty());
}

TEST(KGraphHelpers, RecordJsonAndMasking) {
  // Two masking rules meet here: "token" is hidden because of its key, while "note" is hidden
  // because its value looks like a bearer credential.
  Json payload = {{"b", 1}, {"a", {{"token", "abc"}, {"note", "Bearer xyz.123"}, {"ok", "fine"}}}};
  EXPECT_EQ(vt::kgraph::record_json(vt::kgraph::mask_credentials(payload), true),
            "{\"a\": {\"note\": \"[REDACTED]\", \"ok\": \"fine\", \"token\": \"[REDACTED]\"}, \"b\": 1}");
  // Output follows Python's json.dumps: non-ASCII characters are escaped, 1.0 keeps its fraction
  // and the exponent has a plus sign.
  EXPECT_EQ(vt::kgraph::record_json(Json::array({"\xc3\xa9", 1.0, 1e16}), false), "[\"\\u00e9\", 1.0, 1e+16]");
  EXPECT_EQ(vt::kgraph::text_form(Json(true)), "True");
  EXPECT_EQ(vt::kgraph::text_form(Json(2.5)), "2.5");
  EXPECT_FALSE(vt::kgraph::truthy(Json(0.0)));
  // As in Python, a non-empty string is true whatever it spells, while the number 0.0 is false.
  EXPECT_TRUE(vt::kgraph::truthy(Json("0")));
}

}  // namespace
