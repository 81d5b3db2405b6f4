/*
 * Makes the UTC time stamps and the parameterised INSERT for queued index writes; the current time
 * and the retry time share one microsecond formatter, so both texts have the same shape.
 */
#include "core/integrations/index_sync_hook.hpp"

#include <algorithm>
#include <chrono>

#include "vt/clock.hpp"

namespace vt::bidx {
namespace {

std::int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string iso_of_micros(std::int64_t us) {
  // Whole seconds and microseconds apart, so no float rounding moves a digit.
  const std::int64_t secs = us / 1000000, frac = us % 1000000;
  std::string out = vt::clock::isoformat_utc(static_cast<double>(secs));
  if (frac != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
    // The last six characters are the offset "+00:00", so the fraction goes in before them: 5
    // microseconds put ".000005" after the seconds.
    out.insert(out.size() - 6, buf);
  }
  return out;
}

}  // namespace

std::string now_iso() { return iso_of_micros(now_micros()); }

std::string next_retry(std::int64_t attempt) {
  // The clamp keeps the index inside the five delays: attempt 1 waits 120 s, attempt 9 uses index
  // 4 and waits 7200 s.
  const std::int64_t pos = std::clamp<std::int64_t>(attempt, 0, 4);
  return iso_of_micros(now_micros() + kRetryDelays[pos] * 1000000);
}

std::string enqueue_statement(const std::string& marker) {
  std::string sql =
      "INSERT INTO es_sync_queue (id, entity_type, entity_id, operation, payload, attempts, next_retry_at, dead, "
      "created_at, updated_at) VALUES (";
  for (int i = 0; i < 10; ++i) {
    if (i) sql += ',';
    sql += marker;
  }
  sql += ')';
  return sql;
}

}  // namespace vt::bidx
