// C++ internals of prompt-privacy detection: the merge into disjoint spans per class,
// chunking, streamed detection over the C++ lanes, and the YAML reader's
// guards.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "core/privacy/detection/credential_spotter.hpp"
#include "core/privacy/detection/entity_lane.hpp"
#include "core/privacy/detection/pattern_lane.hpp"
#include "core/privacy/detection/rule_matcher.hpp"
#include "vt/safe_yaml.hpp"
#include "core/privacy/detection/stream_slicer.hpp"
#include "core/privacy/detection/windowed.hpp"
#include "core/privacy/service.hpp"
#include "vt/errors.hpp"
#include "vt/pytext.hpp"

namespace {

using vt::privacy::DetectionHit;
using vt::privacy::SensitiveKind;
namespace det = vt::privacy::detection;

std::set<std::int64_t> covered(const std::vector<DetectionHit>& hits) {
  std::set<std::int64_t> out;
  for (const auto& h : hits)
    for (auto i = h.start; i < h.end; ++i) out.insert(i);
  return out;
}

std::vector<DetectionHit> of_class(const std::vector<DetectionHit>& hits, bool markings) {
  std::vector<DetectionHit> out;
  for (const auto& h : hits)
    if ((h.kind == SensitiveKind::Marking) == markings) out.push_back(h);
  return out;
}

TEST(MergeOverlapping, EachClassBecomesDisjointSpansThatCoverEveryDetectedCharacter) {
  std::mt19937 rng(42);
  const std::u32string alphabet = U"ab \u00e9\u4e2d\U0001F600";
  const SensitiveKind kinds[] = {SensitiveKind::Pii, SensitiveKind::Marking, SensitiveKind::Credential,
                                 SensitiveKind::Pan};
  for (int round = 0; round < 500; ++round) {
    std::u32string text32;
    const int n = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) text32 += alphabet[rng() % alphabet.size()];
    const std::string text = vt::text::from_u32(text32);
    std::vector<DetectionHit> hits;
    const int count = static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) {
      const std::int64_t s = rng() % (n + 1), len = rng() % 8;
      const std::int64_t e = std::min<std::int64_t>(n, s + len);
      hits.push_back(DetectionHit{vt::text::from_u32(text32.substr(s, e - s)), kinds[rng() % 4],
                                  "t." + std::to_string(i), (rng() % 5) / 4.0, s, e, "t"});
    }
    const auto merged = vt::privacy::merge_overlapping(text, hits);
    for (std::size_t i = 1; i < merged.size(); ++i) ASSERT_LE(merged[i - 1].start, merged[i].start);
    // Markings merge only with markings: a secret inside a marking keeps a span of its own.
    for (const bool markings : {true, false}) {
      const auto raw = of_class(hits, markings);
      const auto mine = of_class(merged, markings);
      ASSERT_EQ(covered(mine), covered(raw));
      for (std::size_t i = 0; i < mine.size(); ++i) {
        const auto& m = mine[i];
        ASSERT_LT(m.start, m.end);
        ASSERT_EQ(m.value, vt::text::from_u32(text32.substr(m.start, m.end - m.start)));
        if (i) {
          ASSERT_LE(mine[i - 1].end, m.start);
        }
        // The representative: the highest confidence, then the earliest.
        const DetectionHit* best = nullptr;
        for (const auto& h : raw) {
          if (h.end <= h.start || h.start < m.start || h.end > m.end) continue;
          if (!best || h.confidence > best->confidence) best = &h;
        }
        ASSERT_NE(best, nullptr);
        EXPECT_EQ(m.rule_id, best->rule_id);
        EXPECT_EQ(m.kind, best->kind);
        EXPECT_EQ(m.confidence, best->confidence);
      }
    }
  }
}

TEST(MergeOverlapping, HitsBeyondTheTextAreRefused) {
  std::vector<DetectionHit> hits{{"x", SensitiveKind::Pii, "t.a", 0.5, 1, 9, "t"},
                                 {"y", SensitiveKind::Pii, "t.b", 0.5, 2, 3, "t"}};
  EXPECT_THROW(vt::privacy::merge_overlapping("abc", hits), vt::ValueError);
}

TEST(ChunkIterator, EveryShortSpanLiesInsideSomeChunk) {
  for (std::int64_t n = 0; n <= 40; ++n) {
    const std::string text(static_cast<std::size_t>(n), 'x');
    for (std::int64_t size = 1; size <= 9; ++size) {
      for (std::int64_t overlap = 0; overlap < size; ++overlap) {
        std::vector<std::pair<std::int64_t, std::int64_t>> chunks;
        det::stream_slicer::ChunkIterator it(text, size, overlap);
        while (auto c = it.next()) chunks.emplace_back(c->base, c->base + static_cast<std::int64_t>(c->text.size()));
        const std::int64_t step = size - overlap;
        const std::size_t expected = n == 0 ? 0 : (n <= size ? 1 : 1 + (n - size + step - 1) / step);
        ASSERT_EQ(chunks.size(), expected) << n << " " << size << " " << overlap;
        if (n) {
          ASSERT_EQ(chunks.back().second, n);
        }
        for (std::int64_t s = 0; s < n; ++s)
          for (std::int64_t e = s + 1; e <= std::min(n, s + overlap + 1); ++e) {
            bool inside = false;
            for (auto [cs, ce] : chunks) inside |= cs <= s && e <= ce;
            ASSERT_TRUE(inside) << n << " " << size << " " << overlap << " span " << s << "-" << e;
          }
      }
    }
  }
}

TEST(DetectStreaming, FindsWhatTheWholeScanFinds) {
  std::string text;
  const char* tokens[] = {"SSN 123-45-6789", "4111-1111-1111-1111", "bob@example.com", "(U//FOUO)",
                          "AKIAABCDEFGHIJKLMNOP", "password=hunter2", "10.0.0.1", "caf\u00e9 \u00e0 \u6771"};
  for (int i = 0; i < 300; ++i) text += std::string("plain words here ") + tokens[i % 8] + " and more ";
  auto lanes = [](std::string_view t) {
    auto hits = det::pattern_lane::detect(t);
    auto more = det::credential_spotter::detect(t);
    hits.insert(hits.end(), more.begin(), more.end());
    return hits;
  };
  const auto whole = lanes(text);
  const auto streamed = det::stream_slicer::detect_streaming(text, lanes, 128, 48);
  std::set<std::pair<std::int64_t, std::int64_t>> spans;
  for (const auto& h : streamed) ASSERT_TRUE(spans.emplace(h.start, h.end).second);
  for (const auto& h : whole) EXPECT_TRUE(spans.contains({h.start, h.end})) << h.rule_id << " " << h.start;
  EXPECT_GT(whole.size(), 300u);
}

TEST(SafeYaml, AliasExpansionIsBounded) {
  std::string doc = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c, ++prev)
    doc += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
           ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  EXPECT_THROW(vt::yaml::safe_load_yaml(doc), vt::ValueError);
  EXPECT_EQ(vt::yaml::safe_load_yaml("k: [1, 2]\n").dump(), R"({"k":[1,2]})");
}

TEST(SafeYaml, UnhashableKeysAndUnknownTagsAreRefused) {
  EXPECT_THROW(vt::yaml::safe_load_yaml("? [a, b]\n: c\n"), vt::ValueError);
  EXPECT_THROW(vt::yaml::safe_load_yaml("a: !custom x\n"), vt::ValueError);
  EXPECT_THROW(vt::yaml::safe_load_yaml("a: !!set {x}\n"), vt::ValueError);
  EXPECT_THROW(vt::yaml::safe_load_yaml("a: =\n"), vt::ValueError);
}

TEST(RuleMatcher, UsableRulesAreCheckedOnceAndErrorsKeepTheirType) {
  const auto policy = vt::json::loads(R"({"rules": [{"id": "x", "regex": "a+"}, {"columns": 5}]})");
  det::RuleMatcher matcher(policy);
  EXPECT_THROW(matcher.check(), vt::TypeError);
  EXPECT_THROW(matcher.detect(""), vt::TypeError);
  EXPECT_THROW(det::RuleMatcher(vt::json::loads(R"({"rules": [{"regex": "("}]})")).detect("x"), det::PatternError);
  EXPECT_EQ(det::RuleMatcher(vt::json::loads(R"({"rules": [{"regex": "a+"}]})")).detect("baab").size(), 1u);
}

TEST(PatternLane, LuhnSkipsBytesThatAreNotText) {
  EXPECT_FALSE(det::pattern_lane::luhn_ok(std::string("\xff\xfe", 2)));
  EXPECT_TRUE(det::pattern_lane::luhn_ok("4111-1111-1111-1111"));
}

TEST(EntityLane, LogsItsBackendOnce) {
  det::EntityLane lane;
  EXPECT_EQ(lane.backend(), "fallback");
  EXPECT_FALSE(lane.logged());
  lane.detect("");
  EXPECT_TRUE(lane.logged());
  EXPECT_EQ(det::EntityLane(0.5, {"", "ab"}).detect("xaby").size(), 1u);
}

}  // namespace

namespace {

// Window scans against whole-text scans, for each rule shape the lanes
// window, on random texts built from the characters at the runs' edges.
TEST(Windowed, WindowScansEqualWholeTextScans) {
  namespace w = det::windowed;
  w::RunClass digits_sep;
  digits_sep.with_digits().with(" -").other_digits = true;
  digits_sep.min_digits = 3;
  w::RunClass spaced;
  spaced.with_digits().with("+.-() \t\n\v\f\r\x1c\x1d\x1e\x1f").other_digits = spaced.other_spaces = true;
  spaced.min_digits = 4;
  w::RunClass email;
  email.with_letters().with_digits().with("._%+-@").need("@");
  w::RunClass token;
  token.with_letters().with_digits().with("+/=_-").min_chars = 5;
  w::RunClass caps;
  caps.with("ABCDEFGHIJKLMNOPQRSTUVWXYZ").min_chars = 2;
  const std::vector<std::pair<vt::re::Pattern, const w::RunClass*>> cases{
      {vt::re::Pattern(R"(\b(?:\d[ -]?){3,5}\b)"), &digits_sep},
      {vt::re::Pattern(R"(\b\(?\d{2}\)?[\s.-]\d{2}\b)"), &spaced},
      {vt::re::Pattern(R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)"), &email},
      {vt::re::Pattern(R"(\b[A-Za-z0-9+/=_\-]{5,}\b)"), &token},
      {vt::re::Pattern(R"(\b(?:AB|BA|ABC)\b)"), &caps},
  };
  const std::vector<std::string> pieces{"1", "2", "9", " ", "-", "(", ")", ".", "+", "@", "a", "b", "A", "B", "C",
                                        "=", "_", "\u00e9", "\u0663", "\u00a0", "\u6771", "x.io", "\n"};
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int len = static_cast<int>(rng() % 40);
    for (int i = 0; i < len; ++i) text += pieces[rng() % pieces.size()];
    for (const auto& [pattern, cls] : cases) {
      std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> whole, windowed;
      for (const auto& m : pattern.finditer(text)) whole.emplace_back(m.start(0), m.end(0), *m.group(0));
      for (const auto& win : w::find_runs(text, *cls))
        for (const auto& m : pattern.finditer(win.text))
          windowed.emplace_back(win.base + m.start(0), win.base + m.end(0), *m.group(0));
      ASSERT_EQ(windowed, whole) << pattern.pattern() << " on " << text;
    }
  }
}

}  // namespace

namespace {

// The lanes' confined scans against plain whole-text scans of their rules'
// patterns, on random texts of key words, separators, digits and spaces.
TEST(Windowed, LaneRulesEqualWholeTextScans) {
  struct Rule {
    const char* id;
    vt::re::Pattern pattern;
    int group;
    std::vector<DetectionHit> (*lane)(std::string_view);
  };
  const std::vector<Rule> rules{
      {"regex.ssn", vt::re::Pattern(R"(\b\d{3}-\d{2}-\d{4}\b)"), 0, det::pattern_lane::detect},
      {"regex.ssn_context",
       vt::re::Pattern(R"((?i)\b(?:ssn|social\s+security)\D{0,12}(\d{3}[\s-]?\d{2}[\s-]?\d{4})\b)"), 1,
       det::pattern_lane::detect},
      {"regex.cui_keyword", vt::re::Pattern(R"(\b(?:CUI|FOUO|NOFORN|SBU|LES)\b)"), 0, det::pattern_lane::detect},
      {"secrets.authorization", vt::re::Pattern(R"((?i)\bAuthorization\s*[:=]\s*([^\s,]{8,}))"), 1,
       det::credential_spotter::detect},
      {"secrets.assignment",
       vt::re::Pattern(R"((?i)\b(password|passwd|pwd|secret|api[_-]?key|token)\b\s*[:=]\s*\"?([^\s\",]+))"), 2,
       det::credential_spotter::detect},
  };
  const std::vector<std::string> pieces{
      "password", "PWD", "token", "\u017fecret", "api-key", "Api_Key", "to\u212aen", "Authorization", "authorizat\u0131on",
      "=", ":", " ", "  ", "\n", "\"", ",", "x", "a=b", "ssn", "SSN", "social", "security", "\u00a0", "\u2003", "123",
      "45", "6789", "-", "1", "9", "\u0663", "\u00e9", ".", "CUI", "FOUO", "NOFORN", "_", "abcdefghij"};
  std::mt19937 rng(11);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int len = static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) text += pieces[rng() % pieces.size()];
    for (const auto& rule : rules) {
      std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> whole, lane;
      for (const auto& m : rule.pattern.finditer(text))
        whole.emplace_back(m.start(rule.group), m.end(rule.group), *m.group(rule.group));
      for (const auto& h : rule.lane(text))
        if (h.rule_id == rule.id) lane.emplace_back(h.start, h.end, h.value);
      ASSERT_EQ(lane, whole) << rule.id << " on " << text;
    }
  }
}

}  // namespace

namespace {

// The context rule's window reaches back exactly far enough: keywords with
// every gap of non-digits up to twelve and more, runs of white space inside
// "social security", and digit runs just before.
TEST(Windowed, SsnContextReachesBackFarEnough) {
  const vt::re::Pattern whole(R"((?i)\b(?:ssn|social\s+security)\D{0,12}(\d{3}[\s-]?\d{2}[\s-]?\d{4})\b)");
  int found = 0;
  for (const std::string before : {"", "x ", "999999999 ", "12 ", "\u00e9"}) {
    for (const std::string keyword : {"ssn", "SSN", "social security", "social \u00a0\t  security", "\u017fo\u0131al security"}) {
      for (int gap = 0; gap <= 14; ++gap) {
        const std::string text = before + keyword + std::string(static_cast<std::size_t>(gap), gap % 2 ? '.' : ' ') +
                                 "123-45-6789 and 987 65 4321";
        std::vector<std::pair<std::int64_t, std::int64_t>> expect, got;
        for (const auto& m : whole.finditer(text)) expect.emplace_back(m.start(1), m.end(1));
        for (const auto& h : det::pattern_lane::detect(text))
          if (h.rule_id == "regex.ssn_context") got.emplace_back(h.start, h.end);
        ASSERT_EQ(got, expect) << text;
        found += !got.empty();
      }
    }
  }
  EXPECT_GT(found, 200);
}

}  // namespace
