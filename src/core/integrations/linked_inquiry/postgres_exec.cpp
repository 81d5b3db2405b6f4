#include "core/integrations/linked_inquiry/postgres_exec.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "core/integrations/connection_probes.hpp"
#include "vt/base64.hpp"
#include "vt/errors.hpp"

namespace vt::linked {

PostgresError::~PostgresError() = default;
PostgresSuperuserRefused::~PostgresSuperuserRefused() = default;

namespace {

std::string trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

using Conn = std::unique_ptr<PGconn, void (*)(PGconn*)>;
using Res = std::unique_ptr<PGresult, void (*)(PGresult*)>;

// Waits until the connection's socket is ready, asking the host for an
// interrupt (Ctrl-C) every 100 ms: libpq's blocking calls would wait on a
// server that never answers for ever. `deadline` bounds the connect when
// the DSN sets connect_timeout, which libpq leaves to the caller here.
void wait_socket(PGconn* c, bool for_write, std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
  for (;;) {
    vt::poll_interrupt();
    if (deadline && std::chrono::steady_clock::now() >= *deadline) throw PostgresError("timeout expired");
    const int fd = PQsocket(c);
    if (fd < 0) throw PostgresError(trimmed(PQerrorMessage(c)));
    pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    const int rc = ::poll(&p, 1, 100);
    if (rc > 0) return;
    if (rc < 0 && errno != EINTR) throw PostgresError("could not wait for the Postgres server");
  }
}

// One statement, sent and awaited without blocking on the server: the
// simple protocol, or with `extended` the extended one, which runs exactly
// one statement. The result, or the first failed one.
// Asks the server to stop the statement the connection is running. Closing
// the connection alone would not: the server notices a client gone only
// when it next writes to it, so a long statement would run on.
void cancel_running(PGconn* c) noexcept {
  if (PGcancel* cancel = PQgetCancel(c)) {
    char err[256];
    (void)PQcancel(cancel, err, sizeof err);
    PQfreeCancel(cancel);
  }
}

Res run(PGconn* c, const char* sql, bool extended, const std::vector<const char*>& params = {}) {
  const int sent = extended ? PQsendQueryParams(c, sql, static_cast<int>(params.size()), nullptr,
                                                params.empty() ? nullptr : params.data(), nullptr, nullptr, 0)
                            : PQsendQuery(c, sql);
  if (!sent) throw PostgresError(trimmed(PQerrorMessage(c)));
  Res out(nullptr, PQclear);
  for (;;) {
    while (PQisBusy(c)) {
      try {
        wait_socket(c, false);
      } catch (...) {
        cancel_running(c);  // the host's interrupt, or the wait gave up
        throw;
      }
      if (!PQconsumeInput(c)) throw PostgresError(trimmed(PQerrorMessage(c)));
    }
    Res r(PQgetResult(c), PQclear);
    if (!r) break;
    const bool kept_failed = out && PQresultStatus(out.get()) != PGRES_COMMAND_OK &&
                             PQresultStatus(out.get()) != PGRES_TUPLES_OK;
    if (!kept_failed) out = std::move(r);
  }
  return out;
}

bool succeeded(const Res& r) {
  const auto st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

std::string error_of(PGconn* c, const Res& r) {
  const char* m = r ? PQresultErrorMessage(r.get()) : nullptr;
  return trimmed(m && *m ? m : PQerrorMessage(c));
}

Res exec(PGconn* c, const char* sql) {
  Res r = run(c, sql, false);
  if (!succeeded(r)) throw PostgresError(error_of(c, r));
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
      // Whole numerics of any size stay exact integers.
      if (PQftype(r, col) == 1700 && text.find_first_of(".eE") == std::string::npos) return vt::json::bigint(text);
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

vt::json::Value postgres_rows(const std::string& dsn, const std::string& sql, const std::vector<std::string>& params,
                              const vt::json::Value& credentials) {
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
  // The connect runs step by step (see wait_socket); connect_timeout, which
  // libpq applies only to its blocking connect, bounds the whole of it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  for (const PQconninfoOption* o = opts; o->keyword; ++o)
    if (std::string_view(o->keyword) == "connect_timeout" && o->val && *o->val) {
      const long seconds = std::strtol(o->val, nullptr, 10);
      if (seconds > 0) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(seconds, 2L));
    }
  PQconninfoFree(opts);
  const auto options = vt::connections::postgres_connect_options(dsn, credentials);
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : options) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
    if (k != "dbname") quoted_values.push_back(v);
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  Conn c(PQconnectStartParams(keys.data(), values.data(), 1), PQfinish);
  if (!c) throw PostgresError("out of memory");
  for (auto step = PGRES_POLLING_WRITING; PQstatus(c.get()) != CONNECTION_BAD && step != PGRES_POLLING_OK;) {
    if (step == PGRES_POLLING_FAILED) break;
    wait_socket(c.get(), step == PGRES_POLLING_WRITING, deadline);
    step = PQconnectPoll(c.get());
  }
  if (PQstatus(c.get()) != CONNECTION_OK)
    throw PostgresError(masked_connect_error(trimmed(PQerrorMessage(c.get())), quoted_values));
  // A superuser reaches past the read-only session (COPY ... TO PROGRAM,
  // server files): refused before any statement runs.
  if (const char* su = PQparameterStatus(c.get(), "is_superuser"); su && std::string_view(su) == "on")
    throw PostgresSuperuserRefused(kSuperuserRefusal);
  // A role that belongs to a superuser role holds that role's rights too
  // (the catalogue's owner reads pg_authid and server files) and may switch
  // to it from inside a statement.
  if (Res m = exec(c.get(), "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolsuper"
                            " AND pg_catalog.pg_has_role(session_user, oid, 'MEMBER'))");
      PQntuples(m.get()) != 1 || std::string_view(PQgetvalue(m.get(), 0, 0)) != "f")
    throw PostgresSuperuserRefused(kSuperuserRefusal);
  exec(c.get(), "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY");
  exec(c.get(), "BEGIN READ ONLY");
  std::vector<const char*> pv;
  for (const auto& v : params) pv.push_back(v.c_str());
  Res r = run(c.get(), sql.c_str(), true, pv);
  if (!succeeded(r)) {
    std::string msg = error_of(c.get(), r);
    run(c.get(), "ROLLBACK", false);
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
