// The assistant's allowed tool names and the host's platform-tool registry.
//
// The list of allowed tool names exists once per process, here in the
// library, so the conversation module and the platform-tool registry (two
// extension modules that import each other) edit the very same list. It
// starts with the 42 built-in names. Every operation takes the list's lock,
// so registration on one thread and a snapshot on another never tear.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vt/errors.hpp"

namespace vt::ai {

// The names an assistant's default general agent may use, in order.
class VT_API ToolNameList {
 public:
  std::vector<std::string> snapshot() const;
  std::size_t size() const;
  bool contains(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  // The first index of `name` in [start, stop), or nullopt.
  std::optional<std::size_t> index(std::string_view name, std::size_t start = 0,
                                   std::size_t stop = static_cast<std::size_t>(-1)) const;
  // nullopt when out of range.
  std::optional<std::string> at(std::size_t i) const;

  void append(std::string name);
  // Appends unless present; true when appended.
  bool append_if_absent(std::string name);
  // Removes the first occurrence; false when absent.
  bool remove_first(std::string_view name);
  // Clamped to [0, size], as list.insert.
  void insert(std::size_t i, std::string name);
  // false when out of range.
  bool set(std::size_t i, std::string name);
  // Replaces the whole content.
  void assign(std::vector<std::string> names);
  std::optional<std::string> pop(std::size_t i);
  void clear();

 private:
  friend ToolNameList& allowed_tool_names();
  ToolNameList() = default;
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

// The process's list, holding the 42 built-in names before first use.
VT_API ToolNameList& allowed_tool_names();
// The 42 built-in names, in order.
VT_API const std::vector<std::string>& builtin_tool_names();

// The tools a host registered, in order, with pairwise distinct names. A
// tool is an opaque handle (the binding keeps the host's object in it).
class VT_API PlatformToolRegistry {
 public:
  using Handle = std::shared_ptr<const void>;

  // Appends the tool and puts its name on the allowed list (unless already
  // there). A name registered before makes it a no-op: false.
  bool register_tool(const std::string& name, Handle tool);
  std::vector<Handle> snapshot() const;
  // Takes each registered name off the allowed list (first occurrence) and
  // empties the registry. Returns the dropped handles, so the caller can
  // release them where it may.
  std::vector<Handle> reset();

 private:
  friend PlatformToolRegistry& platform_tools();
  PlatformToolRegistry() = default;
  struct Entry {
    std::string name;
    Handle tool;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

VT_API PlatformToolRegistry& platform_tools();

}  // namespace vt::ai
