// One mutex per key (a workflow, a session), alive only while someone holds
// or waits for it, so a table of many keys stays small.
#pragma once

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
    Guard(KeyedLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) {
      std::shared_ptr<std::mutex> m;
      {
        std::lock_guard lock(owner_.mu_);
        auto& slot = owner_.locks_[key_];
        if (!slot.first) slot.first = std::make_shared<std::mutex>();
        ++slot.second;
        m = slot.first;
      }
      m->lock();
      held_ = std::move(m);
    }
    ~Guard() {
      held_->unlock();
      std::lock_guard lock(owner_.mu_);
      auto it = owner_.locks_.find(key_);
      if (--it->second.second == 0) owner_.locks_.erase(it);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    KeyedLocks& owner_;
    std::string key_;
    std::shared_ptr<std::mutex> held_;
  };

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::pair<std::shared_ptr<std::mutex>, int>> locks_;
};

}  // namespace vt
