// Read-only SQLite work for connected queries: one statement, or the row
// count of every user table. The file is opened read-only with query_only
// set, so the database itself refuses any write the textual guard missed.
#pragma once

#include <string>

#include "vt/errors.hpp"
#include "vt/json.hpp"

namespace vt::linked {

// An error of the database library; `programming` marks a statement that
// holds more than one statement.
class VT_API SqliteError : public vt::Error {
 public:
  SqliteError(const std::string& message, bool programming = false) : vt::Error(message), programming_(programming) {}
  ~SqliteError() override;
  bool programming() const { return programming_; }

 private:
  bool programming_;
};

// Rows of one statement as maps from column name to a JSON value; blobs
// become base64 text.
vt::json::Value sqlite_rows(const std::string& path, const std::string& sql);

// [{"table", "row_count"}...] in listing order (name ascending).
vt::json::Value sqlite_table_counts(const std::string& path);

}  // namespace vt::linked
