// The index sync hook's own steps: the retry schedule, its time stamps and
// the retry-row statement. The handlers themselves work on the host's
// records and live in the binding.
#pragma once

#include <cstdint>
#include <string>

namespace vt::bidx {

inline constexpr int kMaxInlineAttempts = 1;
inline constexpr std::int64_t kRetryDelays[] = {30, 120, 480, 1800, 7200};

// The current UTC time as datetime.isoformat() writes it ("+00:00").
std::string now_iso();
// The time of the next retry after `attempt` failures (counts above 4 wait
// as long as 4; a negative count as 0).
std::string next_retry(std::int64_t attempt);
// The INSERT of one es_sync_queue row with `marker` for each of its ten values.
std::string enqueue_statement(const std::string& marker);

}  // namespace vt::bidx
