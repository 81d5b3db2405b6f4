/*
 * Keeps named handles in registration order behind one mutex, finding a name by linear search.
 * Callers receive copies or the whole list, never a reference into it, so they use and release
 * handles without holding the lock.
 */
#include "core/governance/wrappers.hpp"

#include "vt/errors.hpp"
#include "vt/log.hpp"

namespace vt::governance {

void WrapperRegistry::add(const std::string& name, WrapperHandle fn) {
  {
    std::lock_guard lock(mu_);
    bool found = false;
    for (const auto& [n, h] : entries_) {
      if (n != name) continue;
      // Thrown before anything is changed; the lock guard unlocks as the exception leaves.
      if (h.identity != fn.identity) throw vt::ValueError("construction wrapper '" + name + "' already registered");
      found = true;
      break;
    }
    if (!found) entries_.emplace_back(name, std::move(fn));
  }
  // `fn` (when not stored) is released by the caller's frame, outside the lock.
  static const vt::log::Logger log{std::string(kWrappersLogger)};
  log.info("Registered construction wrapper '%s'", name);
}

std::vector<WrapperRegistry::Entry> WrapperRegistry::snapshot() const {
  std::lock_guard lock(mu_);
  // Each copied entry shares ownership, so its callable outlives a later take_all.
  return entries_;
}

std::vector<WrapperRegistry::Entry> WrapperRegistry::take_all() {
  std::vector<Entry> out;
  std::lock_guard lock(mu_);
  out.swap(entries_);
  return out;
}

std::size_t WrapperRegistry::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

WrapperRegistry& construction_wrapper_registry() {
  static auto* registry = new WrapperRegistry();  // lives as long as the process
  return *registry;
}

}  // namespace vt::governance
