// core.ai.flock_agent: ZellSwarmExecutionService runs one task through a
// bounded swarm of specialist roles (one single-turn task per role, run in
// a pool of exactly P worker threads), merges and verifies the artifacts,
// records provenance in the knowledge graph and saves the run for its owner.
//
//   service = get_zell_swarm_execution_service(user_id="u1", org_id="acme", assistant=hub)
//   result = service.run_task("Review the bid", participant_roles=["requirements", "testing"])
//   service.list_runs(); service.resume_run(result.run_id)
//
// Threads: workers take the GIL only to call Python (the invoker, the
// token, the execution-context wrapper); the calling thread releases it
// while it waits for results and wakes every 100 ms to look for signals.
// Only Python Exceptions become failed artifacts; KeyboardInterrupt and
// SystemExit stop the run (queued tasks are dropped, running ones waited
// for) and reach the caller.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "bind/pylog.hpp"
#include "core/ai/flock_agent.hpp"
#include "vt/clock.hpp"

namespace py = pybind11;
namespace sw = vt::swarm;
using vt::bind::py_text;
using vt::bind::str_text;

namespace {

// The logger is allocated once and never freed, so no destructor runs for it at process exit, when
// the interpreter may already be gone.
const vt::bind::PyLogger& logger() {
  static const auto* l = new vt::bind::PyLogger("core.ai.flock_agent");
  return *l;
}

// The gate is looked up once and kept. Module initialisation makes the first call, so the lookup
// is done before any pool worker needs it.
vt::bind::PythonGate* gate() {
  static vt::bind::Lazy<vt::bind::PythonGate*> g;
  return g.get([] { return vt::bind::PythonGate::for_process(); });
}

// Importing by name on each call costs only a module table lookup after the first time, and avoids
// holding a Python reference in a C++ static.
py::object models() { return py::module_::import("core.ai.zell_swarm_models"); }

using vt::bind::list_copy;

using vt::bind::truthy;

// This goes through the object's own get method, so for a dict a missing key gives None instead of
// a KeyError. Callers then test the value for truth and choose their default.
py::object get_item(py::handle mapping, const char* key) { return mapping.attr("get")(key); }

// The payload dict is stored as it is, not copied, so a caller must not go on changing it after
// the event is made.
py::dict make_event(const char* event_type, const py::dict& payload) {
  py::dict event;
  event["event_type"] = event_type;
  event["timestamp"] = py_text(vt::clock::now_isoformat_utc());
  event["payload"] = payload;
  return event;
}

py::dict make_event(const std::string& event_type, const py::dict& payload) {
  return make_event(event_type.c_str(), payload);
}

// Pairs are inserted in the order written, and a Python dict keeps that order, so events list
// their fields as the call sites do. A repeated key would keep its first place and its last value.
py::dict payload(std::initializer_list<std::pair<const char*, py::object>> items) {
  py::dict out;
  for (const auto& [k, v] : items) out[k] = v;
  return out;
}

// Python's int(): numbers truncated, whole decimal text parsed.
py::object as_int(py::handle value) {
  // PyNumber_Long returns a new reference, or null with the Python error already set, hence the
  // steal followed by the check. 3.9 gives 3 and "4" gives 4, while "3.9" and None raise.
  py::object out = py::reinterpret_steal<py::object>(PyNumber_Long(value.ptr()));
  if (!out) throw py::error_already_set();
  return out;
}

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// ---------------------------------------------------------------- service

struct Service {
  // These are kept as plain Python objects, so the properties hand back the very objects the
  // service uses. An invoker of None is a valid state: invoker_of resolves it at the time of the
  // call.
  py::object user_id, org_id, config, project_scope, assistant, invoker, persist_provenance, arbiter, verifier;
  // Maps role_id to its SkillAgent. Insertion order matters, because default_roles falls back to
  // it when none of the standard roles is registered.
  py::dict agents;
  py::object checkpoint_store;

  // Each checkpoint store call in this module spreads this dict as keyword arguments, which is
  // what ties loading, listing, saving and deleting to one owner. A new store call must pass it
  // too. A fresh dict is built each time, so a callee cannot alter a shared one.
  py::dict owner() const {
    py::dict kw;
    kw["org_id"] = org_id;
    kw["user_id"] = user_id;
    return kw;
  }
};

// Gives the C++ state behind a Python instance. Methods take self as a handle, not a Service&,
// when they call sibling methods through Python attributes; that way an override in a Python
// subclass, say of _build_plan, is the one that runs.
Service& as_service(py::handle self) { return self.cast<Service&>(); }

// Turns a mixed sequence of SkillAgent objects and plain mappings into the role registry. Ready
// agents are kept as the same object, while mappings are converted field by field with a default
// for each missing or empty value.
py::dict normalize_agents(py::handle entries) {
  py::object skill_agent = py::module_::import("core.ai.skill_agent").attr("SkillAgent");
  py::dict registry;
  if (entries.is_none()) return registry;
  py::list items = list_copy(entries);  // a snapshot
  // The fallback replaces every falsy value, not just None: an empty thread_memory_scope also
  // becomes "per_agent".
  auto text_or = [](py::handle v, const char* fallback) -> py::object {
    return truthy(v) ? py::object(py::str(v)) : py::object(py::str(fallback));
  };
  auto tuple_or_empty = [](py::handle v) -> py::object {
    return truthy(v) ? py::object(py::tuple(py::reinterpret_borrow<py::object>(v))) : py::object(py::tuple());
  };
  for (py::handle entry : items) {
    py::object agent;
    if (py::isinstance(entry, skill_agent)) {
      agent = py::reinterpret_borrow<py::object>(entry);
    } else {
      agent = skill_agent(py::arg("role_id") = text_or(get_item(entry, "role_id"), ""),
                          py::arg("summary") = text_or(get_item(entry, "summary"), ""),
                          py::arg("system_prompt") = text_or(get_item(entry, "system_prompt"), ""),
                          py::arg("tool_names") = tuple_or_empty(get_item(entry, "tool_names")),
                          py::arg("request_types") = tuple_or_empty(get_item(entry, "request_types")),
                          py::arg("approval_actions") = tuple_or_empty(get_item(entry, "approval_actions")),
                          py::arg("thread_memory_scope") = text_or(get_item(entry, "thread_memory_scope"), "per_agent"));
    }
    py::object role = agent.attr("role_id");
    // An entry without a role id cannot be looked up, so it is left out without an error.
    if (!truthy(role)) continue;
    // For a repeated role the later agent wins but keeps the earlier place: entries a1 for
    // "testing", b for "contract" and a2 for "testing" give testing with a2, then contract with b.
    registry[role] = agent;
  }
  return registry;
}

void construct(Service& s, py::object user_id, py::object org_id, py::object config, py::object project_scope,
               py::object assistant, py::object skill_agents, py::object agent_invoker, py::object checkpoint_store,
               py::object persist_provenance) {
  // Refused before anything is built: provenance under an empty tenant would be global.
  if (!truthy(user_id)) throw py::value_error("ZellSwarmExecutionService requires a non-empty user_id");
  if (!truthy(org_id)) throw py::value_error("ZellSwarmExecutionService requires a non-empty org_id");
  s.user_id = std::move(user_id);
  s.org_id = std::move(org_id);
  // The configuration is loaded only when none is given, so a caller that passes its own never
  // triggers the loader. It has to be set before the checkpoint store below, which may read its
  // directory and retention from it.
  s.config = !config.is_none() ? config : py::module_::import("core.config").attr("get_module_config_or_load")();
  s.project_scope = !project_scope.is_none()
                        ? project_scope
                        : py::module_::import("core.tenancy_scope").attr("ProjectScope")();
  s.assistant = std::move(assistant);
  s.invoker = std::move(agent_invoker);  // None: the service's own _invoke_with_assistant
  s.persist_provenance = std::move(persist_provenance);
  s.arbiter = py::module_::import("core.ai.flock_arbiter").attr("FlockArbiter")();
  s.verifier = py::module_::import("core.ai.flock_verifier").attr("FlockVerifier")();
  py::object entries = skill_agents;
  // The assistant's agents are borrowed only when skill_agents is None. An explicit empty list is
  // not None, so it gives an empty registry even if the assistant holds agents.
  if (skill_agents.is_none() && !s.assistant.is_none() && py::hasattr(s.assistant, "_skill_agents")) {
    py::object held = s.assistant.attr("_skill_agents");
    // The list is copied, so the registry is built from the assistant's agents as they stand now;
    // agents added to the assistant later do not appear here.
    entries = truthy(held) ? py::object(list_copy(held)) : py::object(py::list());
  }
  s.agents = normalize_agents(entries);
  if (!checkpoint_store.is_none()) {
    s.checkpoint_store = std::move(checkpoint_store);
  } else {
    // Only the default store reads the swarm section here. A store passed by the caller is taken
    // as it is, with its own location and retention.
    py::object section = s.config.attr("swarm");
    s.checkpoint_store = py::module_::import("core.ai.flock_checkpoint")
                             .attr("FlockCheckpointStore")(s.config.attr("swarm_state_dir"),
                                                           py::arg("retention") = section.attr("checkpoint_retention"));
  }
}

// The default invoker is looked up on self at each call and not stored at construction. A
// subclass's own _invoke_with_assistant is therefore used, and the instance holds no reference to
// its own bound method, which would be a cycle.
py::object invoker_of(py::handle self) {
  Service& s = as_service(self);
  return s.invoker.is_none() ? py::object(self.attr("_invoke_with_assistant")) : s.invoker;
}

// Picks the roles for a run that names none. Registered roles are taken in the standard order;
// only if none of those is registered does the whole registry serve, in its own order. With
// testing, requirements and contract registered and a default parallelism of 2, the result is
// requirements, contract.
py::tuple default_roles(const Service& s) {
  py::list registered(s.agents);
  py::list filtered;
  for (const char* role : sw::kDefaultRoleOrder)
    if (s.agents.contains(role)) filtered.append(role);
  py::object n = s.config.attr("swarm").attr("default_parallelism");
  py::object source = py::len(filtered) ? py::object(filtered) : py::object(registered);
  // The cut is a real Python slice, source[:n], so n follows Python's rules: None keeps
  // everything, a number beyond the end keeps what there is, and a negative one drops from the
  // end. A null bound passed to PySlice_New stands for None.
  py::object bound = py::reinterpret_steal<py::object>(PySlice_New(nullptr, n.ptr(), nullptr));
  if (!bound) throw py::error_already_set();
  py::object prefix = py::reinterpret_steal<py::object>(PyObject_GetItem(source.ptr(), bound.ptr()));
  if (!prefix) throw py::error_already_set();
  return py::tuple(prefix);
}

// Looks the role up by its text and describes the registered agent as a participant. An
// unregistered role raises ValueError, so a bad role name stops the run at planning, before any
// thread exists.
py::object participant_for_role(const Service& s, py::handle role) {
  py::str key(role);
  if (!s.agents.contains(key)) throw py::value_error(sw::kUnknownRolePrefix + str_text(key));
  py::object agent = s.agents[key];
  // The id is taken from the agent and not from the argument, so later lookups by role_id compare
  // the registered object's own value.
  py::object role_id = agent.attr("role_id");
  return models().attr("SwarmParticipant")(
      py::arg("participant_id") = py_text(sw::participant_id(str_text(role_id))), py::arg("role_id") = role_id,
      py::arg("summary") = agent.attr("summary"), py::arg("tool_names") = py::tuple(agent.attr("tool_names")),
      py::arg("approval_actions") = py::tuple(agent.attr("approval_actions")),
      py::arg("memory_scope") = agent.attr("thread_memory_scope"), py::arg("required") = true);
}

// Creates the participants first, because the parallelism limit depends on how many there are,
// then the budget, and last the tasks, which copy their time-out and retry limits from the budget.
// Participants and tasks come out in the same order, one task for each participant.
py::object build_plan(py::handle self, py::object run_id, py::object objective, py::object mode,
                      py::object participant_roles, py::object options) {
  Service& s = as_service(self);
  // None and an empty list both mean the default roles. The check that follows therefore fires
  // only when the defaults come out empty too, for instance with no agents registered.
  py::list roles = truthy(participant_roles) ? list_copy(participant_roles) : list_copy(default_roles(s));
  if (py::len(roles) == 0) throw py::value_error(sw::kNoRolesMessage);
  py::list participants;
  for (py::handle role : roles) participants.append(participant_for_role(s, role));

  py::object section = s.config.attr("swarm");
  py::object requested = get_item(options, "max_parallelism");
  // A requested 0 is falsy and so selects the configured default, just as a missing option does.
  // Text such as "4" is accepted because as_int parses it.
  py::object p = as_int(truthy(requested) ? requested : py::object(section.attr("default_parallelism")));
  // The smallest of the request, the configured ceiling and the number of participants wins, so no
  // worker is created without a task to run. A request of 8 with a ceiling of 4 and 3 participants
  // gives 3.
  p = builtin("min")(p, section.attr("max_parallelism"), py::len(participants));
  // The floor of 1 matters for negative requests: -2 passes through min unchanged and becomes 1
  // here. execute_plan needs at least one worker to make progress.
  p = builtin("max")(p, 1);
  py::object timeout = get_item(options, "timeout_s");
  py::object t = as_int(truthy(timeout) ? timeout : py::object(section.attr("default_timeout_s")));
  py::object m = models();
  py::object budget = m.attr("SwarmBudget")(py::arg("max_parallelism") = p, py::arg("timeout_s") = t,
                                            py::arg("max_retries") = section.attr("max_task_retries"));
  // One tuple serves all the tasks; sharing it does no harm because neither it nor its strings can
  // change.
  py::tuple criteria(std::size(sw::kAcceptanceCriteria));
  for (std::size_t i = 0; i < std::size(sw::kAcceptanceCriteria); ++i) criteria[i] = py::str(sw::kAcceptanceCriteria[i]);
  const std::string run = str_text(run_id);
  py::list tasks;
  for (py::handle participant : participants) {
    py::object role_id = participant.attr("role_id");
    const std::string role = str_text(role_id);
    // The task id joins run and role, as in "swarm-0123456789ab:testing". It names the task in
    // events, prefixes the artifact id and is the key by which execute_plan sorts the results.
    tasks.append(m.attr("SwarmTask")(
        py::arg("task_id") = py_text(sw::task_id(run, role)), py::arg("title") = py_text(sw::task_title(role)),
        py::arg("instructions") = py_text(sw::task_instructions(role)), py::arg("role_id") = role_id,
        py::arg("acceptance_criteria") = criteria, py::arg("timeout_s") = budget.attr("timeout_s"),
        py::arg("max_retries") = budget.attr("max_retries")));
  }
  return m.attr("SwarmPlan")(py::arg("run_id") = run_id, py::arg("mode") = mode, py::arg("objective") = objective,
                             py::arg("scope") = s.project_scope, py::arg("participants") = py::tuple(participants),
                             py::arg("tasks") = py::tuple(tasks), py::arg("budget") = budget);
}

// Collects the pieces of the prompt as C++ strings and leaves the joining to the Python-free code.
// It is bound as a static method, so everything it needs arrives in the three arguments.
py::str participant_prompt(py::object plan, py::object task, py::object participant) {
  py::object metadata = plan.attr("scope").attr("to_metadata")();
  std::vector<std::pair<std::string, std::string>> entries;
  // Stays true while each key and value seen is a str. The first other value turns it off for
  // good, and the entries gathered so far are then not used.
  bool plain = true;
  for (auto item : py::reinterpret_borrow<py::dict>(py::dict(metadata))) {
    if (!PyUnicode_Check(item.first.ptr()) || !PyUnicode_Check(item.second.ptr())) plain = false;
    if (plain) entries.emplace_back(str_text(item.first), str_text(item.second));
  }
  sw::PromptParts parts;
  parts.objective = str_text(plan.attr("objective"));
  parts.role_id = str_text(participant.attr("role_id"));
  parts.summary = str_text(participant.attr("summary"));
  // An empty tuple of tools joins to an empty string, which the prompt text shows as "none". A
  // tool name that is not a str makes join raise TypeError.
  parts.tools = str_text(py::str(", ").attr("join")(participant.attr("tool_names")));
  // Both branches write the scope as a Python dict repr. A map of strings takes the C++ path; one
  // holding, say, a number or None goes to Python's own repr, since scope_text can quote only
  // text.
  parts.scope = plain ? sw::scope_text(entries) : str_text(py::repr(metadata));
  parts.title = str_text(task.attr("title"));
  parts.instructions = str_text(task.attr("instructions"));
  return py_text(sw::participant_prompt(parts));
}

// The default invoker: hands the prompt to the assistant's run_task, with the participant's tools
// as the limit and the service's project scope as context. What the assistant returns goes back
// untouched, to be shaped by _artifact_from_raw.
py::object invoke_with_assistant(py::handle self, py::object participant, py::object prompt, py::object cancel_token,
                                 py::object options) {
  Service& s = as_service(self);
  // Checked at the call and not at construction, so a service without an assistant can still list,
  // load and delete runs. On a pool worker this error becomes a failed artifact for the task.
  if (s.assistant.is_none() || !py::hasattr(s.assistant, "run_task")) throw std::runtime_error(sw::kNoInvokerMessage);
  py::object tools = participant.attr("tool_names");
  py::object scope = s.project_scope;
  py::dict kw;
  // A role without tools is sent both a false flag and an empty list, so the assistant is told
  // outright that tools are off and does not have to interpret an empty list.
  kw["allow_tools"] = py::bool_(py::len(tools) > 0);
  kw["allowed_tool_names"] = list_copy(tools);
  kw["request_type"] = "assistant";
  for (const char* key : {"project_id", "repo_id", "bounded_context", "environment"}) kw[key] = scope.attr(key);
  kw["cancel_token"] = cancel_token;
  kw["options"] = options;
  // On a pool worker: see execute_task.
  return vt::bind::call_python(s.assistant.attr("run_task"), py::make_tuple(prompt), kw);
}

// Always returns a new list, so the artifact does not share it with the raw answer. None and an
// empty value give an empty list, and other items are turned into text one by one.
py::list text_list(py::handle value) {
  py::list out;
  if (!truthy(value)) return out;
  for (py::handle item : value) out.append(py::str(item));
  return out;
}

// Accepts whatever an invoker returned and fits it to one artifact shape: a tuple is first reduced
// to one element, then a mapping, None and any other value are each handled in their own way.
// Errors raised here are caught on the pool worker like errors of the invoker itself.
py::object artifact_from_raw(py::object task, py::object participant, py::object raw) {
  if (PyTuple_Check(raw.ptr())) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(raw);
    if (t.size() == 0) throw py::index_error("tuple index out of range");
    // A second element that is a mapping is preferred to the first: ("text", {"summary": "ok"})
    // gives the mapping, whereas ("text", 5) and ("text",) give "text".
    raw = t.size() >= 2 && vt::bind::is_mapping(t[1]) ? py::object(t[1]) : py::object(t[0]);
  }
  py::object role_id = participant.attr("role_id");
  py::str completed = py_text(str_text(role_id) + " completed");
  py::object summary, evidence = py::list(), risks = py::list();
  py::dict content;
  py::object confidence = py::float_(0.0);
  if (vt::bind::is_mapping(raw)) {
    py::object given = get_item(raw, "summary");
    summary = py::str(truthy(given) ? given : py::object(completed));
    py::object inner = get_item(raw, "content");
    // A content mapping is copied one level deep into a new dict. Top-level keys beside it that
    // are not read here, such as "notes", do not reach the artifact.
    if (vt::bind::is_mapping(inner)) {
      for (auto item : py::iter(inner.attr("items")())) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        content[kv[0]] = kv[1];
      }
    } else {
      // Without a content mapping the remaining top-level keys become the content. "content" is
      // not in the skip list, so {"summary": "s", "content": "body"} keeps its text as {"content":
      // "body"}.
      static const char* kSkip[] = {"summary", "confidence", "evidence_refs", "risks"};
      for (auto item : py::iter(raw.attr("items")())) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        bool skip = false;
        for (const char* k : kSkip)
          if (py::object(kv[0]).equal(py::str(k))) skip = true;
        if (!skip) content[kv[0]] = kv[1];
      }
    }
    evidence = text_list(get_item(raw, "evidence_refs"));
    risks = text_list(get_item(raw, "risks"));
    py::object c = get_item(raw, "confidence");
    // A missing, None or zero confidence leaves the 0.0 set above. Numeric text is parsed, so
    // "0.8" gives 0.8, while a word such as "high" raises and makes the task fail.
    if (truthy(c)) {
      confidence = py::reinterpret_steal<py::object>(PyNumber_Float(c.ptr()));
      if (!confidence) throw py::error_already_set();
    }
  } else if (raw.is_none()) {
    summary = completed;
    // None is a completed answer and not a failure: the summary becomes the role's "completed"
    // line and the content holds the word None as text.
    content["text"] = "None";
  } else {
    py::str text(raw);
    // Only the summary is cut, at 500 characters and not bytes; an answer of 1,200 characters
    // keeps its whole text in the content.
    summary = py::len(text) > 500 ? py::object(text[py::slice(0, 500, 1)]) : py::object(text);
    content["text"] = text;
  }
  py::dict metadata;
  metadata["tool_names"] = list_copy(participant.attr("tool_names"));
  py::object task_id = task.attr("task_id");
  // The status is fixed to "completed", whatever the raw answer says of itself. A failure is
  // reported by raising, which leads to failed_artifact instead.
  return models().attr("SwarmArtifact")(
      py::arg("artifact_id") = py_text(str_text(task_id) + ":artifact"), py::arg("task_id") = task_id,
      py::arg("role_id") = role_id, py::arg("status") = "completed", py::arg("summary") = summary,
      py::arg("content") = content, py::arg("evidence_refs") = evidence, py::arg("risks") = risks,
      py::arg("confidence") = confidence, py::arg("metadata") = metadata);
}

// Describes an error as an artifact, so one failing role still takes its place in the merge, the
// summary and the saved run. The artifact id is formed as in artifact_from_raw, so a task has the
// same artifact id whether it succeeds or fails. Fields not given here are left to the model's
// defaults.
py::object failed_artifact(py::handle task, py::handle error) {
  py::str message(error);
  py::object role_id = task.attr("role_id");
  py::object task_id = task.attr("task_id");
  py::dict content;
  content["error"] = message;
  return models().attr("SwarmArtifact")(
      py::arg("artifact_id") = py_text(str_text(task_id) + ":artifact"), py::arg("task_id") = task_id,
      py::arg("role_id") = role_id, py::arg("status") = "failed",
      py::arg("summary") = py_text(str_text(role_id) + " failed: " + str_text(message)), py::arg("content") = content);
}

// A task runs on a pool worker, which the interpreter may end at exit inside
// any of these calls: they go through call_python, which parks it there.
void check_cancelled(py::handle token) {
  // Without a token there is nothing to check. With one, the result of check is ignored: an
  // exception from it is the only thing that stops the caller.
  if (!token.is_none()) vt::bind::call_python(token.attr("check"), py::tuple());
}

// The work of one task: build the prompt, invoke, shape the answer. Each step is looked up on
// self, so a subclass can replace any one of them. Nothing is caught here; the worker function in
// execute_plan records whatever is raised.
py::object execute_task(py::handle self, py::object plan, py::object task, py::object participant,
                        py::object cancel_token, py::object options) {
  // Checked when a worker reaches the task and not when it was queued, so a task that waited while
  // the run was cancelled ends before it costs an invocation.
  check_cancelled(cancel_token);
  py::dict prompt_kw;
  prompt_kw["plan"] = plan;
  prompt_kw["task"] = task;
  prompt_kw["participant"] = participant;
  py::object prompt = vt::bind::call_python(self.attr("_build_participant_prompt"), py::tuple(), prompt_kw);
  py::dict invoke_kw;
  invoke_kw["task"] = task;
  invoke_kw["participant"] = participant;
  invoke_kw["prompt"] = prompt;
  invoke_kw["cancel_token"] = cancel_token;
  invoke_kw["options"] = options;
  py::object raw = vt::bind::call_python(invoker_of(self), py::tuple(), invoke_kw);
  py::dict artifact_kw;
  artifact_kw["task"] = task;
  artifact_kw["participant"] = participant;
  artifact_kw["raw"] = raw;
  return vt::bind::call_python(self.attr("_artifact_from_raw"), py::tuple(), artifact_kw);
}

// Joins the pool's workers with the GIL released (they may need it to finish).
void join_released(sw::TaskPool& pool) {
  // Shutdown runs what is still queued, so call cancel_queued first where that is not wanted.
  // Joining with the GIL held would deadlock: a worker waiting for the GIL could never finish, and
  // this thread would wait for that worker.
  vt::bind::without_gil([&] { pool.shutdown(); });
}

// One submitted task: what the worker calls, and what came back.
struct Slot {
  // The submitting thread fills these before it submits the index, and one worker then writes the
  // outcome. The calling thread reads it only after next_done has returned the index. The pool's
  // mutex orders both hand-overs, so a slot needs no lock of its own.
  py::object task, wrapper;
  py::dict kwargs;
  py::object result;
  std::optional<vt::HostError> error;  // a Python error, taken as the worker left Python
  std::string cxx_error;  // a C++ failure outside Python
  bool stop = false;      // not an Exception: the run stops
};

// Stops the pool on every way out: queued tasks dropped, running ones waited
// for with the GIL released (they may need it to finish).
struct PoolStop {
  sw::TaskPool& pool;
  // Set by the paths that have already joined the pool, so the destructor does not do it a second
  // time.
  bool done = false;
  ~PoolStop() {
    if (done) return;
    pool.cancel_queued();
    join_released(pool);
  }
};

// Runs the plan's tasks on the pool and returns their artifacts sorted by task id. The calling
// thread alone appends to events, first on submitting and then on collecting, so that list is
// ordered by what this thread saw. An ordinary failure becomes an artifact; cancellation while
// submitting, a signal or a stopping task raises instead.
py::list execute_plan(py::handle self, py::object plan, py::object cancel_token, py::object events,
                      py::object options) {
  py::dict participants;
  for (py::handle p : plan.attr("participants")) participants[p.attr("role_id")] = p;
  py::list tasks(plan.attr("tasks"));
  py::object run_id = plan.attr("run_id");
  // At least one worker is needed, which build_plan ensures: with none, no job would ever finish
  // and the collecting loop would not end.
  const std::size_t workers = as_int(plan.attr("budget").attr("max_parallelism")).cast<std::size_t>();
  // Fetched before the pool exists, so a failing import raises while there are no threads to stop.
  py::object propagate = py::module_::import("taskloom.utils.execution").attr("propagate_execution_context");
  py::object bound_execute = self.attr("_execute_task");
  vt::bind::PythonGate* g = gate();

  std::vector<Slot> slots(tasks.size());  // never resized: workers hold references into it
  // The pool requires that this function never throws, so each failure is written to the slot. It
  // holds references to slots, which is declared before the pool and so destroyed after it.
  sw::TaskPool pool(workers, [&slots, g](std::size_t i) {
    Slot& s = slots[i];
    bool ran = g->enter([&] {
      try {
        s.result = vt::bind::call_python(s.wrapper, py::tuple(), s.kwargs);
      } catch (py::error_already_set& e) {
        // A ValueError matches Exception and leaves stop false, so it becomes a failed artifact.
        // KeyboardInterrupt does not match and sets stop.
        s.stop = !e.matches(PyExc_Exception);  // KeyboardInterrupt, SystemExit
        // Captured inside enter, while the GIL is still held, because reading a Python exception
        // needs it.
        s.error.emplace(vt::bind::capture_error(e));
      } catch (const std::exception& e) {
        s.cxx_error = e.what();
      }
    });
    // enter returns false when the body did not run. The slot must still get an error, or the
    // collector would take its empty result for an artifact.
    if (!ran) s.cxx_error = "Python is shutting down; the swarm task did not run";
    // Returning false makes the pool drop its queued jobs at once, without waiting for the calling
    // thread to notice.
    return !s.stop;
  });
  // Declared last, so it is destroyed first. It joins with the GIL released before the pool's own
  // destructor, which would otherwise join while this thread holds the GIL.
  PoolStop stop{pool};

  std::size_t submitted = 0;
  try {
    for (py::handle task : tasks) {
      // Checked before each submission, so a cancelled run adds no further tasks. The exception
      // goes to the handler below.
      check_cancelled(cancel_token);
      py::object participant = participants[task.attr("role_id")];
      // Appended just before the task is queued, so it marks the submission; with more tasks than
      // workers the task may begin much later.
      events.attr("append")(make_event("swarm.task.started", payload({{"run_id", run_id}, {"task_id", task.attr("task_id")}})));
      Slot& s = slots[submitted];
      s.task = py::reinterpret_borrow<py::object>(task);
      // Wrapped on the calling thread, once for each task, because the worker thread does not
      // share the caller's execution context.
      s.wrapper = propagate(bound_execute);
      s.kwargs["plan"] = plan;
      s.kwargs["task"] = task;
      s.kwargs["participant"] = participant;
      s.kwargs["cancel_token"] = cancel_token;
      s.kwargs["options"] = options;
      // Must come last: from this call on a worker may read the slot. The counter ends up as the
      // number of results to collect.
      pool.submit(submitted++);
    }
  } catch (py::error_already_set&) {
    // Tasks already submitted still run (those not started end at their own
    // cancellation check); then the error reaches the caller.
    join_released(pool);
    // The pool is already joined, so the guard must not join it again. Errors that are not Python
    // errors skip this handler and are left to the guard, which drops the queued tasks instead of
    // running them.
    stop.done = true;
    throw;
  }

  std::vector<py::object> artifacts;
  artifacts.reserve(submitted);
  // One result is awaited for each submitted task. Dropped jobs never report, so the count holds
  // only while none is dropped; when a stopping task drops some, its own slot still arrives and
  // the branch below leaves the loop.
  for (std::size_t collected = 0; collected < submitted; ++collected) {
    std::optional<std::size_t> done;
    for (;;) {
      // The GIL is released for the wait, or no worker could run Python and nothing would finish.
      // The short time-out only bounds how long a signal goes unnoticed; it does not limit the
      // task.
      done = vt::bind::without_gil([&] { return pool.next_done(std::chrono::milliseconds(100)); });
      if (done) break;
      // Python runs signal handlers on the main thread only, so elsewhere this does nothing. If a
      // handler raises, as on Ctrl-C, the guard drops the queued tasks and waits for the running
      // ones.
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    Slot& s = slots[*done];
    py::object artifact;
    if (s.stop) {
      // KeyboardInterrupt, SystemExit: the run stops here.
      pool.cancel_queued();
      // Tasks already running are waited for before the error is raised, so no worker is left
      // using the slots.
      join_released(pool);
      stop.done = true;
      // Moved to a local, since the slots are destroyed while the exception travels to the caller.
      vt::HostError error = std::move(*s.error);  // raised again as it was
      s.error.reset();
      throw error;
    }
    if (s.error || !s.cxx_error.empty()) {
      py::object exc;
      // The original exception is preferred, so the log and the artifact show the same message
      // Python raised. Without one, a RuntimeError is made from the stored text.
      if (s.error && s.error->original()) {
        exc = py::reinterpret_borrow<py::object>(static_cast<PyObject*>(s.error->original().get()));
      } else if (s.error) {
        exc = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(py_text(s.error->what()));
      } else {
        exc = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(py_text(s.cxx_error));
      }
      // Logged here on the calling thread and not on the worker, so the entries follow the order
      // of collection.
      logger().log(vt::bind::PyLogger::kError, "Swarm task failed: %s", exc, s.task.attr("task_id"));
      artifact = failed_artifact(s.task, exc);
    } else {
      artifact = s.result;
    }
    artifacts.push_back(artifact);
    // The event name follows the artifact's own status, giving "swarm.task.completed" or
    // "swarm.task.failed" for the artifacts built in this module.
    events.attr("append")(make_event(
        "swarm.task." + str_text(artifact.attr("status")),
        payload({{"run_id", run_id}, {"task_id", s.task.attr("task_id")}, {"artifact_id", artifact.attr("artifact_id")}})));
  }
  // All results are in, so the queue is empty and this only ends idle threads.
  join_released(pool);
  stop.done = true;

  std::vector<std::string> keys;
  keys.reserve(artifacts.size());
  // Comparing UTF-8 by bytes gives code point order, the order in which Python sorts strings. The
  // keys are made once, before sorting, so no Python call is made inside the comparison.
  for (const auto& a : artifacts) keys.push_back(vt::bind::utf8_pass(py::str(a.attr("task_id"))));
  std::vector<std::size_t> order(artifacts.size());
  std::iota(order.begin(), order.end(), 0);
  // Tasks finish in an unpredictable order, and sorting gives the merge and the summary a
  // repeatable one: if testing finishes before contract, contract still comes first. Equal ids
  // stay in completion order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  py::list out;
  for (std::size_t i : order) out.append(artifacts[i]);
  return out;
}

// Reads the Python inputs in order of rank and leaves the decision to the C++ rules. Once the run
// is cancelled the artifacts are not looked at, and once one has failed the verification is not
// read.
py::str resolve_status(py::object artifacts, py::object verification, py::object cancel_token) {
  bool cancelled = !cancel_token.is_none() && truthy(cancel_token.attr("is_cancelled"));
  bool any_failed = false;
  if (!cancelled)
    for (py::handle a : artifacts)
      if (py::object(a.attr("status")).equal(py::str("failed"))) {
        any_failed = true;
        break;
      }
  std::optional<std::string> v;
  if (!cancelled && !any_failed) {
    py::object status = get_item(verification, "status");
    // Only these two statuses are passed on. Any other, or none, leaves the optional empty, and
    // the run counts as completed.
    if (status.equal(py::str("failed"))) v = "failed";
    else if (status.equal(py::str("requires_review"))) v = "requires_review";
  }
  return py_text(sw::resolve_status(cancelled, any_failed, v));
}

py::str summarize(py::object status, py::object artifacts, py::object verification) {
  std::vector<std::string> roles;
  for (py::handle a : artifacts) roles.push_back(str_text(a.attr("role_id")));
  std::optional<std::string> v;
  // The key is tested for presence, so a verification without a status reads "unknown". Two
  // artifacts might give "Swarm completed: 2 artifact(s) from contract, testing;
  // verification=unknown."
  if (verification.contains("status")) v = str_text(verification["status"]);
  return py_text(sw::summarize(str_text(status), roles, v));
}

// Records the run in the graph and returns the references it got, or an empty dict. An empty dict
// covers both "switched off" and "failed", and run_task treats them alike: the result is then
// saved without references.
py::dict persist_provenance(py::handle self, py::object plan, py::object result) {
  Service& s = as_service(self);
  if (!truthy(s.persist_provenance)) return py::dict();
  try {
    // Imported inside the try and only when provenance is on, so a graph module that cannot be
    // loaded is logged and does not fail the run.
    py::object get_service = py::module_::import("core.kgraph.fact_graph_service").attr("get_fact_graph_service");
    py::object graph = get_service(s.config.attr("taskloom"));
    // The models are dumped in JSON mode, so enums and dates arrive as plain values and not as
    // Python objects.
    auto dumped = [](py::handle records) {
      py::list out;
      for (py::handle r : records) out.append(r.attr("model_dump")(py::arg("mode") = "json"));
      return out;
    };
    py::dict kw;
    kw["run_id"] = result.attr("run_id");
    kw["objective"] = plan.attr("objective");
    kw["status"] = result.attr("status");
    kw["mode"] = result.attr("mode").attr("value");
    kw["tasks"] = dumped(plan.attr("tasks"));
    kw["artifacts"] = dumped(result.attr("artifacts"));
    kw["votes"] = dumped(result.attr("votes"));
    kw["merged_output"] = result.attr("merged_output");
    kw["verification"] = result.attr("verification");
    // The owner is taken from the service and not from the plan or the result, so an overridden
    // planning step cannot change whose provenance is written.
    kw["org_id"] = s.org_id;
    kw["user_id"] = s.user_id;
    py::object scope = s.project_scope;
    for (const char* key : {"project_id", "repo_id", "bounded_context", "environment"}) kw[key] = scope.attr(key);
    py::object refs = graph.attr("record_swarm_run_provenance")(**kw);
    return py::reinterpret_borrow<py::dict>(refs.ptr()) ? py::dict(refs) : py::dict();
  } catch (py::error_already_set& e) {
    // Losing provenance must not lose a finished run, so ordinary exceptions are logged and
    // dropped. KeyboardInterrupt and SystemExit still reach the caller.
    if (!e.matches(PyExc_Exception)) throw;
    py::object exc = e.value();
    if (e.trace() && PyException_GetTraceback(exc.ptr()) == nullptr) PyException_SetTraceback(exc.ptr(), e.trace().ptr());
    logger().log(vt::bind::PyLogger::kError, "Swarm provenance persistence failed", exc);
    return py::dict();
  }
}

// A member of the enum passes through unchanged. Anything else is turned into text and given to
// the class, so an unsuitable value raises here, before any event or plan is made.
py::object resolve_mode(py::object mode) {
  py::object cls = models().attr("SwarmExecutionMode");
  if (py::isinstance(mode, cls)) return mode;
  return cls(py::str(mode));
}

// Each stage feeds the next: plan, artifacts, merged output, verification, status and summary,
// then the result, its provenance and the saved checkpoint. Most stages are called through self,
// so a subclass can replace them. An exception from any of them leaves before the save, so such a
// run has no checkpoint.
py::object run_task(py::handle self, py::object task, py::object mode, py::object participant_roles,
                    py::object options, py::object cancel_token) {
  Service& s = as_service(self);
  // A configuration without this attribute counts as disabled, since None is falsy.
  py::object enabled = vt::bind::attr_or_none(s.config.attr("swarm"), "enabled");
  if (!truthy(enabled)) throw std::runtime_error(sw::kDisabledMessage);
  py::object resolved = resolve_mode(std::move(mode));
  py::str run_id = py_text(sw::new_run_id());
  // This one list gathers the events of the whole run. _execute_plan is given the list itself and
  // appends to it in place, so replacing it with a copy there would lose the task events.
  py::list events;
  events.append(make_event("swarm.run.started", payload({{"run_id", run_id}, {"mode", resolved.attr("value")}})));
  // The same options object goes to the planner and to every invocation, and is always usable with
  // get, even when the caller gave none.
  py::object opts = truthy(options) ? options : py::object(py::dict());
  py::object plan = self.attr("_build_plan")(py::arg("run_id") = run_id, py::arg("objective") = task,
                                             py::arg("mode") = resolved, py::arg("participant_roles") = participant_roles,
                                             py::arg("options") = opts);
  events.append(make_event("swarm.plan.created",
                           payload({{"run_id", run_id},
                                    {"task_count", py::int_(py::len(plan.attr("tasks")))},
                                    {"participant_count", py::int_(py::len(plan.attr("participants")))}})));
  py::object artifacts = self.attr("_execute_plan")(plan, py::arg("cancel_token") = cancel_token,
                                                    py::arg("events") = events, py::arg("options") = opts);
  py::object merged = s.arbiter.attr("merge")(py::arg("artifacts") = artifacts,
                                              py::arg("strategy") = plan.attr("merge_strategy"));
  events.append(make_event("swarm.merge.completed", payload({{"run_id", run_id}, {"status", get_item(merged, "status")}})));
  py::object verification = s.verifier.attr("verify")(py::arg("mode") = resolved, py::arg("artifacts") = artifacts,
                                                      py::arg("merged_output") = merged);
  // The status is read by index here, so a verification dict without it raises KeyError, while a
  // merged output without one is recorded with a None status above.
  events.append(make_event("swarm.verification.completed",
                           payload({{"run_id", run_id}, {"status", verification["status"]}})));
  py::object status = self.attr("_resolve_status")(py::arg("artifacts") = artifacts,
                                                   py::arg("verification") = verification,
                                                   py::arg("cancel_token") = cancel_token);
  py::object summary = self.attr("_summarize")(py::arg("status") = status, py::arg("artifacts") = artifacts,
                                               py::arg("verification") = verification);
  // The final event is named after the status, which is known only now. It goes into a copy, so
  // the list the stages shared is left without it.
  py::list all_events = list_copy(events);
  all_events.append(make_event("swarm.run." + str_text(status), payload({{"run_id", run_id}})));
  // Built before provenance is recorded, because _persist_provenance reads the run id, status,
  // artifacts and votes from it.
  py::object result = models().attr("SwarmRunResult")(
      py::arg("run_id") = run_id, py::arg("status") = status, py::arg("mode") = resolved,
      py::arg("summary") = summary, py::arg("artifacts") = py::tuple(artifacts), py::arg("merged_output") = merged,
      py::arg("verification") = verification, py::arg("events") = py::tuple(all_events));
  py::object refs = self.attr("_persist_provenance")(py::arg("plan") = plan, py::arg("result") = result);
  if (truthy(refs)) {
    py::dict update;
    update["kg_refs"] = refs;
    // model_copy returns a new model with the references added, so the name must be bound again;
    // the result passed to _persist_provenance stays as it was.
    result = result.attr("model_copy")(py::arg("update") = update);
  }
  // Saved last, so the checkpoint includes the graph references. If saving raises, the caller gets
  // that error and no result, although provenance may already be recorded.
  s.checkpoint_store.attr("save")(result.attr("to_dict")(), **s.owner());
  return result;
}

py::object get_checkpoint(py::handle self, py::object run_id) {
  Service& s = as_service(self);
  return s.checkpoint_store.attr("get")(run_id, **s.owner());
}

}  // namespace

PYBIND11_MODULE(flock_agent, m) {
  vt::bind::install_common(m);
  // Loaded with the module, so a missing dependency shows at import and not in the middle of a
  // run. The configuration, the graph service and the context helper are still imported where they
  // are used.
  py::module_::import("core.tenancy_scope");
  py::module_::import("core.ai.zell_swarm_models");
  py::module_::import("core.ai.skill_agent");
  py::module_::import("core.ai.flock_checkpoint");
  py::module_::import("core.ai.flock_arbiter");
  py::module_::import("core.ai.flock_verifier");
  gate();
  m.doc() = "Bounded parallel swarms of specialist roles: plan, run, merge, verify, record, save.";

  py::class_<Service> cls(m, "ZellSwarmExecutionService",
                          "Runs one task through a bounded swarm of specialist roles for one user of one "
                          "organisation; its saved runs are that owner's alone.");
  cls.def(py::init([](py::object user_id, py::object org_id, py::object config, py::object project_scope,
                      py::object assistant, py::object skill_agents, py::object agent_invoker,
                      py::object checkpoint_store, py::object persist_provenance) {
            Service s;
            // The state is filled in a local first, so a refused identity or a failing default
            // raises before an instance holds anything.
            construct(s, std::move(user_id), std::move(org_id), std::move(config), std::move(project_scope),
                      std::move(assistant), std::move(skill_agents), std::move(agent_invoker),
                      std::move(checkpoint_store), std::move(persist_provenance));
            return s;
          }),
          py::kw_only(), py::arg("user_id"), py::arg("org_id"), py::arg("config") = py::none(),
          py::arg("project_scope") = py::none(), py::arg("assistant") = py::none(),
          py::arg("skill_agents") = py::none(), py::arg("agent_invoker") = py::none(),
          py::arg("checkpoint_store") = py::none(), py::arg("persist_provenance") = true)
      .def_property_readonly("user_id", [](const Service& s) { return s.user_id; })
      .def_property_readonly("org_id", [](const Service& s) { return s.org_id; })
      .def_property_readonly("config", [](const Service& s) { return s.config; })
      .def_property_readonly("project_scope", [](const Service& s) { return s.project_scope; })
      .def_property_readonly("assistant", [](const Service& s) { return s.assistant; })
      .def_property_readonly("agent_invoker", [](py::handle self) { return invoker_of(self); })
      .def_property_readonly("persist_provenance", [](const Service& s) { return s.persist_provenance; })
      .def_property_readonly("arbiter", [](const Service& s) { return s.arbiter; })
      .def_property_readonly("verifier", [](const Service& s) { return s.verifier; })
      .def_property_readonly("_agents", [](const Service& s) { return s.agents; })
      .def_property_readonly("checkpoint_store", [](const Service& s) { return s.checkpoint_store; })
      .def_static("_normalize_agents", &normalize_agents, py::arg("entries"))
      .def("_default_roles", [](const Service& s) { return default_roles(s); })
      .def("_participant_for_role", [](const Service& s, py::object role) { return participant_for_role(s, role); },
           py::arg("role_id"))
      .def("_build_plan", &build_plan, py::kw_only(), py::arg("run_id"), py::arg("objective"), py::arg("mode"),
           py::arg("participant_roles"), py::arg("options"))
      .def_static("_build_participant_prompt", &participant_prompt, py::kw_only(), py::arg("plan"), py::arg("task"),
                  py::arg("participant"))
      .def(
          "_invoke_with_assistant",
          [](py::handle self, py::object, py::object participant, py::object prompt, py::object cancel_token,
             py::object options) {
            // The task is accepted but not used, so that this method takes the same keywords as a
            // custom invoker; execute_task calls either one in the same way.
            return invoke_with_assistant(self, std::move(participant), std::move(prompt), std::move(cancel_token),
                                         std::move(options));
          },
          py::kw_only(), py::arg("task"), py::arg("participant"), py::arg("prompt"), py::arg("cancel_token"),
          py::arg("options"))
      .def(
          "_artifact_from_raw",
          [](py::handle, py::object task, py::object participant, py::object raw) {
            return artifact_from_raw(std::move(task), std::move(participant), std::move(raw));
          },
          py::kw_only(), py::arg("task"), py::arg("participant"), py::arg("raw"))
      .def("_execute_plan", &execute_plan, py::arg("plan"), py::kw_only(), py::arg("cancel_token"), py::arg("events"),
           py::arg("options"))
      .def("_execute_task", &execute_task, py::kw_only(), py::arg("plan"), py::arg("task"), py::arg("participant"),
           py::arg("cancel_token"), py::arg("options"))
      .def_static("_check_cancelled", &check_cancelled, py::arg("cancel_token"))
      .def_static(
          "_event",
          [](py::args args, py::kwargs kwargs) {
            // Counted by hand because the event type is taken through *args. With no named
            // parameter, any keyword can be a payload field, even one called event_type.
            if (args.size() != 1)
              throw py::type_error("_event() takes exactly one positional argument (" + std::to_string(args.size()) +
                                   " given)");
            py::dict body;
            for (auto item : kwargs) body[item.first] = item.second;
            return make_event(str_text(args[0]), body);
          })
      .def_static("_resolve_status", &resolve_status, py::kw_only(), py::arg("artifacts"), py::arg("verification"),
                  py::arg("cancel_token"))
      .def_static("_summarize", &summarize, py::kw_only(), py::arg("status"), py::arg("artifacts"),
                  py::arg("verification"))
      .def("_persist_provenance", &persist_provenance, py::kw_only(), py::arg("plan"), py::arg("result"))
      .def("run_task", &run_task, py::arg("task"), py::kw_only(),
           py::arg("mode") = py::module_::import("core.ai.zell_swarm_models").attr("SwarmExecutionMode").attr("ANALYSIS"),
           py::arg("participant_roles") = py::none(), py::arg("options") = py::none(),
           py::arg("cancel_token") = py::none(),
           "Plans, runs, merges, verifies, records and saves one swarm run; returns its SwarmRunResult.")
      .def(
          "resume_run",
          [](py::handle self, py::object run_id, py::kwargs) {
            // Nothing is run again: the saved checkpoint is loaded and turned back into a result.
            // Extra keyword arguments are accepted and ignored.
            py::object checkpoint = self.attr("get_checkpoint")(run_id);
            if (checkpoint.is_none()) {
              // The run id object itself is set as the exception's value, and error_already_set
              // then carries the pending Python error out through pybind11.
              PyErr_SetObject(PyExc_FileNotFoundError, run_id.ptr());
              throw py::error_already_set();
            }
            return models().attr("SwarmRunResult").attr("model_validate")(checkpoint);
          },
          py::arg("run_id"), "The caller's saved run as a SwarmRunResult; FileNotFoundError(run_id) when it has none.")
      .def(
          "list_runs",
          [](const Service& s) { return s.checkpoint_store.attr("list_runs")(**s.owner()); },
          "The caller's saved runs (run_id, status, mode, summary, updated_at), newest first.")
      .def("get_checkpoint", &get_checkpoint, py::arg("run_id"), "The caller's checkpoint map of the run, or None.")
      .def(
          "delete_run",
          [](const Service& s, py::object run_id) { return s.checkpoint_store.attr("delete")(run_id, **s.owner()); },
          py::arg("run_id"), "True when the caller's checkpoint of the run was removed.")
      .def(
          "cancel_run",
          [](py::handle self, py::object run_id) {
            Service& s = as_service(self);
            py::object checkpoint = self.attr("get_checkpoint")(run_id);
            if (checkpoint.is_none()) return false;
            // Only the status and the events of the loaded map change before it is saved again.
            // The summary keeps its earlier wording, so it may still say "Swarm completed".
            checkpoint["status"] = "cancelled";
            py::object given = get_item(checkpoint, "events");
            // The events are copied into a new list before the append, and a checkpoint without
            // events starts an empty one.
            py::list events = truthy(given) ? list_copy(given) : py::list();
            events.append(make_event("swarm.run.cancelled", payload({{"run_id", run_id}})));
            checkpoint["events"] = events;
            s.checkpoint_store.attr("save")(checkpoint, **s.owner());
            return true;
          },
          py::arg("run_id"), "Marks the caller's saved run cancelled; False when it has none. Nothing is stopped.");

  m.def(
      "get_zell_swarm_execution_service",
      [cls](py::object user_id, py::object org_id, py::object project_scope, py::object config, py::object assistant,
            py::object skill_agents, py::kwargs) {
        // Only these six arguments are passed on. An agent_invoker, checkpoint_store or
        // persist_provenance given to this function lands in the ignored keywords, so the
        // constructor's defaults apply; to set them, call the class itself.
        return cls(py::arg("user_id") = user_id, py::arg("org_id") = org_id, py::arg("config") = config,
                   py::arg("project_scope") = project_scope, py::arg("assistant") = assistant,
                   py::arg("skill_agents") = skill_agents);
      },
      py::kw_only(), py::arg("user_id"), py::arg("org_id"), py::arg("project_scope") = py::none(),
      py::arg("config") = py::none(), py::arg("assistant") = py::none(), py::arg("skill_agents") = py::none(),
      "A new ZellSwarmExecutionService for the identity; further named arguments are ignored.");
  m.attr("__all__") = py::list(py::make_tuple("ZellSwarmExecutionService", "get_zell_swarm_execution_service"));
}
