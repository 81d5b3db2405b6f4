// core.kgraph.fact_graph_service: the knowledge graph service (the graph's
// one door: tenant-stamped writes, tenant-verified reads, the typed project
// graph and its provenance recorders). What it does is in
// core/kgraph/fact_graph_service.hpp; this file turns the host's arguments
// into C++ values with Python's own binding rules (keyword-only parameters,
// **scope_kwargs, TypeError before any write) and probes the host's provider
// object for health and close.
//
// The graph's approval records are history, not authority: any caller may
// record any status or approver, so no approval check may read them as a
// decision.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/enums.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "core/kgraph/fact_graph_service.hpp"
#include "taskloom/kgraph/provider_py.hpp"
#include "taskloom/schema_py.hpp"
#include "taskloom/store/config_py.hpp"

namespace py = pybind11;
namespace fg = vt::kgraph;
namespace tn = vt::tenancy;
using vt::bind::Param;
using fg::Json;
using fg::Text;

namespace {

// Python calls are parsed against parameter lists, their values turned into C++ strings, JSON and
// scope structs, and the core service is then run with the GIL released; the answer becomes a
// Python object once the GIL is back. The order matters, because a bad argument has to fail before
// the core writes, and the code passed to run must not touch Python objects. The parsed values
// come back by position, so a parameter list and the indexes that read it have to change together.
// Health and close skip the core and talk to the provider object. One service is shared by the
// process, kept in a cache behind a lock and mirrored in a module attribute.
const char* const kScopeNames[] = {"org_id", "user_id", "project_id", "repo_id", "bounded_context", "environment"};
// The four project keys in the order project_scope_at reads them. The readers that use this list
// declare org_id separately, as a keyword without a default.
const char* const kProjectScopeNames[] = {"project_id", "repo_id", "bounded_context", "environment"};
const char* const kOwn = "FactGraphService.";

// ---- argument conversion ----

Text nullable_text(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return vt::bind::str_text(v);
}

// An optional field written only when non-empty (Python's truth test).
Text field(py::handle v) {
  if (v.is_none()) return std::nullopt;
  int t = PyObject_IsTrue(v.ptr());
  // A negative result means the object's own __bool__ or __len__ raised. The Python error is
  // already pending, so it is carried on as it stands.
  if (t < 0) throw py::error_already_set();
  if (!t) return std::nullopt;
  return vt::bind::str_text(v);
}

// Flags such as check_contradictions go through here, so they accept whatever Python accepts in an
// if, not just bool. An error raised by the object's truth test reaches the caller.
bool truth(py::handle v) {
  int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// A caller's metadata map: None or empty gives {}; values JSON cannot hold
// are kept in their text form.
Json metadata_json(py::handle v, const char* what = "metadata") {
  if (v.is_none()) return Json::object();
  if (!vt::bind::is_mapping(v)) {
    // A falsy value that is no mapping counts as no metadata: [] and 0 both give {}. A non-empty
    // list goes on to the TypeError below.
    if (!truth(v)) return Json::object();
    throw py::type_error(std::string(what) + " must be a mapping, not '" +
                         py::str(v.get_type().attr("__name__")).cast<std::string>() + "'");
  }
  // The lenient conversion is what separates this from record_map: an odd metadata value is stored
  // as text, and the write goes on.
  return vt::taskloom::pyb::to_json_lenient(v);
}

// A record map that is stored as JSON text: every value must have a JSON
// form (TypeError as json.dumps raises it otherwise).
Json record_map(py::handle v, const char* what) {
  if (v.is_none()) return Json::object();
  if (!vt::bind::is_mapping(v)) {
    if (!truth(v)) return Json::object();
    throw py::type_error(std::string(what) + " must be a mapping, not '" +
                         py::str(v.get_type().attr("__name__")).cast<std::string>() + "'");
  }
  // The items are copied into a real dict first, so a mapping that is not a dict subclass converts
  // in the same way. It needs items() to yield pairs.
  py::dict plain;
  for (py::handle kv : v.attr("items")()) {
    auto pair = py::reinterpret_borrow<py::tuple>(kv);
    plain[pair[0]] = pair[1];
  }
  // The strict conversion raises for a value without a JSON form, and callers run this before they
  // enter the core, so a bad payload or contract leaves nothing written.
  return vt::bind::to_json(plain);
}

// Text forms of the elements of an iterable (None or empty: none).
fg::TextList text_list(py::handle v) {
  fg::TextList out;
  if (v.is_none()) return out;
  // Iterates as Python does, so order and duplicates are kept and an object that is not iterable
  // raises TypeError. A str yields its characters: 'ab' gives the two elements 'a' and 'b'.
  for (py::handle e : v) out.push_back(vt::bind::str_text(e));
  return out;
}

// A text that is cut to a leading part, so it must be a str.
std::string cut_text(py::handle v, const char* what) {
  // Other types are refused rather than turned into text: task=12 raises here, where str_text
  // would have made a string of it.
  if (!PyUnicode_Check(v.ptr()))
    throw py::type_error("'" + py::str(v.get_type().attr("__name__")).cast<std::string>() +
                         "' object is not subscriptable (" + what + " must be str)");
  return vt::bind::utf8_text(v, what);
}

// Appends the keyword-only tail shared by the write methods. With three positional parameters and
// metadata=true, index 3 is metadata and 4 to 9 are the scope keys, which is why those callers use
// scope_at(v, 4). Anything appended afterwards starts at 10.
std::vector<Param> with_scope(std::vector<Param> params, bool metadata = false) {
  if (metadata) params.push_back({"metadata", py::none(), true});
  for (const char* name : kScopeNames) params.push_back({name, py::none(), true});
  return params;
}

// Reads six consecutive values starting at `first`, in the order of kScopeNames. The struct is
// filled by position, so the names list, these offsets and the field order of WriteScope must
// agree; a swap would put, say, a user id in the tenant's place without any error.
fg::WriteScope scope_at(const std::vector<py::object>& v, std::size_t first) {
  return {nullable_text(v[first]),     nullable_text(v[first + 1]), nullable_text(v[first + 2]),
          nullable_text(v[first + 3]), nullable_text(v[first + 4]), nullable_text(v[first + 5])};
}

// The four-key form of scope_at, in the order of kProjectScopeNames. The vector must hold at least
// four values from `first` on.
tn::ProjectScope project_scope_at(const std::vector<py::object>& v, std::size_t first) {
  return {nullable_text(v[first]), nullable_text(v[first + 1]), nullable_text(v[first + 2]),
          nullable_text(v[first + 3])};
}

// The scope keywords a record forwards to its writes. Every write takes the
// six scope keywords; a name the record passes itself is a repeated keyword,
// anything else one no write takes. Both are refused before any write.
fg::WriteScope forwarded_scope(const std::string& fname, const py::dict& rest,
                               std::initializer_list<const char*> passed_by_record) {
  // A default-made py::object is null, which marks a keyword that was not passed. An explicit None
  // is stored as an object and ends as no value too, so both forms mean the same to the core.
  py::object values[6];
  for (auto [key, value] : rest) {
    const std::string name = vt::bind::str_text(key);
    std::size_t i = 0;
    while (i < 6 && name != kScopeNames[i]) ++i;
    if (i < 6) {
      values[i] = py::reinterpret_borrow<py::object>(value);
      continue;
    }
    // These names are ones the recorder fills in itself for its inner writes. record_ownership
    // reserves 'name', for example, so name='x' is reported as a repeated keyword and the caller
    // is pointed to the clash, while colour='x' is reported as unexpected.
    for (const char* own : passed_by_record)
      if (name == own) throw py::type_error(fname + "() got multiple values for keyword argument '" + name + "'");
    throw py::type_error(fname + "() got an unexpected keyword argument '" + name + "'");
  }
  // The scope values are turned into text only after the whole dict has been walked, so an unknown
  // keyword is reported before any conversion error in a scope value.
  auto at = [&](int i) { return values[i] ? nullable_text(values[i]) : Text(); };
  return {at(0), at(1), at(2), at(3), at(4), at(5)};
}

// The predicate text of a member or any value.
std::string predicate_of(py::handle p) { return vt::bind::str_text(p); }

// Turns {predicate: target or targets} into a list of relations in the mapping's own order. None
// and falsy values give an empty list; a truthy value without items() raises AttributeError.
std::vector<fg::Relation> relations_of(py::handle relations) {
  std::vector<fg::Relation> out;
  if (relations.is_none() || !truth(relations)) return out;
  // collections.abc.Sequence is looked up on first use and kept for later calls.
  static vt::bind::Lazy<py::object> sequence_abc;
  const py::object& sequence = sequence_abc.get([] { return py::module_::import("collections.abc").attr("Sequence"); });
  for (py::handle kv : relations.attr("items")()) {
    auto pair = py::reinterpret_borrow<py::tuple>(kv);
    fg::Relation r{predicate_of(pair[0]), {}};
    py::handle targets = pair[1];
    // A str is itself a Sequence, so it has to be ruled out first: otherwise 'task1' would become
    // five one-letter targets. Lists and tuples give one target per element. A set is not a
    // Sequence and is taken as a single target by its text form.
    if (!PyUnicode_Check(targets.ptr()) && py::isinstance(targets, sequence))
      r.targets = text_list(targets);
    else
      r.targets.push_back(vt::bind::str_text(targets));
    out.push_back(std::move(r));
  }
  return out;
}

// Must run with the GIL held, so callers wrap it around the result of run and not inside it.
py::object refs_to_py(const fg::Refs& refs) {
  py::dict out;
  for (const auto& [k, v] : refs) out[py::str(k)] = vt::bind::py_text(v);
  return out;
}

// logging hands back the same logger object for the same name, so looking it up at each use costs
// little and keeps no Python object in a C++ static.
py::object logger() { return py::module_::import("logging").attr("getLogger")("core.kgraph.fact_graph_service"); }

// KeyboardInterrupt and SystemExit derive from BaseException and not from Exception, so they do
// not match. Best-effort handlers use this to swallow provider errors and still let an interrupt
// through.
bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// ---- the service object ----

struct Service {
  // The host's objects as Python sees them. data_dir is the resolved directory, which may come
  // from the configuration and not from the caller; kgraph is the provider that health_check and
  // close probe directly.
  py::object config, data_dir, backend, kgraph;
  // Set as the last step of make_service, so a service that reaches Python has a core and c() can
  // dereference it without a test.
  std::shared_ptr<fg::FactGraphService> core;

  fg::FactGraphService& c() const { return *core; }
};

// Reads a dict by key and anything else by attribute. `found` tells a missing member from one that
// is present and None: both return None, but make_service uses its default only when the member is
// missing.
py::object member_or_missing(py::handle obj, const char* name, bool& found) {
  found = false;
  if (obj.is_none()) return py::none();
  if (PyDict_Check(obj.ptr())) {
    auto d = py::reinterpret_borrow<py::dict>(obj);
    if (!d.contains(name)) return py::none();
    found = true;
    return d[name];
  }
  if (!py::hasattr(obj, name)) return py::none();
  found = true;
  return obj.attr(name);
}

// Picks the data directory in order of preference: paths.state_dir, then data_dir, then None. A
// falsy entry is passed over, so an empty state_dir beside data_dir='/srv/kg' gives '/srv/kg'. The
// result goes through str, so a path object is accepted as well.
py::object resolve_data_dir(py::handle config) {
  using vt::taskloom::pyb::config_member;
  py::object paths = config_member(config, "paths");
  py::object state_dir = paths.is_none() ? py::none() : config_member(paths, "state_dir");
  if (!state_dir.is_none() && truth(state_dir)) return py::str(state_dir);
  py::object legacy = config_member(config, "data_dir");
  if (!legacy.is_none() && truth(legacy)) return py::str(legacy);
  return py::none();
}

// Asks the shared factory for a provider, with this service's settings as overrides. It reads
// config, data_dir and backend from the service, so those have to be filled in first. A falsy
// data_dir or backend is left out of the overrides altogether, so the factory sees no such key
// rather than an empty one.
py::object init_kgraph(const Service& s) {
  py::dict overrides;
  overrides["AGENT_CONFIG"] = s.config;
  if (!s.data_dir.is_none() && truth(s.data_dir)) overrides["DATA_DIR"] = s.data_dir;
  if (!s.backend.is_none() && truth(s.backend)) overrides["KGRAPH.BACKEND"] = s.backend;
  py::object factory = py::module_::import("taskloom.kgraph.factory").attr("KGraphFactory").attr("get_instance")();
  return factory.attr("get_kgraph")(py::arg("config_override") = overrides);
}

// Builds a service. `shared`: the process-wide one, which never falls back
// to its configuration's tenant (that tenant is whoever built it first).
std::shared_ptr<Service> make_service(py::object config, py::object data_dir, py::object backend, bool shared) {
  auto s = std::make_shared<Service>();
  s->config = config;
  // A directory given by the caller wins; a falsy one falls back to the configuration just as None
  // does.
  s->data_dir = (!data_dir.is_none() && truth(data_dir)) ? data_dir : resolve_data_dir(config);
  s->backend = backend;
  // Has to come after the three assignments above, since init_kgraph builds its overrides from
  // them.
  s->kgraph = init_kgraph(*s);
  bool found = false;
  py::object raw = member_or_missing(config, "kgraph_contradiction_threshold", found);
  double threshold = fg::kDefaultContradictionThreshold;
  if (found) {
    // Python's own float() rules apply, so '0.8' and 0.8 give the same threshold. A member that is
    // present but None raises TypeError here rather than taking the default. The call returns a
    // new reference, hence the steal.
    auto f = py::reinterpret_steal<py::object>(PyNumber_Float(raw.ptr()));
    if (!f) throw py::error_already_set();
    threshold = f.cast<double>();
  }
  fg::ServiceSettings settings;
  // A factory that answers None leaves the core with a null provider; the service is still built,
  // and health_check then reports False.
  settings.provider = s->kgraph.is_none() ? nullptr : vt::taskloom::kgraph::pyb::kgraph_from_py(s->kgraph);
  settings.data_dir = vt::taskloom::pyb::config_path_text(s->data_dir);
  if (!s->backend.is_none()) settings.backend = vt::bind::str_text(s->backend);
  settings.contradiction_threshold = threshold;
  if (!shared) {
    // The callback holds the configuration through a shared pointer, so copying the std::function
    // changes a C++ count and not the Python reference count, which may be touched only under the
    // GIL.
    auto cfg = std::make_shared<vt::taskloom::pyb::PyRef>(config);
    // Read on every write that names no tenant, so a changed configuration
    // takes effect at once.
    settings.default_tenant = [cfg]() -> Text {
      // The core asks for the default tenant from inside run, where the GIL is released, so it
      // must be taken again before the configuration is read.
      return vt::bind::with_gil([&]() -> Text {
        using vt::taskloom::pyb::config_member;
        py::object scope = config_member(cfg->object(), "scope");
        // A configuration without a scope, or whose org_id is None, gives no tenant; neither case
        // is an error here.
        if (scope.is_none()) return std::nullopt;
        return nullable_text(config_member(scope, "org_id"));
      });
    };
  }
  s->core = std::make_shared<fg::FactGraphService>(std::move(settings));
  return s;
}

// Runs a core call with the GIL released, so other Python threads go on during slow back-end work.
// The callable may use C++ values only; each argument has to be converted before it and the result
// after it.
template <class F>
auto run(F&& f) {
  return vt::bind::without_gil(std::forward<F>(f));
}

// ---- method bodies ----

py::object upsert_entity_call(Service& s, const std::string& fname, const py::args& args, const py::kwargs& kwargs,
                              bool merge_session = false) {
  static vt::bind::Lazy<std::vector<Param>> param_list;
  const std::vector<Param>& params = param_list.get([] {
    // Layout of the parsed values: 0 type, 1 id, 2 to 5 name, description, status and version, 6
    // metadata, 7 to 12 the scope keys, 13 relations. The indexes below rely on it.
    std::vector<Param> p{{"entity_type"}, {"entity_id"}};
    for (const char* n : {"name", "description", "status", "version", "metadata"}) p.push_back({n, py::none(), true});
    for (const char* n : kScopeNames) p.push_back({n, py::none(), true});
    p.push_back({"relations", py::none(), true});
    return p;
  });
  auto v = vt::bind::parse_args(fname, args, kwargs, params, true);
  const std::string type = vt::bind::str_text(v[0]);
  // The id goes on as a JSON value and not as text, so the core can still tell the number 7 from
  // the string '7'.
  const Json id = vt::taskloom::pyb::to_json_lenient(v[1]);
  fg::EntityFields fields{field(v[2]), field(v[3]), field(v[4]), field(v[5])};
  Json md = metadata_json(v[6]);
  fg::WriteScope scope = scope_at(v, 7);
  auto relations = relations_of(v[13]);
  // Both branches use the same converted values; they differ only in how the core treats an
  // existing entity.
  if (merge_session)
    return vt::bind::py_text(run([&] { return s.c().upsert_delivery_session(id, fields, md, scope, relations); }));
  return vt::bind::py_text(run([&] { return s.c().upsert_entity(type, id, fields, md, scope, relations); }));
}

// A typed form: its id, then anything upsert_entity takes by name.
void def_typed(py::class_<Service, std::shared_ptr<Service>>& cls, const char* method, const char* id_name,
               tn::ProjectGraphEntityType type, const char* also_scope) {
  const std::string fname = std::string(kOwn) + method;
  cls.def(
      method,
      [fname, id_name, type, also_scope](Service& s, py::args args, py::kwargs kwargs) {
        // This first parse takes out just the id and gathers the other keywords unchecked. The
        // second parse, in upsert_entity_call, tests them, so an unknown keyword is reported under
        // the name upsert_entity.
        py::dict rest;
        auto v = vt::bind::parse_args(fname, args, kwargs, {{id_name}}, true, &rest);
        py::kwargs forwarded;
        for (auto [k, val] : rest) forwarded[k] = val;
        // A project or repository is its own scope: upsert_project('p1') also writes with
        // project_id='p1', and upsert_repository('r1', project_id='p1') is scoped to both p1 and
        // r1.
        if (also_scope) {
          if (forwarded.contains(also_scope))
            throw py::type_error(std::string(kOwn) + "upsert_entity() got multiple values for keyword argument '" +
                                 also_scope + "'");
          forwarded[also_scope] = v[0];
        }
        const auto& members = vt::bind::StrEnum<tn::ProjectGraphEntityType>::cached("core.tenancy_scope");
        // The type is passed as the Python enum member, the form a host caller would use, so the
        // typed methods and a direct upsert_entity call share one conversion path.
        auto positional = py::reinterpret_borrow<py::args>(py::make_tuple(members.to_py(type), v[0]));
        // Delivery sessions keep one state map: their writes merge (see the header).
        const bool merge = type == tn::ProjectGraphEntityType{15};
        return upsert_entity_call(s, std::string(kOwn) + "upsert_entity", positional, forwarded, merge);
      },
      (std::string(method) + "(" + id_name + ", **kwargs) -> str: upsert_entity with the entity type of this method.").c_str());
}

// record_dependency and its relatives: two positional texts, then what
// link_entities takes by name.
fg::WriteScope link_kwargs(const std::string& fname, const py::kwargs& kwargs, Json& metadata) {
  py::object values[7];
  for (auto [key, value] : kwargs) {
    const std::string name = vt::bind::str_text(key);
    if (name == "metadata") {
      values[6] = py::reinterpret_borrow<py::object>(value);
      continue;
    }
    std::size_t i = 0;
    while (i < 6 && name != kScopeNames[i]) ++i;
    if (i == 6) throw py::type_error(fname + "() got an unexpected keyword argument '" + name + "'");
    values[i] = py::reinterpret_borrow<py::object>(value);
  }
  // `metadata` is assigned on each successful return: without the keyword it becomes {} and not
  // whatever the caller's variable held.
  metadata = metadata_json(values[6] ? values[6] : py::none());
  auto at = [&](int i) { return values[i] ? nullable_text(values[i]) : Text(); };
  return {at(0), at(1), at(2), at(3), at(4), at(5)};
}

using RefPair = std::pair<tn::ProjectGraphEntityType, const char*>;

// Registers a method that writes one link between its two arguments. With `typed` set, both are
// bare ids of that one type and are made into entity references; without it they are taken as
// ready references. `swap` reverses the link against the argument order. As in def_typed, `first`
// and `second` must outlive the module.
void def_link_record(py::class_<Service, std::shared_ptr<Service>>& cls, const char* method, const char* first,
                     const char* second, std::optional<tn::ProjectGraphEntityType> typed,
                     tn::ProjectGraphPredicate predicate, bool swap) {
  const std::string fname = std::string(kOwn) + method;
  // The docstring's first line is the signature help() and inspect show.
  const std::string doc = std::string(method) + "(" + first + ", " + second +
                          ", **kwargs): one link fact; its id. The keywords are link_entities' own "
                          "(metadata and the scope keys).";
  cls.def(method, [fname, first, second, typed, predicate, swap](Service& s, py::args args, py::kwargs kwargs) {
    py::dict rest;
    auto v = vt::bind::parse_args(fname, args, kwargs, {{first}, {second}}, true, &rest);
    py::kwargs forwarded;
    for (auto [k, val] : rest) forwarded[k] = val;
    Json md;
    fg::WriteScope scope = link_kwargs(std::string(kOwn) + "link_entities", forwarded, md);
    std::string a = vt::bind::str_text(v[0]), b = vt::bind::str_text(v[1]);
    // The type applies to both ends, so a typed record links like to like, such as a task to a
    // task. A link between two different types needs the untyped form, with references built by
    // the caller.
    if (typed) {
      const std::string type = fg::entity_type_text(*typed);
      a = tn::entity_ref(type, a);
      b = tn::entity_ref(type, b);
    }
    const std::string p = fg::predicate_text(predicate);
    return vt::bind::py_text(run([&] {
      // With swap the second argument becomes the subject: record_requirement_satisfaction('A',
      // 'B') stores B, predicate, A. The Python signature can then name the requirement first
      // while the link starts at the thing that satisfies it.
      return swap ? s.c().link_entities(b, p, a, md, scope) : s.c().link_entities(a, p, b, md, scope);
    }));
  }, doc.c_str());
}

// identity_fields of core.governance.relay_roles, bound when a recorder
// needs it: a failure to import it fails that call alone.
fg::RoleIdentity role_identity(py::handle role) {
  py::object fields = py::module_::import("core.governance.relay_roles").attr("identity_fields")(role);
  fg::RoleIdentity out;
  out.component = vt::bind::str_text(fields["component"]);
  out.governing_engine = nullable_text(fields["governing_engine"]);
  out.schema_version = vt::bind::str_text(fields["schema_version"]);
  return out;
}

// Packs identities looked up beforehand into a callback the core can call without the GIL, since
// it reads C++ values alone. The list has one or two entries, so a linear search is enough; when
// both roles of a handoff are equal, the first entry answers for both.
fg::IdentityResolver resolver_of(std::vector<std::pair<std::string, fg::RoleIdentity>> known) {
  return [known = std::move(known)](const std::string& role) {
    for (const auto& [r, ident] : known)
      if (r == role) return ident;
    // Reached when the core asks for a role the recorder did not look up. A core change that needs
    // the identity of another role must add it to the list given to resolver_of.
    throw vt::RuntimeError("identity of role was not resolved");
  };
}

// Stands in for Python's len(): generators, None and numbers have no length and raise TypeError.
// The swarm recorder calls it for that check and ignores the number.
std::size_t length_of(py::handle v, const char* what) {
  Py_ssize_t n = PyObject_Length(v.ptr());
  if (n < 0) {
    // PyObject_Length has left a Python error pending. It is cleared because a new exception, one
    // that names the argument, takes its place.
    PyErr_Clear();
    throw py::type_error(std::string("object of type '") + py::str(v.get_type().attr("__name__")).cast<std::string>() +
                         "' has no len() (" + what + ")");
  }
  return static_cast<std::size_t>(n);
}

// Converts a sequence of mappings with record_map, in order. The first element that is no mapping
// stops the whole call, so the core never gets a partly converted list.
std::vector<Json> record_maps(py::handle seq, const char* what) {
  std::vector<Json> out;
  if (seq.is_none()) return out;
  for (py::handle item : seq) {
    if (!vt::bind::is_mapping(item))
      throw py::type_error(std::string(what) + " elements must be mappings, not '" +
                           py::str(item.get_type().attr("__name__")).cast<std::string>() + "'");
    // The strict conversion is used here, so one value without a JSON form in one element fails
    // the whole record.
    out.push_back(record_map(item, what));
  }
  return out;
}

// ---- process-wide instance ----

struct Cache {
  py::object lock;  // threading.RLock: waiting for it releases the GIL
  std::shared_ptr<Service> service;
};

Cache& cache() {
  static Cache* c = new Cache();  // never freed: holds Python objects past exit
  return *c;
}

// Copies the cache's state to the module attribute for Python readers. The attribute is a mirror:
// assigning to it from Python does not change the cache. Call it with the lock held after each
// change of the cached service.
void publish(py::module_ m) {
  m.attr("_service_singleton") = cache().service ? py::cast(cache().service) : py::object(py::none());
}

}  // namespace

PYBIND11_MODULE(fact_graph_service, m) {
  vt::bind::install_common(m);
  m.doc() =
      "Knowledge graph service: tenant-stamped fact writes with contradiction checks, tenant-verified reads, the "
      "typed project graph and its provenance recorders.\n\n"
      "Approval records in the graph are history, not authority: any caller may record any status or approver, "
      "so no approval check may read them as a decision.";
  // These modules are imported while this one loads, so a missing dependency fails the import here
  // and not some later write.
  py::module_ tenancy = py::module_::import("core.tenancy_scope");
  py::module_::import("taskloom.kgraph.factory");
  py::module_::import("taskloom.config");
  py::module_ contradictions = py::module_::import("taskloom.agents.memory.contradictions");

  m.attr("logger") = logger();
  m.attr("TenantScopeViolation") = tenancy.attr("TenantScopeViolation");
  // Both names refer to one class, so an except clause with either catches the same errors.
  m.attr("KGraphTenantScopeError") = tenancy.attr("TenantScopeViolation");
  m.attr("ConflictPolicy") = contradictions.attr("ConflictPolicy");
  m.attr("ProjectGraphEntityType") = tenancy.attr("ProjectGraphEntityType");
  m.attr("ProjectGraphPredicate") = tenancy.attr("ProjectGraphPredicate");

  py::module_ dataclasses = py::module_::import("dataclasses");
  py::object builtins = py::module_::import("builtins");
  py::list fields;
  for (const char* f : {"subject", "predicate", "obj"}) fields.append(py::make_tuple(f, builtins.attr("str")));
  fields.append(py::make_tuple("metadata", builtins.attr("dict")));
  // `module` sets the class's __module__, which lets pickle find it again under this module. None
  // of the four fields has a default, so the constructor needs them all.
  m.attr("KGraphFact") = dataclasses.attr("make_dataclass")("KGraphFact", fields, py::arg("module") = m.attr("__name__"));

  const auto policies =
      vt::bind::StrEnum<vt::taskloom::contradictions::ConflictPolicy>::fetch("taskloom.agents.memory.contradictions");
  // The default policy of a write, read once here.
  static vt::bind::Lazy<py::object> default_policy;
  // Fills the holder now. upsert_fact later reads it with peek and dereferences the result at
  // once, so this line has to run before the first call.
  default_policy.get([&] { return policies.to_py(vt::taskloom::contradictions::ConflictPolicy::Supersede); });

  // dynamic_attr gives instances a __dict__, so Python code can set attributes of its own on a
  // service.
  py::class_<Service, std::shared_ptr<Service>> cls(
      m, "FactGraphService", py::dynamic_attr(),
      "The knowledge graph service over the framework's graph provider. Writes stamp tenant and scope; reads are "
      "re-verified against the requesting tenant. Approval records are history, not authority.");

  cls.def(py::init([](py::args args, py::kwargs kwargs) {
            auto v = vt::bind::parse_args("FactGraphService.__init__", args, kwargs,
                                          {{"config"}, {"data_dir", py::none(), true}, {"backend", py::none(), true}},
                                          true);
            return make_service(v[0], v[1], v[2], false);
          }),
          "FactGraphService(config, *, data_dir=None, backend=None)");
  cls.def_property_readonly("_config", [](const Service& s) { return s.config; });
  cls.def_property_readonly("_data_dir", [](const Service& s) { return s.data_dir; });
  cls.def_property_readonly("_backend", [](const Service& s) { return s.backend; });
  // Hands out the live provider, not a copy. Calls made on it directly bypass the core's tenant
  // stamping and re-checks.
  cls.def_property_readonly("_kgraph", [](const Service& s) { return s.kgraph; });
  // Answered by the core, which got its threshold when the service was built. Unlike the default
  // tenant, it does not follow later changes to the configuration.
  cls.def_property_readonly("_contradiction_threshold", [](const Service& s) { return s.c().contradiction_threshold(); });
  // The setter lets a caller restart the count, for example at 0 before a measured run; the number
  // itself lives in the core.
  cls.def_property(
      "tenant_violations", [](const Service& s) { return s.c().tenant_violations(); },
      [](Service& s, long long n) { s.c().set_tenant_violations(n); },
      "Foreign facts refused by the tenant re-check since construction.");

  cls.def_property_readonly(
      "default_org_id", [](const Service& s) { return s.c().default_tenant(); },
      "The organisation of writes that name none: the configuration's scope.org_id, or None (always None for "
      "the process-wide service).");
  cls.def_static("_resolve_data_dir", &resolve_data_dir, py::arg("config"));
  // Builds and returns a provider from the stored settings but does not install it: the service's
  // own provider and its core stay as they were.
  cls.def("_init_kgraph", [](const Service& s) { return init_kgraph(s); });
  // The four keys are keyword-only here, and the work is left to the Python build_project_scope,
  // so callers get that function's own object and errors.
  cls.def_static(
      "_build_scope",
      [tenancy](py::args args, py::kwargs kwargs) {
        std::vector<Param> params;
        for (const char* n : kProjectScopeNames) params.push_back({n, py::none(), true});
        auto v = vt::bind::parse_args("FactGraphService._build_scope", args, kwargs, params);
        return tenancy.attr("build_project_scope")(py::arg("project_id") = v[0], py::arg("repo_id") = v[1],
                                                   py::arg("bounded_context") = v[2], py::arg("environment") = v[3]);
      },
      "The ProjectScope of the four scope keys, unchanged.");

  cls.def(
      "health_check",
      [](const Service& s) {
        try {
          py::object probe = vt::taskloom::pyb::callable_attr(s.kgraph, "health_check");
          // A provider without a callable health_check is judged by its mere presence: True when
          // there is one, False when it is None.
          if (!probe) return !s.kgraph.is_none();
          py::object result = probe();
          // A tuple is read as a status followed by details, and the status is compared without
          // regard to case: ('Healthy', {}) is True. An empty tuple raises IndexError, which the
          // handler below turns into False. Any other answer is judged by its truth.
          if (PyTuple_Check(result.ptr())) {
            bool ok = py::str(result[py::int_(0)]).attr("lower")().equal(py::str("healthy"));
            if (!ok) logger().attr("warning")("KGraph health check unhealthy: %s", result);
            return ok;
          }
          return truth(result);
        } catch (py::error_already_set& e) {
          if (!is_ordinary(e)) throw;
          // logging accepts an exception instance as exc_info, so the log line keeps the traceback
          // although the error is not raised further.
          logger().attr("error")("KGraph health check failed", py::arg("exc_info") = e.value());
          return false;
        }
      },
      "True when the back end answers healthy; False (and a log line) on any error.");
  cls.def(
      "close",
      [](const Service& s) {
        // Without a callable close there is nothing to do and the call returns silently.
        py::object close_fn = vt::taskloom::pyb::callable_attr(s.kgraph, "close");
        if (!close_fn) return;
        try {
          close_fn();
        } catch (py::error_already_set& e) {
          // An ordinary error in the provider's close ends as a debug line, so a shutdown sequence
          // goes on; an interrupt or exit request is passed up.
          if (!is_ordinary(e)) throw;
          logger().attr("debug")("FactGraphService close failed", py::arg("exc_info") = e.value());
        }
      },
      "Best-effort release of the provider's resources.");

  cls.def(
      "upsert_fact",
      [policies](Service& s, py::args args, py::kwargs kwargs) {
        static vt::bind::Lazy<std::vector<Param>> param_list;
        const std::vector<Param>& params = param_list.get([] {
          // Places: 0 to 2 the triple, 3 metadata, 4 to 9 the scope, 10 check_contradictions, 11
          // conflict_policy. The two extra parameters are pushed last so that the scope keeps the
          // same offset as in link_entities.
          auto p = with_scope({{"subject"}, {"predicate"}, {"obj"}}, true);
          p.push_back({"check_contradictions", py::bool_(true), true});
          p.push_back({"conflict_policy", *default_policy.peek(), true});
          return p;
        });
        auto v = vt::bind::parse_args("FactGraphService.upsert_fact", args, kwargs, params, true);
        const std::string subject = vt::bind::str_text(v[0]), predicate = predicate_of(v[1]),
                          obj = vt::bind::str_text(v[2]);
        Json md = metadata_json(v[3]);
        fg::WriteScope scope = scope_at(v, 4);
        const bool check = truth(v[10]);
        // The policy is converted before run, both because it is a Python object and so that a
        // value that is no policy fails before a write.
        const auto policy = policies.from_py(v[11]);
        return vt::bind::py_text(run([&] { return s.c().upsert_fact(subject, predicate, obj, md, scope, check, policy); }));
      },
      "upsert_fact(subject, predicate, obj, *, metadata=None, org_id=None, user_id=None, project_id=None, "
      "repo_id=None, bounded_context=None, environment=None, check_contradictions=True, "
      "conflict_policy=ConflictPolicy.SUPERSEDE) -> fact id, or '' when the conflict policy refused the write. "
      "A metadata org_id naming another tenant than org_id raises ValueError before anything is written.");

  cls.def(
      "search",
      [](Service& s, py::args args, py::kwargs kwargs) {
        static vt::bind::Lazy<std::vector<Param>> param_list;
        const std::vector<Param>& params = param_list.get([] {
          // An empty default marks a required keyword: org_id and user_id must be written out in
          // each call, though None is accepted. A search without a tenant is therefore something
          // the caller states, not something forgotten.
          std::vector<Param> p{{"query"}, {"org_id", {}, true}, {"user_id", {}, true}, {"k", py::int_(5), true}};
          for (const char* n : kProjectScopeNames) p.push_back({n, py::none(), true});
          return p;
        });
        auto v = vt::bind::parse_args("FactGraphService.search", args, kwargs, params, true);
        const std::string query = vt::bind::str_text(v[0]);
        const Text org = nullable_text(v[1]), user = nullable_text(v[2]);
        // A number beyond the range of int is brought to its nearest end, so k=10**12 becomes
        // INT_MAX and does not wrap round to a small or negative count.
        const int k = static_cast<int>(vt::bind::clamped_int(v[3], INT_MIN, INT_MAX));
        const tn::ProjectScope scope = project_scope_at(v, 4);
        // The core's tenant check runs inside this call, so a refused search raises before any
        // result has been turned into a Python object.
        return vt::bind::to_py(run([&] { return s.c().search(query, org, user, k, scope); }));
      },
      "search(query, *, org_id, user_id, k=5, project_id=None, repo_id=None, bounded_context=None, "
      "environment=None) -> list[dict[str, Any]]: the tenant's and global facts, refused whole (TenantScopeViolation) when the back end "
      "returns another tenant's fact.");
  cls.def(
      "fetch_by_metadata",
      [](Service& s, py::args args, py::kwargs kwargs) {
        static vt::bind::Lazy<std::vector<Param>> param_list;
        const std::vector<Param>& params = param_list.get([] {
          // org_id and filters are both required, and include_global is off unless asked for.
          // Places: 0 org_id, 1 filters, 2 to 5 the project scope, 6 include_global.
          std::vector<Param> p{{"org_id", {}, true}, {"filters", {}, true}};
          for (const char* n : kProjectScopeNames) p.push_back({n, py::none(), true});
          p.push_back({"include_global", py::bool_(false), true});
          return p;
        });
        auto v = vt::bind::parse_args("FactGraphService.fetch_by_metadata", args, kwargs, params, true);
        const Text org = nullable_text(v[0]);
        // Naming the argument makes a TypeError speak of filters and not of metadata. Falsy
        // filters give {}, so the call goes on with no metadata condition of its own.
        const Json filters = metadata_json(v[1], "filters");
        const tn::ProjectScope scope = project_scope_at(v, 2);
        const bool include_global = truth(v[6]);
        return vt::bind::to_py(run([&] { return s.c().fetch_by_metadata(org, filters, scope, include_global); }));
      },
      "fetch_by_metadata(*, org_id, filters, project_id=None, repo_id=None, bounded_context=None, "
      "environment=None, include_global=False) -> list[dict[str, Any]]: tenant-verified facts whose metadata match the filters.");
  cls.def(
      "_verify_tenant",
      [](Service& s, py::args args, py::kwargs kwargs) {
        // All three keywords lack a default, so a caller has to say whether global facts are
        // allowed and which operation is being checked.
        auto v = vt::bind::parse_args("FactGraphService._verify_tenant", args, kwargs,
                                      {{"results"}, {"org_id", {}, true}, {"include_global", {}, true},
                                       {"operation", {}, true}},
                                      true);
        const Json results = v[0].is_none() ? Json() : vt::taskloom::pyb::to_json_lenient(v[0]);
        const Text org = nullable_text(v[1]);
        const bool include_global = truth(v[2]);
        const std::string op = vt::bind::str_text(v[3]);
        return vt::bind::to_py(run([&] { return s.c().verify_tenant(results, org, include_global, op); }));
      });
  // Both names get the same body and give the same answer; the name in argument errors is the one
  // difference. `fname` is captured by value because the loop variable is gone when the method
  // runs.
  for (const char* name : {"get_neighbours", "get_traceability_graph"}) {
    const std::string fname = std::string(kOwn) + name;
    cls.def(
        name,
        [fname](Service& s, py::args args, py::kwargs kwargs) {
          auto v = vt::bind::parse_args(fname, args, kwargs,
                                        {{"entity"}, {"depth", py::int_(2)}, {"org_id", py::none(), true}}, true);
          const std::string entity = vt::bind::str_text(v[0]);
          const int depth = static_cast<int>(vt::bind::clamped_int(v[1], INT_MIN, INT_MAX));
          const Text org = nullable_text(v[2]);
          return vt::bind::to_py(run([&] { return s.c().get_neighbours(entity, depth, org); }));
        },
        "(entity, depth=2, *, org_id=None) -> list[dict[str, Any]]: triples within depth steps. Not tenant-verified: without org_id only "
        "global facts are walked, with it the tenant's own as well. Not for tenant-facing reads.");
  }
  cls.def(
      "delete_context",
      [](Service& s, py::args args, py::kwargs kwargs) {
        // Neither keyword has a default, so a deletion cannot run with a tenant or slice left out
        // by accident; org_id=None has to be written out.
        auto v = vt::bind::parse_args("FactGraphService.delete_context", args, kwargs,
                                      {{"org_id", {}, true}, {"graph_slice_id", {}, true}}, true);
        const Text org = nullable_text(v[0]);
        const std::string slice = vt::bind::str_text(v[1]);
        return run([&] { return s.c().delete_context(org, slice); });
      },
      "delete_context(*, org_id, graph_slice_id): the number of facts deleted.");
  cls.def(
      "purge_expired",
      [](Service& s, py::args args, py::kwargs kwargs) {
        auto v = vt::bind::parse_args("FactGraphService.purge_expired", args, kwargs, {{"days", py::int_(90)}}, true);
        // Clamped like the other counts: a huge number of days becomes INT_MAX, where a wrapped
        // value could turn negative.
        const int days = static_cast<int>(vt::bind::clamped_int(v[0], INT_MIN, INT_MAX));
        return vt::bind::to_py(run([&] { return s.c().purge_expired(days); }));
      },
      "purge_expired(days=90): the provider's purge of expired facts.");

  // ---- typed project graph ----
  cls.def(
      "upsert_entity",
      [](Service& s, py::args args, py::kwargs kwargs) {
        return upsert_entity_call(s, "FactGraphService.upsert_entity", args, kwargs);
      },
      "upsert_entity(entity_type, entity_id, *, name=None, description=None, status=None, version=None, "
      "metadata=None, org_id=None, user_id=None, project_id=None, repo_id=None, bounded_context=None, "
      "environment=None, relations=None) -> str: the entity reference.");
  using ET = tn::ProjectGraphEntityType;
  // One row per typed method: its name, the name of its id, the number of its entity type, and the
  // scope key the id also fills. The numbers follow the declaration order of the enum and jump
  // from 15 to 21; reordering that enum would silently attach methods to other types.
  const std::tuple<const char*, const char*, int, const char*> typed[] = {
      {"upsert_project", "project_id", 0, "project_id"},
      {"upsert_repository", "repo_id", 1, "repo_id"},
      {"upsert_service", "service_id", 2, nullptr},
      {"upsert_requirement", "requirement_id", 3, nullptr},
      {"upsert_decision", "decision_id", 4, nullptr},
      {"upsert_contract", "contract_id", 5, nullptr},
      {"upsert_task", "task_id", 6, nullptr},
      {"upsert_release", "release_id", 7, nullptr},
      {"upsert_artifact", "artifact_id", 8, nullptr},
      {"upsert_generation_wave", "wave_id", 9, nullptr},
      {"upsert_verification_run", "verification_id", 10, nullptr},
      {"upsert_owner", "owner_id", 11, nullptr},
      {"upsert_agent_run", "agent_id", 12, nullptr},
      {"upsert_handoff", "handoff_id", 13, nullptr},
      {"upsert_approval_request", "approval_request_id", 14, nullptr},
      {"upsert_delivery_session", "session_id", 15, nullptr},
      {"upsert_evaluation_run", "run_id", 21, nullptr},
      {"upsert_scorecard", "scorecard_id", 22, nullptr},
  };
  for (const auto& [method, id_name, index, also] : typed) def_typed(cls, method, id_name, ET{index}, also);

  cls.def(
      "link_entities",
      [](Service& s, py::args args, py::kwargs kwargs) {
        static vt::bind::Lazy<std::vector<Param>> param_list;
        // No extra parameters follow the scope, so the layout is that of upsert_fact up to index
        // 9. The static list is filled on the first call and reused.
        const std::vector<Param>& params =
            param_list.get([] { return with_scope({{"subject"}, {"predicate"}, {"obj"}}, true); });
        auto v = vt::bind::parse_args("FactGraphService.link_entities", args, kwargs, params, true);
        const std::string subject = vt::bind::str_text(v[0]), predicate = predicate_of(v[1]),
                          obj = vt::bind::str_text(v[2]);
        Json md = metadata_json(v[3]);
        fg::WriteScope scope = scope_at(v, 4);
        return vt::bind::py_text(run([&] { return s.c().link_entities(subject, predicate, obj, md, scope); }));
      },
      "link_entities(subject, predicate, obj, *, metadata=None, org_id=None, user_id=None, project_id=None, repo_id=None, bounded_context=None, "
      "environment=None): one link fact; its id.");
  cls.def(
      "link_many",
      [](Service& s, py::args args, py::kwargs kwargs) {
        static vt::bind::Lazy<std::vector<Param>> param_list;
        const std::vector<Param>& params =
            param_list.get([] { return with_scope({{"subject"}, {"predicate"}, {"targets"}}, true); });
        auto v = vt::bind::parse_args("FactGraphService.link_many", args, kwargs, params, true);
        const std::string subject = vt::bind::str_text(v[0]), predicate = predicate_of(v[1]);
        // None gives an empty target list. The targets are read to the end here, so a generator
        // that fails halfway raises before the first link is written.
        const fg::TextList targets = text_list(v[2]);
        Json md = metadata_json(v[3]);
        fg::WriteScope scope = scope_at(v, 4);
        auto ids = run([&] { return s.c().link_many(subject, predicate, targets, md, scope); });
        py::list out;
        for (const auto& id : ids) out.append(vt::bind::py_text(id));
        return out;
      },
      "link_many(subject, predicate, targets, *, metadata=None, org_id=None, user_id=None, project_id=None, repo_id=None, bounded_context=None, "
      "environment=None): one link per target.");

  using P = tn::ProjectGraphPredicate;
  // Links run from first argument to second where the last value is false. The numbers are
  // predicate values: the four dependency records share 10, and they differ in whether ids are
  // turned into references and of which type (6 task, 2 service, 1 repository).
  def_link_record(cls, "record_dependency", "entity", "dependency", std::nullopt, P{10}, false);
  def_link_record(cls, "record_task_dependency", "task_id", "depends_on_task_id", ET{6}, P{10}, false);
  def_link_record(cls, "record_service_dependency", "service_id", "depends_on_service_id", ET{2}, P{10}, false);
  def_link_record(cls, "record_repository_dependency", "repo_id", "depends_on_repo_id", ET{1}, P{10}, false);
  // Both requirement records are swapped, so the requirement ends as the object of the link, and
  // both take ready references since the other end may be of any type.
  def_link_record(cls, "record_requirement_satisfaction", "requirement_ref", "satisfied_by_ref", std::nullopt, P{12},
                  true);
  def_link_record(cls, "record_requirement_implementation", "requirement_ref", "implementation_ref", std::nullopt,
                  P{11}, true);
  cls.def(
      "record_ownership",
      [](Service& s, py::args args, py::kwargs kwargs) {
        const std::string fname = "FactGraphService.record_ownership";
        py::dict rest;
        auto v = vt::bind::parse_args(fname, args, kwargs,
                                      {{"entity_ref_value"}, {"owner_id"}, {"owner_name", py::none(), true},
                                       {"owner_description", py::none(), true}, {"metadata", py::none(), true}},
                                      true, &rest);
        // name and description are reserved because the owner's own upsert gets them from
        // owner_name and owner_description. Passing name='Ann' is thus a repeated keyword, not a
        // silent override.
        fg::WriteScope scope = forwarded_scope(fname, rest, {"name", "description"});
        const std::string entity = vt::bind::str_text(v[0]);
        const Json owner = vt::taskloom::pyb::to_json_lenient(v[1]);
        const Text name = field(v[2]), description = field(v[3]);
        Json md = metadata_json(v[4]);
        return vt::bind::py_text(run([&] { return s.c().record_ownership(entity, owner, name, description, md, scope); }));
      },
      "record_ownership(entity_ref_value, owner_id, *, owner_name=None, owner_description=None, metadata=None, "
      "**scope): upserts the owner, links the entity to it; the link's fact id.");

  // ---- recorders ----
  cls.def(
      "record_artifact_provenance",
      [](Service& s, py::args args, py::kwargs kwargs) {
        const std::string fname = "FactGraphService.record_artifact_provenance";
        py::dict rest;
        std::vector<Param> params{{"artifact_id"}, {"artifact_type", {}, true}};
        for (const char* n : {"name", "description", "status", "version", "wave_id", "verification_id", "release_id",
                              "related_refs", "metadata"})
          params.push_back({n, py::none(), true});
        auto v = vt::bind::parse_args(fname, args, kwargs, params, true, &rest);
        // Nothing is reserved here: name, status and the like are declared parameters of this
        // recorder, so what lands in `rest` is either a scope key or unknown.
        fg::WriteScope scope = forwarded_scope(fname, rest, {});
        fg::ArtifactProvenance a;
        // Id and type stay JSON values, while the optional fields below become text or are dropped
        // when falsy.
        a.artifact_id = vt::taskloom::pyb::to_json_lenient(v[0]);
        a.artifact_type = vt::taskloom::pyb::to_json_lenient(v[1]);
        a.fields = {field(v[2]), field(v[3]), field(v[4]), field(v[5])};
        a.wave_id = field(v[6]);
        a.verification_id = field(v[7]);
        a.release_id = field(v[8]);
        // The truth test comes first because text_list alone would try to iterate a falsy value
        // such as 0 or False and raise; here it just means no references.
        if (truth(v[9])) a.related_refs = text_list(v[9]);
        a.metadata = metadata_json(v[10]);
        return vt::bind::py_text(run([&] { return s.c().record_artifact_provenance(a, scope); }));
      },
      "record_artifact_provenance(artifact_id, *, artifact_type, name=None, description=None, status=None, "
      "version=None, wave_id=None, verification_id=None, release_id=None, related_refs=None, metadata=None, "
      "**scope) -> the artifact reference.");
  cls.def(
      "record_planned_wave",
      [](Service& s, py::args args, py::kwargs kwargs) {
        const std::string fname = "FactGraphService.record_planned_wave";
        py::dict rest;
        std::vector<Param> params{{"wave_id"}};
        for (const char* n : {"name", "description", "repo_refs", "task_refs", "metadata"})
          params.push_back({n, py::none(), true});
        auto v = vt::bind::parse_args(fname, args, kwargs, params, true, &rest);
        // status is not a parameter of this recorder and is reserved, so a caller who passes one
        // is refused instead of replacing the status the record sets for a planned wave.
        fg::WriteScope scope = forwarded_scope(fname, rest, {"status"});
        fg::PlannedWave w;
        w.wave_id = vt::taskloom::pyb::to_json_lenient(v[0]);
        w.name = field(v[1]);
        w.description = field(v[2]);
        if (truth(v[3])) w.repo_refs = text_list(v[3]);
        if (truth(v[4])) w.task_refs = text_list(v[4]);
        w.metadata = metadata_json(v[5]);
        return vt::bind::py_text(run([&] { return s.c().record_planned_wave(w, scope); }));
      },
      "record_planned_wave(wave_id, *, name=None, description=None, repo_refs=None, task_refs=None, "
      "metadata=None, **scope) -> the wave reference.");
  cls.def(
      "record_generation_event",
      [](Service& s, py::args args, py::kwargs kwargs) {
        const std::string fname = "FactGraphService.record_generation_event";
        py::dict rest;
        // Places: 0 wave_id, 1 to 4 the entity fields, 5 to 7 the three lists, 8 release_id, 9
        // metadata. A name added in the middle shifts each index after it.
        std::vector<Param> params{{"wave_id"}};
        for (const char* n : {"name", "description", "status", "version", "produced_entities", "artifact_ids",
                              "related_task_refs", "release_id", "metadata"})
          params.push_back({n, py::none(), true});
        auto v = vt::bind::parse_args(fname, args, kwargs, params, true, &rest);
        fg::WriteScope scope = forwarded_scope(fname, rest, {});
        fg::GenerationEvent e;
        e.wave_id = vt::taskloom::pyb::to_json_lenient(v[0]);
        e.fields = {field(v[1]), field(v[2]), field(v[3]), field(v[4])};
        if (truth(v[5])) e.produced_entities = text_list(v[5]);
        if (truth(v[6])) e.artifact_ids = text_list(v[6]);
        if (truth(v[7])) e.related_task_refs = text_list(v[7]);
        e.release_id = field(v[8]);
        e.metadata = metadata_json(v[9]);
        return vt::bind::py_text(run([&] { return s.c().record_generation_event(e, scope); }));
      },
      "record_generation_event(wave_id, *, name=None, description=None, status=None, version=None, "
      "produced_entities=None, artifact_ids=None, related_task_refs=None, release_id=None, metadata=None, "
      "**scope) -> the wave reference.");
  cls.def(
      "record_release_traceability",
      [](Service& s, py::args args, py::kwargs kwargs) {
        const std::string fname = "FactGraphService.record_release_traceability";
        py::dict rest;
        // The same shape as the generation recorder but without a release_id option, as the
        // release is the subject here; metadata is therefore at 8.
        std::vector<Param> params{{"release_id"}};
        for (const char* n : {"name", "description", "status", "version", "entity_refs", "artifact_ids",
                              "verification_refs", "metadata"})
          params.push_back({n, py::none(), true});
        auto v = vt::bind::parse_args(fname, args, kwargs, params, true, &rest);
        fg::WriteScope scope = forwarded_scope(fname, rest, {});
        fg::ReleaseTraceability r;
        r.release_id = vt::taskloom::pyb::to_json_lenient(v[0]);
        r.fields = {field(v[1]), field(v[2]), field(v[3]), field(v[4])};
        if (truth(v[5])) r.entity_refs = text_list(v[5]);
        if (truth(v[6])) r.artifact_ids = text_list(v[6]);
        if (truth(v[7])) r.verification_refs = text_list(v[7]);
        r.metadata = metadata_json(v[8]);
        return vt::bind::py_text(run([&] { return s.c().record_release_traceability(r, scope); }));
      },
      "record_release_traceability(release_id, *, name=None, description=None, status=None, version=None, "
      "entity_refs=None, artifact_ids=None, verification_refs=None, metadata=None, **scope) -> the release "
      "reference.");
  cls.def(
      "record_verification_event",
      [](Service& s, py::args args, py::kwargs kwargs) {
        const std::string fname = "FactGraphService.record_verification_event";
        py::dict rest;
        std::vector<Param> params{{"verification_id"}};
        for (const char* n : {"name", "description", "status", "version", "verified_entities",
                              "evidence_artifact_ids", "release_id", "metadata"})
          params.push_back({n, py::none(), true});
        auto v = vt::bind::parse_args(fname, args, kwargs, params, true, &rest);
        fg::WriteScope scope = forwarded_scope(fname, rest, {});
        // artifact ids and entity references stay in separate lists: evidence_artifact_ids holds
        // bare ids, while verified_entities is passed on as given.
        fg::VerificationEvent e;
        e.verification_id = vt::taskloom::pyb::to_json_lenient(v[0]);
        e.fields = {field(v[1]), field(v[2]), field(v[3]), field(v[4])};
        if (truth(v[5])) e.verified_entities = text_list(v[5]);
        if (truth(v[6])) e.evidence_artifact_ids = text_list(v[6]);
        e.release_id = field(v[7]);
        e.metadata = metadata_json(v[8]);
        return vt::bind::py_text(run([&] { return s.c().record_verification_event(e, scope); }));
      },
      "record_verification_event(verification_id, *, name=None, description=None, status=None, version=None, "
      "verified_entities=None, evidence_artifact_ids=None, release_id=None, metadata=None, **scope) -> the "
      "verification run reference.");
  cls.def(
      "record_approval_request",
      [](Service& s, py::args args, py::kwargs kwargs) {
        const std::string fname = "FactGraphService.record_approval_request";
        py::dict rest;
        auto v = vt::bind::parse_args(
            fname, args, kwargs,
            {{"approval_request_id"}, {"name", py::none(), true}, {"description", py::none(), true},
             {"status", py::str("pending"), true}, {"operation_type", {}, true}, {"action_classes", {}, true},
             {"payload", {}, true}, {"requested_by", {}, true}, {"approver", py::none(), true},
             {"reason", py::none(), true}, {"decision", py::none(), true}, {"release_id", py::none(), true},
             {"related_refs", py::none(), true}, {"metadata", py::none(), true}},
            true, &rest);
        fg::WriteScope scope = forwarded_scope(fname, rest, {"name", "description", "status", "metadata"});
        fg::ApprovalRequest r;
        r.approval_request_id = vt::bind::str_text(v[0]);
        r.name = field(v[1]);
        r.description = field(v[2]);
        r.status = vt::taskloom::pyb::to_json_lenient(v[3]);
        r.operation_type = vt::taskloom::pyb::to_json_lenient(v[4]);
        r.action_classes = text_list(v[5]);
        // record_map alone would turn None or an empty list into {}, so a required payload is
        // tested first. An empty dict passes; None is a TypeError.
        if (!vt::bind::is_mapping(v[6]))
          throw py::type_error("payload must be a mapping, not '" +
                               py::str(v[6].get_type().attr("__name__")).cast<std::string>() + "'");
        r.payload = record_map(v[6], "payload");
        r.requested_by = vt::taskloom::pyb::to_json_lenient(v[7]);
        r.approver = field(v[8]);
        r.reason = field(v[9]);
        r.decision = field(v[10]);
        r.release_id = field(v[11]);
        if (truth(v[12])) r.related_refs = text_list(v[12]);
        r.metadata = metadata_json(v[13]);
        return refs_to_py(run([&] { return s.c().record_approval_request(r, scope); }));
      },
      "record_approval_request(approval_request_id, *, name=None, description=None, status='pending', "
      "operation_type, action_classes, payload, requested_by, approver=None, reason=None, decision=None, "
      "release_id=None, related_refs=None, metadata=None, **scope) -> dict[str, str]: 'approval_request_ref' and "
      "'artifact_ref'. "
      "Credentials in the payload are masked before it is stored. The record is history, not authority.");
  cls.def(
      "record_agent_output_provenance",
      [](Service& s, py::args args, py::kwargs kwargs) {
        const std::string fname = "FactGraphService.record_agent_output_provenance";
        py::dict rest;
        std::vector<Param> params;
        for (const char* n : {"wave_id", "agent_id", "role", "task", "status", "contract"}) params.push_back({n, {}, true});
        for (const char* n : {"parent_agent_id", "release_id", "metadata"}) params.push_back({n, py::none(), true});
        auto v = vt::bind::parse_args(fname, args, kwargs, params, true, &rest);
        fg::WriteScope scope = forwarded_scope(fname, rest, {"name", "description", "status", "metadata"});
        fg::AgentOutput o;
        // The contract is converted first, so of several bad arguments it is the one reported. The
        // indexes follow the parameter list: 0 wave_id, 1 agent_id, 2 role, 3 task, 4 status, 5
        // contract, then the optional three.
        o.contract = record_map(v[5], "contract");
        o.wave_id = vt::bind::str_text(v[0]);
        o.role = vt::bind::utf8_text(v[2], "role");
        o.task = cut_text(v[3], "task");
        o.agent_id = cut_text(v[1], "agent_id");
        o.status = vt::taskloom::pyb::to_json_lenient(v[4]);
        o.parent_agent_id = field(v[6]);
        o.release_id = field(v[7]);
        o.metadata = metadata_json(v[8]);
        // The identity is looked up now, while the GIL is held and before anything is written; a
        // role the Python side rejects fails the call with no trace in the graph.
        auto resolver = resolver_of({{o.role, role_identity(v[2])}});
        return refs_to_py(run([&] { return s.c().record_agent_output_provenance(o, resolver, scope); }));
      },
      "record_agent_output_provenance(*, wave_id, agent_id, role, task, status, contract, parent_agent_id=None, "
      "release_id=None, metadata=None, **scope) -> dict[str, str]: 'agent_run_ref' and 'artifact_ref'.");
  cls.def(
      "record_agent_handoff_provenance",
      [](Service& s, py::args args, py::kwargs kwargs) {
        const std::string fname = "FactGraphService.record_agent_handoff_provenance";
        py::dict rest;
        std::vector<Param> params;
        for (const char* n : {"wave_id", "handoff_id", "source_agent_ref", "source_role", "target_agent_ref",
                              "target_role", "task", "handoff_contract"})
          params.push_back({n, {}, true});
        for (const char* n : {"source_artifact_ref", "target_artifact_ref", "release_id", "metadata"})
          params.push_back({n, py::none(), true});
        auto v = vt::bind::parse_args(fname, args, kwargs, params, true, &rest);
        fg::WriteScope scope = forwarded_scope(fname, rest, {"name", "description", "status", "metadata"});
        fg::AgentHandoff h;
        h.handoff_contract = record_map(v[7], "handoff_contract");
        h.wave_id = vt::bind::str_text(v[0]);
        h.handoff_id = vt::bind::str_text(v[1]);
        h.source_agent_ref = vt::bind::str_text(v[2]);
        h.source_role = vt::bind::utf8_text(v[3], "source_role");
        h.target_agent_ref = vt::bind::str_text(v[4]);
        h.target_role = vt::bind::utf8_text(v[5], "target_role");
        h.task = cut_text(v[6], "task");
        h.source_artifact_ref = field(v[8]);
        h.target_artifact_ref = field(v[9]);
        h.release_id = field(v[10]);
        h.metadata = metadata_json(v[11]);
        // Both roles are resolved up front, so a bad target role cannot leave a handoff half
        // recorded under its source.
        auto resolver = resolver_of({{h.source_role, role_identity(v[3])}, {h.target_role, role_identity(v[5])}});
        return refs_to_py(run([&] { return s.c().record_agent_handoff_provenance(h, resolver, scope); }));
      },
      "record_agent_handoff_provenance(*, wave_id, handoff_id, source_agent_ref, source_role, target_agent_ref, "
      "target_role, task, handoff_contract, source_artifact_ref=None, target_artifact_ref=None, release_id=None, "
      "metadata=None, **scope) -> dict[str, str]: 'handoff_ref' and 'artifact_ref'.");
  cls.def(
      "record_swarm_run_provenance",
      [](Service& s, py::args args, py::kwargs kwargs) {
        const std::string fname = "FactGraphService.record_swarm_run_provenance";
        py::dict rest;
        std::vector<Param> params;
        for (const char* n : {"run_id", "objective", "status", "mode", "tasks", "artifacts"})
          params.push_back({n, {}, true});
        for (const char* n : {"votes", "merged_output", "verification", "metadata"})
          params.push_back({n, py::none(), true});
        auto v = vt::bind::parse_args(fname, args, kwargs, params, true, &rest);
        fg::WriteScope scope = forwarded_scope(fname, rest, {"name", "description", "status", "metadata"});
        fg::SwarmRun r;
        r.run_id = vt::bind::str_text(v[0]);
        r.objective = cut_text(v[1], "objective");
        r.status = vt::taskloom::pyb::to_json_lenient(v[2]);
        r.mode = vt::taskloom::pyb::to_json_lenient(v[3]);
        // Both lengths are tested before either list is read. A generator is refused here, as is
        // None, which record_maps on its own would take for an empty list.
        length_of(v[4], "tasks");
        length_of(v[5], "artifacts");
        r.tasks = record_maps(v[4], "tasks");
        r.artifacts = record_maps(v[5], "artifacts");
        // votes is optional, so it skips the length test: None or any falsy value leaves the list
        // empty, and a generator is accepted.
        if (truth(v[6])) r.votes = record_maps(v[6], "votes");
        r.merged_output = record_map(v[7], "merged_output");
        r.verification = record_map(v[8], "verification");
        r.metadata = metadata_json(v[9]);
        return refs_to_py(run([&] { return s.c().record_swarm_run_provenance(r, scope); }));
      },
      "record_swarm_run_provenance(*, run_id, objective, status, mode, tasks, artifacts, votes=None, "
      "merged_output=None, verification=None, metadata=None, **scope) -> dict[str, str]: 'swarm_run_ref', "
      "'merge_ref' and 'verification_ref'.");

  // ---- process-wide instance ----
  cache().lock = py::module_::import("threading").attr("RLock")();
  m.attr("_service_singleton") = py::none();
  m.def(
      "get_fact_graph_service",
      [m](py::args args, py::kwargs kwargs) {
        // Parsed here: pybind11's own argument error would print the configuration.
        py::object config = vt::bind::parse_args("get_fact_graph_service", args, kwargs, {{"config"}})[0];
        py::object lock = cache().lock;
        lock.attr("acquire")();
        try {
          // Once a service is cached, the configuration of later callers is not looked at. If
          // building fails, nothing is stored, so the next call tries again with its own
          // configuration.
          if (!cache().service) {
            cache().service = make_service(config, py::none(), py::none(), true);
            publish(m);
          }
          // Copied while the lock is held, so another thread that closes the service just
          // afterwards cannot empty the pointer this caller is about to receive.
          auto out = cache().service;
          lock.attr("release")();
          return out;
        } catch (...) {
          // Without this release, one failed build would leave the lock held by this thread and
          // block the getter for the others.
          lock.attr("release")();
          throw;
        }
      },
      "get_fact_graph_service(config)\n--\n\nThe process-wide FactGraphService, built from the first caller's configuration. It never stamps a write "
      "with that configuration's tenant: a write that names no tenant is a global fact.");
  m.def(
      "close_fact_graph_service",
      [m]() {
        py::object lock = cache().lock;
        lock.attr("acquire")();
        // The service leaves the cache before it is closed, so even if its close fails the next
        // getter call builds a fresh one and does not return a closed service.
        std::shared_ptr<Service> service = std::move(cache().service);
        cache().service.reset();
        try {
          // Done before the close call, so provider code that looks at the attribute while closing
          // already sees None.
          publish(m);
          // The call goes through the Python attribute, so a close set on the instance from Python
          // is the one that runs. Callers who still hold the service keep a valid object; just its
          // provider has been asked to release its resources.
          if (service) py::cast(service).attr("close")();
        } catch (...) {
          lock.attr("release")();
          throw;
        }
        lock.attr("release")();
      },
      "Closes the process-wide service, if any, and empties the cache.");
}
