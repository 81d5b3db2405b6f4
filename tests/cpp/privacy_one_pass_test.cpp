// The one-pass detection (one Hyperscan scan, lanes confirming where it found
// candidates) against the per-pattern scans of every lane, on random texts
// built from pieces at the rules' edges; and the scanner from many threads
// and in a forked child.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/privacy/detection/credential_spotter.hpp"
#include "core/privacy/detection/entity_lane.hpp"
#include "core/privacy/detection/one_pass.hpp"
#include "core/privacy/detection/pattern_lane.hpp"
#include "core/privacy/detection/rule_matcher.hpp"
#include "core/privacy/service.hpp"
#include "vt/errors.hpp"
#include "vt/json.hpp"

namespace {

using vt::privacy::DetectionHit;
namespace det = vt::privacy::detection;

// Operator rules: look-arounds and a back-reference (no prefilter for them),
// and one that runs into the match limit on long runs of 'a'.
const char* kPolicy = R"json({"rules": [
  {"id": "ops.lookbehind", "kind": "identifier", "regex": "(?<=id:)\\d+(?!x)"},
  {"id": "ops.repeat", "kind": "other", "regex": "(\\w)\\1{3,}"},
  {"id": "ops.limit", "kind": "other", "regex": "(a|aa)+b"},
  {"id": "ops.entropy", "kind": "credential", "min_entropy": 3.0, "min_len": 12}
]})json";

const std::vector<std::string> kPieces{
    // digits and separators of every script the rules accept
    "1", "2", "3", "4", "5", "9", "0", "25", "255", "10.", "123", "45", "6789", "4111 1111 1111 1111", "\u0663",
    "\u0967", "\U0001D7CE", "-", " ", "  ", ".", "/", "(", ")", "+", "+1 ", "\t", "\n", "\x1c", "\u00a0", "\u2003",
    "\u3000", "12/31/2020", "2020-01-02", "(202) 555-0143", "123-45-6789", "192.168.0.1",
    // key words, folded letters, markings
    "ssn", "SSN ", "social security ", "\u017fsn", "Bearer ", "bearer\u00a0", "Authorization: ", "authorizat\u0131on=",
    "password=", "PWD : ", "api_key=", "API-KEY:", "to\u212aen=", "secret", "\"", ",", "TOP SECRET//NOFORN",
    "SECRET //REL TO USA", "CUI//SP-PRVCY", "CUI", "FOUO", "NOFORN", "LES", "(S//NF)", "(TS//SI)", "AKIAABCDEFGHIJKLMNOP",
    "ASIA0123456789ABCDEF",
    // e-mail, addresses, tokens
    "@", "u1@ex.io", "first.last+x@mail.example.org", "12 Main Street", "9 Elm St", "450 North Oak Avenue", "Main",
    "aZ9+/=_-qR7xLm2Kp0Wt4Yb8", "abcdefghijklmnopqrstuvwxyz", "id:", "id:42", "aaaa", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "x", "Q", "_", "=", ":",
    // URLs and connection strings with passwords
    "https://", "db+x://", "u:", ":p@", "@h/", "'", "{", "}", "pwd=\"", "Password = '",
    // other text: multi-byte letters, a lone surrogate
    "\u00e9", "na\u00efve", "\u6771\u4eac", "\xed\xa0\x80", "\xed\xbf\xbf", "the ", "word "};

std::vector<DetectionHit> per_pattern(std::string_view text, const det::RuleMatcher& rules) {
  std::vector<DetectionHit> hits = det::pattern_lane::detect(text);
  auto append = [&hits](std::vector<DetectionHit> more) { hits.insert(hits.end(), more.begin(), more.end()); };
  append(det::credential_spotter::detect(text));
  append(rules.detect(text));
  append(det::EntityLane::detect_fallback(text, det::EntityLane::kDefaultThreshold, {"Main"}));
  return hits;
}

std::string random_text(std::mt19937& rng, int max_pieces) {
  std::string text;
  const int len = static_cast<int>(rng() % static_cast<unsigned>(max_pieces));
  for (int i = 0; i < len; ++i) text += kPieces[rng() % kPieces.size()];
  return text;
}

TEST(OnePass, PrefilterIsInUse) { EXPECT_TRUE(det::one_pass::available()); }

TEST(OnePass, EqualsPerPatternScansOnRandomTexts) {
  auto rules = std::make_shared<const det::RuleMatcher>(vt::json::loads(kPolicy));
  auto entity = std::make_shared<const det::EntityLane>(det::EntityLane::kDefaultThreshold,
                                                        std::vector<std::string>{"Main"});
  const vt::privacy::PromptPrivacyService service(entity, rules);
  std::mt19937 rng(22);
  int hits = 0;
  for (int round = 0; round < 6000; ++round) {
    const std::string text = random_text(rng, round % 3 ? 20 : 80);
    std::vector<std::string> skipped_one, skipped_each;
    det::take_skipped_rules();
    const auto one = service.detect_all(text);
    skipped_one = det::take_skipped_rules();
    const auto each = per_pattern(text, *rules);
    skipped_each = det::take_skipped_rules();
    ASSERT_EQ(one, each) << text;
    ASSERT_EQ(skipped_one, skipped_each) << text;
    hits += static_cast<int>(one.size());
  }
  EXPECT_GT(hits, 20000);  // the texts do reach the rules
}

TEST(OnePass, EveryRuleFiresInSomeText) {
  const vt::privacy::PromptPrivacyService service;
  std::set<std::string> seen;
  std::mt19937 rng(5);
  for (int round = 0; round < 3000; ++round)
    for (const auto& h : service.detect_all(random_text(rng, 30))) seen.insert(h.rule_id);
  for (const char* id : {"regex.aws_key", "regex.ssn", "regex.pan_luhn", "regex.classification_banner",
                         "regex.cui_banner", "regex.portion_marking", "regex.cui_keyword", "regex.email",
                         "regex.phone_us", "regex.ipv4", "regex.ssn_context", "secrets.bearer",
                         "secrets.authorization", "secrets.assignment", "secrets.high_entropy", "secrets.url_password",
                         "secrets.dsn_password", "ner.email", "ner.date", "ner.address"})
    EXPECT_TRUE(seen.count(id)) << id;
}

TEST(OnePass, TextThatIsNotUtf8FailsAsBefore) {
  const vt::privacy::PromptPrivacyService service;
  for (const std::string bad : {"abc\xff", "\xc0\xaf 123-45-6789", "x\xe2\x82"}) {
    EXPECT_THROW(service.detect_all(bad), vt::ValueError);
    EXPECT_THROW(det::pattern_lane::detect(bad), vt::ValueError);
  }
}

// The address gate walks back from a street suffix over the words before it
// to the number: a text that starts with the blanks before its first word has
// no number there, whatever lies in memory before the text.
TEST(OnePass, AddressGateStopsAtTheTextStart) {
  const std::string buffer = "9 Oak St 1";
  const std::string_view text = std::string_view(buffer).substr(1);  // " Oak St 1", after a digit
  det::one_pass::Candidates c;
  det::one_pass::scan(text, c);
  ASSERT_FALSE(c.full[det::one_pass::Address]);
  EXPECT_FALSE(c.may_match(det::one_pass::Address));
  det::one_pass::scan(buffer, c);
  EXPECT_TRUE(c.may_match(det::one_pass::Address));
}

// Sixteen threads at once, each with its own scratch space, and a forked
// child of a process whose threads have scanned.
TEST(OnePass, ManyThreadsAndForkedChildFindWhatOneThreadFinds) {
  const vt::privacy::PromptPrivacyService service;
  std::mt19937 rng(16);
  std::vector<std::string> texts;
  std::vector<std::vector<DetectionHit>> expect;
  for (int i = 0; i < 64; ++i) {
    texts.push_back(random_text(rng, 60));
    expect.push_back(service.detect(texts.back()));
  }
  std::vector<std::thread> threads;
  std::vector<int> wrong(16, 0);
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        const std::size_t i = static_cast<std::size_t>(t * 7 + round) % texts.size();
        wrong[static_cast<std::size_t>(t)] += service.detect(texts[i]) != expect[i];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 16; ++t) EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0) << "thread " << t;

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int bad = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) bad += service.detect(texts[i]) != expect[i];
    std::thread other([&] { bad += service.detect(texts[0]) != expect[0]; });
    other.join();
    ::_exit(bad == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
