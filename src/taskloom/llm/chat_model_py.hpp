// Binding side of chat models: the trampoline that lets a Python subclass of
// ChatModel stand in, an adapter for any other Python object with invoke()
// (a LangChain model, a test double), and the conversions every framework
// binding uses. Every function needs the GIL unless it says not.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "taskloom/llm/chat_model.hpp"
#include "taskloom/schema_py.hpp"

namespace vt::taskloom::pyb {

namespace py = pybind11;

// Runs f (returning nothing) under the GIL from any thread, through the
// interpreter's exit gate (see with_python).
template <class F>
void call_python(F&& f) {
  with_python([&] {
    f();
    return true;
  });
}

// What a Python model returned, as an AI message: a message object or map,
// a {"content", "tool_calls"} map without a role, or plain text.
inline Message reply_from_py(py::handle result) {
  if (result.is_none()) return ai_message("");
  // Any str, as Python would take it: lone surrogates pass in their three-byte form.
  if (PyUnicode_Check(result.ptr())) return ai_message(vt::bind::text_in(result));
  Message m;
  if (is_mapping(result) && !py::bool_(result.attr("__contains__")("role")) &&
      !py::bool_(result.attr("__contains__")("type"))) {
    py::object get = result.attr("get");
    m.content = to_json_lenient(get("content", ""));
    m.tool_calls = tool_calls_from_py(get("tool_calls", py::none()));
  } else {
    m = message_from_py(result);
    if (m.type != MessageType::AI && py::hasattr(result, "tool_calls"))
      m.tool_calls = tool_calls_from_py(result.attr("tool_calls"));
  }
  m.type = MessageType::AI;
  if (m.content.is_null()) m.content = "";
  return m;
}

// A model's input as messages: one text (a human turn), one message, or a
// sequence of messages in any form message_from_py takes.
inline std::vector<Message> input_messages(py::handle input) {
  if (PyUnicode_Check(input.ptr()) || is_mapping(input) || py::hasattr(input, "content"))
    return {message_from_py(input)};
  if (py::hasattr(input, "to_messages")) return messages_from_py(input.attr("to_messages")());
  return messages_from_py(input);
}

// invoke()'s result; None is a host model's mistake (a missing return), which
// would otherwise become an empty answer that looks like one.
inline Message invoked_reply(py::handle model, py::handle result) {
  if (result.is_none())
    throw py::type_error(py::str(py::type::handle_of(model).attr("__name__")).cast<std::string>() +
                         ".invoke() returned None: a chat model's invoke(messages) returns its reply, as a str, "
                         "an AI message or a dict with 'content'");
  return reply_from_py(result);
}

// Pieces of a Python iterator, pulled under the GIL.
class PyIteratorStream : public vt::Stream<Message> {
 public:
  explicit PyIteratorStream(py::object iterator) : it_(std::move(iterator)) {}
  std::optional<Message> next() override {
    return with_python([&]() -> std::optional<Message> {
      py::object it = it_.object();
      PyObject* item = vt::bind::next_python(it);
      if (!item) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::nullopt;
      }
      return reply_from_py(py::reinterpret_steal<py::object>(item));
    });
  }
  void close() override {
    call_python([&] {
      py::object it = it_.object();
      if (py::hasattr(it, "close")) it.attr("close")();
    });
  }

 private:
  PyRef it_;
};

std::shared_ptr<ChatModel> chat_model_from_py(py::handle obj);

// Python subclasses of ChatModel: invoke(messages) is required; stream and
// bind_tools are used when the subclass defines them.
class PyChatModel : public ChatModel {
 public:
  using ChatModel::ChatModel;

  Message invoke(const std::vector<Message>& messages, const RunnableConfig&) override {
    return with_python([&] {
      py::function f = py::get_override(static_cast<const ChatModel*>(this), "invoke");
      if (!f) throw vt::NotImplementedError("ChatModel subclasses must define invoke(messages)");
      py::object self = py::cast(static_cast<const ChatModel*>(this), py::return_value_policy::reference);
      return invoked_reply(self, vt::bind::call_python(f, py::make_tuple(messages_to_py(messages))));
    });
  }

  std::unique_ptr<vt::Stream<Message>> stream(const std::vector<Message>& messages,
                                              const RunnableConfig& config) override {
    auto own = with_python([&]() -> std::unique_ptr<vt::Stream<Message>> {
      py::function f = py::get_override(static_cast<const ChatModel*>(this), "stream");
      if (!f) return nullptr;
      return std::make_unique<PyIteratorStream>(py::iter(f(messages_to_py(messages))));
    });
    if (own) return own;
    return ChatModel::stream(messages, config);
  }

  std::shared_ptr<ChatModel> bind_tools_impl(const std::vector<std::shared_ptr<Tool>>& tools) override {
    return with_python([&]() -> std::shared_ptr<ChatModel> {
      py::function f = py::get_override(static_cast<const ChatModel*>(this), "bind_tools");
      if (!f) return nullptr;
      py::list py_tools;
      for (const auto& t : tools) py_tools.append(tool_to_py(t));
      return chat_model_from_py(f(py_tools));
    });
  }

  std::string describe() const override {
    return with_python([&] {
      py::object self = py::cast(static_cast<const ChatModel*>(this), py::return_value_policy::reference);
      return py::str(py::type::of(self).attr("__name__")).cast<std::string>() + "()";
    });
  }
};

// Any other object with invoke(messages): a LangChain chat model, a stand-in.
// bind_tools(tools) and stream(messages) are used when it has them.
class HostChatModel : public ChatModel {
 public:
  explicit HostChatModel(py::object obj) : obj_(std::move(obj)) {}

  Message invoke(const std::vector<Message>& messages, const RunnableConfig&) override {
    return with_python([&] {
      py::object obj = obj_.object();
      return invoked_reply(obj, vt::bind::call_python(obj.attr("invoke"), py::make_tuple(messages_to_py(messages))));
    });
  }

  std::unique_ptr<vt::Stream<Message>> stream(const std::vector<Message>& messages,
                                              const RunnableConfig& config) override {
    auto own = with_python([&]() -> std::unique_ptr<vt::Stream<Message>> {
      py::object obj = obj_.object();
      if (!py::hasattr(obj, "stream")) return nullptr;
      return std::make_unique<PyIteratorStream>(py::iter(obj.attr("stream")(messages_to_py(messages))));
    });
    if (own) return own;
    return ChatModel::stream(messages, config);
  }

  std::shared_ptr<ChatModel> bind_tools_impl(const std::vector<std::shared_ptr<Tool>>& tools) override {
    return with_python([&]() -> std::shared_ptr<ChatModel> {
      py::object obj = obj_.object();
      if (!py::hasattr(obj, "bind_tools")) return nullptr;
      py::list py_tools;
      for (const auto& t : tools) py_tools.append(tool_to_py(t));
      return chat_model_from_py(obj.attr("bind_tools")(py_tools));
    });
  }

  std::string describe() const override {
    return with_python([&] { return py::repr(obj_.object()).cast<std::string>(); });
  }

  void* host_handle() const { return obj_.get(); }

 private:
  PyRef obj_;
};

// A ChatModel (ours or a Python subclass, kept alive with its Python object),
// or any object with invoke(). None gives nullptr; anything else TypeError.
inline std::shared_ptr<ChatModel> chat_model_from_py(py::handle obj) {
  if (obj.is_none()) return nullptr;
  if (py::isinstance<ChatModel>(obj)) {
    auto holder = obj.cast<std::shared_ptr<ChatModel>>();
    ChatModel* raw = holder.get();
    auto keep = std::make_shared<PyRef>(py::reinterpret_borrow<py::object>(obj));
    return std::shared_ptr<ChatModel>(raw, [holder = std::move(holder), keep = std::move(keep)](ChatModel*) mutable {
      if (!vt::bind::release_under_gil([&] {
            holder.reset();
            keep.reset();
          }))
        new std::shared_ptr<ChatModel>(std::move(holder));  // Python is closing: leave it be
    });
  }
  if (!py::hasattr(obj, "invoke"))
    throw py::type_error("not a chat model (no invoke): " + py::repr(obj).cast<std::string>());
  return std::make_shared<HostChatModel>(py::reinterpret_borrow<py::object>(obj));
}

// The Python object for a model: the host's own object when it wraps one.
inline py::object chat_model_to_py(const std::shared_ptr<ChatModel>& model) {
  if (!model) return py::none();
  if (auto* host = dynamic_cast<HostChatModel*>(model.get()))
    return py::reinterpret_borrow<py::object>(static_cast<PyObject*>(host->host_handle()));
  return py::cast(model);
}

}  // namespace vt::taskloom::pyb
