/*
 * Checks the back-end name, settles the database path from the state directory and opens the
 * SQLite graph there.
 */
#include "taskloom/kgraph/factory.hpp"

#include "taskloom/kgraph/sqlite_kgraph.hpp"
#include "taskloom/store/paths.hpp"
#include "vt/log.hpp"
#include "vt/pyrepr.hpp"

namespace vt::taskloom::kgraph {

std::shared_ptr<KGraphProvider> make_builtin_kgraph(const KGraphSettings& settings) {
  const std::string& name = settings.backend;
  // The match is exact and case-sensitive, so "SQLite" is refused.
  if (!(name.empty() || name == "sqlite" || name == "local" || name == "embedded"))
    throw vt::ValueError("Unknown knowledge graph backend " + vt::py::repr_str(name));
  // The directory is resolved first, since default_path builds the file's path beneath it.
  auto path = SQLiteKGraph::default_path(store::resolve_state_dir(settings.data_dir));
  auto provider = std::make_shared<SQLiteKGraph>(path);
  vt::log::Logger("taskloom.kgraph.factory").info("KGraphFactory.get_kgraph backend=sqlite path=%s", path.string());
  return provider;
}

}  // namespace vt::taskloom::kgraph
