// The credential store in AWS Secrets Manager: one secret per connection,
// reached over Secrets Manager's JSON 1.1 protocol with SigV4-signed
// requests (vt/aws.hpp) through libcurl.
#pragma once

#include <optional>
#include <string>

#include "core/integrations/link_registry.hpp"
#include "vt/aws.hpp"
#include "vt/errors.hpp"

namespace vt::connections {

// The service's refusals (vt/aws.hpp).
using vt::aws::AwsClientError;


// One Secrets Manager client: the region and endpoint are fixed when it is
// made (AWS_ENDPOINT_URL_SECRETS_MANAGER or AWS_ENDPOINT_URL override the
// regional endpoint); credentials are looked up for each call. A region
// that is no region name raises vt::aws::InvalidRegionError.
class SecretsManagerClient {
 public:
  explicit SecretsManagerClient(std::optional<std::string> region);
  // One call: `operation` is "DescribeSecret", "GetSecretValue", ...
  vt::json::Value call(const std::string& operation, const vt::json::Value& request) const;
  const std::string& region() const { return region_; }
  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string region_;
  std::string endpoint_;
};

class AwsSecretStore : public SecretStore {
 public:
  AwsSecretStore(std::string prefix, std::optional<std::string> region);
  std::string secret_name(const std::string& connection_id) const;
  std::string put_secret(const std::string& connection_id, const Json& payload) override;
  Json get_secret(const OptText& credential_ref) override;
  void delete_secret(const OptText& credential_ref) override;

  const std::string& prefix() const { return prefix_; }
  const SecretsManagerClient& client() const { return client_; }

 private:
  std::string prefix_;
  SecretsManagerClient client_;
};

}  // namespace vt::connections
