// core.resources.anvara_router: the compliance router. Routing runs in C++
// without the GIL; a sealed audit log is written directly, any other audit
// object is called under the GIL with the audit module's own AuditEvent.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>

#include "bind/annotated.hpp"
#include "bind/exceptions.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/resources/anvara_router.hpp"
#include "core/resources/binding_support.hpp"
#include "core/resources/vendor_registry_py.hpp"

namespace py = pybind11;
namespace res = vt::resources;
namespace audit = vt::audit;

namespace {

// Copies a C++ set into a Python frozenset through a temporary list. The result is an immutable
// copy made at import, so Python code can read the names but cannot alter the sets held on the C++
// side.
py::frozenset frozenset_of(const std::set<std::string, std::less<>>& items) {
  py::list out;
  for (const auto& s : items) out.append(vt::bind::text_out(s));
  return py::frozenset(out);
}

// The router, with the Python objects it was built from.
struct PyAnvaraRouter {
  // The tenant is read back from here, while the two Python objects below are kept so that the
  // read-only properties return the very objects the constructor was given.
  std::shared_ptr<res::AnvaraRouter> router;
  py::object registry;
  // May be None. _record() tests this object, since an empty recorder inside the router cannot be
  // seen from here.
  py::object audit;
};

// Turns the audit argument into the router's callback: None gives an empty function, which means
// no auditing, a sealed log is written from C++, and an object with a record attribute gets a
// Python event. Needs the GIL, because it inspects objects and imports a module.
res::AuditRecorder recorder_for(py::handle audit_obj) {
  if (audit_obj.is_none()) return {};
  // Tested before the generic case, so a sealed log is appended to without taking the GIL or
  // building a Python event per decision.
  if (py::isinstance<audit::SealedAuditLog>(audit_obj))
    return res::record_to(audit_obj.cast<std::shared_ptr<audit::SealedAuditLog>>());
  // Raised while the router is being constructed, so a wrong audit object shows at once and not at
  // the first routed workload.
  if (!py::hasattr(audit_obj, "record"))
    throw py::type_error("audit must be a SealedAuditLog or an object with record(event), not " +
                         res::pyb::type_name(audit_obj));
  // The callback is copied and destroyed by C++ code that may not hold the GIL. Sharing through
  // share() means a copy touches just the C++ count, and the last release takes the GIL.
  auto target = res::pyb::share(py::reinterpret_borrow<py::object>(audit_obj));
  // Looked up once here, while the GIL is held, so later events need no import.
  auto event_cls = res::pyb::share(py::module_::import("core.audit.sealed_audit_log").attr("AuditEvent"));
  return [target, event_cls](const audit::AuditEvent& e) {
    // route() calls this with the GIL released. The block has to cover the event's construction,
    // the call and the event's destruction, since each of them touches reference counts.
    vt::bind::with_gil([&] {
      py::object event = (*event_cls)(py::arg("tenant") = e.tenant, py::arg("scope") = e.scope,
                                      py::arg("actor") = e.actor, py::arg("action") = e.action,
                                      py::arg("decision") = e.decision, py::arg("resource") = e.resource,
                                      py::arg("detail") = vt::bind::to_py(e.detail), py::arg("ts") = e.ts);
      // The return value is dropped. An exception raised by record() travels out through route()
      // to the Python caller.
      target->attr("record")(event);
    });
  };
}

}  // namespace

PYBIND11_MODULE(anvara_router, m) {
  vt::bind::install_common(m);
  m.doc() = "Compliance router: the cleared provider for a workload, or a refusal; every decision audited.";
  // The audit and registry types must be known to pybind11 before this module tests for them and
  // casts to them, so their modules load first. A failing import aborts this one.
  py::module_::import("core.registry.roster_ids");
  py::module_::import("core.audit.sealed_audit_log");
  py::module_::import("core.resources.vendor_registry");

  m.attr("EXTERNAL_PROVIDERS") = frozenset_of(res::external_providers());
  m.attr("_NO_CALLHOME_TARGETS") = frozenset_of(res::no_callhome_targets());

  py::class_<res::Workload> workload(m, "Workload", "One unit of model work, stated as its governance requirements.");
  workload.def(py::init([](std::string classification, std::string residency, std::string task_class,
                           std::optional<double> budget, std::optional<std::string> deployment_target) {
                 return res::Workload{std::move(classification), std::move(residency), std::move(task_class), budget,
                                      std::move(deployment_target)};
               }),
               py::arg("classification"), py::arg("residency"), py::arg("task_class") = "",
               py::arg("budget") = py::none(), py::arg("deployment_target") = py::none());
  vt::bind::def_record(workload, {.frozen = true, .dict_methods = {}},
                       vt::bind::field("classification", &res::Workload::classification),
                       vt::bind::field("residency", &res::Workload::residency),
                       vt::bind::field("task_class", &res::Workload::task_class),
                       vt::bind::field("budget", &res::Workload::budget),
                       vt::bind::field("deployment_target", &res::Workload::deployment_target));

  py::class_<res::ProviderConstraint> constraint(m, "ProviderConstraint",
                                                 "The hard constraints for which a refused workload found no provider.");
  constraint.def(py::init([](std::string classification, std::string residency,
                             std::optional<std::string> deployment_target, std::optional<double> budget) {
                   return res::ProviderConstraint{std::move(classification), std::move(residency),
                                                  std::move(deployment_target), budget};
                 }),
                 py::arg("classification"), py::arg("residency"), py::arg("deployment_target") = py::none(),
                 py::arg("budget") = py::none());
  // No generated dict methods here: as_dict below is bound by hand to the C++ version, so both
  // languages give the same keys and nulls.
  vt::bind::def_record(constraint, {.frozen = true, .dict_methods = {}},
                       vt::bind::field("classification", &res::ProviderConstraint::classification),
                       vt::bind::field("residency", &res::ProviderConstraint::residency),
                       vt::bind::field("deployment_target", &res::ProviderConstraint::deployment_target),
                       vt::bind::field("budget", &res::ProviderConstraint::budget));
  constraint.def("as_dict", [](const res::ProviderConstraint& c) { return vt::bind::to_py(c.as_dict()); },
  "The constraint as a dict.");

  // Static because the captureless lambdas below use it long after this init function has
  // returned.
  static vt::bind::NamedException no_provider(m, "NoCompliantProvider", PyExc_RuntimeError,
                                              "No registered provider satisfies the workload's hard constraints.");
  // Python code can raise the exception itself with a constraint. The message is built by the C++
  // function, so it reads the same whichever side raised it.
  no_provider.def_init(
      [](py::handle self, const res::ProviderConstraint& c) {
        self.attr("constraint") = py::cast(c);
        no_provider.init_base(self, res::NoCompliantProvider::message(c));
      },
      py::arg("constraint"));
  // A C++ refusal becomes a Python one by calling the type with the constraint, which runs the
  // initialiser above and so sets both the constraint attribute and the message.
  no_provider.translate<res::NoCompliantProvider>([](const res::NoCompliantProvider& e) {
    return py::reinterpret_borrow<py::object>(no_provider.type())(e.constraint());
  });

  py::class_<PyAnvaraRouter>(m, "AnvaraRouter",
                             "Chooses the cheapest cleared provider for a workload (latency breaks cost ties); "
                             "fails closed with NoCompliantProvider.")
      .def(py::init([](vt::bind::As<"core.resources.vendor_registry.VendorRegistry"> registry, vt::bind::As<"Optional[core.audit.sealed_audit_log.SealedAuditLog]"> audit_obj, std::string tenant) {
             if (!py::isinstance<res::VendorRegistry>(registry))
               throw py::type_error("registry must be a VendorRegistry, not " + res::pyb::type_name(registry));
             // The router shares ownership of the Python object's own registry instead of copying
             // it, so the registry lives at least as long as the router.
             auto reg = registry.cast<std::shared_ptr<res::VendorRegistry>>();
             auto router = std::make_shared<res::AnvaraRouter>(reg, recorder_for(audit_obj), std::move(tenant));
             // Both Python objects are moved last, after the registry cast and recorder_for() have
             // read them.
             return PyAnvaraRouter{std::move(router), std::move(registry), std::move(audit_obj)};
           }),
           py::arg("registry"), py::arg("audit") = py::none(), py::arg("tenant") = "default")
      .def_property_readonly("_registry", [](const PyAnvaraRouter& r) { return r.registry; })
      .def_property_readonly("_audit", [](const PyAnvaraRouter& r) { return r.audit; })
      .def_property_readonly("_tenant", [](const PyAnvaraRouter& r) { return r.router->tenant(); })
      .def(
          "route",
          [](const PyAnvaraRouter& r, const res::Workload& workload) {
            // Only C++ data is touched while the GIL is released; a Python recorder takes it back
            // for itself. The chosen profile becomes a Python object after the GIL is held again.
            auto chosen = vt::bind::without_gil([&] { return r.router->route(workload); });
            return res::pyb::profile_to_py(chosen);
          },
          py::arg("workload"), "The chosen ProviderProfile; NoCompliantProvider when none is cleared.")
      .def(
          "_record",
          [](const PyAnvaraRouter& r, const std::string& decision, const res::Workload& workload,
             const std::string& provider, const std::string& reason) {
            // Calling an empty std::function would throw, so a router without audit returns None
            // here without doing anything.
            if (!r.audit.is_none()) {
              auto event = r.router->audit_event(decision, workload, provider, reason);
              // Built while the GIL is still held, as recorder_for() needs it, then called without
              // it, under the same conditions as inside route().
              auto rec = recorder_for(r.audit);
              vt::bind::without_gil([&] { rec(event); });
            }
          },
          py::arg("decision"), py::arg("workload"), py::arg("provider"), py::arg("reason"));
}
