/*
 * Turns the facts of one host call into a JSON event and gives it a fresh random id and the
 * current UTC time as it is built, so equal facts still make distinct events.
 */
#include "core/ai/host_lifecycle.hpp"

#include "vt/clock.hpp"
#include "vt/digest.hpp"

namespace vt::ai {

std::string new_uuid4() {
  std::string b = vt::digest::random_bytes(16);
  // The high nibble of byte 6 becomes the version, so 0xAB turns into 0x4B; byte 8 keeps its low
  // six bits under the variant bits 10, so 0xFF turns into 0xBF.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  const std::string hex =
      vt::digest::to_hex(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(b.data()), b.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

vt::json::Value lifecycle_event(const LifecycleFacts& f) {
  auto opt = [](const std::optional<std::string>& v) { return v ? vt::json::Value(*v) : vt::json::Value(nullptr); };
  vt::json::Value e = vt::json::Value::object();
  e["contract_version"] = "1.0";
  e["event_id"] = new_uuid4();
  e["run_id"] = f.run_id;
  e["parent_run_id"] = opt(f.parent_run_id);
  e["thread_id"] = opt(f.thread_id);
  e["path"] = f.path;
  e["state"] = f.state;
  e["summary"] = f.path + " " + f.state;
  e["observed_at"] = vt::clock::now_isoformat_utc();
  e["outcome_verified"] = f.outcome_verified;
  e["reason_code"] = opt(f.reason_code);
  return e;
}

}  // namespace vt::ai
