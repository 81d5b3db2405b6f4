/*
 * Decides whether a requested provider name means Azure, and turns any other name into a
 * ProviderFallbackViolation that quotes it.
 */
#include "core/ai/azure_settings.hpp"

#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::ai {

// These out-of-line destructors keep each error's vtable and type information in this library.
AzureProviderError::~AzureProviderError() = default;
ProviderFallbackViolation::~ProviderFallbackViolation() = default;

bool is_azure_provider(std::string_view requested) {
  // Normalised before comparing: " Azure_OpenAI " becomes "azure_openai" and matches, while a
  // blank request matches nothing and is refused.
  std::string key = vt::text::lower(vt::text::strip(requested));
  return key == "azure" || key == "azure_openai" || key == "azure-openai";
}

void assert_provider_allowed(std::string_view requested) {
  if (is_azure_provider(requested)) return;
  throw ProviderFallbackViolation("provider " + vt::py::repr_str(requested) +
                                  " requested, but Azure OpenAI is the selected provider and no fallback to another "
                                  "provider is authorized (fail closed)");
}

}  // namespace vt::ai
