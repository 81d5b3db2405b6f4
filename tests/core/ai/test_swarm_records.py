"""Swarm records (validated models) and the swarm's arbiter and verifier."""
import enum
import json
import threading

import pytest

from core.ai.flock_arbiter import FlockArbiter
from core.ai.flock_verifier import FlockVerifier
from core.ai.zell_swarm_models import (
    SwarmArtifact,
    SwarmBudget,
    SwarmExecutionMode,
    SwarmParticipant,
    SwarmPlan,
    SwarmRunResult,
    SwarmTask,
    SwarmVote,
)
from core.model_base import BaseModel, ValidationError
from core.tenancy_scope import ProjectScope


def art(role, status="completed", confidence=0.0, evidence=("doc:1",), content=None, n=[0]):
    n[0] += 1
    return SwarmArtifact(artifact_id=f"a{n[0]}", task_id=f"t{n[0]}", role_id=role, status=status,
                         confidence=confidence, evidence_refs=list(evidence),
                         content=content if content is not None else {"role": role, "n": n[0]})


# ---- records ------------------------------------------------------------------

def test_mode_is_made_from_its_text():
    assert SwarmExecutionMode("analysis") is SwarmExecutionMode.ANALYSIS
    assert SwarmExecutionMode.ANALYSIS.value == "analysis" and SwarmExecutionMode.ANALYSIS == "analysis"
    with pytest.raises(ValueError):
        SwarmExecutionMode("bogus")


def test_records_are_validated_models_with_defaults():
    task = SwarmTask(task_id="r:role", role_id="role", timeout_s="30", acceptance_criteria=("a", "b"))
    assert isinstance(task, BaseModel)
    assert task.timeout_s == 30.0 and task.max_retries == 0 and task.acceptance_criteria == ["a", "b"]
    assert task.model_dump(mode="json") == {"task_id": "r:role", "title": "", "instructions": "", "role_id": "role",
                                            "acceptance_criteria": ["a", "b"], "timeout_s": 30.0, "max_retries": 0}
    with pytest.raises(ValidationError):
        SwarmTask(role_id="role")
    with pytest.raises(ValidationError):
        SwarmBudget(max_parallelism=0)
    assert SwarmParticipant(participant_id="p", role_id="r").required is True


def test_run_result_round_trips_through_a_checkpoint_map():
    scope = ProjectScope(project_id="p1", environment="prod")
    plan = SwarmPlan(run_id="swarm-abc", objective="o", mode=SwarmExecutionMode.ANALYSIS, scope=scope,
                     participants=(SwarmParticipant(participant_id="participant:a", role_id="a"),),
                     tasks=(SwarmTask(task_id="swarm-abc:a", role_id="a"),),
                     budget=SwarmBudget(max_parallelism=2, timeout_s=60, max_retries=1))
    assert plan.scope is scope and plan.merge_strategy == "section_merge"
    result = SwarmRunResult(run_id="swarm-abc", status="completed", mode="analysis", summary="ok",
                            artifacts=(art("a", content={"é": [1, 2]}),), votes=[SwarmVote(blocking=False)],
                            merged_output={"status": "merged"}, verification={"status": "passed"},
                            events=[{"event_type": "swarm.run.started", "payload": {"run_id": "swarm-abc"}}],
                            plan=plan)
    assert result.mode is SwarmExecutionMode.ANALYSIS
    d = result.to_dict()
    json.dumps(d)  # JSON-ready all the way down
    assert d["mode"] == "analysis" and d["plan"]["scope"]["project_id"] == "p1"
    assert d["artifacts"][0]["content"] == {"é": [1, 2]}
    back = SwarmRunResult.model_validate(dict(d, updated_at=123.0))
    assert isinstance(back.artifacts[0], SwarmArtifact) and isinstance(back.plan.tasks[0], SwarmTask)
    assert back.to_dict() == d
    cancelled = dict(d, status="cancelled", events=d["events"] + [{"event_type": "swarm.run.cancelled"}])
    assert SwarmRunResult.model_validate(cancelled).status == "cancelled"
    copy = result.model_copy(update={"kg_refs": {"run": "kg:1"}})
    assert copy.kg_refs == {"run": "kg:1"} and result.kg_refs == {}
    assert copy.artifacts == result.artifacts and copy.summary == result.summary
    with pytest.raises(ValidationError):
        SwarmRunResult.model_validate({"status": "x"})
    with pytest.raises(ValidationError):
        SwarmRunResult.model_validate(dict(d, artifacts=[{"role_id": "missing ids"}]))


# ---- arbiter ------------------------------------------------------------------

def test_merge_outcomes():
    merge = FlockArbiter().merge
    assert merge(artifacts=[]) == {"status": "empty", "sections": {}}
    a, b = art("a"), art("b")
    assert merge(artifacts=[a, b], votes=[SwarmVote(blocking=False)]) == {
        "status": "merged", "sections": {"a": a.content, "b": b.content}}
    for strategy in ("section_merge", "best_confidence"):
        assert merge(artifacts=[art("a", "failed"), art("b", "running")], strategy=strategy) == {
            "status": "empty", "sections": {}}


def test_merge_takes_content_objects_unchanged_and_later_roles_replace_in_place():
    first, other, again = art("a"), art("b"), art("a")
    out = FlockArbiter().merge(artifacts=[first, other, again], strategy="anything else")
    assert list(out["sections"]) == ["a", "b"]
    assert out["sections"]["a"] is again.content


def test_blocking_votes_block_whatever_the_strategy():
    votes = [SwarmVote(voter_role_id="x", blocking=True, reason="risk"), SwarmVote(blocking=False),
             SwarmVote(voter_role_id="y", blocking=True)]
    for strategy in ("section_merge", "best_confidence"):
        out = FlockArbiter().merge(artifacts=[art("a")], votes=votes, strategy=strategy)
        assert out == {"status": "blocked", "sections": {},
                       "blocking_votes": [votes[0].model_dump(mode="json"), votes[2].model_dump(mode="json")]}


def test_best_confidence_takes_the_first_of_the_highest_completed():
    arts = [art("a", confidence=0.4), art("b", confidence=0.9), art("c", confidence=0.9),
            art("d", "failed", confidence=5.0)]
    assert FlockArbiter().merge(artifacts=arts, strategy="best_confidence") == {
        "status": "merged", "sections": {"b": arts[1].content}}


def test_merge_counts_a_str_enum_status_and_refuses_positional_arguments():
    class Status(str, enum.Enum):
        COMPLETED = "completed"

    class Plain:
        status, role_id, content, confidence = Status.COMPLETED, "r", {"x": 1}, 0.1

    assert FlockArbiter().merge(artifacts=[Plain()])["status"] == "merged"
    with pytest.raises(TypeError):
        FlockArbiter().merge([art("a")])


def test_merge_reads_confidence_only_under_best_confidence():
    class NoConfidence:
        status, role_id, content = "completed", "r", {}

    assert FlockArbiter().merge(artifacts=[NoConfidence()])["status"] == "merged"
    with pytest.raises(AttributeError):
        FlockArbiter().merge(artifacts=[NoConfidence()], strategy="best_confidence")


# ---- verifier -----------------------------------------------------------------

A, R = SwarmExecutionMode.ANALYSIS, SwarmExecutionMode.REVIEW


@pytest.mark.parametrize("mode, specs, merged, status, failed, missing", [
    (A, [], {"status": "empty"}, "passed", [], []),
    (A, [], {"status": "blocked"}, "failed", [], []),
    (A, [("completed", True)], {}, "passed", [], []),
    (A, [("completed", True), ("failed", True)], {"status": "merged"}, "failed", [1], []),
    (A, [("running", True)], {"status": "merged"}, "failed", [0], []),
    (A, [("completed", True), ("completed", False)], {"status": "merged"}, "requires_review", [], [1]),
    (R, [("completed", True), ("completed", False)], {"status": "merged"}, "passed", [], []),
    (A, [("failed", True), ("completed", False)], {"status": "merged"}, "failed", [0], [1]),
])
def test_verification_rules(mode, specs, merged, status, failed, missing):
    arts = [art("r", s, evidence=("e",) if ev else ()) for s, ev in specs]
    report = FlockVerifier().verify(mode=mode, artifacts=arts, merged_output=merged)
    assert list(report) == ["status", "mode", "artifact_count", "failed_artifact_ids",
                            "missing_evidence_artifact_ids"]
    assert report == {"status": status, "mode": mode.value, "artifact_count": len(arts),
                      "failed_artifact_ids": [arts[i].artifact_id for i in failed],
                      "missing_evidence_artifact_ids": [arts[i].artifact_id for i in missing]}
    assert type(report["mode"]) is str


def test_verify_needs_every_argument_by_name():
    with pytest.raises(TypeError):
        FlockVerifier().verify(mode=A, artifacts=[])
    with pytest.raises(TypeError):
        FlockVerifier().verify(A, [], {})


def test_one_arbiter_and_verifier_serve_many_threads():
    arbiter, verifier = FlockArbiter(), FlockVerifier()
    arts = [art(f"r{i}", confidence=i / 10) for i in range(10)]
    errors = []

    def work():
        try:
            for _ in range(200):
                merged = arbiter.merge(artifacts=arts)
                assert len(merged["sections"]) == 10
                assert verifier.verify(mode=A, artifacts=arts, merged_output=merged)["status"] == "passed"
        except Exception as exc:
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
