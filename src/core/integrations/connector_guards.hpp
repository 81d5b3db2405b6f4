// Checks the business-system connectors run before anything leaves the
// process: where a credential may be sent, and which ERP paths may be called.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vt::connectors {

// True for an https URL or one whose host is loopback (local development
// and tests); credentials never travel in the clear to another host.
bool may_carry_credentials(std::string_view url);

// The refusal text for a resource path, or nothing when the path is fine.
// `normalised` receives the stripped path with a leading "/".
enum class PathRefusal { none, empty, url, dot_segment, control };
PathRefusal check_resource_path(std::string_view input, std::string& normalised);

}  // namespace vt::connectors
