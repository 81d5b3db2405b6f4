#include "core/crypto/envelope.hpp"

#include "vt/base64.hpp"
#include "vt/crypto/aes_gcm.hpp"
#include "vt/digest.hpp"
#include "vt/errors.hpp"

namespace vt::crypto::envelope {
namespace {

constexpr std::string_view kAssociatedData = "vt-envelope/v1";

void require_key(std::string_view key) {
  if (key.size() != kKeyBytes) throw vt::ValueError("envelope key must be 32 bytes");
}

[[noreturn]] void malformed(const std::string& what) {
  throw vt::ValueError("malformed sealed envelope: " + what);
}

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

}  // namespace

vt::json::Value seal(std::string_view text, std::string_view key) {
  require_key(key);
  const std::string nonce = vt::digest::random_bytes(aes_gcm::kNonceBytes);
  vt::json::Value out = vt::json::Value::object();
  out["v"] = kVersion;
  out["n"] = vt::base64::encode(nonce);
  out["ct"] = vt::base64::encode(aes_gcm::encrypt(key, nonce, text, kAssociatedData));
  return out;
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
