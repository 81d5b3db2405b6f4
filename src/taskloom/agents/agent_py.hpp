// Binding side of the agents: conversions the orchestrator modules share
// (tools, cancellation tokens, the host frame, run payloads). Needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bind/enums.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "taskloom/agents/agent.hpp"
#include "taskloom/schema_py.hpp"
#include "taskloom/utils/cancellation.hpp"

VT_STR_ENUM_CASTER(vt::taskloom::StreamEventType, "taskloom.agents.orchestrator")

namespace vt::taskloom::pyb {

namespace py = pybind11;

inline std::vector<std::shared_ptr<Tool>> tools_from_py(py::handle tools) {
  std::vector<std::shared_ptr<Tool>> out;
  if (tools.is_none()) return out;
  for (py::handle t : tools) out.push_back(tool_from_py(t));
  return out;
}

inline py::object import_or_none(const char* module) {
  try {
    return py::module_::import(module);
  } catch (const py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    return py::none();
  }
}

// The cancellation check for a token: ours is checked in C++ with no GIL;
// any other object through its check() under the GIL. None: no check.
inline CancelCheck cancel_check_from_py(py::handle token) {
  if (token.is_none()) return {};
  import_or_none("taskloom.utils.execution");
  if (py::detail::get_type_info(typeid(CancellationToken)) && py::isinstance<CancellationToken>(token)) {
    auto shared = token.cast<std::shared_ptr<CancellationToken>>();
    return [shared] { shared->check(); };
  }
  if (!py::hasattr(token, "check")) throw py::type_error("cancel_token must offer check()");
  auto ref = std::make_shared<PyRef>(py::reinterpret_borrow<py::object>(token));
  return [ref] {
    with_python([&] {
      ref->object().attr("check")();
      return true;
    });
  };
}

// The messages with the installed host frame ahead (a plain list copy when
// none is installed, or when the host-frame module is absent).
inline py::list with_host_frame(py::handle messages) {
  py::object module = import_or_none("taskloom.llm.host_frame");
  if (module.is_none()) return py::list(py::reinterpret_borrow<py::object>(messages));
  return module.attr("host_frame_messages")(messages);
}

inline py::list messages_json_py(const std::vector<Message>& messages) {
  py::list out;
  for (const auto& m : messages) out.append(vt::bind::to_py(message_to_json(m)));
  return out;
}

inline py::list tool_calls_py(const std::vector<Message>& produced) {
  py::list out;
  for (const auto& m : produced)
    for (const auto& tc : m.tool_calls) out.append(vt::bind::to_py(tc.to_json()));
  return out;
}

// options["max_iterations"] when it is a positive int; 0 otherwise.
inline int max_iterations_option(py::handle options) {
  if (options.is_none() || !is_mapping(options)) return 0;
  py::object v = options.attr("get")("max_iterations", py::none());
  if (v.is_none() || !PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) return 0;
  long long n = v.cast<long long>();
  return n > 0 && n < 1000000 ? static_cast<int>(n) : 0;
}

// getattr(obj, name) or a mapping's entry; `fallback` when absent or None.
inline py::object setting(py::handle obj, const char* name, py::object fallback = py::none()) {
  if (obj.is_none()) return fallback;
  py::object v;
  if (is_mapping(obj))
    v = obj.attr("get")(name, py::none());
  else
    v = py::getattr(obj, name, py::none());
  return v.is_none() ? fallback : v;
}

}  // namespace vt::taskloom::pyb
