/*
 * Sends an external HTTP request, times it, classifies the result and reports each attempt through
 * MeterHooks. instrumented_request first collects the credentials the request carries, then sends
 * it on the caller's session or on one shared per system. An attempt that throws is reported and,
 * if the caller allows it, the method is idempotent and the error is a timeout or connection
 * failure, sent once more after a short random delay. A response of whatever status ends the loop.
 * The collected credentials go along with the reports and the response.
 */
#include "core/observability/outbound_call_meter.hpp"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <curl/curl.h>

#include "core/observability/redaction.hpp"
#include "vt/base64.hpp"
#include "vt/json.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::obs {

const std::vector<std::string>& default_request_id_headers() {
  static const std::vector<std::string> names{"x-request-id", "x-amzn-requestid", "x-amz-request-id", "x-ms-request-id",
                                              "x-correlation-id"};
  return names;
}

// Each byte is one Latin-1 character, so the result is valid UTF-8 for whatever bytes come in:
// 0xE9 becomes 0xC3 0xA9. The loop variable is unsigned so that bytes from 0x80 up do not turn
// negative.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) vt::text::append_utf8(out, c);
  return out;
}

// Compares upper-case spellings only; instrumented_request upper-cases the method before asking.
bool is_idempotent(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// The specific codes are tested before the general range, which contains them: 429 is Throttled,
// 403 AuthFailure, 404 and 503 Error. Anything below 400, redirects included, counts as Success.
CallOutcome classify_status(long status) {
  if (status == 429) return CallOutcome::Throttled;
  if (status == 401 || status == 403) return CallOutcome::AuthFailure;
  if (status >= 400) return CallOutcome::Error;
  return CallOutcome::Success;
}

CallOutcome classify_exception(const std::exception& error) {
  return dynamic_cast<const vt::TimeoutError*>(&error) ? CallOutcome::Timeout : CallOutcome::Error;
}

// Narrower than the outcome: an exception of another type is still reported as an Error but is not
// sent again.
bool is_retryable(const std::exception& error) {
  return dynamic_cast<const vt::ai::HttpTimeoutError*>(&error) ||
         dynamic_cast<const vt::ai::HttpConnectionError*>(&error);
}

// The order of names sets the priority, not the order of the headers in the response. A name that
// is absent or has an empty value falls through to the next one.
std::optional<std::string> harvest_request_id(const vt::ai::HttpResponse& response,
                                              const std::vector<std::string>& names) {
  // Names compare in any letter case (as std::tolower would fold them).
  const auto same_name = [](std::string_view a, std::string_view b) {
    // Equal length is what lets the loop index both strings with one counter.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  };
  for (const auto& name : names) {
    // Repeated headers read as one value joined by ", ", as the client's map gives them.
    std::string value;
    bool found = false;
    for (const auto& [n, v] : response.header_list) {
      if (!same_name(n, name)) continue;
      value = found ? value + ", " + v : v;
      found = true;
    }
    // Converted to UTF-8 before cutting, so the limit counts characters and the cut cannot split
    // one.
    if (found && !value.empty())
      return vt::text::cp_slice(latin1_to_utf8(value), 0, static_cast<std::ptrdiff_t>(kRequestIdMaxChars));
  }
  return std::nullopt;
}

// Milliseconds with one decimal: 0.01234 seconds gives 12.3.
double duration_ms(double seconds) { return vt::py::round_half_even(seconds * 1000.0, 1); }

// Monotonic, so a change of the wall clock cannot distort a duration. Only the difference between
// two readings has a meaning.
double perf_counter() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Creates the session of a system on first use and returns the same one afterwards, so calls to
// that system share it. The lock covers only the lookup and creation, not the use of the session.
std::shared_ptr<vt::ai::HttpSession> session_for(DependencySystem system) {
  static std::mutex* lock = new std::mutex();
  // Never freed: connections of the sessions may be in use at process exit.
  static auto* sessions = new std::map<DependencySystem, std::shared_ptr<vt::ai::HttpSession>>();
  std::lock_guard guard(*lock);
  auto& slot = (*sessions)[system];
  // The deleter does nothing, so the session is not destroyed even when the last shared_ptr to it
  // goes away.
  if (!slot) slot = std::shared_ptr<vt::ai::HttpSession>(new vt::ai::HttpSession(), [](vt::ai::HttpSession*) {});
  return slot;
}

void MeterHooks::sleep(double seconds) {
  // In slices, so an interruption is noticed during the retry delay too.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // The time left is worked out again on each turn, so a late wake-up does not add up. A delay of
  // 0.25 s sleeps about 100, 100 and 50 ms with an interrupt check before each; zero or less
  // returns at once without a check.
  for (Clock::time_point now = Clock::now(); now < until; now = Clock::now()) {
    check_interrupt();
    Clock::duration left = until - now;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(100)));
  }
}

namespace {

double retry_delay() {
  // One generator per thread, each seeded on its own, so no lock is needed and threads do not
  // share a sequence.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(kRetryDelayMin, kRetryDelayMax)(rng);
}

// Adds nothing for a reused connection, which had no connect or TLS step in this attempt; zeros
// would pull the phase figures down. A phase without a measurement is left out too.
void add_connect_phases(const vt::ai::HttpTimings& t, Phases& phases) {
  if (!t.opened_connection) return;
  if (t.connect) phases.emplace_back(CallPhase::Connect, *t.connect);
  if (t.tls) phases.emplace_back(CallPhase::Tls, *t.tls);
}

}  // namespace

namespace {

// Decodes '+' to a space and %XX to its byte: "a%2Bb+c" becomes "a+b c". A '%' without two hex
// digits after it is kept as it stands, which also keeps stoi from being given text it would throw
// on.
std::string form_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Drops empty values and duplicates. An empty string occurs in every text, so it would be useless
// as something to search for. The search is linear, which suits the few values a request carries.
void add_value(std::vector<std::string>& out, std::string v) {
  if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
}

// Secret-named pairs of a query string or form body.
void form_values(std::string_view text, std::vector<std::string>& out) {
  std::size_t start = 0;
  // The last pair has no '&' after it: end becomes the text size and start then passes it, which
  // ends the loop. Pairs without '=' are skipped.
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = text.substr(start, end - start);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && is_secret_name(form_decoded(pair.substr(0, eq)))) {
      // Kept in both spellings, as sent and decoded, because either may turn up in a later text:
      // p%2B1 adds "p%2B1" and "p+1". Without escapes the two are equal and the second is dropped.
      add_value(out, std::string(pair.substr(eq + 1)));
      add_value(out, form_decoded(pair.substr(eq + 1)));
    }
    start = end + 1;
  }
}

// The secret flag is passed down, so everything below a secret-named member counts, whatever the
// inner names are. Strings are added as they are and numbers in their JSON text; booleans and null
// are ignored.
void json_values(const vt::json::Value& v, bool secret, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) json_values(it.value(), secret || is_secret_name(it.key()), out);
  } else if (v.is_array()) {
    for (const auto& item : v) json_values(item, secret, out);
  } else if (secret && v.is_string()) {
    add_value(out, v.get<std::string>());
  } else if (secret && v.is_number()) {
    add_value(out, v.dump());
  }
}

}  // namespace

// Gathers the credential strings found in the basic auth pair, headers, URL and body, in the forms
// in which they may appear elsewhere. Input that fails to parse adds nothing and raises nothing
// from the parse steps, so a malformed body does not stop the call.
std::vector<std::string> credential_values(const vt::ai::HttpRequest& request) {
  std::vector<std::string> out;
  if (request.basic_auth) {
    add_value(out, request.basic_auth->second);
    // The encoded pair is the form that travels in the Authorization header, so it is listed
    // beside the plain password.
    add_value(out, vt::base64::encode(request.basic_auth->first + ":" + request.basic_auth->second));
  }
  for (const auto& line : request.headers) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || !is_secret_name(line.substr(0, colon))) continue;
    std::string value = line.substr(colon + 1);
    // Strips the blanks after the colon. A value of blanks only becomes empty, since erase up to
    // npos removes it all, and add_value then drops it.
    value.erase(0, value.find_first_not_of(" \t"));
    add_value(out, value);
    const auto space = value.find(' ');
    if (space == std::string::npos) continue;
    // Splits a scheme from its credential. For a secret-named header with the value "Basic dTpw"
    // this adds the whole value, then "dTpw", then "p", the part after the colon of the decoded
    // "u:p".
    const std::string scheme = value.substr(0, space), credential = value.substr(space + 1);
    add_value(out, credential);
    if (scheme == "Basic" || scheme == "basic") {
      try {
        const std::string pair = vt::base64::decode(credential);
        if (const auto c = pair.find(':'); c != std::string::npos) add_value(out, pair.substr(c + 1));
      } catch (const std::exception&) {
      }
    }
  }
  // A password needs an '@' and a query a '?': a URL with neither is not parsed.
  CURLU* u = request.url.find_first_of("@?") == std::string::npos ? nullptr : curl_url();
  // A null handle, from the test above or a failed curl_url(), skips the parse. Strings from
  // curl_url_get belong to the caller and are released with curl_free once copied into out.
  if (u && curl_url_set(u, CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    // With flags 0 the part comes back still percent-encoded, so the decoded form is added
    // separately.
    if (curl_url_get(u, CURLUPART_PASSWORD, &part, 0) == CURLUE_OK) {
      add_value(out, part);
      add_value(out, form_decoded(part));
      curl_free(part);
    }
    part = nullptr;
    if (curl_url_get(u, CURLUPART_QUERY, &part, 0) == CURLUE_OK) {
      form_values(part, out);
      curl_free(part);
    }
  }
  if (u) curl_url_cleanup(u);
  // Credentials travel in small bodies (logins, token requests); a large
  // JSON upload (bulk indexing) is not parsed again for them.
  constexpr std::size_t kMaxParsedBody = 1u << 20;
  // The first character that is not blank decides between JSON and form data; the content type is
  // not consulted. The size limit applies to the JSON branch only.
  const auto first = request.body.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && (request.body[first] == '{' || request.body[first] == '[')) {
    if (request.body.size() > kMaxParsedBody) return out;
    try {
      json_values(vt::json::loads(request.body), false, out);
    } catch (const std::exception&) {
    }
  } else if (first != std::string::npos) {
    form_values(request.body, out);
  }
  return out;
}

// Takes call by value because it changes the request. Throws the last attempt's error when no
// response arrives; an error status is a normal result.
MeterResult instrumented_request(MeterCall call, MeterHooks& hooks) {
  auto& req = call.request;
  // Collected once, before the loop, since both attempts send the same credentials. The reports
  // point at this vector, so it has to outlive every emit.
  const std::vector<std::string> sent = credential_values(req);
  std::transform(req.method.begin(), req.method.end(), req.method.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  req.session = call.session ? call.session : session_for(call.system);
  // Lets the transfer poll for a stop request. The lambda holds a reference to hooks, so hooks
  // must outlive the request.
  if (hooks.interruptible()) req.check_interrupt = [&hooks] { hooks.check_interrupt(); };
  const bool may_retry = call.retry_idempotent && is_idempotent(req.method);
  const int attempts = may_retry ? 2 : 1;
  for (int n = 0; n < attempts; ++n) {
    const bool retried = n > 0;
    vt::ai::HttpTimings timings;
    Phases phases;
    // Taken inside the loop, so a duration covers one attempt and not the failed one before it or
    // the delay between them.
    const double started = perf_counter();
    std::shared_ptr<vt::ai::HttpResponse> response;
    double total = 0.0;
    try {
      response = std::make_shared<vt::ai::HttpResponse>(vt::ai::send(req, timings));
      response->sent_credentials = sent;
      // Capped at the time elapsed here, so the first-byte phase cannot exceed the total read just
      // after it.
      phases.emplace_back(CallPhase::Ttfb, std::min(timings.ttfb, perf_counter() - started));
      total = perf_counter() - started;
    } catch (const Interrupted&) {
      throw;  // the caller's stop request: no report, no retry
    } catch (const std::exception& e) {
      total = perf_counter() - started;
      const CallOutcome outcome = classify_exception(e);
      phases.emplace_back(CallPhase::Total, total);
      add_connect_phases(timings, phases);
      // Failed attempts are emitted whether or not a retry follows. The pointer to e is valid only
      // while this handler runs, so hooks must not keep it.
      hooks.emit(Attempt{call.system, call.operation, outcome, total, phases, retried, std::nullopt, &e, nullptr, &sent});
      if (may_retry && n + 1 < attempts && is_retryable(e)) {
        hooks.sleep(retry_delay());
        continue;
      }
      throw;
    }
    phases.emplace_back(CallPhase::Total, total);
    add_connect_phases(timings, phases);
    MeterResult result;
    result.connection_reused = !timings.opened_connection;
    // Runs outside the try block, so an exception from a hook is not mistaken for a failed send
    // and retried. An empty answer leaves the decision to the status code.
    auto refined = hooks.classify(response);
    result.outcome = refined ? *refined : classify_status(response->status);
    result.remote_request_id = harvest_request_id(*response, call.request_id_headers);
    // Hooks that report the returned attempt themselves are skipped here, which avoids counting it
    // twice; failed attempts above are emitted regardless.
    if (!hooks.reports_returned_attempt())
      hooks.emit(Attempt{call.system, call.operation, result.outcome, total, phases, retried, response->status,
                         nullptr, response, &sent});
    result.duration_seconds = total;
    // Moved only after the emit above, which still needs response and phases.
    result.response = std::move(response);
    result.phases = std::move(phases);
    result.retried = retried;
    return result;
  }
  throw vt::RuntimeError("unreachable");  // every attempt returns or throws
}

}  // namespace vt::obs
