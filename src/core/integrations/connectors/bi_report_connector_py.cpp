// core.integrations.connectors.bi_report_connector: the Power BI connector in
// its least form: the Entra ID client-credentials token (tenant from the
// connection's "tenant_id" setting) and the workspace list.
#include <pybind11/pybind11.h>

#include "bind/module.hpp"
#include "core/integrations/connectors/connector_support_py.hpp"

namespace py = pybind11;
namespace vc = vt::connectors;
using namespace pybind11::literals;

namespace {
struct Bi {
  py::object connection, resolver, broker, policy;
  std::string api_base, tenant, login_base;
};
}  // namespace

PYBIND11_MODULE(bi_report_connector, m) {
  vt::bind::install_common(m);
  m.doc() = "Power BI connector: client-credentials token and the workspace list.";
  py::object auth_error = vc::make_error(m, "PowerBiAuthError", PyExc_RuntimeError,
                                         "A failed Power BI token acquisition; its message is safe to show.");
  auto cache = vc::TokenCache::create(m);

  auto token = [cache, auth_error](Bi& self, bool fresh) -> py::object {
    if (self.tenant.empty())
      vc::raise(auth_error, "Power BI connection has no tenant_id (set default_query_params.tenant_id).");
    py::object key = self.connection.attr("connection_id");
    py::object cached = cache.get(key);
    if (!fresh && !cached.is_none()) return cached;
    py::object payload = self.resolver();
    std::string id = vc::secret_of(payload, "username"), secret = vc::secret_of(payload, "password");
    if (id.empty() || secret.empty()) vc::raise(auth_error, "Power BI connection has no stored client credentials.");
    py::list form;
    form.append(py::make_tuple("grant_type", "client_credentials"));
    form.append(py::make_tuple("client_id", id));
    form.append(py::make_tuple("client_secret", secret));
    form.append(py::make_tuple("scope", "https://analysis.windows.net/powerbi/api/.default"));
    py::dict headers;
    headers["Content-Type"] = "application/x-www-form-urlencoded";
    py::object call = vc::meter().attr("instrumented_request")(
        vc::label("POWERBI"), "token_refresh", "POST", self.login_base + "/" + self.tenant + "/oauth2/v2.0/token",
        "data"_a = py::module_::import("urllib.parse").attr("urlencode")(form), "headers"_a = headers,
        "timeout"_a = 15);
    if (!py::bool_(call.attr("ok")))
      vc::raise(auth_error, "Power BI token request failed with status " + std::string(py::str(vc::status_text(call))) +
                                ": " + std::string(py::str(vc::redact("powerbi", vc::body_text(call)))));
    py::object parsed = py::module_::import("json").attr("loads")(vc::body_text(call));
    py::object t = parsed.attr("get")("access_token");
    if (t.is_none() || !py::bool_(t)) vc::raise(auth_error, "Power BI token response contained no access token.");
    py::object text = py::str(t);
    cache.put(key, text);
    return text;
  };

  py::class_<Bi> cls(m, "BiReportConnector", "Power BI workspaces of one saved connection.");
  cls.def(py::init([](py::object connection, py::object resolver, py::object broker, py::object policy) {
            std::string api = vc::base_url_of(connection);
            std::string login = vc::param_of(connection, "login_base");
            while (!login.empty() && login.back() == '/') login.pop_back();
            return Bi{connection, resolver, broker, policy, api.empty() ? "https://api.powerbi.com/v1.0/myorg" : api,
                      vc::param_of(connection, "tenant_id"), login.empty() ? "https://login.microsoftonline.com" : login};
          }),
          py::arg("connection"), py::arg("credentials_resolver"), py::arg("spanlo_broker") = py::none(),
          py::arg("spanlo_policy") = py::none());
  cls.def("invalidate_cached_token", [cache](Bi&, py::object id) { cache.drop(id); }, py::arg("connection_id"));
  cls.def("list_workspaces", [token](Bi& self) {
    py::object call;
    for (int attempt = 0; attempt < 2; ++attempt) {
      py::dict headers;
      headers["Authorization"] = py::str("Bearer ") + token(self, attempt > 0);
      call = vc::meter().attr("instrumented_request")(vc::label("POWERBI"), "list_workspaces", "GET",
                                                      self.api_base + "/groups", "headers"_a = headers, "timeout"_a = 30);
      py::object response = call.attr("response");
      if (response.is_none() || response.attr("status_code").cast<long>() != 401) break;
    }
    return call;
  }, "The workspace list; once more with a fresh token after a 401.");
}
