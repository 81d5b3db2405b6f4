/*
 * Seals text into a versioned map with AES-256-GCM and opens such maps again. Sealing runs through
 * seal_parts, which draws a nonce from a per-thread pool, encrypts and base64-encodes; seal and
 * seal_into only arrange its result into fields. Opening checks the key, the map, the version and
 * the fields in that order before it decrypts.
 */
#include "core/crypto/envelope.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>

#include "vt/base64.hpp"
#include "vt/crypto/aes_gcm.hpp"
#include "vt/digest.hpp"
#include "vt/errors.hpp"

namespace vt::crypto::envelope {
namespace {

// Passed to both encrypt and decrypt, so changing one byte makes existing envelopes fail to
// authenticate.
constexpr std::string_view kAssociatedData = "vt-envelope/v1";

void require_key(std::string_view key) {
  if (key.size() != kKeyBytes) throw vt::ValueError("envelope key must be 32 bytes");
}

[[noreturn]] void malformed(const std::string& what) {
  throw vt::ValueError("malformed sealed envelope: " + what);
}

// Rewords decoding errors so that each failure names the entry at fault.
std::string field_bytes(const vt::json::Value& sealed, const char* name) {
  auto it = sealed.find(name);
  if (it == sealed.end()) malformed(std::string("missing '") + name + "'");
  if (!it->is_string()) malformed(std::string("'") + name + "' is not text");
  try {
    return vt::base64::decode_strict(it->get_ref<const std::string&>());
  } catch (const vt::ValueError&) {
    malformed(std::string("'") + name + "' is not base64");
  }
}

// Nonces drawn from the CSPRNG a few hundred at a time instead of one call
// each. A forked child must never hand out the parent's nonces (GCM under one
// key forbids a repeat), so the pool belongs to the process that filled it.
class NoncePool {
 public:
  ~NoncePool() { OPENSSL_cleanse(buf_.data(), buf_.size()); }

  std::string_view next() {
    const std::uint64_t generation = vt::digest::fork_generation();
    // The buffer holds 64 nonces of 12 bytes, 768 in all, so the 65th call refills it. A changed
    // fork generation discards what is left.
    if (used_ + aes_gcm::kNonceBytes > buf_.size() || generation != generation_) {
      // A throw here leaves used_ and generation_ as they were, so the next call tries the refill
      // again.
      if (RAND_bytes(buf_.data(), static_cast<int>(buf_.size())) != 1) throw vt::RuntimeError("RAND_bytes failed");
      used_ = 0;
      generation_ = generation;
    }
    // The view points into buf_ and holds only until a refill overwrites it; seal_parts finishes
    // with it before asking for another.
    const std::string_view out(reinterpret_cast<const char*>(buf_.data()) + used_, aes_gcm::kNonceBytes);
    used_ += aes_gcm::kNonceBytes;
    return out;
  }

 private:
  std::array<unsigned char, aes_gcm::kNonceBytes * 64> buf_{};
  // Starts at the end of the buffer, which forces a fill on first use.
  std::size_t used_ = sizeof(buf_);
  std::uint64_t generation_ = 0;
};

}  // namespace

vt::json::Value seal(std::string_view text, std::string_view key) {
  vt::json::Value out = vt::json::Value::object();
  seal_into(text, key, out);
  return out;
}

SealedParts seal_parts(std::string_view text, std::string_view key) {
  require_key(key);
  // One pool per thread needs no lock, and no two threads share a buffer.
  thread_local NoncePool pool;
  const std::string_view nonce = pool.next();
  std::string ct = vt::base64::encode(aes_gcm::encrypt(key, nonce, text, kAssociatedData));
  return {vt::base64::encode(nonce), std::move(ct)};
}

void seal_into(std::string_view text, std::string_view key, vt::json::Value& out) {
  SealedParts parts = seal_parts(text, key);
  // `out` must already be a map. The appends do not look for existing keys, so it must not hold
  // "v", "n" or "ct" yet.
  auto& fields = out.get_ref<vt::json::Value::object_t&>();
  fields.reserve(fields.size() + 3);
  fields.emplace_back("v", kVersion);
  fields.emplace_back("n", std::move(parts.nonce));
  fields.emplace_back("ct", std::move(parts.ct));
}

std::string open_sealed(const vt::json::Value& sealed, std::string_view key) {
  require_key(key);
  if (!sealed.is_object()) malformed("not a map");
  auto v = sealed.find("v");
  if (v == sealed.end()) malformed("missing 'v'");
  if (!v->is_number_integer() || v->get<long long>() != kVersion) {
    throw vt::ValueError("unsupported envelope version " + vt::json::dumps(*v));
  }
  const std::string nonce = field_bytes(sealed, "n");
  if (nonce.size() != aes_gcm::kNonceBytes) malformed("nonce is not 12 bytes");
  const std::string ct = field_bytes(sealed, "ct");
  return aes_gcm::decrypt(key, nonce, ct, kAssociatedData,
                          "sealed envelope did not authenticate: wrong key or altered payload");
}

}  // namespace vt::crypto::envelope
