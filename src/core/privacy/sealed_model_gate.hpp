// A model the platform runs itself, answering only principals that pass
// authentication (token, client-certificate fingerprint, MFA code) and a
// role check.
//
// Identity is the gate's own: certificate fingerprints belong to one
// principal id each, and the role of every principal is registered with
// the gate, so a caller can neither borrow another's certificate nor claim a
// role. Tokens carry their expiry and are refused after it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "vt/errors.hpp"

namespace vt::privacy::gate {

class VT_API AuthError : public vt::Error {
 public:
  using vt::Error::Error;
  ~AuthError() override;
};

class VT_API AuthzError : public vt::Error {
 public:
  using vt::Error::Error;
  ~AuthzError() override;
};

struct Principal {
  std::string id;
  std::string role;
  friend bool operator==(const Principal&, const Principal&) = default;
};

struct Credentials {
  std::optional<std::string> token;
  std::optional<std::string> cert_fp;
  std::optional<std::string> mfa_code;
};

class AuthModule {
 public:
  static constexpr std::size_t kMinSecretBytes = 16;
  static constexpr double kDefaultTokenTtl = 24 * 3600.0;

  using MfaVerifier = std::function<bool(const std::string& principal_id, const std::string& code)>;
  using Clock = std::function<double()>;  // epoch seconds

  struct Options {
    double token_ttl_s = kDefaultTokenTtl;
    // 1: any one verifying credential is enough. 2 or 3: that many different
    // kinds of credential must verify.
    int required_factors = 1;
  };

  // Refuses (vt::ValueError) a secret under 16 bytes, a ttl that is not a
  // positive finite number, and a factor count outside 1..3 or above the
  // kinds of credential configured (token always; certificates when any
  // fingerprint is bound; MFA when a verifier is given).
  AuthModule(std::string token_secret, std::map<std::string, std::set<std::string>> cert_fingerprints,
             MfaVerifier mfa_verifier, Options options, Clock clock = nullptr);

  // "<expiry>.<mac>": the expiry in whole epoch seconds, and 64 lower-case
  // hex digits of HMAC-SHA256(secret, UTF-8 id + "\0" + expiry).
  std::string issue_token(const std::string& principal_id) const;
  // The token of the id, unexpired, compared in constant time. Absent or
  // empty: false.
  bool verify_token(const std::string& principal_id, const std::optional<std::string>& token) const;
  // Whether the fingerprint is bound to this principal (exact match).
  bool verify_cert(const std::string& principal_id, const std::string& fingerprint) const;
  // False without a verifier; else the verifier's answer.
  bool verify_mfa(const std::string& principal_id, const std::string& code) const;
  // Presented credentials are checked in the order token, certificate, MFA
  // until enough have verified; too few: AuthError "authentication failed
  // for principal '<id>'".
  bool authenticate(const std::string& principal_id, const Credentials& credentials) const;

  const Options& options() const { return options_; }

 private:
  std::string mac_hex(const std::string& principal_id, const std::string& expiry) const;
  double now() const;

  std::string secret_;
  std::map<std::string, std::set<std::string>> certs_;  // principal id -> fingerprints
  MfaVerifier mfa_;
  Options options_;
  Clock clock_;
};

class Rbac {
 public:
  explicit Rbac(std::map<std::string, std::set<std::string>> role_permissions);
  // Exact names; a role missing from the table holds nothing.
  bool allowed(const std::string& role, const std::string& permission) const;

 private:
  std::map<std::string, std::set<std::string>> rp_;
};

class SealedModelGate {
 public:
  static constexpr const char* kDefaultPermission = "llm.invoke";

  // `principals`: id -> registered role.
  SealedModelGate(std::shared_ptr<const AuthModule> auth, std::shared_ptr<const Rbac> rbac,
                  std::map<std::string, std::string> principals, std::string required_permission = kDefaultPermission);

  // Authentication first (AuthError), then AuthzError when the principal is
  // not registered ("principal '<id>' is not registered"), claims a role not
  // registered for it ("role '<role>' is not granted to principal '<id>'") or
  // its role lacks the permission ("role '<role>' lacks '<permission>'").
  void admit(const Principal& principal, const Credentials& credentials) const;

  const std::string& required_permission() const { return perm_; }

 private:
  std::shared_ptr<const AuthModule> auth_;
  std::shared_ptr<const Rbac> rbac_;
  std::map<std::string, std::string> principals_;
  std::string perm_;
};

}  // namespace vt::privacy::gate
