// core.integrations.connectors.project_erp_connector: the Unanet connector in
// its least form: the login exchange and the per-connection token cache that
// the connection test and the credential verification use.
#include <pybind11/pybind11.h>

#include "bind/module.hpp"
#include "core/integrations/connectors/connector_support_py.hpp"

namespace py = pybind11;
namespace vc = vt::connectors;
using namespace pybind11::literals;

namespace {
struct Erp {
  py::object connection, resolver, broker, policy;
  std::string base_url;
};
}  // namespace

PYBIND11_MODULE(project_erp_connector, m) {
  vt::bind::install_common(m);
  m.doc() = "Unanet (project ERP) connector: login exchange and per-connection token cache.";
  py::object auth_error = vc::make_error(m, "UnanetAuthError", PyExc_RuntimeError,
                                         "A failed Unanet token exchange; its text is safe to show, log and store.");
  auto cache = vc::TokenCache::create(m);

  py::class_<Erp> cls(m, "ProjectErpConnector", "One saved Unanet connection: login exchange and cached token.");
  cls.def(py::init([](py::object connection, py::object resolver, py::object broker, py::object policy) {
            return Erp{connection, resolver, broker, policy, vc::base_url_of(connection)};
          }),
          py::arg("connection"), py::arg("credentials_resolver"), py::arg("spanlo_broker") = py::none(),
          py::arg("spanlo_policy") = py::none());
  cls.def_property_readonly("_base_url", [](const Erp& e) { return e.base_url; });
  cls.def("invalidate_cached_token", [cache](Erp&, py::object id) { cache.drop(id); }, py::arg("connection_id"));
  cls.def("login_probe", [cache, auth_error](Erp& self) {
    py::object payload = self.resolver();
    std::string user = vc::secret_of(payload, "username"), password = vc::secret_of(payload, "password");
    if (user.empty() || password.empty()) vc::raise(auth_error, "Unanet connection has no stored credentials.");
    py::dict json;
    json["username"] = user;
    json["password"] = password;
    py::object call = vc::meter().attr("instrumented_request")(
        vc::label("UNANET"), "token_refresh", "POST", self.base_url + "/login", "json"_a = json, "timeout"_a = 15,
        "retry_idempotent"_a = false);
    if (!py::bool_(call.attr("ok")))
      vc::raise(auth_error, "Unanet login failed with status " + std::string(py::str(vc::status_text(call))) + ": " +
                                std::string(py::str(vc::redact("unanet", vc::body_text(call)))));
    py::object parsed = py::module_::import("json").attr("loads")(vc::body_text(call));
    if (!py::bool_(parsed)) parsed = py::dict();
    py::object token = parsed.attr("get")("token");
    std::string t = (token.is_none() || !py::bool_(token)) ? "" : std::string(py::str(token));
    if (t.empty()) vc::raise(auth_error, "Unanet login response contained no token.");
    cache.put(self.connection.attr("connection_id"), py::str(t));
  }, "Force a fresh login exchange and cache the new token.");
}
