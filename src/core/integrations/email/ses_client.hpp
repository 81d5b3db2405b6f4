// Amazon SES over its Query API (version 2010-12-01): SendEmail,
// SendRawEmail and GetSendQuota, form-encoded POSTs signed with SigV4
// (vt/aws.hpp), XML replies read with pugixml. A refusal raises
// vt::aws::AwsClientError, whose text carries the service's error code.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vt/aws.hpp"
#include "vt/json.hpp"

namespace vt::email {

struct SendQuota {
  std::optional<double> max_24_hour_send, max_send_rate, sent_last_24_hours;
};

class SesClient {
 public:
  // Region: the given one, else AWS_REGION, else AWS_DEFAULT_REGION
  // (vt::ValueError "You must specify a region." without any;
  // vt::aws::InvalidRegionError for one that is no region name). Endpoint:
  // AWS_ENDPOINT_URL_SES, else AWS_ENDPOINT_URL, else the regional one; a
  // request to a plain http endpoint that is not loopback is refused.
  explicit SesClient(std::optional<std::string> region);
  const std::string& region() const { return region_; }
  const std::string& endpoint() const { return endpoint_; }

  // `request` is the operation's parameters as the SDK names them
  // ({"Source": ..., "Destination": {"ToAddresses": [...]}, ...}); the
  // reply's MessageId.
  std::string send_email(const vt::json::Value& request) const;
  std::string send_raw_email(const std::string& raw, const std::vector<std::string>& destinations,
                             const std::optional<std::string>& source,
                             const std::optional<std::string>& configuration_set) const;
  SendQuota get_send_quota() const;

  // One call with the flattened parameters; the reply's <Action>Result text.
  std::string call(const std::string& action, std::vector<std::pair<std::string, std::string>> params) const;

 private:
  // The reply body of a successful POST; AwsClientError for a refusal.
  std::string request(const std::string& action, std::vector<std::pair<std::string, std::string>> params) const;
  std::string region_;
  std::string endpoint_;
};

// The Query API's flat names for a nested request: maps join with ".",
// lists become "member.N" (from 1), an empty list the name with "".
void flatten_query(const vt::json::Value& value, const std::string& prefix,
                   std::vector<std::pair<std::string, std::string>>& out);

}  // namespace vt::email
