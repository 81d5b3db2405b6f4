/*
 * Turns possibly overlapping hits into ordered groups that can each be replaced as one span.
 * group_spans clamps the hits to the text, sorts them and joins overlaps in one sweep, while
 * finish picks the lead of each group once its bounds are final. A last forward walk turns code
 * point bounds into byte offsets. Both the sweep and that walk depend on the sort by start.
 */
#include "core/privacy/spans.hpp"

#include <algorithm>
#include <limits>

#include "vt/utf8.hpp"

namespace vt::privacy {
namespace {

struct Span {
  std::int64_t start;
  std::int64_t end;
  std::size_t index;
};

void finish(SpanGroup& group, const std::vector<Span>& members) {
  std::size_t covering = std::numeric_limits<std::size_t>::max();
  std::size_t first = std::numeric_limits<std::size_t>::max();
  for (const Span& m : members) {
    first = std::min(first, m.index);
    if (m.start == group.start && m.end == group.end) covering = std::min(covering, m.index);
  }
  group.first_index = first;
  group.lead_covers = covering != std::numeric_limits<std::size_t>::max();
  group.lead = group.lead_covers ? covering : first;
}

}  // namespace

std::int64_t code_points(std::string_view text) { return static_cast<std::int64_t>(vt::text::count_code_points(text)); }

std::vector<SpanGroup> group_spans(std::string_view text, std::span<const DetectionHit> hits) {
  std::vector<SpanGroup> groups;
  if (hits.empty()) return groups;
  const std::int64_t length = code_points(text);

  std::vector<Span> spans;
  spans.reserve(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const std::int64_t start = std::clamp<std::int64_t>(hits[i].start, 0, length);
    // Using start as the lower bound makes an inverted span empty: 5..3 in a text of 10 becomes
    // 5..5.
    const std::int64_t end = std::clamp<std::int64_t>(hits[i].end, start, length);
    spans.push_back({start, end, i});
  }
  // At one start, empty spans go first, so an empty hit at 3 gets its own group before 3..7 opens.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    if (a.start != b.start) return a.start < b.start;
    const bool a_empty = a.start == a.end, b_empty = b.start == b.end;
    if (a_empty != b_empty) return a_empty;
    return a_empty ? a.index > b.index : a.index < b.index;
  });

  std::vector<Span> members;
  for (const Span& s : spans) {
    // Spans 0..4 and 3..6 join as 0..6; a span 6..8 then opens a new group, since 6 < 6 fails.
    if (!groups.empty() && groups.back().start < groups.back().end && s.start < groups.back().end) {
      groups.back().end = std::max(groups.back().end, s.end);
      members.push_back(s);
      continue;
    }
    if (!groups.empty()) finish(groups.back(), members);
    members.assign(1, s);
    SpanGroup g;
    g.start = s.start;
    g.end = s.end;
    groups.push_back(g);
  }
  finish(groups.back(), members);

  // Group bounds never decrease, so one walk over the text maps them all.
  std::size_t byte = 0;
  std::int64_t cp = 0;
  auto advance_to = [&](std::int64_t target) {
    if (cp < target) {
      byte = vt::text::skip_code_points(text, byte, static_cast<std::size_t>(target - cp));
      cp = target;  // bounds are clamped to the text's length
    }
    return byte;
  };
  for (SpanGroup& g : groups) {
    g.byte_start = advance_to(g.start);
    g.byte_end = advance_to(g.end);
  }
  return groups;
}

}  // namespace vt::privacy
