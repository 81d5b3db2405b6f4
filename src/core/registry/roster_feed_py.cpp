// core.registry.roster_feed: the roster payload enriched with canonical ids,
// kinds, engine capabilities and agent identity status.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "bind/annotated.hpp"
#include "bind/convert.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "core/registry/roster_feed.hpp"

namespace py = pybind11;

PYBIND11_MODULE(roster_feed, m) {
  vt::bind::install_common(m);
  m.doc() = "The enriched registry roster payload served by the host's registry API.";
  // Importing roster_catalog runs its roster validation, so a drifted roster stops this module
  // from loading before its function is bound.
  py::module_::import("core.registry.roster_catalog");
  py::module_::import("core.registry.agent_lineage");
  py::module_::import("core.registry.engine_fronts");
  m.def(
      "get_enriched_registry_payload",
      [](vt::bind::As<"Optional[str]"> layer) {
        // None means no filter and is kept apart from an empty string, which would be passed on as
        // a layer name to match. The payload is assembled anew on each call, so a caller may
        // change the result freely.
        std::optional<std::string> l;
        if (!layer.is_none()) l = vt::bind::utf8_text(layer, "layer");
        return vt::bind::to_py(vt::registry::enriched_registry_payload(l));
      },
      py::arg("layer") = py::none(),
      "The roster payload with canonicalId and kind on every component, capabilities on engines, identity on "
      "agents, and identifierSchemaVersion.");
}
