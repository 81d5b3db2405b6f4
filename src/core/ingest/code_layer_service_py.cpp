// core.ingest.code_layer_service: layered code context of one project scope
// in the framework's code-scope registry, kept apart per tenant.
#include <pybind11/pybind11.h>

#include <mutex>
#include <optional>

#include "bind/annotated.hpp"
#include "bind/convert.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "vt/digest.hpp"
#include "vt/log.hpp"
#include "vt/pytext.hpp"

namespace py = pybind11;

namespace {

// Names the logger, and is also the import path by which this module finds its own attributes at
// run time.
constexpr const char* kModule = "core.ingest.code_layer_service";

const vt::log::Logger& logger() {
  static const vt::log::Logger l(kModule);
  return l;
}

// One artifact without its text: content_chars carries only the length.
struct Summary {
  py::object repo_slice_id, layer, version, content_chars, file_paths;
};

// The state behind one CodeLayerService. repo_rev is None or stripped, non-empty text, and org_id
// is None when it was given empty, so later code can treat None as the one form of absent.
struct Service {
  py::object scope, repo_rev, registry, org_id;
  // Empty when the scope names neither project nor repository. It is then filled by the first
  // register call and never changed afterwards, so the layers of one service stay under one id.
  std::optional<std::string> slice;
  std::mutex lock;  // guards only the late slice id; no Python runs under it
};

// Importing by name returns the module already loaded. Its lookup table, lock and cache are read
// from there on use, so a value rebound from Python takes effect.
py::module_ module() { return py::module_::import(kModule); }
py::object layer_class() { return py::module_::import("taskloom.agents.code_scope").attr("CodeScopeLayer"); }

// None, an empty string and any other false value count as absent.
bool nonempty(py::handle v) { return !v.is_none() && vt::bind::truthy(v.ptr()); }

std::string text_of(py::handle v) { return vt::bind::str_text(v); }

// Slices of a tenant live under "<org_id>::", so two tenants with the same
// project and repo ids never share, overwrite or clear each other's context.
std::string tenant_prefix(py::handle org) { return nonempty(org) ? text_of(org) + "::" : std::string(); }

// Builds the id from the scope without storing it. For tenant "t1", project "shop", repository
// "api" and revision "v2" it is "t1::shop:api@v2". With only the project the base is
// "shop:_default", with only the repository "_default:api". With neither there is no id, even if a
// revision is set.
std::optional<std::string> derive_slice_id(const Service& s) {
  py::object p = s.scope.attr("project_id"), r = s.scope.attr("repo_id");
  std::string base;
  if (nonempty(p) && nonempty(r)) base = text_of(p) + ":" + text_of(r);
  else if (nonempty(p)) base = text_of(p) + ":_default";
  else if (nonempty(r)) base = "_default:" + text_of(r);
  else return std::nullopt;
  if (nonempty(s.repo_rev)) base += "@" + text_of(s.repo_rev);
  return tenant_prefix(s.org_id) + base;
}

// Returns the slice id, making one if the scope gave none. Without a seed the word "default" is
// hashed, so the first register call decides the id: a skeleton seeds it with its content, the
// other layers do not.
std::string ensure_slice_id(Service& s, py::handle seed) {
  if (s.slice) return *s.slice;
  std::string bytes = "default";
  if (nonempty(seed)) {
    // UTF-8 without the code points it cannot hold (lone surrogates).
    auto enc = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(py::str(seed).ptr(), "utf-8", "ignore"));
    if (!enc) throw py::error_already_set();
    bytes = enc.cast<std::string>();
  }
  // Keeps the first 12 hex digits of the digest. The tenant prefix is put in front here too, so
  // equal content from two tenants still gives two ids.
  const std::string id = tenant_prefix(s.org_id) + "sha:" + vt::digest::sha256_hex(bytes).substr(0, 12);
  std::lock_guard<std::mutex> g(s.lock);
  // Tested again under the lock, because turning the seed into bytes can run Python code and let
  // another thread in. The first id stored wins, and both callers return that one.
  if (!s.slice) s.slice = id;
  return *s.slice;
}

py::object opt_text(const std::optional<std::string>& v) { return v ? py::object(vt::bind::py_text(*v)) : py::none(); }

// Accepts a layer member as it is, or its value as text with case and outer space ignored. The
// text is lowered but the table's keys are not, so a member is found by text only if its value is
// in lower case.
py::object resolve_layer(py::handle value) {
  py::object cls = layer_class();
  if (py::isinstance(value, cls)) return py::reinterpret_borrow<py::object>(value);
  py::dict by_name = module().attr("_LAYER_BY_NAME");
  py::object key = py::str(value).attr("strip")().attr("lower")();
  try {
    // The lookup happens when the accessor is converted to an object by this return, which is
    // inside the try, so a missing key is caught below.
    return by_name[key];
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
    // Sorted so that the message lists the names in a fixed order.
    py::list keys = py::module_::import("builtins").attr("sorted")(by_name);
    std::string msg = "Unknown CodeScopeLayer " + py::repr(value).cast<std::string>() + "; expected one of " +
                      py::str(", ").attr("join")(keys).cast<std::string>();
    // Sets ValueError with the KeyError as its cause; the throw that follows carries this new
    // error to Python.
    py::raise_from(e, PyExc_ValueError, msg.c_str());
    throw py::error_already_set();
  }
}

// Fills the service in a fixed order: derive_slice_id reads scope, repo_rev and org_id, so all
// three must be set before it runs.
std::unique_ptr<Service> make_service(py::object scope, py::object repo_rev, py::object org_id) {
  auto s = std::make_unique<Service>();
  s->scope = scope.is_none() ? py::module_::import("core.tenancy_scope").attr("build_project_scope")() : scope;
  py::object rev = py::none();
  if (!repo_rev.is_none()) {
    py::str t = py::str(repo_rev).attr("strip")();
    // A revision of only spaces stays None, so no bare "@" is added to the slice id.
    if (py::len(t)) rev = t;
  }
  s->repo_rev = rev;
  s->org_id = nonempty(org_id) ? org_id : py::none();
  // Fetched once, so the service uses this registry object for its whole life.
  s->registry = py::module_::import("taskloom.agents.code_scope_registry").attr("get_registry")();
  s->slice = derive_slice_id(*s);
  auto show = [](py::handle v) { return v.is_none() ? std::string("None") : text_of(v); };
  logger().info("CodeLayerService init project_id=%s repo_id=%s rev=%s slice=%s", show(s->scope.attr("project_id")),
                show(s->scope.attr("repo_id")), show(s->repo_rev), s->slice ? *s->slice : std::string("None"));
  return s;
}

py::list snapshot(Service& s) {
  py::list out;
  // Without a slice id nothing has been registered through this service. Returning here also means
  // that taking a snapshot never creates an id.
  if (!s.slice) return out;
  py::object cls = module().attr("ZellCodeScopeArtifactSummary");
  // Copied into a list before the loop, which runs Python code for each artifact.
  py::list arts(s.registry.attr("get_all_artifacts")(*s.slice));
  for (py::handle a : arts)
    out.append(cls(a.attr("repo_slice_id"), a.attr("layer").attr("value"), a.attr("version"),
                   py::len(a.attr("content")), a.attr("file_paths")));
  return out;
}

}  // namespace

PYBIND11_MODULE(code_layer_service, m) {
  vt::bind::install_common(m);
  // Imported for its effect only: if the module is missing, this import fails rather than the
  // first service built.
  py::module_::import("core.tenancy_scope");
  py::object layer_cls = py::module_::import("taskloom.agents.code_scope").attr("CodeScopeLayer");
  py::module_::import("taskloom.agents.code_scope_registry").attr("get_registry");
  m.doc() = "Layered repository context for the framework's code-scope registry.";
  m.attr("logger") = py::module_::import("logging").attr("getLogger")(kModule);
  // Maps each layer's value to its member. resolve_layer reads this table, and its keys are the
  // names listed in that function's error message.
  py::dict by_name;
  for (py::handle member : layer_cls) by_name[member.attr("value")] = member;
  m.attr("_LAYER_BY_NAME") = by_name;
  // Guards the service cache below. It is a Python lock because building a service runs Python
  // code: a thread waiting for it gives up the GIL, so the holder can go on. It is not reentrant,
  // so nothing run while it is held may call back into the functions that take it.
  m.attr("_SERVICE_LOCK") = py::module_::import("threading").attr("Lock")();
  m.attr("_SERVICE_CACHE") = py::dict();

  py::class_<Summary> sum(m, "ZellCodeScopeArtifactSummary", "JSON-friendly snapshot of one registered artifact.");
  sum.def(py::init([](py::object a, py::object b, py::object c, py::object d, py::object e) {
            return Summary{a, b, c, d, e};
          }),
          py::arg("repo_slice_id"), py::arg("layer"), py::arg("version"), py::arg("content_chars"),
          py::arg("file_paths"));
  vt::bind::def_record(sum, {.frozen = true, .dict_methods = {}}, vt::bind::field("repo_slice_id", &Summary::repo_slice_id),
                       vt::bind::field("layer", &Summary::layer), vt::bind::field("version", &Summary::version),
                       vt::bind::field("content_chars", &Summary::content_chars),
                       vt::bind::field("file_paths", &Summary::file_paths));
  sum.def("to_dict", [](const Summary& s) {
    py::dict d;
    d["repo_slice_id"] = s.repo_slice_id;
    d["layer"] = s.layer;
    d["version"] = s.version;
    d["content_chars"] = s.content_chars;
    // A new list, so any iterable of paths becomes something JSON can hold, and changing the
    // result does not touch the summary.
    d["file_paths"] = py::list(s.file_paths);
    return d;
  },
  "The summary as a JSON-ready dict.");

  py::class_<Service> svc(m, "CodeLayerService", "Registers and invalidates the code-context layers of one scope.");
  svc.def(py::init([](py::object scope, vt::bind::As<"Optional[str]"> rev, vt::bind::As<"Optional[str]"> org) {
            return make_service(scope, rev, org);
          }),
          py::kw_only(), py::arg("project_scope") = py::none(), py::arg("repo_rev") = py::none(),
          py::arg("org_id") = py::none())
      .def_property_readonly("project_scope", [](const Service& s) { return s.scope; })
      .def_property_readonly("repo_slice_id", [](const Service& s) { return opt_text(s.slice); })
      .def_property_readonly("org_id", [](const Service& s) { return s.org_id; })
      .def_readonly("_registry", &Service::registry)
      .def_readonly("_scope", &Service::scope)
      .def_readonly("_repo_rev", &Service::repo_rev)
      .def("_derive_slice_id", [](const Service& s) { return opt_text(derive_slice_id(s)); })
      .def("_ensure_slice_id", [](Service& s, py::object seed) { return vt::bind::py_text(ensure_slice_id(s, seed)); },
           py::arg("seed_content") = py::none())
      .def("register_skeleton", [](Service& s, vt::bind::As<"str"> content, vt::bind::As<"Optional[Iterable[str]]"> paths) {
        // The only register call that passes its content as a seed. The seed matters only when the
        // slice has no id yet; later skeletons keep the first id whatever their content.
        const std::string slice = ensure_slice_id(s, content);
        return py::object(s.registry.attr("set_artifact")(slice, layer_class().attr("SKELETON"), content,
                                               py::arg("file_paths") = paths).attr("version"));
      }, py::arg("content"), py::kw_only(), py::arg("file_paths") = py::none(),
      "Registers the repository skeleton layer; returns its new version.")
      .def("register_hot_files", [](Service& s, vt::bind::As<"str"> content, vt::bind::As<"Optional[Iterable[str]]"> paths) {
        const std::string slice = ensure_slice_id(s, py::none());
        return py::object(s.registry.attr("set_artifact")(slice, layer_class().attr("HOT_FILES"), content,
                                               py::arg("file_paths") = paths).attr("version"));
      }, py::arg("content"), py::kw_only(), py::arg("file_paths") = py::none(),
      "Registers the hot-files layer; returns its new version.")
      .def("register_active_file", [](Service& s, vt::bind::As<"str"> path, vt::bind::As<"str"> content) {
        // Checked before the slice id is made, so a refused call leaves the service as it was.
        if (!nonempty(path)) throw py::value_error("register_active_file requires a non-empty path");
        const std::string slice = ensure_slice_id(s, py::none());
        // Puts the path on a first line of its own: path "a/b.py" with content "x = 1" is stored
        // as "# a/b.py", a newline and "x = 1". The path is also passed as a one-element tuple in
        // file_paths.
        py::object body = py::str("# ") + py::str(path) + py::str("\n") + content;
        return py::object(s.registry.attr("set_artifact")(slice, layer_class().attr("ACTIVE_FILE"), body,
                                               py::arg("file_paths") = py::make_tuple(path)).attr("version"));
      }, py::arg("path"), py::arg("content"),
      "Registers the active-file layer for one path; returns its new version.")
      .def("register_kg_subgraph", [](Service& s, vt::bind::As<"str"> content) {
        const std::string slice = ensure_slice_id(s, py::none());
        return py::object(s.registry.attr("set_artifact")(slice, layer_class().attr("KG_SUBGRAPH"), content).attr("version"));
      }, py::arg("content"),
      "Registers the knowledge-graph subgraph layer; returns its new version.")
      .def("invalidate", [](Service& s, vt::bind::As<"Optional[str]"> layer) -> py::object {
        // With no slice id nothing was registered here, so there is nothing to drop. This comes
        // before the layer is resolved, so an unknown name raises ValueError only once an id
        // exists.
        if (!s.slice) return py::bool_(false);
        if (layer.is_none()) {
          // The registry call stands to the left of the "or", so it runs for every layer. The
          // other way round, the loop would stop dropping layers after the first success.
          bool any = false;
          for (py::handle member : layer_class())
            any = vt::bind::truthy(s.registry.attr("invalidate_layer")(*s.slice, member).ptr()) || any;
          return py::bool_(any);
        }
        return s.registry.attr("invalidate_layer")(*s.slice, resolve_layer(layer));
      }, py::arg("layer") = py::none(),
      "Drops one layer (every layer when none is named); True when anything was dropped.")
      .def("invalidate_file", [](Service& s, vt::bind::As<"str"> path) -> py::object {
        // An empty path names no file, so it is answered here without asking the registry.
        if (!s.slice || !nonempty(path)) return py::bool_(false);
        return s.registry.attr("invalidate_file")(*s.slice, path);
      }, py::arg("file_path"),
      "Drops the layers that name the file; True when anything was dropped.")
      .def("clear", [](Service& s) -> py::object {
        // Returns 0 rather than False, since the result is a count.
        if (!s.slice) return py::int_(0);
        return s.registry.attr("clear_repo")(*s.slice);
      },
      "Drops every layer of the scope; returns how many were dropped.")
      .def("snapshot", &snapshot,
           "The registered layers of the scope, as summaries.")
      .def("to_dict", [](Service& s) {
        py::dict d;
        d["project_id"] = s.scope.attr("project_id");
        d["repo_id"] = s.scope.attr("repo_id");
        d["repo_rev"] = s.repo_rev;
        // None until an id exists; building this dict does not create one.
        d["repo_slice_id"] = opt_text(s.slice);
        py::list arts;
        for (py::handle a : snapshot(s)) arts.append(a.attr("to_dict")());
        d["artifacts"] = arts;
        return d;
      },
      "The scope, revision, slice id and registered layers as a JSON-ready dict.");

  m.def("_layer", [](py::object v) { return resolve_layer(v); }, py::arg("value"));
  m.def(
      "get_code_layer_service",
      [](vt::bind::As<"Optional[str]"> project_id, vt::bind::As<"Optional[str]"> repo_id, vt::bind::As<"Optional[str]"> repo_rev, vt::bind::As<"Optional[str]"> bounded_context, vt::bind::As<"Optional[str]"> environment, vt::bind::As<"Optional[str]"> org_id)
          -> vt::bind::As<"core.ingest.code_layer_service.CodeLayerService"> {
        // The scope is built on every call, even when the service is cached, because the key is
        // made from the scope's ids and not from the raw arguments.
        py::object scope = py::module_::import("core.tenancy_scope").attr("build_project_scope")(
            py::arg("project_id") = project_id, py::arg("repo_id") = repo_id,
            py::arg("bounded_context") = bounded_context, py::arg("environment") = environment);
        // An empty org_id or repo_rev becomes None, so "" and None find the same service. The
        // tenant must stay first, since the reset function picks out keys by their first item.
        py::object key = py::make_tuple(nonempty(org_id) ? py::object(org_id) : py::none(), scope.attr("project_id"),
                                        scope.attr("repo_id"), nonempty(repo_rev) ? py::object(repo_rev) : py::none(),
                                        scope.attr("bounded_context"));
        py::module_ mod = module();
        py::object lock = mod.attr("_SERVICE_LOCK");
        py::dict cache = mod.attr("_SERVICE_CACHE");
        lock.attr("acquire")();
        try {
          // Builds a service only when the key is new. If building throws, nothing is stored and
          // the next call tries again.
          if (!cache.contains(key)) cache[key] = py::cast(make_service(scope, repo_rev, org_id));
          // Takes its own reference while the lock is held, so a reset in another thread cannot
          // remove the service before it is returned.
          py::object out = cache[key];
          lock.attr("release")();
          return out;
        } catch (...) {
          // Released on failure as well, or the next caller would wait forever.
          lock.attr("release")();
          throw;
        }
      },
      py::kw_only(), py::arg("project_id") = py::none(), py::arg("repo_id") = py::none(),
      py::arg("repo_rev") = py::none(), py::arg("bounded_context") = py::none(), py::arg("environment") = py::none(),
      py::arg("org_id") = py::none(), "The process-wide service for one tenant's scope and revision.");
  m.def(
      "reset_code_layer_services",
      [](py::object org_id) {
        // Works in two steps: forget the cached services under the lock, then clear the registry
        // after releasing it. Code that still holds a service keeps that object; only later
        // lookups build a new one.
        py::module_ mod = module();
        py::object lock = mod.attr("_SERVICE_LOCK");
        py::dict cache = mod.attr("_SERVICE_CACHE");
        lock.attr("acquire")();
        if (nonempty(org_id)) {
          // The keys are copied into a list because popping while walking the dict itself would
          // raise an error.
          py::list keys(cache.attr("keys")());
          for (py::handle k : keys)
            if (py::object(py::reinterpret_borrow<py::tuple>(k)[0]).equal(org_id)) cache.attr("pop")(k);
        } else {
          cache.attr("clear")();
        }
        lock.attr("release")();
        // The tenant's prefix includes the "::" separator, so the prefix of "t1" is "t1::", which
        // does not begin "t10::shop:api". With no tenant given, the whole registry is reset.
        py::module_ reg = py::module_::import("taskloom.agents.code_scope_registry");
        // One tenant's reset leaves every other tenant's context in place.
        if (nonempty(org_id)) reg.attr("get_registry")().attr("clear_prefix")(tenant_prefix(org_id));
        else reg.attr("reset_registry")();
      },
      py::kw_only(), py::arg("org_id") = py::none(),
      "Forgets the cached services of one tenant (of every tenant when org_id is None).");
}
