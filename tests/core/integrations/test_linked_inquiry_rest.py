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
from tests.core.integrations.test_linked_inquiry_llm import Model  # noqa: E402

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
            svc._execute_rest(c, rest_plan(None, "missing"), t, process)
    assert str(e.value) == "Remote request failed with status 404."
    assert items.last()["method"] == "GET" and items.last()["path"] == "/missing"
    assert (t.method, t.url, t.status_code, t.outcome, t.response_shape) == ("GET", items.url + "/missing", 404,
                                                                              "error", "dict")
    assert t.response_preview == {"message": "404 Not Found"}
    _, request, kw = s.steps[0]
    assert kw == {"ok": False, "status_code": 404, "outcome": "error", "invoker": "rest:C-9"}
    assert request.url == items.url + "/missing" and request.method == "GET"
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


def test_discover_indices_error_text_carries_no_query_secret(registry, cluster, caplog):
    class Leaky(M.LinkedInquiryService):
        def _execute_rest(self, connection, plan, trace, process=None):
            raise RuntimeError("GET http://127.0.0.1/_cat/indices?api_key=qs-" + "SECRET-1 failed")

    c = saved(registry, name="Cluster", system_type=S.ELASTIC_REST, base_url=cluster.url)
    with caplog.at_level("ERROR"):
        r = Leaky(registry).discover_indices(c)
    assert r.ok is False and r.error == "GET http://127.0.0.1/_cat/indices failed"
    assert r.trace.notes == [r.error] and audit_rows(registry, c)[0][2] == {"error": r.error}
    assert "qs-SECRET-1" not in caplog.text and "Leaky" not in r.error and "_execute_rest" in caplog.text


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


# ---- end to end through query_connection -------------------------------------------------

def history(tmp_path):
    p = tmp_path / "logs" / "history.jsonl"
    return [json.loads(line) for line in p.read_text().splitlines()]


def audits(tmp_path):
    p = tmp_path / "logs" / "audit.jsonl"
    return [json.loads(line) for line in p.read_text().splitlines()]


@pytest.mark.parametrize("kind, question, answer, method, path", [
    (S.ELASTIC_REST, "List my indices", "Found 3 indices. The first results are: logs-app, metrics-host, .kibana.",
     "GET", "/_cat/indices"),
    (S.OPENSEARCH, "list all indices",
     "Found 3 OpenSearch indices. The first results are: logs-app, metrics-host, .kibana.", "GET", "/_cat/indices"),
    (S.ELASTIC_REST, "How is the cluster health?", "Cluster fake is green with 1 node(s) and None active shards.",
     "GET", "/_cluster/health"),
    (S.OPENSEARCH, "cluster health please",
     "OpenSearch cluster fake is green with 1 node(s) and None active shards.", "GET", "/_cluster/health"),
    (S.ELASTIC_REST, "Top event categories by count",
     "Top event categories in the last 24 hours: auth (2).", "POST", "/logs-*/_search"),
    (S.ELASTIC_REST, "Which service has the most errors?",
     "Top services by error volume in the last 24 hours: api (1).", "POST", "/logs-*/_search"),
])
def test_search_cluster_rest_end_to_end(tmp_path, registry, cluster, kind, question, answer, method, path):
    c = saved(registry, name="Cluster", system_type=kind, base_url=cluster.url, default_index="logs-*",
              auth_type=A.BEARER_TOKEN, token=TOKEN)
    out = M.LinkedInquiryService(registry).query_connection(c, question, user_id="u1")
    assert (out.ok, out.error, out.answer) == (True, None, answer)
    t = out.trace
    assert (t.method, t.url, t.status_code, t.outcome, t.planner_source) == (
        method, cluster.url + path, 200, "success", "heuristic")
    assert t.request_headers == {"Authorization": "Bear..."}
    assert cluster.last()["headers"]["authorization"] == "Bearer " + TOKEN
    (h,) = history(tmp_path)
    assert (h["status"], h["final_answer"], h["method"], h["generated_query"], h["tool_name"]) == (
        "ok", answer, method, cluster.url + path, "rest_api_tool")
    assert audits(tmp_path)[-1]["action"] == "query" and audits(tmp_path)[-1]["status"] == "ok"
    assert TOKEN not in json.dumps(out.as_dict()) + json.dumps(history(tmp_path)) + json.dumps(audits(tmp_path))


@pytest.mark.parametrize("question, answer, esql", [
    ("List all my indices", "Found 2 indices. The first results are: logs-app, metrics-host.",
     "FROM * METADATA _index | STATS BY _index | RENAME _index AS name | SORT name | LIMIT 50"),
    ("top event categories by count", "Top event categories in the last 24 hours: auth (2).", None),
    ("services with errors", "Top services by error volume in the last 24 hours: api (1).", None),
    ("anything at all", "The ESQL query returned 1 row(s) with columns: 1.", "ROW 1 | LIMIT 1"),
])
def test_esql_end_to_end(tmp_path, registry, cluster, question, answer, esql):
    c = saved(registry, name="ESQL", system_type=S.ELASTIC_ESQL, base_url=cluster.url, default_index="logs-*",
              auth_type=A.API_KEY_QUERY, api_key=API_KEY)
    out = M.LinkedInquiryService(registry).query_connection(c, question)
    assert (out.ok, out.answer) == (True, answer)
    t = out.trace
    assert (t.method, t.url, t.status_code) == ("POST", cluster.url + "/_query", 200)
    assert t.query_params == {"api_key": "itm-..."} and t.request_body == {"query": t.esql}
    if esql:
        assert t.esql == esql
    (h,) = history(tmp_path)
    assert h["generated_query"] == t.esql and h["final_answer"] == answer
    assert API_KEY not in json.dumps(out.as_dict()) + json.dumps(history(tmp_path)) + json.dumps(audits(tmp_path))


def test_esql_discovery_goes_through_the_query(tmp_path, registry, cluster):
    c = saved(registry, name="ESQL", system_type=S.ELASTIC_ESQL, base_url=cluster.url)
    r = M.LinkedInquiryService(registry).discover_indices(c)
    assert (r.ok, r.error, r.indices) == (True, None, [{"index": "logs-app"}, {"index": "metrics-host"}])
    assert r.trace.question == "List all my indices" and r.trace.esql.startswith("FROM * METADATA _index")
    assert audits(tmp_path)[-1]["action"] == "query"
    assert "discover_indices" not in [a["action"] for a in audits(tmp_path)]
    cluster.script("POST", "/_query", 500, {"error": "boom"})
    r = M.LinkedInquiryService(registry).discover_indices(c)
    assert (r.ok, r.indices, r.error) == (False, [], "Remote request failed with status 500.")


@pytest.mark.parametrize("question, answer, path", [
    ("who am i?", "You are authenticated to GitLab as Ada Lovelace (@ada).", "/api/v4/user"),
    ("show my projects", "Found 12 GitLab projects. The first results are: " +
     ", ".join("grp/proj-%d" % i for i in range(1, 11)) + ".", "/api/v4/projects"),
    ("open merge requests", "Found 2 GitLab merge requests. The first results are: grp/proj-1!3 (opened), "
     "Docs (opened).", "/api/v4/merge_requests"),
])
def test_gitlab_end_to_end(tmp_path, registry, gitlab, question, answer, path):
    c = saved(registry, name="GL", system_type=S.GITLAB_API, base_url=gitlab.url, auth_type=A.API_KEY_HEADER,
              api_key=TOKEN, api_key_name="PRIVATE-TOKEN")
    out = M.LinkedInquiryService(registry).query_connection(c, question)
    assert (out.ok, out.answer) == (True, answer)
    assert gitlab.last()["path"] == path and gitlab.last()["headers"]["private-token"] == TOKEN
    assert out.trace.request_headers == {"PRIVATE-TOKEN": "glpa..."} and out.trace.tool_name == "gitlab_read_api"
    assert TOKEN not in json.dumps(out.as_dict()) + json.dumps(history(tmp_path)) + json.dumps(audits(tmp_path))


def test_gitlab_wrong_token_fails_cleanly(tmp_path, registry, gitlab):
    c = saved(registry, name="GL", system_type=S.GITLAB_API, base_url=gitlab.url, auth_type=A.BEARER_TOKEN,
              token="glpat-WRONG-abcdef")
    out = M.LinkedInquiryService(registry).query_connection(c, "who am i")
    assert (out.ok, out.answer) == (False, "Query failed: Remote request failed with status 401.")
    assert out.trace.status_code == 401 and out.trace.notes == ["Remote request failed with status 401."]
    (h,) = history(tmp_path)
    assert h["status"] == "failed" and h["raw_response_summary"] == {"error": "Remote request failed with status 401."}


def test_openapi_end_to_end(tmp_path, registry, items):
    c = saved(registry, base_url=items.url, openapi_spec_url=items.url + "/openapi.json",
              auth_type=A.API_KEY_QUERY, api_key=API_KEY)
    out = M.LinkedInquiryService(registry).query_connection(c, "List the items in the catalogue")
    assert out.ok and out.answer == "OpenAPI operation listItems completed successfully. " \
                                    "Top-level fields include: items, count."
    t = out.trace
    assert (t.planner_source, t.operation_name, t.method, t.url) == ("openapi", "listItems", "GET", items.url + "/items")
    assert items.last()["query"] == {"api_key": API_KEY}
    assert audits(tmp_path)[-1]["detail"] == {"intent": "Call the OpenAPI operation listItems.",
                                              "tool_name": "rest_api_tool"}


def write_refused(tmp_path, out, items, caplog):
    assert out.ok is False and out.answer.startswith("Query failed: ")
    assert "approval id" in out.answer and out.result is None
    assert not [r for r in items.requests if r["method"] != "GET"] and len(items.items) == 10
    (h,) = history(tmp_path)
    assert h["status"] == "failed" and h["final_answer"] == out.answer
    assert audits(tmp_path)[-1]["status"] == "failed"
    everything = (json.dumps(out.as_dict()) + json.dumps(history(tmp_path)) + json.dumps(audits(tmp_path)) +
                  caplog.text)
    assert API_KEY not in everything


def test_model_planned_delete_is_refused_at_the_boundary(tmp_path, registry, items, caplog):
    c = saved(registry, base_url=items.url, auth_type=A.API_KEY_QUERY, api_key=API_KEY)
    model = Model(json.dumps({"mode": "rest", "method": "DELETE", "path": "/items/3", "intent": "Delete item 3."}))
    with caplog.at_level("DEBUG"):
        out = M.LinkedInquiryService(registry, model).query_connection(c, "please get rid of item 3")
    assert out.trace.planner_source == "llm" and out.trace.method == "DELETE"
    assert out.answer == ("Query failed: write call to rest requires an approval id and an idempotency key; "
                          "the DELETE request was not sent")
    write_refused(tmp_path, out, items, caplog)
    assert API_KEY not in "".join(model.prompts)
    # With the boundary bound the broker itself refuses the WRITE call.
    s = Steps()
    tls = saved(registry, name="TLS", base_url=items.url.replace("http:", "https:"), auth_type=A.API_KEY_QUERY,
                api_key=API_KEY)
    out = M.LinkedInquiryService(registry, model, spanlo_broker=s.recording).query_connection(
        tls, "please get rid of item 3", process=ProcessContext(case_id="C-3", activity_id="ask"))
    assert out.answer == "Query failed: write call to rest requires an approval id"
    assert s.authorized[-1][0].classification == CallClassification.WRITE and s.steps == []


def test_openapi_planned_delete_is_refused(tmp_path, registry, items, caplog):
    c = saved(registry, base_url=items.url, openapi_spec_url=items.url + "/openapi.json",
              auth_type=A.API_KEY_QUERY, api_key=API_KEY)
    with caplog.at_level("DEBUG"):
        out = M.LinkedInquiryService(registry).query_connection(c, "delete item 4 from the catalogue")
    assert out.trace.operation_name == "deleteItem" and out.trace.method == "DELETE"
    write_refused(tmp_path, out, items, caplog)


def test_governed_read_reports_its_step(tmp_path, registry, items, monkeypatch):
    import core.integrations.spanlo_registry as R
    real = R.policy_for_host
    monkeypatch.setattr(R, "policy_for_host", lambda name, host: real(name, host).__replace__(tls_required=False))
    c = saved(registry, base_url=items.url, auth_type=A.API_KEY_QUERY, api_key=API_KEY)
    s = Steps()
    out = M.LinkedInquiryService(registry, spanlo_broker=s.recording).query_connection(
        c, "service status", process=ProcessContext(case_id="C-5", activity_id="status"))
    assert out.ok and out.answer.startswith("The API responded with: <html><body>ok ok")
    assert len(out.answer) == len("The API responded with: ") + 243
    _, request, kw = s.steps[0]
    assert kw == {"ok": True, "status_code": 200, "outcome": "success", "invoker": "rest:C-5"}
    assert request.url == items.url + "/"


def test_secrets_in_the_base_address_stay_out_of_every_record(tmp_path, registry, items, caplog):
    c = saved(registry, base_url=items.url.replace("http://", "http://bob:hunter2pass@") + "/?sig=qs-SECRET-77",
              auth_type=A.API_KEY_QUERY, api_key=API_KEY)
    with caplog.at_level("DEBUG"):
        out = M.LinkedInquiryService(registry).query_connection(c, "service status")
    everything = (json.dumps(out.as_dict()) + json.dumps(history(tmp_path)) + json.dumps(audits(tmp_path)) +
                  caplog.text)
    for secret in ("hunter2pass", "qs-SECRET-77", API_KEY):
        assert secret not in everything


# ---- hostile callers -------------------------------------------------------------------

def test_hostile_arguments_in_a_subprocess(tmp_path):
    import subprocess
    import sys
    import textwrap
    script = textwrap.dedent('''
        import types
        from core.integrations import linked_inquiry_service as M
        from core.integrations.zell_connection_models import SavedConnection, ConnectionSystemType as S, \\
            ConnectionAuthType as A

        class Conns:
            def build_request_kwargs(self, c):
                return {"headers": {"X-K": "v"}, "params": {}}

        def conn(**kw):
            base = dict(connection_id="c1", name="C", system_type=S.GENERIC_REST, auth_type=A.NONE,
                        default_headers={}, default_query_params={}, owner_user_id="u", org_id="o",
                        sharing_scope="private", environment=None, tags=[], created_at="x", updated_at="x")
            base.update(kw)
            return SavedConnection(**base)

        svc = M.LinkedInquiryService(Conns())
        plan = lambda **kw: M.QueryPlan(intent="i", planner_source="llm", mode="rest", tool_name="t", **kw)
        trace = lambda: M.ConnectedQueryTrace(connection_id="c1", connection_name="C", system_type="generic_rest",
                                              question="q", intent="i", planner_source="llm", tool_name="t")
        outcomes = []
        for c, p in [(conn(base_url="http://\\udc80host"), plan(method="GET", path="/x")),
                     (conn(base_url="http://127.0.0.1:1"), plan(method="DEL\\udc80", path="/x")),
                     (conn(base_url="http://127.0.0.1:1"), plan(method="GET", path="/\\udc80")),
                     (conn(base_url="http://127.0.0.1:1"), None)]:
            try:
                svc._execute_rest(c, p, trace())
                outcomes.append("ok")
            except Exception as e:
                assert "Unable to cast" not in str(e), e
                outcomes.append(type(e).__name__)
        print(outcomes)
        assert svc._connection_host(conn(base_url="http://\\udc80X:1/")) == "\\udc80x"
        assert M._mask_secret("\\udc80" * 6) == "\\udc80" * 4 + "..."
        assert svc._sanitize_headers({"Cookie": "\\udc80abcdef"}) == {"Cookie": "\\udc80abc..."}
        for bad in ([1], "x", 5):
            try:
                svc._sanitize_headers(bad)
            except (TypeError, AttributeError):
                pass
        print("done")
    ''')
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "done"
    assert "SpanloGovernanceViolation" in r.stdout and "AttributeError" in r.stdout


def test_sixteen_threads_share_one_service(registry, cluster):
    import concurrent.futures
    c = saved(registry, name="Cluster", system_type=S.ELASTIC_REST, base_url=cluster.url,
              auth_type=A.BEARER_TOKEN, token=TOKEN)
    svc = M.LinkedInquiryService(registry)
    questions = ["list indices", "cluster health", "top event categories by count"] * 6

    def ask(q):
        return svc.query_connection(c, q).answer

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        answers = list(pool.map(ask, questions))
    assert answers[:3] == ["Found 3 indices. The first results are: logs-app, metrics-host, .kibana.",
                           "Cluster fake is green with 1 node(s) and None active shards.",
                           "Top event categories in the last 24 hours: auth (2)."]
    assert answers == answers[:3] * 6
    assert len(registry.list_query_history(connection_id=c.connection_id, limit=100)) == 18
