// C++ internals of the governance modules that Python callers reach only in
// part: the secret-key rule, the rate window under many threads, the wrapper
// registry's identity rule, version keys beyond 64 bits and the compliance
// rules.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/governance/framework_link.hpp"
#include "core/governance/stock_guards.hpp"
#include "core/governance/wrappers.hpp"
#include "core/registry/pattern_catalog.hpp"
#include "core/verification/compliance_rules/engine.hpp"
#include "vt/errors.hpp"

namespace {

TEST(SecretKeys, NamesAndSuffixes) {
  for (const char* k : {"password", "secret", "token", "api_key", "credential", "access_token", "client_secret",
                        "openai_api_key", "authorization", "db_password", "x-token", "x-api-key", "api-key",
                        "proxy-authorization", "client-secret", "x_auth_token"})
    EXPECT_TRUE(vt::governance::is_secret_key(k)) << k;
  for (const char* k : {"tokens", "passwd", "secret_id", "apikey", "_", "", "mytoken", "authorization_url", "x-tokens",
                        "api-keys", "-", "token-id"})
    EXPECT_FALSE(vt::governance::is_secret_key(k)) << k;
}

TEST(RateWindow, SixteenThreadsExactCounts) {
  vt::governance::RateWindow window(1000, 1e9);
  std::atomic<int> passed{0};
  std::latch start(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 500; ++i)
        if (window.admit(vt::governance::monotonic_seconds())) passed.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 1000);
}

TEST(RateWindow, WindowsOpenFromTheirFirstCall) {
  vt::governance::RateWindow window(2, 1.0);
  EXPECT_TRUE(window.admit(10.0));
  EXPECT_TRUE(window.admit(10.5));
  EXPECT_FALSE(window.admit(10.9));
  EXPECT_TRUE(window.admit(11.0));  // 1.0 after the window's start
  vt::governance::RateWindow none(0, 1.0);
  EXPECT_FALSE(none.admit(100.0));
  vt::governance::RateWindow zero(1, 0.0);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(zero.admit(5.0));
}

TEST(WrapperRegistry, IdentityDecides) {
  vt::governance::WrapperRegistry r;
  int a = 0, b = 0;
  r.add("g", {&a, nullptr});
  r.add("g", {&a, nullptr});
  EXPECT_THROW(r.add("g", {&b, nullptr}), vt::ValueError);
  r.add("G", {&b, nullptr});
  auto snap = r.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].second.identity, &a);
  EXPECT_EQ(r.take_all().size(), 2u);
  EXPECT_EQ(r.size(), 0u);
  r.add("g", {&b, nullptr});
  EXPECT_EQ(r.snapshot()[0].second.identity, &b);
}

TEST(Semver, KeysCompareAsPythonLists) {
  using vt::registry::compare_semver;
  using vt::registry::semver_key;
  auto lt = [](const char* x, const char* y) { return compare_semver(semver_key(x), semver_key(y)) < 0; };
  EXPECT_TRUE(lt("1.9", "1.10"));
  EXPECT_TRUE(lt("1.2", "1.2.0"));
  EXPECT_TRUE(lt("-1.0", "0"));
  EXPECT_TRUE(lt("v1", "0.0"));
  EXPECT_TRUE(lt("9223372036854775807", "9223372036854775808"));
  EXPECT_TRUE(lt("-99999999999999999999", "-9223372036854775808"));
  EXPECT_TRUE(lt("99999999999999999999", "100000000000000000000"));
  EXPECT_EQ(compare_semver(semver_key("1.00"), semver_key("1.0")), 0);
  EXPECT_EQ(compare_semver(semver_key("0099999999999999999999"), semver_key("99_999_999_999_999_999_999")), 0);
}

TEST(ComplianceRules, FindingsPerLineAndGate) {
  vt::verification::ComplianceRuleEngine engine;
  auto r = engine.scan("ok = 1\nx = eval(s)\ntry:\n    pass\nexcept:\n", "a.py");
  ASSERT_EQ(r.findings.size(), 2u);
  EXPECT_EQ(r.findings[0].rule_id, "SI-10-DYNAMIC-EXEC");
  EXPECT_EQ(r.findings[0].line, 2);
  EXPECT_EQ(r.findings[1].severity, "low");
  EXPECT_TRUE(r.gate_blocked());
  EXPECT_EQ(r.by_severity("high").size(), 1u);
  EXPECT_FALSE(engine.scan("import hashlib\nhashlib.md5(b)\n", "b.py").gate_blocked());
}

TEST(GateMessage, AtMostFiveFindings) {
  std::vector<std::pair<std::string, std::string>> f;
  for (int i = 0; i < 7; ++i) f.emplace_back("R" + std::to_string(i), "m");
  EXPECT_EQ(vt::governance::gate_blocked_message("a", f),
            "artifact 'a' blocked by compliance gate: R0: m; R1: m; R2: m; R3: m; R4: m");
  EXPECT_EQ(vt::governance::gate_blocked_message("a", {}), "artifact 'a' blocked by compliance gate: ");
}

}  // namespace
