import dataclasses
import datetime as dt
import logging
import threading

import pytest

from core.integrations.spanlo import (CASE_HEADER, CONSEQUENTIAL, CallClassification, DestinationPolicy,
                                      ProcessContext, SpanloBroker, SpanloError, SpanloGovernanceViolation,
                                      SpanloRequest, SpanloResult, _has_secret_shape, _with_case_header)

R, W, A = CallClassification.READ, CallClassification.WRITE, CallClassification.ACTION
POLICY = DestinationPolicy(name="crm", allowed_hosts={"api.example.com"})


def req(url="https://api.example.com/v1", cls=R, **kw):
    return SpanloRequest(destination="crm", classification=cls, method="GET", url=url, **kw)


def test_records():
    assert R == "read" and W.value == "write" and CONSEQUENTIAL == frozenset({W, A})
    assert CASE_HEADER == "X-VT-Case-Id"
    p = DestinationPolicy(name="x", allowed_hosts=["h"])
    assert (p.tls_required, p.timeout_seconds, p.max_retries, p.data_classification,
            p.consequential_requires_approval, p.idempotency_required_for_writes, p.enabled) == (
        True, 30.0, 1, "U", True, True, True)
    assert p == DestinationPolicy(name="x", allowed_hosts=frozenset({"h"})) and hash(p) == hash(DestinationPolicy(name="x", allowed_hosts={"h"}))
    with pytest.raises(dataclasses.FrozenInstanceError):
        p.enabled = False
    a, b = req(), req()
    assert a.metadata == {} and a.metadata is not b.metadata and a.approval_ids == ()
    r = SpanloResult(destination="crm", classification=W, ok=True)
    assert r.as_dict() == {"destination": "crm", "classification": "write", "ok": True, "status_code": None,
                           "outcome": "", "evidence_id": None}
    assert issubclass(SpanloGovernanceViolation, SpanloError) and issubclass(SpanloError, RuntimeError)


def test_case_header_copies_and_never_mutates():
    plain = req()
    assert _with_case_header(plain) is plain
    headers = {"X-VT-Case-Id": "old", "x-vt-case-id": "lower", "Accept": "json"}
    kwargs = {"headers": headers, "params": {"q": 1}}
    meta = {"request_kwargs": kwargs, "operation": "read"}
    r = req(process=ProcessContext(case_id="C-1", activity_id="act"), metadata=meta)
    out = _with_case_header(r)
    assert out.metadata == {"request_kwargs": {"headers": {"X-VT-Case-Id": "C-1", "x-vt-case-id": "lower",
                                                           "Accept": "json"}, "params": {"q": 1}},
                            "operation": "read"}
    assert headers == {"X-VT-Case-Id": "old", "x-vt-case-id": "lower", "Accept": "json"}
    assert meta["request_kwargs"] is kwargs and r.metadata is meta and out.url == r.url and out.process == r.process
    bare = _with_case_header(req(process=ProcessContext(case_id="C-2", activity_id="a")))
    assert bare.metadata == {"request_kwargs": {"headers": {"X-VT-Case-Id": "C-2"}}}


@pytest.mark.parametrize("request_, policy, message", [
    (req("http://evil.example/x"), POLICY.__replace__(enabled=False),
     "destination crm is disabled by operator policy"),
    (req("http://api.example.com/x"), POLICY, "destination crm requires TLS; got scheme 'http'"),
    (req("api.example.com/x"), POLICY, "destination crm requires TLS; got scheme ''"),
    (req("https://other.example.com/x"), POLICY, "host 'other.example.com' is not on the allowlist for crm"),
    (req("https:///nohost"), POLICY, "host '' is not on the allowlist for crm"),
    (req(process=ProcessContext(case_id="my-token-1", activity_id="a")), POLICY,
     "process context contains secret-shaped material; the case correlation is propagated to the destination "
     "and must carry no credential"),
    (req(metadata={"max_tokens": 5}), POLICY,
     "request metadata contains secret-shaped material; credentials must be passed by credential_ref, never in "
     "the payload"),
    (req(metadata={"note": "Bearer abc"}, cls=W), POLICY,
     "request metadata contains secret-shaped material; credentials must be passed by credential_ref, never in "
     "the payload"),
    (req(cls=W, idempotency_key="k"), POLICY, "write call to crm requires an approval id"),
    (req(cls=W, approval_ids=("ap-1",)), POLICY, "write call to crm requires an idempotency key"),
    (req(cls=A, approval_ids=("",), idempotency_key=""), POLICY, "action call to crm requires an idempotency key"),
    (req(cls=A), POLICY.__replace__(consequential_requires_approval=False),
     "action call to crm requires an idempotency key"),
])
def test_authorization_refusals(request_, policy, message, caplog):
    caplog.set_level(logging.WARNING, "core.integrations.spanlo")
    broker = SpanloBroker(transport=lambda *a: pytest.fail("never called"))
    with pytest.raises(SpanloGovernanceViolation) as err:
        broker.authorize(request_, policy)
    assert str(err.value) == message
    warnings = [r.getMessage() for r in caplog.records]
    if message.startswith("host "):
        assert warnings == [f"spanlo blocked non-allowlisted host {message.split(chr(39))[1]}"]
    else:
        assert warnings == []


@pytest.mark.parametrize("request_, policy", [
    (req("HTTPS://user:pw@API.Example.COM:8443/x"), POLICY),
    (req("http://api.example.com/x"), POLICY.__replace__(tls_required=False)),
    (req(metadata={"request_kwargs": {"headers": {"Authorization": "Bearer x"}}, "limit": 5}), POLICY),
    (req(cls=W, approval_ids=("",), idempotency_key="k"), POLICY),
    (req("https://[::1]:8443/x"), DestinationPolicy(name="v6", allowed_hosts={"::1"})),
])
def test_authorization_passes(request_, policy, caplog):
    caplog.set_level(logging.DEBUG, "core.integrations.spanlo")
    SpanloBroker(transport=None).authorize(request_, policy)
    assert caplog.records == []
    assert not _has_secret_shape({"limit": 5, "nested": {"password": "x"}})


SECRET_MD = {"password": "hunter2"}


@pytest.mark.parametrize("args, kwargs", [((SECRET_MD, 1), {}), ((), {"metadata": SECRET_MD, "x": 1}), ((), {})])
def test_secret_shape_check_never_echoes_its_metadata(args, kwargs):
    with pytest.raises(TypeError) as err:
        _has_secret_shape(*args, **kwargs)
    assert "hunter2" not in str(err.value)
    assert _has_secret_shape(metadata=SECRET_MD)


def test_capitalised_allowlist_entry_never_matches():
    with pytest.raises(SpanloGovernanceViolation):
        SpanloBroker(transport=None).authorize(req("https://api.example.com/"),
                                               DestinationPolicy(name="crm", allowed_hosts={"API.example.com"}))


class Sinks:
    def __init__(self, result=(True, 200, "success")):
        self.calls, self.audits, self.steps, self.result = [], [], [], result

    def transport(self, request, policy, secret):
        self.calls.append((request, policy, secret))
        return self.result

    def audit(self, record):
        self.audits.append(record)
        return "ev-1"

    def step(self, event):
        self.steps.append(event)


def test_execute_end_to_end_with_key_orders():
    s = Sinks((False, 503, "error"))
    broker = SpanloBroker(transport=s.transport, credential_resolver=lambda ref: "s3cr3t", audit_sink=s.audit,
                          step_sink=s.step)
    process = ProcessContext(case_id="C-9", activity_id="fetch")
    request = req(cls=W, approval_ids=["ap-1"], idempotency_key="idem", credential_ref="vault:crm", process=process)
    before = dt.datetime.now(dt.timezone.utc)
    result = broker.execute(request, POLICY, invoker="salesforce:c1")
    sent, policy, secret = s.calls[0]
    assert secret == "s3cr3t" and policy is POLICY
    assert sent.metadata == {"request_kwargs": {"headers": {"X-VT-Case-Id": "C-9"}}} and request.metadata == {}
    assert list(s.audits[0].items()) == [("destination", "crm"), ("classification", "write"),
                                         ("invoker", "salesforce:c1"), ("approval_ids", ["ap-1"]),
                                         ("idempotency_key", "idem"), ("ok", False), ("status_code", 503),
                                         ("outcome", "error")]
    [event] = s.steps
    assert list(event) == ["case_id", "activity_id", "system_id", "occurred_at", "outcome", "attributes"]
    assert (event["case_id"], event["activity_id"], event["system_id"], event["outcome"]) == ("C-9", "fetch", "crm", "error")
    assert before <= event["occurred_at"] <= dt.datetime.now(dt.timezone.utc)
    attrs = event["attributes"]
    assert list(attrs) == ["ok", "status_code", "invoker", "classification", "duration_ms"]
    assert attrs["classification"] == "write" and attrs["duration_ms"] >= 0 and round(attrs["duration_ms"], 3) == attrs["duration_ms"]
    assert result.as_dict() == {"destination": "crm", "classification": "write", "ok": False, "status_code": 503,
                                "outcome": "error", "evidence_id": "ev-1"}
    assert result.classification is W


@pytest.mark.parametrize("ok, outcome, shown", [(False, "", "failed"), (True, "", "success"), (True, "odd", "odd")])
def test_step_outcome_words(ok, outcome, shown):
    s = Sinks((ok, None, outcome))
    broker = SpanloBroker(transport=s.transport, audit_sink=s.audit, step_sink=s.step)
    r = broker.execute(req(process=ProcessContext(case_id="c", activity_id="a")), POLICY, invoker="i")
    assert s.steps[0]["outcome"] == shown and s.audits[0]["outcome"] == outcome and r.outcome == outcome


def test_execute_failures():
    s = Sinks()
    with pytest.raises(SpanloError, match="^a credential_ref was supplied but no resolver is wired$"):
        SpanloBroker(transport=s.transport).execute(req(credential_ref=""), POLICY, invoker="i")
    assert s.calls == []
    resolver_calls = []
    SpanloBroker(transport=s.transport, credential_resolver=resolver_calls.append).execute(req(), POLICY, invoker="i")
    assert resolver_calls == [] and s.calls[-1][2] is None
    for bad in [(True, 200), (True, 200, "x", 1)]:
        with pytest.raises(ValueError):
            SpanloBroker(transport=lambda *a: bad, audit_sink=s.audit).execute(req(), POLICY, invoker="i")
    assert s.audits == []
    with pytest.raises(ConnectionRefusedError):
        SpanloBroker(transport=lambda *a: (_ for _ in ()).throw(ConnectionRefusedError())).execute(req(), POLICY, invoker="i")

    def failing_audit(record):
        raise OSError("audit store down")
    with pytest.raises(OSError, match="audit store down"):
        SpanloBroker(transport=s.transport, audit_sink=failing_audit, step_sink=s.step).execute(
            req(process=ProcessContext(case_id="c", activity_id="a")), POLICY, invoker="i")
    assert s.steps == []
    no_audit = SpanloBroker(transport=s.transport, step_sink=s.step).execute(
        req(process=ProcessContext(case_id="c", activity_id="a")), POLICY, invoker="i")
    assert no_audit.evidence_id is None and len(s.steps) == 1


def test_step_sink_failure_is_logged_and_swallowed(caplog):
    caplog.set_level(logging.WARNING, "core.integrations.spanlo")
    def sink(event):
        raise RuntimeError("telemetry down")
    broker = SpanloBroker(transport=Sinks().transport, audit_sink=lambda r: "ev", step_sink=sink)
    request = req(process=ProcessContext(case_id="c", activity_id="a"))
    assert broker.execute(request, POLICY, invoker="i").evidence_id == "ev"
    broker.record_step(request, ok=True, status_code=200, outcome="success", invoker="i")
    assert [r.getMessage() for r in caplog.records] == ["spanlo step sink failed for destination crm"] * 2
    assert caplog.records[0].exc_info[0] is RuntimeError


def test_record_step():
    s = Sinks()
    broker = SpanloBroker(transport=None, step_sink=s.step)
    broker.record_step(req(), ok=True, status_code=200, outcome="success", invoker="i")
    assert s.steps == []
    process = ProcessContext(case_id="c", activity_id="a")
    earlier = dt.datetime.now(dt.timezone.utc) - dt.timedelta(seconds=2)
    broker.record_step(req(process=process), ok=False, status_code=None, outcome="", invoker="salesforce:x", started=earlier)
    broker.record_step(req(process=process), ok=True, status_code=200, outcome="success", invoker="i")
    late, now = s.steps
    assert late["occurred_at"] == earlier and late["attributes"]["duration_ms"] >= 2000.0
    assert late["outcome"] == "failed" and late["attributes"]["status_code"] is None
    assert 0 <= now["attributes"]["duration_ms"] < 1000.0


def test_authorize_from_many_threads():
    broker = SpanloBroker(transport=None)
    errors = []

    def work(i):
        try:
            for _ in range(200):
                broker.authorize(req(), POLICY)
                with pytest.raises(SpanloGovernanceViolation):
                    broker.authorize(req("https://x.example/"), POLICY.__replace__(enabled=False))
        except Exception as e:  # pragma: no cover
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
