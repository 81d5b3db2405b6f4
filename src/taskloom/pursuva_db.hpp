// The least form of the domain product's database module (`pursuva.db`):
// the parameter marker and one statement run with positional parameters.
// PURSUVA_DATABASE_URL "postgresql://..." selects PostgreSQL ("%s" markers);
// otherwise embedded SQLite ("?" markers) at the path of PURSUVA_DB_PATH
// (default "pursuva.db" in the working directory). The schema of
// es_sync_queue is created on first use.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace vt::pursuva {

struct Blob {
  std::string bytes;
};
using Param = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
using Row = std::vector<Param>;

std::string database_path();
std::string database_url();  // empty: SQLite
// "%s" markers as $1, $2, ... outside quoted text; "%%" as "%".
std::string numbered_markers(const std::string& sql);
// The positional-parameter marker of the database in use.
std::string placeholder();
// Runs one statement; its rows (none for a write). A write is committed
// when this returns; a failure raises vt::RuntimeError with SQLite's text.
std::vector<Row> execute(const std::string& sql, const std::vector<Param>& params);

}  // namespace vt::pursuva
