#include "core/privacy/anonymizer.hpp"


#include <algorithm>
#include <array>
#include <memory>
#include <numeric>
#include <unordered_map>
#include <vector>

#include "core/privacy/spans.hpp"
#include "vt/digest.hpp"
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

AnonymizationRecord anonymize(std::string_view text, std::span<const DetectionHit> hits, const Sealer& seal,
                              std::string_view key) {
  const std::vector<SpanGroup> groups = group_spans(text, hits);

  // Sealing pass in list order, one seal per distinct value.
  std::vector<std::size_t> order(groups.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return groups[a].first_index < groups[b].first_index; });
  // The sealed map is filled through its list of entries: a keyed insert
  // searches the whole list, which is quadratic for many values.
  vt::json::Value sealed = vt::json::Value::object();
  auto& entries = sealed.get_ref<vt::json::Value::object_t&>();
  entries.reserve(groups.size());
  // Values are views into the text or the hits, both alive for this call;
  // placeholders are views into the entries' keys, which stay put as the
  // entries never outgrow their reserve.
  std::unordered_map<std::string_view, std::size_t> entry_by_value;  // value -> index in entries
  entry_by_value.reserve(groups.size());
  std::unordered_map<std::string_view, std::size_t, PlaceholderHash> entry_of;  // placeholder -> index in entries
  entry_of.reserve(groups.size());
  std::vector<std::size_t> replacement(groups.size());
  for (std::size_t gi : order) {
    const SpanGroup& g = groups[gi];
    const DetectionHit& lead = hits[g.lead];
    const std::string_view value =
        g.lead_covers ? std::string_view(lead.value) : text.substr(g.byte_start, g.byte_end - g.byte_start);
    auto [it, fresh] = entry_by_value.try_emplace(value, 0);
    if (fresh) {
      // The thread's HMAC state for this key is set up once and reused.
      std::string placeholder = placeholder_of(vt::digest::hmac_sha256(key, value), kPlaceholderDigits);
      vt::json::Value sealed_value = seal(std::string(value), lead.kind);
      // Two values meeting in one placeholder (a 64-bit collision): the later
      // seal takes the entry, as a map assignment would.
      if (auto known = entry_of.find(placeholder); known != entry_of.end()) {
        (entries.begin() + static_cast<std::ptrdiff_t>(known->second))->second = std::move(sealed_value);
        it->second = known->second;
      } else {
        it->second = entries.size();
        entries.emplace_back(std::move(placeholder), std::move(sealed_value));
        entry_of.emplace(entries.back().first, it->second);
      }
    }
    replacement[gi] = it->second;
  }

  AnonymizationRecord record;
  record.anonymized_text = splice_groups(text, groups, [&](std::size_t i) -> const std::string& { return (entries.begin() + static_cast<std::ptrdiff_t>(replacement[i]))->first; });
  record.sealed = std::move(sealed);
  record.hit_count = static_cast<std::int64_t>(hits.size());
  return record;
}

}  // namespace vt::privacy
