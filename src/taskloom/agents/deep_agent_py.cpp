// taskloom.agents.deep_agent: DeepAgentOrchestrator, the durable
// plan-and-execute orchestrator.
//
//   agent = DeepAgentOrchestrator(tool_registry=registry, config=tl_config, llm=model, parallel=False,
//                                 memory_store=memory, memory_scope="user", checkpoint_store=checkpoints,
//                                 assistant_id="vt_deep_agent_acme", event_callback=on_event)
//   agent.workspace.write_file("notes/brief.md", "...")
//   reply, payload = agent.chat([{"role": "user", "content": "- step one\n- step two"}], config=cfg, additional=True)
//   payload["deep_agent"]["todos"], agent.last_run.run_id
//   agent.resume_run(run_id, config=cfg, retry_failed=True)
//
// Checkpoints go to checkpoint_store (its save_checkpoint, load_checkpoint
// and get_checkpoint_metadata); run summaries to memory_store (its put) when
// a memory scope is given.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "taskloom/agents/agent_py.hpp"
#include "taskloom/agents/deep_agent.hpp"
#include "taskloom/agents/deep_agent_store.hpp"
#include "taskloom/llm/chat_model_py.hpp"
#include "taskloom/schema_py.hpp"
#include "vt/log.hpp"

namespace py = pybind11;
namespace tl = vt::taskloom;
namespace da = vt::taskloom::deep_agent;
using tl::pyb::PyRef;
using vt::json::Value;

namespace {

// The logger is created on first use and deliberately not deleted, so event callbacks that still
// fire while static objects are being destroyed find it intact.
const vt::log::Logger& logger() {
  static const auto* l = new vt::log::Logger("taskloom.agents.deep_agent");
  return *l;
}

// Forwards straight to the native store in C++, with no conversion to Python objects on the way.
// It names no owner in any call; the owner of a run reaches the store only through the metadata
// given to save().
class StoreCheckpoints : public tl::DeepAgentCheckpoints {
 public:
  explicit StoreCheckpoints(std::shared_ptr<da::CheckpointStore> store) : store_(std::move(store)) {}
  Value save(const std::string& run_id, const Value& state, const Value& metadata) override {
    return store_->save_checkpoint(run_id, state, metadata);
  }
  Value load(const std::string& run_id) override { return store_->load_checkpoint(run_id); }
  Value metadata(const std::string& run_id) override { return store_->get_checkpoint_metadata(run_id); }

 private:
  std::shared_ptr<da::CheckpointStore> store_;
};

// Rethrows a Python FileNotFoundError as ours, so the orchestrator can tell
// "no such run" from other failures.
template <class F>
auto not_found_as_ours(F&& f) {
  // Must run with the GIL held, since it inspects the Python exception and turns its value into
  // text. matches() also accepts subclasses of FileNotFoundError. Any other Python error leaves
  // through the bare throw unchanged, so it is not mistaken for a run that does not exist.
  try {
    return f();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_FileNotFoundError)) throw vt::FileNotFoundError(py::str(e.value()).cast<std::string>());
    throw;
  }
}

// Adapts any Python object that has the three checkpoint methods. The orchestrator runs inside
// without_gil(), possibly on worker threads, so each method does its Python work, conversions
// included, inside with_python().
class HostCheckpoints : public tl::DeepAgentCheckpoints {
 public:
  explicit HostCheckpoints(py::object obj) : obj_(std::move(obj)) {}
  Value save(const std::string& run_id, const Value& state, const Value& metadata) override {
    return tl::pyb::with_python([&] {
      py::object out = obj_.object().attr("save_checkpoint")(run_id, vt::bind::to_py(state), vt::bind::to_py(metadata));
      // A Python store may return nothing from save_checkpoint; None then becomes an empty object,
      // so the caller still gets a mapping.
      return out.is_none() ? Value::object() : tl::pyb::to_json_lenient(out);
    });
  }
  Value load(const std::string& run_id) override {
    // The translation sits inside with_python() because reading the Python exception needs the
    // GIL. Moved outside it, the handler would touch Python objects without holding the lock.
    return tl::pyb::with_python(
        [&] { return not_found_as_ours([&] { return tl::pyb::to_json_lenient(obj_.object().attr("load_checkpoint")(run_id)); }); });
  }
  Value metadata(const std::string& run_id) override {
    return tl::pyb::with_python([&] {
      return not_found_as_ours(
          [&] { return tl::pyb::to_json_lenient(obj_.object().attr("get_checkpoint_metadata")(run_id)); });
    });
  }

 private:
  PyRef obj_;
};

// The native counterpart of HostMemory: put() stays in C++ and shares ownership of the store with
// the Python object it came from.
class StoreMemory : public tl::DeepAgentMemory {
 public:
  explicit StoreMemory(std::shared_ptr<da::MemoryStore> store) : store_(std::move(store)) {}
  void put(const std::string& ns, const std::string& key, const Value& value) override { store_->put(ns, key, value); }

 private:
  std::shared_ptr<da::MemoryStore> store_;
};

// Writes through the put() method of a Python object, passing namespace, key and the converted
// value as positional arguments. Whatever that method returns is dropped.
class HostMemory : public tl::DeepAgentMemory {
 public:
  explicit HostMemory(py::object obj) : obj_(std::move(obj)) {}
  void put(const std::string& ns, const std::string& key, const Value& value) override {
    tl::pyb::call_python([&] { obj_.object().attr("put")(ns, key, vt::bind::to_py(value)); });
  }

 private:
  PyRef obj_;
};

// Asks pybind11 for the Python class bound to a C++ type. The lookup gives null when no loaded
// module has bound that type, and the answer is then false, so callers fall back to the duck-typed
// adapter instead of failing in a cast. Instances of Python subclasses count as well.
bool registered_instance(py::handle obj, const std::type_info& type) {
  const auto* info = py::detail::get_type_info(type);
  return info && PyObject_IsInstance(obj.ptr(), reinterpret_cast<PyObject*>(info->type)) == 1;
}

// Picks the adapter when the agent is built: None gives a null pointer, a native store gets the
// direct adapter, and anything else must offer the three methods by name.
std::shared_ptr<tl::DeepAgentCheckpoints> checkpoints_from_py(py::handle obj) {
  if (obj.is_none()) return nullptr;
  if (registered_instance(obj, typeid(da::CheckpointStore)))
    return std::make_shared<StoreCheckpoints>(obj.cast<std::shared_ptr<da::CheckpointStore>>());
  // Checking here makes an unsuitable store fail in the constructor rather than at the first save
  // in the middle of a run. An object with only save_checkpoint, for example, is refused with
  // "checkpoint_store needs load_checkpoint()". Only the presence of the attributes is tested, not
  // their signatures.
  for (const char* name : {"save_checkpoint", "load_checkpoint", "get_checkpoint_metadata"})
    if (!py::hasattr(obj, name)) throw py::type_error(std::string("checkpoint_store needs ") + name + "()");
  return std::make_shared<HostCheckpoints>(py::reinterpret_borrow<py::object>(obj));
}

// More lenient than checkpoints_from_py(): an object without put() gives a null pointer and no
// error. The agent's memory_store attribute still shows the object that was passed in.
std::shared_ptr<tl::DeepAgentMemory> memory_from_py(py::handle obj) {
  if (obj.is_none()) return nullptr;
  if (registered_instance(obj, typeid(da::MemoryStore)))
    return std::make_shared<StoreMemory>(obj.cast<std::shared_ptr<da::MemoryStore>>());
  if (!py::hasattr(obj, "put")) return nullptr;  // an opaque store: nothing is written to it
  return std::make_shared<HostMemory>(py::reinterpret_borrow<py::object>(obj));
}

// The Python face of the orchestrator. It keeps the constructor's Python objects so they can be
// read back as attributes, while the settings that drive a run are converted once into the spec
// held by core_. Its methods convert arguments under the GIL, run the core without it, and convert
// the result once the GIL is held again.
class PyDeepAgent {
 public:
  PyDeepAgent(py::object tool_registry, py::object config, py::object llm, bool parallel, py::object memory_store,
              py::object memory_scope, py::object checkpoint_store, py::object assistant_id,
              py::object event_callback)
      : tool_registry(std::move(tool_registry)),
        config(std::move(config)),
        memory_store(std::move(memory_store)),
        checkpoint_store(std::move(checkpoint_store)),
        event_callback(std::move(event_callback)) {
    // The factory is imported only when no model was given, so passing llm avoids that dependency.
    // The call must use this->config: the parameter of the same name was moved into the member
    // above and no longer holds the object.
    if (llm.is_none())
      llm = py::module_::import("taskloom.llm.llm_factory")
                .attr("LLMFactory")
                .attr("get_llm_by_role")(py::arg("config") = this->config, py::arg("role") = "reasoning");
    this->llm = std::move(llm);
    // Refusing a non-callable here raises a clear TypeError from the constructor; otherwise the
    // mistake would surface only as a logged warning for each event.
    if (!this->event_callback.is_none() && !PyCallable_Check(this->event_callback.ptr()))
      throw py::type_error("event_callback must be callable");

    tl::DeepAgentSpec spec;
    spec.model = tl::pyb::chat_model_from_py(this->llm);
    // The registry is asked for its tools once, at construction. Tools registered afterwards are
    // not seen by this agent.
    if (!this->tool_registry.is_none()) spec.tools = tl::pyb::tools_from_py(this->tool_registry.attr("as_langchain_tools")());
    spec.parallel = parallel;
    spec.checkpoints = checkpoints_from_py(this->checkpoint_store);
    spec.memory = memory_from_py(this->memory_store);
    spec.memory_scope = memory_scope.is_none() ? std::string() : vt::bind::str_text(memory_scope);
    spec.assistant_id = vt::bind::utf8_text(assistant_id, "assistant_id");
    // A configuration without this setting gets 10, the same default as the spec. A value that
    // cannot be cast to int makes the constructor fail.
    spec.max_iterations = tl::pyb::setting(this->config, "max_iterations", py::int_(10)).cast<int>();
    if (!this->event_callback.is_none()) {
      // std::function needs a copyable target. Sharing one PyRef through a shared_ptr lets the
      // function be copied without touching a Python reference count, which would require the GIL.
      auto callback = std::make_shared<PyRef>(this->event_callback);
      spec.on_event = [callback](const tl::DeepAgentEvent& event) {
        tl::pyb::call_python([&] {
          try {
            // pybind11 copies an argument passed by const reference, so the callback may keep the
            // event after the call returns.
            callback->object()(event);
          } catch (py::error_already_set& e) {
            logger().warning("deep-agent event callback raised: %s", py::str(e.value()).cast<std::string>());
          }
        });
      };
    }
    core_ = std::make_shared<tl::DeepAgentOrchestrator>(std::move(spec));
  }

  py::object tool_registry, config, llm, memory_store, checkpoint_store, event_callback;

  std::shared_ptr<tl::DeepAgentOrchestrator> core() const { return core_; }

  // Runs one request from start to end. The unnamed fourth parameter is "options" in the Python
  // signature; it is accepted and ignored. Messages, configuration and cancel token are converted
  // first, because nothing inside without_gil() may touch the Python arguments.
  py::object chat(py::object messages, py::object run_config, bool additional, py::object, py::object cancel_token) {
    std::vector<tl::Message> msgs = tl::pyb::messages_from_py(messages);
    tl::RunnableConfig cfg = tl::pyb::config_from_py(run_config);
    tl::CancelCheck check = tl::pyb::cancel_check_from_py(cancel_token);
    // The local copy lets the lambda work without using this or its Python members, and holds the
    // orchestrator for the length of the call.
    auto core = core_;
    auto [run, payload] = vt::bind::without_gil([&] {
      // payload() belongs in the same GIL-free section because it reads checkpoint metadata, and a
      // Python store takes the GIL for itself through with_python().
      auto r = core->chat(std::move(msgs), cfg, check);
      return std::make_pair(r, core->payload(*r));
    });
    py::str reply(run->reply);
    if (!additional) return reply;
    return py::make_tuple(reply, vt::bind::to_py(payload));
  }

  // Continues a stored run and returns only its reply; the full state is then available from
  // last_run. As in chat(), the "options" argument is ignored and the Python arguments are
  // converted before the GIL is released.
  py::str resume_run(const std::string& run_id, py::object run_config, py::object, bool retry_failed,
                     py::object todo_ids, bool force_completed, py::object cancel_token) {
    tl::ResumeRequest request;
    request.retry_failed = retry_failed;
    request.force_completed = force_completed;
    if (!todo_ids.is_none()) {
      std::vector<std::string> ids;
      for (py::handle id : todo_ids) ids.push_back(py::str(id).cast<std::string>());
      request.todo_ids = std::move(ids);
    }
    tl::RunnableConfig cfg = tl::pyb::config_from_py(run_config);
    tl::CancelCheck check = tl::pyb::cancel_check_from_py(cancel_token);
    auto core = core_;
    auto run = vt::bind::without_gil([&] { return core->resume_run(run_id, cfg, request, check); });
    return py::str(run->reply);
  }

 private:
  std::shared_ptr<tl::DeepAgentOrchestrator> core_;
};

// Builds a tuple by hand because the pybind11 conversion of a vector would give a list. The
// memory_files property wraps the result in py::list to get a list after all.
py::tuple text_tuple(const std::vector<std::string>& items) {
  py::tuple out(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out[i] = py::str(items[i]);
  return out;
}

}  // namespace

// The imports come before the bindings and before any agent can be built. registered_instance()
// recognises a native store only once the module that binds its type has been loaded; until then
// such a type counts as unknown.
PYBIND11_MODULE(deep_agent, m) {
  vt::bind::install_common(m);
  tl::pyb::init_python_gate();
  py::module_::import("taskloom.schema");
  py::module_::import("taskloom.llm.chat_models");
  tl::pyb::import_or_none("taskloom.agents.deep_agent_store");
  tl::pyb::import_or_none("taskloom.utils.exceptions");
  m.doc() = "The durable plan-and-execute deep-agent orchestrator.";

  // No constructor is bound, so Python code receives events but cannot create them. The data
  // property converts the JSON on each read, so changing the returned dict does not alter the
  // event.
  py::class_<tl::DeepAgentEvent>(m, "DeepAgentEvent", "One event of a deep-agent run.")
      .def_readonly("event_id", &tl::DeepAgentEvent::event_id)
      .def_readonly("run_id", &tl::DeepAgentEvent::run_id)
      .def_readonly("type", &tl::DeepAgentEvent::type)
      .def_readonly("timestamp", &tl::DeepAgentEvent::timestamp)
      .def_property_readonly("data", [](const tl::DeepAgentEvent& e) { return vt::bind::to_py(e.data); })
      .def("to_dict", [](const tl::DeepAgentEvent& e) { return vt::bind::to_py(e.to_json()); })
      .def("__repr__", [](const tl::DeepAgentEvent& e) {
        // The fields pass through Python's repr(), so quotes and control characters in them come
        // out escaped.
        return "DeepAgentEvent(type=" + py::repr(py::str(e.type)).cast<std::string>() +
               ", run_id=" + py::repr(py::str(e.run_id)).cast<std::string>() + ")";
      });

  // The shared_ptr holder matches what last_run returns. Like events, runs cannot be constructed
  // from Python, and their fields are read-only.
  py::class_<tl::DeepAgentRun, std::shared_ptr<tl::DeepAgentRun>>(m, "DeepAgentRun",
                                                                   "A deep-agent run as it stood when read.")
      .def_readonly("run_id", &tl::DeepAgentRun::run_id)
      .def_readonly("status", &tl::DeepAgentRun::status)
      .def_readonly("request", &tl::DeepAgentRun::request)
      .def_readonly("reply", &tl::DeepAgentRun::reply)
      .def_readonly("thread_id", &tl::DeepAgentRun::thread_id)
      .def_property_readonly("todos",
                             [](const tl::DeepAgentRun& r) {
                               // Each read builds a new list of new dicts, so edits to them do not
                               // reach the run.
                               py::list out;
                               for (const auto& t : r.todos) out.append(vt::bind::to_py(t.to_json()));
                               return out;
                             })
      .def_property_readonly("memory_namespace", [](const tl::DeepAgentRun& r) { return text_tuple(r.memory_namespace); })
      .def_property_readonly("memory_files", [](const tl::DeepAgentRun& r) { return py::list(text_tuple(r.memory_files)); })
      .def_readonly("events", &tl::DeepAgentRun::events)
      .def("to_dict", [](const tl::DeepAgentRun& r) { return vt::bind::to_py(r.to_json()); })
      .def("__repr__", [](const tl::DeepAgentRun& r) {
        return "DeepAgentRun(run_id=" + py::repr(py::str(r.run_id)).cast<std::string>() +
               ", status=" + py::repr(py::str(r.status)).cast<std::string>() +
               ", todos=" + std::to_string(r.todos.size()) + ")";
      });

  // Has no constructor: Python gets a workspace from agent.workspace. That property returns a
  // reference to the orchestrator's own object, not a copy, and keeps the agent alive for as long
  // as the reference is held.
  py::class_<tl::Workspace>(m, "Workspace", "The files of the agent's runs, in memory.")
      .def("write_file", &tl::Workspace::write_file, py::arg("path"), py::arg("content"))
      .def("read_file", &tl::Workspace::read_file, py::arg("path"))
      .def("delete_file", &tl::Workspace::delete_file, py::arg("path"))
      .def("list_files", &tl::Workspace::list_files)
      .def(
          "to_dict", [](const tl::Workspace& w, bool include_snapshot) { return vt::bind::to_py(w.to_json(include_snapshot)); },
          py::kw_only(), py::arg("include_snapshot") = true,
          "{'files': [paths]}, with 'snapshot': {path: content} when include_snapshot.");

  // dynamic_attr lets callers attach attributes of their own to an agent. The bound ones are
  // read-only, since the spec was fixed at construction and replacing, say, config would have no
  // effect on it. All constructor arguments are keyword-only.
  py::class_<PyDeepAgent>(m, "DeepAgentOrchestrator", py::dynamic_attr(),
                          "Durable planner-executor: todos from the request, each run through the tool-calling "
                          "loop, checkpoints after every step.")
      .def(py::init<py::object, py::object, py::object, bool, py::object, py::object, py::object, py::object,
                    py::object>(),
           py::kw_only(), py::arg("tool_registry") = py::none(), py::arg("config") = py::none(),
           py::arg("llm") = py::none(), py::arg("parallel") = false, py::arg("memory_store") = py::none(),
           py::arg("memory_scope") = py::none(), py::arg("checkpoint_store") = py::none(),
           py::arg("assistant_id") = "deep_agent", py::arg("event_callback") = py::none())
      .def_readonly("tool_registry", &PyDeepAgent::tool_registry)
      .def_readonly("config", &PyDeepAgent::config)
      .def_readonly("llm", &PyDeepAgent::llm)
      .def_readonly("memory_store", &PyDeepAgent::memory_store)
      .def_readonly("checkpoint_store", &PyDeepAgent::checkpoint_store)
      .def_readonly("event_callback", &PyDeepAgent::event_callback)
      .def_property_readonly("parallel", [](const PyDeepAgent& a) { return a.core()->spec().parallel; })
      .def_property_readonly("memory_scope", [](const PyDeepAgent& a) { return vt::bind::py_text(a.core()->spec().memory_scope); })
      .def_property_readonly("assistant_id", [](const PyDeepAgent& a) { return vt::bind::py_text(a.core()->spec().assistant_id); })
      .def_property_readonly(
          "workspace", [](const PyDeepAgent& a) -> tl::Workspace& { return a.core()->workspace(); },
          py::return_value_policy::reference_internal)
      .def_property_readonly("last_run",
                             [](const PyDeepAgent& a) -> py::object {
                               // Gives None before there is a run to show. Otherwise the run is
                               // copied, so Python holds a snapshot that later runs do not change,
                               // and two reads give two distinct objects.
                               auto run = a.core()->last_run();
                               if (!run) return py::none();
                               return py::cast(std::make_shared<tl::DeepAgentRun>(*run));
                             })
      .def("chat", &PyDeepAgent::chat, py::arg("messages"), py::kw_only(), py::arg("config") = py::none(),
           py::arg("additional") = false, py::arg("options") = py::none(), py::arg("cancel_token") = py::none(),
           "Plans and runs the request; the reply, or (reply, payload) with additional.")
      .def("resume_run", &PyDeepAgent::resume_run, py::arg("run_id"), py::kw_only(), py::arg("config") = py::none(),
           py::arg("options") = py::none(), py::arg("retry_failed") = true, py::arg("todo_ids") = py::none(),
           py::arg("force_completed") = false, py::arg("cancel_token") = py::none(),
           "Continues a checkpointed run; returns the reply and makes the run last_run.");
}
