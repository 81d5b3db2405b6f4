// core.integrations.link_registry_service: the connection service over the
// C++ registry (link_registry.hpp). Records cross as the validated models of
// core.integrations.zell_connection_models; file work runs without the GIL.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bind/exceptions.hpp"
#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/enums.hpp"
#include "bind/json.hpp"
#include "bind/model.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "bind/annotated.hpp"
#include "core/integrations/aws_secret_store.hpp"
#include "core/integrations/connection_probes.hpp"
#include "core/integrations/connector_guards.hpp"
#include "core/integrations/connectors/connector_support_py.hpp"
#include "core/integrations/link_registry.hpp"
#include "core/observability/metrics.hpp"
#include "vt/digest.hpp"
#include "vt/pytext.hpp"

namespace py = pybind11;
namespace cn = vt::connections;
using cn::Json;
using cn::OptText;
using namespace pybind11::literals;

namespace {

// Maps Python None to an empty optional and other values to their text. The result owns its
// string, so it can go into a nogil block where the Python object may not be touched.
OptText opt_text(py::handle h) {
  if (h.is_none()) return std::nullopt;
  return vt::bind::str_text(h);
}
// The reverse of opt_text: an empty optional becomes None. An empty string that is present stays
// an empty str, so absent and empty remain distinct on the Python side.
py::object py_opt(const OptText& s) { return s ? py::object(vt::bind::py_text(*s)) : py::object(py::none()); }

// What the service's methods take: a saved record or a dict of its fields.
using ConnArg = vt::bind::As<"core.integrations.zell_connection_models.SavedConnection | dict[str, Any]">;
using DraftArg = vt::bind::As<"core.integrations.zell_connection_models.SavedConnectionDraft | dict[str, Any]">;
using RecipeArg = vt::bind::As<"core.integrations.zell_connection_models.SavedConnectionRecipe | dict[str, Any]">;
using SavedArg = vt::bind::As<"core.integrations.zell_connection_models.SavedConnection">;

// Turns a record argument into JSON for the registry. An instance of the schema's class is read as
// it stands, without a second validation; anything else, usually a dict, goes through
// model_validate first, so bad fields raise here, before registry code runs. It needs the GIL, so
// callers run it ahead of their nogil block.
Json record_json(py::handle obj, const vt::model::Schema& schema) {
  py::object cls = vt::bind::model::class_of(schema);
  if (py::isinstance(obj, cls)) return vt::bind::model::values_of(obj);
  return vt::bind::model::values_of(cls.attr("model_validate")(obj));
}
Json conn_json(py::handle obj) { return record_json(obj, cn::connection_schema()); }
// Builds the Python model for a registry record. Like recipe_py it has the plain function
// signature that list_py takes as its make argument.
py::object conn_py(const Json& v) { return vt::bind::model::instance(cn::connection_schema(), v); }
py::object recipe_py(const Json& v) { return vt::bind::model::instance(cn::recipe_schema(), v); }
// Converts a JSON array to a Python list in the same order by calling make on each element. It
// creates Python objects, so it must run after the nogil block has returned its JSON; an empty
// array gives an empty list.
py::object list_py(const Json& arr, py::object (*make)(const Json&)) {
  py::list out;
  for (const auto& v : arr) out.append(make(v));
  return out;
}

// Reads the shared publisher ids from the configuration on each call, so a change to the config
// object takes effect at the next permission check. None means there are no publishers; other
// iterables are copied to a list, turned to text and normalized by the registry's own rule.
std::vector<std::string> publishers_of(py::handle config) {
  py::object ids = config.attr("connections").attr("shared_publisher_ids");
  std::vector<std::string> out;
  if (ids.is_none()) return out;
  for (py::handle id : py::list(ids)) out.push_back(vt::bind::str_text(id));
  return cn::normalize_publishers(out);
}

// os.fspath takes a str or a path-like object such as pathlib.Path and raises TypeError for other
// types, so a setting like None is refused here instead of becoming a file called "None".
std::string path_text(py::handle p) {
  return vt::bind::str_text(py::module_::import("os").attr("fspath")(p));
}

// Plain mutable records: fields are the host's own objects.
struct TestResult { py::object ok, message, detail; };
// Since the fields are Python references, copying or destroying one of these records changes
// reference counts and needs the GIL. The native code gets the JSON form made from as_dict
// instead.
struct AuditEvent { py::object action, connection_id, org_id, owner_user_id, status, detail, created_at; };
// The order of these fields is repeated in kHistoryFields and in the slots array of the
// constructor binding. A field added here has to be added in both at the same position, and the
// two counts of 15 there raised.
struct HistoryEntry {
  py::object query_run_id, connection_id, connection_name, question, interpreted_intent, final_answer, status, user_id,
      org_id, tool_name, method, generated_query, raw_response_summary, started_at, completed_at;
};

// The common base of the credential stores as Python sees them. impl() hands out the native store
// behind the Python object, and the service constructor passes it to the registry; the base has
// none and returns null. The virtual call lets the constructor treat both kinds of store alike.
class BaseStore {
 public:
  virtual ~BaseStore() = default;
  virtual std::shared_ptr<cn::SecretStore> impl() { return nullptr; }
};
// Holds the file-backed store through a shared pointer, because the Python store object and the
// registry both use the same instance. store_ keeps its concrete type, which def_secret_methods
// and the _path property rely on.
class LocalStore : public BaseStore {
 public:
  explicit LocalStore(std::string path) : store_(std::make_shared<cn::LocalSecretStore>(std::move(path))) {}
  std::shared_ptr<cn::SecretStore> impl() override { return store_; }
  std::shared_ptr<cn::LocalSecretStore> store_;
};

// The AWS counterpart of LocalStore, with the same impl() and store_ shape so that
// def_secret_methods works for either. A missing region is passed on as an empty optional.
class AwsStore : public BaseStore {
 public:
  AwsStore(std::string prefix, std::optional<std::string> region)
      : store_(std::make_shared<cn::AwsSecretStore>(std::move(prefix), std::move(region))) {}
  std::shared_ptr<cn::SecretStore> impl() override { return store_; }
  std::shared_ptr<cn::AwsSecretStore> store_;
};

// The state behind a Python LinkRegistryService. config is read again for publisher ids, secrets
// is the Python store object, and reg works over the native store taken from that same object, so
// a payload put through secrets can be resolved through reg.
struct Service {
  py::object config;
  py::object secrets;  // the store object
  std::shared_ptr<cn::LinkRegistry> reg;
};

// Fetches the native state when a method was bound with a plain Python self. The type check comes
// before the cast so that a wrong receiver gets a TypeError naming its type. The reference points
// into the Python object and is valid only while that object lives.
Service& self_of(py::handle h) {
  if (!py::isinstance<Service>(h))
    throw py::type_error(std::string("a LinkRegistryService method does not apply to a '") + Py_TYPE(h.ptr())->tp_name +
                         "' object");
  return h.cast<Service&>();
}

// Runs f with the GIL released and returns its result. f must not touch a Python object, not even
// to copy a reference, which is why the bindings turn arguments into std::string, OptText or Json
// beforehand and build Python results afterwards.
template <class F>
auto nogil(F&& f) {
  return vt::bind::without_gil(std::forward<F>(f));
}

// put_secret, get_secret and delete_secret of a credential store binding.
// put_secret is secret-taking: its arguments and receiver are checked here,
// so a bad call never echoes a payload.
template <class Store, class Cls>
void def_secret_methods(Cls& cls, const char* class_name) {
  cls.def("put_secret", [class_name](py::handle self, py::args args, py::kwargs kw) {
    auto& s = vt::bind::self_as<Store>(self, class_name, "put_secret");
    auto a = vt::bind::parse_args(std::string(class_name) + ".put_secret", args, kw,
                                  {{"connection_id"}, {"secret_payload"}}, true);
    // Both values are copied out of Python before nogil. The lambda there captures by reference,
    // which is fine because it runs to its end before this call returns.
    std::string cid = vt::bind::str_text(a[0]);
    Json p = vt::bind::to_json(a[1]);
    return vt::bind::py_text(nogil([&] { return s.store_->put_secret(cid, p); }));
  }, "put_secret(connection_id, secret_payload)\n\nStores the payload for the connection and returns its credential reference.");
  // The reference may be None, which reaches the store as an empty optional; test_draft depends on
  // the same allowance in delete_secret when a draft had no credentials.
  cls.def("get_secret", [](Store& s, vt::bind::As<"str | None"> ref) {
    OptText r = opt_text(ref);
    return vt::bind::to_py(nogil([&] { return s.store_->get_secret(r); }));
  }, py::arg("credential_ref"), "The stored payload of a credential reference.");
  cls.def("delete_secret", [](Store& s, vt::bind::As<"str | None"> ref) {
    OptText r = opt_text(ref);
    nogil([&] { s.store_->delete_secret(r); return 0; });
  }, py::arg("credential_ref"), "Removes the payload of a credential reference.");
}


// ---- the connection test (binding side: it drives the host's meter,
// connectors and redaction through their modules, so a host that patches
// them is heard) ----

py::object this_module() { return py::module_::import("core.integrations.link_registry_service"); }
py::object meter_module() { return py::module_::import("core.observability.outbound_call_meter"); }

// Accepts both an enum member and a plain value: a member gives its value, for instance "sqlite",
// and a plain "sqlite" is returned unchanged. The dispatch, audit details and redaction all use
// this form.
py::object kind_value(py::handle connection) {
  py::object st = connection.attr("system_type");
  return py::hasattr(st, "value") ? py::object(st.attr("value")) : py::object(st);
}

// Wraps a probe's outcome as a ConnectionTestResult. With no detail the field is None, which
// as_dict later shows as an empty dict.
py::object make_result(bool ok, py::object message, py::object detail = py::none()) {
  return py::cast(TestResult{py::bool_(ok), std::move(message), std::move(detail)});
}

// Writes the audit line of a connection test through the Python attribute _audit, so a subclass or
// a patched service sees it. The keyword names must match the keyword-only parameters of the
// _audit binding below. Probes call it once their outcome is known.
void audit_test(py::handle self, py::handle connection, const char* status, py::dict detail) {
  self.attr("_audit")("action"_a = "test", "connection_id"_a = connection.attr("connection_id"),
                      "org_id"_a = connection.attr("org_id"), "owner_user_id"_a = connection.attr("owner_user_id"),
                      "status"_a = status, "detail"_a = detail);
}

// Takes credentials and similar content out of an error text through the host's logging module,
// which is given the system kind along with the text. Exception texts pass through it before they
// are put in an audit line or a failed result by test_connection.
py::object redact(py::handle connection, py::handle text) {
  return py::module_::import("core.observability.logging").attr("redact_external_error")(kind_value(connection), text);
}

// A reply's body for a result or an audit line: redacted, and without the
// credential values the call sent.
py::object redact_reply(py::handle connection, py::handle response) {
  return meter_module().attr("_redacted_body")(kind_value(connection), response);
}

// Gives connectors a callable that fetches credentials when they ask for them, not when they are
// built. The callable can outlive this call, so it owns references to the service and the
// connection; the handles passed in are only borrowed.
py::object resolver_for(py::handle self, py::handle connection) {
  py::object s = py::reinterpret_borrow<py::object>(self), c = py::reinterpret_borrow<py::object>(connection);
  return py::cpp_function([s, c]() { return s.attr("resolve_credentials")(c); });
}

struct ProbeFailure {
  std::string prefix;
  py::object error;
};

// Tests a SQLite connection: find the path, check that the file exists, open it natively without
// the GIL, then meter and audit. A native failure is raised as a Python sqlite3 error for
// test_connection to turn into a failed result.
py::object sqlite_probe(py::handle self, py::handle connection) {
  py::object rp = connection.attr("resource_path");
  OptText raw = rp.is_none() ? OptText() : OptText(vt::bind::str_text(rp));
  std::string path = cn::sqlite_probe_path(raw);
  py::object path_text = vt::bind::py_text(path);
  // A missing file is an ordinary failed result. It returns before the meter and the audit call,
  // so neither records anything for it.
  if (!py::module_::import("os").attr("path").attr("exists")(path_text).cast<bool>())
    return make_result(false, py::str("SQLite file not found: ") + path_text);
  py::object meter = meter_module();
  py::object dep = py::module_::import("core.observability.metrics").attr("DependencySystem").attr("SQLITE");
  py::object start = py::module_::import("time").attr("perf_counter")();
  // Carries the error text out of the block below. A Python exception can't be created while the
  // GIL is released, so the catch keeps only the text and the exception is built once the block
  // has ended.
  std::optional<std::string> failure;
  {
    vt::bind::GilRelease release;
    try {
      cn::sqlite_probe(path);
    } catch (const cn::SqliteProbeError& e) {
      failure = e.what();
    }
  }
  if (failure) {
    // The exception instance is made by hand because it is needed twice: the meter records the
    // failed call with it, and then it is set as the current Python error and thrown.
    // OperationalError is a subclass of sqlite3.Error, which is what test_connection matches to
    // add its SQLite prefix.
    py::object err = py::module_::import("sqlite3").attr("OperationalError")(vt::bind::py_text(*failure));
    meter.attr("record_db_call")(dep, "connection_test", start, "error"_a = err);
    PyErr_SetObject(err.get_type().ptr(), err.ptr());
    throw py::error_already_set();
  }
  meter.attr("record_db_call")(dep, "connection_test", start);
  py::dict detail;
  detail["path"] = path_text;
  py::object result = make_result(true, py::str("SQLite connection verified."), detail);
  // The audit detail is a separate dict from the result's detail: it names the system type and
  // leaves out the path.
  py::dict ad;
  ad["system_type"] = kind_value(connection);
  audit_test(self, connection, "ok", ad);
  return result;
}

// Follows the same steps as sqlite_probe: resolve input, run the native probe without the GIL,
// meter, then audit. A connection without a DSN gives a failed result before credentials are
// resolved and without a meter or audit entry.
py::object postgres_probe(py::handle self, py::handle connection) {
  std::string dsn = cn::LinkRegistry::postgres_dsn(conn_json(connection));
  if (dsn.empty()) return make_result(false, py::str("No Postgres DSN configured."));
  // A password moved out of the DSN at save time comes back from the store.
  Json credentials = vt::bind::to_json(self.attr("resolve_credentials")(connection));
  py::object meter = meter_module();
  py::object dep = py::module_::import("core.observability.metrics").attr("DependencySystem").attr("POSTGRES");
  py::object start = py::module_::import("time").attr("perf_counter")();
  std::optional<std::string> failure;
  {
    vt::bind::GilRelease release;
    try {
      cn::postgres_probe(dsn, credentials);
    } catch (const cn::PostgresProbeError& e) {
      failure = e.what();
    }
  }
  if (failure) {
    // The builtin ConnectionError stands for the native failure. It is metered first and then
    // thrown; test_connection accepts any Python Exception for the postgres kind, so this becomes
    // a failed result and not an exception for the caller.
    py::object err = py::module_::import("builtins").attr("ConnectionError")(vt::bind::py_text(*failure));
    meter.attr("record_db_call")(dep, "connection_test", start, "error"_a = err);
    PyErr_SetObject(err.get_type().ptr(), err.ptr());
    throw py::error_already_set();
  }
  meter.attr("record_db_call")(dep, "connection_test", start);
  py::dict detail;
  // The DSN goes back to the caller in the result, so its password is masked first. The probe
  // itself was given the unmasked text.
  detail["dsn"] = vt::bind::py_text(cn::mask_dsn_password(dsn));
  py::object result = make_result(true, py::str("Postgres connection verified."), detail);
  py::dict ad;
  ad["system_type"] = kind_value(connection);
  audit_test(self, connection, "ok", ad);
  return result;
}

// Tests the HTTP kinds and any kind without a probe of its own. It picks a URL for the kind, adds
// the connection's auth, refuses to send credentials where the URL may not carry them, and judges
// the reply by its status. Network errors are not caught here; test_connection handles them.
py::object http_probe(py::handle self, py::handle connection) {
  py::object bu = connection.attr("base_url");
  std::string base = vt::text::strip(bu.is_none() ? std::string() : vt::bind::str_text(bu));
  if (base.empty()) return make_result(false, py::str("No base URL configured."));
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string kind = vt::bind::str_text(kind_value(connection));
  std::string method = "GET", url;
  // Stays None for the kinds with a fixed path. It is set only in the last branch, where the
  // connection's own resource path is probed, and decides whether the failure message names a
  // path.
  py::object probe_path = py::none();
  bool esql = false;
  if (kind == "elastic_rest" || kind == "opensearch") {
    url = base + "/_cat/indices?format=json";
  } else if (kind == "elastic_esql") {
    method = "POST";
    url = base + "/_query";
    esql = true;
  } else if (kind == "gitlab_api") {
    url = base + "/api/v4/user";
  } else {
    // Other kinds have no known health path, so the connection's resource path is used. Without
    // one the bare base URL is requested.
    py::object rp = connection.attr("resource_path");
    OptText p = cn::normalized_resource_path(rp.is_none() ? OptText() : OptText(vt::bind::str_text(rp)));
    if (p) probe_path = vt::bind::py_text(*p);
    url = base + p.value_or("");
  }
  // Asked for through the Python attribute so that an override is used. The dict has headers,
  // params and sometimes auth, and is expanded into the request's keyword arguments, so the keys
  // added below must be names the request call accepts.
  py::dict kwargs = self.attr("_auth_kwargs")(connection);
  // Nothing leaves with a stored credential in the clear.
  if (vt::connectors::carries_stored_credential(connection, kwargs) && !vt::connectors::may_carry_credentials(url)) {
    // The refusal is decided on the final URL and the final auth arguments, and it must stay ahead
    // of instrumented_request. It is audited as failed, and no request is made.
    py::dict ad;
    ad["system_type"] = kind_value(connection);
    ad["error"] = vt::connectors::kPlainHttpCredentialRefusal;
    audit_test(self, connection, "failed", ad);
    return make_result(false, py::str(vt::connectors::kPlainHttpCredentialRefusal));
  }
  py::object label = this_module().attr("metrics_system_for")(kind_value(connection));
  kwargs["timeout"] = 10;
  if (esql) {
    // The smallest ES|QL query: it makes one row from a literal and names no index, so the probe
    // does not depend on what the cluster holds.
    py::dict body;
    body["query"] = "ROW 1 | LIMIT 1";
    kwargs["json"] = body;
  }
  // The meter's wrapper both sends and records the request. What it returns is a record of the
  // call, with the reply in its response attribute.
  py::object call = meter_module().attr("instrumented_request")(label, "connection_test", method, vt::bind::py_text(url), **kwargs);
  py::object response = call.attr("response");
  py::object status = response.attr("status_code");
  const long code = status.cast<long>();
  py::dict ad;
  ad["system_type"] = kind_value(connection);
  ad["status_code"] = status;
  // Any status below 400 counts as verified, so 204 and an unfollowed 302 pass while 401, 404 and
  // 500 fail.
  if (code < 400) {
    py::dict detail;
    detail["status_code"] = status;
    py::object ctype = response.attr("headers").attr("get")("content-type", "");
    // The default given to get covers a missing header but not one that is present with the value
    // None, hence the extra step before the text conversion.
    if (ctype.is_none()) ctype = py::str("");
    if (vt::text::lower(vt::bind::str_text(ctype)).find("json") != std::string::npos) {
      try {
        py::object parsed = py::module_::import("json").attr("loads")(response.attr("text"));
        // The preview shows the shape of the reply and none of its values: a list gives its
        // length, a dict its first ten keys in sorted order. With 3 keys all 3 are shown, with 25
        // only 10. JSON object keys are strings, so sorting can't meet mixed types.
        if (py::isinstance<py::list>(parsed)) {
          detail["preview_count"] = py::len(parsed);
        } else if (py::isinstance<py::dict>(parsed)) {
          py::list keys = py::module_::import("builtins").attr("sorted")(parsed);
          detail["preview_keys"] = keys[py::slice(0, 10, 1)];
        }
      } catch (py::error_already_set& e) {
        // json.loads reports malformed text with a subclass of ValueError. A reply that claims to
        // be JSON and isn't still proves the system answered, so the result stays ok without a
        // preview; other errors go on to test_connection.
        if (!e.matches(PyExc_ValueError)) throw;
      }
    }
    py::object result = make_result(true, py::str("Connection verified (" + std::to_string(code) + ")."), detail);
    audit_test(self, connection, "ok", ad);
    return result;
  }
  // For a 404 on a fixed path this reads "Connection test failed with status 404."; when the
  // connection's own path was probed, " for path " and that path are put before the full stop.
  std::string message = "Connection test failed with status " + std::to_string(code);
  if (!probe_path.is_none()) message += " for path " + vt::bind::str_text(probe_path);
  message += ".";
  py::dict detail;
  detail["status_code"] = status;
  detail["probe_path"] = probe_path;
  detail["response_text"] = redact_reply(connection, response);
  py::object result = make_result(false, vt::bind::py_text(message), detail);
  audit_test(self, connection, "failed", ad);
  return result;
}

// Creates a connector from its module and class name. Credentials are not resolved here; the
// connector gets a callable and can call it when it needs them.
py::object connector(const char* module, const char* cls, py::handle self, py::handle connection) {
  return py::module_::import((std::string("core.integrations.connectors.") + module).c_str())
      .attr(cls)(connection, resolver_for(self, connection));
}

// Tests by a login exchange. A refused login is an expected outcome and becomes a failed result,
// audited as "error"; other exceptions pass to test_connection, which decides whether they can be
// reported.
py::object unanet_probe(py::handle self, py::handle connection) {
  py::object mod = py::module_::import("core.integrations.connectors.project_erp_connector");
  py::object conn = mod.attr("ProjectErpConnector")(connection, resolver_for(self, connection));
  py::dict ad;
  ad["system_type"] = kind_value(connection);
  try {
    conn.attr("login_probe")();
  } catch (py::error_already_set& e) {
    // The exception class is taken from the same module object as the connector, so the match is
    // against the class that module currently exposes.
    if (!e.matches(mod.attr("UnanetAuthError"))) throw;
    py::object result = make_result(false, py::str(e.value()));
    audit_test(self, connection, "error", ad);
    return result;
  }
  py::object result = make_result(true, py::str("Unanet authenticated (login exchange succeeded)."));
  audit_test(self, connection, "ok", ad);
  return result;
}

// Tests by asking for the list of API versions. The connector's call record carries ok, outcome
// and response; the response can be None, so the status is worked out before anything reads from
// it.
py::object salesforce_probe(py::handle self, py::handle connection) {
  py::object call = connector("crm_connector", "CrmConnector", self, connection).attr("list_versions")();
  py::object response = call.attr("response");
  py::object status = response.is_none() ? py::object(py::none()) : py::object(response.attr("status_code"));
  py::dict ad;
  ad["system_type"] = kind_value(connection);
  ad["status_code"] = status;
  // The connector's own verdict decides, not the status code. If no reply arrived the status is
  // None and the message reads "failed with status None", with the outcome in brackets giving the
  // cause.
  if (!call.attr("ok").cast<bool>()) {
    py::object outcome = call.attr("outcome").attr("value");
    py::dict detail;
    detail["status_code"] = status;
    detail["outcome"] = outcome;
    detail["response_text"] = redact_reply(connection, response);
    py::object msg = py::str("Salesforce test failed with status {} (outcome: {}).").format(status, outcome);
    py::object result = make_result(false, msg, detail);
    audit_test(self, connection, "failed", ad);
    return result;
  }
  // The count is extra information on a test that has already passed. A body that isn't a list, or
  // isn't valid JSON, leaves it at 0 without changing the result.
  long count = 0;
  try {
    py::object parsed = py::module_::import("json").attr("loads")(response.attr("text"));
    if (py::isinstance<py::list>(parsed)) count = static_cast<long>(py::len(parsed));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
  }
  py::dict detail;
  detail["status_code"] = status;
  detail["api_versions"] = count;
  py::object result = make_result(true, py::str("Salesforce reachable (version list)."), detail);
  audit_test(self, connection, "ok", ad);
  return result;
}

// Has two modes. The active probe runs only if the connector offers one and the connection has
// canary_enabled set; in other cases, or when the connector reports that no probe is configured,
// the passive status is returned.
py::object gravik_probe(py::handle self, py::handle connection) {
  py::object mod = py::module_::import("core.integrations.connectors.gravik_connector");
  py::object conn = mod.attr("GravikConnector")(connection, resolver_for(self, connection));
  py::object call = py::none();
  if (conn.attr("active_probe_available").cast<bool>() && py::bool_(connection.attr("canary_enabled"))) {
    try {
      call = conn.attr("probe")();
    } catch (py::error_already_set& e) {
      // Only the "not configured" error leads to passive mode. Any other failure of an active
      // probe is thrown on, so a broken probe isn't reported as passive monitoring.
      if (!e.matches(mod.attr("GravikProbeNotConfigured"))) throw;
      call = py::none();
    }
  }
  py::dict ad;
  ad["system_type"] = kind_value(connection);
  // A call record exists only if the active probe ran to its end. From here a failed outcome is
  // reported as failed and does not fall back to passive mode.
  if (!call.is_none()) {
    py::object response = call.attr("response");
    py::object outcome = call.attr("outcome").attr("value");
    const bool ok = call.attr("ok").cast<bool>();
    py::dict detail;
    detail["mode"] = "active";
    detail["status_code"] = response.is_none() ? py::object(py::none()) : py::object(response.attr("status_code"));
    detail["outcome"] = outcome;
    ad["mode"] = "active";
    audit_test(self, connection, ok ? "ok" : "failed", ad);
    py::object msg = ok ? py::object(py::str("GRAVIK reachable (approved probe)."))
                        : py::object(py::str("GRAVIK probe failed (outcome: {}).").format(outcome));
    return make_result(ok, msg, detail);
  }
  // Passive mode contacts nothing through probe() and gives an ok result whose message says that
  // it is passive. The audit detail has mode "passive", which tells these entries apart from real
  // probes.
  py::object passive = conn.attr("passive_status")();
  ad["mode"] = "passive";
  audit_test(self, connection, "ok", ad);
  return make_result(true, py::str("GRAVIK registered; passive monitoring only (no approved active probe / consent)."),
                     passive.attr("as_dict")());
}

// Tests by listing workspaces. The connector's ok flag decides the outcome, and the status is None
// when there was no response.
py::object powerbi_probe(py::handle self, py::handle connection) {
  py::object call = connector("bi_report_connector", "BiReportConnector", self, connection).attr("list_workspaces")();
  py::object response = call.attr("response");
  py::object status = response.is_none() ? py::object(py::none()) : py::object(response.attr("status_code"));
  py::dict ad;
  ad["system_type"] = kind_value(connection);
  ad["status_code"] = status;
  if (call.attr("ok").cast<bool>()) {
    long count = 0;
    try {
      py::object parsed = py::module_::import("json").attr("loads")(response.attr("text"));
      // A body such as null or an empty list is treated as an empty dict, so it counts as zero
      // workspaces. The count is the length of "value": two entries there give 2, and a missing,
      // None or empty "value" gives 0.
      if (!py::bool_(parsed)) parsed = py::dict();
      if (py::isinstance<py::dict>(parsed)) {
        py::object v = parsed.attr("get")("value");
        if (!v.is_none() && py::bool_(v)) count = static_cast<long>(py::len(v));
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
    }
    py::dict detail;
    detail["status_code"] = status;
    detail["workspaces"] = count;
    py::object result = make_result(true, py::str("Power BI reachable (workspace list)."), detail);
    audit_test(self, connection, "ok", ad);
    return result;
  }
  py::object outcome = call.attr("outcome").attr("value");
  py::dict detail;
  detail["status_code"] = status;
  detail["outcome"] = outcome;
  detail["response_text"] = redact_reply(connection, response);
  py::object result = make_result(false, py::str("Power BI test failed with status {} (outcome: {}).").format(status, outcome), detail);
  audit_test(self, connection, "failed", ad);
  return result;
}

// Picks the probe by system kind and turns the expected kinds of failure into a failed result.
// Probes audit the outcomes they return themselves; failures they throw are audited in the catch
// below, so a new probe should do one or the other for a given outcome.
py::object test_connection(py::handle self, py::handle connection) {
  const std::string kind = vt::bind::str_text(kind_value(connection));
  try {
    if (kind == "sqlite") return sqlite_probe(self, connection);
    if (kind == "postgres") return postgres_probe(self, connection);
    if (kind == "unanet") return unanet_probe(self, connection);
    if (kind == "salesforce") return salesforce_probe(self, connection);
    if (kind == "gravik") return gravik_probe(self, connection);
    if (kind == "powerbi") return powerbi_probe(self, connection);
    // Kinds without their own probe end here, including the Elastic, OpenSearch, GitLab and
    // generic REST ones.
    return http_probe(self, connection);
  } catch (py::error_already_set& e) {
    const char* prefix = nullptr;
    // The first match sets the prefix. error_already_set has taken the error out of the
    // interpreter, so the imports done for these comparisons run with no Python error pending.
    if (e.matches(meter_module().attr("RequestException"))) prefix = "HTTP connection test failed: ";
    else if (e.matches(py::module_::import("sqlite3").attr("Error"))) prefix = "SQLite connection test failed: ";
    else if (kind == "postgres" && e.matches(PyExc_Exception)) prefix = "Postgres connection test failed: ";
    // Exceptions outside these groups reach the caller unchanged. For postgres the test is against
    // Exception, so nearly all errors are reported, while KeyboardInterrupt and SystemExit, which
    // don't derive from it, still pass through.
    if (!prefix) throw;
    // Redacted once and then used for both the audit line and the returned message, so the raw
    // exception text goes to neither.
    py::object text = redact(connection, py::str(e.value()));
    py::dict ad;
    ad["system_type"] = kind_value(connection);
    ad["error"] = text;
    audit_test(self, connection, "failed", ad);
    return make_result(false, py::str(prefix) + text);
  }
}

}  // namespace

PYBIND11_MODULE(link_registry_service, m) {
  vt::bind::install_common(m);
  // The models module has to import cleanly first: its classes are exposed again under this
  // module's name, and the record conversions need them. A failure here makes the import of this
  // module fail.
  py::module_ models = py::module_::import("core.integrations.zell_connection_models");
  py::module_ metrics = py::module_::import("core.observability.metrics");
  m.doc() = "The connection service: saved connections, credentials, recipes, the audit log and query history.";

  for (const char* name : {"SavedConnection", "SavedConnectionDraft", "SavedConnectionRecipe", "ConnectionSystemType",
                           "ConnectionAuthType", "ConnectionAdminContact", "ConnectionSla",
                           "ConnectionMaintenanceWindow", "_utc_now_iso"})
    m.attr(name) = models.attr(name);
  m.attr("logger") = py::module_::import("logging").attr("getLogger")("core.integrations.link_registry_service");
  m.attr("_SECRET_CREDENTIAL_FIELDS") = py::frozenset(py::make_tuple("password", "token", "api_key"));

  py::object dep = metrics.attr("DependencySystem");
  py::dict table;
  // Several kinds may share a label, as the two Elastic ones do. Each label is looked up on
  // DependencySystem while the module loads, so a misspelt name fails at import. A kind without a
  // row gets GENERIC_REST from metrics_system_for.
  const std::pair<const char*, const char*> rows[] = {
      {"elastic_rest", "ELASTIC"}, {"elastic_esql", "ELASTIC"},   {"opensearch", "OPENSEARCH"},
      {"sqlite", "SQLITE"},        {"generic_rest", "GENERIC_REST"}, {"postgres", "POSTGRES"},
      {"gitlab_api", "GITLAB"},    {"salesforce", "SALESFORCE"},  {"powerbi", "POWERBI"},
      {"gravik", "GRAVIK"},        {"unanet", "UNANET"}};
  for (const auto& [k, v] : rows) table[py::str(k)] = dep.attr(v);
  m.attr("_METRICS_SYSTEMS") = table;

  m.def("_normalized_resource_path",
        [](vt::bind::As<"str | None"> p) { return py_opt(cn::normalized_resource_path(p.is_none() ? OptText() : OptText(vt::bind::str_text(p)))); },
        py::arg("resource_path"));
  m.def(
      "metrics_system_for",
      [table, dep](py::handle system_type) -> py::object {
        py::object key = PyUnicode_Check(system_type.ptr()) ? py::reinterpret_borrow<py::object>(system_type)
                                                            : py::object(py::str(system_type));
        // A str subclass, such as an enum that derives from str, can bring its own hash and
        // equality. Reducing it to an exact str makes the lookup depend on the text alone.
        if (PyUnicode_CheckExact(key.ptr()) == 0) key = py::str(vt::bind::py_text(vt::bind::str_text(key)));
        // Returns a borrowed reference, or null both for a missing key and for an error. The two
        // are told apart by PyErr_Occurred; only a real miss falls to the generic label.
        PyObject* hit = PyDict_GetItemWithError(table.ptr(), key.ptr());
        if (hit) return py::reinterpret_borrow<py::object>(hit);
        if (PyErr_Occurred()) throw py::error_already_set();
        return dep.attr("GENERIC_REST");
      },
      py::arg("system_type"), "The metrics ``system`` label for a connection system type.");

  // ---- records ----
  py::class_<TestResult> tr(m, "ConnectionTestResult", "The outcome of testing or verifying a connection: ok, message, detail.");
  tr.def(py::init([](vt::bind::As<"bool"> ok, vt::bind::As<"str"> message, vt::bind::As<"dict[str, Any] | None"> detail) { return TestResult{ok, message, detail}; }),
         py::arg("ok"), py::arg("message"), py::arg("detail") = py::none());
  vt::bind::def_record(tr, {.frozen = false, .dict_methods = {}}, vt::bind::field("ok", &TestResult::ok, "bool"),
                       vt::bind::field("message", &TestResult::message, "str"),
                       vt::bind::field("detail", &TestResult::detail, "dict[str, Any] | None"));
  tr.def("as_dict", [](const TestResult& r) {
    py::dict d;
    d["ok"] = r.ok;
    d["message"] = r.message;
    // None and an empty detail both come out as a new empty dict, so readers always get a dict for
    // them. A filled detail is returned as the same object, not a copy, and changing it changes
    // the record.
    d["detail"] = (r.detail.is_none() || py::len(r.detail) == 0) ? py::object(py::dict()) : r.detail;
    return d;
  }, "The result as a plain dict.");

  py::class_<AuditEvent> ae(m, "ConnectionAuditEvent", "One entry of the connections audit log.");
  ae.def(py::init([](vt::bind::As<"str"> a, vt::bind::As<"str"> c, vt::bind::As<"str | None"> o, vt::bind::As<"str | None"> u, vt::bind::As<"str"> s, vt::bind::As<"dict[str, Any]"> d, vt::bind::As<"str"> t) {
           return AuditEvent{a, c, o, u, s, d, t};
         }),
         py::arg("action"), py::arg("connection_id"), py::arg("org_id"), py::arg("owner_user_id"), py::arg("status"),
         py::arg("detail"), py::arg("created_at"));
  vt::bind::def_record(ae, {.frozen = false, .dict_methods = {}}, vt::bind::field("action", &AuditEvent::action, "str"),
                       vt::bind::field("connection_id", &AuditEvent::connection_id, "str"),
                       vt::bind::field("org_id", &AuditEvent::org_id, "str | None"),
                       vt::bind::field("owner_user_id", &AuditEvent::owner_user_id, "str | None"),
                       vt::bind::field("status", &AuditEvent::status, "str"),
                       vt::bind::field("detail", &AuditEvent::detail, "dict[str, Any]"),
                       vt::bind::field("created_at", &AuditEvent::created_at, "str"));
  ae.def("as_dict", [](const AuditEvent& e) {
    py::dict d;
    d["action"] = e.action;
    d["connection_id"] = e.connection_id;
    d["org_id"] = e.org_id;
    d["owner_user_id"] = e.owner_user_id;
    d["status"] = e.status;
    // pybind11's py::dict builds a new dict only if its argument isn't one already. A detail that
    // is a dict is therefore shared between the event and the returned dict.
    d["detail"] = py::dict(e.detail);
    d["created_at"] = e.created_at;
    return d;
  }, "The event as a plain dict.");

  // Static, so the constructor and as_dict lambdas can use it without capturing it and it outlives
  // module set-up. Its order defines the positional order of the constructor.
  static const char* kHistoryFields[] = {"query_run_id", "connection_id", "connection_name", "question",
                                         "interpreted_intent", "final_answer", "status", "user_id", "org_id",
                                         "tool_name", "method", "generated_query", "raw_response_summary",
                                         "started_at", "completed_at"};
  py::class_<HistoryEntry> he(m, "QueryHistoryEntry", "One connected query as the history keeps it.");
  // Parses by hand because all 15 arguments are required and may come by position or by name.
  // Positional values are first filed under their field names, with a name given twice refused,
  // and then every field is filled from the one dict.
  he.def(py::init([](py::args args, py::kwargs kw) {
           HistoryEntry e;
           if (args.size() > 15) throw py::type_error("QueryHistoryEntry.__init__() takes 15 positional arguments");
           for (std::size_t i = 0; i < args.size(); ++i) {
             if (kw.contains(kHistoryFields[i]))
               throw py::type_error(std::string("QueryHistoryEntry.__init__() got multiple values for argument '") +
                                    kHistoryFields[i] + "'");
             kw[kHistoryFields[i]] = args[i];
           }
           // Entry i must be the member named by kHistoryFields[i]. The loop below pairs them by
           // index alone, so a swap in either list would put values in the wrong fields without an
           // error.
           py::object* slots[] = {&e.query_run_id, &e.connection_id, &e.connection_name, &e.question,
                                  &e.interpreted_intent, &e.final_answer, &e.status, &e.user_id, &e.org_id,
                                  &e.tool_name, &e.method, &e.generated_query, &e.raw_response_summary,
                                  &e.started_at, &e.completed_at};
           for (std::size_t i = 0; i < 15; ++i) {
             if (!kw.contains(kHistoryFields[i]))
               throw py::type_error(std::string("QueryHistoryEntry.__init__() missing required argument: '") +
                                    kHistoryFields[i] + "'");
             *slots[i] = kw[kHistoryFields[i]];
           }
           return e;
         }),
         "QueryHistoryEntry(query_run_id, connection_id, connection_name, question, interpreted_intent, final_answer, "
         "status, user_id, org_id, tool_name, method, generated_query, raw_response_summary, started_at, completed_at)\n\n"
         "One connected query as the history keeps it.");
  vt::bind::def_record(
      he, {.frozen = false, .dict_methods = {}}, vt::bind::field("query_run_id", &HistoryEntry::query_run_id, "str"),
      vt::bind::field("connection_id", &HistoryEntry::connection_id, "str"),
      vt::bind::field("connection_name", &HistoryEntry::connection_name, "str"),
      vt::bind::field("question", &HistoryEntry::question, "str"),
      vt::bind::field("interpreted_intent", &HistoryEntry::interpreted_intent, "str"),
      vt::bind::field("final_answer", &HistoryEntry::final_answer, "str"),
      vt::bind::field("status", &HistoryEntry::status, "str"),
      vt::bind::field("user_id", &HistoryEntry::user_id, "str | None"),
      vt::bind::field("org_id", &HistoryEntry::org_id, "str | None"),
      vt::bind::field("tool_name", &HistoryEntry::tool_name, "str | None"),
      vt::bind::field("method", &HistoryEntry::method, "str | None"),
      vt::bind::field("generated_query", &HistoryEntry::generated_query, "str | None"),
      vt::bind::field("raw_response_summary", &HistoryEntry::raw_response_summary),
      vt::bind::field("started_at", &HistoryEntry::started_at, "str"),
      vt::bind::field("completed_at", &HistoryEntry::completed_at, "str"));
  // Reads through the Python attributes, so the dict holds the fields' current values even if they
  // were changed after construction.
  he.def("as_dict", [](py::handle self) {
    py::dict d;
    for (const char* f : kHistoryFields) d[f] = self.attr(f);
    return d;
  }, "The entry as a plain dict.");

  // ---- credential stores ----
  py::class_<BaseStore, std::shared_ptr<BaseStore>> base(m, "BaseConnectionSecretService", "Where connection credentials are kept; each store provides the three methods.");
  base.def(py::init<>());
  base.def("put_secret", [](py::args, py::kwargs) -> py::object { throw py::reinterpret_borrow<py::object>(PyExc_NotImplementedError)(); },
           "put_secret(connection_id, secret_payload)\n\nStores a payload and returns its reference; a store provides it.");
  base.def("get_secret", [](py::args, py::kwargs) -> py::object { throw py::reinterpret_borrow<py::object>(PyExc_NotImplementedError)(); },
           "get_secret(credential_ref)\n\nThe stored payload of a reference; a store provides it.");
  base.def("delete_secret", [](py::args, py::kwargs) -> py::object { throw py::reinterpret_borrow<py::object>(PyExc_NotImplementedError)(); },
           "delete_secret(credential_ref)\n\nRemoves the payload of a reference; a store provides it.");

  py::class_<LocalStore, BaseStore, std::shared_ptr<LocalStore>> local(m, "LocalConnectionSecretService", "Credentials in a local encrypted file named by the configuration.");
  local.def(py::init([](py::handle config) { return std::make_shared<LocalStore>(path_text(config.attr("connections_secret_store_path"))); }),
            py::arg("config"));
  // Built anew from the native store's path on each read, so what it shows is the file the store
  // really uses, not the config's current value.
  local.def_property_readonly("_path", [](const LocalStore& s) {
    return py::module_::import("pathlib").attr("Path")(vt::bind::py_text(s.store_->path()));
  });
  def_secret_methods<LocalStore>(local, "LocalConnectionSecretService");


  // A refusal by AWS, shaped as the SDK's client error: .response["Error"]["Code"].
  py::object client_error = py::module_::import("core.errors").attr("ClientError");
  m.attr("ClientError") = client_error;
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // Rethrowing is how a translator finds the exception's type. Types other than AwsClientError
      // leave this function uncaught, and pybind11 then offers them to the next registered
      // translator.
      if (p) std::rethrow_exception(p);
    } catch (const cn::AwsClientError& e) {
      // Translators run with the GIL held.
      try {
        vt::bind::raise_client_error(e.what(), e.code(), e.message(), e.operation(), e.status());
      } catch (py::error_already_set& raised) {
        // raise_client_error reports by throwing, but a translator must finish with the Python
        // error set. restore() moves the caught error back into the interpreter for that.
        raised.restore();
      }
    }
  });

  py::class_<AwsStore, BaseStore, std::shared_ptr<AwsStore>> aws(m, "AWSConnectionSecretService", "Credentials in AWS Secrets Manager, under the configured prefix.");
  aws.def(py::init([](py::handle config) {
            std::string prefix = vt::bind::str_text(config.attr("connections").attr("secret_prefix"));
            py::object region = config.attr("aws").attr("region");
            // A region of None is allowed and reaches the store as an empty optional, while the
            // prefix must be convertible to text.
            OptText r = opt_text(region);
            return std::make_shared<AwsStore>(prefix, r);
          }),
          py::arg("config"));
  aws.def_property_readonly("_prefix", [](const AwsStore& s) { return vt::bind::py_text(s.store_->prefix()); });
  aws.def_property_readonly("_region", [](const AwsStore& s) { return vt::bind::py_text(s.store_->client().region()); });
  aws.def("_secret_name", [](const AwsStore& s, vt::bind::As<"str"> id) { return vt::bind::py_text(s.store_->secret_name(vt::bind::str_text(id))); },
          py::arg("connection_id"));
  def_secret_methods<AwsStore>(aws, "AWSConnectionSecretService");

  // ---- the service ----
  py::class_<Service> svc(m, "LinkRegistryService", "Saved connections, their credentials, recipes, audit log and query history.");
  // The two store classes are captured as Python objects and called to make the store, so the
  // result is a proper Python store instance that the _secrets property can hand out.
  svc.def(py::init([local, aws](py::object config) {
            // The connection settings, not the platform's VTConfig: say which, rather
            // than an AttributeError on the first missing path.
            for (const char* name : {"connections_registry_path", "connections_audit_log_path",
                                     "connections_recipe_registry_path", "connections_query_history_path",
                                     "connections"}) {
              if (!py::hasattr(config, name))
                throw py::attribute_error(
                    "LinkRegistryService(config) takes the connection settings: an object with "
                    "connections_registry_path, connections_audit_log_path, connections_recipe_registry_path, "
                    "connections_query_history_path, connections.secret_backend and aws.region (see the README); "
                    "the " + py::str(py::type::handle_of(config).attr("__name__")).cast<std::string>() +
                    " given has no '" + name + "'");
            }
            // The paths are copied into native strings once. Changing them on the config object
            // later doesn't move an existing service to other files, unlike the publisher ids,
            // which are read again on each check.
            cn::ServiceConfig c;
            c.registry_path = path_text(config.attr("connections_registry_path"));
            c.audit_log_path = path_text(config.attr("connections_audit_log_path"));
            c.recipe_registry_path = path_text(config.attr("connections_recipe_registry_path"));
            c.query_history_path = path_text(config.attr("connections_query_history_path"));
            py::object backend = config.attr("connections").attr("secret_backend");
            c.secret_backend = vt::bind::utf8_text(backend, "secret_backend");
            // Matching ignores case and outer blanks, so " AWS " selects the AWS store. Any other
            // text selects the local one here. The config keeps the backend text as it was given.
            const std::string name = vt::text::lower(vt::text::strip(c.secret_backend));
            py::object store = name == "aws" ? py::object(aws(config)) : py::object(local(config));
            // The registry receives the native store out of the Python object, so both work on one
            // instance. The draft test needs this: it stores through the Python object and the
            // credentials are then resolved through the registry.
            auto impl = store.cast<std::shared_ptr<BaseStore>>()->impl();
            return Service{config, store, std::make_shared<cn::LinkRegistry>(c, impl)};
          }),
          py::arg("config"));
  svc.def_property_readonly("_config", [](const Service& s) { return s.config; });
  svc.def_property_readonly("_secrets", [](const Service& s) { return s.secrets; });
  svc.def_property_readonly("_secret_backend", [](const Service& s) { return vt::bind::py_text(s.reg->secret_backend()); });
  // Pairs a property name with a pointer to the config member it shows, so the four path
  // properties can be defined by one loop and one getter.
  auto pathprop = [](const char* name, std::string cn::ServiceConfig::*member) {
    return std::make_pair(name, member);
  };
  for (auto [name, member] : {pathprop("_registry_path", &cn::ServiceConfig::registry_path),
                              pathprop("_audit_log_path", &cn::ServiceConfig::audit_log_path),
                              pathprop("_recipe_registry_path", &cn::ServiceConfig::recipe_registry_path),
                              pathprop("_query_history_path", &cn::ServiceConfig::query_history_path)}) {
    svc.def_property_readonly(name, [member](const Service& s) {
      return py::module_::import("pathlib").attr("Path")(vt::bind::py_text(s.reg->config().*member));
    });
  }

  svc.def_static("_normalize_user_id", [](vt::bind::As<"str | None"> u) {
    if (u.is_none()) return py::object(py::none());
    return py_opt(cn::normalize_user_id(vt::bind::str_text(u)));
  }, py::arg("user_id"));
  svc.def("_ensure_parent", [](Service& s) { nogil([&] { s.reg->ensure_parent(); return 0; }); });
  svc.def("_load_registry", [](Service& s) { return list_py(nogil([&] { return s.reg->load_registry(); }), conn_py); });
  svc.def("_write_registry", [](Service& s, py::iterable records) {
    Json arr = Json::array();
    // All records are converted before the lock is taken. One invalid record raises here, with the
    // GIL held and the registry file untouched.
    for (py::handle r : py::list(records)) arr.push_back(conn_json(r));
    nogil([&] {
      cn::StoreLock lock(s.reg->config().registry_path);  // every writer holds the lock
      s.reg->write_registry(arr);
      return 0;
    });
  }, py::arg("records"));
  svc.def_static("_postgres_dsn", [](py::handle c) { return vt::bind::py_text(cn::LinkRegistry::postgres_dsn(conn_json(c))); },
                 py::arg("connection"));
  svc.def_static("_credential_payload_from_draft", [](py::handle d) {
    return vt::bind::to_py(cn::LinkRegistry::credential_payload_from_draft(record_json(d, cn::draft_schema())));
  }, py::arg("draft"));
  svc.def("_append_audit_event", [](Service& s, py::handle event) {
    // Takes any object with an as_dict method. The conversion to JSON happens before nogil because
    // it reads Python objects; _append_query_history works the same way.
    Json e = vt::bind::to_json(event.attr("as_dict")());
    nogil([&] { s.reg->append_audit_event(e); return 0; });
  }, py::arg("event"));
  svc.def("_load_recipe_registry", [](Service& s) { return list_py(nogil([&] { return s.reg->load_recipe_registry(); }), recipe_py); });
  svc.def("_write_recipe_registry", [](Service& s, py::iterable records) {
    Json arr = Json::array();
    // As in _write_registry, every record is validated and converted first, so a bad one stops the
    // call before the recipe file's lock is taken.
    for (py::handle r : py::list(records)) arr.push_back(record_json(r, cn::recipe_schema()));
    nogil([&] {
      cn::StoreLock lock(s.reg->config().recipe_registry_path);  // every writer holds the lock
      s.reg->write_recipe_registry(arr);
      return 0;
    });
  }, py::arg("records"));
  svc.def("_append_query_history", [](Service& s, py::handle entry) {
    Json e = vt::bind::to_json(entry.attr("as_dict")());
    nogil([&] { s.reg->append_query_history_entry(e); return 0; });
  }, py::arg("entry"));
  // The single binding through which tests, verifications and record_audit_event write. Callers
  // reach it as a Python attribute with keyword arguments, so renaming a parameter breaks them at
  // run time, not at compile time. A detail of None is stored as an empty object.
  svc.def("_audit", [](Service& s, vt::bind::As<"str"> action, vt::bind::As<"str"> connection_id, vt::bind::As<"str | None"> org_id, vt::bind::As<"str | None"> owner_user_id,
                       vt::bind::As<"str"> status, py::object detail) {
    std::string a = vt::bind::str_text(action), c = vt::bind::str_text(connection_id), st = vt::bind::str_text(status);
    OptText o = opt_text(org_id), u = opt_text(owner_user_id);
    Json d = detail.is_none() ? Json::object() : vt::bind::to_json(detail);
    nogil([&] { s.reg->audit(a, c, o, u, st, d); return 0; });
  }, py::kw_only(), py::arg("action"), py::arg("connection_id"), py::arg("org_id"), py::arg("owner_user_id"),
     py::arg("status"), py::arg("detail") = py::none());
  svc.def_static("_validate_plain_metadata_map", [](py::handle mapping, vt::bind::As<"str"> field_name) {
    return vt::bind::to_py(cn::LinkRegistry::validate_plain_metadata_map(vt::bind::to_json(mapping), vt::bind::str_text(field_name)));
  }, py::arg("mapping"), py::kw_only(), py::arg("field_name"));

  svc.def("can_access_connection", [](Service&, ConnArg c, vt::bind::As<"str | None"> org_id, vt::bind::As<"str | None"> owner_user_id) {
    return cn::LinkRegistry::can_access(conn_json(c), opt_text(org_id), opt_text(owner_user_id));
  }, py::arg("connection"), py::kw_only(), py::arg("org_id"), py::arg("owner_user_id"), "Whether the caller (org, owner) may use the connection.");
  svc.def("is_shared_publisher", [](Service& s, vt::bind::As<"str | None"> user_id) {
    OptText u = opt_text(user_id);
    // A user id that normalizes to nothing is refused before the publisher list is read, so a
    // missing id can't match an entry in it.
    if (!cn::normalize_user_id(u)) return false;
    return cn::LinkRegistry::is_shared_publisher(u, publishers_of(s.config));
  }, py::arg("user_id"), "Whether the user may publish shared connections and recipes.");
  // The decision is the registry's; this binding supplies the three inputs as native values, with
  // the publisher list read afresh from the config.
  svc.def("can_manage_connection", [](Service& s, ConnArg c, vt::bind::As<"str | None"> org_id, vt::bind::As<"str | None"> owner_user_id) {
    return cn::LinkRegistry::can_manage_connection(conn_json(c), opt_text(org_id), opt_text(owner_user_id), publishers_of(s.config));
  }, py::arg("connection"), py::kw_only(), py::arg("org_id"), py::arg("owner_user_id"), "Whether the caller may change or delete the connection.");
  svc.def("can_manage_recipe", [](Service& s, RecipeArg r, vt::bind::As<"str | None"> org_id, vt::bind::As<"str | None"> owner_user_id) {
    return cn::LinkRegistry::can_manage_recipe(record_json(r, cn::recipe_schema()), opt_text(org_id), opt_text(owner_user_id),
                                               publishers_of(s.config));
  }, py::arg("recipe"), py::kw_only(), py::arg("org_id"), py::arg("owner_user_id"), "Whether the caller may change or delete the recipe.");
  svc.def("list_all_connections", [](Service& s) -> vt::bind::As<"list[core.integrations.zell_connection_models.SavedConnection]"> { return list_py(nogil([&] { return s.reg->load_registry(); }), conn_py); }, "Every saved connection, of every tenant.");
  svc.def("list_connections", [](Service& s, vt::bind::As<"str | None"> org_id, vt::bind::As<"str | None"> owner_user_id)
              -> vt::bind::As<"list[core.integrations.zell_connection_models.SavedConnection]"> {
    OptText o = opt_text(org_id), u = opt_text(owner_user_id);
    return list_py(nogil([&] { return s.reg->list_connections(o, u); }), conn_py);
  }, py::kw_only(), py::arg("org_id") = py::none(), py::arg("owner_user_id") = py::none(), "The connections the caller may see.");
  svc.def("get_connection", [](Service& s, vt::bind::As<"str"> id) -> vt::bind::As<"core.integrations.zell_connection_models.SavedConnection | None"> {
    std::string cid = vt::bind::str_text(id);
    auto c = nogil([&] { return s.reg->get_connection(cid); });
    return c ? conn_py(*c) : py::none();
  }, py::arg("connection_id"), "The saved connection with this id, or None.");
  svc.def("save_connection", [](Service& s, DraftArg draft, vt::bind::As<"str | None"> connection_id)
              -> vt::bind::As<"core.integrations.zell_connection_models.SavedConnection"> {
    // A dict is validated against the draft model here and may raise. Without a connection_id the
    // registry receives an empty optional, which asks for a new connection.
    Json d = record_json(draft, cn::draft_schema());
    OptText id = opt_text(connection_id);
    return conn_py(nogil([&] { return s.reg->save_connection(d, id); }));
  }, py::arg("draft"), py::kw_only(), py::arg("connection_id") = py::none(), "Saves a draft as a new connection, or over the one with connection_id; returns the saved record.");
  // Secret-taking: parses its own arguments.
  svc.def("replace_connection_credentials", [](py::handle self, py::args args, py::kwargs kw) -> py::object {
    auto& s = vt::bind::self_as<Service>(self, "LinkRegistryService", "replace_connection_credentials");
    py::object id;
    // connection_id may be the only positional argument or a keyword. Credentials given by
    // position are refused with a fixed message that doesn't repeat them.
    if (args.size() == 1) id = args[0];
    else if (args.size() == 0 && kw.contains("connection_id")) id = kw["connection_id"];
    else throw py::type_error("replace_connection_credentials() takes connection_id and keyword-only credentials");
    if (!kw.contains("auth_type")) throw py::type_error("replace_connection_credentials() missing required keyword argument: 'auth_type'");
    Json material = Json::object();
    // Collects the credential fields. An unknown keyword raises an error with its name and not its
    // value. None counts as not given: username="u", password="p", token=None yields only username
    // and password.
    for (auto item : kw) {
      std::string k = vt::bind::str_text(item.first);
      if (k == "connection_id" || k == "auth_type") continue;
      if (k != "username" && k != "password" && k != "token" && k != "api_key" && k != "api_key_name")
        throw py::type_error("replace_connection_credentials() got an unexpected keyword argument '" + k + "'");
      if (!item.second.is_none()) material[k] = vt::bind::utf8_text(item.second, k.c_str());
    }
    py::object auth = kw["auth_type"];
    // The auth type may be an enum member or its plain value. Both are passed through
    // ConnectionAuthType, and the value read back from it is what the registry gets.
    py::object value = py::hasattr(auth, "value") ? py::object(auth.attr("value")) : py::object(auth);
    std::string a = vt::bind::str_text(py::module_::import("core.integrations.zell_connection_models")
                                           .attr("ConnectionAuthType")(value).attr("value"));
    std::string cid = vt::bind::str_text(id);
    auto r = nogil([&] { return s.reg->replace_connection_credentials(cid, a, material); });
    return r ? conn_py(*r) : py::none();
  }, "replace_connection_credentials(connection_id, *, auth_type, username=None, password=None, token=None, "
     "api_key=None, api_key_name=None) -> core.integrations.zell_connection_models.SavedConnection | None\n\n"
     "Stores new credentials for the connection in place of the old ones; None when there is no such connection.");
  svc.def("clear_connection_credentials", [](Service& s, vt::bind::As<"str"> id) -> vt::bind::As<"core.integrations.zell_connection_models.SavedConnection | None"> {
    std::string cid = vt::bind::str_text(id);
    auto r = nogil([&] { return s.reg->clear_connection_credentials(cid); });
    return r ? conn_py(*r) : py::none();
  }, py::arg("connection_id"), "Removes the connection's stored credentials; None when there is no such connection.");
  svc.def("clone_connection", [](Service& s, vt::bind::As<"str"> id, vt::bind::As<"str | None"> new_owner, vt::bind::As<"str | None"> new_org, vt::bind::As<"str | None"> new_name,
                                 bool include_credentials) -> vt::bind::As<"core.integrations.zell_connection_models.SavedConnection | None"> {
    std::string cid = vt::bind::str_text(id);
    OptText owner = opt_text(new_owner), org = opt_text(new_org), name = opt_text(new_name);
    // Read before nogil because the permission callback below is passed into the native call and
    // runs without the GIL. It may therefore use only native data such as this list.
    auto pubs = publishers_of(s.config);
    // Checks whether the caller may manage the source record. The org for the check is the new org
    // if it isn't empty, else the source's own: with a source in "acme" and no new org the check
    // uses "acme", with new org "beta" it uses "beta". A source without a text org_id then gives
    // no org.
    auto may = [&](const Json& src) { return cn::LinkRegistry::can_manage_connection(src, org.has_value() && !org->empty() ? org : OptText(src.value("org_id", Json(nullptr)).is_string() ? OptText(src["org_id"].get<std::string>()) : std::nullopt), owner, pubs); };
    auto r = nogil([&] { return s.reg->clone_connection(cid, owner, org, name, include_credentials, may); });
    return r ? conn_py(*r) : py::none();
  }, py::arg("connection_id"), py::kw_only(), py::arg("new_owner_user_id"), py::arg("new_org_id"),
     py::arg("new_name") = py::none(), py::arg("include_credentials") = true, "A copy of the connection for a new owner, org or name, credentials copied only when asked; None when there is no such connection.");
  svc.def("delete_connection", [](Service& s, vt::bind::As<"str"> id) {
    std::string cid = vt::bind::str_text(id);
    return nogil([&] { return s.reg->delete_connection(cid); });
  }, py::arg("connection_id"), "Deletes the connection and its credentials; whether it existed.");
  svc.def("_auth_kwargs", [](Service& s, py::handle c) {
    Json cj = conn_json(c);
    Json kw = nogil([&] { return s.reg->auth_kwargs(cj); });
    py::dict out;
    out["headers"] = vt::bind::to_py(kw["headers"]);
    out["params"] = vt::bind::to_py(kw["params"]);
    // JSON has no tuple, so the pair arrives as a two-element array. It is turned into a tuple
    // because that is the form Python's requests library takes as basic authentication. The key is
    // left out when there is no such pair.
    if (kw.contains("auth")) out["auth"] = py::make_tuple(vt::bind::to_py(kw["auth"][0]), vt::bind::to_py(kw["auth"][1]));
    return out;
  }, py::arg("connection"));
  svc.def("get_escalation_context", [](Service& s, vt::bind::As<"str"> id) -> vt::bind::As<"dict[str, Any] | None"> {
    std::string cid = vt::bind::str_text(id);
    auto r = nogil([&] { return s.reg->escalation_context(cid); });
    return r ? vt::bind::to_py(*r) : py::object(py::none());
  }, py::arg("connection_id"), "Who to escalate to for the connection: its admin contacts, SLA and environment; None when there is no such connection.");
  svc.def("resolve_credentials", [](Service& s, ConnArg c) -> vt::bind::As<"dict[str, Any]"> {
    Json cj = conn_json(c);
    return vt::bind::to_py(nogil([&] { return s.reg->resolve_credentials(cj); }));
  }, py::arg("connection"), "Resolve the connection's stored secret payload (VT-MON #254).");
  // The public form of _auth_kwargs, called through the Python attribute so an override applies.
  // headers and params are present as dicts even if an override leaves them out or gives None;
  // auth is passed on only if present.
  svc.def("build_request_kwargs", [](py::object self, SavedArg c) {
    py::dict kw = self.attr("_auth_kwargs")(c);
    py::dict out;
    out["headers"] = py::dict(kw.contains("headers") && !kw["headers"].is_none() ? py::object(kw["headers"]) : py::object(py::dict()));
    out["params"] = py::dict(kw.contains("params") && !kw["params"].is_none() ? py::object(kw["params"]) : py::object(py::dict()));
    if (kw.contains("auth")) out["auth"] = kw["auth"];
    return out;
  }, py::arg("connection"), "Return resolved request kwargs with auth headers/params applied.");
  svc.def("record_audit_event", [](py::object self, vt::bind::As<"str"> action, SavedArg connection, vt::bind::As<"str"> status,
                                  vt::bind::As<"dict[str, Any] | None"> detail) {
    // None and an empty detail are treated alike. The length is taken only after the None check,
    // since None has no length.
    py::object d = (detail.is_none() || py::len(detail) == 0) ? py::object(py::dict()) : detail;
    self.attr("_audit")("action"_a = action, "connection_id"_a = connection.attr("connection_id"),
                        "org_id"_a = connection.attr("org_id"), "owner_user_id"_a = connection.attr("owner_user_id"),
                        "status"_a = status, "detail"_a = d);
  }, py::kw_only(), py::arg("action"), py::arg("connection"), py::arg("status"), py::arg("detail") = py::none(), "Appends an audit event about the connection.");
  svc.def("list_audit_events", [](Service& s, vt::bind::As<"str | None"> org_id, vt::bind::As<"str | None"> owner_user_id, vt::bind::As<"str | None"> connection_id, long long limit)
              -> vt::bind::As<"list[dict[str, Any]]"> {
    OptText o = opt_text(org_id), u = opt_text(owner_user_id), c = opt_text(connection_id);
    return vt::bind::to_py(nogil([&] { return s.reg->list_audit_events(o, u, c, limit); }));
  }, py::kw_only(), py::arg("org_id") = py::none(), py::arg("owner_user_id") = py::none(),
     py::arg("connection_id") = py::none(), py::arg("limit") = 25, "The newest audit events the caller may see, at most limit.");
  svc.def("save_recipe", [](Service& s, ConnArg connection, vt::bind::As<"str"> title, vt::bind::As<"str"> question, vt::bind::As<"str | None"> description,
                            vt::bind::As<"str | None"> owner_user_id, vt::bind::As<"str | None"> org_id, vt::bind::As<"str | None"> sharing_scope)
              -> vt::bind::As<"core.integrations.zell_connection_models.SavedConnectionRecipe"> {
    Json c = conn_json(connection);
    std::string t = vt::bind::str_text(title), q = vt::bind::str_text(question);
    OptText d = opt_text(description), u = opt_text(owner_user_id), o = opt_text(org_id), sc = opt_text(sharing_scope);
    return recipe_py(nogil([&] { return s.reg->save_recipe(c, t, q, d, u, o, sc); }));
  }, py::kw_only(), py::arg("connection"), py::arg("title"), py::arg("question"), py::arg("description") = py::none(),
     py::arg("owner_user_id") = py::none(), py::arg("org_id") = py::none(), py::arg("sharing_scope") = "private", "Saves a prompt recipe for the connection; returns it.");
  svc.def("update_recipe_sharing_scope", [](Service& s, vt::bind::As<"str"> recipe_id, vt::bind::As<"str | None"> scope)
              -> vt::bind::As<"core.integrations.zell_connection_models.SavedConnectionRecipe | None"> {
    std::string r = vt::bind::str_text(recipe_id);
    OptText sc = opt_text(scope);
    auto out = nogil([&] { return s.reg->update_recipe_sharing_scope(r, sc); });
    return out ? recipe_py(*out) : py::none();
  }, py::kw_only(), py::arg("recipe_id"), py::arg("sharing_scope"), "Sets the recipe's sharing scope; the updated recipe or None.");
  svc.def("delete_recipe", [](Service& s, vt::bind::As<"str"> recipe_id) {
    std::string r = vt::bind::str_text(recipe_id);
    return nogil([&] { return s.reg->delete_recipe(r); });
  }, py::arg("recipe_id"), "Deletes the recipe; whether it existed.");
  svc.def("list_recipes", [](Service& s, vt::bind::As<"str | None"> connection_id, vt::bind::As<"str | None"> org_id, vt::bind::As<"str | None"> owner_user_id)
              -> vt::bind::As<"list[core.integrations.zell_connection_models.SavedConnectionRecipe]"> {
    OptText c = opt_text(connection_id), o = opt_text(org_id), u = opt_text(owner_user_id);
    return list_py(nogil([&] { return s.reg->list_recipes(c, o, u); }), recipe_py);
  }, py::kw_only(), py::arg("connection_id") = py::none(), py::arg("org_id") = py::none(), py::arg("owner_user_id") = py::none(), "The recipes the caller may see, for one connection or all.");
  svc.def("append_query_history", [](py::object self, SavedArg connection, py::object question, py::object interpreted_intent,
                                     py::object final_answer, py::object status, py::object user_id, py::object org_id,
                                     py::object tool_name, py::object method, py::object generated_query,
                                     py::object raw_response_summary, py::object started_at, py::object completed_at) {
    py::object entry_cls = py::module_::import("core.integrations.link_registry_service").attr("QueryHistoryEntry");
    // A missing or empty org falls back to the connection's org, so the entry is still filed under
    // a tenant if the connection has one.
    py::object org = (!org_id.is_none() && py::len(org_id) > 0) ? org_id : py::object(connection.attr("org_id"));
    // The entry class is looked up on the module at call time, so a replacement is used. Each call
    // gets a new random run id, so recording the same question twice gives two separate entries.
    py::object e = entry_cls("query_run_id"_a = vt::bind::py_text(vt::digest::uuid4()),
                             "connection_id"_a = connection.attr("connection_id"),
                             "connection_name"_a = connection.attr("name"), "question"_a = question,
                             "interpreted_intent"_a = interpreted_intent, "final_answer"_a = final_answer,
                             "status"_a = status, "user_id"_a = user_id, "org_id"_a = org, "tool_name"_a = tool_name,
                             "method"_a = method, "generated_query"_a = generated_query,
                             "raw_response_summary"_a = raw_response_summary, "started_at"_a = started_at,
                             "completed_at"_a = completed_at);
    self.attr("_append_query_history")(e);
  }, py::kw_only(), py::arg("connection"), py::arg("question"), py::arg("interpreted_intent"), py::arg("final_answer"),
     py::arg("status"), py::arg("user_id"), py::arg("org_id"), py::arg("tool_name"), py::arg("method"),
     py::arg("generated_query"), py::arg("raw_response_summary"), py::arg("started_at"), py::arg("completed_at"), "Appends one connected query to the history.");
  svc.def("list_query_history", [](Service& s, vt::bind::As<"str | None"> connection_id, vt::bind::As<"str | None"> org_id, vt::bind::As<"str | None"> owner_user_id, long long limit)
              -> vt::bind::As<"list[dict[str, Any]]"> {
    OptText c = opt_text(connection_id), o = opt_text(org_id), u = opt_text(owner_user_id);
    return vt::bind::to_py(nogil([&] { return s.reg->list_query_history(c, o, u, limit); }));
  }, py::kw_only(), py::arg("connection_id") = py::none(), py::arg("org_id") = py::none(),
     py::arg("owner_user_id") = py::none(), py::arg("limit") = 20, "The newest connected queries the caller may see, at most limit.");
  svc.def("get_connection_health_summary", [](Service&, ConnArg c) -> vt::bind::As<"dict[str, Any]"> {
    return vt::bind::to_py(cn::LinkRegistry::health_summary(conn_json(c)));
  }, py::arg("connection"), "The connection's last test status and message, whether a retry is advised and whether it holds credentials.");
  // The common end of every verification that reached a verdict: it audits under
  // "verify_credentials" and returns the result. A negative verdict is audited as "error", where
  // most failed connection tests use "failed". The message goes into the result but not into the
  // audit detail.
  svc.def("_verify_verdict", [](py::object self, py::handle connection, py::object ok, py::object message) {
    py::object st = connection.attr("system_type");
    py::dict detail;
    detail["system_type"] = py::hasattr(st, "value") ? py::object(st.attr("value")) : py::object(st);
    self.attr("_audit")("action"_a = "verify_credentials", "connection_id"_a = connection.attr("connection_id"),
                        "org_id"_a = connection.attr("org_id"), "owner_user_id"_a = connection.attr("owner_user_id"),
                        "status"_a = ok.cast<bool>() ? "ok" : "error", "detail"_a = detail);
    return TestResult{ok, message, py::none()};
  }, py::arg("connection"), py::arg("ok"), py::arg("message"));
  // Defines two methods with one body. verify is captured by value, since the loop variable is
  // gone by the time a method is called, and tells update_result which of the two kinds of result
  // to store.
  for (bool verify : {true, false}) {
    svc.def(verify ? "update_verify_result" : "update_test_result", [verify](Service& s, vt::bind::As<"str"> id, vt::bind::As<"core.integrations.link_registry_service.ConnectionTestResult"> result)
                  -> vt::bind::As<"core.integrations.zell_connection_models.SavedConnection | None"> {
      std::string cid = vt::bind::str_text(id);
      bool ok = py::bool_(result.attr("ok"));
      std::string msg = vt::bind::str_text(result.attr("message"));
      auto r = nogil([&] { return s.reg->update_result(cid, ok, msg, verify); });
      return r ? conn_py(*r) : py::none();
    }, py::arg("connection_id"), py::arg("result"),
       verify ? "Stores a verification result on the connection; the updated record or None."
              : "Stores a test result on the connection; the updated record or None.");
  }

  svc.def("test_connection", [](py::object self, SavedArg connection) -> vt::bind::As<"core.integrations.link_registry_service.ConnectionTestResult"> { return test_connection(self, connection); },
          py::arg("connection"), "Tests that the connection answers; the result is also stored and audited.");
  svc.def("get_usage_summary", [](Service& s, vt::bind::As<"str | None"> org_id, vt::bind::As<"str | None"> owner_user_id)
              -> vt::bind::As<"dict[str, Any]"> {
    OptText o = opt_text(org_id), u = opt_text(owner_user_id);
    return vt::bind::to_py(nogil([&] { return s.reg->usage_summary(o, u); }));
  }, py::kw_only(), py::arg("org_id") = py::none(), py::arg("owner_user_id") = py::none(), "Per connection the caller may see: its recipes, queries, failures and audit events, with the latest times.");

  // Draft tests share the fixed credential id "__draft__": one at a time in
  // this process (a Python lock, so no C++ mutex is held while Python runs)
  // and, for the local store, across processes (a file lock beside it).
  py::object draft_lock = py::module_::import("threading").attr("Lock")();
  m.attr("_DRAFT_TEST_LOCK") = draft_lock;
  svc.def("test_draft", [draft_lock](py::object self, vt::bind::As<"core.integrations.zell_connection_models.SavedConnectionDraft"> draft)
              -> vt::bind::As<"core.integrations.link_registry_service.ConnectionTestResult"> {
    Service& s = self_of(self);
    // Raises for an incomplete draft before any lock is taken or any credential stored.
    draft.attr("validate_for_save")();
    Json d = record_json(draft, cn::draft_schema());
    auto stripped = [&](const char* k) -> Json {
      if (!d[k].is_string()) return nullptr;
      std::string t = vt::text::strip(d[k].get<std::string>());
      return t.empty() ? Json(nullptr) : Json(t);
    };
    // Builds the record that saving would need, but only in memory. Its connection_id is the fixed
    // "draft", which is what the audit lines of a draft test carry, and credential_ref starts as
    // null because nothing has been stored yet.
    Json c = Json::object();
    c["connection_id"] = "draft";
    c["name"] = vt::text::strip(d["name"].get<std::string>());
    c["system_type"] = d["system_type"];
    c["description"] = d["description"];
    c["base_url"] = stripped("base_url");
    c["resource_path"] = stripped("resource_path");
    for (const char* k : {"default_index", "default_database", "default_schema", "openapi_spec_url", "auth_type"}) c[k] = d[k];
    c["credential_ref"] = nullptr;
    // A missing map becomes an empty object, and likewise tags become an empty array and a null
    // sharing scope becomes "private", so the record has values of the expected types when it is
    // validated.
    c["default_headers"] = d["default_headers"].is_object() ? d["default_headers"] : Json::object();
    c["default_query_params"] = d["default_query_params"].is_object() ? d["default_query_params"] : Json::object();
    for (const char* k : {"owner_user_id", "org_id", "sharing_scope", "environment"}) c[k] = d[k];
    if (c["sharing_scope"].is_null()) c["sharing_scope"] = "private";
    c["tags"] = d["tags"].is_array() ? d["tags"] : Json::array();
    c["created_at"] = cn::utc_now_iso();
    c["updated_at"] = cn::utc_now_iso();
    py::object connection = conn_py(vt::model::validate(cn::connection_schema(), c));
    // Worked out before the locks are taken, so that a failure here leaves nothing to release or
    // delete.
    Json payload = cn::LinkRegistry::credential_payload_from_draft(d);

    // The process lock is taken first and the file lock second. From here every way out must
    // release both, which is why the rest runs inside a try that catches everything and rethrows.
    draft_lock.attr("acquire")();  // waits with the GIL released
    std::unique_ptr<cn::FileLock> file_lock;
    py::object result;
    try {
      // Only the local store gets a file lock; for another store the cast gives null and file_lock
      // stays empty, which makes the later reset do nothing.
      auto* local = dynamic_cast<cn::LocalSecretStore*>(&s.reg->secrets());
      if (local) {
        std::string lock_path = local->path() + ".draft.lock";
        // Waiting for another process's lock can take long, so the GIL is released and other
        // Python threads go on running. The GIL is back when this block ends, before the Python
        // calls below.
        vt::bind::GilRelease release;
        file_lock = std::make_unique<cn::FileLock>(lock_path);
      }
      // A draft without credentials stores nothing and keeps a credential_ref of None.
      // delete_secret is still called for it afterwards, with None.
      if (!payload.empty()) {
        py::object ref = s.secrets.attr("put_secret")("__draft__", vt::bind::to_py(payload));
        py::dict update;
        update["credential_ref"] = ref;
        // model_copy returns a new record with the reference filled in. From here connection means
        // that copy, and both delete_secret calls read the reference from it.
        connection = connection.attr("model_copy")("update"_a = update);
      }
      try {
        result = self.attr("test_connection")(connection);
      } catch (...) {
        // The temporary credentials are removed on failure as well as on success. Without this, an
        // exception from the test would leave the draft's payload in the store.
        s.secrets.attr("delete_secret")(connection.attr("credential_ref"));
        throw;
      }
      // Runs while both locks are still held, because the next draft test uses the same credential
      // id and a later delete could remove its payload.
      s.secrets.attr("delete_secret")(connection.attr("credential_ref"));
    } catch (...) {
      { vt::bind::GilRelease release; file_lock.reset(); }
      // Released after the file lock, in the reverse order of taking them. The exception is then
      // rethrown unchanged.
      draft_lock.attr("release")();
      throw;
    }
    { vt::bind::GilRelease release; file_lock.reset(); }
    draft_lock.attr("release")();
    return result;
  }, py::arg("draft"), "Test a not-yet-saved connection without persisting it.");

  // Checks the credentials themselves where the system allows it, by forcing a new login for
  // Salesforce and Unanet, and otherwise by the connection test. Expected refusals and unexpected
  // errors alike end in _verify_verdict, so the caller gets a result and the audit log an entry.
  svc.def("verify_credentials", [](py::object self, SavedArg connection) -> vt::bind::As<"core.integrations.link_registry_service.ConnectionTestResult"> {
    py::object auth = connection.attr("auth_type");
    py::object auth_value = py::hasattr(auth, "value") ? py::object(auth.attr("value")) : py::object(auth);
    py::object ref = connection.attr("credential_ref");
    // A connection with auth type "none" or without a stored reference gives a negative result at
    // once. No system is contacted and no audit entry is written, since there was no verification.
    if (vt::bind::str_text(auth_value) == "none" || ref.is_none() || py::len(ref) == 0)
      return make_result(false, py::str("This connection holds no credential, so there is nothing to verify. It authenticates to nothing."));
    const std::string kind = vt::bind::str_text(kind_value(connection));
    try {
      if (kind == "salesforce") {
        py::object mod = py::module_::import("core.integrations.connectors.crm_connector");
        py::object conn = mod.attr("CrmConnector")(connection, resolver_for(self, connection));
        // A token cached from an earlier login would let revoked or changed credentials pass. It
        // is dropped first, and force_refresh then demands a new exchange, so success means the
        // stored credentials were accepted now.
        conn.attr("invalidate_cached_token")(connection.attr("connection_id"));
        try {
          conn.attr("_token")("force_refresh"_a = true);
        } catch (py::error_already_set& e) {
          // A refused login is a verdict, given with the exception's own text. Other errors go to
          // the outer catch, where they are logged and redacted.
          if (!e.matches(mod.attr("SalesforceAuthError"))) throw;
          return self.attr("_verify_verdict")(connection, false, py::str(e.value()));
        }
        return self.attr("_verify_verdict")(connection, true, "Salesforce credentials verified (token exchange succeeded).");
      }
      if (kind == "unanet") {
        py::object mod = py::module_::import("core.integrations.connectors.project_erp_connector");
        py::object conn = mod.attr("ProjectErpConnector")(connection, resolver_for(self, connection));
        // Dropped for the same reason as the Salesforce token: login_probe should prove the stored
        // credentials, not an earlier session.
        conn.attr("invalidate_cached_token")(connection.attr("connection_id"));
        try {
          conn.attr("login_probe")();
        } catch (py::error_already_set& e) {
          if (!e.matches(mod.attr("UnanetAuthError"))) throw;
          return self.attr("_verify_verdict")(connection, false, py::str(e.value()));
        }
        return self.attr("_verify_verdict")(connection, true, "Unanet credentials verified (login exchange succeeded).");
      }
      // Other kinds have no separate login step, so the connection test's outcome is the verdict.
      // The test writes its own audit line where it has one, in addition to the one from
      // _verify_verdict. A passing HTTP test gives a message ending in "Connection verified
      // (200)."
      py::object result = self.attr("test_connection")(connection);
      py::object msg = py::str("Credentials exercised by the connectivity test for this system type. ") + py::str(result.attr("message"));
      return self.attr("_verify_verdict")(connection, result.attr("ok"), msg);
    } catch (py::error_already_set& e) {
      // Errors outside Exception, such as KeyboardInterrupt and SystemExit, are not verdicts on
      // the credentials and pass to the caller.
      if (!e.matches(PyExc_Exception)) throw;
      py::object text = py::str(e.value());
      // Logged with the failure's traceback, as logger.exception does.
      this_module().attr("logger").attr("error")("Credential verification failed: connection=%s",
                                                 connection.attr("connection_id"), "exc_info"_a = e.value());
      // The text was raised from somewhere unexpected and may quote a reply or a credential, so it
      // is redacted before it becomes the result's message.
      return self.attr("_verify_verdict")(connection, false, redact(connection, text));
    }
  }, py::arg("connection"), "Checks the connection's stored credentials against its system; the result is audited.");
}
