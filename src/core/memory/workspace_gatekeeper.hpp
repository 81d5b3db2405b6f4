// The project-scope guard: project memory's authorisation rule in front of
// the graph and vector planes. A caller's claimed project id is tested
// against the trusted Authorization before any plane is called; refusals
// are counted (and reported to the host's audit hook), never logged.
//
// The guard also keeps tenants apart on those planes: a write is stamped
// with the authorised org (a different "org_id" tag in the caller's metadata
// is refused), and a read drops every item tagged with another tenant.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/memory/workspace_recall.hpp"
#include "core/tenancy_scope.hpp"

namespace vt::memory {

class VT_API WorkspaceGatekeeper {
 public:
  // Without metrics the guard counts into a fresh MemoryMetrics of its own.
  explicit WorkspaceGatekeeper(Authorization auth, std::shared_ptr<MemoryMetrics> metrics = nullptr,
                               DenialHook on_denied = {});

  const Authorization& auth() const { return auth_; }
  const std::shared_ptr<MemoryMetrics>& metrics() const { return metrics_; }

  // The canonical scope of an authorised access. Refused: denied + 1, the
  // hook, then MemoryAuthorizationError("project-scope access denied:
  // org=<org> project=<project or None>").
  tenancy::ProjectScope authorize_scope(const std::string& org_id, const OptText& project_id,
                                        const OptText& repo_id = std::nullopt,
                                        const OptText& bounded_context = std::nullopt,
                                        const OptText& environment = std::nullopt,
                                        std::string_view operation = "authorize_scope");

  // A write whose metadata carries another tenant's "org_id": denied + 1,
  // the hook, then MemoryAuthorizationError.
  [[noreturn]] void refuse_foreign_tag(const std::string& org_id, const OptText& project_id);

  // Reports (to the hook only) that a read dropped items of other tenants.
  void report_foreign_items(const std::string& org_id, const OptText& project_id, long long dropped,
                            long long returned);

  // Whether an item tagged `tag` (nullopt: untagged, i.e. global) may be
  // shown to org_id.
  static bool tag_allowed(const std::optional<std::string>& tag, const std::string& org_id) {
    return !tag || *tag == org_id;
  }

 private:
  Authorization auth_;
  std::shared_ptr<MemoryMetrics> metrics_;
  DenialHook on_denied_;
};

}  // namespace vt::memory
