// core.planning.engagement_session: delivery sessions kept as one entity of
// the knowledge graph, whose metadata map is the session's state (the plan
// under "plan_json"). The manager works over the host's graph service
// object (the real FactGraphService or the host's own), so this file calls
// it as Python does.
//
// Tenancy: a session belongs to one organisation, the one a call names or
// else the service's default (`default_org_id`). Every operation, the
// lookup before a resumption included, reads and writes that organisation
// only; with neither, the call is refused before anything is written.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "bind/annotated.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/planning/py_support.hpp"
#include "vt/json.hpp"

namespace py = pybind11;
namespace pl = vt::planning;
using pl::pyb::get_item;
using pl::pyb::is_mapping;
using pl::pyb::truthy;
using Json = vt::json::Value;

namespace {

// Stores delivery sessions through the host's graph service and rebuilds them on request.
// create_session turns the plan into JSON with plan_json and writes it inside the metadata map;
// load fetches that record, and rebuild_plan turns the text back into the planner module's record
// types. The other operations send small metadata changes through write. The manager keeps no
// session in memory, so each call works on what the service holds. Each operation first settles
// the organisation with tenant_of and passes it to the service, so a call without one fails before
// the service is asked to read or write.
constexpr const char* kPlanner = "core.planning.engagement_planner";

using Str = vt::bind::As<"str">;
using OptStr = vt::bind::As<"Optional[str]">;
using Plan = vt::bind::As<"core.planning.engagement_planner.MultiRepoExecutionPlan">;

// Fields hold the caller's own objects; their types name the kinds.
struct DeliverySessionState {
  Str session_id, project_id;
  Plan plan;
  Str status;
  // Counts from 0, unlike the wave ids the planner gives out: index 0 belongs to the wave whose id
  // ends in ":wave-1".
  vt::bind::As<"int"> current_wave_index;
  // The whole state map, which includes status, current_wave_index and plan_json beside any keys
  // of the caller. The fields above are values taken from it or stored along with it.
  vt::bind::As<"dict[str, Any]"> metadata;
};

// The service is the manager's one field, so two managers over the same service see the same
// sessions.
struct Manager {
  py::object kgraph;
};

// An empty string counts as no organisation, the same as None.
bool given(py::handle org) { return !org.is_none() && truthy(org); }

// The organisation of a call: the one named, else the service's default.
py::object tenant_of(const Manager& m, py::handle org_id) {
  // A named organisation wins. With the default "org-a", the argument "org-b" gives "org-b", while
  // None or "" gives "org-a".
  if (given(org_id)) return py::reinterpret_borrow<py::object>(org_id);
  // A service without a default_org_id attribute is treated like one whose default is None, so the
  // caller gets the error below instead of an attribute error.
  py::object dflt = py::getattr(m.kgraph, "default_org_id", py::none());
  if (given(dflt)) return dflt;
  throw py::value_error(
      "org_id is required: the knowledge-graph service has no default organisation, and a session stored "
      "without one could not be loaded by any tenant");
}

Json field_json(py::handle v) { return vt::bind::to_json(v); }

// The stored layout: plan_id, project_id, waves (wave_id, repo_ids,
// work_items), repositories (repo_id, dependencies); json.dumps's defaults.
std::string plan_json(py::handle plan) {
  // The waves are stored as already laid out, so loading a session does not plan again. The key
  // names are a contract with rebuild_plan: a key renamed here must be renamed there, and sessions
  // already stored keep the old name.
  Json doc = Json::object();
  doc["plan_id"] = field_json(plan.attr("plan_id"));
  doc["project_id"] = field_json(plan.attr("project_id"));
  Json waves = Json::array();
  for (py::handle w : plan.attr("waves")) {
    Json wave = Json::object();
    wave["wave_id"] = field_json(w.attr("wave_id"));
    wave["repo_ids"] = field_json(w.attr("repo_ids"));
    Json items = Json::array();
    for (py::handle i : w.attr("work_items")) {
      Json item = Json::object();
      // These keys must stay equal to the WorkItem constructor's argument names, because
      // rebuild_plan unpacks each item map directly into that constructor.
      item["item_id"] = field_json(i.attr("item_id"));
      item["title"] = field_json(i.attr("title"));
      item["description"] = field_json(i.attr("description"));
      item["repo_id"] = field_json(i.attr("repo_id"));
      item["entity_refs"] = field_json(i.attr("entity_refs"));
      items.push_back(std::move(item));
    }
    wave["work_items"] = std::move(items);
    waves.push_back(std::move(wave));
  }
  doc["waves"] = std::move(waves);
  Json repos = Json::array();
  for (py::handle r : plan.attr("repositories")) {
    Json repo = Json::object();
    repo["repo_id"] = field_json(r.attr("repo_id"));
    // The field is called depends_on in Python but stored as "dependencies"; rebuild_plan maps it
    // back by hand.
    repo["dependencies"] = field_json(r.attr("depends_on"));
    repos.push_back(std::move(repo));
  }
  doc["repositories"] = std::move(repos);
  return vt::json::dumps(doc);
}

// Raises Python's KeyError when the key is missing. It is used for required values, whereas
// get_item with a fallback serves the optional ones.
py::object subscript(py::handle mapping, const char* key) {
  PyObject* v = PyObject_GetItem(mapping.ptr(), py::str(key).ptr());
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

// Tells a missing key from one stored as null, so a default replaces the former alone. A negative
// result is a Python error and is passed on.
bool has_key(py::handle mapping, const char* key) {
  const int has = PySequence_Contains(mapping.ptr(), py::str(key).ptr());
  if (has < 0) throw py::error_already_set();
  return has != 0;
}

// Reverses plan_json. The records are created by calling the planner module's Python classes, so
// their constructors supply a default for each argument the stored text does not provide. The text
// "{}" gives a plan with no waves and no repositories.
py::object rebuild_plan(py::handle session_id, py::handle project, py::handle text) {
  py::module_ planner = py::module_::import(kPlanner);
  py::object data = py::module_::import("json").attr("loads")(text);
  py::list waves;
  if (has_key(data, "waves"))
    for (py::handle w : subscript(data, "waves")) {
      py::list items;
      if (has_key(w, "work_items"))
        for (py::handle i : subscript(w, "work_items")) {
          // py::dict would also accept a list of pairs, so the check comes first and raises the
          // TypeError Python gives for ** on something that is not a mapping.
          if (!is_mapping(i))
            throw py::type_error(std::string("WorkItem() argument after ** must be a mapping, not ") +
                                 Py_TYPE(i.ptr())->tp_name);
          items.append(planner.attr("WorkItem")(**py::dict(py::reinterpret_borrow<py::object>(i))));
        }
      // wave_id and repo_ids are required, so a stored wave without either raises KeyError.
      // Missing work_items, in contrast, give an empty wave.
      waves.append(planner.attr("PlannedWave")(py::arg("wave_id") = subscript(w, "wave_id"),
                                               py::arg("work_items") = items,
                                               py::arg("repo_ids") = subscript(w, "repo_ids")));
    }
  py::list repos;
  if (has_key(data, "repositories"))
    for (py::handle r : subscript(data, "repositories"))
      repos.append(planner.attr("RepositoryTopology")(py::arg("repo_id") = get_item(r, "repo_id", py::str("")),
                                                      py::arg("depends_on") = get_item(r, "dependencies", py::list())));
  // A stored plan without an id gets one from the session: "s1" becomes "plan-s1". The project
  // falls back in the same way to the one load read from the session state.
  py::object plan_id = has_key(data, "plan_id") ? subscript(data, "plan_id")
                                                : py::object(py::str("plan-") + pl::pyb::text_form(session_id));
  py::object plan_project = has_key(data, "project_id") ? subscript(data, "project_id")
                                                        : py::reinterpret_borrow<py::object>(project);
  return planner.attr("MultiRepoExecutionPlan")(plan_id, plan_project, waves, repos);
}

// Returns None when the organisation has no such session. Otherwise it takes the first record
// found and fills missing state with defaults: status "unknown", wave index 0, an empty project id
// and an empty plan.
py::object load(const Manager& m, py::object session_id, py::object org) {
  py::dict filters;
  filters["entity_type"] =
      py::module_::import("core.tenancy_scope").attr("ProjectGraphEntityType").attr("DELIVERY_SESSION").attr("value");
  filters["entity_id"] = session_id;
  // The organisation is an argument of its own and not one of the filters, so the service receives
  // it on each lookup.
  py::object results = m.kgraph.attr("fetch_by_metadata")(py::arg("org_id") = org, py::arg("filters") = filters);
  if (!truthy(results)) return py::none();
  py::object record = results[py::int_(0)];
  py::object state = get_item(record, "metadata");
  if (state.is_none()) state = py::dict();
  py::object status = get_item(state, "status", py::str("unknown"));
  py::object index = get_item(state, "current_wave_index", py::int_(0));
  // Converts as Python's int() does, so an index stored as the text "2" loads as 2. A value that
  // cannot be converted raises an error and the session is not returned.
  py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Long(index.ptr()));
  if (!as_int) throw py::error_already_set();
  py::object project = get_item(state, "project_id", py::str(""));
  py::object text = get_item(state, "plan_json", py::str("{}"));
  py::object plan = rebuild_plan(session_id, project, text);
  return py::cast(DeliverySessionState{session_id, project, plan, status, as_int, state});
}

// Sends just the keys its caller put in metadata. It does not pass the plan or project id, which
// create_session alone hands to the service.
void write(const Manager& m, py::handle session_id, py::dict metadata, py::handle org) {
  m.kgraph.attr("upsert_delivery_session")(session_id, py::arg("metadata") = metadata, py::arg("org_id") = org);
}

}  // namespace

PYBIND11_MODULE(engagement_session, m) {
  vt::bind::install_common(m);
  m.doc() = "Persistent multi-wave delivery sessions in the Knowledge Graph.";
  // Both modules are imported while this one loads, so a problem with either shows at import and
  // not in the middle of a session operation.
  py::module_::import("core.tenancy_scope");
  py::module_::import(kPlanner);

  py::class_<DeliverySessionState> st(m, "DeliverySessionState", "One delivery session and its state map.");
  st.def(py::init([](Str a, Str b, Plan c, Str d, vt::bind::As<"int"> e, vt::bind::As<"dict[str, Any]"> f) {
           return DeliverySessionState{a, b, c, d, e, f};
         }),
         py::arg("session_id"), py::arg("project_id"), py::arg("plan"), py::arg("status"),
         py::arg("current_wave_index"), py::arg("metadata"));
  // Fields of a session state can be reassigned, unlike those of the plan records. No manager
  // method takes a state object, so such a change reaches the graph only when its values are
  // passed to a call like update_session_state.
  vt::bind::def_record(st, {.frozen = false}, vt::bind::field("session_id", &DeliverySessionState::session_id),
                       vt::bind::field("project_id", &DeliverySessionState::project_id),
                       vt::bind::field("plan", &DeliverySessionState::plan),
                       vt::bind::field("status", &DeliverySessionState::status),
                       vt::bind::field("current_wave_index", &DeliverySessionState::current_wave_index),
                       vt::bind::field("metadata", &DeliverySessionState::metadata));

  py::class_<Manager> mgr(m, "EngagementSessionManager", py::dynamic_attr(),
                          "Manages persistent multi-wave delivery sessions in the Knowledge Graph.");
  mgr.def(py::init([](vt::bind::As<"core.kgraph.fact_graph_service.FactGraphService"> service) { return Manager{service}; }),
          py::arg("kgraph_service"));
  mgr.def_readwrite("_kgraph", &Manager::kgraph);

  mgr.def(
      "create_session",
      [](const Manager& self, Str session_id, Str project_id, Plan plan, vt::bind::As<"Optional[dict[str, Any]]"> metadata,
         OptStr org_id) {
        py::object org = tenant_of(self, org_id);
        // Starts from a new dict, so the keys added below do not appear in the caller's metadata.
        py::dict state;
        if (!metadata.is_none() && truthy(metadata))
          for (py::handle kv : metadata.attr("items")()) {
            auto pair = py::reinterpret_borrow<py::tuple>(kv);
            state[pair[0]] = pair[1];
          }
        // Set after the caller's entries, so these three keys win. Metadata with status "draft"
        // and team "core" ends up with status "active" and team "core" unchanged.
        state["status"] = "active";
        state["current_wave_index"] = 0;
        // The plan is turned into text before the service is called, so a value that cannot be
        // written as JSON raises an error while nothing has been stored.
        state["plan_json"] = vt::bind::text_out(plan_json(plan));
        self.kgraph.attr("upsert_delivery_session")(session_id, py::arg("project_id") = project_id,
                                                   py::arg("metadata") = state, py::arg("org_id") = org);
        return DeliverySessionState{session_id, project_id, plan, py::str("active"), py::int_(0), state};
      },
      py::arg("session_id"), py::arg("project_id"), py::arg("plan"), py::arg("metadata") = py::none(),
      py::arg("org_id") = py::none(),
      "Creates (or overwrites) an active session at wave 0 with its plan, in org_id or the service's default "
      "organisation.");
  mgr.def(
      "load_session",
      [](const Manager& self, Str session_id, OptStr org_id)
          -> vt::bind::As<"Optional[core.planning.engagement_session.DeliverySessionState]"> {
        // org_id has no default in this method, so callers must pass it; None is still accepted
        // and selects the service's default organisation.
        return load(self, session_id, tenant_of(self, org_id));
      },
      py::arg("session_id"), py::arg("org_id"), "The session as stored in that organisation, or None.");
  mgr.def(
      "update_session_state",
      [](const Manager& self, Str session_id, Str status, vt::bind::As<"Optional[int]"> index, OptStr org_id) {
        py::object org = tenant_of(self, org_id);
        py::dict md;
        md["status"] = status;
        // Tests for None and not for truth, because 0 is a valid index. When it is None the key is
        // left out, so the call sends no wave index at all.
        if (!index.is_none()) md["current_wave_index"] = index;
        write(self, session_id, md, org);
      },
      py::arg("session_id"), py::arg("status"), py::arg("current_wave_index") = py::none(),
      py::arg("org_id") = py::none(), "Update the status and wave index of a session.");
  mgr.def(
      "pause_session_for_approval",
      [](const Manager& self, Str session_id, Str approval_request_id, OptStr org_id) {
        py::object org = tenant_of(self, org_id);
        py::dict md;
        md["status"] = "paused_for_approval";
        // resume_session_after_approval compares its argument with this value, so the id stored
        // here decides which approval can resume the session.
        md["pending_approval_id"] = approval_request_id;
        write(self, session_id, md, org);
      },
      py::arg("session_id"), py::arg("approval_request_id"), py::arg("org_id") = py::none(),
      "Pause the delivery session, waiting for an approval request.");
  mgr.def(
      "resume_session_after_approval",
      [](const Manager& self, Str session_id, Str approval_request_id, OptStr org_id) {
        py::object org = tenant_of(self, org_id);
        // Uses the organisation settled above for the lookup as well as the write, so both refer
        // to the same tenant's session.
        py::object session = load(self, session_id, org);
        // An unknown session, or an approval id other than the pending one, ends the call quietly
        // without a write. Callers that need to know the outcome have to load the session
        // afterwards.
        if (session.is_none()) return;
        py::object pending = get_item(session.attr("metadata"), "pending_approval_id");
        if (!pending.equal(approval_request_id)) return;
        py::dict md;
        md["status"] = "active";
        // Clearing the id makes an approval count once: after this is stored, a second call with
        // the same id compares it with None and does nothing.
        md["pending_approval_id"] = py::none();
        write(self, session_id, md, org);
      },
      py::arg("session_id"), py::arg("approval_request_id"), py::arg("org_id") = py::none(),
      "Resume the delivery session after approval is granted.");
  mgr.def(
      "record_agent_run",
      [](const Manager& self, Str session_id, Str agent_run_id, OptStr org_id) {
        py::object org = tenant_of(self, org_id);
        py::dict md;
        // Only this key is sent, so recording a run passes no status or wave index. The key holds
        // a single id, and a later run uses the same one.
        md["last_agent_run_id"] = agent_run_id;
        write(self, session_id, md, org);
      },
      py::arg("session_id"), py::arg("agent_run_id"), py::arg("org_id") = py::none(),
      "Record an active AgentRun associated with this delivery session.");
  mgr.def(
      "cancel_session",
      [](const Manager& self, Str session_id, Str reason, OptStr org_id) {
        py::object org = tenant_of(self, org_id);
        py::dict md;
        // The status is set without loading the session first, so cancelling does not depend on
        // the stored plan being readable.
        md["status"] = "cancelled";
        md["cancel_reason"] = reason;
        write(self, session_id, md, org);
      },
      py::arg("session_id"), py::arg("reason"), py::arg("org_id") = py::none(), "Cancel a delivery session.");

  // Finds the class through the imported module, so a replacement assigned there is used. Each
  // call builds another manager, and callers may use different services side by side.
  m.def(
      "get_engagement_session_manager",
      [](py::object service) { return py::module_::import("core.planning.engagement_session")
                                   .attr("EngagementSessionManager")(service); },
      py::arg("kgraph_service"), "A new manager over the given knowledge-graph service (nothing is cached).");
}
