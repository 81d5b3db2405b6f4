// core.integrations.spanlo: the governed external-call boundary. Records,
// the broker's fail-closed authorization (in C++), and its execution with
// the caller's transport, credential resolver, audit sink and step sink.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/enums.hpp"
#include "bind/exceptions.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "bind/annotated.hpp"
#include "core/integrations/spanlo.hpp"
#include "vt/pyrepr.hpp"

namespace py = pybind11;
namespace sp = vt::spanlo;
using namespace pybind11::literals;

namespace {

// Puts governed outbound calls through one fixed sequence and exposes it to Python. The records
// keep Python objects; for a decision their fields are copied into plain C++ views, on which
// sp::authorize rules. Broker's execute then adds the case header to a copy of the request,
// resolves the credential, calls the transport, passes the result to the audit sink and reports
// the step last; an exception on the way ends the sequence there. record_step and _emit reach the
// same step report without the rest. Request conversion and the clock read the State behind g, so
// module initialization must set it first.
struct Policy {
  py::object name, allowed_hosts, tls_required, timeout_seconds, max_retries, data_classification,
      consequential_requires_approval, idempotency_required_for_writes, enabled;
};
// Both ids go into the step event, and case_id is also the value of the case header. A request
// whose process is None gets neither a header nor an event.
struct Process {
  py::object case_id, activity_id;
};
// The constructor turns approval_ids into a tuple and passes classification through the enum
// conversion, but it keeps a given metadata dict by reference. Code that wants to change metadata
// must therefore copy it first, as with_case_header does.
struct Request {
  py::object destination, classification, method, url, credential_ref, approval_ids, idempotency_key, process, metadata;
};
// evidence_id is whatever the audit sink returned, and None when no sink is wired. status_code may
// be None too, for a call that ended without a response.
struct Result {
  py::object destination, classification, ok, status_code, outcome, evidence_id;
};

// Python objects looked up once at import and reused by each call: the enum bridge, the logger and
// the pieces utc_now needs.
struct State {
  vt::bind::StrEnum<sp::CallClassification> classes;
  py::object logger, datetime_now, utc;
};
// Null until module initialization assigns it, and dereferenced without a check. Nothing here
// deletes it, so its Python references are not dropped by a static destructor after the
// interpreter has shut down.
State* g = nullptr;

// Text passes straight to the UTF-8 conversion; another object goes through str() first, so 7
// gives "7" and None gives "None". Callers for which None means "absent" must test for it
// beforehand, as request_view does for the idempotency key.
std::string text(py::handle v) {
  return vt::bind::utf8_lossy(PyUnicode_Check(v.ptr()) ? py::reinterpret_borrow<py::object>(v) : py::str(v));
}
// PyObject_IsTrue returns -1 with a Python error set when the object's own truth test fails.
// Throwing here passes that error on, so that a failed test is never read as a yes or a no.
bool truth(py::handle v) {
  int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Copies the policy's fields by attribute name, so later steps need no Python access. A host entry
// that is not text is left out instead of being turned into text: {"a.example", 5} yields just
// "a.example". The flags are reduced to bool here because the record stores them as they were
// given.
sp::PolicyView policy_view(py::handle obj) {
  sp::PolicyView p;
  p.name = text(obj.attr("name"));
  for (auto h : obj.attr("allowed_hosts"))
    if (PyUnicode_Check(h.ptr())) p.allowed_hosts.push_back(vt::bind::utf8_lossy(h));
  p.tls_required = truth(obj.attr("tls_required"));
  p.consequential_requires_approval = truth(obj.attr("consequential_requires_approval"));
  p.idempotency_required_for_writes = truth(obj.attr("idempotency_required_for_writes"));
  p.enabled = truth(obj.attr("enabled"));
  return p;
}

// Flattens the top level only. {"note": "x", 7: [1]} becomes ("note", "x") and ("7", no value):
// keys are always turned into text, while a value that is not text leaves just its key. None gives
// an empty list. Turning a key into text can run Python code, which could change the dict during a
// direct iteration; hence the list taken up front.
std::vector<std::pair<std::string, std::optional<std::string>>> metadata_view(py::handle metadata) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  if (metadata.is_none()) return out;
  py::list items(metadata.attr("items")());  // a snapshot: no scan by reference
  for (auto kv : items) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
    std::optional<std::string> value;
    if (PyUnicode_Check(py::object(t[1]).ptr())) value = vt::bind::utf8_lossy(t[1]);
    out.emplace_back(text(t[0]), std::move(value));
  }
  return out;
}

// Keeps "absent" apart from "empty": a process or idempotency key of None leaves the optional
// unset, while an empty key is passed on as an empty string. Approval ids shrink to a single flag,
// so the authorization learns whether there are some, not which; an empty tuple gives false.
sp::RequestView request_view(py::handle obj) {
  sp::RequestView r;
  r.classification = g->classes.from_py(obj.attr("classification"));
  r.url = text(obj.attr("url"));
  py::object process = obj.attr("process");
  if (!process.is_none()) r.process = std::make_pair(text(process.attr("case_id")), text(process.attr("activity_id")));
  r.has_approval_ids = truth(obj.attr("approval_ids"));
  py::object key = obj.attr("idempotency_key");
  if (!key.is_none()) r.idempotency_key = text(key);
  r.metadata = metadata_view(obj.attr("metadata"));
  return r;
}

// Shared by the broker's authorize and execute, so both apply the same checks. It returns nothing
// on success and throws on refusal; a caller goes on only if it returns.
void authorize(py::handle request, py::handle policy) {
  // A switched-off destination is refused before its URL is read.
  if (!truth(policy.attr("enabled")))
    throw sp::SpanloGovernanceViolation("destination " + text(policy.attr("name")) + " is disabled by operator policy");
  sp::authorize(request_view(request), policy_view(policy));
}

// Copies each level it writes to: metadata, then request_kwargs, then headers. The caller's
// request and its nested dicts thus stay unchanged, and the same request can be used again. A
// level that is missing, None or empty starts as a new dict. With metadata {"operation": "sync"}
// and case id "C1", the result keeps "operation" and gains request_kwargs {"headers":
// {"X-VT-Case-Id": "C1"}}. A value already stored under that exact header key is overwritten.
// Without a process the same object comes back, not a copy.
py::object with_case_header(py::object request) {
  py::object process = request.attr("process");
  if (process.is_none()) return request;
  auto fresh_copy = [](py::handle m) {
    if (m.is_none() || !truth(m)) return py::dict();
    auto copy =
        py::reinterpret_steal<py::dict>(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), m.ptr()));
    if (!copy) throw py::error_already_set();
    return copy;
  };
  py::dict metadata = fresh_copy(request.attr("metadata"));
  py::object kwargs_in =
      metadata.contains("request_kwargs") ? py::object(metadata["request_kwargs"]) : py::object(py::none());
  py::dict kwargs = fresh_copy(kwargs_in);
  py::object headers_in = kwargs.contains("headers") ? py::object(kwargs["headers"]) : py::object(py::none());
  py::dict headers = fresh_copy(headers_in);
  headers[sp::kCaseHeader] = process.attr("case_id");
  kwargs["headers"] = headers;
  metadata["request_kwargs"] = kwargs;
  // py::kwargs is a dict to Python, so the new dict's single reference is released and taken over
  // without a copy. Using borrow here instead of steal would leak that reference.
  return vt::bind::replace_record(request,
                                  py::reinterpret_steal<py::kwargs>(py::dict("metadata"_a = metadata).release()));
}

py::object utc_now() { return g->datetime_now(g->utc); }

// Builds one event from the request and the call's result and hands it to the sink. It does
// nothing without a sink or a process, since the event needs the process ids. `started` must be a
// timezone-aware datetime: it is subtracted from an aware UTC time, and Python raises a TypeError
// when the two kinds are mixed.
void emit_step(const py::object& step_sink, py::handle request, py::handle started, py::handle ok,
               py::handle status_code, py::handle outcome, py::handle invoker) {
  py::object process = request.attr("process");
  if (step_sink.is_none() || process.is_none()) return;
  py::object classification = request.attr("classification");
  // Accepts an enum member as well as a plain value, because _emit takes a request of any type.
  py::object cls_value =
      py::hasattr(classification, "value") ? py::object(classification.attr("value")) : py::object(classification);
  py::object elapsed = utc_now() - py::reinterpret_borrow<py::object>(started);
  // A timedelta counts whole microseconds, so three decimals of a millisecond lose nothing;
  // rounding only removes the noise of the float multiplication. 0.012346 s becomes 12.346.
  double ms = vt::py::round_half_even(vt::bind::to_float(elapsed.attr("total_seconds")()) * 1000.0, 3);
  py::dict attributes("ok"_a = ok, "status_code"_a = status_code, "invoker"_a = invoker, "classification"_a = cls_value,
                      "duration_ms"_a = ms);
  py::object shown_outcome = py::reinterpret_borrow<py::object>(outcome);
  // An outcome that is empty or not text is replaced by a word taken from `ok`: None with a true
  // `ok` is shown as "success", "" with a false one as "failed". An outcome such as "timeout" is
  // kept.
  if (!(PyUnicode_Check(outcome.ptr()) && PyUnicode_GetLength(outcome.ptr()) > 0))
    shown_outcome = py::str(truth(ok) ? "success" : "failed");
  py::dict event("case_id"_a = process.attr("case_id"), "activity_id"_a = process.attr("activity_id"),
                 "system_id"_a = request.attr("destination"), "occurred_at"_a = started, "outcome"_a = shown_outcome,
                 "attributes"_a = attributes);
  // Only the sink call is guarded. By now the external call is over, so a failing sink must not
  // turn its result into an error; errors from building the event above still reach the caller.
  try {
    step_sink(event);
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through and can
    // still stop the program.
    if (!e.matches(PyExc_Exception)) throw;
    g->logger.attr("warning")("spanlo step sink failed for destination %s", request.attr("destination"),
                              "exc_info"_a = e.value());
  }
}

// The caller's callables. transport is required; for the other three None means not wired. A
// missing audit or step sink skips that stage, whereas a missing resolver raises as soon as a
// request names a credential.
struct Broker {
  py::object transport, resolver, audit, step;
};

}  // namespace

PYBIND11_MODULE(spanlo, m) {
  vt::bind::install_common(m);
  m.doc() = "The governed external-call boundary: policies, requests, fail-closed authorization and execution.";

  // Comes first because the lines below store into g and build the exported sets from its enum.
  g = new State{vt::bind::StrEnum<sp::CallClassification>::create(m, {.doc = "Kind of an outbound call."})};
  g->logger = py::module_::import("logging").attr("getLogger")("core.integrations.spanlo");
  py::module_ dt = py::module_::import("datetime");
  g->datetime_now = dt.attr("datetime").attr("now");
  g->utc = dt.attr("timezone").attr("utc");
  const auto& classes = g->classes;
  // The Python counterpart of consequential(), which counts everything except Read. A new
  // classification would be consequential there at once, but must be added to this set by hand.
  m.attr("CONSEQUENTIAL") = py::module_::import("builtins")
                                .attr("frozenset")(py::make_tuple(classes.to_py(sp::CallClassification::Write),
                                                                  classes.to_py(sp::CallClassification::Action)));
  m.attr("CASE_HEADER") = sp::kCaseHeader;
  // Meant for a search anywhere in a text: "API_KEY", "api-key" and "apikey" all match, "api key"
  // does not. The C++ check is handed only the metadata and not this object, so the two patterns
  // must be kept in step.
  m.attr("_SECRET_SHAPE") =
      py::module_::import("re").attr("compile")("(?i)(password|secret|token|api[_-]?key|authorization|bearer)");

  static vt::bind::NamedException error(m, "SpanloError", PyExc_RuntimeError, "A Spanlo call cannot proceed.");
  error.translate<sp::SpanloError>();
  // Takes error.type() as its base, so SpanloError must exist first; a Python handler for
  // SpanloError then catches violations as well.
  static vt::bind::NamedException violation(m, "SpanloGovernanceViolation", error.type(),
                                            "The call violates destination, credential or approval policy.");
  violation.translate<sp::SpanloGovernanceViolation>();

  py::object frozenset = py::module_::import("builtins").attr("frozenset");
  py::class_<Policy> policy(m, "DestinationPolicy", "The configured governance of one external destination.");
  // frozenset() accepts any iterable of hosts, drops duplicates and detaches the policy from a
  // list the caller may change later. The other values are stored as passed.
  policy.def(
      py::init([frozenset](vt::bind::As<"str"> name, vt::bind::As<"Iterable[str]"> hosts, vt::bind::As<"bool"> tls, vt::bind::As<"float"> timeout, vt::bind::As<"int"> retries,
                           vt::bind::As<"str"> classification, vt::bind::As<"bool"> approval, vt::bind::As<"bool"> idempotency, vt::bind::As<"bool"> enabled) {
        return Policy{name, frozenset(hosts), tls, timeout, retries, classification, approval, idempotency, enabled};
      }),
      py::arg("name"), py::arg("allowed_hosts"), py::arg("tls_required") = true, py::arg("timeout_seconds") = 30.0,
      py::arg("max_retries") = 1, py::arg("data_classification") = "U",
      py::arg("consequential_requires_approval") = true, py::arg("idempotency_required_for_writes") = true,
      py::arg("enabled") = true);
  vt::bind::def_record(policy, {.frozen = true}, vt::bind::field("name", &Policy::name),
                       vt::bind::field("allowed_hosts", &Policy::allowed_hosts),
                       vt::bind::field("tls_required", &Policy::tls_required),
                       vt::bind::field("timeout_seconds", &Policy::timeout_seconds),
                       vt::bind::field("max_retries", &Policy::max_retries),
                       vt::bind::field("data_classification", &Policy::data_classification),
                       vt::bind::field("consequential_requires_approval", &Policy::consequential_requires_approval),
                       vt::bind::field("idempotency_required_for_writes", &Policy::idempotency_required_for_writes),
                       vt::bind::field("enabled", &Policy::enabled));

  py::class_<Process> process(m, "ProcessContext", "The business-process step a call performs.");
  process.def(py::init([](vt::bind::As<"str"> case_id, vt::bind::As<"str"> activity_id) {
                return Process{case_id, activity_id};
              }),
              py::arg("case_id"), py::arg("activity_id"));
  vt::bind::def_record(process, {.frozen = true}, vt::bind::field("case_id", &Process::case_id),
                       vt::bind::field("activity_id", &Process::activity_id));

  py::class_<Request> request(m, "SpanloRequest",
                              "One governed external call; it carries a credential reference, never a secret.");
  request.def(py::init([](vt::bind::As<"str"> destination, vt::bind::As<"core.integrations.spanlo.CallClassification"> classification, vt::bind::As<"str"> method, vt::bind::As<"str"> url,
                          vt::bind::As<"str | None"> credential_ref, vt::bind::As<"Sequence[str]"> approval_ids, vt::bind::As<"str | None"> idempotency_key,
                          vt::bind::As<"core.integrations.spanlo.ProcessContext | None"> process, vt::bind::As<"dict[str, Any] | None"> metadata) {
                // Converting to the C++ enum and back stores the enum's own Python object, whose
                // `value` execute reads for the audit record. The tuple detaches the approvals
                // from the caller's list. metadata defaults to None, not to a dict, so that each
                // request gets a new dict instead of sharing one default.
                return Request{destination,
                               g->classes.to_py(g->classes.from_py(classification)),
                               method,
                               url,
                               credential_ref,
                               py::tuple(approval_ids),
                               idempotency_key,
                               process,
                               metadata.is_none() ? py::object(py::dict()) : metadata};
              }),
              py::arg("destination"), py::arg("classification"), py::arg("method"), py::arg("url"),
              py::arg("credential_ref") = py::none(), py::arg("approval_ids") = py::tuple(),
              py::arg("idempotency_key") = py::none(), py::arg("process") = py::none(),
              py::arg("metadata") = py::none());
  vt::bind::def_record(
      request, {.frozen = true, .dict_methods = {}}, vt::bind::field("destination", &Request::destination),
      vt::bind::field("classification", &Request::classification), vt::bind::field("method", &Request::method),
      vt::bind::field("url", &Request::url), vt::bind::field("credential_ref", &Request::credential_ref),
      vt::bind::field("approval_ids", &Request::approval_ids),
      vt::bind::field("idempotency_key", &Request::idempotency_key), vt::bind::field("process", &Request::process),
      vt::bind::field("metadata", &Request::metadata));

  py::class_<Result> result(m, "SpanloResult", "The outcome of one executed call.");
  result.def(py::init([](vt::bind::As<"str"> destination, vt::bind::As<"core.integrations.spanlo.CallClassification"> classification, vt::bind::As<"bool"> ok, vt::bind::As<"int | None"> status_code,
                         vt::bind::As<"str"> outcome, vt::bind::As<"str | None"> evidence_id) {
               return Result{destination, classification, ok, status_code, outcome, evidence_id};
             }),
             py::arg("destination"), py::arg("classification"), py::arg("ok"), py::arg("status_code") = py::none(),
             py::arg("outcome") = "", py::arg("evidence_id") = py::none());
  vt::bind::def_record(result, {.frozen = false}, vt::bind::field("destination", &Result::destination),
                       vt::bind::field("classification", &Result::classification), vt::bind::field("ok", &Result::ok),
                       vt::bind::field("status_code", &Result::status_code),
                       vt::bind::field("outcome", &Result::outcome),
                       vt::bind::field("evidence_id", &Result::evidence_id));

  // Parses its own arguments: the metadata it checks may hold a secret, which
  // pybind11's argument error would print.
  m.def("_has_secret_shape", [](py::args args, py::kwargs kwargs) {
    auto v = vt::bind::parse_args("_has_secret_shape", args, kwargs, {{"metadata"}});
    return sp::has_secret_shape(metadata_view(v[0]));
  });
  m.def("_with_case_header", &with_case_header, py::arg("request"),
        "The request with its process case id in the X-VT-Case-Id header; the same object without a process.");

  // Captured by execute, which builds its result through the Python constructor and so gets the
  // same defaults and record behaviour as a caller would.
  py::object result_cls = result;
  py::class_<Broker>(m, "SpanloBroker", "The fail-closed boundary every governed outbound call passes.")
      .def(py::init([](vt::bind::As<"Callable[..., Any]"> transport, vt::bind::As<"Callable[[str], str] | None"> resolver, vt::bind::As<"Callable[[dict[str, Any]], str] | None"> audit, vt::bind::As<"Callable[[dict[str, Any]], None] | None"> step) {
             return Broker{transport, resolver, audit, step};
           }),
           py::kw_only(), py::arg("transport"), py::arg("credential_resolver") = py::none(),
           py::arg("audit_sink") = py::none(), py::arg("step_sink") = py::none())
      .def_readonly("_transport", &Broker::transport)
      .def_readonly("_resolve_credential", &Broker::resolver)
      .def_readonly("_audit", &Broker::audit)
      .def_readonly("_emit_step", &Broker::step)
      .def(
          "authorize", [](const Broker&, vt::bind::As<"core.integrations.spanlo.SpanloRequest"> request, vt::bind::As<"core.integrations.spanlo.DestinationPolicy"> policy) { authorize(request, policy); },
          py::arg("request"), py::arg("policy"),
          "Return when the call satisfies the policy; else SpanloGovernanceViolation.")
      .def(
          "execute",
          [result_cls](const Broker& b, vt::bind::As<"core.integrations.spanlo.SpanloRequest"> request, vt::bind::As<"core.integrations.spanlo.DestinationPolicy"> policy, py::object invoker) {
            // Must stay first: a refused call then never reaches the credential resolver or the
            // transport.
            authorize(request, policy);
            // From here on `request` is the copy with the header, so transport, audit and step all
            // see the same request. The authorization above judged the metadata as the caller
            // supplied it.
            request = with_case_header(request);
            // Taken before the credential is resolved, and the end time is read after the audit,
            // so the reported duration covers resolver, transport and audit together.
            py::object started = utc_now();
            py::object secret = py::none();
            py::object ref = request.attr("credential_ref");
            // The resolver is called only for a request that names a credential; otherwise the
            // transport receives None. A missing resolver is a wiring mistake, hence SpanloError
            // and not a governance violation.
            if (!ref.is_none()) {
              if (b.resolver.is_none()) throw sp::SpanloError("a credential_ref was supplied but no resolver is wired");
              secret = b.resolver(ref);
            }
            py::object answer;
            try {
              answer = b.transport(request, policy, secret);
            } catch (...) {
              secret = py::none();
              throw;
            }
            secret = py::none();  // the secret lives only for the transport call
            // Accepts any iterable, not just a tuple. The size is checked before indexing, with
            // the messages Python's own unpacking gives: two items raise "not enough values to
            // unpack (expected 3, got 2)".
            py::list parts(answer);
            if (parts.size() != 3)
              throw py::value_error(parts.size() > 3 ? "too many values to unpack (expected 3)"
                                                     : "not enough values to unpack (expected 3, got " +
                                                           std::to_string(parts.size()) + ")");
            py::object ok = parts[0], status = parts[1], outcome = parts[2];
            py::object evidence = py::none();
            if (!b.audit.is_none()) {
              py::object classification = request.attr("classification");
              py::list approvals(request.attr("approval_ids"));
              // The record carries the invoker, approvals and result, but neither the resolved
              // secret nor the credential reference.
              py::dict record("destination"_a = request.attr("destination"),
                              "classification"_a = classification.attr("value"), "invoker"_a = invoker,
                              "approval_ids"_a = approvals, "idempotency_key"_a = request.attr("idempotency_key"),
                              "ok"_a = ok, "status_code"_a = status, "outcome"_a = outcome);
              evidence = b.audit(record);
            }
            // Runs after the audit, so an audit sink that raises also prevents the step event.
            emit_step(b.step, request, started, ok, status, outcome, invoker);
            return result_cls("destination"_a = request.attr("destination"),
                              "classification"_a = request.attr("classification"), "ok"_a = ok,
                              "status_code"_a = status, "outcome"_a = outcome, "evidence_id"_a = evidence);
          },
          py::arg("request"), py::arg("policy"), py::kw_only(), py::arg("invoker"),
          "Authorize, attach the case header, resolve the credential, call the transport, audit, report the step.")
      .def(
          "record_step",
          [](const Broker& b, vt::bind::As<"core.integrations.spanlo.SpanloRequest"> request, vt::bind::As<"bool"> ok, py::object status, py::object outcome,
             py::object invoker, py::object started) {
            // Without a start time the current time serves for both ends, so the duration comes
            // out near zero.
            emit_step(b.step, request, started.is_none() ? utc_now() : started, ok, status, outcome, invoker);
          },
          py::arg("request"), py::kw_only(), py::arg("ok"), py::arg("status_code"), py::arg("outcome"),
          py::arg("invoker"), py::arg("started") = py::none(),
          "Report the step of a call the connector made itself; never raises for a failing step sink.")
      .def(
          "_emit",
          [](const Broker& b, py::object request, py::object started, py::object ok, py::object status,
             py::object outcome,
             py::object invoker) { emit_step(b.step, request, started, ok, status, outcome, invoker); },
          py::arg("request"), py::arg("started"), py::arg("ok"), py::arg("status_code"), py::arg("outcome"),
          py::arg("invoker"));
}
