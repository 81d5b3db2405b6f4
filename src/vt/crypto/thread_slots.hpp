// Each thread's working copies of the last few keyed objects it used, so a
// call on a shared keyed object takes no lock and copies nothing. Copies are
// freed at thread exit or when pushed out.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace vt::crypto {

// Identifies a keyed object for ThreadSlots; never reused, so a freed
// object's copies can never be taken for a new one.
inline std::uint64_t next_slot_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// T is a movable handle whose empty state tests false (unique_ptr-like).
template <class T, std::size_t N = 4>
class ThreadSlots {
 public:
  // The copy kept for `id`, taken out until give_back; empty when none.
  T take(std::uint64_t id) {
    for (Slot& s : slots_)
      if (s.id == id && s.value) return std::move(s.value);
    return T();
  }

  void give_back(std::uint64_t id, T value) {
    Slot* target = nullptr;
    for (Slot& s : slots_)
      if (s.id == id) target = &s;
    if (!target) {
      target = &slots_[0];  // the least recently given back goes
      for (Slot& s : slots_)
        if (s.used < target->used) target = &s;
    }
    target->id = id;
    target->value = std::move(value);
    target->used = ++clock_;
  }

 private:
  struct Slot {
    std::uint64_t id = 0;
    T value;
    std::uint64_t used = 0;
  };
  std::array<Slot, N> slots_{};
  std::uint64_t clock_ = 0;
};

}  // namespace vt::crypto
