"""Entities, links, records and recorders: the exact facts each call writes."""

import json
import re
import time

import pytest

from core.tenancy_scope import ProjectGraphEntityType as ET, ProjectGraphPredicate as PR


def entity(ref, type_text, entity_id, *attributes):
    """The facts of one entity: type, id, then the given (predicate, value) pairs."""
    out = [(ref, "entity.type", type_text), (ref, "entity.id", entity_id)]
    return out + [(ref, f"entity.{p}", v) for p, v in attributes]


def run_case(service, call):
    return call(service)


# Each case: a call on the service, the triples it writes in order, and its result.
CASES = {
    "bare service entity": (
        lambda s: s.upsert_entity(ET.SERVICE, "S1"),
        entity("service:S1", "Service", "S1"),
        "service:S1",
    ),
    "project with every scope and relations": (
        lambda s: s.upsert_project(
            "P", name="Portal", description="", repo_id="R", bounded_context="Billing", environment="prod",
            relations={PR.DEPENDS_ON: ["project:Q", 5], "targets_repository": "repository:api", "none": [],
                       PR.BLOCKS: {"x"}}),
        entity("project:P", "Project", "P", ("name", "Portal"))
        + [("project:P", "in_repository", "repository:R"), ("project:P", "in_bounded_context", "bounded_context:Billing"),
           ("project:P", "target_environment", "environment:prod"), ("project:P", "depends_on", "project:Q"),
           ("project:P", "depends_on", "5"), ("project:P", "targets_repository", "repository:api"),
           ("project:P", "blocks", "{'x'}")],
        "project:P",
    ),
    "repository links to its project, not to itself": (
        lambda s: s.upsert_repository("api", project_id="P", status="active"),
        entity("repository:api", "Repository", "api", ("status", "active"))
        + [("repository:api", "part_of_project", "project:P")],
        "repository:api",
    ),
    "type text in another case is not excluded": (
        lambda s: s.upsert_entity("project", "P", project_id="P"),
        entity("project:P", "project", "P") + [("project:P", "part_of_project", "project:P")],
        "project:P",
    ),
    "delivery session reference": (
        lambda s: s.upsert_delivery_session("S1", status="active", version="2"),
        entity("deliverysession:S1", "DeliverySession", "S1", ("status", "active"), ("version", "2")),
        "deliverysession:S1",
    ),
    "task dependency is a bare link": (
        lambda s: s.record_task_dependency("T-7", "T-3"),
        [("task:T-7", "depends_on", "task:T-3")],
        "id1",
    ),
    "repository dependency": (
        lambda s: s.record_repository_dependency("web", "api", project_id="P"),
        [("repository:web", "depends_on", "repository:api")],
        "id1",
    ),
    "requirement satisfaction puts the requirement last": (
        lambda s: s.record_requirement_satisfaction("requirement:R1", "task:T1"),
        [("task:T1", "satisfies", "requirement:R1")],
        "id1",
    ),
    "requirement implementation": (
        lambda s: s.record_requirement_implementation("requirement:R1", "service:S"),
        [("service:S", "implements", "requirement:R1")],
        "id1",
    ),
    "self dependency": (
        lambda s: s.record_dependency("task:T", "task:T"),
        [("task:T", "depends_on", "task:T")],
        "id1",
    ),
    "ownership writes the owner first": (
        lambda s: s.record_ownership("service:S", "O1", owner_name="", owner_description="Ops team"),
        entity("owner:O1", "Owner", "O1", ("description", "Ops team")) + [("service:S", "owned_by", "owner:O1")],
        "id4",
    ),
    "link_many over a string links each character": (
        lambda s: s.link_many("a", PR.RELATES_TO, "bc"),
        [("a", "relates_to", "b"), ("a", "relates_to", "c")],
        ["id1", "id2"],
    ),
    "link_many keeps order and repeats": (
        lambda s: s.link_many("a", "likes", ["b", "a", "b", 3]),
        [("a", "likes", "b"), ("a", "likes", "a"), ("a", "likes", "b"), ("a", "likes", "3")],
        ["id1", "id2", "id3", "id4"],
    ),
    "artifact provenance with every link": (
        lambda s: s.record_artifact_provenance("A1", artifact_type="veritan_gate_result", wave_id="W",
                                               verification_id="V", release_id="R", related_refs=["e1", 2]),
        entity("artifact:A1", "Artifact", "A1")
        + [("generationwave:W", "produces_artifact", "artifact:A1"), ("artifact:A1", "generated_in_wave", "generationwave:W"),
           ("artifact:A1", "evidence_for", "verificationrun:V"), ("artifact:A1", "part_of_release", "release:R"),
           ("artifact:A1", "relates_to", "e1"), ("artifact:A1", "relates_to", "2")],
        "artifact:A1",
    ),
    "artifact provenance, empty ids are no links": (
        lambda s: s.record_artifact_provenance("A1", artifact_type="t", wave_id="", release_id=None, related_refs=[]),
        entity("artifact:A1", "Artifact", "A1"),
        "artifact:A1",
    ),
    "planned wave": (
        lambda s: s.record_planned_wave("W1", name="", repo_refs=["repository:a", "repository:a"], task_refs=["task:t"]),
        entity("generationwave:W1", "GenerationWave", "W1", ("name", "W1"), ("status", "planned"))
        + [("generationwave:W1", "relates_to", "repository:a"), ("generationwave:W1", "relates_to", "repository:a"),
           ("generationwave:W1", "relates_to", "task:t")],
        "generationwave:W1",
    ),
    "generation event with a release and two artifacts": (
        lambda s: s.record_generation_event("W2", status="done", produced_entities=["service:s"], artifact_ids=["a1", 2],
                                            related_task_refs=["task:t"], release_id="R"),
        entity("generationwave:W2", "GenerationWave", "W2", ("status", "done"))
        + [("service:s", "generated_in_wave", "generationwave:W2")]
        + entity("artifact:a1", "Artifact", "a1")
        + [("generationwave:W2", "produces_artifact", "artifact:a1"), ("artifact:a1", "part_of_release", "release:R")]
        + entity("artifact:2", "Artifact", "2")
        + [("generationwave:W2", "produces_artifact", "artifact:2"), ("artifact:2", "part_of_release", "release:R"),
           ("generationwave:W2", "relates_to", "task:t"), ("generationwave:W2", "part_of_release", "release:R")],
        "generationwave:W2",
    ),
    "generation event, wave only": (
        lambda s: s.record_generation_event("W3"),
        entity("generationwave:W3", "GenerationWave", "W3"),
        "generationwave:W3",
    ),
    "release traceability": (
        lambda s: s.record_release_traceability("R1", name="1.0", entity_refs=["service:s", "service:s"],
                                                artifact_ids=["a1"], verification_refs=["verificationrun:v"]),
        entity("release:R1", "Release", "R1", ("name", "1.0"))
        + [("service:s", "part_of_release", "release:R1"), ("service:s", "part_of_release", "release:R1")]
        + entity("artifact:a1", "Artifact", "a1")
        + [("artifact:a1", "part_of_release", "release:R1"), ("verificationrun:v", "part_of_release", "release:R1")],
        "release:R1",
    ),
    "verification event with a release": (
        lambda s: s.record_verification_event("V1", verified_entities=["service:s"], evidence_artifact_ids=["e1", "e2"],
                                              release_id="R"),
        entity("verificationrun:V1", "VerificationRun", "V1")
        + [("service:s", "verified_by", "verificationrun:V1")]
        + entity("artifact:e1", "Artifact", "e1")
        + [("artifact:e1", "evidence_for", "verificationrun:V1"), ("artifact:e1", "part_of_release", "release:R")]
        + entity("artifact:e2", "Artifact", "e2")
        + [("artifact:e2", "evidence_for", "verificationrun:V1"), ("artifact:e2", "part_of_release", "release:R"),
           ("verificationrun:V1", "part_of_release", "release:R")],
        "verificationrun:V1",
    ),
    "verification event, empty release": (
        lambda s: s.record_verification_event("V2", evidence_artifact_ids=["e1"], release_id=""),
        entity("verificationrun:V2", "VerificationRun", "V2") + entity("artifact:e1", "Artifact", "e1")
        + [("artifact:e1", "evidence_for", "verificationrun:V2")],
        "verificationrun:V2",
    ),
}


@pytest.mark.parametrize("name", list(CASES))
def test_exact_facts(graph, service, name):
    call, triples, result = CASES[name]
    assert call(service) == result
    assert graph.triples() == triples


def test_entity_metadata_is_built_once_and_stamped(graph, service):
    caller = {"note": "n", "entity_id": "spoof", "project_id": "X", "confidence": 0.9}
    service.upsert_task(7, name="Build", metadata=caller, project_id="P", org_id="A", user_id="u")
    assert caller == {"note": "n", "entity_id": "spoof", "project_id": "X", "confidence": 0.9}
    metas = [w[3] for w in graph.writes]
    assert all(m == metas[0] for m in metas) and len(metas) == 4
    assert list(metas[0]) == ["note", "entity_id", "project_id", "confidence", "entity_type", "org_id", "user_id"]
    assert metas[0]["entity_id"] == 7 and metas[0]["project_id"] == "P" and metas[0]["entity_type"] == "Task"
    assert graph.triples()[:2] == [("task:7", "entity.type", "Task"), ("task:7", "entity.id", "7")]


def test_artifact_metadata_on_entity_and_links(graph, service):
    caller = {"artifact_type": "caller", "own": 1}
    service.record_artifact_provenance("A1", artifact_type="gate", wave_id="W", metadata=caller, org_id="A")
    entity_md, link_md = graph.writes[0][3], graph.writes[-1][3]
    assert list(entity_md) == ["artifact_type", "own", "wave_id", "verification_id", "release_id", "entity_type",
                               "entity_id", "org_id"]
    assert list(link_md) == ["artifact_type", "own", "wave_id", "verification_id", "release_id", "org_id"]
    assert (link_md["artifact_type"], link_md["wave_id"], link_md["release_id"]) == ("gate", "W", "")
    assert caller == {"artifact_type": "caller", "own": 1}


def test_ownership_link_carries_the_callers_map(graph, service):
    service.record_ownership("service:S", "O1", owner_name="Ops", metadata={"m": 1}, org_id="A")
    assert graph.writes[-1] == ("service:S", "owned_by", "owner:O1", {"m": 1, "org_id": "A"})
    assert graph.writes[0][3] == {"m": 1, "entity_type": "Owner", "entity_id": "O1", "org_id": "A"}


def test_a_refused_link_returns_empty_and_the_recorder_goes_on(graph, service):
    graph.store = True
    service.link_entities("task:T", "entity.status", "open", org_id="A")
    from taskloom.agents.memory.contradictions import ConflictPolicy

    assert service.upsert_fact("task:T", "entity.status", "done", org_id="A",
                               conflict_policy=ConflictPolicy.REJECT) == ""
    assert service.upsert_task("T", status="closed", metadata={"confidence": 0.1}, org_id="A") == "task:T"


# ---- approval requests ----


def decoded(graph, ref):
    return [w[3] for w in graph.writes if w[0] == ref and w[1] == "entity.type"][-1]


def test_approval_request_pending_then_decided(graph, service):
    before = time.time()
    refs = service.record_approval_request(
        "AR1", operation_type="deploy", action_classes=["  write ", "", "  ", "net"],
        payload={"b": 1, "a": {"d": 2, "c": "é"}}, requested_by="u1", related_refs=["task:t"], release_id="R",
        metadata={"approval_status": "spoof", "artifact_type": "caller", "own": 1}, org_id="A")
    after = time.time()
    assert refs == {"approval_request_ref": "approvalrequest:AR1", "artifact_ref": "artifact:AR1:payload"}
    assert graph.triples() == (
        entity("approvalrequest:AR1", "ApprovalRequest", "AR1", ("name", "AR1"), ("status", "pending"))
        + [("approvalrequest:AR1", "relates_to", "task:t"), ("approvalrequest:AR1", "part_of_release", "release:R")]
        + entity("artifact:AR1:payload", "Artifact", "AR1:payload", ("name", "Approval request payload AR1"),
                 ("description", "AR1"), ("status", "pending"))
        + [("approvalrequest:AR1", "produces_artifact", "artifact:AR1:payload"),
           ("artifact:AR1:payload", "part_of_release", "release:R")])
    md = decoded(graph, "approvalrequest:AR1")
    assert list(md)[:14] == ["approval_status", "artifact_type", "own", "approval_request_id", "entity_status",
                             "operation_type", "action_classes_csv", "payload_json", "requested_by", "approver",
                             "approval_reason", "decision", "status_updated_at_ts", "entity_type"]
    assert md["approval_status"] == md["entity_status"] == "pending" and md["artifact_type"] == "caller"
    assert md["action_classes_csv"] == "write,net"
    assert md["payload_json"] == '{"a": {"c": "\\u00e9", "d": 2}, "b": 1}'
    assert (md["approver"], md["approval_reason"], md["decision"]) == ("", "", "")
    assert re.fullmatch(r"\d+\.\d{6}", md["status_updated_at_ts"])
    first_ts = float(md["status_updated_at_ts"])
    assert before - 1e-6 <= first_ts <= after + 1e-6
    assert decoded(graph, "artifact:AR1:payload")["artifact_type"] == "approval_request_payload"
    links = [w[3] for w in graph.writes if w[1] in ("relates_to", "part_of_release", "produces_artifact")]
    assert all(m["artifact_type"] == "caller" for m in links)

    graph.writes.clear()
    refs2 = service.record_approval_request(
        "AR1", status="approved", operation_type="deploy", action_classes=[], payload={}, requested_by="u1",
        approver="lead", reason="looks right", decision="approve", name="Deploy", org_id="A")
    assert refs2 == refs
    md2 = decoded(graph, "approvalrequest:AR1")
    assert (md2["approval_status"], md2["entity_status"], md2["approver"], md2["approval_reason"], md2["decision"]) == (
        "approved", "approved", "lead", "looks right", "approve")
    assert float(md2["status_updated_at_ts"]) >= first_ts and md2["action_classes_csv"] == ""
    art = [w for w in graph.writes if w[0] == "artifact:AR1:payload" and w[1] == "entity.description"]
    assert art[0][2] == "Deploy"
    assert graph.triples()[-1] == ("approvalrequest:AR1", "produces_artifact", "artifact:AR1:payload")


def test_approval_payload_is_stored_without_credentials(graph, service):
    payload = {
        "headers": {"Authorization": "Bearer eyJhbGciOi.abc-def"},
        "password": "hunter2",
        "db": {"url": "postgres://admin:s3cr3tpw@db.internal/app", "api_key": 12345},
        "note": "retry with token=tok_live_998877",
        "steps": ["curl -H 'Authorization: Bearer zzTOPzz'", "echo ok"],
        "target": "prod",
    }
    refs = service.record_approval_request("AR9", operation_type="deploy", action_classes=["write"], payload=payload,
                                           requested_by="u", release_id="R", org_id="A")
    assert refs == {"approval_request_ref": "approvalrequest:AR9", "artifact_ref": "artifact:AR9:payload"}
    stored = json.dumps([w[3] for w in graph.writes]) + json.dumps(graph.triples())
    for secret in ("eyJhbGciOi", "hunter2", "s3cr3tpw", "12345", "tok_live_998877", "zzTOPzz"):
        assert secret not in stored
    kept = json.loads(decoded(graph, "approvalrequest:AR9")["payload_json"])
    assert kept["target"] == "prod" and kept["steps"][1] == "echo ok" and kept["password"] == "[REDACTED]"
    assert payload["password"] == "hunter2"  # the caller's map is not touched


# ---- agent output and handoff ----


def test_agent_output_provenance(graph, service):
    refs = service.record_agent_output_provenance(
        wave_id="W", agent_id="agent-0123456789", role="deployer", task="t" * 600, status="ok",
        contract={"summary": "s" * 800, "outcome_labels": [" pass ", "pass", "", None, 0, "risk"], "title": "Report",
                  "extra": {"z": 1, "a": [2]}},
        parent_agent_id="p1", release_id="R", metadata={"agent_role": "spoof", "artifact_type": "caller", "own": 1},
        org_id="A")
    run, art = "agentrun:agent-0123456789", "artifact:W:agent-0123456789:contract"
    assert refs == {"agent_run_ref": run, "artifact_ref": art}
    assert graph.triples() == (
        entity(run, "AgentRun", "agent-0123456789", ("name", "deployer:agent-01"), ("description", "t" * 500),
               ("status", "ok"))
        + [(run, "generated_in_wave", "generationwave:W"), (run, "relates_to", "agentrun:p1")]
        + entity(art, "Artifact", "W:agent-0123456789:contract", ("name", "Report"), ("description", "s" * 500))
        + [(run, "produces_artifact", art), (art, "generated_in_wave", "generationwave:W"),
           (run, "relates_to", "outcome_label:pass"), (art, "relates_to", "outcome_label:pass"),
           (run, "relates_to", "outcome_label:risk"), (art, "relates_to", "outcome_label:risk"),
           (run, "part_of_release", "release:R"), (art, "part_of_release", "release:R")])
    md = decoded(graph, run)
    assert list(md)[:16] == ["agent_role", "artifact_type", "own", "agent_component", "agent_governing_engine",
                             "identifier_schema_version", "agent_task_head", "agent_status", "contract_type",
                             "contract_schema_version", "contract_summary", "outcome_labels_json",
                             "outcome_labels_csv", "primary_outcome_label", "parent_agent_id", "entity_type"]
    assert (md["agent_role"], md["agent_component"], md["agent_governing_engine"], md["identifier_schema_version"]) == (
        "deployer", "dockra", "orvane", "v2.2")
    assert (md["contract_type"], md["contract_schema_version"]) == ("specialist_report", "1.0")
    assert len(md["agent_task_head"]) == 300 and len(md["contract_summary"]) == 300
    assert (md["outcome_labels_json"], md["outcome_labels_csv"], md["primary_outcome_label"]) == (
        '["pass", "risk"]', "pass,risk", "pass")
    amd = decoded(graph, art)
    assert amd["artifact_type"] == "agent_output_contract"
    assert amd["contract_json"].startswith('{"extra": {"a": [2], "z": 1}, "outcome_labels": [" pass "')
    label_mds = [w[3] for w in graph.writes if w[2].startswith("outcome_label:")]
    assert [(m["outcome_label"], m["relationship_kind"]) for m in label_mds] == [("pass", "outcome_label")] * 2 + [
        ("risk", "outcome_label")] * 2


def test_agent_output_defaults_and_unknown_role(graph, service):
    service.record_agent_output_provenance(wave_id="W", agent_id="a1", role="auditor", task="do it", status="done",
                                           contract={"outcome_labels": "  single label "})
    md = decoded(graph, "agentrun:a1")
    assert (md["agent_component"], md["agent_governing_engine"]) == ("unknown", "")
    assert md["outcome_labels_json"] == '["single label"]'
    desc = [w[2] for w in graph.writes if w[0] == "artifact:W:a1:contract" and w[1] == "entity.description"]
    names = [w[2] for w in graph.writes if w[0] == "artifact:W:a1:contract" and w[1] == "entity.name"]
    assert desc == ["do it"] and names == ["auditor output"]
    assert not any(w[1] == "part_of_release" for w in graph.writes)
    assert "parent_agent_id" not in md


def test_agent_handoff_provenance(graph, service):
    refs = service.record_agent_handoff_provenance(
        wave_id="W", handoff_id="H1", source_agent_ref="agentrun:a", source_role="planner",
        target_agent_ref="agentrun:b", target_role="auditor", task="t",
        handoff_contract={"required_inputs": ["  spec ", "", "  ", "plan", "  spec ", 7], "upstream_refs": "ab",
                          "summary": "   "},
        source_artifact_ref="artifact:x", target_artifact_ref="", release_id="R", org_id="A")
    h, art = "handoff:H1", "artifact:H1:contract"
    assert refs == {"handoff_ref": h, "artifact_ref": art}
    assert graph.triples() == (
        entity(h, "Handoff", "H1", ("name", "planner->auditor"), ("description", "   "), ("status", "completed"))
        + [(h, "generated_in_wave", "generationwave:W"), (h, "relates_to", "agentrun:a"), (h, "relates_to", "agentrun:b"),
           (h, "relates_to", "a"), (h, "relates_to", "b")]
        + entity(art, "Artifact", "H1:contract", ("name", "Handoff planner->auditor"), ("description", "   "))
        + [(h, "produces_artifact", art), (art, "generated_in_wave", "generationwave:W"),
           (art, "relates_to", "agentrun:a"), (art, "relates_to", "agentrun:b"), (art, "relates_to", "artifact:x"),
           (h, "part_of_release", "release:R"), (art, "part_of_release", "release:R")])
    md = decoded(graph, h)
    assert list(md)[:18] == ["handoff_contract_type", "handoff_schema_version", "source_agent_ref", "source_role",
                             "source_component", "source_governing_engine", "target_agent_ref", "target_role",
                             "target_component", "target_governing_engine", "identifier_schema_version",
                             "handoff_task_head", "handoff_summary", "required_inputs_json", "required_inputs_csv",
                             "upstream_refs_json", "acceptance_criteria_json", "blocking_risks_json"]
    assert (md["source_component"], md["source_governing_engine"]) == ("orvane", "orvane")
    assert (md["target_component"], md["target_governing_engine"]) == ("unknown", "")
    assert md["required_inputs_csv"] == "spec,plan,spec,7"
    assert md["required_inputs_json"] == '["spec", "plan", "spec", "7"]'
    assert md["acceptance_criteria_json"] == "[]" and md["handoff_contract_type"] == "specialist_handoff"
    amd = decoded(graph, art)
    assert (amd["artifact_type"], amd["wave_id"], amd["release_id"]) == ("agent_handoff_contract", "W", "R")
    assert json.loads(amd["handoff_json"])["upstream_refs"] == "ab"


# ---- swarm runs ----

SWARM = dict(
    run_id="R1",
    objective="Ship the billing portal " + "x" * 600,
    status="done",
    mode="review",
    tasks=[
        {"title": "Design", "task_id": "T1", "instructions": "draft", "role_id": "architect"},
        {"task_id": "R1:T2"},
        {"task_id": "", "title": "skipped"},
    ],
    artifacts=[
        {"artifact_id": "A1", "task_id": "T1", "role_id": "coder", "summary": "the code", "meta": {"b": 1, "a": 2}},
        {"artifact_id": "A2", "task_id": "R1:T1"},
        {"summary": "no id"},
    ],
    votes=[
        {"vote_id": "V1", "artifact_id": "A1", "rationale": "solid", "decision": "approve", "reviewer_role_id": "qa"},
        {"vote_id": "R1:V2", "artifact_id": "zzz", "decision": "reject"},
        {"decision": "no id"},
    ],
    merged_output={"status": "merged-ok", "text": "é"},
    verification={"status": "passed"},
)


def test_realistic_swarm_run(graph, service):
    refs = service.record_swarm_run_provenance(**SWARM, metadata={"swarm_status": "spoof", "own": 1},
                                               org_id="A", user_id="u")
    assert list(refs.items()) == [("swarm_run_ref", "deliverysession:R1"), ("merge_ref", "artifact:R1:merge"),
                                  ("verification_ref", "verificationrun:R1:verification")]
    run = "deliverysession:R1"
    objective = SWARM["objective"]
    assert graph.triples() == (
        entity(run, "DeliverySession", "R1", ("name", "Swarm review:R1"), ("description", objective[:500]),
               ("status", "done"))
        + entity("task:R1:T1", "Task", "R1:T1", ("name", "Design"), ("description", "draft"), ("status", "completed"))
        + [(run, "relates_to", "task:R1:T1")]
        + entity("task:R1:T2", "Task", "R1:T2", ("name", "R1:T2"), ("status", "completed"))
        + [(run, "relates_to", "task:R1:T2")]
        + entity("artifact:A1", "Artifact", "A1", ("name", "Swarm artifact coder"), ("description", "the code"),
                 ("status", "completed"))
        + [("task:R1:T1", "produces_artifact", "artifact:A1"), (run, "produces_artifact", "artifact:A1")]
        + entity("artifact:A2", "Artifact", "A2", ("name", "Swarm artifact"), ("status", "completed"))
        + [(run, "produces_artifact", "artifact:A2")]
        + entity("artifact:R1:V1", "Artifact", "R1:V1", ("name", "Swarm vote V1"), ("description", "solid"),
                 ("status", "approve"))
        + [("artifact:R1:V1", "relates_to", "artifact:A1"), (run, "relates_to", "artifact:R1:V1")]
        + entity("artifact:R1:R1:V2", "Artifact", "R1:R1:V2", ("name", "Swarm vote R1:V2"), ("description", "reject"),
                 ("status", "reject"))
        + [(run, "relates_to", "artifact:R1:R1:V2")]
        + entity("artifact:R1:merge", "Artifact", "R1:merge", ("name", "Swarm merge R1"), ("description", "merged-ok"),
                 ("status", "merged-ok"))
        + [(run, "produces_artifact", "artifact:R1:merge")]
        + entity("verificationrun:R1:verification", "VerificationRun", "R1:verification",
                 ("name", "Swarm verification R1"), ("description", "passed"), ("status", "passed"))
        + [(run, "verified_by", "verificationrun:R1:verification"),
           ("artifact:R1:merge", "verified_by", "verificationrun:R1:verification")])
    run_md = decoded(graph, run)
    assert list(run_md)[:7] == ["swarm_status", "own", "swarm_mode", "swarm_objective_head", "swarm_task_count",
                                "swarm_artifact_count", "entity_type"]
    assert (run_md["swarm_status"], run_md["swarm_task_count"], run_md["swarm_artifact_count"]) == ("done", "3", "3")
    assert len(run_md["swarm_objective_head"]) == 300
    assert all(w[3]["org_id"] == "A" and w[3]["user_id"] == "u" and w[3]["own"] == 1 for w in graph.writes)
    task_md = decoded(graph, "task:R1:T1")
    assert task_md["swarm_task_json"] == ('{"instructions": "draft", "role_id": "architect", "task_id": "T1", '
                                          '"title": "Design"}')
    assert decoded(graph, "artifact:A1")["swarm_artifact_json"].startswith('{"artifact_id": "A1", "meta": {"a": 2, "b": 1}')
    assert decoded(graph, "artifact:R1:merge")["swarm_merge_json"] == '{"status": "merged-ok", "text": "\\u00e9"}'
    assert decoded(graph, "artifact:R1:V1")["reviewer_role_id"] == "qa"


def test_empty_swarm_run(graph, service):
    refs = service.record_swarm_run_provenance(run_id="R0", objective="", status="failed", mode="vote", tasks=[],
                                               artifacts=())
    assert set(refs) == {"swarm_run_ref", "merge_ref", "verification_ref"}
    assert graph.triples() == (
        entity("deliverysession:R0", "DeliverySession", "R0", ("name", "Swarm vote:R0"), ("status", "failed"))
        + entity("artifact:R0:merge", "Artifact", "R0:merge", ("name", "Swarm merge R0"), ("description", "merged"),
                 ("status", "merged"))
        + [("deliverysession:R0", "produces_artifact", "artifact:R0:merge")]
        + entity("verificationrun:R0:verification", "VerificationRun", "R0:verification",
                 ("name", "Swarm verification R0"), ("status", "unknown"))
        + [("deliverysession:R0", "verified_by", "verificationrun:R0:verification"),
           ("artifact:R0:merge", "verified_by", "verificationrun:R0:verification")])
    run_md = decoded(graph, "deliverysession:R0")
    assert (run_md["swarm_task_count"], run_md["swarm_artifact_count"]) == ("0", "0")
    assert decoded(graph, "artifact:R0:merge")["swarm_merge_json"] == "{}"


# ---- keyword rules: refused before any write ----

BAD_CALLS = [
    (lambda s: s.upsert_fact("s", "p"), "missing 1 required positional argument: 'obj'"),
    (lambda s: s.upsert_fact("s", "p", "o", {}), "takes 4 positional arguments but 5 were given"),
    (lambda s: s.upsert_fact("s", "p", "o", bogus=1), "unexpected keyword argument 'bogus'"),
    (lambda s: s.upsert_task("T", entity_type="Task"), "multiple values for argument 'entity_type'"),
    (lambda s: s.upsert_project("P", project_id="Q"), "multiple values for argument 'project_id'"),
    (lambda s: s.upsert_task("T", colour="red"), "unexpected keyword argument 'colour'"),
    (lambda s: s.link_entities("a", "b", "c", "d"), "takes 4 positional arguments but 5 were given"),
    (lambda s: s.link_many("a", "b", ["c"], relations={}), "unexpected keyword argument 'relations'"),
    (lambda s: s.record_repository_dependency("r1", "r2", repo_id="x"), "multiple values for argument 'repo_id'"),
    (lambda s: s.record_dependency("a", "b", status="x"), "unexpected keyword argument 'status'"),
    (lambda s: s.record_ownership("s", "o", status="x"), "unexpected keyword argument 'status'"),
    (lambda s: s.record_artifact_provenance("A"), "missing 1 required keyword-only argument: 'artifact_type'"),
    (lambda s: s.record_artifact_provenance("A", "t"), "takes 2 positional arguments but 3 were given"),
    (lambda s: s.record_artifact_provenance("A", artifact_type="t", relations={"x": "y"}),
     "unexpected keyword argument 'relations'"),
    (lambda s: s.record_planned_wave("W", status="x"), "multiple values for keyword argument 'status'"),
    (lambda s: s.record_approval_request("AR", operation_type="x", action_classes=[], payload={}),
     "missing 1 required keyword-only argument: 'requested_by'"),
    (lambda s: s.record_approval_request("AR", operation_type="x", action_classes=[], payload={"o": object()},
                                         requested_by="u"), "is not JSON serializable"),
    (lambda s: s.record_approval_request("AR", operation_type="x", action_classes=[], payload=[1], requested_by="u"),
     "payload must be a mapping"),
    (lambda s: s.record_approval_request("AR", operation_type="x", action_classes=[], payload={}, requested_by="u",
                                         version="1"), "unexpected keyword argument 'version'"),
    (lambda s: s.record_agent_output_provenance("W"), "takes 1 positional argument but 2 were given"),
    (lambda s: s.record_agent_output_provenance(wave_id="W", agent_id="a", role="r", task=5, status="s",
                                                contract={}), "not subscriptable"),
    (lambda s: s.record_agent_output_provenance(wave_id="W", agent_id="a", role="r", task="t", status="s",
                                                contract={"x": {1, 2}}), "is not JSON serializable"),
    (lambda s: s.record_agent_handoff_provenance(
        wave_id="W", handoff_id="H", source_agent_ref="a", source_role="r", target_agent_ref="b", target_role="r",
        task="t", handoff_contract={"upstream_refs": 5}), "not iterable"),
    (lambda s: s.record_agent_handoff_provenance(
        wave_id="W", handoff_id="H", source_agent_ref="a", source_role="r", target_agent_ref="b", target_role="r",
        task="t", handoff_contract={}, name="n"), "multiple values for keyword argument 'name'"),
    (lambda s: s.record_swarm_run_provenance(run_id="R", objective=None, status="s", mode="m", tasks=[],
                                             artifacts=[]), "not subscriptable"),
    (lambda s: s.record_swarm_run_provenance(run_id="R", objective="o", status="s", mode="m", tasks=iter([]),
                                             artifacts=[]), "has no len()"),
    (lambda s: s.record_swarm_run_provenance(run_id="R", objective="o", status="s", mode="m",
                                             tasks=[{"task_id": "T1"}, "T2"], artifacts=[]), "must be mappings"),
    (lambda s: s.record_swarm_run_provenance(run_id="R", objective="o", status="s", mode="m", tasks=[],
                                             artifacts=[], version="1"), "unexpected keyword argument 'version'"),
    (lambda s: s.record_swarm_run_provenance(run_id="R", objective="o", status="s", mode="m", tasks=[],
                                             artifacts=[], status_note="x"), "unexpected keyword argument"),
]


@pytest.mark.parametrize("call, message", BAD_CALLS)
def test_bad_calls_raise_type_error_before_any_write(graph, service, call, message):
    with pytest.raises(TypeError) as err:
        call(service)
    assert message in str(err.value)
    assert graph.writes == []


def test_a_provider_error_stops_the_recorder_with_earlier_writes_kept(graph, service):
    original = graph.upsert_fact

    def failing(s, p, o, md):
        if s == "artifact:a2":
            raise RuntimeError("graph write failed")
        return original(s, p, o, md)

    graph.upsert_fact = failing
    with pytest.raises(RuntimeError, match="graph write failed"):
        service.record_generation_event("W", produced_entities=["service:s"], artifact_ids=["a1", "a2", "a3"])
    assert graph.triples() == (entity("generationwave:W", "GenerationWave", "W")
                               + [("service:s", "generated_in_wave", "generationwave:W")]
                               + entity("artifact:a1", "Artifact", "a1")
                               + [("generationwave:W", "produces_artifact", "artifact:a1")])


@pytest.mark.parametrize("type_text", ["ΣΊΣΥΦΟΣ", "İstanbul", "STRASSE", "ǅemal"])
def test_entity_ref_lower_cases_as_python(service, type_text):
    assert service.upsert_entity(type_text, "id-1") == f"{type_text.lower()}:id-1"


def test_cuts_count_code_points(graph, service):
    agent_id = "ÄÖÜßéèêë😀-rest"
    task = "é" * 299 + "😀" + "x" * 300
    service.record_agent_output_provenance(wave_id="W", agent_id=agent_id, role="writer", task=task, status="ok",
                                           contract={})
    run = f"agentrun:{agent_id}"
    assert [w[2] for w in graph.writes if w[0] == run and w[1] == "entity.name"] == ["writer:ÄÖÜßéèêë"]
    md = decoded(graph, run)
    assert md["agent_task_head"] == task[:300] and md["agent_task_head"].endswith("😀")
    assert [w[2] for w in graph.writes if w[0] == run and w[1] == "entity.description"] == [task[:500]]
