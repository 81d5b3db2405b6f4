"""The framework's vector store as the vector store service uses it: the
factory, the embedded SQLite provider, tenants, restarts, host providers."""
import os
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import pytest

from taskloom.schema import Document
from taskloom.vectorstore.factory import (
    InitializationError,
    SQLiteVectorStore,
    VectorStoreFactory,
    VectorStoreProvider,
)


def agent_config(state_dir, provider="sqlite"):
    return SimpleNamespace(paths=SimpleNamespace(state_dir=str(state_dir)),
                           vector_store=SimpleNamespace(provider=provider))


def run_python(code, **env):
    """Runs code in a fresh interpreter (a process restart) and returns its stdout."""
    full_env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **env)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture
def store(tmp_path):
    return VectorStoreFactory.get_provider(config=agent_config(tmp_path))


def contents(docs):
    return [d.page_content for d in docs]


# ---------------------------------------------------------------- factory

@pytest.mark.parametrize("provider", ["sqlite", "local", "embedded", "", None])
def test_default_and_local_names_give_the_embedded_store_under_the_state_dir(tmp_path, provider):
    store = VectorStoreFactory.get_provider(config=agent_config(tmp_path, provider))
    assert isinstance(store, SQLiteVectorStore)
    assert str(store.path) == str(tmp_path / "vectorstore" / "vectors.db")
    stats = store.stats()
    assert stats["total_entities"] == 0 and stats["collections"] == ["vectors"]


def test_legacy_data_dir_is_used_when_paths_is_missing(tmp_path):
    config = SimpleNamespace(data_dir=str(tmp_path / "legacy"), vector_store=SimpleNamespace(provider="sqlite"))
    store = VectorStoreFactory.get_provider(config=config)
    assert str(store.path).startswith(str(tmp_path / "legacy"))


@pytest.mark.parametrize("provider, text", [
    ("milvus", "Milvus vector store settings are invalid: Milvus needs vector_store.milvus.uri, or host and port"),
    ("Milvus", "Unknown vector store provider 'Milvus'"),
    ("faiss", "Unknown vector store provider 'faiss'"),
])
def test_unavailable_providers_raise_initialization_error(tmp_path, provider, text):
    with pytest.raises(InitializationError) as info:
        VectorStoreFactory.get_provider(config=agent_config(tmp_path, provider))
    assert text in str(info.value)
    assert isinstance(info.value, RuntimeError)
    assert info.value.component == "VectorStoreFactory"


def test_a_store_that_cannot_be_opened_is_an_initialization_error(tmp_path):
    blocker = tmp_path / "not-a-dir"
    blocker.write_text("x")
    with pytest.raises(InitializationError) as info:
        VectorStoreFactory.get_provider(config=agent_config(blocker))
    assert "Embedded vector store could not be opened" in str(info.value)
    assert info.value.cause


def test_initialization_error_is_built_like_the_service_builds_it():
    cause = ConnectionRefusedError("refused")
    err = InitializationError("EmbeddingShelfService", "vector store endpoint h:1 is unreachable", cause)
    assert str(err) == "vector store endpoint h:1 is unreachable"
    assert (err.component, err.message, err.cause) == ("EmbeddingShelfService", err.message, cause)
    assert err.__cause__ is cause
    plain = InitializationError("c", "m")
    assert plain.cause is None and plain.__cause__ is None


# ---------------------------------------------------------------- search

def test_search_ranks_by_shared_words_best_first(store):
    store.add_documents([Document(page_content="Quarterly revenue grew in the northern region"),
                         Document(page_content="The cafeteria menu changes on Fridays"),
                         Document(page_content="Revenue forecast for the northern region")], org_id="acme")
    hits = store.similarity_search_with_score("northern region revenue", k=3, org_id="acme")
    assert [type(score) for _, score in hits] == [float] * 3
    assert [h[0].page_content for h in hits[:2]] == ["Revenue forecast for the northern region",
                                                     "Quarterly revenue grew in the northern region"]
    assert hits[0][1] >= hits[1][1] > hits[2][1]
    assert contents(store.similarity_search("northern region revenue", k=1, org_id="acme")) == \
        ["Revenue forecast for the northern region"]
    assert store.similarity_search("anything", k=0, org_id="acme") == []


def test_identical_text_scores_one_and_case_does_not_matter(store):
    store.add_documents([Document(page_content="Zero trust network access")], org_id="acme")
    (doc, score), = store.similarity_search_with_score("ZERO TRUST network ACCESS", k=1, org_id="acme")
    assert score == pytest.approx(1.0, abs=1e-6)
    assert doc.page_content == "Zero trust network access"


def test_documents_come_back_with_their_metadata_and_id(store):
    store.add_documents([Document(page_content="alpha beta", metadata={"source": "a.pdf", "page": 3})],
                        ids=["doc-1:0"], org_id="acme")
    doc, = store.similarity_search("alpha", k=1, org_id="acme")
    assert isinstance(doc, Document)
    assert (doc.id, doc.metadata) == ("doc-1:0", {"source": "a.pdf", "page": 3})


def test_lone_surrogates_round_trip_unchanged(store):
    store.add_documents([Document(page_content="alpha \udc80 beta", metadata={"src\ud800": "x\udfff"}, id="own\udc81")],
                        org_id="acme")
    doc, = store.similarity_search("alpha", k=1, org_id="acme")
    assert (doc.page_content, doc.metadata, doc.id) == ("alpha \udc80 beta", {"src\ud800": "x\udfff"}, "own\udc81")


def test_filter_keeps_exact_metadata_matches_before_taking_k(store):
    store.add_documents([Document(page_content="deploy pipeline guide", metadata={"project_id": "P1"}),
                         Document(page_content="deploy pipeline guide v2", metadata={"project_id": "P2"}),
                         Document(page_content="unrelated words here", metadata={"project_id": "P1", "env": "prod"}),
                         Document(page_content="deploy pipeline no scope")], org_id="acme")
    got = store.similarity_search("deploy pipeline", k=1, filter={"project_id": "P1"}, org_id="acme")
    assert contents(got) == ["deploy pipeline guide"]
    both = store.similarity_search("deploy", k=10, filter={"project_id": "P1", "env": "prod"}, org_id="acme")
    assert contents(both) == ["unrelated words here"]
    assert len(store.similarity_search("deploy", k=10, filter={}, org_id="acme")) == 4
    assert len(store.similarity_search("deploy", k=10, filter=None, org_id="acme")) == 4
    with pytest.raises(TypeError):
        store.similarity_search("deploy", k=1, filter=["project_id"], org_id="acme")


def test_further_named_arguments_of_other_back_ends_are_accepted(store):
    store.add_documents([Document(page_content="hello world")], org_id="acme")
    assert contents(store.similarity_search("hello", k=1, org_id="acme", param={"ef": 64}, timeout=3)) == \
        ["hello world"]


# ---------------------------------------------------------------- tenants

def test_tenants_never_see_each_other_and_everyone_sees_global(store):
    store.add_documents([Document(page_content="acme secret roadmap")], ids=["a"], org_id="acme")
    store.add_documents([Document(page_content="beta secret roadmap")], ids=["b"], org_id="beta")
    store.add_documents([Document(page_content="global public roadmap")], ids=["g"], org_id=None)
    for tenant, expected in [("acme", {"a", "g"}), ("beta", {"b", "g"}), (None, {"g"}), ("", {"g"}),
                             ("gamma", {"g"})]:
        got = store.similarity_search("secret roadmap", k=10, org_id=tenant)
        assert {d.id for d in got} == expected, tenant
    assert store.count(org_id="acme") == 1 and store.count(org_id=None) == 1


def test_ids_are_per_tenant_and_delete_stays_in_the_tenant(store):
    store.add_documents([Document(page_content="acme copy")], ids=["same"], org_id="acme")
    store.add_documents([Document(page_content="beta copy")], ids=["same"], org_id="beta")
    store.add_documents([Document(page_content="global copy")], ids=["same"], org_id=None)
    assert store.delete(ids=["same", "missing"], org_id="acme") == 1
    assert sorted(contents(store.similarity_search("copy", k=5, org_id="beta"))) == ["beta copy", "global copy"]
    assert contents(store.similarity_search("copy", k=5, org_id="acme")) == ["global copy"]
    assert store.delete(ids=["same"], org_id="acme") == 0


# ---------------------------------------------------------------- ids

def test_id_choice_explicit_then_own_then_generated(store):
    used = store.add_documents([Document(page_content="one", id="own-1"), Document(page_content="two", id="own-2"),
                                Document(page_content="three"), Document(page_content="four")],
                               ids=["given", None, 7], org_id="acme")
    assert used[:3] == ["given", "own-2", "7"]
    assert len(used[3]) == 36 and used[3].count("-") == 4
    assert {d.id for d in store.similarity_search("one two three four", k=10, org_id="acme")} == set(used)


def test_an_existing_id_is_replaced_only_with_allow_update(store):
    store.add_documents([Document(page_content="first version")], ids=["d"], org_id="acme")
    with pytest.raises(ValueError, match="'d' already exists"):
        store.add_documents([Document(page_content="new doc"), Document(page_content="second version")],
                            ids=["fresh", "d"], org_id="acme")
    # the failed batch wrote nothing, not even its first document
    assert contents(store.similarity_search("doc version", k=10, org_id="acme")) == ["first version"]
    store.add_documents([Document(page_content="second version")], ids=["d"], org_id="acme", allow_update=True)
    assert contents(store.similarity_search("version", k=10, org_id="acme")) == ["second version"]
    assert store.stats()["total_entities"] == 1


def test_writes_after_a_search_are_seen_by_the_next_search(store):
    store.add_documents([Document(page_content=f"ticket {i} about billing") for i in range(5)],
                        ids=[f"t{i}" for i in range(5)], org_id="acme")
    assert len(store.similarity_search("billing", k=10, org_id="acme")) == 5     # index now loaded
    store.add_documents([Document(page_content="ticket about billing refunds")], ids=["new"], org_id="acme")
    store.add_documents([Document(page_content="ticket about shipping")], ids=["t0"], org_id="acme",
                        allow_update=True)
    assert store.delete(ids=["t1", "t3"], org_id="acme") == 2
    got = {d.id: d.page_content for d in store.similarity_search("ticket", k=10, org_id="acme")}
    assert got == {"t0": "ticket about shipping", "t2": "ticket 2 about billing", "t4": "ticket 4 about billing",
                   "new": "ticket about billing refunds"}
    assert store.similarity_search("refunds", k=1, org_id="acme")[0].id == "new"


def test_get_store_has_no_underlying_collection(store):
    tenant_store = store.get_store(org_id="acme")
    assert getattr(tenant_store, "col", None) is None
    assert (tenant_store.org_id, tenant_store.provider) == ("acme", "sqlite")
    assert store.get_store().org_id is None
    store.verify_connectivity(org_id="global")


# ---------------------------------------------------------------- restart

def test_documents_survive_a_restart_and_a_live_store_sees_other_processes(tmp_path):
    live = VectorStoreFactory.get_provider(config=agent_config(tmp_path))
    live.add_documents([Document(page_content="written before the other process")], ids=["p0"], org_id="acme")
    assert len(live.similarity_search("process", k=10, org_id="acme")) == 1  # loads its in-memory copy
    run_python(f"""
        from types import SimpleNamespace
        from taskloom.schema import Document
        from taskloom.vectorstore.factory import VectorStoreFactory
        cfg = SimpleNamespace(paths=SimpleNamespace(state_dir={str(tmp_path)!r}),
                              vector_store=SimpleNamespace(provider="sqlite"))
        p = VectorStoreFactory.get_provider(config=cfg)
        p.add_documents([Document(page_content="written by another process", metadata={{"k": 1}})],
                        ids=["p1"], org_id="acme")
        p.add_documents([Document(page_content="another tenant process")], ids=["p2"], org_id="beta")
    """)
    got = live.similarity_search("another process", k=10, org_id="acme")
    assert {d.id for d in got} == {"p0", "p1"}
    out = run_python(f"""
        from taskloom.vectorstore.factory import SQLiteVectorStore
        s = SQLiteVectorStore({str(tmp_path / "vectorstore" / "vectors.db")!r})
        print(sorted((d.id, d.metadata.get("k")) for d in s.similarity_search("process", k=10, org_id="acme")))
    """)
    assert out.strip() == "[('p0', None), ('p1', 1)]"


@pytest.mark.parametrize("index", ["exact", "hnsw"])
def test_another_process_writing_reads_only_the_changed_rows(tmp_path, index):
    path = tmp_path / "vectors.db"
    reader = SQLiteVectorStore(path, index=index)
    for org in ("acme", "beta"):
        reader.add_documents([Document(page_content=f"{org} first note {i}") for i in range(50)],
                             ids=[f"{org}-{i}" for i in range(50)], org_id=org)
    reader.add_documents([Document(page_content="global note")], ids=["g"])
    for org in ("acme", "beta"):
        reader.similarity_search("note", k=3, org_id=org)
    loaded, read = reader.tenant_loads, reader.rows_read

    def other_process(code):
        run_python(f"""
            from taskloom.schema import Document
            from taskloom.vectorstore.factory import SQLiteVectorStore
            s = SQLiteVectorStore({str(path)!r})
            {code}
        """)

    # A foreign tenant's write costs acme's reader nothing.
    other_process('s.add_documents([Document(page_content="beta fresh row")], ids=["b-new"], org_id="beta")')
    acme = reader.similarity_search("acme first note", k=100, org_id="acme")
    assert len(acme) == 51 and (reader.tenant_loads, reader.rows_read) == (loaded, read)
    # The written tenant reads just the new row, and shows it.
    assert "b-new" in {d.id for d in reader.similarity_search("beta fresh row", k=3, org_id="beta")}
    assert (reader.tenant_loads, reader.rows_read) == (loaded, read + 1)
    reader.similarity_search("beta", k=3, org_id="beta")
    assert (reader.tenant_loads, reader.rows_read) == (loaded, read + 1)
    # An update from another process is seen with its new text and vector.
    other_process('s.add_documents([Document(page_content="beta rewritten", metadata={"v": 2})], ids=["beta-3"], '
                  'org_id="beta", allow_update=True)')
    top = reader.similarity_search("beta rewritten", k=1, org_id="beta")[0]
    assert (top.id, top.page_content, top.metadata) == ("beta-3", "beta rewritten", {"v": 2})
    assert reader.tenant_loads == loaded + 1
    # Another process deletes from acme, then this one writes acme: the loaded
    # copy is stale, so it is not patched but read again, with both changes.
    other_process('s.delete(["acme-0"], org_id="acme")')
    reader.add_documents([Document(page_content="acme own row")], ids=["a-own"], org_id="acme")
    ids = {d.id for d in reader.similarity_search("acme", k=100, org_id="acme")}
    assert "acme-0" not in ids and "a-own" in ids and len(ids) == 51
    assert reader.tenant_loads == loaded + 2
    # This process's own writes never reload.
    reader.delete(["a-own"], org_id="acme")
    reader.add_documents([Document(page_content="beta own row")], ids=["b-own"], org_id="beta")
    assert "a-own" not in {d.id for d in reader.similarity_search("acme", k=100, org_id="acme")}
    assert "b-own" in {d.id for d in reader.similarity_search("beta own row", k=3, org_id="beta")}
    assert reader.tenant_loads == loaded + 2
    # A global write reaches every tenant's searches, read as one new row.
    read = reader.rows_read
    other_process('s.add_documents([Document(page_content="global fresh")], ids=["g2"])')
    assert "g2" in {d.id for d in reader.similarity_search("global fresh", k=3, org_id="acme")}
    assert (reader.tenant_loads, reader.rows_read) == (loaded + 2, read + 1)


# ---------------------------------------------------------------- host providers

class RecordingProvider(VectorStoreProvider):
    """A host's provider: only scored search is its own; the rest comes from the base."""

    def __init__(self, reachable=True):
        super().__init__()
        self.calls = []
        self.reachable = reachable

    def similarity_search_with_score(self, query, *, k, filter, org_id, **kw):
        self.calls.append(("search", query, k, filter, org_id))
        return [(Document(page_content=f"{org_id}:{query}", metadata={"n": i}), 1.0 - i / 10) for i in range(k)]

    def verify_connectivity(self, *, org_id=None):
        self.calls.append(("verify", org_id))
        if not self.reachable:
            raise ConnectionError("no route to store")


def test_a_python_subclass_stands_in_and_the_base_calls_its_overrides(tmp_path):
    made = []

    def factory(config):
        made.append(config)
        return RecordingProvider()

    VectorStoreFactory.register_provider("recording", factory)
    try:
        config = agent_config(tmp_path, "recording")
        provider = VectorStoreFactory.get_provider(config=config)
        assert made == [config] and provider.calls == [("verify", None)]
        # similarity_search is the base's: it reaches the Python override through C++
        docs = provider.similarity_search("q", k=2, filter={"a": "b"}, org_id="acme")
        assert contents(docs) == ["acme:q", "acme:q"] and [d.metadata["n"] for d in docs] == [0, 1]
        assert provider.calls[-1] == ("search", "q", 2, {"a": "b"}, "acme")
        with pytest.raises(NotImplementedError, match="RecordingProvider.add_documents"):
            provider.add_documents([Document(page_content="x")], org_id="acme")
    finally:
        VectorStoreFactory.register_provider("recording", None)
    with pytest.raises(InitializationError):
        VectorStoreFactory.get_provider(config=agent_config(tmp_path, "recording"))


def test_an_unreachable_or_failing_host_provider_is_an_initialization_error(tmp_path):
    VectorStoreFactory.register_provider("down", lambda config: RecordingProvider(reachable=False))
    VectorStoreFactory.register_provider("broken", lambda config: 1 / 0)
    try:
        with pytest.raises(InitializationError) as down:
            VectorStoreFactory.get_provider(config=agent_config(tmp_path, "down"))
        assert "not reachable: no route to store" in str(down.value)
        assert isinstance(down.value.__cause__, ConnectionError)
        with pytest.raises(InitializationError) as broken:
            VectorStoreFactory.get_provider(config=agent_config(tmp_path, "broken"))
        assert isinstance(broken.value.__cause__, ZeroDivisionError)
    finally:
        VectorStoreFactory.register_provider("down", None)
        VectorStoreFactory.register_provider("broken", None)


def test_any_object_with_the_methods_stands_in_and_comes_back_unchanged(tmp_path):
    class Duck:
        def verify_connectivity(self, *, org_id=None):
            self.verified = org_id

    duck = Duck()
    VectorStoreFactory.register_provider("duck", lambda config: duck)
    try:
        assert VectorStoreFactory.get_provider(config=agent_config(tmp_path, "duck")) is duck
        assert duck.verified is None
    finally:
        VectorStoreFactory.register_provider("duck", None)
