"""The swarm service: roles, planning, prompts, the task pool, the run
driver, saved runs per owner and provenance, driven as a host drives it."""
import contextvars
import logging
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
from types import SimpleNamespace

import pytest

import core.ai.flock_agent as flock_agent
import core.kgraph.fact_graph_service as fact_graph_service
from core.ai.flock_agent import ZellSwarmExecutionService, get_zell_swarm_execution_service
from core.ai.flock_checkpoint import FlockCheckpointStore
from core.ai.skill_agent import SkillAgent
from core.ai.zell_swarm_models import SwarmArtifact, SwarmExecutionMode, SwarmRunResult
from core.config import VTConfig
from core.tenancy_scope import ProjectScope
from taskloom.utils.execution import CancellationToken, OperationCancelled

ROLES = ["requirements", "architecture", "security_compliance", "contract", "codebase_analysis", "testing",
         "code_review"]
INSTRUCTIONS = ("Act as the {} specialist. Analyze the objective within your authority and return a structured "
                "artifact with summary, content, evidence_refs, risks, and confidence.")
ACCEPTANCE = ["Output includes a concise summary.", "Output includes evidence references when available.",
              "Output identifies blocking risks."]


def skill(role, tools=("search",), summary=None):
    return SkillAgent(role_id=role, summary=summary or f"{role} summary", system_prompt="", tool_names=tuple(tools))


def good_answer(**kw):
    return {"summary": f"{kw['participant'].role_id} done", "evidence_refs": ["doc:1"], "confidence": 0.8}


@pytest.fixture
def cfg(tmp_path):
    return VTConfig(data_dir=str(tmp_path / "data"))


def swarm_cfg(cfg, **swarm):
    return cfg.model_copy(update={"swarm": cfg.swarm.model_copy(update=swarm)})


def service(cfg, roles=("requirements", "testing", "architecture"), invoker=good_answer, user="u1", org="acme",
            **kw):
    kw.setdefault("persist_provenance", False)
    return ZellSwarmExecutionService(user_id=user, org_id=org, config=cfg, skill_agents=[skill(r) for r in roles],
                                     agent_invoker=invoker, **kw)


# ---- construction and roles -----------------------------------------------------

def test_accessor_builds_a_new_service_and_ignores_extra_arguments(cfg):
    assistant = SimpleNamespace(_skill_agents=[skill("testing")])
    one = get_zell_swarm_execution_service(user_id="u1", org_id="acme", config=cfg, assistant=assistant,
                                           tool_registry=object(), span_collector=object())
    two = get_zell_swarm_execution_service(user_id="u1", org_id="acme", config=cfg, assistant=assistant)
    assert one is not two and list(one._agents) == ["testing"] and one.assistant is assistant
    assert one.project_scope == ProjectScope() and one.persist_provenance is True
    assert isinstance(one.checkpoint_store, FlockCheckpointStore) and one.checkpoint_store.retention == 100
    assert one.checkpoint_store.checkpoint_dir.is_dir()
    assert one.agent_invoker == one._invoke_with_assistant
    assert flock_agent.__all__ == ["ZellSwarmExecutionService", "get_zell_swarm_execution_service"]
    with pytest.raises(TypeError):
        get_zell_swarm_execution_service("u1", "acme")
    with pytest.raises(TypeError):
        ZellSwarmExecutionService(user_id="u1")


@pytest.mark.parametrize("user, org, message", [
    ("", "acme", "ZellSwarmExecutionService requires a non-empty user_id"),
    ("u1", "", "ZellSwarmExecutionService requires a non-empty org_id"),
    (None, "acme", "ZellSwarmExecutionService requires a non-empty user_id"),
])
def test_empty_ids_are_refused(cfg, tmp_path, user, org, message):
    with pytest.raises(ValueError) as err:
        get_zell_swarm_execution_service(user_id=user, org_id=org, config=cfg)
    assert str(err.value) == message
    assert not os.path.exists(cfg.swarm_state_dir)


def test_role_registry_from_agents_and_mappings(cfg):
    entries = [skill("testing", summary="first"), {"role_id": "testing", "tool_names": ["search", "read"]},
               {"summary": "no role"}, {"role_id": ""}, {"role_id": "contract", "approval_actions": ("sign",)}]
    s = ZellSwarmExecutionService(user_id="u", org_id="o", config=cfg, skill_agents=entries)
    assert list(s._agents) == ["testing", "contract"]
    testing = s._agents["testing"]
    assert testing.tool_names == ("search", "read") and testing.thread_memory_scope == "per_agent"
    assert testing.summary == "" and s._agents["contract"].approval_actions == ("sign",)
    assert ZellSwarmExecutionService._normalize_agents([]) == {}
    with pytest.raises(AttributeError):
        ZellSwarmExecutionService(user_id="u", org_id="o", config=cfg, skill_agents=[42])
    # An empty list is not absent: the assistant's agents are not taken.
    assistant = SimpleNamespace(_skill_agents=[skill("testing")])
    assert ZellSwarmExecutionService(user_id="u", org_id="o", config=cfg, assistant=assistant,
                                     skill_agents=[])._agents == {}
    assert ZellSwarmExecutionService(user_id="u", org_id="o", config=cfg, assistant=object())._agents == {}


@pytest.mark.parametrize("registered, n, expected", [
    (["testing", "requirements", "outside"], 2, ("requirements", "testing")),
    (ROLES[::-1], None, tuple(ROLES)),
    (ROLES, 0, ()),
    (ROLES, -2, tuple(ROLES[:-2])),
    (["outside"], 1, ("outside",)),
    (["outside"], None, ("outside",)),
    ([], 4, ()),
])
def test_default_roles(cfg, registered, n, expected):
    # A plain namespace: the configuration module itself refuses these values.
    loose = SimpleNamespace(swarm=SimpleNamespace(**{**cfg.swarm.model_dump(), "default_parallelism": n}),
                            swarm_state_dir=cfg.swarm_state_dir, taskloom=cfg.taskloom)
    s = service(loose, roles=registered)
    assert s._default_roles() == expected


# ---- planning -------------------------------------------------------------------

def plan_of(s, roles=None, options=None, mode=SwarmExecutionMode.ANALYSIS):
    return s._build_plan(run_id="swarm-0123456789ab", objective="Review the bid", mode=mode,
                         participant_roles=roles, options=options or {})


def test_plan_texts_and_records(cfg):
    s = service(cfg, project_scope=ProjectScope(project_id="p1"))
    plan = plan_of(s, roles=["testing", "testing"])
    assert plan.scope is s.project_scope and plan.mode is SwarmExecutionMode.ANALYSIS
    assert plan.objective == "Review the bid" and len(plan.participants) == 2
    p = plan.participants[0]
    assert (p.participant_id, p.role_id, p.summary, list(p.tool_names), p.memory_scope, p.required) == (
        "participant:testing", "testing", "testing summary", ["search"], "per_agent", True)
    t = plan.tasks[0]
    assert (t.task_id, t.title, t.instructions, t.role_id) == (
        "swarm-0123456789ab:testing", "testing swarm task", INSTRUCTIONS.format("testing"), "testing")
    assert list(t.acceptance_criteria) == ACCEPTANCE and plan.tasks[1].task_id == t.task_id
    assert (t.timeout_s, t.max_retries) == (300, 1) and plan.budget.max_retries == 1
    with pytest.raises(ValueError) as err:
        plan_of(s, roles=["testing", "ux"])
    assert str(err.value) == "Unknown swarm participant role: ux"
    with pytest.raises(ValueError) as err:
        plan_of(service(cfg, roles=()))
    assert str(err.value) == "Swarm execution requires at least one participant role"


@pytest.mark.parametrize("options, section, roles, parallelism", [
    ({"max_parallelism": 10}, {"default_parallelism": 4, "max_parallelism": 8}, 3, 3),
    ({}, {"default_parallelism": 4, "max_parallelism": 8}, 6, 4),
    ({"max_parallelism": 0}, {"default_parallelism": 4, "max_parallelism": 8}, 6, 4),
    ({"max_parallelism": "2"}, {"default_parallelism": 4, "max_parallelism": 8}, 6, 2),
    ({}, {"default_parallelism": 4, "max_parallelism": 0}, 6, 1),
    ({"max_parallelism": -3}, {"default_parallelism": 4, "max_parallelism": 8}, 6, 1),
])
def test_budget_parallelism(cfg, options, section, roles, parallelism):
    s = service(swarm_cfg(cfg, **section), roles=ROLES[:roles])
    assert plan_of(s, roles=ROLES[:roles], options=options).budget.max_parallelism == parallelism


def test_budget_timeout_and_retries(cfg):
    s = service(swarm_cfg(cfg, default_timeout_s=90, max_task_retries=3))
    assert plan_of(s, options={"timeout_s": 0}).budget.timeout_s == 90
    assert plan_of(s, options={"timeout_s": 7.9}).tasks[0].timeout_s == 7
    assert plan_of(s, options={"max_retries": 9}).tasks[0].max_retries == 3
    with pytest.raises(ValueError):
        plan_of(s, options={"max_parallelism": "many"})


# ---- prompts, invocation and artifacts ---------------------------------------------

def test_participant_prompt_has_the_fifteen_pieces(cfg):
    s = service(cfg, project_scope=ProjectScope(project_id="p1", environment="prod"))
    plan = plan_of(s, roles=["testing"])
    prompt = ZellSwarmExecutionService._build_participant_prompt(plan=plan, task=plan.tasks[0],
                                                                 participant=plan.participants[0])
    assert prompt == ("Swarm objective:\nReview the bid\n\nAssigned role: testing\nRole summary: testing summary"
                      "\nAllowed tools: search\nProject scope: {'project_id': 'p1', 'environment': 'prod'}"
                      "\n\nTask: testing swarm task\n" + INSTRUCTIONS.format("testing") +
                      "\n\nReturn a structured artifact with summary, content, evidence_refs, risks, and confidence.")
    fixed = len(prompt) - len("Review the bid" "testing" "testing summary" "search"
                              "{'project_id': 'p1', 'environment': 'prod'}" "testing swarm task") - len(
        INSTRUCTIONS.format("testing"))
    assert fixed == 181
    bare = service(cfg, roles=["testing"])
    bare_plan = plan_of(bare, roles=["testing"])
    participant = bare_plan.participants[0].model_copy(update={"tool_names": [""]})
    text = bare._build_participant_prompt(plan=bare_plan, task=bare_plan.tasks[0], participant=participant)
    assert "\nAllowed tools: none\nProject scope: {}\n" in text
    quoted = service(cfg, project_scope=ProjectScope(project_id="it's \"x\"\n"))
    qplan = plan_of(quoted)
    assert repr({"project_id": "it's \"x\"\n"}) in quoted._build_participant_prompt(
        plan=qplan, task=qplan.tasks[0], participant=qplan.participants[0])


def test_the_default_invoker_runs_the_assistants_task(cfg):
    calls = []

    class Hub:
        def run_task(self, task, **kw):
            calls.append((task, kw))
            return "reply text"

    token = CancellationToken()
    s = ZellSwarmExecutionService(user_id="u", org_id="o", config=cfg, assistant=Hub(),
                                  skill_agents=[skill("testing", tools=())], persist_provenance=False,
                                  project_scope=ProjectScope(project_id="p1", repo_id="r1"))
    result = s.run_task("Review", options={"x": 1}, cancel_token=token)
    (task, kw), = calls
    assert task.startswith("Swarm objective:\nReview\n\nAssigned role: testing") and "Allowed tools: none" in task
    assert kw == {"allow_tools": False, "allowed_tool_names": [], "request_type": "assistant", "project_id": "p1",
                  "repo_id": "r1", "bounded_context": None, "environment": None, "cancel_token": token,
                  "options": {"x": 1}}
    assert result.artifacts[0].content == {"text": "reply text"} and result.status == "requires_review"


def test_without_assistant_or_invoker_every_task_fails(cfg, caplog):
    s = ZellSwarmExecutionService(user_id="u", org_id="o", config=cfg, skill_agents=[skill("testing"), skill("contract")],
                                  persist_provenance=False)
    result = s.run_task("Review")
    assert [a.status for a in result.artifacts] == ["failed", "failed"] and result.status == "failed"
    assert result.artifacts[0].content == {"error": "Swarm execution requires an assistant or custom agent_invoker"}
    records = [r for r in caplog.records if r.getMessage().startswith("Swarm task failed: ")]
    assert len(records) == 2 and all(r.exc_info and r.levelno == logging.ERROR for r in records)


@pytest.fixture
def convert(cfg):
    s = service(cfg, roles=["testing"])
    plan = plan_of(s, roles=["testing"])
    return lambda raw: s._artifact_from_raw(task=plan.tasks[0], participant=plan.participants[0], raw=raw)


def test_artifacts_from_text_answers(convert):
    a = convert("short reply")
    assert (a.artifact_id, a.task_id, a.role_id, a.status, a.summary) == (
        "swarm-0123456789ab:testing:artifact", "swarm-0123456789ab:testing", "testing", "completed", "short reply")
    assert a.content == {"text": "short reply"} and a.evidence_refs == [] and a.confidence == 0.0
    assert a.metadata == {"tool_names": ["search"]}
    long = "é" * 600
    assert convert(long).summary == "é" * 500 and convert(long).content == {"text": long}
    js = '{"summary": "s", "confidence": 0.9}'
    assert (convert(js).summary, convert(js).confidence) == (js, 0.0)
    none = convert(None)
    assert none.summary == "testing completed" and none.content == {"text": "None"}
    assert convert("").summary == "" and convert([1, 2]).content == {"text": "[1, 2]"}


def test_artifacts_from_map_and_tuple_answers(convert):
    a = convert({"summary": "", "confidence": "0.75", "findings": 3})
    assert (a.summary, a.confidence, a.content) == ("testing completed", 0.75, {"findings": 3})
    b = convert({"summary": "s", "content": "text", "votes": [1], "risks": "ab"})
    assert b.content == {"content": "text", "votes": [1]} and b.risks == ["a", "b"]
    inner = {"k": "v"}
    c = convert({"content": inner, "evidence_refs": ["doc", 7], "confidence": True})
    assert c.content == inner and c.content is not inner and c.evidence_refs == ["doc", "7"] and c.confidence == 1.0
    assert convert(("reply", {"summary": "from map"})).summary == "from map"
    assert convert(("reply", "other")).summary == "reply" and convert(("only",)).summary == "only"
    assert convert({"confidence": 3}).confidence == 3.0
    for bad, error in (((), IndexError), ({"confidence": "high"}, ValueError), ({"evidence_refs": 5}, TypeError)):
        with pytest.raises(error):
            convert(bad)


# ---- the task pool ------------------------------------------------------------------

def test_event_helpers():
    event = ZellSwarmExecutionService._event("swarm.x", run_id="r", n=1)
    assert list(event) == ["event_type", "timestamp", "payload"] and event["payload"] == {"run_id": "r", "n": 1}
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00", event["timestamp"])
    with pytest.raises(TypeError):
        ZellSwarmExecutionService._event()
    ZellSwarmExecutionService._check_cancelled(None)
    token = CancellationToken()
    token.cancel()
    with pytest.raises(OperationCancelled):
        ZellSwarmExecutionService._check_cancelled(token)


def test_every_start_comes_before_any_completion(cfg):
    s = service(swarm_cfg(cfg, default_parallelism=1), roles=["testing", "requirements", "architecture"])
    result = s.run_task("Review", participant_roles=["testing", "requirements", "architecture"])
    names = [e["event_type"] for e in result.events]
    assert names == (["swarm.run.started", "swarm.plan.created"] + ["swarm.task.started"] * 3 +
                     ["swarm.task.completed"] * 3 +
                     ["swarm.merge.completed", "swarm.verification.completed", "swarm.run.completed"])
    started = [e["payload"]["task_id"].split(":")[1] for e in result.events if e["event_type"] == "swarm.task.started"]
    assert started == ["testing", "requirements", "architecture"]
    assert all(e["timestamp"].endswith("+00:00") and e["payload"]["run_id"] == result.run_id for e in result.events)


def test_completion_order_and_stable_task_order(cfg):
    # Each waits until the one before it has answered, then a little more.
    done = {r: threading.Event() for r in ("testing", "requirements", "architecture")}
    after = {"requirements": "testing", "architecture": "requirements"}

    def invoker(**kw):
        role = kw["participant"].role_id
        if role in after:
            assert done[after[role]].wait(30)
            time.sleep(0.3)  # the one before is recorded as completed meanwhile, on a loaded machine too
        done[role].set()
        return good_answer(**kw)

    s = service(cfg, invoker=invoker)
    result = s.run_task("Review", participant_roles=["architecture", "requirements", "testing"])
    finished = [e["payload"]["task_id"].split(":")[1] for e in result.events
                if e["event_type"] == "swarm.task.completed"]
    assert finished == ["testing", "requirements", "architecture"]
    assert [a.role_id for a in result.artifacts] == ["architecture", "requirements", "testing"]
    assert result.summary == ("Swarm completed: 3 artifact(s) from architecture, requirements, testing; "
                              "verification=passed.")


def test_a_failing_task_becomes_a_failed_artifact(cfg, caplog):
    def invoker(**kw):
        if kw["participant"].role_id == "testing":
            raise RuntimeError("boom")
        return good_answer(**kw)

    result = service(cfg, invoker=invoker).run_task("Review")
    failed = [a for a in result.artifacts if a.status == "failed"]
    assert len(failed) == 1 and failed[0].summary == "testing failed: boom" and failed[0].content == {"error": "boom"}
    assert failed[0].artifact_id == f"{result.run_id}:testing:artifact"
    assert "swarm.task.failed" in [e["event_type"] for e in result.events] and result.status == "failed"
    assert "Swarm task failed: " + failed[0].task_id in caplog.messages
    assert result.summary == ("Swarm failed: 3 artifact(s) from architecture, requirements, testing; "
                              "verification=failed.")


def test_cancelling_while_tasks_are_queued(cfg):
    token = CancellationToken()
    release = threading.Event()
    calls = []

    def invoker(**kw):
        calls.append(kw["participant"].role_id)
        token.cancel("user stop")
        release.wait(5)
        return good_answer(**kw)

    s = service(swarm_cfg(cfg, default_parallelism=1), invoker=invoker)
    threading.Timer(0.2, release.set).start()
    result = s.run_task("Review", participant_roles=["testing", "requirements", "architecture"], cancel_token=token)
    assert calls == ["testing"] and result.status == "cancelled"
    by_role = {a.role_id: a for a in result.artifacts}
    assert by_role["testing"].status == "completed" and len(result.artifacts) == 3
    assert {by_role[r].status for r in ("requirements", "architecture")} == {"failed"}
    assert result.events[-1]["event_type"] == "swarm.run.cancelled"
    assert s.get_checkpoint(result.run_id)["status"] == "cancelled"


def test_a_token_cancelled_before_the_run_stops_it_unsaved(cfg):
    token = CancellationToken()
    token.cancel()
    s = service(cfg)
    with pytest.raises(OperationCancelled):
        s.run_task("Review", cancel_token=token)
    assert s.list_runs() == []
    events = []
    plan = plan_of(s)
    with pytest.raises(OperationCancelled):
        s._execute_plan(plan, cancel_token=token, events=events, options={})
    assert events == []


# ---- the run driver -------------------------------------------------------------------

def test_disabled_swarm_is_refused(cfg):
    s = service(swarm_cfg(cfg, enabled=False))
    with pytest.raises(RuntimeError) as err:
        s.run_task("Review")
    assert str(err.value) == "Swarm execution mode is disabled by configuration" and s.list_runs() == []


def test_run_ids_modes_and_the_saved_result(cfg):
    s = service(cfg)
    result = s.run_task("Review", mode="analysis")
    assert re.fullmatch(r"swarm-[0-9a-f]{12}", result.run_id) and result.mode is SwarmExecutionMode.ANALYSIS
    assert result.events[0]["payload"] == {"run_id": result.run_id, "mode": "analysis"}
    assert result.events[1]["payload"] == {"run_id": result.run_id, "task_count": 3, "participant_count": 3}
    assert result.merged_output["status"] == "merged" and result.verification["status"] == "passed"
    assert s.resume_run(result.run_id) == result and result.kg_refs == {}
    with pytest.raises(ValueError):
        s.run_task("Review", mode="bogus")


@pytest.mark.parametrize("cancelled, statuses, verification, expected", [
    (True, ["completed"], "passed", "cancelled"),
    (False, ["completed", "failed"], "requires_review", "failed"),
    (False, ["completed"], "failed", "failed"),
    (False, ["completed"], "requires_review", "requires_review"),
    (False, ["completed"], "passed", "completed"),
    (False, [], None, "completed"),
])
def test_status_rules(cancelled, statuses, verification, expected):
    token = CancellationToken()
    if cancelled:
        token.cancel()
    artifacts = [SwarmArtifact(artifact_id=f"a{i}", task_id=f"t{i}", role_id="r", status=st) for i, st in enumerate(statuses)]
    v = {"status": verification} if verification else {}
    assert ZellSwarmExecutionService._resolve_status(artifacts=artifacts, verification=v, cancel_token=token) == expected


def test_summaries():
    arts = [SwarmArtifact(artifact_id="a", task_id="t", role_id=r) for r in ("requirements", "testing")]
    assert ZellSwarmExecutionService._summarize(status="failed", artifacts=arts, verification={"status": "failed"}) == (
        "Swarm failed: 2 artifact(s) from requirements, testing; verification=failed.")
    assert ZellSwarmExecutionService._summarize(status="completed", artifacts=[], verification={}) == (
        "Swarm completed: 0 artifact(s) from no participants; verification=unknown.")


class Graph:
    def __init__(self, refs=None, fail=None):
        self.calls, self.refs, self.fail = [], refs, fail

    def record_swarm_run_provenance(self, **kw):
        self.calls.append(kw)
        if self.fail:
            raise self.fail
        return self.refs


def test_provenance_is_recorded_and_saved(cfg, monkeypatch):
    refs = {"swarm_run_ref": "r1", "merge_ref": "m1", "verification_ref": "v1"}
    graph = Graph(refs)
    seen = []
    monkeypatch.setattr(fact_graph_service, "get_fact_graph_service", lambda c: seen.append(c) or graph)
    s = service(cfg, persist_provenance=True, project_scope=ProjectScope(project_id="p1"))
    result = s.run_task("Review the bid")
    (kw,), = [graph.calls]
    assert list(kw) == ["run_id", "objective", "status", "mode", "tasks", "artifacts", "votes", "merged_output",
                        "verification", "org_id", "user_id", "project_id", "repo_id", "bounded_context", "environment"]
    assert (kw["objective"], kw["mode"], kw["org_id"], kw["user_id"], kw["project_id"], kw["repo_id"]) == (
        "Review the bid", "analysis", "acme", "u1", "p1", None)
    assert type(kw["mode"]) is str and all(type(t) is dict for t in kw["tasks"] + kw["artifacts"])
    assert [t["role_id"] for t in kw["tasks"]] == ["requirements", "architecture", "testing"]
    assert seen == [cfg.taskloom] and result.kg_refs == refs and s.get_checkpoint(result.run_id)["kg_refs"] == refs


def test_provenance_failures_are_logged_and_the_run_still_saved(cfg, monkeypatch, caplog):
    monkeypatch.setattr(fact_graph_service, "get_fact_graph_service", lambda c: Graph(fail=OSError("graph down")))
    s = service(cfg, persist_provenance=True)
    result = s.run_task("Review")
    records = [r for r in caplog.records if r.getMessage() == "Swarm provenance persistence failed"]
    assert len(records) == 1 and records[0].exc_info and result.kg_refs == {} and result.status == "completed"
    assert s.get_checkpoint(result.run_id) is not None
    monkeypatch.setitem(sys.modules, "core.kgraph.fact_graph_service", None)
    assert s.run_task("Review").status == "completed"
    assert sum(r.getMessage() == "Swarm provenance persistence failed" for r in caplog.records) == 2
    monkeypatch.setattr(fact_graph_service, "get_fact_graph_service", lambda c: pytest.fail("reached the graph"))
    off = service(cfg, persist_provenance=False)
    assert off._persist_provenance(plan=plan_of(off), result=result) == {}


def test_an_interrupt_in_provenance_passes_through(cfg, monkeypatch):
    monkeypatch.setattr(fact_graph_service, "get_fact_graph_service", lambda c: Graph(fail=KeyboardInterrupt()))
    s = service(cfg, persist_provenance=True)
    with pytest.raises(KeyboardInterrupt):
        s.run_task("Review")
    assert s.list_runs() == []


# ---- saved runs -----------------------------------------------------------------------

def test_cancel_delete_and_list_saved_runs(cfg):
    s = service(cfg)
    first = s.run_task("Review one")
    time.sleep(0.01)
    second = s.run_task("Review two")
    assert [r["run_id"] for r in s.list_runs()] == [second.run_id, first.run_id]
    assert s.cancel_run(first.run_id) is True and s.cancel_run(first.run_id) is True
    resumed = s.resume_run(first.run_id, extra="ignored")
    assert resumed.status == "cancelled"
    assert [e["event_type"] for e in resumed.events][-2:] == ["swarm.run.cancelled", "swarm.run.cancelled"]
    assert resumed.events[-1]["payload"] == {"run_id": first.run_id}
    rows = s.list_runs()
    assert rows[0]["run_id"] == first.run_id and rows[0]["status"] == "cancelled"
    assert s.delete_run(first.run_id) is True and s.delete_run(first.run_id) is False
    assert s.cancel_run(first.run_id) is False and s.get_checkpoint(first.run_id) is None
    with pytest.raises(FileNotFoundError) as err:
        s.resume_run(first.run_id)
    assert str(err.value) == first.run_id


def test_cancel_run_without_events(cfg):
    s = service(cfg)
    s.checkpoint_store.save({"run_id": "swarm-000000000001", "status": "completed", "mode": "analysis"},
                            org_id="acme", user_id="u1")
    assert s.cancel_run("swarm-000000000001") is True
    events = s.get_checkpoint("swarm-000000000001")["events"]
    assert [e["event_type"] for e in events] == ["swarm.run.cancelled"]


# ---- tenancy ----------------------------------------------------------------------------

def test_runs_of_one_owner_are_invisible_to_another(cfg):
    a = service(cfg, user="alice")
    b = service(cfg, user="bob")
    other_org = service(cfg, user="alice", org="globex")
    run = a.run_task("Review").run_id
    for intruder in (b, other_org):
        assert intruder.list_runs() == [] and intruder.get_checkpoint(run) is None
        with pytest.raises(FileNotFoundError):
            intruder.resume_run(run)
        assert intruder.cancel_run(run) is False and intruder.delete_run(run) is False
    assert a.resume_run(run).status == "completed" and [r["run_id"] for r in a.list_runs()] == [run]


def test_retention_prunes_per_owner(cfg):
    small = swarm_cfg(cfg, checkpoint_retention=2)
    a = service(small, user="alice")
    b = service(small, user="bob")
    b_run = b.run_task("Review").run_id
    a_runs = []
    for _ in range(3):
        a_runs.append(a.run_task("Review").run_id)
        time.sleep(0.01)
    assert [r["run_id"] for r in a.list_runs()] == a_runs[:0:-1]
    assert [r["run_id"] for r in b.list_runs()] == [b_run]


# ---- threads ------------------------------------------------------------------------------

def test_python_invokers_run_on_four_workers_at_once(cfg):
    lock = threading.Lock()
    barrier = threading.Barrier(4)
    state = {"calls": 0, "threads": set()}

    def invoker(**kw):
        with lock:
            state["calls"] += 1
            first_four = state["calls"] <= 4
            state["threads"].add(threading.get_ident())
        if first_four:
            barrier.wait(timeout=30)  # passes only with four invokers running at once
        total = sum(i * i for i in range(20000))  # Python work under the GIL
        return {"summary": str(total), "evidence_refs": ["x"]}

    s = service(swarm_cfg(cfg, default_parallelism=4), roles=ROLES, invoker=invoker)
    result = s.run_task("Review", participant_roles=ROLES, options={"max_parallelism": 4})
    assert result.status == "completed" and len(result.artifacts) == 7
    assert len(state["threads"]) == 4 and threading.get_ident() not in state["threads"]


def test_the_submitters_context_variables_reach_the_workers(cfg):
    var = contextvars.ContextVar("swarm_test_var", default="unset")
    seen = []

    def invoker(**kw):
        seen.append(var.get())
        return good_answer(**kw)

    token = var.set("caller")
    try:
        service(cfg, invoker=invoker).run_task("Review")
    finally:
        var.reset(token)
    assert seen == ["caller"] * 3


def test_keyboard_interrupt_in_an_invoker_stops_the_run(cfg):
    started = []

    def invoker(**kw):
        started.append(kw["participant"].role_id)
        if kw["participant"].role_id == "requirements":
            raise KeyboardInterrupt
        time.sleep(0.05)
        return good_answer(**kw)

    s = service(swarm_cfg(cfg, default_parallelism=1), roles=ROLES, invoker=invoker)
    with pytest.raises(KeyboardInterrupt):
        s.run_task("Review", participant_roles=ROLES)
    assert started == ["requirements"] and s.list_runs() == []


def test_ctrl_c_stops_a_run_waiting_on_its_workers(tmp_path):
    script = textwrap.dedent(f"""
        import itertools, sys, time
        from core.ai.flock_agent import ZellSwarmExecutionService
        from core.ai.skill_agent import SkillAgent
        from core.config import VTConfig
        cfg = VTConfig(data_dir={str(tmp_path)!r})
        roles = ["requirements", "testing", "architecture", "contract"]
        calls = itertools.count(1)
        def invoker(**kw):
            if next(calls) == 3:  # past the first two: the run waits on its workers
                print("working", flush=True)
            time.sleep(0.3)
            return "ok"
        s = ZellSwarmExecutionService(user_id="u", org_id="o", config=cfg, persist_provenance=False,
            skill_agents=[SkillAgent(role_id=r, summary="", system_prompt="", tool_names=()) for r in roles],
            agent_invoker=invoker)
        try:
            s.run_task("Review", participant_roles=roles * 25, options={{"max_parallelism": 2}})
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            sys.exit(3)
        print("finished")
    """)
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "working"
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 3, err
    assert "interrupted" in out and "finished" not in out


def test_lone_surrogates_travel_as_python_keeps_them(cfg):
    role, objective = "r\udc81", "obj \udc99"
    s = ZellSwarmExecutionService(user_id="u\udc80", org_id="o", config=cfg, persist_provenance=False,
                                  skill_agents=[skill(role, tools=("t\ud801",))],
                                  agent_invoker=lambda **kw: kw["prompt"])
    result = s.run_task(objective)
    artifact = result.artifacts[0]
    assert artifact.task_id == f"{result.run_id}:{role}" and artifact.summary.startswith("Swarm objective:\n" + objective)
    assert "Allowed tools: t\ud801" in artifact.content["text"] and result.merged_output["sections"][role]
    assert s.resume_run(result.run_id) == result


def test_concurrent_runs_of_many_owners_stay_apart(cfg):
    services = [service(cfg, user=f"user{i}") for i in range(8)]
    results = [None] * 8

    def worker(i):
        results[i] = services[i].run_task(f"Review {i}")

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for s, r in zip(services, results):
        assert r.status == "completed" and [row["run_id"] for row in s.list_runs()] == [r.run_id]


def test_interpreter_exit_during_a_run_on_a_daemon_thread(tmp_path):
    script = textwrap.dedent(f"""
        import threading, time
        from core.ai.flock_agent import ZellSwarmExecutionService
        from core.ai.skill_agent import SkillAgent
        from core.config import VTConfig
        roles = ["requirements", "testing", "architecture", "contract"]
        running = threading.Event()
        def invoker(**kw):
            running.set()
            time.sleep(0.2)
            return "ok"
        s = ZellSwarmExecutionService(user_id="u", org_id="o", config=VTConfig(data_dir={str(tmp_path)!r}),
            persist_provenance=False, agent_invoker=invoker,
            skill_agents=[SkillAgent(role_id=r, summary="", system_prompt="", tool_names=()) for r in roles])
        threading.Thread(target=s.run_task, args=("Review",), kwargs={{"participant_roles": roles * 50}},
                         daemon=True).start()
        running.wait(60)  # mid-run, however long a loaded machine took to start it
        time.sleep(0.3)
        print("leaving", flush=True)
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "leaving"


def test_an_invoker_that_returns_while_the_interpreter_finalises(tmp_path, exiting_child):
    # A run on a daemon thread; its one task's invoker waits until the last
    # teardown of finalisation lets it return. CPython ends the pool worker
    # as it takes the GIL back, which must park it where it called Python,
    # not unwind it through C++ frames that hold Python objects (a crash).
    exiting_child(f"""
from core.ai.flock_agent import ZellSwarmExecutionService
from core.ai.skill_agent import SkillAgent
from core.config import VTConfig
called, back, worker = threading.Event(), threading.Event(), []

def invoker(**kw):
    worker.append(threading.get_native_id())
    called.set()
    back.wait(60)
    return "ok"

s = ZellSwarmExecutionService(user_id="u", org_id="o", config=VTConfig(data_dir={str(tmp_path)!r}),
    persist_provenance=False, agent_invoker=invoker,
    skill_agents=[SkillAgent(role_id="requirements", summary="", system_prompt="", tool_names=())])
threading.Thread(target=s.run_task, args=("Review",), daemon=True).start()
assert called.wait(60)
hold_finalisation(worker[0], before=back.set)
""")


def test_a_run_from_an_exit_handler_ends(tmp_path):
    # Registered before any module of ours, the handler runs after their exit
    # hook has closed the way into Python for worker threads: the run's tasks
    # cannot run, and the run ends with them failed instead of waiting for
    # ever.
    script = textwrap.dedent(f"""
        import atexit

        def at_exit():
            result = s.run_task("Review", participant_roles=["requirements", "testing"])
            print(result.status, sorted({{a.content["error"] for a in result.artifacts}}), flush=True)

        atexit.register(at_exit)
        from core.ai.flock_agent import ZellSwarmExecutionService
        from core.ai.skill_agent import SkillAgent
        from core.config import VTConfig
        s = ZellSwarmExecutionService(user_id="u", org_id="o", config=VTConfig(data_dir={str(tmp_path)!r}),
            persist_provenance=False, agent_invoker=lambda **kw: "ok",
            skill_agents=[SkillAgent(role_id=r, summary="", system_prompt="", tool_names=())
                          for r in ("requirements", "testing")])
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "failed ['Python is shutting down; the swarm task did not run']\n"
