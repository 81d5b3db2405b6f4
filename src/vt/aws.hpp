// AWS request signing (Signature Version 4) and the credentials it needs,
// shared by every AWS client of the library.
//
//   auto creds = vt::aws::load_credentials();          // env, then the shared file
//   auto headers = vt::aws::sign("POST", url, {{"content-type", "..."}}, body,
//                                "eu-west-1", "secretsmanager", *creds, vt::aws::amz_now());
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vt/errors.hpp"

namespace vt::aws {

// A refusal by an AWS service: its error code ("Throttling") and message.
// what() is "An error occurred (Code) when calling the Op operation: message",
// so a caller that only sees the text still sees the code.
class VT_API AwsClientError : public vt::Error {
 public:
  AwsClientError(std::string code, std::string message, std::string operation, long status);
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& operation() const { return operation_; }
  long status() const { return status_; }

 private:
  std::string code_, message_, operation_;
  long status_;
};

// A region that cannot be one (botocore's InvalidRegionError): it goes into
// the endpoint's host name and the signature's scope, so anything but
// lower-case letters, digits and inner hyphens is refused.
class VT_API InvalidRegionError : public vt::ValueError {
 public:
  using vt::ValueError::ValueError;
};

// InvalidRegionError "Provided region_name '...' doesn't match a supported
// format." unless `region` is 1 to 63 of [a-z0-9-], not all digits, with
// no hyphen at either end.
void check_region(const std::string& region);

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty: none
};

// AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (/ AWS_SESSION_TOKEN) when both
// are set; else the profile AWS_PROFILE ("default") of the shared credentials
// file (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials); else nullopt.
std::optional<Credentials> load_credentials();

// "20261217T181932Z" for the given time (UTC).
std::string amz_date(std::time_t t);
std::string amz_now();

// The headers to add to the request ("Name: value"): Host, X-Amz-Date,
// X-Amz-Security-Token when there is a session token, and Authorization.
// `headers` are the request's other headers (names in any case); all of
// them are signed. vt::ValueError for a URL that is not http(s).
std::vector<std::string> sign(const std::string& method, const std::string& url,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body, const std::string& region, const std::string& service,
                              const Credentials& credentials, const std::string& amz_date);

}  // namespace vt::aws
