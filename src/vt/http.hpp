// Limits and checks every libcurl transfer of the library shares: only HTTP
// and HTTPS, no redirects, a finite time-out, a ceiling on the reply body,
// header values free of CR, LF and NUL, and error texts from a peer scrubbed
// of secrets before they are cut to length.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vt::http {

// The longest time-out a caller may ask for, in seconds.
inline constexpr double kMaxTimeoutSeconds = 86400.0;
// Reply ceiling when VT_HTTP_MAX_REPLY_BYTES is unset.
inline constexpr std::size_t kDefaultMaxReplyBytes = 64u * 1024u * 1024u;

// The ceiling on a reply body in bytes: the setting VT_HTTP_MAX_REPLY_BYTES
// (a positive integer), else kDefaultMaxReplyBytes. A malformed setting
// raises vt::ValueError naming it.
std::size_t max_reply_bytes();

// `seconds` when finite, above zero and at most kMaxTimeoutSeconds;
// vt::ValueError naming `what` otherwise.
double checked_timeout(double seconds, std::string_view what = "timeout");

// vt::ValueError naming `what` (never quoting the value, which may be a key)
// when `value` holds CR, LF or NUL and so could end a header early.
void check_header_value(std::string_view value, std::string_view what);

// `text` with every occurrence of each non-empty secret replaced by "***".
std::string scrub(std::string text, const std::vector<std::string>& secrets);

// A peer's error text fit for a message: secrets scrubbed first, then
// malformed UTF-8 and lone surrogates replaced by U+FFFD, then cut to at
// most `max_bytes` without splitting a character.
std::string error_excerpt(std::string_view text, const std::vector<std::string>& secrets,
                          std::size_t max_bytes = 300);

// Counts reply bytes against a ceiling; the write callback asks take() and
// stops the transfer when it answers false.
class ReplyLimit {
 public:
  explicit ReplyLimit(std::size_t max_bytes = max_reply_bytes()) : max_(max_bytes) {}
  bool take(std::size_t n) {
    if (n > max_ - used_) {
      exceeded_ = true;
      return false;
    }
    used_ += n;
    return true;
  }
  bool exceeded() const { return exceeded_; }
  std::size_t max_bytes() const { return max_; }
  // The message of the failure when the ceiling stopped a transfer.
  std::string message() const;

 private:
  std::size_t max_;
  std::size_t used_ = 0;
  bool exceeded_ = false;
};

// Appends one piece of a reply body that the caller has counted against the
// ceiling `max_bytes`, so that memory stays within the ceiling and one
// piece: a `declared` length (Content-Length; negative when unknown) within
// the ceiling is reserved whole; otherwise the buffer doubles up to half the
// ceiling and then takes the ceiling itself, so a growth's copy never holds
// more than the ceiling's worth of old and new buffer together.
void append_reply_piece(std::string& body, std::string_view piece, std::size_t max_bytes,
                        long long declared = -1);

// Protocols HTTP and HTTPS only (redirects too, though none are followed),
// the total and connect time-outs of `timeout_s` (checked), no signals, and
// a declared reply size above the ceiling refused before the body comes.
void limit_transfer(CURL* handle, double timeout_s, const ReplyLimit& limit);

// True when `rc` is the result of a transfer the reply ceiling stopped.
bool stopped_by_limit(CURLcode rc, const ReplyLimit& limit);

// Whether `host` (as a URL carries it; IPv6 in brackets or not) is this
// machine's loopback and nothing else: an IPv4 address in 127.0.0.0/8
// written as four decimal octets, the IPv6 address ::1, or the name
// "localhost" itself. Names that go to DNS never count (127.999.999.999,
// app.localhost).
bool is_loopback_host(std::string_view host);

// The one rule for every outbound call that carries a stored credential:
// an https URL, or an http URL whose host is loopback. Anything else, a URL
// libcurl cannot parse included, is refused before anything is sent. The
// rule holds for proxies too, because every transfer handle is set up by
// route_transfer: a plain-http call to loopback never goes through a proxy,
// and over https a proxy carries only a TLS tunnel.
bool may_carry_credentials(std::string_view url);

// How a transfer to `url` may reach its host; every libcurl handle of the
// library is set up with it. A URL without a scheme is judged as libcurl
// sends it (plain http for most hosts). libcurl reads the proxy variables (http_proxy,
// https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, no_proxy, NO_PROXY) on
// its own; this decides where that reading may stand. A plain-http URL to
// loopback, the only plain-http one a credential may take, never goes
// through a proxy: the proxy would read the credential in the clear. Any
// other URL keeps the environment's proxy: over https the proxy sees a
// CONNECT tunnel only, and the request's own headers are never sent to it;
// over plain http to another host no stored credential may go at all.
void route_transfer(CURL* handle, std::string_view url);

}  // namespace vt::http
