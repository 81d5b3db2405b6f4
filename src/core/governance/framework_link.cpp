#include "core/governance/framework_link.hpp"

#include <algorithm>

namespace vt::governance {

namespace {
constexpr std::string_view kSecretNames[] = {"password", "secret", "token", "api_key", "credential", "authorization"};

// HTTP header names spell with '-' what argument names spell with '_'.
bool is_separator(char c) { return c == '_' || c == '-'; }
}  // namespace

bool is_secret_key(std::string_view lowered) {
  for (auto name : kSecretNames) {
    if (lowered == name) return true;
    if (lowered.size() <= name.size() || !is_separator(lowered[lowered.size() - name.size() - 1])) continue;
    const std::string_view tail = lowered.substr(lowered.size() - name.size());
    // "api_key" is also spelled "api-key" ("X-Api-Key").
    if (tail == name || (name == "api_key" && tail == "api-key")) return true;
  }
  return lowered == "api-key";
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
