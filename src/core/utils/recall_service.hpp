// The platform's entry to the agent framework's memory compaction: one
// framework memory manager per call, for one user, tenant and scope; any
// ordinary failure comes back as one fixed reply, never as an exception.
// The framework objects are the host's, so the work itself is done in the
// binding; this header holds the texts it must write exactly.
#pragma once

#include <string_view>

#include "vt/json.hpp"

namespace vt::recall_service {

inline constexpr std::string_view kLoggerName = "core.utils.recall_service";
inline constexpr std::string_view kTriggering = "Triggering memory compaction for user=%s org=%s scope=%s";
inline constexpr std::string_view kCompleted = "Memory compaction completed for user=%s org=%s scope=%s: %s";
inline constexpr std::string_view kFailed = "Memory compaction failed for user=%s org=%s scope=%s";
inline constexpr std::string_view kDefaultScope = "user";

// {"error": "Compaction failed", "success": false}, in that order. The
// failure's own text never goes into it.
vt::json::Value failure_reply();

}  // namespace vt::recall_service
