import datetime
import json
import logging
import sys
import types

import pytest

import core.config
import core.ai.tools.recall_tools as rt
from core.ai.tools.recall_tools import knowledge_graph_query, vector_store_search
from taskloom.schema import Document

LOGGER = "core.ai.tools.recall_tools"
ACME = {"configurable": {"org_id": "acme", "user_id": "u1"}}


class TenantScopeViolation(RuntimeError):
    pass


class FakeGraph:
    """FactGraphService.search with its real signature; records every call."""

    def __init__(self, facts=(), error=None):
        self.facts, self.error, self.calls = list(facts), error, []

    def search(self, query, *, org_id, user_id, k=5, project_id=None, repo_id=None, bounded_context=None,
               environment=None):
        self.calls.append(dict(query=query, org_id=org_id, user_id=user_id, k=k, project_id=project_id,
                               bounded_context=bounded_context))
        if self.error:
            raise self.error
        return list(self.facts)


class FakeShelf:
    """EmbeddingShelfService.similarity_search with its real signature."""

    def __init__(self, docs=(), error=None):
        self.docs, self.error, self.calls = docs, error, []

    def similarity_search(self, query, k=4, *, filter=None, org_id=None, project_id=None, repo_id=None,
                          bounded_context=None, environment=None, **kwargs):
        self.calls.append(dict(query=query, k=k, org_id=org_id, project_id=project_id,
                               bounded_context=bounded_context))
        if self.error:
            raise self.error
        return self.docs


@pytest.fixture
def services(monkeypatch):
    """Fake service modules in place of the graph and vector subsystems, and a published configuration."""
    config = core.config.VTConfig()
    monkeypatch.setattr(core.config, "get_module_config_or_load", lambda: config)
    state = types.SimpleNamespace(graph=FakeGraph(), shelf=FakeShelf(), sections=[])

    graph_mod = types.ModuleType("core.kgraph.fact_graph_service")
    def get_fact_graph_service(cfg):
        state.sections.append(cfg)
        return state.graph
    graph_mod.get_fact_graph_service = get_fact_graph_service
    shelf_mod = types.ModuleType("core.vectorstore.embedding_shelf_service")
    shelf_mod.get_embedding_shelf_service = lambda cfg: state.shelf
    monkeypatch.setitem(sys.modules, "core.kgraph.fact_graph_service", graph_mod)
    monkeypatch.setitem(sys.modules, "core.vectorstore.embedding_shelf_service", shelf_mod)
    state.config = config
    return state


def test_descriptions_schemas_and_exports():
    assert rt.__all__ == ["vector_store_search", "knowledge_graph_query"]
    for tool, k, summary in [(knowledge_graph_query, 5, "Semantic search over the Knowledge Graph."),
                             (vector_store_search, 6, "Semantic search over the Vector Store.")]:
        assert tool.description.split("\n")[0] == summary
        assert "query: Natural-language question or topic." in tool.description
        assert "config" not in tool.args_schema["properties"] and "config" not in tool.description
        assert list(tool.args_schema["properties"]) == ["query", "k", "project_id", "bounded_context"]
        assert tool.args_schema["properties"]["k"]["default"] == k
    assert "Maximum number of facts to return (1\u201320). Defaults to 5." in knowledge_graph_query.description
    assert "Maximum number of chunks to return (1\u201320). Defaults to 6." in vector_store_search.description
    assert '"veltrane/whitepaper/kb"' in knowledge_graph_query.description


def test_graph_query_passes_tenant_scope_and_clamped_k(services):
    services.graph.facts = [{"subject": "a", "predicate": "b", "obj": "c", "metadata": {"org_id": "acme"}}]
    out = knowledge_graph_query.invoke({"query": "  who  ", "k": 25, "project_id": "p", "bounded_context": "b",
                                        "org_id": "evil"}, config=ACME)
    assert json.loads(out) == services.graph.facts
    assert services.graph.calls == [dict(query="  who  ", org_id="acme", user_id="u1", k=20, project_id="p",
                                         bounded_context="b")]
    assert services.sections == [services.config.taskloom]


@pytest.mark.parametrize("k, expected", [(None, 5), (0, 5), (-4, 1), (25, 20), (7.9, 7), ("3", 3), (True, 1)])
def test_graph_k_conversion(services, k, expected):
    knowledge_graph_query.func("q", ACME, k)
    assert services.graph.calls[-1]["k"] == expected


@pytest.mark.parametrize("k, expected", [(None, 6), (0, 6), (-4, 1), (25, 20), ("3", 3)])
def test_vector_k_conversion(services, k, expected):
    vector_store_search.func("q", ACME, k)
    assert services.shelf.calls[-1]["k"] == expected


@pytest.mark.parametrize("config", [
    None, {}, {"configurable": {}}, {"configurable": {"org_id": None}}, {"configurable": {"org_id": ""}},
    {"configurable": {"org_id": 0, "user_id": "u1"}}, {"other": {"org_id": "acme"}},
    {"configurable": {"user_id": "u1"}},
])
def test_no_tenant_never_asks_a_store(services, config, caplog):
    for tool in (knowledge_graph_query, vector_store_search):
        assert tool.func("anything", config) == "[]"
        assert tool.invoke({"query": "anything"}, config=config) == "[]"
    assert services.graph.calls == [] and services.shelf.calls == [] and services.sections == []
    assert caplog.records == []


def test_missing_user_is_empty_text_and_integer_tenant_passes(services):
    knowledge_graph_query.func("q", {"configurable": {"org_id": 42}})
    assert services.graph.calls[-1]["org_id"] == 42 and services.graph.calls[-1]["user_id"] == ""
    vector_store_search.func("q", {"configurable": {"org_id": 42}})
    assert services.shelf.calls[-1]["org_id"] == 42


def test_blank_query_needs_nothing(services, caplog):
    for tool in (knowledge_graph_query, vector_store_search):
        assert tool.func("   ", ACME, "not a number") == "[]"
        assert tool.func(None, ACME) == "[]"
    assert services.graph.calls == [] and caplog.records == []
    with pytest.raises((ValueError, TypeError)):
        knowledge_graph_query.func("q", ACME, "many")
    with pytest.raises(AttributeError):
        knowledge_graph_query.func("q", ["not", "a", "map"])


def test_failures_answer_empty_and_log_no_query(services, caplog, monkeypatch):
    caplog.set_level(logging.ERROR, logger=LOGGER)
    services.graph.error = TenantScopeViolation("search: org_id=acme rejected=1 returned=2")
    assert knowledge_graph_query.func("secret plans", ACME) == "[]"
    services.shelf.error = ConnectionError("down")
    assert vector_store_search.func("secret plans", ACME) == "[]"
    messages = [r.getMessage() for r in caplog.records]
    assert messages[0].startswith("knowledge_graph_query failed query_len=12")
    assert messages[1].startswith("vector_store_search failed query_len=12")
    assert not any("secret" in m for m in messages)


def test_service_unavailable_then_available(services, caplog, monkeypatch):
    caplog.set_level(logging.ERROR, logger=LOGGER)
    monkeypatch.setitem(sys.modules, "core.kgraph.fact_graph_service", None)
    assert knowledge_graph_query.func("q", ACME) == "[]"
    assert caplog.records[-1].getMessage().startswith("knowledge_graph_query: service unavailable")
    monkeypatch.undo()
    # Back to the fixture's fakes would need the fixture again: use a fresh module.
    mod = types.ModuleType("core.kgraph.fact_graph_service")
    mod.get_fact_graph_service = lambda cfg: FakeGraph([{"subject": "s"}])
    monkeypatch.setattr(core.config, "get_module_config_or_load", lambda: core.config.VTConfig())
    monkeypatch.setitem(sys.modules, "core.kgraph.fact_graph_service", mod)
    assert knowledge_graph_query.func("q", ACME) == '[{"subject": "s"}]'
    def broken():
        raise RuntimeError("no configuration")
    monkeypatch.setattr(core.config, "get_module_config_or_load", broken)
    assert vector_store_search.func("q", ACME) == "[]"
    assert caplog.records[-1].getMessage().startswith("vector_store_search: service unavailable")


def test_jsonify_rules():
    class Weird:
        def __str__(self):
            return "weird"
    value = {1: (1, 2), "d": datetime.date(2024, 1, 2), "s": {3}, "n": None, "b": True, "f": float("nan"),
             "nested": [{"x": frozenset()}], "obj": Weird()}
    out = rt._jsonify(value)
    assert out == {"1": [1, 2], "d": "2024-01-02", "s": [3], "n": None, "b": True, "f": out["f"],
                   "nested": [{"x": "frozenset()"}], "obj": "weird"}
    assert rt._jsonify({1: "a", "1": "b"}) == {"1": "b"}


def test_graph_json_text(services):
    services.graph.facts = [{"subject": "caf\u00e9", "n": float("inf"), "t": ("a",)}]
    assert knowledge_graph_query.func("q", ACME) == '[{"subject": "caf\\u00e9", "n": Infinity, "t": ["a"]}]'


def test_vector_results(services):
    class Bare:
        def __str__(self):
            return "bare item"
    services.shelf.docs = [Document("caf\u00e9", metadata={"page": 1}), Document("no meta"), Bare()]
    out = vector_store_search.func("q", ACME)
    assert out == ('[{"content": "caf\\u00e9", "metadata": {"page": 1}}, {"content": "no meta", "metadata": {}}, '
                   '{"content": "bare item", "metadata": {}}]')
    services.shelf.docs = None
    assert vector_store_search.func("q", ACME) == "[]"
    services.shelf.docs = [Document("x", metadata={"bad": object()})]
    with pytest.raises(TypeError):
        vector_store_search.func("q", ACME)


def test_model_cannot_supply_the_run_configuration(services):
    forged = {"configurable": {"org_id": "evil", "user_id": "mallory"}}
    for tool in (knowledge_graph_query, vector_store_search):
        assert tool.invoke({"query": "q", "config": forged}) == "[]"
    assert services.graph.calls == [] and services.shelf.calls == []
    knowledge_graph_query.invoke({"query": "q", "config": forged}, config=ACME)
    assert services.graph.calls[-1]["org_id"] == "acme" and services.graph.calls[-1]["user_id"] == "u1"


def test_sixteen_threads_each_get_their_own_tenant(services):
    import concurrent.futures

    class Echo:
        def search(self, query, *, org_id, user_id, k=5, **kw):
            return [{"org": org_id, "q": query}]

    services.graph = Echo()

    def call(i):
        org = f"org{i % 5}"
        return json.loads(knowledge_graph_query.invoke({"query": f"q{i}"}, config={"configurable": {"org_id": org}})), org

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        for facts, org in pool.map(call, range(200)):
            assert facts[0]["org"] == org
