// Read-only SQLite work for connected queries: one statement, or the row
// count of every user table. The file is opened read-only with query_only
// set, so the database itself refuses any write the textual guard missed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// The rows of one statement, kept flat: the column names once, then one
// cell per row and column, texts in one shared buffer. Building row maps
// per row cost more than stepping the database itself.
struct SqliteRows {
  enum class Kind : std::uint8_t { Null, Int, Real, Text };
  struct Cell {
    Kind kind = Kind::Null;
    std::uint32_t len = 0;  // Text: the slice's length (the database caps values below 4 GB)
    union {
      std::int64_t i = 0;  // Int
      double d;            // Real
      std::uint64_t off;   // Text: the slice's start in `text`
    };
  };
  // Cells live in fixed-size chunks: one growing array of a large result
  // is copied and page-faulted again at every doubling.
  static constexpr std::size_t kChunk = 4096;

  std::vector<std::string> columns;  // distinct names; a repeated name keeps its first value
  std::vector<std::vector<Cell>> chunks;  // row-major, columns.size() cells per row
  std::size_t cell_count = 0;
  std::size_t rows_without_columns = 0;
  std::string text;

  std::size_t row_count() const { return columns.empty() ? rows_without_columns : cell_count / columns.size(); }
  const Cell& cell(std::size_t index) const { return chunks[index / kChunk][index % kChunk]; }
  Cell& add() {
    if (cell_count++ % kChunk == 0) chunks.emplace_back().reserve(kChunk);
    return chunks.back().emplace_back();
  }
  std::string_view text_of(const Cell& c) const { return std::string_view(text).substr(c.off, c.len); }
  // As maps from column name to a JSON value.
  vt::json::Value to_json() const;
};

// One statement's rows; blobs become base64 text.
SqliteRows sqlite_rows_flat(const std::string& path, const std::string& sql);

// The same rows as maps from column name to a JSON value.
vt::json::Value sqlite_rows(const std::string& path, const std::string& sql);

// [{"table", "row_count"}...] in listing order (name ascending).
vt::json::Value sqlite_table_counts(const std::string& path);

}  // namespace vt::linked
