// The Azure OpenAI client factory's refusals. The factory itself works on the
// host's configuration objects and lives in its binding; it never returns a
// client of another provider in place of the approved Azure deployment.
#pragma once

#include <string_view>

#include "core/ai/azure_settings.hpp"

namespace vt::ai {

inline constexpr std::string_view kAzureNotConfigured =
    "Azure is the selected provider but [azure_openai] is not configured; refusing to fall back to another provider "
    "(fail closed)";
inline constexpr std::string_view kAzureNotValid = "azure_openai is present but is not a valid AzureVendorProfiles";
inline constexpr std::string_view kAzureNoEmbeddingDeployment =
    "Azure embeddings requested but embedding_deployment is not configured";

// Azure is selected but no complete, approved Azure configuration is present.
class VT_API AzureProviderNotConfiguredError : public AzureProviderError {
 public:
  using AzureProviderError::AzureProviderError;
  ~AzureProviderNotConfiguredError() override;
};

}  // namespace vt::ai
