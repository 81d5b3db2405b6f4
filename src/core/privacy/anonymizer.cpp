#include "core/privacy/anonymizer.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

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

struct MacFree {
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};

EVP_MAC* hmac_algorithm() {
  static std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) throw vt::RuntimeError("HMAC is not available in this OpenSSL");
  return mac.get();
}

// HMAC-SHA256 under one key for many values: the key is set up once, and
// each value restarts the context on that key.
class KeyedMac {
 public:
  explicit KeyedMac(std::string_view key) : keyed_(EVP_MAC_CTX_new(hmac_algorithm())) {
    static unsigned char empty = 0;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    const auto* k = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
    if (!keyed_ || EVP_MAC_init(keyed_.get(), k, key.size(), params) != 1) throw vt::RuntimeError("HMAC key setup failed");
  }

  std::array<unsigned char, 32> operator()(std::string_view value) {
    std::array<unsigned char, 32> out{};
    std::size_t len = 0;
    EVP_MAC_CTX* ctx = keyed_.get();
    if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1 ||
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(value.data()), value.size()) != 1 ||
        EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != out.size())
      throw vt::RuntimeError("HMAC-SHA256 failed");
    return out;
  }

 private:
  std::unique_ptr<EVP_MAC_CTX, MacFree> keyed_;
};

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
  std::unordered_map<std::string, std::string> placeholder_by_value;
  std::unordered_map<std::string_view, std::size_t> entry_of;  // placeholder -> index in entries (views into placeholder_by_value)
  std::vector<const std::string*> replacement(groups.size());
  std::unique_ptr<KeyedMac> mac;  // set up at the first value
  for (std::size_t gi : order) {
    const SpanGroup& g = groups[gi];
    const DetectionHit& lead = hits[g.lead];
    std::string value = g.lead_covers ? lead.value : std::string(text.substr(g.byte_start, g.byte_end - g.byte_start));
    auto [it, fresh] = placeholder_by_value.try_emplace(std::move(value));
    if (fresh) {
      if (!mac) mac = std::make_unique<KeyedMac>(key);
      it->second = placeholder_of((*mac)(it->first), kPlaceholderDigits);
      vt::json::Value sealed_value = seal(it->first, lead.kind);
      // Two values meeting in one placeholder (a 64-bit collision): the later
      // seal takes the entry, as a map assignment would.
      if (auto known = entry_of.find(it->second); known != entry_of.end()) {
        (entries.begin() + static_cast<std::ptrdiff_t>(known->second))->second = std::move(sealed_value);
      } else {
        entry_of.emplace(it->second, entries.size());
        entries.emplace_back(it->second, std::move(sealed_value));
      }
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
