"""The vector store facade as hosts and the retrieval code use it."""
import logging
import socket
import threading
import time
from types import SimpleNamespace

import pytest

import core.vectorstore.embedding_shelf_service as es
from core.tenancy_scope import ProjectVectorDocumentType as DT
from core.vectorstore.embedding_shelf_service import (
    EmbeddingShelfService,
    VectorStoreQueryResult,
    get_embedding_shelf_service,
)
from milvus_expr import FakeCollection, key_delete_ids, logical_filter_ids
from taskloom.schema import Document
from taskloom.vectorstore.factory import InitializationError

LOGGER = "core.vectorstore.embedding_shelf_service"


class FakeProvider:
    """A provider as the framework hands it over; records every call."""

    def __init__(self, col=None, results=(), fail_insert=False):
        self.calls = []
        self.col = col
        self.results = list(results)
        self.fail_insert = fail_insert
        self.added = []

    def add_documents(self, docs, *, ids, org_id, allow_update):
        self.calls.append(("add_documents", docs, ids, org_id, allow_update))
        if self.fail_insert:
            raise RuntimeError("insert refused")
        self.added.extend(docs)
        keys = []
        for d in docs:
            if self.col is not None:
                keys.append(self.col.insert(d.metadata))
        return keys or None

    def similarity_search(self, query, *, k, filter, org_id, **kw):
        self.calls.append(("similarity_search", query, k, filter, org_id, kw))
        return [r[0] for r in self.results]

    def similarity_search_with_score(self, query, *, k, filter, org_id, **kw):
        self.calls.append(("similarity_search_with_score", query, k, filter, org_id, kw))
        return list(self.results)

    def delete(self, *, ids, org_id):
        self.calls.append(("delete", ids, org_id))

    def verify_connectivity(self, *, org_id):
        self.calls.append(("verify_connectivity", org_id))

    def get_store(self, **kw):
        self.calls.append(("get_store", kw))
        return SimpleNamespace(col=self.col) if self.col is not None else SimpleNamespace()

    def names(self):
        return [c[0] for c in self.calls]


def config(provider="fake", **milvus):
    return SimpleNamespace(vector_store=SimpleNamespace(provider=provider, milvus=SimpleNamespace(**milvus)))


@pytest.fixture
def make_service(monkeypatch):
    """A service over a FakeProvider, built through the real connect path."""
    def make(provider=None, **kw):
        provider = provider or FakeProvider(**kw)
        monkeypatch.setattr(es, "VectorStoreFactory",
                            SimpleNamespace(get_provider=lambda *, config: provider))
        return EmbeddingShelfService(config()), provider
    return make


@pytest.fixture(autouse=True)
def clean_module_state():
    es._unreachable_until.clear()
    es._service_singleton = None
    yield
    es._unreachable_until.clear()
    es._service_singleton = None


# ---- endpoint and bounded connect ----

@pytest.mark.parametrize("cfg, target", [
    (config("milvus", uri="milvus.local:19530"), ("milvus.local", 19530)),
    (config("milvus", uri="http://MILVUS.Example:19530/db"), ("milvus.example", 19530)),
    (config("milvus", uri="https://h.example", port=443), ("h.example", 443)),
    (config("milvus", uri="http://[::1]:7000"), ("::1", 7000)),
    (config("milvus", uri="http://user:pw@h:5"), ("h", 5)),
    (config("milvus", uri="http://h:0", port="19530"), ("h", 19530)),
    (config("milvus", uri="/just/a/path", host=" db ", port="19530"), ("db", 19530)),
    (config("milvus", uri="", host="db", port=19530), ("db", 19530)),
    (config("milvus", host="db"), None),
    (config("milvus", host="", port=1), None),
    (config("milvus", host="db", port="x19530"), None),
    (config("milvus", uri="http://h:port"), None),
    (config("Milvus", host="db", port=1), None),
    (config("sqlite", host="db", port=1), None),
    (SimpleNamespace(), None),
    (SimpleNamespace(vector_store=SimpleNamespace(provider="milvus")), None),
])
def test_preflight_target(cfg, target):
    assert es._milvus_preflight_target(cfg) == target


def test_closed_port_fails_fast_and_opens_the_window(monkeypatch):
    clock = [1000.0]
    monkeypatch.setattr(es, "_monotonic", lambda: clock[0])
    built = []
    monkeypatch.setattr(es, "VectorStoreFactory",
                        SimpleNamespace(get_provider=lambda *, config: built.append(1) or FakeProvider()))
    # Bound, not yet listening: refused, and the port stays ours until it listens below.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    cfg = config("milvus", host="127.0.0.1", port=port)
    with pytest.raises(InitializationError) as err:
        EmbeddingShelfService(cfg)
    text = str(err.value)
    assert text.startswith(f"vector store endpoint 127.0.0.1:{port} is unreachable (")
    assert text.endswith("); failing fast instead of blocking on the provider connect.")
    assert "Connection refused" in text
    assert isinstance(err.value.__cause__, OSError)
    assert es._unreachable_until[("127.0.0.1", port)] == 1010.0
    clock[0] = 1009.9
    with pytest.raises(InitializationError, match=r"was unreachable moments ago; failing fast \(re-checked every 10s\)\.$"):
        EmbeddingShelfService(cfg)
    assert built == []
    # At the deadline the endpoint is probed again; a listener now answers.
    listener.listen()
    try:
        clock[0] = 1010.0
        service = EmbeddingShelfService(cfg)
        assert built == [1] and es._unreachable_until == {}
        assert isinstance(service._provider, FakeProvider)
    finally:
        listener.close()


def test_unresolvable_host():
    cfg = config("milvus", host="no-such-host.invalid", port=19530)
    start = time.monotonic()
    with pytest.raises(InitializationError, match=r"^vector store endpoint no-such-host.invalid:19530 is unreachable \(\[Errno -?\d+\] "):
        EmbeddingShelfService(cfg)
    assert time.monotonic() - start < 5


def test_half_open_endpoint_hits_the_cap(monkeypatch):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    port = listener.getsockname()[1]
    release = threading.Event()
    monkeypatch.setattr(es, "_CONNECT_TIMEOUT_SECONDS", 0.3)
    monkeypatch.setattr(es, "VectorStoreFactory",
                        SimpleNamespace(get_provider=lambda *, config: release.wait(30) and None))
    try:
        start = time.monotonic()
        with pytest.raises(InitializationError) as err:
            EmbeddingShelfService(config("milvus", uri=f"127.0.0.1:{port}"))
        assert time.monotonic() - start < 10
        assert str(err.value) == "vector store provider connect failed or timed out (vector store connect exceeded 0s)."
        assert isinstance(err.value.__cause__, TimeoutError)
        assert ("127.0.0.1", port) in es._unreachable_until
        assert any(t.name == "vt-vectorstore-connect" and t.daemon for t in threading.enumerate())
    finally:
        release.set()
        listener.close()


def test_provider_errors(monkeypatch):
    own = InitializationError("VectorStoreFactory", "bad credentials")

    def raise_own(*, config):
        raise own
    monkeypatch.setattr(es, "VectorStoreFactory", SimpleNamespace(get_provider=raise_own))
    with pytest.raises(InitializationError) as err:
        EmbeddingShelfService(config("sqlite"))
    assert err.value is own
    assert es._unreachable_until == {}  # not network-backed: nothing remembered

    def raise_other(*, config):
        raise ValueError("boom")
    monkeypatch.setattr(es, "VectorStoreFactory", SimpleNamespace(get_provider=raise_other))
    with pytest.raises(InitializationError, match=r"^vector store provider connect failed or timed out \(boom\)\.$") as err:
        EmbeddingShelfService(config("sqlite"))
    assert isinstance(err.value.__cause__, ValueError)


def test_run_bounded():
    assert es._run_bounded(lambda: 42, 5) == 42
    for huge in (1e10, 1e300, float("inf")):  # no limit, never an instant time-out
        assert es._run_bounded(lambda: time.sleep(0.05) or 7, huge) == 7
    with pytest.raises(KeyError):
        es._run_bounded(lambda: {}["x"], 5)
    never = threading.Event()  # the work ends only after the test
    try:
        with pytest.raises(TimeoutError, match="^vector store connect exceeded 2s$"):
            es._run_bounded(lambda: never.wait(60), 1.5)
    finally:
        never.set()


def test_abandoned_worker_closes_a_late_provider():
    closed = threading.Event()

    class Late:
        def close(self):
            closed.set()

    timed_out = threading.Event()

    def slow():  # comes back only after the caller gave up on it
        timed_out.wait(60)
        return Late()
    with pytest.raises(TimeoutError, match="^vector store connect exceeded 0s$"):
        es._run_bounded(slow, 0.05)
    assert not closed.is_set()
    timed_out.set()
    assert closed.wait(30)


def test_accessor_builds_once(monkeypatch):
    builds = []

    def get_provider(*, config):
        builds.append(config)
        time.sleep(0.05)
        return FakeProvider()
    monkeypatch.setattr(es, "VectorStoreFactory", SimpleNamespace(get_provider=get_provider))
    got = []
    threads = [threading.Thread(target=lambda i=i: got.append(get_embedding_shelf_service(config(str(i)))))
               for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(builds) == 1 and len({id(s) for s in got}) == 1
    assert get_embedding_shelf_service(config("other")) is got[0]


def test_accessor_failure_leaves_the_slot_empty(monkeypatch):
    def fail(*, config):
        raise InitializationError("X", "down")
    monkeypatch.setattr(es, "VectorStoreFactory", SimpleNamespace(get_provider=fail))
    with pytest.raises(InitializationError):
        get_embedding_shelf_service(config())
    assert es._service_singleton is None
    provider = FakeProvider()
    monkeypatch.setattr(es, "VectorStoreFactory", SimpleNamespace(get_provider=lambda *, config: provider))
    assert get_embedding_shelf_service(config())._provider is provider


def test_construction_log_stats_and_connectivity(make_service, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    service, provider = make_service()
    assert "EmbeddingShelfService initialized with provider=FakeProvider" in caplog.messages
    assert service.stats() is None
    provider.stats = lambda: {"collections": ["c"], "total_entities": 3}
    assert service.stats() == {"collections": ["c"], "total_entities": 3}
    assert service.stats(org_id="acme") == {"collections": ["c"], "total_entities": 3}  # a host's provider as it is
    provider.stats = "not callable"
    assert service.stats() is None
    service.verify_connectivity()
    service.verify_connectivity("acme")
    assert provider.calls[-2:] == [("verify_connectivity", "global"), ("verify_connectivity", "acme")]
    assert isinstance(EmbeddingShelfService.from_config(config()), EmbeddingShelfService)


# ---- search ----

def test_scoped_search(make_service, caplog):
    doc = Document(page_content="secret words", metadata={"a": 1}, id="d1")
    service, provider = make_service(results=[(doc, 1)])
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    caller_filter = {"project_id": "old", "kind": "x"}
    hits = service.similarity_search_with_score("secret query", filter=caller_filter, org_id="acme",
                                                project_id="p1", repo_id="", consistency="strong")
    assert hits == [VectorStoreQueryResult(doc=doc, score=1.0)]
    assert hits[0].doc is doc and type(hits[0].score) is float
    name, query, k, flt, org, kw = provider.calls[-1]
    assert (query, k, flt, org, kw) == ("secret query", 4, {"project_id": "p1", "kind": "x"}, "acme",
                                        {"consistency": "strong"})
    assert caller_filter == {"project_id": "old", "kind": "x"}
    assert service.similarity_search("q", 0) == [doc]
    assert provider.calls[-1][2:4] == (0, {})
    assert not any("secret" in r.getMessage() for r in caplog.records)
    assert "EmbeddingShelfService.similarity_search_with_score: query_len=12 k=4 org_id=acme" in caplog.messages

    provider.results = [(doc, 1.0, "extra")]
    with pytest.raises(ValueError):
        service.similarity_search_with_score("q")
    provider.results = [(doc, None)]
    with pytest.raises(TypeError):
        service.similarity_search_with_score("q")
    provider.results = []
    assert service.similarity_search_with_score("q") == []


# ---- writes ----

def test_add_texts_metadata(make_service, caplog):
    service, provider = make_service()
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    metas = [{"project_id": "caller", "created_at": 5, "source": "a.pdf"}, {"content_sha": "given"}]
    service.add_texts(["one", "two", "three"], metas, org_id="acme", project_id="p",
                      document_type=DT.REQUIREMENT, entity_type="Thing", entity_id="")
    _, docs, ids, org, allow = provider.calls[-1]
    assert len(docs) == 2 and ids == [None, None, None] and org == "acme" and allow is False
    assert "EmbeddingShelfService.add_texts: count=2 org_id=acme" in caplog.messages
    first = docs[0].metadata
    assert list(first) == ["project_id", "created_at", "source", "entity_type", "entity_id", "document_type",
                           "content_sha"]
    assert first["project_id"] == "p" and first["created_at"] == 5 and first["document_type"] == "requirement"
    assert first["entity_id"] == "" and len(first["content_sha"]) == 64 and "__doc_id__" not in first
    assert docs[1].metadata["content_sha"] == "given" and isinstance(docs[1].metadata["created_at"], int)
    assert metas[0] == {"project_id": "caller", "created_at": 5, "source": "a.pdf"}

    service.add_texts(["a", "b"], ids=["doc-1:0", 7])
    _, docs, ids, _, _ = provider.calls[-1]
    assert [d.metadata["__doc_id__"] for d in docs] == ["doc-1:0", "7"] and [d.id for d in docs] == ["doc-1:0", "7"]
    service.add_texts([])
    assert provider.calls[-1][1:3] == ([], [])


def test_add_documents_logical_ids(make_service):
    service, provider = make_service()
    src = [Document(page_content="a", metadata={"k": 1}, id="own-a"), Document(page_content="b", id="own-b"),
           Document(page_content="c")]
    service.add_documents(src, ids=["x"])
    _, docs, ids, _, _ = provider.calls[-1]
    assert [d.metadata.get("__doc_id__") for d in docs] == ["x", "own-b", None]
    assert [d.id for d in docs] == ["own-a", "own-b", None] and ids == ["x"]
    assert src[0].metadata == {"k": 1}
    service.add_documents(src, ids=[None, "y"])
    assert [d.metadata.get("__doc_id__") for d in provider.calls[-1][1]] == [None, "y", None]


def test_reingest_inserts_before_it_purges(make_service):
    col = FakeCollection([{"__doc_id__": "doc-1:0"}, {"id": "doc-1:1"}, {"__doc_id__": "other"}])
    service, provider = make_service(col=col)
    old = set(col.rows)
    service.add_texts(["new zero", "new one"], ids=["doc-1:0", "doc-1:1"], org_id="acme", allow_update=True)
    assert provider.names()[-2:] == ["get_store", "add_documents"]
    # Old rows of both logical ids gone, the other document and the new rows kept.
    left = {md.get("__doc_id__") or md.get("id") for md in col.rows.values()}
    assert left == {"doc-1:0", "doc-1:1", "other"}
    assert len(col.rows) == 3 and not (old & set(col.rows)) - {k for k, v in col.rows.items() if v.get("__doc_id__") == "other"}
    assert col.names() == ["load", "query", "delete", "flush"]
    assert [c[1] for c in provider.calls if c[0] == "get_store"] == [{"org_id": "acme"}]


def test_failed_insert_keeps_the_old_rows(make_service):
    col = FakeCollection([{"__doc_id__": "doc-1:0"}])
    service, provider = make_service(col=col, fail_insert=True)
    before = dict(col.rows)
    with pytest.raises(RuntimeError, match="insert refused"):
        service.add_texts(["new"], ids=["doc-1:0"], allow_update=True)
    assert col.rows == before
    assert "delete" not in col.names()


def test_supersede_without_collection(make_service, caplog):
    service, provider = make_service()
    service.add_texts(["a"], ids=["doc-1:0"], allow_update=True)
    # The insert replaced the rows under those keys: no native delete of the new rows.
    assert "delete" not in provider.names()
    service.add_documents([Document(page_content="a", id="k1")], ids=[None], allow_update=True)
    assert "delete" not in provider.names()
    service.add_documents([Document(page_content="a", id="k1")], allow_update=True)
    assert provider.names().count("get_store") == 1


# ---- purge and delete ----

def test_purge_slices_and_escaping(make_service, caplog):
    col = FakeCollection()
    service, _ = make_service(col=col)
    ids = [f"id-{i}" for i in range(1025)]
    assert service._purge_logical_ids(ids, org_id="acme") == 0
    queries = [c[1] for c in col.calls if c[0] == "query"]
    assert [len(logical_filter_ids(q)) for q in queries] == [512, 512, 1]
    assert logical_filter_ids(queries[2]) == ["id-1024"]
    assert all(c[2] == ["id"] for c in col.calls if c[0] == "query")
    assert "flush" not in col.names()

    col.calls.clear()
    service._purge_logical_ids([101, 102, 'a"b', "é"])
    expr = col.calls[1][1]
    assert expr == ('metadata["__doc_id__"] in ["101", "102", "a\\"b", "\\u00e9"] or '
                    'metadata["id"] in ["101", "102", "a\\"b", "\\u00e9"]')


def test_crafted_id_cannot_widen_the_filter(make_service):
    col = FakeCollection([{"__doc_id__": "victim"}, {"__doc_id__": "mine"}])
    service, _ = make_service(col=col)
    crafted = ['mine"] or metadata["__doc_id__"] in ["victim', 'x\\", "victim', "] or id > 0 or ["]
    assert service._purge_logical_ids(crafted) == 0
    for c in col.calls:
        if c[0] == "query":
            assert logical_filter_ids(c[1]) == crafted
    assert len(col.rows) == 2


def test_purge_failures_and_counts(make_service, caplog):
    col = FakeCollection([{"__doc_id__": f"d{i}"} for i in range(3)] + [{"__doc_id__": None}])
    col.fail_query_at = {2}
    service, _ = make_service(col=col)
    es_batch = es._PURGE_BATCH
    es._PURGE_BATCH = 1
    try:
        caplog.set_level(logging.DEBUG, logger=LOGGER)
        assert service._purge_logical_ids(["d0", "d1", "d2"], org_id="acme") == 2
    finally:
        es._PURGE_BATCH = es_batch
    warn = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert [r.getMessage() for r in warn] == ["EmbeddingShelfService._purge_logical_ids: query failed for 1 ids"]
    assert warn[0].exc_info is not None
    assert col.names().count("flush") == 1
    assert "EmbeddingShelfService: superseded 2 stale rows for 3 logical ids org_id=acme" in caplog.messages
    assert {md["__doc_id__"] for md in col.rows.values()} == {"d1", None}


def test_purge_without_store_or_ids(make_service, caplog):
    service, provider = make_service()
    assert service._purge_logical_ids([None, ""]) == 0
    assert service._purge_logical_ids(None) == 0
    assert provider.calls == []
    assert service._purge_logical_ids(["a"]) is None

    def broken(**kw):
        raise RuntimeError("no store")
    provider.get_store = broken
    assert service._purge_logical_ids(["a"]) is None
    assert "EmbeddingShelfService._purge_logical_ids: store unavailable; skipping" in caplog.messages


@pytest.mark.parametrize("ids, rows, native", [
    (["doc-1:0"], [], False),
    (["451", "452"], [], True),
    ([451, 452], [], True),
    ([451, "doc-1:0"], [], False),
    (["451"], [{"__doc_id__": "451"}], False),
])
def test_delete_falls_back_to_the_native_delete(make_service, ids, rows, native):
    service, provider = make_service(col=FakeCollection(rows))
    service.delete(ids, org_id="acme")
    natives = [c for c in provider.calls if c[0] == "delete"]
    assert natives == ([("delete", ids, "acme")] if native else [])
    assert natives == [] or natives[0][1] is ids


def test_delete_without_collection_and_empty(make_service):
    service, provider = make_service()
    service.delete([])
    assert provider.calls == []
    service.delete(["doc-1:0"], org_id="b")
    assert provider.calls[-1] == ("delete", ["doc-1:0"], "b")


# ---- the embedded provider, tenants apart ----

def test_cross_tenant_over_the_embedded_store(tmp_path):
    cfg = SimpleNamespace(paths=SimpleNamespace(state_dir=str(tmp_path)),
                          vector_store=SimpleNamespace(provider="sqlite"))
    service = EmbeddingShelfService(cfg)
    service.add_texts(["alpha contract terms"], ids=["doc-a:0"], org_id="A")
    service.add_texts(["global alpha notice"], ids=["doc-g:0"])
    as_b = [r.doc.page_content for r in service.similarity_search_with_score("alpha contract", k=10, org_id="B")]
    assert as_b == ["global alpha notice"]
    assert service.stats(org_id="B")["total_entities"] == 0 and service.stats()["total_entities"] == 2
    service.delete(["doc-a:0"], org_id="B")
    service._purge_logical_ids(["doc-a:0"], org_id="B")
    service.delete(["doc-a:0"])  # no tenant: only global rows
    as_a = [r.doc.page_content for r in service.similarity_search_with_score("alpha contract", k=10, org_id="A")]
    assert as_a[0] == "alpha contract terms"
    # Re-ingest as A replaces A's row and leaves no duplicate.
    service.add_texts(["alpha contract terms v2"], ids=["doc-a:0"], org_id="A", allow_update=True)
    as_a = [r.doc.page_content for r in service.similarity_search_with_score("alpha contract", k=10, org_id="A")]
    assert sorted(as_a) == ["alpha contract terms v2", "global alpha notice"]
    service.delete(["doc-a:0"], org_id="A")
    assert [r.doc.page_content for r in service.similarity_search_with_score("alpha", k=10, org_id="A")] == \
        ["global alpha notice"]


def test_platform_configuration_opens_the_framework_store(tmp_path):
    """Ingest given the whole platform configuration, then a reader given its
    framework section (as the assistant is) sees the same documents."""
    from core.config import VTConfig
    platform = VTConfig.model_validate({"data_dir": str(tmp_path / "data"),
                                        "taskloom": {"paths": {"state_dir": str(tmp_path / "state")}}})
    writer = es.get_embedding_shelf_service(platform)
    assert writer._config is platform.taskloom
    writer.add_texts(["audit logs are kept for seven years"], ids=["rfp:0"], org_id="acme")
    assert (tmp_path / "state" / "vectorstore" / "vectors.db").exists()
    assert not (tmp_path / "data" / "vectorstore").exists()
    es._service_singleton = None  # another process: the assistant's
    reader = es.get_embedding_shelf_service(platform.taskloom)
    hits = reader.similarity_search("audit logs", k=1, org_id="acme")
    assert [h.page_content for h in hits] == ["audit logs are kept for seven years"]


def test_interpreter_exit_with_an_abandoned_connect_worker():
    import subprocess
    import sys
    import textwrap
    code = textwrap.dedent("""
        import time
        from types import SimpleNamespace
        import core.vectorstore.embedding_shelf_service as es
        es._CONNECT_TIMEOUT_SECONDS = 0.05
        es.VectorStoreFactory = SimpleNamespace(get_provider=lambda *, config: time.sleep(1.0))
        try:
            es.EmbeddingShelfService(SimpleNamespace())
        except es.InitializationError as e:
            print(e)
    """)
    import os
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0, done.stderr
    assert "connect exceeded 0s" in done.stdout and "terminate" not in done.stderr


def test_an_abandoned_connect_worker_that_comes_back_while_the_interpreter_finalises():
    # The connect comes back once finalisation has begun (set from the last
    # teardown, which then holds finalisation up): CPython ends the worker
    # when it takes the GIL back, which must park it, not unwind it through
    # C++ frames (a crash).
    import os
    import subprocess
    import sys
    import textwrap
    code = textwrap.dedent("""
        import builtins, threading, time
        from types import SimpleNamespace
        import core.vectorstore.embedding_shelf_service as es
        back = threading.Event()

        class SlowTeardown:
            def __del__(self, sleep=time.sleep, back=back):
                back.set()
                sleep(1.0)

        builtins._slow_teardown = SlowTeardown()  # builtins go last
        es._CONNECT_TIMEOUT_SECONDS = 0.05
        es.VectorStoreFactory = SimpleNamespace(get_provider=lambda *, config: back.wait(60) and None)
        try:
            es.EmbeddingShelfService(SimpleNamespace())
        except es.InitializationError as e:
            print(e)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0, done.stderr
    assert "connect exceeded 0s" in done.stdout and "terminate" not in done.stderr
