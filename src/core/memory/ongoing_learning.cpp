/*
 * Supplies ids, timestamps and the contradiction text through stateless helpers, with the id made
 * by erasing the four hyphens of a 36-character UUID so that 32 hex digits remain.
 */
#include "core/memory/ongoing_learning.hpp"

#include "vt/clock.hpp"
#include "vt/digest.hpp"

namespace vt::memory::learning {

std::string new_candidate_id() {
  std::string id = vt::digest::uuid4();
  std::erase(id, '-');
  return id;
}

std::string now_iso() { return vt::clock::now_isoformat_utc(); }

std::string contradiction_message(std::string_view candidate_id, std::string_view scope, std::string_view key) {
  std::string out = "candidate ";
  out.append(candidate_id).append(" contradicts existing value for ").append(scope).append("/").append(key);
  out.append("; approve with override=True to replace");
  return out;
}

}  // namespace vt::memory::learning
