import datetime as dt

import pytest

import core.registry.agent_lineage as al
from core.registry.roster_ids import AgentId, EngineId, label_for

NOT_PERMITTED = "role 'deployer' is not permitted for identity 'notara' (permitted: ['doc_writer', 'summarizer'])"


def unmapped(value):
    return (f"agent identity '{value}' has no executable role mapping; "
            "charter-only identities cannot run governed work")


def test_routing_table_and_status():
    assert al.ROUTING_TABLE_VERSION == "v2.2"
    assert al.resolve_roles(AgentId.DELVIN) == frozenset({"ingestor", "ocr", "cdc"})
    status = al.agent_identity_status()
    assert list(status) == ["sprial", "notara", "wrighta", "dockra", "delvin", "spanlo"]
    for key, s in status.items():
        assert list(s) == ["label", "executable", "roles", "governing_engine", "allowed_tools"]
        assert s["executable"] is True and s["allowed_tools"] == []
        assert s["label"] == label_for(AgentId(key))
    assert status["delvin"]["roles"] == ["cdc", "ingestor", "ocr"]
    assert status["dockra"]["governing_engine"] == "orvane"
    m = al.get_mapping(AgentId.NOTARA)
    assert m.executable and m.version == "v2.2" and m.allowed_tools == frozenset()
    assert m.governing_engine is EngineId.PERENNE


def test_role_assertion_and_authorisation():
    with pytest.raises(al.AgentIdentityError) as e:
        al.assert_role_permitted(AgentId.NOTARA, "deployer")
    assert str(e.value) == NOT_PERMITTED
    assert isinstance(e.value, RuntimeError)
    for tool in ["search", "", "rm -rf"]:
        for actor in (True, False):
            assert al.authorize_agent_action(agent_id=AgentId.NOTARA, role_id="summarizer",
                                             requested_tool=tool, actor_permits_tool=actor) is actor
    with pytest.raises(al.AgentIdentityError, match="deployer"):
        al.authorize_agent_action(agent_id=AgentId.NOTARA, role_id="deployer", requested_tool="x",
                                  actor_permits_tool=True)
    with pytest.raises(TypeError):
        al.authorize_agent_action(AgentId.NOTARA, "summarizer", "x", True)


def test_governing_engines_and_unmapped_identities():
    assert al.governing_engine_for(EngineId.VERITAN) is EngineId.VERITAN
    assert al.governing_engine_for(AgentId.DOCKRA) is EngineId.ORVANE
    assert al.governing_engine_for(AgentId.NOTARA) is EngineId.PERENNE
    assert al.get_mapping(EngineId.ORVANE) is None
    assert al.is_executable(EngineId.ORVANE) is False
    for call in (lambda: al.resolve_roles(EngineId.ORVANE),
                 lambda: al.assert_role_permitted(EngineId.ORVANE, "deployer"),
                 lambda: al.authorize_agent_action(agent_id=EngineId.ORVANE, role_id="x", requested_tool="t",
                                                   actor_permits_tool=True)):
        with pytest.raises(al.AgentIdentityError) as e:
            call()
        assert str(e.value) == unmapped("orvane")
    with pytest.raises(TypeError):
        al.resolve_roles("not-an-id")


def test_build_run_provenance():
    before = dt.datetime.now(dt.timezone.utc)
    run = al.build_run_provenance(run_id="r1", agent_id=AgentId.WRIGHTA, role_id="artifact_builder",
                                  role_version="1.0", model_provider_policy="default")
    assert run.governing_engine is EngineId.PLINTOR
    assert run.org_id == "global" and run.project_id is None and run.parent_run_id is None
    assert run.handoff_id is None and run.evidence_ids == ()
    assert run.created_at.tzinfo is not None and before <= run.created_at <= dt.datetime.now(dt.timezone.utc)
    d = run.as_dict()
    assert list(d) == ["run_id", "agent_id", "role_id", "role_version", "governing_engine",
                       "model_provider_policy", "project_id", "org_id", "parent_run_id", "handoff_id",
                       "evidence_ids", "created_at"]
    assert d["agent_id"] == "wrighta" and d["governing_engine"] == "plintor" and d["evidence_ids"] == []
    assert d["created_at"] == run.created_at.isoformat()
    with pytest.raises(al.AgentIdentityError,
                       match=r"^role 'deployer' is not permitted for identity 'wrighta' \(permitted: \['artifact_builder'\]\)$"):
        al.build_run_provenance(run_id="r", agent_id=AgentId.WRIGHTA, role_id="deployer", role_version="1",
                                model_provider_policy="p")
    with pytest.raises(TypeError):
        al.build_run_provenance(run_id="r", agent_id=AgentId.WRIGHTA, role_id="artifact_builder",
                                role_version="1", model_provider_policy="p", governing_engine=EngineId.TORNEL)


@pytest.mark.parametrize("when,text", [
    (dt.datetime(2026, 1, 2, 3, 4, 5, tzinfo=dt.timezone.utc), "2026-01-02T03:04:05+00:00"),
    (dt.datetime(2026, 1, 2, 3, 4, 5, 7, tzinfo=dt.timezone.utc), "2026-01-02T03:04:05.000007+00:00"),
    (dt.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=dt.timezone.utc), "1969-12-31T23:59:59.999999+00:00"),
], ids=["whole", "micro", "pre-epoch"])
def test_timestamps_in_text_form(when, text):
    run = al.AgentRunProvenance(run_id="r", agent_id=AgentId.SPRIAL, role_id="code_runner", role_version="1",
                                governing_engine=EngineId.ORVANE, model_provider_policy="p", created_at=when)
    assert run.as_dict()["created_at"] == text == when.isoformat()
    assert run.created_at == when
    h = al.AgentHandoff(handoff_id="h", from_run_id="r", to_agent_id=AgentId.DELVIN, to_role_id="ocr",
                        created_at=when)
    assert h.as_dict() == {"handoff_id": "h", "from_run_id": "r", "to_agent_id": "delvin", "to_role_id": "ocr",
                           "task": "", "created_at": text}


def run(run_id, parent=None, role="code_runner", version="1", agent=AgentId.SPRIAL):
    return al.AgentRunProvenance(run_id=run_id, agent_id=agent, role_id=role, role_version=version,
                                 governing_engine=EngineId.ORVANE, model_provider_policy="p", parent_run_id=parent)


def test_lineage_walks():
    runs = {"r1": run("r1"), "r2": run("r2", "r1"), "r3": run("r3", "r2")}
    chain = al.resolve_lineage(runs, "r3")
    assert [r.run_id for r in chain] == ["r1", "r2", "r3"]
    assert chain[0] is runs["r1"]
    assert al.resolve_lineage(runs, "r1") == [runs["r1"]]
    assert al.resolve_lineage(runs, None) == []
    al.assert_lineage_complete(chain)
    al.assert_lineage_complete([])


@pytest.mark.parametrize("runs,start,message", [
    ({"r2": run("r2", "gone"), "r3": run("r3", "r2")}, "r3", "broken run lineage: 'gone' is not a known run"),
    ({}, "nope", "broken run lineage: 'nope' is not a known run"),
    ({"a": run("a")}, "", "broken run lineage: '' is not a known run"),
    ({"r1": run("r1", "r2"), "r2": run("r2", "r1")}, "r1", "cyclic run lineage at 'r1'"),
    ({"s": run("s", "s")}, "s", "cyclic run lineage at 's'"),
], ids=["missing-parent", "missing-start", "empty-id", "two-cycle", "self-parent"])
def test_lineage_failures(runs, start, message):
    with pytest.raises(al.AgentIdentityError) as e:
        al.resolve_lineage(runs, start)
    assert str(e.value) == message


def test_lineage_completeness_stops_at_first_failure():
    with pytest.raises(al.AgentIdentityError, match=r"^run 'b' has no functional role/version$"):
        al.assert_lineage_complete([run("a"), run("b", version=""), run("c", role="deployer")])
    with pytest.raises(al.AgentIdentityError, match="role 'deployer' is not permitted for identity 'sprial'"):
        al.assert_lineage_complete([run("a"), run("c", role="deployer"), run("b", version="")])


def test_handoffs():
    al.validate_handoff(al.AgentHandoff(handoff_id="h", from_run_id="r", to_agent_id=AgentId.DELVIN, to_role_id="ocr"))
    with pytest.raises(al.AgentIdentityError, match="role 'summarizer' is not permitted for identity 'delvin'"):
        al.validate_handoff(al.AgentHandoff(handoff_id="h", from_run_id="r", to_agent_id=AgentId.DELVIN,
                                            to_role_id="summarizer"))


def test_surrogates_in_roles_and_ids():
    with pytest.raises(al.AgentIdentityError) as e:
        al.assert_role_permitted(AgentId.NOTARA, "x\ud800")
    assert "x\ud800" in str(e.value)
    r = run("r\udc80", role="code_runner")
    assert r.run_id == "r\udc80"
    assert al.resolve_lineage({"r\udc80": r}, "r\udc80") == [r]
