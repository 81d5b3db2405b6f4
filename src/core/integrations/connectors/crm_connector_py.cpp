// core.integrations.connectors.crm_connector: the Salesforce connector in its
// least form: the unauthenticated version list and the client-credentials
// token with its per-connection cache.
#include <pybind11/pybind11.h>

#include "bind/module.hpp"
#include "core/integrations/connectors/connector_support_py.hpp"

namespace py = pybind11;
namespace vc = vt::connectors;
using namespace pybind11::literals;

namespace {
constexpr int kSoftTtl = 1200;
struct Crm {
  py::object connection, resolver, broker, policy;
  std::string base_url, api_version;
};
}  // namespace

PYBIND11_MODULE(crm_connector, m) {
  vt::bind::install_common(m);
  m.doc() = "Salesforce (CRM) connector: API version list and client-credentials token.";
  py::object auth_error = vc::make_error(m, "SalesforceAuthError", PyExc_RuntimeError,
                                         "A failed Salesforce token exchange; its message is safe to show and log.");
  auto cache = vc::TokenCache::create(m);
  m.attr("TOKEN_SOFT_TTL_SECONDS") = kSoftTtl;

  py::class_<Crm> cls(m, "CrmConnector", "Read-only REST access to one saved Salesforce connection.");
  cls.def(py::init([](py::object connection, py::object resolver, py::object broker, py::object policy,
                      py::object api_version) {
            std::string v = api_version.is_none() ? vc::param_of(connection, "sf_api_version")
                                                  : vt::bind::str_text(api_version);
            return Crm{connection, resolver, broker, policy, vc::base_url_of(connection), v.empty() ? "v61.0" : v};
          }),
          py::arg("connection"), py::arg("credentials_resolver"), py::arg("spanlo_broker") = py::none(),
          py::arg("spanlo_policy") = py::none(), py::kw_only(), py::arg("api_version") = py::none());
  cls.def_property_readonly("_base_url", [](const Crm& c) { return c.base_url; });
  cls.def("invalidate_cached_token", [cache](Crm&, py::object id) { cache.drop(id); }, py::arg("connection_id"));
  cls.def("list_versions", [](Crm& self) {
    return vc::meter().attr("instrumented_request")(vc::label("SALESFORCE"), "version_list", "GET",
                                                    self.base_url + "/services/data", "timeout"_a = 15);
  }, "One unauthenticated GET of the API version list.");
  cls.def("_token", [cache, auth_error](Crm& self, bool force_refresh) -> py::object {
    py::object key = self.connection.attr("connection_id");
    py::object now = py::module_::import("time").attr("monotonic")();
    py::object entry = cache.get(key);
    if (!force_refresh && !entry.is_none() &&
        (now - entry.attr("acquired_monotonic")).cast<double>() < kSoftTtl)
      return entry;
    py::object payload = self.resolver();
    std::string id = vc::secret_of(payload, "username"), secret = vc::secret_of(payload, "password");
    if (id.empty() || secret.empty()) vc::raise(auth_error, "Salesforce connection has no stored client credentials.");
    py::object outcome = py::module_::import("core.observability.metrics").attr("CallOutcome").attr("AUTH_FAILURE");
    py::cpp_function classify([outcome](py::object response) -> py::object {
      long s = response.attr("status_code").cast<long>();
      return s >= 400 && s < 600 ? outcome : py::object(py::none());
    });
    py::list form;
    form.append(py::make_tuple("grant_type", "client_credentials"));
    form.append(py::make_tuple("client_id", id));
    form.append(py::make_tuple("client_secret", secret));
    py::dict headers;
    headers["Content-Type"] = "application/x-www-form-urlencoded";
    py::object body = py::module_::import("urllib.parse").attr("urlencode")(form);
    py::object call = vc::meter().attr("instrumented_request")(
        vc::label("SALESFORCE"), "token_refresh", "POST", self.base_url + "/services/oauth2/token", "data"_a = body,
        "headers"_a = headers, "classify_response"_a = classify, "timeout"_a = 15);
    if (!py::bool_(call.attr("ok")))
      vc::raise(auth_error, "Salesforce token request failed with status " + std::string(py::str(vc::status_text(call))) +
                                ": " + std::string(py::str(vc::redact("salesforce", vc::body_text(call)))));
    py::object parsed = py::module_::import("json").attr("loads")(vc::body_text(call));
    py::object token = parsed.attr("get")("access_token");
    std::string t = (token.is_none() || !py::bool_(token)) ? "" : std::string(py::str(token));
    if (t.empty()) vc::raise(auth_error, "Salesforce token response contained no access token.");
    py::object inst = parsed.attr("get")("instance_url");
    std::string instance = (inst.is_none() || !py::bool_(inst)) ? self.base_url : std::string(py::str(inst));
    while (!instance.empty() && instance.back() == '/') instance.pop_back();
    py::object record = py::module_::import("types").attr("SimpleNamespace")(
        "access_token"_a = t, "instance_url"_a = instance,
        "acquired_monotonic"_a = py::module_::import("time").attr("monotonic")());
    cache.put(key, record);
    return record;
  }, py::kw_only(), py::arg("force_refresh") = false);
}
