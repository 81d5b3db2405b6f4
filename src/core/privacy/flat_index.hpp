// A table from text keys to indices for one call's keys (anonymize,
// deanonymize): open addressing, one allocation, where a node map
// allocates per key. Keys are views the caller keeps alive.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::privacy {

// At most `n` keys.
template <class Hash>
class FlatIndex {
 public:
  explicit FlatIndex(std::size_t n) {
    std::size_t cap = 8;
    while (cap < 2 * n) cap *= 2;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
  }
  // The index kept for `key`, and whether it was absent (then `value` is kept).
  std::pair<std::size_t*, bool> try_emplace(std::string_view key, std::size_t value) {
    Slot& slot = probe(key);
    if (slot.used) return {&slot.value, false};
    slot = Slot{key, value, true};
    return {&slot.value, true};
  }
  const std::size_t* find(std::string_view key) {
    const Slot& slot = probe(key);
    return slot.used ? &slot.value : nullptr;
  }

 private:
  struct Slot {
    std::string_view key{};
    std::size_t value = 0;
    bool used = false;
  };
  Slot& probe(std::string_view key) {
    for (std::size_t i = Hash{}(key) & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (!slot.used || slot.key == key) return slot;
    }
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

}  // namespace vt::privacy
