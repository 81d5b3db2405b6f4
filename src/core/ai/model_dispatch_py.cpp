// core.ai.model_dispatch: the spend governor's pick as a copy of the
// assistant's framework configuration. Everything here is the host's own
// objects (platform configuration, AgentConfig records, the router and its
// decisions), read by attribute as they are; log records go to the
// "core.ai.model_dispatch" logger with their %-arguments.
#include <pybind11/pybind11.h>

#include <string>

#include "bind/module.hpp"
#include "core/resources/binding_support.hpp"
#include "core/ai/model_dispatch.hpp"

namespace py = pybind11;
namespace ai = vt::ai;

namespace {

using vt::resources::pyb::attr_or_none;
using vt::resources::pyb::truthy;

// Looks the logger up by name on every call; getLogger returns the same object for the same name,
// so no Python reference has to live in a C++ static.
py::object logger() { return py::module_::import("logging").attr("getLogger")(std::string(ai::kModelDispatchLogger)); }

// The caught exception as a Python instance carrying its traceback, for exc_info.
py::object exception_of(py::error_already_set& e) {
  // The logging module takes the traceback from the instance's __traceback__ when exc_info is an
  // exception, so one held only by the C++ wrapper is attached first; a traceback already there is
  // kept.
  py::object value = e.value();
  if (value && !e.trace().is_none() && value.attr("__traceback__").is_none())
    PyException_SetTraceback(value.ptr(), e.trace().ptr());
  return value;
}

bool is_exception(py::error_already_set& e) {
  // Exception, not BaseException: KeyboardInterrupt and SystemExit pass through.
  return e.matches(PyExc_Exception);
}

// Returns a copy of base naming the card's provider and model, or base itself when no override was
// made; resolve() tells the two apart by identity, so the fallback must stay the same object.
py::object with_card(py::handle base, py::handle card) {
  py::object llm = attr_or_none(base, "llm");
  if (llm.is_none() || !py::hasattr(llm, "model_copy") || !py::hasattr(base, "model_copy")) {
    logger().attr("warning")(ai::kNoModelCopy);
    return py::reinterpret_borrow<py::object>(base);
  }
  py::object provider = card.attr("factory_provider");
  py::object model = card.attr("model");
  try {
    py::dict fields;
    fields["provider"] = provider;
    fields["model_name"] = model;
    py::dict update;
    // The copies are nested: the changed llm goes into the update for the outer copy, so base is
    // never assigned to here and stays usable if a later step throws.
    update["llm"] = llm.attr("model_copy")(py::arg("update") = fields);
    py::object formatter = attr_or_none(base, "llm_formatter");
    // The formatter is optional: without one that can be copied, the key is left out of the update
    // and the llm override still goes ahead.
    if (!formatter.is_none() && py::hasattr(formatter, "model_copy")) {
      py::dict formatter_fields;
      formatter_fields["provider"] = provider;
      formatter_fields["model_name"] = model;
      update["llm_formatter"] = formatter.attr("model_copy")(py::arg("update") = formatter_fields);
    }
    return base.attr("model_copy")(py::arg("update") = update);
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    logger().attr("warning")(ai::kOverrideFailed, card.attr("key"), py::arg("exc_info") = exception_of(e));
    return py::reinterpret_borrow<py::object>(base);
  }
}

py::object build_model_router(py::handle vt_config) {
  py::object section = attr_or_none(vt_config, "spend_governor");
  if (section.is_none()) return py::none();
  // The import sits inside the try so that a router module that fails to load also ends in a
  // warning and None.
  try {
    py::object router_cls = py::module_::import("core.resources.spend_governor").attr("SpendGovernorRouter");
    return router_cls.attr("from_config")(section);
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    logger().attr("warning")(ai::kRouterConstructionFailed, py::arg("exc_info") = exception_of(e));
    return py::none();
  }
}

// Gives (copy, decision) when the override took effect and (base, None) otherwise, so a decision
// that is not None means the configuration was changed. The stages are router, decision, card,
// then copy, and each can fall back to base.
py::tuple resolve(py::handle router, py::handle capability, py::handle base, bool record_spend) {
  py::object none = py::none();
  if (router.is_none()) return py::make_tuple(base, none);
  py::object decision;
  try {
    // The flag only chooses the router method: true calls route, false calls select; both get the
    // capability as their one argument.
    decision = router.attr(record_spend ? "route" : "select")(capability);
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    logger().attr("warning")(ai::kRoutingFailed, capability, py::str(e.value()));
    return py::make_tuple(base, none);
  }
  py::object ok = attr_or_none(decision, "ok");
  py::object card = attr_or_none(decision, "card");
  if (!truthy(ok) || card.is_none()) {
    // An absent reason is logged as "?", while one that is present but None is logged as None.
    py::object reason = py::hasattr(decision, "reason") ? decision.attr("reason") : py::object(py::str("?"));
    logger().attr("warning")(ai::kRoutingYieldedNoModel, capability, reason);
    return py::make_tuple(base, none);
  }
  py::object overridden = with_card(base, card);
  // Getting base back means with_card() declined and has logged why, so the decision is dropped
  // and no routed line is written.
  if (overridden.is(base)) return py::make_tuple(base, none);
  py::object mode = decision.attr("mode");
  // An enum member is logged by its value; a mode without that attribute, such as a plain string,
  // is logged as it is.
  py::object mode_text = py::hasattr(mode, "value") ? mode.attr("value") : mode;
  py::str suffix(truthy(attr_or_none(decision, "degraded")) ? ", degraded" : "");
  // The five arguments follow the order of the placeholders in kRouted; a cost of 0.01234 on a
  // degraded decision ends the line with est=$0.0123, degraded).
  logger().attr("info")(ai::kRouted, capability, card.attr("key"), mode_text, decision.attr("estimated_cost_usd"),
                        suffix);
  return py::make_tuple(overridden, decision);
}

}  // namespace

PYBIND11_MODULE(model_dispatch, m) {
  vt::bind::install_common(m);
  m.doc() = "Capability-based model choice: the spend governor's card as a copy of the framework configuration.";

  m.attr("DEFAULT_CAPABILITY") = py::str(std::string(ai::kDefaultCapability));
  m.def("build_model_router", &build_model_router, py::arg("vt_config"),
        "A SpendGovernorRouter for the configuration's spend-governor section, or None (never raises).");
  // record_spend is keyword-only and has no default, so each Python call must state it.
  m.def("resolve_tl_config_for_capability", &resolve, py::arg("router"), py::arg("capability"),
        py::arg("base_tl_config"), py::kw_only(), py::arg("record_spend"),
        "(configuration, decision): a copy naming the routed card's provider and model, or (base, None).");
  // resolve() calls the C++ function directly, so replacing this attribute from Python does not
  // change what resolve() does.
  m.def("_with_card", &with_card, py::arg("base_tl_config"), py::arg("card"));
}
