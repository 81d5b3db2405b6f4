// Tamper-evident chaining of audit rows: every row carries the digest of the
// row before it and a digest over its own body, and a commitment binds the
// chain head to the chain length so truncation and rollback show.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vt/json.hpp"

namespace vt::audit {

using Key = std::optional<std::string>;  // absent: unkeyed SHA-256; present (even empty): HMAC-SHA256

inline const std::string kGenesis(64, '0');
inline constexpr std::string_view kPrevHashKey = "prev_hash";
inline constexpr std::string_view kRowHashKey = "row_hash";

// The row body that is digested: compact, key-sorted, ASCII-only JSON of the
// entry's top-level members other than the two chain fields.
std::string canonical(const json::Value& entry);

std::string compute_row_hash(const json::Value& entry, std::string_view prev_hash, const Key& key = std::nullopt);
// The same digest from a body canonical() already made.
std::string row_hash_of_body(std::string body, std::string_view prev_hash, const Key& key = std::nullopt);

class DigestChain {
 public:
  explicit DigestChain(Key key = std::nullopt, std::string prev = kGenesis);

  // The chained row: the entry's members, then prev_hash and row_hash (in
  // place when the entry already has them). Advances the head only on success.
  json::Value chain(const json::Value& entry);

  const Key& key() const { return key_; }
  const std::string& prev() const { return prev_; }
  void set_prev(std::string prev) { prev_ = std::move(prev); }

 private:
  Key key_;
  std::string prev_;
};

struct Commitment {
  std::string head;
  std::size_t length = 0;
  std::string commitment;
  json::Value to_json() const;
};

std::string chain_head(const std::vector<json::Value>& rows);
bool verify_chain(const std::vector<json::Value>& rows, const Key& key = std::nullopt);
Commitment head_commitment(const std::vector<json::Value>& rows, const Key& key = std::nullopt);
// `anchored_length` and `anchored_commitment` as read from an anchor; the
// caller reads them (it knows how the host's values convert).
bool verify_commitment(const std::vector<json::Value>& rows, long long anchored_length,
                       std::string_view anchored_commitment, const Key& key = std::nullopt);
// Reads "length" and "commitment" from an anchor map; nullopt when the anchor
// is unusable (not a map, a member missing, a length that is no integer).
struct Anchor {
  long long length;
  std::string commitment;
};
std::optional<Anchor> read_anchor(const json::Value& expected);

}  // namespace vt::audit
