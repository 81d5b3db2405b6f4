/*
 * Finds people, places, dates, street addresses and e-mail addresses in a text and reports them as
 * hits with code point offsets. A lane fixes its back end when built: with a pipeline, detect
 * turns the pipeline's labelled entities into hits; without one it runs fixed patterns and a
 * literal search for the configured names. After construction the lane changes only its flag for
 * having logged, and the compiled patterns are shared by all lanes. One-pass candidates narrow the
 * pattern scans alone: the pipeline and the name search still cover the whole text.
 */
#include "core/privacy/detection/entity_lane.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/privacy/detection/windowed.hpp"
#include "vt/log.hpp"
#include "vt/re.hpp"

namespace vt::privacy::detection {
namespace {

const vt::log::Logger& logger() {
  static const vt::log::Logger log("core.privacy.detection.entity_lane");
  return log;
}

struct Patterns {
  vt::re::Pattern email{R"(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)"};
  vt::re::Pattern dob{R"(\b(?:\d{1,2}[/-]\d{1,2}[/-]\d{2,4}|\d{4}-\d{2}-\d{2})\b)"};
  // The look-ahead admits every character \d matches (0-9, and no decimal
  // digit lies below U+0660 outside them), so the matches are the pattern's
  // own; it only lets the engine skip ahead to possible starts.
  vt::re::Pattern addr{
      R"((?=[0-9\u0660-\U0010ffff])\b\d{1,5}\s+[A-Z][A-Za-z]+(?:\s+[A-Z][A-Za-z]+)*\s+(?:Street|St|Avenue|Ave|Road|Rd|Boulevard|Blvd|Lane|Ln|Drive|Dr|Court|Ct)\b)"};
  // The class must hold every character the e-mail pattern can consume, or a run could end inside
  // an address. Every match contains an "@", so a run without one has nothing to find.
  windowed::RunClass email_runs = [] {
    windowed::RunClass c;
    c.with_letters().with_digits().with("._%+-@").need("@");
    return c;
  }();
  windowed::RunClass date_runs = [] {
    windowed::RunClass c;
    c.with_digits().with("/-").other_digits = true;
    // The shortest date the pattern takes, such as 1/2/34, has four digits. A higher minimum would
    // lose it.
    c.min_digits = 4;
    return c;
  }();
};

const Patterns& patterns() {
  // Never destroyed: a host's daemon thread may still be matching while
  // the process exits.
  static const Patterns& p = *new Patterns();
  return p;
}

struct LabelKind {
  std::string_view label;
  SensitiveKind kind;
  const char* rule_id;
};

constexpr LabelKind kLabels[] = {
    {"PERSON", SensitiveKind::Pii, "ner.person"},
    {"GPE", SensitiveKind::Pii, "ner.gpe"},
    {"DATE", SensitiveKind::Pii, "ner.date"},
    {"LOC", SensitiveKind::Pii, "ner.loc"},
};

void add_matches(std::vector<DetectionHit>& out, const vt::re::Pattern& pattern, std::string_view text,
                 const one_pass::Candidates* c, SensitiveKind kind, const char* rule_id, double confidence) {
  for (const auto& m : c ? c->finditer(pattern, text) : pattern.finditer(text))
    out.push_back(DetectionHit{*m.group(0), kind, rule_id, confidence, m.start(0), m.end(0), "ner"});
}

// Matches of a pattern in the windows of its runs (see windowed.hpp).
void add_window_matches(std::vector<DetectionHit>& out, const vt::re::Pattern& pattern,
                        const std::vector<windowed::Window>& windows, SensitiveKind kind, const char* rule_id,
                        double confidence) {
  windowed::for_each_run_match(pattern, windows, [&](const vt::re::Match& m, std::int64_t base) {
    // Match offsets count from the start of the window, so base shifts them to the whole text: a
    // match at 3 in a window at 40 starts at 43.
    out.push_back(DetectionHit{*m.group(0), kind, rule_id, confidence, base + m.start(0), base + m.end(0), "ner"});
  });
}

inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Code points in [from, to) of valid UTF-8.
std::int64_t count_cps(std::string_view text, std::size_t from, std::size_t to) {
  std::int64_t n = 0;
  // Each character has exactly one byte that is not a continuation byte, so counting those counts
  // characters: "é" is C3 A9 and adds 1.
  for (std::size_t i = from; i < to; ++i) n += !is_cont(static_cast<unsigned char>(text[i]));
  return n;
}

}  // namespace

EntityPipeline::~EntityPipeline() = default;

EntityLane::EntityLane(double threshold, std::vector<std::string> names, std::shared_ptr<const EntityPipeline> pipeline,
                       std::string package)
    : threshold_(threshold), names_(std::move(names)), pipeline_(std::move(pipeline)), backend_("fallback") {
  if (pipeline_) backend_ = "spacy:" + package;
}

void EntityLane::warm() { patterns(); }

void EntityLane::log_backend_once() const {
  // The atomic exchange lets just one caller see false, so concurrent first calls still log one
  // line.
  if (!logged_.exchange(true)) logger().info("prompt-privacy entity lane backend: %s", backend_);
}

std::vector<DetectionHit> EntityLane::detect(std::string_view text) const {
  log_backend_once();
  if (pipeline_) return detect_pipeline(*pipeline_, text, threshold_);
  return detect_fallback(text, threshold_, names_);
}

std::vector<DetectionHit> EntityLane::detect(std::string_view text, const one_pass::Candidates& candidates) const {
  log_backend_once();
  // The candidates are not used here, because the pipeline reads the full text itself.
  if (pipeline_) return detect_pipeline(*pipeline_, text, threshold_);
  return detect_fallback(text, threshold_, names_, &candidates);
}

std::vector<DetectionHit> EntityLane::detect_fallback(std::string_view text, double threshold,
                                                      const std::vector<std::string>& names,
                                                      const one_pass::Candidates* c) {
  using one_pass::Rule;
  const Patterns& p = patterns();
  auto windows = [&](Rule r, const windowed::RunClass& cls) {
    // A rule marked full is searched over the whole text even when candidates were given.
    return c && !c->full[r] ? windowed::runs_at(text, cls, c->ends[r], c->code_points) : windowed::find_runs(text, cls);
  };
  std::vector<DetectionHit> hits;
  add_window_matches(hits, p.email, windows(Rule::Email, p.email_runs), SensitiveKind::Identifier, "ner.email", 0.9);
  add_window_matches(hits, p.dob, windows(Rule::Date, p.date_runs), SensitiveKind::Pii, "ner.date", 0.6);
  if (!c || c->may_match(Rule::Address)) add_matches(hits, p.addr, text, c, SensitiveKind::Pii, "ner.address", 0.6);
  if (!names.empty()) {
    // Literal, case-sensitive, non-overlapping search of each name. UTF-8
    // is self-synchronising, so a byte match in valid text (the passes above
    // checked it) is a code point match.
    for (const std::string& name : names) {
      // An empty name would also keep the loop below from ending, since it advances by the name's
      // size.
      if (name.empty()) continue;
      std::size_t at = 0, counted_to = 0;
      std::int64_t cp = 0;
      while ((at = text.find(name, at)) != std::string_view::npos) {
        // Only the gap since the last match is counted, so a name's search walks the text once.
        // For "Ann" in "é Ann Ann" the matches at bytes 3 and 7 give the spans 2 to 5 and 6 to 9.
        cp += count_cps(text, counted_to, at);
        const std::int64_t len = count_cps(name, 0, name.size());
        hits.push_back(DetectionHit{name, SensitiveKind::Pii, "ner.gazetteer", 0.8, cp, cp + len, "ner"});
        at += name.size();
        cp += len;
        counted_to = at;
      }
    }
  }
  // The passes run whatever the threshold is, and weak hits are dropped here: 0.7 removes dates
  // and addresses (0.6) but keeps names (0.8) and e-mail (0.9). The negated comparison also drops
  // everything for a NaN threshold.
  std::erase_if(hits, [threshold](const DetectionHit& h) { return !(h.confidence >= threshold); });
  return hits;
}

std::vector<DetectionHit> EntityLane::detect_pipeline(const EntityPipeline& pipeline, std::string_view text,
                                                      double threshold) {
  std::vector<DetectionHit> hits;
  for (Entity& e : pipeline.entities(text)) {
    const auto* label = std::find_if(std::begin(kLabels), std::end(kLabels),
                                     [&](const LabelKind& l) { return l.label == e.label; });
    // Labels outside the table are skipped. All entities share one confidence, so a threshold
    // above 0.85 yields no hits although the pipeline has run.
    if (label == std::end(kLabels) || !(kEntityConfidence >= threshold)) continue;
    // The entity list is a temporary owned by this loop, so its text can be moved out; the label
    // was compared before that and the found row lies in the static table.
    hits.push_back(DetectionHit{std::move(e.text), label->kind, label->rule_id, kEntityConfidence, e.start, e.end, "ner"});
  }
  return hits;
}

}  // namespace vt::privacy::detection
