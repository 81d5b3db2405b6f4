// Model dispatch: the spend governor's chosen card turned into the
// framework configuration an assistant builds its model from. Opt-in and
// fail-open: without a router, or when routing fails, the base
// configuration passes through unchanged (with a warning when routing
// failed). The dispatch itself works on the host's configuration records and
// lives in its binding; these are its fixed texts.
#pragma once

#include <string_view>

namespace vt::ai {

inline constexpr std::string_view kDefaultCapability = "__default__";
inline constexpr std::string_view kModelDispatchLogger = "core.ai.model_dispatch";

inline constexpr const char* kRouterConstructionFailed = "spend-governor router construction failed; routing disabled";
inline constexpr const char* kRoutingFailed =
    "spend-governor routing for capability=%s failed (%s); using the default model";
inline constexpr const char* kRoutingYieldedNoModel =
    "spend-governor routing for capability=%s yielded no model (reason=%s); using the default model";
inline constexpr const char* kNoModelCopy = "tl_config.llm does not support model_copy; skipping budget override";
inline constexpr const char* kOverrideFailed = "failed to apply budget model override for %s; using default";
inline constexpr const char* kRouted = "spend-governor routed capability=%s -> %s (mode=%s, est=$%.4f%s)";

}  // namespace vt::ai
