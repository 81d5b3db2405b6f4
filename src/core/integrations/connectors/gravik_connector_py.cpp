// core.integrations.connectors.gravik_connector: the monitored gateway's
// connector in its least form: passive status first, and the approved
// reachability probe only where a probe path is configured.
#include <pybind11/pybind11.h>

#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/integrations/connectors/connector_support_py.hpp"

namespace py = pybind11;
namespace vc = vt::connectors;
using namespace pybind11::literals;

namespace {
struct Gravik {
  py::object connection, resolver, provider;
  std::string base_url;
  std::string probe_path() const { return vc::param_of(connection, "gravik_probe_path"); }
  bool active() const { return !probe_path().empty() && !base_url.empty(); }
};
struct Passive {
  py::object watermark_age_seconds, last_success, active_probe_configured;
};
}  // namespace

PYBIND11_MODULE(gravik_connector, m) {
  vt::bind::install_common(m);
  m.doc() = "Gravik (monitored gateway) connector: passive status and the approved probe.";
  py::object not_configured = vc::make_error(m, "GravikProbeNotConfigured", PyExc_RuntimeError,
                                             "No approved probe path is configured for this gateway connection.");

  py::class_<Passive> passive(m, "GravikPassiveStatus");
  passive.def(py::init([](py::object age, py::object last, py::object configured) { return Passive{age, last, configured}; }),
              py::arg("watermark_age_seconds"), py::arg("last_success"), py::arg("active_probe_configured"));
  vt::bind::def_record(passive, {.frozen = true, .dict_methods = {}},
                       vt::bind::field("watermark_age_seconds", &Passive::watermark_age_seconds),
                       vt::bind::field("last_success", &Passive::last_success),
                       vt::bind::field("active_probe_configured", &Passive::active_probe_configured));
  passive.def("as_dict", [](const Passive& p) {
    py::dict d;
    d["mode"] = "passive";
    d["watermark_age_seconds"] = p.watermark_age_seconds;
    d["last_success"] = p.last_success;
    d["active_probe_configured"] = p.active_probe_configured;
    return d;
  });

  py::class_<Gravik> cls(m, "GravikConnector", "Health of one saved gateway connection; passive first.");
  cls.def(py::init([](py::object connection, py::object resolver, py::object provider) {
            return Gravik{connection, resolver, provider, vc::base_url_of(connection)};
          }),
          py::arg("connection"), py::arg("credentials_resolver"), py::kw_only(),
          py::arg("ingestion_status_provider") = py::none());
  cls.def_property_readonly("active_probe_available", &Gravik::active);
  cls.def("probe", [not_configured](Gravik& self) {
    if (!self.active()) vc::raise(not_configured, "No approved Gravik probe path is configured.");
    std::string path = self.probe_path();
    if (path.front() != '/') path = "/" + path;
    return vc::meter().attr("instrumented_request")(vc::label("GRAVIK"), "reachability", "GET", self.base_url + path);
  });
  cls.def("passive_status", [](Gravik& self) {
    py::object age = py::none(), last = py::none();
    if (!self.provider.is_none()) {
      try {
        py::object status = self.provider(self.connection);
        if (!status.is_none()) {
          age = status.attr("get")("watermark_age_seconds");
          last = status.attr("get")("last_success");
        }
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::module_::import("logging").attr("getLogger")("core.integrations.connectors.gravik_connector")
            .attr("debug")("Gravik ingestion status unavailable", "exc_info"_a = e.value());
        age = py::none();
        last = py::none();
      }
    }
    return Passive{age, last, py::bool_(self.active())};
  });
}
