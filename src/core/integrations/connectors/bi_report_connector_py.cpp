// core.integrations.connectors.bi_report_connector: the Power BI connector:
// Entra ID client-credentials token with its lifetime, the workspace list,
// dataset refresh triggers and the refresh history with its gauges.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>

#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/integrations/connector_guards.hpp"
#include "core/integrations/connectors/connector_support_py.hpp"

namespace py = pybind11;
namespace vc = vt::connectors;
using namespace pybind11::literals;

namespace {
// Seconds taken off the stated lifetime in acquire(), so that a token is normally replaced before
// the service stops accepting it.
constexpr int kMargin = 120;
const char* const kApiBase = "https://api.powerbi.com/v1.0/myorg";
const char* const kLoginBase = "https://login.microsoftonline.com";
const char* const kScope = "https://analysis.windows.net/powerbi/api/.default";

double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The cut-off is on the monotonic clock, so a change of the wall clock neither lengthens nor
// shortens a token's use. The remaining time turns negative once the cut-off has passed.
struct Cached {
  std::string access_token;
  double expires_monotonic = 0;
  double remaining_seconds() const { return expires_monotonic - monotonic(); }
};

// State of one connector instance. Credentials are fetched through resolver at each sign-in rather
// than kept here, and tokens live in the module's cache under the connection id. Both bases are
// held without a trailing slash, because the paths appended to them start with one.
struct Bi {
  py::object connection, resolver, broker, policy;
  std::string tenant, api_base, login_base;
};

struct Module {
  py::object auth_error, logger, request_ids, token_classifier, cached_cls, tenant_re;
  vc::TokenCache cache;
  const vc::Shared* shared = nullptr;
};
// Filled at module import and not deleted, so no C++ destructor releases its Python references
// after the interpreter has shut down. The functions below use it without a null check.
Module* g = nullptr;

const Cached& cached_of(py::handle entry) { return vc::instance_of<Cached>(entry, g->cached_cls); }

py::object metrics() { return vt::bind::imported("core.observability.metrics"); }
py::object spanlo() { return vt::bind::imported("core.integrations.spanlo"); }

std::string text_or_empty(py::handle v) { return vt::bind::truthy(v) ? vt::bind::str_text(py::str(v)) : ""; }

py::object quote(const std::string& s) { return vt::bind::imported("urllib.parse").attr("quote")(s, "safe"_a = ""); }

// Both the broker and the policy are needed; with only one of them set, authorize() does nothing.
bool governed(const Bi& self) { return !self.broker.is_none() && !self.policy.is_none(); }

// The broker's return value is not looked at, so only an exception from it stops the caller.
void authorize(const Bi& self, py::object method, py::object url, py::object classification) {
  if (!governed(self)) return;
  self.broker.attr("authorize")(spanlo().attr("SpanloRequest")("destination"_a = self.policy.attr("name"),
                                                               "classification"_a = classification,
                                                               "method"_a = method, "url"_a = url),
                                self.policy);
}

// Signs in and replaces the cached entry, whatever the cache held. The tenant checks come before
// resolver() is called, so a connection with an unusable tenant fails without its secret being
// fetched.
py::object acquire(const Bi& self) {
  if (self.tenant.empty())
    vc::raise(g->auth_error, "Power BI connection has no tenant_id (set default_query_params.tenant_id).");
  // The tenant id is a path segment of the token URL: a GUID or a domain name only.
  if (g->tenant_re.attr("fullmatch")(self.tenant).is_none())
    vc::raise(g->auth_error, "Power BI tenant_id must be a GUID or a domain name.");
  py::object payload = self.resolver();
  std::string id = vc::secret_of(payload, "username"), secret = vc::secret_of(payload, "password");
  if (id.empty() || secret.empty()) vc::raise(g->auth_error, "Power BI connection has no stored client credentials.");
  const std::string url =
      self.login_base + "/" + std::string(py::str(quote(self.tenant))) + "/oauth2/v2.0/token";
  // The client secret goes to login_base, which the connection record sets.
  if (!vc::may_carry_credentials(url))
    vc::raise(g->auth_error, "Power BI login_base must be an https URL; refusing to send the client secret.");
  py::list form;
  form.append(py::make_tuple("grant_type", "client_credentials"));
  form.append(py::make_tuple("client_id", id));
  form.append(py::make_tuple("client_secret", secret));
  form.append(py::make_tuple("scope", kScope));
  py::dict headers;
  headers["Content-Type"] = "application/x-www-form-urlencoded";
  // The form is encoded to text here to match the Content-Type header. The classifier marks 4xx
  // and 5xx replies as authentication failures for the meter.
  py::object call = vc::meter().attr("instrumented_request")(
      vc::label("POWERBI"), "token_refresh", "POST", url,
      "data"_a = vt::bind::imported("urllib.parse").attr("urlencode")(form), "headers"_a = headers,
      "classify_response"_a = g->token_classifier, "request_id_headers"_a = g->request_ids, "timeout"_a = 15);
  if (!vt::bind::truthy(call.attr("ok")))
    vc::raise(g->auth_error, "Power BI token request failed with status " + std::string(py::str(vc::status_text(call))) +
                                 ": " + std::string(py::str(vc::redact_body("powerbi", call))));
  py::object parsed = vt::bind::imported("json").attr("loads")(vc::body_text(call));
  std::string t = text_or_empty(parsed.attr("get")("access_token"));
  py::object exp = parsed.attr("get")("expires_in");
  // A missing, zero or empty expires_in counts as 3600 seconds. The float conversion also takes a
  // number sent as text, such as "3599".
  double stated = vt::bind::truthy(exp) ? py::float_(exp).cast<double>() : 3600.0;
  if (t.empty()) vc::raise(g->auth_error, "AAD token response contained no access token.");
  double life = stated - kMargin;
  // A stated 3600 leaves 3480 seconds, while 150 would leave 30 and is raised to 60. Writing the
  // test as a negation also sends NaN to the floor.
  if (!(life > 60)) life = 60;
  py::object record = g->cached_cls(t, monotonic() + life);
  // The fingerprint is stored beside the token, so get_for() ignores the entry once the
  // connection's credential reference or update time differs.
  g->cache.put_for(self.connection.attr("connection_id"), record, vc::credential_fingerprint(self.connection));
  metrics().attr("set_credential_expiry_seconds")("system"_a = vc::label("POWERBI"),
                                                  "seconds"_a = cached_of(record).remaining_seconds());
  g->logger.attr("info")("Power BI access token refreshed",
                         "extra"_a = py::dict("system"_a = "powerbi", "operation"_a = "token_refresh"));
  return record;
}

// Returns the cached entry while it has time left and refreshes the expiry gauge from it. With
// force set, or with an entry that is absent, expired or made under another credential, it signs
// in again through acquire().
py::object token(const Bi& self, bool force) {
  py::object entry = g->cache.get_for(vc::attr_of(self.connection, vc::Names::of().connection_id),
                                      vc::credential_fingerprint(self.connection));
  if (!force && !entry.is_none() && cached_of(entry).remaining_seconds() > 0) {
    g->shared->set_expiry(cached_of(entry).remaining_seconds());
    return entry;
  }
  return acquire(self);
}

// Sends one API call with a bearer token and no retry of its own; get() and the refresh trigger
// add that. The URL is checked before token() runs, so a refused base address causes no sign-in.
py::object request_once(const Bi& self, py::object op, py::object method, const std::string& path, bool force,
                        py::kwargs options) {
  // These three keywords are set below, and passing one twice would fail in the call itself; the
  // early check names the offending option.
  for (const char* k : {"headers", "request_id_headers", "timeout"})
    if (options.contains(k)) throw py::type_error(std::string("_request_once does not take '") + k + "'");
  std::string url = self.api_base + path;
  if (!vc::may_carry_credentials_cached(url))
    vc::raise(g->auth_error, "Refusing to send a Power BI token over plain HTTP to a host that is not loopback.");
  py::object tok = token(self, force);
  py::dict headers;
  headers["Authorization"] = "Bearer " + cached_of(tok).access_token;
  // Calls without extra options take a shorter route with interned keyword names. Both branches
  // must send the same headers, request id names and 30 second timeout, so change them together.
  if (options.empty()) {
    const vc::Names& n = vc::Names::of();
    return vc::call_kw(g->shared->instrumented_request(), {g->shared->system, op, method, py::cast(url)},
                       {{n.headers, headers}, {n.request_id_headers, g->request_ids}, {n.timeout, py::int_(30)}});
  }
  return g->shared->instrumented_request()(g->shared->system, op, method, url, "headers"_a = headers,
                                           "request_id_headers"_a = g->request_ids, "timeout"_a = 30, **options);
}

// False when the call has no response at all, so a connection failure is not mistaken for a 401
// and repeated.
bool status_is(py::handle call, long status) {
  py::object r = vc::attr_of(call, vc::Names::of().response);
  return !r.is_none() && vc::status_code_of(r) == status;
}

// A 401 drops the cached token and repeats the call once with a forced sign-in. A second 401 is
// returned to the caller as the result.
py::object get(const Bi& self, py::object op, const std::string& path, py::kwargs options) {
  py::object result = request_once(self, op, py::str("GET"), path, false, options);
  if (status_is(result, 401)) {
    g->cache.drop(self.connection.attr("connection_id"));
    result = request_once(self, op, py::str("GET"), path, true, options);
  }
  return result;
}

// Both ids are quoted with no safe characters, so "a/b" becomes "a%2Fb" and stays a single path
// segment.
std::string refreshes_path(py::handle group, py::handle dataset) {
  return "/groups/" + std::string(py::str(quote(vt::bind::str_text(py::str(group))))) + "/datasets/" +
         std::string(py::str(quote(vt::bind::str_text(py::str(dataset))))) + "/refreshes";
}

py::object parse_time(py::handle raw) {
  if (raw.is_none() || !vt::bind::truthy(raw)) return py::none();
  // Python before 3.11 does not read a trailing "Z" in fromisoformat, so it is rewritten as a zero
  // offset.
  py::object text = py::str(raw).attr("replace")("Z", "+00:00");
  try {
    return vt::bind::imported("datetime").attr("datetime").attr("fromisoformat")(text);
  } catch (py::error_already_set& e) {
    // Only an unreadable time becomes None; other Python errors carry on to the caller.
    if (!e.matches(PyExc_ValueError)) throw;
    return py::none();
  }
}

// Turns one history entry into a metric. The duration stays None unless both times can be read, as
// with a refresh that has no end time yet.
void record_entry(py::handle entry) {
  py::object st = entry.attr("get")("status");
  std::string status = vt::bind::truthy(st) ? std::string(py::str(py::str(st).attr("lower")())) : "unknown";
  // The service reports a running refresh as "Unknown", so that status, and a missing one, is
  // counted as in progress.
  std::string outcome = status == "unknown" ? "in_progress" : status;
  py::object start = parse_time(entry.attr("get")("startTime")), end = parse_time(entry.attr("get")("endTime"));
  py::object duration = py::none();
  // One time with an offset and one without cannot be compared: no duration.
  if (!start.is_none() && !end.is_none() && start.attr("tzinfo").is_none() == end.attr("tzinfo").is_none()) {
    // A start of 10:00:00 and an end of 10:01:30 give 90.0; an end before its start gives 0.0.
    double d = (end - start).attr("total_seconds")().cast<double>();
    duration = py::float_(d > 0.0 ? d : 0.0);
  }
  py::object record = metrics().attr("record_powerbi_refresh");
  // If the recorder rejects the outcome with a ValueError, the entry is still counted, under
  // "unknown". A ValueError from the second call is not caught.
  try {
    record("outcome"_a = outcome, "duration_seconds"_a = duration);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    record("outcome"_a = "unknown", "duration_seconds"_a = duration);
  }
}

}  // namespace

PYBIND11_MODULE(bi_report_connector, m) {
  vt::bind::install_common(m);
  m.doc() = "Power BI connector: client-credentials token, workspaces, dataset refreshes and their history.";
  // Must come before the fields below are filled and before any bound function can run.
  g = new Module();
  g->auth_error = vc::make_error(m, "PowerBiAuthError", PyExc_RuntimeError,
                                 "A failed Power BI token acquisition; its message is safe to show.");
  g->cache = vc::TokenCache::create(m);
  g->shared = new vc::Shared("POWERBI");
  // The same dict and lock that the cache uses, so changes made to them from Python are seen here.
  // Binding the module attribute to another object would not change what the cache uses.
  m.attr("_token_cache") = g->cache.entries;
  m.attr("_token_lock") = g->cache.lock;
  g->logger = vt::bind::imported("logging").attr("getLogger")(m.attr("__name__"));
  g->request_ids = py::make_tuple("requestid", "x-ms-request-id", "x-request-id");
  // Accepts a GUID or dot-separated labels of 1 to 63 characters (1 + 61 + 1) that neither start
  // nor end with a hyphen. Since a dot must stand between two labels, ".." cannot match and the
  // value cannot climb in the token URL.
  g->tenant_re = vt::bind::imported("re").attr("compile")(
      R"([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}|)"
      R"([A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*)",
      vt::bind::imported("re").attr("ASCII"));
  m.attr("DEFAULT_API_BASE") = kApiBase;
  m.attr("DEFAULT_LOGIN_BASE") = kLoginBase;
  m.attr("POWERBI_SCOPE") = kScope;
  m.attr("TOKEN_EXPIRY_MARGIN_SECONDS") = kMargin;
  m.attr("_REQUEST_ID_HEADERS") = g->request_ids;

  py::class_<Cached> cached(m, "_CachedToken", "One Entra ID access token and the moment it stops being used.");
  // Arguments are parsed by hand, because pybind11's own error for a wrong argument would print
  // the token.
  cached.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
               auto v = vc::token_args("_CachedToken", args, kwargs, {"access_token", "expires_monotonic"});
               return Cached{vc::secret_text_arg(v[0], "access_token"), vc::float_arg(v[1])};
             }),
             py::doc("__init__(self, access_token, expires_monotonic)\n--\n\n"));
  vc::def_secret_text(cached, "access_token", &Cached::access_token);
  cached.def_readwrite("expires_monotonic", &Cached::expires_monotonic);
  cached.def("remaining_seconds", &Cached::remaining_seconds);
  // The fixed text keeps the token out of logs and tracebacks that print the object.
  cached.def("__repr__", [](const Cached&) { return std::string("_CachedToken(access_token=<redacted>)"); });
  // cached_of() compares an entry's type with this class to read it without a full cast, so it
  // must be set before a token is handled.
  g->cached_cls = cached;

  // Looked up once at import and captured by the classifier, which returns None for a status
  // outside 400 to 599.
  py::object auth_failure = metrics().attr("CallOutcome").attr("AUTH_FAILURE");
  g->token_classifier = py::cpp_function([auth_failure](py::handle response) -> py::object {
    long s = py::int_(response.attr("status_code")).cast<long>();
    return s >= 400 && s <= 599 ? auth_failure : py::object(py::none());
  });
  m.def("_parse_pbi_time", &parse_time, py::arg("raw"), "An ISO-8601 time of the service, or None when unreadable.");

  py::class_<Bi> cls(m, "BiReportConnector", "Power BI workspaces and dataset refreshes of one saved connection.");
  cls.def(py::init([](vt::bind::As<"core.integrations.zell_connection_models.SavedConnection"> connection, py::object resolver, vt::bind::As<"core.integrations.spanlo.SpanloBroker | None"> broker, vt::bind::As<"core.integrations.spanlo.DestinationPolicy | None"> policy) {
            py::object params = connection.attr("default_query_params");
            if (!vt::bind::truthy(params)) params = py::dict();
            // A tenant that is missing or only blanks ends up as "", which acquire() reports at
            // the first sign-in; construction itself succeeds.
            std::string tenant = py::str(py::str(text_or_empty(params.attr("get")("tenant_id"))).attr("strip")());
            std::string api = vc::base_url_of(connection);
            std::string login = text_or_empty(params.attr("get")("login_base"));
            if (login.empty()) login = kLoginBase;
            while (!login.empty() && login.back() == '/') login.pop_back();
            // An empty base URL on the connection selects the public Power BI address.
            return Bi{connection, resolver, broker, policy, tenant, api.empty() ? kApiBase : api, login};
          }),
          py::arg("connection"), py::arg("credentials_resolver"), py::kw_only(), py::arg("spanlo_broker") = py::none(),
          py::arg("spanlo_policy") = py::none());
  cls.def_property_readonly("_tenant_id", [](const Bi& b) { return b.tenant; });
  cls.def_property_readonly("_api_base", [](const Bi& b) { return b.api_base; });
  cls.def_property_readonly("_login_base", [](const Bi& b) { return b.login_base; });
  cls.def_property_readonly("_connection", [](const Bi& b) { return b.connection; });
  cls.def_static("invalidate_cached_token", [](vt::bind::As<"str"> id) { g->cache.drop(id); }, py::arg("connection_id"), "Forgets the cached access token of the connection, so the next call signs in again.");
  cls.def(
      "_token", [](const Bi& self, bool force) { return token(self, force); }, py::kw_only(),
      py::arg("force_refresh") = false);
  cls.def("_acquire_token", [](const Bi& self) { return acquire(self); });
  cls.def("_spanlo_authorize", &authorize, py::arg("method"), py::arg("url"), py::arg("classification"));
  cls.def(
      "_request_once",
      [](const Bi& self, py::object op, py::object method, std::string path, bool force, py::kwargs kw) {
        return request_once(self, op, method, path, force, kw);
      },
      py::arg("operation"), py::arg("method"), py::arg("path"), py::kw_only(), py::arg("force_refresh") = false);
  cls.def(
      "_get", [](const Bi& self, py::object op, std::string path, py::kwargs kw) { return get(self, op, path, kw); },
      py::arg("operation"), py::arg("path"));
  cls.def(
      "list_workspaces",
      [](const Bi& self) {
        // The governed() test avoids looking up the classification and building the URL text when
        // authorize() would return at once.
        if (governed(self))
          authorize(self, py::str("GET"), py::str(self.api_base + "/groups"),
                    spanlo().attr("CallClassification").attr("READ"));
        return get(self, py::str("workspace_list"), "/groups", py::kwargs());
      },
      "The workspace list call; once more with a fresh token after a 401.");
  cls.def(
      "trigger_dataset_refresh",
      [](const Bi& self, vt::bind::As<"str"> group, vt::bind::As<"str"> dataset) {
        const std::string path = refreshes_path(group, dataset);
        py::object op = py::str("dataset_refresh_trigger"), method = py::str("POST");
        py::kwargs kw;
        kw["json"] = py::dict("notifyOption"_a = "NoNotification");
        py::object result = request_once(self, op, method, path, false, kw);
        // The same single retry as in get(), written out because this call is a POST. Other
        // failures are not repeated.
        if (status_is(result, 401)) {
          g->cache.drop(self.connection.attr("connection_id"));
          result = request_once(self, op, method, path, true, kw);
        }
        // Only 202 counts as accepted; any other status, or no response, gives false.
        return status_is(result, 202);
      },
      py::arg("group_id"), py::arg("dataset_id"), "Ask for a dataset refresh; true when the service accepted it.");
  cls.def(
      "refresh_history",
      [](const Bi& self, vt::bind::As<"str"> group, vt::bind::As<"str"> dataset, vt::bind::As<"int"> top) {
        long n = py::int_(top).cast<long>();
        // Zero and negative values of top are raised to 1 before the query is sent.
        if (n < 1) n = 1;
        py::kwargs kw;
        kw["params"] = py::dict("$top"_a = n);
        py::object result = get(self, py::str("dataset_refresh_history"), refreshes_path(group, dataset), kw);
        // Checked before the body is parsed, so a failed call raises ValueError with its status,
        // or "n/a" when there was no response.
        if (!vt::bind::truthy(result.attr("ok")))
          throw py::value_error("Power BI refresh history failed with status " +
                                std::string(py::str(vc::status_text(result))) + ".");
        py::object payload = result.attr("response").attr("json")();
        if (!vt::bind::truthy(payload)) payload = py::dict();
        py::object value = payload.attr("get")("value");
        py::list entries = vt::bind::truthy(value) ? py::list(value) : py::list();
        // Each fetch records every entry it returns, so reading the same history twice reports
        // those refreshes to the metrics twice.
        for (py::handle e : py::list(entries)) record_entry(e);
        return entries;
      },
      py::arg("group_id"), py::arg("dataset_id"), py::kw_only(), py::arg("top") = 5, "The dataset's refresh history, at most top entries.");
  cls.def_static("_record_refresh_entry", [](py::object e) { record_entry(e); }, py::arg("entry"));
}
