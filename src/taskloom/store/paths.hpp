// Where the embedded stores keep their files, and the tenant rules they
// share.
//
// State directory: the one given by the caller (the configuration's
// paths.state_dir) wins; else the process default, which the latest
// configured ThreadManager sets; else $TL_STATE_DIR; else ~/.taskloom/state.
//
// Tenants: every stored item carries a tenant tag. An empty tag marks a
// global item, which every tenant reads; a tenant never reads another
// tenant's items.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vt/json.hpp"

namespace vt::taskloom::store {

// The user id under which system-wide memories and facts are stored. A fact
// or memory with no user tag counts as the system user's.
inline constexpr std::string_view kSystemUserId = "__system__";

// "~" and "~/..." become the home directory ($HOME); anything else is kept.
std::filesystem::path expand_user(std::string_view path);

// The state directory for a store: `given` when non-empty, else the process
// default (see above). Nothing is created.
std::filesystem::path resolve_state_dir(const std::optional<std::string>& given);

// Sets the process default; an empty value clears it.
void set_default_state_dir(const std::optional<std::string>& dir);
std::optional<std::filesystem::path> configured_state_dir();

// A name usable as one directory component: non-empty, not "." or "..", no
// "/" "\" or NUL. vt::ValueError naming `what` otherwise.
void check_directory_name(std::string_view name, std::string_view what);

// The tenant tag of a stored item: "" for None, missing or empty; a text as
// it is; any other value in its JSON text form (42 -> "42").
std::string tenant_tag(const vt::json::Value& value);
// The tag under "org_id" of a metadata map ("" when the map has none).
std::string metadata_tenant(const vt::json::Value& metadata);

// A requested tenant as stored: nullopt and "" are the global tenant "".
inline std::string tenant_key(const std::optional<std::string>& org_id) { return org_id.value_or(""); }

}  // namespace vt::taskloom::store
