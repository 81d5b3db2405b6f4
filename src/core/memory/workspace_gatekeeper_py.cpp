// core.memory.workspace_gatekeeper: project memory's authorisation in front
// of the graph and vector planes. Items and metadata are the host's own
// maps; scope merging and matching are core.tenancy_scope's.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>

#include "bind/annotated.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "core/memory/workspace_gatekeeper.hpp"
#include "core/memory/workspace_recall_py.hpp"

namespace py = pybind11;
namespace mem = vt::memory;
using mem::OptText;

namespace {

// The Python objects the checks below call on: two functions of core.tenancy_scope and the Mapping
// ABC. One Lazy covers them all, so the per-item loop in filter_results reaches them through
// tenancy() and spells out no imports of its own.
struct Tenancy {
  py::object merge_scoped_metadata, item_matches_scope, mapping;
};

const Tenancy& tenancy() {
  static vt::bind::Lazy<Tenancy> t;
  return t.get([] {
    py::module_ ts = py::module_::import("core.tenancy_scope");
    return Tenancy{ts.attr("merge_scoped_metadata"), ts.attr("item_matches_scope"),
                   py::module_::import("collections.abc").attr("Mapping")};
  });
}

// A dict or a dict subclass is settled by the cheap type check; only other objects pay for the
// isinstance call against the ABC.
bool is_mapping(py::handle obj) { return PyDict_Check(obj.ptr()) || py::isinstance(obj, tenancy().mapping); }

// An item's tenant tag: "org_id" of its metadata map (of the item itself
// without one) as text; nullopt when absent or empty. A non-map item fails
// with the host's own attribute error, as a key lookup on it would.
std::optional<std::string> tenant_tag(py::handle item) {
  py::object nested = item.attr("get")("metadata");
  // The borrow takes a reference of its own, so both branches yield an owning py::object and the
  // caller's handle stays untouched.
  py::object tag = (is_mapping(nested) ? nested : py::reinterpret_borrow<py::object>(item)).attr("get")("org_id");
  if (tag.is_none()) return std::nullopt;
  std::string text = py::str(tag).cast<std::string>();
  // Only an empty str counts as untagged. Other values compare by their text: a tag of 7 becomes
  // "7" and belongs to org "7", and a tag of 0 is still a tag, "0".
  if (text.empty() && PyUnicode_Check(tag.ptr())) return std::nullopt;
  return text;
}

using Guard = mem::WorkspaceGatekeeper;
using GuardPtr = std::shared_ptr<Guard>;

}  // namespace

PYBIND11_MODULE(workspace_gatekeeper, m) {
  vt::bind::install_common(m);
  py::module_::import("core.tenancy_scope");
  // pybind11 converts a C++ type only once it is registered, so the modules whose types appear in
  // the signatures below are loaded before the class is bound.
  py::module_ recall = py::module_::import("core.memory.workspace_recall");
  m.doc() = "Project-scope guard: trusted authorisation, scope stamping and result filtering for the graph and "
            "vector planes, with tenants kept apart.";
  // The same class object is re-exported, so an except clause naming it through either module
  // catches the same errors.
  m.attr("MemoryAuthorizationError") = recall.attr("MemoryAuthorizationError");

  py::class_<Guard, GuardPtr>(
      m, "WorkspaceGatekeeper",
      "Tests a claimed project against the trusted Authorization before any graph or vector call; refusals "
      "count in metrics.denied (and, with an audit log, land as \"deny\" rows in the caller's chain).")
      .def(py::init([](const mem::Authorization& auth, std::shared_ptr<mem::MemoryMetrics> metrics, py::object audit) {
             // None for metrics arrives as a null pointer, which makes the guard count into its
             // own MemoryMetrics.
             return std::make_shared<Guard>(auth, std::move(metrics),
                                            mem::pyb::audit_hook(std::move(audit), "workspace_gatekeeper"));
           }),
           py::arg("auth"), py::kw_only(), py::arg("metrics") = py::none(), py::arg("audit") = py::none())
      .def_property_readonly("metrics", &Guard::metrics)
      .def_property_readonly("_auth", &Guard::auth)
      .def_property_readonly("_metrics", &Guard::metrics)
      .def(
          "authorize_scope",
          [](Guard& g, const std::string& org_id, const OptText& project_id, const OptText& repo_id,
             const OptText& bounded_context, const OptText& environment) {
            // The operation name is left at its default here; the other two methods pass their
            // own, so a denial tells which call was refused.
            return g.authorize_scope(org_id, project_id, repo_id, bounded_context, environment);
          },
          py::arg("org_id"), py::arg("project_id"), py::kw_only(), py::arg("repo_id") = py::none(),
          py::arg("bounded_context") = py::none(), py::arg("environment") = py::none(),
          "The canonical ProjectScope of an authorised access; MemoryAuthorizationError otherwise.")
      .def(
          "stamp_write",
          [](Guard& g, vt::bind::As<"Optional[dict[str, Any]]"> metadata, const std::string& org_id, const OptText& project_id,
             const OptText& repo_id, const OptText& bounded_context, const OptText& environment) {
            // Must come first, as a refusal throws before any metadata is merged. The returned
            // scope is not needed.
            g.authorize_scope(org_id, project_id, repo_id, bounded_context, environment, "stamp_write");
            py::object out = tenancy().merge_scoped_metadata(metadata, py::arg("project_id") = project_id,
                                                             py::arg("repo_id") = repo_id,
                                                             py::arg("bounded_context") = bounded_context,
                                                             py::arg("environment") = environment);
            // The tag has to be read before org_id is written below, or the comparison would only
            // see our own value. For org "acme" a tag of "beta" is refused, while "acme" or no tag
            // passes.
            auto tag = tenant_tag(out);
            if (tag && *tag != org_id) g.refuse_foreign_tag(org_id, project_id);
            out["org_id"] = org_id;
            // Readers take a nested "metadata" map as the item's tags: the
            // tenant goes there too (into a copy; the caller's map stays).
            py::object nested = out.attr("get")("metadata");
            if (is_mapping(nested)) {
              // Calling Python's dict makes a real copy. The C++ py::dict constructor would only
              // take another reference to an existing dict, and the write below would then change
              // the caller's map.
              py::dict inner = py::module_::import("builtins").attr("dict")(nested);
              inner["org_id"] = org_id;
              out["metadata"] = inner;
            }
            return out;
          },
          py::arg("metadata"), py::arg("org_id"), py::arg("project_id"), py::kw_only(), py::arg("repo_id") = py::none(),
          py::arg("bounded_context") = py::none(), py::arg("environment") = py::none(),
          "A new metadata map carrying the authorised scope keys and org_id; a foreign org_id tag is refused.")
      .def(
          "filter_results",
          [](Guard& g, vt::bind::As<"Iterable[Any]"> items, const std::string& org_id, const OptText& project_id,
             const OptText& repo_id, const OptText& bounded_context, const OptText& environment) {
            // A refusal throws before the iterable is touched, so a generator passed in is not
            // advanced.
            auto scope = g.authorize_scope(org_id, project_id, repo_id, bounded_context, environment, "filter_results");
            // Converted once, outside the loop, because every match takes the same scope.
            py::object scope_obj = py::cast(scope);
            py::list kept;
            long long seen = 0, foreign = 0;
            for (py::handle item : items) {
              ++seen;
              // The tenant is tested before the scope, so foreign items are counted apart. An item
              // of this tenant that is merely out of scope is left out without being counted as
              // foreign.
              if (!Guard::tag_allowed(tenant_tag(item), org_id)) {
                ++foreign;
                continue;
              }
              if (tenancy().item_matches_scope(item, scope_obj).cast<bool>()) kept.append(item);
            }
            // The last argument is how many items came in, not how many were kept: of 5 items with
            // 2 foreign and 1 out of scope, 2 are kept and the report gets 2 and 5.
            g.report_foreign_items(org_id, project_id, foreign, seen);
            return kept;
          },
          py::arg("items"), py::arg("org_id"), py::arg("project_id"), py::kw_only(), py::arg("repo_id") = py::none(),
          py::arg("bounded_context") = py::none(), py::arg("environment") = py::none(),
          "The items in the authorised scope, in order; items tagged with another tenant are dropped.");
}
