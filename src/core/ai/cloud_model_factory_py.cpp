// core.ai.cloud_model_factory: the fail-closed construction seam for Azure
// OpenAI chat and embedding clients. It reads the host's configuration
// object as it is, checks the requested provider before anything is built,
// and hands the client type the named client arguments. It keeps no state
// and writes no log.
#include <pybind11/pybind11.h>

#include <string>

#include "bind/exceptions.hpp"
#include "bind/module.hpp"
#include "core/resources/binding_support.hpp"
#include "core/ai/cloud_model_factory.hpp"
#include "vt/env.hpp"

namespace py = pybind11;
namespace ai = vt::ai;

namespace {

using vt::resources::pyb::attr_or_none;
using vt::resources::pyb::truthy;

// Looked up at each use; after the first import Python answers from sys.modules, so no module
// object has to be kept in a static.
py::module_ settings_module() { return py::module_::import("core.ai.azure_settings"); }

py::object resolve_azure_config(py::handle config) {
  // A section that is None and one of the wrong type raise the same exception with different
  // texts.
  py::object azure = attr_or_none(config, "azure_openai");
  if (azure.is_none()) throw ai::AzureProviderNotConfiguredError(std::string(ai::kAzureNotConfigured));
  // Tests the class, not the fields, so a dict holding the right keys is refused as well.
  if (!py::isinstance(azure, settings_module().attr("AzureVendorProfiles")))
    throw ai::AzureProviderNotConfiguredError(std::string(ai::kAzureNotValid));
  return azure;
}

// Makes a credential for the configured mode, then ties it to the token scope. Any mode other than
// MANAGED_IDENTITY takes the client secret path; client_kwargs has already dealt with API_KEY
// before calling this.
py::object bearer_token_provider(py::handle azure) {
  py::module_ identity = py::module_::import("core.ai.azure_identity");
  py::object modes = settings_module().attr("AzureAuthMode");
  py::object credential;
  if (azure.attr("auth_mode").equal(modes.attr("MANAGED_IDENTITY"))) {
    credential = identity.attr("ManagedIdentityCredential")(py::arg("client_id") = azure.attr("client_id"),
                                                            py::arg("authority") = azure.attr("aad_authority_host"),
                                                            py::arg("timeout") = azure.attr("timeout_seconds"));
  } else {
    // Read at each construction; never kept here. Unset means empty: token
    // authentication never falls back to a key.
    py::str secret(vt::env::get("AZURE_CLIENT_SECRET").value_or(""));
    credential = identity.attr("ClientSecretCredential")(
        py::arg("tenant_id") = azure.attr("tenant_id"), py::arg("client_id") = azure.attr("client_id"),
        py::arg("client_secret") = secret, py::arg("authority") = azure.attr("aad_authority_host"),
        py::arg("timeout") = azure.attr("timeout_seconds"));
  }
  // The result goes to the client as its token provider, so here the credential is set up but no
  // token is asked for directly.
  return identity.attr("get_bearer_token_provider")(credential, azure.attr("token_scope"));
}

// The keys must match the parameter names that the clients in core.ai.azure_openai parse, and a
// caller's own client_cls receives the same ones. Exactly one of api_key and
// azure_ad_token_provider is set.
py::dict client_kwargs(py::handle azure, py::handle deployment) {
  py::dict kw;
  kw["azure_endpoint"] = azure.attr("endpoint");
  kw["azure_deployment"] = deployment;
  kw["api_version"] = azure.attr("api_version");
  kw["timeout"] = azure.attr("timeout_seconds");
  kw["max_retries"] = azure.attr("max_retries");
  // In key mode no credential is built and the identity module is not imported from here.
  if (azure.attr("auth_mode").equal(settings_module().attr("AzureAuthMode").attr("API_KEY")))
    kw["api_key"] = azure.attr("api_key");
  else
    kw["azure_ad_token_provider"] = bearer_token_provider(azure);
  return kw;
}

// Shared by both public builders. The checks run in a fixed order, configuration, provider, then
// deployment, so with several things wrong the first of these is the one reported, and no
// credential exists until all have passed.
py::object build(py::handle config, py::handle requested_provider, py::object client_cls, bool embeddings) {
  py::object azure = resolve_azure_config(config);
  // Called through Python, so a violation arrives as a Python exception and passes to the caller
  // unchanged.
  settings_module().attr("assert_provider_allowed")(azure, requested_provider);
  py::object deployment;
  if (embeddings) {
    // An embedding deployment is optional in the settings, so None or an empty name is refused
    // here with its own message. The chat deployment is read directly, and a missing attribute
    // raises AttributeError.
    deployment = attr_or_none(azure, "embedding_deployment");
    if (!truthy(deployment)) throw ai::AzureProviderNotConfiguredError(std::string(ai::kAzureNoEmbeddingDeployment));
  } else {
    deployment = azure.attr("chat_deployment");
  }
  // The default client module is imported only when the caller gave no class of its own.
  if (client_cls.is_none())
    client_cls = py::module_::import("core.ai.azure_openai").attr(embeddings ? "AzureOpenAIEmbeddings" : "AzureChatOpenAI");
  // The arguments are built before the call, so a failure while making the credential means that
  // client_cls is never called.
  return client_cls(**client_kwargs(azure, deployment));
}

}  // namespace

PYBIND11_MODULE(cloud_model_factory, m) {
  vt::bind::install_common(m);
  m.doc() = "Fail-closed factory of Azure OpenAI chat and embedding clients: the approved deployment or an error, "
            "never another provider.";
  // Importing the settings module first supplies the parent type, so Python code catching
  // AzureProviderError also catches the not-configured error.
  py::object provider_error = settings_module().attr("AzureProviderError");

  static vt::bind::NamedException not_configured(
      m, "AzureProviderNotConfiguredError", provider_error,
      "Azure is the selected provider but no complete, approved Azure configuration is present.");
  not_configured.translate<ai::AzureProviderNotConfiguredError>();

  m.def("resolve_azure_config", &resolve_azure_config, py::arg("config"),
        "The approved Azure settings (config.azure_openai itself), or AzureProviderNotConfiguredError.");
  // The provider defaults to "azure", which passes through the same check as a name given by the
  // caller. Everything after config is keyword-only, so a client class cannot be taken for a
  // provider by position.
  m.def(
      "build_azure_chat",
      [](py::handle config, py::handle requested_provider, py::object client_cls) {
        return build(config, requested_provider, std::move(client_cls), false);
      },
      py::arg("config"), py::kw_only(), py::arg("requested_provider") = "azure", py::arg("client_cls") = py::none(),
      "A chat client of the approved Azure deployment, built by client_cls (default AzureChatOpenAI).");
  m.def(
      "build_azure_embeddings",
      [](py::handle config, py::handle requested_provider, py::object client_cls) {
        return build(config, requested_provider, std::move(client_cls), true);
      },
      py::arg("config"), py::kw_only(), py::arg("requested_provider") = "azure", py::arg("client_cls") = py::none(),
      "An embeddings client of the approved Azure deployment, built by client_cls (default AzureOpenAIEmbeddings).");
  m.def("_client_kwargs", &client_kwargs, py::arg("azure"), py::kw_only(), py::arg("deployment"));
  m.def("_bearer_token_provider", &bearer_token_provider, py::arg("azure"));
}
