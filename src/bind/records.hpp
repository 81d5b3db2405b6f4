// Records: C++ structs bound with py::class_ that behave as the host expects
// of a dataclass: repr, ==, hash (frozen), read-only or writable fields,
// as_dict, copy.replace, __match_args__, and copy/deepcopy/pickle through the
// constructor (core._records.rebuild) unless the record holds a key.
//
//   py::class_<Scope> cls(m, "ProjectScope");
//   cls.def(py::init(...), py::kw_only(), py::arg("project_id"), py::arg("repo_id") = py::none());
//   vt::bind::def_record(cls, {.frozen = true},
//                        vt::bind::field("project_id", &Scope::project_id),
//                        vt::bind::field("repo_id", &Scope::repo_id));
//
// __replace__ builds a new instance through the class's own constructor with
// every field as a keyword (what dataclasses.replace does), so constructor
// checks run on the copy too: the constructor must take each field by name.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace vt::bind {

template <class T, class M>
struct Field {
  const char* name;
  M T::*member;
  const char* type = nullptr;  // what stubs and help() show ("str | None"); null: pybind11's own
};

// `type`: for a py::object member, the kind of value it holds.
template <class T, class M>
constexpr Field<T, M> field(const char* name, M T::*member, const char* type = nullptr) {
  return {name, member, type};
}

namespace detail {
// "name(self) -> type": the getter's typed line (empty without a type).
inline std::string field_doc(const char* name, const char* type) {
  return type ? std::string(name) + "(self) -> " + type : std::string();
}
inline const char* doc_or_null(const std::string& doc) { return doc.empty() ? nullptr : doc.c_str(); }
}  // namespace detail

struct RecordOptions {
  bool frozen = true;
  // Names of the JSON-ready dict method (as_dict, to_dict, or both).
  std::vector<std::string> dict_methods{"as_dict"};
  // Extra names for __replace__ that a module wants as methods.
  std::vector<std::string> replace_methods{};
  // A record that carries key material refuses copy.copy, copy.deepcopy and
  // pickle. Fields named private_key, secret_key, root_key, secret or password make a
  // record one without being told.
  bool holds_key = false;
};

namespace detail {
// Adds everything that works on the Python side of the fields.
void finish_record(pybind11::handle cls, const std::vector<std::string>& fields,
                   const RecordOptions& opts);
}  // namespace detail

template <class T, class... ClassExtra, class... Ms>
pybind11::class_<T, ClassExtra...>& def_record(pybind11::class_<T, ClassExtra...>& cls,
                                               const RecordOptions& opts,
                                               Field<T, Ms>... fields) {
  if (opts.frozen)
    (cls.def_readonly(fields.name, fields.member, detail::doc_or_null(detail::field_doc(fields.name, fields.type))), ...);
  else
    (cls.def_readwrite(fields.name, fields.member, detail::doc_or_null(detail::field_doc(fields.name, fields.type))),
     ...);
  detail::finish_record(cls, {fields.name...}, opts);
  return cls;
}

// copy.replace for any record: new instance, fields as obj's but for changes.
// For a module-level function such as `replace(obj, **changes)`.
pybind11::object replace_record(pybind11::handle obj, const pybind11::kwargs& changes);

// The JSON-ready form of a field value: enums by value, records through
// their own as_dict/to_dict, tuples and lists as lists, dicts item by item;
// anything else as it is.
pybind11::object json_ready(pybind11::handle value);

}  // namespace vt::bind
