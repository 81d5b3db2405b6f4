// Restoring a 1 MB reply: vt::privacy::deanonymize (what inject runs per
// record) with 4,000 placeholders, and RedactionMiddleware::inject with 1,361
// tokens, each beside the replace-one-value-after-another walk it replaced
// (the baseline, run on the same inputs in the same run); then
// RedactionMiddleware::redact on the same 1 MB prompt beside its former
// replace-after-each-match walk, both drawing the same tokens; the same two
// on a 4 KB prompt holding 10 secrets and on one holding none (best of
// several runs, as these take microseconds); and RedactionMiddleware::inject
// on replies of 1 to 8 MB, plain and with nested tokens, whose time grows
// with the reply's length.
//
// The values restored are of three shapes: plain words, values holding
// brackets, and values of placeholder letters only; the last two once sent
// the restore through the walk.
//
//   build/bench/restore_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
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
#include "python_baseline.hpp"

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

// The fastest of `runs` averages, for calls of a few microseconds on a busy machine.
template <class F>
double best_seconds_per_call(F&& f, int runs = 7) {
  double best = seconds_per_call(f, 0.15);
  for (int i = 1; i < runs; ++i) best = std::min(best, seconds_per_call(f, 0.15));
  return best;
}

// A 4 KB prompt of ordinary words with `secrets` labelled values spread through it.
std::string small_prompt(int secrets) {
  static const char* words[] = {"the", "quarterly", "review", "covers", "staffing", "budget", "and",
                                "delivery", "milestones", "for", "program", "office"};
  std::string out;
  int placed = 0;
  for (std::size_t i = 0; out.size() < 4096; ++i) {
    if (placed < secrets && out.size() >= static_cast<std::size_t>(placed + 1) * 4096 / (secrets + 1)) {
      // The four kinds in turn, values of 14 to 90 bytes.
      char value[160];
      const int v = 7919 * (placed + 13);
      switch (placed % 4) {
        case 0: std::snprintf(value, sizeof value, "password: pw-%d-%08d ", placed, v); break;
        case 1: std::snprintf(value, sizeof value, "api_key=ak_live_%08d%08dXyZ ", v, placed); break;
        case 2: std::snprintf(value, sizeof value, "secret: s3cr3t/%d/%016d ", placed, v); break;
        default:
          std::snprintf(value, sizeof value, "token: eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx%08dIn0.c2lnbmF0dXJl%d ", v, placed);
      }
      out += value;
      ++placed;
    }
    out += words[(i * 7) % std::size(words)];
    out += ' ';
  }
  out.resize(4096);
  return out;
}

// `megabytes` of reply holding one token about every kilobyte, and what it
// restores to; `nested`: each token's value holds an older token (a secret
// label before an API-key label).
std::pair<std::string, std::string> token_reply(vt::security::RedactionMiddleware& m, int megabytes,
                                                bool nested = false) {
  std::string prompt;
  const std::string filler(1000, 'w');
  for (int i = 0; prompt.size() < static_cast<std::size_t>(megabytes) * 1'000'000; ++i) {
    char value[32];
    std::snprintf(value, sizeof value, "k%019d", i);
    prompt += filler + (nested ? " secret: api_key=" : " api_key: ") + value + " ";
  }
  return {m.redact(prompt), prompt};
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
    vt::bench::result("inject, 1 MB, 4,000 values, " + std::string(shapes[shape]) + ", against the walk", after * 1e3,
                      before * 1e3, "ms");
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
  vt::bench::result("RedactionMiddleware.inject, 1 MB, 1,361 tokens, against the walk", after * 1e3, before * 1e3, "ms");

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
  vt::bench::result("RedactionMiddleware.redact, 1 MB, 1,361 tokens, against the walk", redact_after * 1e3,
                    redact_before * 1e3, "ms");

  std::printf("\n%-52s %12s %12s %8s\n", "redact, 4 KB prompt", "walk us", "now us", "x");
  for (int secrets : {10, 0}) {
    const std::string small = small_prompt(secrets);
    if (vt::security::RedactionMiddleware(counting_tokens()).redact(small) !=
        middleware_redact_walk(small, counting_tokens())) {
      std::fprintf(stderr, "middleware redact differs from its former walk on 4 KB\n");
      return 1;
    }
    const double walk_s =
        best_seconds_per_call([&] { benchmark::DoNotOptimize(middleware_redact_walk(small, counting_tokens())); });
    const double now_s = best_seconds_per_call([&] {
      vt::security::RedactionMiddleware fresh(counting_tokens());
      benchmark::DoNotOptimize(fresh.redact(small));
    });
    std::printf("%-52s %12.2f %12.2f %8.1f\n",
                ("RedactionMiddleware.redact, " + std::to_string(secrets) + " secrets").c_str(), walk_s * 1e6,
                now_s * 1e6, walk_s / now_s);
    vt::bench::result("RedactionMiddleware.redact, 4 KB, " + std::to_string(secrets) + " secrets, against the walk",
                      now_s * 1e6, walk_s * 1e6, "us");
  }

  for (bool nested : {false, true}) {
    std::printf("\n%-52s %12s %12s\n",
                nested ? "RedactionMiddleware.inject, nested token per KB" : "RedactionMiddleware.inject, one token per KB",
                "ms", "/ 1 MB");
    double one_mb = 0;
    for (int mb : {1, 2, 4, 8}) {
      vt::security::RedactionMiddleware m;
      const auto [reply, expected] = token_reply(m, mb, nested);
      if (m.inject(reply) != expected) {
        std::fprintf(stderr, "middleware inject did not restore %d MB\n", mb);
        return 1;
      }
      const double s = seconds_per_call([&] { benchmark::DoNotOptimize(m.inject(reply)); });
      if (mb == 1) one_mb = s;
      std::printf("%-52s %12.2f %12.2f\n", (std::to_string(mb) + " MB").c_str(), s * 1e3, s / one_mb);
    }
  }
  return 0;
}
