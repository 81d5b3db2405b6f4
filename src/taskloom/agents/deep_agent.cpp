#include "taskloom/agents/deep_agent.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <set>
#include <thread>
#include <utility>

#include "vt/clock.hpp"
#include "vt/digest.hpp"
#include "vt/log.hpp"
#include "vt/pytext.hpp"
#include "vt/re.hpp"

namespace vt::taskloom {

using vt::json::Value;

namespace {

constexpr const char* kPrompt =
    "You are a careful agent working through one step of a larger task. Use the workspace files, the results of "
    "earlier steps and your tools; answer the step you are given.";
constexpr std::size_t kMaxWorkers = 4;

const vt::log::Logger& logger() {
  static const auto* l = new vt::log::Logger("taskloom.agents.deep_agent");
  return *l;
}

// Reads leniently: a missing or non-text entry gives an empty string, so loading a partial record
// does not fail on it.
std::string text_field(const Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> text_list(const Value& v, const char* key) {
  std::vector<std::string> out;
  auto it = v.find(key);
  if (it == v.end() || !it->is_array()) return out;
  for (const Value& x : *it)
    if (x.is_string()) out.push_back(x.get<std::string>());
  return out;
}

std::string now() { return vt::clock::now_isoformat_utc(); }

std::string configurable(const RunnableConfig& config, const char* key) {
  auto c = config.find("configurable");
  return c != config.end() && c->is_object() ? text_field(*c, key) : std::string();
}

// Accepts relative paths with forward slashes and no empty, "." or ".." parts: "notes/a.md"
// passes, while "/a", "a//b", "a/../b" and "a/" are refused.
bool valid_path(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.back() == '/' || path.find('\\') != std::string::npos ||
      path.find('\0') != std::string::npos)
    return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

// Matches one bulleted or numbered line and captures its text: "2) test it" gives "test it".
// Whitespace must follow the marker, so "1.5 million" is not an item, and numbers have at most
// three digits.
const vt::re::Pattern& list_item() {
  static const auto* p = new vt::re::Pattern(R"(^\s*(?:[-*•]|\d{1,3}[.)])\s+(\S.*)$)");
  return *p;
}

std::string build_reply(const std::vector<Todo>& todos) {
  if (todos.size() == 1) {
    const Todo& t = todos.front();
    if (t.status == "completed") return t.result;
    return "The task could not be completed: " + (t.error.empty() ? t.status : t.error);
  }
  std::string out;
  std::size_t n = 0;
  for (const Todo& t : todos) {
    out += (out.empty() ? "" : "\n\n") + std::to_string(++n) + ". " + t.content + "\n";
    out += t.status == "completed" ? t.result : "Not completed: " + (t.error.empty() ? t.status : t.error);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- records

Value Todo::to_json() const {
  return Value{{"id", id}, {"content", content}, {"status", status}, {"result", result}, {"error", error}};
}

Todo Todo::from_json(const Value& v) {
  Todo t;
  t.id = text_field(v, "id");
  t.content = text_field(v, "content");
  t.status = text_field(v, "status");
  // A record without a status counts as not yet run, so a resume picks it up.
  if (t.status.empty()) t.status = "pending";
  t.result = text_field(v, "result");
  t.error = text_field(v, "error");
  return t;
}

Value DeepAgentEvent::to_json() const {
  return Value{{"event_id", event_id}, {"run_id", run_id}, {"type", type}, {"timestamp", timestamp}, {"data", data}};
}

DeepAgentEvent DeepAgentEvent::from_json(const Value& v) {
  DeepAgentEvent e;
  e.event_id = text_field(v, "event_id");
  e.run_id = text_field(v, "run_id");
  e.type = text_field(v, "type");
  e.timestamp = text_field(v, "timestamp");
  if (auto d = v.find("data"); d != v.end() && d->is_object()) e.data = *d;
  return e;
}

// Leaves out messages, events and memory details; checkpoint() saves those beside this record.
Value DeepAgentRun::to_json() const {
  Value todo_list = Value::array();
  for (const Todo& t : todos) todo_list.push_back(t.to_json());
  return Value{{"run_id", run_id},         {"status", status},         {"request", request},
               {"thread_id", thread_id},   {"todos", std::move(todo_list)}, {"reply", reply},
               {"created_at", created_at}, {"updated_at", updated_at}};
}

// ---------------------------------------------------------------- workspace

void Workspace::write_file(const std::string& path, std::string content) {
  if (!valid_path(path)) throw vt::ValueError("Invalid workspace path '" + path + "'");
  std::lock_guard lock(mu_);
  files_[path] = std::move(content);
}

std::string Workspace::read_file(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) throw vt::KeyError("No workspace file '" + path + "'");
  return it->second;
}

bool Workspace::delete_file(const std::string& path) {
  std::lock_guard lock(mu_);
  return files_.erase(path) > 0;
}

std::vector<std::string> Workspace::list_files() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // Names come back in the order of the file map, and later changes to the workspace do not affect
  // the returned list.
  for (const auto& [path, content] : files_) out.push_back(path);
  return out;
}

Value Workspace::to_json(bool include_snapshot) const {
  std::lock_guard lock(mu_);
  Value files = Value::array();
  Value snapshot = Value::object();
  for (const auto& [path, content] : files_) {
    // Names are listed in either case; contents are copied only for a snapshot, which is what
    // checkpoints store.
    files.push_back(path);
    if (include_snapshot) snapshot[path] = content;
  }
  Value out{{"files", std::move(files)}};
  if (include_snapshot) out["snapshot"] = std::move(snapshot);
  return out;
}

void Workspace::restore(const Value& snapshot) {
  if (!snapshot.is_object()) return;
  // Entries with a bad path or non-text content are skipped, where write_file would throw on the
  // path. Files already present but not in the snapshot stay. No lock is held here because
  // write_file takes it for each file.
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it)
    if (it.value().is_string() && valid_path(it.key())) write_file(it.key(), it.value().get<std::string>());
}

DeepAgentCheckpoints::~DeepAgentCheckpoints() = default;
DeepAgentMemory::~DeepAgentMemory() = default;

// ---------------------------------------------------------------- orchestrator

DeepAgentOrchestrator::DeepAgentOrchestrator(DeepAgentSpec spec) : spec_(std::move(spec)) {
  if (!spec_.model) throw vt::ValueError("DeepAgentOrchestrator needs a chat model (llm)");
  // Raises zero or negative limits to 1.
  if (spec_.max_iterations <= 0) spec_.max_iterations = 1;
}

// List items become the steps and other lines are dropped once there is an item: "Please do:\n-
// a\n- b" gives "a" and "b". A request without items is one step as a whole, and a blank one gives
// no steps.
std::vector<std::string> DeepAgentOrchestrator::plan(const std::string& request) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // The bound includes the end position, so an empty request or the empty line after a final
  // newline is still visited; the loop then leaves through the break.
  while (start <= request.size()) {
    std::size_t nl = request.find('\n', start);
    std::string line = request.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (auto m = list_item().match(line)) items.push_back(vt::text::strip(*m->group(1)));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (items.empty()) {
    std::string whole = vt::text::strip(request);
    if (!whole.empty()) items.push_back(whole);
  }
  return items;
}

// Takes the mutex itself, so callers release it first. The event is recorded before the callback
// runs and stays in the run even if the callback fails.
void DeepAgentOrchestrator::emit(DeepAgentRun& run, const std::string& type, Value data) {
  DeepAgentEvent event;
  event.event_id = vt::digest::uuid4();
  event.run_id = run.run_id;
  event.type = type;
  event.timestamp = now();
  event.data = std::move(data);
  {
    std::lock_guard lock(mu_);
    run.events.push_back(event);
  }
  if (!spec_.on_event) return;
  try {
    spec_.on_event(event);
  } catch (const std::exception& e) {
    // Ordinary callback errors are only logged and do not fail the step; an interrupt still ends
    // it.
    if (vt::is_interrupt(e)) throw;
    logger().warning("deep-agent event callback failed for %s: %s", type, std::string(e.what()));
  }
}

void DeepAgentOrchestrator::checkpoint(const DeepAgentRun& run) {
  if (!spec_.checkpoints) return;
  Value state, metadata;
  {
    // The run's own state is copied under one lock, so statuses, messages and events in a
    // checkpoint belong to the same moment.
    std::lock_guard lock(mu_);
    Value messages = Value::array();
    for (const auto& m : run.messages) messages.push_back(message_to_json(m));
    Value events = Value::array();
    for (const auto& e : run.events) events.push_back(e.to_json());
    std::size_t done = static_cast<std::size_t>(
        std::count_if(run.todos.begin(), run.todos.end(), [](const Todo& t) { return t.status == "completed"; }));
    state = Value{{"run", run.to_json()},
                  {"messages", std::move(messages)},
                  {"memory_namespace", run.memory_namespace},
                  {"memory_files", run.memory_files},
                  {"events", std::move(events)}};
    metadata = Value{{"status", run.status},
                     {"assistant_id", spec_.assistant_id},
                     {"thread_id", run.thread_id},
                     {"todos", run.todos.size()},
                     {"completed_todos", done}};
    // Owner fields are written as a pair when either is set; resume_run() reads them back when its
    // config names no owner.
    if (!run.org_id.empty() || !run.user_id.empty()) {
      metadata["org_id"] = run.org_id;
      metadata["user_id"] = run.user_id;
    }
  }
  state["workspace"] = workspace_.to_json(true)["snapshot"];
  // Saving happens after the mutex is released, so slow storage does not hold up other workers.
  spec_.checkpoints->save(run.run_id, state, metadata);
}

void DeepAgentOrchestrator::remember(std::shared_ptr<DeepAgentRun> run) {
  std::lock_guard lock(mu_);
  // The map and last_run_ share the object that execute() goes on changing, so last_run() can show
  // progress. The map also serves resume_run() when there is no checkpoint store.
  runs_[run->run_id] = run;
  last_run_ = std::move(run);
}

std::shared_ptr<const DeepAgentRun> DeepAgentOrchestrator::last_run() const {
  std::lock_guard lock(mu_);
  if (!last_run_) return nullptr;
  // Hands out a copy made under the lock, which the caller can read while workers go on.
  return std::make_shared<const DeepAgentRun>(*last_run_);
}

void DeepAgentOrchestrator::execute(DeepAgentRun& run, std::vector<std::size_t> selected,
                                    const RunnableConfig& config, const CancelCheck& check_cancel) {
  // Tells a cancel from a failure without relying on the exception's type, since the check may
  // throw anything. Atomic because the workers share it.
  std::atomic<bool> cancelled{false};
  auto check = [&] {
    if (!check_cancel) return;
    try {
      check_cancel();
    } catch (...) {
      cancelled = true;
      throw;
    }
  };

  auto run_todo = [&](std::size_t index) {
    check();
    std::vector<Message> messages;
    std::string todo_id, content;
    {
      std::lock_guard lock(mu_);
      Todo& todo = run.todos[index];
      todo.status = "in_progress";
      todo.error.clear();
      todo_id = todo.id;
      content = todo.content;
      // The conversation the run was asked with, up to its last question.
      std::size_t last_human = run.messages.size();
      for (std::size_t i = run.messages.size(); i-- > 0;)
        if (run.messages[i].type == MessageType::Human) {
          last_human = i;
          break;
        }
      for (std::size_t i = 0; i < last_human && i < run.messages.size(); ++i) messages.push_back(run.messages[i]);
      // A sequential step sees the results of all completed ones before it; a parallel step sees
      // only those done when it starts. Completed steps of a resumed run count too.
      for (const Todo& t : run.todos)
        if (t.status == "completed" && t.id != todo_id)
          messages.push_back(system_message("Result of the earlier step \"" + t.content + "\":\n" + t.result));
    }
    // Read anew for each step, so files written before it starts are included.
    for (const auto& path : workspace_.list_files())
      messages.push_back(system_message("Workspace file " + path + ":\n" + workspace_.read_file(path)));
    messages.push_back(human_message(content));
    emit(run, "todo.started", Value{{"todo_id", todo_id}, {"content", content}});

    AgentSpec agent_spec;
    agent_spec.name = "deep_agent";
    agent_spec.model = spec_.model;
    agent_spec.tools = spec_.tools;
    agent_spec.prompt = kPrompt;
    agent_spec.max_iterations = spec_.max_iterations;
    RunRequest request;
    request.messages = std::move(messages);
    request.config = config;
    request.stateless = true;
    // The wrapped check is passed on, so a cancel noticed inside the agent also sets the flag.
    request.check_cancel = check;
    request.on_event = [&](const StreamEvent& e) {
      if (e.event_type != StreamEventType::ToolCall && e.event_type != StreamEventType::ToolResult) return;
      Value data = e.data;
      data["todo_id"] = todo_id;
      emit(run, e.event_type == StreamEventType::ToolCall ? "tool.call" : "tool.result", std::move(data));
    };
    try {
      RunResult result = Agent(std::move(agent_spec)).run(std::move(request));
      std::string text = result.reply.text();
      {
        std::lock_guard lock(mu_);
        run.todos[index].status = "completed";
        run.todos[index].result = text;
        run.updated_at = now();
      }
      emit(run, "todo.completed", Value{{"todo_id", todo_id}, {"result", text}});
    } catch (const std::exception& e) {
      if (vt::is_interrupt(e)) cancelled = true;  // an interrupt ends the run as a cancel does
      // Also taken when another worker saw the cancel and this step failed meanwhile. Going back
      // to pending lets a resume select the step without retry_failed.
      if (cancelled) {
        std::lock_guard lock(mu_);
        run.todos[index].status = "pending";
        throw;
      }
      std::string error = e.what();
      {
        // The error is recorded and not rethrown, so the remaining steps still run; finish() later
        // marks the run as failed.
        std::lock_guard lock(mu_);
        run.todos[index].status = "failed";
        run.todos[index].error = error;
        run.updated_at = now();
      }
      emit(run, "todo.failed", Value{{"todo_id", todo_id}, {"error", error}});
    }
    // Saved after each completed or failed step, so a later resume need not repeat finished work.
    checkpoint(run);
  };

  {
    std::lock_guard lock(mu_);
    run.status = "running";
    run.updated_at = now();
  }
  // Saved once before the first step, so the run can be resumed even if no step finishes.
  checkpoint(run);
  try {
    if (!spec_.parallel || selected.size() <= 1) {
      for (std::size_t index : selected) run_todo(index);
    } else {
      std::atomic<std::size_t> next{0};
      std::atomic<bool> stop{false};
      std::mutex error_mu;
      std::exception_ptr first_error;
      auto worker = [&] {
        pthread_setname_np(pthread_self(), "vt-deep-todo");
        for (std::size_t k; !stop && (k = next.fetch_add(1)) < selected.size();) {
          try {
            run_todo(selected[k]);
          } catch (...) {
            // An exception leaving a thread function would terminate the process, so the first is
            // kept for the calling thread to rethrow.
            std::lock_guard lock(error_mu);
            if (!first_error) first_error = std::current_exception();
            stop = true;
          }
        }
      };
      std::vector<std::thread> threads;
      for (std::size_t i = 0; i < std::min(kMaxWorkers, selected.size()); ++i) threads.emplace_back(worker);
      // All threads must be joined before the rethrow, because they use locals of this block by
      // reference.
      for (auto& t : threads) t.join();
      if (first_error) std::rethrow_exception(first_error);
    }
  } catch (...) {
    // Errors other than a cancel pass through without the cancelled status or event.
    if (!cancelled) throw;
    {
      std::lock_guard lock(mu_);
      for (Todo& t : run.todos)
        if (t.status == "in_progress") t.status = "pending";
      run.status = "cancelled";
      run.updated_at = now();
    }
    // Emitted before the checkpoint, so the saved events include the cancellation.
    emit(run, "run.cancelled", Value::object());
    checkpoint(run);
    throw;
  }
}

void DeepAgentOrchestrator::finish(DeepAgentRun& run) {
  std::string type;
  Value data;
  {
    std::lock_guard lock(mu_);
    bool all = std::all_of(run.todos.begin(), run.todos.end(), [](const Todo& t) { return t.status == "completed"; });
    run.status = all ? "completed" : "failed";
    run.reply = build_reply(run.todos);
    run.updated_at = now();
    type = all ? "run.completed" : "run.failed";
    data = Value{{"status", run.status}, {"reply", run.reply}};
  }
  // A note needs both a store and a scope; otherwise the run's memory fields stay as they are.
  if (spec_.memory && !spec_.memory_scope.empty()) {
    std::vector<std::string> ns{spec_.assistant_id, spec_.memory_scope};
    std::string key = "runs/" + run.run_id + ".md";
    Value note{{"run_id", run.run_id},
               {"request", run.request},
               {"reply", run.reply},
               {"status", run.status},
               {"updated_at", run.updated_at}};
    spec_.memory->put(ns[0] + "/" + ns[1], key, note);
    std::lock_guard lock(mu_);
    run.memory_namespace = ns;
    // A resumed run may already list this key from its earlier finish, so it is added only once.
    if (std::find(run.memory_files.begin(), run.memory_files.end(), key) == run.memory_files.end())
      run.memory_files.push_back(key);
  }
  emit(run, type, std::move(data));
  checkpoint(run);
}

std::shared_ptr<const DeepAgentRun> DeepAgentOrchestrator::chat(std::vector<Message> messages,
                                                               const RunnableConfig& config,
                                                               const CancelCheck& check_cancel) {
  std::string request;
  // Searches from the end, so the latest human message is the request.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->type == MessageType::Human) {
      request = it->text();
      break;
    }
  std::vector<std::string> items = plan(request);
  // Thrown before a run exists, so a request without text leaves nothing registered or saved.
  if (items.empty()) throw vt::ValueError("DeepAgentOrchestrator.chat needs a user message with text");

  auto run = std::make_shared<DeepAgentRun>();
  run->run_id = "run-" + vt::digest::uuid4();
  run->request = request;
  run->thread_id = thread_id_of(config);
  run->org_id = configurable(config, "org_id");
  run->user_id = configurable(config, "user_id");
  run->messages = std::move(messages);
  run->created_at = run->updated_at = now();
  for (std::size_t i = 0; i < items.size(); ++i) {
    Todo todo;
    todo.id = "todo-" + std::to_string(i + 1);
    todo.content = items[i];
    run->todos.push_back(std::move(todo));
  }
  // Registered before the first event, so a callback that asks for last_run() can already find it.
  remember(run);

  emit(*run, "run.started", Value{{"request", request}, {"thread_id", run->thread_id}});
  Value planned = Value::array();
  for (const Todo& t : run->todos) planned.push_back(Value{{"id", t.id}, {"content", t.content}});
  emit(*run, "plan.created", Value{{"todos", std::move(planned)}});

  std::vector<std::size_t> all(run->todos.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  execute(*run, std::move(all), config, check_cancel);
  finish(*run);
  return last_run();
}

std::shared_ptr<const DeepAgentRun> DeepAgentOrchestrator::resume_run(const std::string& run_id,
                                                                     const RunnableConfig& config,
                                                                     const ResumeRequest& request,
                                                                     const CancelCheck& check_cancel) {
  auto run = std::make_shared<DeepAgentRun>();
  if (spec_.checkpoints) {
    Value state = spec_.checkpoints->load(run_id);
    const Value& r = state.contains("run") ? state["run"] : Value::object();
    run->run_id = text_field(r, "run_id");
    // A saved record without an id takes the one asked for.
    if (run->run_id.empty()) run->run_id = run_id;
    run->status = text_field(r, "status");
    run->request = text_field(r, "request");
    run->thread_id = text_field(r, "thread_id");
    run->reply = text_field(r, "reply");
    run->created_at = text_field(r, "created_at");
    if (auto todos = r.find("todos"); todos != r.end() && todos->is_array())
      for (const Value& t : *todos) run->todos.push_back(Todo::from_json(t));
    if (auto msgs = state.find("messages"); msgs != state.end() && msgs->is_array())
      for (const Value& m : *msgs) run->messages.push_back(message_from_json(m));
    if (auto events = state.find("events"); events != state.end() && events->is_array())
      for (const Value& e : *events) run->events.push_back(DeepAgentEvent::from_json(e));
    run->memory_namespace = text_list(state, "memory_namespace");
    run->memory_files = text_list(state, "memory_files");
    if (auto ws = state.find("workspace"); ws != state.end()) workspace_.restore(*ws);
  } else {
    std::lock_guard lock(mu_);
    // Works on a copy of the remembered run; remember() then puts the copy in its place.
    auto it = runs_.find(run_id);
    if (it == runs_.end()) throw vt::FileNotFoundError("No checkpoint for deep-agent run '" + run_id + "'");
    *run = *it->second;
  }
  std::string thread = thread_id_of(config);
  // The config's thread wins only when it names one; otherwise the saved thread stays.
  if (!thread.empty()) run->thread_id = thread;
  run->org_id = configurable(config, "org_id");
  run->user_id = configurable(config, "user_id");
  if (run->org_id.empty() && run->user_id.empty() && spec_.checkpoints) {
    // A resume that names no owner keeps the one the run was saved with.
    Value md = spec_.checkpoints->metadata(run_id);
    run->org_id = text_field(md, "org_id");
    run->user_id = text_field(md, "user_id");
  }
  remember(run);

  Value ids = Value::array();
  // A missing id list is reported as null and an empty one as an empty array, because they differ:
  // the first selects by status, the second selects nothing.
  if (request.todo_ids)
    for (const auto& id : *request.todo_ids) ids.push_back(id);
  emit(*run, "run.resumed",
       Value{{"retry_failed", request.retry_failed},
             {"todo_ids", request.todo_ids ? ids : Value(nullptr)},
             {"force_completed", request.force_completed}});

  if (request.force_completed) {
    std::lock_guard lock(mu_);
    for (Todo& t : run->todos)
      if (t.status != "completed") {
        t.status = "completed";
        t.error.clear();
      }
  } else {
    std::set<std::string> wanted;
    if (request.todo_ids) wanted.insert(request.todo_ids->begin(), request.todo_ids->end());
    std::vector<std::size_t> selected;
    for (std::size_t i = 0; i < run->todos.size(); ++i) {
      const Todo& t = run->todos[i];
      bool take = request.todo_ids ? wanted.count(t.id) > 0
                                   : t.status == "pending" || t.status == "in_progress" ||
                                         (t.status == "failed" && request.retry_failed);
      if (take) selected.push_back(i);
    }
    execute(*run, std::move(selected), config, check_cancel);
  }
  finish(*run);
  return last_run();
}

// Reads the run without the mutex, so it needs one that no worker is changing, such as the copy
// from last_run(). Workspace files appear by name only.
Value DeepAgentOrchestrator::payload(const DeepAgentRun& run) {
  Value out = Value::object();
  out["deep_agent"] = run.to_json();
  out["workspace"] = workspace_.to_json(false);
  if (!run.memory_namespace.empty())
    out["memory"] = Value{{"namespace", run.memory_namespace}, {"files", run.memory_files}};
  Value events = Value::array();
  for (const auto& e : run.events) events.push_back(e.to_json());
  out["events"] = std::move(events);
  if (spec_.checkpoints) {
    // A run with no saved checkpoint just lacks this entry; other store errors reach the caller.
    try {
      out["checkpoint"] = spec_.checkpoints->metadata(run.run_id);
    } catch (const vt::FileNotFoundError&) {
    }
  }
  return out;
}

}  // namespace vt::taskloom
