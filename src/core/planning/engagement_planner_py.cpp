// core.planning.engagement_planner: delivery plan records, wave planning
// (core/planning/engagement_planner.hpp, run with the GIL released),
// recovery replanning, onboarding work items from specialist contracts and
// plan persistence to the knowledge graph. Waves hold the caller's own
// WorkItem objects; contracts are the host's maps, read as Python reads them.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "bind/annotated.hpp"
#include "bind/gil.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/planning/engagement_planner.hpp"
#include "core/planning/py_support.hpp"

namespace py = pybind11;
namespace pl = vt::planning;
using pl::pyb::factory_marker;
using pl::pyb::fresh_list;
using pl::pyb::get_item;
using pl::pyb::is_mapping;
using pl::pyb::text_form;
using pl::pyb::truthy;

namespace {

// Turns Python repositories and work items into execution waves and carries a plan through
// recovery and storage. plan_execution copies the ids into C++ structs, lets plan_waves layer them
// without the GIL, then maps the returned positions back to the caller's objects.
// replan_failed_wave filters an existing plan and sends the remainder through plan_execution
// again. build_onboarding derives work items from specialist contracts, which a caller can then
// plan. persist_plan writes a plan to the graph service, repositories before tasks and tasks
// before their wave. A planner's own state is its config, which persist_plan reads.
constexpr const char* kModule = "core.planning.engagement_planner";

// Fields hold the caller's own objects; their types name the kinds.
using Str = vt::bind::As<"str">;
using OptStr = vt::bind::As<"Optional[str]">;
using Strs = vt::bind::As<"list[str]">;
using Repos = vt::bind::As<"list[core.planning.engagement_planner.RepositoryTopology]">;
using Items = vt::bind::As<"list[core.planning.engagement_planner.WorkItem]">;
using Plan = vt::bind::As<"core.planning.engagement_planner.MultiRepoExecutionPlan">;

// depends_on holds repository ids, not RepositoryTopology objects. plan_execution reads just
// repo_id and depends_on; the remaining fields matter when persist_plan writes the repository to
// the graph.
struct RepositoryTopology {
  Str repo_id;
  OptStr name, description;
  Str repo_type;
  Strs depends_on, services;
  OptStr owner_id, owner_name;
};

// depends_on holds item ids. An id that names no item of the plan adds no wait, which lets a
// recovery plan drop earlier waves while its items still list them as dependencies.
struct WorkItem {
  Str item_id, title, repo_id;
  OptStr description;
  Strs entity_refs, depends_on;
};

// work_items holds the same Python objects the caller passed in, ordered by ascending item_id, so
// identity checks against the input still hold.
struct PlannedWave {
  Str wave_id;
  Items work_items;
  Strs repo_ids, blocked_by;
};

// repositories keeps the input order and any repeated ids, because plan_execution appends each
// object it iterates over; the rule that a later id wins applies to the wave layout alone.
struct MultiRepoExecutionPlan {
  Str plan_id, project_id;
  vt::bind::As<"list[core.planning.engagement_planner.PlannedWave]"> waves;
  Repos repositories;
};

// Planning itself does not read config. persist_plan takes its taskloom attribute to obtain the
// graph service, so a config without that attribute fails there and not at construction.
struct Planner {
  py::object config;
};

// pybind11 evaluates a default argument once, at registration, so a plain list here would be
// shared by all records built without that argument. The constructors therefore take this marker
// and pass the argument through fresh_list.
py::object factory_arg() { return factory_marker(); }

// Casts a C++ WorkItem straight to Python, which bypasses the bound constructor and its fresh_list
// step. The lists passed in are stored as they are, so callers must hand over real lists and not
// the default marker.
py::object make_work_item(py::object item_id, py::object title, py::object repo_id, py::object description,
                          py::object entity_refs, py::object depends_on) {
  return py::cast(WorkItem{std::move(item_id), std::move(title), std::move(repo_id), std::move(description),
                           std::move(entity_refs), std::move(depends_on)});
}

// Imports core.config when called rather than when this module loads, so a planner that is given
// its own configuration does not need it.
py::object load_config() {
  return py::module_::import("core.config").attr("get_module_config_or_load")();
}

// ---- wave planning ----

py::object plan_execution(py::object plan_id, py::object project_id, py::object repositories,
                          py::object work_items) {
  // The ids are copied into plain C++ strings first because plan_waves runs without the GIL and
  // must not touch a Python object.
  std::vector<pl::RepoDependencies> repos;
  // Collected during the same pass that reads the ids, so an input that can be iterated just once
  // still ends up in the finished plan.
  py::list repo_objects;
  for (py::handle r : repositories) {
    repo_objects.append(r);
    repos.push_back({vt::bind::text_in(r.attr("repo_id"), "repo_id"),
                     pl::pyb::texts_in(r.attr("depends_on"), "repository dependency")});
  }
  std::vector<pl::PlanItem> items;
  // Runs parallel to items: position p in both vectors is the same work item. The layout refers to
  // items by these positions, so an entry must be added to both or to neither.
  std::vector<py::object> item_objects;
  for (py::handle w : work_items) {
    items.push_back({vt::bind::text_in(w.attr("item_id"), "item_id"), vt::bind::text_in(w.attr("repo_id"), "repo_id"),
                     pl::pyb::texts_in(w.attr("depends_on"), "dependency id")});
    // Takes a reference of its own, so an item produced by a generator stays alive after the loop
    // moves on.
    item_objects.push_back(py::reinterpret_borrow<py::object>(w));
  }
  // Everything inside the lambda runs without the GIL. A dependency cycle makes plan_waves throw,
  // and the call then ends before any wave object is built.
  std::vector<pl::WaveLayout> layout =
      vt::bind::without_gil([&] { return pl::plan_waves(repos, items); });

  py::str prefix = text_form(plan_id);
  py::list waves;
  for (std::size_t k = 0; k < layout.size(); ++k) {
    py::list members, repo_ids, blocked;
    // Translates input positions back to the caller's objects. An item whose id is repeated later
    // in the input has no position in the layout, so only the later one appears.
    for (std::size_t p : layout[k].items) members.append(item_objects[p]);
    for (const auto& r : layout[k].repo_ids) repo_ids.append(vt::bind::text_out(r));
    for (const auto& b : layout[k].blocked_by) blocked.append(vt::bind::text_out(b));
    // Wave numbers start at 1 while k starts at 0: plan id "p" gives "p:wave-1" for layout[0] and
    // "p:wave-2" for layout[1].
    py::object wave_id = prefix + py::str(":wave-" + std::to_string(k + 1));
    waves.append(py::cast(PlannedWave{wave_id, members, repo_ids, blocked}));
  }
  return py::cast(MultiRepoExecutionPlan{plan_id, project_id, waves, repo_objects});
}

// ---- recovery ----

py::object replan_failed_wave(py::handle self, py::object plan, py::object failed_wave_id, py::object failed_ids,
                              py::object reason) {
  // Copied into a set so that each item below needs one hash lookup, however many ids failed. The
  // ids must therefore be hashable; ids that match no carried item have no effect.
  py::set failed;
  for (py::handle id : failed_ids) failed.add(id);
  // The same suffix goes on each failed item. With the reason "timeout", the description "Add
  // cache" becomes "Add cache", a blank line, then "[Recovery Context: Previous attempt failed:
  // timeout]".
  py::str block = py::str("\n\n[Recovery Context: Previous attempt failed: ") + text_form(reason) + py::str("]");
  py::list carried;
  bool found = false;
  for (py::handle wave : plan.attr("waves")) {
    // found stays true once set, so the failed wave and those after it are carried while earlier
    // waves are dropped. If no wave has the given id, nothing is carried and the recovery plan has
    // no work items.
    if (!found && py::object(wave.attr("wave_id")).equal(failed_wave_id)) found = true;
    if (!found) continue;
    for (py::handle item : wave.attr("work_items")) {
      // Items that did not fail are carried as the same objects, with their descriptions
      // untouched.
      if (!failed.contains(item.attr("item_id"))) {
        carried.append(item);
        continue;
      }
      py::object description = item.attr("description");
      // A missing description counts as empty text, so that the item's new description consists of
      // the recovery block alone instead of starting with the word "None".
      py::str before = description.is_none() ? py::str("") : text_form(description);
      // WorkItem is immutable from Python, so the longer description needs a new object. It keeps
      // the item id, so other items that depend on it still resolve.
      carried.append(make_work_item(item.attr("item_id"), item.attr("title"), item.attr("repo_id"),
                                    before + block, item.attr("entity_refs"), item.attr("depends_on")));
    }
  }
  // The suffix also reaches the wave ids: recovering plan "p" produces "p-recovery:wave-1", which
  // cannot be confused with "p:wave-1". Recovering that plan again gives "p-recovery-recovery".
  py::object plan_id = text_form(plan.attr("plan_id")) + py::str("-recovery");
  // Goes through the Python attribute instead of the C++ function, so an override in a subclass or
  // on the instance takes effect. The arguments are named because the bound method is
  // keyword-only.
  return self.attr("plan_execution")(py::arg("plan_id") = plan_id, py::arg("project_id") = plan.attr("project_id"),
                                     py::arg("repositories") = plan.attr("repositories"),
                                     py::arg("work_items") = carried);
}

// ---- onboarding ----

const char* const kSearchKeys[] = {"inspected_paths", "source_paths", "repository_tree_preview", "artifacts",
                                   "dependencies"};
// The order sets priority, since build_onboarding keeps the first six distinct actions. With four
// proposed_actions and five risks, all different, it keeps the four actions and the first two
// risks.
const char* const kActionKeys[] = {"proposed_actions", "onboarding_actions", "boundary_recommendations",
                                   "specification_gaps", "risks"};

// Accepts both a wrapper with the contract nested under "contract" and a bare contract. An entry
// that is no mapping yields an empty dict, which build_onboarding then skips.
py::object contract_payload(py::handle item) {
  if (!is_mapping(item)) return py::dict();
  py::object inner = get_item(item, "contract");
  if (is_mapping(inner)) return inner;
  return py::reinterpret_borrow<py::object>(item);
}

// The key's value when set (non-empty), else an empty list.
py::object set_value(py::handle contract, const char* key) {
  py::object v = get_item(contract, key);
  return truthy(v) ? v : py::list();
}

// Picks the repository a contract is about by looking for repository ids in its texts. A sole
// repository is taken without a search; with several and no hit the first one is used, and with
// none the id is "repo-1".
py::object match_repo(py::handle contract, py::handle repositories) {
  py::list repos;
  for (py::handle r : repositories) repos.append(r);
  if (repos.size() == 1) return repos[0].attr("repo_id");
  std::vector<py::object> parts;
  for (const char* key : kSearchKeys) {
    py::object v = set_value(contract, key);
    // A string is one text to search. Without this case the loop below would walk it character by
    // character, and an id longer than one character could not match.
    if (PyUnicode_Check(v.ptr())) {
      parts.push_back(v.attr("lower")());
      continue;
    }
    for (py::handle e : v) parts.push_back(text_form(e).attr("lower")());
  }
  // Repositories form the outer loop, so the earliest repository with a hit wins, wherever its id
  // occurs among the texts.
  for (py::handle r : repos) {
    py::object repo_id = r.attr("repo_id");
    py::object token = repo_id.attr("lower")();
    for (const auto& part : parts) {
      // On strings this is a substring test, and both sides are lower-cased: the id "Billing" is
      // found in "src/billing/api.py". A negative result means that Python raised an error, which
      // is passed on.
      const int hit = PySequence_Contains(part.ptr(), token.ptr());
      if (hit < 0) throw py::error_already_set();
      if (hit) return repo_id;
    }
  }
  if (repos.size() > 0) return repos[0].attr("repo_id");
  return py::str("repo-1");
}

// For each contract it gathers the texts under the action keys, drops blanks and duplicates, and
// makes a work item from each of the first six left. The items are created without dependencies on
// one another.
py::list build_onboarding(py::handle project_id, py::handle repositories, py::handle contracts) {
  py::list out;
  // Runs on across contracts instead of restarting, which keeps ids distinct when two contracts
  // share a role. In project "p", a "qa" contract with two actions followed by another with one
  // gives "p:onboarding:qa:1", then 2 and 3.
  long long counter = 1;
  py::str project = text_form(project_id);
  for (py::handle entry : contracts) {
    py::object contract = contract_payload(entry);
    // Empty contracts are skipped before any item is made, so they use up no number.
    if (!truthy(contract)) continue;
    // The role beside the contract in its wrapper comes first, then the one inside the contract,
    // then "specialist". An empty role counts as missing at each step.
    py::object role = is_mapping(entry) ? get_item(entry, "role") : py::none();
    if (!truthy(role)) role = get_item(contract, "role");
    py::str role_text = truthy(role) ? text_form(role) : py::str("specialist");
    py::object repo = match_repo(contract, repositories);

    std::vector<py::object> actions;
    for (const char* key : kActionKeys) {
      py::object v = set_value(contract, key);
      if (PyUnicode_Check(v.ptr())) {
        actions.push_back(v);
        continue;
      }
      for (py::handle e : v) actions.push_back(text_form(e));
    }
    py::list kept;
    py::set seen;
    for (const auto& a : actions) {
      // Duplicates are judged on the stripped text with case kept: " Add tests " and "Add tests"
      // are one action, "add tests" is another. Removing them before the cap keeps repeats from
      // using up the six places.
      py::object normalized = text_form(a).attr("strip")();
      if (!truthy(normalized) || seen.contains(normalized)) continue;
      seen.add(normalized);
      kept.append(normalized);
    }

    py::object summary = get_item(contract, "summary");
    py::object artifacts = get_item(contract, "artifacts");
    const std::size_t take = std::min<std::size_t>(kept.size(), 6);
    for (std::size_t i = 0; i < take; ++i) {
      py::object action = kept[i];
      // Each item gets its own list, so changing the references of one does not change those of
      // its siblings.
      py::list refs;
      if (truthy(artifacts)) {
        if (PyUnicode_Check(artifacts.ptr()))
          refs.append(artifacts);
        else
          for (py::handle a : artifacts) refs.append(a);
      }
      py::object item_id = project + py::str(":onboarding:") + role_text + py::str(":" + std::to_string(counter));
      // The cut counts characters of the action alone; the role and ": " come on top of the 96.
      // When the contract has no summary, the full action text is still kept in the description.
      py::object title = role_text + py::str(": ") + action[py::slice(0, 96, 1)];
      py::object description = truthy(summary) ? py::object(text_form(summary)) : action;
      out.append(make_work_item(item_id, title, repo, description, refs, py::list()));
      ++counter;
    }
  }
  return out;
}

// ---- persistence ----

void persist_plan(py::handle self, py::object plan, py::object org_id, py::object user_id, py::object bounded_context,
                  py::object environment) {
  py::object get_service = py::module_::import("core.kgraph.fact_graph_service").attr("get_fact_graph_service");
  py::module_ tenancy = py::module_::import("core.tenancy_scope");
  py::object entity_ref = tenancy.attr("entity_ref");
  py::object repository = tenancy.attr("ProjectGraphEntityType").attr("REPOSITORY");

  // The service is looked up on each call from the planner's current config, so a config assigned
  // after construction is honoured.
  py::object service = get_service(self.attr("config").attr("taskloom"));
  // Builds a new keyword dict for each service call. The caller's extras go in first and the
  // tenancy keys after them, so an extra with the same name cannot replace the project,
  // organisation or user.
  auto scope = [&](py::kwargs extra = {}) {
    py::kwargs kw;
    for (auto [k, v] : extra) kw[k] = v;
    kw["project_id"] = plan.attr("project_id");
    kw["bounded_context"] = bounded_context;
    kw["environment"] = environment;
    kw["org_id"] = org_id;
    kw["user_id"] = user_id;
    return kw;
  };
  // Repositories are written before waves because the tasks and planned waves below refer to them.
  // An exception from the service ends the loop and leaves the earlier writes in place.
  for (py::handle repo : plan.attr("repositories")) {
    py::object repo_id = repo.attr("repo_id");
    py::object name = repo.attr("name");
    py::kwargs kw;
    // An absent or empty name falls back to the repository id, so the record has a usable label.
    kw["name"] = truthy(name) ? name : repo_id;
    kw["description"] = repo.attr("description");
    service.attr("upsert_repository")(repo_id, **scope(kw));
    py::object owner_id = repo.attr("owner_id");
    if (truthy(owner_id)) {
      py::kwargs own;
      own["owner_name"] = repo.attr("owner_name");
      own["repo_id"] = repo_id;
      service.attr("record_ownership")(entity_ref(repository, repo_id), owner_id, **scope(own));
    }
    for (py::handle d : repo.attr("depends_on")) service.attr("record_repository_dependency")(repo_id, d, **scope());
    for (py::handle s : repo.attr("services")) {
      py::kwargs svc;
      svc["name"] = s;
      svc["repo_id"] = repo_id;
      service.attr("upsert_service")(s, **scope(svc));
    }
  }
  for (py::handle wave : plan.attr("waves")) {
    py::list task_refs;
    for (py::handle item : wave.attr("work_items")) {
      py::object item_id = item.attr("item_id");
      py::object repo_id = item.attr("repo_id");
      py::dict relations;
      relations["targets_repository"] = entity_ref(repository, repo_id);
      py::kwargs kw;
      kw["name"] = item.attr("title");
      kw["description"] = item.attr("description");
      kw["repo_id"] = repo_id;
      kw["relations"] = relations;
      // The value returned by the service is kept as the task's reference. This is why the tasks
      // of a wave must be written before record_planned_wave is called for it.
      task_refs.append(service.attr("upsert_task")(item_id, **scope(kw)));
      for (py::handle d : item.attr("depends_on")) {
        py::kwargs dep;
        dep["repo_id"] = repo_id;
        service.attr("record_task_dependency")(item_id, d, **scope(dep));
      }
    }
    py::list repo_refs;
    for (py::handle r : wave.attr("repo_ids")) repo_refs.append(entity_ref(repository, r));
    py::kwargs kw;
    kw["repo_refs"] = repo_refs;
    kw["task_refs"] = task_refs;
    service.attr("record_planned_wave")(wave.attr("wave_id"), **scope(kw));
  }
}

}  // namespace

// The record classes must be registered here before the functions above run, because py::cast
// raises an error for a C++ type that pybind11 does not know.
PYBIND11_MODULE(engagement_planner, m) {
  vt::bind::install_common(m);
  m.doc() = "Plan multi-repo execution waves using repo and task dependencies.";

  py::class_<RepositoryTopology> repo(m, "RepositoryTopology", "One repository of a project (immutable).");
  repo.def(py::init([](Str repo_id, OptStr name, OptStr description, Str repo_type, Strs depends_on, Strs services,
                       OptStr owner_id, OptStr owner_name) {
             return RepositoryTopology{repo_id,  name, description, repo_type, fresh_list(depends_on),
                                       fresh_list(services), owner_id, owner_name};
           }),
           py::arg("repo_id"), py::arg("name") = py::none(), py::arg("description") = py::none(),
           py::arg("repo_type") = "service", py::arg_v("depends_on", factory_arg(), "<factory>"),
           py::arg_v("services", factory_arg(), "<factory>"), py::arg("owner_id") = py::none(),
           py::arg("owner_name") = py::none());
  vt::bind::def_record(repo, {.frozen = true}, vt::bind::field("repo_id", &RepositoryTopology::repo_id),
                       vt::bind::field("name", &RepositoryTopology::name),
                       vt::bind::field("description", &RepositoryTopology::description),
                       vt::bind::field("repo_type", &RepositoryTopology::repo_type),
                       vt::bind::field("depends_on", &RepositoryTopology::depends_on),
                       vt::bind::field("services", &RepositoryTopology::services),
                       vt::bind::field("owner_id", &RepositoryTopology::owner_id),
                       vt::bind::field("owner_name", &RepositoryTopology::owner_name));

  py::class_<WorkItem> item(m, "WorkItem", "One unit of planned work (immutable).");
  item.def(py::init([](Str item_id, Str title, Str repo_id, OptStr description, Strs entity_refs, Strs depends_on) {
             return WorkItem{item_id, title, repo_id, description, fresh_list(entity_refs), fresh_list(depends_on)};
           }),
           py::arg("item_id"), py::arg("title"), py::arg("repo_id"), py::arg("description") = py::none(),
           py::arg_v("entity_refs", factory_arg(), "<factory>"), py::arg_v("depends_on", factory_arg(), "<factory>"));
  vt::bind::def_record(item, {.frozen = true}, vt::bind::field("item_id", &WorkItem::item_id),
                       vt::bind::field("title", &WorkItem::title), vt::bind::field("repo_id", &WorkItem::repo_id),
                       vt::bind::field("description", &WorkItem::description),
                       vt::bind::field("entity_refs", &WorkItem::entity_refs),
                       vt::bind::field("depends_on", &WorkItem::depends_on));

  py::class_<PlannedWave> wave(m, "PlannedWave", "One execution wave (immutable).");
  // work_items and repo_ids are required and stored as given, so a list changed later by the
  // caller also changes in the wave.
  wave.def(py::init([](Str wave_id, Items work_items, Strs repo_ids, Strs blocked_by) {
             return PlannedWave{wave_id, work_items, repo_ids, fresh_list(blocked_by)};
           }),
           py::arg("wave_id"), py::arg("work_items"), py::arg("repo_ids"),
           py::arg_v("blocked_by", factory_arg(), "<factory>"));
  vt::bind::def_record(wave, {.frozen = true}, vt::bind::field("wave_id", &PlannedWave::wave_id),
                       vt::bind::field("work_items", &PlannedWave::work_items),
                       vt::bind::field("repo_ids", &PlannedWave::repo_ids),
                       vt::bind::field("blocked_by", &PlannedWave::blocked_by));
  wave.def_property_readonly(
      "work_item_ids",
      [](const PlannedWave& w) {
        py::list out;
        for (py::handle i : w.work_items) out.append(i.attr("item_id"));
        return out;
      },
      "A new list of the item ids of the wave's work items, in order.");

  py::class_<MultiRepoExecutionPlan> plan(m, "MultiRepoExecutionPlan", "A whole delivery plan (immutable).");
  plan.def(py::init([](Str plan_id, Str project_id, vt::bind::As<"list[core.planning.engagement_planner.PlannedWave]"> waves, Repos repositories) {
             return MultiRepoExecutionPlan{plan_id, project_id, waves, repositories};
           }),
           py::arg("plan_id"), py::arg("project_id"), py::arg("waves"), py::arg("repositories"));
  vt::bind::def_record(plan, {.frozen = true}, vt::bind::field("plan_id", &MultiRepoExecutionPlan::plan_id),
                       vt::bind::field("project_id", &MultiRepoExecutionPlan::project_id),
                       vt::bind::field("waves", &MultiRepoExecutionPlan::waves),
                       vt::bind::field("repositories", &MultiRepoExecutionPlan::repositories));

  // dynamic_attr gives instances a __dict__, so host code can set attributes on a planner.
  // Together with the lookup in replan_failed_wave, this lets an instance replace plan_execution.
  py::class_<Planner> planner(m, "EngagementPlanner", py::dynamic_attr(),
                              "Plan multi-repo execution waves using repo and task dependencies.");
  planner.def(py::init([](py::object config) {
                if (config.is_none()) config = load_config();
                return Planner{config};
              }),
              py::arg("config") = py::none());
  planner.def_readwrite("config", &Planner::config, "The platform configuration (VTConfig).");
  planner.def_static(
      "_repo_dependency_map",
      [](py::object repositories) {
        py::dict out;
        for (py::handle r : repositories) out[r.attr("repo_id")] = py::set(r.attr("depends_on"));
        return out;
      },
      py::arg("repositories"), "Repository id -> the set of its depends_on; the later repository of an id wins.");
  planner.def(
      "plan_execution",
      [](py::object, Str plan_id, Str project_id, Repos repositories, Items work_items) -> Plan {
        return plan_execution(plan_id, project_id, repositories, work_items);
      },
      py::kw_only(), py::arg("plan_id"), py::arg("project_id"), py::arg("repositories"), py::arg("work_items"),
      "Dependency-ordered waves of the work items. ValueError when some items wait on one another in a loop.");
  planner.def(
      "replan_failed_wave",
      [](py::object self, Plan plan, Str wave_id, Strs failed, Str reason) -> Plan {
        return replan_failed_wave(self, plan, wave_id, failed, reason);
      },
      py::arg("original_plan"), py::arg("failed_wave_id"), py::arg("failed_work_item_ids"), py::arg("failure_reason"),
      "A recovery plan from the failed wave on, the failure reason added to the failed items' descriptions.");
  planner.def_static("_contract_payload", &contract_payload, py::arg("item"),
                     "The contract map of an entry: its 'contract' map, else the entry itself, else {}.");
  planner.def_static("_match_repo_for_contract", &match_repo, py::arg("contract"), py::arg("repositories"),
                     "The first repository whose id occurs in the contract's paths, artifacts or dependencies.");
  planner.def(
      "build_onboarding_work_items",
      [](py::object, Str project_id, Repos repositories, vt::bind::As<"list[dict[str, Any]]"> contracts) -> Items {
        return build_onboarding(project_id, repositories, contracts);
      },
      py::kw_only(), py::arg("project_id"), py::arg("repositories"), py::arg("specialist_contracts"),
      "Onboarding work items: up to six distinct actions of each specialist contract.");
  planner.def(
      "persist_plan",
      [](py::object self, Plan plan, Str org_id, Str user_id, OptStr bounded_context, OptStr environment) { persist_plan(self, plan, org_id, user_id, bounded_context, environment); },
      py::arg("plan"), py::kw_only(), py::arg("org_id"), py::arg("user_id"), py::arg("bounded_context") = py::none(),
      py::arg("environment") = py::none(),
      "Records the plan's repositories, tasks and planned waves in the knowledge graph. Nothing is rolled back.");

  // Starts as None at import and is set by the first get_engagement_planner call. It mirrors the
  // planner for Python readers; assigning to it does not change what that function returns.
  m.attr("_planner_singleton") = py::none();
  m.def(
      "get_engagement_planner",
      [](py::object config) -> py::object {
        // Built with the GIL alone, no lock held while the host's code runs;
        // the first planner stored is the one every caller gets.
        static vt::bind::Lazy<py::object> planner;
        // Has to be read before get, which fills the slot. Callers that both see it empty still
        // publish the same object, as each stores what get returned.
        const bool unset = !planner.peek();
        // Finds the class through the module, so a replacement assigned there before the first
        // call is the one built. The config argument of later calls is ignored.
        py::object& p = planner.get(
            [&] { return py::module_::import(kModule).attr("EngagementPlanner")(py::arg("config") = config); });
        if (unset) py::module_::import(kModule).attr("_planner_singleton") = p;
        return p;
      },
      py::arg("config") = py::none(),
      "The process-wide planner, built with the configuration of the first call.");
}
