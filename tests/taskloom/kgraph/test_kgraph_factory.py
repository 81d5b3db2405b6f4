"""The framework's knowledge graph as the fact graph service uses it: the
factory and its override map, the embedded SQLite provider, tenants,
supersede, restarts and host providers."""
import os
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import pytest

from taskloom.kgraph.factory import SYSTEM_USER_ID, KGraphFactory, KGraphProvider, SQLiteKGraph


def run_python(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def agent_config(state_dir, backend=None):
    return SimpleNamespace(paths=SimpleNamespace(state_dir=str(state_dir)), kgraph=SimpleNamespace(backend=backend))


@pytest.fixture
def kg(tmp_path):
    graph = KGraphFactory.get_instance().get_kgraph(config_override={"AGENT_CONFIG": agent_config(tmp_path)})
    yield graph
    graph.close()


def triples(facts):
    return [(f["subject"], f["predicate"], f["object"]) for f in facts]


# ---------------------------------------------------------------- factory

def test_factory_is_one_instance_and_reads_the_override_map(tmp_path):
    factory = KGraphFactory.get_instance()
    assert factory is KGraphFactory.get_instance()
    cfg = agent_config(tmp_path / "state")
    from_config = factory.get_kgraph(config_override={"AGENT_CONFIG": cfg})
    assert isinstance(from_config, SQLiteKGraph)
    assert str(from_config.path) == str(tmp_path / "state" / "kgraph" / "kgraph.db")
    data_dir = factory.get_kgraph(config_override={"AGENT_CONFIG": cfg, "DATA_DIR": str(tmp_path / "data"),
                                                   "KGRAPH.BACKEND": "sqlite"})
    assert str(data_dir.path) == str(tmp_path / "data" / "kgraph" / "kgraph.db")
    legacy = factory.get_kgraph(config_override={"AGENT_CONFIG": SimpleNamespace(data_dir=str(tmp_path / "old"))})
    assert str(legacy.path).startswith(str(tmp_path / "old"))
    for graph in (from_config, data_dir, legacy):
        graph.close()


@pytest.mark.parametrize("override", [
    {"KGRAPH.BACKEND": "neo4j"},
    {"AGENT_CONFIG": SimpleNamespace(kgraph=SimpleNamespace(backend="neo4j"))},
])
def test_unknown_backend_is_refused(tmp_path, override):
    with pytest.raises(ValueError, match="Unknown knowledge graph backend 'neo4j'"):
        KGraphFactory.get_instance().get_kgraph(config_override={"DATA_DIR": str(tmp_path), **override})


def test_registered_backend_gets_the_override_map_and_its_object_is_returned(tmp_path):
    seen = []
    marker = object()
    factory = KGraphFactory.get_instance()
    factory.register_backend("host", lambda overrides: seen.append(overrides) or marker)
    try:
        cfg = agent_config(tmp_path, backend="host")
        assert factory.get_kgraph(config_override={"AGENT_CONFIG": cfg}) is marker
        assert seen == [{"AGENT_CONFIG": cfg}]
    finally:
        factory.register_backend("host", None)


# ---------------------------------------------------------------- writes

def test_upsert_returns_a_stable_id_per_tenant_and_triple(kg):
    first = kg.upsert_fact("Acme", "entity.status", "active", {"org_id": "acme", "v": 1})
    again = kg.upsert_fact("Acme", "entity.status", "active", {"org_id": "acme", "v": 2})
    other_tenant = kg.upsert_fact("Acme", "entity.status", "active", {"org_id": "beta"})
    assert first == again != other_tenant
    assert first.startswith("fact:")
    facts = kg.fetch_by_metadata(org_id="acme", filters={}, include_global=False)
    assert [f["metadata"] for f in facts] == [{"org_id": "acme", "v": 2}]
    assert facts[0]["id"] == first


# ---------------------------------------------------------------- reads and tenants

@pytest.fixture
def populated(kg):
    kg.upsert_fact("Acme", "holds", "contract 12", {"org_id": "acme", "user_id": "u1"})
    kg.upsert_fact("Acme", "holds", "contract 99", {"org_id": "beta", "user_id": "u1"})
    kg.upsert_fact("Acme", "holds", "public contract", {"org_id": ""})
    kg.upsert_fact("Acme", "holds", "untagged contract", {})
    kg.upsert_fact("Acme", "holds", "system contract", {"org_id": "acme"})
    return kg


def test_search_returns_own_and_global_facts_never_foreign(populated):
    got = populated.search("Acme contract", org_id="acme", user_id=None, k=10)
    assert sorted(f["object"] for f in got) == ["contract 12", "public contract", "system contract",
                                                "untagged contract"]
    assert all(f["score"] > 0 for f in got)
    assert [f["score"] for f in got] == sorted((f["score"] for f in got), reverse=True)
    for tenant in (None, ""):
        assert sorted(f["object"] for f in populated.search("contract", org_id=tenant, k=10)) == \
            ["public contract", "untagged contract"]
    assert len(populated.search("contract", org_id="acme", k=2)) == 2
    assert populated.search("zebra", org_id="acme", k=10) == []


def test_a_user_sees_their_facts_and_the_system_user_the_untagged_ones(populated):
    assert [f["object"] for f in populated.search("contract", org_id="acme", user_id="u1", k=10)] == ["contract 12"]
    system = populated.search("contract", org_id="acme", user_id=SYSTEM_USER_ID, k=10)
    assert sorted(f["object"] for f in system) == ["public contract", "system contract", "untagged contract"]


def test_fetch_by_metadata_matches_text_forms_and_honours_include_global(kg):
    kg.upsert_fact("A", "p", "1", {"org_id": "acme", "entity_id": 42, "entity_type": "Task"})
    kg.upsert_fact("B", "p", "2", {"org_id": "acme", "entity_type": "Task"})
    kg.upsert_fact("C", "p", "3", {"entity_id": "42"})
    kg.upsert_fact("D", "p", "4", {"org_id": "beta", "entity_id": "42"})
    assert triples(kg.fetch_by_metadata(org_id="acme", filters={"entity_id": "42"}, include_global=False)) == \
        [("A", "p", "1")]
    assert triples(kg.fetch_by_metadata(org_id="acme", filters={"entity_id": "42"}, include_global=True)) == \
        [("A", "p", "1"), ("C", "p", "3")]
    assert triples(kg.fetch_by_metadata(org_id=None, filters={}, include_global=False)) == [("C", "p", "3")]
    # a filter on the tenant tag cannot reach another tenant's facts
    assert kg.fetch_by_metadata(org_id="acme", filters={"org_id": "beta"}, include_global=True) == []
    with pytest.raises(TypeError):
        kg.fetch_by_metadata(org_id="acme", filters=["entity_id"], include_global=False)


def test_neighbours_walk_depth_and_only_visible_facts(kg):
    kg.upsert_fact("A", "depends_on", "B", {"org_id": "acme"})
    kg.upsert_fact("B", "depends_on", "C", {"org_id": "acme"})
    kg.upsert_fact("C", "depends_on", "D", {})
    kg.upsert_fact("A", "depends_on", "Z", {"org_id": "beta"})
    assert triples(kg.get_neighbours("A", depth=1, org_id="acme")) == [("A", "depends_on", "B")]
    assert triples(kg.get_neighbours("A", 3, org_id="acme")) == [
        ("A", "depends_on", "B"), ("B", "depends_on", "C"), ("C", "depends_on", "D")]
    assert all(set(t) == {"subject", "predicate", "object"} for t in kg.get_neighbours("A", 3, org_id="acme"))
    # without a tenant the walk sees only global facts
    assert kg.get_neighbours("A", depth=3) == []
    assert triples(kg.get_neighbours("D", depth=1)) == [("C", "depends_on", "D")]
    assert kg.get_neighbours("A", depth=0, org_id="acme") == []


def test_delete_context_removes_one_slice_of_one_tenant(kg):
    kg.upsert_fact("A", "p", "1", {"org_id": "acme", "graph_slice_id": "s1"})
    kg.upsert_fact("A", "p", "2", {"org_id": "acme", "graph_slice_id": "s1"})
    kg.upsert_fact("A", "p", "3", {"org_id": "acme", "graph_slice_id": "s2"})
    kg.upsert_fact("A", "p", "4", {"org_id": "beta", "graph_slice_id": "s1"})
    kg.upsert_fact("A", "p", "5", {"graph_slice_id": "s1"})
    assert kg.delete_context(org_id="acme", graph_slice_id="s1") == 2
    assert kg.delete_context(org_id="acme", graph_slice_id="s1") == 0
    assert [f["object"] for f in kg.fetch_by_metadata(org_id="acme", filters={}, include_global=True)] == ["3", "5"]
    assert [f["object"] for f in kg.fetch_by_metadata(org_id="beta", filters={}, include_global=False)] == ["4"]
    for tenant in (None, ""):
        with pytest.raises(ValueError, match="requires a tenant"):
            kg.delete_context(org_id=tenant, graph_slice_id="s1")


def test_supersede_retires_same_tenant_facts_only_and_purge_drops_them(kg):
    old = kg.upsert_fact("Acme", "entity.status", "active", {"org_id": "acme"})
    foreign = kg.upsert_fact("Acme", "entity.status", "active", {"org_id": "beta"})
    new = kg.upsert_fact("Acme", "entity.status", "closed", {"org_id": "acme", "supersedes_fact_ids": [old, foreign]})
    assert [f["id"] for f in kg.fetch_by_metadata(org_id="acme", filters={}, include_global=False)] == [new]
    assert [f["id"] for f in kg.fetch_by_metadata(org_id="beta", filters={}, include_global=False)] == [foreign]
    assert [f["object"] for f in kg.search("Acme status", org_id="acme", k=5)] == ["closed"]
    assert kg.health_check() == ("healthy", {"backend": "sqlite", "facts": 2})
    assert kg.purge_expired(days=1) == 0
    assert kg.purge_expired(0) == 1
    # writing the retired triple again brings it back as a current fact
    assert kg.upsert_fact("Acme", "entity.status", "active", {"org_id": "acme"}) == old
    assert sorted(f["object"] for f in kg.fetch_by_metadata(org_id="acme", filters={}, include_global=False)) == \
        ["active", "closed"]
    with pytest.raises(ValueError):
        kg.purge_expired(days=-1)


def test_close_ends_the_provider(tmp_path):
    kg = SQLiteKGraph(tmp_path / "g.db")
    kg.upsert_fact("a", "b", "c", {})
    kg.close()
    assert kg.health_check()[0] == "unhealthy"
    with pytest.raises(RuntimeError, match="closed"):
        kg.search("a", org_id=None, k=1)
    kg.close()


def test_facts_survive_a_restart(tmp_path):
    run_python(f"""
        from taskloom.kgraph.factory import KGraphFactory
        kg = KGraphFactory.get_instance().get_kgraph(config_override={{"DATA_DIR": {str(tmp_path)!r}}})
        kg.upsert_fact("Acme", "holds", "contract 12", {{"org_id": "acme", "source": "doc-1"}})
        kg.upsert_fact("Beta", "holds", "contract 99", {{"org_id": "beta"}})
        kg.close()
    """)
    out = run_python(f"""
        from taskloom.kgraph.factory import KGraphFactory
        kg = KGraphFactory.get_instance().get_kgraph(config_override={{"DATA_DIR": {str(tmp_path)!r}}})
        print([(f["subject"], f["metadata"]) for f in kg.search("holds contract", org_id="acme", k=5)])
    """)
    assert out.strip() == "[('Acme', {'org_id': 'acme', 'source': 'doc-1'})]"


# ---------------------------------------------------------------- host providers

def test_base_methods_of_a_subclass_without_overrides_say_what_is_missing():
    class Partial(KGraphProvider):
        def search(self, query, *, org_id=None, user_id=None, k=5):
            return [{"subject": query}]

    provider = Partial()
    assert provider.search("x", org_id="acme") == [{"subject": "x"}]
    with pytest.raises(NotImplementedError, match="Partial.upsert_fact is not implemented"):
        provider.upsert_fact("a", "b", "c", {})
    assert provider.health_check() == ("healthy", {})
    provider.close()
