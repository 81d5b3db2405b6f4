// Helpers of the zero-egress preflight that need no Python objects.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::embeddings {

inline constexpr std::string_view kAttestationVersion = "2026-08-22.1";

// The host of a proxy setting: a URL's host (no scheme, user information,
// port or path), a bare "host[:port]", a bracketed IPv6 address without its
// brackets, or an unbracketed IPv6 address as a whole. nullopt when the host
// cannot be determined (empty, whitespace or control characters, a bad port,
// several colons that are not one IPv6 address).
std::optional<std::string> proxy_host(std::string_view proxy);

// Whether the proxy's host equals one of the approved hosts, letter case
// aside; false when the host cannot be determined.
bool proxy_approved(std::string_view proxy, const std::vector<std::string>& approved_hosts);

}  // namespace vt::embeddings
