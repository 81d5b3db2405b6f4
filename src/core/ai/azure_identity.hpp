// Microsoft Entra ID access tokens for Azure OpenAI: the client-secret
// credential of an application registration (OAuth 2.0 client credentials
// against the authority host's token endpoint), the managed identity of the
// host the process runs on, and a bearer-token provider that caches a token
// until shortly before it expires.
//
// Secrets (the client secret, the tokens) are kept only to be sent; they
// never appear in describe(), log lines or error messages.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ai/http_client.hpp"

namespace vt::ai {

struct AccessToken {
  std::string token;
  double expires_on = 0.0;  // epoch seconds
};

class TokenCredential {
 public:
  virtual ~TokenCredential();
  // A fresh token for the scope ("https://cognitiveservices.azure.com/.default").
  virtual AccessToken get_token(const std::string& scope) = 0;
  // For repr: never a secret.
  virtual std::string describe() const = 0;
};

// One OAuth 2.0 token request: the form fields POSTed to the token
// endpoint, JSON asked for; the reply as it came (the caller judges the
// status). Waits wake every 100 ms for the host's interrupt.
HttpResponse post_token_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                             double timeout_s);

// "https://login.microsoftonline.com" from a host with or without scheme
// (https is assumed), without trailing slashes.
std::string authority_base(const std::string& authority);

// POST {authority}/{tenant_id}/oauth2/v2.0/token
//   grant_type=client_credentials&client_id=..&client_secret=..&scope=..
class ClientSecretCredential : public TokenCredential {
 public:
  // vt::ValueError for a tenant id that is empty or not a plain directory id.
  ClientSecretCredential(std::string tenant_id, std::string client_id, std::string client_secret,
                         std::string authority, double timeout_s = 30.0);
  AccessToken get_token(const std::string& scope) override;
  std::string describe() const override;
  std::string token_url() const;

 private:
  std::string tenant_id_, client_id_, client_secret_, authority_;
  double timeout_s_;
};

// The host's managed identity. Where the platform names its identity
// endpoint (IDENTITY_ENDPOINT and IDENTITY_HEADER, as App Service and
// Container Apps do) the token comes from there; otherwise from the instance
// metadata service. The client id picks a user-assigned identity.
class ManagedIdentityCredential : public TokenCredential {
 public:
  ManagedIdentityCredential(std::optional<std::string> client_id, std::string authority, double timeout_s = 30.0);
  AccessToken get_token(const std::string& scope) override;
  std::string describe() const override;

  static constexpr const char* kImdsEndpoint = "http://169.254.169.254/metadata/identity/oauth2/token";

 private:
  std::optional<std::string> client_id_;
  std::string authority_;
  double timeout_s_;
};

// A token for one scope, fetched on first use and again once it is within
// five minutes of expiry. Safe to call from many threads.
class BearerTokenProvider {
 public:
  BearerTokenProvider(std::shared_ptr<TokenCredential> credential, std::string scope);
  std::string token();
  const std::string& scope() const { return scope_; }
  const std::shared_ptr<TokenCredential>& credential() const { return credential_; }

 private:
  std::shared_ptr<TokenCredential> credential_;
  std::string scope_;
  std::mutex mu_;
  std::optional<AccessToken> cached_;
};

}  // namespace vt::ai
