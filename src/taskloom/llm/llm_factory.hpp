// Builds the chat model a configuration names.
//
// Providers: "local" (also "" and "embedded") is the in-process
// LocalChatModel; "openai" is OpenAI's API (base URL defaults to
// https://api.openai.com/v1); "azure_openai" (or "azure") is Azure OpenAI;
// any other provider key is taken as an OpenAI-compatible server and needs a
// base URL. Settings the configuration leaves empty come from the
// environment: OPENAI_API_KEY / OPENAI_BASE_URL, and for Azure
// AZURE_OPENAI_API_KEY, AZURE_OPENAI_ENDPOINT, AZURE_OPENAI_DEPLOYMENT and
// AZURE_OPENAI_API_VERSION. An Azure deployment defaults to the model name.
#pragma once

#include <memory>
#include <string>

#include "taskloom/llm/chat_model.hpp"
#include "taskloom/llm/openai_chat_model.hpp"

namespace vt::taskloom {

// The provider key in its canonical form (lower case, trimmed; "" -> "local").
std::string canonical_provider(const std::string& provider);
bool is_local_provider(const std::string& provider);

// Fills what the settings leave empty from the environment and defaults.
OpenAISettings complete_settings(OpenAISettings settings);

// The model for these settings. ConfigurationError when a remote provider
// cannot be addressed (no base URL, Azure without a deployment).
std::shared_ptr<ChatModel> create_chat_model(const OpenAISettings& settings);

}  // namespace vt::taskloom
