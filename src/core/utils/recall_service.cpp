/*
 * Builds the fixed reply for a failed compaction, adding error before success.
 */
#include "core/utils/recall_service.hpp"

namespace vt::recall_service {

vt::json::Value failure_reply() {
  vt::json::Value reply = vt::json::Value::object();
  reply["error"] = "Compaction failed";
  reply["success"] = false;
  return reply;
}

}  // namespace vt::recall_service
