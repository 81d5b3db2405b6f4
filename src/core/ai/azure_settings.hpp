// The Azure OpenAI settings' provider rule: when Azure is the selected
// provider, only Azure may serve. No fallback to another provider is ever
// authorised, so a request for any other provider is a violation.
#pragma once

#include <string>
#include <string_view>

#include "vt/errors.hpp"

namespace vt::ai {

class VT_API AzureProviderError : public vt::RuntimeError {
 public:
  using vt::RuntimeError::RuntimeError;
  ~AzureProviderError() override;
};

// Another provider was requested where the approved Azure deployment must serve.
class VT_API ProviderFallbackViolation : public AzureProviderError {
 public:
  using AzureProviderError::AzureProviderError;
  ~ProviderFallbackViolation() override;
};

// "azure", "azure_openai" or "azure-openai", in any case, surrounding blanks ignored.
bool is_azure_provider(std::string_view requested);

// Returns when the request names Azure; ProviderFallbackViolation otherwise.
void assert_provider_allowed(std::string_view requested);

}  // namespace vt::ai
