// taskloom.agents.orchestrator: the flat supervisor orchestrator.
//
//   orch = Orchestrator(registry, config=tl_config, llm=model, formatter_llm=model, base_prompt="...")
//   orch.master_tools = [...]                        # the tools the supervisor may use
//   orch.supervisor = orch.load_orchestrator(tools=orch.master_tools, prompt=orch.base_prompt,
//                                            checkpointer=MemorySaver(), name="supervisor")
//   orch.process_request(messages, checkpointer=saver, config=run_config, cancel_token=token)
//   for event in orch.stream_request(messages, ...): event.event_type, event.data
//
// The tool lists and the supervisor are the host's own Python objects, kept
// as given; each run converts them for the C++ loop.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bind/enums.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/stream.hpp"
#include "taskloom/agents/agent.hpp"
#include "taskloom/agents/agent_py.hpp"
#include "taskloom/agents/orchestrator.hpp"
#include "taskloom/checkpoint/memory_py.hpp"
#include "taskloom/llm/chat_model_py.hpp"
#include "taskloom/schema_py.hpp"
#include "vt/pytext.hpp"

namespace py = pybind11;
namespace tl = vt::taskloom;
using tl::pyb::PyRef;
using vt::json::Value;

namespace {

// Used only when base_prompt is None; an empty string is taken as given and leaves the prompt
// empty.
constexpr const char* kDefaultPrompt =
    "You are a helpful assistant. Answer from the context you are given and the tools you may call; "
    "say so plainly when you do not know.";

// Names of the framework's conversation-memory tools: offered to tasks that
// use memory, kept from the others (_non_recall_tools).
py::frozenset memory_tool_names() {
  py::set names;
  for (const char* n : {"recall_memory", "save_memory", "search_memory"}) names.add(py::str(n));
  // Frozen, because Python reads this same set as _memory_tool_names and must not be able to
  // change what non_recall() filters by.
  return py::frozenset(names);
}

// load_orchestrator's result: the compiled supervisor.
struct CompiledAgent {
  // Built from the tools as they were at compile time, converted and guarded; changing the Python
  // list below afterwards does not alter it. Shared, so a run under way keeps it alive when the
  // host assigns another supervisor.
  std::shared_ptr<tl::Agent> agent;
  py::object tools;         // the host's tool objects, as given
  py::object checkpointer;  // the host's checkpointer, as given
};

// Presents a finished list of events as a stream, so that a host graph, which is run whole,
// reaches Python through the same PyStream type as an agent's own stream. It can be read once:
// each event is moved out as it is taken.
class EventList : public vt::Stream<tl::StreamEvent> {
 public:
  explicit EventList(std::deque<tl::StreamEvent> events) : events_(std::move(events)) {}
  std::optional<tl::StreamEvent> next() override {
    // An empty queue is the end of the stream, whether it was read out or closed, and asking again
    // gives the same answer.
    if (events_.empty()) return std::nullopt;
    tl::StreamEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  // Nothing runs behind the list, so dropping the events left is enough: the next call to next()
  // reports the end.
  void close() override { events_.clear(); }

 private:
  std::deque<tl::StreamEvent> events_;
};

// Holds the host's Python objects beside a C++ core built from the models, the prompt and the two
// limits. Setting a model or the prompt replaces the core, while registry, config, master_tools
// and supervisor are plain members read when a call needs them. A supervisor compiled earlier
// keeps its own agent and does not follow later changes.
class PyOrchestrator {
 public:
  PyOrchestrator(py::object registry, py::object config, py::object llm, py::object formatter_llm,
                 py::object base_prompt)
      : registry(std::move(registry)), config(std::move(config)) {
    // factory_model() reads the member config, which the initialiser list has already set.
    if (llm.is_none()) llm = factory_model("reasoning");
    if (formatter_llm.is_none()) formatter_llm = factory_model("formatting");
    llm_ = std::move(llm);
    formatter_llm_ = std::move(formatter_llm);
    base_prompt_ = base_prompt.is_none() ? std::string(kDefaultPrompt) : py::str(base_prompt).cast<std::string>();
    // The parameter config hides the member and has been moved from by now, hence this->config
    // here and this->registry below.
    py::object iterations = tl::pyb::setting(this->config, "max_iterations", py::int_(10));
    max_iterations_ = iterations.cast<int>();
    max_tools_ = tl::adaptive_max_tools();  // read when the orchestrator is built
    // Builds the first core, so both models, the prompt and both limits have to be set before this
    // call.
    rebuild();
    py::list tools;
    // A registry that is None or has no as_langchain_tools is accepted and leaves the master list
    // empty.
    if (!this->registry.is_none() && py::hasattr(this->registry, "as_langchain_tools"))
      tools = py::list(this->registry.attr("as_langchain_tools")());
    master_tools = tools;
    // A second list, filtered once here. Assigning master_tools later does not recompute it;
    // Python can assign it on its own.
    _non_recall_tools = non_recall(tools);
  }

  py::object registry, config;
  py::object master_tools, _non_recall_tools;
  // Decides how a request runs: None compiles an agent from the master tools for that run, a
  // CompiledAgent runs in the C++ loop, and any other object is taken for the host's own graph and
  // called through invoke().
  py::object supervisor = py::none();

  py::object llm() const { return llm_; }
  void set_llm(py::object v) {
    // Stored first, because rebuild() converts the member and not the argument.
    llm_ = std::move(v);
    rebuild();
  }
  py::object formatter_llm() const { return formatter_llm_; }
  void set_formatter_llm(py::object v) {
    formatter_llm_ = std::move(v);
    rebuild();
  }
  const std::string& base_prompt() const { return base_prompt_; }
  void set_base_prompt(std::string v) {
    base_prompt_ = std::move(v);
    rebuild();
  }
  py::frozenset memory_names() const { return memory_tool_names_; }
  int max_iterations() const { return max_iterations_; }
  std::size_t max_tools() const { return max_tools_; }

  CompiledAgent load_orchestrator(py::object tools, py::object prompt, py::object checkpointer,
                                  const std::string& name) const {
    // Resolved before the result is built, so the tools property shows the list really used and
    // not None.
    if (tools.is_none()) tools = master_tools;
    std::string text = prompt.is_none() ? base_prompt_ : py::str(prompt).cast<std::string>();
    // The approval rule and the action classes are read here and go into the wrapped tools. A
    // later change to the tool policy reaches this agent only if it is compiled again.
    auto agent = core_->compile(guarded(tools), text, tl::pyb::checkpointer_from_py(checkpointer), name);
    return CompiledAgent{std::move(agent), std::move(tools), std::move(checkpointer)};
  }

  py::object process_request(py::object messages, py::object checkpointer, py::object config,
                             py::object cancel_token) {
    vt::bind::PythonGate::HostCall call;  // exit waits for it (see gil.hpp)
    tl::RunResult result = run_supervisor(messages, checkpointer, config, cancel_token, py::none());
    // The content itself, where run_task() and chat() return text(): a reply made of blocks keeps
    // its structure.
    return vt::bind::to_py(result.reply.content);
  }

  vt::bind::PyStream<tl::StreamEvent> stream_request(py::object messages, py::object checkpointer, py::object config,
                                                     py::object cancel_token) {
    // An own reference, since the graph runs Python code that may assign another supervisor before
    // it returns.
    py::object sup = supervisor;
    if (!sup.is_none() && !py::isinstance<CompiledAgent>(sup)) {
      // A host's own graph: run it whole, then report its answer.
      tl::RunResult result = run_foreign(sup, messages, config);
      std::deque<tl::StreamEvent> events;
      // Both events carry the whole answer, so a reader that joins the deltas and one that looks
      // only at the last event end up with the same content.
      events.push_back({tl::StreamEventType::TextDelta, Value{{"content", result.reply.content}}});
      events.push_back({tl::StreamEventType::Done, Value{{"content", result.reply.content}}});
      return vt::bind::PyStream<tl::StreamEvent>(std::make_unique<EventList>(std::move(events)));
    }
    std::shared_ptr<tl::Agent> agent = current_agent();
    tl::RunRequest request = make_request(messages, checkpointer, config, cancel_token, py::none());
    return vt::bind::PyStream<tl::StreamEvent>(agent->stream(std::move(request)));
  }

  // Runs on the core directly, so whatever is set as supervisor plays no part. Tools are offered
  // only with allow_tools; allowed_tool_names without it has no effect.
  py::object run_task(py::object prompt, py::object checkpointer, bool use_memory, bool additional, bool allow_tools,
                      py::object allowed_tool_names, py::object config, const std::string& model_role,
                      py::object cancel_token, py::object options) {
    vt::bind::PythonGate::HostCall call;  // exit waits for it (see gil.hpp)
    tl::TaskRequest request;
    request.prompt = py::str(prompt).cast<std::string>();
    request.model_role = model_role;
    if (allow_tools) {
      py::object pool = use_memory ? master_tools : _non_recall_tools;
      py::list chosen;
      // None means no filter, while an empty collection lets no tool through. With {"search"} and
      // a pool of "search" and "write_file", only "search" is chosen; a name that is not in the
      // pool adds nothing.
      py::object wanted = allowed_tool_names.is_none() ? py::object(py::none()) : py::object(py::set(allowed_tool_names));
      for (py::handle t : pool)
        if (wanted.is_none() || wanted.contains(py::getattr(t, "name", py::none()))) chosen.append(t);
      // Tools the host names for the task are its own choice: approved by name.
      tl::NameSet granted;
      // With allow_tools alone nothing is granted, and a tool whose class needs an approval
      // depends on the run's approval_context. Entries that are not strings are passed over, as
      // the cast to a C++ string would throw on them.
      if (!wanted.is_none())
        for (py::handle n : wanted)
          if (PyUnicode_Check(n.ptr())) granted.insert(n.cast<std::string>());
      request.tools = guarded(chosen, std::move(granted));
    }
    // Starts from an empty list, so the context holds only what with_host_frame() supplies; the
    // prompt travels in its own field.
    request.context = tl::pyb::messages_from_py(tl::pyb::with_host_frame(py::list()));
    request.use_memory = use_memory;
    request.checkpointer = tl::pyb::checkpointer_from_py(checkpointer);
    request.config = tl::pyb::config_from_py(config);
    request.check_cancel = tl::pyb::cancel_check_from_py(cancel_token);
    request.max_iterations = tl::pyb::max_iterations_option(options);
    // A local reference to the core: while the GIL is released, another Python thread may set a
    // model or the prompt, and rebuild() then replaces core_ during the run.
    auto core = core_;
    // The Python arguments were all converted above, while the GIL was held, so the loop can run
    // without it and other Python threads go on meanwhile.
    tl::RunResult result = vt::bind::without_gil([&] { return core->run_task(std::move(request)); });
    py::str reply(result.reply.text());
    if (!additional) return reply;
    py::dict payload = payload_of(result);
    // The role asked for, not the model that ran: "formatting" is reported even when there is no
    // formatting model and the reasoning model did the work.
    payload["model_role"] = model_role;
    return py::make_tuple(reply, payload);
  }

  py::object chat(py::object messages, py::object checkpointer, py::object config, bool additional,
                  py::object file_ids, py::object vector_store_id, py::object cancel_token, py::object options) {
    // The binding gives messages a default of None, so a call that leaves them out passes the
    // signature and is stopped here with a ValueError.
    if (messages.is_none()) throw py::value_error("chat() needs messages");
    vt::bind::PythonGate::HostCall call;  // exit waits for it (see gil.hpp)
    // New top-level and configurable maps: the caller's configuration is not
    // changed, and its values (callbacks among them) are not copied.
    py::dict run_config;
    if (!config.is_none())
      for (auto item : config.attr("items")()) {
        // Borrowed without a type check, which relies on items() yielding key and value pairs as a
        // mapping does.
        auto kv = py::reinterpret_borrow<py::tuple>(item);
        run_config[kv[0]] = kv[1];
      }
    py::dict configurable;
    // A "configurable" that is not a mapping, such as None, contributes nothing, and the new map
    // takes its place below.
    if (run_config.contains("configurable") && tl::pyb::is_mapping(run_config["configurable"]))
      for (auto item : run_config["configurable"].attr("items")()) {
        auto kv = py::reinterpret_borrow<py::tuple>(item);
        configurable[kv[0]] = kv[1];
      }
    // Attachments reach tools through the run configuration: the framework
    // keeps no file store of its own.
    if (!file_ids.is_none() && py::len(file_ids) > 0) configurable["file_ids"] = py::list(file_ids);
    // An empty id counts as not given, so one already in the caller's configurable stays in force;
    // a non-empty id replaces it. An empty file_ids is treated the same way.
    if (!vector_store_id.is_none() && py::bool_(vector_store_id)) configurable["vector_store_id"] = vector_store_id;
    // Until here run_config still refers to the caller's inner map, copied by reference in the
    // first loop. Adding the two keys to that one would have changed the caller's configuration.
    run_config["configurable"] = configurable;
    tl::RunResult result = run_supervisor(messages, checkpointer, run_config, cancel_token, options);
    py::str reply(result.reply.text());
    if (!additional) return reply;
    py::dict payload = payload_of(result);
    // Repeats the argument of this call, not ids found in the configuration. None becomes an empty
    // list here, while vector_store_id below stays None.
    payload["file_ids"] = file_ids.is_none() ? py::list() : py::list(file_ids);
    payload["vector_store_id"] = vector_store_id;
    return py::make_tuple(reply, payload);
  }

 private:
  // Imports the factory at the time of the call, so an orchestrator that is given both models does
  // not load it.
  py::object factory_model(const char* role) const {
    return py::module_::import("taskloom.llm.llm_factory")
        .attr("LLMFactory")
        .attr("get_llm_by_role")(py::arg("config") = config, py::arg("role") = role);
  }

  // Makes a new core instead of changing the old one, so a task that holds the old one ends with
  // the models and prompt it started with. Needs the GIL, because it converts Python objects.
  void rebuild() {
    tl::OrchestratorOptions options;
    options.base_prompt = base_prompt_;
    options.max_iterations = max_iterations_;
    options.max_tools = max_tools_;
    core_ = std::make_shared<tl::Orchestrator>(tl::pyb::chat_model_from_py(llm_),
                                               tl::pyb::chat_model_from_py(formatter_llm_), options);
  }

  // Keeps the order of the tools. One without a name attribute is looked up as None, which is not
  // in the set, and so it stays in the list.
  py::list non_recall(py::handle tools) const {
    py::list out;
    for (py::handle t : tools)
      if (!memory_tool_names_.contains(py::getattr(t, "name", py::none()))) out.append(t);
    return out;
  }

  // The supervisor to run: the compiled one, else one compiled now from the
  // master tools (without a checkpointer of its own).
  std::shared_ptr<tl::Agent> current_agent() const {
    if (py::isinstance<CompiledAgent>(supervisor)) return supervisor.cast<const CompiledAgent&>().agent;
    // Compiled again for each run, so changes to master_tools, base_prompt, the registry or the
    // tool policy count from the next request on.
    return core_->compile(guarded(master_tools), base_prompt_, nullptr, "supervisor");
  }

  // The configuration's tool policy, read afresh: approvals enforced unless
  // it says otherwise; the classes that need one ("write", "build", "deploy"
  // when it names none).
  tl::ApprovalRule approval_rule() const {
    // Starts from the defaults of ApprovalRule, so a policy or a setting that comes back as None
    // leaves approvals enforced for the default classes.
    tl::ApprovalRule rule;
    py::object policy = tl::pyb::setting(config, "tool_policy");
    if (policy.is_none()) return rule;
    py::object enforce = tl::pyb::setting(policy, "enforce_approval");
    if (!enforce.is_none()) rule.enforce = py::bool_(enforce);
    py::object required = tl::pyb::setting(policy, "approval_required_actions");
    // A bare string is skipped, because iterating over "deploy" would give the classes "d", "e",
    // "p" and so on.
    if (!required.is_none() && !PyUnicode_Check(required.ptr())) {
      tl::NameSet names;
      for (py::handle c : required) {
        // Entries may be any object with a text form. " write " becomes "write", and a blank entry
        // is dropped.
        std::string name = vt::text::strip(vt::bind::text_in(py::str(c)));
        if (!name.empty()) names.insert(std::move(name));
      }
      // A list that is empty or holds only blanks keeps the default classes, so it does not switch
      // approvals off; enforce_approval does that.
      if (!names.empty()) rule.required = std::move(names);
    }
    return rule;
  }

  // The tools of `tools`, those whose action class (from the registry's tool
  // policy) needs an approval guarded by the approval rule.
  // A tool that already asks its own security context at each call (it says
  // so by `_decides_approval`) is left to it: that context records the
  // refusal, which a second guard outside it would keep from it.
  std::vector<std::shared_ptr<tl::Tool>> guarded(py::handle tools, tl::NameSet granted = {}) const {
    std::vector<std::shared_ptr<tl::Tool>> out;
    tl::NameSet decided;
    if (!tools.is_none())
      for (py::handle t : tools) {
        out.push_back(tl::pyb::tool_from_py(t));
        // Remembered by the converted tool's name, the same key that the class map below uses.
        if (out.back() && py::bool_(py::getattr(t, "_decides_approval", py::bool_(false))))
          decided.insert(out.back()->name());
      }
    std::map<std::string, std::string> classes;
    if (!registry.is_none() && py::hasattr(registry, "get_tool_policy"))
      for (const auto& t : out) {
        // A tool missing from classes counts as "read" in guard_approvals(). That is how a tool
        // that decides for itself, or one with no stated class, goes through unwrapped as long as
        // "read" needs no approval.
        if (!t || decided.contains(t->name())) continue;
        py::object cls = tl::pyb::setting(registry.attr("get_tool_policy")(t->name()), "action_class");
        if (!cls.is_none()) classes[t->name()] = py::str(cls).cast<std::string>();
      }
    return tl::guard_approvals(std::move(out), classes, approval_rule(), std::move(granted));
  }

  // Does all the conversion from Python in one place, so it must be called with the GIL held;
  // run_supervisor() releases it only afterwards, for the loop.
  tl::RunRequest make_request(py::handle messages, py::handle checkpointer, py::handle config,
                              py::handle cancel_token, py::handle options) const {
    tl::RunRequest request;
    request.messages = tl::pyb::messages_from_py(tl::pyb::with_host_frame(messages));
    request.config = tl::pyb::config_from_py(config);
    request.checkpointer = tl::pyb::checkpointer_from_py(checkpointer);
    request.check_cancel = tl::pyb::cancel_check_from_py(cancel_token);
    request.max_iterations = tl::pyb::max_iterations_option(options);
    return request;
  }

  // Runs a host graph through its invoke() with the GIL held. The graph gets the framed messages
  // and the config as they are; the call's checkpointer and options are not passed to it.
  tl::RunResult run_foreign(py::handle graph, py::handle messages, py::handle config) const {
    py::dict input;
    input["messages"] = tl::pyb::with_host_frame(messages);
    py::object out = graph.attr("invoke")(input, py::arg("config") = config);
    py::object last = out;
    // A mapping with "messages" is reduced to its last message, and {"messages": []} to an empty
    // text. Any other result is handed to reply_from_py() whole.
    if (tl::pyb::is_mapping(out) && out.contains("messages")) {
      py::list msgs(out["messages"]);
      last = py::len(msgs) ? py::object(msgs[py::len(msgs) - 1]) : py::object(py::str(""));
    }
    tl::RunResult result;
    result.reply = tl::pyb::reply_from_py(last);
    // The graph's own model calls cannot be counted from here, so one invoke() counts as one call.
    // The thread id stays empty, which payload_of() reports as None.
    result.model_calls = 1;
    return result;
  }

  tl::RunResult run_supervisor(py::handle messages, py::handle checkpointer, py::handle config,
                               py::handle cancel_token, py::handle options) {
    if (!supervisor.is_none() && !py::isinstance<CompiledAgent>(supervisor)) {
      // Looked at once, before the graph starts. The result of check() is not used, so only an
      // exception from it stops the request; without a usable check the graph simply runs.
      if (auto check = tl::pyb::cancel_check_from_py(cancel_token)) check();
      return run_foreign(supervisor, messages, config);
    }
    // Held locally, because the host may assign another supervisor from a different thread while
    // the GIL is released.
    std::shared_ptr<tl::Agent> agent = current_agent();
    tl::RunRequest request = make_request(messages, checkpointer, config, cancel_token, options);
    return vt::bind::without_gil([&] { return agent->run(std::move(request)); });
  }

  // The part of the payload that run_task() and chat() share; each adds its own keys to the new
  // dict it gets.
  static py::dict payload_of(const tl::RunResult& result) {
    py::dict payload;
    payload["messages"] = tl::pyb::messages_json_py(result.produced);
    payload["tool_calls"] = tl::pyb::tool_calls_py(result.produced);
    payload["model_calls"] = result.model_calls;
    payload["thread_id"] = result.thread_id.empty() ? py::object(py::none()) : py::object(py::str(result.thread_id));
    return payload;
  }

  // The model objects as the host gave them, so the properties return those very objects; the core
  // works with their converted forms.
  py::object llm_, formatter_llm_;
  std::string base_prompt_;
  int max_iterations_ = 10;
  std::size_t max_tools_ = 0;
  // Filled by its initialiser, before the constructor body runs, because the constructor already
  // filters the tools with it.
  py::frozenset memory_tool_names_ = memory_tool_names();
  // Replaced as a whole by rebuild(), so copying the pointer is enough to keep one consistent set
  // of models and options for a run.
  std::shared_ptr<tl::Orchestrator> core_;
};

}  // namespace

PYBIND11_MODULE(orchestrator, m) {
  vt::bind::install_common(m);
  tl::pyb::init_python_gate();  // C++ threads reach Python models, tools and stores through it
  // Imported before the classes below are bound, with the results dropped: the types such modules
  // register with pybind11 are then known when a call here converts them.
  py::module_::import("taskloom.schema");
  py::module_::import("taskloom.llm.chat_models");
  py::module_::import("taskloom.checkpoint.memory");
  tl::pyb::import_or_none("taskloom.utils.exceptions");
  m.doc() = "The flat supervisor orchestrator: a real tool-calling loop over the framework's chat models.";

  // Bound before StreamEvent, whose constructor takes this enum and whose event_type returns it.
  vt::bind::StrEnum<tl::StreamEventType>::create(m, {.doc = "Kinds of stream_request events."});

  py::class_<tl::StreamEvent>(m, "StreamEvent", "One event of stream_request: event_type and its data map.")
      .def(py::init([](tl::StreamEventType type, py::object data) {
             // None becomes an empty map, so data always has a value to read.
             return tl::StreamEvent{type, data.is_none() ? Value::object() : tl::pyb::to_json_lenient(data)};
           }),
           py::arg("event_type"), py::arg("data") = py::none())
      .def_property_readonly("event_type", [](const tl::StreamEvent& e) { return e.event_type; })
      .def_property_readonly("data", [](const tl::StreamEvent& e) { return vt::bind::to_py(e.data); })
      .def("__repr__", [](const tl::StreamEvent& e) {
        return "StreamEvent(event_type=" + py::repr(py::cast(e.event_type)).cast<std::string>() +
               ", data=" + py::repr(vt::bind::to_py(e.data)).cast<std::string>() + ")";
      });
  vt::bind::bind_stream<tl::StreamEvent>(m, "StreamEventIterator");

  py::class_<CompiledAgent>(m, "CompiledAgent",
                            "The supervisor load_orchestrator compiles: a model bound to tools, a prompt and a "
                            "checkpointer.")
      .def_property_readonly("name", [](const CompiledAgent& a) { return a.agent->name(); })
      .def_property_readonly("prompt", [](const CompiledAgent& a) { return a.agent->prompt(); })
      .def_readonly("tools", &CompiledAgent::tools)
      .def_readonly("checkpointer", &CompiledAgent::checkpointer)
      .def(
          "invoke",
          [](const CompiledAgent& a, py::object input, py::object config) {
            // Takes {"messages": [...]} or the messages themselves; a mapping without that key
            // raises a KeyError.
            py::object messages = tl::pyb::is_mapping(input) ? py::object(input["messages"]) : input;
            tl::RunRequest request;
            // Converted as given: unlike make_request(), this path does not add the host frame.
            request.messages = tl::pyb::messages_from_py(messages);
            request.config = tl::pyb::config_from_py(config);
            auto agent = a.agent;
            // Copied before the request is moved into the run, because the output starts with
            // these messages. Two given and three produced make a list of five.
            std::vector<tl::Message> given = request.messages;
            tl::RunResult result = vt::bind::without_gil([&] { return agent->run(std::move(request)); });
            given.insert(given.end(), result.produced.begin(), result.produced.end());
            py::dict out;
            out["messages"] = tl::pyb::messages_to_py(given);
            return out;
          },
          py::arg("input"), py::arg("config") = py::none(),
          "Runs the loop on {'messages': [...]} and returns {'messages': the given ones and the new ones}.")
      .def("__repr__", [](const CompiledAgent& a) {
        return "CompiledAgent(name=" + py::repr(py::str(a.agent->name())).cast<std::string>() +
               ", tools=" + std::to_string(a.agent->tools().size()) + ")";
      });

  // dynamic_attr lets Python code set further attributes on an instance, as on an ordinary Python
  // object.
  py::class_<PyOrchestrator>(m, "Orchestrator", py::dynamic_attr(),
                             "Flat orchestrator: a supervisor agent over the master tools, plus single tasks.")
      .def(py::init<py::object, py::object, py::object, py::object, py::object>(), py::arg("registry") = py::none(),
           py::kw_only(), py::arg("config") = py::none(), py::arg("llm") = py::none(),
           py::arg("formatter_llm") = py::none(), py::arg("base_prompt") = py::none())
      .def_readwrite("registry", &PyOrchestrator::registry)
      .def_property_readonly("tool_registry", [](const PyOrchestrator& o) { return o.registry; })
      .def_readwrite("config", &PyOrchestrator::config)
      .def_readwrite("master_tools", &PyOrchestrator::master_tools)
      .def_readwrite("_non_recall_tools", &PyOrchestrator::_non_recall_tools)
      .def_readwrite("supervisor", &PyOrchestrator::supervisor)
      .def_property_readonly("_memory_tool_names", &PyOrchestrator::memory_names)
      .def_property("llm", &PyOrchestrator::llm, &PyOrchestrator::set_llm)
      .def_property("formatter_llm", &PyOrchestrator::formatter_llm, &PyOrchestrator::set_formatter_llm)
      .def_property("base_prompt", &PyOrchestrator::base_prompt, &PyOrchestrator::set_base_prompt)
      .def_property_readonly("max_iterations", &PyOrchestrator::max_iterations)
      .def_property_readonly("max_tools", &PyOrchestrator::max_tools,
                             "Tools offered per request (TL_ADAPTIVE_MAX_TOOLS when built; 0: all).")
      .def("load_orchestrator", &PyOrchestrator::load_orchestrator, py::kw_only(), py::arg("tools") = py::none(),
           py::arg("prompt") = py::none(), py::arg("checkpointer") = py::none(), py::arg("name") = "supervisor",
           "Compiles the supervisor over these tools (default: master_tools) and prompt (default: base_prompt).")
      .def("process_request", &PyOrchestrator::process_request, py::arg("messages"), py::kw_only(),
           py::arg("checkpointer") = py::none(), py::arg("config") = py::none(), py::arg("cancel_token") = py::none(),
           "Runs the supervisor on the messages and returns the reply (text, or content blocks).")
      .def("stream_request", &PyOrchestrator::stream_request, py::arg("messages"), py::kw_only(),
           py::arg("checkpointer") = py::none(), py::arg("config") = py::none(), py::arg("cancel_token") = py::none(),
           "The same run as StreamEvents; the last is DONE.")
      .def("run_task", &PyOrchestrator::run_task, py::arg("prompt"), py::kw_only(), py::arg("checkpointer") = py::none(),
           py::arg("use_memory") = false, py::arg("additional") = false, py::arg("allow_tools") = false,
           py::arg("allowed_tool_names") = py::none(), py::arg("config") = py::none(),
           py::arg("model_role") = "reasoning", py::arg("cancel_token") = py::none(), py::arg("options") = py::none(),
           "One stateless task; the reply text, or (reply, payload) with additional.")
      .def("chat", &PyOrchestrator::chat, py::arg("messages") = py::none(), py::kw_only(),
           py::arg("checkpointer") = py::none(), py::arg("config") = py::none(), py::arg("additional") = false,
           py::arg("file_ids") = py::none(), py::arg("vector_store_id") = py::none(),
           py::arg("cancel_token") = py::none(), py::arg("options") = py::none(),
           "A chat turn through the supervisor; the reply text, or (reply, payload) with additional.");
}
