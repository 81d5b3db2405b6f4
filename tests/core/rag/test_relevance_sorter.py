"""Reranking as the knowledge-base block and retrieval evaluation use it."""
import importlib.util
import logging
import math
import os
import random
from types import SimpleNamespace

import pytest

import core.rag.relevance_sorter as rs
from core.rag.relevance_sorter import (
    RelevanceSorter,
    RerankCandidate as C,
    candidates_from_results,
    get_relevance_sorter,
    rerank_documents,
)
from core.vectorstore.embedding_shelf_service import VectorStoreQueryResult
from taskloom.schema import Document

LOGGER = "core.rag.relevance_sorter"

_spec = importlib.util.spec_from_file_location(
    "rerank_reference", os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench", "rerank_reference.py"))
ref = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ref)


def pool(*texts):
    return [C(t, i) for i, t in enumerate(texts)]


def test_defaults():
    s = RelevanceSorter()
    assert (s.strategy, s.rrf_k, s.lexical_weight, s.recency_weight, s.multimodal) == ("rrf", 60, 1.0, 0.0, False)
    assert s._cross_encoder is None and s._llm_scorer is None
    a, b = C("x"), C("x")
    assert (a.dense_rank, a.dense_score, a.id, a.has_image, a.rerank_score) == (0, 0.0, None, False, 0.0)
    assert a == b and a.metadata == {} and a.metadata is not b.metadata
    with pytest.raises(TypeError):
        RelevanceSorter("rrf")


def test_the_numbers():
    (only,) = RelevanceSorter().rerank("anything", [C("x")], top_k=3)
    assert only.rerank_score == pytest.approx(2 / 61) and round(only.rerank_score, 7) == 0.0327869
    cands = pool("lion tiger", "horse", "zebra stripes")
    assert [round(x, 6) for x in rs._bm25_scores("zebra", [rs._tokenize(c.text) for c in cands])] == [0, 0, 0.899843]
    out = RelevanceSorter().rerank("zebra", cands, top_k=3)
    assert [round(c.rerank_score, 7) for c in cands] == [0.0325225, 0.0320020, 0.0322665]
    assert [c.text for c in out] == ["lion tiger", "zebra stripes", "horse"]
    assert [c.text for c in cands] == ["lion tiger", "horse", "zebra stripes"]  # caller's list untouched
    assert all(a is b for a, b in zip(out, (cands[0], cands[2], cands[1])))
    out = RelevanceSorter(lexical_weight=2.0).rerank("zebra", cands, top_k=3)
    assert out[0] is cands[2] and round(cands[2].rerank_score, 7) == 0.0486599
    assert round(cands[0].rerank_score, 7) == 0.0486515
    assert RelevanceSorter(lexical_weight=0.0).rerank("zebra", cands, top_k=3) == cands
    assert rs._bm25_scores("t", [["t", "a"], ["b", "c"], ["d", "e"]]) == [pytest.approx(math.log(8 / 3)), 0.0, 0.0]
    assert round(math.log(8 / 3), 6) == 0.980829


@pytest.mark.parametrize("text, tokens", [
    ("Alpha, beta!", ["alpha", "beta"]),
    (None, []),
    ("", []),
    ("snake_case café ÄBC x9", ["snake", "case", "caf", "bc", "x9"]),
    ("\u212a2 \u0130stanbul", ["k2", "i", "stanbul"]),  # Kelvin sign and dotted capital I lower to ASCII
    ("a\ud800b", ["a", "b"]),
])
def test_tokenize(text, tokens):
    assert rs._tokenize(text) == tokens


def test_bm25_edges():
    assert rs._bm25_scores("x", []) == []
    assert rs._bm25_scores("x", [[], []]) == [0.0, 0.0]
    once = rs._bm25_scores("zebra", [["zebra", "b"], ["c", "d"]])
    assert rs._bm25_scores("zebra zebra", [["zebra", "b"], ["c", "d"]]) == once
    assert rs._bm25_scores("zebra", [["zebra", "zebra"], ["zebra", "d"]])[0] > \
        rs._bm25_scores("zebra", [["zebra", "zebra"], ["zebra", "d"]])[1]


def test_matches_the_formulas_on_random_pools():
    rng = random.Random(7)
    words = ["alpha", "beta", "gamma", "delta", "Zeta", "eta!", "theta", "iota", "kappa", "lambda"]
    for trial in range(60):
        n = rng.randint(1, 40)
        texts = [" ".join(rng.choice(words) for _ in range(rng.randint(0, 12))) for _ in range(n)]
        ranks = list(range(n))
        rng.shuffle(ranks)
        stamps = [rng.choice([None, 100, 200, 300, "250", "2024-01-01"]) for _ in range(n)]
        query = " ".join(rng.choice(words) for _ in range(rng.randint(0, 4)))
        kw = dict(rrf_k=rng.choice([1, 10, 60]), lexical_weight=rng.choice([0.0, 0.5, 1.0, 2.0]),
                  recency_weight=rng.choice([0.0, 0.3]))
        cands = [C(t, r, metadata={"created_at": s}) for t, r, s in zip(texts, ranks, stamps)]
        out = RelevanceSorter(**kw).rerank(query, cands, top_k=n)
        parsed = [float(s) if isinstance(s, (int, str)) and str(s).isdigit() else None for s in stamps]
        scores, order = ref.rrf(query, list(zip(texts, ranks, parsed)), **kw)
        assert [c.rerank_score for c in cands] == pytest.approx(scores, rel=1e-12)
        assert [cands.index(c) for c in out] == order


def test_recency():
    cands = [C("a", 0, metadata={"created_at": 100}), C("b", 1, metadata={}), C("c", 2, metadata={"created_at": 200})]
    RelevanceSorter(recency_weight=1.0).rerank("", cands, top_k=3)
    lex = [1 / 61 + 1 / 61, 1 / 62 + 1 / 62, 1 / 63 + 1 / 63]
    assert [c.rerank_score for c in cands] == pytest.approx([lex[0] + 1 / 62, lex[1] + 1 / 63, lex[2] + 1 / 61])
    unstamped = pool("a", "b")
    RelevanceSorter(recency_weight=1.0).rerank("", unstamped, top_k=2)
    assert [c.rerank_score for c in unstamped] == pytest.approx(lex[:2])
    assert rs._created_at_epoch({"created_at": " 1e3 "}) == 1000.0
    assert rs._created_at_epoch({"created_at": b"12"}) == 12.0
    assert rs._created_at_epoch({"created_at": "2024-01-01T00:00:00"}) is None
    assert rs._created_at_epoch({"created_at": [1]}) is None
    assert rs._created_at_epoch(None) is None


def test_strategies_and_cuts(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    for strategy in ("none", "rrf", "llm", "whatever"):
        assert RelevanceSorter(strategy=strategy).rerank("q", [], top_k=5) == []
    assert caplog.records == []
    cands = [C("a", 2), C("b", 0), C("c", 1), C("d", 0)]
    out = RelevanceSorter(strategy="none").rerank("q", cands, top_k=3)
    assert out == [cands[1], cands[3], cands[2]] and all(c.rerank_score == 0.0 for c in cands)
    assert caplog.messages == ["RelevanceSorter.rerank strategy=none candidates=4 top_k=3"]
    for top_k in (0, -1):
        fresh = pool("a b", "c")
        assert RelevanceSorter().rerank("a", fresh, top_k=top_k) == []
        assert all(c.rerank_score > 0 for c in fresh)
    caplog.clear()
    llm = lambda q, c: pytest.fail("llm scorer must not be called")
    out = RelevanceSorter(strategy="cross_encoder", llm_scorer=llm).rerank("zebra", pool("x", "y", "zebra"), top_k=5)
    assert [c.text for c in out] == ["x", "zebra", "y"]
    assert "strategy=cross_encoder has no scorer wired; falling back to RRF" in caplog.messages
    caplog.clear()
    RelevanceSorter(strategy="RRF").rerank("q", pool("x"), top_k=1)
    RelevanceSorter(strategy="Cross_Encoder").rerank("q", pool("x"), top_k=1)
    assert not any("falling back" in m for m in caplog.messages)


def test_scorer_pass(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    scores = {"a": 0.9, "b": 0.2, "c": 0.9}
    cands = pool("a", "b", "c")
    out = RelevanceSorter(strategy="llm", llm_scorer=lambda q, c: scores[c.text]).rerank("q", cands, top_k=5)
    assert [c.text for c in out] == ["a", "c", "b"]
    assert not any("falling back" in m for m in caplog.messages)

    def picky(q, c):
        if c.dense_rank == 3:
            raise RuntimeError("model down")
        return {0: "0.75", 1: -5.0, 2: "not a number"}[c.dense_rank]
    cands = [C("w", 0, id="w"), C("x", 1, id="x"), C("y", 2, id="y"), C("z", 3, id="z")]
    caplog.clear()
    out = RelevanceSorter(strategy="cross_encoder", cross_encoder=picky).rerank("q", cands, top_k=0)
    assert out == []
    assert [c.rerank_score for c in cands] == [0.75, -5.0, -2.0, -3.0]
    fails = [r for r in caplog.records if r.getMessage().startswith("rerank scorer failed")]
    assert [r.getMessage() for r in fails] == ["rerank scorer failed for id=y; using dense fallback",
                                               "rerank scorer failed for id=z; using dense fallback"]
    assert all(r.exc_info for r in fails)
    out = RelevanceSorter(strategy="cross_encoder", cross_encoder=picky).rerank("q", cands, top_k=9)
    assert [c.id for c in out] == ["w", "y", "z", "x"]

    def interrupt(q, c):
        raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        RelevanceSorter(strategy="llm", llm_scorer=interrupt).rerank("q", pool("a"), top_k=1)


def test_zero_denominator():
    with pytest.raises(ZeroDivisionError):
        RelevanceSorter(rrf_k=-1).rerank("q", pool("a"), top_k=1)


def settings(**kw):
    base = dict(rerank_enabled=True, rerank_strategy="rrf", rrf_k=60, lexical_weight=1.0, recency_weight=0.0,
                multimodal_enabled=False)
    base.update(kw)
    return SimpleNamespace(**base)


def test_sorter_from_settings():
    scorer = lambda q, c: 1.0
    s = get_relevance_sorter(settings(rerank_enabled=False, rerank_strategy="llm"), llm_scorer=scorer)
    assert s.strategy == "none" and s._llm_scorer is scorer
    cfg = settings(rrf_k=10, lexical_weight=0.5, multimodal_enabled=True)
    del cfg.recency_weight
    s = get_relevance_sorter(cfg)
    assert (s.strategy, s.rrf_k, s.lexical_weight, s.recency_weight, s.multimodal) == ("rrf", 10, 0.5, 0.0, True)
    with pytest.raises(AttributeError):
        get_relevance_sorter(SimpleNamespace(rerank_enabled=True))
    assert get_relevance_sorter().strategy in ("none", "rrf", "cross_encoder", "llm")


def test_candidates_from_results():
    shared = {"has_image": " True ", "page": 3}
    docs = [Document(page_content="one", metadata=shared, id="d1"), Document(page_content="", metadata={"has_image": "no"})]
    results = [VectorStoreQueryResult(doc=docs[0], score=0.5), SimpleNamespace(doc=docs[1], score=None),
               Document(page_content="bare")]
    cands = candidates_from_results(results)
    assert [(c.text, c.dense_rank, c.dense_score, c.id, c.has_image) for c in cands] == [
        ("one", 0, 0.5, "d1", True), ("", 1, 0.0, None, False), ("bare", 2, 0.0, None, False)]
    assert cands[0].metadata is docs[0].metadata and cands[2].metadata == {}
    for value, flag in [(True, True), (1, True), ("YES", True), ("y", False), ("0", False), (False, False), (1.0, False)]:
        (c,) = candidates_from_results([Document(page_content="x", metadata={"has_image": value})])
        assert c.has_image is flag, value
    with pytest.raises((TypeError, ValueError)):
        candidates_from_results([SimpleNamespace(doc=docs[0], score="high")])


def test_rerank_documents():
    docs = [Document(page_content="lion tiger"), Document(page_content="horse"), Document(page_content="zebra")]
    out = rerank_documents("zebra", docs, top_k=2, rag_config=settings())
    assert out[0] is docs[0] and out[1] is docs[2]
    assert rerank_documents("zebra", [], top_k=2, rag_config=object()) == []
    twice = rerank_documents("x", [docs[0], docs[0]], top_k=2, rag_config=settings())
    assert twice == [docs[0], docs[0]]
    assert len(rerank_documents("zebra", docs, top_k=2**70, rag_config=settings())) == 3
    assert rerank_documents("zebra", docs, top_k=-2**70, rag_config=settings()) == []
