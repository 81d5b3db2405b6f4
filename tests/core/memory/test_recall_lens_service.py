"""Memory insight as the memory workspace's back end calls it. The knowledge
graph is a stand-in with the facade's interface (fetch_by_metadata, search,
delete_context, health_check, _backend)."""
import logging
import sys
import threading
import types
from types import SimpleNamespace

import pytest

import core.memory.recall_lens_service as rl
from core.memory.recall_lens_service import RecallLensService, _clamp, _entity_label, _entity_type, _fact_fields
from core.tenancy_scope import TenantScopeViolation, partition_by_tenant
from core.vectorstore.embedding_shelf_service import VectorStoreQueryResult as R
from taskloom.schema import Document

LOGGER = "core.memory.recall_lens_service"


def fact(s, p, o, org="acme", project=None, fid=None, **md):
    meta = dict(md)
    if org is not None:
        meta["org_id"] = org
    if project is not None:
        meta["project_id"] = project
    return {"subject": s, "predicate": p, "object": o, "fact_id": fid, "metadata": meta}


class FakeGraph:
    """The knowledge graph facade: it filters by tenant the way the real one
    does, unless told to leak."""

    def __init__(self, facts=(), backend="sqlite"):
        self.facts = list(facts)
        self.fetches = []
        self.leak = False
        self.fail = None
        self._backend = backend
        self.deleted = []

    def fetch_by_metadata(self, *, org_id, filters, include_global=False):
        self.fetches.append((org_id, dict(filters)))
        if self.fail:
            raise self.fail
        out = [f for f in self.facts
               if all(f["metadata"].get(k) == v for k, v in filters.items())]
        if not self.leak:
            out, _ = partition_by_tenant(out, org_id=org_id, include_global=include_global)
        return out

    def search(self, query, *, org_id, user_id, k=5):
        return [("search", query, org_id, user_id, k)]

    def delete_context(self, *, org_id, graph_slice_id):
        self.deleted.append((org_id, graph_slice_id))
        return "3"

    def health_check(self):
        return True


class Memory:
    _data_dir = "/state"

    def compact_memory(self, *, user_id, org_id, scope):
        return {"ok": True, "scope": scope, "user_id": user_id, "org_id": org_id}


class Shelf:
    def __init__(self, by_org=None, fail_orgs=()):
        self.by_org = by_org or {}
        self.fail_orgs = set(fail_orgs)
        self.calls = []
        self._provider = SimpleNamespace()

    def similarity_search_with_score(self, query, *, k, filter, org_id):
        self.calls.append(("search", query, k, filter, org_id))
        if org_id in self.fail_orgs:
            raise ConnectionError("down")
        return self.by_org.get(org_id, [])[:k]

    def delete(self, ids, *, org_id):
        self.calls.append(("delete", ids, org_id))

    def verify_connectivity(self, *, org_id):
        self.calls.append(("verify", org_id))


def service(graph=None, shelf=None, docs=None):
    return RecallLensService(kgraph_service=graph or FakeGraph(), vectorstore_service=shelf,
                             document_service_factory=docs or (lambda org: pytest.fail("documents not expected")),
                             memory_service=Memory())


@pytest.fixture
def clock(monkeypatch):
    now = [100.0]
    monkeypatch.setattr(rl, "_monotonic", lambda: now[0])
    return now


# ---- helpers ----

def test_clamp_and_fields():
    assert [_clamp(v, 1, 20) for v in (50, 0, "7")] == [20, 1, 7]
    assert (_clamp(-3, 1, 4), _clamp(2.9, 1, 4), _clamp(5, 10, 3)) == (1, 2, 10)
    with pytest.raises(ValueError):
        _clamp("abc", 1, 20)
    with pytest.raises(TypeError):
        _clamp(None, 1, 20)
    assert _fact_fields({"subject": 0, "object": "", "obj": "x", "id": 42, "metadata": {"confidence": "0.5"}}) == \
        ("", "", "x", "42", "0.5")
    assert _fact_fields({"metadata": [1]}) == ("", "", "", "", None)
    assert _fact_fields({}) == ("", "", "", "", None)
    assert (_entity_type("a:b:c"), _entity_label("a:b:c")) == ("a", "b:c")
    assert (_entity_type("plain"), _entity_label("plain")) == ("entity", "plain")
    assert (_entity_type(":x"), _entity_label("x:")) == ("", "")


# ---- snapshot ----

def test_snapshot_ttl_and_keys(clock):
    g = FakeGraph([fact("a:1", "p", "b:2"), fact("g:1", "p", "a:1", org=None)])
    s = service(g)
    assert len(s._org_facts("acme")) == 2
    clock[0] += 10.0
    s._org_facts("acme")
    assert len(g.fetches) == 1
    clock[0] += 0.01
    s._org_facts("acme")
    assert len(g.fetches) == 2
    s._org_facts("acme", "p1")
    s._org_facts("acme", "")
    assert g.fetches[-2:] == [("acme", {"project_id": "p1"}), ("acme", {})]
    listed = s._org_facts("acme")
    listed.append("mine")
    assert len(s._org_facts("acme")) == 2


def test_snapshot_fails_closed_on_a_foreign_fact(clock, caplog):
    g = FakeGraph([fact("a:1", "p", "b:2"), fact("x:1", "p", "y:2", org="other"), fact("a:2", "p", "b:3")])
    g.leak = True
    s = service(g)
    assert s._org_facts("acme") == []
    (rec,) = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert rec.getMessage() == ("Memory workspace: refused org fact set org_id=acme rejected=1 returned=3 "
                                "(tenant isolation violation)")
    assert rec.exc_info is None and "x:1" not in rec.getMessage() and "other" not in rec.getMessage()
    s._org_facts("acme")
    assert len(g.fetches) == 2  # nothing cached
    g.fail = RuntimeError("graph down")
    caplog.clear()
    assert s.graph_overview(org_id="acme") == {"fact_count": 0, "entity_count": 0, "predicate_counts": {},
                                                 "entity_type_counts": {}, "top_entities": []}
    assert caplog.records[0].exc_info is not None


def test_snapshot_cache_is_bounded(monkeypatch, clock):
    monkeypatch.setattr(rl, "FACT_SNAPSHOT_MAX_ENTRIES", 3)
    g = FakeGraph([fact("a:1", "p", "b:2", org=f"t{i}") for i in range(5)])
    s = service(g)
    for org in ("t0", "t1", "t2"):
        s._org_facts(org)
    s._org_facts("t0")  # most recently used now
    s._org_facts("t3")
    assert [k[0] for k in s._fact_snapshots] == ["t2", "t0", "t3"]


def test_concurrent_refreshes_fetch_once(clock):
    gate = threading.Event()

    class Slow(FakeGraph):
        def fetch_by_metadata(self, **kw):
            gate.wait(5)
            return super().fetch_by_metadata(**kw)
    g = Slow([fact("a:1", "p", "b:2")])
    s = service(g)
    results = []
    threads = [threading.Thread(target=lambda: results.append(len(s._org_facts("acme")))) for _ in range(16)]
    for t in threads:
        t.start()
    gate.set()
    for t in threads:
        t.join()
    assert results == [1] * 16 and len(g.fetches) == 1


# ---- graph views ----

def test_graph_overview(clock):
    facts = [fact(f"n:{i}", "links", f"n:{i + 1}") for i in range(11)]
    facts += [fact("n:5", "self", "n:5"), fact("", "p", "x"), fact("plain", "is", "value", org=None)]
    overview = service(FakeGraph(facts)).graph_overview(org_id="acme")
    assert overview["fact_count"] == 14
    assert overview["entity_count"] == 14
    assert overview["predicate_counts"] == {"links": 11, "self": 1, "is": 1}
    assert overview["entity_type_counts"] == {"n": 12, "entity": 2}
    top = overview["top_entities"]
    assert top[0] == {"entity": "n:5", "entity_type": "n", "degree": 4}
    assert [t["entity"] for t in top[1:]] == [f"n:{i}" for i in (1, 2, 3, 4, 6, 7, 8, 9, 10)]


def test_neighborhood(monkeypatch, clock):
    facts = [fact("a:1", "p", "b:1", fid="f1", confidence=0), fact("b:1", "q", "c:1"), fact("c:1", "r", "d:1"),
             fact("b:1", "p", "a:1"), fact("z:1", "p", "z:2", org="other")]
    s = service(FakeGraph(facts))
    out = s.graph_neighborhood("a:1", org_id="acme", depth="1")
    assert out["center"] == "a:1" and out["depth"] == 1 and out["truncated"] is False
    assert [n["id"] for n in out["nodes"]] == ["a:1", "b:1"]
    assert out["nodes"][0] == {"id": "a:1", "entity_type": "a", "label": "1", "degree": 2}
    assert out["edges"][0] == {"source": "a:1", "target": "b:1", "predicate": "p", "fact_id": "f1", "confidence": 0}
    assert "confidence" not in out["edges"][1]
    assert [n["id"] for n in s.graph_neighborhood("a:1", org_id="acme", depth=9)["nodes"]] == \
        ["a:1", "b:1", "c:1", "d:1"]
    assert s.graph_neighborhood("z:1", org_id="acme")["nodes"] == []
    assert s.graph_neighborhood("A:1", org_id="acme")["nodes"] == []
    monkeypatch.setattr(rl, "MAX_NODES", 2)
    capped = s.graph_neighborhood("b:1", org_id="acme", depth=4)
    assert capped["truncated"] is True and [n["id"] for n in capped["nodes"]] == ["a:1", "b:1"]
    monkeypatch.setattr(rl, "MAX_NODES", 150)
    monkeypatch.setattr(rl, "MAX_EDGES", 1)
    assert s.graph_neighborhood("a:1", org_id="acme")["truncated"] is True


def test_search_delete_compact(clock, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    g = FakeGraph([fact("a:1", "p", "b:1")])
    s = service(g)
    assert s.graph_search("q", org_id="acme", user_id="u", k=99) == [("search", "q", "acme", "u", 20)]
    s._org_facts("acme")
    s._org_facts("other")
    with pytest.raises(ValueError, match="Provide 'graph_slice_id'"):
        s.delete_context("  ", org_id="acme")
    assert s.delete_context(" slice-1 ", org_id="acme") == 3
    assert g.deleted == [("acme", " slice-1 ")]
    assert [k[0] for k in s._fact_snapshots] == ["other"]
    with pytest.raises(ValueError) as err:
        s.compact(user_id="u", org_id="acme", scope="Org")
    assert str(err.value) == "Unknown compaction scope 'Org'; expected one of ['global', 'org', 'user']"
    assert s.compact(user_id="u", org_id="acme", scope="org")["scope"] == "org"
    assert "Memory workspace compaction: user=u org=acme scope=org" in caplog.messages


# ---- vector and documents ----

def hit(id, score, org):
    return R(doc=Document(page_content=f"{org}-{id}", metadata={"m": 1} if id else None, id=id), score=score)


def test_vector_search(caplog):
    shelf = Shelf({"acme": [hit("a1", 0.5, "acme"), hit(None, 0.9, "acme")], "global": [hit("g1", 0.5, "global"),
                                                                                         hit("g2", 0.1, "global")]})
    s = service(shelf=shelf)
    rows = s.vector_search("q", org_id="acme", k=3, document_type="", project_id="p")
    assert [r["id"] for r in rows] == ["g2", "a1", "g1"]
    assert rows[0] == {"id": "g2", "content": "global-g2", "score": 0.1, "metadata": {"m": 1}}
    assert [c[2:] for c in shelf.calls] == [(3, {"project_id": "p"}, "acme"), (3, {"project_id": "p"}, "global")]
    shelf.calls.clear()
    s.vector_search("q", org_id="global", k=0)
    assert [(c[2], c[3], c[4]) for c in shelf.calls] == [(1, None, "global")]
    shelf.fail_orgs = {"acme"}
    assert [r["id"] for r in s.vector_search("q", org_id="acme")] == ["g2", "g1"]
    assert "Memory workspace vector search failed org=acme" in caplog.messages
    with pytest.raises(ValueError):
        s.vector_search("q", org_id="acme", k="many")
    caplog.clear()
    assert service().vector_search("q", org_id="acme") == []
    assert len(caplog.records) == 2


def test_vector_delete():
    shelf = Shelf()
    s = service(shelf=shelf)
    with pytest.raises(ValueError, match="Provide at least one document id"):
        s.vector_delete(["", "  "], org_id="acme")
    assert s.vector_delete([" a ", 7, " a "], org_id="acme") == 3
    assert shelf.calls[-1] == ("delete", [" a ", "7", " a "], "acme")
    with pytest.raises(ValueError):
        service().vector_delete([], org_id="acme")
    with pytest.raises(RuntimeError, match="Vector store is unavailable; cannot delete documents"):
        service().vector_delete(["x"], org_id="acme")


class Summary:
    def __init__(self, pages, cacheable, chars):
        self.row = {"doc_key": "k", "extractor_name": "e", "extractor_version": "1", "page_count": pages,
                    "cacheable": cacheable, "metadata": {}, "canonical_text_chars": chars}

    def to_dict(self):
        return dict(self.row)


def test_overview_and_scopes(clock, caplog):
    docs = SimpleNamespace(list=lambda: [Summary(3, True, 100), Summary(None, False, 5)], health_check=lambda: False)
    shelf = Shelf()
    shelf.stats = lambda: {"total_entities": 12, "collections": ["a", "b"]}
    facts = [fact("a:1", "p", "b:1", project="b"), fact("a:2", "p", "b:2", project="b"), fact("a:3", "p", "b", project=7),
             fact("a:4", "p", "b", project="a"), fact("a:5", "p", "b", project="7"), fact("a:6", "p", "b")]
    facts.append({"subject": "s", "object": "o", "metadata": "not a map"})
    s = service(FakeGraph(facts), shelf, docs=lambda org: docs)
    out = s.overview(org_id="acme", user_id="u")
    assert list(out) == ["kgraph", "vectorstore", "documents", "agent_memory"]
    assert out["kgraph"] == {"healthy": True, "backend": "sqlite"}
    assert out["vectorstore"] == {"healthy": True, "provider": "SimpleNamespace", "vector_count": 12,
                                  "collection_count": 2}
    assert out["documents"] == {"healthy": False, "count": 2, "page_count": 3, "cacheable_count": 1,
                                "canonical_text_chars": 105}
    assert out["agent_memory"] == {"scopes": ["thread", "user", "org", "global"],
                                   "compaction_scopes": ["global", "org", "user"], "compaction_available": True,
                                   "state_dir": "/state"}
    bare = service(docs=lambda org: (_ for _ in ()).throw(OSError("disk")))
    out = bare.overview(org_id="acme", user_id="u")
    assert out["vectorstore"] == {"healthy": False, "provider": "unknown", "vector_count": None,
                                  "collection_count": None}
    assert out["documents"]["healthy"] is False and out["documents"]["count"] is None
    # A fact whose metadata is no map is global to the re-check and has no project.
    assert s.scopes(org_id="acme") == [{"project_id": "7", "fact_count": 2}, {"project_id": "b", "fact_count": 2},
                                       {"project_id": None, "fact_count": 2}, {"project_id": "a", "fact_count": 1}]


def test_tenants_apart(clock):
    g = FakeGraph([fact("a:1", "p", "b:1", org="A", project="pa"), fact("g:1", "p", "g:2", org=None)])
    shelf = Shelf({"A": [hit("a1", 0.1, "A")], "global": [hit("g1", 0.2, "global")]})
    s = service(g, shelf, docs=lambda org: SimpleNamespace(list=lambda: [], health_check=lambda: True))
    assert s.graph_overview(org_id="B")["fact_count"] == 1
    assert s.graph_neighborhood("a:1", org_id="B")["nodes"] == []
    assert s.scopes(org_id="B") == [{"project_id": None, "fact_count": 1}]
    assert [r["id"] for r in s.vector_search("q", org_id="B")] == ["g1"]
    s.vector_delete(["a1"], org_id="B")
    assert shelf.calls[-1] == ("delete", ["a1"], "B")


# ---- accessor ----

@pytest.fixture
def neighbours(monkeypatch):
    calls = []
    kgraph_mod = types.ModuleType("core.kgraph.fact_graph_service")
    kgraph_mod.get_fact_graph_service = lambda cfg: calls.append(("kgraph", cfg)) or FakeGraph()
    monkeypatch.setitem(sys.modules, "core.kgraph.fact_graph_service", kgraph_mod)
    import core.memory.paper_recall_service as prs
    import core.utils.recall_service as rs
    import core.vectorstore.embedding_shelf_service as es
    monkeypatch.setattr(prs, "get_paper_recall_service", lambda *, org_id, config: calls.append(("docs", org_id, config)))
    monkeypatch.setattr(rs, "get_recall_service", lambda cfg: calls.append(("memory", cfg)) or Memory())
    state = {"fail": False}

    def shelf(cfg):
        calls.append(("vector", cfg))
        if state["fail"]:
            raise ConnectionError("store down")
        return Shelf()
    monkeypatch.setattr(es, "get_embedding_shelf_service", shelf)
    rl.reset_recall_lens_service()
    yield calls, state
    rl.reset_recall_lens_service()


def test_accessor(neighbours, caplog):
    calls, state = neighbours
    config = SimpleNamespace(taskloom="framework")
    got = []
    threads = [threading.Thread(target=lambda: got.append(rl.get_recall_lens_service(config=config))) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len({id(s) for s in got}) == 1
    assert [c[0] for c in calls] == ["vector", "kgraph", "memory"]
    assert rl.get_recall_lens_service(config=SimpleNamespace(taskloom="other")) is got[0]
    got[0]._document_service_factory("acme")
    assert calls[-1] == ("docs", "acme", config)
    rl.reset_recall_lens_service()
    state["fail"] = True
    first = rl.get_recall_lens_service(config=config)
    second = rl.get_recall_lens_service(config=config)
    assert first is not second and first._vectorstore is None
    assert caplog.messages.count("Memory service: vector store unavailable; serving kgraph, documents and agent "
                                 "memory without the vector plane") == 2
    state["fail"] = False
    third = rl.get_recall_lens_service(config=config)
    assert rl.get_recall_lens_service(config=config) is third and third._vectorstore is not None


def test_overview_counts_only_the_tenants_vectors(tmp_path, clock):
    from core.vectorstore.embedding_shelf_service import EmbeddingShelfService
    shelf = EmbeddingShelfService(SimpleNamespace(paths=SimpleNamespace(state_dir=str(tmp_path)),
                                                  vector_store=SimpleNamespace(provider="sqlite")))
    shelf.add_texts(["a one", "a two"], ids=["a1", "a2"], org_id="A")
    docs = SimpleNamespace(list=lambda: [], health_check=lambda: True)
    s = service(FakeGraph([fact("a:1", "p", "b:1", org="A")]), shelf, docs=lambda org: docs)
    as_b = s.overview(org_id="B", user_id="u")
    assert as_b["vectorstore"]["vector_count"] == 0 and as_b["vectorstore"]["provider"] == "SQLiteVectorStore"
    assert as_b["kgraph"]["healthy"] and s.graph_overview(org_id="B")["fact_count"] == 0
    assert s.overview(org_id="A", user_id="u")["vectorstore"]["vector_count"] == 2
    assert shelf.stats()["total_entities"] == 2
