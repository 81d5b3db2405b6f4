#include "core/privacy/anonymizer.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <vector>

#include "core/privacy/spans.hpp"
#include "vt/digest.hpp"

namespace vt::privacy {

std::string placeholder_for(std::string_view value, std::string_view key, std::size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto mac = vt::digest::hmac_sha256(key, value);
  digits = std::min<std::size_t>(digits, mac.size() * 2);
  std::string out;
  out.reserve(kPlaceholderPrefix.size() + digits + 1);
  out.append(kPlaceholderPrefix);
  for (std::size_t i = 0; i < digits; ++i) out.push_back(kHex[(mac[i / 2] >> (i % 2 ? 0 : 4)) & 0xF]);
  out.push_back(']');
  return out;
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
  vt::json::Value sealed = vt::json::Value::object();
  std::unordered_map<std::string, std::string> placeholder_of;  // value -> placeholder
  std::vector<const std::string*> replacement(groups.size());
  for (std::size_t gi : order) {
    const SpanGroup& g = groups[gi];
    const DetectionHit& lead = hits[g.lead];
    std::string value = g.lead_covers ? lead.value : std::string(text.substr(g.byte_start, g.byte_end - g.byte_start));
    auto [it, fresh] = placeholder_of.try_emplace(std::move(value));
    if (fresh) {
      it->second = placeholder_for(it->first, key);
      sealed[it->second] = seal(it->first, lead.kind);
    }
    replacement[gi] = &it->second;
  }

  AnonymizationRecord record;
  record.anonymized_text = splice_groups(text, groups, [&](std::size_t i) -> const std::string& { return *replacement[i]; });
  record.sealed = std::move(sealed);
  record.hit_count = static_cast<std::int64_t>(hits.size());
  return record;
}

}  // namespace vt::privacy
