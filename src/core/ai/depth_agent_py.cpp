// core.ai.depth_agent: DepthAgent, one user's durable plan-and-execute
// service over the framework's deep-agent orchestrator, and its identity
// cache.
//
//   agent = get_depth_agent(user_id="u1", org_id="acme", project_scope=scope)
//   result = agent.run_task("- draft the outline\n- list the risks", workspace_files={"brief.md": text})
//   agent.list_runs(); agent.resume_run(result.run_id); agent.buffered_events()
//
// Checkpoints belong to the org and user of the run configuration: this
// agent lists, reads, resumes, deletes and prunes only its own owner's.
// Task text, message contents and replies pass the redactor; a marking
// gives the "blocked" result instead of a model call.
#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "bind/pylog.hpp"
#include "bind/records.hpp"
#include "core/ai/depth_agent.hpp"

namespace py = pybind11;
namespace dp = vt::depth;
using vt::bind::py_text;
using vt::bind::str_text;

namespace {

const vt::bind::PyLogger& logger() {
  // Allocated once and never deleted, so no destructor runs for it at process exit, when the
  // interpreter may already be gone.
  static const auto* l = new vt::bind::PyLogger("core.ai.depth_agent");
  return *l;
}

using vt::bind::list_copy;

using vt::bind::truthy;

// Returns the exception object for the logger. The traceback can still sit apart from the
// exception in the caught C++ error, so it is attached here when the exception has none; without
// that step the logged error could lack its stack.
py::object exception_value(py::error_already_set& e) {
  py::object exc = e.value();
  if (e.trace() && PyException_GetTraceback(exc.ptr()) == nullptr) PyException_SetTraceback(exc.ptr(), e.trace().ptr());
  return exc;
}

// raise RuntimeError(message) from the error being handled.
[[noreturn]] void raise_runtime_from(py::error_already_set& cause, const char* message) {
  // raise_from sets the new error in the interpreter with the handled one as its cause. The throw
  // below then picks that pending error up into a C++ exception, so nothing that touches the
  // Python error state may come between the two.
  py::raise_from(cause, PyExc_RuntimeError, message);
  throw py::error_already_set();
}

bool is_marking_blocked(py::error_already_set& e) {
  // The class is looked up at the first call rather than at static initialisation, which could run
  // with no interpreter ready. The callers treat a match as a policy outcome and rethrow every
  // other redactor error.
  static vt::bind::Lazy<py::object> kind;
  return e.matches(kind.get([] { return py::module_::import("core.privacy.boundary").attr("MarkingBlockedError"); }));
}

// ---------------------------------------------------------------- result

struct RunResult {
  // A default py::object is a null handle, not None, so a RunResult must get its ten fields
  // through the bound constructor before Python code or result_dict reads them.
  py::object reply, run_id, status, todos, workspace_files, events, memory, checkpoint, deep_agent, hierarchy;
};

// Builds the record through its Python constructor, which fills the seven fields not passed here:
// the three lists start new and empty, the four maps start as None. build_result then overwrites
// them in place, while a blocked result keeps them as they are.
py::object new_result(py::object reply, py::object run_id, py::object status) {
  static vt::bind::Lazy<py::object> cls;
  return cls.get([] { return py::module_::import("core.ai.depth_agent").attr("DepthAgentRunResult"); })(
      reply, run_id, status);
}

py::dict result_dict(const RunResult& r) {
  py::dict out;
  out["reply"] = r.reply;
  out["run_id"] = r.run_id;
  out["status"] = r.status;
  out["todos"] = list_copy(r.todos);
  out["workspace_files"] = list_copy(r.workspace_files);
  out["events"] = list_copy(r.events);
  out["memory"] = r.memory;
  out["checkpoint"] = r.checkpoint;
  out["deep_agent"] = r.deep_agent;
  out["hierarchy"] = r.hierarchy;
  return out;
}

// ---------------------------------------------------------------- events

// The event ring and the host's extra receiver. Held apart from the agent,
// so the orchestrator's callback does not keep the agent alive.
struct EventSink {
  // A negative capacity is refused by the ring's constructor with a ValueError, so no sink exists
  // with one.
  explicit EventSink(long long capacity) : ring(capacity) {}
  dp::EventRing<py::object> ring;
  // Must be assigned, to None or to a callable, before the first record(). Left at its default it
  // is a null handle, which is_none() does not count as None, and record() would go on to call it.
  py::object external;

  // GIL held. The append is the only work under the ring's lock; a dropped
  // event is released after it.
  void record(py::object event) {
    { auto dropped = ring.push(event); }
    // The event is already buffered here, so a receiver that fails or reads buffered_events() does
    // not cost the ring the event.
    if (external.is_none()) return;
    try {
      external(event);
    } catch (py::error_already_set& e) {
      // An ordinary receiver error is logged and dropped, so it cannot break the orchestrator's
      // run. KeyboardInterrupt and SystemExit do not derive from Exception and still propagate.
      if (!e.matches(PyExc_Exception)) throw;
      logger().log(vt::bind::PyLogger::kError, "DepthAgent event callback failed", exception_value(e));
    }
  }

  py::list buffered() const {
    // A consistent snapshot under the lock; to_dict runs outside it, since
    // it is Python and may let other threads record.
    std::vector<py::object> items = ring.snapshot();
    py::list out;
    for (const auto& e : items) out.append(e.attr("to_dict")());
    return out;
  }

  // The swapped-out deque dies at the closing brace, after take_all has let go of the ring's
  // mutex. Releasing an event can run Python finalizers, and one that recorded a new event under
  // the held, non-recursive mutex would deadlock.
  void reset() { auto dropped = ring.take_all(); }
};

// ---------------------------------------------------------------- agent

struct Agent {
  // These are the objects the constructor received or derived. span_collector is only stored and
  // exposed; memory_scope is kept in its trimmed, lower-case form.
  py::object user_id, org_id, project_scope, vt_config, tl_config, span_collector;
  py::object state_dir, memory_scope;
  long long checkpoint_retention = 0;
  // Shared with the callback given to the orchestrator, so the ring lives as long as either side
  // needs it. construct() sets it; the event methods dereference it without a check.
  std::shared_ptr<EventSink> sink;
  py::object checkpoint_store, memory_store, tool_registry, redactor, orchestrator;

  // The org and user filter that every checkpoint store call in this module passes as keyword
  // arguments. A new store call must pass it too, or it would reach beyond this owner's runs. Each
  // call builds a new dict, so a caller may change what it gets.
  py::dict owner() const {
    py::dict kw;
    kw["org_id"] = org_id;
    kw["user_id"] = user_id;
    return kw;
  }
};

Agent& as_agent(py::handle self) { return self.cast<Agent&>(); }

// Converts as Python's int() does: "25" gives 25 and 2.9 gives 2. The result -1 is both a legal
// value and the error signal, so only the pending error tells them apart; a value beyond 64 bits
// raises OverflowError.
long long as_long(py::handle value) {
  py::object n = py::reinterpret_steal<py::object>(PyNumber_Long(value.ptr()));
  if (!n) throw py::error_already_set();
  long long out = PyLong_AsLongLong(n.ptr());
  if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
  return out;
}

// Fills the agent in dependency order: ids and configuration, state directory, event sink, stores,
// tools, model and redactor, and last the orchestrator, which takes most of them as arguments. Any
// step may throw, and the half-filled agent is then simply dropped.
void construct(Agent& a, py::object user_id, py::object org_id, py::object project_scope, py::object config,
               py::object tool_registry, py::object llm, py::object span_collector, py::object memory_scope,
               py::object event_callback) {
  // None and the empty string both fail here, before anything is created. The two ids form the
  // owner filter and the run configuration, so an agent without them could not tell its runs from
  // others.
  if (!truthy(user_id)) throw py::value_error("DepthAgent requires a non-empty user_id");
  if (!truthy(org_id)) throw py::value_error("DepthAgent requires a non-empty org_id");
  a.user_id = std::move(user_id);
  a.org_id = std::move(org_id);
  a.project_scope = !project_scope.is_none()
                        ? project_scope
                        : py::module_::import("core.tenancy_scope").attr("build_project_scope")();
  // The order of preference is the caller's config, then the process-wide module config if one is
  // set, then a VTConfig built with its defaults.
  if (config.is_none()) {
    py::object cfg = py::module_::import("core.config");
    config = cfg.attr("get_module_config_or_none")();
    if (config.is_none()) config = cfg.attr("VTConfig")();
  }
  a.vt_config = std::move(config);
  a.tl_config = a.vt_config.attr("taskloom");
  a.span_collector = std::move(span_collector);
  py::object section = a.vt_config.attr("deep_agent");
  // Checked before the state directory is made and the stores are opened, so a disabled agent
  // leaves neither behind.
  if (!truthy(section.attr("enabled")))
    throw std::runtime_error("DepthAgent is disabled in VTConfig (deep_agent.enabled=false)");

  py::object os_path = py::module_::import("os.path");
  // os.fspath accepts a string or a path object and rejects other types with a TypeError;
  // expanduser then turns a leading "~" into the home directory, which Path alone would keep as a
  // literal folder name.
  py::object dir = py::module_::import("pathlib").attr("Path")(
      os_path.attr("expanduser")(py::module_::import("os").attr("fspath")(a.vt_config.attr("deep_agent_state_dir"))));
  // Comes before the stores are opened. An existing directory is fine, but a plain file at that
  // path raises.
  dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  a.state_dir = dir;

  // An argument that is None or empty falls back to the configured scope. The choice is then
  // normalised, so " Project " becomes "project". An argument of blanks only counts as given and
  // ends up empty.
  py::object scope = truthy(memory_scope) ? memory_scope : py::object(section.attr("memory_scope"));
  a.memory_scope = scope.attr("strip")().attr("lower")();
  // Zero or a negative number is accepted here and turns pruning off in prune().
  a.checkpoint_retention = as_long(section.attr("checkpoint_retention"));
  py::object capacity = py::reinterpret_steal<py::object>(PyNumber_Index(
      py::reinterpret_steal<py::object>(PyNumber_Long(section.attr("max_event_buffer").ptr())).ptr()));
  if (!capacity) throw py::error_already_set();
  // A configured -1 comes back as -1 with no error pending, passes the next check and is refused
  // by the ring with a ValueError. A capacity of 0 is legal: events still reach the external
  // receiver but none are buffered.
  Py_ssize_t cap = PyLong_AsSsize_t(capacity.ptr());
  if (cap == -1 && PyErr_Occurred()) throw py::error_already_set();
  a.sink = std::make_shared<EventSink>(cap);
  // Set before the orchestrator gets its callback, since record() reads this field for every
  // event.
  a.sink->external = std::move(event_callback);

  py::object framework;
  try {
    framework = py::module_::import("taskloom.agents");
    framework.attr("DeepAgentOrchestrator");
    framework.attr("DuckDBDeepAgentCheckpointStore");
    framework.attr("DuckDBDeepAgentMemoryStore");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    raise_runtime_from(e, "DepthAgent requires Taskloom's deep-agent module");
  }
  // Both stores open inside one try block, so a failure of either gives the same RuntimeError,
  // with the real error chained as its cause. The paths go through str() because the configuration
  // may hold path objects.
  try {
    py::object builtins_str = py::module_::import("builtins").attr("str");
    a.checkpoint_store = framework.attr("DuckDBDeepAgentCheckpointStore")(
        builtins_str(a.vt_config.attr("deep_agent_checkpoint_db_path")));
    a.memory_store =
        framework.attr("DuckDBDeepAgentMemoryStore")(builtins_str(a.vt_config.attr("deep_agent_memory_db_path")));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    raise_runtime_from(e, dp::kStoresMessage);
  }
  // Only the default registry loads its tools from the directory. A registry passed by the caller
  // is used as it stands, so the caller must have filled it.
  if (tool_registry.is_none()) {
    tool_registry = py::module_::import("taskloom.registry.tool_registry")
                        .attr("ToolRegistry")(py::arg("config") = a.tl_config);
    tool_registry.attr("load_tools_from_directory")();
  }
  a.tool_registry = tool_registry;
  if (llm.is_none())
    llm = py::module_::import("taskloom.llm.llm_factory")
              .attr("LLMFactory")
              .attr("get_llm_by_role")(py::arg("config") = a.tl_config, py::arg("role") = "reasoning");
  // One redactor serves both directions: run_task and chat apply it to what goes to the model,
  // build_result to the reply that comes back.
  a.redactor = py::module_::import("core.security.masker_factory").attr("build_redactor")(a.vt_config);

  // Capturing the agent here would close a loop from agent to orchestrator to callback and back.
  // The Agent binding gives Python's garbage collector no view of its fields, so such a loop would
  // never be freed.
  py::cpp_function record([sink = a.sink](py::object event) { sink->record(std::move(event)); },
                          py::name("_record_event"));
  // The assistant id depends on the org alone: org "acme" gives "vt_deep_agent_acme" for each of
  // its users. The user is told apart by the run configuration and the owner filter instead.
  a.orchestrator = framework.attr("DeepAgentOrchestrator")(
      py::arg("tool_registry") = a.tool_registry, py::arg("config") = a.tl_config, py::arg("llm") = llm,
      py::arg("parallel") = truthy(section.attr("parallel")), py::arg("memory_store") = a.memory_store,
      py::arg("memory_scope") = a.memory_scope, py::arg("checkpoint_store") = a.checkpoint_store,
      py::arg("assistant_id") = py_text(std::string(dp::kAssistantIdPrefix) + str_text(a.org_id)),
      py::arg("event_callback") = record);

  logger().log(vt::bind::PyLogger::kInfo, "DepthAgent ready user=%s org=%s project=%s memory_scope=%s state_dir=%s",
               nullptr, a.user_id, a.org_id, a.project_scope.attr("project_id"), a.memory_scope, a.state_dir);
}

// Builds the per-run configuration. Its org_id and user_id must stay the same values as in
// owner(), because runs are stored under these and later looked up under those. With no thread id,
// user "u1" gets "deep_agent::u1", so that user's calls share one thread by default.
py::dict runtime_config(const Agent& a, py::handle thread_id) {
  py::dict configurable;
  configurable["user_id"] = a.user_id;
  configurable["org_id"] = a.org_id;
  configurable["thread_id"] = truthy(thread_id) ? py::reinterpret_borrow<py::object>(thread_id)
                                                : py::object(py::str(dp::kThreadIdPrefix) + py::str(a.user_id));
  // Empty project and repo ids are left out of the map instead of being passed as None, so a
  // reader must test for the key.
  py::object project_id = a.project_scope.attr("project_id");
  if (truthy(project_id)) configurable["project_id"] = project_id;
  py::object repo_id = a.project_scope.attr("repo_id");
  if (truthy(repo_id)) configurable["repo_id"] = repo_id;
  py::dict out;
  out["configurable"] = configurable;
  return out;
}

// The result of a call stopped before the orchestrator ran: no run id, because there is no run to
// list or resume, with empty lists and None for the maps.
py::object blocked_result() { return new_result(py::str(dp::kMarkingBlockedReply), py::none(), py::str("blocked")); }

// Calls the store method named by op with the owner filter. Only the store's FileNotFoundError
// turns into None; a damaged or locked store still shows as an error and is not mistaken for a
// missing run.
py::object lookup_or_none(const Agent& a, const char* op, py::handle run_id) {
  try {
    return a.checkpoint_store.attr(op)(run_id, **a.owner());
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_FileNotFoundError)) return py::none();
    throw;
  }
}

// Best effort: it runs after the orchestrator has finished, so a failed clean-up is logged and the
// caller still gets the result. With a retention of 20 the store is asked to keep at most 20
// entries for this owner.
void prune(const Agent& a) {
  if (a.checkpoint_retention <= 0) return;
  try {
    a.checkpoint_store.attr("prune_checkpoints")(py::arg("max_entries") = a.checkpoint_retention, **a.owner());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    logger().log(vt::bind::PyLogger::kError, "DepthAgent checkpoint prune failed", exception_value(e));
  }
}

// A value that is already a dict comes back as the same object, not a copy, so the record shares
// it with the payload. Another mapping type is converted to a new dict, and anything else becomes
// None.
py::object map_or_none(py::handle value) {
  return vt::bind::is_mapping(value) ? py::object(py::dict(py::reinterpret_borrow<py::object>(value)))
                                     : py::object(py::none());
}

// Turns the reply and payload into the flat record and tolerates missing parts: an empty payload
// gives status "unknown", no run id and empty lists. run_task, chat and resume_run all end here,
// so the redaction of replies is in one place.
py::object build_result(const Agent& a, py::object reply, py::object payload) {
  py::dict data = truthy(payload) ? py::dict(payload) : py::dict();
  auto entry = [&](const char* key) { return data.contains(key) ? py::object(data[key]) : py::object(py::none()); };
  py::object deep = entry("deep_agent");
  if (!truthy(deep)) deep = py::dict();
  py::object workspace = entry("workspace");
  if (!truthy(workspace)) workspace = py::dict();
  py::object events = entry("events");
  if (!truthy(events)) events = py::list();

  py::object given_status = deep.attr("get")("status");
  py::object status = truthy(given_status) ? py::object(py::str(given_status)) : py::object(py::str("unknown"));
  py::object text;
  // Only a string reply is redacted and passed on. Any other type, None included, becomes the
  // empty string and leaves the status alone.
  if (PyUnicode_Check(reply.ptr())) {
    try {
      text = a.redactor.attr("redact")(reply);
    } catch (py::error_already_set& e) {
      if (!is_marking_blocked(e)) throw;
      logger().log(vt::bind::PyLogger::kWarning, "DepthAgent reply blocked by content policy org=%s user=%s", nullptr,
                   a.org_id, a.user_id);
      text = py::str(dp::kMarkingBlockedReply);
      status = py::str("blocked");
    }
  } else {
    text = py::str("");
  }
  py::object run_id = deep.attr("get")("run_id");
  py::object todos = deep.attr("get")("todos");
  py::object files = workspace.attr("get")("files");

  py::object result = new_result(text, truthy(run_id) ? py::object(py::str(run_id)) : py::object(py::none()), status);
  // A reference into the Python-owned record, valid while result is held. Writing through it fills
  // that same object, with no second construction.
  RunResult& r = result.cast<RunResult&>();
  r.todos = truthy(todos) ? list_copy(todos) : py::list();
  r.workspace_files = truthy(files) ? list_copy(files) : py::list();
  r.events = list_copy(events);
  r.memory = map_or_none(entry("memory"));
  r.checkpoint = map_or_none(entry("checkpoint"));
  // Here a missing map becomes an empty dict, while memory, checkpoint and hierarchy become None.
  r.deep_agent = py::dict(deep);
  r.hierarchy = map_or_none(entry("hierarchy"));
  return result;
}

// Rebuilds, from the orchestrator's last run, the payload that chat returns beside its reply,
// because resume_run gets a reply alone. With no last run the empty dict makes build_result report
// "unknown".
py::dict snapshot_payload(py::handle self) {
  Agent& a = as_agent(self);
  py::object run = a.orchestrator.attr("last_run");
  py::dict out;
  if (run.is_none()) return out;
  out["deep_agent"] = run.attr("to_dict")();
  out["workspace"] = a.orchestrator.attr("workspace").attr("to_dict")(py::arg("include_snapshot") = false);
  py::object ns = run.attr("memory_namespace");
  if (truthy(ns)) {
    py::dict memory;
    memory["namespace"] = list_copy(ns);
    memory["files"] = list_copy(run.attr("memory_files"));
    out["memory"] = memory;
  } else {
    out["memory"] = py::none();
  }
  // Taken from the run itself and not from the event ring, so a small buffer that has dropped old
  // events does not shorten this list.
  py::list events;
  for (py::handle e : run.attr("events")) events.append(e.attr("to_dict")());
  out["events"] = events;
  // Looked up in the store at this moment. resume_run prunes first, so a checkpoint that pruning
  // removed shows as None.
  out["checkpoint"] = self.attr("get_checkpoint_metadata")(run.attr("run_id"));
  out["hierarchy"] = py::none();
  return out;
}

// (reply, payload) from the orchestrator's chat.
std::pair<py::object, py::object> unpack_pair(py::object pair) {
  // Mirrors Python's two-name unpacking for any iterable. One value raises "not enough values to
  // unpack (expected 2, got 1)"; three raise "too many values to unpack (expected 2)".
  py::tuple t(pair);
  if (t.size() != 2)
    throw py::value_error(t.size() < 2 ? "not enough values to unpack (expected 2, got " + std::to_string(t.size()) + ")"
                                       : std::string("too many values to unpack (expected 2)"));
  return {t[0], t[1]};
}

py::object run_task(py::handle self, py::object task, py::object thread_id, py::object workspace_files,
                    py::object options) {
  Agent& a = as_agent(self);
  py::object redacted;
  try {
    // Redaction comes first, so a blocked task writes no workspace file and starts no run. From
    // here on only the redacted text is used.
    redacted = a.redactor.attr("redact")(task);
  } catch (py::error_already_set& e) {
    if (!is_marking_blocked(e)) throw;
    logger().log(vt::bind::PyLogger::kWarning, "DepthAgent.run_task blocked by content policy org=%s user=%s",
                 nullptr, a.org_id, a.user_id);
    // Helper methods are called through self, not as C++ functions, so an override in a Python
    // subclass takes effect. The calls to _runtime_config, _prune_checkpoints and _build_result
    // work the same way.
    return self.attr("_blocked_result")();
  }
  // The files must be in the orchestrator's workspace before chat starts, since the run may read
  // them. If one write fails, the error propagates and the files written before it stay.
  if (truthy(workspace_files)) {
    py::list items(workspace_files.attr("items")());  // a snapshot
    py::object workspace = a.orchestrator.attr("workspace");
    for (py::handle item : items) {
      py::tuple kv(py::reinterpret_borrow<py::object>(item));
      workspace.attr("write_file")(kv[0], kv[1]);
    }
  }
  py::object config = self.attr("_runtime_config")(py::arg("thread_id") = thread_id);
  py::list messages;
  py::dict message;
  message["role"] = "user";
  message["content"] = redacted;
  messages.append(message);
  // The clock starts after redaction and file writing, so the logged time covers the
  // orchestrator's call alone. A steady clock cannot go backwards when the system time is changed.
  const auto start = std::chrono::steady_clock::now();
  auto log_elapsed = [&] {
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    logger().log(vt::bind::PyLogger::kInfo, "DepthAgent.run_task org=%s user=%s elapsed_ms=%d", nullptr, a.org_id,
                 a.user_id, ms);
  };
  py::object out;
  try {
    out = a.orchestrator.attr("chat")(messages, py::arg("config") = config, py::arg("additional") = true,
                                      py::arg("options") = options);
  } catch (py::error_already_set& e) {
    {
      // The elapsed line must not replace the orchestrator's error.
      py::error_scope keep;
      // A logging failure is swallowed here, so the bare throw below still rethrows the
      // orchestrator's error. Pruning is skipped on that path.
      try {
        log_elapsed();
      } catch (py::error_already_set&) {
      }
    }
    throw;
  }
  log_elapsed();
  auto [reply, payload] = unpack_pair(out);
  self.attr("_prune_checkpoints")();
  return self.attr("_build_result")(py::arg("reply") = reply, py::arg("payload") = payload);
}

// Cleans the message list, then follows the same path as run_task without workspace files or
// timing. The list is redacted in full before the orchestrator is called, so one marked message
// blocks the whole conversation and none of it is sent.
py::object chat(py::handle self, py::object messages, py::object thread_id, py::object options) {
  Agent& a = as_agent(self);
  if (!truthy(messages)) throw py::value_error("DepthAgent.chat requires at least one message");
  py::list given = list_copy(messages);  // a snapshot
  py::list normalised;
  for (py::handle m : given) {
    // Entries that are not mappings, and those whose content is missing or None, are skipped
    // without an error. An empty string is not None and stays. Other content types are redacted as
    // their str() text.
    if (!vt::bind::is_mapping(m)) continue;
    py::object content = m.attr("get")("content");
    if (content.is_none()) continue;
    py::object text = PyUnicode_Check(content.ptr()) ? content : py::object(py::str(content));
    py::object redacted;
    try {
      redacted = a.redactor.attr("redact")(text);
    } catch (py::error_already_set& e) {
      if (!is_marking_blocked(e)) throw;
      logger().log(vt::bind::PyLogger::kWarning, "DepthAgent.chat blocked by content policy org=%s user=%s", nullptr,
                   a.org_id, a.user_id);
      return self.attr("_blocked_result")();
    }
    py::object role = m.attr("get")("role");
    // A new map with role and content only: other keys of the caller's message, such as a name,
    // are not passed on, and the caller's own map is not changed. A missing or empty role becomes
    // "user".
    py::dict out;
    out["role"] = truthy(role) ? py::object(py::str(role)) : py::object(py::str("user"));
    out["content"] = redacted;
    normalised.append(out);
  }
  // Differs from the check at the top: a list such as ["hi", {"role": "user"}] is not empty, but
  // both entries are skipped, so nothing is left to send.
  if (py::len(normalised) == 0) throw py::value_error("DepthAgent.chat received no usable message content");
  py::object config = self.attr("_runtime_config")(py::arg("thread_id") = thread_id);
  auto [reply, payload] = unpack_pair(a.orchestrator.attr("chat")(
      normalised, py::arg("config") = config, py::arg("additional") = true, py::arg("options") = options));
  self.attr("_prune_checkpoints")();
  return self.attr("_build_result")(py::arg("reply") = reply, py::arg("payload") = payload);
}

// The metadata lookup comes first as an ownership gate. Its result is discarded, but its error
// stops the call before the orchestrator, which receives the bare run id, touches the run. Keep it
// ahead of the resume call.
py::object resume_run(py::handle self, py::object run_id, py::object retry_failed, py::object todo_ids,
                      py::object force_completed, py::object thread_id, py::object options) {
  Agent& a = as_agent(self);
  // Another owner's run reads as absent: the store's own not-found error.
  a.checkpoint_store.attr("get_checkpoint_metadata")(run_id, **a.owner());
  py::object config = self.attr("_runtime_config")(py::arg("thread_id") = thread_id);
  py::object reply = a.orchestrator.attr("resume_run")(
      run_id, py::arg("config") = config, py::arg("options") = options, py::arg("retry_failed") = retry_failed,
      py::arg("todo_ids") = todo_ids, py::arg("force_completed") = force_completed);
  self.attr("_prune_checkpoints")();
  py::object payload = self.attr("_snapshot_payload")();
  return self.attr("_build_result")(py::arg("reply") = reply, py::arg("payload") = payload);
}

}  // namespace

PYBIND11_MODULE(depth_agent, m) {
  vt::bind::install_common(m);
  // Loads these modules together with this one, so a broken dependency shows at import time and
  // not in the middle of a run.
  py::module_::import("core.tenancy_scope");
  py::module_::import("core.privacy.boundary");
  py::module_::import("core.security.masker_factory");
  m.doc() = "The deep agent: durable, checkpointed, resumable plan-and-execute runs for one user.";
  m.attr("_MARKING_BLOCKED_REPLY") = py::str(dp::kMarkingBlockedReply);

  py::class_<RunResult> result(m, "DepthAgentRunResult", "The flat result of one deep-agent run.");
  result.def(py::init([](py::object reply, py::object run_id, py::object status, py::object todos,
                         py::object workspace_files, py::object events, py::object memory, py::object checkpoint,
                         py::object deep_agent, py::object hierarchy) {
               // Gives each record its own new list for an omitted field, so two results never
               // share a default. A list that the caller passes is kept as the same object.
               auto fresh = [](py::object v) { return v.is_none() ? py::object(py::list()) : v; };
               return RunResult{std::move(reply), std::move(run_id), std::move(status), fresh(std::move(todos)),
                                fresh(std::move(workspace_files)), fresh(std::move(events)), std::move(memory),
                                std::move(checkpoint), std::move(deep_agent), std::move(hierarchy)};
             }),
             py::arg("reply"), py::arg("run_id"), py::arg("status"), py::arg("todos") = py::none(),
             py::arg("workspace_files") = py::none(), py::arg("events") = py::none(), py::arg("memory") = py::none(),
             py::arg("checkpoint") = py::none(), py::arg("deep_agent") = py::none(),
             py::arg("hierarchy") = py::none());
  vt::bind::def_record(result, {.frozen = false, .dict_methods = {}}, vt::bind::field("reply", &RunResult::reply, "str"),
                       vt::bind::field("run_id", &RunResult::run_id, "str | None"),
                       vt::bind::field("status", &RunResult::status, "str"),
                       vt::bind::field("todos", &RunResult::todos, "list[dict[str, Any]]"),
                       vt::bind::field("workspace_files", &RunResult::workspace_files, "list[str]"),
                       vt::bind::field("events", &RunResult::events, "list[dict[str, Any]]"),
                       vt::bind::field("memory", &RunResult::memory, "dict[str, Any] | None"),
                       vt::bind::field("checkpoint", &RunResult::checkpoint, "dict[str, Any] | None"),
                       vt::bind::field("deep_agent", &RunResult::deep_agent, "dict[str, Any] | None"),
                       vt::bind::field("hierarchy", &RunResult::hierarchy, "dict[str, Any] | None"));
  result.def("to_dict", &result_dict,
             "The ten fields as a map, in field order; the lists are new copies, the maps the record's own.");

  py::class_<Agent> agent(m, "DepthAgent",
                          "One user's durable plan-and-execute service over the framework's deep-agent orchestrator.");
  agent
      .def(py::init([](py::object user_id, py::object org_id, py::object project_scope, py::object config,
                       py::object tool_registry, py::object llm, py::object span_collector, py::object memory_scope,
                       py::object event_callback) {
             // Built as a local first: if construct throws, the local's destructor releases what
             // was set and Python never sees a partly built agent.
             Agent a;
             construct(a, std::move(user_id), std::move(org_id), std::move(project_scope), std::move(config),
                       std::move(tool_registry), std::move(llm), std::move(span_collector), std::move(memory_scope),
                       std::move(event_callback));
             return a;
           }),
           py::kw_only(), py::arg("user_id"), py::arg("org_id"), py::arg("project_scope") = py::none(),
           py::arg("config") = py::none(), py::arg("tool_registry") = py::none(), py::arg("llm") = py::none(),
           py::arg("span_collector") = py::none(), py::arg("memory_scope") = py::none(),
           py::arg("event_callback") = py::none())
      .def_property_readonly("user_id", [](const Agent& a) { return a.user_id; })
      .def_property_readonly("org_id", [](const Agent& a) { return a.org_id; })
      .def_property_readonly("project_scope", [](const Agent& a) { return a.project_scope; })
      .def_property_readonly("vt_config", [](const Agent& a) { return a.vt_config; })
      .def_property_readonly("tl_config", [](const Agent& a) { return a.tl_config; })
      .def_property_readonly("orchestrator", [](const Agent& a) { return a.orchestrator; })
      .def_property_readonly("memory_scope", [](const Agent& a) { return a.memory_scope; })
      .def_property_readonly("state_dir", [](const Agent& a) { return a.state_dir; })
      .def_property_readonly("_orchestrator", [](const Agent& a) { return a.orchestrator; })
      .def_property_readonly("_span_collector", [](const Agent& a) { return a.span_collector; })
      .def_property_readonly("_external_event_callback", [](const Agent& a) { return a.sink->external; })
      .def_property_readonly("_state_dir", [](const Agent& a) { return a.state_dir; })
      .def_property_readonly("_memory_scope", [](const Agent& a) { return a.memory_scope; })
      .def_property_readonly("_checkpoint_retention", [](const Agent& a) { return a.checkpoint_retention; })
      .def_property_readonly("_checkpoint_store", [](const Agent& a) { return a.checkpoint_store; })
      .def_property_readonly("_memory_store", [](const Agent& a) { return a.memory_store; })
      .def_property_readonly("_tool_registry", [](const Agent& a) { return a.tool_registry; })
      .def_property_readonly("_redactor", [](const Agent& a) { return a.redactor; })
      .def_property_readonly("_event_buffer_capacity", [](const Agent& a) { return a.sink->ring.capacity(); })
      .def("run_task", &run_task, py::arg("task"), py::kw_only(), py::arg("thread_id") = py::none(),
           py::arg("workspace_files") = py::none(), py::arg("options") = py::none(),
           "Plans and executes one task as a durable run; the blocked result when the task carries a marking.")
      .def("chat", &chat, py::arg("messages"), py::kw_only(), py::arg("thread_id") = py::none(),
           py::arg("options") = py::none(), "Runs a list of chat messages as one durable run.")
      .def("resume_run", &resume_run, py::arg("run_id"), py::kw_only(), py::arg("retry_failed") = true,
           py::arg("todo_ids") = py::none(), py::arg("force_completed") = false, py::arg("thread_id") = py::none(),
           py::arg("options") = py::none(),
           "Continues one of this owner's checkpointed runs; FileNotFoundError for any other run id.")
      .def(
          "_runtime_config",
          [](const Agent& a, py::object thread_id) { return runtime_config(a, thread_id); }, py::kw_only(),
          py::arg("thread_id"))
      .def("_blocked_result", [](const Agent&) { return blocked_result(); })
      .def(
          "list_runs",
          [](const Agent& a) { return a.checkpoint_store.attr("list_checkpoint_metadata")(**a.owner()); },
          "Metadata maps of this owner's stored runs, newest first.")
      .def(
          "get_checkpoint_metadata",
          [](const Agent& a, py::object run_id) { return lookup_or_none(a, "get_checkpoint_metadata", run_id); },
          py::arg("run_id"), "The run's metadata map, or None when this owner has no such run.")
      .def(
          "get_checkpoint",
          [](const Agent& a, py::object run_id) { return lookup_or_none(a, "load_checkpoint", run_id); },
          py::arg("run_id"), "The run's checkpoint map, or None when this owner has no such run.")
      .def(
          "delete_run",
          [](const Agent& a, py::object run_id) { return a.checkpoint_store.attr("delete_checkpoint")(run_id, **a.owner()); },
          py::arg("run_id"), "True when this owner's checkpoint of the run was removed.")
      .def("_prune_checkpoints", [](const Agent& a) { prune(a); })
      .def(
          "_build_result",
          [](const Agent& a, py::object reply, py::object payload) {
            return build_result(a, std::move(reply), std::move(payload));
          },
          py::kw_only(), py::arg("reply"), py::arg("payload"))
      .def("_snapshot_payload", &snapshot_payload)
      .def(
          "_record_event", [](const Agent& a, py::object event) { a.sink->record(std::move(event)); },
          py::arg("event"))
      .def(
          "buffered_events", [](const Agent& a) { return a.sink->buffered(); },
          "The buffered events' maps, oldest first; the buffer is left as it is.")
      .def(
          "reset_event_buffer", [](const Agent& a) { a.sink->reset(); }, "Empties the event buffer.");

  // The identity cache. A Python lock: waiting for it releases the GIL, and
  // holding it while an agent is built (Python code) is safe.
  py::object lock = py::module_::import("threading").attr("Lock")();
  py::dict cache;
  m.attr("_SERVICE_LOCK") = lock;
  m.attr("_SERVICE_CACHE") = cache;
  py::object agent_cls = agent;
  m.def(
      "get_depth_agent",
      [lock, cache, agent_cls](py::object user_id, py::object org_id, py::object project_scope, py::object config,
                               py::kwargs kwargs) {
        // Resolved before the lock is taken, and the same scope is passed to the constructor, so
        // the project id in the key matches the one the agent works with.
        py::object scope = !project_scope.is_none()
                               ? project_scope
                               : py::module_::import("core.tenancy_scope").attr("build_project_scope")();
        // The same user in two projects gets two agents. The parts must be hashable, because the
        // tuple is a dict key.
        py::tuple key = py::make_tuple(org_id, user_id, scope.attr("project_id"));
        // Held from lookup to insertion, so two threads asking for the same key get one agent and
        // not two. The lock is not reentrant: code that runs while an agent is built must not call
        // get_depth_agent or reset_depth_agents, or it waits forever.
        lock.attr("acquire")();
        try {
          py::object found = cache.attr("get")(key);
          if (found.is_none()) {
            found = agent_cls(py::arg("user_id") = user_id, py::arg("org_id") = org_id,
                              py::arg("project_scope") = scope, py::arg("config") = config, **kwargs);
            // Reached only after a successful build. A constructor error, such as the ValueError
            // for an empty user_id, leaves no entry, so the next call tries again.
            cache[key] = found;
          }
          lock.attr("release")();
          return found;
        } catch (...) {
          py::error_scope keep;  // release must not clear the error being raised
          lock.attr("release")();
          throw;
        }
      },
      py::kw_only(), py::arg("user_id"), py::arg("org_id"), py::arg("project_scope") = py::none(),
      py::arg("config") = py::none(),
      "The cached DepthAgent of (org_id, user_id, project_id), built on first use; other arguments are then ignored.");
  m.def(
      "reset_depth_agents",
      [lock, cache]() {
        // The same lock as in get_depth_agent, so the cache is not cleared between another
        // thread's lookup and its insertion.
        lock.attr("acquire")();
        py::dict dropped = py::dict(cache);
        cache.attr("clear")();
        lock.attr("release")();
      },
      "Drops every cached agent; agents already handed out keep working.");
  m.attr("__all__") = py::list(
      py::make_tuple("DepthAgent", "DepthAgentRunResult", "get_depth_agent", "reset_depth_agents"));
}
