import pytest

from core.memory.workspace_gatekeeper import WorkspaceGatekeeper
from core.memory.workspace_recall import (
    Authorization,
    InMemoryWorkspaceRecallStore,
    MemoryAuthorizationError,
    MemoryMetrics,
    WorkspaceRecallService,
)
from core.tenancy_scope import ProjectScope

A_P1 = Authorization("A", {"P1"})


@pytest.fixture
def guard():
    return WorkspaceGatekeeper(A_P1)


def test_authorize_scope(guard):
    assert guard.authorize_scope("A", "P1") == ProjectScope(project_id="P1")
    assert guard.authorize_scope("A", None, repo_id="r1") == ProjectScope(repo_id="r1")
    # Only the project is authorised; the narrowing values pass unchanged.
    assert guard.authorize_scope("A", "P1", repo_id=" R ", bounded_context="", environment="prod") == \
        ProjectScope("P1", " R ", "", "prod")
    assert guard.metrics.denied == 0
    with pytest.raises(MemoryAuthorizationError, match="^project-scope access denied: org=A project=P2$"):
        guard.authorize_scope("A", "P2")
    assert guard.metrics.denied == 1
    with pytest.raises(MemoryAuthorizationError, match="^project-scope access denied: org=B project=None$"):
        guard.authorize_scope("B", None)
    assert guard.metrics.denied == 2
    with pytest.raises(TypeError):
        guard.authorize_scope("A", "P1", "r1")  # scope narrowing is keyword-only


def test_a_global_administrator_reaches_any_org():
    guard = WorkspaceGatekeeper(Authorization("A", global_admin=True))
    assert guard.authorize_scope("B", "anything") == ProjectScope("anything")


def test_metrics_are_the_given_object_or_fresh_ones():
    assert WorkspaceGatekeeper(A_P1).metrics.as_dict() == dict.fromkeys(
        ["migrated", "quarantined", "denied", "compacted", "expired", "deleted"], 0)
    svc = WorkspaceRecallService(InMemoryWorkspaceRecallStore())
    guard = WorkspaceGatekeeper(A_P1, metrics=svc.metrics)
    assert guard.metrics is svc.metrics
    with pytest.raises(MemoryAuthorizationError):
        guard.filter_results([], "A", "P9")
    with pytest.raises(MemoryAuthorizationError):
        svc.search(A_P1, "P9", "")
    assert svc.metrics.denied == 2
    with pytest.raises(AttributeError):
        guard.metrics = MemoryMetrics()
    with pytest.raises(TypeError):
        WorkspaceGatekeeper(A_P1, MemoryMetrics())


def test_stamp_write(guard):
    assert guard.stamp_write(None, "A", "P1") == {"project_id": "P1", "org_id": "A"}
    assert guard.stamp_write({}, "A", "P1", repo_id="") == {"project_id": "P1", "org_id": "A"}
    caller = {"project_id": "X", "k": 1}
    out = guard.stamp_write(caller, "A", "P1", environment="prod")
    assert out == {"project_id": "P1", "k": 1, "environment": "prod", "org_id": "A"}
    assert list(out) == ["project_id", "k", "environment", "org_id"]
    assert caller == {"project_id": "X", "k": 1}
    # Org-wide: the caller's keys stay, the tenant is stamped.
    assert guard.stamp_write({"project_id": "X", "org_id": "A"}, "A", None) == {"project_id": "X", "org_id": "A"}
    assert guard.stamp_write({"org_id": ""}, "A", None) == {"org_id": "A"}


def test_stamp_write_refuses_another_tenants_tag_and_counts_once(guard):
    for tag in ("B", "a", 42):
        with pytest.raises(MemoryAuthorizationError, match="^project-scope write refused"):
            guard.stamp_write({"org_id": tag, "k": 1}, "A", "P1")
    assert guard.metrics.denied == 3
    with pytest.raises(MemoryAuthorizationError, match="^project-scope access denied: org=A project=P2$"):
        guard.stamp_write({"org_id": "B"}, "A", "P2")
    assert guard.metrics.denied == 4


def test_stamp_write_puts_the_tenant_where_readers_look(guard):
    from core.tenancy_scope import fact_tenant, partition_by_tenant
    nested = {"source": "chat"}
    caller = {"metadata": nested, "k": 1}
    out = guard.stamp_write(caller, "A", "P1")
    assert out["metadata"] == {"source": "chat", "org_id": "A"} and out["org_id"] == "A"
    assert caller == {"metadata": {"source": "chat"}, "k": 1} and nested == {"source": "chat"}
    # Read back, the write belongs to A: not global, and hidden from B.
    assert fact_tenant(out) == "A"
    assert partition_by_tenant([out], org_id="B", include_global=True)[0] == []
    assert guard.filter_results([out], "A", None) == [out]
    assert WorkspaceGatekeeper(Authorization("B", {"P1"})).filter_results([out], "B", None) == []
    with pytest.raises(MemoryAuthorizationError, match="^project-scope write refused"):
        guard.stamp_write({"metadata": {"org_id": "B"}}, "A", "P1")
    assert guard.stamp_write({"metadata": "not a map"}, "A", "P1")["metadata"] == "not a map"


ITEMS = [
    {"id": 1, "metadata": {"project_id": "P1"}},
    {"id": 2, "metadata": {"project_id": "P2"}},
    {"id": 3, "metadata": {}},
    {"id": 4, "metadata": {"other": "x"}},
    {"id": 5, "project_id": "P1"},
    {"id": 6, "project_id": "P1", "metadata": "not a map"},
    {"id": 7, "metadata": {"project_id": "P1", "repo_id": "r2"}},
    {"id": 8, "metadata": {"project_id": "P1", "repo_id": "r1"}},
    {"id": 9, "metadata": {"project_id": "P1", "org_id": "A"}},
    {"id": 10, "metadata": {"project_id": "P1", "org_id": "B"}},
    {"id": 11, "project_id": "P1", "org_id": "B"},
    {"id": 12, "metadata": {"project_id": "P1", "org_id": ""}},
]


@pytest.mark.parametrize("project, scope, expected", [
    ("P1", {}, [1, 5, 6, 7, 8, 9, 12]),
    ("P1", {"repo_id": "r1"}, [8]),
    (None, {}, [1, 2, 3, 4, 5, 6, 7, 8, 9, 12]),
])
def test_filter_results(guard, project, scope, expected):
    kept = guard.filter_results(iter(ITEMS), "A", project, **scope)
    assert [i["id"] for i in kept] == expected
    assert all(k is next(i for i in ITEMS if i["id"] == k["id"]) for k in kept)


def test_filter_results_refuses_before_looking_at_items(guard):
    assert guard.filter_results((), "A", "P1") == []

    def never():
        raise AssertionError("items were read")
        yield

    with pytest.raises(MemoryAuthorizationError):
        guard.filter_results(never(), "A", "P2")
    assert guard.metrics.denied == 1


def test_filter_results_fails_on_an_item_that_is_not_a_map(guard):
    with pytest.raises(AttributeError):
        guard.filter_results([{"project_id": "P1"}, 5], "A", "P1")
    with pytest.raises(AttributeError):
        guard.filter_results([5], "A", None)
