# One line per deliverable: module name, binding sources, deliverables it imports.
vt_add_deliverable(core.errors
  SOURCES src/core/errors_py.cpp)
vt_add_deliverable(core.tenancy_scope
  SOURCES src/core/tenancy_scope_py.cpp)
vt_add_deliverable(core.utils.sanitize
  SOURCES src/core/utils/sanitize_py.cpp)
vt_add_deliverable(core.crypto.digest_chain
  SOURCES src/core/crypto/digest_chain_py.cpp)
vt_add_deliverable(core.crypto.key_locker
  SOURCES src/core/crypto/key_locker_py.cpp)
vt_add_deliverable(core.crypto.deterministic
  SOURCES src/core/crypto/deterministic_py.cpp)
vt_add_deliverable(core.crypto.format_cipher
  SOURCES src/core/crypto/format_cipher_py.cpp IMPORTS core.crypto.deterministic)
vt_add_deliverable(core.crypto.tokenization
  SOURCES src/core/crypto/tokenization_py.cpp)
vt_add_deliverable(core.crypto.share_splitter
  SOURCES src/core/crypto/share_splitter_py.cpp)
vt_add_deliverable(core.crypto.homomorphic
  SOURCES src/core/crypto/homomorphic_py.cpp)
vt_add_deliverable(core.audit.sealed_audit_log
  SOURCES src/core/audit/sealed_audit_log_py.cpp
  IMPORTS core.crypto.digest_chain)
vt_add_deliverable(core.crypto.envelope
  SOURCES src/core/crypto/envelope_py.cpp)
vt_add_deliverable(core.privacy.models
  SOURCES src/core/privacy/models_py.cpp)
vt_add_deliverable(core.crypto.vault
  SOURCES src/core/crypto/vault_py.cpp)
vt_add_deliverable(core.crypto.cipher_policy
  SOURCES src/core/crypto/cipher_policy_py.cpp
  IMPORTS core.crypto.key_locker core.crypto.homomorphic core.privacy.models)
vt_add_deliverable(taskloom.schema
  SOURCES src/taskloom/schema_py.cpp)
vt_add_deliverable(taskloom.crypto.factory
  SOURCES src/taskloom/crypto/factory_py.cpp)
vt_add_deliverable(core.crypto.lattice_crypto_service
  SOURCES src/core/crypto/lattice_crypto_service_py.cpp)
vt_add_deliverable(taskloom.utils.exceptions
  SOURCES src/taskloom/utils/exceptions_py.cpp)
vt_add_deliverable(taskloom.utils.execution
  SOURCES src/taskloom/utils/execution_py.cpp
  IMPORTS taskloom.utils.exceptions)
vt_add_deliverable(taskloom.agents.agent_scope
  SOURCES src/taskloom/agents/agent_scope_py.cpp)
vt_add_deliverable(taskloom.llm.host_frame
  SOURCES src/taskloom/llm/host_frame_py.cpp
  IMPORTS taskloom.schema)
vt_add_deliverable(taskloom.agents.security_context
  SOURCES src/taskloom/agents/security_context_py.cpp
  IMPORTS taskloom.utils.exceptions)
vt_add_deliverable(taskloom.registry.tool_registry
  SOURCES src/taskloom/registry/tool_registry_py.cpp
  IMPORTS taskloom.schema taskloom.agents.agent_scope)
vt_add_deliverable(taskloom.tracing
  SOURCES src/taskloom/tracing_py.cpp)
vt_add_deliverable(taskloom.vectorstore.factory
  SOURCES src/taskloom/vectorstore/factory_py.cpp
  IMPORTS taskloom.schema)
vt_add_deliverable(taskloom.kgraph.factory
  SOURCES src/taskloom/kgraph/factory_py.cpp)
vt_add_deliverable(taskloom.agents.memory.contradictions
  SOURCES src/taskloom/agents/memory/contradictions_py.cpp
  IMPORTS taskloom.kgraph.factory)
vt_add_deliverable(taskloom.agents.memory.memory_manager
  SOURCES src/taskloom/agents/memory/memory_manager_py.cpp)
vt_add_deliverable(taskloom.agents.memory.document_memory
  SOURCES src/taskloom/agents/memory/document_memory_py.cpp)
vt_add_deliverable(taskloom.agents.tools.document_reader
  SOURCES src/taskloom/agents/tools/document_reader_py.cpp)
vt_add_deliverable(taskloom.agents.tools.git_tool
  SOURCES src/taskloom/agents/tools/git_tool_py.cpp)
vt_add_deliverable(taskloom.agents.tools.gitlab_tool
  SOURCES src/taskloom/agents/tools/gitlab_tool_py.cpp)
vt_add_deliverable(taskloom.agents.deep_agent_store
  SOURCES src/taskloom/agents/deep_agent_store_py.cpp)
vt_add_deliverable(core.model_base
  SOURCES src/core/model_base_py.cpp)
vt_add_deliverable(taskloom.config
  SOURCES src/taskloom/config_py.cpp
  IMPORTS core.model_base)
vt_add_deliverable(core.config.toml
  SOURCES src/core/config/toml_py.cpp
  IMPORTS taskloom.utils.exceptions)
# core.config is a package whose own module (__init__) is an extension, so
# VTConfig and the accessors are importable from the package itself; its
# packaged defaults sit in resources/ beside it.
vt_add_deliverable(core.config PACKAGE
  SOURCES src/core/config/config_py.cpp)
configure_file(src/core/config/resources/default_corvel.toml
  "${VT_PACKAGE_DIR}/core/config/resources/default_corvel.toml" COPYONLY)
install(FILES src/core/config/resources/default_corvel.toml DESTINATION core/config/resources)
vt_add_deliverable(taskloom.llm.chat_models
  SOURCES src/taskloom/llm/chat_models_py.cpp
  IMPORTS taskloom.schema)
vt_add_deliverable(taskloom.llm.llm_factory
  SOURCES src/taskloom/llm/llm_factory_py.cpp
  IMPORTS taskloom.llm.chat_models)
vt_add_deliverable(taskloom.checkpoint.memory
  SOURCES src/taskloom/checkpoint/memory_py.cpp
  IMPORTS taskloom.schema)
vt_add_deliverable(taskloom.agents.orchestrator
  SOURCES src/taskloom/agents/orchestrator_py.cpp
  IMPORTS taskloom.schema taskloom.llm.chat_models taskloom.checkpoint.memory)
vt_add_deliverable(core.memory.bitemporal
  SOURCES src/core/memory/bitemporal_py.cpp)
vt_add_deliverable(core.memory.paper_recall_service
  SOURCES src/core/memory/paper_recall_service_py.cpp)
vt_add_deliverable(core.memory.ongoing_learning
  SOURCES src/core/memory/ongoing_learning_py.cpp)
vt_add_deliverable(taskloom.agents.agent_catalog
  SOURCES src/taskloom/agents/agent_catalog_py.cpp)
vt_add_deliverable(taskloom.agents.hierarchical_orchestrator
  SOURCES src/taskloom/agents/hierarchical_orchestrator_py.cpp
  IMPORTS taskloom.schema taskloom.llm.chat_models taskloom.agents.security_context taskloom.agents.agent_catalog)
vt_add_deliverable(taskloom.agents.deep_agent
  SOURCES src/taskloom/agents/deep_agent_py.cpp
  IMPORTS taskloom.schema taskloom.llm.chat_models taskloom.agents.deep_agent_store)
# taskloom.agents is a package whose own module (__init__) is an extension:
# it re-exports the orchestrators, their records and the deep agent's stores,
# importing each from its module on first use.
vt_add_deliverable(taskloom.agents PACKAGE
  SOURCES src/taskloom/agents/package_py.cpp)
vt_add_deliverable(core.privacy.detection._util
  SOURCES src/core/privacy/detection/_util_py.cpp)
vt_add_deliverable(core.privacy.detection.pattern_lane
  SOURCES src/core/privacy/detection/pattern_lane_py.cpp)
vt_add_deliverable(core.privacy.detection.credential_spotter
  SOURCES src/core/privacy/detection/credential_spotter_py.cpp)
vt_add_deliverable(core.privacy.detection.rule_matcher
  SOURCES src/core/privacy/detection/rule_matcher_py.cpp)
vt_add_deliverable(core.privacy.detection.entity_lane
  SOURCES src/core/privacy/detection/entity_lane_py.cpp)
vt_add_deliverable(core.privacy.detection.stream_slicer
  SOURCES src/core/privacy/detection/stream_slicer_py.cpp)
vt_add_deliverable(core.privacy.service
  SOURCES src/core/privacy/service_py.cpp
  IMPORTS core.privacy.detection.pattern_lane core.privacy.detection.credential_spotter
          core.privacy.detection.rule_matcher core.privacy.detection.entity_lane)
vt_add_deliverable(core.privacy.anonymizer
  SOURCES src/core/privacy/anonymizer_py.cpp IMPORTS core.privacy.models)
vt_add_deliverable(core.privacy.deanonymizer
  SOURCES src/core/privacy/deanonymizer_py.cpp IMPORTS core.privacy.models core.crypto.cipher_policy)
vt_add_deliverable(core.privacy.boundary
  SOURCES src/core/privacy/boundary_py.cpp
  IMPORTS core.privacy.models core.privacy.anonymizer core.privacy.service)
vt_add_deliverable(core.security.redaction
  SOURCES src/core/security/redaction_py.cpp)
vt_add_deliverable(core.security.masker_factory
  SOURCES src/core/security/masker_factory_py.cpp IMPORTS core.security.redaction)
vt_add_deliverable(core.privacy.inspection
  SOURCES src/core/privacy/inspection_py.cpp IMPORTS core.privacy.models)
vt_add_deliverable(core.privacy.key_rotation
  SOURCES src/core/privacy/key_rotation_py.cpp IMPORTS core.crypto.key_locker)
vt_add_deliverable(core.privacy.enclave
  SOURCES src/core/privacy/enclave_py.cpp)
vt_add_deliverable(core.privacy.deployment
  SOURCES src/core/privacy/deployment_py.cpp)
vt_add_deliverable(core.privacy.sealed_model_gate
  SOURCES src/core/privacy/sealed_model_gate_py.cpp)
vt_add_deliverable(core.memory.recall_access_rules
  SOURCES src/core/memory/recall_access_rules_py.cpp)
vt_add_deliverable(core.memory.guarded_recall_service
  SOURCES src/core/memory/guarded_recall_service_py.cpp
  IMPORTS core.memory.recall_access_rules core.audit.sealed_audit_log)
vt_add_deliverable(core.memory.workspace_recall
  SOURCES src/core/memory/workspace_recall_py.cpp
  IMPORTS core.tenancy_scope core.audit.sealed_audit_log)
vt_add_deliverable(core.memory.workspace_gatekeeper
  SOURCES src/core/memory/workspace_gatekeeper_py.cpp
  IMPORTS core.tenancy_scope core.memory.workspace_recall)
vt_add_deliverable(core.utils.recall_service
  SOURCES src/core/utils/recall_service_py.cpp
  IMPORTS taskloom.agents.memory.memory_manager)
vt_add_deliverable(core.registry.roster_ids
  SOURCES src/core/registry/roster_ids_py.cpp)
vt_add_deliverable(core.resources.vendor_registry
  SOURCES src/core/resources/vendor_registry_py.cpp)
vt_add_deliverable(core.resources.vendor_profiles
  SOURCES src/core/resources/vendor_profiles_py.cpp IMPORTS core.resources.vendor_registry)
vt_add_deliverable(core.resources.anvara_router
  SOURCES src/core/resources/anvara_router_py.cpp
  IMPORTS core.registry.roster_ids core.audit.sealed_audit_log core.resources.vendor_registry)
vt_add_deliverable(core.resources.vendor_trials
  SOURCES src/core/resources/vendor_trials_py.cpp IMPORTS core.resources.vendor_registry)
vt_add_deliverable(core.resources.spend_governor
  SOURCES src/core/resources/spend_governor_py.cpp)
vt_add_deliverable(core.ai.azure_settings
  SOURCES src/core/ai/azure_settings_py.cpp IMPORTS core.config)
vt_add_deliverable(core.ai.azure_identity
  SOURCES src/core/ai/azure_identity_py.cpp)
vt_add_deliverable(core.ai.azure_openai
  SOURCES src/core/ai/azure_openai_py.cpp IMPORTS taskloom.llm.chat_models core.ai.azure_identity)
vt_add_deliverable(core.ai.cloud_model_factory
  SOURCES src/core/ai/cloud_model_factory_py.cpp IMPORTS core.ai.azure_settings)
vt_add_deliverable(core.ai.model_dispatch
  SOURCES src/core/ai/model_dispatch_py.cpp)

# Knowledge graph service and the delivery-role map
vt_add_deliverable(core.registry.roster_catalog
  SOURCES src/core/registry/roster_catalog_py.cpp IMPORTS core.registry.roster_ids)
vt_add_deliverable(core.registry.engine_fronts
  SOURCES src/core/registry/engine_fronts_py.cpp IMPORTS core.registry.roster_ids core.registry.roster_catalog)
vt_add_deliverable(core.registry.pattern_catalog
  SOURCES src/core/registry/pattern_catalog_py.cpp)
vt_add_deliverable(core.registry.roster_feed
  SOURCES src/core/registry/roster_feed_py.cpp
  IMPORTS core.registry.roster_catalog core.registry.agent_lineage core.registry.engine_fronts)
vt_add_deliverable(core.registry.agent_lineage
  SOURCES src/core/registry/agent_lineage_py.cpp IMPORTS core.registry.roster_ids)
vt_add_deliverable(core.governance.relay_roles
  SOURCES src/core/governance/relay_roles_py.cpp IMPORTS core.registry.roster_ids core.registry.agent_lineage)
vt_add_deliverable(core.audit.relay_audit
  SOURCES src/core/audit/relay_audit_py.cpp IMPORTS core.registry.roster_catalog core.audit.sealed_audit_log)
vt_add_deliverable(core.governance.wrappers
  SOURCES src/core/governance/wrappers_py.cpp)
vt_add_deliverable(core.governance.stock_guards
  SOURCES src/core/governance/stock_guards_py.cpp IMPORTS core.governance.wrappers taskloom.schema)
vt_add_deliverable(core.governance.disk_backend
  SOURCES src/core/governance/disk_backend_py.cpp)
vt_add_deliverable(core.kgraph.fact_graph_service
  SOURCES src/core/kgraph/fact_graph_service_py.cpp
  IMPORTS core.tenancy_scope taskloom.kgraph.factory taskloom.config taskloom.agents.memory.contradictions)

# Assistant support services and the swarm records
vt_add_deliverable(core.ai.zell_swarm_models
  SOURCES src/core/ai/zell_swarm_models_py.cpp IMPORTS core.model_base)
vt_add_deliverable(core.ai.flock_arbiter
  SOURCES src/core/ai/flock_arbiter_py.cpp)
vt_add_deliverable(core.ai.flock_verifier
  SOURCES src/core/ai/flock_verifier_py.cpp IMPORTS core.ai.zell_swarm_models)
vt_add_deliverable(core.ai.flock_checkpoint
  SOURCES src/core/ai/flock_checkpoint_py.cpp)
vt_add_deliverable(core.ai.ask_kind_registry
  SOURCES src/core/ai/ask_kind_registry_py.cpp)
vt_add_deliverable(core.ai.agent_directory
  SOURCES src/core/ai/agent_directory_py.cpp IMPORTS core.ai.ask_kind_registry)
vt_add_deliverable(core.ai.skill_agent
  SOURCES src/core/ai/skill_agent_py.cpp)
vt_add_deliverable(core.ai.agent_scope
  SOURCES src/core/ai/agent_scope_py.cpp IMPORTS taskloom.agents.agent_scope)
vt_add_deliverable(core.ai.host_frame
  SOURCES src/core/ai/host_frame_py.cpp IMPORTS taskloom.llm.host_frame)
vt_add_deliverable(core.ai.host_lifecycle
  SOURCES src/core/ai/host_lifecycle_py.cpp)
vt_add_deliverable(core.ai.typed_reply
  SOURCES src/core/ai/typed_reply_py.cpp IMPORTS core.model_base taskloom.schema)

# Prompts (subsystem 4) and the assistant's tools (subsystem 5).
vt_add_deliverable(core.ai.builtin_tools
  SOURCES src/core/ai/builtin_tools_py.cpp)
vt_add_deliverable(core.ai.prompts.spec
  SOURCES src/core/ai/prompts/spec_py.cpp)
vt_add_deliverable(core.ai.prompts.library
  SOURCES src/core/ai/prompts/library_py.cpp IMPORTS core.ai.prompts.spec)
vt_add_deliverable(core.ai.prompts.plain_style
  SOURCES src/core/ai/prompts/plain_style_py.cpp)
vt_add_deliverable(core.ai.prompts.reply_limits
  SOURCES src/core/ai/prompts/reply_limits_py.cpp)
vt_add_deliverable(core.ai.prompts.tool_usage
  SOURCES src/core/ai/prompts/tool_usage_py.cpp)
vt_add_deliverable(core.ai.prompts.prior_work
  SOURCES src/core/ai/prompts/prior_work_py.cpp)
vt_add_deliverable(core.ai.prompts.threat_review
  SOURCES src/core/ai/prompts/threat_review_py.cpp)
vt_add_deliverable(core.ai.prompts.stepwise_reasoning
  SOURCES src/core/ai/prompts/stepwise_reasoning_py.cpp)
vt_add_deliverable(core.ai.prompts.base_persona
  SOURCES src/core/ai/prompts/base_persona_py.cpp)
vt_add_deliverable(core.ai.prompts.reflection
  SOURCES src/core/ai/prompts/reflection_py.cpp)
vt_add_deliverable(core.ai.prompts.persona_play
  SOURCES src/core/ai/prompts/persona_play_py.cpp)
vt_add_deliverable(core.ai.prompts.worked_examples
  SOURCES src/core/ai/prompts/worked_examples_py.cpp)
vt_add_deliverable(core.ai.prompts.reasoning_trace
  SOURCES src/core/ai/prompts/reasoning_trace_py.cpp)
vt_add_deliverable(core.ai.prompts.abstraction_first
  SOURCES src/core/ai/prompts/abstraction_first_py.cpp)
vt_add_deliverable(core.ai.prompts.line_item_layout
  SOURCES src/core/ai/prompts/line_item_layout_py.cpp)
vt_add_deliverable(core.ai.prompts.rubric_scoring
  SOURCES src/core/ai/prompts/rubric_scoring_py.cpp)
vt_add_deliverable(core.ai.prompts.rfp_sections
  SOURCES src/core/ai/prompts/rfp_sections_py.cpp)
vt_add_deliverable(core.ai.prompts.public_sector_compliance
  SOURCES src/core/ai/prompts/public_sector_compliance_py.cpp)
vt_add_deliverable(core.ai.prompts.adversarial_review
  SOURCES src/core/ai/prompts/adversarial_review_py.cpp)
vt_add_deliverable(core.ai.prompts.context_fidelity
  SOURCES src/core/ai/prompts/context_fidelity_py.cpp)
vt_add_deliverable(core.ai.prompts.humanize
  SOURCES src/core/ai/prompts/humanize_py.cpp)
vt_add_deliverable(core.ai.prompts.partials
  SOURCES src/core/ai/prompts/partials_py.cpp
  IMPORTS core.ai.prompts.plain_style core.ai.prompts.reply_limits core.ai.prompts.tool_usage
          core.ai.prompts.prior_work core.ai.prompts.threat_review core.ai.prompts.stepwise_reasoning
          core.ai.prompts.base_persona core.ai.prompts.reflection core.ai.prompts.persona_play
          core.ai.prompts.worked_examples core.ai.prompts.reasoning_trace core.ai.prompts.abstraction_first
          core.ai.prompts.line_item_layout core.ai.prompts.rubric_scoring core.ai.prompts.rfp_sections
          core.ai.prompts.public_sector_compliance core.ai.prompts.adversarial_review
          core.ai.prompts.context_fidelity core.ai.prompts.humanize)
vt_add_deliverable(core.ai.tools.guide_lookup_tool
  SOURCES src/core/ai/tools/guide_lookup_tool_py.cpp IMPORTS taskloom.schema)
vt_add_deliverable(core.ai.tools.recall_tools
  SOURCES src/core/ai/tools/recall_tools_py.cpp IMPORTS taskloom.schema)
vt_add_deliverable(core.ai.tools.paper_tools
  SOURCES src/core/ai/tools/paper_tools_py.cpp IMPORTS taskloom.schema)
# Vector store service and retrieval augmentation
vt_add_deliverable(core.vectorstore.embedding_shelf_service
  SOURCES src/core/vectorstore/embedding_shelf_service_py.cpp
  IMPORTS core.tenancy_scope taskloom.vectorstore.factory)
vt_add_deliverable(core.rag.relevance_sorter
  SOURCES src/core/rag/relevance_sorter_py.cpp)
vt_add_deliverable(core.rag.grounding_context
  SOURCES src/core/rag/grounding_context_py.cpp
  IMPORTS core.vectorstore.embedding_shelf_service core.rag.relevance_sorter core.config)
vt_add_deliverable(core.rag.multimodal
  SOURCES src/core/rag/multimodal_py.cpp)
vt_add_deliverable(core.memory.recall_lens_service
  SOURCES src/core/memory/recall_lens_service_py.cpp
  IMPORTS core.tenancy_scope)
# Deep agent and swarm agent
vt_add_deliverable(core.ai.flock_agent
  SOURCES src/core/ai/flock_agent_py.cpp
  IMPORTS core.tenancy_scope core.ai.flock_checkpoint core.ai.flock_arbiter
          core.ai.flock_verifier core.ai.skill_agent core.ai.zell_swarm_models taskloom.utils.execution)
vt_add_deliverable(core.ai.depth_agent
  SOURCES src/core/ai/depth_agent_py.cpp
  IMPORTS core.tenancy_scope core.privacy.boundary core.security.masker_factory)
# External-call boundary, developer integrations and observability
vt_add_deliverable(core.observability.metrics
  SOURCES src/core/observability/metrics_py.cpp)
vt_add_deliverable(core.observability.logging
  SOURCES src/core/observability/logging_py.cpp)
vt_add_deliverable(core.observability.run_step_context
  SOURCES src/core/observability/run_step_context_py.cpp)
vt_add_deliverable(core.observability.outbound_call_meter
  SOURCES src/core/observability/outbound_call_meter_py.cpp
  IMPORTS core.observability.metrics core.observability.logging core.observability.run_step_context taskloom.tracing)
vt_add_deliverable(core.integrations.spanlo
  SOURCES src/core/integrations/spanlo_py.cpp)
vt_add_deliverable(core.integrations.spanlo_registry
  SOURCES src/core/integrations/spanlo_registry_py.cpp IMPORTS core.integrations.spanlo)
vt_add_deliverable(core.integrations.spanlo_transport
  SOURCES src/core/integrations/spanlo_transport_py.cpp
  IMPORTS core.observability.outbound_call_meter core.integrations.spanlo)
vt_add_deliverable(core.observability.bottlenecks
  SOURCES src/core/observability/bottlenecks_py.cpp)
vt_add_deliverable(core.integrations.patch_tools
  SOURCES src/core/integrations/patch_tools_py.cpp)
vt_add_deliverable(core.integrations.repo_history_service
  SOURCES src/core/integrations/repo_history_service_py.cpp)
vt_add_deliverable(core.integrations.pipeline_tool
  SOURCES src/core/integrations/pipeline_tool_py.cpp)
vt_add_deliverable(core.observability.outbound_lane
  SOURCES src/core/observability/outbound_lane_py.cpp)
# Connection service: saved connections, credentials, checks and history
vt_add_deliverable(core.integrations.zell_connection_models
  SOURCES src/core/integrations/zell_connection_models_py.cpp IMPORTS core.model_base)
vt_add_deliverable(core.integrations.link_registry_service
  SOURCES src/core/integrations/link_registry_service_py.cpp
  IMPORTS core.integrations.zell_connection_models core.observability.metrics)
# Business-system connectors
vt_add_deliverable(core.integrations.connectors.project_erp_connector
  SOURCES src/core/integrations/connectors/project_erp_connector_py.cpp IMPORTS core.observability.outbound_call_meter)
vt_add_deliverable(core.integrations.connectors.crm_connector
  SOURCES src/core/integrations/connectors/crm_connector_py.cpp IMPORTS core.observability.outbound_call_meter)
vt_add_deliverable(core.integrations.connectors.gravik_connector
  SOURCES src/core/integrations/connectors/gravik_connector_py.cpp IMPORTS core.observability.outbound_call_meter)
vt_add_deliverable(core.integrations.connectors.bi_report_connector
  SOURCES src/core/integrations/connectors/bi_report_connector_py.cpp IMPORTS core.observability.outbound_call_meter)

# Assistant (conversation pipeline and tasks)
vt_add_deliverable(core.planning.engagement_planner
  SOURCES src/core/planning/engagement_planner_py.cpp)
vt_add_deliverable(core.planning.lane_scheduler
  SOURCES src/core/planning/lane_scheduler_py.cpp)
vt_add_deliverable(core.planning.flow_state_store
  SOURCES src/core/planning/flow_state_store_py.cpp)
vt_add_deliverable(core.planning.engagement_session
  SOURCES src/core/planning/engagement_session_py.cpp
  IMPORTS core.tenancy_scope core.planning.engagement_planner)
# The presentation models are the platform's own module beside the planner.
vt_add_deliverable(core.presentation.models
  SOURCES src/core/presentation/models_py.cpp)
vt_add_deliverable(core.presentation.deck_planner
  SOURCES src/core/presentation/deck_planner_py.cpp
  IMPORTS core.presentation.models)
vt_add_deliverable(core.presentation.deck_renderer
  SOURCES src/core/presentation/deck_renderer_py.cpp
  IMPORTS core.presentation.models)
# The renderer script ships with the package; the default renderer path names it.
configure_file(src/core/presentation/renderer/render_deck.js
  "${VT_PACKAGE_DIR}/core/presentation/renderer/render_deck.js" COPYONLY)
install(FILES src/core/presentation/renderer/render_deck.js DESTINATION core/presentation/renderer)
vt_add_deliverable(core.presentation.zell_presentation_llm_planner
  SOURCES src/core/presentation/zell_presentation_llm_planner_py.cpp
  IMPORTS core.presentation.deck_planner)
vt_add_deliverable(core.presentation.deck_service
  SOURCES src/core/presentation/deck_service_py.cpp
  IMPORTS core.presentation.models core.presentation.deck_renderer core.presentation.zell_presentation_llm_planner)
vt_add_deliverable(core.verification.repo_commands
  SOURCES src/core/verification/repo_commands_py.cpp)
vt_add_deliverable(core.verification.proof_check_service
  SOURCES src/core/verification/proof_check_service_py.cpp
  IMPORTS core.verification.repo_commands)
vt_add_deliverable(core.verification.veritan_gate
  SOURCES src/core/verification/veritan_gate_py.cpp)
vt_add_deliverable(core.verification.veritan_registry
  SOURCES src/core/verification/veritan_registry_py.cpp
  IMPORTS core.verification.veritan_gate)
vt_add_deliverable(core.verification.reverification
  SOURCES src/core/verification/reverification_py.cpp)
vt_add_deliverable(core.verification.safety_checker
  SOURCES src/core/verification/safety_checker_py.cpp)
vt_add_deliverable(core.ai.converse_hub
  SOURCES src/core/ai/converse_hub_py.cpp
  IMPORTS core.planning.engagement_planner core.ai.model_dispatch core.tenancy_scope core.security.redaction
          core.security.masker_factory core.privacy.boundary core.config taskloom.agents taskloom.tracing
          taskloom.registry.tool_registry taskloom.llm.llm_factory taskloom.checkpoint.memory
          taskloom.agents.agent_scope taskloom.agents.memory.memory_manager taskloom.llm.host_frame
          taskloom.utils.execution taskloom.agents.security_context taskloom.agents.agent_catalog
          core.ai.builtin_tools core.ai.host_frame core.ai.host_lifecycle core.ai.agent_scope core.ai.skill_agent
          core.ai.agent_directory core.ai.ask_kind_registry core.ai.prompts.library core.ai.prompts.spec
          core.ai.tools.guide_lookup_tool core.ai.tools.paper_tools core.ai.tools.recall_tools)
# Domain search index and its sync hook (pursuva.db: the domain product's database module)
vt_add_deliverable(core.integrations.bid_index_service
  SOURCES src/core/integrations/bid_index_service_py.cpp)
vt_add_deliverable(core.integrations.index_sync_hook
  SOURCES src/core/integrations/index_sync_hook_py.cpp)
vt_add_deliverable(pursuva.db
  SOURCES src/taskloom/pursuva_db_py.cpp)

# Packaging: what the signature pass asks of pybind11 (not a deliverable)
vt_add_deliverable(core._bindinfo
  SOURCES src/core/_bindinfo_py.cpp)
# Document ingestion: extraction, chunking, facts, headings, governed intake
vt_add_deliverable(core.ingest.chunking
  SOURCES src/core/ingest/chunking_py.cpp)
vt_add_deliverable(core.kgraph.claim_extractor
  SOURCES src/core/kgraph/claim_extractor_py.cpp)
vt_add_deliverable(core.ingest.page_layout_extractor
  SOURCES src/core/ingest/page_layout_extractor_py.cpp)
vt_add_deliverable(core.ingest.outline_finder
  SOURCES src/core/ingest/outline_finder_py.cpp)
vt_add_deliverable(core.ingest.intake_pipeline
  SOURCES src/core/ingest/intake_pipeline_py.cpp
  IMPORTS core.config core.kgraph.fact_graph_service core.kgraph.claim_extractor)
vt_add_deliverable(taskloom.agents.code_scope
  SOURCES src/taskloom/agents/code_scope_py.cpp)
vt_add_deliverable(taskloom.agents.code_scope_registry
  SOURCES src/taskloom/agents/code_scope_registry_py.cpp IMPORTS taskloom.agents.code_scope)
vt_add_deliverable(core.ingest.code_layer_service
  SOURCES src/core/ingest/code_layer_service_py.cpp
  IMPORTS core.tenancy_scope taskloom.agents.code_scope taskloom.agents.code_scope_registry)
vt_add_deliverable(core.ingest.delvin
  SOURCES src/core/ingest/delvin_py.cpp)

# Connection intent
vt_add_deliverable(core.integrations.link_intent_service
  SOURCES src/core/integrations/link_intent_service_py.cpp IMPORTS core.integrations.link_registry_service)
# Connected queries: planning and answers over saved connections
vt_add_deliverable(core.integrations.linked_inquiry_service
  SOURCES src/core/integrations/linked_inquiry_service_py.cpp src/core/integrations/linked_inquiry_answer_py.cpp
          src/core/integrations/linked_inquiry_rest_py.cpp
          src/core/integrations/linked_inquiry_business_py.cpp)
# Retrieval evaluation: metrics, corpus, profiles, adoption gates, ablation
vt_add_deliverable(core.embeddings.eval
  SOURCES src/core/embeddings/eval_py.cpp)
vt_add_deliverable(core.embeddings.grader_corpus
  SOURCES src/core/embeddings/grader_corpus_py.cpp IMPORTS core.embeddings.eval)
vt_add_deliverable(core.embeddings.profiles
  SOURCES src/core/embeddings/profiles_py.cpp IMPORTS core.embeddings.eval core.rag.relevance_sorter)
vt_add_deliverable(core.embeddings.blend_grader
  SOURCES src/core/embeddings/blend_grader_py.cpp IMPORTS core.embeddings.eval)
vt_add_deliverable(core.embeddings.ablation
  SOURCES src/core/embeddings/ablation_py.cpp
  IMPORTS core.embeddings.eval core.embeddings.blend_grader core.embeddings.profiles core.rag.relevance_sorter)
# Outgoing e-mail (SMTP, SES, Graph) and Microsoft 365 sign-in
vt_add_deliverable(core.integrations.email.base
  SOURCES src/core/integrations/email/base_py.cpp IMPORTS core.model_base)
vt_add_deliverable(core.integrations.email.schemas
  SOURCES src/core/integrations/email/schemas_py.cpp IMPORTS core.model_base)
vt_add_deliverable(core.auth.identity_client
  SOURCES src/core/auth/identity_client_py.cpp)
vt_add_deliverable(core.integrations.email.providers.mail_relay_provider
  SOURCES src/core/integrations/email/providers/mail_relay_provider_py.cpp
  IMPORTS core.integrations.email.base core.integrations.email.schemas core.config)
vt_add_deliverable(core.integrations.email.providers.cloud_mail_provider
  SOURCES src/core/integrations/email/providers/cloud_mail_provider_py.cpp
  IMPORTS core.integrations.email.base core.integrations.email.schemas)
vt_add_deliverable(core.integrations.email.providers.graph_mail_provider
  SOURCES src/core/integrations/email/providers/graph_mail_provider_py.cpp
  IMPORTS core.integrations.email.base core.integrations.email.schemas core.auth.identity_client)
vt_add_deliverable(core.auth.office_suite_provider
  SOURCES src/core/auth/office_suite_provider_py.cpp
  IMPORTS core.auth.identity_client core.config)
# Secrets, environment loading, device sign-on; the delivery store
vt_add_deliverable(core.planning.engagement_store
  SOURCES src/core/planning/engagement_store_py.cpp)
vt_add_deliverable(core.aws.cloud_secret_store
  SOURCES src/core/aws/cloud_secret_store_py.cpp
  IMPORTS core.config)
vt_add_deliverable(core.aws.env_hydrator
  SOURCES src/core/aws/env_hydrator_py.cpp
  IMPORTS core.aws.cloud_secret_store core.config)
vt_add_deliverable(core.auth.office_sign_on
  SOURCES src/core/auth/office_sign_on_py.cpp
  IMPORTS core.auth.identity_client core.config)
# Tool generation: records, code generation, refinement, governance, the
# executor and its lean sandbox child.
vt_add_deliverable(core.tool_generation.models
  SOURCES src/core/tool_generation/models_py.cpp)
vt_add_deliverable(core.tool_generation.refinement.models
  SOURCES src/core/tool_generation/refinement/models_py.cpp)
vt_add_deliverable(core.tool_generation.codegen.spec_compiler
  SOURCES src/core/tool_generation/codegen/spec_compiler_py.cpp)
vt_add_deliverable(core.tool_generation.codegen.code_hardening
  SOURCES src/core/tool_generation/codegen/code_hardening_py.cpp IMPORTS core.tool_generation.models)
vt_add_deliverable(core.tool_generation.codegen.self_mend
  SOURCES src/core/tool_generation/codegen/self_mend_py.cpp
  IMPORTS core.tool_generation.codegen.spec_compiler core.tool_generation.models)
vt_add_deliverable(core.tool_generation.codegen.stencil_priming
  SOURCES src/core/tool_generation/codegen/stencil_priming_py.cpp)
vt_add_deliverable(core.tool_generation.codegen.test_scaffold
  SOURCES src/core/tool_generation/codegen/test_scaffold_py.cpp)
vt_add_deliverable(core.tool_generation.codegen.packaging
  SOURCES src/core/tool_generation/codegen/packaging_py.cpp)
vt_add_deliverable(core.tool_generation.refinement.language_parser
  SOURCES src/core/tool_generation/refinement/language_parser_py.cpp IMPORTS core.tool_generation.refinement.models)
vt_add_deliverable(core.tool_generation.refinement.skill_match
  SOURCES src/core/tool_generation/refinement/skill_match_py.cpp IMPORTS core.tool_generation.refinement.models)
vt_add_deliverable(core.tool_generation.refinement.tool_facts_service
  SOURCES src/core/tool_generation/refinement/tool_facts_service_py.cpp IMPORTS core.tool_generation.refinement.models)
vt_add_deliverable(core.tool_generation.refinement.planning
  SOURCES src/core/tool_generation/refinement/planning_py.cpp IMPORTS core.tool_generation.refinement.models)
vt_add_deliverable(core.tool_generation.assembly_policy
  SOURCES src/core/tool_generation/assembly_policy_py.cpp IMPORTS core.audit.sealed_audit_log)
vt_add_deliverable(core.tool_generation.assembly_gate
  SOURCES src/core/tool_generation/assembly_gate_py.cpp IMPORTS core.tool_generation.assembly_policy)
vt_add_deliverable(core.tool_generation.registration
  SOURCES src/core/tool_generation/registration_py.cpp
  IMPORTS taskloom.schema core.tool_generation.codegen.packaging core.tool_generation.models)
vt_add_deliverable(core.tool_generation.tool_enlistment
  SOURCES src/core/tool_generation/tool_enlistment_py.cpp
  IMPORTS core.tool_generation.codegen.packaging core.tool_generation.registration core.tool_generation.codegen.code_hardening)
vt_add_deliverable(core.tool_generation.execution
  SOURCES src/core/tool_generation/execution_py.cpp)
vt_add_lean_module(core.tool_generation._sandbox_exec
  SOURCES src/core/tool_generation/_sandbox_exec_py.cpp LIBS PkgConfig::SECCOMP)
# Header-only constants shared with the executor; nothing of ours is linked.
target_include_directories(core_tool_generation__sandbox_exec PRIVATE "${CMAKE_SOURCE_DIR}/src")
vt_add_deliverable(core.embeddings.spec
  SOURCES src/core/embeddings/models_spec_py.cpp)
vt_add_deliverable(core.embeddings.provider
  SOURCES src/core/embeddings/models_provider_py.cpp IMPORTS core.embeddings.spec)
vt_add_deliverable(core.embeddings.registry
  SOURCES src/core/embeddings/models_registry_py.cpp IMPORTS core.embeddings.spec core.embeddings.provider)
vt_add_deliverable(core.embeddings.traffic_log_parser
  SOURCES src/core/embeddings/traffic_log_parser_py.cpp)
vt_add_deliverable(core.embeddings.secure
  SOURCES src/core/embeddings/secure_py.cpp IMPORTS core.embeddings.spec)
vt_add_deliverable(core.embeddings.sealed_network_check
  SOURCES src/core/embeddings/sealed_network_check_py.cpp IMPORTS core.utils.sanitize core.embeddings.secure)
vt_add_deliverable(core.embeddings.bench
  SOURCES src/core/embeddings/bench_py.cpp)
vt_add_deliverable(core.embeddings.proof_parcel
  SOURCES src/core/embeddings/proof_parcel_py.cpp)

# Compliance rules over generated code and the framework's governance adapters
vt_add_deliverable(core.verification.compliance_rules.engine
  SOURCES src/core/verification/compliance_rules/engine_py.cpp)
vt_add_deliverable(core.governance.framework_link
  SOURCES src/core/governance/framework_link_py.cpp
  IMPORTS core.audit.sealed_audit_log core.audit.relay_audit core.governance.relay_roles
          core.memory.recall_access_rules core.memory.ongoing_learning core.resources.anvara_router
          core.tool_generation.assembly_policy core.planning.flow_state_store core.verification.reverification
          taskloom.utils.exceptions)
vt_add_deliverable(core.voice.pronunciations
  SOURCES src/core/voice/pronunciations_py.cpp)
vt_add_deliverable(core.voice.speech_text_prep
  SOURCES src/core/voice/speech_text_prep_py.cpp)
vt_add_deliverable(core.voice.speech_synth_service
  SOURCES src/core/voice/speech_synth_service_py.cpp)
vt_add_deliverable(core.voice.transcription_service
  SOURCES src/core/voice/transcription_service_py.cpp)
vt_add_deliverable(core.voice.voice_catalog
  SOURCES src/core/voice/voice_catalog_py.cpp)
vt_add_deliverable(core.voice.voice_profile
  SOURCES src/core/voice/voice_profile_py.cpp IMPORTS core.model_base)
vt_add_deliverable(core.voice.voice_training_job
  SOURCES src/core/voice/voice_training_job_py.cpp IMPORTS core.model_base)
vt_add_deliverable(core.voice.voiceprint_store
  SOURCES src/core/voice/voiceprint_store_py.cpp IMPORTS core.voice.voice_profile)
vt_add_deliverable(core.voice.timbre_job_store
  SOURCES src/core/voice/timbre_job_store_py.cpp IMPORTS core.voice.voice_training_job)
vt_add_deliverable(core.voice.speaker_enrollment_service
  SOURCES src/core/voice/speaker_enrollment_service_py.cpp IMPORTS core.voice.voiceprint_store)
vt_add_deliverable(core.voice.timbre_trainer
  SOURCES src/core/voice/timbre_trainer_py.cpp IMPORTS core.voice.voice_profile)
vt_add_deliverable(core.voice.timbre_training_service
  SOURCES src/core/voice/timbre_training_service_py.cpp
  IMPORTS core.voice.timbre_job_store core.voice.timbre_trainer core.voice.speaker_enrollment_service)
vt_add_deliverable(core.voice.voice_mimic
  SOURCES src/core/voice/voice_mimic_py.cpp IMPORTS core.voice.voice_profile)
vt_add_deliverable(core.voice.speech_engines
  SOURCES src/core/voice/speech_engines_py.cpp IMPORTS core.voice.timbre_trainer core.voice.voice_mimic)
vt_add_deliverable(core.voice.remote_synth_backend
  SOURCES src/core/voice/remote_synth_backend_py.cpp IMPORTS core.voice.voice_mimic)
vt_add_deliverable(core.voice.local_synth_backend
  SOURCES src/core/voice/local_synth_backend_py.cpp IMPORTS core.voice.voice_mimic core.voice.timbre_trainer)
