/*
 * Keeps one checkpoint per pair of thread id and namespace in an ordered map, with one mutex held
 * around each access. Saving replaces the pair's entry and raises its step; loading and listing
 * hand out copies, so no caller holds a reference into the map.
 */
#include "taskloom/checkpoint/memory_saver.hpp"

#include "vt/clock.hpp"
#include "vt/digest.hpp"

namespace vt::taskloom {

namespace {

// Values that are not strings become their JSON text, so the number 7 and the string "7" name the
// same thread.
std::string text_of(const vt::json::Value& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return vt::json::dumps(v);
}

}  // namespace

Checkpointer::~Checkpointer() = default;

std::string thread_id_of(const RunnableConfig& config) { return text_of(configurable_value(config, "thread_id")); }

std::string checkpoint_ns_of(const RunnableConfig& config) {
  return text_of(configurable_value(config, "checkpoint_ns"));
}

std::optional<Checkpoint> MemorySaver::load(const std::string& thread_id, const std::string& ns) {
  std::lock_guard lock(mutex_);
  auto it = latest_.find({thread_id, ns});
  if (it == latest_.end()) return std::nullopt;
  return it->second;
}

std::string MemorySaver::save(const std::string& thread_id, const std::string& ns, std::vector<Message> messages,
                              vt::json::Value metadata) {
  Checkpoint cp;
  cp.id = vt::digest::uuid4();
  cp.ts = vt::clock::now_isoformat_utc();
  cp.messages = std::move(messages);
  cp.metadata = metadata.is_object() ? std::move(metadata) : vt::json::Value::object();
  std::string id = cp.id;
  std::lock_guard lock(mutex_);
  // A new key gets a default entry with step 0, so the first save is step 1. The old step must be
  // read before the move overwrites the slot.
  Checkpoint& slot = latest_[{thread_id, ns}];
  cp.step = slot.step + 1;
  slot = std::move(cp);
  return id;
}

std::vector<std::pair<std::string, std::string>> MemorySaver::threads() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, cp] : latest_) out.push_back(key);
  return out;
}

bool MemorySaver::delete_thread(const std::string& thread_id) {
  std::lock_guard lock(mutex_);
  bool any = false;
  // erase returns the next valid iterator, so only the other branch advances.
  for (auto it = latest_.begin(); it != latest_.end();) {
    if (it->first.first == thread_id) {
      it = latest_.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  return any;
}

}  // namespace vt::taskloom
