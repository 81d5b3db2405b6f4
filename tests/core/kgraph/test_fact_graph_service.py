"""Construction, fact writes, tenant-verified reads and the process cache."""

import logging
import subprocess
import sys
import threading
import types

import pytest

from core.kgraph import fact_graph_service as fgs
from core.tenancy_scope import TenantScopeViolation
from kgraph_fakes import RecordingGraph, config, register
from taskloom.agents.memory.contradictions import ConflictPolicy
from taskloom.kgraph.factory import KGraphFactory

LOGGER = "core.kgraph.fact_graph_service"


def test_module_surface():
    assert fgs.KGraphTenantScopeError is TenantScopeViolation
    assert fgs.TenantScopeViolation is TenantScopeViolation
    assert issubclass(TenantScopeViolation, RuntimeError)
    fact = fgs.KGraphFact("s", "p", "o", {"k": 1})
    assert fact == fgs.KGraphFact(subject="s", predicate="p", obj="o", metadata={"k": 1})
    fact.obj = "changed"
    assert "changed" in repr(fact)
    with pytest.raises(TypeError):
        fgs.KGraphFact("s", "p", "o")
    assert fgs.logger.name == LOGGER
    assert "history, not authority" in fgs.__doc__


# ---- construction ----


@pytest.mark.parametrize(
    "cfg, data_dir, expected",
    [
        (config(paths=config(state_dir="/new"), data_dir="/old"), None, "/new"),
        (config(paths=None, data_dir="/old"), None, "/old"),
        (config(paths=config(state_dir=""), data_dir="/old"), "", "/old"),
        (config(), None, None),
        (config(data_dir="/old"), "/given", "/given"),
    ],
)
def test_data_dir_resolution(graph, cfg, data_dir, expected):
    s = fgs.FactGraphService(cfg, data_dir=data_dir, backend=register(graph))
    assert s._data_dir == expected
    assert fgs.FactGraphService._resolve_data_dir(cfg) == (expected if data_dir != "/given" else "/old")
    keys = list(graph.overrides)
    assert keys == ["AGENT_CONFIG", "KGRAPH.BACKEND"] if expected is None else ["AGENT_CONFIG", "DATA_DIR", "KGRAPH.BACKEND"]
    assert graph.overrides["AGENT_CONFIG"] is cfg


def test_construction_attributes_and_start_line(graph, caplog):
    cfg = config(kgraph_contradiction_threshold="0.9")
    name = register(graph)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        s = fgs.FactGraphService(cfg, backend=name)
    assert s._config is cfg and s._kgraph is graph and s._backend == name
    assert s._contradiction_threshold == 0.9 and s.tenant_violations == 0
    assert f"FactGraphService initialized backend={name} data_dir=None" in caplog.messages
    assert fgs.FactGraphService(config(kgraph_contradiction_threshold=1), backend=name)._contradiction_threshold == 1.0
    with pytest.raises(ValueError):
        fgs.FactGraphService(config(kgraph_contradiction_threshold="high"), backend=name)
    with pytest.raises(TypeError):
        fgs.FactGraphService(config(kgraph_contradiction_threshold=None), backend=name)


def test_empty_backend_is_the_default_backend(tmp_path, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        s = fgs.FactGraphService(config(data_dir=str(tmp_path)), backend="")
    assert s._backend == ""
    assert type(s._kgraph).__name__ == "SQLiteKGraph"
    assert f"FactGraphService initialized backend=default data_dir={tmp_path}" in caplog.messages


def test_factory_error_propagates():
    def broken(overrides):
        raise OSError("graph unavailable")

    KGraphFactory.get_instance().register_backend("broken", broken)
    with pytest.raises(OSError, match="graph unavailable"):
        fgs.FactGraphService(config(), backend="broken")


class Probe:
    def __init__(self, result=None, error=None, close_error=None):
        self.result, self.error, self.close_error = result, error, close_error
        self.closed = 0

    def health_check(self):
        if self.error:
            raise self.error
        return self.result

    def close(self):
        self.closed += 1
        if self.close_error:
            raise self.close_error


@pytest.mark.parametrize(
    "provider, healthy, level",
    [
        (Probe(("HEALTHY", {})), True, None),
        (Probe(("degraded", {"lag": 3})), False, logging.WARNING),
        (Probe(()), False, logging.ERROR),
        (Probe(False), False, None),
        (Probe(None), False, None),
        (Probe({"ok": 1}), True, None),
        (Probe(error=RuntimeError("down")), False, logging.ERROR),
        (types.SimpleNamespace(), True, None),
        (None, False, None),
    ],
)
def test_health_check(provider, healthy, level, caplog):
    name = register(types.SimpleNamespace())
    KGraphFactory.get_instance().register_backend(name, lambda overrides: provider)
    s = fgs.FactGraphService(config(), backend=name)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        caplog.clear()
        assert s.health_check() is healthy
    levels = [r.levelno for r in caplog.records if r.name == LOGGER]
    assert levels == ([] if level is None else [level])
    if level == logging.WARNING:
        assert caplog.messages == ["KGraph health check unhealthy: ('degraded', {'lag': 3})"]
    if level == logging.ERROR:
        assert caplog.messages == ["KGraph health check failed"] and caplog.records[0].exc_info


def test_health_check_passes_interruptions_through():
    name = register(types.SimpleNamespace())
    KGraphFactory.get_instance().register_backend(name, lambda o: Probe(error=KeyboardInterrupt()))
    s = fgs.FactGraphService(config(), backend=name)
    with pytest.raises(KeyboardInterrupt):
        s.health_check()


def test_close_is_best_effort(caplog):
    probe = Probe(close_error=RuntimeError("busy"))
    name = register(types.SimpleNamespace())
    KGraphFactory.get_instance().register_backend(name, lambda o: probe)
    s = fgs.FactGraphService(config(), backend=name)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        s.close()
        s.close()
    assert probe.closed == 2 and s._kgraph is probe
    assert caplog.messages.count("FactGraphService close failed") == 2
    KGraphFactory.get_instance().register_backend(name, lambda o: types.SimpleNamespace())
    fgs.FactGraphService(config(), backend=name).close()  # no close: a no-op


def test_sqlite_provider_health_and_close(tmp_path):
    s = fgs.FactGraphService(config(data_dir=str(tmp_path)))
    assert s.health_check() is True
    s.close()
    assert s.health_check() is False


def test_counts_beyond_64_bits_are_bounds_not_cast_errors(tmp_path):
    s = fgs.FactGraphService(config(data_dir=str(tmp_path)))
    s.upsert_fact("Acme", "entity.status", "active", org_id="A")
    huge = 2**70
    assert [f["object"] for f in s.search("Acme", org_id="A", user_id=None, k=huge)] == ["active"]
    assert s.search("Acme", org_id="A", user_id=None, k=-huge) == []
    assert s.get_neighbours("Acme", huge, org_id="A") == [{"subject": "Acme", "predicate": "entity.status", "object": "active"}]
    assert s.purge_expired(huge) == 0
    with pytest.raises(ValueError, match="days must not be negative"):
        s.purge_expired(-huge)
    with pytest.raises(TypeError):
        s.search("Acme", org_id="A", user_id=None, k=None)
    s.close()


# ---- the process cache ----


def test_accessors(graph):
    name = register(graph)
    first = fgs.get_fact_graph_service(config(kgraph=config(backend=name)))
    assert fgs.get_fact_graph_service(config=config(kgraph=config(backend="other"))) is first
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'config'"):
        fgs.get_fact_graph_service()
    with pytest.raises(TypeError) as err:
        fgs.get_fact_graph_service(config(api_key="sk-secret"), 2)
    assert "sk-secret" not in str(err.value)
    assert fgs._service_singleton is first
    fgs.close_fact_graph_service()
    assert fgs._service_singleton is None
    fgs.close_fact_graph_service()  # empty: nothing to do
    second = fgs.get_fact_graph_service(config(kgraph=config(backend=name)))
    assert second is not first


def test_accessor_factory_error_leaves_cache_empty(graph):
    calls = []

    def flaky(overrides):
        calls.append(1)
        if len(calls) == 1:
            raise OSError("first call fails")
        return graph

    KGraphFactory.get_instance().register_backend("flaky", flaky)
    cfg = config(kgraph=config(backend="flaky"))
    with pytest.raises(OSError):
        fgs.get_fact_graph_service(cfg)
    assert fgs._service_singleton is None
    assert fgs.get_fact_graph_service(cfg)._kgraph is graph


def test_accessor_builds_one_service_under_16_threads():
    built = []

    def slow(overrides):
        built.append(1)
        threading.Event().wait(0.05)
        return RecordingGraph()

    KGraphFactory.get_instance().register_backend("slow", slow)
    cfg = config(kgraph=config(backend="slow"))
    got = []
    threads = [threading.Thread(target=lambda: got.append(fgs.get_fact_graph_service(cfg))) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(built) == 1 and len({id(s) for s in got}) == 1


def test_close_of_cache_empties_it_even_when_close_is_interrupted():
    KGraphFactory.get_instance().register_backend("interrupting", lambda o: Probe(close_error=KeyboardInterrupt()))
    fgs.get_fact_graph_service(config(kgraph=config(backend="interrupting")))
    with pytest.raises(KeyboardInterrupt):
        fgs.close_fact_graph_service()
    assert fgs._service_singleton is None


# ---- fact writes ----


def test_write_stamps_scope_tenant_and_user(graph):
    s = fgs.FactGraphService(config(scope=config(org_id="T")), backend=register(graph))
    caller = {"project_id": "P1", "note": "n"}
    assert s.upsert_fact("a", "b", "c", metadata=caller, project_id="P2", repo_id="", user_id="") == "id1"
    assert s.upsert_fact("a", "b", "c", metadata=caller, project_id="") == "id2"
    assert s.upsert_fact("a", "b", "c", org_id="") == "id3"
    assert caller == {"project_id": "P1", "note": "n"}
    assert [w[3] for w in graph.writes] == [
        {"project_id": "P2", "note": "n", "org_id": "T", "user_id": ""},
        {"project_id": "P1", "note": "n", "org_id": "T"},
        {},
    ]


def test_configured_tenant_is_read_at_each_write(graph):
    cfg = config()
    s = fgs.FactGraphService(cfg, backend=register(graph))
    s.upsert_fact("a", "b", "c")
    cfg.scope = config(org_id="T")
    s.upsert_fact("a", "b", "c")
    assert [w[3] for w in graph.writes] == [{}, {"org_id": "T"}]


def test_shared_service_never_borrows_its_builders_tenant(graph):
    shared = fgs.get_fact_graph_service(config(scope=config(org_id="first-tenant"), kgraph=config(backend=register(graph))))
    shared.upsert_fact("Doc", "entity.name", "x")
    shared.upsert_fact("Doc", "entity.name", "y", org_id="B")
    assert [w[3] for w in graph.writes] == [{}, {"org_id": "B"}]


@pytest.mark.parametrize(
    "metadata_tag, argument, written",
    [
        ("A", "A", "A"),
        (None, "A", "A"),
        ("", "A", "A"),
        (None, None, None),
        ("B", None, "B"),
        ("B", "", "B"),
    ],
)
def test_tenant_of_a_write(graph, service, metadata_tag, argument, written):
    service.upsert_fact("s", "p", "o", metadata={"org_id": metadata_tag, "k": 1}, org_id=argument)
    md = graph.writes[0][3]
    assert md.get("org_id") == written and md["k"] == 1


def test_metadata_naming_another_tenant_is_refused_before_any_write(graph, service):
    with pytest.raises(ValueError) as err:
        service.upsert_fact("s", "p", "o", metadata={"org_id": "B"}, org_id="A")
    assert "'B'" not in str(err.value)
    with pytest.raises(ValueError):
        service.upsert_task("T1", metadata={"org_id": "B"}, org_id="A")
    with pytest.raises(ValueError):
        service.record_swarm_run_provenance(run_id="R", objective="o", status="s", mode="m", tasks=[], artifacts=[],
                                            metadata={"org_id": "B"}, org_id="A")
    assert graph.writes == [] and graph.calls == []


@pytest.fixture
def stored(graph):
    """A service whose graph keeps its writes, so the contradiction check sees them."""
    graph.store = True
    s = fgs.FactGraphService(config(), backend=register(graph))
    s.upsert_fact("Acme", "entity.status", "active", org_id="A")
    return s


@pytest.mark.parametrize(
    "confidence, policy, result, supersedes, downgraded",
    [
        (None, ConflictPolicy.SUPERSEDE, "id2", ["id1"], False),
        (0.79, ConflictPolicy.SUPERSEDE, "id2", None, True),
        (0.8, ConflictPolicy.SUPERSEDE, "id2", ["id1"], False),
        ("0.5", ConflictPolicy.SUPERSEDE, "id2", None, True),
        (float("nan"), ConflictPolicy.SUPERSEDE, "id2", ["id1"], False),
        (0.1, ConflictPolicy.LOG_ONLY, "id2", None, False),
        (0.1, "reject", "", None, False),
        (1.0, ConflictPolicy.REJECT, "", None, False),
    ],
)
def test_conflict_policy(stored, graph, caplog, confidence, policy, result, supersedes, downgraded):
    md = {} if confidence is None else {"confidence": confidence}
    with caplog.at_level(logging.INFO, logger=LOGGER):
        caplog.clear()
        assert stored.upsert_fact("acme", "entity.status", "closed", metadata=md, org_id="A",
                                  conflict_policy=policy) == result
    lines = [m for m in caplog.messages if "downgrading" in m]
    assert lines == (["Fact confidence (%.2f) below 0.8, downgrading conflict policy to LOG_ONLY" % float(confidence)]
                     if downgraded else [])
    if result:
        written = graph.writes[-1][3]
        assert written.get("supersedes_fact_ids") == supersedes
        assert written["contradicts_fact_ids"] == ["id1"]
    else:
        assert len(graph.writes) == 1
        assert any(m.startswith("Fact write rejected by conflict policy: ") for m in caplog.messages)


def test_confidence_is_read_only_when_contradicted(stored, graph):
    with pytest.raises(ValueError, match="could not convert string to float"):
        stored.upsert_fact("Acme", "entity.status", "closed", metadata={"confidence": "high"}, org_id="A")
    assert len(graph.writes) == 1
    assert stored.upsert_fact("Acme", "entity.owner", "x", metadata={"confidence": "high"}, org_id="A") == "id2"
    assert stored.upsert_fact("Acme", "entity.status", "closed", metadata={"confidence": "high"}, org_id="A",
                              check_contradictions=False) == "id3"
    # another tenant's facts never contradict this one's
    assert stored.upsert_fact("Acme", "entity.status", "closed", org_id="B") == "id4"
    assert "supersedes_fact_ids" not in graph.writes[-1][3]


def test_build_scope():
    scope = fgs.FactGraphService._build_scope()
    assert (scope.project_id, scope.repo_id, scope.bounded_context, scope.environment) == (None,) * 4
    assert fgs.FactGraphService._build_scope(project_id="P", environment="prod").to_metadata() == {
        "project_id": "P", "environment": "prod"}
    with pytest.raises(TypeError):
        fgs.FactGraphService._build_scope("P")


# ---- tenant-verified reads ----


def fact(i, tag=..., flat=False, **extra):
    md = dict(extra)
    if tag is not ...:
        md["org_id"] = tag
    base = {"subject": f"s{i}", "predicate": "p", "object": f"secret-content-{i}", "score": 1.0}
    return {**base, **md} if flat else {**base, "metadata": md}


def test_search_keeps_own_and_global_facts_in_order(graph, service):
    graph.search_results = [fact(1, "T"), fact(2), fact(3, None), fact(4, ""), fact(5, "T", flat=True)]
    got = service.search("q", org_id="T", user_id="u", k=7)
    assert [f["subject"] for f in got] == ["s1", "s2", "s3", "s4", "s5"]
    assert graph.calls == [("search", "q", "T", "u", 7)]
    assert got is not graph.search_results


def test_one_foreign_fact_among_ten_refuses_the_read(graph, service, caplog):
    graph.search_results = [fact(i, "T") for i in range(9)] + [fact(9, "FOREIGN-TENANT")]
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        with pytest.raises(TenantScopeViolation) as err:
            service.search("q", org_id="T", user_id=None)
    e = err.value
    assert (e.operation, e.org_id, e.rejected, e.returned) == ("search", "T", 1, 10)
    assert str(e) == "search: backend returned 1 of 10 fact(s) outside tenant scope org_id='T'; request refused"
    assert service.tenant_violations == 1
    assert caplog.messages == ["KGraph tenant isolation violation: operation=search backend=" + service._backend +
                               " org_id=T rejected=1 returned=10 include_global=True"]
    for text in [str(e)] + caplog.messages:
        assert "FOREIGN" not in text and "secret-content" not in text
    with pytest.raises(fgs.KGraphTenantScopeError):
        service.search("q", org_id="T", user_id=None)
    assert service.tenant_violations == 2


@pytest.mark.parametrize(
    "results, org_id, include_global, kept, rejected",
    [
        ([fact(1), fact(2, "T")], "T", False, None, 1),
        ([fact(1), fact(2, "T")], "T", True, 2, 0),
        ([fact(1), fact(2, "T")], "", True, None, 1),
        ([fact(1, 42, flat=True)], "42", False, 1, 0),
        ([fact(1, "T"), "not a fact"], "T", True, None, 1),
        (None, "T", False, 0, 0),
    ],
)
def test_fetch_by_metadata_tenant_table(graph, service, results, org_id, include_global, kept, rejected):
    graph.fetch_results = results
    if kept is None:
        with pytest.raises(TenantScopeViolation) as err:
            service.fetch_by_metadata(org_id=org_id, filters={}, include_global=include_global)
        assert err.value.rejected == rejected and err.value.operation == "fetch_by_metadata"
    else:
        assert len(service.fetch_by_metadata(org_id=org_id, filters={}, include_global=include_global)) == kept


def test_search_scope_filter_runs_after_the_tenant_check(graph, service):
    graph.search_results = [fact(1, "T", project_id="P1"), fact(2, "T", project_id="P2"), fact(3, "T"),
                            fact(4, "T", flat=True, project_id="P1")]
    assert [f["subject"] for f in service.search("q", org_id="T", user_id=None, project_id="P1")] == ["s1", "s4"]
    graph.search_results.append(fact(5, "X", project_id="P9"))
    with pytest.raises(TenantScopeViolation):
        service.search("q", org_id="T", user_id=None, project_id="P1")


def test_fetch_by_metadata_puts_the_scope_into_the_filters(graph, service):
    filters = {"project_id": "P1", "entity_type": "Task"}
    service.fetch_by_metadata(org_id="T", filters=filters, project_id="P2")
    service.fetch_by_metadata(org_id="T", filters=filters, project_id="")
    assert [c[2] for c in graph.calls] == [{"project_id": "P2", "entity_type": "Task"}, filters]
    assert filters == {"project_id": "P1", "entity_type": "Task"}
    assert graph.calls[0][3] is False


def test_violation_counter_is_exact_under_16_threads(graph, service):
    graph.search_results = [fact(1, "T"), fact(2, "X"), fact(3, "Y")]

    def reads():
        for _ in range(50):
            with pytest.raises(TenantScopeViolation):
                service.search("q", org_id="T", user_id=None)

    threads = [threading.Thread(target=reads) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert service.tenant_violations == 16 * 50 * 2


def test_traversal_and_maintenance_pass_through(graph, service):
    assert service.get_neighbours("task:T") == [{"subject": "task:T", "predicate": "relates_to", "object": "x"}]
    assert service.get_traceability_graph("task:T", 3, org_id="A") == service.get_neighbours("task:T", 3, org_id="A")
    assert service.delete_context(org_id="A", graph_slice_id="g1") == 7
    assert service.purge_expired() == {"purged": 2}
    assert service.purge_expired(5) == {"purged": 2}
    assert graph.calls == [("get_neighbours", "task:T", 2, None), ("get_neighbours", "task:T", 3, "A"),
                           ("get_neighbours", "task:T", 3, "A"), ("delete_context", "A", "g1"),
                           ("purge_expired", 90), ("purge_expired", 5)]


# ---- on the embedded provider ----


def test_write_as_one_tenant_and_read_as_another_finds_nothing(tmp_path):
    s = fgs.FactGraphService(config(data_dir=str(tmp_path)))
    s.upsert_task("T1", name="Roll out billing", org_id="A", project_id="P")
    s.link_entities("task:T1", "depends_on", "task:T0", org_id="A")
    assert s.search("billing", org_id="B", user_id=None) == []
    assert s.fetch_by_metadata(org_id="B", filters={"entity_id": "T1"}) == []
    assert s.get_neighbours("task:T1") == []
    assert len(s.fetch_by_metadata(org_id="A", filters={"entity_id": "T1"})) == 4
    assert {t["object"] for t in s.get_neighbours("task:T1", org_id="A")} >= {"task:T0", "project:P"}
    assert s.get_neighbours("task:T1", org_id="B") == []
    hits = s.search("Roll out billing", org_id="A", user_id=None, project_id="P")
    assert hits and all(h["metadata"]["org_id"] == "A" for h in hits)


def test_entity_status_supersedes_on_the_embedded_provider(tmp_path):
    s = fgs.FactGraphService(config(data_dir=str(tmp_path)))
    s.upsert_delivery_session("S1", status="active", org_id="A")
    s.upsert_delivery_session("S1", status="closed", org_id="A")
    statuses = [f["object"] for f in s.fetch_by_metadata(org_id="A", filters={"entity_id": "S1"})
                if f["predicate"] == "entity.status"]
    assert statuses == ["closed"]


def test_lone_surrogates_are_kept(tmp_path):
    s = fgs.FactGraphService(config(data_dir=str(tmp_path)))
    ref = s.upsert_task("T\ud800", name="n\udfff", org_id="A")
    assert ref == "task:T\ud800"
    got = s.fetch_by_metadata(org_id="A", filters={"entity_type": "Task"})
    assert {f["object"] for f in got} >= {"T\ud800", "n\udfff"}


def test_interpreter_exit_with_a_live_service(tmp_path):
    code = (
        "import types\n"
        "from core.kgraph import fact_graph_service as f\n"
        f"s = f.get_fact_graph_service(types.SimpleNamespace(data_dir={str(tmp_path)!r}))\n"
        "s.upsert_fact('a', 'b', 'c', org_id='A')\n"
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr


def test_16_threads_write_and_read_one_service(tmp_path):
    s = fgs.FactGraphService(config(data_dir=str(tmp_path)))
    errors = []

    def work(n):
        try:
            tenant = f"t{n % 4}"
            for i in range(20):
                s.upsert_task(f"{n}-{i}", status="open", org_id=tenant)
                s.search("task", org_id=tenant, user_id=None)
        except Exception as e:  # noqa: BLE001 - collected for the assertion
            errors.append(e)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for n in range(4):
        got = s.fetch_by_metadata(org_id=f"t{n}", filters={"entity_type": "Task"})
        assert len(got) == 4 * 20 * 3 and {f["metadata"]["org_id"] for f in got} == {f"t{n}"}
    assert s.tenant_violations == 0
