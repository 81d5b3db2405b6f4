"""The Unanet, Salesforce and Power BI executors of the connected-query
service, through their real connectors against the scripted loopback peer."""
import json
import logging
import socket

import pytest

from core.integrations import linked_inquiry_service as M
from core.integrations import link_registry_service as L
from core.integrations import spanlo_registry
from core.integrations.connectors import bi_report_connector as B
from core.integrations.connectors import crm_connector as C
from core.integrations.connectors import project_erp_connector as E
from core.integrations.spanlo import ProcessContext, SpanloBroker, SpanloGovernanceViolation
from core.integrations.zell_connection_models import ConnectionAuthType as A, ConnectionSystemType as S, SavedConnection
from tests.core.integrations.test_link_registry_service import make_config

ERP = {"username": "erp-user", "password": "erp-pw-7731"}
SF = {"username": "sf-client", "password": "sf-secret-4410"}
PBI = {"username": "pbi-client", "password": "pbi-secret-9902"}
TENANT = "72f988bf-86f1-41af-91ab-2d7cd011db47"
PBI_TOKEN = f"/{TENANT}/oauth2/v2.0/token"


@pytest.fixture(autouse=True)
def clean_token_caches():
    for mod in (E, C, B):
        mod._token_cache.clear()
    yield
    for mod in (E, C, B):
        mod._token_cache.clear()


@pytest.fixture
def registry(tmp_path):
    return L.LinkRegistryService(make_config(tmp_path))


class Counting:
    """The registry, counting the reads of stored secrets."""

    def __init__(self, registry):
        self.registry, self.reads = registry, 0

    def resolve_credentials(self, connection):
        self.reads += 1
        return self.registry.resolve_credentials(connection)


def saved(registry, kind, base, secret=None, connection_id=None, **kw):
    fields = dict(connection_id=connection_id or f"c-{kind.value}", name="Books", system_type=kind, base_url=base,
                  auth_type=A.BASIC if secret else A.NONE, default_headers={}, default_query_params={},
                  owner_user_id="u1", org_id="o1", sharing_scope="private", environment=None, tags=[],
                  created_at="2026-01-01T00:00:00+00:00", updated_at="2026-01-01T00:00:00+00:00")
    fields.update(kw)
    if secret:
        fields["credential_ref"] = registry._secrets.put_secret(fields["connection_id"], secret)
    return SavedConnection(**fields)


def trace(kind="unanet"):
    return M.ConnectedQueryTrace(connection_id="c1", connection_name="Books", system_type=kind, question="q",
                                 intent="i", planner_source="heuristic", tool_name="t")


def plan(mode, **kw):
    return M.QueryPlan(intent="i", planner_source="heuristic", mode=mode, tool_name="t", **kw)


def written(t):
    return {k: v for k, v in t.as_dict().items() if v not in (None, {}, [])}


class Boundary:
    """A real broker; its step reports are kept."""

    def __init__(self):
        self.steps = []
        self.broker = SpanloBroker(transport=None, step_sink=self.steps.append)


# ---- Unanet -----------------------------------------------------------------------------------------------------

def unanet(peer, registry, base_suffix="", secret=ERP, broker=None):
    svc = M.LinkedInquiryService(registry, spanlo_broker=broker)
    peer.route("POST", "/login", (200, {"token": "erp-bearer-token"}))
    return svc, saved(registry, S.UNANET, peer.url + base_suffix, secret)


def test_unanet_factory_reads_the_secret_only_when_the_connector_asks(http_peer, registry):
    counting = Counting(registry)
    svc = M.LinkedInquiryService(counting)
    c = saved(registry, S.UNANET, http_peer.url, ERP)
    connector = svc._project_erp_connector(c)
    assert isinstance(connector, E.ProjectErpConnector) and connector is not svc._project_erp_connector(c)
    assert connector._spanlo is None and connector._spanlo_policy is None and counting.reads == 0
    http_peer.route("POST", "/login", (200, {"token": "t"}))
    connector.login_probe()
    connector.login_probe()
    assert counting.reads == 2


def test_unanet_probe(peer, registry):
    svc, c = unanet(peer, registry, "///")
    t = trace()
    t.status_code = 299
    assert svc._execute_unanet_probe(c, t) == {"authenticated": True}
    assert written(t) == {**written(trace()), "method": "POST", "operation_name": "token_refresh",
                          "url": peer.url + "/login", "status_code": 299, "response_shape": "authentication",
                          "response_preview": {"authenticated": True}}
    assert [(s["method"], s["path"]) for s in peer.seen] == [("POST", "/login")]
    assert json.loads(peer.seen[0]["body"]) == ERP


@pytest.mark.parametrize("secret, reply, message", [
    (None, None, "Unanet connection has no stored credentials."),
    (ERP, (401, {"error": "invalid login", "session": "token=abc123secret"}),
     'Unanet login failed with status 401: {"error": "invalid login", "session": "[REDACTED]'),
    (ERP, (200, {"other": 1}), "Unanet login response contained no token."),
])
def test_unanet_probe_refused(http_peer, registry, secret, reply, message):
    svc, c = unanet(http_peer, registry, secret=secret)
    if reply:
        http_peer.route("POST", "/login", reply)
    t = trace()
    with pytest.raises(ValueError) as err:
        svc._execute_unanet_probe(c, t)
    assert type(err.value) is ValueError and str(err.value).startswith(message)
    assert "erp-pw-7731" not in str(err.value) and "abc123secret" not in str(err.value)
    assert isinstance(err.value.__cause__, E.UnanetAuthError) and str(err.value.__cause__) == str(err.value)
    assert (t.method, t.operation_name, t.url, t.response_shape) == ("POST", "token_refresh", http_peer.url + "/login",
                                                                     None)


def test_unanet_probe_with_empty_base_records_login_alone(registry):
    svc = M.LinkedInquiryService(registry)
    t = trace()
    with pytest.raises(ValueError):
        svc._execute_unanet_probe(saved(registry, S.UNANET, None), t)
    assert t.url == "/login"


def test_unanet_read_rows_trace_and_bearer(peer, registry):
    svc, c = unanet(peer, registry, "//")
    records = [{"id": i, "code": f"P-{i}"} for i in range(25)]
    peer.route("GET", "/projects", (200, {"x-request-id": "req-9"}, {"names": ["a"], "items": records}))
    t = trace()
    out = svc._execute_unanet_get(c, plan("unanet_get", path="  projects "), t)
    assert list(out) == ["rows", "row_count"] and out["rows"] == records and out["row_count"] == 25
    assert (t.method, t.operation_name, t.url, t.status_code, t.outcome, t.remote_request_id) == (
        "GET", "read", peer.url + "/projects", 200, "success", "req-9")
    assert (t.row_count, t.response_shape, t.response_preview) == (25, "rows", records[:10])
    assert isinstance(t.execution_ms, int) and t.phase_ms
    read = peer.calls("GET", "/projects")[0]
    assert read["headers"]["authorization"] == "Bearer erp-bearer-token"


@pytest.mark.parametrize("payload, rows", [
    ([{"a": 1}, 2, "x", None, {"b": 2}], [{"a": 1}, {"b": 2}]),
    ({"names": ["x"], "data": [{"id": 1}]}, [{"id": 1}]),
    ({"empty": [], "data": [{"id": 1}]}, []),
    ({"total": 3}, [{"total": 3}]),
    ({"mixed": [{"id": 1}, 2]}, [{"mixed": [{"id": 1}, 2]}]),
    ("text", []), (12, []), (None, []),
])
def test_unanet_read_shapes(http_peer, registry, payload, rows):
    svc, c = unanet(http_peer, registry)
    http_peer.route("GET", "/r", (200, payload))
    t = trace()
    assert svc._execute_unanet_get(c, plan("unanet_get", path="/r"), t) == {"rows": rows, "row_count": len(rows)}
    assert t.row_count == len(rows) and t.response_preview == rows


@pytest.mark.parametrize("path, message", [
    (None, "A Unanet resource path is required."),
    ("  ", "A Unanet resource path is required."),
    ("https://evil.example/x", "A Unanet resource path must be a path, not a URL"),
    ("//evil.example/x", "A Unanet resource path must be a path, not a URL"),
    ("/a/%2e%2e/b", "A Unanet resource path may not contain '..' segments."),
])
def test_unanet_read_path_refused_before_anything(http_peer, registry, path, message):
    svc, c = unanet(http_peer, registry)
    t = trace()
    with pytest.raises(ValueError, match="^" + message.replace(".", r"\.")):
        svc._execute_unanet_get(c, plan("unanet_get", path=path), t)
    assert t.as_dict() == trace().as_dict() and http_peer.seen == []


def test_unanet_read_failures(http_peer, registry):
    svc, c = unanet(http_peer, registry)
    http_peer.route("GET", "/missing", (404, {"error": "nope"}))
    t = trace()
    with pytest.raises(ValueError, match=r"^Unanet read failed with status 404\.$"):
        svc._execute_unanet_get(c, plan("unanet_get", path="/missing"), t)
    assert (t.status_code, t.outcome, t.row_count, t.response_shape) == (404, "error", None, None)
    http_peer.route("GET", "/html", (200, b"<html>not json</html>"))
    t = trace()
    with pytest.raises(ValueError):
        svc._execute_unanet_get(c, plan("unanet_get", path="/html"), t)
    assert t.status_code == 200 and t.response_shape is None
    # No token can be minted: the connector's own error, unconverted.
    svc, c = unanet(http_peer, registry, secret=None)
    t = trace()
    with pytest.raises(E.UnanetAuthError):
        svc._execute_unanet_get(c, plan("unanet_get", path="/missing"), t)
    assert (t.method, t.operation_name, t.status_code) == ("GET", "read", None)


def search_plan(body=None, notes=None, path="/projects/search"):
    return plan("unanet_search", path=path, json_body=body, notes=notes)


def test_unanet_search_counts_exact_codes(peer, registry):
    svc, c = unanet(peer, registry, "/")
    rows = [{"code": "ab-1 "}, {"code": "AB-10"}, {"code": "", "documentNumber": "ab-1"}]
    peer.route("POST", "/projects/search", (200, {"items": rows + ["junk"], "total": 3}))
    t = trace()
    out = svc._execute_unanet_search(c, search_plan({"projectCode": "AB-1"}, notes=["{not json"]), t)
    assert out == {"rows": rows, "row_count": 3, "exact_match_count": 2, "search_term": "ab-1"}
    assert list(out) == ["rows", "row_count", "exact_match_count", "search_term"]
    sent = peer.calls("POST", "/projects/search")[0]
    assert json.loads(sent["body"]) == {"projectCode": "AB-1"}
    assert sent["headers"]["authorization"] == "Bearer erp-bearer-token"
    assert (t.method, t.operation_name, t.url, t.status_code, t.row_count, t.response_shape, t.response_preview) == (
        "POST", "search", peer.url + "/projects/search", 200, 3, "rows", rows)


@pytest.mark.parametrize("body, notes, posted, term, exact", [
    (None, ['  {"documentNumber": "PO-1", "status": "open"}  '], {"documentNumber": "PO-1", "status": "open"},
     "po-1", 1),
    ({}, None, {}, None, 0),
    ({"projectCode": "", "documentNumber": "po-1"}, None, {"projectCode": "", "documentNumber": "po-1"}, "po-1", 1),
    ({"status": "open"}, None, {"status": "open"}, None, 0),
    ({"projectCode": 1001}, None, {"projectCode": 1001}, "1001", 1),
])
def test_unanet_search_filters(http_peer, registry, body, notes, posted, term, exact):
    svc, c = unanet(http_peer, registry)
    http_peer.route("POST", "/purchase-orders/search",
                    (200, [{"documentNumber": "PO-1"}, {"code": 1001}, {"code": "PO-12"}, 7]))
    out = svc._execute_unanet_search(c, search_plan(body, notes, path="purchase-orders/search"), trace())
    assert json.loads(http_peer.seen[-1]["body"]) == posted
    assert (out["row_count"], out["exact_match_count"], out["search_term"]) == (3, exact, term)


@pytest.mark.parametrize("path, body, notes, error, message", [
    ("/projects/search", None, None, ValueError,
     "The Unanet search filter is not valid JSON: Expecting value: line 1 column 1 (char 0)"),
    ("/projects/search", None, ["{'a': 1}"], ValueError,
     "The Unanet search filter is not valid JSON: Expecting property name enclosed in double quotes: "
     "line 1 column 2 (char 1)"),
    ("/projects/search", None, ["[1, 2]"], ValueError, "A Unanet search filter must be a JSON object."),
    ("/projects/search", [{"projectCode": "x"}], None, ValueError, "A Unanet search filter must be a JSON object."),
    ("/projects", {"projectCode": "x"}, None, ValueError, "'/projects' is not an allowlisted Unanet search endpoint."),
    ("", None, None, ValueError, "A Unanet resource path is required."),
])
def test_unanet_search_refusals_leave_the_trace(http_peer, registry, path, body, notes, error, message):
    svc, c = unanet(http_peer, registry)
    t = trace()
    with pytest.raises(error) as err:
        svc._execute_unanet_search(c, search_plan(body, notes, path=path), t)
    assert str(err.value).startswith(message)
    if "not valid JSON" in message:
        assert isinstance(err.value.__cause__, json.JSONDecodeError)
    assert t.as_dict() == trace().as_dict() and http_peer.seen == []


def test_unanet_search_failure_and_large_answers(http_peer, registry):
    svc, c = unanet(http_peer, registry)
    http_peer.route("POST", "/projects/search", (500, {"error": "down"}),
                    (200, [{"code": f"P{i}"} for i in range(12)]))
    t = trace()
    with pytest.raises(ValueError, match=r"^Unanet search failed with status 500\.$"):
        svc._execute_unanet_search(c, search_plan({"projectCode": "P1"}), t)
    assert t.status_code == 500 and t.row_count is None
    t = trace()
    out = svc._execute_unanet_search(c, search_plan({"projectCode": "P1"}), t)
    assert out["row_count"] == 12 and len(t.response_preview) == 10 and out["exact_match_count"] == 1


def test_unanet_governed(peer, registry):
    boundary = Boundary()
    svc, c = unanet(peer, registry, broker=boundary.broker)
    connector = svc._project_erp_connector(c)
    assert connector._spanlo is boundary.broker
    assert connector._spanlo_policy.name == "unanet" and connector._spanlo_policy.allowed_hosts == {"127.0.0.1"}
    peer.route("GET", "/projects", (200, [{"id": 1}]))
    t = trace()
    if peer.url.startswith("https"):
        assert svc._execute_unanet_probe(c, t) == {"authenticated": True}
        assert svc._execute_unanet_get(c, plan("unanet_get", path="/projects"), trace())["row_count"] == 1
    else:
        # The policy requires TLS: refused at the boundary, before any request.
        with pytest.raises(SpanloGovernanceViolation):
            svc._execute_unanet_probe(c, t)
        assert (t.method, t.operation_name, t.url) == ("POST", "token_refresh", peer.url + "/login")
        assert peer.seen == []


# ---- Salesforce -------------------------------------------------------------------------------------------------

def salesforce(peer, registry, secret=SF, broker=None, **kw):
    svc = M.LinkedInquiryService(registry, spanlo_broker=broker)
    peer.route("POST", "/services/oauth2/token", (200, {"access_token": "sf-bearer-token", "instance_url": peer.url}))
    return svc, saved(registry, S.SALESFORCE, peer.url, secret, **kw)


ACCOUNTS = {"totalSize": 2, "done": True, "records": [
    {"attributes": {"type": "Account", "url": "/x"}, "Id": "001", "Name": "Acme",
     "Owner": {"attributes": {"type": "User"}, "Name": "Ola"}},
    None,
    {"attributes": {"type": "Account"}, "Id": "002", "Name": "Globex"},
]}


def test_salesforce_soql(peer, registry):
    svc, c = salesforce(peer, registry, default_query_params={"sf_api_version": "v60.0"})
    connector = svc._crm_connector(c)
    assert isinstance(connector, C.CrmConnector) and connector._api_version == "v60.0"
    assert connector._spanlo is None and connector._spanlo_policy is None
    peer.route("GET", "/services/data/v60.0/query", (200, ACCOUNTS))
    t = trace("salesforce")
    out = svc._execute_salesforce_soql(c, plan("salesforce_soql", sql="  select Id,\n Name from Account ;; "), t)
    rows = [{"Id": "001", "Name": "Acme", "Owner": {"attributes": {"type": "User"}, "Name": "Ola"}},
            {"Id": "002", "Name": "Globex"}]
    assert out == {"rows": rows, "row_count": 2, "done": True} and list(out) == ["rows", "row_count", "done"]
    assert list(out["rows"][0]) == ["Id", "Name", "Owner"]
    q = peer.calls("GET", "/services/data/v60.0/query")[0]
    assert q["query"] == {"q": "select Id, Name from Account LIMIT 200"}
    assert q["headers"]["authorization"] == "Bearer sf-bearer-token"
    assert written(t) == {**written(trace("salesforce")), "method": "GET", "operation_name": "soql_query",
                          "sql": "select Id, Name from Account LIMIT 200", "status_code": 200, "outcome": "success",
                          "execution_ms": t.execution_ms, "phase_ms": t.phase_ms, "row_count": 2,
                          "response_shape": "rows", "response_preview": rows}


@pytest.mark.parametrize("answer, expected, preview", [
    ({"totalSize": 2500, "done": False, "records": [{"Id": i} for i in range(2000)]}, (2000, 2500, False), 10),
    ({}, (0, 0, True), 0),
    ({"records": None, "done": None}, (0, 0, False), 0),
    ({"records": [{"Id": i} for i in range(12)]}, (12, 12, True), 10),
])
def test_salesforce_soql_answers(http_peer, registry, answer, expected, preview):
    svc, c = salesforce(http_peer, registry)
    http_peer.route("GET", "/services/data/v61.0/query", (200, answer))
    t = trace("salesforce")
    out = svc._execute_salesforce_soql(c, plan("salesforce_soql", sql="SELECT Id FROM Account LIMIT 5000"), t)
    assert (len(out["rows"]), out["row_count"], out["done"]) == expected
    assert t.row_count == expected[0] and len(t.response_preview) == preview
    assert http_peer.calls("GET", "/services/data/v61.0/query")[0]["query"]["q"] == "SELECT Id FROM Account LIMIT 5000"


def test_salesforce_soql_refusals(http_peer, registry):
    svc, c = salesforce(http_peer, registry)
    for sql in (None, "", "  ;", "delete from Account"):
        t = trace("salesforce")
        with pytest.raises(ValueError, match=r"^Only read-only SOQL SELECT statements are allowed\.$"):
            svc._execute_salesforce_soql(c, plan("salesforce_soql", sql=sql), t)
        assert t.as_dict() == trace("salesforce").as_dict()
    assert http_peer.seen == []
    http_peer.route("GET", "/services/data/v61.0/query", (400, [{"errorCode": "MALFORMED_QUERY"}]))
    t = trace("salesforce")
    with pytest.raises(ValueError, match=r"^Salesforce query failed with status 400\.$"):
        svc._execute_salesforce_soql(c, plan("salesforce_soql", sql="select x from y"), t)
    assert (t.method, t.operation_name, t.sql, t.status_code, t.execution_ms) == (
        "GET", "soql_query", "select x from y LIMIT 200", None, None)
    svc, c = salesforce(http_peer, registry, secret=None, connection_id="c-nosecret")
    t = trace("salesforce")
    with pytest.raises(C.SalesforceAuthError):
        svc._execute_salesforce_soql(c, plan("salesforce_soql", sql="select x from y"), t)
    assert (t.sql, t.status_code) == ("select x from y LIMIT 200", None)


def test_salesforce_versions(http_peer, registry):
    svc, c = salesforce(http_peer, registry)
    versions = [{"version": f"{v}.0", "url": f"/services/data/v{v}.0"} for v in (58, 59, 60, 61)]
    http_peer.route("GET", "/services/data", (200, versions), (200, versions[:2]), (200, {"a": 1}), (503, {"x": 1}))
    t = trace("salesforce")
    assert svc._execute_salesforce_versions(c, plan("salesforce_versions"), t) == {"versions": versions}
    assert written(t) == {**written(trace("salesforce")), "method": "GET", "operation_name": "version_list",
                          "status_code": 200, "outcome": "success", "execution_ms": t.execution_ms,
                          "phase_ms": t.phase_ms, "response_shape": "versions", "response_preview": versions[1:]}
    t = trace("salesforce")
    assert svc._execute_salesforce_versions(c, plan("salesforce_versions"), t) == {"versions": versions[:2]}
    assert t.response_preview == versions[:2]
    t = trace("salesforce")
    assert svc._execute_salesforce_versions(c, None, t) == {"versions": []}
    assert t.response_preview == {"a": 1}
    t = trace("salesforce")
    with pytest.raises(ValueError, match=r"^Salesforce version probe failed with status 503\.$"):
        svc._execute_salesforce_versions(c, None, t)
    assert (t.status_code, t.response_shape) == (503, None)
    # Unauthenticated: no token was asked for.
    assert http_peer.calls("POST", "/services/oauth2/token") == []
    assert all("authorization" not in s["headers"] for s in http_peer.seen)


def test_salesforce_governed_process_steps(peer, registry):
    boundary = Boundary()
    svc, c = salesforce(peer, registry, broker=boundary.broker)
    policy = svc._crm_connector(c)._spanlo_policy
    assert policy.name == "salesforce" and policy.allowed_hosts == {"127.0.0.1"}
    peer.route("GET", "/services/data/v61.0/query", (200, ACCOUNTS))
    peer.route("GET", "/services/data", (200, [{"version": "61.0"}]))
    process = ProcessContext(case_id="C-17", activity_id="A-1")
    if peer.url.startswith("http://"):
        with pytest.raises(SpanloGovernanceViolation):
            svc._execute_salesforce_versions(c, None, trace("salesforce"))
        assert peer.calls("GET", "/services/data") == []
        return
    out = svc._execute_salesforce_soql(c, plan("salesforce_soql", sql="select Id from Account"), trace("salesforce"),
                                       process=process)
    assert out["row_count"] == 2
    assert [(s["case_id"], s["activity_id"], s["system_id"], s["outcome"]) for s in boundary.steps] == [
        ("C-17", "A-1", "salesforce", "success")]
    svc._execute_salesforce_versions(c, None, trace("salesforce"))
    assert len(boundary.steps) == 1  # the version probe reports no step


def test_salesforce_governed_without_a_host_is_refused(http_peer, registry):
    boundary = Boundary()
    svc = M.LinkedInquiryService(registry, spanlo_broker=boundary.broker)
    c = saved(registry, S.SALESFORCE, "login.example.com/no-scheme", SF)
    assert svc._crm_connector(c)._spanlo_policy.allowed_hosts == frozenset()
    t = trace("salesforce")
    with pytest.raises(SpanloGovernanceViolation):
        svc._execute_salesforce_versions(c, None, t)
    assert (t.method, t.operation_name, t.status_code) == ("GET", "version_list", None)


# ---- Power BI ---------------------------------------------------------------------------------------------------

def powerbi(peer, registry, secret=PBI, broker=None, tenant=TENANT, connection_id=None):
    svc = M.LinkedInquiryService(registry, spanlo_broker=broker)
    peer.route("POST", PBI_TOKEN, (200, {"access_token": "pbi-bearer-token", "expires_in": 3600}))
    params = {"login_base": peer.url}
    if tenant:
        params["tenant_id"] = tenant
    return svc, saved(registry, S.POWERBI, peer.url, secret, connection_id, default_query_params=params)


def test_powerbi_workspaces(peer, registry, monkeypatch):
    def no_registry(*a, **kw):
        raise AssertionError("the registry is consulted only with a broker")
    monkeypatch.setattr(spanlo_registry, "policy_for", no_registry)
    svc, c = powerbi(peer, registry)
    groups = [{"id": "g1", "name": "Sales"}, {"id": "g2"}, {"name": "", "id": ""}, {}, {"name": 12}]
    groups += [{"name": f"W{i}"} for i in range(7)]
    peer.route("GET", "/groups", (200, {"x-request-id": "pbi-1"}, {"value": groups}))
    t = trace("powerbi")
    out = svc._execute_powerbi_workspaces(c, plan("powerbi_workspaces"), t)
    names = ["Sales", "g2", "?", "?", "12"] + [f"W{i}" for i in range(7)]
    assert out == {"workspaces": names}
    assert written(t) == {**written(trace("powerbi")), "method": "GET", "operation_name": "workspace_list",
                          "status_code": 200, "outcome": "success", "execution_ms": t.execution_ms,
                          "phase_ms": t.phase_ms, "remote_request_id": "pbi-1", "response_shape": "workspaces",
                          "response_preview": names[:10]}
    assert peer.calls("GET", "/groups")[0]["headers"]["authorization"] == "Bearer pbi-bearer-token"


@pytest.mark.parametrize("body", [{}, None, {"other": 1}, {"value": None}, {"value": []}])
def test_powerbi_empty_answers(http_peer, registry, body):
    svc, c = powerbi(http_peer, registry)
    http_peer.route("GET", "/groups", (200, body))
    t = trace("powerbi")
    assert svc._execute_powerbi_workspaces(c, None, t) == {"workspaces": []}
    assert t.response_preview == []


def test_powerbi_failures(http_peer, registry):
    svc, c = powerbi(http_peer, registry)
    http_peer.route("GET", "/groups", (403, {"error": "forbidden"}), (200, [1, 2]), (200, {"value": ["a"]}))
    t = trace("powerbi")
    with pytest.raises(ValueError, match=r"^Power BI workspace probe failed with status 403\.$"):
        svc._execute_powerbi_workspaces(c, None, t)
    assert (t.status_code, t.response_shape) == (403, None)
    for _ in range(2):  # a body or an entry that is not a map fails the query
        with pytest.raises(AttributeError):
            svc._execute_powerbi_workspaces(c, None, trace("powerbi"))
    svc, c = powerbi(http_peer, registry, tenant=None, connection_id="c-no-tenant")
    t = trace("powerbi")
    with pytest.raises(B.PowerBiAuthError):
        svc._execute_powerbi_workspaces(c, None, t)
    assert written(t) == {**written(trace("powerbi")), "method": "GET", "operation_name": "workspace_list"}


def test_powerbi_governed_by_the_one_registry_policy(peer, registry, monkeypatch):
    boundary = Boundary()
    svc, c = powerbi(peer, registry, broker=boundary.broker)
    peer.route("GET", "/groups", (200, {"value": [{"name": "Ops"}]}))
    # The built-in policy allows the service's own hosts only: a loopback API is refused.
    t = trace("powerbi")
    with pytest.raises(SpanloGovernanceViolation):
        svc._execute_powerbi_workspaces(c, None, t)
    assert peer.calls("GET", "/groups") == [] and t.status_code is None
    asked = []
    real = spanlo_registry.policy_for

    def local(name, **kw):
        asked.append(name)
        policy = real(name, **kw)
        return spanlo_registry.policy_for_host(name, "127.0.0.1", overrides={name: policy})

    monkeypatch.setattr(spanlo_registry, "policy_for", local)
    if peer.url.startswith("https"):
        assert svc._execute_powerbi_workspaces(c, None, trace("powerbi")) == {"workspaces": ["Ops"]}
        assert asked == ["powerbi"] and boundary.steps == []


# ---- the whole road: query_connection, answer, trace, history, audit, logs ---------------------------------------

SECRETS = [v for creds in (ERP, SF, PBI) for v in creds.values()] + [
    "erp-bearer-token", "sf-bearer-token", "pbi-bearer-token"]


class Road:
    """One service over the real connection service; its history, audit and
    log lines are read back and scanned for credentials."""

    def __init__(self, tmp_path, caplog, broker=None):
        self.cfg = make_config(tmp_path)
        self.registry = L.LinkRegistryService(self.cfg)
        self.svc = M.LinkedInquiryService(self.registry, spanlo_broker=broker)
        self.caplog = caplog
        self.results = []
        caplog.set_level(logging.DEBUG)

    def ask(self, connection, question, **kw):
        out = self.svc.query_connection(connection, question, user_id="u7", **kw)
        self.results.append(out)
        return out

    def lines(self, path):
        return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []

    def history(self):
        return self.lines(self.cfg.connections_query_history_path)

    def audit(self):
        return self.lines(self.cfg.connections_audit_log_path)

    def assert_no_credentials(self):
        seen = [self.caplog.text]
        for path in (self.cfg.connections_query_history_path, self.cfg.connections_audit_log_path):
            seen.append(path.read_text() if path.exists() else "")
        for out in self.results:
            seen.append(json.dumps(out.as_dict(), default=str))
        text = "\n".join(seen)
        for secret in SECRETS:
            assert secret not in text
        assert "Bearer " not in text and "client_secret" not in text


@pytest.fixture
def road(tmp_path, caplog):
    return Road(tmp_path, caplog)


def test_road_unanet(http_peer, road):
    http_peer.route("POST", "/login", (200, {"token": "erp-bearer-token"}))
    http_peer.route("GET", "/projects", (200, {"items": [{"code": "A"}, {"code": "B"}, {"code": "C"}]}),
                    (200, {"items": []}))
    http_peer.route("POST", "/projects/search",
                    (200, {"items": [{"code": "ab-1 "}, {"code": "AB-10"}, {"documentNumber": "AB-1"}]}),
                    (200, {"items": []}))
    http_peer.route("POST", "/purchase-orders/search", (200, [{"documentNumber": "PO-1"}]))
    c = saved(road.registry, S.UNANET, http_peer.url + "/", ERP)

    probe = road.ask(c, "  are my credentials good?  ")
    assert (probe.ok, probe.answer, probe.result) == (True, "Unanet authenticated; no data was read.",
                                                     {"authenticated": True})
    t = probe.trace
    assert (t.question, t.planner_source, t.tool_name, t.method, t.operation_name, t.url, t.response_shape) == (
        "are my credentials good?", "heuristic", "unanet_probe", "POST", "token_refresh", http_peer.url + "/login",
        "authentication")
    assert t.status_code is None and t.notes == []

    read = road.ask(c, "/projects")
    assert read.answer == "Returned 3 Unanet record(s)."
    assert (read.trace.url, read.trace.status_code, read.trace.row_count) == (http_peer.url + "/projects", 200, 3)
    assert road.ask(c, "/projects").answer == "Unanet returned no records for that path."

    search = road.ask(c, "search projects AB-1")
    assert search.answer == ("Unanet returned 3 match(es); the filter is prefix-based, so results may include "
                             "longer codes. 2 row(s) match the term exactly.")
    assert search.result["search_term"] == "ab-1" and search.trace.method == "POST"
    assert road.ask(c, "search projects ZZ").answer == "Unanet returned no matches for that search."
    explicit = road.ask(c, '/purchase-orders/search {"documentNumber": "po-1"}')
    assert explicit.answer == ("Unanet returned 1 match(es); the filter is prefix-based, so results may include "
                               "longer codes. 1 row(s) match the term exactly.")
    assert json.loads(http_peer.calls("POST", "/purchase-orders/search")[0]["body"]) == {"documentNumber": "po-1"}

    history = road.history()
    assert [(h["status"], h["tool_name"], h["method"], h["generated_query"], h["final_answer"]) for h in history] == [
        ("ok", "unanet_probe", "POST", http_peer.url + "/login", probe.answer),
        ("ok", "unanet_get", "GET", http_peer.url + "/projects", read.answer),
        ("ok", "unanet_get", "GET", http_peer.url + "/projects", "Unanet returned no records for that path."),
        ("ok", "unanet_search", "POST", http_peer.url + "/projects/search", search.answer),
        ("ok", "unanet_search", "POST", http_peer.url + "/projects/search",
         "Unanet returned no matches for that search."),
        ("ok", "unanet_search", "POST", http_peer.url + "/purchase-orders/search", explicit.answer)]
    assert history[0]["raw_response_summary"] == {"authenticated": True}
    assert history[3]["raw_response_summary"] == search.trace.response_preview
    assert history[0]["user_id"] == "u7" and history[0]["org_id"] == "o1"
    audit = road.audit()
    assert [(a["action"], a["status"], a["connection_id"]) for a in audit] == [("query", "ok", "c-unanet")] * 6
    assert audit[0]["detail"] == {"intent": "Verify Unanet authentication without reading any data.",
                                  "tool_name": "unanet_probe"}
    assert audit[3]["detail"] == {"intent": "Search Unanet projects by projectCode.", "tool_name": "unanet_search"}
    # One login for the whole road: the token outlives each per-call connector.
    assert len(http_peer.calls("POST", "/login")) == 1
    road.assert_no_credentials()


@pytest.mark.parametrize("question, setup, error", [
    ("check", lambda p: p.route("POST", "/login", (401, {"error": "invalid login", "hint": "token=erp-bearer-token"})),
     "Unanet login failed with status 401: {\"error\": \"invalid login\", \"hint\": \"[REDACTED]"),
    ("/missing", lambda p: p.route("GET", "/missing", (404, {"error": "no such path"})),
     "Unanet read failed with status 404."),
    ("https://evil.example/x?api_key=k-123", None,
     "A Unanet resource path must be a path, not a URL: an absolute or scheme-relative target would move the "
     "request off the connection's base URL."),
    ("search invoices X1", None, "'invoices' is not a searchable Unanet subject."),
    ("/projects/search {not json}", None, "The Unanet search filter is not valid JSON: Expecting property name "
                                          "enclosed in double quotes: line 1 column 2 (char 1)"),
    ('/projects/search {"projectCode": "X"}', lambda p: p.route("POST", "/projects/search", (500, {"error": "down"})),
     "Unanet search failed with status 500."),
])
def test_road_unanet_failures(http_peer, road, question, setup, error):
    http_peer.route("POST", "/login", (200, {"token": "erp-bearer-token"}))
    if setup:
        setup(http_peer)
    c = saved(road.registry, S.UNANET, http_peer.url, ERP)
    out = road.ask(c, question)
    assert out.ok is False and out.result is None and out.error.startswith(error)
    assert out.answer == "Query failed: " + out.error and out.trace.notes[-1] == out.error
    assert "?" not in out.error and "k-123" not in out.error
    (h,) = road.history()
    assert (h["status"], h["final_answer"], h["raw_response_summary"]) == ("failed", out.answer, {"error": out.error})
    (a,) = road.audit()
    assert (a["status"], a["detail"]["error"]) == ("failed", out.error)
    failures = [r for r in road.caplog.records if r.getMessage() == "Connected query failed for connection=c-unanet"]
    assert len(failures) == 1 and failures[0].exc_info
    road.assert_no_credentials()


def test_road_salesforce(http_peer, road):
    http_peer.route("POST", "/services/oauth2/token",
                    (200, {"access_token": "sf-bearer-token", "instance_url": http_peer.url}))
    http_peer.route("GET", "/services/data/v61.0/query", (200, ACCOUNTS),
                    (200, {"totalSize": 2500, "done": False, "records": [{"Id": "1"}]}),
                    (400, [{"message": "unexpected token", "errorCode": "MALFORMED_QUERY"}]))
    http_peer.route("GET", "/services/data", (200, [{"version": "60.0"}, {"version": "61.0"}]))
    c = saved(road.registry, S.SALESFORCE, http_peer.url, SF)
    process = ProcessContext(case_id="C-17", activity_id="A-1")

    out = road.ask(c, "SELECT Id, Name FROM Account;", process=process)
    assert (out.ok, out.answer) == (True, "Returned 2 Salesforce records.")
    assert (out.trace.sql, out.trace.method, out.trace.operation_name, out.trace.status_code) == (
        "SELECT Id, Name FROM Account LIMIT 200", "GET", "soql_query", 200)
    more = road.ask(c, "select Id from Account")
    assert more.answer == "Returned 2500 Salesforce records (more available)."
    bad = road.ask(c, "select broken from")
    assert (bad.ok, bad.error) == (False, "Salesforce query failed with status 400.")

    history = road.history()
    assert [(h["status"], h["tool_name"], h["method"], h["generated_query"]) for h in history] == [
        ("ok", "salesforce_soql", "GET", "SELECT Id, Name FROM Account LIMIT 200"),
        ("ok", "salesforce_soql", "GET", "select Id from Account LIMIT 200"),
        ("failed", "salesforce_soql", "GET", "select broken from LIMIT 200")]
    assert history[0]["raw_response_summary"] == out.trace.response_preview
    assert [a["status"] for a in road.audit()] == ["ok", "ok", "failed"]
    assert road.audit()[0]["detail"] == {"intent": "Run the provided SOQL query.", "tool_name": "salesforce_soql"}
    road.assert_no_credentials()


def test_road_salesforce_versions(http_peer, road):
    http_peer.route("GET", "/services/data", (200, [{"version": "60.0"}, {"version": "61.0"}]), (503, {"x": 1}))
    c = saved(road.registry, S.SALESFORCE, http_peer.url, SF)
    versions = road.ask(c, "is Salesforce up?", process=ProcessContext(case_id="C-1", activity_id="A-1"))
    assert versions.answer == "Salesforce is reachable: 2 API versions available (latest 61.0)."
    assert (versions.trace.operation_name, versions.trace.response_preview) == (
        "version_list", [{"version": "60.0"}, {"version": "61.0"}])
    down = road.ask(c, "and now?")
    assert down.answer == "Query failed: Salesforce version probe failed with status 503."
    assert [(h["status"], h["tool_name"], h["method"], h["generated_query"]) for h in road.history()] == [
        ("ok", "salesforce_versions", "GET", None), ("failed", "salesforce_versions", "GET", None)]
    assert [a["detail"] for a in road.audit()] == [
        {"intent": "Check Salesforce reachability and API versions.", "tool_name": "salesforce_versions"},
        {"intent": "Check Salesforce reachability and API versions.",
         "error": "Salesforce version probe failed with status 503."}]
    road.assert_no_credentials()


def test_road_salesforce_transport_failure_shows_no_query_string(http_peer, road):
    with socket.socket() as s:  # bound, not listening: refused, and the port stays ours
        s.bind(("127.0.0.1", 0))
        dead = f"http://127.0.0.1:{s.getsockname()[1]}"
        http_peer.route("POST", "/services/oauth2/token", (200, {"access_token": "sf-bearer-token", "instance_url": dead}))
        c = saved(road.registry, S.SALESFORCE, http_peer.url, SF)
        out = road.ask(c, "SELECT Id FROM Contact WHERE Email = 'ola@example.com'")
    assert out.ok is False and out.answer.startswith("Query failed: ")
    for text in (out.answer, out.error, road.history()[0]["final_answer"], road.audit()[0]["detail"]["error"]):
        assert "?q=" not in text and "ola@example.com" not in text
    road.assert_no_credentials()


def test_road_powerbi(http_peer, road):
    http_peer.route("POST", PBI_TOKEN, (200, {"access_token": "pbi-bearer-token", "expires_in": 3600}))
    http_peer.route("GET", "/groups", (200, {"value": [{"name": f"W{i}"} for i in range(7)]}), (200, {"value": []}),
                    (403, {"error": {"code": "Unauthorized", "message": "no access"}}))
    c = saved(road.registry, S.POWERBI, http_peer.url, PBI,
              default_query_params={"tenant_id": TENANT, "login_base": http_peer.url})
    out = road.ask(c, "which workspaces can you see?")
    assert out.answer == "Power BI is reachable: 7 workspace(s) visible (W0, W1, W2, W3, W4)."
    assert (out.trace.method, out.trace.operation_name, out.trace.response_shape) == (
        "GET", "workspace_list", "workspaces")
    assert road.ask(c, "again").answer == "Power BI is reachable but no workspaces are visible to this principal."
    bad = road.ask(c, "and again")
    assert bad.answer == "Query failed: Power BI workspace probe failed with status 403."
    assert bad.trace.status_code == 403
    history = road.history()
    assert [(h["status"], h["method"], h["generated_query"]) for h in history] == [
        ("ok", "GET", None), ("ok", "GET", None), ("failed", "GET", None)]
    assert history[0]["raw_response_summary"] == [f"W{i}" for i in range(7)]
    assert [a["detail"] for a in road.audit()] == [
        {"intent": "List reachable Power BI workspaces.", "tool_name": "powerbi_workspaces"}] * 2 + [
        {"intent": "List reachable Power BI workspaces.",
         "error": "Power BI workspace probe failed with status 403."}]
    road.assert_no_credentials()


# ---- hostile and concurrent callers -----------------------------------------------------------------------------

def test_lone_surrogates_behave_as_python(http_peer, registry):
    svc, c = unanet(http_peer, registry)
    with pytest.raises(ValueError, match="^The Unanet search filter is not valid JSON: Expecting value") as err:
        svc._execute_unanet_search(c, search_plan(None, ["\ud800"]), trace())
    assert err.value.__cause__.doc == "\ud800"
    http_peer.route("POST", "/projects/search", (200, b'[{"code": "\\ud800"}, {"code": "\\ud800x"}]'))
    out = svc._execute_unanet_search(c, search_plan({"projectCode": " \ud800 "}), trace())
    assert (out["search_term"], out["exact_match_count"], out["rows"][0]["code"]) == ("\ud800", 1, "\ud800")
    t = trace()
    with pytest.raises(Exception):  # the address cannot be reached, but nothing fails on the text itself
        svc._execute_unanet_get(saved(registry, S.UNANET, "https://h\udcff.example/", ERP),
                                plan("unanet_get", path="/x\udcff"), t)
    assert t.url == "https://h\udcff.example/x\udcff"


def test_sixteen_threads_share_one_service(http_peer, registry):
    import threading
    svc = M.LinkedInquiryService(registry)
    http_peer.route("POST", "/login", (200, {"token": "erp-bearer-token"}))
    http_peer.route("POST", "/services/oauth2/token",
                    (200, {"access_token": "sf-bearer-token", "instance_url": http_peer.url}))
    http_peer.route("POST", "/projects/search", lambda seen: (200, [json.loads(seen["body"])]))
    http_peer.route("GET", "/services/data/v61.0/query",
                    lambda seen: (200, {"records": [{"attributes": {}, "q": seen["query"]["q"]}], "totalSize": 1}))
    erp, crm = saved(registry, S.UNANET, http_peer.url, ERP), saved(registry, S.SALESFORCE, http_peer.url, SF)
    errors, results = [], {}

    def work(i):
        try:
            found = svc._execute_unanet_search(erp, search_plan({"projectCode": f"P-{i}"}), trace())
            rows = svc._execute_salesforce_soql(crm, plan("salesforce_soql", sql=f"select Id from T{i}"), trace())
            results[i] = (found["rows"], found["exact_match_count"], rows["rows"])
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(16)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    assert results == {i: ([{"projectCode": f"P-{i}"}], 1, [{"q": f"select Id from T{i} LIMIT 200"}])
                       for i in range(16)}
