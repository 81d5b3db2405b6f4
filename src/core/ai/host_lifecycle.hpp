// Host lifecycle events: the closed, content-free record of one host call
// (attempted, then succeeded, failed or cancelled) that the assistant hands
// to its observers. Eleven keys in a fixed order; no arguments, results,
// stream items or error messages ever go in.
#pragma once

#include <optional>
#include <string>

#include "vt/json.hpp"

namespace vt::ai {

struct LifecycleFacts {
  std::string path;
  std::string run_id;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> thread_id;  // nullopt for no thread
  std::string state;
  bool outcome_verified = false;
  std::optional<std::string> reason_code;
};

// A new random UUID (version 4), 36 lower-case characters.
std::string new_uuid4();

// The event map; event_id and observed_at are drawn now.
vt::json::Value lifecycle_event(const LifecycleFacts& facts);

}  // namespace vt::ai
