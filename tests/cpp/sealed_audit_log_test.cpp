// Tenant file names and the row reader of the audit log; the behaviour of
// whole chains is tested from Python, as hosts use it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "core/audit/sealed_audit_log.hpp"
#include "vt/errors.hpp"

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

}  // namespace
