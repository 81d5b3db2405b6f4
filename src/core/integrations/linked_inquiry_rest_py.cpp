// The REST and ES|QL executors of core.integrations.linked_inquiry_service,
// their trace helpers, the inline boundary and index discovery.
#include <pybind11/pybind11.h>

#include <string>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/annotated.hpp"
#include "core/integrations/connector_guards.hpp"
#include "core/integrations/connectors/connector_support_py.hpp"
#include "core/integrations/linked_inquiry/answer.hpp"
#include "core/integrations/linked_inquiry/planning.hpp"
#include "core/integrations/linked_inquiry/rest_exec.hpp"
#include "core/integrations/linked_inquiry_py.hpp"
#include "core/ai/http_client.hpp"
#include "core/observability/redaction.hpp"
#include "vt/errors.hpp"

namespace vt::linked_py {

namespace {

using namespace pybind11::literals;

// The attribute is fetched at each use, so a replacement set on the Python module takes effect at
// the next call.
py::object module_attr(const char* module, const char* name) { return py::module_::import(module).attr(name); }

// Imported by name at call time, when the module is already loaded. It gives access to the record
// classes and helpers that live on the Python side.
py::object this_module() { return py::module_::import("core.integrations.linked_inquiry_service"); }

// Emptiness follows Python truth, so "", {}, [] and 0 count as empty along with None.
bool is_empty(py::handle v) { return v.is_none() || !truthy(v); }

// The text form of an optional setting, empty when absent or empty.
std::string opt_str(py::handle v, const char* what) {
  // A falsy value gives an empty string before any conversion; another value goes through str()
  // first, so a non-text setting such as a URL object is accepted.
  return is_empty(v) ? std::string() : vt::bind::text_in(py::str(v), what);
}

// PyErr_SetObject takes its own references, so exc may be released afterwards. The thrown
// error_already_set then picks up the pending error.
[[noreturn]] void raise_py(py::object exc) {
  PyErr_SetObject(exc.get_type().ptr(), exc.ptr());
  throw py::error_already_set();
}

// With visible 4, "abcdefgh" is shown as "abcd..." and "abcd" as "****"; None and "" give "". The
// length is counted in characters, not bytes, so text outside ASCII is cut at a character
// boundary.
py::str mask_secret(py::handle value, py::handle visible_obj) {
  py::str text = is_empty(value) ? py::str("") : py::str(value);
  const Py_ssize_t n = PyUnicode_GetLength(text.ptr());
  if (n < 0) throw py::error_already_set();
  if (n == 0) return py::str("");
  const long long visible = vt::bind::clamped_int(visible_obj, -(1LL << 40), 1LL << 40);
  // A value no longer than the visible part would otherwise be shown whole, so it is replaced by
  // stars. The cast holds because a negative length has already thrown.
  if (n <= visible) return py::str(std::string(static_cast<std::size_t>(n), '*'));
  py::object head = text[py::slice(py::none(), py::int_(visible), py::none())];
  return py::str(head + py::str("..."));
}

// Compares what is applied with the connection's plain defaults. With defaults {"v": "1"} and
// applied {"v": "1", "key": "k"} the result is {"key"}; if "v" were applied as "2", it would be in
// the set as well. No applied values give an empty set.
py::set credential_names(py::handle defaults, py::handle applied) {
  py::object have = is_empty(defaults) ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(defaults);
  py::set out;
  if (is_empty(applied)) return out;
  for (auto kv : vt::bind::items_of(applied)) {
    py::tuple item = py::reinterpret_borrow<py::tuple>(kv);
    py::object key = item[0];
    bool same = false;
    // Values are compared with Python equality. A key missing from the defaults keeps same at
    // false and so is always reported.
    if (have.contains(key)) same = py::object(have[key]).equal(py::object(item[1]));
    if (!same) out.add(key);
  }
  return out;
}

// Names are compared in lower case, while the result keeps the spelling the header came with. The
// fixed names are masked even when the caller passes no names of its own.
py::dict sanitize_headers(py::handle headers, py::handle names) {
  py::set extra;
  if (!names.is_none())
    for (py::handle n : names) extra.add(py::str(n).attr("lower")());
  static const char* const kFixed[] = {"authorization", "proxy-authorization", "cookie", "set-cookie"};
  py::dict out;
  if (is_empty(headers)) return out;
  for (auto kv : vt::bind::items_of(headers)) {
    py::tuple item = py::reinterpret_borrow<py::tuple>(kv);
    py::str key(item[0]);
    py::object lower = key.attr("lower")();
    bool secret = extra.contains(lower);
    for (const char* f : kFixed) secret = secret || lower.equal(py::str(f));
    // "Bearer xyz123" under Authorization is shown as "Bear...". Other values are turned into
    // text, so the result can be displayed whatever type was set.
    out[key] = secret ? py::object(mask_secret(item[1], py::int_(4))) : py::object(py::str(item[1]));
  }
  return out;
}

// With limit 8, a list of 20 gives its first 8 items and a map its first 8 entries in insertion
// order. Other payloads come back as the same object, uncut, so long text has to be shortened
// earlier, as _decode_http_response does.
py::object preview_payload(py::handle payload, py::handle limit) {
  py::slice head(py::none(), py::reinterpret_borrow<py::object>(limit), py::none());
  // The slice is passed through list() so that the result is a plain list even for a list
  // subclass.
  if (PyList_Check(payload.ptr())) return py::module_::import("builtins").attr("list")(payload[head]);
  if (PyDict_Check(payload.ptr())) {
    py::list items = vt::bind::items_of(payload);
    return py::module_::import("builtins").attr("dict")(items[head]);
  }
  return py::reinterpret_borrow<py::object>(payload);
}

void apply_call_result(py::handle trace, py::handle call) {
  py::object duration = call.attr("duration_seconds");
  // The multiplication uses Python's number protocol, so the duration may be an int, a float or
  // another numeric type. The later conversion to int drops the fraction: 0.2567 seconds is
  // recorded as 256 ms.
  py::object scaled = py::reinterpret_steal<py::object>(PyNumber_Multiply(duration.ptr(), py::int_(1000).ptr()));
  if (!scaled) throw py::error_already_set();
  trace.attr("execution_ms") = py::int_(scaled);
  py::object response = call.attr("response");
  // A call without a response leaves the status as None, yet its outcome, phases and duration are
  // still recorded.
  trace.attr("status_code") = response.is_none() ? py::object(py::none()) : py::object(response.attr("status_code"));
  trace.attr("outcome") = call.attr("outcome").attr("value");
  py::object phases = call.attr("phase_ms");
  // The meter offers the phases as a property; a record of the call may offer a method.
  if (PyCallable_Check(phases.ptr())) phases = phases();
  trace.attr("phase_ms") = phases;
  trace.attr("remote_request_id") = call.attr("remote_request_id");
}

// Gives the bare Python class name, such as "dict", "list" or "str", which the trace uses as the
// response shape.
std::string type_name(py::handle v) { return py::str(v.get_type().attr("__name__")).cast<std::string>(); }

// The request arguments of a connection, split as both executors need them.
struct Prepared {
  py::dict kwargs;          // what travels to the call, "params" removed
  py::dict params_applied;  // the connection's own parameters, credential included
  py::dict headers;         // a copy, for the trace only
};

// Asks the registry for the connection's arguments and copies each map, so later changes stay
// within this call.
Prepared prepare(Service& s, py::handle conn) {
  Prepared p;
  py::object built = s.connections.attr("build_request_kwargs")(conn);
  p.kwargs = py::dict(module_attr("builtins", "dict")(built));
  // "params" is taken out because call_and_record passes its own merged set under that name; left
  // in, it would trip the duplicate-keyword check there.
  py::object params = p.kwargs.attr("pop")("params", py::none());
  p.params_applied = is_empty(params) ? py::dict() : py::dict(module_attr("builtins", "dict")(params));
  // Read with get, not pop: the headers stay in kwargs and travel with the call, while the copy
  // feeds the trace and the credential check.
  py::object headers = p.kwargs.attr("get")("headers");
  p.headers = is_empty(headers) ? py::dict() : py::dict(module_attr("builtins", "dict")(headers));
  return p;
}

// The trace's copies of the sent parameters and headers, credentials masked.
void trace_request(py::object self, py::handle conn, py::handle trace, const Prepared& p, py::dict params,
                   py::handle plan_params) {
  // A parameter is secret when the connection's authentication added or changed it; one that
  // equals a configured default is shown in full.
  py::set param_secret = credential_names(vt::bind::attr_or_none(conn, "default_query_params"), p.params_applied);
  // Where the plan sets a parameter itself, its value has replaced the connection's in params, so
  // what is shown is the plan's value and not the credential. The ES|QL executor passes None here
  // and unmasks nothing.
  if (!is_empty(plan_params))
    for (py::handle k : plan_params) param_secret.attr("discard")(k);
  // The masked values go into a new dict; writing them into params would send the masked text to
  // the remote system.
  py::dict shown;
  for (auto kv : params) {
    const bool secret = param_secret.contains(kv.first);
    shown[kv.first] = secret ? py::object(mask_secret(kv.second, py::int_(4)))
                             : py::reinterpret_borrow<py::object>(kv.second);
  }
  trace.attr("query_params") = shown;
  // Headers follow the same added-or-changed rule, on top of the names that _sanitize_headers
  // masks in any case.
  py::set header_secret = credential_names(vt::bind::attr_or_none(conn, "default_headers"), p.headers);
  trace.attr("request_headers") = self.attr("_sanitize_headers")(p.headers, header_secret);
}

const std::vector<std::string>& sent_credentials(py::handle response);
py::object without_echoed_secrets(py::handle value, const std::vector<std::string>& sent, bool secret);

// One measured, authorised call and its recording; the shared course of the
// REST and ES|QL executors once the request is on the trace.
py::dict call_and_record(py::object self, py::handle conn, py::handle trace, py::handle process, const char* destination,
                         const char* operation, py::str method, py::str url, py::dict params, py::object json_body,
                         Prepared& p) {
  // Nothing leaves with a stored credential in the clear.
  py::dict carried = p.kwargs.attr("copy")();
  // prepare took "params" out of kwargs, so they are put back here for the check: a credential can
  // sit in a query parameter as well as in a header. This map is used for the check alone and is
  // not sent.
  carried["headers"] = p.headers;
  carried["params"] = p.params_applied;
  if (vt::connectors::carries_stored_credential(conn, carried) &&
      !vt::connectors::may_carry_credentials(vt::bind::str_text(url)))
    throw vt::ValueError(vt::connectors::kPlainHttpCredentialRefusal);
  // Authorisation comes before the request is made, so an exception raised by the broker stops the
  // call. Without a policy this does nothing.
  self.attr("_spanlo_authorize_inline")(destination, method, url, conn);
  py::object label = module_attr("core.integrations.link_registry_service", "metrics_system_for")(trace.attr("system_type"));
  py::dict kw;
  kw["params"] = params;
  // The keyword is left out for None, while an empty map is still sent as a JSON body.
  if (!json_body.is_none()) kw["json"] = json_body;
  kw["timeout"] = 30;
  // The registry's remaining arguments are added by hand with Python's own rule for repeated
  // keywords: if it also supplied "timeout", for example, the call ends in a TypeError instead of
  // one value silently replacing the other.
  for (auto item : p.kwargs) {
    if (kw.contains(item.first))
      throw vt::TypeError("instrumented_request() got multiple values for keyword argument '" +
                          vt::bind::str_text(item.first) + "'");
    kw[item.first] = item.second;
  }
  py::object call = module_attr("core.observability.outbound_call_meter", "instrumented_request")(
      label, operation, method, url, **kw);
  // The step is recorded before the status is judged, so a refused request is reported to the
  // broker as well.
  self.attr("_record_inline_step")("destination"_a = destination, "method"_a = method, "url"_a = url, "call"_a = call,
                                   "invoker"_a = destination, "process"_a = process);
  py::object response = call.attr("response");
  // Measurements are written before the body is decoded, so an error while decoding still leaves
  // status and timing on the trace.
  apply_call_result(trace, call);
  py::object payload = self.attr("_decode_http_response")(response);
  // A refusal's body may echo what was sent: the trace keeps none of it.
  if (!truthy(response.attr("ok"))) payload = without_echoed_secrets(payload, sent_credentials(response), false);
  // Shape and preview are taken after the echoed secrets are removed, and before the failure is
  // thrown, so the trace of a refused request still shows what the remote side answered.
  trace.attr("response_shape") = py::str(type_name(payload));
  trace.attr("response_preview") = preview_payload(payload, py::int_(8));
  if (!truthy(response.attr("ok")))
    throw vt::ValueError("Remote request failed with status " + py::str(response.attr("status_code")).cast<std::string>() +
                         ".");
  // The body is wrapped under "payload", the key that extract_indices unwraps again.
  py::dict out;
  out["payload"] = payload;
  return out;
}

// The result refers to storage inside the response or to the static empty list, so it may be used
// only while the response is alive.
const std::vector<std::string>& sent_credentials(py::handle response) {
  static const std::vector<std::string> none;
  // Other response types carry no list of sent values. Nothing is then removed by value, but
  // masking by member name still applies.
  if (response.is_none() || !py::isinstance<vt::ai::HttpResponse>(response)) return none;
  return response.cast<const vt::ai::HttpResponse&>().sent_credentials;
}

// A decoded error body with the values of secret-named members masked and
// the call's own credential values removed, at any depth.
py::object without_echoed_secrets(py::handle value, const std::vector<std::string>& sent, bool secret) {
  // Once secret is set it holds for everything beneath. If "token" counts as a secret name,
  // {"token": ["a", 5, true, null]} becomes {"token": ["[REDACTED]", "[REDACTED]", true, null]}.
  if (PyUnicode_Check(value.ptr())) {
    if (secret) return py::str("[REDACTED]");
    // Text under an ordinary name is still searched: first the values this call sent are removed,
    // then secret-named members written inside the text are masked, which covers a body that was
    // never parsed as JSON.
    return vt::bind::text_out(vt::obs::mask_secret_members(vt::obs::remove_sent_values(vt::bind::text_in(value), sent)));
  }
  if (PyDict_Check(value.ptr())) {
    // A new dict is built at each level, so the decoded payload itself is not changed. Keys are
    // copied as they are; only values are masked.
    py::dict out;
    for (auto kv : py::reinterpret_borrow<py::dict>(value)) {
      // Only text keys are judged by name; under another kind of key the value inherits the flag
      // from above.
      const bool named = PyUnicode_Check(kv.first.ptr()) && vt::obs::is_secret_name(vt::bind::text_in(kv.first));
      out[kv.first] = without_echoed_secrets(kv.second, sent, secret || named);
    }
    return out;
  }
  if (PyList_Check(value.ptr())) {
    py::list out;
    for (py::handle item : value) out.append(without_echoed_secrets(item, sent, secret));
    return out;
  }
  // Numbers and other objects beneath a secret name are masked too, since a credential may be
  // numeric. None and booleans are kept, as they tell whether a value was present without showing
  // it.
  if (secret && !value.is_none() && !PyBool_Check(value.ptr())) return py::str("[REDACTED]");
  return py::reinterpret_borrow<py::object>(value);
}

// Ends in an exception on every path, so the caller never reaches the sending step.
[[noreturn]] void refuse_write(Service& s, py::object self, py::handle conn, const std::string& method, py::str url) {
  py::object spanlo = py::module_::import("core.integrations.spanlo");
  // A policy exists only when the service has a broker, so s.spanlo can be used below without a
  // None check of its own.
  py::object policy = self.attr("_spanlo_policy_for")("rest", conn);
  if (!policy.is_none()) {
    // The boundary's own refusal: a plan carries no approval id or idempotency key.
    py::object request = spanlo.attr("SpanloRequest")("destination"_a = "rest",
                                                      "classification"_a = spanlo.attr("CallClassification").attr("WRITE"),
                                                      "method"_a = method, "url"_a = url);
    s.spanlo.attr("authorize")(request, policy);
  }
  // Reached when no policy applies, and also if authorize returns without raising, so the refusal
  // does not depend on the broker.
  raise_py(spanlo.attr("SpanloGovernanceViolation")(vt::bind::py_text(
      "write call to rest requires an approval id and an idempotency key; the " + method + " request was not sent")));
}

// Accepts the executor's {"payload": ...} dict or a bare list, and understands two layouts: a list
// of index records, and a table of columns and values. A dict without "payload" yields an empty
// list.
py::list extract_indices(py::handle value_in) {
  py::object value = py::reinterpret_borrow<py::object>(value_in);
  if (PyDict_Check(value.ptr())) value = value.attr("get")("payload");
  py::list out;
  if (PyList_Check(value.ptr())) {
    py::list items = py::reinterpret_borrow<py::list>(value);
    for (py::handle item : py::list(items)) {
      if (!PyDict_Check(item.ptr())) continue;
      py::object get = item.attr("get");
      // Takes the value under the first key and turns to the second when that one is missing or
      // empty. {"index": "logs", "docs.count": "12"} gives index "logs" and docs_count "12", with
      // store_size None.
      auto first_of = [&](const char* a, const char* b) {
        py::object v = get(a);
        return is_empty(v) ? py::object(get(b)) : v;
      };
      py::object name = first_of("index", "name");
      // A record that names no index is skipped, since the other fields mean nothing without it.
      if (is_empty(name)) continue;
      py::dict entry;
      entry["index"] = name;
      entry["health"] = get("health");
      entry["status"] = get("status");
      entry["docs_count"] = first_of("docs.count", "docsCount");
      entry["store_size"] = first_of("store.size", "storeSize");
      out.append(entry);
    }
    return out;
  }
  // The table layout is the one ES|QL answers with: column descriptions in one list and rows of
  // bare values in another, so a value is found by its column's position.
  if (PyDict_Check(value.ptr())) {
    py::object columns = value.attr("get")("columns");
    py::object rows = value.attr("get")("values");
    py::list names;
    if (!is_empty(columns))
      for (py::handle col : columns) {
        py::object n = col.attr("get")("name");
        if (!is_empty(n)) names.append(py::str(n).attr("lower")());
      }
    // Without a "name" column no position can be worked out, and the result stays empty instead of
    // raising.
    if (!names.contains(py::str("name"))) return out;
    // Columns "health" and "Name" give position 1, so the row ["green", "logs"] yields "logs". A
    // row with a single value is too short and is passed over. These entries carry only "index".
    const Py_ssize_t pos = py::int_(names.attr("index")("name")).cast<Py_ssize_t>();
    if (!is_empty(rows))
      for (py::handle row : rows)
        if (static_cast<Py_ssize_t>(py::len(row)) > pos) {
          py::dict entry;
          entry["index"] = row[py::int_(pos)];
          out.append(entry);
        }
  }
  return out;
}

// Compares the connection's system_type with the registry's enum members by Python equality.
// OpenSearch counts as Elastic here, so such connections pass the check in discover_indices.
bool is_elastic(py::handle conn) {
  py::object kinds = module_attr("core.integrations.link_registry_service", "ConnectionSystemType");
  py::object kind = conn.attr("system_type");
  for (const char* k : {"ELASTIC_REST", "ELASTIC_ESQL", "OPENSEARCH"})
    if (kind.equal(kinds.attr(k))) return true;
  return false;
}

}  // namespace

// Publishes the helpers on the module and the executors on the service class. Inside the
// executors, steps such as decoding and authorising are called through self, so a Python override
// replaces them everywhere.
void bind_rest(py::module_& m, py::class_<Service>& svc) {
  // The business executors reach this function by its Python name, so renaming it breaks them at
  // run time and not at build time.
  m.def("_apply_call_result", &apply_call_result, py::arg("trace"), py::arg("call"),
        "Copy one instrumented call's measurements onto the trace.");
  m.def("_preview_payload", &preview_payload, py::arg("payload"), py::arg("limit") = 8,
        "The first `limit` items of a list or keys of a map; any other payload unchanged.");
  // The secret-taking helpers read their own arguments, so an argument error never shows a value.
  vt::bind::Signature mask_sig("_mask_secret", {{"value"}, {"visible", py::int_(4)}});
  // The signature object is captured by value because the handler outlives this function. The
  // positions a[0] and a[1] follow the order of names in the signature.
  vt::bind::def_parsed(m, "_mask_secret", mask_sig, [mask_sig](py::args args, py::kwargs kwargs) {
    auto a = mask_sig.bind(args, kwargs);
    return mask_secret(a[0], a[1]);
  }, "A credential shown as its first characters and \"...\", or as \"*\" per character when short.");
  vt::bind::Signature names_sig("_credential_names", {{"defaults"}, {"applied"}});
  vt::bind::def_parsed(m, "_credential_names", names_sig, [names_sig](py::args args, py::kwargs kwargs) {
    auto a = names_sig.bind(args, kwargs);
    return credential_names(a[0], a[1]);
  }, "The keys that the connection's authentication added or changed.");

  svc.def(
      "_decode_http_response",
      [](py::handle, py::handle response) -> py::object {
        py::object ct = response.attr("headers").attr("get")("content-type");
        // Lower-casing makes the match independent of the server's spelling, and searching for
        // "json" inside the type also accepts forms such as "application/problem+json;
        // charset=utf-8".
        std::string kind = is_empty(ct) ? std::string() : vt::bind::str_text(py::str(ct).attr("lower")());
        py::object truncate = this_module().attr("_truncate_text");
        if (kind.find("json") != std::string::npos) {
          try {
            return response.attr("json")();
          } catch (py::error_already_set& e) {
            // Python's JSON decode error is a ValueError. A body that claims to be JSON but does
            // not parse therefore falls through to the text branch, while other exceptions go on
            // to the caller.
            if (!e.matches(PyExc_ValueError)) throw;
          }
        }
        // Bodies that are not JSON come back as text, passed through the module's _truncate_text
        // before they can reach the answer or the trace.
        return truncate(response.attr("text"));
      },
      py::arg("response"));
  vt::bind::Signature sanitize_sig("LinkedInquiryService._sanitize_headers",
                                   {{"headers"}, {"credential_names", py::tuple()}}, true);
  vt::bind::def_parsed(svc, "_sanitize_headers", sanitize_sig,
                       [sanitize_sig](py::handle, py::args args, py::kwargs kwargs) {
                         // The first parameter of the handler is the service itself, which is not
                         // needed; a[0] holds the headers and a[1] the names to mask.
                         auto a = sanitize_sig.bind(args, kwargs);
                         return sanitize_headers(a[0], a[1]);
                       }, "The headers fit to show: credential headers masked, every value as text.");

  svc.def(
      "_connection_host",
      [](py::handle, py::handle conn) {
        // A connection without a base_url passes an empty string to url_host instead of failing on
        // None.
        return vt::bind::py_text(vt::linked::url_host(opt_str(vt::bind::attr_or_none(conn, "base_url"), "base_url")));
      },
      py::arg("connection"));
  svc.def(
      "_spanlo_policy_for",
      [](py::object self, py::handle name, py::handle conn) -> py::object {
        // None stands for an ungoverned service. _spanlo_authorize_inline then returns at once,
        // and refuse_write goes straight to its own refusal.
        if (self.cast<Service&>().spanlo.is_none()) return py::none();
        return module_attr("core.integrations.spanlo_registry", "policy_for_host")(name,
                                                                                   self.attr("_connection_host")(conn));
      },
      py::arg("name"), py::arg("connection"));
  svc.def(
      "_spanlo_authorize_inline",
      [](py::object self, py::handle name, py::handle method, py::handle url, py::handle conn) {
        py::object policy = self.attr("_spanlo_policy_for")(name, conn);
        if (policy.is_none()) return;
        py::object spanlo = py::module_::import("core.integrations.spanlo");
        // The request is classified as a READ without looking at the method. _execute_rest keeps
        // this true by turning away writing plans before call_and_record gets here.
        py::object request = spanlo.attr("SpanloRequest")(
            "destination"_a = name, "classification"_a = spanlo.attr("CallClassification").attr("READ"),
            "method"_a = method, "url"_a = url);
        // The return value is ignored; only an exception from the broker prevents the call.
        self.cast<Service&>().spanlo.attr("authorize")(request, policy);
      },
      py::arg("name"), py::arg("method"), py::arg("url"), py::arg("connection"));
  svc.def(
      "_record_inline_step",
      [](Service& s, py::object destination, py::object method, py::object url, py::object call, py::object invoker,
         py::object process) {
        // A step needs both a broker to receive it and a process to belong to. discover_indices
        // passes no process, so its request is authorised but not recorded as a step.
        if (s.spanlo.is_none() || process.is_none()) return;
        py::object response = vt::bind::attr_or_none(call, "response");
        // Attributes are read leniently: a call object without "ok" counts as failed, and a
        // missing response leaves the status as None.
        const bool ok = truthy(vt::bind::attr_or_none(call, "ok"));
        py::object outcome = vt::bind::attr_or_none(call, "outcome");
        py::object value = outcome.is_none() ? py::object(py::none()) : vt::bind::attr_or_none(outcome, "value");
        // The outcome's own text is preferred. When it is missing or empty, "success" or "failed"
        // is derived from ok, so the record has some outcome text.
        py::object text = is_empty(value) ? py::object(py::str(ok ? "success" : "failed")) : py::object(py::str(value));
        py::object status = response.is_none() ? py::object(py::none()) : vt::bind::attr_or_none(response, "status_code");
        py::object case_id = vt::bind::attr_or_none(process, "case_id");
        // Joins invoker and case: invoker "rest" with case id 42 gives "rest:42", and without a
        // case id the colon stays, as in "rest:".
        py::str who = py::str(invoker) + py::str(":") + (is_empty(case_id) ? py::str("") : py::str(case_id));
        py::object spanlo = py::module_::import("core.integrations.spanlo");
        py::object request = spanlo.attr("SpanloRequest")(
            "destination"_a = destination, "classification"_a = spanlo.attr("CallClassification").attr("READ"),
            "method"_a = method, "url"_a = url, "process"_a = process);
        s.spanlo.attr("record_step")(request, "ok"_a = ok, "status_code"_a = status, "outcome"_a = text,
                                     "invoker"_a = who);
      },
      py::kw_only(), py::arg("destination"), py::arg("method"), py::arg("url"), py::arg("call"), py::arg("invoker"),
      py::arg("process"));

  svc.def(
      "_execute_rest",
      [](py::object self, py::handle conn, py::handle plan, py::handle trace, py::handle process) {
        Service& s = self.cast<Service&>();
        const std::string base = opt_str(vt::bind::attr_or_none(conn, "base_url"), "base_url");
        py::object method_obj = plan.attr("method");
        // A plan without a method reads with GET; "post" becomes "POST", so the write check and
        // the trace see one spelling.
        py::str method = is_empty(method_obj) ? py::str("GET") : py::str(py::str(method_obj).attr("upper")());
        py::object path_obj = plan.attr("path");
        const std::string path = opt_str(path_obj, "path");
        py::str url = vt::bind::py_text(vt::linked::rest_address(base, path));
        Prepared p = prepare(s, conn);
        // A copy is made because the plan's parameters are merged into it next. p.params_applied
        // has to stay the connection's own set, since masking and the plain-HTTP check both rely
        // on it.
        py::dict params = py::dict(module_attr("builtins", "dict")(p.params_applied));
        py::object plan_params = plan.attr("query_params");
        // The plan wins over the connection: with "size" at 10 in the connection and 5 in the
        // plan, 5 is sent.
        if (!is_empty(plan_params)) params.attr("update")(plan_params);
        py::object body = plan.attr("json_body");
        trace.attr("method") = method;
        trace.attr("operation_name") = plan.attr("operation_name");
        // The trace gets the display form from shown_url; the request itself uses the unaltered
        // url.
        trace.attr("url") = vt::bind::py_text(vt::linked::shown_url(vt::bind::str_text(url)));
        // The request is put on the trace before the write check, so a refused plan can still be
        // inspected.
        trace_request(self, conn, trace, p, params, plan_params);
        trace.attr("request_body") = body;
        // A plan that would write is never sent with the connection's credentials.
        const std::string m_text = vt::bind::str_text(method);
        // The planner source takes part in the decision, so the same method and path may be judged
        // differently depending on who made the plan.
        const std::string source = opt_str(vt::bind::attr_or_none(plan, "planner_source"), "planner_source");
        // An empty path is judged as "/", the root.
        if (vt::linked::rest_plan_writes(m_text, path.empty() ? "/" : path, source))
          refuse_write(s, self, conn, m_text, url);
        return call_and_record(self, conn, trace, process, "rest", "rest_query", method, url, params, body, p);
      },
      py::arg("connection"), py::arg("plan"), py::arg("trace"), py::arg("process") = py::none());

  svc.def(
      "_execute_elastic_esql",
      [](py::object self, py::handle conn, py::handle plan, py::handle trace, py::handle process) {
        Service& s = self.cast<Service&>();
        const std::string base = opt_str(vt::bind::attr_or_none(conn, "base_url"), "base_url");
        py::str url = vt::bind::py_text(vt::linked::rest_address(base, "/_query"));
        py::object esql_obj = plan.attr("esql");
        // The query is trimmed before the length test, so text made only of spaces counts as
        // missing. The test comes before prepare, so nothing is asked of the registry for an empty
        // query.
        py::str esql = esql_obj.is_none() ? py::str("") : py::str(py::str(esql_obj).attr("strip")());
        if (py::len(esql) == 0) throw vt::ValueError("No ESQL query was generated.");
        Prepared p = prepare(s, conn);
        // Only the connection's own parameters are sent; the query travels in the JSON body.
        py::dict params = py::dict(module_attr("builtins", "dict")(p.params_applied));
        py::dict body;
        body["query"] = esql;
        trace.attr("method") = "POST";
        trace.attr("url") = vt::bind::py_text(vt::linked::shown_url(vt::bind::str_text(url)));
        trace_request(self, conn, trace, p, params, py::none());
        trace.attr("request_body") = body;
        trace.attr("esql") = esql;
        // The method is POST, yet this executor runs no write check of its own; the request goes
        // to the broker as a READ under the destination "elastic".
        return call_and_record(self, conn, trace, process, "elastic", "esql_query", py::str("POST"), url, params, body,
                               p);
      },
      py::arg("connection"), py::arg("plan"), py::arg("trace"), py::arg("process") = py::none());

  svc.def_static("is_elastic_connection", [](vt::bind::As<"core.integrations.zell_connection_models.SavedConnection"> conn) { return is_elastic(conn); }, py::arg("connection"), "Whether the connection is an Elasticsearch one (REST or ES|QL).");
  svc.def(
      "_extract_elastic_indices_from_result", [](py::handle, py::handle value) { return extract_indices(value); },
      py::arg("result"));
  svc.def(
      "discover_indices",
      [](py::object self, vt::bind::As<"core.integrations.zell_connection_models.SavedConnection"> conn)
          -> vt::bind::As<"core.integrations.linked_inquiry_service.ElasticIndexDiscoveryResult"> {
        Service& s = self.cast<Service&>();
        // Checked first, outside the try block below, so a wrong kind of connection raises to the
        // caller instead of returning a failed result.
        if (!is_elastic(conn)) throw vt::ValueError("Index discovery is only available for Elastic connections.");
        py::object records = this_module();
        py::object kinds = module_attr("core.integrations.link_registry_service", "ConnectionSystemType");
        // ES|QL connections take the general question path. That result brings its own ok, error
        // and trace, which are passed on unchanged, so the code below is for the REST kinds only.
        if (conn.attr("system_type").equal(kinds.attr("ELASTIC_ESQL"))) {
          py::object result = self.attr("query_connection")(conn, "List all my indices");
          py::object indices = self.attr("_extract_elastic_indices_from_result")(result.attr("result"));
          return records.attr("ElasticIndexDiscoveryResult")("ok"_a = result.attr("ok"), "indices"_a = indices,
                                                             "error"_a = result.attr("error"),
                                                             "trace"_a = result.attr("trace"));
        }
        // The plan is a ready-made one, with no model involved, which is why the trace names
        // "helper" as the planner source.
        py::object plan = self.attr("_elastic_indices_plan")();
        py::object trace = records.attr("ConnectedQueryTrace")(
            "connection_id"_a = conn.attr("connection_id"), "connection_name"_a = conn.attr("name"),
            "system_type"_a = py::str(kind_text(conn)), "question"_a = "List all my indices",
            "intent"_a = plan.attr("intent"), "planner_source"_a = "helper", "tool_name"_a = plan.attr("tool_name"));
        // Declared outside the try block so that Python and C++ failures share the handling after
        // it.
        py::object error;
        try {
          // No process is given, so it defaults to None.
          py::object out = self.attr("_execute_rest")(conn, plan, trace);
          py::object indices = self.attr("_extract_elastic_indices_from_result")(out);
          py::dict detail;
          detail["count"] = py::len(indices);
          // The success record is written inside the try block, so an exception from the audit
          // call also ends in the failure handling below.
          s.connections.attr("record_audit_event")("action"_a = "discover_indices", "connection"_a = conn,
                                                   "status"_a = "ok", "detail"_a = detail);
          return records.attr("ElasticIndexDiscoveryResult")("ok"_a = true, "indices"_a = indices,
                                                             "error"_a = py::none(), "trace"_a = trace);
        } catch (py::error_already_set& e) {
          // KeyboardInterrupt and SystemExit do not derive from Exception; they are rethrown, so
          // an interrupt is not turned into a failed lookup.
          if (!e.matches(PyExc_Exception)) throw;
          error = e.value();
        } catch (const vt::Error& e) {
          // A C++ error is wrapped in a ValueError, so the code below deals with a Python
          // exception in both cases.
          error = module_attr("builtins", "ValueError")(py::str(e.what()));
        }
        // The error text reaches the log, the trace and the audit log: redacted, with no query string.
        const std::string raw = vt::bind::str_text(error);
        const std::string shown = vt::linked::recorded_error_text(kind_text(conn), raw);
        py::str text = vt::bind::py_text(shown);
        py::object logged = error;
        // If redaction changed the text, logging the original exception would print the raw
        // message along with its traceback. A RuntimeError with the redacted text takes its place
        // and borrows the traceback, so the log still shows where it failed.
        if (raw != shown) {
          logged = module_attr("builtins", "RuntimeError")(text);
          logged.attr("__traceback__") = error.attr("__traceback__");
        }
        logger().attr("error")("Elastic index discovery failed for connection=%s", conn.attr("connection_id"),
                               "exc_info"_a = logged);
        // The same redacted text goes to the trace's notes, the audit detail and the returned
        // error.
        trace.attr("notes").attr("append")(text);
        py::dict detail;
        detail["error"] = text;
        s.connections.attr("record_audit_event")("action"_a = "discover_indices", "connection"_a = conn,
                                                 "status"_a = "failed", "detail"_a = detail);
        // The failure is returned rather than raised: callers have to check ok, as an empty list
        // alone may also mean that no index is visible.
        return records.attr("ElasticIndexDiscoveryResult")("ok"_a = false, "indices"_a = py::list(), "error"_a = text,
                                                           "trace"_a = trace);
      },
      py::arg("connection"), "The indices the Elasticsearch connection can see; the lookup is audited.");
}

}  // namespace vt::linked_py
