import hashlib
import json
import logging
import os

import pytest

from core.audit.relay_audit import HandoffAuditor, _KNOWN_COMPONENTS
from core.audit.sealed_audit_log import SealedAuditLog

GENESIS = "0" * 64


def oracle_hash(prev, entry):
    body = json.dumps(entry, sort_keys=True, separators=(",", ":"), ensure_ascii=True, default=str)
    return hashlib.sha256((body + "|" + prev).encode()).hexdigest()


def check_chain(path):
    prev = GENESIS
    rows = [json.loads(line) for line in open(path, encoding="utf-8")]
    for row in rows:
        entry = {k: v for k, v in row.items() if k not in ("prev_hash", "row_hash")}
        assert row["prev_hash"] == prev
        prev = oracle_hash(prev, entry)
        assert row["row_hash"] == prev
    return rows


def test_known_set_is_the_roster():
    assert _KNOWN_COMPONENTS == {"tornel", "anvara", "perenne", "orvane", "brisca", "plintor", "veritan",
                                 "sprial", "notara", "wrighta", "dockra", "delvin", "spanlo"}


def test_rows_and_hashes_against_oracle(tmp_path, caplog):
    log = SealedAuditLog(tmp_path)
    auditor = HandoffAuditor(log, tenant="acme")
    with caplog.at_level(logging.WARNING, logger="core.audit.relay_audit"):
        row1 = auditor.record_handoff("orvane", "veritan", "review", {"ticket": 7})
        row2 = auditor.record_handoff(from_component="unknown", to_component="dockra")
        row3 = auditor.record_handoff("Orvane", "dockra", detail={})
    warnings = [r.getMessage() for r in caplog.records if r.name == "core.audit.relay_audit"]
    assert warnings == ["handoff involves unknown component: unknown -> dockra",
                        "handoff involves unknown component: Orvane -> dockra"]
    assert list(row1) == ["tenant", "scope", "actor", "action", "decision", "resource", "detail", "ts",
                          "prev_hash", "row_hash"]
    assert row1["detail"] == {"from": "orvane", "to": "veritan", "contract": "review", "from_known": True,
                              "to_known": True, "ticket": 7}
    assert (row1["actor"], row1["scope"], row1["action"], row1["decision"], row1["resource"]) == (
        "engine:orvane", "handoff", "handoff", "recorded", "veritan")
    assert list(row2["detail"]) == ["from", "to", "contract", "from_known", "to_known"]
    assert row2["detail"]["contract"] == "" and row2["detail"]["from_known"] is False
    assert row2["actor"] == "engine:unknown"
    assert row3["detail"]["from_known"] is False
    rows = check_chain(log.path_for("acme"))
    assert [r["row_hash"] for r in rows] == [row1["row_hash"], row2["row_hash"], row3["row_hash"]]
    assert log.verify("acme")


def test_detail_overrides_in_place(tmp_path, caplog):
    auditor = HandoffAuditor(SealedAuditLog(tmp_path))
    with caplog.at_level(logging.WARNING, logger="core.audit.relay_audit"):
        row = auditor.record_handoff("nobody", "orvane", "c",
                                     {"to_known": True, "from_known": True, "from": "spoof", "extra": 1})
    assert not [r for r in caplog.records if r.name == "core.audit.relay_audit"]
    assert list(row["detail"].items()) == [("from", "spoof"), ("to", "orvane"), ("contract", "c"),
                                           ("from_known", True), ("to_known", True), ("extra", 1)]
    assert row["actor"] == "engine:nobody" and row["tenant"] == "default"


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes through a read-only directory")
def test_failed_append_returns_event_map(tmp_path):
    d = tmp_path / "ro"
    log = SealedAuditLog(d)
    os.chmod(d, 0o500)
    try:
        row = HandoffAuditor(log, "t").record_handoff("orvane", "veritan")
    finally:
        os.chmod(d, 0o700)
    assert "row_hash" not in row and "prev_hash" not in row
    assert row["detail"]["to"] == "veritan"


def test_failed_append_with_unwritable_base(tmp_path):
    # A file where the tenant's chain file would go: the append fails for any user.
    log = SealedAuditLog(tmp_path)
    os.mkdir(log.path_for("t"))
    row = HandoffAuditor(log, "t").record_handoff("orvane", "veritan")
    assert "row_hash" not in row


@pytest.mark.parametrize("key", [b"raw", (1, 2)], ids=["bytes", "tuple"])
def test_detail_key_json_cannot_hold_returns_event_map(tmp_path, key):
    log = SealedAuditLog(tmp_path)
    row = HandoffAuditor(log, "t").record_handoff("orvane", "veritan", "c", {key: 1})
    assert "row_hash" not in row and row["detail"][key] == 1
    assert not os.path.exists(log.path_for("t"))
    assert "row_hash" in HandoffAuditor(log, "t").record_handoff("orvane", "veritan")


def test_row_holds_the_callers_values_and_surrogates(tmp_path):
    import datetime as dt
    log = SealedAuditLog(tmp_path)
    when = dt.datetime(2026, 1, 1, tzinfo=dt.timezone.utc)
    nested = {"at": when}
    row = HandoffAuditor(log, "t\ud800").record_handoff("x\udc80", "orvane", "c", {"n": nested})
    assert row["detail"]["n"] is nested and row["actor"] == "engine:x\udc80"
    (chain,) = [p for p in tmp_path.iterdir()]
    stored = json.loads(chain.read_text())
    assert stored["detail"]["n"] == {"at": str(when)} and stored["tenant"] == "t\ud800"
    assert stored["row_hash"] == row["row_hash"] == oracle_hash(GENESIS, {k: v for k, v in stored.items()
                                                                         if k not in ("prev_hash", "row_hash")})
