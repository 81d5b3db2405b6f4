// Agent identity helpers that need no Python: per-agent thread ids, and the
// client context as C++ code (a built-in tool) sees it. The scopes
// themselves are Python context variables, owned by the binding.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "vt/json.hpp"

namespace vt::taskloom {

// The thread id an agent uses. With scope "per_agent" and a non-empty role,
// "<base>::<role>": the same for the same base and role, another for another
// role. Any other scope, or an empty role, gives the base unchanged.
std::string scoped_thread_id(std::string_view base_thread_id, std::string_view role,
                             std::string_view scope = "per_agent");

// Where current_client_context() reads from. The Python binding installs a
// source that reads the caller's client-context scope; without one, and on
// any failure of the source, the context is an empty object.
using ClientContextSource = std::function<vt::json::Value()>;
void set_client_context_source(ClientContextSource source);
vt::json::Value current_client_context();

}  // namespace vt::taskloom
