/*
 * Defines the mail layer's records as schemas, each held in a function-local static: the first
 * call builds it and later calls return the same object, so the reference stays good while the
 * process runs. Fields with a null default are also marked optional, which keeps "not given" apart
 * from an empty string.
 */
#include "core/integrations/email/models.hpp"

namespace vt::email {

using vt::json::Value;
using vt::model::Field;
using vt::model::Kind;
using vt::model::Schema;

const Schema& envelope_schema() {
  static const Schema schema{"EmailEnvelope", {
      Field::list("to", Kind::Str),
      Field::list("cc", Kind::Str),
      Field::list("bcc", Kind::Str),
      Field::text("subject", ""),
      Field::text("text_body", nullptr).optional(),
      Field::text("html_body", nullptr).optional(),
      Field::text("reply_to", nullptr).optional(),
      Field::text("from_address", nullptr).optional(),
      // Maps with bytes or text content: kept as the host gave them.
      Field::any("attachments", Value::array()),
  }};
  return schema;
}

// The defaults describe a failure that is not transient, so success has to be set explicitly.
const Schema& send_result_schema() {
  static const Schema schema{"SendResult", {
      Field::boolean("success", false),
      Field::text("provider_message_id", ""),
      Field::text("error_message", ""),
      Field::boolean("is_transient", false),
  }};
  return schema;
}

const Schema& smtp_config_schema() {
  static const Schema schema{"SmtpConfig", {
      Field::text("host", ""),
      Field::integer("port", 587).min(0).max(65535),
      Field::boolean("use_tls", true),
      Field::boolean("use_ssl", false),
      Field::boolean("oauth2_enabled", false),
      Field::text("username", ""),
      Field::text("password", "").hidden(),
      Field::text("from_address", ""),
  }};
  return schema;
}

// An empty source passes as a default here and is reported later by the provider's
// validate_config(). The region is handed to the client only when it is not None.
const Schema& ses_config_schema() {
  static const Schema schema{"SesConfig", {
      Field::text("region_name", nullptr).optional(),
      Field::text("source", ""),
      Field::text("config_set", nullptr).optional(),
  }};
  return schema;
}

// Only the secret is hidden; the tenant and client ids stay readable in the repr.
const Schema& ms_graph_config_schema() {
  static const Schema schema{"MsGraphConfig", {
      Field::text("tenant_id", ""),
      Field::text("client_id", ""),
      Field::text("client_secret", "").hidden(),
      Field::text("sender_address", ""),
      Field::list("scopes", Kind::Str, Value::array({"https://graph.microsoft.com/.default"})),
  }};
  return schema;
}

}  // namespace vt::email
