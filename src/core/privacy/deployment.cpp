/*
 * Maps each deployment profile to one fixed row of permissions and refuses an external send that
 * the row forbids. The egress check takes its row from the same lookup, so an unknown profile
 * raises ValueError even when the target is internal.
 */
#include "core/privacy/deployment.hpp"

#include <array>

#include "vt/errors.hpp"

namespace vt::privacy {

const DeploymentSettings& settings_for(DeploymentProfile profile) {
  // Static storage keeps the returned reference valid after the call.
  static constexpr std::array<DeploymentSettings, 4> kSettings{{
      {DeploymentProfile::Cloud, true, false, false},
      {DeploymentProfile::Fedramp, true, true, false},
      {DeploymentProfile::AirGapped, false, true, true},
      {DeploymentProfile::Edge, false, false, true},
  }};
  for (const DeploymentSettings& s : kSettings)
    if (s.profile == profile) return s;
  throw vt::ValueError(std::to_string(static_cast<int>(profile)) + " is not a valid DeploymentProfile");
}

void validate_egress(DeploymentProfile profile, bool target_is_external) {
  const DeploymentSettings& settings = settings_for(profile);
  if (!target_is_external || settings.allow_external_providers) return;
  throw vt::RuntimeError("deployment profile '" + std::string(vt::to_text(settings.profile)) +
                         "' forbids external providers; data must not leave the boundary");
}

}  // namespace vt::privacy
