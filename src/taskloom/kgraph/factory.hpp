// Built-in knowledge graph back ends by name. The host-facing factory
// (taskloom.kgraph.factory.KGraphFactory) reads the override map, tries the
// back ends a host registered, and comes here for the rest.
//
//   "sqlite" (also "local", "embedded", or no name): SQLiteKGraph at
//       <state_dir>/kgraph/kgraph.db
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "taskloom/kgraph/provider.hpp"

namespace vt::taskloom::kgraph {

struct KGraphSettings {
  std::string backend;                  // "" for the default
  std::optional<std::string> data_dir;  // DATA_DIR, else the configuration's state directory
};

// A new provider; vt::ValueError for an unknown back end, vt::OSError when
// the file cannot be opened.
std::shared_ptr<KGraphProvider> make_builtin_kgraph(const KGraphSettings& settings);

}  // namespace vt::taskloom::kgraph
