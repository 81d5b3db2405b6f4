// The saved-connection records (connections, drafts, question recipes and
// their contact, SLA and maintenance parts) as validated-model schemas, the
// system and auth vocabularies, and the save rules of a draft. The Python
// classes are made from these schemas by core.integrations.zell_connection_models.
#pragma once

#include <optional>
#include <string>

#include "vt/enum_table.hpp"
#include "vt/json.hpp"
#include "vt/model.hpp"

namespace vt::connections {

enum class SystemType { ElasticRest, ElasticEsql, Opensearch, Sqlite, GenericRest, Postgres, GitlabApi, Salesforce, Powerbi, Gravik, Unanet };
inline constexpr vt::EnumEntry<SystemType> kSystemTypeEntries[] = {
    {SystemType::ElasticRest, "ELASTIC_REST", "elastic_rest"},
    {SystemType::ElasticEsql, "ELASTIC_ESQL", "elastic_esql"},
    {SystemType::Opensearch, "OPENSEARCH", "opensearch"},
    {SystemType::Sqlite, "SQLITE", "sqlite"},
    {SystemType::GenericRest, "GENERIC_REST", "generic_rest"},
    {SystemType::Postgres, "POSTGRES", "postgres"},
    {SystemType::GitlabApi, "GITLAB_API", "gitlab_api"},
    {SystemType::Salesforce, "SALESFORCE", "salesforce"},
    {SystemType::Powerbi, "POWERBI", "powerbi"},
    {SystemType::Gravik, "GRAVIK", "gravik"},
    {SystemType::Unanet, "UNANET", "unanet"}};
inline constexpr vt::EnumTable<SystemType> kSystemTypeTable{"ConnectionSystemType", kSystemTypeEntries};
constexpr const vt::EnumTable<SystemType>& enum_table(SystemType) { return kSystemTypeTable; }

enum class AuthType { None, Basic, BearerToken, ApiKeyHeader, ApiKeyQuery, CustomHeaders };
inline constexpr vt::EnumEntry<AuthType> kAuthTypeEntries[] = {
    {AuthType::None, "NONE", "none"},
    {AuthType::Basic, "BASIC", "basic"},
    {AuthType::BearerToken, "BEARER_TOKEN", "bearer_token"},
    {AuthType::ApiKeyHeader, "API_KEY_HEADER", "api_key_header"},
    {AuthType::ApiKeyQuery, "API_KEY_QUERY", "api_key_query"},
    {AuthType::CustomHeaders, "CUSTOM_HEADERS", "custom_headers"}};
inline constexpr vt::EnumTable<AuthType> kAuthTypeTable{"ConnectionAuthType", kAuthTypeEntries};
constexpr const vt::EnumTable<AuthType>& enum_table(AuthType) { return kAuthTypeTable; }

const vt::model::Schema& admin_contact_schema();
const vt::model::Schema& sla_schema();
const vt::model::Schema& maintenance_window_schema();
const vt::model::Schema& connection_schema();
const vt::model::Schema& draft_schema();
const vt::model::Schema& recipe_schema();

// Refuses a draft that could not be used once saved (vt::ValueError): a
// blank name, or a sharing scope other than private or org-shared.
// `existing` is the connection being updated, if any.
void validate_for_save(const vt::json::Value& draft, const vt::json::Value* existing = nullptr);

// The current UTC time, fixed width: "2026-12-17T18:19:32.000123+00:00".
std::string utc_now_iso();

}  // namespace vt::connections
