"""Retrieval profiles over the relevance sorter, variant evaluation and the
adoption gates, as the ablation and a host drive them."""
import dataclasses
import logging

import pytest

from core.embeddings import profiles as pf
from core.embeddings.blend_grader import (
    IDENTIFIER_SLICES,
    AdoptionDecision,
    RetrievalVariant,
    VariantEvaluation,
    _slice_recall,
    choose_best_variant,
    decide_adoption,
    evaluate_variants,
)
from core.embeddings.eval import EvalReport, RelevanceJudgment as J, RetrievalEvaluator, RetrievedItem, SliceReport
from core.embeddings.profiles import (
    DEFAULT_PROFILES,
    DENSE_ONLY,
    HYBRID_BM25,
    HYBRID_RERANK,
    RetrievalProfile,
    profile_retriever,
    resolve_profiles,
)
from core.rag.relevance_sorter import RerankCandidate as C

GRADER = "core.embeddings.blend_grader"


def cand(cid, rank, text="filler words", doc="d", in_scope=True, **kw):
    return C(text=text, dense_rank=rank, dense_score=1.0 / (rank + 1), id=cid,
             metadata={"document_id": doc, "in_scope": in_scope}, **kw)


def scope(c):
    return bool(c.metadata.get("in_scope", True))


# ---- profiles ----

def test_profile_constants():
    assert DEFAULT_PROFILES == [DENSE_ONLY, HYBRID_BM25, HYBRID_RERANK]
    assert DENSE_ONLY == RetrievalProfile("dense_only", "none", True, False, 5.0)
    assert HYBRID_BM25 == RetrievalProfile("hybrid_bm25", "rrf", modeled_latency_ms=20.0)
    assert HYBRID_RERANK == RetrievalProfile("hybrid_rerank", "cross_encoder", False, True, 900.0)
    assert hash(DENSE_ONLY) == hash(RetrievalProfile("dense_only", "none", True, False, 5.0))
    with pytest.raises(dataclasses.FrozenInstanceError):
        DENSE_ONLY.name = "x"


OTHER_BASE = RetrievalProfile("bm25_base", "rrf", is_baseline=True, modeled_latency_ms=10_000.0)


@pytest.mark.parametrize("scorer, budget, profiles, want", [
    (None, 50.0, None, [DENSE_ONLY, HYBRID_BM25]),
    (len, 1000.0, None, [DENSE_ONLY, HYBRID_BM25, HYBRID_RERANK]),
    (len, 100.0, None, [DENSE_ONLY, HYBRID_BM25]),
    (None, 20.0, None, [DENSE_ONLY, HYBRID_BM25]),
    (len, 4.0, None, [DENSE_ONLY]),
    (None, 50.0, [HYBRID_BM25], [DENSE_ONLY, HYBRID_BM25]),
    (None, 50.0, [], [DENSE_ONLY]),
    (None, 5000.0, [HYBRID_RERANK], [DENSE_ONLY]),
    (None, 1.0, [HYBRID_BM25, OTHER_BASE, HYBRID_BM25], [OTHER_BASE]),
    (None, 50.0, (HYBRID_BM25, HYBRID_BM25), [DENSE_ONLY, HYBRID_BM25, HYBRID_BM25]),
], ids=lambda v: repr(v)[:30])
def test_resolve_profiles(scorer, budget, profiles, want):
    kw = {} if profiles is None else {"profiles": profiles}
    before = list(profiles) if profiles is not None else None
    assert resolve_profiles(available_scorer=scorer, latency_budget_ms=budget, **kw) == want
    assert profiles is None or list(profiles) == before
    with pytest.raises(TypeError):
        resolve_profiles(None, 50.0)


def test_retriever_filters_before_ranking_and_cuts_to_top_k():
    pool = [cand("far", 0, in_scope=False, text="alpha beta")] + [cand("c%d" % i, i) for i in range(1, 14)]
    pool.append(cand("rel", 14, text="alpha beta gamma"))
    for profile in DEFAULT_PROFILES:
        items = profile_retriever(profile, lambda q: list(pool), scope_filter=scope)("alpha beta gamma")
        assert "far" not in [i.chunk_id for i in items] and len(items) == 10
    dense = profile_retriever(DENSE_ONLY, lambda q: list(reversed(pool)), scope_filter=scope)("q")
    assert [i.chunk_id for i in dense] == ["c%d" % i for i in range(1, 11)]
    assert profile_retriever(DENSE_ONLY, lambda q: pool, scope_filter=scope, top_k=0)("q") == []
    hybrid = profile_retriever(HYBRID_BM25, lambda q: pool, scope_filter=scope)("alpha beta gamma")
    lifted = [i for i in hybrid if i.chunk_id == "rel"]  # dense rank 14, lifted by its terms
    assert lifted and lifted[0].score == pool[-1].rerank_score > 0  # the score is written in place
    rerank = profile_retriever(HYBRID_RERANK, lambda q: pool, scope_filter=scope)("alpha beta gamma")
    assert rerank == hybrid
    assert [c.id for c in pool][:2] == ["far", "c1"]  # the pool's own order is left alone


def test_empty_pools_never_reach_the_sorter():
    calls = []
    assert profile_retriever(HYBRID_BM25, lambda q: [], scope_filter=lambda c: calls.append(c))("q") == []
    pool = [cand("a", 0)]
    assert profile_retriever(HYBRID_BM25, lambda q: pool, scope_filter=lambda c: calls.append(c))("q") == []
    assert calls == pool and pool[0].rerank_score == 0.0


def test_scorer_scores_in_place_and_failures_fall_back():
    pool = [cand("a", 0), cand("b", 1), cand("c", 2)]

    def scorer(query, c):
        if c.id == "b":
            raise ValueError("model down")
        return {"a": 0.1, "c": 0.9}[c.id]
    items = profile_retriever(HYBRID_RERANK, lambda q: pool, scope_filter=scope, scorer=scorer)("q")
    assert [(i.chunk_id, i.score) for i in items] == [("c", 0.9), ("a", 0.1), ("b", -1.0)]

    def interrupt(query, c):
        raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        profile_retriever(HYBRID_RERANK, lambda q: pool, scope_filter=scope, scorer=interrupt)("q")


@pytest.mark.parametrize("cid, metadata, want", [
    ("c1", {"chunk_id": "x", "document_id": "d"}, ("c1", "d")),
    (None, {"chunk_id": "x", "document_id": 7}, ("x", "7")),
    ("", {"chunk_id": 12}, ("12", "")),
    (None, {}, ("", "")),
    (None, None, ("", "")),
])
def test_identifier_mapping(cid, metadata, want):
    c = C(text="t", id=cid, metadata=metadata)
    if metadata is None:
        c.metadata = None
    assert (pf._chunk_id(c), pf._document_id(c)) == want


# ---- variant evaluation ----

def report(r10, ndcg=0.5, latency=5.0, slices=()):
    rows = [SliceReport(slice=s, n=1, recall_at_10=v, mrr=0.0, ndcg_at_10=0.0, top3_chunk_hit=0.0, failed=False)
            for s, v in slices]
    return EvalReport(n_queries=1, recall_at_5=0.0, recall_at_10=r10, mrr=0.0, ndcg_at_10=ndcg, top3_chunk_hit=0.0,
                      top5_document_hit=0.0, mean_latency_ms=latency, recall_at_10_ci95=0.0, slices=rows,
                      exact_identifier_recall=None)


def ve(name, r10, baseline=False, **kw):
    return VariantEvaluation(name, baseline, report(r10, **kw))


def test_evaluate_variants_uses_one_evaluator_in_order():
    judgments = [J("q", "q", "far", ["a"])]
    calls = []

    class Counting(RetrievalEvaluator):
        def evaluate(self, js, retriever):
            calls.append(js)
            return super().evaluate(js, retriever)
    variants = [RetrievalVariant("dense", lambda q: [RetrievedItem("a", "d")], is_baseline=True),
                RetrievalVariant("none", lambda q: []), RetrievalVariant("none", lambda q: [])]
    out = evaluate_variants(variants, judgments, evaluator=Counting())
    assert [(e.name, e.is_baseline, e.report.recall_at_10) for e in out] == [
        ("dense", True, 1.0), ("none", False, 0.0), ("none", False, 0.0)]
    assert len(calls) == 3 and all(c is judgments for c in calls)
    assert evaluate_variants([], []) == []
    with pytest.raises(ValueError, match="^no judgments to evaluate$"):
        evaluate_variants(variants[:1], [])
    d = out[0].as_dict()
    assert list(d) == ["name", "is_baseline", "report"] and d["report"] == out[0].report.as_dict()


def test_slice_recall_lookup():
    r = report(0.5, slices=[("dfars", 0.25), ("far", 0.75), ("far", 0.1), ("FAR", 0.9)])
    assert _slice_recall(r, "far") == 0.75 and _slice_recall(r, "nist") is None
    assert _slice_recall(report(0.5, slices=[("FAR", 1.0)]), "far") is None
    assert IDENTIFIER_SLICES == ("far", "dfars", "nist", "sections_lm")


# ---- adoption gates ----

@pytest.mark.parametrize("cand_kw, base_kw, gates, reasons", [
    ({"r10": 0.72, "ndcg": 0.5}, {"r10": 0.70, "ndcg": 0.5}, {}, []),
    ({"r10": 0.82, "ndcg": 0.5}, {"r10": 0.80, "ndcg": 0.5}, {},
     ["no meaningful gain (\u0394recall=0.020, \u0394ndcg=0.000)"]),
    ({"r10": 0.5, "ndcg": 0.53}, {"r10": 0.5, "ndcg": 0.5}, {}, []),
    ({"r10": 0.512, "ndcg": 0.496}, {"r10": 0.5, "ndcg": 0.5}, {},
     ["no meaningful gain (\u0394recall=0.012, \u0394ndcg=-0.004)"]),
    ({"r10": 0.4, "ndcg": 0.4}, {"r10": 0.5, "ndcg": 0.5}, {},
     ["no meaningful gain (\u0394recall=-0.100, \u0394ndcg=-0.100)"]),
    ({"r10": 0.9, "slices": [("nist", 0.5)]}, {"r10": 0.1}, {}, ["identifier slice nist below floor (0.500 < 0.700)"]),
    ({"r10": 0.9, "slices": [("far", 0.7)]}, {"r10": 0.1, "slices": [("far", 0.7)]}, {}, []),
    ({"r10": 0.9, "slices": [("far", 0.6)]}, {"r10": 0.1, "slices": [("far", 0.9)]}, {},
     ["identifier slice far below floor (0.600 < 0.700)", "identifier slice far regressed (0.600 < baseline 0.900)"]),
    ({"r10": 0.9, "slices": [("far", 5 / 6)]}, {"r10": 0.1, "slices": [("far", 1.0)]}, {},
     ["identifier slice far regressed (0.833 < baseline 1.000)"]),
    ({"r10": 0.9}, {"r10": 0.1, "slices": [("nist", 1.0)]}, {}, []),
    ({"r10": 0.9, "slices": [("code", 0.0)]}, {"r10": 0.1}, {}, []),
    ({"r10": 0.9, "latency": 800.0}, {"r10": 0.1}, {}, []),
    ({"r10": 0.9, "latency": 800.4}, {"r10": 0.1}, {}, ["latency 800ms over budget 800ms"]),
    ({"r10": 0.9, "latency": 950.4}, {"r10": 0.1}, {}, ["latency 950ms over budget 800ms"]),
    ({"r10": 0.9, "latency": 1500.0}, {"r10": 0.1}, {"latency_budget_ms": 2000.0}, []),
    ({"r10": 0.9, "slices": [("far", 0.6)]}, {"r10": 0.1, "slices": [("far", 0.9)]},
     {"identifier_slice_floor": 0.5, "max_identifier_regression": 0.35}, []),
], ids=lambda v: repr(v)[:40])
def test_decide_adoption(cand_kw, base_kw, gates, reasons, caplog):
    caplog.set_level(logging.WARNING, GRADER)
    d = decide_adoption(ve("cand", **cand_kw), ve("base", baseline=True, **base_kw), **gates)
    assert d == AdoptionDecision("cand", not reasons, reasons, "dense_only")
    assert caplog.messages == ([] if not reasons else ["variant cand not adopted: %r" % reasons])


def test_choose_best_variant(caplog):
    caplog.set_level(logging.WARNING, GRADER)
    base = ve("dense", 0.5, baseline=True)
    slow = ve("slow", 0.9, latency=900.0)
    fast = ve("fast", 0.8)
    also = ve("also", 0.8)
    assert choose_best_variant([base, fast, slow, also]).variant == "fast"
    assert caplog.messages == ["variant slow not adopted: ['latency 900ms over budget 800ms']"]
    caplog.clear()
    only = choose_best_variant([ve("base_x", 0.9, baseline=True), ve("second_base", 0.1, baseline=True)])
    assert only == AdoptionDecision("dense_only", False, ["no candidate variant cleared the adoption gates"])
    assert caplog.messages == []
    assert choose_best_variant([base, slow], latency_budget_ms=2000.0).variant == "slow"
    with pytest.raises(ValueError, match="^no baseline variant provided$"):
        choose_best_variant([fast])
    with pytest.raises(ValueError, match="^no baseline variant provided$"):
        choose_best_variant([])
    with pytest.raises(TypeError, match="unexpected keyword argument 'speed'"):
        choose_best_variant([base, fast], speed=1)
    assert choose_best_variant([base], speed=1).adopt is False  # never examined without candidates


def test_decision_records():
    a, b = AdoptionDecision("x", True), AdoptionDecision("y", False)
    a.reasons.append("r")
    assert b.reasons == [] and a.fallback == "dense_only"
    d = a.as_dict()
    assert list(d) == ["variant", "adopt", "reasons", "fallback"]
    d["reasons"].append("more")
    assert a.reasons == ["r"]
