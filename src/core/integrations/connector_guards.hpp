// Checks the business-system connectors run before anything leaves the
// process: where a credential may be sent, and which ERP paths may be called.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vt::connectors {

// True for an https URL or one whose host is loopback (local development
// and tests); credentials never travel in the clear to another host. The
// rule itself is vt::http::may_carry_credentials.
bool may_carry_credentials(std::string_view url);

// The refusal of a call that would carry a connection's stored credential
// in the clear to a host that is not loopback.
inline constexpr const char* kPlainHttpCredentialRefusal =
    "Refusing to send the connection's stored credentials over plain HTTP to a host that is not loopback; "
    "use an https base URL.";

// The refusal text for a resource path, or nothing when the path is fine.
// `normalised` receives the stripped path with a leading "/".
enum class PathRefusal { none, empty, url, dot_segment, control };
PathRefusal check_resource_path(std::string_view input, std::string& normalised);

}  // namespace vt::connectors
