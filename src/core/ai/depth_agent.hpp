// The deep agent's own pieces that need no Python: its fixed texts and the
// bounded ring of recent orchestrator events.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vt/errors.hpp"

namespace vt::depth {

inline constexpr const char* kMarkingBlockedReply =
    "This request was blocked by content policy: it appears to contain a classification or CUI marking, so it "
    "was not sent to the model.";
inline constexpr const char* kAssistantIdPrefix = "vt_deep_agent_";
inline constexpr const char* kThreadIdPrefix = "deep_agent::";
inline constexpr const char* kStoresMessage =
    "DepthAgent could not initialize DuckDB stores. Install ``duckdb>=1.0`` and ensure the deep_agent state "
    "directory is writable.";

// A first-in-first-out ring of at most `capacity` items: a full ring drops
// its oldest item on append; capacity 0 keeps nothing. Every operation is
// one short critical section that runs no caller code: dropped items are
// handed back, so the caller releases them outside the lock.
template <class T>
class EventRing {
 public:
  explicit EventRing(long long capacity) {
    if (capacity < 0) throw vt::ValueError("maxlen must be non-negative");
    capacity_ = static_cast<std::size_t>(capacity);
  }
  EventRing(const EventRing&) = delete;
  EventRing& operator=(const EventRing&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Appends; returns the item that fell out (the new one itself at capacity 0).
  std::optional<T> push(T item) {
    std::optional<T> dropped;
    std::lock_guard lock(mu_);
    if (capacity_ == 0) return std::optional<T>(std::move(item));
    if (items_.size() == capacity_) {
      dropped.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    items_.push_back(std::move(item));
    return dropped;
  }

  // The items, oldest first, as they stood at one moment.
  std::vector<T> snapshot() const {
    std::lock_guard lock(mu_);
    return std::vector<T>(items_.begin(), items_.end());
  }

  // Empties the ring; returns what it held.
  std::deque<T> take_all() {
    std::deque<T> out;
    std::lock_guard lock(mu_);
    out.swap(items_);
    return out;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<T> items_;
  std::size_t capacity_ = 0;
};

}  // namespace vt::depth
