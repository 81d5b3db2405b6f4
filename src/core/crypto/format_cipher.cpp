/*
 * Encrypts a string with FF3-1 when an engine exists and the value is a digit string of fitting
 * length, and with the deterministic cipher otherwise. encrypt_parts makes that choice through
 * ff3_ok, and the recorded mode lets decrypt take the same path back. Both ciphers are set at
 * construction and the methods are const.
 */
#include "core/crypto/format_cipher.hpp"

#include <utility>

#include "vt/errors.hpp"

namespace vt::crypto {

// Only vt::Error counts as a refusal; other exceptions, such as a failed allocation, pass through.
std::optional<Ff3Cipher> make_ff3_cipher(std::string_view key, std::string_view tweak) {
  try {
    return Ff3Cipher(key, tweak, 10);
  } catch (const vt::Error&) {
    return std::nullopt;
  }
}

FormatCipher::FormatCipher(std::string_view key, std::string_view tweak,
                           std::shared_ptr<const DeterministicCipher> det)
    : det_(std::move(det)), ff3_(make_ff3_cipher(key, tweak)) {
  if (!det_) throw vt::TypeError("FormatCipher needs a DeterministicCipher");
}

// Lengths are in bytes: "12345" is too short, "123456" passes, and "12345a" fails on its last
// character.
bool FormatCipher::ff3_ok(std::string_view value) const {
  if (!ff3_ || value.size() < kFf3Min || value.size() > kFf3Max) return false;
  for (char c : value)
    if (c < '0' || c > '9') return false;
  return true;
}

nlohmann::ordered_json FormatCipher::encrypt(std::string_view value) const {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  encrypt_into(value, payload);
  return payload;
}

std::pair<bool, std::string> FormatCipher::encrypt_parts(std::string_view value) const {
  const bool ff3 = ff3_ok(value);
  // ff3_ok is true only when ff3_ holds an engine, so the dereference is valid.
  return {ff3, ff3 ? ff3_->encrypt(value) : det_->encrypt(value, kFallbackContext)};
}

void FormatCipher::encrypt_into(std::string_view value, nlohmann::ordered_json& out) const {
  auto [ff3, ct] = encrypt_parts(value);
  auto& fields = out.get_ref<nlohmann::ordered_json::object_t&>();
  fields.reserve(fields.size() + 2);
  fields.emplace_back("mode", ff3 ? "ff3" : "det");
  fields.emplace_back("ct", std::move(ct));
}

std::string FormatCipher::decrypt(const nlohmann::ordered_json& payload) const {
  if (!payload.is_object()) throw vt::TypeError("format cipher payload must be a map");
  const auto mode = payload.find("mode");
  const bool ff3 = mode != payload.end() && mode->is_string() && mode->get_ref<const std::string&>() == "ff3";
  // Must come before the dereference of ff3_ below.
  if (ff3 && !ff3_) throw vt::RuntimeError("payload was sealed with FF3-1, which this cipher does not have");
  const auto ct = payload.find("ct");
  if (ct == payload.end()) throw vt::KeyError("ct");
  if (!ct->is_string()) throw vt::TypeError("format cipher payload 'ct' must be text");
  const auto& text = ct->get_ref<const std::string&>();
  return ff3 ? ff3_->decrypt(text) : det_->decrypt(text, kFallbackContext);
}

}  // namespace vt::crypto
