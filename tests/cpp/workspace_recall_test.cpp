// Project memory stores and the governed memory core at the C++ level: the
// durable store must give the reference model's results in the same order,
// and the governed service's C++ form must keep tenants apart and audit
// every decision. Host-level behaviour is tested from Python.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/audit/sealed_audit_log.hpp"
#include "core/memory/guarded_recall_service.hpp"
#include "core/memory/workspace_recall.hpp"
#include "core/memory/workspace_recall_sqlite.hpp"

namespace {

namespace fs = std::filesystem;
namespace mem = vt::memory;

// The process id keeps parallel runs apart, and leftovers under the same name are cleared. The
// directory is not created here; that is left to whoever opens it.
fs::path fresh_dir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  return dir;
}

mem::RecordPtr make(const std::string& id, const std::string& org, const mem::OptText& project, std::string content) {
  auto r = std::make_shared<mem::WorkspaceRecallRecord>();
  r->record_id = id;
  r->org_id = org;
  r->project_id = project;
  r->content = std::move(content);
  return r;
}

// A missing project prints as "-", so it differs from an empty one: "acme/-/R1=v3" against
// "acme//R1=v3".
std::vector<std::string> described(const std::vector<mem::RecordPtr>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r->org_id + "/" + r->project_id.value_or("-") + "/" + r->record_id + "=" + r->content);
  return out;
}

// What one store call gave: the listing, the found record or the refusal.
std::string outcome(mem::WorkspaceRecallStore& s, int op, const std::string& org, const mem::OptText& project,
                    const std::string& id, int serial) {
  try {
    // Three of the seven codes are puts, so the stores fill faster than removals empty them.
    switch (op) {
      case 0:
      case 1:
      case 2:
        s.put(org, project, make(id, org, project, "v" + std::to_string(serial)));
        return "put";
      case 3:
        return s.remove(org, project, id) ? "removed" : "absent";
      case 4: {
        auto r = s.get(org, project, id);
        return r ? described({r})[0] : "none";
      }
      case 5: {
        std::string all;
        // Lists the whole org first, each line ended by ";", then the single project with "|". The
        // lines are not sorted, so a difference in order alone makes the two texts differ.
        for (const auto& line : described(s.list_all(org, std::nullopt))) all += line + ";";
        for (const auto& line : described(s.list_all(org, project))) all += line + "|";
        return all;
      }
      default:
        s.add_quarantine(org, project, vt::json::Value{{"n", serial}});
        return std::to_string(s.quarantine_count(org, project));
    }
  } catch (const mem::MemoryAuthorizationError& e) {
    // Refusals become text with a prefix for their type, so the stores must agree on both the kind
    // of error and its exact message.
    return std::string("auth: ") + e.what();
  } catch (const vt::ValueError& e) {
    return std::string("value: ") + e.what();
  }
}

TEST(WorkspaceRecallStores, DurableStoreMatchesTheReferenceModel) {
  fs::path dir = fresh_dir("vt_recall_parity");
  mem::InMemoryWorkspaceRecallStore model;
  mem::SqliteWorkspaceRecallStore durable(dir, 1);  // one open tenant file: every switch reopens
  // The fixed seed makes a failing step come up again at the same number.
  std::mt19937 rng(11);
  const std::string orgs[] = {"acme", "globex"};
  // An empty project name and no project at all are separate inputs, and the stores must treat
  // each of them alike.
  const mem::OptText projects[] = {std::string("P1"), std::string("P2"), std::string(""), std::nullopt};
  for (int i = 0; i < 3000; ++i) {
    const int op = static_cast<int>(rng() % 7);
    const std::string& org = orgs[rng() % 2];
    const mem::OptText& project = projects[rng() % 4];
    // With only 12 ids, puts often overwrite and removals often hit an existing record.
    const std::string id = "R" + std::to_string(rng() % 12);
    // The step number is the serial, so a put at step 7 writes "v7" and a stale value shows up in
    // later reads. ASSERT stops at the first difference, as the steps after it would only repeat
    // its effects.
    ASSERT_EQ(outcome(model, op, org, project, id, i), outcome(durable, op, org, project, id, i))
        << "step " << i << " op " << op;
  }
  fs::remove_all(dir);
}

TEST(WorkspaceRecallStores, ThreadsShareABoundedSetOfOpenTenantFiles) {
  fs::path dir = fresh_dir("vt_recall_bounded");
  // Eight threads walk 20 tenants with a limit of 3 open files, so files have to be closed and
  // reopened while other threads are at work.
  mem::SqliteWorkspaceRecallStore store(dir, 3);
  constexpr int kThreads = 8, kTenants = 20, kRounds = 5;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round)
        for (int n = 0; n < kTenants; ++n) {
          // Each thread starts at a different tenant: thread 7 at n = 15 uses (15 + 7) % 20 = 2.
          const std::string org = "t" + std::to_string((n + t) % kTenants);
          // Thread and round make the id unique within a tenant, so no put replaces another.
          const std::string id = "R" + std::to_string(t) + "_" + std::to_string(round);
          store.put(org, std::string("P"), make(id, org, std::string("P"), "x"));
          if (!store.get(org, std::string("P"), id)) failures.fetch_add(1);
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads times 5 rounds leave 40 records for each tenant; fewer would mean a write lost
  // during a reopen.
  for (int n = 0; n < kTenants; ++n)
    EXPECT_EQ(store.list_all("t" + std::to_string(n), std::nullopt).size(), std::size_t{kThreads * kRounds});
  fs::remove_all(dir);
}

TEST(WorkspaceRecallStores, DurableRecordsKeepEveryField) {
  fs::path dir = fresh_dir("vt_recall_fields");
  // The length 10 keeps the NUL and the text after it, so content cut at the first NUL would be
  // noticed.
  auto r = make("R1", "acme", std::string("P1"), std::string("nul\0inside", 10));
  // "b" stands before "a" on purpose: the text read back must keep insertion order, not sorted
  // order.
  r->metadata = vt::json::Value{{"b", "2"}, {"a", 1.5}, {"nested", {{"x", nullptr}}}};
  // A negative instant with an offset of 19800 seconds, which is five and a half hours, in
  // microseconds.
  r->created_at = mem::Timestamp{-123456789, 19800000000};
  r->retain_until = mem::Timestamp{42, std::nullopt};
  r->legal_hold = true;
  {
    mem::SqliteWorkspaceRecallStore store(dir);
    // The store is closed at the end of this block, so the read below can only be answered from
    // disk.
    store.put("acme", std::string("P1"), r);
  }
  mem::SqliteWorkspaceRecallStore reopened(dir);
  auto back = reopened.get("acme", std::string("P1"), "R1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->content, r->content);
  EXPECT_EQ(vt::json::dumps(back->metadata), R"({"b": "2", "a": 1.5, "nested": {"x": null}})");
  EXPECT_EQ(back->created_at, r->created_at);
  // Checked on its own because equality of timestamps ignores the offset.
  EXPECT_EQ(back->created_at.offset_us, r->created_at.offset_us);
  ASSERT_TRUE(back->retain_until);
  // A time stored without an offset must come back without one, not as offset zero.
  EXPECT_FALSE(back->retain_until->aware());
  EXPECT_EQ(back->retain_until->micros, 42);
  EXPECT_TRUE(back->legal_hold);
  fs::remove_all(dir);
}

TEST(Timestamps, NaiveAndAwareDoNotCompare) {
  // The first number is already the instant, and the offset does not shift it: 101 with a one-hour
  // offset is still later than 100.
  const mem::Timestamp aware{100, 0}, naive{100, std::nullopt}, later{101, 3600000000};
  EXPECT_TRUE(mem::earlier(aware, later));
  EXPECT_FALSE(mem::earlier(later, aware));
  EXPECT_FALSE(mem::earlier(aware, aware));
  // Ordering a time with an offset against one without is an error, while testing them for
  // equality simply gives false.
  EXPECT_THROW(mem::earlier(aware, naive), vt::TypeError);
  EXPECT_FALSE(aware == naive);
  // The same instant written with another offset is the same time.
  EXPECT_TRUE((mem::Timestamp{100, 0} == mem::Timestamp{100, 7200000000}));
}

TEST(LegacyValues, PythonTruthAndTextForms) {
  using vt::json::Value;
  // Zero in each numeric form, including -0.0, counts as false, as do null and empty text, arrays
  // and objects.
  for (const Value& v : {Value(nullptr), Value(false), Value(0), Value(0.0), Value(-0.0), Value(""), Value::array(),
                         Value::object()})
    EXPECT_FALSE(mem::truthy(v)) << v.dump();
  // A container is true as soon as it holds something, even if that is only 0. The last value does
  // not fit in 64 bits and must still be judged as a number.
  for (const Value& v : {Value(true), Value(-1), Value(0.5), Value(" "), Value::array({0}), Value{{"k", 0}},
                         vt::json::bigint("123456789012345678901234567890")})
    EXPECT_TRUE(mem::truthy(v)) << v.dump();
  // 7 and 7.0 keep their different spellings, and text comes back without quotes.
  EXPECT_EQ(mem::text_form(Value(7)), "7");
  EXPECT_EQ(mem::text_form(Value(7.0)), "7.0");
  EXPECT_EQ(mem::text_form(Value(true)), "True");
  EXPECT_EQ(mem::text_form(Value("x")), "x");
  EXPECT_EQ(mem::text_form(Value(nullptr)), "None");
}

TEST(GovernedMemory, CxxServiceKeepsTenantsApartAndAuditsEveryDecision) {
  fs::path dir = fresh_dir("vt_governed");
  vt::audit::SealedAuditLog log(dir);
  // Scopes not set here stay at their value-initialized grant; Global is one of them, and its
  // write is denied below. The User slot deliberately holds something that is not a permission.
  mem::ScopeGrants curator{};
  curator[mem::scope_index(mem::MemoryScope::Org)] = mem::Grant::of({true, true});
  curator[mem::scope_index(mem::MemoryScope::User)] = mem::Grant::invalid("str");
  const mem::RecallAccessRules rules(mem::GrantTable{{"curator", curator}});
  mem::InMemoryRecallBackend backend;
  // The service is given pointers to the log and the backend, so both are declared before it and
  // outlive it.
  mem::GuardedRecallService svc(rules, mem::SealedAuditSink{&log}, mem::BackendRef{&backend});

  svc.write("curator", mem::MemoryScope::Org, "k", vt::json::Value("acme value"), "acme");
  // The key is the same but the tenant differs, so the value just written for acme must not show.
  // This read is still recorded, under globex.
  EXPECT_TRUE(svc.read("curator", mem::MemoryScope::Org, "k", "globex").is_null());
  svc.write("curator", mem::MemoryScope::Org, "k", vt::json::Value("globex value"), "globex");
  // The write for globex under the same key must not have replaced acme's value.
  EXPECT_EQ(svc.read("curator", mem::MemoryScope::Org, "k", "acme"), "acme value");
  try {
    svc.write("curator", mem::MemoryScope::Global, "k", vt::json::Value(1), "globex");
    FAIL() << "write to an ungranted scope";
  } catch (const mem::MemoryAccessDenied& e) {
    EXPECT_STREQ(e.what(), "role 'curator' denied write on memory scope 'global'");
    EXPECT_EQ(e.scope(), mem::MemoryScope::Global);
    EXPECT_EQ(e.op(), "write");
  }
  // A slot holding no permission fails the access that asks for it, before any record.
  EXPECT_THROW(svc.read("curator", mem::MemoryScope::User, "k", "acme"), vt::AttributeError);
  // One value for each tenant; the denied write stored nothing.
  EXPECT_EQ(backend.size(), 2u);

  auto acme = log.events("acme");
  auto globex = log.events("globex");
  // acme has its write and its read. globex has the read that found nothing, its write and the
  // denied write, which is therefore at index 2. The read that threw AttributeError is in neither
  // list.
  ASSERT_EQ(acme.size(), 2u);
  ASSERT_EQ(globex.size(), 3u);
  EXPECT_EQ(globex[2]["decision"], "deny");
  EXPECT_EQ(globex[2]["action"], "memory.write");
  EXPECT_EQ(globex[2]["scope"], "global");
  EXPECT_EQ(globex[2]["actor"], "role:curator");
  // Each tenant's log is verified by itself, with the denial included for globex.
  EXPECT_TRUE(log.verify("acme"));
  EXPECT_TRUE(log.verify("globex"));
  fs::remove_all(dir);
}

TEST(ProjectMemory, SearchFoldsCaseLikePythonOnAsciiAndBeyond) {
  auto store = std::make_shared<mem::InMemoryWorkspaceRecallStore>();
  mem::WorkspaceRecallService svc(store);
  // The authorization names one org and the projects open to it; the records written and searched
  // below all lie in P1.
  mem::Authorization auth{"acme", {"P1"}};
  const std::string contents[] = {"Annual BUDGET review", "\xC4\xB0STANBUL", "plain"};
  for (int i = 0; i < 3; ++i) svc.write(auth, make("R" + std::to_string(i), "acme", std::string("P1"), contents[i]));
  // The stored text has "BUDGET" in capitals, so a match needs the content folded as well as
  // compared.
  EXPECT_EQ(svc.search(auth, std::string("P1"), "budget").size(), 1u);
  // "İ".lower() is "i" followed by U+0307, so "i̇" matches and "is" does not.
  EXPECT_EQ(svc.search(auth, std::string("P1"), "i\xCC\x87stanbul").size(), 1u);
  EXPECT_EQ(svc.search(auth, std::string("P1"), "istanbul").size(), 0u);
  // An empty query matches every record in the project instead of none.
  EXPECT_EQ(svc.search(auth, std::string("P1"), "").size(), 3u);
}

}  // namespace
