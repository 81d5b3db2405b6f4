// Binding side of checkpointers: what a host hands in as `checkpointer`
// becomes a C++ Checkpointer. Needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>

#include "bind/gil.hpp"
#include "taskloom/checkpoint/memory_saver.hpp"
#include "taskloom/schema_py.hpp"
#include "vt/digest.hpp"

namespace vt::taskloom::pyb {

namespace py = pybind11;

inline py::dict thread_config_py(const std::string& thread_id, const std::string& ns) {
  py::dict configurable;
  configurable["thread_id"] = thread_id;
  configurable["checkpoint_ns"] = ns;
  py::dict config;
  config["configurable"] = configurable;
  return config;
}

// LangGraph's checkpoint shape: {"v", "id", "ts", "step", "channel_values": {"messages": [...]}}.
inline py::dict checkpoint_to_py(const Checkpoint& cp) {
  py::dict channels;
  channels["messages"] = messages_to_py(cp.messages);
  py::dict out;
  out["v"] = 1;
  out["id"] = cp.id;
  out["ts"] = cp.ts;
  out["step"] = cp.step;
  out["channel_values"] = channels;
  return out;
}

// The messages of a checkpoint map (channel_values.messages); none when it
// has no such entry.
inline std::vector<Message> checkpoint_messages_from_py(py::handle checkpoint) {
  if (checkpoint.is_none() || !is_mapping(checkpoint)) return {};
  py::object channels = checkpoint.attr("get")("channel_values", py::none());
  if (channels.is_none() || !is_mapping(channels)) return {};
  py::object messages = channels.attr("get")("messages", py::none());
  if (messages.is_none()) return {};
  return messages_from_py(messages);
}

// Any other object with get(config) and put(config, checkpoint, metadata,
// new_versions) in LangGraph's shape.
class HostCheckpointer : public Checkpointer {
 public:
  explicit HostCheckpointer(py::object obj) : obj_(std::move(obj)) {}

  std::optional<Checkpoint> load(const std::string& thread_id, const std::string& ns) override {
    return with_python([&]() -> std::optional<Checkpoint> {
      py::object got = obj_.object().attr("get")(thread_config_py(thread_id, ns));
      if (got.is_none()) return std::nullopt;
      Checkpoint cp;
      cp.messages = checkpoint_messages_from_py(got);
      return cp;
    });
  }

  std::string save(const std::string& thread_id, const std::string& ns, std::vector<Message> messages,
                   vt::json::Value metadata) override {
    Checkpoint cp;
    cp.id = vt::digest::uuid4();
    cp.messages = std::move(messages);
    cp.metadata = std::move(metadata);
    with_python([&] {
      obj_.object().attr("put")(thread_config_py(thread_id, ns), checkpoint_to_py(cp), vt::bind::to_py(cp.metadata),
                                py::dict());
      return true;
    });
    return cp.id;
  }

 private:
  PyRef obj_;
};

// Our MemorySaver, any object with get/put, or nullptr (None, or an object
// the framework cannot read: the conversation is then not kept).
inline std::shared_ptr<Checkpointer> checkpointer_from_py(py::handle obj) {
  if (obj.is_none()) return nullptr;
  if (py::isinstance<MemorySaver>(obj)) {
    auto holder = obj.cast<std::shared_ptr<MemorySaver>>();
    return holder;  // pure C++: no Python object needed while it runs
  }
  if (py::hasattr(obj, "get") && py::hasattr(obj, "put"))
    return std::make_shared<HostCheckpointer>(py::reinterpret_borrow<py::object>(obj));
  return nullptr;
}

}  // namespace vt::taskloom::pyb
