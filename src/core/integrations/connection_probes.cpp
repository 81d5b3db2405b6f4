/*
 * Tests database connections by opening one, running a trivial transaction and throwing the
 * driver's message if a step fails. The SQLite side first turns the saved path into a plain form,
 * then opens it. The PostgreSQL side builds an ordered option list from the DSN and the stored
 * credentials, then passes it to libpq. Handles and results sit in smart pointers, so they are
 * released on the throwing paths too.
 */
#include "core/integrations/connection_probes.hpp"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <memory>
#include <vector>

#include "vt/model.hpp"
#include "vt/pytext.hpp"

namespace vt::connections {

// Splits on "/" and rejoins the kept segments, so "/data//./x/" becomes "/data/x". A ".." segment
// is kept as it stands.
std::string sqlite_probe_path(const std::optional<std::string>& resource_path) {
  const std::string raw = vt::model::expand_user(resource_path.value_or(""));
  const bool absolute = !raw.empty() && raw.front() == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= raw.size()) {
    std::size_t j = raw.find('/', i);
    if (j == std::string::npos) j = raw.size();
    std::string seg = raw.substr(i, j - i);
    if (!seg.empty() && seg != ".") parts.push_back(seg);
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  if (out.empty()) out = ".";
  return out;
}

void sqlite_probe(const std::string& path) {
  sqlite3* db = nullptr;
  // A missing file is created, as the flags ask for read-write with create.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // SQLite can hand back a handle even when the open fails, so the guard takes it before rc is
  // checked.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(db, sqlite3_close_v2);
  if (rc != SQLITE_OK) throw SqliteProbeError(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  char* err = nullptr;
  rc = sqlite3_exec(db, "BEGIN; SELECT 1; COMMIT;", nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqliteProbeError(msg);
  }
}

namespace {

std::string trimmed_error(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// False also for a DSN libpq cannot parse; the connect call then reports the parse error.
bool dsn_has(const std::string& dsn, const char* key) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (err) PQfreemem(err);
  if (!opts) return false;
  bool has = false;
  for (PQconninfoOption* o = opts; o->keyword; ++o)
    if (std::string(o->keyword) == key && o->val && *o->val) has = true;
  PQconninfoFree(opts);
  return has;
}

std::string payload_text(const vt::json::Value& c, const char* key) {
  if (!c.is_object() || !c.contains(key) || !c[key].is_string()) return "";
  return c[key].get<std::string>();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> postgres_connect_options(const std::string& dsn,
                                                                          const vt::json::Value& credentials) {
  // "dbname" must stay first: libpq expands it in place and later entries override it, hence the
  // dsn_has checks below.
  std::vector<std::pair<std::string, std::string>> out{{"dbname", dsn}};
  const std::string password = payload_text(credentials, "password");
  const std::string user = payload_text(credentials, "username");
  if (!password.empty() && !dsn_has(dsn, "password")) out.emplace_back("password", password);
  if (!user.empty() && !dsn_has(dsn, "user")) out.emplace_back("user", user);
  return out;
}

void postgres_probe(const std::string& dsn, const vt::json::Value& credentials) {
  const auto options = postgres_connect_options(dsn, credentials);
  // These arrays only point into the strings of options, which must outlive the connect call. A
  // null entry ends each array.
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : options) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PQconnectdbParams(keys.data(), values.data(), 1), PQfinish);
  if (!conn) throw PostgresProbeError("out of memory");
  if (PQstatus(conn.get()) != CONNECTION_OK) throw PostgresProbeError(trimmed_error(PQerrorMessage(conn.get())));
  for (const char* sql : {"BEGIN", "SELECT 1", "COMMIT"}) {
    std::unique_ptr<PGresult, void (*)(PGresult*)> res(PQexec(conn.get(), sql), PQclear);
    // PQexec returns null when it could not produce a result, which counts as a fatal error here.
    const auto st = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
      throw PostgresProbeError(trimmed_error(PQerrorMessage(conn.get())));
  }
}

}  // namespace vt::connections
