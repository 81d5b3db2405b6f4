// Deployment profiles of prompt privacy and what each allows: whether data
// may go to model providers outside the deployment, whether the decryption
// enclave is required, whether only local models may run.
#pragma once

#include <string>

#include "vt/enum_table.hpp"

namespace vt::privacy {

enum class DeploymentProfile { Cloud, Fedramp, AirGapped, Edge };

inline constexpr vt::EnumEntry<DeploymentProfile> kDeploymentProfileEntries[] = {
    {DeploymentProfile::Cloud, "CLOUD", "cloud"},
    {DeploymentProfile::Fedramp, "FEDRAMP", "fedramp"},
    {DeploymentProfile::AirGapped, "AIR_GAPPED", "air_gapped"},
    {DeploymentProfile::Edge, "EDGE", "edge"},
};
inline constexpr vt::EnumTable<DeploymentProfile> kDeploymentProfileTable{"DeploymentProfile",
                                                                           kDeploymentProfileEntries};
constexpr const vt::EnumTable<DeploymentProfile>& enum_table(DeploymentProfile) { return kDeploymentProfileTable; }

struct DeploymentSettings {
  DeploymentProfile profile;
  bool allow_external_providers;
  bool require_enclave;
  bool local_models_only;

  friend bool operator==(const DeploymentSettings&, const DeploymentSettings&) = default;
};

// The one fixed record of each profile.
const DeploymentSettings& settings_for(DeploymentProfile profile);

// Returns when the send is allowed; an external target under a profile that
// forbids external providers raises vt::RuntimeError "deployment profile
// '<value>' forbids external providers; data must not leave the boundary".
void validate_egress(DeploymentProfile profile, bool target_is_external);

}  // namespace vt::privacy
