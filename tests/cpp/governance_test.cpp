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
                        "proxy-authorization", "client-secret", "x_auth_token", "passwd", "apikey", "mytoken",
                        "api-keys", "accessToken", "APIKey", "API Key", "spring.datasource.password",
                        "Password2", "api_key_1", "OAuthToken", "IDToken", "aws_secret_access_key", "Set-Cookie",
                        "contrase\xc3\xb1a.password", "key", "pass", "db_pass", "sessionid", "session_id",
                        "X-Hub-Signature-256", "hmac_key", "ssh_key", "secret_value", "token_value",
                        "privateKeyPem", "db_password_plain", "Password\xe2\x80\x8b", "pass\xc2\xadword",
                        "password\xed\xa0\x80"})
    EXPECT_TRUE(vt::governance::is_secret_key(k)) << k;
  for (const char* k : {"tokens", "secret_id", "_", "", "authorization_url", "x-tokens", "-", "token-id",
                        "token_count", "tokenCount", "keyboard", "monkey", "passage", "author", "keys", "123",
                        "password_policy", "tokenizer", "public_key_id", "X-Tokens", "cache_key", "first_pass",
                        "signature_algorithm", "value", "content_hash", "key_id"})
    EXPECT_FALSE(vt::governance::is_secret_key(k)) << k;
}

TEST(SecretKeys, Words) {
  using V = std::vector<std::string>;
  EXPECT_EQ(vt::governance::key_words("accessToken"), (V{"access", "token"}));
  EXPECT_EQ(vt::governance::key_words("APIKey"), (V{"api", "key"}));
  EXPECT_EQ(vt::governance::key_words("XMLHttpRequest"), (V{"xml", "http", "request"}));
  EXPECT_EQ(vt::governance::key_words("spring.datasource.password"), (V{"spring", "datasource", "password"}));
  EXPECT_EQ(vt::governance::key_words(" API  Key-"), (V{"api", "key"}));
  EXPECT_EQ(vt::governance::key_words("sha256Digest"), (V{"sha", "256", "digest"}));
  EXPECT_EQ(vt::governance::key_words("TOKEN_COUNT"), (V{"token", "count"}));
  EXPECT_EQ(vt::governance::key_words("__"), V{});
  // Invisible characters join, a lone surrogate or a non-ASCII space separates, a letter of another script belongs.
  EXPECT_EQ(vt::governance::key_words("pass\xc2\xadword\xe2\x80\x8b"), V{"password"});
  EXPECT_EQ(vt::governance::key_words("api\xed\xa0\x80Key\xe3\x80\x80x"), (V{"api", "key", "x"}));
  EXPECT_EQ(vt::governance::key_words("contrase\xc3\xb1" "a"), V{"contrase\xc3\xb1" "a"});
}

TEST(SecretKeys, DisplayTextScrub) {
  using vt::governance::scrub_display_text;
  EXPECT_EQ(scrub_display_text("Cfg(host='h', retries=3)"), "Cfg(host='h', retries=3)");
  const std::string pairs = scrub_display_text("deque([('Authorization', 'Bearer abc'), ('Accept', 'x')])");
  EXPECT_EQ(pairs.find("abc"), std::string::npos) << pairs;
  EXPECT_NE(pairs.find("('Accept', 'x')"), std::string::npos) << pairs;
  EXPECT_EQ(scrub_display_text("namespace(password='hunter2')").find("hunter2"), std::string::npos);
  // A list of three names is no pair: nothing after "password" is taken for its value.
  EXPECT_EQ(scrub_display_text("['password', 'reset', 'link']"), "['password', 'reset', 'link']");
}

TEST(SecretKeys, PrivateKeyBlocks) {
  using vt::governance::remove_private_key_blocks;
  EXPECT_EQ(remove_private_key_blocks("a\n-----BEGIN EC PRIVATE KEY-----\nMHcC+/x\n-----END EC PRIVATE KEY-----\nb"),
            "a\n[REDACTED]\nb");
  EXPECT_EQ(remove_private_key_blocks("a -----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\nbnNz"), "a [REDACTED]");
  const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----";
  EXPECT_EQ(remove_private_key_blocks(cert), cert);
}

TEST(SecretKeys, TextScrub) {
  using vt::governance::scrub_text;
  // Nothing secret: the text comes back byte for byte, hidden characters and lone surrogates too.
  for (const std::string t : {"sha256:" + std::string(64, 'a'), std::string(40, 'f'), std::string("plain \xed\xa0\x80 text"),
                              std::string("zero\xe2\x80\x8bwidth"), std::string("token_count=3 keys: a,b")})
    EXPECT_EQ(scrub_text(t), t) << t;
  for (const char* t : {"login failed password=hunter2", "postgres://u:hunter2@db/app", "Authorization: Bearer hunter2",
                        "{\"apiKey\": \"hunter2\"}", "password\xe2\x80\x8b=hunter2", "pass\xc2\xadword: hunter2",
                        "-----BEGIN PRIVATE KEY-----\nhunter2\n-----END PRIVATE KEY-----"})
    EXPECT_EQ(scrub_text(t).find("hunter2"), std::string::npos) << t;
  const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIB" + std::string(60, 'Q') + "\n-----END CERTIFICATE-----";
  EXPECT_EQ(scrub_text(cert), cert);
}

TEST(SecretKeys, KeyHeldLineByLine) {
  using vt::governance::opens_private_key_block;
  using vt::governance::private_key_block_end;
  EXPECT_TRUE(opens_private_key_block("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(opens_private_key_block("key: -----BEGIN OPENSSH PRIVATE KEY-----"));
  EXPECT_FALSE(opens_private_key_block("-----BEGIN PRIVATE KEY-----\nMII\n-----END PRIVATE KEY-----"));
  EXPECT_FALSE(opens_private_key_block("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_FALSE(opens_private_key_block("-----BEGIN PRIVATE KEY"));
  EXPECT_EQ(private_key_block_end("-----END PRIVATE KEY-----\n"), 25u);
  EXPECT_EQ(private_key_block_end("MIIB+/x\n"), std::string::npos);
  EXPECT_EQ(private_key_block_end("-----END PRIV"), 13u);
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
