// One mutex per key (a workflow, a session), alive only while someone holds
// or waits for it, so a table of many keys stays small.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace vt {

class KeyedLocks {
 public:
  // Holds the key's mutex for its lifetime.
  class Guard {
   public:
    // `wait` runs between slices of a long wait (e.g. vt::poll_interrupt, so
    // Ctrl-C ends it); whatever it throws ends the wait with nothing held.
    Guard(KeyedLocks& owner, std::string key, void (*wait)() = nullptr) : owner_(owner), key_(std::move(key)) {
      std::shared_ptr<std::timed_mutex> m;
      {
        std::lock_guard lock(owner_.mu_);
        auto& slot = owner_.locks_[key_];
        if (!slot.first) slot.first = std::make_shared<std::timed_mutex>();
        ++slot.second;
        m = slot.first;
      }
      if (!wait) {
        m->lock();
      } else {
        try {
          while (!m->try_lock_for(std::chrono::milliseconds(50))) wait();
        } catch (...) {
          release();
          throw;
        }
      }
      held_ = std::move(m);
    }
    ~Guard() {
      held_->unlock();
      release();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    void release() {
      std::lock_guard lock(owner_.mu_);
      auto it = owner_.locks_.find(key_);
      if (--it->second.second == 0) owner_.locks_.erase(it);
    }

    KeyedLocks& owner_;
    std::string key_;
    std::shared_ptr<std::timed_mutex> held_;
  };

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::pair<std::shared_ptr<std::timed_mutex>, int>> locks_;
};

}  // namespace vt
