"""The Power BI connector against a loopback peer speaking Entra ID's token endpoint and the REST API."""
import datetime
import json
import logging
from urllib.parse import parse_qsl

import pytest

from core.integrations.connectors import bi_report_connector as B
from core.integrations import spanlo as S

CREDS = {"username": "app", "password": "s3cret"}
TENANT = "72f988bf-86f1-41af-91ab-2d7cd011db47"
TOKEN_PATH = f"/{TENANT}/oauth2/v2.0/token"


@pytest.fixture(autouse=True)
def clean_cache():
    B._token_cache.clear()
    yield
    B._token_cache.clear()


def make(peer, conn, tenant=TENANT, creds=CREDS, **kw):
    params = {"tenant_id": tenant, "login_base": peer.url + "/"}
    return B.BiReportConnector(conn(peer.url + "///", params=params), lambda: creds, **kw)


def tokens(peer, *specs, path=TOKEN_PATH):
    peer.route("POST", path, *[(200, {"access_token": t, **extra}) for t, extra in specs])


def test_token_exchange(peer, conn, gauges, caplog):
    tokens(peer, ("t1", {"expires_in": 3600}))
    caplog.set_level(logging.INFO, logger=B.__name__)
    c = make(peer, conn, tenant=f"  {TENANT} ")
    tok = c._token()
    assert c._api_base == peer.url and c._login_base == peer.url
    sent = peer.calls("POST", TOKEN_PATH)[0]
    assert parse_qsl(sent["body"].decode()) == [("grant_type", "client_credentials"), ("client_id", "app"),
                                                ("client_secret", "s3cret"), ("scope", B.POWERBI_SCOPE)]
    assert 3470 < tok.remaining_seconds() <= 3480
    assert make(peer, conn)._token() is tok and len(peer.calls("POST", TOKEN_PATH)) == 1
    assert len(gauges.of("set_credential_expiry_seconds")) == 2
    assert "Power BI access token refreshed" in caplog.text and "s3cret" not in caplog.text


@pytest.mark.parametrize("expires,life", [(None, 3480), (0, 3480), ("3599", 3479), (100, 60), (-5, 60), (181, 61)])
def test_lifetime_rule(peer, conn, expires, life):
    extra = {} if expires is None else {"expires_in": expires}
    tokens(peer, ("t", extra))
    left = make(peer, conn)._token().remaining_seconds()
    assert life - 10 < left <= life


def test_remaining_boundary_and_force(peer, conn):
    tokens(peer, ("t1", {}), ("t2", {}), ("t3", {}))
    c = make(peer, conn)
    first = c._token()
    first.expires_monotonic -= first.remaining_seconds() - 30  # half a minute left
    assert c._token() is first
    first.expires_monotonic -= 30
    assert c._token().access_token == "t2"
    assert c._token(force_refresh=True).access_token == "t3"


@pytest.mark.parametrize("tenant", [None, "", "   "])
def test_missing_tenant(peer, conn, tenant):
    called = []
    c = B.BiReportConnector(conn(peer.url, params=None if tenant is None else {"tenant_id": tenant}),
                            lambda: called.append(1) or CREDS)
    with pytest.raises(B.PowerBiAuthError, match=r"^Power BI connection has no tenant_id \(set default_query_params\.tenant_id\)\.$"):
        c._token()
    assert called == [] and peer.seen == []


@pytest.mark.parametrize("tenant,ok", [("contoso.onmicrosoft.com", True), ("tenant-1", True), (12345, True),
                                       ("a/../b", False), ("x?y", False), ("evil.com/x", False), ("a b", False),
                                       ("é.com", False)])
def test_tenant_validation(peer, conn, tenant, ok):
    peer.route("POST", f"/{tenant}/oauth2/v2.0/token", (200, {"access_token": "t"}))
    c = make(peer, conn, tenant=tenant)
    if ok:
        assert c._token().access_token == "t"
    else:
        with pytest.raises(B.PowerBiAuthError, match="GUID or a domain name"):
            c._token()
        assert peer.seen == []


def test_login_base_must_be_https(conn):
    c = B.BiReportConnector(conn("https://api", params={"tenant_id": TENANT, "login_base": "http://login.example.invalid"}),
                            lambda: CREDS)
    with pytest.raises(B.PowerBiAuthError, match="must be an https URL"):
        c._token()


def test_defaults(conn):
    c = B.BiReportConnector(conn("///", params={"tenant_id": TENANT, "login_base": ""}), lambda: CREDS)
    assert c._api_base == B.DEFAULT_API_BASE and c._login_base == B.DEFAULT_LOGIN_BASE
    assert B.DEFAULT_API_BASE.startswith("https://") and B.POWERBI_SCOPE.endswith("/.default")


@pytest.mark.parametrize("payload", [None, {}, {"username": "app", "password": ""}])
def test_no_credentials(peer, conn, payload):
    with pytest.raises(B.PowerBiAuthError, match=r"^Power BI connection has no stored client credentials\.$"):
        make(peer, conn, creds=payload)._token()
    assert peer.seen == []


@pytest.mark.parametrize("status", [401, 429])
def test_token_refused(peer, conn, status):
    peer.route("POST", TOKEN_PATH, (status, {"error": "invalid_client"}))
    with pytest.raises(B.PowerBiAuthError, match=rf"^Power BI token request failed with status {status}: "):
        make(peer, conn)._token()
    assert not B._token_cache


def test_empty_access_token(peer, conn, gauges):
    peer.route("POST", TOKEN_PATH, (200, {"access_token": ""}))
    with pytest.raises(B.PowerBiAuthError, match=r"^AAD token response contained no access token\.$"):
        make(peer, conn)._token()
    assert gauges.of("set_credential_expiry_seconds") == []


def test_request_options_cannot_name_headers(peer, conn):
    with pytest.raises(TypeError):
        make(peer, conn)._request_once("x", "GET", "/groups", headers={"Authorization": "x"})
    assert peer.seen == []


def test_workspaces_401_then_200(peer, conn):
    tokens(peer, ("t1", {}), ("t2", {}))
    peer.route("GET", "/groups", (401, {}), (200, {"value": [{"id": "w"}]}))
    broker = Recorder()
    res = make(peer, conn, spanlo_broker=broker, spanlo_policy=Policy())
    out = res.list_workspaces()
    assert out.ok and out.response.json()["value"] == [{"id": "w"}]
    assert [g["headers"]["authorization"] for g in peer.calls("GET", "/groups")] == ["Bearer t1", "Bearer t2"]
    assert [r.url for r in broker.requests] == [peer.url + "/groups"]


def test_workspaces_twice_401_and_403(peer, conn):
    tokens(peer, ("t1", {}), ("t2", {}))
    peer.route("GET", "/groups", (401, {}))
    assert not make(peer, conn).list_workspaces().ok and len(peer.calls("GET", "/groups")) == 2
    peer.route("GET", "/groups", (403, {}))
    make(peer, conn).list_workspaces()
    assert len(peer.calls("GET", "/groups")) == 3 and len(peer.calls("POST", TOKEN_PATH)) == 2


def test_workspaces_refused_sends_nothing(peer, conn):
    with pytest.raises(S.SpanloGovernanceViolation):
        make(peer, conn, spanlo_broker=Recorder(refuse=True), spanlo_policy=Policy()).list_workspaces()
    assert peer.seen == []


class Recorder:
    def __init__(self, refuse=False):
        self.requests, self.refuse = [], refuse

    def authorize(self, request, policy):
        self.requests.append(request)
        if self.refuse:
            raise S.SpanloGovernanceViolation("no")


class Policy:
    name = "powerbi"


REFRESHES = "/groups/g%2F1/datasets/d%20%C3%A9/refreshes"


@pytest.mark.parametrize("replies,want", [([(202, {})], True), ([(200, {})], False), ([(401, {}), (202, {})], True),
                                          ([(401, {})], False)])
def test_trigger(peer, conn, replies, want):
    tokens(peer, ("t1", {}), ("t2", {}))
    peer.route("POST", REFRESHES, *replies)
    assert make(peer, conn).trigger_dataset_refresh("g/1", "d é") is want
    posts = [s for s in peer.seen if s["method"] == "POST" and "refreshes" in s["path"]]
    assert all(p["raw_path"] == REFRESHES for p in posts)
    assert all(json.loads(p["body"]) == {"notifyOption": "NoNotification"} for p in posts)
    assert len(posts) == (2 if replies[0][0] == 401 else 1)


def test_history_records_gauges(peer, conn, gauges):
    tokens(peer, ("t1", {}))
    entries = [
        {"status": "Completed", "startTime": "2024-01-01T00:00:00Z", "endTime": "2024-01-01T00:01:30.5Z"},
        {"status": None, "startTime": "2024-01-01T00:00:00Z"},
        {"status": "Failed", "startTime": "2024-01-01T00:05:00Z", "endTime": "2024-01-01T00:00:00Z"},
        {"status": "Completed", "startTime": "2024-01-01T00:00:00+00:00", "endTime": "2024-01-01T00:01:00"},
        {"status": "Weird label", "startTime": "garbage", "endTime": "2024-01-01"},
    ]
    peer.route("GET", "/groups/g/datasets/d/refreshes", (200, {"value": entries}))
    assert make(peer, conn).refresh_history("g", "d", top=0) == entries
    assert peer.calls("GET", "/groups/g/datasets/d/refreshes")[0]["query"] == {"$top": "1"}
    got = [(g["outcome"], g["duration_seconds"]) for g in gauges.of("record_powerbi_refresh")]
    assert got[:4] == [("completed", 90.5), ("in_progress", None), ("failed", 0.0), ("completed", None)]
    assert got[4][1] is None and got[-1][0] in ("weird label", "unknown")


def test_history_failures(peer, conn):
    tokens(peer, ("t1", {}), ("t2", {}))
    peer.route("GET", "/groups/g/datasets/d/refreshes", (404, {}))
    with pytest.raises(ValueError, match=r"^Power BI refresh history failed with status 404\.$"):
        make(peer, conn).refresh_history("g", "d")
    assert peer.calls("GET", "/groups/g/datasets/d/refreshes")[0]["query"] == {"$top": "5"}
    peer.route("GET", "/groups/g/datasets/d/refreshes", (401, {}))
    with pytest.raises(ValueError, match=r"status 401\.$"):
        make(peer, conn).refresh_history("g", "d")
    peer.route("GET", "/groups/g/datasets/d/refreshes", (200, {}))
    assert make(peer, conn).refresh_history("g", "d", top=50) == []


def test_parse_time():
    p = B._parse_pbi_time
    assert p("2024-01-01T00:00:00Z") == datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    assert p("2024-01-02") == datetime.datetime(2024, 1, 2)
    assert p(None) is None and p("") is None and p("nope") is None and p(0) is None


def test_gauge_label_refused_falls_back(monkeypatch):
    from core.observability import metrics
    calls = []

    def picky(*, outcome, duration_seconds):
        calls.append(outcome)
        if outcome not in ("unknown",):
            raise ValueError("label")
    monkeypatch.setattr(metrics, "record_powerbi_refresh", picky)
    B.BiReportConnector._record_refresh_entry({"status": "Odd"})
    assert calls == ["odd", "unknown"]
