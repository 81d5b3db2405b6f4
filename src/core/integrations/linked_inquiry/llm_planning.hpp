// The model-written plan: the prompt, the JSON object inside a reply and the
// plan made from it. The model call itself is the caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/integrations/linked_inquiry/planning.hpp"
#include "vt/json.hpp"

namespace vt::linked {

// JSON text with two-space indentation, sorted keys and ASCII escapes.
std::string json_dumps(const vt::json::Value& v);

// `facts` holds the eight connection settings the model may see.
std::string llm_prompt(const vt::json::Value& facts, std::string_view question);

// The JSON object in a model reply; vt::ValueError when there is none.
vt::json::Value extract_json_object(std::string_view text);

// The plan of a reply object, or nullopt for a mode outside the four or SQL
// the guard refuses. A value that cannot serve raises vt::ValueError.
std::optional<Plan> plan_from_reply(const vt::json::Value& reply);

}  // namespace vt::linked
