"""The Unanet connector against a loopback peer that speaks its login and REST calls."""
import json
import logging
import threading

import pytest

from core.integrations.connectors import project_erp_connector as E
from core.integrations import spanlo as S
from core.observability.metrics import CallOutcome

from connector_peer import exp_in, jwt

CREDS = {"username": "erp", "password": "pw"}


@pytest.fixture(autouse=True)
def clean_cache():
    E._token_cache.clear()
    yield
    E._token_cache.clear()


def login_route(peer, *tokens):
    peer.route("POST", "/login", *[(200, {"token": t}) for t in tokens])


def test_login_caches_token_and_reports_expiry(peer, conn, gauges, caplog):
    login_route(peer, exp_in(3600))
    c = E.ProjectErpConnector(conn(peer.url + "//"), lambda: CREDS)
    assert c._base_url == peer.url
    caplog.set_level(logging.INFO, logger=E.__name__)
    first = c._token()
    again = c._token()
    assert again is first and len(peer.calls("POST", "/login")) == 1
    sent = peer.calls("POST", "/login")[0]
    assert json.loads(sent["body"]) == CREDS and list(json.loads(sent["body"])) == ["username", "password"]
    assert "authorization" not in sent["headers"]
    expiry = gauges.of("set_credential_expiry_seconds")
    assert 3500 < expiry[0]["seconds"] <= 3600 and expiry[0]["system"].name == "UNANET" and len(expiry) == 2
    rec = [r for r in caplog.records if r.getMessage() == "Unanet access token refreshed"]
    assert rec and rec[0].system == "unanet" and rec[0].operation == "token_refresh"
    c.login_probe()
    assert len(peer.calls("POST", "/login")) == 2


@pytest.mark.parametrize("token,fallback", [
    (exp_in(3600), False),
    (jwt({"exp": 1e30 * 0 + 4102444800}, parts=2), False),  # two parts are enough
    (jwt({"sub": "x"}), True),                # no exp
    (jwt(b"[1, 2]"), True),                   # JSON, not an object
    (jwt(b'"text"'), True),
    (jwt(b'{"exp": 1' + b"0" * 400 + b"}"), True),  # beyond a double
    (jwt(b'{"exp": "soon"}'), True),
    (jwt(b'{"exp": {}}'), True),
    (jwt(b"\xff\xfe"), True),                 # not UTF-8
    ("a.b$c", True),                          # remainder one after skipping
    ("no-dots", True),
], ids=["expires-in-an-hour", "two-parts", "no-exp", "json-list", "json-text", "exp-beyond-double", "exp-text",
        "exp-object", "not-utf8", "bad-remainder", "no-dots"])
def test_expiry_rules(peer, conn, gauges, token, fallback):
    login_route(peer, token)
    rec = E.ProjectErpConnector(conn(peer.url), lambda: CREDS)._acquire_token()
    assert rec.token == token
    left = rec.seconds_remaining()
    if fallback:
        assert E._jwt_lifetime_seconds(token) is None and 290 < left <= 300
        assert gauges.of("set_credential_expiry_seconds")[-1]["seconds"] == 300
    else:
        assert left > 300


def test_margin_and_past_expiry(peer, conn, gauges):
    login_route(peer, exp_in(-50), exp_in(3600))
    c = E.ProjectErpConnector(conn(peer.url), lambda: CREDS)
    stale = c._token()
    assert stale.seconds_remaining() < 0 and gauges.of("set_credential_expiry_seconds")[0]["seconds"] == 0.0
    fresh = c._token()  # stale entry: logs in again
    assert fresh.token != stale.token and len(peer.calls("POST", "/login")) == 2
    rec = E._CachedToken("t", 0.0)
    rec.expires_monotonic = fresh.expires_monotonic - fresh.seconds_remaining() + 60
    assert not rec.is_usable()  # exactly the margin left is not usable
    rec.expires_monotonic += 30
    assert rec.is_usable()


@pytest.mark.parametrize("payload", [None, {}, {"username": "erp"}, {"username": "", "password": "pw"},
                                     {"username": 0, "password": "pw"}])
def test_missing_credentials(peer, conn, payload):
    c = E.ProjectErpConnector(conn(peer.url), lambda: payload)
    with pytest.raises(E.UnanetAuthError, match=r"^Unanet connection has no stored credentials\.$"):
        c.login_probe()
    assert peer.seen == [] and not E._token_cache


@pytest.mark.parametrize("status", [400, 401, 429, 500, 503])
def test_failed_login_is_auth_failure_and_keeps_old_entry(peer, conn, status):
    peer.route("POST", "/login", (status, {"error": "bad password pw", "password": "pw"}))
    c = E.ProjectErpConnector(conn(peer.url), lambda: CREDS)
    old = E._CachedToken("old", 1.0)
    E._token_cache["c1"] = old
    with pytest.raises(E.UnanetAuthError) as err:
        c.login_probe()
    assert str(err.value).startswith(f"Unanet login failed with status {status}: ")
    assert E._token_cache["c1"] is old


@pytest.mark.parametrize("body", [{}, {"token": ""}, {"token": None}, {"other": 1}, b"null"])
def test_login_without_token(peer, conn, body):
    peer.route("POST", "/login", (200, body))
    with pytest.raises(E.UnanetAuthError, match=r"^Unanet login response contained no token\.$"):
        E.ProjectErpConnector(conn(peer.url), lambda: CREDS).login_probe()


def test_integer_token_becomes_text(peer, conn):
    peer.route("POST", "/login", (200, {"token": 12345}))
    assert E.ProjectErpConnector(conn(peer.url), lambda: CREDS)._token().token == "12345"


def test_resolver_error_passes_through(conn):
    def boom():
        raise ValueError("Unsupported credential_ref backend: x")
    with pytest.raises(ValueError, match="Unsupported credential_ref"):
        E.ProjectErpConnector(conn("http://127.0.0.1:9"), boom).login_probe()


def test_credentials_refused_in_clear_to_remote_host(conn):
    c = E.ProjectErpConnector(conn("http://erp.example.invalid"), lambda: CREDS)
    with pytest.raises(E.UnanetAuthError, match="plain HTTP"):
        c.login_probe()


GUARD_OK = [
    ("  projects/123 ", "/projects/123"), ("/projects/123", "/projects/123"), ("/a//b", "/a//b"),
    ("/a/./b", "/a/./b"), ("/a/.../b", "/a/.../b"), ("/a/..b", "/a/..b"), ("/projects?limit=10", "/projects?limit=10"),
    ("/a%20b", "/a%20b"), ("a%2Fb", "/a%2Fb"), ("/x%zz", "/x%zz"),
]
URL = "must be a path, not a URL"
DOTS = "may not contain '..' segments"
GUARD_BAD = [
    (None, "resource path is required"), ("", "resource path is required"), ("   ", "resource path is required"),
    ("https://evil/x", URL), ("/p?u=http://x", URL), ("//evil/x", URL),
    ("/projects/../admin", DOTS), ("..", DOTS), ("a\\..\\b", DOTS), ("%2e%2e/x", DOTS), ("/a/%2E%2E/b", DOTS),
    ("/p?next=/../x", DOTS),
    ("/a\r\nHost: x", "control characters"), ("/a%0d%0ab", "control characters"), ("/a\x00b", "control characters"),
    ("/a%01", "control characters"),
]


@pytest.mark.parametrize("path,want", GUARD_OK)
def test_guard_accepts(path, want):
    assert E.ProjectErpConnector.guard_resource_path(path) == want


@pytest.mark.parametrize("path,text", GUARD_BAD)
def test_guard_refuses(path, text):
    with pytest.raises(ValueError, match=text.replace("?", r"\?").replace("(", r"\(")):
        E.ProjectErpConnector.guard_resource_path(path)


def test_search_guard():
    g = E.ProjectErpConnector.guard_search_path
    assert g("projects/search") == "/projects/search" and g("/purchase-orders/search") == "/purchase-orders/search"
    for bad in ("/projects/search/", "/Projects/Search", "/projects/search?x=1", "/projects"):
        with pytest.raises(ValueError) as err:
            g(bad)
        assert str(err.value) == (f"'{bad}' is not an allowlisted Unanet search endpoint. Only /projects/search, "
                                  "/purchase-orders/search may be called, because Unanet uses POST for creates and "
                                  "for purchase-order submission as well as for search.")
    with pytest.raises(ValueError, match=URL):
        g("https://x/projects/search")


def test_get_sends_bearer_and_retries_once_after_401(peer, conn):
    login_route(peer, "t1", "t2")
    peer.route("GET", "/projects/7", (401, {}), (200, {"id": 7}))
    c = E.ProjectErpConnector(conn(peer.url + "/"), lambda: CREDS)
    res = c.get("projects/7")
    assert res.ok and res.response.json() == {"id": 7}
    gets = peer.calls("GET", "/projects/7")
    assert [g["headers"]["authorization"] for g in gets] == ["Bearer t1", "Bearer t2"]
    assert len(peer.calls("POST", "/login")) == 2 and E._token_cache["c1"].token == "t2"


def test_second_401_is_returned(peer, conn):
    login_route(peer, "t1", "t2")
    peer.route("GET", "/x", (401, {}))
    res = E.ProjectErpConnector(conn(peer.url), lambda: CREDS).get("/x")
    assert not res.ok and res.outcome == CallOutcome.AUTH_FAILURE and len(peer.calls("GET", "/x")) == 2


def test_403_no_retry(peer, conn):
    login_route(peer, "t1")
    peer.route("GET", "/x", (403, {}))
    res = E.ProjectErpConnector(conn(peer.url), lambda: CREDS).get("/x")
    assert res.outcome == CallOutcome.AUTH_FAILURE and len(peer.calls("GET", "/x")) == 1
    assert len(peer.calls("POST", "/login")) == 1


def test_search_posts_same_body_twice(peer, conn):
    login_route(peer, "t1", "t2")
    peer.route("POST", "/projects/search", (401, {}), (200, {"items": []}))
    body = {"filter": {"name": "Ä"}}
    res = E.ProjectErpConnector(conn(peer.url), lambda: CREDS).search("/projects/search", body)
    assert res.ok
    posts = peer.calls("POST", "/projects/search")
    assert [json.loads(p["body"]) for p in posts] == [body, body]


def test_search_outside_allowlist_sends_nothing(peer, conn):
    c = E.ProjectErpConnector(conn(peer.url), lambda: CREDS)
    with pytest.raises(ValueError, match="not an allowlisted"):
        c.search("/projects", {})
    assert peer.seen == []


def test_classifier():
    class R:
        def __init__(self, s):
            self.status_code = s
    assert E.classify_unanet_response(R(401)) == CallOutcome.AUTH_FAILURE
    assert E.classify_unanet_response(R(403)) is None and E.classify_unanet_response(R(200)) is None


class Broker:
    def __init__(self, refuse=False):
        self.requests, self.refuse = [], refuse

    def authorize(self, request, policy):
        self.requests.append(request)
        if self.refuse:
            raise S.SpanloGovernanceViolation("refused")


class Policy:
    name = "unanet"


def test_governed_calls_authorised_once(peer, conn):
    login_route(peer, "t1", "t2")
    peer.route("GET", "/x", (401, {}), (200, {}))
    b = Broker()
    E.ProjectErpConnector(conn(peer.url), lambda: CREDS, spanlo_broker=b, spanlo_policy=Policy()).get("/x")
    seen = [(r.method, r.url.removeprefix(peer.url), r.classification) for r in b.requests]
    assert seen == [("GET", "/x", S.CallClassification.READ), ("POST", "/login", S.CallClassification.READ),
                    ("POST", "/login", S.CallClassification.READ)]
    assert all(r.destination == "unanet" for r in b.requests)


def test_refused_authorisation_sends_nothing(peer, conn):
    c = E.ProjectErpConnector(conn(peer.url), lambda: CREDS, spanlo_broker=Broker(True), spanlo_policy=Policy())
    with pytest.raises(S.SpanloGovernanceViolation):
        c.get("/x")
    assert peer.seen == []
    # A broker without a policy leaves the connector ungoverned.
    login_route(peer, "t1")
    E.ProjectErpConnector(conn(peer.url), lambda: CREDS, spanlo_broker=Broker(True)).login_probe()


def test_concurrent_gets_share_one_cache(http_peer, conn):
    login_route(http_peer, exp_in(3600))
    http_peer.route("GET", "/x", (200, {}))
    errors = []

    def run():
        try:
            for _ in range(5):
                assert E.ProjectErpConnector(conn(http_peer.url), lambda: CREDS).get("/x").ok
        except Exception as e:  # noqa: BLE001
            errors.append(e)
    threads = [threading.Thread(target=run) for _ in range(16)]
    [t.start() for t in threads]
    [t.join() for t in threads]
    assert not errors and len(http_peer.calls("GET", "/x")) == 80
    E.ProjectErpConnector.invalidate_cached_token("c1")
    assert "c1" not in E._token_cache


def test_recredentialed_connection_logs_in_again(peer, conn):
    login_route(peer, "t1", "t2")
    before = conn(peer.url)
    before.credential_ref, before.updated_at = "local:c1", "2026-01-01T00:00:00Z"
    assert E.ProjectErpConnector(before, lambda: CREDS)._token().token == "t1"
    assert E.ProjectErpConnector(before, lambda: CREDS)._token().token == "t1"
    after = conn(peer.url)
    after.credential_ref, after.updated_at = "local:c1", "2026-02-01T00:00:00Z"
    assert E.ProjectErpConnector(after, lambda: CREDS)._token().token == "t2"
    assert len(peer.calls("POST", "/login")) == 2


def test_bearer_token_not_carried_across_a_redirect(http_peer, conn):
    from connector_peer import Peer
    other = Peer()
    try:
        other.route("GET", "/landing", (200, {}))
        login_route(http_peer, "t1")
        http_peer.route("GET", "/x", (302, {"Location": other.url + "/landing"}, {}))
        from core.observability.outbound_call_meter import RedirectRefused
        with pytest.raises(RedirectRefused):
            E.ProjectErpConnector(conn(http_peer.url), lambda: CREDS).get("/x")
        assert other.seen == []
    finally:
        other.close()
