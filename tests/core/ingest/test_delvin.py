import datetime
import logging

import pytest

from core.ingest.delvin import (
    Checkpoint, DelvinIngestionLog, DriftClass, EnvelopeDisposition, IngestionEnvelope, Lineage, OcrExtraction,
    ProjectLeakageError, ReplayError, ReplayRequest, SourceType, classify_drift)

D = EnvelopeDisposition


def env(eid, offset, digest=None, *, source="s1", org="acme", schema="v1"):
    return IngestionEnvelope(eid, source, SourceType.CDC, org, digest or f"d-{eid}", offset, schema)


def test_vocabulary_and_records():
    assert SourceType("cdc") is SourceType.CDC and D.ACCEPTED == "accepted" and DriftClass.COMPATIBLE == "compatible"
    e = env("e1", 0)
    e2 = env("e2", 1)
    assert (e.disposition, e.classification, e.project_scope, e.metadata) == (D.PENDING, "U", {}, {})
    assert e.project_scope is not e2.project_scope
    assert e.received_at.tzinfo is datetime.timezone.utc
    c = e.replace(disposition=D.ACCEPTED)
    assert c.received_at == e.received_at and c.disposition is D.ACCEPTED and c != e
    cp = Checkpoint("s")
    assert (cp.watermark_offset, cp.accepted, cp.quarantined, cp.duplicates) == (-1, 0, 0, 0)
    with pytest.raises(AttributeError):
        e.org_id = "x"
    assert issubclass(ReplayError, RuntimeError) and issubclass(ProjectLeakageError, RuntimeError)


@pytest.mark.parametrize(
    "schema,accepted,regulated,result",
    [("v1", ["v1"], True, DriftClass.INCOMPATIBLE), ("v1", [], False, DriftClass.INCOMPATIBLE),
     ("V1", ["v1"], False, DriftClass.INCOMPATIBLE), ("v1", ("v0", "v1"), False, DriftClass.COMPATIBLE)],
)
def test_classify_drift(schema, accepted, regulated, result):
    assert classify_drift(schema, accepted, regulated_fields_changed=regulated) is result


def test_offsets_beyond_64_bits_raise_overflow_error():
    with pytest.raises(OverflowError):
        DelvinIngestionLog(accepted_schemas=["v1"]).ingest(env("e1", 2**70))
    with pytest.raises(OverflowError):
        ReplayRequest("s", 0, 2**70, "ops").validate()


def test_ocr_review():
    o = OcrExtraction("e", 1, (0, 0, 1, 1), "dg", "eng", "1", 0.8)
    assert not o.needs_review(0.8) and o.needs_review(0.80001) and o.table_refs == ()


@pytest.mark.parametrize(
    "req,kw,message",
    [
        (ReplayRequest("s", 5, 1, ""), {}, "replay must name authorized_by"),
        (ReplayRequest("s", 5, 1, "ops"), {}, "replay to_offset must be >= from_offset"),
        (ReplayRequest("s", 0, 100001, "ops"), {}, "replay span 100001 exceeds the bounded max 100000"),
        (ReplayRequest("s", 0, 11, "ops"), {"max_span": 10}, "replay span 11 exceeds the bounded max 10"),
        (ReplayRequest("s", 3, 3, "ops"), {"max_span": -1}, "replay span 0 exceeds the bounded max -1"),
        (ReplayRequest("s", 0, 100000, "ops"), {}, None),
        (ReplayRequest("s", 3, 3, "ops"), {}, None),
    ],
)
def test_replay_checks(req, kw, message):
    log = DelvinIngestionLog(accepted_schemas=["v1"])
    if message is None:
        assert req.validate(**kw) is None
        assert log.plan_replay(req, **kw) == {"source_id": "s", "from_offset": req.from_offset,
                                              "to_offset": req.to_offset, "authorized_by": "ops", "bounded": True}
    else:
        with pytest.raises(ReplayError, match="^" + message + "$"):
            req.validate(**kw)
        with pytest.raises(ReplayError):
            log.plan_replay(req, **kw)


def test_ingest_outcomes(caplog):
    schemas = ["v1"]
    log = DelvinIngestionLog(accepted_schemas=schemas)
    schemas.append("v2")
    assert log.ingest(env("e0", -1, source="new")) is D.DUPLICATE
    assert log.ingest(env("a", 10)) is D.ACCEPTED
    cp = log.checkpoint("s1")
    assert (cp.watermark_offset, cp.accepted) == (10, 1)
    assert log.ingest(env("b", 10)) is D.DUPLICATE and log.ingest(env("c", 5)) is D.DUPLICATE
    assert log.ingest(env("d", 20, digest="d-a")) is D.DUPLICATE
    assert log.ingest(env("q", 30, schema="v2")) is D.QUARANTINED
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [
        "delvin quarantined q (schema drift)"]
    assert log.ingest(env("r", 31), regulated_fields_changed=True) is D.QUARANTINED
    assert log.ingest(env("q2", 32, digest="d-q")) is D.ACCEPTED
    assert (cp.watermark_offset, cp.accepted, cp.quarantined, cp.duplicates) == (32, 2, 2, 3)
    assert log.ingest(env("x", 40, digest="d-a", source="s2")) is D.ACCEPTED
    assert log.lineage_for("a") == Lineage("a", "s1", 10, "d-a") and log.lineage_for("q") is None
    assert log.read_envelope("q", requester_org="acme").disposition is D.QUARANTINED
    with pytest.raises(KeyError):
        log.read_envelope("nope", requester_org="acme")
    assert log.checkpoint("fresh").watermark_offset == -1


def test_accepted_copy_never_overwritten():
    log = DelvinIngestionLog(accepted_schemas=["v1"])
    first = env("a", 1)
    assert log.ingest(first) is D.ACCEPTED
    assert log.ingest(env("a", 1)) is D.DUPLICATE
    assert log.ingest(env("a", 5, digest="new", schema="v9")) is D.QUARANTINED
    assert [e.envelope_id for e in log.list_accepted("acme")] == ["a"]
    assert log.read_envelope("a", requester_org="acme").disposition is D.ACCEPTED
    cp = log.checkpoint("s1")
    assert (cp.accepted, cp.duplicates, cp.quarantined) == (1, 1, 1)


def test_tenants_are_isolated():
    log = DelvinIngestionLog(accepted_schemas=["v1"])
    log.ingest(env("a1", 1, digest="same", org="acme"))
    # The same digest from another org's delivery on a source id they share is judged afresh.
    assert log.ingest(env("b1", 2, digest="same", org="beta")) is D.ACCEPTED
    assert [e.envelope_id for e in log.list_accepted("acme")] == ["a1"]
    assert [e.envelope_id for e in log.list_accepted("beta")] == ["b1"]
    assert log.list_accepted("gamma") == []
    with pytest.raises(ProjectLeakageError) as err:
        log.read_envelope("a1", requester_org="beta")
    assert str(err.value) == "envelope a1 is outside requester scope 'beta'"
    with pytest.raises(ProjectLeakageError) as err:
        log.read_envelope("a1", requester_org="it's")
    assert str(err.value).endswith('"it\'s"')
    # Another org may not take over an envelope id.
    with pytest.raises(ProjectLeakageError):
        log.ingest(env("a1", 9, digest="other", org="beta"))
    assert log.read_envelope("a1", requester_org="acme").org_id == "acme"
