/*
 * Decides whether a caller may use a model: first who it is, then whether its role allows it.
 * AuthModule checks up to three kinds of credential and counts those that verify; SealedModelGate
 * runs it first, then compares the claimed role with the registered one and asks Rbac for the
 * permission. Tokens are not stored: each carries its expiry, and its MAC is computed again at
 * every check. All state is set in the constructors and the checks are const, so a refusal leaves
 * nothing behind.
 */
#include "core/privacy/sealed_model_gate.hpp"

#include <cmath>
#include <string_view>

#include "vt/clock.hpp"
#include "vt/digest.hpp"

namespace vt::privacy::gate {

// Defined out of line so that the vtable and type information have one home, which lets a catch in
// another shared library match the type.
AuthError::~AuthError() = default;
AuthzError::~AuthzError() = default;

namespace {

bool all_digits(std::string_view s) {
  // Eighteen digits stay below the 64-bit limit of about 9.2e18, so std::stoll in verify_token
  // cannot overflow. Signs and spaces, which std::stoll would accept, are refused too.
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

AuthModule::AuthModule(std::string token_secret, std::map<std::string, std::set<std::string>> cert_fingerprints,
                       MfaVerifier mfa_verifier, Options options, Clock clock)
    : secret_(std::move(token_secret)),
      certs_(std::move(cert_fingerprints)),
      mfa_(std::move(mfa_verifier)),
      options_(options),
      clock_(std::move(clock)) {
  // An empty or short secret makes every token guessable.
  if (secret_.size() < kMinSecretBytes) throw vt::ValueError("token_secret must be at least 16 bytes");
  if (!(std::isfinite(options_.token_ttl_s) && options_.token_ttl_s > 0))
    throw vt::ValueError("token_ttl_s must be a positive number of seconds");
  // Starts at 1 because tokens are always available. Certificates add one kind however many
  // principals have them: two principals with fingerprints and no verifier make 2, so
  // required_factors 3 is refused.
  int kinds = 1;
  for (const auto& [id, fps] : certs_)
    if (!fps.empty()) {
      ++kinds;
      break;
    }
  if (mfa_) ++kinds;
  if (options_.required_factors < 1 || options_.required_factors > 3)
    throw vt::ValueError("required_factors must be 1, 2 or 3");
  if (options_.required_factors > kinds)
    throw vt::ValueError("required_factors is " + std::to_string(options_.required_factors) + " but only " +
                         std::to_string(kinds) + " kind(s) of credential are configured");
}

double AuthModule::now() const { return clock_ ? clock_() : vt::clock::now_epoch(); }

std::string AuthModule::mac_hex(const std::string& principal_id, const std::string& expiry) const {
  std::string message = principal_id;
  // The separator keeps id and expiry apart: without it, id "a1" with "23" and id "a" with "123"
  // would give the same MAC.
  message.push_back('\0');
  message += expiry;
  return vt::digest::hmac_sha256_hex(secret_, message);
}

std::string AuthModule::issue_token(const std::string& principal_id) const {
  // Rounding up never shortens the lifetime: at 1000.2 with a ttl of 60 the expiry is 1061, not
  // 1060.
  const auto expiry = std::to_string(static_cast<long long>(std::ceil(now() + options_.token_ttl_s)));
  return expiry + "." + mac_hex(principal_id, expiry);
}

bool AuthModule::verify_token(const std::string& principal_id, const std::optional<std::string>& token) const {
  if (!token || token->empty()) return false;
  const std::size_t dot = token->find('.');
  if (dot == std::string::npos) return false;
  const std::string expiry = token->substr(0, dot);
  if (!all_digits(expiry)) return false;
  // The whole token is rebuilt and compared, so trailing characters or a changed expiry fail. The
  // expiry counts only after the MAC has matched, and a token is already refused at the expiry
  // second itself.
  const std::string expected = expiry + "." + mac_hex(principal_id, expiry);
  if (!vt::digest::constant_time_equal(expected, *token)) return false;
  return now() < static_cast<double>(std::stoll(expiry));
}

bool AuthModule::verify_cert(const std::string& principal_id, const std::string& fingerprint) const {
  auto it = certs_.find(principal_id);
  return it != certs_.end() && it->second.contains(fingerprint);
}

bool AuthModule::verify_mfa(const std::string& principal_id, const std::string& code) const {
  return mfa_ ? mfa_(principal_id, code) : false;
}

// Never returns false: too few verified credentials throw. A wrong credential is not counted but
// does not end the check, so with 2 needed, a bad token, a good certificate and a good code
// succeed. Once enough have verified, the rest are not looked at, and the MFA verifier may not
// run.
bool AuthModule::authenticate(const std::string& principal_id, const Credentials& credentials) const {
  const int needed = options_.required_factors;
  int verified = 0;
  if (credentials.token && verify_token(principal_id, credentials.token) && ++verified >= needed) return true;
  if (credentials.cert_fp && verify_cert(principal_id, *credentials.cert_fp) && ++verified >= needed) return true;
  if (credentials.mfa_code && verify_mfa(principal_id, *credentials.mfa_code) && ++verified >= needed) return true;
  throw AuthError("authentication failed for principal '" + principal_id + "'");
}

Rbac::Rbac(std::map<std::string, std::set<std::string>> role_permissions) : rp_(std::move(role_permissions)) {}

bool Rbac::allowed(const std::string& role, const std::string& permission) const {
  auto it = rp_.find(role);
  return it != rp_.end() && it->second.contains(permission);
}

SealedModelGate::SealedModelGate(std::shared_ptr<const AuthModule> auth, std::shared_ptr<const Rbac> rbac,
                                 std::map<std::string, std::string> principals, std::string required_permission)
    : auth_(std::move(auth)), rbac_(std::move(rbac)), principals_(std::move(principals)),
      perm_(std::move(required_permission)) {}

void SealedModelGate::admit(const Principal& principal, const Credentials& credentials) const {
  // Comes first so that a caller who has not authenticated learns nothing about registration or
  // roles. The result can be ignored because failure throws.
  auth_->authenticate(principal.id, credentials);
  auto registered = principals_.find(principal.id);
  if (registered == principals_.end()) throw AuthzError("principal '" + principal.id + "' is not registered");
  if (registered->second != principal.role)
    throw AuthzError("role '" + principal.role + "' is not granted to principal '" + principal.id + "'");
  if (!rbac_->allowed(principal.role, perm_))
    throw AuthzError("role '" + principal.role + "' lacks '" + perm_ + "'");
}

}  // namespace vt::privacy::gate
