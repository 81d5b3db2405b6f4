// Binding side: reading the framework configuration object (AgentConfig,
// or any object or mapping of the same shape) by attribute with defaults.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace vt::taskloom::pyb {

namespace py = pybind11;

// obj.name, or obj[name] for a mapping; None when absent (or obj is None).
inline py::object config_member(py::handle obj, const char* name) {
  if (!obj || obj.is_none()) return py::none();
  if (PyDict_Check(obj.ptr())) {
    auto d = py::reinterpret_borrow<py::dict>(obj);
    return d.contains(name) ? py::reinterpret_borrow<py::object>(d[name]) : py::object(py::none());
  }
  return py::getattr(obj, name, py::none());
}

// The text form of a value, nullopt for None or "" (a path object gives its text).
inline std::optional<std::string> config_text(py::handle value) {
  if (!value || value.is_none()) return std::nullopt;
  py::object text = py::module_::import("os").attr("fspath")(value);
  if (!PyUnicode_Check(text.ptr())) text = py::str(value);
  auto out = text.cast<std::string>();
  if (out.empty()) return std::nullopt;
  return out;
}

// Safer than os.fspath for odd values: str() of anything that is not a path.
inline std::optional<std::string> config_path_text(py::handle value) {
  if (!value || value.is_none()) return std::nullopt;
  if (PyUnicode_Check(value.ptr()) || py::hasattr(value, "__fspath__")) return config_text(value);
  auto out = py::str(value).cast<std::string>();
  if (out.empty()) return std::nullopt;
  return out;
}

// paths.state_dir, else the legacy data_dir; nullopt when neither is set.
inline std::optional<std::string> state_dir_of(py::handle config) {
  if (auto dir = config_path_text(config_member(config_member(config, "paths"), "state_dir"))) return dir;
  return config_path_text(config_member(config, "data_dir"));
}

// As config_path_text, but the bytes os.fsencode gives: a name that is not
// UTF-8 (kept in a str as surrogate escapes) names the same file.
inline std::optional<std::string> config_path_bytes(py::handle value) {
  if (!value || value.is_none()) return std::nullopt;
  py::module_ os = py::module_::import("os");
  py::object name = PyUnicode_Check(value.ptr()) || py::hasattr(value, "__fspath__") ? os.attr("fspath")(value)
                                                                                     : py::str(value);
  if (!PyUnicode_Check(name.ptr())) name = py::str(value);
  auto out = os.attr("fsencode")(name).cast<std::string>();
  if (out.empty()) return std::nullopt;
  return out;
}

// state_dir_of with config_path_bytes.
inline std::optional<std::string> state_dir_bytes_of(py::handle config) {
  if (auto dir = config_path_bytes(config_member(config_member(config, "paths"), "state_dir"))) return dir;
  return config_path_bytes(config_member(config, "data_dir"));
}

}  // namespace vt::taskloom::pyb
