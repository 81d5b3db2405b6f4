/*
 * Finds AWS credentials and signs HTTP requests with them under Signature Version 4. Credentials
 * come from the environment or else from one profile of the shared file, and the signer takes them
 * as an argument. Signing splits the URL, rebuilds path, query and headers in canonical form,
 * hashes that text, and signs the hash with a key derived from the secret, day, region and
 * service. No state is kept between calls, so the same inputs with the same timestamp give the
 * same headers.
 */
#include "vt/aws.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include "vt/digest.hpp"
#include "vt/env.hpp"
#include "vt/errors.hpp"
#include "vt/http.hpp"
#include "vt/model.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::aws {

// The base class is built first, so the message text reads the strings before the member
// initialisers move them away.
AwsClientError::AwsClientError(std::string code, std::string message, std::string operation, long status)
    : vt::Error("An error occurred (" + code + ") when calling the " + operation + " operation: " + message),
      code_(std::move(code)), message_(std::move(message)), operation_(std::move(operation)), status_(status) {}

namespace {

// Text made only of blanks yields an empty string; the early return keeps the length arithmetic
// from running on npos.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string lower_ascii(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // above 0x7F can be when char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// RFC 3986 unreserved characters stay; everything else is %XX.
std::string uri_encode(const std::string& s, bool keep_slash) {
  // Signature Version 4 calls for upper-case hex digits; lower-case ones would change the signed
  // text and so the signature.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High nibble first: a slash that is not kept, 0x2F, becomes "%2F".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Turns %XX back into bytes. An incomplete or non-hex escape is copied as it stands, so "100%"
// stays "100%", and a plus sign is not turned into a space.
std::string url_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      // Skips the two hex digits; the loop's own increment steps past the percent sign.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Returns the 32 raw bytes of the MAC, not hex, because each key derivation step uses the previous
// result as its key.
std::string hmac(const std::string& key, const std::string& data) {
  auto mac = vt::digest::hmac_sha256(key, data);
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

// Gives nullopt when the file cannot be opened or the profile lacks either key; the session token
// is optional.
std::optional<Credentials> from_file(const std::string& path, const std::string& profile) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line, section;
  Credentials c;
  bool in_profile = false;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = trim(line.substr(1, line.size() - 2));
      // Each section header switches reading on or off, so lines ahead of the first header belong
      // to no profile and are skipped.
      in_profile = section == profile;
      continue;
    }
    if (!in_profile) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Only the first equals sign separates name from value, so a value that itself contains one is
    // kept whole.
    std::string key = lower_ascii(trim(line.substr(0, eq))), value = trim(line.substr(eq + 1));
    if (key == "aws_access_key_id") c.access_key_id = value;
    else if (key == "aws_secret_access_key") c.secret_access_key = value;
    else if (key == "aws_session_token") c.session_token = value;
  }
  if (c.access_key_id.empty() || c.secret_access_key.empty()) return std::nullopt;
  return c;
}

}  // namespace

std::optional<Credentials> load_credentials() {
  auto key = vt::env::get("AWS_ACCESS_KEY_ID"), secret = vt::env::get("AWS_SECRET_ACCESS_KEY");
  // Both variables must be non-empty, otherwise the whole set comes from the file; the
  // environment's session token is never combined with keys from the file.
  if (key && secret && !key->empty() && !secret->empty()) {
    Credentials c{*key, *secret, vt::env::get("AWS_SESSION_TOKEN").value_or("")};
    return c;
  }
  // A variable set to an empty string counts as unset, here and for the profile name.
  std::string path = vt::env::get("AWS_SHARED_CREDENTIALS_FILE").value_or("");
  if (path.empty()) path = "~/.aws/credentials";
  path = vt::model::expand_user(path);
  std::string profile = vt::env::get("AWS_PROFILE").value_or("");
  if (profile.empty()) profile = "default";
  return from_file(path, profile);
}

std::string amz_date(std::time_t t) {
  std::tm tm{};
  // gmtime_r fills the local struct, so concurrent callers share no static buffer, and the result
  // is UTC as the trailing Z states.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string amz_now() { return amz_date(std::time(nullptr)); }

void check_region(const std::string& region) {
  // The emptiness test comes first because front() and back() are undefined on an empty string.
  bool ok = !region.empty() && region.size() <= 63 && region.front() != '-' && region.back() != '-';
  bool digits_only = true;
  for (unsigned char c : region) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    digits_only = digits_only && c >= '0' && c <= '9';
  }
  // "us-east-1" passes, while "12345" fails for being digits only and "-east" for its leading
  // hyphen.
  if (!ok || digits_only)
    throw InvalidRegionError("Provided region_name " + vt::py::repr_str(region) +
                             " doesn't match a supported format.");
}

std::vector<std::string> sign(const std::string& method, const std::string& url,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body, const std::string& region, const std::string& service,
                              const Credentials& credentials, const std::string& date_time) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) throw vt::ValueError("Invalid URL for an AWS request: " + url);
  const std::string scheme = lower_ascii(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") throw vt::ValueError("Invalid URL for an AWS request: " + url);
  std::string rest = url.substr(scheme_end + 3);
  // The host ends at the first slash or question mark, so a query directly after the host is also
  // split off.
  const auto path_start = rest.find_first_of("/?");
  std::string host = rest.substr(0, path_start);
  std::string path = path_start == std::string::npos ? "/" : rest.substr(path_start);
  std::string query;
  if (auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  if (path.empty()) path = "/";
  // Default ports are left out of Host, as HTTP clients send it.
  if ((scheme == "https" && host.size() > 4 && host.ends_with(":443")) ||
      (scheme == "http" && host.size() > 3 && host.ends_with(":80")))
    host = host.substr(0, host.rfind(':'));

  // Canonical URI: each segment encoded (twice, for services other than S3).
  std::string canonical_uri;
  {
    std::string seg;
    std::stringstream ss(path);
    std::vector<std::string> parts;
    std::size_t pos = 0;
    // Running while pos equals the size keeps a trailing empty segment: "/" splits into two empty
    // parts, which join back to "/".
    while (pos <= path.size()) {
      auto next = path.find('/', pos);
      if (next == std::string::npos) next = path.size();
      parts.push_back(path.substr(pos, next - pos));
      pos = next + 1;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) canonical_uri.push_back('/');
      // Decoding first makes raw and already escaped paths sign alike: both "a b" and "a%20b" end
      // as "a%2520b".
      canonical_uri += uri_encode(uri_encode(url_decode(parts[i]), false), false);
    }
    if (canonical_uri.empty()) canonical_uri = "/";
  }
  std::vector<std::pair<std::string, std::string>> qs;
  for (std::size_t pos = 0; !query.empty() && pos <= query.size();) {
    auto amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string kv = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (kv.empty()) continue;
    auto eq = kv.find('=');
    // A parameter without an equals sign still gets one in the canonical query, so "a" is signed
    // as "a=".
    qs.push_back({uri_encode(url_decode(kv.substr(0, eq)), false),
                  eq == std::string::npos ? "" : uri_encode(url_decode(kv.substr(eq + 1)), false)});
  }
  // Sorting follows the encoding because the canonical order is that of the encoded names, then of
  // the encoded values.
  std::sort(qs.begin(), qs.end());
  std::string canonical_query;
  for (const auto& [k, v] : qs) canonical_query += (canonical_query.empty() ? "" : "&") + k + "=" + v;

  // The map's ordering by lower-case name gives the header block and the list of signed names the
  // same sorted order, which the signature requires.
  std::map<std::string, std::string> signed_map;
  for (const auto& [k, v] : headers) {
    vt::http::check_header_value(k, "header name");
    vt::http::check_header_value(v, "header value");
    signed_map[lower_ascii(trim(k))] = trim(v);
  }
  // Set after the caller's headers, so these entries replace any of the same name and the values
  // signed match the ones returned below.
  signed_map["host"] = host;
  signed_map["x-amz-date"] = date_time;
  if (!credentials.session_token.empty()) signed_map["x-amz-security-token"] = credentials.session_token;
  std::string canonical_headers, signed_headers;
  for (const auto& [k, v] : signed_map) {
    canonical_headers += k + ":" + v + "\n";
    signed_headers += (signed_headers.empty() ? "" : ";") + k;
  }
  // Each canonical header already ends in a newline, so the one added after the block produces the
  // blank line the format demands.
  const std::string canonical_request = method + "\n" + canonical_uri + "\n" + canonical_query + "\n" +
                                        canonical_headers + "\n" + signed_headers + "\n" +
                                        vt::digest::sha256_hex(body);
  // The first eight characters are the date, "20261217" from "20261217T181932Z", so the timestamp
  // must have the form amz_date produces.
  const std::string day = date_time.substr(0, 8);
  const std::string scope = day + "/" + region + "/" + service + "/aws4_request";
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + date_time + "\n" + scope + "\n" +
                              vt::digest::sha256_hex(canonical_request);
  // Each HMAC result keys the next one, in the fixed order day, region, service, terminator. These
  // must equal the parts of the scope, or the service derives another key.
  std::string key = hmac("AWS4" + credentials.secret_access_key, day);
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, "aws4_request");
  const auto sig = vt::digest::hmac_sha256(key, to_sign);
  const std::string signature = vt::digest::to_hex(sig);

  // The request must carry these values unchanged, since they were signed. The caller's own
  // headers are signed but not returned, so the caller still has to send them.
  std::vector<std::string> out{"Host: " + host, "X-Amz-Date: " + date_time};
  if (!credentials.session_token.empty()) out.push_back("X-Amz-Security-Token: " + credentials.session_token);
  out.push_back("Authorization: AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope +
                ", SignedHeaders=" + signed_headers + ", Signature=" + signature);
  return out;
}

}  // namespace vt::aws
