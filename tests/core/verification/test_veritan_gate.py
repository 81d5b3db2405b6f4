"""The release gate: records, baseline checks, dispositions and staleness at a fixed clock."""

import datetime as dt
import logging

import pytest

from core.verification.veritan_gate import (
    BASELINE_CHECKS,
    CheckResult,
    Disposition,
    GateInput,
    GateMode,
    GateResult,
    VerificationProfile,
    VeritanGate,
    VeritanGateError,
    _baseline_approval,
    _baseline_provenance,
)

UTC = dt.timezone.utc
NOW = dt.datetime(2026, 3, 1, 12, 0, 0, tzinfo=UTC)


def clock(value=NOW):
    return lambda: value


def full_input(**kw):
    fields = dict(artifact_id="a1", artifact_type="presentation", input_digest="d1", provenance_ref="prov:1",
                  evidence_ids=["e1", "e2"], approver="ann", secrets_scanned_clean=True)
    fields.update(kw)
    return GateInput(**fields)


def gate(ttl=None, extra=(), mode=GateMode.PRODUCTION, now=NOW):
    g = VeritanGate(mode=mode, now_fn=clock(now))
    g.register_profile(VerificationProfile("presentation", "3", extra_checks=list(extra), evidence_ttl_seconds=ttl))
    return g


@pytest.mark.parametrize("disp,passed", [("pass", True), ("waived", True), ("fail", False), ("stale", False),
                                         ("blocked", False)])
def test_verdicts_over_every_disposition(disp, passed):
    r = GateResult("a", "t", None, "d", Disposition(disp))
    assert (r.passed, r.blocks_release()) == (passed, not passed)


def test_records_and_map_form():
    r = GateResult("a", "t", None, "d", Disposition.BLOCKED)
    assert r.as_dict() == {"artifact_id": "a", "artifact_type": "t", "profile_version": None, "input_digest": "d",
                           "disposition": "blocked", "checks": [], "evidence_ids": [], "approver": None,
                           "waiver": None, "evaluated_at": None, "expires_at": None}
    other = GateResult("b", "t", "1", "d", Disposition.PASS)
    r.checks.append(CheckResult("x", "1", True))
    assert other.checks == [] and CheckResult("x", "1", False).detail == ""
    m = r.as_dict()
    m["checks"].clear()
    assert len(r.checks) == 1
    gi = GateInput("a", "t", "d")
    assert (gi.evidence_ids, gi.secrets_scanned_clean, gi.deterministic_valid) == ((), False, None)
    with pytest.raises(AttributeError):
        gi.approver = "x"
    with pytest.raises(TypeError):
        GateInput("a", "t")
    p = VerificationProfile("t", "1")
    assert p.checks() == BASELINE_CHECKS
    p.extra_checks = [_baseline_approval, _baseline_provenance]
    assert p.checks() == BASELINE_CHECKS + (_baseline_approval, _baseline_provenance)


def test_refusal_message():
    blocked = GateResult("a1", "video", None, "d", Disposition.BLOCKED)
    err = VeritanGateError(blocked)
    assert isinstance(err, RuntimeError) and err.result is blocked and err.context == {}
    assert str(err) == "Veritan gate refused video a1 (blocked): blocked"
    ctx = {"action": "deploy"}
    failed = GateResult("a2", "model", "1", "d", Disposition.FAIL, checks=[
        CheckResult("c1", "1", False, "bad"), CheckResult("c2", "1", True, "ok"), CheckResult("c3", "1", False, "worse")])
    err = VeritanGateError(failed, context=ctx)
    ctx["action"] = "changed"
    assert str(err) == "Veritan gate refused model a2 (fail): c1: bad; c3: worse" and err.context == {"action": "deploy"}
    with pytest.raises(VeritanGateError):
        raise err


def test_baseline_of_a_bare_input():
    res = gate().evaluate(GateInput("a1", "presentation", "d1"))
    assert [(c.check_id, c.ok, c.detail) for c in res.checks] == [
        ("baseline.provenance", False, "missing provenance"), ("baseline.secrets", False, "secrets/privacy scan not clean"),
        ("baseline.evidence", False, "evidence incomplete"), ("baseline.approval", False, "no approver"),
        ("baseline.deterministic", True, "n/a")]
    assert res.disposition is Disposition.FAIL and {c.version for c in res.checks} == {"1"}
    assert res.evaluated_at == "2026-03-01T12:00:00+00:00" and res.expires_at is None


@pytest.mark.parametrize("fields,check,ok,detail", [
    (dict(approver=""), "baseline.approval", False, "no approver"),
    (dict(provenance_ref=""), "baseline.provenance", False, "missing provenance"),
    (dict(deterministic_valid=False), "baseline.deterministic", False, "invalid"),
    (dict(deterministic_valid=True), "baseline.deterministic", True, "valid"),
], ids=["empty approver", "empty provenance", "invalid", "valid"])
def test_baseline_edges(fields, check, ok, detail):
    res = gate().evaluate(full_input(**fields))
    got = {c.check_id: (c.ok, c.detail) for c in res.checks}
    assert got[check] == (ok, detail)


def test_dispositions_and_waivers():
    failing = CheckResult("extra.lint", "2", False, "lint")
    g = gate(extra=[lambda gi: failing])
    res = g.evaluate(full_input())
    assert res.disposition is Disposition.FAIL and res.checks[-1] is failing and len(res.checks) == 6
    waived = g.evaluate(full_input(), waiver="W-1")
    assert (waived.disposition, waived.passed, waived.blocks_release(), waived.waiver) == \
        (Disposition.WAIVED, True, False, "W-1")
    assert g.evaluate(full_input(), waiver="").disposition is Disposition.FAIL
    ok = gate().evaluate(full_input(), waiver="W-2")
    assert (ok.disposition, ok.waiver, ok.approver, ok.evidence_ids, ok.profile_version) == \
        (Disposition.PASS, "W-2", "ann", ["e1", "e2"], "3")

    def boom(gi):
        raise ValueError("check crashed")
    with pytest.raises(ValueError, match="check crashed"):
        gate(extra=[boom]).evaluate(full_input())


def test_missing_profile(caplog):
    caplog.set_level(logging.WARNING, logger="core.verification.veritan_gate")
    res = gate().evaluate(GateInput("v1", "video", "d", approver="ann", evidence_ids=["e"]), waiver="W")
    assert (res.disposition, res.checks, res.evidence_ids, res.profile_version, res.waiver, res.approver,
            res.expires_at, res.evaluated_at) == (Disposition.BLOCKED, [], [], None, None, None, None,
                                                  "2026-03-01T12:00:00+00:00")
    assert caplog.messages == ["no Veritan profile for artifact type video (production: blocked)"]
    caplog.clear()
    res = gate(mode=GateMode.PERMISSIVE).evaluate(GateInput("v1", "video", "d"))
    assert res.disposition is Disposition.PASS and not res.blocks_release() and caplog.messages == []


def test_replacing_a_profile():
    g = gate()
    g.register_profile(VerificationProfile("presentation", "9", extra_checks=[lambda gi: CheckResult("x", "1", True)]))
    res = g.evaluate(full_input())
    assert res.profile_version == "9" and res.checks[-1].check_id == "x"


def test_expiry_and_reverification_at_a_fixed_clock():
    res = gate(ttl=1.25).evaluate(full_input())
    assert res.expires_at == "2026-03-01T12:00:01.250000+00:00"
    odd = gate(ttl=1.0000005).evaluate(full_input())
    assert odd.expires_at == (NOW + dt.timedelta(seconds=1.0000005)).isoformat()
    zero = gate(ttl=0).evaluate(full_input())
    assert zero.expires_at == zero.evaluated_at
    assert gate().needs_reverification(zero, current_digest="d1") is True
    week = gate(ttl=7 * 86400.0).evaluate(full_input())
    at = lambda t: gate(now=t)  # noqa: E731
    assert at(NOW).needs_reverification(week, current_digest="d1") is False
    assert at(NOW + dt.timedelta(days=7)).needs_reverification(week, current_digest="d1") is True
    assert at(NOW).needs_reverification(week, current_digest="d2") is True
    assert at(NOW).needs_reverification(week, current_digest="d1", current_profile_version="3") is False
    assert at(NOW).needs_reverification(week, current_digest="d1", current_profile_version="4") is True
    assert at(NOW).needs_reverification(week, current_digest="d1", planned_release=True) is False
    naive = VeritanGate(now_fn=clock(dt.datetime(2026, 3, 1)))
    with pytest.raises(TypeError):
        naive.needs_reverification(week, current_digest="d1")
    broken = GateResult("a", "t", "1", "d1", Disposition.PASS, expires_at="not a time")
    with pytest.raises(ValueError):
        gate().needs_reverification(broken, current_digest="d1")


@pytest.mark.parametrize("disp,expected", [("fail", True), ("blocked", True), ("stale", True), ("pass", False),
                                           ("waived", False)])
def test_planned_release_of_a_prior(disp, expected):
    prior = GateResult("a", "t", "1", "d", Disposition(disp))
    assert gate().needs_reverification(prior, current_digest="d", planned_release=True) is expected


def test_a_prior_without_a_profile_differs_from_any_version():
    prior = gate().evaluate(GateInput("v", "video", "d"))
    assert gate().needs_reverification(prior, current_digest="d", current_profile_version="1") is True
    assert gate().needs_reverification(prior, current_digest="d") is False


def test_default_clock_is_aware_utc():
    stamp = VeritanGate().evaluate(GateInput("v", "video", "d")).evaluated_at
    assert stamp.endswith("+00:00") and dt.datetime.fromisoformat(stamp).tzinfo is not None
