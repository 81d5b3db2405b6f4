// Tenant file names and the row reader of the audit log; the behaviour of
// whole chains is tested from Python, as hosts use it, except what only C++
// callers reach (payloads of any shape, many threads at once).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/audit/sealed_audit_log.hpp"
#include "vt/errors.hpp"
#include "vt/fileio.hpp"

namespace {

using vt::audit::decode_tenant;
using vt::audit::encode_tenant;

TEST(TenantNames, EncodeAsFileStems) {
  const std::pair<std::string, std::string> cases[] = {
      {"acme-Corp_1.eu", "acme-Corp_1.eu"}, {"a/b", "a%2Fb"}, {"a b", "a%20b"}, {"a:b", "a%3Ab"},
      {"a%b", "a%25b"}, {"", "%"}, {"..", ".."}, {"\xc3\xa9", "%C3%A9"}, {"a\\b", "a%5Cb"},
  };
  for (const auto& [tenant, stem] : cases) {
    EXPECT_EQ(encode_tenant(tenant), stem);
    EXPECT_EQ(decode_tenant(stem), tenant) << stem;
  }
}

TEST(TenantNames, RoundTripIsInjective) {
  std::mt19937 rng(7);
  const std::string alphabet = std::string("ab_-.%/: \\") + "\xc3\xa9";
  std::set<std::string> tenants, stems;
  for (int i = 0; i < 5000; ++i) {
    std::string t;
    for (int n = static_cast<int>(rng() % 6); n > 0; --n) {
      const std::size_t k = rng() % (alphabet.size() - 1);
      t += k == alphabet.size() - 2 ? alphabet.substr(k, 2) : alphabet.substr(k, 1);  // keep the é whole
    }
    if (!tenants.insert(t).second) continue;
    const std::string stem = encode_tenant(t);
    EXPECT_TRUE(stems.insert(stem).second) << "collision on " << stem;
    EXPECT_EQ(stem.find('/'), std::string::npos);
    EXPECT_EQ(decode_tenant(stem), t);
  }
}

TEST(TenantNames, StemsNeverWrittenDecodeToNothing) {
  for (const char* stem : {"", "a b", "a%2fb", "%41", "%2", "a%", "%%", "%G0", "%FF", "%C3"}) {
    EXPECT_FALSE(decode_tenant(stem).has_value()) << stem;
  }
}

TEST(ParseRows, UniversalNewlinesStripAndSkip) {
  const auto rows = vt::audit::parse_rows("{\"a\": 1}\r\n\r{\"b\": 2.0}\r  {\"c\": NaN}  \n{bad\n\x1c[1]\x1f", "t");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["a"], 1);
  EXPECT_TRUE(rows[1]["b"].is_number_float());
  EXPECT_TRUE(rows[3].is_array());
  EXPECT_THROW(vt::audit::parse_rows("{}\n\xff\n", "t"), vt::ValueError);
}

TEST(SealedAuditLog, RecordNeverThrowsAndKeepsTheHeadOnFailure) {
  const auto dir = std::filesystem::temp_directory_path() / ("vt_audit_test_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  vt::audit::SealedAuditLog log(dir);
  vt::audit::AuditEvent e{.tenant = "t", .scope = "thread", .actor = "a", .action = "memory.read", .decision = "allow", .resource = ""};
  const auto first = log.record(e);
  ASSERT_TRUE(first.contains("row_hash"));
  std::filesystem::rename(log.path_for("t"), dir / "aside");
  std::filesystem::create_directory(log.path_for("t"));
  const auto lost = log.record(e);
  EXPECT_FALSE(lost.contains("row_hash"));
  EXPECT_EQ(log.chain_for("x").prev(), vt::audit::kGenesis);
  std::filesystem::remove(log.path_for("t"));
  std::filesystem::rename(dir / "aside", log.path_for("t"));
  const auto next = log.record(e);
  EXPECT_EQ(next["prev_hash"], first["row_hash"]);
  EXPECT_TRUE(log.verify("t"));
  EXPECT_EQ(log.events("t").size(), 2u);
  std::filesystem::remove_all(dir);
}

// A fresh directory per test, removed after.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& name)
      : path(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::vector<std::string> out;
  const std::string text = vt::fileio::read_file(path);
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "the file ends mid-line";
  return out;
}

// Rows of every shape from many threads at once share batches: each stored
// line is byte for byte what chaining its payload alone gives, whether the
// row was formatted by its caller before queueing (a plain map, the empty
// map) or under the lock (a map that already holds the chain fields, which
// keep their places); payloads that cannot be rows fail alone.
TEST(SealedAuditLog, ConcurrentRowsOfEveryShapeAreStoredAsChainedAlone) {
  TempDir dir("vt_audit_shapes");
  const vt::audit::Key key = std::string("shape key");
  vt::audit::SealedAuditLog log(dir.path, key);
  using vt::json::Value;
  auto payload = [](int id, int kind) {
    Value v = Value::object();
    switch (kind) {
      case 0:
        v["id"] = id;
        v["detail"] = {{"text", "caf\u00e9 \"q\" \\ \n\U0001F600"}, {"n", 1.5}, {"big", vt::json::bigint("123456789012345678901234")}};
        break;
      case 1:  // already chained: both fields stay where they are
        v["prev_hash"] = "stale";
        v["id"] = id;
        v["row_hash"] = nullptr;
        break;
      case 2:
        v = Value::array({id});  // not a map
        break;
      case 3:
        v["id"] = id;
        v["blob"] = Value::binary({1, 2, 3});  // no JSON for it
        break;
      default:
        break;  // the empty map
    }
    return v;
  };
  constexpr int kThreads = 8, kEach = 60;
  std::mutex mu;
  std::map<int, Value> stored_payloads;  // by id, for the shapes that store an id
  std::set<std::string> acked;
  std::atomic<int> empties{0}, type_errors{0}, other_errors{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n)
    threads.emplace_back([&, n] {
      for (int i = 0; i < kEach; ++i) {
        const int id = n * kEach + i, kind = (n + i) % 5;
        const Value v = payload(id, kind);
        try {
          const auto links = log.append("acme", v);
          std::lock_guard<std::mutex> lock(mu);
          acked.insert(links.row_hash);
          if (kind == 4) ++empties;
          else stored_payloads.emplace(id, v);
        } catch (const vt::TypeError&) {
          ++type_errors;
        } catch (...) {
          ++other_errors;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(other_errors.load(), 0);
  EXPECT_EQ(type_errors.load(), 2 * kThreads * kEach / 5);
  const auto lines = file_lines(log.path_for("acme"));
  ASSERT_EQ(lines.size(), stored_payloads.size() + static_cast<std::size_t>(empties.load()));
  ASSERT_EQ(lines.size(), acked.size());
  std::string prev = vt::audit::kGenesis;
  int empty_rows = 0;
  for (const auto& line : lines) {
    const Value row = vt::json::loads(line);
    ASSERT_EQ(row.at("prev_hash"), prev);
    EXPECT_TRUE(acked.count(row.at("row_hash").get<std::string>()));
    Value original = Value::object();
    if (row.contains("id")) original = stored_payloads.at(row.at("id").get<int>());
    else ++empty_rows;
    vt::audit::DigestChain chain(key, prev);
    EXPECT_EQ(line, vt::json::dumps(chain.chain(original)));
    prev = row.at("row_hash").get<std::string>();
  }
  EXPECT_EQ(empty_rows, empties.load());
  EXPECT_TRUE(log.verify("acme"));
}

// Callers that append once and leave: no batch leader comes back, so each
// batch must be led by a caller that queued behind the one before.
TEST(SealedAuditLog, OneShotCallersStillAllGetAnswered) {
  TempDir dir("vt_audit_one_shot");
  vt::audit::SealedAuditLog log(dir.path);
  constexpr int kCallers = 64;
  std::latch start(kCallers);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kCallers; ++n)
    threads.emplace_back([&, n] {
      start.arrive_and_wait();
      vt::json::Value v = {{"caller", n}};
      if (log.try_append(n % 2 ? "acme" : "other", v)) ++answered;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kCallers);
  EXPECT_EQ(log.events("acme").size() + log.events("other").size(), static_cast<std::size_t>(kCallers));
  EXPECT_TRUE(log.verify("acme"));
  EXPECT_TRUE(log.verify("other"));
}

}  // namespace
