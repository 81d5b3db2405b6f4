/*
 * Supplies the built-in role table and a lookup that turns a request type into a position in a
 * list of roles, the lookup working on plain texts and list order alone so that it serves any
 * catalogue, not just the built-in one.
 */
#include "core/ai/agent_directory.hpp"

#include <algorithm>

namespace vt::ai {

const std::vector<RoleSpecText>& default_role_specs() {
  // Built once, on the first call, and shared by reference afterwards. Order counts: the lookup
  // below takes the earliest role that lists a type, and the first entry also receives requests
  // that no role lists.
  static const std::vector<RoleSpecText> specs{
      {"assistant_supervisor",
       "Conversational supervisor for user Q&A and general application help.",
       {"assistant"},
       ExecutionBackend::Flat,
       {}},
      {"delivery_planner",
       "Planning-oriented supervisor for application architecture and delivery sequencing.",
       {"planning", "release"},
       ExecutionBackend::Flat,
       {"requirements", "codebase_analysis", "architecture", "contract", "integration", "platform_operations",
        "release", "marketing", "training"}},
      {"delivery_builder",
       "Hierarchical delivery controller for code-generation and implementation work.",
       {"implementation"},
       ExecutionBackend::Hierarchical,
       {"codebase_analysis", "architecture", "backend", "frontend", "integration", "data_engineering", "contract",
        "platform_operations", "security_compliance", "code_review", "testing", "debugging", "general"}},
      {"quality_reviewer",
       "Hierarchical quality path for review, testing, and debugging tasks.",
       {"review", "testing", "debugging"},
       ExecutionBackend::Hierarchical,
       {"code_review", "testing", "debugging", "general"}},
      {"deep_agent",
       "Long-running deep-agent harness for durable, workspace-oriented tasks. Host apps trigger this backend via "
       "``ConverseHub.run_deep_task`` to produce a checkpointed run with todo planning, scoped memory files, and "
       "progress events.",
       {"deep_task"},
       ExecutionBackend::DeepAgent,
       {}},
      {"swarm_supervisor",
       "Opt-in supervisor for bounded parallel specialist-agent execution with deterministic merge and verification "
       "gates.",
       {"swarm_task"},
       ExecutionBackend::Swarm,
       {"requirements", "architecture", "security_compliance", "contract", "codebase_analysis", "testing",
        "code_review"}},
  };
  return specs;
}

// The comparison is exact, so both sides must already be normalised. With the built-in table
// "testing" gives 3 (quality_reviewer), "release" gives 1, and an unlisted "billing" gives 0.
std::size_t resolve_role_index(std::string_view request_type,
                               const std::vector<std::vector<std::string>>& request_types) {
  for (std::size_t i = 0; i < request_types.size(); ++i)
    if (std::find(request_types[i].begin(), request_types[i].end(), request_type) != request_types[i].end()) return i;
  // The largest size_t marks an empty list, where even index 0 would be out of range, so callers
  // must test for it before indexing.
  return request_types.empty() ? static_cast<std::size_t>(-1) : 0;
}

}  // namespace vt::ai
