/*
 * Holds the one table of engine facades, builds the health record from a bound flag, and words the
 * errors for capabilities that cannot run. The Python binding loops over the table to generate its
 * facade classes, so a row's capabilities and operations reach those classes directly. Health is
 * decided by the flag alone, and no backing is called to find it.
 */
#include "core/registry/engine_fronts.hpp"

#include "vt/log.hpp"

namespace vt::registry {

const std::vector<FacadeSpec>& facade_specs() {
  // A capability may be declared without an operation: orchestrate has no pair here, so its status
  // is false and invoke refuses it.
  static const std::vector<FacadeSpec> specs = {
      {EngineId::Orvane, "OrvaneFacade", {"orchestrate", "handoff", "workflow_state"},
       {{"workflow_state", "get"}, {"handoff", "record_handoff"}}},
      {EngineId::Brisca, "BriscaFacade", {"schedule", "recur", "cancel"},
       {{"schedule", "create_schedule"}, {"recur", "enqueue_due_schedules"}, {"cancel", "delete_schedule"}}},
      {EngineId::Tornel, "TornelFacade", {"register_tool", "construct", "execute"}, {{"construct", "generate"}}},
      {EngineId::Anvara, "AnvaraFacade", {"route", "authorize_provider", "rank"}, {{"route", "route"}}},
      {EngineId::Plintor, "PlintorFacade", {"compose", "template", "render"},
       {{"compose", "compose"}, {"template", "template"}}},
      {EngineId::Perenne, "PerenneFacade", {"write", "retrieve", "search", "compact"},
       {{"search", "graph_search"}, {"compact", "compact"}}},
      {EngineId::Veritan, "VeritanFacade", {"verify", "reverify", "gate"}, {{"verify", "run_profile"}}},
  };
  return specs;
}

const FacadeSpec* facade_spec(EngineId engine) {
  // The result points into the const function-local static above, so it stays valid after the
  // call; null means no row has that id.
  for (const auto& s : facade_specs())
    if (s.engine_id == engine) return &s;
  return nullptr;
}

vt::json::Value EngineHealth::as_dict() const {
  vt::json::Value d = vt::json::Value::object();
  d["engine_id"] = std::string(value_of(engine_id));
  d["label"] = label_for(engine_id);
  d["ok"] = ok;
  d["backing_bound"] = backing_bound;
  d["detail"] = detail;
  return d;
}

EngineHealth facade_health(EngineId engine, bool bound) {
  if (!bound) {
    static const vt::log::Logger log("core.registry.engine_fronts");
    log.warning("engine facade %s has no backing bound", std::string(value_of(engine)));
  }
  // ok and backing_bound both take the same flag, so they cannot differ in a record built here.
  return EngineHealth{engine, bound, bound, bound ? "" : "backing implementation not bound"};
}

std::string no_operation_message(EngineId engine, std::string_view capability) {
  return label_for(engine) + " has no executable operation for capability '" + std::string(capability) + "'";
}

std::string not_exposed_message(EngineId engine, std::string_view operation, std::string_view capability) {
  return label_for(engine) + " backing does not expose '" + std::string(operation) + "' for capability '" +
         std::string(capability) + "'";
}

std::string no_backing_message(EngineId engine) { return label_for(engine) + " facade has no backing implementation"; }

}  // namespace vt::registry
