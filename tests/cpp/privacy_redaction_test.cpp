// The C++ core of redaction at the model boundary: span groups, the
// anonymizer, the deanonymizer's one-scan path against the plain walk, the
// redactor's record store, the secret-token middleware and the model gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/cipher_policy.hpp"
#include "core/crypto/key_locker.hpp"
#include "core/privacy/anonymizer.hpp"
#include "core/privacy/boundary.hpp"
#include "core/privacy/deanonymizer.hpp"
#include "core/privacy/inspection.hpp"
#include "core/privacy/key_rotation.hpp"
#include "core/privacy/sealed_model_gate.hpp"
#include "core/privacy/spans.hpp"
#include "core/security/redaction.hpp"
#include "vt/digest.hpp"
#include "vt/log.hpp"
#include "vt/pytext.hpp"

namespace {

using vt::privacy::AnonymizationRecord;
using vt::privacy::DetectionHit;
using vt::privacy::SensitiveKind;
using Value = vt::json::Value;

DetectionHit hit(std::int64_t start, std::int64_t end, std::string value = "", SensitiveKind kind = SensitiveKind::Pii) {
  return DetectionHit{std::move(value), kind, "test.rule", 0.9, start, end, "regex"};
}

// A hit whose value is the text's own characters at [start, end).
DetectionHit span_of(const std::string& text, std::int64_t start, std::int64_t end,
                     SensitiveKind kind = SensitiveKind::Pii) {
  return hit(start, end, vt::text::cp_slice(text, start, end), kind);
}

// A sealer that keeps values in the clear, so a reverser can open them.
vt::privacy::Sealer clear_sealer(std::vector<std::pair<std::string, SensitiveKind>>* calls = nullptr) {
  return [calls](const std::string& value, SensitiveKind kind) {
    if (calls) calls->emplace_back(value, kind);
    return Value{{"t", "clear"}, {"v", value}};
  };
}

std::string clear_open(const Value& sealed) {
  if (sealed.contains("oneway")) throw vt::crypto::NotReversibleError("one-way");
  if (sealed.contains("fail")) throw vt::ValueError("cannot open");
  return sealed.at("v").get<std::string>();
}

const std::string kKey(32, 'k');

// ---- span groups -------------------------------------------------------

struct GroupCase {
  const char* name;
  std::vector<std::pair<std::int64_t, std::int64_t>> hits;
  // start, end, lead, lead_covers
  std::vector<std::tuple<std::int64_t, std::int64_t, std::size_t, bool>> groups;
};

TEST(SpanGroups, OverlapsJoinAdjacentSpansDoNot) {
  const std::string text = "0123456789abcdef";  // 16 code points
  const std::vector<GroupCase> cases = {
      {"disjoint", {{0, 2}, {4, 6}}, {{0, 2, 0, true}, {4, 6, 1, true}}},
      {"adjacent", {{0, 2}, {2, 4}}, {{0, 2, 0, true}, {2, 4, 1, true}}},
      {"identical", {{3, 7}, {3, 7}}, {{3, 7, 0, true}}},
      {"nested: the outer hit leads", {{4, 5}, {2, 9}}, {{2, 9, 1, true}}},
      {"chain without a covering hit", {{0, 4}, {3, 8}, {7, 10}}, {{0, 10, 0, false}}},
      {"listed out of order: the first listed leads", {{7, 10}, {0, 4}, {3, 8}}, {{0, 10, 0, false}}},
      {"zero-length inside joins", {{2, 6}, {4, 4}}, {{2, 6, 0, true}}},
      {"zero-length at a boundary keeps its own group", {{2, 6}, {2, 2}, {6, 6}},
       {{2, 2, 1, true}, {2, 6, 0, true}, {6, 6, 2, true}}},
      {"zero-length twins: later in the list first", {{5, 5}, {5, 5}}, {{5, 5, 1, true}, {5, 5, 0, true}}},
      {"past the end counts as the end", {{14, 40}, {30, 31}}, {{14, 16, 0, true}, {16, 16, 1, true}}},
  };
  for (const auto& c : cases) {
    std::vector<DetectionHit> hits;
    for (auto [s, e] : c.hits) hits.push_back(hit(s, e));
    const auto groups = vt::privacy::group_spans(text, hits);
    ASSERT_EQ(groups.size(), c.groups.size()) << c.name;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const auto& [s, e, lead, covers] = c.groups[i];
      EXPECT_EQ(groups[i].start, s) << c.name << " group " << i;
      EXPECT_EQ(groups[i].end, e) << c.name << " group " << i;
      EXPECT_EQ(groups[i].lead, lead) << c.name << " group " << i;
      EXPECT_EQ(groups[i].lead_covers, covers) << c.name << " group " << i;
    }
  }
}

TEST(SpanGroups, ByteOffsetsFollowCodePoints) {
  const std::string text = "aé東🙂b";  // 1 + 2 + 3 + 4 + 1 bytes
  const std::vector<DetectionHit> hits = {hit(1, 3), hit(3, 4)};
  const auto groups = vt::privacy::group_spans(text, hits);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(text.substr(groups[0].byte_start, groups[0].byte_end - groups[0].byte_start), "é東");
  EXPECT_EQ(text.substr(groups[1].byte_start, groups[1].byte_end - groups[1].byte_start), "🙂");
}

// ---- anonymizer ----------------------------------------------------------

TEST(Anonymizer, PlaceholderIsTruncatedHmacOfTheValueOnly) {
  const std::string ph = vt::privacy::placeholder_for("alice@example.com", kKey);
  EXPECT_EQ(ph, "[ENC:" + vt::digest::hmac_sha256_hex(kKey, "alice@example.com").substr(0, 16) + "]");
  EXPECT_TRUE(vt::privacy::is_placeholder(ph));
  EXPECT_EQ(vt::privacy::placeholder_for("x", kKey, 500).size(), 5u + 64u + 1u);
  EXPECT_NE(ph, vt::privacy::placeholder_for("alice@example.com", std::string(32, 'j')));
}

TEST(Anonymizer, SealsEachDistinctValueOnceWithItsFirstKind) {
  const std::string text = "x SECRET y SECRET z SECRET";
  std::vector<std::pair<std::string, SensitiveKind>> calls;
  const std::vector<DetectionHit> hits = {span_of(text, 20, 26, SensitiveKind::Credential),
                                          span_of(text, 2, 8, SensitiveKind::Pii), span_of(text, 11, 17)};
  const AnonymizationRecord r = vt::privacy::anonymize(text, hits, clear_sealer(&calls), kKey);
  const std::string ph = vt::privacy::placeholder_for("SECRET", kKey);
  EXPECT_EQ(r.anonymized_text, "x " + ph + " y " + ph + " z " + ph);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second, SensitiveKind::Credential);
  EXPECT_EQ(r.hit_count, 3);
  EXPECT_EQ(r.sealed.size(), 1u);
}

// Overlapping hits of every shape, over text with multi-byte characters:
// no character of any hit is left, every placeholder is whole, and opening
// the placeholders gives back the text exactly.
TEST(Anonymizer, OverlappingHitsNeverLeakNorCorruptAndRestoreExactly) {
  const std::vector<std::u32string> alphabet = {U"a", U"é", U"東", U"🙂", U" ", U"-", U"[", U"]"};
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    std::u32string u;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) u += alphabet[rng() % alphabet.size()];
    const std::string text = vt::text::from_u32(u);
    std::vector<DetectionHit> hits;
    std::vector<bool> covered(u.size(), false);
    const int k = static_cast<int>(rng() % 6);
    for (int i = 0; i < k; ++i) {
      const auto s = static_cast<std::int64_t>(rng() % u.size());
      const auto e = std::min<std::int64_t>(static_cast<std::int64_t>(u.size()), s + 1 + rng() % 8);
      hits.push_back(span_of(text, s, e));
      for (auto j = s; j < e; ++j) covered[static_cast<std::size_t>(j)] = true;
    }
    const AnonymizationRecord r = vt::privacy::anonymize(text, hits, clear_sealer(), kKey);

    // Strip the placeholders: what is left is exactly the uncovered text.
    std::string rest = r.anonymized_text;
    for (auto it = r.sealed.begin(); it != r.sealed.end(); ++it)
      for (std::size_t p; (p = rest.find(it.key())) != std::string::npos;) rest.erase(p, it.key().size());
    std::u32string expected;
    for (std::size_t i = 0; i < u.size(); ++i)
      if (!covered[i]) expected += u[i];
    EXPECT_EQ(rest, vt::text::from_u32(expected)) << text;

    EXPECT_EQ(vt::privacy::deanonymize(r.anonymized_text, r, clear_open), text);
    EXPECT_EQ(r.hit_count, k);
  }
}

// ---- deanonymizer --------------------------------------------------------

// The walk as written for the host: placeholder by placeholder, replacing
// in the working text.
std::string plain_walk(std::string text, const AnonymizationRecord& record,
                       const std::function<std::string(const Value&)>& open, std::vector<std::string>* order) {
  for (auto it = record.sealed.begin(); it != record.sealed.end(); ++it) {
    const std::string& ph = it.key();
    if (text.find(ph) == std::string::npos) continue;
    if (order) order->push_back(ph);
    std::string value;
    try {
      value = open(it.value());
    } catch (const std::exception&) {
      continue;
    }
    std::string out;
    std::size_t at = 0;
    for (std::size_t p = text.find(ph); p != std::string::npos; p = text.find(ph, at)) {
      out += text.substr(at, p - at) + value;
      at = p + ph.size();
    }
    text = out + text.substr(at);
  }
  return text;
}

TEST(Deanonymizer, OneScanEqualsThePlainWalkEvenWhenValuesHoldPlaceholders) {
  vt::log::set_sink([](const vt::log::Record&) {});  // the failing opens log; not what is checked here
  std::mt19937 rng(11);
  for (int round = 0; round < 1500; ++round) {
    const int n = 1 + static_cast<int>(rng() % 5);
    std::vector<std::string> phs;
    for (int i = 0; i < n; ++i) phs.push_back(vt::privacy::placeholder_for(std::to_string(round * 10 + i), kKey));
    AnonymizationRecord record;
    for (int i = 0; i < n; ++i) {
      Value sealed;
      switch (rng() % 7) {
        case 0: sealed = {{"oneway", true}}; break;
        case 1: sealed = {{"fail", true}}; break;
        case 2: sealed = {{"v", "x" + phs[rng() % n] + "y"}}; break;       // holds a placeholder
        case 3: sealed = {{"v", phs[rng() % n].substr(0, 10)}}; break;     // half of one
        case 4: sealed = {{"v", "deadbeef"}}; break;                       // placeholder letters only
        case 5: sealed = {{"v", ""}}; break;
        default: sealed = {{"v", "plain é " + std::to_string(i)}}; break;
      }
      sealed["id"] = i;  // every sealed map distinct, so calls can be told apart
      record.sealed[phs[i]] = sealed;
    }
    std::string text;
    const int parts = static_cast<int>(rng() % 7);
    for (int i = 0; i < parts; ++i) {
      switch (rng() % 4) {
        case 0: text += phs[rng() % n]; break;
        case 1: text += phs[rng() % n].substr(10); break;
        case 2: text += "[ENC:"; break;
        default: text += " txt "; break;
      }
    }
    std::vector<std::string> expected_order, order;
    const std::string expected = plain_walk(text, record, clear_open, &expected_order);
    const std::string got = vt::privacy::deanonymize(text, record, [&](const Value& sealed) {
      for (auto it = record.sealed.begin(); it != record.sealed.end(); ++it)
        if (it.value() == sealed) order.push_back(it.key());
      return clear_open(sealed);
    });
    ASSERT_EQ(got, expected) << "round " << round << " text " << text;
    ASSERT_EQ(order, expected_order) << "round " << round;
  }
  vt::log::clear_sink();
}

TEST(Deanonymizer, AbortEndsTheCallWhileOtherFailuresOnlySkip) {
  std::vector<vt::log::Record> logged;
  vt::log::set_sink([&](const vt::log::Record& r) { logged.push_back(r); });
  AnonymizationRecord record;
  const std::string a = vt::privacy::placeholder_for("a", kKey), b = vt::privacy::placeholder_for("b", kKey);
  record.sealed[a] = {{"fail", true}};
  record.sealed[b] = {{"v", "B"}};
  EXPECT_EQ(vt::privacy::deanonymize(a + b, record, clear_open), a + "B");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].logger, "core.privacy.deanonymizer");
  EXPECT_EQ(logged[0].level, vt::log::Level::Error);
  EXPECT_EQ(logged[0].message, "Failed to reverse placeholder " + a);
  EXPECT_EQ(logged[0].exc_text.find("cannot open") != std::string::npos, true);
  vt::log::clear_sink();
  auto aborting = [](const Value&) -> std::string { throw vt::privacy::Abort{}; };
  EXPECT_THROW(vt::privacy::deanonymize(a + b, record, aborting), vt::privacy::Abort);
}

// ---- redactor ------------------------------------------------------------

std::shared_ptr<const vt::crypto::CipherPolicy> engine() {
  static auto e = std::make_shared<const vt::crypto::CipherPolicy>(
      std::make_shared<const vt::crypto::ClientKeyLocker>(vt::crypto::ClientKeyLocker::from_master(std::string(32, 'm'))));
  return e;
}

// The privacy lanes carry a Python str's lone surrogates in their three-byte
// form: each reversible technique seals such a value and gives it back.
TEST(Engine, ValuesHoldingLoneSurrogatesSealAndReverse) {
  using vt::privacy::Technique;
  const std::string value = "BADGE-12\xed\xa0\x80" "34\xed\xbf\xbf";
  for (Technique t : {Technique::Deterministic, Technique::Envelope, Technique::ShareSplitter, Technique::Homomorphic})
    EXPECT_EQ(engine()->reverse(engine()->seal_with(value, t)), value) << static_cast<int>(t);
  EXPECT_THROW(engine()->seal_with("bad \xff", Technique::Deterministic), vt::ValueError);
}

// Every "<...>" stretch is a hit, and so is every word "CUI" (a marking).
std::vector<DetectionHit> bracket_detector(const std::string& text) {
  std::vector<DetectionHit> out;
  const std::u32string u = vt::text::to_u32(text);
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (u[i] == U'<') {
      const auto close = u.find(U'>', i);
      if (close == std::u32string::npos) break;
      out.push_back(span_of(text, static_cast<std::int64_t>(i), static_cast<std::int64_t>(close + 1)));
    }
    if (u.compare(i, 3, U"CUI") == 0) {
      DetectionHit m = span_of(text, static_cast<std::int64_t>(i), static_cast<std::int64_t>(i + 3), SensitiveKind::Marking);
      m.confidence = u.compare(i, 4, U"CUI!") == 0 ? 0.95 : 0.5;
      out.push_back(m);
    }
  }
  return out;
}

// The same service, walked record by record as for a host's service.
class WalkAll : public vt::privacy::EngineService {
 public:
  using EngineService::EngineService;
  bool plain_deanonymize() const override { return false; }
};

TEST(Redactor, InjectOverRelevantRecordsEqualsTheFullWalk) {
  auto fast = std::make_shared<vt::privacy::EngineService>(bracket_detector, engine());
  auto slow = std::make_shared<WalkAll>(bracket_detector, engine());
  vt::privacy::PrivacyRedactor a(fast), b(slow);
  std::mt19937 rng(3);
  std::vector<std::string> outs;
  for (int i = 0; i < 60; ++i) {
    std::string t = "turn " + std::to_string(i) + " <secret é" + std::to_string(rng() % 7) + ">";
    // Later prompts carry earlier redacted text inside a secret: nested placeholders.
    if (!outs.empty() && rng() % 2) t += " <wrap " + outs[rng() % outs.size()] + ">";
    const std::string ra = a.redact(t, 20), rb = b.redact(t, 20);
    ASSERT_EQ(ra, rb);
    outs.push_back(ra);
    std::string reply = outs[rng() % outs.size()] + " and " + outs.back();
    ASSERT_EQ(a.inject(reply), b.inject(reply)) << i;
  }
  EXPECT_EQ(a.records().size(), 20u);
  // The newest record restores its own prompt fully, nested parts included.
  const std::string t = "last <one " + outs[outs.size() - 2] + "> and <two>";
  EXPECT_EQ(a.inject(a.redact(t, 20)), a.inject(t));
}

// Records made from a prompt that says "flaky" cannot open values with a "!":
// such a placeholder stays for an older record to restore.
class Flaky : public vt::privacy::EngineService {
 public:
  Flaky(bool plain) : EngineService(bracket_detector, engine()), plain_(plain) {}
  bool plain_deanonymize() const override { return plain_; }
  std::string deanonymize(const std::string& text, const AnonymizationRecord& record) override {
    const bool flaky = record.anonymized_text.find("flaky") != std::string::npos;
    return vt::privacy::deanonymize(text, record, [&](const Value& sealed) {
      std::string value = engine()->reverse(sealed);
      if (flaky && value.find('!') != std::string::npos) throw vt::ValueError("cannot open");
      return value;
    });
  }

 private:
  bool plain_;
};

TEST(Redactor, InjectFallsBackToOlderRecordsWhenANewerOneCannotOpen) {
  vt::log::set_sink([](const vt::log::Record&) {});
  vt::privacy::PrivacyRedactor a(std::make_shared<Flaky>(true)), b(std::make_shared<Flaky>(false));
  std::mt19937 rng(5);
  std::vector<std::string> outs;
  for (int i = 0; i < 80; ++i) {
    std::string t = (rng() % 3 == 0 ? "flaky " : "turn ") + std::to_string(i) + " <v" + std::to_string(rng() % 5) +
                    (rng() % 2 ? "!>" : ">");
    if (!outs.empty() && rng() % 3 == 0) t += " <wrap " + outs[rng() % outs.size()] + ">";
    ASSERT_EQ(a.redact(t, 30), b.redact(t, 30));
    outs.push_back(a.records().back().record->anonymized_text);
    const std::string reply = outs[rng() % outs.size()] + " | " + outs.back();
    ASSERT_EQ(a.inject(reply), b.inject(reply)) << i;
  }
  vt::log::clear_sink();
}

TEST(Redactor, MarkingsBlockAtTheThresholdAndStayBelowIt) {
  vt::privacy::PrivacyRedactor r(std::make_shared<vt::privacy::EngineService>(bracket_detector, engine()));
  EXPECT_THROW(r.redact("CUI! <x>"), vt::privacy::MarkingBlockedError);
  EXPECT_TRUE(r.records().empty());
  const std::string out = r.redact("CUI <x>");
  EXPECT_EQ(out.substr(0, 4), "CUI ");
  EXPECT_NE(out.find("[ENC:"), std::string::npos);
  vt::privacy::PrivacyRedactor open(std::make_shared<vt::privacy::EngineService>(bracket_detector, engine()), false);
  EXPECT_EQ(open.redact("CUI!").substr(0, 4), "CUI!");
}

TEST(Redactor, EvictsTheOldestBeyondTheLimit) {
  vt::privacy::PrivacyRedactor r(std::make_shared<vt::privacy::EngineService>(bracket_detector, engine()));
  std::vector<std::string> outs;
  for (int i = 0; i < 5; ++i) outs.push_back(r.redact("<v" + std::to_string(i) + ">", 3));
  EXPECT_EQ(r.records().size(), 3u);
  EXPECT_EQ(r.inject(outs[0]), outs[0]);  // its record is gone
  EXPECT_EQ(r.inject(outs[4]), "<v4>");
  r.redact("<w>", 0);
  EXPECT_TRUE(r.records().empty());
}

TEST(Redactor, ConcurrentRedactAndInjectOnOneInstance) {
  constexpr int kThreads = 8, kEach = 300;
  vt::privacy::PrivacyRedactor r(std::make_shared<vt::privacy::EngineService>(bracket_detector, engine()));
  const auto text_of = [](const char* tag, int t, int i) {
    return std::string(tag) + " " + std::to_string(t) + " <s" + std::to_string(i) + "é>";
  };

  // A limit above every record made: no scheduling can evict a thread's
  // record before its own inject, so each must restore exactly.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string text = text_of("thread", t, i);
        if (r.inject(r.redact(text, kThreads * kEach)) != text) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(r.records().size(), static_cast<std::size_t>(kThreads * kEach));

  // At the default limit the threads evict each other's records while they
  // inject: a reply comes back whole or untouched, never half restored, and
  // the store ends at the limit holding each thread's newest records.
  std::vector<std::vector<std::string>> outs(kThreads);
  threads.clear();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string text = text_of("evict", t, i);
        outs[t].push_back(r.redact(text));
        const std::string back = r.inject(outs[t].back());
        if (back != text && back != outs[t].back()) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  const auto kept = r.records();
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(vt::privacy::PrivacyRedactor::kMaxRecords));
  std::map<std::string, std::pair<int, int>> made;  // anonymized text -> thread, index
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) made[outs[t][i]] = {t, i};
  std::vector<int> first_kept(kThreads, kEach);
  std::vector<int> kept_count(kThreads, 0);
  for (const auto& k : kept) {
    const auto it = made.find(k.record->anonymized_text);
    ASSERT_NE(it, made.end()) << "a record of the first round survived";
    const auto [t, i] = it->second;
    first_kept[t] = std::min(first_kept[t], i);
    ++kept_count[t];
    EXPECT_EQ(r.inject(k.record->anonymized_text), text_of("evict", t, i));
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kept_count[t], kEach - first_kept[t]) << "thread " << t;
}

// ---- inspection ------------------------------------------------------------

TEST(Inspection, SanitizeLeavesNoCharacterOfOverlappingHits) {
  const std::string text = "id 123-45-6789 end";
  const std::vector<DetectionHit> hits = {span_of(text, 3, 14, SensitiveKind::Ssn), span_of(text, 7, 18),
                                          span_of(text, 3, 14, SensitiveKind::Ssn)};
  // No hit covers the group: the first listed speaks for it.
  EXPECT_EQ(vt::privacy::sanitize(text, hits), "id [REDACTED:SSN]");
  const auto report = vt::privacy::build_report(hits, text);
  EXPECT_EQ(report.total_hits, 3);
  ASSERT_EQ(report.findings.size(), 2u);
  EXPECT_EQ(report.findings[0].kind, "pii");
  EXPECT_EQ(report.findings[1].count, 2);
}

// ---- middleware ------------------------------------------------------------

TEST(Middleware, ACollidingTokenIsDrawnAgain) {
  std::vector<std::string> draws = {"<SECRET_00000001>", "<SECRET_00000001>", "<SECRET_00000002>",
                                    "<SECRET_00000003>"};
  std::size_t next = 0;
  vt::security::RedactionMiddleware m([&] { return draws.at(next++); });
  const std::string first = m.redact("password: hunter2222");
  EXPECT_EQ(first, "password: <SECRET_00000001>");
  const std::string second = m.redact("password: other-secret-1");
  EXPECT_EQ(second, "password: <SECRET_00000002>");  // 00000001 is taken
  EXPECT_EQ(m.inject(first + " " + second), "password: hunter2222 password: other-secret-1");
  // A token already in the text is never drawn either.
  vt::security::RedactionMiddleware n([&, seq = 0]() mutable {
    return seq++ == 0 ? std::string("<SECRET_0000000a>") : std::string("<SECRET_0000000b>");
  });
  EXPECT_EQ(n.redact("<SECRET_0000000a> password: hunter2222"), "<SECRET_0000000a> password: <SECRET_0000000b>");
  EXPECT_EQ(n.inject("<SECRET_0000000a>"), "<SECRET_0000000a>");
}

TEST(Middleware, NestedTokensAreRestoredInFull) {
  vt::security::RedactionMiddleware m;
  const std::string text = "secret: api_key=ABCDEFGHIJKLMNOPQRSTUV";
  const std::string red = m.redact(text);
  ASSERT_EQ(m.vault().size(), 2u);
  EXPECT_TRUE(vt::security::is_token(red.substr(8)));
  EXPECT_EQ(m.inject(red), text);
}

// The step-by-step replacement redact is defined by: for each match of each
// pattern, a fresh token and every occurrence of the value replaced in the
// text as it stands. The one-pass redact must give the same bytes, also where
// values overlap, nest in each other, hold token characters, or the token
// source hands out strings of other shapes.
std::string stepwise_redact(std::string work, const vt::security::RedactionMiddleware::TokenSource& source) {
  std::vector<std::string> used;
  for (const vt::re::Pattern& pattern : vt::security::secret_patterns()) {
    for (const vt::re::Match& m : pattern.finditer(work)) {
      const std::string value = *m.group(2);
      std::string token;
      do token = source();
      while (std::find(used.begin(), used.end(), token) != used.end() || work.find(token) != std::string::npos);
      std::string out;
      std::size_t at = 0;
      for (std::size_t pos = work.find(value); pos != std::string::npos; pos = work.find(value, at)) {
        out.append(work, at, pos - at);
        out += token;
        at = pos + value.size();
      }
      out.append(work, at);
      work = std::move(out);
      used.push_back(token);
    }
  }
  return work;
}

TEST(Middleware, OnePassRedactMatchesTheStepwiseReplacement) {
  const std::vector<std::string> texts = {
      "password: aaaaaaaaaa and aaaaaaaaaaaaa, password: aaaaaaaaaaaa",
      "password: abcdefgh1 password: abcdefgh12 abcdefgh123 password: bcdefgh1",
      "secret: api_key=ABCDEFGHIJKLMNOPQRSTUV and ABCDEFGHIJKLMNOPQRSTUV again",
      "password: <SECRET_00000003> password: x<SECRET_0000 password: SECRET_0000000 <SECRET_00000001>",
      "password: SECRET_00 password: 0000000a password: ECRET_000 secret: 0123456789abcdef0123",
      "api_key: k0000000000000000001 <SECRET_00000002> password: k0000000000000000001 token: "
      "eyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl token: eyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl",
      "password is: héllo-wörld-1 password: héllo-wörld-1x 東京東京東京東京",
  };
  using Source = vt::security::RedactionMiddleware::TokenSource;
  const std::vector<std::function<Source()>> sources = {
      [] { return Source([n = 0u]() mutable {
             char b[32];
             std::snprintf(b, sizeof b, "<SECRET_%08x>", n++);
             return std::string(b);
           }); },
      // Collides with tokens already in the texts, then goes on.
      [] { return Source([n = 0u]() mutable {
             char b[32];
             std::snprintf(b, sizeof b, "<SECRET_%08x>", (n++ / 2));
             return std::string(b);
           }); },
      // Not token-shaped: may meet the values, so the replacement goes step by step.
      [] { return Source([n = 0u]() mutable { return n++ % 3 == 1 ? "aaa" + std::to_string(n) : "T" + std::to_string(n) + "T"; }); },
  };
  for (const std::string& text : texts)
    for (std::size_t s = 0; s < sources.size(); ++s) {
      vt::security::RedactionMiddleware m(sources[s]());
      EXPECT_EQ(m.redact(text), stepwise_redact(text, sources[s]())) << text << " / source " << s;
    }
}

// Many values sharing first bytes and longer prefixes, a few or many per
// pattern (both ways of finding them), some repeated, some standing bare
// elsewhere in the text: the one-pass redact gives the step-by-step bytes,
// no vaulted value is left in the text, and inject restores it.
TEST(Middleware, OnePassRedactAgreesWithTheStepwiseWalkOnRandomTexts) {
  std::mt19937 rng(20261218);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<std::string> stems = {"a", "ap", "apple-", "alpha-", "z", "zebra-", "b", "ba", "k9"};
  auto value = [&] {
    std::string v = stems[pick(stems.size())];
    while (v.size() < 8 || (v.size() < 22 && pick(3) != 0)) v += "ab-z19k"[pick(7)];
    return v;
  };
  using Source = vt::security::RedactionMiddleware::TokenSource;
  auto counting = [] {
    return Source([n = 0u]() mutable {
      char b[32];
      std::snprintf(b, sizeof b, "<SECRET_%08x>", n++);
      return std::string(b);
    });
  };
  for (int round = 0; round < 400; ++round) {
    const std::size_t count = round % 4 == 0 ? 40 + pick(60) : 1 + pick(12);
    std::vector<std::string> values;
    for (std::size_t i = 0; i < count; ++i)
      values.push_back(i > 0 && pick(5) == 0 ? values[pick(values.size())] : value());
    std::string text;
    for (const std::string& v : values) {
      switch (pick(5)) {
        case 0: text += "secret: " + v + v; break;                    // 16 or more
        case 1: text += "api_key=" + v + "-" + v; break;
        case 2: text += "see " + v; break;                            // bare: replaced where a label names it
        default: text += (pick(2) ? "password: " : "Password is: ") + v;
      }
      text += pick(4) == 0 ? "\n" : " and ";
    }
    vt::security::RedactionMiddleware m(counting());
    const std::string out = m.redact(text);
    ASSERT_EQ(out, stepwise_redact(text, counting())) << text;
    for (const auto& [token, v] : m.vault()) EXPECT_EQ(out.find(v), std::string::npos) << v << " in " << out;
    EXPECT_EQ(m.inject(out), text);
  }
  // The case that once left its last value in clear: three values, two
  // sharing a first byte.
  vt::security::RedactionMiddleware m;
  const std::string text = "password: zebra-horse-7 and password: alpha-beta-99 and password: apple-pie-42";
  const std::string out = m.redact(text);
  for (const char* v : {"zebra-horse-7", "alpha-beta-99", "apple-pie-42"}) EXPECT_EQ(out.find(v), std::string::npos) << out;
  EXPECT_EQ(m.inject(out), text);
}

// The restore is defined by the walk: newest token first, each replaced
// wherever it stands when its turn comes, the text searched again after each.
std::string walk_inject(std::string work, const std::vector<std::pair<std::string, std::string>>& vault) {
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < vault.size(); ++i) index.emplace(vault[i].first, i);
  std::set<std::size_t> pending, queued;
  std::size_t below = vault.size();
  auto collect = [&] {
    for (std::size_t pos = work.find("<SECRET_"); pos != std::string::npos; pos = work.find("<SECRET_", pos + 1)) {
      auto it = index.find(work.substr(pos, 17));
      if (it != index.end() && it->second < below && queued.insert(it->second).second) pending.insert(it->second);
    }
  };
  collect();
  while (!pending.empty()) {
    below = *pending.rbegin();
    pending.erase(below);
    const auto& [token, value] = vault[below];
    std::string out;
    std::size_t at = 0;
    for (std::size_t pos = work.find(token); pos != std::string::npos; pos = work.find(token, at)) {
      out.append(work, at, pos - at);
      out += value;
      at = pos + token.size();
    }
    out.append(work, at);
    work = std::move(out);
    collect();
  }
  return work;
}

// Replies mixing tokens, tokens nested in values (a secret label before an
// API-key label), values holding token pieces, and text: inject gives the
// walk's bytes.
TEST(Middleware, InjectAgreesWithTheWalkOnRandomReplies) {
  std::mt19937 rng(77);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (int round = 0; round < 300; ++round) {
    vt::security::RedactionMiddleware m([&, n = 0u]() mutable {
      char b[32];
      std::snprintf(b, sizeof b, "<SECRET_%08x>", (n++ * 2654435761u) % 64);  // collisions, redrawn
      return std::string(b);
    });
    // Several calls: a later value may hold an earlier token, an earlier value
    // a string that is drawn as a token later.
    for (int call = 0, calls = 1 + static_cast<int>(pick(3)); call < calls; ++call) {
      std::string prompt;
      const auto before = m.vault();
      for (int i = 0, n = 1 + static_cast<int>(pick(6)); i < n; ++i) {
        char shaped[32];
        std::snprintf(shaped, sizeof shaped, "<SECRET_%08x>", static_cast<unsigned>(pick(64)));
        switch (pick(6)) {
          case 0: prompt += "secret: api_key=KEY" + std::to_string(pick(3)) + "ABCDEFGHIJKLMNOP "; break;
          case 1: prompt += "password: <SECRET_0000 "; break;                // a token's head
          case 2: prompt += "password: 0000001a>tail "; break;               // a token's tail
          case 3: prompt += std::string("password: x") + shaped + " "; break;  // may be drawn later
          case 4:
            if (!before.empty()) {
              prompt += "password: y" + before[pick(before.size())].first + " ";  // holds an earlier token
              break;
            }
            [[fallthrough]];
          default: prompt += "password: pw-" + std::to_string(pick(5)) + "-xyzzy "; break;
        }
      }
      m.redact(prompt);
    }
    const auto vault = m.vault();
    if (vault.empty()) continue;
    std::string reply;
    for (int i = 0, n = static_cast<int>(pick(12)); i < n; ++i) {
      switch (pick(5)) {
        case 0: reply += "<SECRET_"; break;
        case 1: reply += "0000001a>"; break;
        case 2: reply += " text "; break;
        default: reply += vault[pick(vault.size())].first;
      }
    }
    EXPECT_EQ(m.inject(reply), walk_inject(reply, vault)) << reply;
  }
}

// ---- key rotation ------------------------------------------------------------

TEST(KeyRotation, InfoCountsCodePoints) {
  using namespace std::string_literals;
  EXPECT_EQ((vt::privacy::KeyContext{"alice", "s-1", "2025-01-01T00:00:00Z"}.info()),
            "vt-pp/ctx\0"s "5:alice\0"s "3:s-1\0"s "20:2025-01-01T00:00:00Z");
  EXPECT_EQ((vt::privacy::KeyContext{"é", "", ""}.info()), "vt-pp/ctx\0"s "1:é\0"s "0:\0"s "0:");
}

// ---- gate ------------------------------------------------------------

TEST(Gate, TokensExpireAndBindTheirPrincipal) {
  double now = 1000.0;
  vt::privacy::gate::AuthModule::Options opts;
  opts.token_ttl_s = 60;
  vt::privacy::gate::AuthModule auth(std::string(16, 's'), {}, nullptr, opts, [&] { return now; });
  const std::string token = auth.issue_token("alice");
  EXPECT_EQ(token.substr(0, 5), "1060.");
  EXPECT_TRUE(auth.verify_token("alice", token));
  EXPECT_FALSE(auth.verify_token("bob", token));
  EXPECT_FALSE(auth.verify_token("alice", "9999999999." + token.substr(5)));  // expiry is under the MAC
  now = 1059.9;
  EXPECT_TRUE(auth.verify_token("alice", token));
  now = 1060.0;
  EXPECT_FALSE(auth.verify_token("alice", token));
  EXPECT_THROW(vt::privacy::gate::AuthModule(std::string(15, 's'), {}, nullptr, {}), vt::ValueError);
}

}  // namespace
