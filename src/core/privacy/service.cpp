#include "core/privacy/service.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "core/privacy/detection/credential_spotter.hpp"
#include "core/privacy/detection/pattern_lane.hpp"
#include "vt/errors.hpp"
#include "vt/utf8.hpp"

namespace vt::privacy {
namespace {

// Byte offsets of code point offsets that only move forward.
struct ByteCursor {
  std::string_view text;
  std::size_t byte = 0;
  std::int64_t cp = 0;

  std::size_t at(std::int64_t target) {
    if (cp < target) {
      const auto want = static_cast<std::size_t>(target - cp);
      const std::size_t b = vt::text::skip_code_points(text, byte, want);
      if (b == text.size() && vt::text::count_code_points(text.substr(byte)) < want)
        throw vt::ValueError("detection hit lies beyond the end of the text");
      byte = b;
      cp = target;
    }
    return byte;
  }
};

// Whether a should represent a merged group rather than b (a came first).
bool stronger(const DetectionHit& a, const DetectionHit& b) { return a.confidence > b.confidence; }

// Merges the hits at `members` (indices into hits, one class) in chains of
// overlapping spans; appends the merged hits to `out` in start order.
void merge_class(std::string_view text, std::vector<DetectionHit>& hits, std::vector<std::size_t> order,
                 std::vector<DetectionHit>& out) {
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return hits[a].start < hits[b].start; });
  ByteCursor cursor{text};
  std::size_t i = 0;
  while (i < order.size()) {
    std::size_t best = order[i];
    const std::int64_t start = hits[best].start;
    std::int64_t end = hits[best].end;
    bool merged = false;
    std::size_t j = i + 1;
    for (; j < order.size() && hits[order[j]].start < end; ++j) {
      const std::size_t k = order[j];
      merged = true;
      end = std::max(end, hits[k].end);
      // Ties go to the earlier hit in lane order.
      if (stronger(hits[k], hits[best]) || (!stronger(hits[best], hits[k]) && k < best)) best = k;
    }
    DetectionHit hit = std::move(hits[best]);
    if (merged || hit.start != start || hit.end != end) {
      const std::size_t b0 = cursor.at(start);
      const std::size_t b1 = cursor.at(end);
      hit.value = std::string(text.substr(b0, b1 - b0));
      hit.start = start;
      hit.end = end;
    }
    out.push_back(std::move(hit));
    i = j;
  }
}

}  // namespace

std::vector<DetectionHit> merge_overlapping(std::string_view text, std::vector<DetectionHit> hits) {
  std::erase_if(hits, [](const DetectionHit& h) { return h.end <= h.start; });
  std::vector<std::size_t> markings, others;
  for (std::size_t i = 0; i < hits.size(); ++i)
    (hits[i].kind == SensitiveKind::Marking ? markings : others).push_back(i);
  std::vector<DetectionHit> out;
  out.reserve(hits.size());
  merge_class(text, hits, std::move(markings), out);
  const auto first_other = static_cast<std::ptrdiff_t>(out.size());
  merge_class(text, hits, std::move(others), out);
  // Both runs are in start order; at one start the marking comes first.
  std::inplace_merge(out.begin(), out.begin() + first_other, out.end(),
                     [](const DetectionHit& a, const DetectionHit& b) { return a.start < b.start; });
  return out;
}

PromptPrivacyService::PromptPrivacyService(std::shared_ptr<const detection::EntityLane> entity,
                                           std::shared_ptr<const detection::RuleMatcher> rules)
    : entity_(entity ? std::move(entity) : std::make_shared<const detection::EntityLane>()), rules_(std::move(rules)) {
  if (rules_) rules_->check();
  detection::pattern_lane::warm();
  detection::credential_spotter::warm();
  detection::EntityLane::warm();
  detection::one_pass::available();
}

std::vector<DetectionHit> PromptPrivacyService::detect_all(std::string_view text) const {
  // One scan finds where each built-in rule may match; the lanes confirm
  // there. Operator rules are scanned pattern by pattern.
  detection::one_pass::Candidates candidates;
  detection::one_pass::scan(text, candidates);
  std::vector<DetectionHit> hits = detection::pattern_lane::detect(text, candidates);
  auto append = [&hits](std::vector<DetectionHit> more) {
    hits.insert(hits.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  append(detection::credential_spotter::detect(text, candidates));
  if (rules_) append(rules_->detect(text));
  append(entity_->detect(text, candidates));
  return hits;
}

std::vector<DetectionHit> PromptPrivacyService::detect(std::string_view text) const {
  std::vector<DetectionHit> hits = detect_all(text);
  // "https://svc:pw@host.example" is no e-mail address "pw@host.example": an
  // e-mail hit that begins where a URL's password does would take the host
  // into the password's placeholder.
  // Likewise a plain assignment hit inside a quoted connection-string
  // password ("password='a b'" gives "'a") would take the opening quote in.
  std::vector<std::int64_t> url_passwords;
  std::vector<std::pair<std::int64_t, std::int64_t>> dsn_passwords;
  for (const DetectionHit& h : hits) {
    if (h.rule_id == "secrets.url_password") url_passwords.push_back(h.start);
    if (h.rule_id == "secrets.dsn_password") dsn_passwords.emplace_back(h.start, h.end);
  }
  if (!url_passwords.empty() || !dsn_passwords.empty())
    std::erase_if(hits, [&](const DetectionHit& h) {
      if (h.rule_id == "regex.email" || h.rule_id == "ner.email")
        return std::find(url_passwords.begin(), url_passwords.end(), h.start) != url_passwords.end();
      if (h.rule_id == "secrets.assignment")
        return std::any_of(dsn_passwords.begin(), dsn_passwords.end(),
                           [&](const auto& d) { return h.start >= d.first - 1 && h.end <= d.second; });
      return false;
    });
  return merge_overlapping(text, std::move(hits));
}

}  // namespace vt::privacy
