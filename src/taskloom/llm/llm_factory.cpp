/*
 * Turns provider settings into a chat model. Local providers are answered at once, without reading
 * the environment. For the others the provider key is normalised first, because the later branches
 * compare it; gaps are then filled, and what is still missing raises ConfigurationError before a
 * client is built.
 */
#include "taskloom/llm/llm_factory.hpp"

#include "taskloom/llm/local_chat_model.hpp"
#include "taskloom/utils/exceptions.hpp"
#include "vt/env.hpp"
#include "vt/pytext.hpp"

namespace vt::taskloom {

namespace {

// A value already set wins; an unset variable leaves the field empty for later defaults or checks.
void fill(std::string& field, const char* variable) {
  if (!field.empty()) return;
  if (auto value = vt::env::get(variable)) field = *value;
}

}  // namespace

std::string canonical_provider(const std::string& provider) {
  std::string p = vt::text::lower(vt::text::strip(provider));
  return p.empty() ? "local" : p;
}

bool is_local_provider(const std::string& provider) {
  std::string p = canonical_provider(provider);
  return p == "local" || p == "embedded";
}

OpenAISettings complete_settings(OpenAISettings s) {
  s.provider = canonical_provider(s.provider);
  if (s.azure()) {
    fill(s.api_key, "AZURE_OPENAI_API_KEY");
    fill(s.base_url, "AZURE_OPENAI_ENDPOINT");
    fill(s.deployment, "AZURE_OPENAI_DEPLOYMENT");
    // Runs after the environment lookup, so the model name is the last resort.
    if (s.deployment.empty()) s.deployment = s.model_name;
    std::string version;
    fill(version, "AZURE_OPENAI_API_VERSION");
    // api_version starts out non-empty, so fill() can't tell whether it was configured; a value
    // equal to the default counts as unset and yields to the environment.
    if (!version.empty() && s.api_version == OpenAISettings{}.api_version) s.api_version = version;
    if (s.api_version.empty()) s.api_version = OpenAISettings{}.api_version;
  } else {
    fill(s.api_key, "OPENAI_API_KEY");
    // Other providers keep an empty base_url, which create_chat_model rejects.
    if (s.provider == "openai") {
      fill(s.base_url, "OPENAI_BASE_URL");
      if (s.base_url.empty()) s.base_url = "https://api.openai.com/v1";
    }
  }
  return s;
}

std::shared_ptr<ChatModel> create_chat_model(const OpenAISettings& raw) {
  if (is_local_provider(raw.provider)) {
    LocalChatModelOptions options;
    if (!raw.model_name.empty()) options.model_name = raw.model_name;
    return std::make_shared<LocalChatModel>(options);
  }
  OpenAISettings s = complete_settings(raw);
  if (s.base_url.empty())
    throw ConfigurationError("No base URL configured for chat provider '" + s.provider +
                             "' (set llm.base_url" + (s.azure() ? " or AZURE_OPENAI_ENDPOINT)" : ")"));
  if (s.azure() && s.deployment.empty())
    throw ConfigurationError("No Azure OpenAI deployment configured (set llm.deployment or AZURE_OPENAI_DEPLOYMENT)");
  if (!s.azure() && s.model_name.empty())
    throw ConfigurationError("No model name configured for chat provider '" + s.provider + "'");
  return std::make_shared<OpenAICompatibleChatModel>(std::move(s));
}

}  // namespace vt::taskloom
