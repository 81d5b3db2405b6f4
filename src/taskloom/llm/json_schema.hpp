// The small part of JSON Schema that structured output needs: checking a
// reply against a schema, and building a value that fits one. Covers what
// schema libraries emit for records: type, properties, required, items,
// enum, const, anyOf/oneOf/allOf, additionalProperties false, default, and
// local references ("#/$defs/Name", "#/definitions/Name").
#pragma once

#include <string>
#include <vector>

#include "vt/json.hpp"

namespace vt::taskloom {

// What does not fit, one line per problem ("answer: expected string"); empty
// when the value fits. References resolve against `schema` itself.
std::vector<std::string> schema_errors(const vt::json::Value& value, const vt::json::Value& schema);

// A value that fits `schema`: each field's default where it has one, else the
// first enum value; strings without either get `text` for the first string
// field met and "" after it; numbers 0, booleans false, lists empty, nullable
// fields null, nested records filled the same way.
vt::json::Value schema_example(const vt::json::Value& schema, const std::string& text);

// The schema's "title", else "output": the function name a model is asked to
// call under function calling.
std::string schema_name(const vt::json::Value& schema);

}  // namespace vt::taskloom
