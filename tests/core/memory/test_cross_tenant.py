"""The tenant wall: every path that takes a tenant, tried as the wrong one.

Two tenants, acme and globex, share one audit log, one governed backend, one
learning queue and one project memory store. Each attempt by globex on acme's
data is refused or sees nothing of acme, and each refusal is a "deny" row of
globex's own audit chain (read back through SealedAuditLog.events).
"""
import datetime as dt

import pytest

from core.audit.sealed_audit_log import SealedAuditLog
from core.memory.guarded_recall_service import GuardedRecallService, InMemoryRecallBackend
from core.memory.recall_access_rules import MemoryAccessDenied, MemoryScope, RecallAccessRules, ScopePermission
from core.memory.workspace_gatekeeper import WorkspaceGatekeeper
from core.memory.workspace_recall import (
    Authorization,
    InMemoryWorkspaceRecallStore,
    MemoryAuthorizationError,
    SqliteWorkspaceRecallStore,
    WorkspaceRecallRecord,
    WorkspaceRecallService,
)

RW = ScopePermission(True, True)
ACME = Authorization("acme", {"P1"}, discovery_grant=True)
GLOBEX = Authorization("globex", {"P1"}, discovery_grant=True)
GLOBEX_ADMIN = Authorization("globex", global_admin=True)


@pytest.fixture
def log(tmp_path):
    return SealedAuditLog(tmp_path / "audit")


def denies(log, tenant):
    return [(r["action"], r["resource"], r["detail"]) for r in log.events(tenant) if r["decision"] == "deny"]


def assert_chains_sound(log, *tenants):
    for tenant in tenants:
        rows = log.events(tenant)
        assert all(r["tenant"] == tenant for r in rows) and log.verify(tenant)


# ------------------------------------------------------------- governed memory

@pytest.fixture
def governed(log):
    rules = RecallAccessRules({"curator": {MemoryScope.USER: RW, MemoryScope.ORG: RW},
                               "reader": {MemoryScope.USER: ScopePermission(read=True)}})
    return GuardedRecallService(rules, log, InMemoryRecallBackend())


def test_governed_reads_and_writes_never_cross_tenants(governed, log):
    governed.write("curator", MemoryScope.ORG, "pricing", {"discount": 0.3}, tenant="acme")
    # Same scope and key, other tenant: nothing to read, and its write is its own.
    assert governed.read("curator", MemoryScope.ORG, "pricing", tenant="globex") is None
    governed.write("curator", MemoryScope.ORG, "pricing", {"discount": 0.0}, tenant="globex")
    assert governed.read("curator", MemoryScope.ORG, "pricing", tenant="acme") == {"discount": 0.3}
    assert governed.read("curator", MemoryScope.ORG, "pricing", tenant="globex") == {"discount": 0.0}
    # Refusals are recorded in the chain of the tenant they were attempted for.
    with pytest.raises(MemoryAccessDenied):
        governed.write("reader", MemoryScope.USER, "pricing", "x", tenant="globex")
    with pytest.raises(MemoryAccessDenied):
        governed.read("reader", MemoryScope.ORG, "pricing", tenant="globex")
    assert denies(log, "globex") == [("memory.write", "pricing", {}), ("memory.read", "pricing", {})]
    assert denies(log, "acme") == []
    assert governed.read("curator", MemoryScope.ORG, "pricing", tenant="acme") == {"discount": 0.3}
    assert_chains_sound(log, "acme", "globex")


def test_one_learning_queue_keeps_tenants_apart(governed, log):
    learning = pytest.importorskip("core.memory.ongoing_learning")
    queue = learning.OngoingLearningQueue(governed, "curator")
    acme_id = queue.submit(learning.LearningCandidate("acme", MemoryScope.USER, "lang", "fr", "run-a"))
    globex_id = queue.submit(learning.LearningCandidate("globex", MemoryScope.USER, "lang", "de", "run-g"))
    # Approval as the wrong tenant finds nothing to approve.
    with pytest.raises(KeyError):
        queue.approve(acme_id, "mallory", tenant="globex")
    with pytest.raises(KeyError):
        queue.reject(acme_id, "mallory", tenant="globex")
    assert [c.candidate_id for c in queue.pending("globex")] == [globex_id]
    queue.approve(acme_id, "alice", tenant="acme")
    # acme's stored "fr" is no contradiction for globex's "de": checks stay within the tenant.
    queue.approve(globex_id, "gina", tenant="globex")
    assert governed.read("curator", MemoryScope.USER, "lang", tenant="acme") == "fr"
    assert governed.read("curator", MemoryScope.USER, "lang", tenant="globex") == "de"
    assert_chains_sound(log, "acme", "globex")


# ------------------------------------------------------------- project memory

@pytest.fixture(params=["memory", "sqlite"])
def memory(request, tmp_path, log):
    store = InMemoryWorkspaceRecallStore() if request.param == "memory" else SqliteWorkspaceRecallStore(tmp_path / "pm")
    svc = WorkspaceRecallService(store, audit=log)
    for i, content in enumerate(["acme roadmap", "acme roadmap", "acme budget"]):
        svc.write(ACME, WorkspaceRecallRecord(f"A{i}", "acme", "P1", content,
                                              retain_until=dt.datetime(2000, 1, 1, tzinfo=dt.timezone.utc)))
    svc.write(ACME, WorkspaceRecallRecord("A-org", "acme", None, "acme org note"))
    return svc, store


def acme_ids(store):
    return [r.record_id for r in store.list_all("acme", None)]


def test_reads_as_the_wrong_tenant_see_nothing(memory, log):
    svc, store = memory
    assert svc.retrieve(GLOBEX, "P1", "A0") is None
    assert svc.retrieve(GLOBEX_ADMIN, "P1", "A0") is None
    with pytest.raises(MemoryAuthorizationError, match="^not authorized for org=acme project=P1$"):
        svc._authorize(GLOBEX, "acme", "P1")
    assert denies(log, "globex") == [("workspace_recall.authorize", "P1",
                                      {"org_id": "acme", "project_id": "P1", "reason": "not authorized"})]


def test_writes_as_the_wrong_tenant_are_refused(memory, log):
    svc, store = memory
    forged = WorkspaceRecallRecord("A0", "acme", "P1", "overwritten by globex")
    with pytest.raises(MemoryAuthorizationError):
        svc.write(GLOBEX, forged)
    with pytest.raises(ValueError):
        svc.write(GLOBEX_ADMIN, forged)
    # Its own record under a colliding id lands in its own tenant only.
    svc.write(GLOBEX, WorkspaceRecallRecord("A0", "globex", "P1", "globex note"))
    assert store.get("acme", "P1", "A0").content == "acme roadmap"
    assert [r.content for r in svc.search(GLOBEX, "P1", "")] == ["globex note"]
    assert [a for a, _, _ in denies(log, "globex")] == ["workspace_recall.write", "workspace_recall.write"]
    assert [d["reason"] for _, _, d in denies(log, "globex")] == ["not authorized", "record of another tenant"]


def test_listing_and_discovery_stay_inside_the_callers_tenant(memory, log):
    svc, store = memory
    assert svc.search(GLOBEX, "P1", "acme") == []
    assert svc.discover(GLOBEX, "acme") == [] and svc.discover(GLOBEX_ADMIN, "") == []
    assert svc.quarantined_count(GLOBEX, "P1") == 0
    with pytest.raises(MemoryAuthorizationError):
        svc.discover(Authorization("globex", {"P1"}), "acme")
    assert denies(log, "globex") == [("workspace_recall.discover", "",
                                      {"org_id": "globex", "project_id": None, "reason": "discovery grant required"})]
    assert len(svc.discover(ACME, "acme")) == 4


def test_lifecycle_as_the_wrong_tenant_never_touches_the_other(memory, log):
    svc, store = memory
    now = dt.datetime(2030, 1, 1, tzinfo=dt.timezone.utc)
    assert svc.compact(GLOBEX, "P1") == 0
    assert svc.expire(GLOBEX, "P1", now=now) == 0
    assert svc.delete_project(GLOBEX, "P1") == {"project_id": "P1", "deleted": 0}
    assert svc.migrate_legacy(GLOBEX, "P1", [{"record_id": "L1", "org_id": "acme", "project_id": "P1"}]) == \
        {"migrated": 0, "quarantined": 1}
    assert svc.quarantined_count(GLOBEX, "P1") == 1 and svc.quarantined_count(ACME, "P1") == 0
    assert acme_ids(store) == ["A0", "A1", "A2", "A-org"]
    stranger = Authorization("globex", {"P2"})
    for call in (lambda: svc.compact(stranger, "P1"), lambda: svc.expire(stranger, "P1", now=now),
                 lambda: svc.delete_project(stranger, "P1"), lambda: svc.migrate_legacy(stranger, "P1", [])):
        with pytest.raises(MemoryAuthorizationError):
            call()
    assert [a for a, _, _ in denies(log, "globex")] == [
        "workspace_recall.compact", "workspace_recall.expire", "workspace_recall.delete_project",
        "workspace_recall.migrate_legacy"]
    # acme's own lifecycle still works on acme's records.
    assert svc.compact(ACME, "P1") == 1 and svc.expire(ACME, "P1", now=now) == 2
    assert acme_ids(store) == ["A-org"]
    assert_chains_sound(log, "acme", "globex")


def test_a_hostile_org_id_never_reaches_another_tenants_files(tmp_path, log):
    store = SqliteWorkspaceRecallStore(tmp_path / "pm")
    svc = WorkspaceRecallService(store, audit=log)
    svc.write(ACME, WorkspaceRecallRecord("A0", "acme", "P1", "acme only"))
    for hostile in ("../pm/acme", "acme/..", "/abs", ".", ""):
        auth = Authorization(hostile, {"P1"})
        with pytest.raises(ValueError):
            svc.write(auth, WorkspaceRecallRecord("X", hostile, "P1", "planted"))
        with pytest.raises(ValueError):
            svc.search(auth, "P1", "")
    assert [r.content for r in store.list_all("acme", None)] == ["acme only"]
    assert sorted(p.name for p in (tmp_path / "pm").iterdir()) == ["acme"]


# ------------------------------------------------------------- the guard

def test_the_guard_keeps_tenants_apart_on_the_graph_and_vector_planes(log):
    guard = WorkspaceGatekeeper(GLOBEX, audit=log)
    with pytest.raises(MemoryAuthorizationError):
        guard.authorize_scope("acme", "P1")
    with pytest.raises(MemoryAuthorizationError):
        guard.filter_results([], "acme", None)
    with pytest.raises(MemoryAuthorizationError):
        guard.stamp_write({"org_id": "acme", "text": "x"}, "globex", "P1")
    assert guard.stamp_write({"text": "x"}, "globex", "P1") == {"text": "x", "project_id": "P1", "org_id": "globex"}
    leaked = [{"id": 1, "metadata": {"org_id": "acme", "project_id": "P1"}},
              {"id": 2, "metadata": {"org_id": "globex", "project_id": "P1"}},
              {"id": 3, "metadata": {"project_id": "P1"}},
              {"id": 4, "org_id": "acme"}]
    assert [i["id"] for i in guard.filter_results(leaked, "globex", "P1")] == [2, 3]
    assert [i["id"] for i in guard.filter_results(leaked, "globex", None)] == [2, 3]
    assert guard.metrics.denied == 3
    assert [(a, d["reason"]) for a, _, d in denies(log, "globex")] == [
        ("workspace_gatekeeper.authorize_scope", "not authorized"),
        ("workspace_gatekeeper.filter_results", "not authorized"),
        ("workspace_gatekeeper.stamp_write", "metadata org_id of another tenant"),
        ("workspace_gatekeeper.filter_results", "dropped 2 of 4 item(s) of another tenant"),
        ("workspace_gatekeeper.filter_results", "dropped 2 of 4 item(s) of another tenant"),
    ]
    assert denies(log, "acme") == []


# ------------------------------------------------------------- compaction

def test_memory_compaction_for_one_tenant_leaves_the_other_alone(tmp_path):
    from types import SimpleNamespace

    from core.utils.recall_service import RecallService
    from taskloom.agents.memory.memory_manager import ThreadMemory, UserMemory

    for org in ("acme", "globex"):
        thread = ThreadMemory("u1", "t1", org, data_dir=str(tmp_path))
        for text in ("likes tea", "likes tea", "likes tea"):
            thread.add(text)
    svc = RecallService(SimpleNamespace(paths=SimpleNamespace(state_dir=str(tmp_path))))
    for scope in ("user", "org"):
        result = svc.compact_memory("u1", "globex", scope)
        assert result["success"] is True
    assert svc.compact_memory("u1", "globex", "org")["examined"] == 1
    assert svc.compact_memory("u1", "acme", "org", dry_run=True)["removed_duplicates"] == 2
    assert UserMemory("u1", "acme", data_dir=str(tmp_path)).semantic_search("tea", k=10) == ["likes tea"] * 3
