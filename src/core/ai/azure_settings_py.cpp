// core.ai.azure_settings: the Azure OpenAI settings module as the client
// factory sees it: the settings record and its authentication modes (from
// the platform configuration), the provider errors and the provider rule.
#include <pybind11/pybind11.h>

#include <string>

#include "bind/exceptions.hpp"
#include "bind/module.hpp"
#include "core/ai/azure_settings.hpp"

namespace py = pybind11;
namespace ai = vt::ai;

PYBIND11_MODULE(azure_settings, m) {
  vt::bind::install_common(m);
  m.doc() = "Azure OpenAI settings: the approved deployment's record, its authentication modes and the no-fallback rule.";
  // The same class objects are re-exported, not copies, so the client factory's isinstance test
  // against this module's AzureVendorProfiles accepts a record made through core.config.
  py::module_ config = py::module_::import("core.config");
  m.attr("AzureVendorProfiles") = config.attr("AzureVendorProfiles");
  m.attr("AzureAuthMode") = config.attr("AzureAuthMode");

  // Static, because C++ errors are still translated long after this init function has returned.
  static vt::bind::NamedException base(m, "AzureProviderError", PyExc_RuntimeError,
                                       "Azure OpenAI cannot serve as the approved provider.");
  base.translate<ai::AzureProviderError>();
  // Takes the base's Python type as its parent, so the base has to be created first, and Python
  // code that catches AzureProviderError catches the violation too.
  static vt::bind::NamedException violation(m, "ProviderFallbackViolation", base.type(),
                                            "Another provider was requested where Azure OpenAI must serve.");
  violation.translate<ai::ProviderFallbackViolation>();

  m.def(
      "assert_provider_allowed",
      [](py::handle, py::handle requested_provider) {
        // A request that is not a str counts as a wrong provider and not as a type error: None
        // raises the violation with "provider None requested" in its text. A str goes on to the
        // library's own check.
        if (!PyUnicode_Check(requested_provider.ptr()))
          throw ai::ProviderFallbackViolation("provider " + py::repr(requested_provider).cast<std::string>() +
                                              " requested, but Azure OpenAI is the selected provider and no fallback "
                                              "to another provider is authorized (fail closed)");
        ai::assert_provider_allowed(requested_provider.cast<std::string>());
      },
      py::arg("settings"), py::arg("requested_provider"),
      "Returns when the request names Azure; raises ProviderFallbackViolation for any other provider.");
}
