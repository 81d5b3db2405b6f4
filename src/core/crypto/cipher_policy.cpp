/*
 * Turns a text value into a tagged map and back again. Sealing branches on the technique and
 * writes a "t" tag; reversal branches on that tag, so a tag or entry name must change on both
 * sides together. The compact form writes three techniques field by field and hands the others to
 * the map path, so it must keep the same tags too. The ciphers are keyed once at construction and
 * used by const calls. The one piece of late state is the Paillier pair, which the first call that
 * needs it makes under a once-flag.
 */
#include "core/crypto/cipher_policy.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/crypto/envelope.hpp"
#include "core/crypto/share_splitter.hpp"
#include "core/crypto/tokenization.hpp"
#include "vt/base64.hpp"
#include "vt/pyrepr.hpp"
#include "vt/utf8.hpp"

namespace vt::crypto {

NotReversibleError::~NotReversibleError() = default;

namespace {

using privacy::Technique;
using Value = vt::json::Value;

constexpr std::int64_t kShares = 3;
// Written into each share map as "k". Reversal reads the stored number, not this constant, so maps
// sealed under an earlier threshold still take the right count of shares.
constexpr std::int64_t kThreshold = 2;

// The result points into `map`, so it is good only while the map lives and is not changed.
const Value& entry(const Value& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end()) throw vt::KeyError(key);
  return *it;
}

const std::string& text_entry(const Value& map, const char* key) {
  const Value& v = entry(map, key);
  if (!v.is_string()) throw vt::TypeError(std::string("sealed entry '") + key + "' must be text");
  return v.get_ref<const std::string&>();
}

// A map holding "t" and room for `fields` more entries, so a sealed value
// is built with one allocation for its entries.
Value tagged(const char* tag, std::size_t fields) {
  Value out = Value::object();
  auto& entries = out.get_ref<Value::object_t&>();
  entries.reserve(1 + fields);
  entries.emplace_back("t", tag);
  return out;
}

// Shared by the deterministic technique and by homomorphic values that Paillier cannot carry; both
// end up with the same tag and so reverse the same way.
Value deterministic_map(const DeterministicCipher& det, std::string_view value) {
  std::string ct = det.encrypt(value);
  Value out = tagged("deterministic", 1);
  out.get_ref<Value::object_t&>().emplace_back("ct", std::move(ct));
  return out;
}

// Python's slice bound shares[:k] for an integer k.
std::size_t slice_end(std::int64_t k, std::size_t size) {
  // Signed arithmetic, so a negative k counts back from the end. With three shares, k = -1 gives
  // 2, k = -5 gives max(0, -2) = 0, and k = 5 is cut to 3.
  const auto n = static_cast<std::int64_t>(size);
  if (k < 0) k = std::max<std::int64_t>(0, n + k);
  return static_cast<std::size_t>(std::min(k, n));
}

std::int64_t integer_of(const Value& v, const char* what) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() || vt::json::is_bigint(v)) {
    // Far beyond any list: only the sign matters for slicing and indexing.
    return vt::json::bigint_text(v).starts_with('-') ? INT64_MIN / 2 : INT64_MAX / 2;
  }
  throw vt::TypeError(std::string(what) + " must be an integer");
}

// Text as the privacy lanes carry it: lone surrogates in their three-byte
// form come back as they were sealed.
std::string utf8_of(std::string bytes) {
  if (!vt::text::is_python_utf8(bytes)) throw vt::ValueError("'utf-8' codec can't decode the recombined shares");
  return bytes;
}

}  // namespace

namespace cipher_policy {

// The empty check must come first, because front() on an empty view is undefined. "0" passes
// through the length test and "10" through the leading-digit test, while "007" fails both and
// would come back from an integer as "7".
bool paillier_exact(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value)
    if (c < '0' || c > '9') return false;
  return value.size() == 1 || value.front() != '0';
}

}  // namespace cipher_policy

// `keys` must not be null, since the initializers dereference it. They run in the order the
// members are declared: keys_ is set before the ciphers read from it, and det_ before the format
// cipher that receives it. The size check sits in the body, so a key refused by a cipher
// constructor is reported before a bad paillier_bits.
CipherPolicy::CipherPolicy(std::shared_ptr<const ClientKeyLocker> keys,
                           std::shared_ptr<const privacy::EncryptionPolicy> policy, int paillier_bits)
    : keys_(std::move(keys)),
      policy_(policy ? std::move(policy) : std::make_shared<const privacy::EncryptionPolicy>()),
      det_(std::make_shared<const DeterministicCipher>(keys_->siv_key())),
      format_cipher_(keys_->format_cipher_key(), keys_->format_cipher_tweak(), det_),
      paillier_bits_(paillier_bits) {
  // The setting can only raise the modulus size: smaller moduli are factorable.
  if (paillier_bits < kDefaultPaillierBits)
    throw vt::ValueError("paillier_bits must be at least " + std::to_string(kDefaultPaillierBits));
}

const CipherPolicy::PaillierPair& CipherPolicy::paillier_keys() const {
  // A failed generation leaves the flag unset, so the next call tries again.
  std::call_once(paillier_once_, [this] { paillier_ = homomorphic::generate_keypair(paillier_bits_); });
  // The reference stays valid for the life of the policy: once the flag is set, paillier_ is not
  // assigned again.
  return *paillier_;
}

Value CipherPolicy::seal(std::string_view value, privacy::SensitiveKind kind) const {
  return seal_with(value, policy_->technique_for(kind));
}

// Each branch creates the tag first and appends the other entries in the documented order. Adding
// a technique means a branch here and a matching tag in reverse().
Value CipherPolicy::seal_with(std::string_view value, Technique technique) const {
  switch (technique) {
    case Technique::Deterministic:
      return deterministic_map(*det_, value);
    case Technique::FormatCipher: {
      Value out = tagged("format_cipher", 2);
      format_cipher_.encrypt_into(value, out);
      return out;
    }
    case Technique::Envelope: {
      Value out = tagged("envelope", 3);
      envelope::seal_into(value, keys_->root_key(), out);
      return out;
    }
    case Technique::ShareSplitter: {
      Value shares = Value::array();
      // Each share becomes an [index, base64] pair; the index has to travel with its bytes because
      // combine() is given both.
      for (const auto& [index, share] : share_splitter::split(value, kShares, kThreshold))
        shares.push_back(Value::array({index, vt::base64::encode(share)}));
      Value out = tagged("share_splitter", 2);
      out["k"] = kThreshold;
      out["shares"] = std::move(shares);
      return out;
    }
    case Technique::HmacTokenization: {
      Value out = tagged("hmac", 1);
      out["token"] = tokenization::tokenize(value, keys_->hmac_key());
      return out;
    }
    case Technique::Homomorphic: {
      // Tested before the key pair is requested, so a value such as "1.5" does not trigger key
      // generation. The map is then tagged "deterministic", and reversal needs no Paillier key.
      if (!cipher_policy::paillier_exact(value)) return deterministic_map(*det_, value);
      const PaillierPublicKey& pub = paillier_keys().first;
      Value out = tagged("homomorphic", 2);
      out["c"] = homomorphic::encrypt(pub, BigInt::from_dec(value)).to_dec();
      out["kid"] = pub.fingerprint();
      return out;
    }
  }
  // Reached when `technique` holds a number that matches no case, which a cast to the enum can
  // produce.
  throw vt::ValueError("unknown technique " + std::to_string(static_cast<int>(technique)));
}

void CipherPolicy::seal_compact(std::string_view value, privacy::SensitiveKind kind, privacy::CompactSeals& seals,
                                privacy::CompactSeals::Entry& entry) const {
  // Clears what an earlier use of the entry may have left. In the default branch the tag stays
  // null and entry.map is set instead.
  entry.fields = 0;
  entry.tag = nullptr;
  switch (const Technique technique = policy_->technique_for(kind)) {
    case Technique::Deterministic:
      entry.tag = "deterministic";
      seals.text_field(entry, "ct", det_->encrypt(value));
      return;
    case Technique::FormatCipher: {
      auto [ff3, ct] = format_cipher_.encrypt_parts(value);
      entry.tag = "format_cipher";
      seals.text_field(entry, "mode", ff3 ? "ff3" : "det");
      seals.text_field(entry, "ct", ct);
      return;
    }
    case Technique::Envelope: {
      envelope::SealedParts parts = envelope::seal_parts(value, keys_->root_key());
      entry.tag = "envelope";
      seals.number_field(entry, "v", envelope::kVersion);
      seals.text_field(entry, "n", parts.nonce);
      seals.text_field(entry, "ct", parts.ct);
      return;
    }
    default:
      // The size before the push is the index the new map will get: with four maps already stored,
      // entry.map becomes 4.
      entry.map = static_cast<std::uint32_t>(seals.maps.size());
      seals.maps.push_back(seal_with(value, technique));
  }
}

std::string CipherPolicy::reverse(const Value& sealed) const {
  if (!sealed.is_object()) throw vt::TypeError("sealed value must be a map");
  auto it = sealed.find("t");
  // A missing "t" becomes a null value, so it skips the text comparisons and ends in the same
  // error as an unknown tag.
  const Value tag = it == sealed.end() ? Value(nullptr) : *it;
  if (tag.is_string()) {
    const auto& t = tag.get_ref<const std::string&>();
    if (t == "deterministic") return det_->decrypt(text_entry(sealed, "ct"));
    if (t == "format_cipher") return format_cipher_.decrypt(sealed);
    if (t == "envelope") return envelope::open_sealed(sealed, keys_->root_key());
    if (t == "share_splitter") return reverse_shares(sealed);
    if (t == "homomorphic") return reverse_homomorphic(sealed);
    if (t == "hmac") throw NotReversibleError("HMAC tokenization is one-way by design");
  }
  throw vt::ValueError("unknown sealed technique " + vt::py::repr(tag));
}

// Recombines the first k shares in list order, as a Python slice would. With k = 2 and three
// shares the third is not looked at, so a malformed third entry raises nothing. Each pair is
// checked as it is reached, with the wording of Python's tuple unpacking errors.
std::string CipherPolicy::reverse_shares(const Value& sealed) const {
  const Value& all = entry(sealed, "shares");
  const std::int64_t k = integer_of(entry(sealed, "k"), "'k'");
  if (!all.is_array()) throw vt::TypeError("sealed entry 'shares' must be a list");
  std::vector<share_splitter::Share> shares;
  const std::size_t take = slice_end(k, all.size());
  for (std::size_t i = 0; i < take; ++i) {
    const Value& pair = all[i];
    if (!pair.is_array()) throw vt::TypeError("each share must be an (index, share) pair");
    if (pair.size() > 2) throw vt::ValueError("too many values to unpack (expected 2)");
    if (pair.size() < 2)
      throw vt::ValueError("not enough values to unpack (expected 2, got " + std::to_string(pair.size()) + ")");
    if (!pair[1].is_string()) throw vt::TypeError("a share must be base64 text");
    shares.emplace_back(integer_of(pair[0], "a share index"),
                        vt::base64::decode(pair[1].get_ref<const std::string&>()));
  }
  return utf8_of(share_splitter::combine(shares));
}

std::string CipherPolicy::reverse_homomorphic(const Value& sealed) const {
  // Asks for the pair before looking at the map, so reversing in an instance that has sealed
  // nothing still generates one; a map from elsewhere is then refused by its key id.
  const PaillierPair& pair = paillier_keys();
  const Value& c = entry(sealed, "c");
  BigInt ciphertext;
  if (c.is_string())
    ciphertext = BigInt::from_dec(c.get_ref<const std::string&>());
  else if (c.is_number_integer() || vt::json::is_bigint(c))
    ciphertext = BigInt::from_dec(vt::json::bigint_text(c));
  else
    throw vt::TypeError("sealed entry 'c' must be an integer or its decimal text");
  // Without the key id a foreign map would decrypt to an unrelated number.
  auto kid = sealed.find("kid");
  if (kid == sealed.end() || !kid->is_string())
    throw PaillierKeyMismatch("homomorphic map does not name the Paillier key that sealed it");
  // Must come before decrypt: it ties the ciphertext to this pair's public key. The decrypted
  // integer is printed in decimal, which matches the sealed text because only values accepted by
  // paillier_exact were encrypted.
  homomorphic::require_fingerprint(pair.first, kid->get_ref<const std::string&>());
  return homomorphic::decrypt(pair.second, ciphertext).to_dec();
}

}  // namespace vt::crypto
