// core.registry.agent_lineage: the agent routing table, role assertion, tool
// authorisation, run provenance, handoffs and lineage walks.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "bind/annotated.hpp"
#include "bind/convert.hpp"
#include "bind/enums.hpp"
#include "bind/exceptions.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/registry/agent_lineage.hpp"
#include "core/registry/roster_ids_py.hpp"

namespace py = pybind11;
namespace reg = vt::registry;

namespace {

using Engines = vt::bind::StrEnum<reg::EngineId>;
using Agents = vt::bind::StrEnum<reg::AgentId>;

// Both enums are looked up under the same Python module name, the one imported at the start of
// module initialisation.
const Engines& engines() { return Engines::cached("core.registry.roster_ids"); }
const Agents& agents() { return Agents::cached("core.registry.roster_ids"); }

// An identity argument: an AgentId, or an EngineId taking the unmapped path.
reg::ComponentId identity_of(py::handle obj, const char* what) {
  // Agents are tried first, so an EngineId is reached only when the value is no agent. Engines are
  // let through because the C++ checks give them a defined outcome: no mapping, no roles, but an
  // engine that governs itself.
  if (auto a = agents().try_from_py(obj)) return *a;
  if (auto e = engines().try_from_py(obj)) return *e;
  throw py::type_error(std::string(what) + " must be an AgentId or EngineId, not " + py::repr(obj).cast<std::string>());
}

// The stricter counterpart of identity_of, for record fields stored as AgentId, where an engine
// cannot be represented and is a TypeError.
reg::AgentId agent_of(py::handle obj, const char* what) {
  if (auto a = agents().try_from_py(obj)) return *a;
  throw py::type_error(std::string(what) + " must be an AgentId, not " + py::repr(obj).cast<std::string>());
}

std::string text(py::handle v, const char* what) { return vt::bind::utf8_text(v, what); }

// None becomes an absent value, while an empty string stays a present, empty one; opt_py turns
// absence back into None.
std::optional<std::string> opt_text(py::handle v, const char* what) {
  if (v.is_none()) return std::nullopt;
  return text(v, what);
}

py::object opt_py(const std::optional<std::string>& v) {
  return v ? py::object(vt::bind::py_text(*v)) : py::object(py::none());
}

// Copies the strings into a new frozenset, so Python code cannot reach the C++ set through it.
py::object frozen_set(const std::set<std::string>& s) {
  py::set out;
  for (const auto& v : s) out.add(vt::bind::py_text(v));
  // PyFrozenSet_New returns a new reference, so it is stolen; borrowing it would leak one
  // reference per call.
  return py::reinterpret_steal<py::object>(PyFrozenSet_New(out.ptr()));
}

// Duplicates collapse and the input order is lost, as the target is an ordered std::set.
std::set<std::string> text_set(py::handle v, const char* what) {
  std::set<std::string> out;
  for (auto item : py::iter(v)) out.insert(text(item, what));
  return out;
}

std::vector<std::string> text_list(py::handle v, const char* what) {
  std::vector<std::string> out;
  // A str is itself iterable, so without this test "ab" would be taken as the two items "a" and
  // "b". Other iterables keep their order and duplicates.
  if (PyUnicode_Check(v.ptr())) throw py::type_error(std::string(what) + " must be a sequence of str, not str");
  for (auto item : py::iter(v)) out.push_back(text(item, what));
  return out;
}

py::object utc() { return py::module_::import("datetime").attr("timezone").attr("utc"); }

// Adds an integer timedelta to an aware epoch instead of passing through a float timestamp, so
// each microsecond survives and negative values give dates before 1970. A result outside Python's
// datetime range raises OverflowError.
py::object micros_to_datetime(std::int64_t us) {
  py::module_ dt = py::module_::import("datetime");
  py::object epoch = dt.attr("datetime")(1970, 1, 1, py::arg("tzinfo") = utc());
  return epoch + dt.attr("timedelta")(py::arg("microseconds") = us);
}

std::int64_t datetime_to_micros(py::handle value) {
  py::module_ dt = py::module_::import("datetime");
  if (!py::isinstance(value, dt.attr("datetime")))
    throw py::type_error("created_at must be a datetime, not " + py::repr(value).cast<std::string>());
  // A naive datetime names no definite instant, and Python refuses to subtract an aware one from
  // it, so it is turned away here with a clearer message.
  if (value.attr("tzinfo").is_none()) throw py::value_error("created_at must be timezone-aware");
  py::object epoch = dt.attr("datetime")(1970, 1, 1, py::arg("tzinfo") = utc());
  // Subtracting aware datetimes takes their offsets into account: 01:00 at +01:00 on 1 January
  // 1970 gives a zero delta.
  py::object delta = value.attr("__sub__")(epoch);
  // Floor division by a one-microsecond timedelta yields an exact Python int, the inverse of
  // micros_to_datetime; total_seconds() would go through a float.
  return py::cast<std::int64_t>(delta.attr("__floordiv__")(dt.attr("timedelta")(py::arg("microseconds") = 1)));
}

// Lets the record constructors treat created_at as optional: None means the time of the call, not
// a missing value.
std::int64_t created_or_now(py::handle v) { return v.is_none() ? reg::now_micros() : datetime_to_micros(v); }

// Adds a read-only property for a string member. The lambda captures the member pointer by value,
// so one template serves several record types, and the text goes through py_text as exception
// messages do.
template <class T>
void text_property(py::class_<T>& cls, const char* name, std::string T::*member) {
  cls.def_property_readonly(name, [member](const T& r) { return vt::bind::py_text(r.*member); });
}
template <class T>
void opt_property(py::class_<T>& cls, const char* name, std::optional<std::string> T::*member) {
  cls.def_property_readonly(name, [member](const T& r) { return opt_py(r.*member); });
}

}  // namespace

PYBIND11_MODULE(agent_lineage, m) {
  // The order below matters: shared setup first, then the enum module, then the exception, the
  // record classes, and last the functions that use them.
  vt::bind::install_common(m);
  m.doc() = "Agent identities and the roles they may run: the routing table, role assertion, tool authorisation, "
            "run provenance, handoffs and lineage.";
  // The result is dropped; the import loads the module that engines() and agents() name before the
  // routing dict below converts its first AgentId.
  py::module_::import("core.registry.roster_ids");

  // Static because the translator below uses it without capturing it and runs long after this
  // initialisation function has returned.
  static vt::bind::NamedException identity_error(m, "AgentIdentityError", PyExc_RuntimeError,
                                                 "An identity/role pairing or lineage the routing table refuses.");
  // Messages quote caller text, which may hold lone surrogates.
  identity_error.translate<reg::AgentIdentityError>([](const reg::AgentIdentityError& e) {
    return py::reinterpret_borrow<py::object>(identity_error.type())(vt::bind::py_text(e.what()));
  });
  m.attr("ROUTING_TABLE_VERSION") = std::string(reg::kRoutingTableVersion);

  // --- AgentRoleMapping
  py::class_<reg::AgentRoleMapping> mapping(m, "AgentRoleMapping", "The roles an agent identity may execute.");
  // Builds a free-standing mapping. It is not added to the routing table, so constructing one
  // grants an identity nothing in the functions below.
  mapping.def(py::init([](vt::bind::As<"str"> agent_id, vt::bind::As<"Iterable[str]"> role_ids, vt::bind::As<"str"> governing_engine,
                          vt::bind::As<"Iterable[str]"> allowed_tools, vt::bind::As<"str"> version) {
                // Braced initialisers are evaluated left to right, so with several bad arguments
                // the first in field order is the one reported.
                reg::AgentRoleMapping r{agent_of(agent_id, "agent_id"), text_set(role_ids, "role_ids"),
                                        engines().from_py(governing_engine), text_set(allowed_tools, "allowed_tools"),
                                        text(version, "version")};
                return r;
              }),
              py::arg("agent_id"), py::arg("role_ids"), py::arg("governing_engine"),
              py::arg("allowed_tools") = py::frozenset(py::set()), py::arg("version") = std::string(reg::kRoutingTableVersion));
  // Fields are listed in the order of the constructor's parameters, here and for the two other
  // records; a new field has to go into both lists.
  vt::bind::def_record(mapping, {.frozen = true, .dict_methods = {}},
                       vt::bind::field("agent_id", &reg::AgentRoleMapping::agent_id),
                       vt::bind::field("role_ids", &reg::AgentRoleMapping::role_ids),
                       vt::bind::field("governing_engine", &reg::AgentRoleMapping::governing_engine),
                       vt::bind::field("allowed_tools", &reg::AgentRoleMapping::allowed_tools),
                       vt::bind::field("version", &reg::AgentRoleMapping::version));
  // Defined after def_record, so for a shared name this is the property Python sees. The stock
  // conversion of a std::set would give a mutable set; a frozenset suits a frozen record.
  mapping.def_property_readonly("role_ids", [](const reg::AgentRoleMapping& r) { return frozen_set(r.role_ids); });
  mapping.def_property_readonly("allowed_tools",
                                [](const reg::AgentRoleMapping& r) { return frozen_set(r.allowed_tools); });
  text_property(mapping, "version", &reg::AgentRoleMapping::version);
  // Worked out from role_ids at each read, so it cannot disagree with them.
  mapping.def_property_readonly("executable", &reg::AgentRoleMapping::executable);

  py::dict routing;
  // py::cast on a const reference copies the row, so the Python values are separate from the C++
  // table.
  for (const auto& entry : reg::routing_table()) routing[agents().to_py(entry.agent_id)] = py::cast(entry);
  // MappingProxyType is a read-only view, and the dict beneath it is not exposed here. The
  // functions below consult the C++ table, so rebinding this attribute does not change what they
  // permit.
  m.attr("_ROUTING") = py::module_::import("types").attr("MappingProxyType")(routing);

  // A mapping handed in by a caller (tests, a host's own table) or the shipped one.
  m.def(
      "get_mapping",
      [](vt::bind::As<"str"> agent_id) -> py::object {
        // An EngineId is a valid argument that simply yields None; a value that is neither enum is
        // a TypeError.
        const auto id = identity_of(agent_id, "agent_id");
        const auto* r = reg::get_mapping(id);
        // Null is tested before the dereference. The entry is copied, so the Python object does
        // not depend on the address of the table row.
        return r ? py::cast(*r) : py::object(py::none());
      },
      py::arg("agent_id"), "The identity's routing entry, or None.");
  // Never raises AgentIdentityError: an engine or an unmapped agent gives False, whereas
  // resolve_roles raises for the same identities.
  m.def(
      "is_executable", [](vt::bind::As<"str"> agent_id) { return reg::is_executable(identity_of(agent_id, "agent_id")); },
      py::arg("agent_id"), "True when the identity has an entry naming at least one role.");
  m.def(
      "resolve_roles",
      [](vt::bind::As<"str"> agent_id) { return frozen_set(reg::resolve_roles(identity_of(agent_id, "agent_id"))); },
      py::arg("agent_id"), "The roles the identity may execute; AgentIdentityError for a charter-only identity.");
  m.def(
      "assert_role_permitted",
      [](vt::bind::As<"str"> agent_id, vt::bind::As<"str"> role_id) {
        reg::assert_role_permitted(identity_of(agent_id, "agent_id"), text(role_id, "role_id"));
      },
      py::arg("agent_id"), py::arg("role_id"), "Raises AgentIdentityError unless the identity may run the role.");
  // Has two ways to refuse: a role the identity may not run raises AgentIdentityError, while a
  // tool outside the allow-list, or one the actor may not use, returns False. Callers need to
  // handle both. Arguments are keyword-only, which keeps the three text values from being swapped
  // unnoticed.
  m.def(
      "authorize_agent_action",
      [](vt::bind::As<"str"> agent_id, vt::bind::As<"str"> role_id, vt::bind::As<"str"> requested_tool, vt::bind::As<"bool"> actor_permits_tool) {
        return reg::authorize_agent_action(identity_of(agent_id, "agent_id"), text(role_id, "role_id"),
                                           text(requested_tool, "requested_tool"),
                                           vt::bind::truthy(actor_permits_tool));
      },
      py::kw_only(), py::arg("agent_id"), py::arg("role_id"), py::arg("requested_tool"), py::arg("actor_permits_tool"),
      "The actor's own decision, narrowed by the identity's tool allow-list; never widened.");
  m.def(
      "governing_engine_for",
      [](vt::bind::As<"str"> component) -> py::object {
        auto e = reg::governing_engine_for(identity_of(component, "component"));
        return e ? engines().to_py(*e) : py::object(py::none());
      },
      py::arg("component"), "An engine governs itself; an agent by its routing entry's engine, or None.");
  // Converted anew from the C++ value at each call, so a caller may change the result without
  // affecting later calls.
  m.def(
      "agent_identity_status", []() { return vt::bind::to_py(reg::agent_identity_status()); },
      "Per identity: label, executable, roles, governing_engine, allowed_tools.");

  // --- AgentRunProvenance
  py::class_<reg::AgentRunProvenance> prov(m, "AgentRunProvenance", "Who ran, as which role, under which engine.");
  // Takes the governing engine from the caller and does not check the role against the routing
  // table. Use build_run_provenance when the pairing must be sanctioned; this constructor suits
  // rebuilding a record whose values are already known.
  prov.def(py::init([](vt::bind::As<"str"> run_id, vt::bind::As<"str"> agent_id, vt::bind::As<"str"> role_id, vt::bind::As<"str"> role_version,
                       vt::bind::As<"str"> governing_engine, vt::bind::As<"str"> model_provider_policy, vt::bind::As<"Optional[str]"> project_id,
                       vt::bind::As<"str"> org_id, vt::bind::As<"Optional[str]"> parent_run_id, vt::bind::As<"Optional[str]"> handoff_id, vt::bind::As<"Iterable[str]"> evidence_ids,
                       vt::bind::As<"Optional[datetime.datetime]"> created_at) {
             return reg::AgentRunProvenance{text(run_id, "run_id"),
                                            agent_of(agent_id, "agent_id"),
                                            text(role_id, "role_id"),
                                            text(role_version, "role_version"),
                                            engines().from_py(governing_engine),
                                            text(model_provider_policy, "model_provider_policy"),
                                            opt_text(project_id, "project_id"),
                                            text(org_id, "org_id"),
                                            opt_text(parent_run_id, "parent_run_id"),
                                            opt_text(handoff_id, "handoff_id"),
                                            text_list(evidence_ids, "evidence_ids"),
                                            created_or_now(created_at)};
           }),
           py::arg("run_id"), py::arg("agent_id"), py::arg("role_id"), py::arg("role_version"),
           py::arg("governing_engine"), py::arg("model_provider_policy"), py::arg("project_id") = py::none(),
           py::arg("org_id") = "global", py::arg("parent_run_id") = py::none(), py::arg("handoff_id") = py::none(),
           py::arg("evidence_ids") = py::tuple(), py::arg("created_at") = py::none());
  vt::bind::def_record(prov, {.frozen = true, .dict_methods = {}},
                       vt::bind::field("run_id", &reg::AgentRunProvenance::run_id),
                       vt::bind::field("agent_id", &reg::AgentRunProvenance::agent_id),
                       vt::bind::field("role_id", &reg::AgentRunProvenance::role_id),
                       vt::bind::field("role_version", &reg::AgentRunProvenance::role_version),
                       vt::bind::field("governing_engine", &reg::AgentRunProvenance::governing_engine),
                       vt::bind::field("model_provider_policy", &reg::AgentRunProvenance::model_provider_policy),
                       vt::bind::field("project_id", &reg::AgentRunProvenance::project_id),
                       vt::bind::field("org_id", &reg::AgentRunProvenance::org_id),
                       vt::bind::field("parent_run_id", &reg::AgentRunProvenance::parent_run_id),
                       vt::bind::field("handoff_id", &reg::AgentRunProvenance::handoff_id),
                       vt::bind::field("evidence_ids", &reg::AgentRunProvenance::evidence_ids),
                       vt::bind::field("created_at", &reg::AgentRunProvenance::created_at));
  // These follow def_record on purpose, so the py_text versions are the ones in force for plain
  // and optional strings.
  text_property(prov, "run_id", &reg::AgentRunProvenance::run_id);
  text_property(prov, "role_id", &reg::AgentRunProvenance::role_id);
  text_property(prov, "role_version", &reg::AgentRunProvenance::role_version);
  text_property(prov, "model_provider_policy", &reg::AgentRunProvenance::model_provider_policy);
  text_property(prov, "org_id", &reg::AgentRunProvenance::org_id);
  opt_property(prov, "project_id", &reg::AgentRunProvenance::project_id);
  opt_property(prov, "parent_run_id", &reg::AgentRunProvenance::parent_run_id);
  opt_property(prov, "handoff_id", &reg::AgentRunProvenance::handoff_id);
  // Returned as a tuple, not the list the stock vector conversion would give, so the evidence of a
  // frozen record cannot appear to be editable. A new tuple is built at each read.
  prov.def_property_readonly("evidence_ids", [](const reg::AgentRunProvenance& r) {
    py::list out;
    for (const auto& e : r.evidence_ids) out.append(vt::bind::py_text(e));
    return py::tuple(out);
  });
  // Held as integer microseconds and shown as a UTC datetime; a value given in another zone comes
  // back as the same instant in UTC. as_dict gives an ISO string instead.
  prov.def_property_readonly("created_at",
                             [](const reg::AgentRunProvenance& r) { return micros_to_datetime(r.created_at); });
  prov.def("as_dict", [](const reg::AgentRunProvenance& r) { return vt::bind::to_py(r.as_dict()); },
  "The record as a JSON-ready dict.");

  // --- AgentHandoff
  py::class_<reg::AgentHandoff> handoff(m, "AgentHandoff", "Work passed from one run to an identity and role.");
  // Only the types are checked here: the receiver must be an AgentId, but whether it may run
  // to_role_id is left to validate_handoff, so an unsanctioned handoff can exist as a record.
  handoff.def(py::init([](vt::bind::As<"str"> handoff_id, vt::bind::As<"str"> from_run_id, vt::bind::As<"str"> to_agent_id,
                          vt::bind::As<"str"> to_role_id, vt::bind::As<"str"> task, vt::bind::As<"Optional[datetime.datetime]"> created_at) {
                return reg::AgentHandoff{text(handoff_id, "handoff_id"), text(from_run_id, "from_run_id"),
                                         agent_of(to_agent_id, "to_agent_id"), text(to_role_id, "to_role_id"),
                                         text(task, "task"), created_or_now(created_at)};
              }),
              py::arg("handoff_id"), py::arg("from_run_id"), py::arg("to_agent_id"), py::arg("to_role_id"),
              py::arg("task") = "", py::arg("created_at") = py::none());
  vt::bind::def_record(handoff, {.frozen = true, .dict_methods = {}},
                       vt::bind::field("handoff_id", &reg::AgentHandoff::handoff_id),
                       vt::bind::field("from_run_id", &reg::AgentHandoff::from_run_id),
                       vt::bind::field("to_agent_id", &reg::AgentHandoff::to_agent_id),
                       vt::bind::field("to_role_id", &reg::AgentHandoff::to_role_id),
                       vt::bind::field("task", &reg::AgentHandoff::task),
                       vt::bind::field("created_at", &reg::AgentHandoff::created_at));
  text_property(handoff, "handoff_id", &reg::AgentHandoff::handoff_id);
  text_property(handoff, "from_run_id", &reg::AgentHandoff::from_run_id);
  text_property(handoff, "to_role_id", &reg::AgentHandoff::to_role_id);
  text_property(handoff, "task", &reg::AgentHandoff::task);
  handoff.def_property_readonly("created_at",
                                [](const reg::AgentHandoff& r) { return micros_to_datetime(r.created_at); });
  handoff.def("as_dict", [](const reg::AgentHandoff& r) { return vt::bind::to_py(r.as_dict()); },
  "The record as a JSON-ready dict.");

  // Offers neither governing_engine nor created_at: the engine is read from the routing table and
  // the time is taken when the record is built, so a caller can set neither.
  m.def(
      "build_run_provenance",
      [](vt::bind::As<"str"> run_id, vt::bind::As<"str"> agent_id, vt::bind::As<"str"> role_id, vt::bind::As<"str"> role_version,
         vt::bind::As<"str"> model_provider_policy, vt::bind::As<"Optional[str]"> project_id, vt::bind::As<"str"> org_id, vt::bind::As<"Optional[str]"> parent_run_id,
         vt::bind::As<"Optional[str]"> handoff_id, vt::bind::As<"Iterable[str]"> evidence_ids) {
        // The engine path is closed at this point: agent_of raises TypeError for an EngineId
        // before the routing check is reached.
        reg::ProvenanceRequest r{text(run_id, "run_id"),
                                 agent_of(agent_id, "agent_id"),
                                 text(role_id, "role_id"),
                                 text(role_version, "role_version"),
                                 text(model_provider_policy, "model_provider_policy"),
                                 opt_text(project_id, "project_id"),
                                 text(org_id, "org_id"),
                                 opt_text(parent_run_id, "parent_run_id"),
                                 opt_text(handoff_id, "handoff_id"),
                                 text_list(evidence_ids, "evidence_ids")};
        return reg::build_run_provenance(std::move(r));
      },
      py::kw_only(), py::arg("run_id"), py::arg("agent_id"), py::arg("role_id"), py::arg("role_version"),
      py::arg("model_provider_policy"), py::arg("project_id") = py::none(), py::arg("org_id") = "global",
      py::arg("parent_run_id") = py::none(), py::arg("handoff_id") = py::none(), py::arg("evidence_ids") = py::tuple(),
      "A provenance record whose governing engine comes from the routing table; AgentIdentityError for an "
      "unsanctioned identity/role pairing.");
  m.def(
      "validate_handoff",
      [](vt::bind::As<"core.registry.agent_lineage.AgentHandoff"> h) {
        // Tested before the cast so that a wrong argument gets this message, with its repr,
        // instead of pybind11's generic cast error.
        if (!py::isinstance<reg::AgentHandoff>(h))
          throw py::type_error("handoff must be an AgentHandoff, not " + py::repr(h).cast<std::string>());
        reg::validate_handoff(h.cast<const reg::AgentHandoff&>());
      },
      py::arg("handoff"), "Raises AgentIdentityError unless the receiver may run the named role.");
  m.def(
      "resolve_lineage",
      [](vt::bind::As<"dict[str, core.registry.agent_lineage.AgentRunProvenance]"> runs, vt::bind::As<"Optional[str]"> run_id) {
        // A snapshot of the caller's map: str keys to the caller's own run objects.
        std::map<std::string, py::object> objects;
        // Raw pointers into the instances that the map above keeps alive. Both maps are filled
        // together under the same keys, which the loops below depend on.
        std::map<std::string, const reg::AgentRunProvenance*> natives;
        for (auto item : vt::bind::items_of(runs)) {
          py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
          // Entries of the wrong type are passed over, not rejected. They matter only if the walk
          // arrives at such a key, which then counts as an unknown run and raises the broken
          // lineage error.
          if (!PyUnicode_Check(kv[0].ptr()) || !py::isinstance<reg::AgentRunProvenance>(kv[1])) continue;
          const std::string key = text(kv[0], "run id");
          objects[key] = py::reinterpret_borrow<py::object>(kv[1]);
          natives[key] = &kv[1].cast<const reg::AgentRunProvenance&>();
        }
        auto ids = reg::resolve_lineage(
            [&](const std::string& id) -> const reg::AgentRunProvenance* {
              auto it = natives.find(id);
              // Null tells the C++ walk that the run is unknown, and it turns that into an
              // AgentIdentityError naming the identifier.
              return it == natives.end() ? nullptr : it->second;
            },
            opt_text(run_id, "run_id"));
        py::list out;
        // Each id was found in natives during the walk, so it is in objects too and the subscript
        // never inserts. The caller's own objects are returned, not copies: if run "b" has parent
        // "a", asking for "b" gives [runs["a"], runs["b"]].
        for (const auto& id : ids) out.append(objects[id]);
        return out;
      },
      py::arg("runs"), py::arg("run_id"), "The runs from the root to run_id, both included; [] for None.");
  m.def(
      "assert_lineage_complete",
      [](vt::bind::As<"Iterable[core.registry.agent_lineage.AgentRunProvenance]"> chain) {
        std::vector<const reg::AgentRunProvenance*> runs;
        // The list owns a reference to each item, so the raw pointers collected from it stay valid
        // during the check even when chain is a generator that yields temporary objects.
        py::list items = vt::bind::list_copy(chain);
        for (auto item : items) {
          // The types of all items are settled before any run is judged, so a wrong item late in
          // the chain raises TypeError even if an earlier run would fail the lineage check.
          if (!py::isinstance<reg::AgentRunProvenance>(item))
            throw py::type_error("chain items must be AgentRunProvenance, not " + py::repr(item).cast<std::string>());
          runs.push_back(&item.cast<const reg::AgentRunProvenance&>());
        }
        reg::assert_lineage_complete(runs);
      },
      py::arg("chain"), "Raises AgentIdentityError at the first run without a role/version or sanctioned pairing.");
}
