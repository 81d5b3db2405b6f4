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


# ---- executors against local peers ----------------------------------------------------

from core.integrations import link_registry_service as L  # noqa: E402
from core.integrations.zell_connection_models import SavedConnectionDraft as Draft  # noqa: E402
from core.observability import outbound_call_meter as meter  # noqa: E402
from tests.core.integrations.es_fake import FakeCluster  # noqa: E402
from tests.core.integrations.rest_fake import GitLab, ItemService  # noqa: E402
from tests.core.integrations.test_link_registry_service import make_config  # noqa: E402

API_KEY = "itm-KEY-9f8e7d6c5b4a"
TOKEN = "glpat-TOKEN-0123456789"


@pytest.fixture
def registry(tmp_path):
    return L.LinkRegistryService(make_config(tmp_path))


@pytest.fixture
def items():
    peer = ItemService(API_KEY)
    yield peer
    peer.close()


@pytest.fixture
def gitlab():
    peer = GitLab(TOKEN)
    yield peer
    peer.close()


@pytest.fixture
def cluster():
    c = FakeCluster()
    c.docs = {"logs-app": {"1": {"@timestamp": "t", "event": {"category": "auth"}, "service": {"name": "api"},
                                 "message": "an error occurred"},
                           "2": {"@timestamp": "t", "event": {"category": "auth"}, "service": {"name": "web"},
                                 "message": "fine"}},
              "metrics-host": {"1": {"v": 1}}, ".kibana": {"1": {"x": 1}}}
    yield c
    c.close()


@pytest.fixture
def calls(monkeypatch):
    seen = []
    real = meter.instrumented_request

    def spy(system, operation, method, url, **kw):
        seen.append((system, operation, method, url, kw))
        return real(system, operation, method, url, **kw)

    monkeypatch.setattr(meter, "instrumented_request", spy)
    return seen


def saved(registry, **kw):
    base = dict(name="Items", system_type=S.GENERIC_REST, owner_user_id="u1", org_id="o1")
    base.update(kw)
    return registry.save_connection(Draft(**base))


def rest_trace(c):
    return M.ConnectedQueryTrace(connection_id=c.connection_id, connection_name=c.name,
                                 system_type=c.system_type.value, question="q", intent="i",
                                 planner_source="heuristic", tool_name="rest_api_tool")


def rest_plan(method=None, path=None, source="heuristic", **kw):
    return M.QueryPlan(intent="i", planner_source=source, mode="rest", tool_name="rest_api_tool", method=method,
                       path=path, **kw)


def test_rest_api_key_query_sent_but_masked(registry, items, calls):
    c = saved(registry, base_url=items.url + "//", auth_type=A.API_KEY_QUERY, api_key=API_KEY,
              default_query_params={"lang": "en"}, default_headers={"Accept": "application/json"})
    svc = M.LinkedInquiryService(registry)
    t = rest_trace(c)
    out = svc._execute_rest(c, rest_plan("get", "items", query_params={"lang": "de", "page": 2}), t)
    assert list(out) == ["payload"] and out["payload"]["count"] == 10
    seen = items.last()
    assert (seen["method"], seen["path"], seen["query"]) == ("GET", "/items", {"lang": "de", "page": "2",
                                                                                 "api_key": API_KEY})
    assert t.method == "GET" and t.url == items.url + "/items" and t.operation_name is None
    assert t.query_params == {"lang": "de", "api_key": "itm-...", "page": 2}
    assert t.request_headers == {"Accept": "application/json"} and t.request_body is None
    assert (t.status_code, t.outcome, t.response_shape) == (200, "success", "dict")
    assert t.response_preview == {"items": out["payload"]["items"], "count": 10}
    assert t.remote_request_id == "req-1" and "total" in t.phase_ms and t.execution_ms >= 0
    system, operation, method, url, kw = calls[-1]
    assert (system.value, operation, method, url) == ("generic_rest", "rest_query", "GET", items.url + "/items")
    assert kw["timeout"] == 30 and "json" not in kw and kw["params"]["api_key"] == API_KEY
    assert API_KEY not in json.dumps(t.as_dict())


def test_rest_bearer_and_named_key_headers_masked(registry, gitlab):
    c = saved(registry, name="GL", system_type=S.GITLAB_API, base_url=gitlab.url + "/api/",
              auth_type=A.BEARER_TOKEN, token=TOKEN, default_headers={"X-Team": "core"})
    svc = M.LinkedInquiryService(registry)
    t = rest_trace(c)
    out = svc._execute_rest(c, rest_plan("GET", "v4/projects"), t)
    assert len(out["payload"]) == 12 and t.response_shape == "list" and len(t.response_preview) == 8
    assert gitlab.last()["path"] == "/api/v4/projects"
    assert gitlab.last()["headers"]["authorization"] == "Bearer " + TOKEN
    assert t.request_headers == {"X-Team": "core", "Authorization": "Bear..."}
    c2 = saved(registry, name="GL2", system_type=S.GITLAB_API, base_url=gitlab.url, auth_type=A.API_KEY_HEADER,
               api_key=TOKEN, api_key_name="PRIVATE-TOKEN")
    t2 = rest_trace(c2)
    out = svc._execute_rest(c2, rest_plan("GET", "/api/v4/user"), t2)
    assert out == {"payload": {"id": 7, "username": "ada", "name": "Ada Lovelace", "state": "active"}}
    assert gitlab.last()["headers"]["private-token"] == TOKEN
    assert t2.request_headers == {"PRIVATE-TOKEN": "glpa..."}
    assert TOKEN not in json.dumps(t.as_dict()) + json.dumps(t2.as_dict())


def test_rest_error_status_keeps_the_trace(registry, items):
    c = saved(registry, base_url=items.url, auth_type=A.API_KEY_QUERY, api_key=API_KEY)
    s = Steps()
    svc = M.LinkedInquiryService(registry, spanlo_broker=s.recording)
    t = rest_trace(c)
    process = ProcessContext(case_id="C-9", activity_id="read")
    with pytest.raises(SpanloGovernanceViolation, match="requires TLS"):
        svc._execute_rest(c, rest_plan("GET", "/items"), t, process)
    assert t.url == items.url + "/items" and t.status_code is None and s.steps == [] and items.requests == []
    # The same call with the destination's TLS rule relaxed for the loopback peer.
    svc = M.LinkedInquiryService(registry, spanlo_broker=s.recording)
    import core.integrations.spanlo_registry as R
    real = R.policy_for_host
    R_policy = lambda name, host: real(name, host).__replace__(tls_required=False)  # noqa: E731
    import unittest.mock as mock
    with mock.patch.object(R, "policy_for_host", R_policy):
        t = rest_trace(c)
        with pytest.raises(ValueError) as e:
            svc._execute_rest(c, rest_plan(None, None), t, process)
    assert str(e.value) == "Remote request failed with status 404."
    assert items.last()["method"] == "GET" and items.last()["path"] == "/"
    assert (t.method, t.url, t.status_code, t.outcome, t.response_shape) == ("GET", items.url + "/", 404, "error",
                                                                              "dict")
    assert t.response_preview == {"message": "404 Not Found"}
    _, request, kw = s.steps[0]
    assert kw == {"ok": False, "status_code": 404, "outcome": "error", "invoker": "rest:C-9"}
    assert request.url == items.url + "/" and request.method == "GET"
    auth_request, policy = s.authorized[-1]
    assert auth_request.process is None and policy.allowed_hosts == frozenset({"127.0.0.1"})


def test_rest_html_body_and_post_json(registry, items, calls):
    c = saved(registry, base_url=items.url, auth_type=A.API_KEY_QUERY, api_key=API_KEY)
    svc = M.LinkedInquiryService(registry)
    t = rest_trace(c)
    out = svc._execute_rest(c, rest_plan("GET", "/status"), t)
    assert out["payload"].startswith("<html><body>ok ") and len(out["payload"]) == 1203
    assert out["payload"].endswith("...") and t.response_shape == "str" and t.response_preview == out["payload"]
    # The fixed search POST of the cluster builders is a read and goes out with its body.
    t = rest_trace(c)
    body = {"size": 0, "aggs": {"a": {"terms": {"field": "x"}}}}
    with pytest.raises(ValueError, match="status 404"):
        svc._execute_rest(c, rest_plan("post", "/logs-*/_search", json_body=body), t)
    assert items.last()["method"] == "POST" and json.loads(items.last()["body"]) == body
    assert t.method == "POST" and t.request_body == body and calls[-1][4]["json"] == body


@pytest.mark.parametrize("source, method, path", [
    ("llm", "DELETE", "/items/3"), ("openapi", "DELETE", "/items/{id}"), ("openapi", "POST", "/items"),
    ("llm", "post", "/logs/_search"), ("heuristic", "PUT", "/items"), ("fallback", "PATCH", "/items"),
])
def test_rest_plans_that_write_are_refused(registry, items, source, method, path):
    c = saved(registry, base_url=items.url, auth_type=A.API_KEY_QUERY, api_key=API_KEY)
    t = rest_trace(c)
    with pytest.raises(SpanloGovernanceViolation, match="approval id") as e:
        M.LinkedInquiryService(registry)._execute_rest(c, rest_plan(method, path, source=source), t)
    assert API_KEY not in str(e.value)
    s = Steps()
    c2 = saved(registry, name="TLS", base_url=items.url.replace("http:", "https:"), auth_type=A.API_KEY_QUERY,
               api_key=API_KEY)
    with pytest.raises(SpanloGovernanceViolation, match="^write call to rest requires an approval id$"):
        M.LinkedInquiryService(registry, spanlo_broker=s.recording)._execute_rest(
            c2, rest_plan(method, path, source=source), rest_trace(c2))
    assert s.authorized[-1][0].classification == CallClassification.WRITE
    assert items.requests == [] and len(items.items) == 10 and s.steps == []


def test_rest_transport_failure_leaves_request_fields_only(registry, refused_port):
    c = saved(registry, base_url="http://127.0.0.1:%d" % refused_port)
    t = rest_trace(c)
    with pytest.raises(meter.ConnectionError):
        M.LinkedInquiryService(registry)._execute_rest(c, rest_plan("GET", "/x"), t)
    assert t.url.endswith("/x") and t.status_code is None and t.outcome is None and t.response_shape is None
    nobase = saved(registry, name="none")
    with pytest.raises(Exception):
        M.LinkedInquiryService(registry)._execute_rest(nobase, rest_plan("GET", "/x"), rest_trace(nobase))


def test_rest_trace_url_carries_no_userinfo_or_query(registry, items):
    c = saved(registry, base_url=items.url.replace("http://", "http://bob:hunter2@") + "/?token=abc123#f")
    t = rest_trace(c)
    with pytest.raises(Exception):
        M.LinkedInquiryService(registry)._execute_rest(c, rest_plan("GET", "/items"), t)
    assert "hunter2" not in t.url and "abc123" not in t.url and t.url.startswith("http://127.0.0.1:")


# ---- ES|QL -----------------------------------------------------------------------------

def esql_plan(esql, **kw):
    return M.QueryPlan(intent="i", planner_source="heuristic", mode="elastic_esql", tool_name="rest_api_tool",
                       esql=esql, **kw)


def test_esql_posts_only_the_query(registry, cluster, calls):
    c = saved(registry, name="ES", system_type=S.ELASTIC_ESQL, base_url=cluster.url + "///",
              auth_type=A.API_KEY_QUERY, api_key=API_KEY, default_query_params={"pretty": "false"},
              default_headers={"X-Opaque-Id": "zell"})
    t = rest_trace(c)
    svc = M.LinkedInquiryService(registry)
    q = "FROM logs-* | WHERE @timestamp >= NOW() - 24 HOURS | STATS count = COUNT(*) BY event.category | SORT count DESC | LIMIT 10"
    out = svc._execute_elastic_esql(c, esql_plan("\n  " + q + "  \n", method="GET", path="/other",
                                                 query_params={"x": "1"}, json_body={"y": 2}), t)
    assert out == {"payload": {"columns": [{"name": "count", "type": "long"},
                                           {"name": "event.category", "type": "keyword"}],
                               "values": [[2, "auth"]]}}
    seen = cluster.last()
    assert (seen["method"], seen["path"].split("?")[0], json.loads(seen["body"])) == ("POST", "/_query", {"query": q})
    assert "x=1" not in seen["path"] and "api_key=" + API_KEY in seen["path"]
    assert (t.method, t.url, t.esql, t.request_body) == ("POST", cluster.url + "/_query", q, {"query": q})
    assert t.query_params == {"pretty": "false", "api_key": "itm-..."}
    assert t.request_headers == {"X-Opaque-Id": "zell"} and t.sql is None and t.row_count is None
    assert (t.status_code, t.response_shape) == (200, "dict")
    system, operation, method, url, kw = calls[-1]
    assert (system.value, operation, method, kw["timeout"]) == ("elastic", "esql_query", "POST", 30)


def test_esql_refusals_and_errors(registry, cluster):
    c = saved(registry, name="ES", system_type=S.ELASTIC_ESQL, base_url=cluster.url)
    svc = M.LinkedInquiryService(registry)
    for empty in (None, "", "  \n "):
        t = rest_trace(c)
        with pytest.raises(ValueError, match="^No ESQL query was generated.$"):
            svc._execute_elastic_esql(c, esql_plan(empty), t)
        assert t.method is None and t.url is None
    assert cluster.requests == []
    t = rest_trace(c)
    with pytest.raises(ValueError, match=r"^Remote request failed with status 400\.$"):
        svc._execute_elastic_esql(c, esql_plan("SHOW TABLES | LIMIT 50"), t)
    assert (t.status_code, t.response_shape) == (400, "dict") and list(t.response_preview) == ["error", "status"]
    s = Steps()
    svc = M.LinkedInquiryService(registry, spanlo_broker=s.recording)
    with pytest.raises(SpanloGovernanceViolation, match="requires TLS"):
        svc._execute_elastic_esql(c, esql_plan("ROW 1 | LIMIT 1"), rest_trace(c),
                                  ProcessContext(case_id="C-1", activity_id="a"))
    assert s.authorized[-1][0].destination == "elastic" and s.steps == []
    cluster.script("POST", "/_query", 200, b"not json at all")
    t = rest_trace(c)
    assert svc.__class__(registry)._execute_elastic_esql(c, esql_plan("ROW 1"), t) == {"payload": "not json at all"}
    assert t.response_shape == "str"


def test_esql_index_listing_is_valid_esql(registry, cluster):
    c = saved(registry, name="ES", system_type=S.ELASTIC_ESQL, base_url=cluster.url)
    svc = M.LinkedInquiryService(registry)
    out = svc._execute_elastic_esql(c, svc._elastic_indices_esql_plan(), rest_trace(c))
    assert out["payload"]["columns"] == [{"name": "name", "type": "keyword"}]
    assert svc._extract_elastic_indices_from_result(out) == [{"index": "logs-app"}, {"index": "metrics-host"}]


# ---- index discovery -------------------------------------------------------------------

def audit_rows(registry, c):
    return [(e["action"], e["status"], e["detail"]) for e in registry.list_audit_events(connection_id=c.connection_id)]


@pytest.mark.parametrize("kind", [S.ELASTIC_REST, S.OPENSEARCH])
def test_discover_indices_rest(registry, cluster, kind):
    c = saved(registry, name="Cluster", system_type=kind, base_url=cluster.url, auth_type=A.API_KEY_HEADER,
              api_key="ApiKey c2VjcmV0LXZhbHVl", api_key_name="Authorization")
    r = M.LinkedInquiryService(registry).discover_indices(c)
    assert r.ok and r.error is None
    assert r.indices == [
        {"index": "logs-app", "health": "green", "status": "open", "docs_count": "2", "store_size": "2kb"},
        {"index": "metrics-host", "health": "green", "status": "open", "docs_count": "1", "store_size": "1kb"},
        {"index": ".kibana", "health": "green", "status": "open", "docs_count": "1", "store_size": "1kb"}]
    seen = cluster.last()
    assert seen["path"] == "/_cat/indices?format=json&h=health%2Cstatus%2Cindex%2Cdocs.count%2Cstore.size"
    t = r.trace
    assert (t.connection_id, t.connection_name, t.system_type, t.question, t.planner_source, t.tool_name) == (
        c.connection_id, "Cluster", kind.value, "List all my indices", "helper", "rest_api_tool")
    assert t.intent == "List Elasticsearch indices." and t.request_headers == {"Authorization": "ApiK..."}
    assert audit_rows(registry, c)[0] == ("discover_indices", "ok", {"count": 3})
    d = r.as_dict()
    assert list(d) == ["ok", "indices", "error", "trace"] and d["trace"]["url"] == cluster.url + "/_cat/indices"
    d["indices"].clear()
    assert len(r.indices) == 3


def test_discover_indices_failure_is_a_result(registry, cluster, caplog):
    c = saved(registry, name="Cluster", system_type=S.ELASTIC_REST, base_url=cluster.url,
              auth_type=A.API_KEY_QUERY, api_key=API_KEY)
    cluster.script("GET", "/_cat/indices", 503, {"error": "unavailable"})
    with caplog.at_level("ERROR"):
        r = M.LinkedInquiryService(registry).discover_indices(c)
    assert (r.ok, r.indices, r.error) == (False, [], "Remote request failed with status 503.")
    assert r.trace.notes == ["Remote request failed with status 503."] and r.trace.status_code == 503
    assert audit_rows(registry, c)[0] == ("discover_indices", "failed",
                                          {"error": "Remote request failed with status 503."})
    assert "Elastic index discovery failed for connection=" + c.connection_id in caplog.text
    assert API_KEY not in caplog.text and API_KEY not in json.dumps(r.as_dict())


def test_discover_indices_refuses_other_kinds(registry):
    for kind in (S.SQLITE, S.POSTGRES, S.GENERIC_REST, S.GITLAB_API, S.SALESFORCE):
        c = conn(system_type=kind, base_url="http://127.0.0.1:1")
        assert not M.LinkedInquiryService.is_elastic_connection(c)
        with pytest.raises(ValueError, match="^Index discovery is only available for Elastic connections.$"):
            M.LinkedInquiryService(registry).discover_indices(c)
    assert registry.list_audit_events() == []
    assert all(M.LinkedInquiryService.is_elastic_connection(conn(system_type=k))
               for k in (S.ELASTIC_REST, S.ELASTIC_ESQL, S.OPENSEARCH))


@pytest.mark.parametrize("value, expected", [
    ({"payload": [{"name": "a", "docsCount": "0", "storeSize": "1b"}, "junk", {"health": "red"},
                  {"index": "", "name": "b", "docs.count": "", "docsCount": 5}, {"index": "c", "docs.count": "0"}]},
     [{"index": "a", "health": None, "status": None, "docs_count": "0", "store_size": "1b"},
      {"index": "b", "health": None, "status": None, "docs_count": 5, "store_size": None},
      {"index": "c", "health": None, "status": None, "docs_count": "0", "store_size": None}]),
    ({"payload": {"columns": [{"name": "Name"}, {"name": "type"}], "values": [["x", "t"], [], ["y"]]}},
     [{"index": "x"}, {"index": "y"}]),
    ({"payload": {"columns": [{"name": ""}, {"name": "name"}], "values": [["x"], ["p", "q"]]}},
     [{"index": "x"}, {"index": "p"}]),  # unnamed columns are left out before the position is taken
    ({"payload": {"columns": [{"name": "type"}], "values": [["x"]]}}, []),
    ({"columns": [{"name": "name"}], "values": [["x"]]}, []),
    ({"payload": None}, []), ({"payload": []}, []), ("text", []), (None, []), (5, []),
])
def test_extract_indices(value, expected):
    assert M.LinkedInquiryService(None)._extract_elastic_indices_from_result(value) == expected


def test_extract_indices_malformed_table_raises():
    svc = M.LinkedInquiryService(None)
    with pytest.raises(AttributeError):
        svc._extract_elastic_indices_from_result({"payload": {"columns": ["name"], "values": []}})
    with pytest.raises(TypeError):
        svc._extract_elastic_indices_from_result({"payload": {"columns": [{"name": "name"}], "values": [5]}})
