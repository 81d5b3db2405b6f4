#include "core/privacy/anonymizer.hpp"


#include <algorithm>
#include <array>
#include <memory>
#include <numeric>
#include <vector>

#include "core/privacy/flat_index.hpp"
#include "core/privacy/spans.hpp"
#include "vt/digest.hpp"
#include "core/crypto/cipher_policy.hpp"
#include "vt/errors.hpp"

namespace vt::privacy {

namespace {

std::string placeholder_of(const std::array<unsigned char, 32>& mac, std::size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  digits = std::min<std::size_t>(digits, mac.size() * 2);
  std::string out;
  out.reserve(kPlaceholderPrefix.size() + digits + 1);
  out.append(kPlaceholderPrefix);
  for (std::size_t i = 0; i < digits; ++i) out.push_back(kHex[(mac[i / 2] >> (i % 2 ? 0 : 4)) & 0xF]);
  out.push_back(']');
  return out;
}

}  // namespace

std::string placeholder_for(std::string_view value, std::string_view key, std::size_t digits) {
  return placeholder_of(vt::digest::hmac_sha256(key, value), digits);
}

bool is_placeholder(std::string_view s) {
  if (s.size() != kPlaceholderLength || !s.starts_with(kPlaceholderPrefix) || s.back() != ']') return false;
  return std::all_of(s.begin() + kPlaceholderPrefix.size(), s.end() - 1,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

// The groups' values in list order, one seal per distinct value: for each
// group the index of its entry. `sink` keeps the entries:
//   sink.reserve(n); sink.add(placeholder, value, kind) -> index (a new entry);
//   sink.reseal(index, value, kind) (a collision: the later seal takes it);
//   sink.placeholder(index) -> the entry's placeholder (stays put).
template <class Sink>
std::vector<std::size_t> seal_groups(std::string_view text, std::span<const DetectionHit> hits,
                                     const std::vector<SpanGroup>& groups, std::string_view key, Sink& sink) {
  std::vector<std::size_t> order(groups.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return groups[a].first_index < groups[b].first_index; });
  sink.reserve(groups.size());
  // Values are views into the text or the hits, both alive for this call.
  FlatIndex<std::hash<std::string_view>> entry_by_value(groups.size());  // value -> entry
  FlatIndex<PlaceholderHash> entry_of(groups.size());                    // placeholder -> entry
  std::vector<std::size_t> replacement(groups.size());
  for (std::size_t gi : order) {
    const SpanGroup& g = groups[gi];
    const DetectionHit& lead = hits[g.lead];
    const std::string_view value =
        g.lead_covers ? std::string_view(lead.value) : text.substr(g.byte_start, g.byte_end - g.byte_start);
    auto [entry, fresh] = entry_by_value.try_emplace(value, 0);
    if (fresh) {
      // The thread's HMAC state for this key is set up once and reused.
      std::string placeholder = placeholder_of(vt::digest::hmac_sha256(key, value), kPlaceholderDigits);
      // Two values meeting in one placeholder (a 64-bit collision): the later
      // seal takes the entry, as a map assignment would.
      if (const std::size_t* known = entry_of.find(placeholder)) {
        sink.reseal(*known, value, lead.kind);
        *entry = *known;
      } else {
        *entry = sink.add(std::move(placeholder), value, lead.kind);
        entry_of.try_emplace(sink.placeholder(*entry), *entry);
      }
    }
    replacement[gi] = *entry;
  }
  return replacement;
}

// Entries of a JSON map, each sealed by the caller's function. The map is
// filled through its list of entries: a keyed insert searches the whole list,
// which is quadratic for many values. Placeholders are the entries' keys,
// which stay put as the entries never outgrow their reserve.
struct MapSink {
  const Sealer& seal;
  vt::json::Value sealed = vt::json::Value::object();
  vt::json::Value::object_t& entries = sealed.get_ref<vt::json::Value::object_t&>();

  void reserve(std::size_t n) { entries.reserve(n); }
  std::size_t add(std::string placeholder, std::string_view value, SensitiveKind kind) {
    vt::json::Value sealed_value = seal(std::string(value), kind);
    entries.emplace_back(std::move(placeholder), std::move(sealed_value));
    return entries.size() - 1;
  }
  void reseal(std::size_t i, std::string_view value, SensitiveKind kind) {
    vt::json::Value sealed_value = seal(std::string(value), kind);
    (entries.begin() + static_cast<std::ptrdiff_t>(i))->second = std::move(sealed_value);
  }
  std::string_view placeholder(std::size_t i) const { return (entries.begin() + static_cast<std::ptrdiff_t>(i))->first; }
};

// Compact seals of the engine. Placeholders are kept apart from the buffer
// (which grows) while the record is made.
struct CompactSink {
  const crypto::CipherPolicy& engine;
  CompactSeals seals;
  std::vector<std::string> placeholders;

  void reserve(std::size_t n) {
    seals.entries.reserve(n);
    placeholders.reserve(n);
  }
  std::size_t add(std::string placeholder, std::string_view value, SensitiveKind kind) {
    CompactSeals::Entry entry;
    engine.seal_compact(value, kind, seals, entry);
    seals.entries.push_back(entry);
    placeholders.push_back(std::move(placeholder));
    return placeholders.size() - 1;
  }
  void reseal(std::size_t i, std::string_view value, SensitiveKind kind) {
    CompactSeals::Entry entry;
    engine.seal_compact(value, kind, seals, entry);
    seals.entries[i] = entry;
  }
  std::string_view placeholder(std::size_t i) const { return placeholders[i]; }
  // The placeholders go to the buffer last.
  CompactSeals finish() {
    for (std::size_t i = 0; i < placeholders.size(); ++i) {
      auto [off, len] = seals.put(placeholders[i]);
      seals.entries[i].key_off = off;
      seals.entries[i].key_len = len;
    }
    return std::move(seals);
  }
};

}  // namespace

AnonymizationRecord anonymize(std::string_view text, std::span<const DetectionHit> hits, const Sealer& seal,
                              std::string_view key) {
  const std::vector<SpanGroup> groups = group_spans(text, hits);
  MapSink sink{seal};
  const std::vector<std::size_t> replacement = seal_groups(text, hits, groups, key, sink);
  AnonymizationRecord record;
  record.anonymized_text = splice_groups(text, groups, [&](std::size_t i) -> std::string_view {
    return sink.placeholder(replacement[i]);
  });
  record.sealed = std::move(sink.sealed);
  record.hit_count = static_cast<std::int64_t>(hits.size());
  return record;
}

AnonymizationRecord anonymize(std::string_view text, std::span<const DetectionHit> hits,
                              const crypto::CipherPolicy& engine, std::string_view key) {
  const std::vector<SpanGroup> groups = group_spans(text, hits);
  CompactSink sink{engine, {}, {}};
  const std::vector<std::size_t> replacement = seal_groups(text, hits, groups, key, sink);
  AnonymizationRecord record;
  record.anonymized_text = splice_groups(text, groups, [&](std::size_t i) -> std::string_view {
    return sink.placeholder(replacement[i]);
  });
  record.sealed = SealedMap(sink.finish());
  record.hit_count = static_cast<std::int64_t>(hits.size());
  return record;
}

}  // namespace vt::privacy
