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

// Rows of one statement as maps from column name to a JSON form of the value
// (numbers, booleans, JSON, ISO times, base64 for bytea, text otherwise).
// Errors never quote the DSN.
vt::json::Value postgres_rows(const std::string& dsn, const std::string& sql,
                              const std::vector<std::string>& params = {});

}  // namespace vt::linked
