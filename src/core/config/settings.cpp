#include "core/config/settings.hpp"

#include <cctype>
#include <vector>

#include "vt/env.hpp"

#include "taskloom/config.hpp"

namespace vt::config {

using vt::json::Value;
using vt::model::Field;
using vt::model::Kind;
using vt::model::Schema;

const Schema& cag_schema() {
  // Projected onto the framework's TL_CAG_* variables when an assistant starts.
  static const Schema schema = vt::model::settings_section("CAGConfig", {
      Field::boolean("enabled", false),
      Field::integer("max_prefix_tokens", 8192).min(0),
      Field::boolean("warm_on_intake_pipeline", false),
      Field::integer("redact_sensitivity_min", 2).min(0),
      Field::integer("document_ttl_s", 86400).min(0),
  });
  return schema;
}

const Schema& features_schema() {
  static const Schema schema = vt::model::settings_section("FeaturesConfig", {
      Field::boolean("enable_fact_block", true),
      Field::boolean("enable_fact_extraction", true),
  });
  return schema;
}

const Schema& rag_schema() {
  static const Schema schema = vt::model::settings_section("RAGConfig", {
      Field::boolean("rerank_enabled", true),
      Field::choice("rerank_strategy", {"none", "rrf", "cross_encoder", "llm"}, "rrf"),
      Field::integer("rerank_fetch_k", 20).min(1),
      Field::integer("rrf_k", 60).min(1),
      Field::number("lexical_weight", 1.0).min(0.0),
      Field::number("recency_weight", 0.0).min(0.0),
      Field::boolean("multimodal_enabled", false),
      Field::integer("max_results", 0).min(0),  // 0: no cap
      Field::number("min_score", 0.0),          // 0 or less: no gate
      Field::boolean("score_is_distance", false),
  });
  return schema;
}

const Schema& processing_schema() {
  static const Schema schema = vt::model::settings_section("ProcessingConfig", {
      Field::integer("heading_llm_chunk_size", 12000).min(1),
      Field::integer("heading_llm_overlap", 800).min(0),
  });
  return schema;
}

const Schema& spend_governor_schema() {
  // Off until an operator lists model cards and routing policies.
  static const Schema schema = vt::model::settings_section("SpendGovernorConfig", {
      Field::boolean("enabled", false),
      Field::list("cards", Kind::Dict),
      Field::dict("routing"),
  });
  return schema;
}

const Schema& prompt_privacy_schema() {
  static const Schema schema = vt::model::settings_section("PromptPrivacyConfig", {
      Field::boolean("enabled", false),
      Field::boolean("boundary", false),
      Field::boolean("block_on_marking", true),
      Field::number("marking_block_threshold", 0.9).min(0.0).max(1.0),
      // An operator rules policy (JSON or YAML) for the rules lane.
      Field::path("rules_path", nullptr).optional(),
  });
  return schema;
}

const Schema& deep_agent_schema() {
  static const Schema schema = vt::model::settings_section("DeepAgentConfig", {
      Field::boolean("enabled", true),
      Field::text("memory_scope", "user"),
      Field::integer("checkpoint_retention", 20),  // 0 or less keeps every checkpoint
      Field::integer("max_event_buffer", 500).min(0),
      Field::boolean("parallel", false),
  });
  return schema;
}

const Schema& swarm_schema() {
  static const Schema schema = vt::model::settings_section("SwarmConfig", {
      Field::boolean("enabled", true),
      Field::integer("default_parallelism", 4).optional().min(0),  // None: every default role
      Field::integer("max_parallelism", 8).min(0),
      Field::integer("default_timeout_s", 300).min(0),
      Field::integer("max_task_retries", 1).min(0),
      Field::integer("checkpoint_retention", 100).min(0),
  });
  return schema;
}

const Schema& azure_schema() {
  static const std::vector<std::string> modes = [] {
    std::vector<std::string> out;
    for (const auto& e : kAzureAuthModeEntries) out.emplace_back(e.text);
    return out;
  }();
  // An approved deployment names its endpoint and chat deployment: there is
  // no default to fall back to.
  static const Schema schema = vt::model::settings_section("AzureVendorProfiles", {
      Field::text("endpoint", nullptr).no_default(),
      Field::text("api_version", "2024-06-01"),
      Field::number("timeout_seconds", 60.0).above(0),
      Field::integer("max_retries", 2).min(0),
      Field::choice("auth_mode", modes, "api_key"),
      Field::text("api_key", nullptr).optional().hidden(),
      Field::text("chat_deployment", nullptr).no_default(),
      Field::text("embedding_deployment", nullptr).optional(),
      Field::text("tenant_id", nullptr).optional(),
      Field::text("client_id", nullptr).optional(),
      Field::text("aad_authority_host", "https://login.microsoftonline.com"),
      Field::text("token_scope", "https://cognitiveservices.azure.com/.default"),
  });
  return schema;
}

const Schema& voice_schema() {
  // "browser": the client speaks and listens itself, so nothing leaves the process.
  static const Schema schema = vt::model::settings_section("VoiceConfig", {
      Field::text("tts_provider", "browser"),
      Field::text("tts_voice", "sage"),
      Field::number("tts_speed", 1.0).above(0),
      Field::text("tts_model", "tts-1"),
      Field::boolean("skip_code_blocks", true),
      Field::path("pronunciations_file", nullptr).optional(),
      Field::text("stt_provider", "browser"),
      Field::text("whisper_model_size", "base.en"),
      Field::text("ffmpeg_binary", "ffmpeg"),
      // Both OpenAI speech calls go here; a key only travels over https
      // (or plain http to this machine).
      Field::text("openai_base_url", "https://api.openai.com"),
  });
  return schema;
}

const Schema& voice_mimic_schema() {
  // Cloned voices: consent before enrolment and cloning, training off until
  // an operator turns it on.
  static const Schema schema = vt::model::settings_section("VoiceMimicConfig", {
      Field::text("backend", "auto"),
      Field::boolean("require_consent", true),
      Field::text("engine", "xtts_local"),
      Field::integer("min_sample_bytes", 4096).min(0),
      Field::integer("min_samples", 3).min(1),
      Field::boolean("allow_training", false),
      Field::integer("min_training_samples", 5).min(1),
      Field::text("trainer", "xtts_local"),
      Field::text("hosted_provider", nullptr).optional(),
      Field::text("hosted_api_key", nullptr).optional().hidden(),
      Field::text("hosted_api_key_env", ""),
      Field::text("hosted_voice", nullptr).optional(),
  });
  return schema;
}

const Schema& microsoft_schema() {
  // The Microsoft application and sign-in settings; every field may be unset.
  static const Schema schema = vt::model::settings_section("MicrosoftConfig", {
      Field::text("tenant_id", nullptr).optional(),
      Field::text("client_id", nullptr).optional(),
      Field::text("client_secret", nullptr).optional().hidden(),
      Field::text("redirect_uri", nullptr).optional(),
      Field::any("scopes", nullptr),  // a list of names, or text as the MS_SCOPES variable holds it
      Field::text("token_cache_file", nullptr).optional(),
  });
  return schema;
}

const Schema& presentation_schema() {
  // Bounds on the deck renderer's children: a hung renderer or probe ends.
  static const Schema schema = vt::model::settings_section("PresentationConfig", {
      Field::text("node_binary", "node"),
      Field::path("project_root", ".").optional(),
      Field::number("render_timeout_s", 600).above(0),
      Field::number("probe_timeout_s", 30).above(0),
      // Variables the renderer's children may see beyond PATH, HOME, the
      // locale, TZ, TMPDIR and TERM; a secret-named one is never passed.
      Field::list("pass_env", Kind::Str),
  });
  return schema;
}

const Schema& aws_schema() {
  // The secret name's default may come from TALLIX_CONFIG_SECRET (load_vt_config).
  static const Schema schema = vt::model::settings_section("AWSConfig", {
      Field::text("region", "us-east-1").optional(),
      Field::text("config_secret_name", "tallix/app/config").optional(),
  });
  return schema;
}

const Schema& verification_schema() {
  static const Schema schema = vt::model::settings_section("VerificationConfig", {
      Field::path("project_root", ".").optional(),
      Field::dict("repo_command_overrides", nullptr).optional(),
      Field::text("default_profile", "default"),
      Field::number("check_timeout_s", 3600).above(0),
      Field::number("probe_timeout_s", 60).above(0),
      // Variables the checks may see beyond PATH, HOME, the locale, TZ,
      // TMPDIR and TERM; a secret-named one is never passed.
      Field::list("pass_env", Kind::Str),
  });
  return schema;
}

const Schema& delivery_schema() {
  // "memory" is built in; every other provider ("sqlite" included) is registered by the host.
  static const Schema schema = vt::model::settings_section("DeliveryConfig", {
      Field::text("store_provider", "sqlite").optional(),
  });
  return schema;
}

const Schema& vt_config_schema() {
  static const Schema schema = vt::model::settings_section("VTConfig", {
      Field::nested("taskloom", vt::taskloom::agent_config_schema()),
      Field::nested("cag", cag_schema()).optional(),
      Field::nested("features", features_schema()),
      Field::nested("rag", rag_schema()).optional(),
      Field::nested("processing", processing_schema()),
      Field::nested("spend_governor", spend_governor_schema()).optional(),
      Field::nested("prompt_privacy", prompt_privacy_schema()).optional(),
      Field::nested("deep_agent", deep_agent_schema()),
      Field::nested("swarm", swarm_schema()),
      // Absent: Azure is not configured, and asking for it fails closed.
      Field::optional_nested("azure_openai", azure_schema()),
      Field::nested("voice", voice_schema()),
      Field::nested("voice_mimic", voice_mimic_schema()),
      // Root of the platform's own state; the derived paths sit below it.
      Field::path("data_dir", "~/.corvel"),
      // The Microsoft application and sign-in settings ([microsoft]).
      Field::nested("microsoft", microsoft_schema()),
      Field::nested("presentation", presentation_schema()),
      Field::nested("verification", verification_schema()),
      // None: the renderer script shipped with the package.
      Field::path("presentation_renderer_script_path", nullptr).optional(),
      // AWS region and the secret that env hydration reads ([aws]).
      Field::nested("aws", aws_schema()),
      // The delivery store's provider ([delivery]).
      Field::nested("delivery", delivery_schema()),
      // true: an unknown key or section is an error rather than a warning.
      Field::boolean("strict", false),
  });
  return schema;
}

namespace {
constexpr DerivedPath kDerived[] = {
    {"cag_data_dir_path", "cag"},
    {"deep_agent_state_dir", "deep_agent"},
    {"deep_agent_checkpoint_db_path", "deep_agent/checkpoints.duckdb"},
    {"deep_agent_memory_db_path", "deep_agent/memory.duckdb"},
    {"swarm_state_dir", "swarm"},
    {"video_gen_dir", "video_gen"},
    {"voice_profiles_dir", "voice/profiles"},
    {"voice_profiles_store_path", "voice/profiles.jsonl"},
    {"voice_training_dir", "voice/training"},
    {"voice_training_store_path", "voice/training_jobs.jsonl"},
    {"presentation_output_dir", "presentations/decks"},
    {"presentation_spec_dir", "presentations/specs"},
    {"presentation_thumbnail_dir", "presentations/thumbnails"},
};
}  // namespace

std::span<const DerivedPath> derived_paths() { return kDerived; }

std::string derived_path(const std::string& data_dir, std::string_view name) {
  for (const auto& d : kDerived)
    if (d.name == name) return path_text(data_dir + "/" + std::string(d.relative));
  throw vt::KeyError(std::string(name));
}

Loaded load_vt_config(const ResolveOptions& search) {
  Loaded out;
  out.source = resolve_toml_path(search);
  Value input = out.source ? to_json(load_toml(*out.source)) : Value::object();
  // [microsoft], else [veltrane.microsoft], else the MS_* variables.
  if (input.is_object() && !input.contains("microsoft")) {
    if (input.contains("veltrane") && input["veltrane"].is_object() && input["veltrane"].contains("microsoft")) {
      input["microsoft"] = input["veltrane"]["microsoft"];
    } else {
      Value section = Value::object();
      for (const char* name : {"tenant_id", "client_id", "client_secret", "redirect_uri", "scopes", "token_cache_file"}) {
        std::string var = "MS_";
        for (const char* p = name; *p; ++p) var += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
        if (auto v = vt::env::get(var); v && !v->empty()) section[name] = *v;
      }
      input["microsoft"] = std::move(section);
    }
  }
  // The legacy table is read above for its microsoft table only: anything
  // else in it (or that table beside a [microsoft] one) is reported as an
  // unknown section of its own, rather than dropped in silence.
  if (input.is_object() && input.contains("veltrane")) {
    Value legacy = input["veltrane"];
    input.erase("veltrane");
    if (legacy.is_object()) {
      for (auto it = legacy.begin(); it != legacy.end(); ++it)
        if (!(it.key() == "microsoft" && input["microsoft"] == it.value()))
          input["veltrane." + it.key()] = it.value();
    } else {
      input["veltrane"] = Value::object();
    }
  }
  if (input.is_object()) {
    if (!input.contains("aws") || !input["aws"].is_object()) input["aws"] = Value::object();
    if (!input["aws"].contains("config_secret_name"))
      if (auto v = vt::env::get("TALLIX_CONFIG_SECRET"); v && !v->empty()) input["aws"]["config_secret_name"] = *v;
  }
  out.values = vt::model::validate(vt_config_schema(), input);
  return out;
}

}  // namespace vt::config
