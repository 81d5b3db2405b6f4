// The framework's own configuration record, AgentConfig: model choice,
// stores, hierarchy, tenant scope and tool policy. The platform
// configuration carries it as its `taskloom` section; the framework objects
// take it whole.
#pragma once

#include "vt/model.hpp"

namespace vt::taskloom {

const vt::model::Schema& agent_config_schema();

// Its sections, for their own Python classes.
const vt::model::Schema& paths_schema();
const vt::model::Schema& llm_schema();
const vt::model::Schema& milvus_schema();
const vt::model::Schema& vector_store_schema();
const vt::model::Schema& kgraph_schema();
const vt::model::Schema& hierarchy_schema();
const vt::model::Schema& scope_schema();
const vt::model::Schema& tool_policy_schema();

}  // namespace vt::taskloom
