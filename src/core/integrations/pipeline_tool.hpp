// Developer tooling: a mock pipeline trigger and the deployment manifest of
// one service for Kubernetes or Docker Compose.
#pragma once

#include <string>
#include <string_view>

namespace vt::devtools {

// The manifest text for "kubernetes" or "docker-compose"; the empty text for
// any other target. A service name that is not a DNS-1123 label, or a
// version that is not a DNS-1123 name, raises vt::ValueError: each is
// written into YAML unquoted, so a line break or a colon could add keys.
std::string generate_deployment_manifest(std::string_view service_name, std::string_view version,
                                         std::string_view target);

bool is_dns1123_label(std::string_view s);      // [a-z0-9]([-a-z0-9]*[a-z0-9])?, at most 63
bool is_dns1123_subdomain(std::string_view s);  // labels joined by '.', at most 253

}  // namespace vt::devtools
