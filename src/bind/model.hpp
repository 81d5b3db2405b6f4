// Validated models on the Python side: every vt::model::Schema becomes a
// class that behaves as a host expects of a pydantic model.
//
//   Cls(**fields), Cls.model_validate(mapping)     validate (ValidationError)
//   obj.model_copy(update={...}, deep=False)       a copy; updates validated
//   obj.model_dump(mode="python"|"json", exclude_none=False)
//   obj.field / obj.field = value                   assignment is validated too
//   ==, repr (secrets masked), unhashable, copy/deepcopy/pickle
//
// Classes derive from BaseModel and fields live in the instance __dict__.
// Validation itself is vt::model's; this layer converts values: nested
// sections become instances of their own classes (an instance handed in is
// kept as it is), paths pathlib.Path, secret text SecretStr, enum fields the
// members of the enum class given for them. Unknown keys are dropped unless
// the schema forbids them.
//
// BaseModel, SecretStr and ValidationError (a ValueError) exist once per
// process, made by their owner module (core.model_base) with create_base.
// Others declare classes with define() in their own module:
//
//   auto rag = vt::bind::model::define(m, vt::config::rag_schema(), {.doc = "Retrieval settings."});
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "vt/json.hpp"
#include "vt/model.hpp"

namespace vt::bind::model {

// The owner module's init: makes BaseModel, SecretStr and ValidationError in
// m and makes vt::model::ValidationError raise the latter.
void create_base(pybind11::module_& m);

struct ClassOptions {
  const char* doc = nullptr;
  // Enum fields whose values are members of a Python enum class (by value).
  std::vector<std::pair<std::string, pybind11::object>> enums{};
};

// Makes the class of `schema` in m and returns it; one class per schema and
// process (TypeError if it has one). Nested sections that have no class yet
// get one in m too (with default options), so define the sections that need
// options first.
pybind11::object define(pybind11::module_& m, const vt::model::Schema& schema, const ClassOptions& opts = {});

// The class made for `schema`, by whichever module made it; TypeError if none.
pybind11::object class_of(const vt::model::Schema& schema);

// A new instance from an already validated value (vt::model::validate).
pybind11::object instance(const vt::model::Schema& schema, const vt::json::Value& validated);

// An instance's field values as JSON: secrets in clear, paths as text, enum
// members by value, sections as objects.
vt::json::Value values_of(pybind11::handle instance);

// The process's classes.
pybind11::object base_model();
pybind11::object secret_str();
pybind11::object validation_error();

}  // namespace vt::bind::model
