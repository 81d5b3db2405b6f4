/*
 * Keeps each workflow's state as one JSON document in a base directory. Mutators such as mark and
 * record_approval pass a small lambda to update, which takes the workflow's lock, rereads the
 * document, applies the change, stamps the time and replaces the whole file. Readers take no lock
 * and work on the copy they parsed. Every entry point resolves the document path first, because
 * that step also checks the name the lock file is built from. Malformed documents surface as typed
 * errors, not as empty results.
 */
#include "core/planning/flow_state_store.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "vt/clock.hpp"
#include "vt/errors.hpp"
#include "vt/fileio.hpp"
#include "vt/json_large.hpp"
#include "vt/keyed_locks.hpp"
#include "vt/posix.hpp"
#include "vt/pyrepr.hpp"

namespace vt::planning {

using Json = vt::json::Value;

MissingKey::~MissingKey() = default;

namespace {

// Field order of the written text. state_from_dict requires the first three and fills in the rest
// when absent, so the order also decides which fields are mandatory.
constexpr const char* kKeys[] = {"workflow_id", "plan_id", "status", "waves", "approvals", "updated_ts"};

vt::KeyedLocks& process_locks() {
  static auto* locks = new vt::KeyedLocks();  // process-wide, never destroyed
  return *locks;
}

// The workflow's lock across threads (mutex) and processes (flock on a
// sidecar that is never replaced or removed).
class WorkflowLock {
 public:
  // Members initialise in declaration order, so threads of this process queue on the keyed mutex
  // before any of them touches the lock file.
  WorkflowLock(const std::filesystem::path& base, const WorkflowName& workflow)
      : guard_(process_locks(), (base / workflow.stem).string(), &vt::poll_interrupt) {
    const std::string name =
        vt::fileio::fitted_name(workflow.stem + ".json.lock", workflow.stem);
    const std::filesystem::path lock_path = base / name;  // opened without following a link: nothing is created elsewhere
    fd_ = vt::posix::Fd(vt::posix::open_retry(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd_.get() < 0) throw vt::OSError(vt::posix::os_error_text(errno, lock_path));
    // Another process may hold it for long: wait in short slices so Ctrl-C
    // still ends the wait.
    for (int pause_ms = 1; ::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0; pause_ms = std::min(pause_ms * 2, 20)) {
      // EWOULDBLOCK means another descriptor holds the lock and EINTR that a signal cut the call
      // short; both lead to another try, anything else is a real failure.
      if (errno != EWOULDBLOCK && errno != EINTR) throw vt::OSError(vt::posix::os_error_text(errno, lock_path));
      vt::poll_interrupt();
      // The pauses run 1, 2, 4, 8, 16 and then 20 ms for each further try.
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
  }
  // Runs before the members are destroyed, so the file lock is dropped before the mutex lets the
  // next thread in. If the constructor throws, this body is skipped and closing the descriptor
  // releases the file.
  ~WorkflowLock() { ::flock(fd_.get(), LOCK_UN); }

 private:
  vt::KeyedLocks::Guard guard_;
  vt::posix::Fd fd_;
};

// The document as json.loads reads it (the fast reader where it can).
Json parse_document(const std::string& text) { return vt::json::loads_large(text); }

Json read_document(const std::filesystem::path& doc) {
  std::string text;
  try {
    text = vt::fileio::read_file(doc);
  } catch (const vt::FileNotFoundError&) {
    // A file whose text is just null gives the same value, so get checks the disk to tell the two
    // apart.
    return Json();  // null: no document
  }
  return parse_document(text);
}

// Returns a reference into state, not a copy, so that mark can assign through it.
Json& wave_map(Json& state, const std::string& wave_id) {
  Json& waves = state["waves"];
  if (!waves.is_object()) throw vt::TypeError("waves must be a mapping, not " + std::string(vt::py::type_name(waves)));
  auto it = waves.find(wave_id);
  if (it == waves.end()) throw MissingKey(MissingKey::Kind::Wave, wave_id);
  if (!it->is_object())
    throw vt::TypeError("wave " + vt::py::repr_str(wave_id) + " must be a mapping, not " + vt::py::type_name(*it));
  return *it;
}

}  // namespace

TaskStatus task_status_of(const Json& value) {
  if (value.is_string())
    if (const auto* e = kTaskStatusTable.find(std::string_view(value.get_ref<const std::string&>()))) return e->value;
  throw vt::ValueError(vt::py::repr(value) + " is not a valid TaskStatus");
}

// Any other status counts as unfinished, both for completing a workflow and for listing pending
// tasks.
bool is_terminal(TaskStatus status) { return status == TaskStatus::Completed; }

std::string now_iso() { return vt::clock::now_isoformat_utc(); }

// Consumes its argument by moving values out of it. Keys outside kKeys are not carried over, so
// the next update writes the document without them.
Json state_from_dict(Json doc) {
  if (!doc.is_object()) throw vt::TypeError(std::string("'") + vt::py::type_name(doc) + "' object is not subscriptable");
  Json out = Json::object();
  for (int i = 0; i < 3; ++i) {
    auto it = doc.find(kKeys[i]);
    if (it == doc.end()) throw MissingKey(MissingKey::Kind::Field, kKeys[i]);
    out[kKeys[i]] = std::move(*it);
  }
  auto waves = doc.find("waves");
  out["waves"] = waves == doc.end() ? Json::object() : std::move(*waves);
  auto approvals = doc.find("approvals");
  out["approvals"] = approvals == doc.end() ? Json::object() : std::move(*approvals);
  auto ts = doc.find("updated_ts");
  // The fallback is the time of reading, so a document without a stamp shows a new one on each
  // read until something writes it.
  out["updated_ts"] = ts == doc.end() ? Json(now_iso()) : std::move(*ts);
  return out;
}

// True when there are no waves or only empty ones. It stops at the first unfinished task, so
// malformed entries after that go unnoticed.
bool all_complete(const Json& state) {
  const Json& waves = state.at("waves");
  if (!waves.is_object()) throw vt::TypeError("waves must be a mapping, not " + std::string(vt::py::type_name(waves)));
  for (const auto& [wave_id, tasks] : waves.items()) {
    if (!tasks.is_object())
      throw vt::TypeError("wave " + vt::py::repr_str(wave_id) + " must be a mapping, not " + vt::py::type_name(tasks));
    for (const auto& [task_id, status] : tasks.items())
      if (!is_terminal(task_status_of(status))) return false;
  }
  return true;
}

std::string document_text(const Json& state) {
  bool in_order = state.is_object() && state.size() == 6;
  if (in_order) {
    std::size_t i = 0;
    // The size test above keeps i within kKeys, and after the first mismatch the key is no longer
    // compared.
    for (const auto& [key, value] : state.items()) in_order = in_order && key == kKeys[i++];
  }
  if (in_order) return vt::json::dumps(state);
  Json ordered = Json::object();
  // A missing field throws here, while extra fields are simply left out.
  for (const char* key : kKeys) ordered[key] = state.at(key);
  return vt::json::dumps(ordered);
}

FlowStateStore::FlowStateStore(std::filesystem::path base_dir) : base_(std::move(base_dir)) {
  std::error_code ec;
  std::filesystem::create_directories(base_, ec);
  if (ec) throw vt::OSError(vt::posix::os_error_text(ec.value(), base_));
}

// The stem becomes a file name, so a slash would lead into another directory: "a/b" would name
// b.json inside a.
std::filesystem::path FlowStateStore::path(const WorkflowName& workflow) const {
  if (workflow.stem.find('\0') != std::string::npos) throw vt::ValueError("embedded null byte");
  if (workflow.stem.find('/') != std::string::npos)
    throw vt::ValueError("workflow_id must not contain a path separator: " + vt::py::repr_str(workflow.text));
  if (workflow.stem.find_first_of("\r\n") != std::string::npos)
    throw vt::ValueError("workflow_id must not contain a line break: " + vt::py::repr_str(workflow.text));
  return base_ / (workflow.stem + ".json");
}

// Callers must hold the WorkflowLock. The stamp goes into the caller's object, so the state that
// create and update return matches what was written.
void FlowStateStore::write(Json& state, const std::filesystem::path& doc) {
  state["updated_ts"] = now_iso();
  const std::string text = document_text(state);  // fails before the file is touched
  vt::fileio::atomic_write(doc, text);
}

// Replaces any document the workflow already has. A task listed twice in a wave yields one entry,
// and a repeated wave id keeps only its last task list.
Json FlowStateStore::create(const WorkflowName& workflow, const Json& plan_id,
                            const std::vector<std::pair<std::string, std::vector<std::string>>>& waves) {
  const std::filesystem::path doc = path(workflow);
  Json state = Json::object();
  state["workflow_id"] = workflow.text;
  state["plan_id"] = plan_id;
  state["status"] = "running";
  Json wave_maps = Json::object();
  for (const auto& [wave_id, tasks] : waves) {
    Json tasks_map = Json::object();
    for (const auto& task : tasks) tasks_map[task] = "pending";
    wave_maps[wave_id] = std::move(tasks_map);
  }
  state["waves"] = std::move(wave_maps);
  state["approvals"] = Json::object();
  state["updated_ts"] = "";
  WorkflowLock lock(base_, workflow);
  write(state, doc);
  return state;
}

// Must not take the WorkflowLock: update calls this while holding it, and a second acquisition
// would wait on the first.
Json FlowStateStore::get(const WorkflowName& workflow) const {
  const std::filesystem::path doc = path(workflow);
  Json parsed = read_document(doc);
  // A document that exists but holds null falls through and fails in state_from_dict as a type
  // error.
  if (parsed.is_null() && !std::filesystem::exists(doc)) throw MissingKey(MissingKey::Kind::Workflow, workflow.text);
  return state_from_dict(std::move(parsed));
}

template <class Change>
Json FlowStateStore::update(const WorkflowName& workflow, Change&& change) {
  const std::filesystem::path doc = path(workflow);
  // Checked before locking, so an unknown workflow leaves no lock file behind.
  if (!std::filesystem::exists(doc)) throw MissingKey(MissingKey::Kind::Workflow, workflow.text);
  WorkflowLock lock(base_, workflow);
  // Read only once the lock is held, so the change builds on the latest write. If change throws,
  // the file stays as it was.
  Json state = get(workflow);
  change(state);
  write(state, doc);
  return state;
}

Json FlowStateStore::mark(const WorkflowName& workflow, const std::string& wave_id, const std::string& task_id,
                          TaskStatus status) {
  return update(workflow, [&](Json& state) {
    // An unknown wave throws, but an unknown task id is added to the wave.
    wave_map(state, wave_id)[task_id] = std::string(to_text(status));
    const Json& current = state["status"];
    // Only a running workflow is completed here; a paused one stays paused even when its last task
    // finishes.
    if (current.is_string() && current.get_ref<const std::string&>() == "running" && all_complete(state))
      state["status"] = "completed";
  });
}

void FlowStateStore::pause(const WorkflowName& workflow) {
  update(workflow, [](Json& state) { state["status"] = "paused"; });
}

void FlowStateStore::resume(const WorkflowName& workflow) {
  update(workflow, [](Json& state) {
    const Json& current = state["status"];
    // Other statuses are left alone, though update still rewrites the document with a new stamp.
    if (current.is_string() && current.get_ref<const std::string&>() == "paused") state["status"] = "running";
  });
}

void FlowStateStore::record_approval(const WorkflowName& workflow, const std::string& gate, const Json& approver) {
  update(workflow, [&](Json& state) {
    Json& approvals = state["approvals"];
    if (!approvals.is_object())
      throw vt::TypeError("approvals must be a mapping, not " + std::string(vt::py::type_name(approvals)));
    // A second approval for the same gate replaces the first.
    approvals[gate] = approver;
  });
}

// Lists pairs of wave and task in document order. With w1 holding a as completed and b as pending,
// the result is the single pair (w1, b).
std::vector<std::pair<std::string, std::string>> FlowStateStore::resume_pending(const WorkflowName& workflow) const {
  const Json state = get(workflow);
  std::vector<std::pair<std::string, std::string>> out;
  const Json& waves = state.at("waves");
  if (!waves.is_object()) throw vt::TypeError("waves must be a mapping, not " + std::string(vt::py::type_name(waves)));
  for (const auto& [wave_id, tasks] : waves.items()) {
    if (!tasks.is_object())
      throw vt::TypeError("wave " + vt::py::repr_str(wave_id) + " must be a mapping, not " + vt::py::type_name(tasks));
    for (const auto& [task_id, status] : tasks.items())
      if (!is_terminal(task_status_of(status))) out.emplace_back(wave_id, task_id);
  }
  return out;
}

// Writes the caller's whole state without rereading, so it overwrites whatever was stored since
// the caller loaded it. The file is chosen by workflow alone; the workflow_id inside state is not
// compared.
void FlowStateStore::persist(Json& state, const WorkflowName& workflow) {
  const std::filesystem::path doc = path(workflow);
  WorkflowLock lock(base_, workflow);
  write(state, doc);
}

}  // namespace vt::planning
