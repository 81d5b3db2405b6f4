#include "taskloom/config.hpp"

namespace vt::taskloom {

using vt::json::Value;
using vt::model::Field;
using vt::model::Kind;
using vt::model::Schema;

const Schema& paths_schema() {
  // Traces, the graph store and other framework state live here.
  static const Schema schema = vt::model::settings_section("PathsConfig", {Field::path("state_dir", "~/.corvel/state").optional()});
  return schema;
}

const Schema& llm_schema() {
  // "local" is the embedded deterministic chat model: no network needed.
  static const Schema schema = vt::model::settings_section("LLMConfig", {
      Field::text("provider", "local"),
      Field::text("model_name", "deterministic"),
      // An OpenAI-compatible server's address and key; absent: the
      // provider's environment variables (OPENAI_BASE_URL, OPENAI_API_KEY).
      Field::text("base_url", nullptr).optional(),
      Field::text("api_key", nullptr).optional().hidden(),
      // Absent: the model factory's own defaults (and, for Azure, its
      // AZURE_OPENAI_* environment variables).
      Field::text("deployment", nullptr).optional(),
      Field::text("api_version", nullptr).optional(),
      Field::text("embedding_model", nullptr).optional(),
      Field::number("temperature", nullptr).optional(),
      Field::integer("max_tokens", nullptr).optional(),
      Field::number("timeout_s", nullptr).optional(),
  });
  return schema;
}

const Schema& milvus_schema() {
  static const Schema schema = vt::model::settings_section("MilvusConfig", {
      Field::text("uri", nullptr).optional(),
      Field::text("host", nullptr).optional(),
      Field::integer("port", nullptr).optional().min(0).max(65535),
      Field::text("token", nullptr).optional().hidden(),
      Field::text("db_name", "default"),
  });
  return schema;
}

// The local ONNX embedder's files; absent ones are the shipped embedder's.
const Schema& onnx_embedder_schema() {
  static const Schema schema = vt::model::settings_section("OnnxEmbedderConfig", {
      Field::path("model", nullptr).optional(),
      // Absent: beside the model, ".vocab" in place of ".onnx".
      Field::path("vocabulary", nullptr).optional(),
      Field::path("library", nullptr).optional(),
  });
  return schema;
}

const Schema& vector_store_schema() {
  static const Schema schema = vt::model::settings_section("VectorStoreConfig", {
      Field::text("provider", "local"),
      Field::optional_nested("milvus", milvus_schema()),
      // How the embedded store turns text into vectors: feature hashing, or
      // the local ONNX model (word meaning, see onnx_embedder.hpp).
      Field::choice("embedder", {"hashing", "onnx"}, "hashing"),
      Field::optional_nested("onnx", onnx_embedder_schema()),
      // The embedded store's index: "exact" scan, or an HNSW graph for large collections.
      Field::choice("index", {"exact", "hnsw"}, "exact"),
      Field::integer("hnsw_m", 16).min(2),
      Field::integer("hnsw_ef_construction", 200).min(1),
      Field::integer("hnsw_ef_search", 400).min(1),
      // How the embedded store ranks: the dense and the lexical (BM25)
      // rankings fused, or the vectors alone. Milvus always searches dense.
      Field::choice("search", {"hybrid", "dense"}, "hybrid"),
  });
  return schema;
}

const Schema& kgraph_schema() {
  // None: the framework's default back end.
  static const Schema schema = vt::model::settings_section("KGraphConfig", {Field::text("backend", nullptr).optional()});
  return schema;
}

const Schema& hierarchy_schema() {
  static const Schema schema = vt::model::settings_section("HierarchyConfig", {
      Field::integer("security_level", 1).min(0),
      Field::integer("max_depth", 50).min(1),
      Field::boolean("parallel", false),
  });
  return schema;
}

const Schema& scope_schema() {
  static const Schema schema = vt::model::settings_section("ScopeConfig", {
      Field::integer("security_level", 1).min(0),
      Field::text("org_id", nullptr).optional(),
  });
  return schema;
}

const Schema& tool_policy_schema() {
  static const Schema schema = vt::model::settings_section("ToolPolicyConfig", {
      Field::boolean("enforce_approval", true),
      Field::list("approval_required_actions", Kind::Str, Value::array({"write", "build", "deploy"})),
  });
  return schema;
}

const Schema& agent_config_schema() {
  static const Schema schema = vt::model::settings_section("AgentConfig", {
      Field::nested("paths", paths_schema()).optional(),
      Field::nested("llm", llm_schema()),
      Field::optional_nested("llm_formatter", llm_schema()),
      Field::nested("vector_store", vector_store_schema()).optional(),
      Field::nested("kgraph", kgraph_schema()).optional(),
      Field::number("kgraph_contradiction_threshold", 0.85).min(0.0).max(1.0),
      // Absent: the orchestrator's own defaults, with the scope's security level.
      Field::optional_nested("hierarchy", hierarchy_schema()),
      Field::nested("scope", scope_schema()),
      Field::nested("tool_policy", tool_policy_schema()).optional(),
      // The older place of the state directory; paths.state_dir wins.
      Field::path("data_dir", nullptr).optional(),
      Field::text("openai_api_key", nullptr).optional().hidden(),
  });
  return schema;
}

}  // namespace vt::taskloom
