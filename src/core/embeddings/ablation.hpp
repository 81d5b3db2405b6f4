// The hybrid-retrieval ablation's evidence page, rendered from the report's
// JSON-ready map (so the page and the JSON evidence show the same values).
#pragma once

#include <string>

#include "vt/json.hpp"

namespace vt::embeddings {

// The Markdown page of an ablation report map. A missing key raises
// vt::KeyError, a reason that is not text vt::TypeError, as the host's own
// rendering would.
std::string render_ablation_markdown(const vt::json::Value& report);

}  // namespace vt::embeddings
