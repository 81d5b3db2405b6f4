// One HTTP exchange over libcurl, for the Azure clients and the token
// requests: method, URL, headers and body in; status, headers and body out.
// Transport failures raise vt::TimeoutError or vt::OSError (a reply over the
// ceiling as HttpReplyTooLarge); a body is kept in memory within the ceiling
// and one piece of the transfer; a header holding CR, LF or NUL, or a time-out that is not
// finite and sane, raises vt::ValueError before anything is sent; an HTTP
// error status is the caller's to judge.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vt/errors.hpp"
#include "vt/http.hpp"

namespace vt::ai {

// Transport failures a caller may tell apart. All derive from the errors
// send() always raised, so older callers catch them unchanged.
class VT_API HttpConnectionError : public vt::OSError { public: using vt::OSError::OSError; };
class VT_API HttpTimeoutError : public vt::TimeoutError {
 public:
  HttpTimeoutError(const std::string& what, bool connect) : vt::TimeoutError(what), connect_(connect) {}
  bool connect() const { return connect_; }  // no connection was opened in time
 private:
  bool connect_;
};
class VT_API HttpInvalidUrl : public vt::OSError { public: using vt::OSError::OSError; };
class VT_API HttpRedirectRefused : public vt::OSError { public: using vt::OSError::OSError; };
class VT_API HttpTooManyRedirects : public vt::OSError { public: using vt::OSError::OSError; };
// The reply body passed the ceiling (vt::http::max_reply_bytes); the message names it.
class VT_API HttpReplyTooLarge : public vt::OSError { public: using vt::OSError::OSError; };

// A libcurl share handle: connections, DNS answers and TLS sessions kept
// across requests, so a keep-alive connection is reused. Thread-safe.
class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;
  void* share() const { return share_; }  // the CURLSH*

  // An idle transfer handle of this session (CURL* and its CURLM*), made
  // when none is idle; reusing one saves the setup of a transfer and its
  // wait set on every call. Given back reset, or freed past a few idle ones.
  struct Handle {
    void* easy = nullptr;
    void* multi = nullptr;
  };
  Handle take_handle();
  void give_back(Handle handle);

 private:
  struct Locks;
  void* share_;
  std::unique_ptr<Locks> locks_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  double timeout_s = 60.0;
  // Below: for the instrumented layer; the defaults keep send() as it was.
  double connect_timeout_s = 0.0;               // 0: min(timeout_s, 30)
  // > 0: once connected, the exchange fails with HttpTimeoutError (not a
  // connect one) when this many seconds pass between two bytes either way,
  // the wait for the reply's first byte included; timeout_s stays the cap on
  // the whole exchange.
  double read_inactivity_s = 0.0;
  std::shared_ptr<HttpSession> session;         // null: a fresh connection per call
  std::optional<std::pair<std::string, std::string>> basic_auth;
  // Follow redirects that stay on the same host (at most 30); one to another
  // host, or from https down to http, raises HttpRedirectRefused.
  bool follow_same_host_redirects = false;
  // Asked about every 100 ms while the exchange waits (unset: the host's
  // vt::poll_interrupt); it throws to stop the exchange (a signal, a
  // cancellation), and send() rethrows that error.
  std::function<void()> check_interrupt;
  // Settings read ahead by a caller that will not hold the GIL while the
  // exchange runs; unset, send() reads them itself.
  std::optional<std::string> ca_bundle;         // "" for the system's CAs
  std::optional<std::size_t> max_reply_bytes;
};

// The CA bundle setting: REQUESTS_CA_BUNDLE, else CURL_CA_BUNDLE; "" when unset.
std::string ca_bundle_setting();

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased; the last value wins
  std::string body;
  std::vector<std::pair<std::string, std::string>> header_list;  // as received, in order
  std::string reason;
  std::string url;  // of the final hop
  // The credential values the request carried (filled by the instrumented
  // layer): error excerpts made from this reply leave them out.
  std::vector<std::string> sent_credentials;
};

// What libcurl measured of one exchange (all hops), in seconds; a phase that
// did not happen is absent.
struct HttpTimings {
  std::optional<double> connect;  // TCP connect, name resolution included
  std::optional<double> tls;      // TLS set-up after the TCP connect
  double ttfb = 0.0;              // from the start to the final reply's first byte
  bool opened_connection = false; // any hop opened a new connection
};

HttpResponse send(const HttpRequest& request);
// As send(), filling `timings` also when it raises.
HttpResponse send(const HttpRequest& request, HttpTimings& timings);

// Percent-encoding of one query or form value (RFC 3986 unreserved kept).
std::string url_escape(std::string_view s);
// application/x-www-form-urlencoded body of the pairs, in order.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);
using vt::http::error_excerpt;
using vt::http::scrub;

}  // namespace vt::ai
