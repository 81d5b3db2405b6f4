// The agent catalogue: role specifications that map request types to a
// backend, the six built-in ones, and the resolution rule. The live
// catalogue is process-wide and locked; it holds the binding's own record
// objects as an opaque payload next to the texts the rules read.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vt/enum_table.hpp"

namespace vt::ai {

enum class ExecutionBackend { Flat, Hierarchical, DeepAgent, Swarm };
inline constexpr vt::EnumEntry<ExecutionBackend> kExecutionBackendEntries[] = {
    {ExecutionBackend::Flat, "FLAT", "flat"},
    {ExecutionBackend::Hierarchical, "HIERARCHICAL", "hierarchical"},
    {ExecutionBackend::DeepAgent, "DEEP_AGENT", "deep_agent"},
    {ExecutionBackend::Swarm, "SWARM", "swarm"}};
inline constexpr vt::EnumTable<ExecutionBackend> kExecutionBackendTable{"ZellExecutionBackend",
                                                                        kExecutionBackendEntries};
constexpr const vt::EnumTable<ExecutionBackend>& enum_table(ExecutionBackend) { return kExecutionBackendTable; }

struct RoleSpecText {
  std::string role_id;
  std::string summary;
  std::vector<std::string> request_types;
  ExecutionBackend backend;
  std::vector<std::string> specialist_roles;
};

// The six built-in role specifications, in catalogue order.
const std::vector<RoleSpecText>& default_role_specs();

// Index of the first entry whose request types contain `request_type`; the
// first entry when none does; npos for an empty list.
std::size_t resolve_role_index(std::string_view request_type,
                               const std::vector<std::vector<std::string>>& request_types);

// The live catalogue: entries keyed by role id, registration replaces in place.
template <class Payload>
class RoleCatalog {
 public:
  struct Entry {
    std::string role_id;
    Payload payload;
  };

  void put(std::string role_id, Payload payload) {
    Payload replaced{};  // released after the lock, whatever its destructor does
    std::lock_guard lock(mu_);
    for (auto& e : entries_)
      if (e.role_id == role_id) {
        replaced = std::exchange(e.payload, std::move(payload));
        return;
      }
    entries_.push_back({std::move(role_id), std::move(payload)});
  }

  std::vector<Payload> snapshot() const {
    std::lock_guard lock(mu_);
    std::vector<Payload> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.payload);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace vt::ai
