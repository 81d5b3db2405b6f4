// core.integrations.connectors.crm_connector: the Salesforce connector:
// client-credentials token with a soft lifetime, the unauthenticated version
// list, guarded SOQL queries with one re-authentication, the daily API quota
// and the process step each query performed.
#include <pybind11/pybind11.h>

#include <chrono>

#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/integrations/connector_guards.hpp"
#include "core/integrations/connectors/connector_support_py.hpp"
#include "vt/pytext.hpp"

namespace py = pybind11;
namespace vc = vt::connectors;
using namespace pybind11::literals;

namespace {
constexpr int kSoftTtl = 1200;
constexpr int kDefaultLimit = 200;

double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Cached {
  std::string access_token, instance_url;
  double acquired_monotonic = 0;
  double age_seconds() const { return monotonic() - acquired_monotonic; }
};

struct Crm {
  py::object connection, resolver, broker, policy;
  std::string base_url, api_version;
};

struct Module {
  py::object auth_error, logger, request_ids, token_classifier, sf_classifier, cached_cls, limit_re, quota_re;
  vc::TokenCache cache;
};
Module* g = nullptr;

py::object metrics() { return vt::bind::imported("core.observability.metrics"); }
py::object extra(const char* op) { return py::dict("extra"_a = py::dict("system"_a = "salesforce", "operation"_a = op)); }
py::object spanlo() { return vt::bind::imported("core.integrations.spanlo"); }

void authorize(const Crm& self, py::object method, py::object url, py::object classification) {
  if (self.broker.is_none() || self.policy.is_none()) return;
  self.broker.attr("authorize")(spanlo().attr("SpanloRequest")("destination"_a = self.policy.attr("name"),
                                                               "classification"_a = classification,
                                                               "method"_a = method, "url"_a = url),
                                self.policy);
}

py::object acquire(const Crm& self) {
  py::object payload = self.resolver();
  std::string id = vc::secret_of(payload, "username"), secret = vc::secret_of(payload, "password");
  if (id.empty() || secret.empty()) vc::raise(g->auth_error, "Salesforce connection has no stored client credentials.");
  const std::string url = self.base_url + "/services/oauth2/token";
  if (!vc::may_carry_credentials(url))
    vc::raise(g->auth_error,
              "Refusing to send Salesforce client credentials over plain HTTP to a host that is not loopback; use an "
              "https base URL.");
  py::list form;
  form.append(py::make_tuple("grant_type", "client_credentials"));
  form.append(py::make_tuple("client_id", id));
  form.append(py::make_tuple("client_secret", secret));
  py::dict headers;
  headers["Content-Type"] = "application/x-www-form-urlencoded";
  py::object body = vt::bind::imported("urllib.parse").attr("urlencode")(form);
  py::object call = vc::meter().attr("instrumented_request")(
      vc::label("SALESFORCE"), "token_refresh", "POST", url, "data"_a = body, "headers"_a = headers,
      "classify_response"_a = g->token_classifier, "request_id_headers"_a = g->request_ids, "timeout"_a = 15);
  if (!py::bool_(call.attr("ok")))
    vc::raise(g->auth_error, "Salesforce token request failed with status " +
                                 std::string(py::str(vc::status_text(call))) + ": " +
                                 std::string(py::str(vc::redact_body("salesforce", call))));
  py::object parsed = vt::bind::imported("json").attr("loads")(vc::body_text(call));
  py::object token = parsed.attr("get")("access_token");
  std::string t = vt::bind::truthy(token) ? vt::bind::str_text(py::str(token)) : "";
  py::object inst = parsed.attr("get")("instance_url");
  std::string instance = vt::bind::truthy(inst) ? vt::bind::str_text(py::str(inst)) : self.base_url;
  while (!instance.empty() && instance.back() == '/') instance.pop_back();
  if (t.empty()) vc::raise(g->auth_error, "Salesforce token response contained no access token.");
  // The token is sent to this URL: it must be as safe as the token endpoint.
  if (!vc::may_carry_credentials(instance))
    vc::raise(g->auth_error, "Salesforce token response named an instance URL that is not https.");
  py::object record = g->cached_cls(t, instance, monotonic());
  g->cache.put_for(self.connection.attr("connection_id"), record, vc::credential_fingerprint(self.connection));
  metrics().attr("set_credential_expiry_seconds")("system"_a = vc::label("SALESFORCE"), "seconds"_a = kSoftTtl);
  g->logger.attr("info")("Salesforce access token refreshed", **extra("token_refresh"));
  return record;
}

py::object token(const Crm& self, bool force) {
  py::object entry = g->cache.get_for(self.connection.attr("connection_id"), vc::credential_fingerprint(self.connection));
  if (!force && !entry.is_none() && entry.cast<const Cached&>().age_seconds() < kSoftTtl) {
    metrics().attr("set_credential_expiry_seconds")(
        "system"_a = vc::label("SALESFORCE"), "seconds"_a = kSoftTtl - entry.cast<const Cached&>().age_seconds());
    return entry;
  }
  return acquire(self);
}

std::string guard_soql(py::handle soql) {
  std::string text = (soql.is_none() || !vt::bind::truthy(soql)) ? "" : vt::bind::str_text(py::str(soql));
  // str.strip(), .rstrip(";") and " ".join(.split()), on the UTF-8 text.
  std::string out;
  for (const std::string& word : vt::text::split(vt::text::rstrip(vt::text::strip(text), ";"))) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  // Words are now split by single spaces, and no character outside ASCII
  // lower-cases into one of "select": the ASCII prefix decides.
  static constexpr std::string_view kSelect = "select ";
  bool select = out.size() >= kSelect.size();
  for (std::size_t i = 0; select && i < kSelect.size(); ++i)
    select = (out[i] >= 'A' && out[i] <= 'Z' ? out[i] + 32 : out[i]) == kSelect[i];
  if (!select) throw py::value_error("Only read-only SOQL SELECT statements are allowed.");
  if (g->limit_re.attr("search")(py::str(out)).is_none()) out += " LIMIT " + std::to_string(kDefaultLimit);
  return out;
}

py::object query_once(const Crm& self, const std::string& soql, py::handle tok) {
  const Cached& t = tok.cast<const Cached&>();
  py::dict headers, params;
  headers["Authorization"] = "Bearer " + t.access_token;
  params["q"] = soql;
  return vc::meter().attr("instrumented_request")(
      vc::label("SALESFORCE"), "soql_query", "GET", t.instance_url + "/services/data/" + self.api_version + "/query",
      "params"_a = params, "headers"_a = headers, "classify_response"_a = g->sf_classifier,
      "request_id_headers"_a = g->request_ids, "timeout"_a = 30);
}

void record_quota(py::handle call) {
  py::object response = call.attr("response");
  if (response.is_none()) return;
  try {
    py::object header = response.attr("headers").attr("get")("Sforce-Limit-Info");
    py::object text = vt::bind::truthy(header) ? header : py::object(py::str(""));
    py::object m = g->quota_re.attr("search")(text);
    if (m.is_none()) return;
    py::object as_int = vt::bind::imported("builtins").attr("int");
    metrics().attr("set_external_quota")("system"_a = vc::label("SALESFORCE"), "quota"_a = "daily_api",
                                         "used"_a = as_int(m.attr("group")(1)), "limit"_a = as_int(m.attr("group")(2)));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    g->logger.attr("debug")("Salesforce quota gauge update failed", "exc_info"_a = e.value());
  }
}

// `url` is where the call actually went: the token's instance URL.
void report_step(const Crm& self, py::handle call, py::handle process, py::object method, const std::string& base) {
  if (process.is_none() || self.broker.is_none() || self.policy.is_none()) return;
  py::object response = vt::bind::attr_or_none(call, "response");
  py::object outcome = vt::bind::attr_or_none(call, "outcome");
  const bool ok = vt::bind::truthy(vt::bind::attr_or_none(call, "ok"));
  py::object value = outcome.is_none() ? py::object(py::none()) : vt::bind::attr_or_none(outcome, "value");
  py::object text = vt::bind::truthy(value) ? value : py::object(py::str(ok ? "success" : "failed"));
  py::object req = spanlo().attr("SpanloRequest")(
      "destination"_a = self.policy.attr("name"), "classification"_a = spanlo().attr("CallClassification").attr("READ"),
      "method"_a = method, "url"_a = base + "/services/data", "process"_a = process);
  self.broker.attr("record_step")(req, "ok"_a = ok,
                                  "status_code"_a = response.is_none() ? py::object(py::none()) : response.attr("status_code"),
                                  "outcome"_a = text,
                                  "invoker"_a = "salesforce:" + std::string(py::str(self.connection.attr("connection_id"))));
}

bool has(py::handle call, long status, const char* code) {
  py::object r = call.attr("response");
  if (r.is_none() || py::int_(r.attr("status_code")).cast<long>() != status) return false;
  return py::str(r.attr("text")).attr("__contains__")(code).cast<bool>();
}

py::dict soql_query(const Crm& self, py::handle soql, py::handle process) {
  const std::string q = guard_soql(soql);
  py::object tok = token(self, false);
  // Governed: the instance URL the token reply named must pass the allowlist too.
  authorize(self, py::str("GET"), py::str(tok.cast<const Cached&>().instance_url + "/services/data"),
            spanlo().attr("CallClassification").attr("READ"));
  py::object call = query_once(self, q, tok);
  if (has(call, 401, "INVALID_SESSION_ID")) {
    g->cache.drop(self.connection.attr("connection_id"));
    tok = token(self, true);
    authorize(self, py::str("GET"), py::str(tok.cast<const Cached&>().instance_url + "/services/data"),
              spanlo().attr("CallClassification").attr("READ"));
    call = query_once(self, q, tok);
  }
  record_quota(call);
  report_step(self, call, process, py::str("GET"), tok.cast<const Cached&>().instance_url);
  if (!vt::bind::truthy(call.attr("ok")))
    throw py::value_error("Salesforce query failed with status " + std::string(py::str(vc::status_text(call))) + ".");
  py::dict out;
  out["call"] = call;
  out["payload"] = call.attr("response").attr("json")();
  return out;
}

}  // namespace

PYBIND11_MODULE(crm_connector, m) {
  vt::bind::install_common(m);
  m.doc() = "Salesforce (CRM) connector: token cache, version list, guarded SOQL, quota and process steps.";
  g = new Module();
  g->auth_error = vc::make_error(m, "SalesforceAuthError", PyExc_RuntimeError,
                                 "A failed Salesforce token exchange; its message is safe to show and log.");
  g->cache = vc::TokenCache::create(m);
  m.attr("_token_cache") = g->cache.entries;
  m.attr("_token_lock") = g->cache.lock;
  g->logger = vt::bind::imported("logging").attr("getLogger")(m.attr("__name__"));
  g->request_ids = py::make_tuple("x-sfdc-request-id", "x-request-id", "x-correlation-id");
  py::object re = vt::bind::imported("re");
  g->limit_re = re.attr("compile")(R"(\blimit\s+\d+\s*$)", re.attr("IGNORECASE"));
  g->quota_re = re.attr("compile")(R"(api-usage=(\d+)/(\d+))");
  m.attr("TOKEN_SOFT_TTL_SECONDS") = kSoftTtl;
  m.attr("DEFAULT_API_VERSION") = "v61.0";
  m.attr("DEFAULT_SOQL_LIMIT") = kDefaultLimit;
  m.attr("_REQUEST_ID_HEADERS") = g->request_ids;
  m.attr("_SOQL_LIMIT_RE") = g->limit_re;
  m.attr("_SFORCE_LIMIT_RE") = g->quota_re;

  py::class_<Cached> cached(m, "_CachedToken", "One client-credentials token, its instance URL and when it came.");
  cached.def(py::init([](std::string t, std::string u, double a) { return Cached{std::move(t), std::move(u), a}; }),
             py::arg("access_token"), py::arg("instance_url"), py::arg("acquired_monotonic"));
  cached.def_readwrite("access_token", &Cached::access_token);
  cached.def_readwrite("instance_url", &Cached::instance_url);
  cached.def_readwrite("acquired_monotonic", &Cached::acquired_monotonic);
  cached.def("age_seconds", &Cached::age_seconds);
  cached.def("__repr__", [](const Cached& c) {
    return "_CachedToken(access_token=<redacted>, instance_url=" + c.instance_url + ")";
  });
  g->cached_cls = cached;

  py::object outcomes = metrics().attr("CallOutcome");
  py::object auth_failure = outcomes.attr("AUTH_FAILURE"), throttled = outcomes.attr("THROTTLED");
  g->token_classifier = py::cpp_function([auth_failure](py::handle response) -> py::object {
    long s = py::int_(response.attr("status_code")).cast<long>();
    return s >= 400 && s <= 599 ? auth_failure : py::object(py::none());
  });
  m.def(
      "classify_salesforce_response",
      [throttled](py::handle response) -> py::object {
        if (py::int_(response.attr("status_code")).cast<long>() == 403 &&
            py::str(response.attr("text")).attr("__contains__")("REQUEST_LIMIT_EXCEEDED").cast<bool>())
          return throttled;
        return py::none();
      },
      py::arg("response"), "THROTTLED for a 403 carrying REQUEST_LIMIT_EXCEEDED; no verdict otherwise.");
  g->sf_classifier = m.attr("classify_salesforce_response");

  py::class_<Crm> cls(m, "CrmConnector", "Read-only REST access to one saved Salesforce connection.");
  cls.def(py::init([](vt::bind::As<"core.integrations.zell_connection_models.SavedConnection"> connection, py::object resolver, vt::bind::As<"str | None"> api_version, vt::bind::As<"core.integrations.spanlo.SpanloBroker | None"> broker,
                      vt::bind::As<"core.integrations.spanlo.DestinationPolicy | None"> policy) {
            std::string v = vt::bind::truthy(api_version) ? vt::bind::str_text(py::str(api_version))
                                                          : vc::param_of(connection, "sf_api_version");
            return Crm{connection, resolver, broker, policy, vc::base_url_of(connection), v.empty() ? "v61.0" : v};
          }),
          py::arg("connection"), py::arg("credentials_resolver"), py::kw_only(), py::arg("api_version") = py::none(),
          py::arg("spanlo_broker") = py::none(), py::arg("spanlo_policy") = py::none());
  cls.def_property_readonly("_base_url", [](const Crm& c) { return c.base_url; });
  cls.def_property_readonly("_api_version", [](const Crm& c) { return c.api_version; });
  cls.def_property_readonly("_connection", [](const Crm& c) { return c.connection; });
  cls.def_property_readonly("_spanlo", [](const Crm& c) { return c.broker; });
  cls.def_property_readonly("_spanlo_policy", [](const Crm& c) { return c.policy; });
  cls.def_static("invalidate_cached_token", [](vt::bind::As<"str"> id) { g->cache.drop(id); }, py::arg("connection_id"), "Forgets the cached access token of the connection, so the next call signs in again.");
  cls.def(
      "_token", [](const Crm& self, bool force) { return token(self, force); }, py::kw_only(),
      py::arg("force_refresh") = false);
  cls.def("_acquire_token", [](const Crm& self) { return acquire(self); });
  cls.def("_spanlo_authorize", &authorize, py::arg("method"), py::arg("url"), py::arg("classification"));
  cls.def(
      "list_versions",
      [](const Crm& self) {
        const std::string url = self.base_url + "/services/data";
        authorize(self, py::str("GET"), py::str(url), spanlo().attr("CallClassification").attr("READ"));
        return vc::meter().attr("instrumented_request")(vc::label("SALESFORCE"), "version_list", "GET", url,
                                                        "classify_response"_a = g->sf_classifier,
                                                        "request_id_headers"_a = g->request_ids, "timeout"_a = 15);
      },
      "One unauthenticated GET of the API version list.");
  cls.def_static("guard_soql", [](vt::bind::As<"str"> soql) { return guard_soql(soql); }, py::arg("soql"), "The statement normalised, with a LIMIT added when it has none; ValueError unless it is a SELECT.");
  cls.def(
      "soql_query", [](const Crm& self, vt::bind::As<"str"> soql, vt::bind::As<"core.integrations.spanlo.ProcessContext | None"> process) { return soql_query(self, soql, process); },
      py::arg("soql"), py::kw_only(), py::arg("process") = py::none(), "Runs a read-only SOQL SELECT (guarded as guard_soql does) and returns the reply; an expired session signs in once more.");
  cls.def(
      "_query_once", [](const Crm& self, std::string soql, py::object tok) { return query_once(self, soql, tok); },
      py::arg("soql"), py::arg("token"));
  cls.def("_record_quota", [](const Crm&, py::object call) { record_quota(call); }, py::arg("call"));
  cls.def(
      "_report_step",
      [](const Crm& self, py::object call, py::object process, py::object method) {
        py::object inst = vt::bind::attr_or_none(self.connection, "instance_url");
        report_step(self, call, process, method, inst.is_none() ? "None" : std::string(py::str(inst)));
      },
      py::arg("call"), py::arg("process"), py::kw_only(), py::arg("method"));
}
