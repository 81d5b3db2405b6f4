"""The artifact-profile registry, waivers and gate-result persistence
(recorded through the real knowledge-graph service)."""

import datetime as dt
import logging
import types

import pytest

from core.kgraph.fact_graph_service import FactGraphService
from core.verification import veritan_registry as reg
from core.verification.veritan_gate import Disposition, GateInput, GateMode, GateResult, CheckResult, VerificationProfile
from core.verification.veritan_registry import Waiver, apply_gate, build_gate, persist_gate_result, profile_for

UTC = dt.timezone.utc
NOW = dt.datetime(2026, 3, 1, 12, 0, 0, tzinfo=UTC)


def failing(artifact_type="presentation"):
    return GateInput("a1", artifact_type, "d1", provenance_ref="p", evidence_ids=["e"], approver="ann")


def passing(artifact_type="presentation"):
    return GateInput("a1", artifact_type, "d1", provenance_ref="p", evidence_ids=["e"], approver="ann",
                     secrets_scanned_clean=True)


def test_tables():
    assert set(reg.DEFAULT_PROFILES) == reg.ARTIFACT_TYPES | reg._INTERNAL_TYPES and len(reg.DEFAULT_PROFILES) == 11
    assert list(reg.DEFAULT_PROFILES)[:2] == ["presentation", "document"]
    assert profile_for("model").evidence_ttl_seconds == 7 * 86400.0 and profile_for("model").version == "1"
    assert profile_for("delivery_wave").evidence_ttl_seconds is None and reg._DAY == 86400.0
    services = set(reg.PRODUCING_SERVICES.values())
    assert set(reg.PRODUCING_SERVICES) == reg.ARTIFACT_TYPES
    assert services == reg.VERITAN_WIRED_MODULES | set(reg.VERITAN_WIRING_ALLOWLIST)
    assert not reg.VERITAN_WIRED_MODULES & set(reg.VERITAN_WIRING_ALLOWLIST)
    assert reg.VERITAN_WIRING_ALLOWLIST["core/tool_generation/service"] == \
        "has #213 construction governor; release gate pending"


def test_profile_lookup_and_overrides():
    video = VerificationProfile("video", "2")
    assert profile_for("video", overrides={"video": video}) is video
    new = VerificationProfile("podcast", "1")
    assert profile_for("podcast", overrides={"podcast": new}) is new
    with pytest.raises(KeyError) as err:
        profile_for("podcast")
    assert str(err.value) == '"no Veritan verification profile registered for \'podcast\'"'
    with pytest.raises(TypeError):
        profile_for("video", overrides=[("video", video)])
    before = dict(reg.DEFAULT_PROFILES)
    build_gate(overrides={"video": video, "podcast": new})
    assert reg.DEFAULT_PROFILES == before and reg.DEFAULT_PROFILES["video"] is not video


def test_built_gate():
    g = build_gate(now_fn=lambda: NOW)
    assert set(g._profiles) == set(reg.DEFAULT_PROFILES) and g._mode is GateMode.PRODUCTION
    assert g.evaluate(passing("podcast")).disposition is Disposition.BLOCKED
    res = g.evaluate(passing())
    assert res.disposition is Disposition.PASS and res.expires_at == "2026-03-31T12:00:00+00:00"
    crossed = build_gate(overrides={"video": VerificationProfile("document", "7")})
    assert "video" not in crossed._profiles and crossed._profiles["document"].version == "7"
    assert crossed.evaluate(passing("video")).disposition is Disposition.BLOCKED
    assert build_gate(mode=GateMode.PERMISSIVE).evaluate(passing("podcast")).disposition is Disposition.PASS


def test_waiver_validity():
    w = Waiver("W1", "deck", "deadline", "boss", expires_at=(NOW + dt.timedelta(seconds=1)).isoformat())
    assert w.is_valid(now=NOW, authorized_approvers={"boss"})
    assert not w.is_valid(now=NOW + dt.timedelta(seconds=1), authorized_approvers={"boss"})
    assert not w.is_valid(now=NOW)
    forever = Waiver("W2", "s", "r", "boss")
    assert forever.is_valid(now=dt.datetime(9999, 1, 1), authorized_approvers={"boss"})
    assert forever.as_dict() == {"token": "W2", "scope": "s", "reason": "r", "approver": "boss", "expires_at": None}
    with pytest.raises(TypeError):
        w.is_valid(now=dt.datetime(2026, 3, 1), authorized_approvers={"boss"})
    with pytest.raises(ValueError):
        Waiver("W3", "s", "r", "boss", expires_at="soon").is_valid(now=NOW, authorized_approvers={"boss"})
    with pytest.raises(AttributeError):
        w.token = "x"


def test_apply_gate(caplog):
    g = build_gate(now_fn=lambda: NOW)
    caplog.set_level(logging.WARNING, logger="core.verification.veritan_registry")
    w = Waiver("W1", "deck", "deadline", "boss")
    res = apply_gate(g, failing(), waiver=w, now_fn=lambda: NOW)
    assert res.disposition is Disposition.FAIL and res.blocks_release() and res.waiver is None
    assert caplog.messages == ["Veritan waiver W1 for presentation not applied (expired or unauthorized approver)"]
    caplog.clear()
    res = apply_gate(g, failing(), waiver=w, authorized_approvers={"boss"}, now_fn=lambda: NOW)
    assert (res.disposition, res.waiver) == (Disposition.WAIVED, "W1") and caplog.messages == []
    assert apply_gate(g, passing(), waiver=w, authorized_approvers={"boss"}).disposition is Disposition.PASS
    empty = Waiver("", "s", "r", "boss")
    assert apply_gate(g, failing(), waiver=empty, authorized_approvers={"boss"}).disposition is Disposition.FAIL
    expired = Waiver("W9", "s", "r", "boss", expires_at="2026-01-01T00:00:00+00:00")
    assert apply_gate(g, failing(), waiver=expired, authorized_approvers={"boss"},
                      now_fn=lambda: NOW).disposition is Disposition.FAIL
    assert apply_gate(g, passing()).disposition is Disposition.PASS


@pytest.fixture
def graph(tmp_path):
    return FactGraphService(types.SimpleNamespace(data_dir=str(tmp_path), scope=None))


def entity_metadata(graph, artifact_id, org="acme"):
    facts = graph.fetch_by_metadata(org_id=org, filters={"entity_id": artifact_id})
    return {f["predicate"]: f for f in facts}


def test_persist_against_the_graph_service(graph):
    res = GateResult("deck-7", "presentation", "1", "d1", Disposition.FAIL, checks=[
        CheckResult("baseline.provenance", "1", False, "x"), CheckResult("baseline.secrets", "1", True),
        CheckResult("extra", "1", False)], evidence_ids=["ev:1", "ev:2"], evaluated_at="2026-03-01T12:00:00+00:00")
    ref = persist_gate_result(graph, res, release_id="R1", scope_kwargs={"org_id": "acme"})
    assert ref == "artifact:veritan_gate:presentation:deck-7"
    facts = entity_metadata(graph, "veritan_gate:presentation:deck-7")
    assert facts["entity.name"]["object"] == "Veritan gate presentation deck-7"
    assert facts["entity.status"]["object"] == "fail"
    md = facts["entity.type"]["metadata"]
    assert {k: md[k] for k in ("disposition", "blocks_release", "profile_version", "input_digest", "failed_check_ids",
                               "waiver", "evaluated_at", "expires_at", "artifact_type", "release_id")} == {
        "disposition": "fail", "blocks_release": "True", "profile_version": "1", "input_digest": "d1",
        "failed_check_ids": "baseline.provenance,extra", "waiver": "", "evaluated_at": "2026-03-01T12:00:00+00:00",
        "expires_at": "", "artifact_type": "veritan_gate_result", "release_id": "R1"}
    related = graph.fetch_by_metadata(org_id="acme", filters={"artifact_type": "veritan_gate_result"})
    assert {f["object"] for f in related if f["predicate"] == "relates_to"} == {"ev:1", "ev:2"}
    blocked = GateResult("v", "video", None, "d", Disposition.BLOCKED)
    persist_gate_result(graph, blocked, scope_kwargs={"org_id": "acme"})
    md = entity_metadata(graph, "veritan_gate:video:v")["entity.type"]["metadata"]
    assert (md["profile_version"], md["failed_check_ids"], md["blocks_release"], md["release_id"]) == ("", "", "True", "")


class Recorder:
    def __init__(self, error=None):
        self.calls = []
        self.error = error

    def record_artifact_provenance(self, artifact_id, **kw):
        self.calls.append((artifact_id, kw))
        if self.error:
            raise self.error
        return "ref"


def test_persist_call_shape_and_failures(caplog):
    res = GateResult("deck-7", "presentation", "1", "d", Disposition.PASS, waiver="W")
    assert persist_gate_result(None, res) is None
    rec = Recorder()
    assert persist_gate_result(rec, res, scope_kwargs={"org_id": "o"}) == "ref"
    (aid, kw), = rec.calls
    assert aid == "veritan_gate:presentation:deck-7"
    assert list(kw) == ["artifact_type", "name", "description", "status", "release_id", "related_refs", "metadata",
                        "org_id"]
    assert (kw["description"], kw["status"], kw["release_id"], kw["metadata"]["waiver"],
            kw["metadata"]["blocks_release"]) == ("Veritan gate disposition pass", "pass", None, "W", "False")
    caplog.set_level(logging.WARNING, logger="core.verification.veritan_registry")
    for kg, scope in ((Recorder(error=RuntimeError("graph down")), None), (Recorder(), {"status": "x"}),
                      (Recorder(), {"artifact_id": "x"}), (Recorder(), ["org_id"]), (object(), None)):
        caplog.clear()
        assert persist_gate_result(kg, res, scope_kwargs=scope) is None
        assert caplog.messages == ["failed to persist Veritan gate result (non-fatal)"]
        assert caplog.records[0].exc_info is not None
    with pytest.raises(KeyboardInterrupt):
        persist_gate_result(Recorder(error=KeyboardInterrupt()), res)
    with pytest.raises(AttributeError):
        persist_gate_result(Recorder(), "not a result")
