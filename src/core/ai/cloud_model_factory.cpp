/*
 * Gives the not-configured error's virtual destructor its home in the library.
 */
#include "core/ai/cloud_model_factory.hpp"

namespace vt::ai {

AzureProviderNotConfiguredError::~AzureProviderNotConfiguredError() = default;

}  // namespace vt::ai
