// The instrumented external request: one logical HTTP call over the shared
// per-system session, timed by phase, classified, retried once when that is
// safe (idempotent method, transport failure), every attempt reported to the
// hooks. HTTP error statuses are results; transport failures are reported
// and then rethrown unchanged.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ai/http_client.hpp"
#include "core/observability/metrics.hpp"

namespace vt::obs {

inline constexpr double kDefaultTimeoutSeconds = 30.0;
inline constexpr std::size_t kRequestIdMaxChars = 128;
inline constexpr double kRetryDelayMin = 0.2, kRetryDelayMax = 0.6;
const std::vector<std::string>& default_request_id_headers();
bool is_idempotent(std::string_view method_upper);
// Header bytes as the client reads them (ISO-8859-1), as UTF-8.
std::string latin1_to_utf8(std::string_view s);  // GET, HEAD, OPTIONS

using Phases = std::vector<std::pair<CallPhase, double>>;  // in the order recorded

CallOutcome classify_status(long status);
CallOutcome classify_exception(const std::exception& error);  // a time-out, else ERROR
bool is_retryable(const std::exception& error);               // a time-out or connection failure
// The first named header with a non-empty value, cut to 128 code points.
std::optional<std::string> harvest_request_id(const vt::ai::HttpResponse& response,
                                              const std::vector<std::string>& names);
// Seconds as milliseconds rounded to one decimal, ties to even (Python's round).
double duration_ms(double seconds);
// Seconds on the monotonic clock time.perf_counter() reads.
double perf_counter();

// The shared session of a system, made on first use; lives for the process.
std::shared_ptr<vt::ai::HttpSession> session_for(DependencySystem system);

struct Attempt {
  DependencySystem system;
  const std::string& operation;
  CallOutcome outcome;
  double duration_seconds;
  const Phases& phases;
  bool retried;
  std::optional<long> status_code;
  const std::exception* error;                     // the transport failure, or null
  std::shared_ptr<vt::ai::HttpResponse> response;  // the reply, or null
  const std::vector<std::string>* sent_credentials = nullptr;  // what the request carried
};

// The credential values a request carries, for removal from what the peer
// says back: the basic-auth password (and its base64 pair), the values of
// secret-named headers (and the credential after an authorisation scheme),
// of secret-named query and form parameters and JSON members (in bodies up
// to 1 MiB), and a password in the URL.
std::vector<std::string> credential_values(const vt::ai::HttpRequest& request);

// Thrown by MeterHooks::check_interrupt to stop a call: it passes through
// the attempt unreported and unretried, carrying the caller's own error.
struct Interrupted : std::exception {
  explicit Interrupted(std::exception_ptr e) : error(std::move(e)) {}
  const char* what() const noexcept override { return "interrupted"; }
  std::exception_ptr error;
};

class MeterHooks {
 public:
  virtual ~MeterHooks() = default;
  // Called about every 100 ms while a call waits; throws Interrupted to stop it.
  virtual void check_interrupt() {}
  // Whether check_interrupt can stop anything; the wait is polled only then.
  virtual bool interruptible() const { return false; }
  // The caller's refinement of the status taxonomy; nullopt keeps it.
  virtual std::optional<CallOutcome> classify(const std::shared_ptr<vt::ai::HttpResponse>&) { return std::nullopt; }
  virtual void emit(const Attempt& attempt) = 0;
  // True: the attempt that returns a result is not passed to emit(); the
  // caller reports it from the MeterResult (a binding does so once it holds
  // the GIL again, saving a hand-off).
  virtual bool reports_returned_attempt() const { return false; }
  virtual void sleep(double seconds);
};

struct MeterCall {
  DependencySystem system = DependencySystem::GenericRest;
  std::string operation;
  vt::ai::HttpRequest request;  // method upper-cased by the call
  bool retry_idempotent = true;
  std::vector<std::string> request_id_headers = default_request_id_headers();
  std::shared_ptr<vt::ai::HttpSession> session;  // null: the system's shared session
};

struct MeterResult {
  CallOutcome outcome = CallOutcome::Success;
  double duration_seconds = 0.0;
  std::shared_ptr<vt::ai::HttpResponse> response;
  Phases phases;
  bool connection_reused = false;
  std::optional<std::string> remote_request_id;
  bool retried = false;
};

MeterResult instrumented_request(MeterCall call, MeterHooks& hooks);

}  // namespace vt::obs
