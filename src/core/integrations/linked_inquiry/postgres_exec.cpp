#include "core/integrations/linked_inquiry/postgres_exec.hpp"

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "vt/base64.hpp"

namespace vt::linked {

PostgresError::~PostgresError() = default;

namespace {

std::string trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

using Conn = std::unique_ptr<PGconn, void (*)(PGconn*)>;
using Res = std::unique_ptr<PGresult, void (*)(PGresult*)>;

Res exec(PGconn* c, const char* sql) {
  Res r(PQexec(c, sql), PQclear);
  const auto st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw PostgresError(trimmed(PQerrorMessage(c)));
  return r;
}

vt::json::Value value_of(PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return nullptr;
  const char* v = PQgetvalue(r, row, col);
  const std::string text(v, static_cast<std::size_t>(PQgetlength(r, row, col)));
  switch (PQftype(r, col)) {
    case 16: return text == "t";
    case 20: case 21: case 23: case 26:
      return std::strtoll(text.c_str(), nullptr, 10);
    case 700: case 701: case 1700: {
      if (text == "NaN" || text == "Infinity" || text == "-Infinity") return text;
      if (PQftype(r, col) == 1700 && text.find_first_of(".eE") == std::string::npos && text.size() < 19)
        return std::strtoll(text.c_str(), nullptr, 10);
      return std::strtod(text.c_str(), nullptr);
    }
    case 114: case 3802:
      try {
        return vt::json::loads(text);
      } catch (const std::exception&) {
        return text;
      }
    case 17: {
      std::size_t n = 0;
      unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &n);
      if (!raw) return text;
      std::string bytes(reinterpret_cast<char*>(raw), n);
      PQfreemem(raw);
      return vt::base64::encode(bytes);
    }
    case 1114: case 1184: {
      // "2024-01-02 03:04:05+00" as Python's isoformat writes it.
      std::string iso = text;
      if (auto sp = iso.find(' '); sp != std::string::npos) iso[sp] = 'T';
      auto tz = iso.find_last_of("+-");
      if (tz != std::string::npos && tz > 10 && iso.size() - tz == 3) iso += ":00";
      return iso;
    }
    default: return text;
  }
}

// libpq quotes the values of a DSN it cannot use ("invalid integer value
// "..." for connection option "port"", an sslmode, a user or a database):
// each quoted value of the DSN is masked. The server's address stays, since
// every refused connection names it.
std::string masked_connect_error(std::string msg, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    const std::string quoted = "\"" + v + "\"";
    for (auto pos = msg.find(quoted); pos != std::string::npos; pos = msg.find(quoted, pos + 5))
      msg.replace(pos, quoted.size(), "\"***\"");
  }
  return msg;
}

}  // namespace

vt::json::Value postgres_rows(const std::string& dsn, const std::string& sql, const std::vector<std::string>& params) {
  // A DSN the library cannot read is reported without quoting it: its
  // error text would show the fragment, which may be the password.
  // libpq reads texts up to a NUL: the statement or a value would run cut short.
  bool nul = sql.find('\0') != std::string::npos;
  for (const auto& v : params) nul = nul || v.find('\0') != std::string::npos;
  if (nul) throw PostgresError("A string literal cannot contain NUL (0x00) characters.");
  char* perr = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &perr);
  if (!opts) {
    PQfreemem(perr);
    throw PostgresError("invalid Postgres DSN (the connection string could not be parsed)");
  }
  std::vector<std::string> quoted_values;
  for (const PQconninfoOption* o = opts; o->keyword; ++o) {
    const std::string_view key(o->keyword);
    if (o->val && *o->val && key != "host" && key != "hostaddr") quoted_values.emplace_back(o->val);
  }
  PQconninfoFree(opts);
  const char* keys[] = {"dbname", nullptr};
  const char* values[] = {dsn.c_str(), nullptr};
  Conn c(PQconnectdbParams(keys, values, 1), PQfinish);
  if (!c) throw PostgresError("out of memory");
  if (PQstatus(c.get()) != CONNECTION_OK)
    throw PostgresError(masked_connect_error(trimmed(PQerrorMessage(c.get())), quoted_values));
  exec(c.get(), "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY");
  exec(c.get(), "BEGIN READ ONLY");
  std::vector<const char*> pv;
  for (const auto& v : params) pv.push_back(v.c_str());
  Res r(PQexecParams(c.get(), sql.c_str(), static_cast<int>(pv.size()), nullptr, pv.empty() ? nullptr : pv.data(),
                     nullptr, nullptr, 0),
        PQclear);
  const auto st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::string msg = trimmed(PQerrorMessage(c.get()));
    Res rb(PQexec(c.get(), "ROLLBACK"), PQclear);
    throw PostgresError(msg);
  }
  vt::json::Value rows = vt::json::Value::array();
  const int ncols = PQnfields(r.get());
  if (ncols > 0) {
    const int nrows = PQntuples(r.get());
    for (int i = 0; i < nrows; ++i) {
      vt::json::Value row = vt::json::Value::object();
      for (int j = 0; j < ncols; ++j) row[PQfname(r.get(), j)] = value_of(r.get(), i, j);
      rows.push_back(std::move(row));
    }
  }
  exec(c.get(), "COMMIT");
  return rows;
}

}  // namespace vt::linked
