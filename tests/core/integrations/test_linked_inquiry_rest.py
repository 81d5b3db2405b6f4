"""Trace helpers, the inline boundary, and the REST and ES|QL executors of the
connected-query service against local HTTP peers."""
import json
import types

import pytest

from core.integrations import linked_inquiry_service as M
from core.integrations.spanlo import (CallClassification, ProcessContext, SpanloBroker, SpanloGovernanceViolation)
from core.integrations.zell_connection_models import (
    ConnectionAuthType as A,
    ConnectionSystemType as S,
    SavedConnection,
)
from core.observability.metrics import CallOutcome


def conn(**kw):
    base = dict(connection_id="c1", name="C", system_type=S.GENERIC_REST, auth_type=A.NONE, default_headers={},
                default_query_params={}, owner_user_id="u1", org_id="o1", sharing_scope="private", environment=None,
                tags=[], created_at="2026-01-01T00:00:00.000000+00:00", updated_at="2026-01-01T00:00:00.000000+00:00")
    base.update(kw)
    return SavedConnection(**base)


class Steps:
    """A real broker whose authorisations and step reports are kept."""

    def __init__(self):
        self.steps = []
        self.authorized = []
        self.broker = SpanloBroker(transport=None, step_sink=self.steps.append)
        outer = self

        class Recording:
            def authorize(self, request, policy):
                outer.authorized.append((request, policy))
                return outer.broker.authorize(request, policy)

            def record_step(self, request, **kw):
                outer.steps.append(("record_step", request, kw))
                return outer.broker.record_step(request, **kw)

        self.recording = Recording()


def call_result(duration=0.0129, status=200, outcome=CallOutcome.SUCCESS, phases=None, rid="r-1", ok=None):
    response = None if status is None else types.SimpleNamespace(status_code=status)
    c = types.SimpleNamespace(duration_seconds=duration, response=response, outcome=outcome,
                              phase_ms=lambda: dict(phases or {"total": 12}), remote_request_id=rid)
    if ok is not None:
        c.ok = ok
    return c


def blank_trace():
    return M.ConnectedQueryTrace(connection_id="c1", connection_name="C", system_type="generic_rest", question="q",
                                 intent="i", planner_source="heuristic", tool_name="rest_api_tool")


# ---- trace helpers ------------------------------------------------------------

@pytest.mark.parametrize("duration, ms", [(0.0129, 12), (0.0199, 19), (2.5, 2500), (0, 0)])
def test_apply_call_result_truncates_and_copies(duration, ms):
    t = blank_trace()
    t.url = "kept"
    M._apply_call_result(t, call_result(duration=duration, phases={"connect": 1, "total": 12}))
    assert (t.execution_ms, t.status_code, t.outcome, t.phase_ms, t.remote_request_id) == (
        ms, 200, "success", {"connect": 1, "total": 12}, "r-1")
    assert t.url == "kept"


def test_apply_call_result_without_response_and_from_the_meter():
    t = blank_trace()
    M._apply_call_result(t, call_result(status=None, outcome=CallOutcome.ERROR, rid=None))
    assert (t.status_code, t.outcome, t.phase_ms, t.remote_request_id) == (None, "error", {"total": 12}, None)
    from core.observability.outbound_call_meter import OutboundCallMeterResult
    from core.observability.metrics import CallPhase
    real = OutboundCallMeterResult(outcome=CallOutcome.SUCCESS, duration_seconds=0.5,
                                   phase_seconds={CallPhase.TOTAL: 0.5}, remote_request_id="x")
    M._apply_call_result(t, real)
    assert (t.execution_ms, t.status_code, t.phase_ms, t.remote_request_id) == (500, None, {"total": 500}, "x")
    with pytest.raises(AttributeError):
        M._apply_call_result(t, types.SimpleNamespace(duration_seconds=1.0))
    assert t.execution_ms == 1000  # written before the failing read


class Resp:
    def __init__(self, body, ctype=None):
        self.headers = {} if ctype is None else {"content-type": ctype}
        self.text = body

    def json(self):
        return json.loads(self.text)


@pytest.mark.parametrize("body, ctype, expected", [
    ('{"a": [1, 2]}', "application/json; charset=utf-8", {"a": [1, 2]}),
    ('{"a": 1}', "application/vnd.api+JSON", {"a": 1}),
    ("12", "application/json", 12),
    ("true", "application/json", True),
    ("null", "application/json", None),
    ('"x"', "application/json", "x"),
    ('{"a": 1}', "text/plain", '{"a": 1}'),
    ("plain", None, "plain"),
    ("<html>" + "x" * 2000, "application/json", "<html>" + "x" * 1194 + "..."),
    ("é" * 1300, "text/html", "é" * 1200 + "..."),
])
def test_decode_http_response(body, ctype, expected):
    svc = M.LinkedInquiryService(None)
    assert svc._decode_http_response(Resp(body, ctype)) == expected


def test_preview_payload_is_shallow_and_new():
    items = [[i] for i in range(20)]
    out = M._preview_payload(items)
    assert out == items[:8] and out[0] is items[0]
    d = {"c": 1, "a": {"n": [1]}, "b": 3}
    p = M._preview_payload(d)
    assert p == d and p is not d and list(p) == ["c", "a", "b"] and p["a"] is d["a"]
    assert list(M._preview_payload({str(i): i for i in range(12)})) == [str(i) for i in range(8)]
    long_text = "x" * 5000
    assert M._preview_payload(long_text) is long_text and M._preview_payload(None) is None
    assert M._preview_payload([1, 2, 3], limit=2) == [1, 2]


@pytest.mark.parametrize("value, shown", [
    (None, ""), ("", ""), ("abc", "***"), ("abcd", "****"), ("abcde", "abcd..."), (12345, "1234..."),
    ("ééééé", "éééé..."), ("\ud800bcde", "\ud800bcd..."),
])
def test_mask_secret(value, shown):
    assert M._mask_secret(value) == shown


def test_mask_secret_never_echoes_on_a_wrong_call():
    with pytest.raises(TypeError) as e:
        M._mask_secret("s3cr3t-value", 4, "extra")
    assert "s3cr3t" not in str(e.value)
    with pytest.raises(TypeError) as e:
        M._credential_names({"a": "s3cr3t-value"}, {}, nope=1)
    assert "s3cr3t" not in str(e.value)


def test_sanitize_headers():
    svc = M.LinkedInquiryService(None)
    headers = {"Authorization": "Bearer abcdefgh", "COOKIE": "sid=1", "Set-Cookie": "a", "Proxy-Authorization": "xy",
               "X-Api-Key": "key-123456", "Accept": "json", "X-Count": 5}
    out = svc._sanitize_headers(headers, {"x-API-key"})
    assert out == {"Authorization": "Bear...", "COOKIE": "sid=...", "Set-Cookie": "*", "Proxy-Authorization": "**",
                   "X-Api-Key": "key-...", "Accept": "json", "X-Count": "5"}
    assert headers["X-Count"] == 5 and list(out) == list(headers)
    assert svc._sanitize_headers({"X-Api-Key": "key-123456"}) == {"X-Api-Key": "key-123456"}


def test_credential_names():
    assert M._credential_names({"Accept": "json"}, {"Accept": "json", "Authorization": "Bearer t"}) == {"Authorization"}
    assert M._credential_names(None, {"api_key": "k"}) == {"api_key"}
    assert M._credential_names({"api_key": "old"}, {"api_key": "new", "q": "1"}) == {"api_key", "q"}
    assert M._credential_names({"authorization": "x"}, {"Authorization": "x"}) == {"Authorization"}
    assert M._credential_names({"a": "1"}, {}) == set()


# ---- inline boundary -------------------------------------------------------------

@pytest.mark.parametrize("base, host", [
    ("https://ES.Example.COM:9200/api/", "es.example.com"),
    ("http://user:pw@[::1]:8080", "::1"),
    ("es.example.com:9200", ""),
    ("", ""),
    (None, ""),
])
def test_connection_host(base, host):
    assert M.LinkedInquiryService(None)._connection_host(conn(base_url=base)) == host


def test_no_broker_means_no_boundary():
    svc = M.LinkedInquiryService(None)
    c = conn(base_url="http://anything")
    assert svc._spanlo_policy_for("rest", c) is None
    assert svc._spanlo_authorize_inline("rest", "GET", "http://anything/x", c) is None
    svc._record_inline_step(destination="rest", method="GET", url="u", call=call_result(),
                            invoker="rest", process=ProcessContext(case_id="C-1", activity_id="a"))
    with pytest.raises(TypeError):
        svc._record_inline_step("rest", "GET", "u", call_result(), "rest", None)


def test_policy_narrowed_to_the_connection_host():
    s = Steps()
    svc = M.LinkedInquiryService(None, spanlo_broker=s.recording)
    p = svc._spanlo_policy_for("rest", conn(base_url="https://API.Example.com:8443/v1"))
    assert p.name == "rest" and p.allowed_hosts == frozenset({"api.example.com"}) and p.tls_required
    assert svc._spanlo_policy_for("elastic", conn(base_url="no-scheme/x")).allowed_hosts == frozenset()
    with pytest.raises(KeyError):
        svc._spanlo_policy_for("nowhere", conn(base_url="https://h"))


def test_authorize_inline_reads_and_refuses():
    s = Steps()
    svc = M.LinkedInquiryService(None, spanlo_broker=s.recording)
    c = conn(base_url="https://api.example.com")
    svc._spanlo_authorize_inline("rest", "GET", "https://api.example.com/x", c)
    request, policy = s.authorized[-1]
    assert (request.destination, request.classification, request.method, request.url, request.process) == (
        "rest", CallClassification.READ, "GET", "https://api.example.com/x", None)
    for url, why in [("http://api.example.com/x", "requires TLS"), ("https://other.example.com/x", "allowlist")]:
        with pytest.raises(SpanloGovernanceViolation, match=why):
            svc._spanlo_authorize_inline("rest", "GET", url, c)
    with pytest.raises(SpanloGovernanceViolation, match="allowlist"):
        svc._spanlo_authorize_inline("rest", "GET", "https://api.example.com/x", conn(base_url="api.example.com"))


@pytest.mark.parametrize("call, ok, status, outcome", [
    (call_result(ok=True, outcome=None), True, 200, "success"),
    (call_result(ok=False, outcome=None, status=None), False, None, "failed"),
    (call_result(ok=False, status=500, outcome=CallOutcome.ERROR), False, 500, "error"),
    (types.SimpleNamespace(response=None), False, None, "failed"),
])
def test_record_inline_step(call, ok, status, outcome):
    s = Steps()
    svc = M.LinkedInquiryService(None, spanlo_broker=s.recording)
    process = ProcessContext(case_id="C-17", activity_id="fetch")
    svc._record_inline_step(destination="rest", method="GET", url="https://h/x", call=call, invoker="rest",
                            process=process)
    name, request, kw = s.steps[0]
    assert name == "record_step" and kw == {"ok": ok, "status_code": status, "outcome": outcome,
                                            "invoker": "rest:C-17"}
    assert request.process == process and request.classification == CallClassification.READ
    assert request.destination == "rest" and request.url == "https://h/x"
    assert s.steps[1]["outcome"] == outcome  # what the step sink received


def test_record_inline_step_silent_without_process():
    s = Steps()
    svc = M.LinkedInquiryService(None, spanlo_broker=s.recording)
    svc._record_inline_step(destination="rest", method="GET", url="u", call=call_result(), invoker="rest",
                            process=None)
    assert s.steps == []
    svc._record_inline_step(destination="elastic", method="POST", url="u", call=call_result(), invoker="elastic",
                            process=ProcessContext(case_id=None, activity_id="a"))
    assert s.steps[0][2]["invoker"] == "elastic:"
