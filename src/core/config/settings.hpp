// The platform configuration, VTConfig: the framework's section and the
// platform's own sections, each with its defaults, and the paths derived
// from the data directory. Loaded from corvel.toml (see toml.hpp for the
// file search); what the file leaves out takes the defaults below.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/config/toml.hpp"
#include "vt/enum_table.hpp"
#include "vt/json.hpp"
#include "vt/model.hpp"

namespace vt::config {

inline constexpr const char* kTomlFilename = kDefaultTomlFilename;

// How a client authenticates to Azure OpenAI.
enum class AzureAuthMode { ApiKey, ManagedIdentity, ClientSecret };
inline constexpr vt::EnumEntry<AzureAuthMode> kAzureAuthModeEntries[] = {
    {AzureAuthMode::ApiKey, "API_KEY", "api_key"},
    {AzureAuthMode::ManagedIdentity, "MANAGED_IDENTITY", "managed_identity"},
    {AzureAuthMode::ClientSecret, "CLIENT_SECRET", "client_secret"},
};
inline constexpr vt::EnumTable<AzureAuthMode> kAzureAuthModeTable{"AzureAuthMode", kAzureAuthModeEntries};
constexpr const vt::EnumTable<AzureAuthMode>& enum_table(AzureAuthMode) { return kAzureAuthModeTable; }

const vt::model::Schema& vt_config_schema();

// Its sections, for their own Python classes.
const vt::model::Schema& cag_schema();
const vt::model::Schema& features_schema();
const vt::model::Schema& rag_schema();
const vt::model::Schema& processing_schema();
const vt::model::Schema& spend_governor_schema();
const vt::model::Schema& prompt_privacy_schema();
const vt::model::Schema& deep_agent_schema();
const vt::model::Schema& swarm_schema();
const vt::model::Schema& azure_schema();
const vt::model::Schema& voice_schema();
const vt::model::Schema& voice_mimic_schema();
const vt::model::Schema& microsoft_schema();
const vt::model::Schema& presentation_schema();
const vt::model::Schema& verification_schema();
const vt::model::Schema& aws_schema();
const vt::model::Schema& delivery_schema();

// Paths below the configuration's data directory, by attribute name.
struct DerivedPath {
  std::string_view name;
  std::string_view relative;
};
std::span<const DerivedPath> derived_paths();
// data_dir joined with the relative path of `name`; vt::KeyError if unknown.
std::string derived_path(const std::string& data_dir, std::string_view name);

// Finds the configuration file (explicit path, working directory, user
// directories, legacy names, packaged default) and validates it. No file at
// all gives the defaults. ConfigurationError and ValidationError propagate.
struct Loaded {
  vt::json::Value values;             // a validated VTConfig
  std::optional<std::string> source;  // the file read, if any
};
Loaded load_vt_config(const ResolveOptions& search);

}  // namespace vt::config
