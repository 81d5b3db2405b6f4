"""The embedded store with an HNSW graph per tenant: the same answers as the
exact scan where it matters, kept current by writes, answering alike after a restart."""
import os
import random
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import pytest

from taskloom.schema import Document
from taskloom.vectorstore.factory import InitializationError, SQLiteVectorStore, VectorStoreFactory

WORDS = [f"w{i}" for i in range(400)]


def corpus(n, seed=3):
    """Texts in topics: each draws most words from its topic's small vocabulary,
    so embeddings cluster the way real ones do."""
    rng = random.Random(seed)
    topics = [rng.sample(WORDS, 12) for _ in range(40)]
    out = []
    for i in range(n):
        topic = topics[i % len(topics)]
        out.append(" ".join(rng.choice(topic if rng.random() < 0.8 else WORDS) for _ in range(10)))
    return out


@pytest.fixture(params=["exact", "hnsw"])
def store(request, tmp_path):
    return SQLiteVectorStore(tmp_path / "v.db", index=request.param)


def texts(hits):
    return [d.page_content for d, _ in hits]


def test_tenants_updates_and_deletes(store):
    store.add_documents([Document(page_content="alpha beta")], ids=["a"], org_id="A")
    store.add_documents([Document(page_content="alpha gamma")], ids=["g"])
    assert texts(store.similarity_search_with_score("alpha beta", k=5, org_id="B")) == ["alpha gamma"]
    assert texts(store.similarity_search_with_score("alpha beta", k=5, org_id="A")) == ["alpha beta", "alpha gamma"]
    store.add_documents([Document(page_content="delta epsilon")], ids=["a"], org_id="A", allow_update=True)
    assert texts(store.similarity_search_with_score("delta epsilon", k=1, org_id="A")) == ["delta epsilon"]
    assert "alpha beta" not in texts(store.similarity_search_with_score("alpha beta", k=5, org_id="A"))
    store.delete(ids=["a"], org_id="B")
    assert store.count(org_id="A") == 1
    store.delete(ids=["a"], org_id="A")
    assert texts(store.similarity_search_with_score("delta epsilon", k=5, org_id="A")) == ["alpha gamma"]


def test_many_writes_grow_the_graph_and_filters_stay_exact(tmp_path):
    exact = SQLiteVectorStore(tmp_path / "e.db")
    graph = SQLiteVectorStore(tmp_path / "h.db", index="hnsw")
    docs = corpus(2500)
    batch = [Document(page_content=t, metadata={"project_id": "P1" if i % 7 == 0 else "P2"})
             for i, t in enumerate(docs)]
    for s in (exact, graph):
        for start in range(0, len(batch), 500):  # several writes: the graph is resized as it grows
            s.add_documents(batch[start:start + 500], ids=[str(i) for i in range(start, start + 500)], org_id="T")
            if start == 0:  # the graph is built in the background, then kept current by the writes
                s.similarity_search("w1", k=1, org_id="T")
                assert s.wait_for_background(timeout=60)
        s.delete(ids=[str(i) for i in range(0, 2500, 5)], org_id="T")
    assert graph.graph_ready(org_id="T") and graph.graph_builds == 1
    through_graph = graph.graph_searches
    rng = random.Random(5)
    found = 0
    for _ in range(30):
        q = docs[rng.randrange(len(docs))]
        want = {d.id for d, _ in exact.similarity_search_with_score(q, k=10, org_id="T")}
        got = [d.id for d, _ in graph.similarity_search_with_score(q, k=10, org_id="T")]
        assert len(got) == 10 and all(int(i) % 5 for i in got)
        found += len(want & set(got))
        flt = {"project_id": "P1"}
        assert graph.similarity_search_with_score(q, k=10, filter=flt, org_id="T") == \
            exact.similarity_search_with_score(q, k=10, filter=flt, org_id="T")
    assert found / 300 >= 0.9
    assert graph.graph_searches - through_graph == 30  # the unfiltered ones


def test_restart_answers_as_before(tmp_path):
    path = tmp_path / "v.db"
    docs = corpus(600)
    first = SQLiteVectorStore(path, index="hnsw")
    first.add_documents([Document(page_content=t) for t in docs], ids=[str(i) for i in range(600)], org_id="A")
    first.add_documents([Document(page_content="global note")], ids=["g"])
    first.delete(ids=["0"], org_id="A")
    expected = [d.id for d, _ in first.similarity_search_with_score(docs[1], k=5, org_id="A")]
    code = f"""
        from taskloom.vectorstore.factory import SQLiteVectorStore
        s = SQLiteVectorStore({str(path)!r}, index="hnsw")
        print(s.count(org_id="A"), s.count())
        print(",".join(d.id for d, _ in s.similarity_search_with_score({docs[1]!r}, k=5, org_id="A")))
        print(",".join(d.id for d, _ in s.similarity_search_with_score({docs[0]!r}, k=600, org_id="B")))
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0, out.stderr
    counts, top, other_tenant = out.stdout.splitlines()
    assert counts == "599 1"
    assert top.split(",") == expected
    assert other_tenant == "g"


def test_factory_reads_the_index_setting(tmp_path):
    cfg = SimpleNamespace(paths=SimpleNamespace(state_dir=str(tmp_path)),
                          vector_store=SimpleNamespace(provider="sqlite", index="hnsw", hnsw_m=8, hnsw_ef_search=32))
    assert VectorStoreFactory.get_provider(config=cfg).index == "hnsw"
    cfg.vector_store.index = "ivf"
    with pytest.raises(InitializationError, match="Unknown vector index kind 'ivf'"):
        VectorStoreFactory.get_provider(config=cfg)
    from taskloom.config import AgentConfig
    assert AgentConfig().vector_store.index == "exact"
