"""Cached-token calls of the Salesforce, Unanet and Power BI connectors: the
gauges they set, the reply read (status, quota header, JSON body), the
verdicts the meter reports, replaced recorders and guards, and sixteen
threads sharing one token."""
import json
import threading

import pytest

from core.integrations.connectors import bi_report_connector as B
from core.integrations.connectors import crm_connector as C
from core.integrations.connectors import project_erp_connector as E
from core.observability import metrics
from core.observability.metrics import CallOutcome, DependencySystem as D

from connector_peer import exp_in

CREDS = {"username": "u", "password": "p"}
QUERY = "/services/data/v61.0/query"
TENANT = "72f988bf-86f1-41af-91ab-2d7cd011db47"


@pytest.fixture(autouse=True)
def clean_caches():
    for mod in (B, C, E):
        mod._token_cache.clear()
    yield
    for mod in (B, C, E):
        mod._token_cache.clear()


def crm(peer, conn):
    peer.route("POST", "/services/oauth2/token", (200, {"access_token": "t1", "instance_url": peer.url}))
    return C.CrmConnector(conn(peer.url), lambda: CREDS)


def erp(peer, conn, token=None):
    peer.route("POST", "/login", (200, {"token": token or exp_in(3600)}))
    return E.ProjectErpConnector(conn(peer.url), lambda: CREDS)


def bi(peer, conn):
    peer.route("POST", f"/{TENANT}/oauth2/v2.0/token", (200, {"access_token": "t1", "expires_in": 3600}))
    return B.BiReportConnector(conn(peer.url, params={"tenant_id": TENANT, "login_base": peer.url}), lambda: CREDS)


def expiry(system):
    return metrics.REGISTRY.get_sample_value("vt_credential_expiry_seconds", {"system": system})


def called_once(peer, conn, make, call):
    """A connector made against the peer, with one call behind it (its token cached)."""
    peer.route("GET", QUERY, (200, {"records": []}))
    peer.route("GET", "/projects/1", (200, {"id": 1}))
    peer.route("GET", "/groups", (200, {"value": []}))
    c = make(peer, conn)
    call(c)
    return c


# Each connector's cached token entry: how it is made and called, its module and its token field.
TOKEN_ENTRIES = pytest.mark.parametrize("make, call, mod, field", [
    (crm, lambda c: c.soql_query("select Id from A"), C, "access_token"),
    (erp, lambda c: c.get("/projects/1"), E, "token"),
    (bi, lambda c: c.list_workspaces(), B, "access_token"),
])


@pytest.mark.parametrize("make, call, system, low, high", [
    (crm, lambda c: c.soql_query("select Id from A"), "salesforce", 1199, 1200),
    (erp, lambda c: c.get("/projects/1"), "unanet", 3400, 3600),
    (bi, lambda c: c.list_workspaces(), "powerbi", 3300, 3480),
])
def test_cached_call_sets_the_expiry_gauge(peer, conn, make, call, system, low, high):
    c = called_once(peer, conn, make, call)
    metrics.set_credential_expiry_seconds(system=getattr(D, system.upper()), seconds=-1.0)
    call(c)
    assert low < expiry(system) <= high


@pytest.mark.parametrize("make, call, system", [
    (crm, lambda c: c.soql_query("select Id from A"), D.SALESFORCE),
    (erp, lambda c: c.get("/projects/1"), D.UNANET),
    (bi, lambda c: c.list_workspaces(), D.POWERBI),
])
def test_a_replaced_recorder_is_called_instead(peer, conn, monkeypatch, make, call, system):
    c = called_once(peer, conn, make, call)
    metrics.set_credential_expiry_seconds(system=system, seconds=-1.0)
    seen = []
    monkeypatch.setattr(metrics, "set_credential_expiry_seconds", lambda **kw: seen.append(kw))
    call(c)
    assert [sorted(kw) for kw in seen] == [["seconds", "system"]]
    assert seen[0]["system"] is system and isinstance(seen[0]["seconds"], float) and seen[0]["seconds"] > 0
    assert expiry(system.value) == -1.0


@pytest.mark.parametrize("headers", [
    {"sforce-limit-info": "api-usage=5/10"},
    {"Sforce-Limit-Info": "per-app=1", "SFORCE-LIMIT-INFO": "api-usage=7/8"},
    {"Sforce-Limit-Info": "api-usage=x/5 api-usage=5/ api-usage=0012/0100"},
    {"Sforce-Limit-Info": "api-usage=5/"},
    {"Sforce-Limit-Info": ""},
    {"Sforce-Limit-Info": "caf\u00e9 api-usage=3/4"},
    {"Sforce-Limit-Info": "api-usage=" + "9" * 30 + "/" + "1" * 30},
    {},
])
def test_quota_header_read_as_the_pattern_reads_it(peer, conn, gauges, headers):
    c = crm(peer, conn)
    peer.route("GET", QUERY, (200, headers, {"records": []}))
    c.soql_query("select Id from A")
    joined = ", ".join(headers.values())
    m = C._SFORCE_LIMIT_RE.search(joined)
    want = [] if m is None else [(int(m.group(1)), int(m.group(2)))]
    assert [(g["used"], g["limit"]) for g in gauges.of("set_external_quota")] == want
    assert all(type(g["used"]) is int and type(g["limit"]) is int for g in gauges.of("set_external_quota"))


def loads_outcome(text):
    try:
        return "ok", repr(json.loads(text))
    except json.JSONDecodeError as e:
        return "error", str(e)


@pytest.mark.parametrize("body, content_type, charset", [
    (b'{"records": [], "done": true}', None, "utf-8"),
    (b' {"a": 1}', None, "utf-8"),
    (b'{"a": 1}\n', None, "utf-8"),
    (b'\xef\xbb\xbf{"a": 1}', None, "utf-8"),
    (b'{"a": 1} x', None, "utf-8"),
    (b'', None, "utf-8"),
    (b'{"a": NaN, "b": -Infinity, "c": 1e400, "d": -0.0, "e": 123456789012345678901234567890}', None, "utf-8"),
    (b'{"a": 1, "b": 2, "a": 3}', None, "utf-8"),
    (b'["\\ud800", "\\ud83d\\ude00", "\xff\xfe"]', None, "utf-8"),
    (b'{"k": "\xe9"}', "application/json; charset=latin-1", "latin-1"),
    (b'{"k": "\xc3\xa9"}', "application/json; charset=\"UTF-8\"", "utf-8"),
    (b'"tab\tinside"', None, "utf-8"),
])
def test_soql_payload_is_what_json_loads_gives(peer, conn, body, content_type, charset):
    c = crm(peer, conn)
    headers = {"Content-Type": content_type} if content_type else {}
    peer.route("GET", QUERY, (200, headers, body))
    want = loads_outcome(body.decode(charset, "replace"))
    try:
        got = "ok", repr(c.soql_query("select Id from A")["payload"])
    except json.JSONDecodeError as e:
        got = "error", str(e)
    assert got == want


@pytest.mark.parametrize("status, outcome", [
    (401, CallOutcome.AUTH_FAILURE), (403, CallOutcome.AUTH_FAILURE), (429, CallOutcome.THROTTLED),
    (500, CallOutcome.ERROR), (200, CallOutcome.SUCCESS),
])
def test_unanet_reply_verdicts(peer, conn, status, outcome):
    c = erp(peer, conn)
    peer.route("GET", "/projects/1", (status, {"id": 1}))
    call = c.get("/projects/1")
    assert call.outcome is outcome
    assert E.classify_unanet_response(call.response) in (None, outcome)


@pytest.mark.parametrize("status, body, outcome", [
    (403, [{"errorCode": "REQUEST_LIMIT_EXCEEDED"}], CallOutcome.THROTTLED),
    (403, [{"errorCode": "OTHER"}], CallOutcome.AUTH_FAILURE),
    (429, {}, CallOutcome.THROTTLED), (500, {}, CallOutcome.ERROR), (200, {"records": []}, CallOutcome.SUCCESS),
])
def test_salesforce_verdicts(peer, conn, status, body, outcome):
    c = crm(peer, conn)
    peer.route("GET", QUERY, (status, body))
    call = c._query_once("select Id from A LIMIT 200", c._token())
    assert call.outcome is outcome
    assert C.classify_salesforce_response(call.response) in (None, outcome)


def test_a_subclass_guard_is_honoured(peer, conn):
    class Mapped(E.ProjectErpConnector):
        @staticmethod
        def guard_resource_path(resource_path):
            return "/projects/9" if resource_path == "/alias" else E.ProjectErpConnector.guard_resource_path(
                resource_path)

    peer.route("POST", "/login", (200, {"token": exp_in(3600)}))
    peer.route("GET", "/projects/9", (200, {"id": 9}))
    c = Mapped(conn(peer.url), lambda: CREDS)
    assert c.get("/alias").ok
    assert [s["path"] for s in peer.seen if s["method"] == "GET"] == ["/projects/9"]
    with pytest.raises(ValueError, match="'..' segments"):
        c.get("/a/../b")


def test_sixteen_threads_share_one_token(peer, conn):
    peer.route("GET", QUERY, (200, {"records": [{"Id": "1"}]}))
    peer.route("GET", "/projects/1", (200, {"id": 1}))
    peer.route("GET", "/groups", (200, {"value": []}))
    login = exp_in(3600)
    connectors = [crm(peer, conn), erp(peer, conn, login), bi(peer, conn)]
    start = threading.Barrier(16)
    results, errors = [], []

    def work(i):
        try:
            start.wait()
            for k in range(10):
                which = (i + k) % 3
                c = connectors[which]
                if which == 0:
                    results.append(c.soql_query("select Id from A")["payload"] == {"records": [{"Id": "1"}]})
                elif which == 1:
                    results.append(c.get("/projects/1").ok)
                else:
                    results.append(c.list_workspaces().ok)
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors and len(results) == 160 and all(results)
    assert len(peer.calls("POST", "/services/oauth2/token")) <= 16
    sent = {(s["path"], s["headers"]["authorization"]) for s in peer.seen if s["method"] == "GET"}
    assert sent == {(QUERY, "Bearer t1"), ("/projects/1", "Bearer " + login), ("/groups", "Bearer t1")}


def test_recorders_replaced_before_the_connectors_are_imported_are_called():
    # A host that swaps the gauge recorders before importing a connector sees
    # every cached call reach its replacement, as it does one swapped later.
    import os
    import subprocess
    import sys
    script = r"""
import sys
sys.path.insert(0, sys.argv[1])
from connector_peer import Peer, exp_in
from core.observability import metrics
seen = []
metrics.set_credential_expiry_seconds = lambda **kw: seen.append(("expiry", kw["system"].value))
metrics.set_external_quota = lambda **kw: seen.append(("quota", kw["used"], kw["limit"]))
from core.integrations.connectors import crm_connector as C
from core.integrations.connectors import project_erp_connector as E
from core.integrations.connectors import bi_report_connector as B

class Conn:
    def __init__(self, base_url, params=None):
        self.base_url, self.connection_id, self.instance_url = base_url, "c1", None
        self.default_query_params = params or {}

tenant = "72f988bf-86f1-41af-91ab-2d7cd011db47"
p = Peer()
p.route("POST", "/services/oauth2/token", (200, {"access_token": "t1", "instance_url": p.url}))
p.route("POST", "/login", (200, {"token": exp_in(3600)}))
p.route("POST", f"/{tenant}/oauth2/v2.0/token", (200, {"access_token": "t1", "expires_in": 3600}))
p.route("GET", "/services/data/v61.0/query", (200, {"Sforce-Limit-Info": "api-usage=3/9"}, {"records": []}))
p.route("GET", "/projects/1", (200, {"id": 1}))
p.route("GET", "/groups", (200, {"value": []}))
creds = lambda: {"username": "u", "password": "p"}
crm = C.CrmConnector(Conn(p.url), creds)
erp = E.ProjectErpConnector(Conn(p.url), creds)
bi = B.BiReportConnector(Conn(p.url, {"tenant_id": tenant, "login_base": p.url}), creds)
for _ in range(2):
    crm.soql_query("select Id from A")
    erp.get("/projects/1")
    bi.list_workspaces()
print(sorted(set((e, seen.count(e)) for e in seen)))
"""
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", script, here], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # Two calls each: the first mints a token, the second uses the cached one.
    assert done.stdout.strip() == str([(("expiry", "powerbi"), 2), (("expiry", "salesforce"), 2),
                                       (("expiry", "unanet"), 2), (("quota", 3, 9), 2)])


def _guard_as_python(soql):
    text = " ".join(soql.strip().rstrip(";").split())
    return text if C._SOQL_LIMIT_RE.search(text) else f"{text} LIMIT {C.DEFAULT_SOQL_LIMIT}"


@pytest.mark.parametrize("soql", [
    "select a from b where n='\ud800'",
    "select a from b where n='\udfff' limit 5",
    "select a from b limit 5\ud800",
    "select a from b where n='\u00e9\ud83d' LIMIT 7 ;",
    "select a from b limit 5\u00a0",
    "select a from b l\u0131mit 5",
])
def test_soql_guard_takes_any_str_as_the_pattern_reads_it(soql):
    assert C.CrmConnector.guard_soql(soql) == _guard_as_python(soql)


def test_a_statement_with_a_lone_surrogate_fails_as_its_encoding_does(peer, conn):
    c = crm(peer, conn)
    peer.route("GET", QUERY, (200, {"records": []}))
    with pytest.raises(UnicodeEncodeError):
        c.soql_query("select a from b where n='\ud800'")
    assert not peer.calls("GET", QUERY)


def test_a_json_loads_replaced_before_the_first_reply_is_used():
    # A host that puts its own json.loads (floats as Decimal, say) in place
    # at start-up gets payloads parsed by it, as response.json() does.
    import os
    import subprocess
    import sys
    script = r"""
import sys, json, functools, decimal
sys.path.insert(0, sys.argv[1])
real_loads = json.loads
json.loads = functools.partial(real_loads, parse_float=decimal.Decimal)
from connector_peer import Peer
from core.integrations.connectors import crm_connector as C
from core.observability import outbound_call_meter as M

class Conn:
    def __init__(self, base_url):
        self.base_url, self.connection_id, self.instance_url, self.default_query_params = base_url, "c1", None, {}

p = Peer()
p.route("POST", "/services/oauth2/token", (200, {"access_token": "t1", "instance_url": p.url}))
p.route("GET", "/services/data/v61.0/query", (200, b'{"amount": 1.10}'))
c = C.CrmConnector(Conn(p.url), lambda: {"username": "u", "password": "p"})
out = [repr(c.soql_query("select a from b")["payload"]) for _ in range(2)]
json.loads = real_loads
out.append(repr(c.soql_query("select a from b")["payload"]))
real_json = M.Response.json
M.Response.json = lambda self, **kw: {"replaced": real_json(self, **kw)}
out.append(repr(c.soql_query("select a from b")["payload"]))
print(out)
"""
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", script, here], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(["{'amount': Decimal('1.10')}"] * 2 + ["{'amount': 1.1}",
                                                                          "{'replaced': {'amount': 1.1}}"])


@pytest.mark.parametrize("make, call, mod, args", [
    (crm, lambda c: c.soql_query("select Id from A"), C, [("tok-SECRET-1", "https://x"), ("tok-SECRET-1", "https://x", "soon"), ("tok-SECRET-1", "https://x", 1.0, 2)]),
    (erp, lambda c: c.get("/projects/1"), E, [("tok-SECRET-1",), ("tok-SECRET-1", "soon"), ("tok-SECRET-1", 1.0, 2)]),
    (bi, lambda c: c.list_workspaces(), B, [("tok-SECRET-1",), ("tok-SECRET-1", "soon"), ("tok-SECRET-1", 1.0, 2)]),
])
def test_a_wrong_cache_entry_call_never_shows_the_token(peer, conn, make, call, mod, args):
    called_once(peer, conn, make, call)
    entry_type = type(mod._token_cache["c1"])
    for a in args:
        with pytest.raises(TypeError) as err:
            entry_type(*a)
        assert "SECRET" not in str(err.value)
    # Right calls still make entries, by position or by name.
    names = {C: ("access_token", "instance_url", "acquired_monotonic"),
             E: ("token", "expires_monotonic"), B: ("access_token", "expires_monotonic")}[mod]
    values = ("t2", "https://x", 5.0) if mod is C else ("t2", 5)
    assert getattr(entry_type(*values), names[0]) == "t2"
    with pytest.raises(UnicodeEncodeError):
        entry_type("t\ud800", *values[1:])
    assert getattr(entry_type(**dict(zip(names, values))), names[-1]) == 5.0


@TOKEN_ENTRIES
def test_setting_a_wrong_token_never_shows_it(peer, conn, make, call, mod, field):
    called_once(peer, conn, make, call)
    entry = mod._token_cache["c1"]
    with pytest.raises(TypeError) as err:
        setattr(entry, field, b"tok-SECRET-2")
    assert "SECRET" not in str(err.value)
    setattr(entry, field, "t3")
    assert getattr(entry, field) == "t3"


def test_a_wrong_argument_to_a_single_erp_call_never_shows_the_token(peer, conn):
    c = called_once(peer, conn, erp, lambda c: c.get("/projects/1"))
    url = peer.url + "/projects/1"
    token = "tok-SECRET-1"
    for call in (lambda: c._get_once(1, token), lambda: c._get_once(url, token, 3),
                 lambda: c._search_once(url, {}), lambda: c._get_once(url, token=b"tok-SECRET-1"),
                 lambda: E.ProjectErpConnector._get_once(object(), url, token)):
        with pytest.raises(TypeError) as err:
            call()
        assert "SECRET" not in str(err.value)
    with pytest.raises(UnicodeEncodeError) as err:
        c._get_once(url, "tok-SECRET-\ud800")
    assert "SECRET" not in repr(err.value.args)
    # Said right, the call goes out with the token it was given.
    assert c._get_once(url, token=token).response.status_code == 200
    c._search_once(url, {"q": 1}, token)
    sent = [(s["method"], s["headers"]["authorization"]) for s in peer.seen if s["path"] == "/projects/1"]
    assert sent[-2:] == [("GET", "Bearer " + token), ("POST", "Bearer " + token)]


@TOKEN_ENTRIES
def test_a_token_set_through_its_descriptor_on_another_object_is_never_shown(peer, conn, make, call, mod, field):
    called_once(peer, conn, make, call)
    entry = mod._token_cache["c1"]
    descriptor = getattr(type(entry), field)
    # Another connector's entry, or anything else.
    others = [C._CachedToken("x", "https://x", 1.0), E._CachedToken("x", 1.0), B._CachedToken("x", 1.0)]
    others = [o for o in others if type(o) is not type(entry)] + [None, object(), "tok-SECRET-0"]
    for other in others:
        for how in (descriptor.__set__, descriptor.fset):
            with pytest.raises(TypeError) as err:
                how(other, "tok-SECRET-3")
            assert "SECRET" not in str(err.value)
            assert type(entry).__name__ in str(err.value)
    assert getattr(entry, field) != "tok-SECRET-3"
    descriptor.__set__(entry, "t4")
    assert getattr(entry, field) == "t4"


@TOKEN_ENTRIES
def test_a_token_with_a_lone_surrogate_fails_without_carrying_it(peer, conn, make, call, mod, field):
    # The encoding error says where the surrogate is, as encoding the text
    # would, but its args and repr do not hold the rest of the token.
    bad = "tok-SECRET-\ud800x"
    with pytest.raises(UnicodeEncodeError) as plain:
        bad.encode("utf-8")
    called_once(peer, conn, make, call)
    entry = mod._token_cache["c1"]
    rest = {C: ("https://x", 1.0), E: (1.0,), B: (1.0,)}[mod]
    for attempt in (lambda: setattr(entry, field, bad), lambda: type(entry)(bad, *rest),
                    lambda: type(entry)(**{field: bad, **dict(zip(("instance_url", "acquired_monotonic") if mod is C
                                                                  else ("expires_monotonic",), rest))})):
        with pytest.raises(UnicodeEncodeError) as err:
            attempt()
        assert str(err.value) == str(plain.value)
        assert (err.value.start, err.value.end, err.value.reason) == (plain.value.start, plain.value.end, "surrogates not allowed")
        assert "SECRET" not in repr(err.value) and "SECRET" not in err.value.object
        assert err.value.__context__ is None and err.value.__cause__ is None
    assert getattr(entry, field) != bad


@pytest.mark.parametrize("route, make, call", [
    (("POST", "/services/oauth2/token"), lambda peer, conn: C.CrmConnector(conn(peer.url), lambda: CREDS),
     lambda c: c.soql_query("select Id from A")),
    (("POST", f"/{TENANT}/oauth2/v2.0/token"),
     lambda peer, conn: B.BiReportConnector(conn(peer.url, params={"tenant_id": TENANT, "login_base": peer.url}),
                                            lambda: CREDS),
     lambda c: c.list_workspaces()),
])
def test_a_peer_token_with_a_lone_surrogate_is_never_carried_by_the_error(peer, conn, route, make, call):
    body = b'{"access_token": "tok-SECRET\\ud800", "instance_url": "%s", "expires_in": 3600}' % peer.url.encode()
    peer.route(*route, (200, {}, body))
    peer.route("GET", QUERY, (200, {"records": []}))
    peer.route("GET", "/groups", (200, {"value": []}))
    c = make(peer, conn)
    with pytest.raises(UnicodeEncodeError) as err:
        call(c)
    assert "SECRET" not in repr(err.value) and "SECRET" not in str(err.value)
