// The rules behind the framework's governance adapters: which event keys
// name secrets (their values never reach the audit chain), and the texts of
// the adapters' refusals.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::governance {

inline constexpr std::string_view kSecretMask = "***";
inline constexpr std::string_view kLearningRationale = "captured from TL orchestrator run completion";

// A key, already lower-cased, that names a secret: "password", "secret",
// "token", "api_key", "credential" or "authorization", alone or after "_" or
// "-" ("access_token", "client_secret", "x-api-key", "proxy-authorization").
bool is_secret_key(std::string_view lowered);

// "role '<role>' may not <op> scope '<scope>'"
std::string memory_denied_message(std::string_view role, std::string_view op, std::string_view scope_value);

// "construction policy wraps '<op>' with '<wrapper>' but no such wrapper callable is registered"
std::string missing_wrapper_message(std::string_view op, std::string_view wrapper);

// "artifact '<id>' blocked by compliance gate: " + up to five "rule: message" joined by "; ".
std::string gate_blocked_message(std::string_view artifact_id,
                                 const std::vector<std::pair<std::string, std::string>>& findings);

}  // namespace vt::governance
