// Detection lanes report overlapping and identical spans. Whoever replaces
// spans in a text (the anonymizer, sanitising) replaces groups of them
// instead: each group is a maximal run of hits whose spans overlap, replaced
// as one, so no character of any hit survives and no replacement cuts into
// another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/privacy/models.hpp"

namespace vt::privacy {

struct SpanGroup {
  // Code points, clamped to the text (an offset past the end is the end).
  std::int64_t start = 0;
  std::int64_t end = 0;
  // The same bounds as byte offsets into the UTF-8 text.
  std::size_t byte_start = 0;
  std::size_t byte_end = 0;
  // Index (into the hits) of the hit that speaks for the group: the first, in
  // list order, whose span is the whole group; when none is, the first member
  // in list order.
  std::size_t lead = 0;
  // Whether the lead's span is the whole group. When it is not, the group's
  // own text stands for the group's value.
  bool lead_covers = true;
  // Smallest list index among the members: the group's place in list order.
  std::size_t first_index = 0;
};

// Groups in text order. Two hits share a group when one starts before the
// other ends; so identical and nested spans join, adjacent ones do not. A
// zero-length hit joins a group only when it lies strictly inside it; those
// at one position each keep their own group, the later in list order first
// (which is where replacing from the end of the text puts them).
// Code points of UTF-8 text (a surrogate's three-byte form counts as one,
// as the host's str does).
std::int64_t code_points(std::string_view text);

std::vector<SpanGroup> group_spans(std::string_view text, std::span<const DetectionHit> hits);

// The text with group i replaced by replacement(i) (a string or view); the
// text between groups is copied unchanged.
template <class Replacement>
std::string splice_groups(std::string_view text, const std::vector<SpanGroup>& groups, Replacement&& replacement) {
  std::string out;
  out.reserve(text.size() + groups.size() * 24);
  std::size_t at = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    out.append(text.substr(at, groups[i].byte_start - at));
    out.append(replacement(i));
    at = groups[i].byte_end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace vt::privacy
