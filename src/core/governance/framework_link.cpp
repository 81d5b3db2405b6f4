#include "core/governance/framework_link.hpp"

#include <algorithm>

namespace vt::governance {

namespace {
constexpr std::string_view kSecretNames[] = {"password", "secret", "token", "api_key", "credential"};
}

bool is_secret_key(std::string_view lowered) {
  if (lowered == "authorization") return true;
  for (auto name : kSecretNames) {
    if (lowered == name) return true;
    if (lowered.size() > name.size() && lowered.ends_with(name) && lowered[lowered.size() - name.size() - 1] == '_')
      return true;
  }
  return false;
}

std::string memory_denied_message(std::string_view role, std::string_view op, std::string_view scope_value) {
  return "role '" + std::string(role) + "' may not " + std::string(op) + " scope '" + std::string(scope_value) + "'";
}

std::string missing_wrapper_message(std::string_view op, std::string_view wrapper) {
  return "construction policy wraps '" + std::string(op) + "' with '" + std::string(wrapper) +
         "' but no such wrapper callable is registered";
}

std::string gate_blocked_message(std::string_view artifact_id,
                                 const std::vector<std::pair<std::string, std::string>>& findings) {
  std::string out = "artifact '" + std::string(artifact_id) + "' blocked by compliance gate: ";
  const std::size_t n = std::min<std::size_t>(findings.size(), 5);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += "; ";
    out += findings[i].first + ": " + findings[i].second;
  }
  return out;
}

}  // namespace vt::governance
