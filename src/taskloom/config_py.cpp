// taskloom.config: the framework's configuration record AgentConfig and its
// sections, validated records (the platform configuration holds one as its
// `taskloom` section).
#include <pybind11/pybind11.h>

#include "bind/model.hpp"
#include "bind/module.hpp"
#include "taskloom/config.hpp"

namespace py = pybind11;
namespace tl = vt::taskloom;
using vt::bind::model::define;

// Each define call pairs one schema from config.hpp with the docstring of its Python class; the
// fields themselves come from the schema.
PYBIND11_MODULE(config, m) {
  vt::bind::install_common(m);
  m.doc() = "The framework's configuration record (AgentConfig) and its sections.";
  // Imported before the first define, so that module is loaded by the time the classes are made;
  // if it fails to import, so does this one.
  py::module_::import("core.model_base");

  define(m, tl::paths_schema(), {.doc = "Where the framework keeps its state."});
  define(m, tl::llm_schema(), {.doc = "A chat model: the factory's provider key, the model name, and an optional server address and key."});
  define(m, tl::milvus_schema(), {.doc = "A Milvus endpoint: uri, or host and port."});
  define(m, tl::vector_store_schema(), {.doc = "The vector store provider and its endpoint."});
  define(m, tl::kgraph_schema(), {.doc = "The knowledge-graph back end (None: the framework's default)."});
  define(m, tl::hierarchy_schema(), {.doc = "The hierarchical orchestrator's settings."});
  define(m, tl::scope_schema(), {.doc = "The deployment's tenant scope and security level."});
  define(m, tl::tool_policy_schema(), {.doc = "Which action classes need an approval, and whether it is enforced."});
  // The whole record comes last, after the classes of its sections.
  define(m, tl::agent_config_schema(), {.doc = "The framework's configuration."});
  // Published here so callers can catch a validation failure without importing another module.
  m.attr("ValidationError") = vt::bind::model::validation_error();
}
