/*
 * Links audit rows by hashing each one together with the hash of the row before it, and checks
 * such chains. A row's digest covers its canonical JSON without the two chain members, so it can
 * be recomputed from the stored row. Writing carries the last hash forward; verification walks the
 * rows from the genesis value and expects the same links. A commitment fixes the head and length
 * at one moment, and a longer chain can later be checked against it. With a key the digests are
 * HMAC-SHA256, without one plain SHA-256.
 */
#include "core/crypto/digest_chain.hpp"

#include <cmath>

#include "vt/digest.hpp"
#include "vt/errors.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::audit {
namespace {

// These options are part of the hash format: changing one changes the digests, and chains already
// stored would stop verifying. With sorted keys and tight separators, {"b": 1, "a": 2} is hashed
// as {"a":2,"b":1}, whatever order the members came in.
const json::DumpOptions& canonical_options() {
  static const json::DumpOptions opts{.indent = std::nullopt,
                                      .sort_keys = true,
                                      .ensure_ascii = true,
                                      .allow_nan = true,
                                      .item_separator = ",",
                                      .key_separator = ":"};
  return opts;
}

std::string digest_hex(std::string_view payload, const Key& key) {
  return key ? digest::hmac_sha256_hex(*key, payload) : digest::sha256_hex(payload);
}

void require_map(const json::Value& row) {
  if (!row.is_object()) throw TypeError("audit rows must be maps");
}

// The member as text when it is text; nothing otherwise (never equal to a digest).
const std::string* text_member(const json::Value& row, std::string_view name) {
  auto it = row.find(name);
  if (it == row.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

// Leaving out the two chain members gives a fresh entry and its stored row the same text, which is
// what lets verify_chain recompute the hash.
std::string canonical(const json::Value& entry) {
  require_map(entry);
  json::Value body = json::Value::object();
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    if (it.key() == kPrevHashKey || it.key() == kRowHashKey) continue;
    body[it.key()] = it.value();
  }
  return json::dumps(body, canonical_options());
}

std::string compute_row_hash(const json::Value& entry, std::string_view prev_hash, const Key& key) {
  return row_hash_of_body(canonical(entry), prev_hash, key);
}

// Hashes the body, a "|" and the previous hash, for example {"a":1}|<prev_hash>. `body` must be
// the output of canonical(), or the digest will not match what verification computes.
std::string row_hash_of_body(std::string body, std::string_view prev_hash, const Key& key) {
  body += '|';
  body += prev_hash;
  return digest_hex(body, key);
}

DigestChain::DigestChain(Key key, std::string prev) : key_(std::move(key)), prev_(std::move(prev)) {}

// Calls must come in row order and one at a time, since each reads and replaces prev_. Chain
// members already in the entry do not affect the hash and are overwritten. prev_ moves on last, so
// an entry that throws leaves the chain where it was.
json::Value DigestChain::chain(const json::Value& entry) {
  std::string h = compute_row_hash(entry, prev_, key_);
  json::Value row = entry;
  row[std::string(kPrevHashKey)] = prev_;
  row[std::string(kRowHashKey)] = h;
  prev_ = std::move(h);
  return row;
}

json::Value Commitment::to_json() const {
  json::Value out = json::Value::object();
  out["head"] = head;
  out["length"] = length;
  out["commitment"] = commitment;
  return out;
}

// Reads the last row without verifying anything. No rows, or a hash that is missing, null or
// empty, counts as the genesis value.
std::string chain_head(const std::vector<json::Value>& rows) {
  if (rows.empty()) return kGenesis;
  const json::Value& last = rows.back();
  require_map(last);
  auto it = last.find(kRowHashKey);
  if (it == last.end() || it->is_null()) return kGenesis;
  std::string head = it->is_string() ? it->get<std::string>() : py::str(*it);
  return head.empty() ? kGenesis : head;
}

// An empty list verifies. The first row must link to the genesis value, so a slice taken from the
// middle of a chain fails. A broken link or hash gives false, but a row that is not a map throws.
bool verify_chain(const std::vector<json::Value>& rows, const Key& key) {
  std::string expected_prev = kGenesis;
  for (const auto& row : rows) {
    require_map(row);
    const std::string* prev = text_member(row, kPrevHashKey);
    if (!prev || *prev != expected_prev) return false;
    const std::string* row_hash = text_member(row, kRowHashKey);
    if (!row_hash || *row_hash != compute_row_hash(row, expected_prev, key)) return false;
    expected_prev = *row_hash;
  }
  return true;
}

namespace {
Commitment commit(std::string head, std::size_t length, const Key& key) {
  Commitment c{std::move(head), length, {}};
  // Uses c.head because `head` has been moved from. The digest covers "<head>|3" for three rows,
  // so the same head with another length gives another commitment.
  c.commitment = digest_hex(c.head + "|" + std::to_string(length), key);
  return c;
}
}  // namespace

Commitment head_commitment(const std::vector<json::Value>& rows, const Key& key) {
  return commit(chain_head(rows), rows.size(), key);
}

// Reads the length leniently, much as Python's int() would: true is 1, 2.9 is 2, and numeric text
// is parsed. Negative lengths pass here and are refused in verify_commitment.
std::optional<Anchor> read_anchor(const json::Value& expected) {
  if (!expected.is_object()) return std::nullopt;
  auto len_it = expected.find("length");
  auto com_it = expected.find("commitment");
  if (len_it == expected.end() || com_it == expected.end()) return std::nullopt;

  long long length = 0;
  const json::Value& len = *len_it;
  if (len.is_boolean()) {
    length = len.get<bool>() ? 1 : 0;
  } else if (len.is_number_integer()) {
    length = len.get<long long>();
  } else if (len.is_number_unsigned()) {
    return std::nullopt;  // beyond any chain length we could hold
  } else if (len.is_number_float()) {
    double d = len.get<double>();
    // The bound lies below 2^63, about 9.22e18, so the cast to long long stays defined; NaN and
    // infinity are refused first.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    length = static_cast<long long>(std::trunc(d));
  } else if (len.is_string()) {
    try {
      length = text::parse_int(len.get<std::string>());
    } catch (const Error&) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  const json::Value& com = *com_it;
  return Anchor{length, com.is_string() ? com.get<std::string>() : py::str(com)};
}

// Accepts a chain that has grown since the anchor was taken. With five rows and an anchored length
// of 3, all five must verify, and the commitment is rebuilt from the hash of rows[2] and the
// length 3.
bool verify_commitment(const std::vector<json::Value>& rows, long long anchored_length,
                       std::string_view anchored_commitment, const Key& key) {
  if (!verify_chain(rows, key)) return false;
  // A negative length has no meaning for an anchor: refuse it.
  if (anchored_length < 0) return false;
  if (rows.size() < static_cast<std::size_t>(anchored_length)) return false;
  // The prefix's head is the row_hash of its last row; the chain verified, so it is text.
  std::string head = anchored_length == 0 ? kGenesis : *text_member(rows[anchored_length - 1], kRowHashKey);
  const auto length = static_cast<std::size_t>(anchored_length);
  // The comparison takes the same time wherever the two texts first differ.
  return digest::constant_time_equal(commit(std::move(head), length, key).commitment, anchored_commitment);
}

}  // namespace vt::audit
