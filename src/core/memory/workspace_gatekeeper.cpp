/*
 * Decides whether the configured authorization may touch an org and project, and reports denials
 * to an optional hook. A refused scope or a foreign write tag is counted, reported and then thrown
 * as MemoryAuthorizationError. Foreign items dropped from results are only reported.
 */
#include "core/memory/workspace_gatekeeper.hpp"

namespace vt::memory {

// Without metrics a private MemoryMetrics is created, so later counting needs no null check.
WorkspaceGatekeeper::WorkspaceGatekeeper(Authorization auth, std::shared_ptr<MemoryMetrics> metrics,
                                         DenialHook on_denied)
    : auth_(std::move(auth)),
      metrics_(metrics ? std::move(metrics) : std::make_shared<MemoryMetrics>()),
      on_denied_(std::move(on_denied)) {}

tenancy::ProjectScope WorkspaceGatekeeper::authorize_scope(const std::string& org_id, const OptText& project_id,
                                                           const OptText& repo_id, const OptText& bounded_context,
                                                           const OptText& environment, std::string_view operation) {
  // Only org and project are checked; the other three fields are copied into the scope as given.
  if (!auth_.may_access(org_id, project_id)) {
    metrics_->denied.fetch_add(1);
    // Runs before the throw, so an exception from the hook would replace the authorization error.
    if (on_denied_)
      on_denied_(AccessDenial{auth_.org_id, std::string(operation), org_id, project_id, "not authorized"});
    throw MemoryAuthorizationError("project-scope access denied: org=" + org_id +
                                   " project=" + (project_id ? *project_id : std::string("None")));
  }
  return tenancy::ProjectScope{project_id, repo_id, bounded_context, environment};
}

// Never returns normally; the caller has already found the mismatch.
void WorkspaceGatekeeper::refuse_foreign_tag(const std::string& org_id, const OptText& project_id) {
  metrics_->denied.fetch_add(1);
  if (on_denied_)
    on_denied_(AccessDenial{auth_.org_id, "stamp_write", org_id, project_id, "metadata org_id of another tenant"});
  throw MemoryAuthorizationError("project-scope write refused: metadata 'org_id' is not org=" + org_id);
}

void WorkspaceGatekeeper::report_foreign_items(const std::string& org_id, const OptText& project_id,
                                               long long dropped, long long returned) {
  // Nothing dropped means no report.
  if (!on_denied_ || dropped <= 0) return;
  on_denied_(AccessDenial{auth_.org_id, "filter_results", org_id, project_id,
                          "dropped " + std::to_string(dropped) + " of " + std::to_string(returned) +
                              " item(s) of another tenant"});
}

}  // namespace vt::memory
