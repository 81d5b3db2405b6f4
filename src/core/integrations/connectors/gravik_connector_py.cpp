// core.integrations.connectors.gravik_connector: the monitored gateway's
// connector: passive status from the ingestion signals first, and the
// approved reachability probe only where a probe path is configured.
#include <pybind11/pybind11.h>

#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/integrations/connectors/connector_support_py.hpp"

namespace py = pybind11;
namespace vc = vt::connectors;
using namespace pybind11::literals;

namespace {
// Reports the health of one saved gateway connection in two ways. The constructor reads the base
// URL and an optional probe path once and keeps them, so a later change to the connection's query
// parameters is not picked up. The passive path asks the status provider, packs its answer into a
// small record and feeds the age to a freshness metric. The active path sends one GET through the
// shared meter and raises when the path or the base URL is empty. Both use the same active() test,
// so the flag in the passive status agrees with whether a probe would be refused.
struct Gravik {
  py::object connection, resolver, provider;
  std::string base_url, probe_path;
  bool active() const { return !probe_path.empty() && !base_url.empty(); }
};
struct Passive {
  py::object watermark_age_seconds, last_success, active_probe_configured;
};
}  // namespace

PYBIND11_MODULE(gravik_connector, m) {
  vt::bind::install_common(m);
  m.doc() = "Gravik (monitored gateway) connector: passive status and the approved probe.";
  py::object not_configured = vc::make_error(m, "GravikProbeNotConfigured", PyExc_RuntimeError,
                                             "No approved data-free probe is configured for this gateway connection.");
  py::object logger = vt::bind::imported("logging").attr("getLogger")(m.attr("__name__"));
  py::object request_ids = py::make_tuple("x-gravik-request-id", "x-request-id", "x-correlation-id");
  m.attr("PROBE_PATH_KEY") = "gravik_probe_path";
  m.attr("_REQUEST_ID_HEADERS") = request_ids;

  py::class_<Passive> passive(m, "GravikPassiveStatus", "What the gateway's ingestion signals say, without a call.");
  passive.def(py::init([](py::object age, py::object last, py::object configured) { return Passive{age, last, configured}; }),
              py::arg("watermark_age_seconds"), py::arg("last_success"), py::arg("active_probe_configured"));
  vt::bind::def_record(passive, {.frozen = false, .dict_methods = {}},
                       vt::bind::field("watermark_age_seconds", &Passive::watermark_age_seconds),
                       vt::bind::field("last_success", &Passive::last_success),
                       vt::bind::field("active_probe_configured", &Passive::active_probe_configured));
  // Adds the fixed "mode" entry, which is not a field of the record, so a consumer of the dict can
  // tell a passive result apart.
  passive.def("as_dict", [](const Passive& p) {
    py::dict d;
    d["mode"] = "passive";
    d["watermark_age_seconds"] = p.watermark_age_seconds;
    d["last_success"] = p.last_success;
    d["active_probe_configured"] = p.active_probe_configured;
    return d;
  }, "The status as a plain dict.");

  py::class_<Gravik> cls(m, "GravikConnector", "Health of one saved gateway connection; passive first.");
  cls.def(py::init([](py::object connection, py::object resolver, py::object provider) {
            py::object params = connection.attr("default_query_params");
            std::string path;
            if (vt::bind::truthy(params)) {
              py::object v = params.attr("get")("gravik_probe_path");
              // Stripping makes a path of blanks count as unset: "  " becomes "" and active() is
              // then false.
              if (vt::bind::truthy(v)) path = py::str(py::str(v).attr("strip")());
            }
            return Gravik{connection, resolver, provider, vc::base_url_of(connection), path};
          }),
          py::arg("connection"), py::arg("credentials_resolver"), py::kw_only(),
          py::arg("ingestion_status_provider") = py::none());
  cls.def_property_readonly("active_probe_available", &Gravik::active);
  cls.def_property_readonly("_base_url", [](const Gravik& g) { return g.base_url; });
  cls.def_property_readonly("_probe_path", [](const Gravik& g) { return g.probe_path; });
  cls.def(
      "probe",
      [not_configured, request_ids](const Gravik& self) {
        // Has to come before the path is touched, because front() on an empty string is undefined
        // behaviour.
        if (!self.active())
          vc::raise(not_configured,
                    "No approved data-free Gravik probe path is configured (gravik_probe_path unset); passive "
                    "monitoring only.");
        // Joins base and path with a leading slash whether or not the setting has one: "health"
        // and "/health" both give "/health".
        std::string path = self.probe_path.front() == '/' ? self.probe_path : "/" + self.probe_path;
        return vc::meter().attr("instrumented_request")(vc::label("GRAVIK"), "reachability", "GET",
                                                        self.base_url + path, "request_id_headers"_a = request_ids,
                                                        "timeout"_a = 15);
      },
      "One GET of the approved probe path; no credentials, no body.");
  cls.def("passive_status", [logger](const Gravik& self) {
    py::object age = py::none(), last = py::none();
    if (!self.provider.is_none()) {
      try {
        py::object status = self.provider();
        // A provider that answers None or another falsy value is treated as an empty dict, so both
        // lookups give None rather than an error.
        if (!vt::bind::truthy(status)) status = py::dict();
        py::object raw = status.attr("get")("watermark_age_seconds");
        // Age is converted before last_success is read. A value float() rejects therefore leaves
        // both as None, while a failure at the later lookup keeps the age.
        if (!raw.is_none()) age = py::float_(raw);
        last = status.attr("get")("last_success");
      } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through;
        // ordinary provider errors only cost the signals.
        if (!e.matches(PyExc_Exception)) throw;
            logger.attr("debug")("Gravik ingestion status unavailable", "exc_info"_a = e.value());
      }
    }
    // An unknown age leaves the freshness metric untouched instead of recording a made-up value.
    if (!age.is_none())
      vt::bind::imported("core.observability.metrics")
          .attr("set_dependency_freshness")("system"_a = vc::label("GRAVIK"), "age_seconds"_a = age);
    return Passive{age, last, py::bool_(self.active())};
  }, "The ingestion signals as a status; never a network call.");
}
