/*
 * Describes the shapes of connection records as schemas built from field lists, checks a draft's
 * name and sharing scope before a save, and formats the current UTC time as text. Small helpers
 * build the recurring fields, and the draft and saved-connection schemas both start from the same
 * shared head so that those fields stay in step. Each schema lives in a function-local static: the
 * first call builds it, and later calls return a reference to the same object. The two large
 * schemas call the contact, SLA and maintenance-window functions while being built, so those
 * nested schemas come into being on demand and need no set-up order.
 */
#include "core/integrations/connection_models.hpp"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "vt/errors.hpp"
#include "vt/pytext.hpp"

namespace vt::connections {

using vt::model::Field;
using vt::model::Kind;
using vt::model::Schema;

namespace {

// Copies the text of each entry in the enum's table, in table order, so a new table entry becomes
// an allowed choice without an edit here.
template <class E>
std::vector<std::string> values_of_table() {
  std::vector<std::string> out;
  for (const auto& e : vt::table_of<E>().entries) out.emplace_back(e.text);
  return out;
}

Field opt_text(const char* name) { return Field::text(name, nullptr).optional(); }
Field req_text(const char* name) { return Field::text(name, nullptr).no_default(); }

// The fields a draft and a saved connection share, less the identity,
// reference, verdict and time fields.
std::vector<Field> common_head() {
  return {
      req_text("name"),
      Field::choice("system_type", values_of_table<SystemType>(), nullptr).no_default(),
      opt_text("description"),
      opt_text("base_url"),
      opt_text("resource_path"),
      opt_text("default_index"),
      opt_text("default_database"),
      opt_text("default_schema"),
      opt_text("openapi_spec_url"),
  };
}

// Carries "none" as its default; the draft uses the field as it is, while the saved connection
// chains no_default() onto it.
Field auth_field() { return Field::choice("auth_type", values_of_table<AuthType>(), "none"); }

}  // namespace

const Schema& admin_contact_schema() {
  static const Schema schema{"ConnectionAdminContact", {
      req_text("name"), opt_text("email"), opt_text("role"), opt_text("phone")}};
  return schema;
}

const Schema& sla_schema() {
  static const Schema schema{"ConnectionSla", {
      opt_text("tier"), Field::integer("response_minutes", nullptr).optional().min(0),
      Field::number("availability_target", nullptr).optional(), opt_text("notes")}};
  return schema;
}

const Schema& maintenance_window_schema() {
  static const Schema schema{"ConnectionMaintenanceWindow", {
      opt_text("day_of_week"), opt_text("start_time"), opt_text("end_time"), Field::text("timezone", "UTC"),
      opt_text("description")}};
  return schema;
}

// Many fields repeat those of the draft but are marked no_default() here, so a change to a shared
// field outside the common head has to be made in both lists.
const Schema& connection_schema() {
  static const Schema schema = [] {
    std::vector<Field> f;
    f.push_back(req_text("connection_id"));
    // The temporary vector lives until the loop ends, so its elements can be moved out instead of
    // copied.
    for (auto& x : common_head()) f.push_back(std::move(x));
    f.push_back(auth_field().no_default());
    // The saved record has a reference here, where the draft has the username, password, token and
    // API key fields themselves.
    f.push_back(opt_text("credential_ref"));
    f.push_back(Field::dict("default_headers").no_default());
    f.push_back(Field::dict("default_query_params").no_default());
    f.push_back(Field::text("owner_user_id", nullptr).optional().no_default());
    f.push_back(Field::text("org_id", nullptr).optional().no_default());
    f.push_back(Field::text("sharing_scope", "private").no_default());
    f.push_back(Field::text("environment", nullptr).optional().no_default());
    f.push_back(Field::list("tags", Kind::Str).no_default());
    for (const char* n : {"last_test_status", "last_test_message", "last_test_at", "last_verify_status",
                          "last_verify_message", "last_verify_at"})
      f.push_back(opt_text(n));
    f.push_back(req_text("created_at"));
    f.push_back(req_text("updated_at"));
    f.push_back(Field::records("admin_contacts", admin_contact_schema()));
    f.push_back(opt_text("internal_owner"));
    f.push_back(Field::optional_nested("sla", sla_schema()));
    f.push_back(Field::records("maintenance_windows", maintenance_window_schema()));
    f.push_back(opt_text("escalation_notes"));
    f.push_back(Field::boolean("canary_enabled", false));
    return Schema{"SavedConnection", std::move(f)};
  }();
  return schema;
}

const Schema& draft_schema() {
  static const Schema schema = [] {
    std::vector<Field> f = common_head();
    f.push_back(auth_field());
    f.push_back(Field::dict("default_headers"));
    f.push_back(Field::dict("default_query_params"));
    f.push_back(opt_text("owner_user_id"));
    f.push_back(opt_text("org_id"));
    f.push_back(Field::text("sharing_scope", "private").optional());
    f.push_back(opt_text("environment"));
    f.push_back(Field::list("tags", Kind::Str).optional());
    f.push_back(Field::records("admin_contacts", admin_contact_schema()));
    f.push_back(opt_text("internal_owner"));
    f.push_back(Field::optional_nested("sla", sla_schema()));
    f.push_back(Field::records("maintenance_windows", maintenance_window_schema()));
    f.push_back(opt_text("escalation_notes"));
    f.push_back(Field::boolean("canary_enabled", false));
    f.push_back(opt_text("username"));
    // The three secret values are marked hidden; username and api_key_name are not.
    f.push_back(Field::text("password", nullptr).optional().hidden());
    f.push_back(Field::text("token", nullptr).optional().hidden());
    f.push_back(Field::text("api_key", nullptr).optional().hidden());
    f.push_back(opt_text("api_key_name"));
    return Schema{"SavedConnectionDraft", std::move(f)};
  }();
  return schema;
}

const Schema& recipe_schema() {
  static const Schema schema{"SavedConnectionRecipe", {
      req_text("recipe_id"), req_text("connection_id"), req_text("title"), req_text("question"),
      opt_text("description"), opt_text("owner_user_id"), opt_text("org_id"),
      Field::text("sharing_scope", "private"), req_text("created_at"), req_text("updated_at")}};
  return schema;
}

// Throws ValueError at the first failed check and returns normally otherwise. The draft is only
// read, so trimming affects the comparison and not the stored text; the second argument is
// ignored.
void validate_for_save(const vt::json::Value& draft, const vt::json::Value*) {
  // The contains() test guards the lookup, and a missing name becomes a default value that fails
  // the string test below. A name of only blanks, such as "   ", is empty once stripped and is
  // rejected too.
  const auto& name = draft.contains("name") ? draft["name"] : vt::json::Value();
  if (!name.is_string() || vt::text::strip(name.get_ref<const std::string&>()).empty())
    throw vt::ValueError("Connection name is required.");
  // A scope that is absent, not a string or blank passes this check; " private " passes as well,
  // because the stripped copy is compared.
  if (draft.contains("sharing_scope") && draft["sharing_scope"].is_string()) {
    const std::string scope = vt::text::strip(draft["sharing_scope"].get_ref<const std::string&>());
    if (!scope.empty() && scope != "private" && scope != "org_shared")
      throw vt::ValueError("Sharing scope must be 'private' or 'org_shared'.");
  }
}

std::string utc_now_iso() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  char buf[48];
  // Years count from 1900 and months from 0 in tm, hence the offsets. Nanoseconds are cut, not
  // rounded, to microseconds and zero-padded: 5000999 ns gives 5000, printed as ".005000". The
  // fixed width makes text order match time order for four-digit years.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000);
  return buf;
}

}  // namespace vt::connections
