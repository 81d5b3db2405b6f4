#include "core/ai/ask_kind_registry.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>

#include "vt/errors.hpp"
#include "vt/pytext.hpp"

namespace vt::ai {
namespace {

constexpr std::uint32_t kNoType = std::numeric_limits<std::uint32_t>::max();

// Every keyword of every type in one automaton (Aho-Corasick, as a full
// table over the bytes the keywords use): one pass over the text finds the
// earliest type in priority order one of whose keywords occurs, as trying
// each keyword with find() in turn would.
class KeywordMatcher {
 public:
  explicit KeywordMatcher(const std::vector<RequestTypeSpec>& specs) {
    cls_.fill(0);
    for (const auto& s : specs)
      for (const auto& k : s.keywords)
        for (unsigned char c : k)
          if (!cls_[c]) cls_[c] = ++classes_;
    ++classes_;  // class 0: a byte no keyword holds
    std::vector<std::vector<std::uint32_t>> go(1, std::vector<std::uint32_t>(classes_, 0));
    std::vector<std::uint32_t> out(1, kNoType);
    for (std::uint32_t i = 0; i < specs.size(); ++i) {
      for (const auto& k : specs[i].keywords) {
        if (k.empty()) {  // occurs in any text
          always_ = std::min(always_, i);
          continue;
        }
        std::uint32_t node = 0;
        for (unsigned char c : k) {
          std::uint32_t& next = go[node][cls_[c]];
          if (!next) {
            next = static_cast<std::uint32_t>(go.size());
            go.emplace_back(classes_, 0);
            out.push_back(kNoType);
          }
          node = go[node][cls_[c]];
        }
        out[node] = std::min(out[node], i);
        floor_ = std::min(floor_, i);
      }
    }
    // Breadth first: a node's missing moves are its fallback's, and what ends
    // at the fallback ends here too.
    std::vector<std::uint32_t> fail(go.size(), 0);
    std::deque<std::uint32_t> queue;
    for (std::uint32_t c = 0; c < classes_; ++c)
      if (go[0][c]) queue.push_back(go[0][c]);
    while (!queue.empty()) {
      const std::uint32_t node = queue.front();
      queue.pop_front();
      out[node] = std::min(out[node], out[fail[node]]);
      for (std::uint32_t c = 0; c < classes_; ++c) {
        const std::uint32_t next = go[node][c];
        if (next) {
          fail[next] = go[fail[node]][c];
          queue.push_back(next);
        } else {
          go[node][c] = go[fail[node]][c];
        }
      }
    }
    // Each move holds the target's row offset, and in its low bit whether
    // some keyword ends there.
    table_.reserve(go.size() * classes_);
    for (const auto& row : go)
      for (std::uint32_t next : row) table_.push_back((next * classes_) << 1 | (out[next] != kNoType ? 1u : 0u));
    for (unsigned c = 0; c < 256; ++c) starts_[c] = go[0][cls_[c]] != 0;
    out_ = std::move(out);
  }

  // The index of the earliest matching type, or kNoType.
  std::uint32_t first_match(std::string_view text) const {
    std::uint32_t best = always_;
    if (best <= floor_) return best;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::uint32_t row = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (row == 0) {  // at the root only a keyword's first byte moves on
        while (i < n && !starts_[p[i]]) ++i;
        if (i == n) break;
      }
      const std::uint32_t move = table_[row + cls_[p[i]]];
      row = move >> 1;
      if ((move & 1) && out_[row / classes_] < best) {
        best = out_[row / classes_];
        if (best <= floor_) break;
      }
    }
    return best;
  }

 private:
  std::array<std::uint16_t, 256> cls_;
  std::array<bool, 256> starts_{};
  std::uint32_t classes_ = 0;
  std::vector<std::uint32_t> table_;
  std::vector<std::uint32_t> out_;
  std::uint32_t always_ = kNoType;  // the first type with an empty keyword
  std::uint32_t floor_ = kNoType;   // the first type with a non-empty keyword
};

struct Registry {
  std::mutex mu;
  std::vector<RequestTypeSpec> specs;
  // Built on the second classification after a change: a host that
  // registers between every classification never pays for a build.
  std::unique_ptr<KeywordMatcher> matcher;
  bool classified_since_change = false;
};

void put(Registry& r, RequestTypeSpec spec) {
  r.matcher.reset();
  r.classified_since_change = false;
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
  if (!r.matcher) {
    if (!r.classified_since_change) {
      r.classified_since_change = true;
      for (const auto& s : r.specs)
        for (const auto& k : s.keywords)
          if (text.find(k) != std::string::npos) return s.value;
      return "assistant";
    }
    r.matcher = std::make_unique<KeywordMatcher>(r.specs);
  }
  const std::uint32_t i = r.matcher->first_match(text);
  return i == kNoType ? "assistant" : r.specs[i].value;
}

}  // namespace vt::ai
