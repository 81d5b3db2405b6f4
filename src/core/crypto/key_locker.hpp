// The client-side key bundle of prompt privacy: five keys derived from one
// master secret, so every process holding the master rebuilds the same keys.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vt::crypto {

// Immutable (no field can be changed on its own), equal by value, hashable. Deliberately has no printable form:
// key bytes must never reach a log, a repr or an error message.
class ClientKeyLocker {
 public:
  static constexpr std::string_view kDefaultEnvVar = "VT_PROMPT_PRIVACY_MASTER_KEY";
  static constexpr std::size_t kMinMasterBytes = 16;

  // Takes the fields as given and checks nothing; the class-level
  // constructors below are what guarantee the lengths 32/64/32/32/7.
  ClientKeyLocker(std::string root_key, std::string siv_key, std::string hmac_key,
                  std::string format_cipher_key, std::string format_cipher_tweak);
  ClientKeyLocker(const ClientKeyLocker&) = default;
  ClientKeyLocker(ClientKeyLocker&&) noexcept = default;
  ClientKeyLocker& operator=(const ClientKeyLocker&) = default;
  ClientKeyLocker& operator=(ClientKeyLocker&&) noexcept = default;
  ~ClientKeyLocker();

  // Master of at least 16 bytes, used unchanged; shorter: vt::ValueError
  // "master secret must be at least 16 bytes".
  static ClientKeyLocker from_master(std::string_view master);
  // From 32 fresh CSPRNG bytes that are not kept: the bundle cannot be rebuilt.
  static ClientKeyLocker random();
  // Hex master from the environment (read on every call). Unset, empty or
  // whitespace-only: random(). Bad hex: vt::ValueError from the decoder, with
  // no fallback to random keys.
  static ClientKeyLocker from_env(std::string_view var = kDefaultEnvVar);

  const std::string& root_key() const { return root_key_; }
  const std::string& siv_key() const { return siv_key_; }
  const std::string& hmac_key() const { return hmac_key_; }
  const std::string& format_cipher_key() const { return format_cipher_key_; }
  const std::string& format_cipher_tweak() const { return format_cipher_tweak_; }

  bool operator==(const ClientKeyLocker& other) const;
  std::size_t hash() const;

 private:
  std::string root_key_;
  std::string siv_key_;
  std::string hmac_key_;
  std::string format_cipher_key_;
  std::string format_cipher_tweak_;
};

namespace key_locker {

// HKDF-SHA256 of `master` with no salt and `label` as info; a fresh
// derivation on every call.
std::string derive(std::string_view master, std::string_view label, std::size_t length);

// bytes.fromhex: two hex digits per byte, either case, ASCII whitespace
// allowed between byte pairs. Anything else, or an odd digit count:
// vt::ValueError("non-hexadecimal number found in fromhex() arg at position N").
std::string from_hex(std::string_view text);

}  // namespace key_locker
}  // namespace vt::crypto

template <>
struct std::hash<vt::crypto::ClientKeyLocker> {
  std::size_t operator()(const vt::crypto::ClientKeyLocker& k) const noexcept { return k.hash(); }
};
