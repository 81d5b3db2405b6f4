"""The evaluator over a real retriever: the embedded vector store with its
hashing embedder, the golden corpus ingested for one tenant and decoys for
another."""
from types import SimpleNamespace

import pytest

from core.embeddings.eval import RetrievalEvaluator, RetrievedItem, check_release_gates
from core.embeddings.grader_corpus import CORPUS_CHUNKS, GOLDEN_JUDGMENTS, build_lexical_retriever
from core.vectorstore.embedding_shelf_service import EmbeddingShelfService


@pytest.fixture
def service(tmp_path):
    cfg = SimpleNamespace(paths=SimpleNamespace(state_dir=str(tmp_path)),
                          vector_store=SimpleNamespace(provider="sqlite"))
    svc = EmbeddingShelfService(cfg)
    svc.add_texts([c.content for c in CORPUS_CHUNKS],
                  [{"chunk_id": c.chunk_id, "document_id": c.document_id} for c in CORPUS_CHUNKS],
                  ids=[c.chunk_id for c in CORPUS_CHUNKS], org_id="tenant-a")
    # Tenant B holds near-copies of every golden query: the best possible
    # matches, if a search ever crossed tenants.
    svc.add_texts([j.query for j in GOLDEN_JUDGMENTS],
                  [{"chunk_id": "b-" + j.query_id, "document_id": "b-doc"} for j in GOLDEN_JUDGMENTS],
                  ids=["b-" + j.query_id for j in GOLDEN_JUDGMENTS], org_id="tenant-b")
    return svc


def store_retriever(svc, org_id, seen):
    def retrieve(query):
        hits = svc.similarity_search_with_score(query, k=10, org_id=org_id)
        items = [RetrievedItem(h.doc.metadata["chunk_id"], h.doc.metadata["document_id"], h.score) for h in hits]
        seen.extend(i.chunk_id for i in items)
        return items
    return retrieve


def test_evaluator_over_the_embedded_store_stays_in_its_tenant(service):
    seen_a, seen_b = [], []
    rep_a = RetrievalEvaluator().evaluate(GOLDEN_JUDGMENTS, store_retriever(service, "tenant-a", seen_a))
    assert seen_a and not any(c.startswith("b-") for c in seen_a)
    assert set(seen_a) <= {c.chunk_id for c in CORPUS_CHUNKS}
    assert rep_a.n_queries == 33 and len(rep_a.slices) == 11
    # Hashed bag-of-words over these texts finds most golden chunks in the top ten.
    assert rep_a.recall_at_10 >= 0.8 and rep_a.mean_latency_ms > 0.0

    rep_b = RetrievalEvaluator().evaluate(GOLDEN_JUDGMENTS, store_retriever(service, "tenant-b", seen_b))
    assert seen_b and all(c.startswith("b-") for c in seen_b)
    assert rep_b.recall_at_10 == 0.0 and rep_b.top5_document_hit == 0.0

    # The lexical baseline against the store, through the release gates.
    lexical = RetrievalEvaluator().evaluate(GOLDEN_JUDGMENTS, build_lexical_retriever())
    gates = check_release_gates(rep_a, lexical)
    assert gates.passed is (lexical.recall_at_10 - rep_a.recall_at_10 <= 0.01 and not any(
        s.failed for s in rep_a.slices) and rep_a.exact_identifier_recall >= 0.95)
