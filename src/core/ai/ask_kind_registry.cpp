#include "core/ai/ask_kind_registry.hpp"

#include <mutex>

#include "vt/errors.hpp"
#include "vt/pytext.hpp"

namespace vt::ai {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<RequestTypeSpec> specs;
};

void put(Registry& r, RequestTypeSpec spec) {
  for (auto& s : r.specs)
    if (s.value == spec.value) {
      s = std::move(spec);
      return;
    }
  r.specs.push_back(std::move(spec));
}

RequestTypeSpec seed(const char* value, const char* backend, std::vector<std::string> keywords) {
  return {value, std::move(keywords), backend, std::nullopt};
}

Registry& registry() {
  static Registry* r = [] {
    auto* out = new Registry;  // lives for the process
    put(*out, seed("debugging", "hierarchical",
                   {"traceback", "stack trace", "debug", "root cause", "exception", "error", "failing"}));
    put(*out, seed("testing", "hierarchical",
                   {"pytest", "test suite", "run tests", "unit test", "integration test", "regression"}));
    put(*out, seed("review", "hierarchical",
                   {"review", "code review", "lint", "quality gate", "analyze pr", "pull request"}));
    put(*out, seed("planning", "flat",
                   {"plan", "roadmap", "architecture", "design", "bootstrap project", "delivery plan", "onboard repo",
                    "analyze codebase"}));
    put(*out, seed("release", "flat", {"release", "deploy", "rollout", "cutover", "launch", "runbook", "operations"}));
    put(*out, seed("implementation", "hierarchical",
                   {"implement", "build", "generate", "create", "scaffold", "refactor", "modify code", "schema",
                    "migration", "contract", "change the code", "change code", "edit the code", "edit code",
                    "update the code", "update code", "search the codebase", "search the code base"}));
    put(*out, seed("assistant", "flat", {}));
    put(*out, seed("deep_task", "deep_agent",
                   {"deep agent", "durable run", "long-running", "workspace", "checkpoint", "todo plan", "deep task"}));
    put(*out, seed("swarm_task", "swarm",
                   {"run as swarm", "agent swarm", "parallel specialist", "parallel specialist review",
                    "multi-agent consensus", "swarm execution"}));
    return out;
  }();
  return *r;
}

}  // namespace

std::string normalize_request_type(std::string_view text) {
  return vt::text::lower(vt::text::strip(text));
}

std::string register_request_type(std::string_view value, const std::vector<std::string>& keywords, std::string backend,
                                  std::optional<std::string> default_role) {
  RequestTypeSpec spec;
  spec.value = normalize_request_type(value);
  if (spec.value.empty()) throw vt::ValueError("request type value must be a non-empty string");
  for (const auto& k : keywords) spec.keywords.push_back(vt::text::lower(k));
  spec.backend = std::move(backend);
  spec.default_role = std::move(default_role);
  std::string out = spec.value;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  put(r, std::move(spec));
  return out;
}

std::optional<RequestTypeSpec> find_request_type(std::string_view key) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (const auto& s : r.specs)
    if (s.value == key) return s;
  return std::nullopt;
}

std::vector<RequestTypeSpec> all_request_types() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.specs;
}

std::string classify_request_type(std::string_view task) {
  const std::string text = vt::text::lower(task);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (const auto& s : r.specs)
    for (const auto& k : s.keywords)
      if (text.find(k) != std::string::npos) return s.value;
  return "assistant";
}

}  // namespace vt::ai
