/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL's EVP interface. Sealing borrows a
 * context that its thread keeps between calls, while opening builds a fresh one each time and
 * frees it on return. Both then follow the order GCM needs: key and nonce, associated data, text,
 * tag. Failures leave as exceptions, and one in the middle of sealing also discards the kept
 * context.
 */
#include "vt/crypto/aes_gcm.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <cstring>
#include <memory>

namespace vt::crypto {

// Defined out of line so that the class's vtable has one home, this object file.
GcmAuthError::~GcmAuthError() = default;

namespace aes_gcm {
namespace {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// EVP update calls take an int length, so a larger size would be cut or turn negative in the cast.
int int_len(std::string_view s) {
  if (s.size() > static_cast<std::size_t>(INT_MAX)) throw vt::ValueError("AES-GCM input too long");
  return static_cast<int>(s.size());
}

// Gives decrypt a context of its own. Both lengths are checked first because OpenSSL gets bare
// pointers and reads 32 and 12 bytes from them.
Ctx start(std::string_view key, std::string_view nonce, bool encrypting) {
  if (key.size() != kKeyBytes) throw vt::ValueError("AES-256-GCM key must be 32 bytes");
  if (nonce.size() != kNonceBytes) throw vt::ValueError("AES-GCM nonce must be 12 bytes");
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw vt::RuntimeError("AES-GCM context allocation failed");
  // 12 bytes is GCM's default IV length, so no IVLEN call is needed.
  const int ok = encrypting ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce))
                            : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce));
  if (ok != 1) throw vt::RuntimeError("AES-GCM initialisation failed");
  return ctx;
}

// One encrypting context per thread, keyed with the last key it saw: many
// short values under one key then pay for the AES key schedule once, and a
// call only sets the nonce.
struct KeptEncryptor {
  Ctx ctx;
  std::array<unsigned char, kKeyBytes> key{};
  bool keyed = false;
  ~KeptEncryptor() { OPENSSL_cleanse(key.data(), key.size()); }

  // Returns a borrowed pointer: the context still belongs to this object and is good until the
  // next start or drop. A key or nonce of the wrong length throws before the kept state is
  // touched.
  EVP_CIPHER_CTX* start(std::string_view k, std::string_view nonce) {
    if (k.size() != kKeyBytes) throw vt::ValueError("AES-256-GCM key must be 32 bytes");
    if (nonce.size() != kNonceBytes) throw vt::ValueError("AES-GCM nonce must be 12 bytes");
    if (!ctx) {
      ctx.reset(EVP_CIPHER_CTX_new());
      if (!ctx) throw vt::RuntimeError("AES-GCM context allocation failed");
      keyed = false;
    }
    // Compared in constant time, as both sides are secret keys.
    const bool same = keyed && CRYPTO_memcmp(key.data(), k.data(), kKeyBytes) == 0;
    keyed = false;  // until this start has succeeded
    // Null cipher and key arguments make OpenSSL keep those already in the context and replace
    // only the nonce.
    const int ok = same ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, bytes(nonce))
                        : EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(k), bytes(nonce));
    if (ok != 1) {
      ctx.reset();
      throw vt::RuntimeError("AES-GCM initialisation failed");
    }
    std::memcpy(key.data(), k.data(), kKeyBytes);
    keyed = true;
    return ctx.get();
  }

  // A failed call leaves the context in no known state: start afresh.
  void drop() {
    ctx.reset();
    keyed = false;
  }
};

}  // namespace

// A nonce must not repeat under one key, or GCM loses both secrecy and integrity.
std::string encrypt(std::string_view key, std::string_view nonce, std::string_view plaintext,
                    std::string_view associated_data) {
  thread_local KeptEncryptor kept;
  EVP_CIPHER_CTX* c = kept.start(key, nonce);
  // Any throw from here on drops the context, so the thread's next call keys a new one.
  struct Guard {
    KeptEncryptor& k;
    bool done = false;
    ~Guard() {
      if (!done) k.drop();
    }
  } guard{kept};
  struct View {
    EVP_CIPHER_CTX* p;
    EVP_CIPHER_CTX* get() const { return p; }
  } ctx{c};
  int n = 0;
  // A null output pointer marks the input as associated data, which must go in before any text.
  if (!associated_data.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes(associated_data), int_len(associated_data)) != 1)
    throw vt::RuntimeError("AES-GCM encryption failed");
  // GCM does not pad: 20 bytes of plaintext give 36 bytes, with the tag at offset 20.
  std::string out(plaintext.size() + kTagBytes, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), dst, &n, bytes(plaintext), int_len(plaintext)) != 1)
      throw vt::RuntimeError("AES-GCM encryption failed");
    written = n;
  }
  // Writes no more bytes but completes the tag, which can be fetched only afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), dst + written, &n) != 1) throw vt::RuntimeError("AES-GCM encryption failed");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), dst + plaintext.size()) != 1)
    throw vt::RuntimeError("AES-GCM encryption failed");
  guard.done = true;
  return out;
}

std::string decrypt(std::string_view key, std::string_view nonce, std::string_view sealed,
                    std::string_view associated_data, std::string_view auth_message) {
  Ctx ctx = start(key, nonce, false);
  // Keeps the subtraction below from wrapping. Exactly 16 bytes is valid and stands for an empty
  // plaintext.
  if (sealed.size() < kTagBytes) throw GcmAuthError(std::string(auth_message));
  const std::string_view body = sealed.substr(0, sealed.size() - kTagBytes);
  // Copied because the control call takes a non-const pointer.
  std::string tag(sealed.substr(body.size()));
  int n = 0;
  if (!associated_data.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes(associated_data), int_len(associated_data)) != 1)
    throw vt::RuntimeError("AES-GCM decryption failed");
  std::string out(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (!body.empty() && EVP_DecryptUpdate(ctx.get(), dst, &n, bytes(body), int_len(body)) != 1)
    throw vt::RuntimeError("AES-GCM decryption failed");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1)
    throw vt::RuntimeError("AES-GCM decryption failed");
  int tail = 0;
  // The tag is checked here; until then `out` holds unverified plaintext, hence the wipe before
  // throwing.
  if (EVP_DecryptFinal_ex(ctx.get(), dst + body.size(), &tail) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    throw GcmAuthError(std::string(auth_message));
  }
  return out;
}

}  // namespace aes_gcm
}  // namespace vt::crypto
