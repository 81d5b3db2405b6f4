// Structured-output calls: the texts and the retry schedule of asking a chat
// model again when its typed reply fails validation or comes back empty.
#pragma once

#include <string>
#include <string_view>

namespace vt::ai::typed {

inline constexpr const char* kPreferredMethod = "function_calling";
inline constexpr long long kDefaultRetries = 2;

// The user turn fed back after a reply that failed validation.
std::string validation_feedback(std::string_view error_text);
// The user turn fed back after an empty (None) reply.
std::string empty_feedback();
// The error of a last attempt that returned nothing.
std::string empty_reply_error(std::string_view schema_name);
// coerce()'s refusal of a reply that is neither a map nor a schema instance.
std::string wrong_type_error(std::string_view schema_name, std::string_view type_name);

}  // namespace vt::ai::typed
