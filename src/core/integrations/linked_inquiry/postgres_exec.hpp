// Read-only PostgreSQL statements for connected queries over libpq: the
// session is made read-only before the statement runs, so the server refuses
// any write the textual guard missed.
#pragma once

#include <string>
#include <vector>

#include "vt/errors.hpp"
#include "vt/json.hpp"

namespace vt::linked {

class VT_API PostgresError : public vt::Error {
 public:
  using vt::Error::Error;
  ~PostgresError() override;
};

// The session's role is a superuser: its rights reach past a read-only
// transaction (server files, programs), so no connected query runs as one.
class VT_API PostgresSuperuserRefused : public PostgresError {
 public:
  using PostgresError::PostgresError;
  ~PostgresSuperuserRefused() override;
};

inline constexpr const char* kSuperuserRefusal =
    "Connected queries do not run as a PostgreSQL superuser: save the connection with a role that has read "
    "rights only (for example one granted pg_read_all_data), not a superuser.";

// Rows of one statement as maps from column name to a JSON form of the value
// (numbers, booleans, JSON, ISO times, base64 for bytea, text otherwise).
// The stored user name and password (`credentials`, "username" and
// "password") fill what the DSN lacks, as in the connection test. A
// statement abandoned while it runs (Ctrl-C, a time-out) is cancelled at the
// server before the connection closes. Errors never quote the DSN or the
// stored credentials.
vt::json::Value postgres_rows(const std::string& dsn, const std::string& sql,
                              const std::vector<std::string>& params = {},
                              const vt::json::Value& credentials = vt::json::Value::object());

}  // namespace vt::linked
