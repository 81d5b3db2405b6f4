// taskloom.checkpoint.memory: MemorySaver, the in-memory conversation
// checkpointer (LangGraph's shape). The orchestrators read and write it by
// the run configuration's thread id; a host may read it too:
//
//   saver = MemorySaver()
//   orchestrator.process_request(msgs, checkpointer=saver, config={"configurable": {"thread_id": "t1"}})
//   saver.get({"configurable": {"thread_id": "t1"}})["channel_values"]["messages"]
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "taskloom/checkpoint/memory_py.hpp"
#include "taskloom/checkpoint/memory_saver.hpp"

namespace py = pybind11;
namespace tl = vt::taskloom;

namespace {

// Both members are strings and entry_py's callers fill them by position, so swapping their order
// would compile and mix up thread and namespace.
struct ThreadKey {
  std::string thread_id, ns;
};

// A configuration without a thread id gives an empty thread_id instead of an error; get and put
// refuse that, while list takes it as "all threads".
ThreadKey key_of(py::handle config) {
  tl::RunnableConfig cfg = tl::pyb::config_from_py(config);
  return {tl::thread_id_of(cfg), tl::checkpoint_ns_of(cfg)};
}

py::dict entry_py(const ThreadKey& key, const tl::Checkpoint& cp) {
  py::dict config = tl::pyb::thread_config_py(key.thread_id, key.ns);
  // Sets the key on the nested dict itself, which config already holds, so nothing has to be
  // stored back.
  config["configurable"].attr("__setitem__")("checkpoint_id", cp.id);
  py::dict out;
  out["config"] = config;
  out["checkpoint"] = tl::pyb::checkpoint_to_py(cp);
  out["metadata"] = vt::bind::to_py(cp.metadata);
  return out;
}

}  // namespace

PYBIND11_MODULE(memory, m) {
  vt::bind::install_common(m);
  tl::pyb::init_python_gate();  // C++ threads reach Python models, tools and stores through it
  py::module_::import("taskloom.schema");
  m.doc() = "In-memory conversation checkpointer keyed by thread id.";

  // The shared_ptr holder is what checkpointer_from_py casts to: a run then shares ownership of
  // the saver and can outlive the Python object. Another holder type would break that cast.
  py::class_<tl::MemorySaver, std::shared_ptr<tl::MemorySaver>>(
      m, "MemorySaver",
      "Keeps the latest conversation checkpoint of each thread in process memory; a restart forgets them.")
      .def(py::init<>())
      .def(
          "get",
          [](tl::MemorySaver& self, py::object config) -> py::object {
            ThreadKey key = key_of(config);
            if (key.thread_id.empty()) throw py::value_error("config needs a configurable 'thread_id'");
            // load returns a copy made under the saver's lock, so the conversion to Python runs
            // with the lock released. An unknown thread gives None, unlike a missing thread id,
            // which raises.
            auto cp = self.load(key.thread_id, key.ns);
            if (!cp) return py::none();
            return tl::pyb::checkpoint_to_py(*cp);
          },
          py::arg("config"), "The thread's latest checkpoint, or None.")
      .def(
          "put",
          [](tl::MemorySaver& self, py::object config, py::object checkpoint, py::object metadata, py::object) {
            // The unnamed last argument, new_versions, is accepted for the interface's sake and
            // not used.
            ThreadKey key = key_of(config);
            if (key.thread_id.empty()) throw py::value_error("config needs a configurable 'thread_id'");
            // Only the messages are taken from the checkpoint; save makes its own id, time and
            // step. A map without messages stores an empty conversation in place of the earlier
            // one.
            std::vector<tl::Message> messages = tl::pyb::checkpoint_messages_from_py(checkpoint);
            vt::json::Value meta = metadata.is_none() ? vt::json::Value::object() : tl::pyb::to_json_lenient(metadata);
            std::string id = self.save(key.thread_id, key.ns, std::move(messages), std::move(meta));
            py::dict out = tl::pyb::thread_config_py(key.thread_id, key.ns);
            // The id is informative: get looks up by thread and namespace alone, so passing this
            // config back later still returns the latest checkpoint.
            out["configurable"].attr("__setitem__")("checkpoint_id", id);
            return out;
          },
          py::arg("config"), py::arg("checkpoint"), py::arg("metadata") = py::none(),
          py::arg("new_versions") = py::none(),
          "Stores checkpoint['channel_values']['messages'] as the thread's latest checkpoint; returns its config.")
      .def(
          "list",
          [](tl::MemorySaver& self, py::object config) {
            py::list out;
            // The config's namespace is not used as a filter. With entries (t1, ""), (t1, "x") and
            // (t2, ""), a config naming t1 lists the first two.
            std::string only = config.is_none() ? std::string() : key_of(config).thread_id;
            for (const auto& [thread, ns] : self.threads()) {
              if (!only.empty() && thread != only) continue;
              // threads() and load lock separately, so another thread may delete an entry in
              // between; it is then skipped.
              if (auto cp = self.load(thread, ns)) out.append(entry_py({thread, ns}, *cp));
            }
            return out;
          },
          py::arg("config") = py::none(),
          "The latest checkpoint of each thread (of the config's thread only, when it names one), as "
          "{'config', 'checkpoint', 'metadata'} maps.")
      .def("delete_thread", &tl::MemorySaver::delete_thread, py::arg("thread_id"),
           "Forgets the thread's checkpoints; False when it had none.")
      .def("__repr__", [](const tl::MemorySaver& self) {
        // Counts pairs of thread and namespace, so a thread saved under two namespaces adds two.
        return "MemorySaver(threads=" + std::to_string(self.threads().size()) + ")";
      });
}
