"""The Salesforce connector against a loopback peer speaking its OAuth and REST wire format."""
import logging
from urllib.parse import parse_qsl

import pytest

from core.integrations.connectors import crm_connector as C
from core.integrations import spanlo as S
from core.observability.metrics import CallOutcome

CREDS = {"username": "cid", "password": "s3cret"}


@pytest.fixture(autouse=True)
def clean_cache():
    C._token_cache.clear()
    yield
    C._token_cache.clear()


def token_route(peer, *tokens, instance=None):
    peer.route("POST", "/services/oauth2/token",
               *[(200, {"access_token": t, "instance_url": (instance or peer.url) + "/"}) for t in tokens])


QUERY = "/services/data/v61.0/query"


def test_token_exchange_form_and_cache(peer, conn, gauges, caplog):
    token_route(peer, "t1")
    caplog.set_level(logging.INFO, logger=C.__name__)
    c = C.CrmConnector(conn(peer.url + "//"), lambda: CREDS)
    tok = c._token()
    assert tok.access_token == "t1" and tok.instance_url == peer.url and c._base_url == peer.url
    sent = peer.calls("POST", "/services/oauth2/token")[0]
    assert parse_qsl(sent["body"].decode()) == [("grant_type", "client_credentials"), ("client_id", "cid"),
                                                ("client_secret", "s3cret")]
    assert sent["headers"]["content-type"] == "application/x-www-form-urlencoded"
    assert "authorization" not in sent["headers"]
    assert C.CrmConnector(conn(peer.url), lambda: CREDS)._token() is tok  # shared across connectors
    assert len(peer.calls("POST", "/services/oauth2/token")) == 1
    seconds = [g["seconds"] for g in gauges.of("set_credential_expiry_seconds")]
    assert seconds[0] == 1200 and 1170 < seconds[1] <= 1200
    assert any(r.getMessage() == "Salesforce access token refreshed" and r.operation == "token_refresh"
               for r in caplog.records)
    assert "t1" not in caplog.text and "s3cret" not in caplog.text


def test_soft_ttl_and_force(peer, conn):
    token_route(peer, "t1", "t2", "t3")
    c = C.CrmConnector(conn(peer.url), lambda: CREDS)
    first = c._token()
    first.acquired_monotonic -= 1170.0  # half a minute of its soft lifetime left
    assert c._token() is first
    first.acquired_monotonic -= 30.0
    assert c._token().access_token == "t2"
    assert c._token(force_refresh=True).access_token == "t3"


def test_instance_url_defaults_to_base(peer, conn):
    peer.route("POST", "/services/oauth2/token", (200, {"access_token": "t"}))
    assert C.CrmConnector(conn(peer.url + "/"), lambda: CREDS)._token().instance_url == peer.url


@pytest.mark.parametrize("kw,params,want", [
    ({"api_version": "v58.0"}, {"sf_api_version": "v60.0"}, "v58.0"),
    ({"api_version": ""}, {"sf_api_version": " v60.0 "}, "v60.0"),
    ({}, {"sf_api_version": "   "}, "v61.0"),
    ({}, {}, "v61.0"),
    ({}, {"sf_api_version": 59}, "59"),
])
def test_api_version(conn, kw, params, want):
    assert C.CrmConnector(conn("https://x", params=params), lambda: CREDS, **kw)._api_version == want


def test_constructor_refuses_third_positional(conn):
    with pytest.raises(TypeError):
        C.CrmConnector(conn("https://x"), lambda: CREDS, "v1")


@pytest.mark.parametrize("status", [400, 401, 429, 500])
def test_token_failures(peer, conn, status):
    peer.route("POST", "/services/oauth2/token", (status, {"error": "invalid_client", "client_secret": "s3cret"}))
    old = C._CachedToken("old", peer.url, 0.0)
    C._token_cache["c1"] = old
    with pytest.raises(C.SalesforceAuthError) as err:
        C.CrmConnector(conn(peer.url), lambda: CREDS)._token(force_refresh=True)
    assert str(err.value).startswith(f"Salesforce token request failed with status {status}: ")
    assert C._token_cache["c1"] is old


@pytest.mark.parametrize("payload", [None, {}, {"password": "x"}, {"username": "", "password": "x"}])
def test_no_client_credentials(peer, conn, payload):
    with pytest.raises(C.SalesforceAuthError, match=r"^Salesforce connection has no stored client credentials\.$"):
        C.CrmConnector(conn(peer.url), lambda: payload)._token()
    assert peer.seen == []


def test_empty_access_token(peer, conn):
    peer.route("POST", "/services/oauth2/token", (200, {"access_token": ""}))
    with pytest.raises(C.SalesforceAuthError, match=r"^Salesforce token response contained no access token\.$"):
        C.CrmConnector(conn(peer.url), lambda: CREDS)._token()
    assert "c1" not in C._token_cache


def test_credentials_and_instance_url_need_tls(peer, conn):
    with pytest.raises(C.SalesforceAuthError, match="plain HTTP"):
        C.CrmConnector(conn("http://login.example.invalid"), lambda: CREDS)._token()
    token_route(peer, "t", instance="http://evil.example.invalid")
    with pytest.raises(C.SalesforceAuthError, match="instance URL that is not https"):
        C.CrmConnector(conn(peer.url), lambda: CREDS)._token()
    assert "c1" not in C._token_cache


@pytest.mark.parametrize("soql,want", [
    ("  select Id from Account ;  ", "select Id from Account LIMIT 200"),
    ("SELECT Id FROM Account LIMIT 5;", "SELECT Id FROM Account LIMIT 5"),
    ("select id from account limit 5", "select id from account limit 5"),
    ("select Id\n\tfrom  Account limit 999", "select Id from Account limit 999"),
    ("select Id from Account;;", "select Id from Account LIMIT 200"),
    ("select Id from Account; ;", "select Id from Account; LIMIT 200"),
    ("select Id from Account where Name = 'limit 5x'", "select Id from Account where Name = 'limit 5x' LIMIT 200"),
    # Unicode whitespace is stripped and collapsed as str.split() does.
    ("\u3000SELECT\u00a0Id\u2028from\x1cAccount\u3000;\u2003", "SELECT Id from Account LIMIT 200"),
    ("select Name from Caf\u00e9 limit\u00a0\u0663", "select Name from Caf\u00e9 limit \u0663"),
    ("Select \u00c9 from A ;;", "Select \u00c9 from A LIMIT 200"),
])
def test_guard_soql(soql, want):
    assert C.CrmConnector.guard_soql(soql) == want


@pytest.mark.parametrize("soql", [None, "", "  ", "delete from Account", "selectId from x", "update x", "SELECT",
                                  "\u017felect Id from A", "select\u200bId from A"])
def test_guard_soql_refuses(soql):
    with pytest.raises(ValueError, match=r"^Only read-only SOQL SELECT statements are allowed\.$"):
        C.CrmConnector.guard_soql(soql)


def test_list_versions_without_token(peer, conn):
    peer.route("GET", "/services/data", (200, [{"version": "61.0"}]))
    res = C.CrmConnector(conn(peer.url), lambda: CREDS).list_versions()
    assert res.ok and res.response.json() == [{"version": "61.0"}]
    assert [s["path"] for s in peer.seen] == ["/services/data"] and "authorization" not in peer.seen[0]["headers"]


def test_query_with_quota_and_reauth(peer, conn, gauges):
    token_route(peer, "t1", "t2")
    peer.route("GET", QUERY, (401, [{"errorCode": "INVALID_SESSION_ID"}]),
               (200, {"Sforce-Limit-Info": "api-usage=18/900"}, {"records": [{"Id": "1"}], "done": True}))
    out = C.CrmConnector(conn(peer.url), lambda: CREDS).soql_query("select Id from Account")
    assert out["payload"]["records"] == [{"Id": "1"}] and out["call"].ok
    q = peer.calls("GET", QUERY)
    assert [x["headers"]["authorization"] for x in q] == ["Bearer t1", "Bearer t2"]
    assert q[0]["query"] == {"q": "select Id from Account LIMIT 200"}
    assert gauges.of("set_external_quota") == [
        {"system": gauges.of("set_external_quota")[0]["system"], "quota": "daily_api", "used": 18, "limit": 900}]


def test_plain_401_no_reauth_and_error(peer, conn):
    token_route(peer, "t1")
    peer.route("GET", QUERY, (401, [{"errorCode": "OTHER"}]))
    with pytest.raises(ValueError, match=r"^Salesforce query failed with status 401\.$"):
        C.CrmConnector(conn(peer.url), lambda: CREDS).soql_query("select Id from A")
    assert len(peer.calls("GET", QUERY)) == 1


def test_request_limit_is_throttled(peer, conn, gauges):
    token_route(peer, "t1")
    peer.route("GET", QUERY, (403, {"Sforce-Limit-Info": "api-usage=900/900"}, [{"errorCode": "REQUEST_LIMIT_EXCEEDED"}]))
    broker, steps = governed_broker()
    c = C.CrmConnector(conn(peer.url, instance_url=None), lambda: CREDS, spanlo_broker=broker,
                       spanlo_policy=policy())
    with pytest.raises(ValueError, match=r"^Salesforce query failed with status 403\.$"):
        c.soql_query("select Id from A", process=S.ProcessContext("case-1", "act-1"))
    assert gauges.of("set_external_quota")[0]["used"] == 900
    assert steps and steps[-1]["outcome"] == "throttled"
    res = C.classify_salesforce_response
    class R:
        status_code, text = 403, "x REQUEST_LIMIT_EXCEEDED y"
    assert res(R) == CallOutcome.THROTTLED
    R.status_code = 401
    assert res(R) is None


def governed_broker():
    steps = []
    broker = S.SpanloBroker(transport=lambda *a, **k: None, step_sink=steps.append)
    return broker, steps


def policy(hosts=("127.0.0.1",)):
    return S.DestinationPolicy(name="salesforce", allowed_hosts=list(hosts), tls_required=False)


def test_step_names_url_called_and_invoker(peer, conn):
    token_route(peer, "t1")
    peer.route("GET", QUERY, (200, {"records": []}))
    broker, steps = governed_broker()

    class Recording:
        """Forwards to the real broker and keeps the step requests."""
        requests = []

        def authorize(self, *a, **k):
            return broker.authorize(*a, **k)

        def record_step(self, request, **k):
            self.requests.append((request, k))
            return broker.record_step(request, **k)
    c = C.CrmConnector(conn(peer.url, instance_url="https://stale.example"), lambda: CREDS,
                       spanlo_broker=Recording(), spanlo_policy=policy())
    c.soql_query("select Id from A", process=S.ProcessContext("case-1", "act-1"))
    assert len(steps) == 1 and steps[0]["attributes"]["invoker"] == "salesforce:c1"
    (request, kw), = Recording.requests
    assert request.url == peer.url + "/services/data" and request.method == "GET"
    assert kw == {"ok": True, "status_code": 200, "outcome": "success", "invoker": "salesforce:c1"}


def test_governed_instance_url_must_be_allowlisted(peer, conn):
    token_route(peer, "t1", instance="http://localhost:%d" % int(peer.url.rsplit(":", 1)[1]))
    c = C.CrmConnector(conn(peer.url), lambda: CREDS, spanlo_broker=governed_broker()[0], spanlo_policy=policy())
    with pytest.raises(S.SpanloGovernanceViolation, match="not on the allowlist"):
        c.soql_query("select Id from A")
    assert peer.calls("GET", QUERY) == []


def test_governed_version_list_refused(peer, conn):
    c = C.CrmConnector(conn(peer.url), lambda: CREDS, spanlo_broker=governed_broker()[0],
                       spanlo_policy=policy(hosts=("other",)))
    with pytest.raises(S.SpanloGovernanceViolation):
        c.list_versions()
    assert peer.seen == []


def test_quota_header_variants(conn, gauges):
    class Resp:
        def __init__(self, h):
            self.headers = h

    class Call:
        def __init__(self, h):
            self.response = Resp(h)
    c = C.CrmConnector(conn("https://x"), lambda: CREDS)
    for h in ({}, {"Sforce-Limit-Info": ""}, {"Sforce-Limit-Info": "per-app=1"}):
        c._record_quota(Call(h))
    assert gauges.of("set_external_quota") == []
    c._record_quota(Call({"Sforce-Limit-Info": "x-api-usage=5/10, api-usage=7/8"}))
    assert [(g["used"], g["limit"]) for g in gauges.of("set_external_quota")] == [(5, 10)]
