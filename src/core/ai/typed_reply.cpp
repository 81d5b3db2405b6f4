/*
 * Builds the wording used around unusable typed replies. Two texts go back to the model as the
 * next user turn to prompt another attempt; the other two become the messages of the errors raised
 * when a reply stays empty or has the wrong type.
 */
#include "core/ai/typed_reply.hpp"

namespace vt::ai::typed {

std::string validation_feedback(std::string_view error_text) {
  std::string out = "Your previous reply did not match the required schema:\n";
  out.append(error_text);
  out.append("\nReturn the complete object with every required field present.");
  return out;
}

std::string empty_feedback() { return "Your previous reply was empty. Return the complete object."; }

std::string empty_reply_error(std::string_view schema_name) {
  return "no structured output for " + std::string(schema_name) + ": the provider returned nothing";
}

std::string wrong_type_error(std::string_view schema_name, std::string_view type_name) {
  return "structured output for " + std::string(schema_name) + " came back as " + std::string(type_name);
}

}  // namespace vt::ai::typed
