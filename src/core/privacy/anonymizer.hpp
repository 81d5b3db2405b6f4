// Replaces the detected spans of a prompt by placeholders and seals each
// distinct value once, so the values can be put back later.
//
// Placeholder: "[ENC:" + the first 16 lower-case hex digits of
// HMAC-SHA256(key, UTF-8 value) + "]", 22 characters. Only the value enters
// the digest, so one value under one key always gets one placeholder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/privacy/models.hpp"
#include "vt/json.hpp"

namespace vt::crypto {
class CipherPolicy;
}

namespace vt::privacy {

inline constexpr std::string_view kPlaceholderPrefix = "[ENC:";
inline constexpr std::size_t kPlaceholderDigits = 16;
inline constexpr std::size_t kPlaceholderLength = 22;

// "[ENC:" + the first `digits` hex digits of the digest (all 64 when more
// are asked for) + "]".
std::string placeholder_for(std::string_view value, std::string_view key,
                            std::size_t digits = kPlaceholderDigits);

// Whether `s` has the exact form of a default placeholder.
bool is_placeholder(std::string_view s);

// A hash for tables keyed by placeholders: a default placeholder's digits are
// already a keyed digest, so 16 of its bytes are mixed instead of hashing all
// of it; any other text hashes as usual.
struct PlaceholderHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    if (s.size() != kPlaceholderLength) return std::hash<std::string_view>{}(s);
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, s.data() + 5, 8);
    std::memcpy(&b, s.data() + 13, 8);
    return static_cast<std::size_t>((a ^ (b * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL >> 7);
  }
};

// Seals one value for its kind (a CipherPolicy's seal, or the host's).
using Sealer = std::function<vt::json::Value(const std::string& value, SensitiveKind kind)>;

// The record of one anonymisation of `text`.
//
// Hits are taken in groups of overlapping spans (spans.hpp): each group is
// one value, the lead hit's value when its span is the whole group, else the
// group's text, sealed with the lead's kind. Without overlaps every group is
// one hit, so each distinct hit value is sealed once, with the kind of its
// first hit in the list, and the sealed map keeps that first-seen order.
// Offsets past the end of the text count as its end. hit_count is the number
// of hits given. Failures of `seal` propagate; nothing is partial.
AnonymizationRecord anonymize(std::string_view text, std::span<const DetectionHit> hits, const Sealer& seal,
                              std::string_view key);

// The same with the engine's seal, the values kept compact in the record
// (its sealed map is built when first read).
AnonymizationRecord anonymize(std::string_view text, std::span<const DetectionHit> hits,
                              const crypto::CipherPolicy& engine, std::string_view key);

}  // namespace vt::privacy
