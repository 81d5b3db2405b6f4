// Conversation checkpoints: the messages of each thread, so that the next
// turn on the same thread continues where the last one ended.
//
// Checkpointer is the interface the agents use; MemorySaver keeps the latest
// checkpoint of each thread in process memory (a restart forgets them). A
// thread is named by the "thread_id" of the run configuration's
// "configurable" map, and within it by "checkpoint_ns" ("" by default).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "taskloom/schema.hpp"

namespace vt::taskloom {

struct Checkpoint {
  std::string id;       // unique per save
  std::string ts;       // isoformat UTC time of the save
  std::int64_t step = 0;  // saves of this thread so far, this one included
  std::vector<Message> messages;
  vt::json::Value metadata = vt::json::Value::object();
};

class VT_API Checkpointer {
 public:
  virtual ~Checkpointer();
  // The latest checkpoint of the thread, if any.
  virtual std::optional<Checkpoint> load(const std::string& thread_id, const std::string& ns) = 0;
  // Stores the thread's messages as its new latest checkpoint and returns
  // the new checkpoint's id.
  virtual std::string save(const std::string& thread_id, const std::string& ns, std::vector<Message> messages,
                           vt::json::Value metadata) = 0;
};

// The thread a run configuration names: configurable "thread_id" as text, ""
// when absent.
std::string thread_id_of(const RunnableConfig& config);
std::string checkpoint_ns_of(const RunnableConfig& config);

class VT_API MemorySaver : public Checkpointer {
 public:
  std::optional<Checkpoint> load(const std::string& thread_id, const std::string& ns) override;
  std::string save(const std::string& thread_id, const std::string& ns, std::vector<Message> messages,
                   vt::json::Value metadata) override;

  // Threads (thread id, namespace) with a checkpoint, in sorted order.
  std::vector<std::pair<std::string, std::string>> threads() const;
  // Forgets every checkpoint of the thread (all namespaces); false if none.
  bool delete_thread(const std::string& thread_id);

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Checkpoint> latest_;
};

}  // namespace vt::taskloom
