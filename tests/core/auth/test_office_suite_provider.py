"""Microsoft 365 sign-in: settings, the authorization-code flow, the token
cache file, silent tokens per user, sign-out and Graph calls, against the
identity platform and Graph fake."""
import json
import logging
import os
import stat
import subprocess
import sys
import threading
import warnings
from urllib.parse import parse_qs, urlsplit

import pytest

from core.auth.office_suite_provider import OfficeSuiteProvider

LOGGER = "core.auth.office_suite_provider"


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


def sign_in(provider, fake, user):
    fake.codes["code-" + user] = user
    return provider.exchange_code("code-" + user)


# --- settings ---------------------------------------------------------------------------------------

def test_environment_source_with_deprecation_warning(ms, monkeypatch, tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    for k, v in {"MS_TENANT_ID": "tenant-1", "MS_CLIENT_ID": "0123456789", "MS_CLIENT_SECRET": "app-secret",
                 "MS_REDIRECT_URI": "https://app.test/cb", "MS_SCOPES": "User.Read", "VT_MS_TENANT_ID": "ignored"}.items():
        monkeypatch.setenv(k, v)
    monkeypatch.chdir(tmp_path)
    with pytest.warns(DeprecationWarning, match="OfficeSuiteProvider\\(\\) without config is deprecated. Pass config explicitly.") as w:
        p = OfficeSuiteProvider()
    assert w[0].filename == __file__
    assert p.tenant_id == "tenant-1" and p.cache_file == "token_cache.json"
    assert p.authority == ms.url + "/tenant-1"
    assert p.token_endpoint == p.authority + "/oauth2/v2.0/token" and p.userinfo_endpoint == ms.url + "/v1.0/me"
    lines = messages(caplog)
    assert lines[:8] == ["Loading from environment variables", "tenant_id: ...nt-1", "client_id: ...6789",
                         "client_secret loaded from configuration", "Redirect URI from OS Env: https://app.test/cb",
                         "redirect_uri: https://app.test/cb", "scopes: User.Read",
                         "Configured authority=%s/tenant-1, redirect_uri=https://app.test/cb, scopes=['User.Read']" % ms.url]
    assert "No token cache present at token_cache.json" in lines
    assert not any("app-secret" in line for line in lines)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert OfficeSuiteProvider(42).tenant_id == "tenant-1"


def test_mapping_source_order(settings, monkeypatch):
    m = dict(settings, VT_MS_TENANT_ID="", VT_MS_CLIENT_ID="vt-client")
    monkeypatch.setenv("MS_REDIRECT_URI", "https://env.test/cb")
    del m["MS_REDIRECT_URI"]
    p = OfficeSuiteProvider(m)
    assert (p.tenant_id, p.client_id, p.redirect_uri) == ("tenant-1", "vt-client", "https://env.test/cb")


@pytest.mark.parametrize("missing, message", [
    (["MS_TENANT_ID", "MS_CLIENT_ID"], "MS_TENANT_ID environment variable not set"),
    (["MS_CLIENT_SECRET"], "MS_CLIENT_SECRET environment variable not set"),
    (["MS_REDIRECT_URI"], "MS_REDIRECT_URI environment variable not set"),
    (["MS_SCOPES"], "MS_SCOPES environment variable not set"),
])
def test_required_settings(settings, caplog, missing, message):
    m = {k: v for k, v in settings.items() if k not in missing}
    with pytest.raises(RuntimeError, match="^%s$" % message):
        OfficeSuiteProvider(m)
    assert messages(caplog, logging.WARNING) == [message]


def test_vtconfig_source(settings):
    import core.config as C
    section = {"tenant_id": "tenant-1", "client_id": "app-id", "client_secret": "", "redirect_uri": "https://a.test/cb",
               "scopes": ["User.Read", " Mail.Send "], "token_cache_file": settings["MS_TOKEN_CACHE_FILE"]}
    with pytest.raises(RuntimeError, match="MS_CLIENT_SECRET environment variable not set"):
        OfficeSuiteProvider(C.VTConfig(microsoft=section))
    section["client_secret"] = "app-secret"
    cfg = C.VTConfig(microsoft=section)
    assert "app-secret" not in repr(cfg)
    p = OfficeSuiteProvider(cfg)
    assert p.scopes == ["User.Read", "Mail.Send"] and p.client_secret == "app-secret"


def test_vtconfig_microsoft_section_from_file_and_environment(tmp_path, monkeypatch):
    import core.config as C
    for var in ("MS_TENANT_ID", "MS_CLIENT_ID", "MS_CLIENT_SECRET", "MS_REDIRECT_URI", "MS_SCOPES", "MS_TOKEN_CACHE_FILE"):
        monkeypatch.delenv(var, raising=False)
    plain = tmp_path / "a.toml"
    plain.write_text('[microsoft]\ntenant_id = "t-a"\nclient_secret = "s-a"\nscopes = ["User.Read"]\n')
    legacy = tmp_path / "b.toml"
    legacy.write_text('[veltrane.microsoft]\ntenant_id = "t-b"\n')
    empty = tmp_path / "c.toml"
    empty.write_text("")
    a = C.VTConfig.load(plain).microsoft
    assert (a.tenant_id, a.client_secret.get_secret_value(), a.scopes) == ("t-a", "s-a", ["User.Read"])
    assert C.VTConfig.load(legacy).microsoft.tenant_id == "t-b"
    monkeypatch.setenv("MS_TENANT_ID", "t-env")
    monkeypatch.setenv("MS_CLIENT_SECRET", "s-env")
    c = C.VTConfig.load(empty).microsoft
    assert c.tenant_id == "t-env" and c.client_secret.get_secret_value() == "s-env" and c.client_id is None
    assert C.VTConfig.load(plain).microsoft.tenant_id == "t-a"


@pytest.mark.parametrize("raw, want", [
    (None, ["openid", "profile", "offline_access", "User.Read"]),
    ("", ["openid", "profile", "offline_access", "User.Read"]),
    ("   ", ["openid", "profile", "offline_access", "User.Read"]),
    ("a,b  c,,d", ["a", "b", "c", "d"]),
    ('["x", " y ", ""]', ["x", "y"]),
    ("[]", ["openid", "profile", "offline_access", "User.Read"]),
    ("[not json", ["openid", "profile", "offline_access", "User.Read"]),
    ([" ", ""], ["openid", "profile", "offline_access", "User.Read"]),
    (["a", "a", 3], ["a", "a", "3"]),
    # Neither a text nor a list: its str() is no scope list.
    (7, ["openid", "profile", "offline_access", "User.Read"]),
    ({"a": 1}, ["openid", "profile", "offline_access", "User.Read"]),
    (("Mail.Send", "User.Read"), ["openid", "profile", "offline_access", "User.Read"]),
    (b"Mail.Send", ["openid", "profile", "offline_access", "User.Read"]),
])
def test_parse_scopes(raw, want):
    assert OfficeSuiteProvider._parse_scopes(raw) == want


def test_home_directory_cache_path(settings, monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    p = OfficeSuiteProvider(dict(settings, MS_TOKEN_CACHE_FILE="~/cache.json"))
    assert p.cache_file == str(tmp_path / "cache.json")


# --- sign-in ------------------------------------------------------------------------------------------

def test_authorization_url(settings, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    p = OfficeSuiteProvider(settings)
    url = p.get_auth_url("st&ate=1", redirect_uri="")
    parts = urlsplit(url)
    assert url.startswith(p.authorization_endpoint + "?")
    q = {k: v[0] for k, v in parse_qs(parts.query).items()}
    assert q == {"client_id": "app-id", "response_type": "code", "redirect_uri": "https://app.test/callback",
                 "scope": "User.Read Mail.Read openid profile offline_access", "state": "st&ate=1"}
    assert "Scopes = ['openid', 'profile', 'offline_access', 'User.Read', 'Mail.Read']" in messages(caplog)
    assert "Building authorization URL (state=st&ate=1)" in messages(caplog)
    other = parse_qs(urlsplit(p.get_auth_url("s", redirect_uri="https://other.test/cb")).query)
    assert other["redirect_uri"] == ["https://other.test/cb"] and p.redirect_uri == "https://app.test/callback"
    only_reserved = OfficeSuiteProvider(dict(settings, MS_SCOPES="openid Profile"))
    assert parse_qs(urlsplit(only_reserved.get_auth_url("s")).query)["scope"] == ["Profile openid profile offline_access"]


def test_exchange_code_saves_a_private_cache_a_new_provider_finds(settings, ms, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    p = OfficeSuiteProvider(settings)
    result = sign_in(p, ms, "alice")
    assert result["access_token"].startswith("at-alice-") and result["id_token_claims"]["preferred_username"] == "alice@contoso.test"
    form = ms.requests("/tenant-1/oauth2/v2.0/token")[0]["form"]
    assert form["grant_type"] == "authorization_code" and form["redirect_uri"] == "https://app.test/callback"
    path = settings["MS_TOKEN_CACHE_FILE"]
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    data = json.load(open(path))
    assert set(data) >= {"AccessToken", "RefreshToken", "IdToken", "Account", "AppMetadata"}
    account = next(iter(data["Account"].values()))
    assert account["username"] == "alice@contoso.test" and account["home_account_id"] == "oid-alice.tenant-1"
    assert any(line.startswith("Token cache saved to %s (bytes=" % path) for line in messages(caplog))
    assert not any(result["access_token"] in line or "code-alice" in line for line in messages(caplog))
    # A provider built afresh finds the user.
    again = OfficeSuiteProvider(settings)
    token = again.get_access_token()
    assert token["access_token"] == result["access_token"]
    assert len(ms.requests("/tenant-1/oauth2/v2.0/token")) == 1


def test_exchange_code_error(settings, ms, caplog):
    p = OfficeSuiteProvider(settings)
    with pytest.raises(Exception, match="^MSAL error: AADSTS70000: The code is invalid.$") as e:
        p.exchange_code("bogus")
    assert type(e.value) is Exception
    assert "MSAL error: AADSTS70000: The code is invalid." in messages(caplog, logging.ERROR)


def test_silent_refresh_and_unknown_members_kept(settings, ms):
    ms.lifetime = 1  # within the margin at once: the next silent call refreshes
    p = OfficeSuiteProvider(settings)
    first = sign_in(p, ms, "alice")
    path = settings["MS_TOKEN_CACHE_FILE"]
    data = json.load(open(path))
    data["FutureSection"] = {"kept": True}
    open(path, "w").write(json.dumps(data))
    q = OfficeSuiteProvider(settings)
    refreshed = q.get_access_token()
    assert refreshed["access_token"] != first["access_token"] and refreshed["access_token"].startswith("at-alice-")
    form = ms.requests("/tenant-1/oauth2/v2.0/token")[-1]["form"]
    assert form["grant_type"] == "refresh_token" and form["refresh_token"] == first["refresh_token"]
    assert form["scope"].split()[:2] == ["User.Read", "Mail.Read"]
    ms.codes["code-bob"] = "bob"
    q.exchange_code("code-bob")
    assert json.load(open(path))["FutureSection"] == {"kept": True}


def test_two_users_never_swap_tokens(settings, ms, caplog):
    p = OfficeSuiteProvider(settings)
    alice = sign_in(p, ms, "alice")["access_token"]
    bob = sign_in(p, ms, "bob")["access_token"]
    assert p.get_access_token() is None
    assert "Several accounts in cache (2): pass account= to choose one" in messages(caplog, logging.ERROR)
    assert p.get_access_token(account="alice@contoso.test")["access_token"] == alice
    assert p.get_access_token(account="oid-bob.tenant-1")["access_token"] == bob
    assert p.get_access_token(account="carol@contoso.test") is None
    assert p.make_entra_request('{"method": "get", "path": "me/x"}', account="bob@contoso.test")["user"] == "bob"
    assert p.make_entra_request('{"method": "get", "path": "me/x"}') == {"error": "No valid access token"}
    results = []

    def worker(user):
        for _ in range(5):
            results.append((user, p.get_access_token(account=user + "@contoso.test")["access_token"]))

    threads = [threading.Thread(target=worker, args=(u,)) for u in ("alice", "bob") * 8]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert len(results) == 80 and all(tok == (alice if u == "alice" else bob) for u, tok in results)


def test_a_user_name_two_identities_share_picks_neither(settings, ms, caplog):
    # The same user name in two tenants: two accounts, two home account ids.
    p = OfficeSuiteProvider(settings)
    first = sign_in(p, ms, "alice")["access_token"]
    ms.tenant = "tenant-2"
    second = sign_in(p, ms, "alice")["access_token"]
    accounts = p.msal_app.get_accounts()
    assert [a["username"] for a in accounts] == ["alice@contoso.test"] * 2
    assert p.get_access_token(account="alice@contoso.test") is None
    assert "Several cached accounts match the requested account (2): pass its home_account_id" in \
        messages(caplog, logging.ERROR)
    assert p.make_entra_request('{"method": "get", "path": "me/x"}', account="alice@contoso.test") == \
        {"error": "No valid access token"}
    assert p.get_access_token(account="oid-alice.tenant-1")["access_token"] == first
    assert p.get_access_token(account="oid-alice.tenant-2")["access_token"] == second
    by_record = [a for a in accounts if a["home_account_id"] == "oid-alice.tenant-2"][0]
    assert p.get_access_token(account=by_record)["access_token"] == second


def test_logout_is_durable_and_per_account(settings, ms, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    p = OfficeSuiteProvider(settings)
    sign_in(p, ms, "alice")
    sign_in(p, ms, "bob")
    assert p.logout(account="alice@contoso.test") is True
    assert "Removing account: alice@contoso.test" in messages(caplog)
    fresh = OfficeSuiteProvider(settings)
    assert [a["username"] for a in fresh.msal_app.get_accounts()] == ["bob@contoso.test"]
    assert fresh.get_access_token()["access_token"].startswith("at-bob-")
    assert fresh.logout() is True and fresh.get_access_token() is None
    assert OfficeSuiteProvider(settings).msal_app.get_accounts() == []
    caplog.clear()
    assert OfficeSuiteProvider(settings).logout() is True
    assert messages(caplog)[-2:] == ["Logging out; accounts=0", "Successfully logged out"]


# --- cache file --------------------------------------------------------------------------------------

def test_cache_file_problems(settings, ms, tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    directory = tmp_path / "adir"
    directory.mkdir()
    p = OfficeSuiteProvider(dict(settings, MS_TOKEN_CACHE_FILE=str(directory)))
    assert any(m.startswith("Failed to load token cache: ") for m in messages(caplog, logging.WARNING))
    sign_in(p, ms, "alice")
    assert any(m.startswith("Failed to save token cache: ") for m in messages(caplog, logging.WARNING))
    bad = tmp_path / "bad.json"
    bad.write_text("{not json")
    caplog.clear()
    q = OfficeSuiteProvider(dict(settings, MS_TOKEN_CACHE_FILE=str(bad)))
    assert messages(caplog, logging.WARNING) == ["Failed to load token cache: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"]
    assert bad.read_text() == "{not json" and q.msal_app.get_accounts() == []
    caplog.clear()
    nowhere = tmp_path / "missing" / "cache.json"
    r = OfficeSuiteProvider(dict(settings, MS_TOKEN_CACHE_FILE=str(nowhere)))
    assert "No token cache present at %s" % nowhere in messages(caplog)
    sign_in(r, ms, "bob")
    assert not nowhere.parent.exists()
    # The failed save left the cache unsaved: the next save tries again.
    caplog.clear()
    r._save_cache()
    assert messages(caplog, logging.WARNING)[0].startswith("Failed to save token cache: [Errno 2]")
    nowhere.parent.mkdir()
    r._save_cache()
    assert json.load(open(nowhere))["Account"]
    caplog.clear()
    r._save_cache()
    assert messages(caplog) == []


FIFO_HOST = """
import logging, sys
logging.basicConfig(format="%(message)s")
from core.auth.office_suite_provider import OfficeSuiteProvider
p = OfficeSuiteProvider({"MS_TENANT_ID": "t", "MS_CLIENT_ID": "c", "MS_CLIENT_SECRET": "s", "MS_SCOPES": "User.Read",
                         "MS_REDIRECT_URI": "https://app.test/cb", "MS_TOKEN_CACHE_FILE": sys.argv[1]})
print(p.msal_app.get_accounts(), flush=True)
"""


def test_a_pipe_at_the_cache_path_does_not_hang_the_host(tmp_path):
    fifo = tmp_path / "token_cache.json"
    os.mkfifo(fifo)
    p = subprocess.run([sys.executable, "-c", FIFO_HOST, str(fifo)], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0 and p.stdout == "[]\n", p.stderr
    assert p.stderr.startswith("Failed to load token cache: the token cache is not a regular file: ")


# --- Graph calls --------------------------------------------------------------------------------------

def test_get_user_info(settings, ms, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    p = OfficeSuiteProvider(settings)
    token = sign_in(p, ms, "alice")
    assert p.get_user_info(token) == {"id": "oid-alice", "email": "alice@contoso.test", "displayName": "Alice"}
    assert ms.requests("/v1.0/me")[0]["headers"]["authorization"] == "Bearer " + token["access_token"]
    assert "Graph user: id=oid-alice email=alice@contoso.test displayName=Alice" in messages(caplog)
    caplog.clear()
    assert p.get_user_info({}) == {} and p.get_user_info({"access_token": ""}) == {}
    assert messages(caplog, logging.ERROR) == ["No access token in token response"] * 2
    assert p.get_user_info({"access_token": "stale"}) == {}
    assert messages(caplog, logging.ERROR)[-1].startswith("User info HTTP error: 401 Client Error: Unauthorized for url: ")
    assert '"InvalidAuthenticationToken"' in messages(caplog, logging.ERROR)[-1]


def test_make_entra_request(settings, ms, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    p = OfficeSuiteProvider(settings)
    assert p.make_entra_request("not json") == {"error": "Expecting value: line 1 column 1 (char 0)"}
    assert p.make_entra_request('{"path": "x"}') == {"error": "'method'"}
    assert p.make_entra_request('{"method": "GET", "path": "x"}') == {"error": "No valid access token"}
    assert len(ms.requests("/beta")) == 0
    sign_in(p, ms, "alice")
    got = p.make_entra_request(json.dumps({"method": "patch", "path": "/users", "query_params": {"$top": 5, "skip": None, "k": ["a", "b"]},
                                           "body": {"displayName": "X", "password": "hunter2hunter2", "note": "secret: abcdefghijklmnopqrstu"}}))
    req = ms.requests("/beta")[-1]
    assert req["method"] == "PATCH" and req["path"] == "/beta//users" and req["query"] == {"$top": ["5"], "k": ["a", "b"]}
    assert json.loads(req["body"]) == {"displayName": "X", "password": "hunter2hunter2", "note": "secret: abcdefghijklmnopqrstu"}
    assert req["headers"]["content-type"] == "application/json" and got["user"] == "alice"
    debug = [m for m in messages(caplog, logging.DEBUG) if m.startswith("HTTP PATCH")][0]
    assert "hunter2hunter2" not in debug and "abcdefghijklmnopqrstu" not in debug and "'displayName': 'X'" in debug
    assert "Entra API request: PATCH /users" in messages(caplog)
    p.make_entra_request('{"method": "get", "path": "me"}')
    assert ms.requests("/beta")[-1]["body"] == b"{}"
    p.make_entra_request('{"method": "get", "path": "me", "body": null}')
    assert ms.requests("/beta")[-1]["body"] == b""
    ms.beta_replies.update({"gone": (204, b""), "missing": (404, {"error": {"code": "NotFound"}}), "later": (202, b""),
                            "list": (200, [1, 2]), "text": (200, b"plain words")})
    assert p.make_entra_request('{"method": "delete", "path": "gone"}') == {"message": "No content"}
    missing = p.make_entra_request('{"method": "get", "path": "missing"}')
    assert missing["error"].startswith("404 Client Error: Not Found for url: ") and json.loads(missing["response"]) == {"error": {"code": "NotFound"}}
    assert p.make_entra_request('{"method": "get", "path": "later"}') == {"error": "Expecting value: line 1 column 1 (char 0)", "response": ""}
    assert p.make_entra_request('{"method": "get", "path": "list"}') == [1, 2]
    assert "Entra response payload keys=list" in messages(caplog)
    assert p.make_entra_request('{"method": "get", "path": "text"}')["response"] == ""
    n = len(ms.requests("/beta"))
    bad = p.make_entra_request('{"method": "get", "path": "me HTTP/1.1\\r\\nX-Evil: 1"}')
    assert bad["response"] == "" and "control characters" in bad["error"] and len(ms.requests("/beta")) == n
    with pytest.raises(TypeError):
        p.make_entra_request("[1, 2]")


def test_graph_unreachable(settings, ms, monkeypatch, refused_port):
    p = OfficeSuiteProvider(settings)
    token = sign_in(p, ms, "alice")
    monkeypatch.setenv("VT_GRAPH_URL", "http://127.0.0.1:%d" % refused_port)
    q = OfficeSuiteProvider(settings)
    assert q.get_user_info(token) == {}
    failed = q.make_entra_request('{"method": "get", "path": "me"}')
    assert failed["response"] == "" and "connect" in failed["error"].lower()
