"""The hybrid-retrieval ablation end to end: scenarios, runs, the evidence
map and the page, byte for byte."""
import importlib.util
import json
import logging
import math
import os
import threading

import pytest

from core.embeddings import ablation as ab
from core.embeddings.ablation import (
    DEFERRED,
    DENSE_ONLY,
    HYBRID_BM25,
    SCENARIOS,
    AblationReport,
    AblationScenario,
    AdoptionDecision,
    RetrievalProfile,
    adopt_scenario,
    refuse_scenario,
    render_markdown,
    run_ablation,
)
from core.embeddings.profiles import HYBRID_RERANK

GRADER = "core.embeddings.blend_grader"

_spec = importlib.util.spec_from_file_location(
    "rerank_reference", os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench", "rerank_reference.py"))
rr = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(rr)

FAR_Q = "far 52.204-21 basic safeguarding covered contractor"
BOUNDARY = (
    "The ablation harness, the optional profiles (dense-only / hybrid-BM25 / hybrid-rerank) with graceful dense-only "
    "fallback and an interactive latency budget, and the vt-embed-ablate CLI ship and run offline, wired to the real "
    "core.rag.relevance_sorter and the merged blend_grader gates. Deferred (in `deferred`): the real local Qwen "
    "cross-encoder (needs the #201 bundle + torch on a GPU box) and the post-#208-cutover run over the curated #206 "
    "corpus against a live Milvus for the actual ablation/load numbers. No number here is a production claim.")
TAIL = [
    "", "## Reproduce", "", "```",
    "python deploy/ops/vt-embed-ablate ablate --scenario both \\",
    "    --out docs/design/local-embeddings/evidence/hybrid-ablation.json \\",
    "    --md docs/design/local-embeddings/evidence/hybrid-ablation.md",
    "```", "", "## Boundary", "", BOUNDARY, "",
]


def page(*lines):
    return "\n".join(list(lines) + TAIL)


ADOPT_PAGE = page(
    "# Hybrid-retrieval ablation \u2014 evidence (#209)",
    "",
    "- Scenario: `adopt`  \u00b7  latency budget: 800.0 ms",
    "- Instance class: `ziz-lab` (no GPU)  \u00b7  `production_ready: False`",
    "- **Decision: adopt=True variant=`hybrid_bm25` fallback=`dense_only`**",
    "",
    "## Variants",
    "",
    "| Profile | baseline | recall@10 | ndcg@10 | latency ms |",
    "|---|---|---|---|---|",
    "| dense_only | True | 0.0 | 0.0 | 5.0 |",
    "| hybrid_bm25 | False | 1.0 | 0.3562 | 20.0 |",
    "",
    "## Identifier-slice gates (FAR / DFARS / NIST / Section L\u00b7M)",
    "",
    "| Slice | baseline r@10 | candidate r@10 | floor | regressed | passed |",
    "|---|---|---|---|---|---|",
    "| far | 0.0 | 1.0 | 0.7 | False | True |",
    "| dfars | 0.0 | 1.0 | 0.7 | False | True |",
    "| nist | 0.0 | 1.0 | 0.7 | False | True |",
    "| sections_lm | 0.0 | 1.0 | 0.7 | False | True |",
    "",
    "Latency: candidate 20.0 ms vs budget 800.0 ms \u2014 within budget: True",
)

REFUSE_PAGE = page(
    "# Hybrid-retrieval ablation \u2014 evidence (#209)",
    "",
    "- Scenario: `refuse`  \u00b7  latency budget: 800.0 ms",
    "- Instance class: `ziz-lab` (no GPU)  \u00b7  `production_ready: False`",
    "- **Decision: adopt=False variant=`dense_only` fallback=`dense_only`**",
    "- Reasons: no candidate variant cleared the adoption gates",
    "",
    "## Variants",
    "",
    "| Profile | baseline | recall@10 | ndcg@10 | latency ms |",
    "|---|---|---|---|---|",
    "| dense_only | True | 1.0 | 1.0 | 5.0 |",
    "| hybrid_bm25 | False | 1.0 | 1.0 | 20.0 |",
    "",
    "## Identifier-slice gates (FAR / DFARS / NIST / Section L\u00b7M)",
    "",
    "_No candidate adopted \u2014 dense-only fallback; identifier gates not applicable._",
    "",
    "Latency: candidate 5.0 ms vs budget 800.0 ms \u2014 within budget: True",
)


def eval_map(r10, mrr, ndcg, top3, latency, exact, failed):
    row = lambda s: {"slice": s, "n": 1, "recall_at_10": r10, "mrr": mrr, "ndcg_at_10": ndcg,  # noqa: E731
                     "top3_chunk_hit": top3, "failed": failed}
    return {"n_queries": 4, "recall_at_5": top3, "recall_at_10": r10, "mrr": mrr, "ndcg_at_10": ndcg,
            "top3_chunk_hit": top3, "top5_document_hit": top3, "mean_latency_ms": latency, "recall_at_10_ci95": 0.0,
            "exact_identifier_recall": exact, "slices": [row(s) for s in ("dfars", "far", "nist", "sections_lm")]}


def expected_map(name, variants, decision, gates, latency):
    return {"issue": "209", "instance_class": "ziz-lab", "gpu_present": False, "scenario": name,
            "latency_budget_ms": 800.0, "profiles": ["dense_only", "hybrid_bm25"], "variants": variants,
            "decision": decision, "identifier_gates": gates, "latency": latency,
            "deferred": [{"category": "cross_encoder_model",
                          "reason": "the real local Qwen cross-encoder needs the #201 model bundle + "
                                    "torch/sentence_transformers on a GPU box"},
                         {"category": "live_corpus",
                          "reason": "live ablation/load numbers require the post-#208 dense cutover run over the "
                                    "curated #206 corpus against a real Milvus"}],
            "production_ready": False}


def gate(s):
    return {"slice": s, "baseline_recall_at_10": 0.0, "candidate_recall_at_10": 1.0, "floor": 0.7,
            "regressed": False, "passed": True}


ADOPT_MAP = expected_map(
    "adopt",
    [{"name": "dense_only", "is_baseline": True, "report": eval_map(0.0, 0.0, 0.0, 0.0, 5.0, 0.0, True)},
     {"name": "hybrid_bm25", "is_baseline": False,
      "report": eval_map(1.0, 0.1667, 0.3562, 0.0, 20.0, 1.0, False)}],
    {"variant": "hybrid_bm25", "adopt": True, "reasons": [], "fallback": "dense_only"},
    [gate(s) for s in ("far", "dfars", "nist", "sections_lm")],
    {"candidate_ms": 20.0, "budget_ms": 800.0, "within_budget": True})

REFUSE_MAP = expected_map(
    "refuse",
    [{"name": "dense_only", "is_baseline": True, "report": eval_map(1.0, 1.0, 1.0, 1.0, 5.0, 1.0, False)},
     {"name": "hybrid_bm25", "is_baseline": False, "report": eval_map(1.0, 1.0, 1.0, 1.0, 20.0, 1.0, False)}],
    {"variant": "dense_only", "adopt": False, "reasons": ["no candidate variant cleared the adoption gates"],
     "fallback": "dense_only"},
    [], {"candidate_ms": 5.0, "budget_ms": 800.0, "within_budget": True})


@pytest.mark.parametrize("name, want_map, want_page", [("adopt", ADOPT_MAP, ADOPT_PAGE),
                                                       ("refuse", REFUSE_MAP, REFUSE_PAGE)])
def test_both_scenarios_decide_as_built_and_render_byte_for_byte(name, want_map, want_page):
    scenario = SCENARIOS[name]()
    rep = run_ablation(scenario, [DENSE_ONLY, HYBRID_BM25])
    assert rep.decision.adopt is scenario.expect_adopt
    assert json.dumps(rep.as_dict()) == json.dumps(want_map)
    assert render_markdown(rep) == want_page and render_markdown(rep).endswith("claim.\n")


def test_hybrid_rank_follows_the_sorters_reference_fusion():
    pool = adopt_scenario().pools[FAR_Q]
    _, order = rr.rrf(FAR_Q, [(c.text, c.dense_rank, None) for c in pool])
    rank = [pool[i].id for i in order].index("far-rel") + 1
    rep = run_ablation(adopt_scenario(), [DENSE_ONLY, HYBRID_BM25])
    hybrid = rep.variants[1].report
    assert hybrid.mrr == 1 / rank and hybrid.ndcg_at_10 == 1 / math.log2(rank + 1)


def test_scenarios_and_their_pools():
    a, r = adopt_scenario(), refuse_scenario()
    assert (a.name, a.expect_adopt, r.name, r.expect_adopt) == ("adopt", True, "refuse", False)
    assert list(a.pools) == [q[4] for q in ab._ID_QUERIES] and [j.query_id for j in a.judgments] == [
        "far-q", "df-q", "ni-q", "lm-q"]
    assert all(j.exact_identifier for j in a.judgments)
    assert [c.id for c in a.pools[FAR_Q]] == ["far-q-x%d" % i for i in range(12)] + ["far-rel", "far-q-x13"]
    assert [c.id for c in r.pools[FAR_Q]] == ["far-rel"] + ["far-q-x%d" % i for i in range(1, 14)]
    rel = a.pools[FAR_Q][12]
    assert (rel.text, rel.dense_rank, rel.dense_score, rel.metadata) == (FAR_Q, 12, 1 / 13, {
        "document_id": "far-d", "in_scope": True})
    assert a.pools[FAR_Q][0].metadata == {"document_id": "far-q-xd", "in_scope": True}
    assert all(ab.in_scope(c) for p in (a, r) for pool in p.pools.values() for c in pool)
    fn = a.pool_fn()
    one, two = fn(FAR_Q), fn(query=FAR_Q)
    assert one is not two and one == two and one[0] is a.pools[FAR_Q][0]
    one.pop()
    assert len(two) == len(a.pools[FAR_Q]) == 14 and fn("far-q") == []
    assert SCENARIOS["adopt"]() is not SCENARIOS["adopt"]() and list(SCENARIOS) == ["adopt", "refuse"]


def test_candidate_scope_and_clock():
    c = ab._candidate("c", "d", 0, "text")
    assert (c.dense_score, c.metadata, c.has_image, c.rerank_score, c.id) == (
        1.0, {"document_id": "d", "in_scope": True}, False, 0.0, "c")
    assert ab._candidate("c", "d", 12, "t", in_scope=False).dense_score == 1 / 13
    assert not ab.in_scope(ab._candidate("c", "d", 1, "t", in_scope=False))
    assert ab.in_scope(ab.RerankCandidate(text="t"))
    assert not ab.in_scope(ab.RerankCandidate(text="t", metadata={"in_scope": 0}))
    clock = ab._modeled_clock(20.0)
    assert (clock(), clock()) == (0.02, 0.04)
    assert ab._modeled_clock(20)() == 0.02
    with pytest.raises(TypeError):
        ab._modeled_clock("20")


@pytest.mark.parametrize("rank", [-1, 14, 10**20])
def test_pool_positions_outside_the_pool_are_refused(rank):
    with pytest.raises(ValueError, match="rel_rank"):
        ab._pool_with_relevant_at(rank, "q", "rel", "d", "text")
    assert [c.id for c in ab._pool_with_relevant_at(13, "q", "rel", "d", "t")][-1] == "rel"


def test_report_defaults_are_fresh():
    dec = AdoptionDecision("dense_only", False)
    a = AblationReport(scenario="s", latency_budget_ms=800.0, profiles=[], variants=[], decision=dec)
    b = AblationReport(scenario="s", latency_budget_ms=800.0, profiles=[], variants=[], decision=dec)
    assert a.deferred == DEFERRED and a.production_ready is False and a.identifier_gates == [] and a.latency == {}
    a.deferred.append({"x": "y"})
    a.deferred[0]["reason"] = "changed"
    a.identifier_gates.append(1)
    a.latency["k"] = 1
    assert b.deferred == DEFERRED and len(DEFERRED) == 2 and b.identifier_gates == [] and b.latency == {}
    d = b.as_dict()
    d["deferred"].append(1)
    assert len(b.deferred) == 2
    assert (d["identifier_gates"], d["latency"], d["issue"]) == ([], {}, "209")
    with pytest.raises(KeyError):
        render_markdown(b)  # an empty latency map cannot be rendered


def test_rendering_edges():
    dec = AdoptionDecision("v", False, ["a", "b"])
    rep = AblationReport(scenario="s", latency_budget_ms=1000.0, profiles=[], variants=[], decision=dec,
                         identifier_gates=[{"slice": "far", "baseline_recall_at_10": None,
                                            "candidate_recall_at_10": 1e-05, "floor": 1, "regressed": False,
                                            "passed": True}],
                         latency={"candidate_ms": 20.0, "budget_ms": 1e16, "within_budget": True})
    text = render_markdown(rep).split("\n")
    assert "- Reasons: a; b" in text and "- Scenario: `s`  \u00b7  latency budget: 1000.0 ms" in text
    assert "| far | None | 1e-05 | 1 | False | True |" in text
    assert "Latency: candidate 20.0 ms vs budget 1e+16 ms \u2014 within budget: True" in text
    i = text.index("|---|---|---|---|---|")
    assert text[i + 1] == ""  # no variant rows
    dec.reasons = [1]
    with pytest.raises(TypeError):
        render_markdown(rep)


def scenario_without(slice_name):
    s = adopt_scenario()
    s.judgments = [j for j in s.judgments if j.slice != slice_name]
    return s


def grader_messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == GRADER]


def test_run_edges(caplog):
    caplog.set_level(logging.WARNING, GRADER)
    only = run_ablation(adopt_scenario(), [DENSE_ONLY])
    assert (only.decision.variant, only.identifier_gates, only.latency["budget_ms"]) == ("dense_only", [], 800.0)
    assert math.isclose(only.latency["candidate_ms"], 5.0)

    other = RetrievalProfile("base", "none", is_baseline=True, modeled_latency_ms=7.0)
    rep = run_ablation(refuse_scenario(), [other, HYBRID_BM25])
    assert rep.identifier_gates == [] and math.isclose(rep.latency["candidate_ms"], 7.0)

    rep = run_ablation(adopt_scenario(), [DENSE_ONLY, HYBRID_BM25], latency_budget_ms=10.0)
    assert not rep.decision.adopt and rep.latency["within_budget"] and math.isclose(rep.latency["candidate_ms"], 5.0)

    for floor in (1.0, 1):
        rep = run_ablation(adopt_scenario(), [DENSE_ONLY, HYBRID_BM25], gate_kwargs={"identifier_slice_floor": floor})
        assert all(g["floor"] == 1.0 and type(g["floor"]) is float and g["passed"] for g in rep.identifier_gates)
    rep = run_ablation(adopt_scenario(), [DENSE_ONLY, HYBRID_BM25], gate_kwargs={"max_identifier_regression": 0.5})
    assert [g["regressed"] for g in rep.identifier_gates] == [False] * 4
    rep = run_ablation(scenario_without("nist"), [DENSE_ONLY, HYBRID_BM25])
    assert [g["slice"] for g in rep.identifier_gates] == ["far", "dfars", "sections_lm"]

    caplog.clear()
    rep = run_ablation(adopt_scenario(), [DENSE_ONLY, HYBRID_BM25, HYBRID_RERANK])
    assert rep.decision.variant == "hybrid_bm25" and grader_messages(caplog) == []
    assert rep.variants[2].report.recall_at_10 == rep.variants[1].report.recall_at_10 == 1.0
    rep = run_ablation(adopt_scenario(), [DENSE_ONLY, HYBRID_RERANK, HYBRID_BM25])
    assert rep.decision.variant == "hybrid_bm25"
    assert grader_messages(caplog) == ["variant hybrid_rerank not adopted: ['latency 900ms over budget 800ms']"]

    twin = RetrievalProfile("hybrid_bm25", "none", modeled_latency_ms=1.0)
    rep = run_ablation(adopt_scenario(), [DENSE_ONLY, HYBRID_BM25, twin])
    assert rep.profiles == ["dense_only", "hybrid_bm25", "hybrid_bm25"]
    assert rep.latency["candidate_ms"] == rep.variants[1].report.mean_latency_ms


def test_run_refusals():
    with pytest.raises(TypeError, match="multiple values for keyword argument 'latency_budget_ms'"):
        run_ablation(adopt_scenario(), [DENSE_ONLY], gate_kwargs={"latency_budget_ms": 1.0})
    with pytest.raises(TypeError, match="unexpected keyword argument 'speed'"):
        run_ablation(adopt_scenario(), [DENSE_ONLY], gate_kwargs={"speed": 1.0})
    with pytest.raises(ValueError, match="^no baseline variant provided$"):
        run_ablation(adopt_scenario(), [HYBRID_BM25])
    with pytest.raises(ValueError, match="^no baseline variant provided$"):
        run_ablation(adopt_scenario(), [])
    with pytest.raises(ValueError, match="^no judgments to evaluate$"):
        run_ablation(AblationScenario("e", [], {}, False), [DENSE_ONLY])
    with pytest.raises(TypeError):  # the gates compare it with recalls
        run_ablation(adopt_scenario(), [DENSE_ONLY, HYBRID_BM25], gate_kwargs={"identifier_slice_floor": "0.9"})
    with pytest.raises(TypeError):
        run_ablation(adopt_scenario(), [DENSE_ONLY], 800.0)  # the budget is named only


def test_scorer_failures_fall_back_and_interrupts_pass_through():
    def failing(query, c):
        raise RuntimeError("model down")
    rep = run_ablation(adopt_scenario(), [DENSE_ONLY, HYBRID_RERANK], scorer=failing, latency_budget_ms=1000.0)
    assert rep.variants[1].report.recall_at_10 == 0.0  # every candidate fell back to its dense rank

    def interrupt(query, c):
        raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        run_ablation(adopt_scenario(), [DENSE_ONLY, HYBRID_RERANK], scorer=interrupt)


def test_sixteen_runs_share_one_scenario():
    scenario = adopt_scenario()
    want = json.dumps(run_ablation(adopt_scenario(), [DENSE_ONLY, HYBRID_BM25]).as_dict())
    got, errors = [], []

    def run():
        try:
            for _ in range(3):
                got.append(json.dumps(run_ablation(scenario, [DENSE_ONLY, HYBRID_BM25]).as_dict()))
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)
    threads = [threading.Thread(target=run) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and got == [want] * 48
    assert all(isinstance(c.rerank_score, float) for pool in scenario.pools.values() for c in pool)
