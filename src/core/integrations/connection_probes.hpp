// The database probes of the connection test: "SELECT 1" against an SQLite
// file and a PostgreSQL server (libpq). Each opens one connection for the
// probe only. Failures are thrown as the probe's own error type, so the
// test can tell a database failure from anything else.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vt/errors.hpp"
#include "vt/json.hpp"

namespace vt::connections {

class SqliteProbeError : public vt::RuntimeError { public: using RuntimeError::RuntimeError; };
class PostgresProbeError : public vt::RuntimeError { public: using RuntimeError::RuntimeError; };

// The SQLite path as the test shows it: a leading "~" expanded, repeated
// separators and "." segments dropped, no trailing separator, "" as ".".
std::string sqlite_probe_path(const std::optional<std::string>& resource_path);

// Opens the file with SQLite's defaults and runs "SELECT 1".
void sqlite_probe(const std::string& path);

// The connection options libpq is given for a saved connection, in order:
// the DSN (as "dbname", which libpq expands), then the user name and the
// password kept in the credential store ("username", "password") where the
// DSN names none. The probe and the connected queries both connect so.
std::vector<std::pair<std::string, std::string>> postgres_connect_options(const std::string& dsn,
                                                                          const vt::json::Value& credentials);

// Connects with `dsn` (URI or keyword form) and runs "SELECT 1". A password
// or user name kept in the credential store fills what the DSN lacks.
// No time-out of its own: libpq's default applies.
void postgres_probe(const std::string& dsn, const vt::json::Value& credentials);

}  // namespace vt::connections
