"""The knowledge-base block as the assistant's preload gets it."""
import logging
from types import SimpleNamespace

import pytest

import core.rag.grounding_context as gc
from core.rag.grounding_context import GroundingContextService, RAGContextChunk, get_grounding_context_service
from core.vectorstore.embedding_shelf_service import VectorStoreQueryResult as R
from taskloom.schema import Document

HEADER = ("KNOWLEDGE BASE CONTEXT \u2014 cite each claim inline as [Source: <filename> p.<page>]; if the answer is "
          "not contained below, say you don't have enough information rather than guessing:")


def rag(**kw):
    base = dict(rerank_enabled=False, rerank_strategy="rrf", rerank_fetch_k=20, rrf_k=60, lexical_weight=1.0,
                recency_weight=0.0, multimodal_enabled=False, max_results=0, min_score=0.0, score_is_distance=False)
    base.update(kw)
    return SimpleNamespace(**base)


class Shelf:
    def __init__(self, results):
        self.results = results
        self.calls = []

    def similarity_search_with_score(self, query, *, k, filter, org_id):
        self.calls.append((query, k, filter, org_id))
        return list(self.results)


def hit(text, score, id=None, **md):
    return R(doc=Document(page_content=text, metadata=md, id=id), score=score)


CORPUS = [
    hit("  The notice period is 30 days.  ", 0.91234, id="c1", source="contract.pdf", page=12),
    hit("Figure 3: delivery schedule", 0.5, id="c2", filename="plan.docx", has_image="yes"),
    hit("Untitled", 0.25, doc_type="memo", page=0),
    hit("", 0.125),
]


def test_block_byte_for_byte():
    service = GroundingContextService(Shelf(CORPUS), rag_config=rag())
    block = service.get_context("notice period", org_id="acme")
    assert block == "\n".join([
        HEADER,
        "- score=0.9123 source=contract.pdf p.12 id=c1",
        "  snippet: The notice period is 30 days.",
        "- score=0.5000 source=plan.docx (image) id=c2",
        "  snippet: Figure 3: delivery schedule",
        "- score=0.2500 source=memo id=n/a",
        "  snippet: Untitled",
        "- score=0.1250 source=unknown id=n/a",
        "  snippet: ",
    ])
    assert gc._CONTEXT_HEADER == HEADER and len(HEADER) == 179


def test_reranked_block_and_fetch_sizes():
    shelf = Shelf([hit("lion tiger", 0.9, id="a"), hit("horse", 0.8, id="b"), hit("zebra stripes", 0.7, id="z")])
    service = GroundingContextService(shelf, rag_config=rag(rerank_enabled=True, rerank_fetch_k=20))
    block = service.get_context("zebra", org_id="acme", filters={"project_id": "p"}, k=2)
    assert shelf.calls[-1] == ("zebra", 20, {"project_id": "p"}, "acme")
    lines = block.split("\n")
    assert lines[1] == "- score=0.0325 source=unknown id=a" and lines[3] == "- score=0.0323 source=unknown id=z"
    assert len(lines) == 5
    service._rag.rerank_fetch_k = 4
    service.get_context("q", k=6)
    assert shelf.calls[-1][1] == 6
    service._rag.rerank_enabled = False
    service.get_context("q", k=6)
    assert shelf.calls[-1][1] == 6
    service._rag.max_results = 1
    assert service.get_context("q", k=6).count("- score=") == 1 and shelf.calls[-1][1] == 6
    service._rag.max_results = 10
    assert service.get_context("q", k=2).count("- score=") == 2
    assert service.get_context("q", k=0) == ""


@pytest.mark.parametrize("min_score, distance, scores, kept", [
    (0.0, True, [5.0, 0.1], 2),
    (-1.0, False, [0.0], 1),
    (0.5, False, [0.5, 0.49], 1),
    (0.5, True, [0.5, 0.51], 1),
])
def test_score_gate(min_score, distance, scores, kept):
    service = GroundingContextService(Shelf([hit(f"t{i}", s) for i, s in enumerate(scores)]),
                                      rag_config=rag(min_score=min_score, score_is_distance=distance))
    assert service.get_context("q").count("- score=") == kept


def test_gate_rejecting_everything_never_reaches_the_sorter(monkeypatch):
    import core.rag.relevance_sorter as rs
    monkeypatch.setattr(rs, "get_relevance_sorter", lambda *a, **k: pytest.fail("sorter consulted"))
    service = GroundingContextService(Shelf([hit("t", 0.1)]), rag_config=rag(rerank_enabled=True, min_score=0.5))
    assert service.get_context("q") == ""
    assert GroundingContextService(Shelf([]), rag_config=rag()).get_context("q") == ""


def test_cuts():
    exact = "x" * 800
    service = GroundingContextService(Shelf([hit(exact, 1.0), hit("y" * 801, 1.0)]), rag_config=rag())
    block = service.get_context("q", max_chars=100000)
    assert "  snippet: " + exact + "\n" in block and block.endswith("  snippet: " + "y" * 800 + "...")
    one = GroundingContextService(Shelf([hit("é" * 10, 1.0)]), rag_config=rag())
    whole = one.get_context("q")
    n = len(whole)
    assert one.get_context("q", max_chars=n) == whole
    assert one.get_context("q", max_chars=n - 1) == whole[:n - 1] + "..."
    assert one.get_context("q", max_chars=0) == "..."
    assert one.get_context("q", max_chars=2**70) == whole
    assert one.get_context("q", max_chars=-2**70) == "..."  # as whole[:-2**70] + "..."


def test_source_and_page_rules():
    assert GroundingContextService._source_of({"source": "", "filename": "f.pdf"}) == "f.pdf"
    assert GroundingContextService._source_of({"doc_type": "memo"}) == "memo"
    assert GroundingContextService._source_of({"source": None, "doc_type": ""}) == ""
    assert GroundingContextService._source_of({}) is None
    service = GroundingContextService(Shelf([]), rag_config=rag())
    chunks = service._select_chunks("q", [hit(" a ", 0.3, id="d", page="", has_image=True)], k=3, rerank_enabled=False)
    assert chunks == [RAGContextChunk(doc_id="d", source=None, snippet="a", metadata={"page": "", "has_image": True},
                                      score=0.3, page="", has_image=True)]


def test_no_query_text_in_logs(caplog):
    caplog.set_level(logging.DEBUG)
    GroundingContextService(Shelf(CORPUS), rag_config=rag(rerank_enabled=True)).get_context("top secret plan",
                                                                                          org_id="acme")
    assert caplog.records and not any("secret" in r.getMessage() for r in caplog.records)


def test_failures_pass_out():
    class Broken(Shelf):
        def similarity_search_with_score(self, *a, **k):
            raise ConnectionError("store down")
    with pytest.raises(ConnectionError):
        GroundingContextService(Broken([]), rag_config=rag()).get_context("q")
    with pytest.raises(TypeError):
        GroundingContextService(Shelf([R(doc=Document(page_content="x"), score=float("nan"))]),
                                rag_config=SimpleNamespace(rerank_enabled=False, max_results=0,
                                                           min_score=None, score_is_distance=False)).get_context("q")


def test_accessor(monkeypatch, caplog):
    import core.vectorstore.embedding_shelf_service as es
    built = []
    monkeypatch.setattr(es, "get_embedding_shelf_service", lambda config: built.append(config) or Shelf([]))
    monkeypatch.setattr(gc, "_rag_singleton", None)
    first = get_grounding_context_service(config="framework-config")
    assert built == ["framework-config"] and isinstance(first._vs, Shelf)
    assert get_grounding_context_service(config="other") is first
    assert GroundingContextService(Shelf([]))._rag.__class__.__name__ == "RAGConfig"
    monkeypatch.setattr(gc, "_rag_singleton", None)
    import core.config
    monkeypatch.setattr(core.config, "get_module_config_or_load", lambda: (_ for _ in ()).throw(OSError("no file")))
    caplog.set_level(logging.DEBUG, logger="core.rag.grounding_context")
    service = get_grounding_context_service(config="framework-config")
    assert "Falling back to default RAGConfig" in caplog.messages
    assert service._rag.__class__.__name__ == "RAGConfig"
    monkeypatch.setattr(gc, "_rag_singleton", None)
    with pytest.raises(OSError):
        get_grounding_context_service()
    assert gc._rag_singleton is None


def test_docs():
    assert gc.__doc__.startswith("Veltrane RAG context service.")
    assert "Issue #9 score gate." in GroundingContextService._passes_threshold.__doc__
