// Restoring a 1 MB reply: vt::privacy::deanonymize (what inject runs per
// record) with 4,000 placeholders, and RedactionMiddleware::inject with 1,361
// tokens, each beside the replace-one-value-after-another walk it replaced
// (the baseline, run on the same inputs in the same run); then
// RedactionMiddleware::redact on the same 1 MB prompt beside its former
// replace-after-each-match walk, both drawing the same tokens.
//
// The values restored are of three shapes: plain words, values holding
// brackets, and values of placeholder letters only; the last two once sent
// the restore through the walk.
//
//   build/bench/restore_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/privacy/anonymizer.hpp"
#include "core/privacy/deanonymizer.hpp"
#include "core/privacy/models.hpp"
#include "core/security/redaction.hpp"

namespace {

using vt::json::Value;
using vt::privacy::AnonymizationRecord;

std::string replace_all(const std::string& text, std::string_view old, std::string_view value) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t pos = text.find(old); pos != std::string::npos; pos = text.find(old, at)) {
    out.append(text, at, pos - at);
    out.append(value);
    at = pos + old.size();
  }
  out.append(text, at);
  return out;
}

std::string open(const Value& sealed) { return sealed.at("v").get<std::string>(); }

// The baseline: every entry in order, searched for and replaced in the whole text.
std::string walk(std::string text, const AnonymizationRecord& record) {
  for (auto it = record.sealed.begin(); it != record.sealed.end(); ++it) {
    if (text.find(it.key()) == std::string::npos) continue;
    text = replace_all(text, it.key(), open(it.value()));
  }
  return text;
}

struct Reply {
  AnonymizationRecord record;
  std::string text;
};

// 1 MB holding `values` placeholders; `shape` 0 plain, 1 brackets, 2 hex only, 3 mixed.
Reply make_reply(int values, int shape) {
  Reply r;
  const std::string filler(1'000'000 / values - vt::privacy::kPlaceholderLength, 'w');
  for (int i = 0; i < values; ++i) {
    const std::string ph = vt::privacy::placeholder_for("value-" + std::to_string(i), "bench-key");
    const int s = shape == 3 ? i % 3 : shape;
    std::string v = s == 0 ? "Person " + std::to_string(i) : s == 1 ? "[x" + std::to_string(i) + "]" : "beef" + std::to_string(i);
    r.record.sealed[ph] = Value{{"v", v}};
    r.text += filler.substr(0, filler.size() / 2) + ph + filler.substr(filler.size() / 2);
  }
  return r;
}

// The middleware's former inject: the whole text searched again after each token.
std::string middleware_walk(std::string work, const std::vector<std::pair<std::string, std::string>>& vault) {
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < vault.size(); ++i) index.emplace(vault[i].first, i);
  std::priority_queue<std::size_t> pending;
  std::unordered_set<std::size_t> queued;
  std::size_t below = vault.size();
  auto collect = [&] {
    for (std::size_t pos = work.find(vt::security::kTokenPrefix); pos != std::string::npos;
         pos = work.find(vt::security::kTokenPrefix, pos + 1)) {
      const std::string_view w = std::string_view(work).substr(pos, vt::security::kTokenLength);
      if (!vt::security::is_token(w)) continue;
      auto it = index.find(std::string(w));
      if (it != index.end() && it->second < below && queued.insert(it->second).second) pending.push(it->second);
    }
  };
  collect();
  while (!pending.empty()) {
    below = pending.top();
    pending.pop();
    work = replace_all(work, vault[below].first, vault[below].second);
    collect();
  }
  return work;
}

template <class F>
double seconds_per_call(F&& f, double budget = 1.0) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  int n = 0;
  do {
    f();
    ++n;
  } while (std::chrono::duration<double>(clock::now() - start).count() < budget);
  return std::chrono::duration<double>(clock::now() - start).count() / n;
}

// Tokens "<SECRET_" + 8 hex digits counting up from 0, the same for both redactors.
vt::security::RedactionMiddleware::TokenSource counting_tokens() {
  return [n = 0u]() mutable {
    char buf[32];
    std::snprintf(buf, sizeof buf, "<SECRET_%08x>", n++);
    return std::string(buf);
  };
}

// The middleware's former redact: for each match, a fresh token and a
// replacement over the whole text, which is searched again for the next.
std::string middleware_redact_walk(std::string work, vt::security::RedactionMiddleware::TokenSource source) {
  std::unordered_set<std::string> used;
  for (const vt::re::Pattern& pattern : vt::security::secret_patterns()) {
    for (const vt::re::Match& m : pattern.finditer(work)) {
      const std::string value = *m.group(2);
      std::string token;
      do token = source();
      while (used.contains(token) || work.find(token) != std::string::npos);
      work = replace_all(work, value, token);
      used.insert(token);
    }
  }
  return work;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("%-52s %12s %12s %8s\n", "restore, 1 MB", "walk ms", "now ms", "x");
  const char* shapes[] = {"plain values", "values with [ ]", "values of hex only", "mixed"};
  for (int shape = 0; shape < 4; ++shape) {
    const Reply r = make_reply(4000, shape);
    const std::string expected = walk(r.text, r.record);
    if (vt::privacy::deanonymize(r.text, r.record, open) != expected) {
      std::fprintf(stderr, "deanonymize differs from the walk\n");
      return 1;
    }
    const double before = seconds_per_call([&] { benchmark::DoNotOptimize(walk(r.text, r.record)); });
    const double after =
        seconds_per_call([&] { benchmark::DoNotOptimize(vt::privacy::deanonymize(r.text, r.record, open)); });
    std::printf("%-52s %12.2f %12.2f %8.1f\n", ("inject, 4,000 values, " + std::string(shapes[shape])).c_str(),
                before * 1e3, after * 1e3, before / after);
  }

  // 1,361 secrets in 1 MB, through the middleware's own redact.
  std::string prompt;
  const int secrets = 1361;
  const std::string filler(1'000'000 / secrets - 40, 'w');
  for (int i = 0; i < secrets; ++i) {
    char value[32];
    std::snprintf(value, sizeof value, "k%019d", i);
    prompt += filler + " api_key: " + value + " ";
  }
  vt::security::RedactionMiddleware middleware;
  const std::string redacted = middleware.redact(prompt);
  const auto vault = middleware.vault();
  if (middleware.inject(redacted) != prompt || middleware_walk(redacted, vault) != prompt) {
    std::fprintf(stderr, "middleware inject did not restore the prompt\n");
    return 1;
  }
  const double before = seconds_per_call([&] { benchmark::DoNotOptimize(middleware_walk(redacted, vault)); });
  const double after = seconds_per_call([&] { benchmark::DoNotOptimize(middleware.inject(redacted)); });
  std::printf("%-52s %12.2f %12.2f %8.1f\n", "RedactionMiddleware.inject, 1,361 tokens", before * 1e3, after * 1e3,
              before / after);

  const std::string redacted_before = middleware_redact_walk(prompt, counting_tokens());
  if (vt::security::RedactionMiddleware(counting_tokens()).redact(prompt) != redacted_before) {
    std::fprintf(stderr, "middleware redact differs from its former walk\n");
    return 1;
  }
  const double redact_before =
      seconds_per_call([&] { benchmark::DoNotOptimize(middleware_redact_walk(prompt, counting_tokens())); });
  const double redact_after = seconds_per_call([&] {
    vt::security::RedactionMiddleware fresh(counting_tokens());
    benchmark::DoNotOptimize(fresh.redact(prompt));
  });
  std::printf("%-52s %12.2f %12.2f %8.1f\n", "RedactionMiddleware.redact, 1,361 tokens", redact_before * 1e3,
              redact_after * 1e3, redact_before / redact_after);
  return 0;
}
