// A confidential client of the Microsoft identity platform (OAuth 2.0 over
// libcurl): client credentials, the authorization-code URL and its
// redemption, silent refresh with a refresh token, and the accounts that
// id_token and client_info name. Tokens live in a TokenCache whose JSON is
// the identity platform's unified cache layout (AccessToken, RefreshToken,
// IdToken, Account, AppMetadata) key for key, so files other clients wrote
// keep their users and what either side removes is gone for both; members
// this code does not know are kept as they are.
//
// Results are the token endpoint's JSON replies (error replies included),
// as the identity library hands them out; transport failures raise.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vt/json.hpp"

namespace vt::auth {

using Json = vt::json::Value;

// The scopes the platform adds to every user sign-in by itself.
bool is_reserved_scope(std::string_view scope);

class TokenCache {
 public:
  TokenCache();
  // vt::ValueError (or json's DecodeError) for text that is not a JSON
  // object; empty text is an empty cache.
  void deserialize(std::string_view text);
  // json.dumps(cache, indent=4); clears the changed flag.
  std::string serialize();
  // As serialize(), after merging in `disk`, the file's text as it is now
  // (nullopt: not there or unreadable, nothing to merge). Against the text
  // this cache last read or wrote: what another program removed since stays
  // removed (with the tokens of an account it removed), what it added or
  // changed is taken unless this cache changed the same entry, and this
  // cache's own additions, changes and removals apply. The merged state
  // becomes this cache's state; call saved() once the text is written.
  std::string serialize_merged(const std::optional<std::string>& disk);
  // The text serialize_merged gave is now the file's.
  void saved();
  bool has_state_changed() const;
  void mark_changed();

  // Records a token reply. `environment` is the authority's host name,
  // `realm` its tenant; `scopes` those asked for when the reply names none.
  void add(const Json& reply, const std::string& client_id, const std::string& environment,
           const std::string& realm, const std::vector<std::string>& scopes, double now);
  // Records the reply of a refresh made with `refresh_entry` (one of
  // refresh_tokens()): that entry takes the new refresh token in place, and
  // the access and ID tokens are added. When the entry is gone by then (the
  // account signed out meanwhile), nothing is stored.
  void add_refreshed(const Json& refresh_entry, const Json& reply, const std::string& client_id,
                     const std::string& environment, const std::string& realm,
                     const std::vector<std::string>& scopes, double now);
  std::vector<Json> accounts(const std::string& environment) const;
  // A valid access token (five minutes of margin) covering every scope.
  std::optional<Json> find_access_token(const std::string& home_account_id, const std::string& environment,
                                        const std::string& client_id, const std::string& realm,
                                        const std::vector<std::string>& scopes, double now) const;
  // The account's refresh token entries, the most recently changed first.
  std::vector<Json> refresh_tokens(const std::string& home_account_id, const std::string& environment,
                                   const std::string& client_id) const;
  // Gives every entry of environment `from` the environment `to` (and the
  // key that makes); true when any moved.
  bool rename_environment(const std::string& from, const std::string& to);
  // Removes the account and every token of it; false when none matched.
  bool remove_account(const std::string& home_account_id, const std::string& environment);
  // Saves are serialised with this (serialize and the file write).
  std::mutex& save_mutex() { return save_mu_; }

 private:
  mutable std::mutex mu_;
  std::mutex save_mu_;
  Json data_;
  Json base_;  // the file's state as last read or written
  Json pending_base_;
  bool changed_ = false;
};

struct ClientOptions {
  std::string client_id;
  std::string client_credential;  // the secret
  std::string authority;          // "https://login.microsoftonline.com/<tenant>"
  std::shared_ptr<TokenCache> cache;  // null: a private in-memory cache
  double timeout_s = 30.0;
  bool public_client = false;  // no client secret is sent
};

class ConfidentialClient {
 public:
  // vt::ValueError for an authority that is not https (or loopback http).
  explicit ConfidentialClient(ClientOptions options);

  Json acquire_token_for_client(const std::vector<std::string>& scopes);
  std::string authorization_request_url(const std::vector<std::string>& scopes, const std::string& state,
                                        const std::string& redirect_uri) const;
  Json acquire_token_by_authorization_code(const std::string& code, const std::vector<std::string>& scopes,
                                           const std::string& redirect_uri);
  std::vector<Json> accounts() const;
  // nullopt: no token in the cache and no refresh token for the account.
  std::optional<Json> acquire_token_silent(const std::vector<std::string>& scopes, const Json& account);
  bool remove_account(const Json& account);

  const std::string& authority() const { return authority_; }
  const std::string& environment() const { return environment_; }
  const std::string& realm() const { return realm_; }
  const std::string& client_id() const { return opts_.client_id; }
  const std::shared_ptr<TokenCache>& cache() const { return opts_.cache; }
  std::string token_endpoint() const { return authority_ + "/oauth2/v2.0/token"; }
  std::string authorize_endpoint() const { return authority_ + "/oauth2/v2.0/authorize"; }

 protected:
  // `refresh_entry`: the cache entry whose refresh token the request redeems.
  Json token_request(std::vector<std::pair<std::string, std::string>> fields, const std::vector<std::string>& scopes,
                     const Json* refresh_entry = nullptr);
  ClientOptions opts_;
  std::string authority_, environment_, realm_;
};

// A public client (no secret): the device authorization grant (RFC 8628)
// beside silent refresh and the account list.
class PublicClient : public ConfidentialClient {
 public:
  explicit PublicClient(ClientOptions options);
  // The devicecode endpoint's reply ("user_code", "verification_uri",
  // "device_code", "interval", "expires_in", ...) plus "expires_at" and
  // "_scopes"; an error reply ("error") as it came. Reserved scopes are the
  // platform's own and are not asked for by name.
  Json initiate_device_flow(const std::vector<std::string>& scopes);
  // Polls the token endpoint every "interval" seconds (5 more after
  // "slow_down") until the user signs in, the flow fails or it expires;
  // waits wake every 100 ms for the host's interrupt. The token reply, or an
  // error reply ("expired_token" once the code has expired).
  Json acquire_token_by_device_flow(const Json& flow);
  std::string device_code_endpoint() const { return authority_ + "/oauth2/v2.0/devicecode"; }
};

// The claims of a JWT (its middle part, base64url JSON); an empty object
// when it does not decode.
Json jwt_claims(const std::string& token);

}  // namespace vt::auth
