// Making the assistant's tools: a C++ function becomes a framework tool
// object (the `tool` decorator's StructuredTool) with its description and
// the argument schema the model sees. The run-configuration parameter is
// injected at call time and left out of that schema.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bind/json.hpp"
#include "vt/json.hpp"

namespace vt::ai::pyb {

namespace py = pybind11;

struct ToolArg {
  const char* name;
  const char* title;
  const char* json_type;  // "string", "integer"; nullptr for "string or null"
  std::optional<vt::json::Value> default_value;  // nullopt: required
};

inline vt::json::Value args_schema(const char* tool_name, const std::string& description,
                                   const std::vector<ToolArg>& args) {
  vt::json::Value props = vt::json::Value::object();
  vt::json::Value required = vt::json::Value::array();
  for (const auto& a : args) {
    vt::json::Value p = {{"title", a.title}};
    if (a.json_type)
      p["type"] = a.json_type;
    else
      p["anyOf"] = vt::json::Value::array({{{"type", "string"}}, {{"type", "null"}}});
    if (a.default_value)
      p["default"] = *a.default_value;
    else
      required.push_back(a.name);
    props[a.name] = std::move(p);
  }
  vt::json::Value schema = {{"title", tool_name}, {"description", description}, {"type", "object"},
                            {"properties", std::move(props)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// `config_param`: the parameter that receives the run configuration, or nullptr.
inline py::object make_tool(py::object func, const char* name, const std::string& description,
                            const std::vector<ToolArg>& args, const char* config_param) {
  py::object structured = py::module_::import("taskloom.schema").attr("StructuredTool");
  return structured.attr("from_function")(
      func, py::arg("name") = name, py::arg("description") = description,
      py::arg("args_schema") = vt::bind::to_py(args_schema(name, description, args)),
      py::arg("config_param") = config_param ? py::object(py::str(config_param)) : py::object(py::none()));
}

// int(value or fallback), as Python converts it: a float truncated, a text
// of digits parsed, True as 1; ValueError or TypeError otherwise.
inline std::int64_t int_or(py::handle value, std::int64_t fallback) {
  int truth = value.is_none() ? 0 : PyObject_IsTrue(value.ptr());
  if (truth < 0) throw py::error_already_set();
  if (!truth) return fallback;
  py::object as_int = py::module_::import("builtins").attr("int")(value);
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  // Beyond 64 bits only the sign matters to the callers, who clamp.
  if (overflow) return overflow > 0 ? INT64_MAX : INT64_MIN;
  return v;
}

// True for Python Exception subclasses: what a tool answers with a JSON
// fallback. KeyboardInterrupt, SystemExit and GeneratorExit pass through.
inline bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

}  // namespace vt::ai::pyb
