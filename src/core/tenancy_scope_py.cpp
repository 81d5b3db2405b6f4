// core.tenancy_scope: scope and tenancy vocabulary over the host's own
// mappings. Metadata values are the caller's objects, passed through as they
// are; only keys, scope texts and digests are computed in C++.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bind/convert.hpp"
#include "bind/enums.hpp"
#include "bind/exceptions.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/tenancy_scope.hpp"
#include "vt/clock.hpp"

namespace py = pybind11;
namespace tn = vt::tenancy;
using tn::ProjectScope;

namespace {

// Scope fields are carried and compared, never encoded: any str goes, as in Python.
using OptStr = std::optional<vt::bind::Text>;

using vt::bind::is_mapping;

// Entries of a mapping of any kind, in its order; none for None or empty.
py::iterable items_of(py::handle mapping) {
  // None reads as an empty mapping, so callers can hand optional arguments straight through.
  if (mapping.is_none()) return py::list();
  // Subclasses of dict take this branch too. Because items is looked up as an attribute, a
  // subclass that overrides it is still asked for its own entries.
  if (PyDict_Check(mapping.ptr())) return py::reinterpret_borrow<py::dict>(mapping).attr("items")();
  return mapping.attr("items")();
}

// Copies the entries into out in the mapping's order. A key already in out gets the new value but
// keeps its place. Keys and values are shared, not copied, so a nested dict stays the caller's own
// object.
void update_from(py::dict& out, py::handle mapping) {
  for (py::handle kv : items_of(mapping)) {
    auto pair = py::reinterpret_borrow<py::tuple>(kv);
    out[pair[0]] = pair[1];
  }
}

// Overwrites whatever out holds under the scope's keys, so where this is called relative to
// update_from decides which side wins.
void write_scope(py::dict& out, const ProjectScope& scope) {
  // The length is passed along with the pointer, so the key text needs no terminating null.
  for (const auto& [key, value] : scope.to_metadata()) out[py::str(key.data(), key.size())] = value;
}

py::dict scope_metadata(const ProjectScope& scope) {
  py::dict out;
  write_scope(out, scope);
  return out;
}

// Builds a new dict and leaves filter_dict unchanged. The filter is copied first and the scope
// written second, so a filter cannot replace a field the scope sets. With the steps swapped, a
// caller's own value under a scope key would win and could point the read at another project.
py::dict apply_to_filter(const ProjectScope& scope, py::handle filter_dict) {
  py::dict out;
  update_from(out, filter_dict);
  write_scope(out, scope);
  return out;
}

// The text a vocabulary member or free value is written as.
py::str text_form(py::handle value) { return py::str(value); }

// Later writes win: scope fields first, then the typed keys, then extra. For example, entity_id=7
// with extra={"entity_id": 8} gives 8.
py::dict build_project_metadata(const OptStr& project_id, const OptStr& repo_id, const OptStr& bounded_context,
                                const OptStr& environment, py::handle entity_type, py::handle entity_id,
                                py::handle document_type, py::handle extra) {
  py::dict out = scope_metadata(ProjectScope{project_id, repo_id, bounded_context, environment});
  // Typed keys are tested for None only: empty text is written.
  if (!entity_type.is_none()) out["entity_type"] = text_form(entity_type);
  // The id is stored as the object it is, so an int 42 stays an int, while the two type keys are
  // turned into text.
  if (!entity_id.is_none()) out["entity_id"] = entity_id;
  if (!document_type.is_none()) out["document_type"] = text_form(document_type);
  // Last on purpose of the order above: extra may replace scope fields as well as typed keys.
  update_from(out, extra);
  return out;
}

// The merge is shallow: a nested mapping in updates replaces the one in base whole. Base {"a":
// {"x": 1}} with updates {"a": {"y": 2}} gives {"a": {"y": 2}}. Either argument may be None.
py::dict merge_metadata(py::handle base, py::handle updates) {
  py::dict out;
  update_from(out, base);
  update_from(out, updates);
  return out;
}

// The metadata of an item: its nested "metadata" mapping, else the item read flat.
py::object metadata_of(py::handle item) {
  // The item must offer get(). A missing key, or a value that is not a mapping, leads to the item
  // being read flat.
  py::object nested = item.attr("get")("metadata");
  // Borrowing adds a reference, so the returned object keeps itself alive in both cases.
  return is_mapping(nested) ? nested : py::reinterpret_borrow<py::object>(item);
}

// Unlike the JSON form, this has no type check on the item: once the scope has a field set, an
// item without get() raises, while an empty scope matches anything before the item is touched.
bool item_matches_scope(py::handle item, const ProjectScope& scope) {
  auto expected = scope.to_metadata();
  if (expected.empty()) return true;
  py::object metadata = metadata_of(item);
  for (const auto& [key, value] : expected) {
    // For a dict, an absent key gives None here, which equals no text, so a missing field counts
    // as a mismatch.
    py::object actual = metadata.attr("get")(py::str(key.data(), key.size()));
    // This is Python's own ==, not a comparison of text forms: a stored int 42 does not match
    // scope text "42", although tenant tags do compare that way.
    if (!actual.equal(vt::bind::text_out(value))) return false;
  }
  return true;
}

// Works on a new dict holding the caller's metadata first, then adds the time and the digest only
// where their keys are absent. Stamping the result again therefore keeps the first write time and
// digest, even if the text has changed.
py::dict stamp_ingest_metadata(py::handle metadata, py::handle text, py::handle timestamp) {
  py::dict out;
  update_from(out, metadata);
  // int() truncates toward zero and refuses NaN and infinities as Python does;
  // it runs on every call, also when created_at is already there.
  py::object seconds = timestamp.is_none() ? py::int_(static_cast<long long>(vt::clock::now_epoch()))
                                           : py::reinterpret_steal<py::object>(PyNumber_Long(timestamp.ptr()));
  // PyNumber_Long returns null with a Python error set; throwing here passes that error to the
  // caller. A timestamp of 12.9 gives 12, and the string "12" is accepted as 12.
  if (!seconds) throw py::error_already_set();
  const py::str created_at(tn::kIngestedAtKey.data(), tn::kIngestedAtKey.size());
  // Presence is what counts: a key that holds None is left as it is.
  if (!out.contains(created_at)) out[created_at] = seconds;
  const py::str content_sha(tn::kContentShaKey.data(), tn::kContentShaKey.size());
  // When a digest is already there, text is not looked at, so a value of the wrong type raises
  // only if a digest has to be computed.
  if (!text.is_none() && !out.contains(content_sha)) {
    // Only a str is text: bytes would hash as given, anything else would fail to cast.
    if (!PyUnicode_Check(text.ptr()))
      throw py::type_error("text must be str, not '" + py::str(text.get_type().attr("__name__")).cast<std::string>() +
                           "'");
    // The cast yields the text's UTF-8 bytes, and the digest is computed over those.
    out[content_sha] = tn::content_sha(text.cast<std::string>());
  }
  return out;
}

// Python counterpart of item_tenant. None stands for a global item; any other tag comes back as
// str, so tag 42 gives "42".
py::object fact_tenant(py::handle item) {
  // A non-mapping gives the same None as a global item, so a caller that must tell them apart has
  // to test is_mapping first, as partition_by_tenant does.
  if (!is_mapping(item)) return py::none();
  py::object tag = metadata_of(item).attr("get")(py::str(tn::kOrgIdKey.data(), tn::kOrgIdKey.size()));
  if (tag.is_none()) return py::none();
  // Only an empty str counts as no tag. Other falsy values are real tags: 0 becomes "0" and False
  // becomes "False".
  if (PyUnicode_Check(tag.ptr()) && PyUnicode_GetLength(tag.ptr()) == 0) return py::none();
  return py::str(tag);
}

// Goes through items once, so a generator will do. Order is kept, and the allowed list holds the
// same objects, not copies.
py::tuple partition_by_tenant(py::handle items, py::handle org_id, bool include_global) {
  std::optional<py::str> requested;
  // Left unset for None and "", both meaning that no tenant is requested. Other values are turned
  // into text as tags are, so org_id 42 matches both tag 42 and tag "42".
  if (!org_id.is_none() && !(PyUnicode_Check(org_id.ptr()) && PyUnicode_GetLength(org_id.ptr()) == 0))
    requested = py::str(org_id);
  py::list allowed;
  long long rejected = 0;
  if (!items.is_none()) {
    for (py::handle item : items) {
      if (!is_mapping(item)) {
        ++rejected;  // malformed: never allowed
        continue;
      }
      py::object tag = fact_tenant(item);
      // Take tags "a", "b" and none with org_id "a": include_global false allows one and rejects
      // two, include_global true allows two and rejects one. Without a requested tenant only the
      // untagged item is allowed, whatever include_global says.
      bool ok = tag.is_none() ? (!requested || include_global) : (requested && tag.equal(*requested));
      if (ok)
        allowed.append(item);
      else
        ++rejected;
    }
  }
  // The second element is the number of refused items, not the items themselves.
  return py::make_tuple(allowed, rejected);
}

}  // namespace

PYBIND11_MODULE(tenancy_scope, m) {
  vt::bind::install_common(m);
  m.doc() = "Project-scope and tenancy vocabulary shared by every store.";

  // A tuple made by size starts with empty slots, so the loop must fill each one before the tuple
  // is handed to Python.
  py::tuple keys(tn::kScopeMetadataKeys.size());
  for (std::size_t i = 0; i < tn::kScopeMetadataKeys.size(); ++i)
    keys[i] = py::str(tn::kScopeMetadataKeys[i].data(), tn::kScopeMetadataKeys[i].size());
  m.attr("SCOPE_METADATA_KEYS") = keys;
  m.attr("INGESTED_AT_KEY") = py::str(tn::kIngestedAtKey.data(), tn::kIngestedAtKey.size());
  m.attr("CONTENT_SHA_KEY") = py::str(tn::kContentShaKey.data(), tn::kContentShaKey.size());

  vt::bind::StrEnum<tn::ProjectGraphEntityType>::create(m);
  vt::bind::StrEnum<tn::ProjectGraphPredicate>::create(m);
  vt::bind::StrEnum<tn::ProjectVectorDocumentType>::create(m);
  vt::bind::StrEnum<tn::ProjectReferenceKind>::create(m);

  py::class_<ProjectScope> scope(m, "ProjectScope", "Where an item belongs: project, repository, bounded context, environment.");
  scope.def(py::init([](OptStr project_id, OptStr repo_id, OptStr bounded_context, OptStr environment) {
              // The braces fill the members by position, and the four arguments share one type, so
              // a swapped pair would still compile. The same holds for the other places that build
              // a ProjectScope.
              return ProjectScope{std::move(project_id), std::move(repo_id), std::move(bounded_context),
                                  std::move(environment)};
            }),
            py::arg("project_id") = py::none(), py::arg("repo_id") = py::none(),
            py::arg("bounded_context") = py::none(), py::arg("environment") = py::none());
  vt::bind::def_record(scope, {.frozen = true}, vt::bind::field("project_id", &ProjectScope::project_id),
                       vt::bind::field("repo_id", &ProjectScope::repo_id),
                       vt::bind::field("bounded_context", &ProjectScope::bounded_context),
                       vt::bind::field("environment", &ProjectScope::environment));
  scope.def("to_metadata", &scope_metadata, "to_metadata(self) -> dict[str, str]: the set fields, in key order.");
  scope.def("apply_to_filter", &apply_to_filter, py::arg("filter_dict") = py::none(),
            "apply_to_filter(self, filter_dict: Mapping[str, Any] | None = None) -> dict[str, Any]: "
            "the filter with the scope's fields written over it.");

  m.def(
      "build_project_scope",
      [](OptStr project_id, OptStr repo_id, OptStr bounded_context, OptStr environment) {
        return ProjectScope{std::move(project_id), std::move(repo_id), std::move(bounded_context),
                            std::move(environment)};
      },
      py::kw_only(), py::arg("project_id") = py::none(), py::arg("repo_id") = py::none(),
      py::arg("bounded_context") = py::none(), py::arg("environment") = py::none(),
      "The scope of the given fields.");
  m.def(
      "scope_filter",
      [](py::handle filter_dict, OptStr project_id, OptStr repo_id, OptStr bounded_context, OptStr environment) {
        // Shares apply_to_filter with the ProjectScope method, so both give the same filter for
        // the same fields.
        return apply_to_filter(ProjectScope{project_id, repo_id, bounded_context, environment}, filter_dict);
      },
      py::arg("filter_dict"), py::kw_only(), py::arg("project_id") = py::none(), py::arg("repo_id") = py::none(),
      py::arg("bounded_context") = py::none(), py::arg("environment") = py::none(),
      "scope_filter(filter_dict: Mapping[str, Any] | None, *, project_id=None, repo_id=None, bounded_context=None, "
      "environment=None) -> dict[str, Any]: the read filter of the scope those fields make.");
  m.def(
      "entity_ref",
      [](py::handle entity_type, py::handle entity_id) {
        // Both parts are turned into text first, so an id of 7 works as "7"; None is not refused
        // and becomes "None".
        return tn::entity_ref(text_form(entity_type).cast<std::string>(), text_form(entity_id).cast<std::string>());
      },
      py::arg("entity_type"), py::arg("entity_id"),
      "entity_ref(entity_type: str, entity_id: str) -> str: the entity reference \"type:id\".");
  m.def("build_project_metadata", &build_project_metadata, py::kw_only(), py::arg("project_id") = py::none(),
        py::arg("repo_id") = py::none(), py::arg("bounded_context") = py::none(),
        py::arg("environment") = py::none(), py::arg("entity_type") = py::none(),
        py::arg("entity_id") = py::none(), py::arg("document_type") = py::none(), py::arg("extra") = py::none(),
        "build_project_metadata(*, project_id=None, repo_id=None, bounded_context=None, environment=None, "
        "entity_type: str | None = None, entity_id: str | None = None, document_type: str | None = None, "
        "extra: Mapping[str, Any] | None = None) -> dict[str, Any]: new metadata of the scope and typed keys.");
  m.def("merge_metadata", &merge_metadata, py::arg("base"), py::arg("updates"),
        "merge_metadata(base: Mapping[str, Any] | None, updates: Mapping[str, Any] | None) -> dict[str, Any]: "
        "a new mapping, updates written over base.");
  m.def(
      "merge_scoped_metadata",
      [](py::handle metadata, OptStr project_id, OptStr repo_id, OptStr bounded_context, OptStr environment,
         py::handle entity_type, py::handle entity_id, py::handle document_type) {
        // The built metadata are the updates here, so scope and typed keys win over the caller's
        // entries. This is the reverse of build_project_metadata, where extra wins.
        return merge_metadata(metadata, build_project_metadata(project_id, repo_id, bounded_context, environment,
                                                               entity_type, entity_id, document_type, py::none()));
      },
      py::arg("metadata"), py::kw_only(), py::arg("project_id") = py::none(), py::arg("repo_id") = py::none(),
      py::arg("bounded_context") = py::none(), py::arg("environment") = py::none(),
      py::arg("entity_type") = py::none(), py::arg("entity_id") = py::none(), py::arg("document_type") = py::none(),
      "merge_scoped_metadata(metadata: Mapping[str, Any] | None, *, project_id=None, repo_id=None, "
      "bounded_context=None, environment=None, entity_type: str | None = None, entity_id: str | None = None, "
      "document_type: str | None = None) -> dict[str, Any]: the metadata with the scope and typed keys written over.");
  m.def(
      "setdefault_scope_metadata",
      [](py::object metadata, const ProjectScope& scope) {
        // Changes the caller's own dict in place, unlike the merge functions, which build a new
        // one.
        for (const auto& [key, value] : scope.to_metadata()) {
          py::str k(key.data(), key.size());
          // A key that is present stays as it is even when its value is None or empty.
          if (!metadata.contains(k)) metadata[k] = value;
        }
        return metadata;
      },
      py::arg("metadata"), py::arg("scope"),
      "setdefault_scope_metadata(metadata: dict[str, Any], scope) -> dict[str, Any]: "
      "the same metadata, the scope's fields added where absent.");
  m.def("item_matches_scope", &item_matches_scope, py::arg("item"), py::arg("scope"),
        "item_matches_scope(item: Mapping[str, Any], scope) -> bool: whether the item's metadata carry the scope.");
  m.def("stamp_ingest_metadata", &stamp_ingest_metadata, py::arg("metadata"), py::kw_only(),
        py::arg("text") = py::none(), py::arg("timestamp") = py::none(),
        "stamp_ingest_metadata(metadata: Mapping[str, Any] | None, *, text: str | None = None, "
        "timestamp: float | None = None) -> dict[str, Any]: new metadata with the write time and content digest.");

  m.def("fact_tenant", &fact_tenant, py::arg("item"),
        "fact_tenant(item: Mapping[str, Any]) -> Any: the org_id tag of a stored fact.");
  m.def("partition_by_tenant", &partition_by_tenant, py::arg("items"), py::kw_only(), py::arg("org_id"),
        py::arg("include_global"),
        "partition_by_tenant(items: Iterable[Any], *, org_id, include_global) -> tuple[Any, ...]: "
        "the items of the tenant (and global ones when asked), and those refused.");

  // Static because the captureless functions below refer to it and are called long after module
  // initialisation has returned.
  static vt::bind::NamedException violation(
      m, "TenantScopeViolation", PyExc_RuntimeError,
      "A backend returned facts outside the requesting tenant's read scope.");
  violation.def_init(
      [](py::handle self, py::object operation, py::object org_id, py::object rejected, py::object returned) {
        // The attributes keep the objects as they were passed; only the message uses converted
        // forms.
        self.attr("operation") = operation;
        self.attr("org_id") = org_id;
        self.attr("rejected") = rejected;
        self.attr("returned") = returned;
        // The tenant goes in by repr, so the message can tell None from the text 'None'. The
        // counts go through int(), so a value that cannot be converted raises its own error
        // instead.
        std::string message = tn::TenantScopeViolation::message(
            py::str(operation).cast<std::string>(), py::repr(org_id).cast<std::string>(),
            py::int_(rejected).cast<long long>(), py::int_(returned).cast<long long>());
        violation.init_base(self, message);
      },
      py::kw_only(), py::arg("operation"), py::arg("org_id"), py::arg("rejected"), py::arg("returned"));
  // A violation thrown in C++ is rebuilt by calling the Python class, which runs the constructor
  // above. Both routes thus give the same attributes and message format, and the keywords passed
  // here must keep matching that constructor's argument names.
  violation.translate<tn::TenantScopeViolation>([](const tn::TenantScopeViolation& e) {
    // A violation without a tenant shows org_id as None in Python.
    py::object org_id = e.org_id() ? py::object(py::str(*e.org_id())) : py::object(py::none());
    return py::reinterpret_borrow<py::object>(violation.type())(
        py::arg("operation") = e.operation(), py::arg("org_id") = org_id, py::arg("rejected") = e.rejected(),
        py::arg("returned") = e.returned());
  });
}
