// core.integrations.email.schemas: the provider configurations (secrets
// masked in repr).
#include <pybind11/pybind11.h>

#include "bind/model.hpp"
#include "bind/module.hpp"
#include "core/integrations/email/models.hpp"

namespace py = pybind11;

// Builds the Python extension module `schemas` and registers three provider configuration types on
// it from their schema functions. install_common() and the import of core.model_base come first,
// so both have run before the first define() call.
PYBIND11_MODULE(schemas, m) {
  vt::bind::install_common(m);
  m.doc() = "E-mail provider configurations.";
  py::module_::import("core.model_base");
  vt::bind::model::define(m, vt::email::smtp_config_schema(), {.doc = "An SMTP relay: host, port, TLS mode and login."});
  vt::bind::model::define(m, vt::email::ses_config_schema(), {.doc = "Amazon SES: region, default sender, configuration set."});
  vt::bind::model::define(m, vt::email::ms_graph_config_schema(), {.doc = "Microsoft Graph sendMail: application credentials and sender mailbox."});
}
