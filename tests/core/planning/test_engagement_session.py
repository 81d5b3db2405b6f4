"""Delivery sessions on the real embedded knowledge graph: creation, the
stored plan byte for byte, transitions, tenancy, hostile input."""

import json
import threading
import types

import pytest

from core.kgraph.fact_graph_service import FactGraphService
from core.planning.engagement_planner import EngagementPlanner, RepositoryTopology as Repo, WorkItem as Item
from core.planning.engagement_session import (
    DeliverySessionState,
    EngagementSessionManager,
    get_engagement_session_manager,
)


def make_service(tmp_path, org="acme"):
    scope = types.SimpleNamespace(org_id=org) if org else None
    return FactGraphService(types.SimpleNamespace(data_dir=str(tmp_path), scope=scope))


@pytest.fixture
def service(tmp_path):
    return make_service(tmp_path)


@pytest.fixture
def manager(service):
    return get_engagement_session_manager(service)


@pytest.fixture
def plan():
    planner = EngagementPlanner(config=types.SimpleNamespace(taskloom=None))
    repos = [Repo("api", name="API", depends_on=["db"], services=["s"]), Repo("db")]
    items = [Item("a", "Build \u00e9", "api", description="d", entity_refs=["e:1"], depends_on=["z"]),
             Item("z", "Schema", "db")]
    return planner.plan_execution(plan_id="P-1", project_id="proj", repositories=repos, work_items=items)


def oracle_plan_json(plan):
    return json.dumps({
        "plan_id": plan.plan_id, "project_id": plan.project_id,
        "waves": [{"wave_id": w.wave_id, "repo_ids": list(w.repo_ids),
                   "work_items": [{"item_id": i.item_id, "title": i.title, "description": i.description,
                                   "repo_id": i.repo_id, "entity_refs": list(i.entity_refs)} for i in w.work_items]}
                  for w in plan.waves],
        "repositories": [{"repo_id": r.repo_id, "dependencies": list(r.depends_on)} for r in plan.repositories],
    })


def test_create_and_load(manager, plan):
    given = {"owner": "ann", "status": "x", "plan_json": "y"}
    created = manager.create_session("S1", "proj", plan, metadata=given)
    assert given == {"owner": "ann", "status": "x", "plan_json": "y"}
    assert created.plan is plan and (created.status, created.current_wave_index) == ("active", 0)
    assert created.metadata == {"owner": "ann", "status": "active", "current_wave_index": 0,
                                "plan_json": oracle_plan_json(plan)}
    loaded = manager.load_session("S1", "acme")
    assert isinstance(loaded, DeliverySessionState)
    assert loaded.metadata["plan_json"] == oracle_plan_json(plan)
    assert loaded.metadata["owner"] == "ann" and loaded.metadata["entity_type"] == "DeliverySession"
    assert loaded.metadata["org_id"] == "acme" and loaded.project_id == "proj"
    got = loaded.plan
    assert (got.plan_id, got.project_id) == ("P-1", "proj")
    assert [w.wave_id for w in got.waves] == [w.wave_id for w in plan.waves]
    assert [w.repo_ids for w in got.waves] == [w.repo_ids for w in plan.waves]
    assert [[(i.item_id, i.title, i.description, i.repo_id, i.entity_refs, i.depends_on) for i in w.work_items]
            for w in got.waves] == [[("z", "Schema", None, "db", [], [])],
                                    [("a", "Build \u00e9", "d", "api", ["e:1"], [])]]
    assert [(r.repo_id, r.depends_on, r.name, r.services) for r in got.repositories] == \
        [("api", ["db"], None, []), ("db", [], None, [])]
    assert all(w.blocked_by == [] for w in got.waves)


def test_transitions(manager, plan):
    manager.create_session("S", "proj", plan)
    manager.update_session_state("S", "running", 2)
    manager.pause_session_for_approval("S", "appr-1")
    s = manager.load_session("S", "acme")
    assert (s.status, s.current_wave_index, s.metadata["pending_approval_id"]) == ("paused_for_approval", 2, "appr-1")
    assert s.metadata["plan_json"] == oracle_plan_json(plan)
    manager.resume_session_after_approval("S", "wrong")
    assert manager.load_session("S", "acme").status == "paused_for_approval"
    manager.resume_session_after_approval("S", "appr-1")
    s = manager.load_session("S", "acme")
    assert (s.status, s.metadata["pending_approval_id"], s.current_wave_index) == ("active", None, 2)
    assert s.plan.plan_id == "P-1"
    manager.update_session_state("S", "busy")
    manager.record_agent_run("S", "run-9")
    s = manager.load_session("S", "acme")
    assert (s.status, s.current_wave_index, s.metadata["last_agent_run_id"]) == ("busy", 2, "run-9")
    manager.update_session_state("S", "busy", 0)
    assert manager.load_session("S", "acme").current_wave_index == 0
    manager.pause_session_for_approval("S", "appr-2")
    manager.cancel_session("S", "customer left")
    s = manager.load_session("S", "acme")
    assert (s.status, s.metadata["cancel_reason"], s.metadata["pending_approval_id"]) == \
        ("cancelled", "customer left", "appr-2")
    # A resumption with the pending id reactivates a cancelled session.
    manager.resume_session_after_approval("S", "appr-2")
    s = manager.load_session("S", "acme")
    assert (s.status, s.metadata["cancel_reason"]) == ("active", "customer left")


def test_unknown_sessions(manager):
    assert manager.load_session("ghost", "acme") is None
    manager.resume_session_after_approval("ghost", "a")
    assert manager.load_session("ghost", "acme") is None
    manager.record_agent_run("ghost", "r")
    s = manager.load_session("ghost", "acme")
    assert (s.status, s.current_wave_index, s.project_id, s.plan.plan_id, s.plan.waves, s.plan.repositories) == \
        ("unknown", 0, "", "plan-ghost", [], [])
    manager.update_session_state("ghost", "running", "3")
    assert manager.load_session("ghost", "acme").current_wave_index == 3


def test_tenants_never_see_or_touch_each_other(tmp_path, plan):
    service = make_service(tmp_path, org=None)
    manager = EngagementSessionManager(service)
    manager.create_session("S", "proj", plan, org_id="org-a")
    assert manager.load_session("S", "org-b") is None
    manager.pause_session_for_approval("S", "x", org_id="org-b")
    manager.cancel_session("S", "hostile", org_id="org-b")
    a = manager.load_session("S", "org-a")
    assert (a.status, a.metadata.get("cancel_reason")) == ("active", None)
    b = manager.load_session("S", "org-b")
    assert (b.status, b.plan.waves) == ("cancelled", [])
    manager.resume_session_after_approval("S", "x", org_id="org-b")
    assert manager.load_session("S", "org-a").status == "active"


def test_no_organisation_at_all_is_refused(tmp_path, plan):
    service = make_service(tmp_path, org=None)
    manager = EngagementSessionManager(service)
    for call in (lambda: manager.create_session("S", "proj", plan), lambda: manager.load_session("S", None),
                 lambda: manager.cancel_session("S", "r"), lambda: manager.resume_session_after_approval("S", "a")):
        with pytest.raises(ValueError, match="org_id"):
            call()
    assert service.fetch_by_metadata(org_id="", filters={"entity_id": "S"}, include_global=True) == []


def test_the_default_organisation_is_used_everywhere(manager, plan, service):
    manager.create_session("S", "proj", plan)
    manager.pause_session_for_approval("S", "a1")
    manager.resume_session_after_approval("S", "a1")  # looked up under the default, not ""
    assert manager.load_session("S", None).status == "active"
    assert service.fetch_by_metadata(org_id="acme", filters={"entity_id": "S"})


def test_concurrent_transitions_keep_the_plan(manager, plan):
    manager.create_session("S", "proj", plan)
    errors = []

    def work(i):
        try:
            for k in range(5):
                manager.record_agent_run("S", f"run-{i}-{k}")
                manager.update_session_state("S", f"s{i}")
        except Exception as e:  # pragma: no cover
            errors.append(e)
    threads = [threading.Thread(target=work, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    s = manager.load_session("S", "acme")
    assert s.metadata["plan_json"] == oracle_plan_json(plan) and s.current_wave_index == 0
    assert s.metadata["last_agent_run_id"].startswith("run-") and s.status.startswith("s")


def test_hostile_and_broken_values(manager, plan, service):
    odd = "S\ud800"
    manager.create_session(odd, "p\udfff", plan, metadata={"note": "\udc80"})
    s = manager.load_session(odd, "acme")
    assert s.project_id == "p\udfff" and s.metadata["note"] == "\udc80"
    with pytest.raises(TypeError):
        unwritable = types.SimpleNamespace(plan_id=object(), project_id="p", waves=[], repositories=[])
        manager.create_session("T", "p", unwritable)
    assert manager.load_session("T", "acme") is None
    service.upsert_delivery_session("B", metadata={"plan_json": "{not json"}, org_id="acme")
    with pytest.raises(json.JSONDecodeError):
        manager.load_session("B", "acme")
    service.upsert_delivery_session("C", metadata={"plan_json": '{"waves": [{"wave_id": "w"}]}'}, org_id="acme")
    with pytest.raises(KeyError):
        manager.load_session("C", "acme")
    service.upsert_delivery_session("D", metadata={"plan_json": '{"waves": [{"wave_id": "w", "repo_ids": [], '
                                                                '"work_items": [null]}]}'}, org_id="acme")
    with pytest.raises(TypeError):
        manager.load_session("D", "acme")
    service.upsert_delivery_session("E", metadata={"current_wave_index": "2.5"}, org_id="acme")
    with pytest.raises(ValueError):
        manager.load_session("E", "acme")


class InterruptingService:
    default_org_id = "acme"

    def upsert_delivery_session(self, *args, **kwargs):
        raise KeyboardInterrupt


def test_keyboard_interrupt_from_the_service_passes_through(plan):
    with pytest.raises(KeyboardInterrupt):
        EngagementSessionManager(InterruptingService()).create_session("S", "p", plan)


class RecordingService:
    default_org_id = None

    def __init__(self):
        self.writes = []

    def upsert_delivery_session(self, session_id, **kwargs):
        self.writes.append((session_id, kwargs))


def test_writes_name_only_the_changed_keys():
    service = RecordingService()
    manager = EngagementSessionManager(service)
    manager.update_session_state("S", "running", org_id="o")
    manager.update_session_state("S", "running", 0, org_id="o")
    manager.pause_session_for_approval("S", "a", org_id="o")
    manager.cancel_session("S", "why", org_id="o")
    assert service.writes == [
        ("S", {"metadata": {"status": "running"}, "org_id": "o"}),
        ("S", {"metadata": {"status": "running", "current_wave_index": 0}, "org_id": "o"}),
        ("S", {"metadata": {"status": "paused_for_approval", "pending_approval_id": "a"}, "org_id": "o"}),
        ("S", {"metadata": {"status": "cancelled", "cancel_reason": "why"}, "org_id": "o"}),
    ]
    assert get_engagement_session_manager(service) is not get_engagement_session_manager(service)
    assert get_engagement_session_manager(service)._kgraph is service
