// The learning approval queue's fixed texts and identifiers. The queue
// itself keeps the host's own candidate records (shared, never copied) and
// lives in the binding.
#pragma once

#include <string>
#include <string_view>

namespace vt::memory::learning {

inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kApproved = "approved";
inline constexpr std::string_view kRejected = "rejected";

// A random version-4 UUID as 32 lower-case hex digits.
std::string new_candidate_id();

// The current UTC instant as "YYYY-MM-DDTHH:MM:SS.ffffff+00:00"; the
// fraction is left out when the microseconds are zero.
std::string now_iso();

// "candidate <id> contradicts existing value for <scope>/<key>; approve with
// override=True to replace".
std::string contradiction_message(std::string_view candidate_id, std::string_view scope, std::string_view key);

}  // namespace vt::memory::learning
