// Keys bound to one interaction (user, session, a time stamp stable for the
// interaction), derived from one long-lived master secret: the same master
// and an equal context always give the same keys, so nothing per
// interaction is stored.
#pragma once

#include <cstddef>
#include <string>

#include "core/crypto/key_locker.hpp"

namespace vt::privacy {

struct KeyContext {
  std::string user_id;
  std::string session_id;
  std::string timestamp;

  // "vt-pp/ctx\0" then "<code points>:<field>" for each field, in order,
  // joined by "\0". The length prefixes keep field boundaries unambiguous.
  std::string info() const;

  friend bool operator==(const KeyContext&, const KeyContext&) = default;
};

class ContextKeyRotation {
 public:
  static constexpr std::size_t kMinMasterBytes = 16;
  static constexpr std::size_t kDefaultLength = 32;

  // Fewer than 16 bytes: vt::ValueError "master secret must be at least 16 bytes".
  explicit ContextKeyRotation(std::string master);

  // HKDF-SHA256, no salt, the context's info; at most 8160 bytes (else
  // vt::ValueError). A shorter key is a prefix of a longer one.
  std::string derive(const KeyContext& context, std::size_t length = kDefaultLength) const;

  // The full key bundle of the context: ClientKeyLocker::from_master of its 32-byte key.
  crypto::ClientKeyLocker keylocker_for(const KeyContext& context) const;

 private:
  std::string master_;
};

}  // namespace vt::privacy
