/*
 * Runs OpenSSL's HKDF over SHA-256 through the EVP_KDF interface. The caller's views are described
 * in a parameter array without being copied here, one derive call does both extract and expand,
 * and the per-call context is freed on every path, including the throwing ones.
 */
#include "vt/crypto/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "vt/errors.hpp"

namespace vt::crypto {
namespace {

// Expand numbers its 32-byte blocks with one byte starting at 1, so 255 blocks, 8160 bytes, is the
// ceiling.
constexpr std::size_t kMaxOutput = 255 * 32;

struct KdfDeleter {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Fetched once: the algorithm object is immutable and shared between threads.
EVP_KDF* hkdf_algorithm() {
  static std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) throw vt::RuntimeError("HKDF is not available in this OpenSSL");
  return kdf.get();
}

// OSSL_PARAM wants non-const pointers; OpenSSL only reads these buffers.
void* octets(std::string_view s) {
  // An empty view may carry a null data pointer; this byte gives OpenSSL a real address while the
  // length passed stays 0.
  static unsigned char empty = 0;
  return s.empty() ? static_cast<void*>(&empty) : const_cast<char*>(s.data());
}

}  // namespace

std::string hkdf_sha256(std::string_view ikm, std::string_view salt,
                        std::string_view info, std::size_t length) {
  if (length > kMaxOutput) throw vt::ValueError("HKDF-SHA256 output length must be at most 8160 bytes");
  if (length == 0) return {};

  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(hkdf_algorithm()));
  if (!ctx) throw vt::RuntimeError("HKDF context allocation failed");

  char digest[] = "SHA256";
  // Room for digest, key, optional salt, info and the end marker.
  OSSL_PARAM params[5];
  std::size_t i = 0;
  // A size of 0 makes OpenSSL take the string's length itself.
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(ikm), ikm.size());
  if (!salt.empty())
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size());
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info), info.size());
  params[i] = OSSL_PARAM_construct_end();

  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1)
    throw vt::RuntimeError("HKDF-SHA256 derivation failed");
  return out;
}

}  // namespace vt::crypto
