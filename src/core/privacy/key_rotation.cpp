/*
 * Derives keys from a master secret by passing the context's label to HKDF as its info. The
 * constructor alone checks the master's length; derive relies on it.
 */
#include "core/privacy/key_rotation.hpp"

#include <string_view>

#include "core/privacy/spans.hpp"
#include "vt/crypto/hkdf.hpp"
#include "vt/errors.hpp"

namespace vt::privacy {

std::string KeyContext::info() const {
  using namespace std::string_view_literals;
  // The sv literal keeps the trailing zero byte, where a plain C string would end. Fields "ab",
  // "c" and "" then append 2:ab, 1:c and 0: with a zero byte between neighbours.
  std::string out("vt-pp/ctx\0"sv);
  bool first = true;
  for (const std::string* field : {&user_id, &session_id, &timestamp}) {
    if (!first) out.push_back('\0');
    first = false;
    out += std::to_string(code_points(*field));
    out.push_back(':');
    out += *field;
  }
  return out;
}

ContextKeyRotation::ContextKeyRotation(std::string master) : master_(std::move(master)) {
  if (master_.size() < kMinMasterBytes) throw vt::ValueError("master secret must be at least 16 bytes");
}

std::string ContextKeyRotation::derive(const KeyContext& context, std::size_t length) const {
  return vt::crypto::hkdf_sha256(master_, {}, context.info(), length);
}

crypto::ClientKeyLocker ContextKeyRotation::keylocker_for(const KeyContext& context) const {
  return crypto::ClientKeyLocker::from_master(derive(context));
}

}  // namespace vt::privacy
