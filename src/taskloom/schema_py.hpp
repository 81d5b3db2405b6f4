// Binding side of the shared framework types: conversions between the
// host's Python objects and vt::taskloom values, for any framework binding.
// Conversions are duck-typed, so real LangChain objects a host hands in
// work as well as ours. Every function needs the GIL unless it says not.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "taskloom/schema.hpp"

namespace vt::taskloom::pyb {

namespace py = pybind11;

// A Python reference that C++ may hold anywhere and drop on any thread: it
// is released under the GIL, or left alone once the interpreter is closing.
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(py::object obj) : ptr_(obj.release().ptr()) {}
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { vt::bind::drop_reference(ptr_); }
  PyObject* get() const { return ptr_; }
  // A new reference; needs the GIL.
  py::object object() const { return py::reinterpret_borrow<py::object>(ptr_); }

 private:
  PyObject* ptr_ = nullptr;
};

inline py::object schema_module() { return py::module_::import("taskloom.schema"); }

// The callable attribute `name` of a host object, or a null function. GIL held.
inline py::function callable_attr(py::handle obj, const char* name) {
  py::object attr = py::getattr(obj, name, py::none());
  if (attr.is_none() || !PyCallable_Check(attr.ptr())) return py::function();
  return py::reinterpret_borrow<py::function>(attr);
}

// The C++ view of a host provider. An instance of the bound interface (ours
// or a Python subclass) is used as it is and kept alive with its Python
// object; any other object is wrapped by HostWrapper, which calls its methods.
template <class Interface, class HostWrapper>
std::shared_ptr<Interface> interface_from_py(py::handle obj, const char* none_message) {
  if (obj.is_none()) throw py::type_error(none_message);
  if (py::isinstance<Interface>(obj)) {
    auto holder = obj.cast<std::shared_ptr<Interface>>();
    Interface* raw = holder.get();
    auto keep = std::make_shared<PyRef>(py::reinterpret_borrow<py::object>(obj));
    return std::shared_ptr<Interface>(raw, [holder = std::move(holder), keep = std::move(keep)](Interface*) mutable {
      if (!vt::bind::release_under_gil([&] {
            holder.reset();
            keep.reset();
          }))
        new std::shared_ptr<Interface>(std::move(holder));  // Python is closing: leave it be
    });
  }
  return std::make_shared<HostWrapper>(py::reinterpret_borrow<py::object>(obj));
}

// The host's own object back when the provider wraps one, else the bound C++ object.
template <class Interface>
py::object interface_to_py(const std::shared_ptr<Interface>& provider) {
  if (!provider) return py::none();
  if (void* handle = provider->host_handle()) return py::reinterpret_borrow<py::object>(static_cast<PyObject*>(handle));
  return py::cast(provider);
}

// Kept for the modules that call it at init: every module's install_common
// already makes the process's gate.
inline void init_python_gate() { vt::bind::PythonGate::for_process(); }

// Runs f under the GIL from any thread, for C++ callers of Python tools,
// models and stores, through the process's gate. Python errors leave as
// vt::HostError; once the interpreter is closing, throws instead of waiting.
template <class F>
auto with_python(F&& f) -> decltype(f()) {
  vt::bind::PythonGate* gate = vt::bind::PythonGate::process();
  std::optional<decltype(f())> result;
  if (!gate || !gate->enter([&] { result.emplace(f()); }))
    throw vt::RuntimeError("Python is shutting down; the tool cannot run");
  return std::move(*result);
}

inline vt::json::Value to_json_lenient(py::handle obj) {
  return vt::bind::to_json(obj, {.default_str = true, .use_as_dict = true});
}

inline py::object getattr_or_none(py::handle obj, const char* name) {
  return py::getattr(obj, name, py::none());
}

inline bool is_mapping(py::handle obj) {
  if (PyDict_Check(obj.ptr())) return true;
  return py::isinstance(obj, py::module_::import("collections.abc").attr("Mapping"));
}

inline std::optional<std::string> optional_text(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  return py::str(obj).cast<std::string>();
}

// ---- run configuration ----

// None gives an empty object; a mapping its JSON form (values JSON cannot
// hold, such as callback objects, become their str()).
inline RunnableConfig config_from_py(py::handle config) {
  if (config.is_none()) return vt::json::Value::object();
  if (!is_mapping(config)) throw py::type_error("config must be a mapping (RunnableConfig)");
  return to_json_lenient(py::dict(py::reinterpret_borrow<py::object>(config)));
}

inline py::object config_to_py(const RunnableConfig& config) { return vt::bind::to_py(config); }

// ---- messages ----

inline MessageType message_type_of_text(const std::string& type) {
  if (type == "AIMessageChunk") return MessageType::AI;
  return message_type_from_role(type);
}

inline std::vector<ToolCall> tool_calls_from_py(py::handle calls) {
  std::vector<ToolCall> out;
  if (calls.is_none()) return out;
  for (py::handle call : calls) {
    ToolCall tc;
    py::object get = call.attr("get");
    tc.name = py::str(get("name", "")).cast<std::string>();
    py::object args = get("args", py::dict());
    tc.args = args.is_none() ? vt::json::Value::object() : to_json_lenient(args);
    py::object id = get("id", py::none());
    tc.id = id.is_none() ? std::string() : py::str(id).cast<std::string>();
    out.push_back(std::move(tc));
  }
  return out;
}

// A message object (ours or LangChain's), a {"role"/"type", "content"} map,
// a (role, content) pair, or a plain string (a human turn).
inline Message message_from_py(py::handle obj) {
  Message m;
  if (PyUnicode_Check(obj.ptr())) {
    m.type = MessageType::Human;
    m.content = obj.cast<std::string>();
    return m;
  }
  if (PyTuple_Check(obj.ptr()) && py::len(obj) == 2) {
    auto pair = py::reinterpret_borrow<py::tuple>(obj);
    m.type = message_type_of_text(py::str(pair[0]).cast<std::string>());
    m.content = to_json_lenient(pair[1]);
    return m;
  }
  if (is_mapping(obj)) {
    py::object get = obj.attr("get");
    py::object role = get("role", py::none());
    if (role.is_none()) role = get("type", py::none());
    if (role.is_none()) throw py::value_error("message map has no 'role'");
    m.type = message_type_of_text(py::str(role).cast<std::string>());
    m.content = to_json_lenient(get("content", ""));
    m.name = optional_text(get("name", py::none()));
    m.id = optional_text(get("id", py::none()));
    m.tool_calls = tool_calls_from_py(get("tool_calls", py::none()));
    py::object tcid = get("tool_call_id", py::none());
    if (!tcid.is_none()) m.tool_call_id = py::str(tcid).cast<std::string>();
    return m;
  }
  if (!py::hasattr(obj, "type") || !py::hasattr(obj, "content"))
    throw py::type_error("not a message: " + py::repr(obj).cast<std::string>());
  m.type = message_type_of_text(py::str(obj.attr("type")).cast<std::string>());
  m.content = to_json_lenient(obj.attr("content"));
  m.name = optional_text(getattr_or_none(obj, "name"));
  m.id = optional_text(getattr_or_none(obj, "id"));
  if (m.type == MessageType::AI) m.tool_calls = tool_calls_from_py(getattr_or_none(obj, "tool_calls"));
  if (m.type == MessageType::Tool) {
    py::object tcid = getattr_or_none(obj, "tool_call_id");
    if (!tcid.is_none()) m.tool_call_id = py::str(tcid).cast<std::string>();
  }
  return m;
}

inline std::vector<Message> messages_from_py(py::handle seq) {
  std::vector<Message> out;
  for (py::handle item : seq) out.push_back(message_from_py(item));
  return out;
}

inline py::object message_to_py(const Message& m) {
  py::object schema = schema_module();
  py::dict kwargs;
  kwargs["content"] = vt::bind::to_py(m.content);
  if (m.name) kwargs["name"] = *m.name;
  if (m.id) kwargs["id"] = *m.id;
  switch (m.type) {
    case MessageType::Human:
      return schema.attr("HumanMessage")(**kwargs);
    case MessageType::System:
      return schema.attr("SystemMessage")(**kwargs);
    case MessageType::AI: {
      py::list calls;
      for (const auto& tc : m.tool_calls) calls.append(vt::bind::to_py(tc.to_json()));
      kwargs["tool_calls"] = calls;
      return schema.attr("AIMessage")(**kwargs);
    }
    case MessageType::Tool:
      kwargs["tool_call_id"] = m.tool_call_id;
      return schema.attr("ToolMessage")(**kwargs);
  }
  throw py::value_error("unknown message type");
}

inline py::list messages_to_py(const std::vector<Message>& messages) {
  py::list out;
  for (const auto& m : messages) out.append(message_to_py(m));
  return out;
}

// ---- documents ----

// A Document (ours or LangChain's: page_content, metadata, id) or a map with
// those keys.
inline Document document_from_py(py::handle obj) {
  Document d;
  py::object content, metadata, id;
  if (is_mapping(obj)) {
    py::object get = obj.attr("get");
    content = get("page_content", "");
    metadata = get("metadata", py::none());
    id = get("id", py::none());
  } else {
    content = obj.attr("page_content");
    metadata = getattr_or_none(obj, "metadata");
    id = getattr_or_none(obj, "id");
  }
  // Any str Python would carry crosses, lone surrogates in their three-byte form.
  d.page_content = vt::bind::str_text(content);
  d.metadata = metadata.is_none() ? vt::json::Value::object() : to_json_lenient(metadata);
  if (!id.is_none()) d.id = vt::bind::str_text(id);
  return d;
}

inline py::object document_to_py(const Document& d) {
  py::object id = d.id ? py::object(vt::bind::py_text(*d.id)) : py::object(py::none());
  return schema_module().attr("Document")(py::arg("page_content") = d.page_content,
                                          py::arg("metadata") = vt::bind::to_py(d.metadata),
                                          py::arg("id") = id);
}

// ---- tools ----

// A host's own tool object that is not one of ours (a LangChain tool, or any
// object with `name` and `invoke` or `func`). It keeps the object, so the
// registry can hand the very same object back.
class HostObjectTool : public Tool {
 public:
  explicit HostObjectTool(py::object obj)
      : Tool(name_of(obj), description_of(obj), schema_of(obj)), obj_(std::move(obj)) {}

  vt::json::Value invoke(const vt::json::Value& args, const RunnableConfig& config) override {
    return with_python([&] {
      py::object obj = obj_.object();
      py::object result;
      if (py::hasattr(obj, "invoke")) {
        py::dict kwargs;
        kwargs["config"] = config_to_py(config);
        result = vt::bind::call_python(obj.attr("invoke"), py::make_tuple(vt::bind::to_py(args)), kwargs);
      } else {
        py::object func = getattr_or_none(obj, "func");
        if (func.is_none() || !PyCallable_Check(func.ptr()))
          throw vt::TypeError("Tool '" + name() + "' is not invocable.");
        py::dict kwargs = vt::bind::to_py(args);
        result = vt::bind::call_python(func, py::tuple(), kwargs);
      }
      return to_json_lenient(result);
    });
  }

  void* host_handle() const override { return obj_.get(); }

 private:
  static std::string name_of(py::handle obj) {
    py::object name = obj.attr("name");
    if (!PyUnicode_Check(name.ptr())) throw py::type_error("a tool's name must be a str");
    return name.cast<std::string>();
  }
  static std::string description_of(py::handle obj) {
    py::object d = getattr_or_none(obj, "description");
    return d.is_none() ? std::string() : py::str(d).cast<std::string>();
  }
  static vt::json::Value schema_of(py::handle obj) {
    py::object schema = getattr_or_none(obj, "args_schema");
    if (!schema.is_none() && py::hasattr(schema, "model_json_schema")) schema = schema.attr("model_json_schema")();
    if (!schema.is_none() && is_mapping(schema)) return to_json_lenient(schema);
    py::object args = getattr_or_none(obj, "args");
    vt::json::Value out = empty_args_schema();
    if (!args.is_none() && is_mapping(args)) out["properties"] = to_json_lenient(args);
    return out;
  }

  PyRef obj_;
};

// Our tools (any BaseTool, Python subclasses included) keep their Python
// object alive for as long as C++ holds them, so a Python override stays
// reachable and the same object comes back out. Anything else with a name
// becomes a HostObjectTool.
inline std::shared_ptr<Tool> tool_from_py(py::handle obj) {
  if (py::isinstance<Tool>(obj)) {
    auto holder = obj.cast<std::shared_ptr<Tool>>();
    Tool* raw = holder.get();
    auto keep = std::make_shared<PyRef>(py::reinterpret_borrow<py::object>(obj));
    return std::shared_ptr<Tool>(raw, [holder = std::move(holder), keep = std::move(keep)](Tool*) mutable {
      // The holder may be the last owner of a trampoline: drop it under the GIL.
      if (!vt::bind::release_under_gil([&] {
            holder.reset();
            keep.reset();
          }))
        new std::shared_ptr<Tool>(std::move(holder));  // Python is closing: leave it be
    });
  }
  if (!py::hasattr(obj, "name")) throw py::type_error("not a tool (no name): " + py::repr(obj).cast<std::string>());
  return std::make_shared<HostObjectTool>(py::reinterpret_borrow<py::object>(obj));
}

inline py::object tool_to_py(const std::shared_ptr<Tool>& tool) {
  if (!tool) return py::none();
  if (void* handle = tool->host_handle()) return py::reinterpret_borrow<py::object>(static_cast<PyObject*>(handle));
  return py::cast(tool);
}

}  // namespace vt::taskloom::pyb
