/*
 * Renders the JSON result of an ablation run as one Markdown page. The map is walked in page
 * order: `at` fetches an entry, `show` turns it into text, and the finished lines gather in a
 * vector that is joined at the end. Figures and verdicts are printed as given; none is computed or
 * cross-checked here. The first missing or wrongly typed entry ends the call with an exception, so
 * a partial page is never returned.
 */
#include "core/embeddings/ablation.hpp"

#include <vector>

#include "vt/errors.hpp"
#include "vt/pyrepr.hpp"

namespace vt::embeddings {

namespace {

using vt::json::Value;

// Works like Python's map[key]: TypeError when the value is not a map, KeyError when the key is
// absent. An entry that is present but null is returned like any other. The reference points into
// the caller's document, so nothing is copied.
const Value& at(const Value& map, const char* key) {
  if (!map.is_object())
    throw vt::TypeError("'" + std::string(vt::py::type_name(map)) + "' object is not subscriptable");
  auto it = map.find(key);
  if (it == map.end()) throw vt::KeyError(key);
  return *it;
}

// The value as the page shows it: str() of the Python value.
std::string show(const Value& v) { return vt::py::str(v); }

// Hands an array back unchanged so that it can sit directly in a range-for. Every other kind, null
// included, raises TypeError.
const Value& items(const Value& v) {
  if (!v.is_array()) throw vt::TypeError("'" + std::string(vt::py::type_name(v)) + "' object is not iterable");
  return v;
}

}  // namespace

std::string render_ablation_markdown(const Value& d) {
  std::vector<std::string> lines;
  lines.push_back("# Hybrid-retrieval ablation \u2014 evidence (#209)");
  lines.push_back("");
  // Values follow Python's spelling, so a JSON true prints as True and a null as None.
  lines.push_back("- Scenario: `" + show(at(d, "scenario")) + "`  \u00b7  latency budget: " +
                  show(at(d, "latency_budget_ms")) + " ms");
  lines.push_back("- Instance class: `" + show(at(d, "instance_class")) + "` (no GPU)  \u00b7  `production_ready: " +
                  show(at(d, "production_ready")) + "`");
  const Value& decision = at(d, "decision");
  lines.push_back("- **Decision: adopt=" + show(at(decision, "adopt")) + " variant=`" +
                  show(at(decision, "variant")) + "` fallback=`" + show(at(decision, "fallback")) + "`**");
  const Value& reasons = at(decision, "reasons");
  // An empty array or a null leaves the line out, though the key itself must exist. Any other
  // non-array value passes this test only to raise TypeError in items.
  if (reasons.is_array() ? !reasons.empty() : !reasons.is_null()) {
    std::string line = "- Reasons: ";
    std::size_t i = 0;
    for (const Value& r : items(reasons)) {
      // Reasons are joined as Python's "; ".join would do it, so a number is refused and not
      // converted. The position in the message counts from 0.
      if (!r.is_string())
        throw vt::TypeError("sequence item " + std::to_string(i) + ": expected str instance, " +
                            vt::py::type_name(r) + " found");
      // The old value of i is tested, so no separator goes before the first reason: ["a", "b"]
      // gives "- Reasons: a; b".
      if (i++) line += "; ";
      line += r.get<std::string>();
    }
    lines.push_back(line);
  }
  lines.push_back("");
  lines.push_back("## Variants");
  lines.push_back("");
  lines.push_back("| Profile | baseline | recall@10 | ndcg@10 | latency ms |");
  lines.push_back("|---|---|---|---|---|");
  // An empty list leaves the table with its header only. Each variant must carry a "report" map
  // holding the three metrics.
  for (const Value& v : items(at(d, "variants"))) {
    const Value& report = at(v, "report");
    lines.push_back("| " + show(at(v, "name")) + " | " + show(at(v, "is_baseline")) + " | " +
                    show(at(report, "recall_at_10")) + " | " + show(at(report, "ndcg_at_10")) + " | " +
                    show(at(report, "mean_latency_ms")) + " |");
  }
  lines.push_back("");
  lines.push_back("## Identifier-slice gates (FAR / DFARS / NIST / Section L\u00b7M)");
  lines.push_back("");
  // The key is required even when no candidate was adopted; it is the empty list that selects the
  // note below in place of a table.
  const Value& gates = items(at(d, "identifier_gates"));
  if (!gates.empty()) {
    lines.push_back("| Slice | baseline r@10 | candidate r@10 | floor | regressed | passed |");
    lines.push_back("|---|---|---|---|---|---|");
    for (const Value& g : gates)
      lines.push_back("| " + show(at(g, "slice")) + " | " + show(at(g, "baseline_recall_at_10")) + " | " +
                      show(at(g, "candidate_recall_at_10")) + " | " + show(at(g, "floor")) + " | " +
                      show(at(g, "regressed")) + " | " + show(at(g, "passed")) + " |");
  } else {
    lines.push_back("_No candidate adopted \u2014 dense-only fallback; identifier gates not applicable._");
  }
  lines.push_back("");
  // Read whichever branch ran above, so a dense-only result needs these three entries too; a null
  // candidate_ms prints as None.
  const Value& latency = at(d, "latency");
  lines.push_back("Latency: candidate " + show(at(latency, "candidate_ms")) + " ms vs budget " +
                  show(at(latency, "budget_ms")) + " ms \u2014 within budget: " + show(at(latency, "within_budget")));
  lines.push_back("");
  lines.push_back("## Reproduce");
  lines.push_back("");
  lines.push_back("```");
  lines.push_back("python deploy/ops/vt-embed-ablate ablate --scenario both \\");
  lines.push_back("    --out docs/design/local-embeddings/evidence/hybrid-ablation.json \\");
  lines.push_back("    --md docs/design/local-embeddings/evidence/hybrid-ablation.md");
  lines.push_back("```");
  lines.push_back("");
  lines.push_back("## Boundary");
  lines.push_back("");
  lines.push_back(
      "The ablation harness, the optional profiles (dense-only / hybrid-BM25 / hybrid-rerank) with graceful "
      "dense-only fallback and an interactive latency budget, and the vt-embed-ablate CLI ship and run offline, "
      "wired to the real core.rag.relevance_sorter and the merged blend_grader gates. Deferred (in `deferred`): "
      "the real local Qwen cross-encoder (needs the #201 bundle + torch on a GPU box) and the post-#208-cutover "
      "run over the curated #206 corpus against a live Milvus for the actual ablation/load numbers. No number "
      "here is a production claim.");
  // This empty last element gives the page its closing newline, since the join puts a newline only
  // between lines: {"a", ""} becomes "a\n".
  lines.push_back("");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace vt::embeddings
