// The process-wide registry of construction wrappers: names, compared as
// exact text, to the callables a tool-building road applies before a tool is
// registered. The registry holds host callables as opaque handles; it never
// calls them and compares them by identity.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vt::governance {

inline constexpr std::string_view kWrappersLogger = "core.governance.wrappers";

// A registered callable: `identity` tells two handles of one object apart
// from handles of different objects; `owner` keeps the object alive.
struct WrapperHandle {
  const void* identity = nullptr;
  std::shared_ptr<void> owner;
};

class WrapperRegistry {
 public:
  using Entry = std::pair<std::string, WrapperHandle>;

  // Stores `fn` under `name` (first-registration order). vt::ValueError when
  // another callable holds the name; storing the same one again is a no-op.
  // Logs "Registered construction wrapper '%s'" at INFO after the lock is released.
  void add(const std::string& name, WrapperHandle fn);
  std::vector<Entry> snapshot() const;
  // Empties the registry; the entries are released after the lock is.
  std::vector<Entry> take_all();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// The one registry of the process.
WrapperRegistry& construction_wrapper_registry();

}  // namespace vt::governance
