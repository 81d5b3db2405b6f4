// core.privacy.deployment: deployment profiles and the egress guard.
#include <pybind11/pybind11.h>

#include "bind/enums.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/privacy/deployment.hpp"

// Stands ahead of the bindings because pybind11 must see a type's caster before code that converts
// the type is instantiated.
VT_STR_ENUM_CASTER(vt::privacy::DeploymentProfile, "core.privacy.deployment")

namespace py = pybind11;
using vt::privacy::DeploymentProfile;
using vt::privacy::DeploymentSettings;

PYBIND11_MODULE(deployment, m) {
  vt::bind::install_common(m);
  m.doc() = "Deployment profiles of prompt privacy and what each allows.";

  auto profiles = vt::bind::StrEnum<DeploymentProfile>::create(m, {.doc = "Where prompt privacy is deployed."});

  py::class_<DeploymentSettings> cls(m, "DeploymentSettings",
                                     "DeploymentSettings(profile, allow_external_providers, require_enclave, "
                                     "local_models_only)\n--\n\nWhat a deployment profile allows. Frozen.");
  // Nothing ties the flags to the profile here: a caller may build any combination, and such a
  // record does not enter the table below.
  cls.def(py::init([](DeploymentProfile profile, bool allow_external_providers, bool require_enclave,
                      bool local_models_only) {
            return DeploymentSettings{profile, allow_external_providers, require_enclave, local_models_only};
          }),
          py::arg("profile"), py::arg("allow_external_providers"), py::arg("require_enclave"),
          py::arg("local_models_only"));
  // The records must be frozen because settings_for hands the same object to all its callers.
  vt::bind::def_record(cls, {.frozen = true}, vt::bind::field("profile", &DeploymentSettings::profile),
                       vt::bind::field("allow_external_providers", &DeploymentSettings::allow_external_providers),
                       vt::bind::field("require_enclave", &DeploymentSettings::require_enclave),
                       vt::bind::field("local_models_only", &DeploymentSettings::local_models_only));

  // One shared record per profile, built now and handed out by settings_for.
  py::dict table;
  // py::cast copies the static C++ row into a Python object of its own, keyed by the Python enum
  // member.
  for (const auto& entry : vt::table_of<DeploymentProfile>().entries)
    table[profiles.to_py(entry.value)] = py::cast(vt::privacy::settings_for(entry.value));
  // The attribute and the settings_for lambda refer to the same dict, not to copies of it.
  m.attr("_SETTINGS") = table;

  // Converting from Python and back turns either accepted form into the member used as key:
  // "cloud" becomes Cloud, then the Python member, then its record.
  m.def(
      "settings_for",
      [profiles, table](py::handle profile) { return py::object(table[profiles.to_py(profiles.from_py(profile))]); },
      py::arg("profile"), "The settings record of a profile (a member or its value); the same record every time.");
  m.def(
      "validate_egress",
      [profiles](py::handle profile, bool target_is_external) {
        // The check reads the C++ table and not the Python dict, so it does not depend on what
        // _SETTINGS holds.
        vt::privacy::validate_egress(profiles.from_py(profile), target_is_external);
      },
      py::arg("profile"), py::arg("target_is_external"),
      "Raises RuntimeError when the profile forbids sending to an external target.");
}
