"""OfficeSignOn against the identity platform and Graph fake over HTTPS:
device code sign-in, the token cache file, sign-out, and the Graph calls."""
import json
import logging
import os
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import core.config as cfg
from core.auth import office_sign_on as osn

LOGGER = "core.auth.office_sign_on"


@pytest.fixture
def make(ms, tmp_path):
    def build(**over):
        section = {"client_id": "app-id", "tenant_id": "tenant-1", "scopes": "openid User.Read, Mail.Read",
                   "token_cache_file": str(tmp_path / "cache.json")}
        section.update(over)
        return osn.OfficeSignOn(cfg.VTConfig(microsoft=section))
    return build


def signed_in(make, capsys):
    auth = make()
    token = auth.get_access_token()
    capsys.readouterr()
    return auth, token


@pytest.mark.parametrize("raw,scopes", [
    ([" a ", "", "  ", "b"], ["a", "b"]),
    ([], ["User.Read"]), ("", ["User.Read"]), ("   ", ["User.Read"]), ('["  ", ""]', ["User.Read"]),
    (None, ["User.Read"]), (("a", "b"), ["User.Read"]), (5, ["User.Read"]),
    ("a,,b  c,a", ["a", "b", "c", "a"]), ("[a, b", ["[a", "b"]), ([1, 2.5], ["1", "2.5"]), ("[1, \"x\"]", ["1", "x"]),
    ("openid profile", ["openid", "profile"]),
], ids=["list", "empty-list", "empty", "blank", "json-blank", "none", "tuple", "number", "separators",
        "bad-json", "numbers", "json", "reserved-kept"])
def test_parse_scopes(raw, scopes):
    assert osn.OfficeSignOn._parse_scopes(raw) == scopes


@pytest.mark.parametrize("over,message", [
    ({"client_id": "", "tenant_id": ""}, "MICROSOFT.CLIENT_ID is not configured"),
    ({"client_id": None}, "MICROSOFT.CLIENT_ID is not configured"),
    ({"tenant_id": ""}, "MICROSOFT.TENANT_ID is not configured"),
], ids=["both", "client", "tenant"])
def test_missing_ids(make, over, message):
    with pytest.raises(RuntimeError) as err:
        make(**over)
    assert str(err.value) == message


@pytest.mark.parametrize("content", ["not json", "[1, 2]"], ids=["text", "array"])
def test_unreadable_cache_fails_construction(make, tmp_path, content):
    (tmp_path / "cache.json").write_text(content)
    with pytest.raises(ValueError):
        make()


def test_device_code_sign_in_then_silent(make, ms, tmp_path, capsys, caplog):
    auth = make()
    assert auth.authority == ms.url + "/tenant-1" and auth.scopes == ["openid", "User.Read", "Mail.Read"]
    assert not (tmp_path / "cache.json").exists()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        token = auth.get_access_token()
    assert token["access_token"].startswith("at-dana-")
    assert capsys.readouterr().out == "Please visit https://microsoft.com/devicelogin and enter code: UC0001\n"
    assert caplog.messages == ["Starting device code flow", "Token acquired via device code flow"]
    [device] = ms.requests("/tenant-1/oauth2/v2.0/devicecode")
    assert device["form"]["scope"] == "User.Read Mail.Read openid profile offline_access"
    polls = [r for r in ms.requests("/tenant-1/oauth2/v2.0/token")]
    assert len(polls) == 3 and all("client_secret" not in r["form"] for r in polls)
    cache = tmp_path / "cache.json"
    assert stat.S_IMODE(cache.stat().st_mode) == 0o600 and token["access_token"] in cache.read_text()
    # A later instance signs in from the file, silently.
    before = cache.read_bytes()
    caplog.clear()
    again = make()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert again.get_access_token()["access_token"] == token["access_token"]
    assert capsys.readouterr().out == "" and cache.read_bytes() == before
    assert caplog.messages == ["Attempting silent token acquisition", "Token acquired silently"]
    assert len(ms.requests("/tenant-1/oauth2/v2.0/devicecode")) == 1


def test_failed_device_sign_in(make, ms, tmp_path, caplog, capsys):
    ms.device_script = ["authorization_pending", "access_denied"]
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert make().get_access_token() is None
    assert caplog.messages == ["Token acquisition failed: AADSTS: access_denied"]
    assert not (tmp_path / "cache.json").exists()


def test_slow_down_adds_five_seconds(make, ms, capsys):
    ms.device_script = ["slow_down"]
    start = time.monotonic()
    assert make().get_access_token()["access_token"].startswith("at-dana-")
    assert time.monotonic() - start >= 5.0
    assert len(ms.requests("/tenant-1/oauth2/v2.0/token")) == 2


def test_the_wait_stops_when_the_code_expires(make, ms, capsys, caplog):
    ms.device_script = ["authorization_pending"] * 100
    ms.device_interval, ms.device_expires_in = 1, 1
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert make().get_access_token() is None
    assert caplog.messages == ["Token acquisition failed: The device code expired before the user signed in."]
    assert len(ms.requests("/tenant-1/oauth2/v2.0/token")) <= 3



@pytest.mark.parametrize("lifetime", [1e19, 1e300])
def test_a_lifetime_beyond_the_integer_range_keeps_the_token(make, ms, tmp_path, capsys, lifetime):
    # The token stays usable (never stored as long expired), so a later
    # instance signs in silently without asking the endpoint again.
    ms.lifetime = lifetime
    token = make().get_access_token()
    asked = len(ms.requests("/tenant-1/oauth2/v2.0/token"))
    [entry] = json.loads((tmp_path / "cache.json").read_text())["AccessToken"].values()
    assert int(entry["expires_on"]) > 10**18
    again = make().get_access_token()
    assert again["access_token"] == token["access_token"] and again["expires_in"] > 10**18
    assert len(ms.requests("/tenant-1/oauth2/v2.0/token")) == asked


@pytest.mark.parametrize("expiry", ["nan", "NaN", "-inf", "0"])
def test_a_cached_token_without_a_readable_expiry_is_renewed(make, ms, tmp_path, capsys, expiry):
    token = make().get_access_token()
    cache = tmp_path / "cache.json"
    data = json.loads(cache.read_text())
    for entry in data["AccessToken"].values():
        entry["expires_on"] = expiry
    cache.write_text(json.dumps(data))
    again = make().get_access_token()
    assert again["access_token"].startswith("at-dana-") and again["access_token"] != token["access_token"]

def test_network_failure_raises_and_the_host_lives(make, monkeypatch, refused_port, caplog):
    monkeypatch.setenv("VT_ENTRA_LOGIN_URL", f"http://127.0.0.1:{refused_port}")
    auth = make()
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        with pytest.raises(osn.SignOnError) as err:
            auth.get_access_token()
    assert isinstance(err.value, RuntimeError) and str(err.value).startswith("Error acquiring token: ")
    assert err.value.__cause__ is not None
    assert caplog.records[-1].getMessage().startswith("Error acquiring token: ") and caplog.records[-1].exc_info


def test_device_flow_without_prompt_fields_raises(make, monkeypatch):
    auth = make()

    class App:
        def get_accounts(self):
            return []

        def initiate_device_flow(self, scopes):
            return {"error": "invalid_scope"}

    auth.app = App()
    with pytest.raises(osn.SignOnError, match="^Error acquiring token: 'verification_uri'$"):
        auth.get_access_token()


def test_logout_lasts_and_cache_stays_private(make, ms, tmp_path, capsys, caplog):
    auth, _ = signed_in(make, capsys)
    cache = tmp_path / "cache.json"
    os.chmod(cache, 0o644)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert auth.logout() is True
    assert caplog.messages[-1] == "Successfully logged out"
    assert stat.S_IMODE(cache.stat().st_mode) == 0o600
    assert "at-dana" not in cache.read_text()
    assert make().app.get_accounts() == []
    assert make().logout() is True


def test_one_users_token(make, ms, capsys, caplog):
    auth, _ = signed_in(make, capsys)
    ms.device_user = "erin"
    ms.device_script = []
    auth.app.acquire_token_by_device_flow(auth.app.initiate_device_flow(["User.Read"]))
    assert len(auth.app.get_accounts()) == 2
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert auth.get_access_token() is None
    assert caplog.messages == ["Several accounts in cache (2): pass account= to choose one"]
    assert auth.get_access_token(account="erin@contoso.test")["access_token"].startswith("at-erin-")
    assert auth.get_access_token(account="dana@contoso.test")["access_token"].startswith("at-dana-")
    assert auth.get_access_token(account="nobody@contoso.test") is None
    assert auth.logout(account="erin@contoso.test") is True
    assert [a["username"] for a in make().app.get_accounts()] == ["dana@contoso.test"]
    assert capsys.readouterr().out == ""


def test_a_user_name_two_identities_share_gets_no_token(make, ms, capsys, caplog):
    auth, _ = signed_in(make, capsys)
    # The same user name in a second tenant: another identity.
    ms.tenant, ms.device_script = "tenant-2", []
    second = auth.app.acquire_token_by_device_flow(auth.app.initiate_device_flow(["User.Read", "Mail.Read"]))
    assert sorted(a["home_account_id"] for a in auth.app.get_accounts()) == ["oid-dana.tenant-1", "oid-dana.tenant-2"]
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert auth.get_access_token(account="dana@contoso.test") is None
        assert auth.get_user_info(account="dana@contoso.test") is None
        assert auth.get_users(account="dana@contoso.test") is None
        assert auth.make_entra_request('{"method": "GET", "path": "me"}', account="dana@contoso.test") == {
            "error": "No valid access token available"}
    assert caplog.messages[0] == "Several cached accounts match the requested account (2): pass its home_account_id"
    assert ms.requests("/v1.0") == [] and ms.requests("/beta") == []
    assert len(ms.requests("/tenant-1/oauth2/v2.0/devicecode")) == 2
    # The home account id names one of them.
    auth.make_entra_request('{"method": "GET", "path": "me"}', account="oid-dana.tenant-2")
    assert ms.requests("/beta")[-1]["headers"]["authorization"] == "Bearer " + second["access_token"]


def test_a_named_account_whose_refresh_fails_gets_no_other_identity(make, ms, capsys, caplog):
    ms.lifetime = 1  # inside the margin at once: the next silent call refreshes
    auth, _ = signed_in(make, capsys)
    ms.refresh.clear()  # and the identity platform refuses dana's refresh token
    ms.lifetime = 3600
    ms.device_user, ms.device_script = "mallory", []  # who would complete a device sign-in now
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert auth.get_access_token(account="dana@contoso.test") is None
        assert auth.get_user_info(account="dana@contoso.test") is None
        assert auth.get_users(account="oid-dana.tenant-1") is None
        assert auth.make_entra_request('{"method": "GET", "path": "me"}', account="dana@contoso.test") == {
            "error": "No valid access token available"}
    assert "Token acquisition failed for account dana@contoso.test: AADSTS700082: The refresh token has expired." \
        in caplog.messages
    assert "Starting device code flow" not in caplog.messages
    assert len(ms.requests("/tenant-1/oauth2/v2.0/devicecode")) == 1
    assert ms.requests("/v1.0") == [] and ms.requests("/beta") == []
    assert "Please visit" not in capsys.readouterr().out
    # A call that names no account still signs in again, as it always did.
    assert auth.get_access_token()["access_token"].startswith("at-mallory-")


def test_sixteen_threads_share_one_signed_in_user(make, ms, capsys):
    auth, token = signed_in(make, capsys)
    results, barrier = [], threading.Barrier(16)

    def worker():
        barrier.wait()
        results.append(auth.get_access_token()["access_token"])

    threads = [threading.Thread(target=worker) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results == [token["access_token"]] * 16
    assert capsys.readouterr().out == ""


def test_ctrl_c_ends_the_device_wait(ms, tmp_path):
    code = textwrap.dedent(f"""
        import importlib.util, sys, time
        spec = importlib.util.spec_from_file_location("ms_fakes", {str(sys.modules['ms_fakes'].__file__)!r})
        fakes = importlib.util.module_from_spec(spec); spec.loader.exec_module(fakes)
        fake = fakes.MsFake(None)
        fake.device_script = ["authorization_pending"] * 10000
        fake.device_interval = 1
        import os
        os.environ["VT_ENTRA_LOGIN_URL"] = fake.url
        import core.config as cfg
        from core.auth import office_sign_on as osn
        auth = osn.OfficeSignOn(cfg.VTConfig(microsoft={{"client_id": "app-id", "tenant_id": "tenant-1",
                                                         "token_cache_file": {str(tmp_path / "c.json")!r}}}))
        t = time.monotonic()
        try:
            auth.get_access_token()
        except KeyboardInterrupt:
            print("interrupted %.1f" % (time.monotonic() - t), flush=True)
    """)
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline().startswith("Please visit ")
    p.send_signal(signal.SIGINT)
    out, _ = p.communicate(timeout=30)
    assert out.startswith("interrupted ") and p.returncode == 0



@pytest.mark.parametrize("interval", [1e10, 1e300, float("inf")])
def test_an_absurd_interval_waits_instead_of_hammering(ms, tmp_path, interval):
    # The endpoint asks for a wait beyond the clock's range: one poll, then a
    # wait that Ctrl-C ends (never a busy loop of token requests).
    ms.device_script = ["authorization_pending"] * 10000
    ms.device_interval, ms.device_expires_in = interval, interval
    code = textwrap.dedent(f"""
        import core.config as cfg
        from core.auth import office_sign_on as osn
        auth = osn.OfficeSignOn(cfg.VTConfig(microsoft={{"client_id": "app-id", "tenant_id": "tenant-1",
                                                         "token_cache_file": {str(tmp_path / "c.json")!r}}}))
        try:
            auth.get_access_token()
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """)
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline().startswith("Please visit ")
    deadline = time.monotonic() + 30
    while not ms.requests("/tenant-1/oauth2/v2.0/token") and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(1.0)
    p.send_signal(signal.SIGINT)
    out, _ = p.communicate(timeout=30)
    assert out.splitlines()[-1] == "interrupted" and p.returncode == 0
    assert len(ms.requests("/tenant-1/oauth2/v2.0/token")) == 1

# ---- Graph ----------------------------------------------------------------------


@pytest.mark.parametrize("reply,result,logs", [
    (None, {"id": "oid-dana", "email": "dana@contoso.test"}, []),
    ((200, {"id": "x", "mail": "m@x", "userPrincipalName": "u@x"}), {"id": "x", "email": "m@x"}, []),
    ((200, {"mail": "m@x"}), None, ["User ID or email not found in response"]),
    ((200, {"id": "x", "mail": ""}), None, ["User ID or email not found in response"]),
    ((403, {"error": "denied"}), None, ["Graph API request failed: 403 Client Error: Forbidden for url: {url}/v1.0/me",
                                        'Response details: {{"error": "denied"}}']),
], ids=["upn", "mail", "no-id", "no-email", "forbidden"])
def test_get_user_info(make, ms, capsys, caplog, reply, result, logs):
    auth, token = signed_in(make, capsys)
    ms.me_reply = reply
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert auth.get_user_info() == result
    assert caplog.messages == [m.format(url=ms.url) for m in logs]
    me = ms.requests("/v1.0/me")[-1]
    assert me["headers"]["authorization"] == "Bearer " + token["access_token"] and me["headers"]["content-type"] == "application/json"


@pytest.mark.parametrize("reply,result,logs", [
    (None, [{"id": f"u{i}", "displayName": f"User {i}"} for i in range(3)], ["Successfully retrieved 3 users"]),
    ((200, {"value": []}), None, ["No users found in response"]),
    ((200, {}), None, ["No users found in response"]),
], ids=["three", "empty", "absent"])
def test_get_users(make, ms, capsys, caplog, reply, result, logs):
    auth, _ = signed_in(make, capsys)
    ms.users_reply = reply
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert auth.get_users() == result
    assert [m for m in caplog.messages if "token" not in m.lower()] == logs


def test_no_token_sends_nothing(make, ms, caplog):
    auth = make()
    auth.get_access_token = lambda **kw: {"token_type": "Bearer"}
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert auth.get_user_info() is None and auth.get_users() is None
    assert caplog.messages == ["No valid access token available"] * 2
    assert auth.make_entra_request('{"method": "GET", "path": "me"}') == {"error": "No valid access token available"}
    assert ms.requests("/v1.0") == [] and ms.requests("/beta") == []


def test_unreachable_graph(make, ms, capsys, caplog, monkeypatch, refused_port):
    auth, _ = signed_in(make, capsys)
    monkeypatch.setenv("VT_GRAPH_URL", f"http://127.0.0.1:{refused_port}")
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert auth.get_user_info() is None
    assert len(caplog.messages) == 1 and caplog.messages[0].startswith("Graph API request failed: ")
    assert list(auth.make_entra_request('{"method": "GET", "path": "me"}')) == ["error"]


INVALID = {"error": 'Invalid JSON input. Expected a string like {"method": "GET", "path": "me"}'}


@pytest.mark.parametrize("description,result", [
    ("not json", INVALID),
    ('{"path": "me"}', {"error": "Missing required field: 'method'"}),
    ("{}", {"error": "Missing required field: 'method'"}),
    ('{"method": "GET"}', {"error": "Missing required field: 'path'"}),
    ('{"method": "TRACE", "path": "me"}', {"error": "Unsupported HTTP method"}),
    ('{"method": " GET", "path": "me"}', {"error": "Unsupported HTTP method"}),
    ('{"method": "GET", "path": "me x"}', {"error": "Invalid path: control characters or blanks are not allowed"}),
    ('{"method": "GET", "path": "me\\r\\nX-Evil: 1"}', {"error": "Invalid path: control characters or blanks are not allowed"}),
], ids=["not-json", "no-method", "empty", "no-path", "trace", "padded", "blank", "crlf"])
def test_refused_descriptions_seek_no_token(make, ms, capsys, description, result):
    auth = make()
    auth.get_access_token = lambda **kw: pytest.fail("no token for a refused description")
    assert auth.make_entra_request(description) == result
    assert capsys.readouterr().out == f"\n\n CALLING WITH INPUT: {description}\n\n\n"
    assert ms.requests("/beta") == []


def test_make_entra_request(make, ms, capsys):
    auth, _ = signed_in(make, capsys)
    out = auth.make_entra_request('{"method": "get", "path": "users/delta", "query_params": {"$top": "5"}}')
    assert (out["method"], out["path"], out["query"], out["body"]) == ("GET", "/beta/users/delta", {"$top": ["5"]}, "{}")
    out = auth.make_entra_request('{"method": "POST", "path": "groups", "body": null}')
    assert out["body"] == ""
    ms.beta_replies["users/u1"] = (204, b"")
    assert auth.make_entra_request('{"method": "DELETE", "path": "users/u1"}') == {
        "message": "Operation successful, no content returned"}
    ms.beta_replies["nope"] = (404, {"error": {"code": "Request_ResourceNotFound"}})
    out = auth.make_entra_request('{"method": "GET", "path": "nope"}')
    assert out == {"error": f"404 Client Error: Not Found for url: {ms.url}/beta/nope", "status_code": 404,
                   "response": '{"error": {"code": "Request_ResourceNotFound"}}'}
    ms.beta_replies["list"] = (200, [1, 2])
    assert auth.make_entra_request('{"method": "GET", "path": "list"}') == [1, 2]


def test_echo_masks_secret_values(make, ms, capsys):
    auth, _ = signed_in(make, capsys)
    description = json.dumps({"method": "POST", "path": "users",
                              "body": {"passwordProfile": {"password": "Hunter2!xyz"}, "displayName": "New"}})
    auth.make_entra_request(description)
    out = capsys.readouterr().out
    assert "Hunter2!xyz" not in out and "CALLING WITH INPUT: " in out and '"displayName": "New"' in out
    sent = json.loads(ms.requests("/beta/users")[-1]["body"])
    assert sent["passwordProfile"]["password"] == "Hunter2!xyz"


@pytest.mark.parametrize("description", ['{"method": "GET", "path": "me\\ud800"}',
                                         '{"method": "GET", "path": "me", "query_params": {"q": "\\udfff"}}'],
                         ids=["path", "query"])
def test_lone_surrogates_raise_as_url_encoding_does(make, ms, capsys, description):
    auth, _ = signed_in(make, capsys)
    with pytest.raises(UnicodeEncodeError):
        auth.make_entra_request(description)
    assert ms.requests("/beta") == []


def test_a_reply_that_is_not_json(make, ms, capsys, caplog):
    auth, _ = signed_in(make, capsys)
    ms.me_reply = (200, b"<html>gateway</html>")
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert auth.get_user_info() is None
    assert caplog.messages[0].startswith("Graph API request failed: Expecting value")
    ms.beta_replies["html"] = (200, b"<html>gateway</html>")
    assert auth.make_entra_request('{"method": "GET", "path": "html"}') == {
        "error": "Expecting value: line 1 column 1 (char 0)"}


def test_bearer_tokens_go_only_to_https_or_loopback(make, ms, capsys, monkeypatch):
    auth, _ = signed_in(make, capsys)
    monkeypatch.setenv("VT_GRAPH_URL", "http://graph.example.test")
    assert list(auth.make_entra_request('{"method": "GET", "path": "me"}')) == ["error"]


def test_demonstration(ms, tmp_path, capsys, monkeypatch):
    cache = tmp_path / "demo.json"
    monkeypatch.setattr(cfg, "_module_config", cfg.VTConfig(microsoft={
        "client_id": "app-id", "tenant_id": "tenant-1", "token_cache_file": str(cache)}))
    ms.device_script = []
    osn.main()
    lines = capsys.readouterr().out.split("\n")
    assert lines[0].startswith("Please visit ")
    assert "Authenticated User ID: oid-dana" in lines and "Authenticated User Email: dana@contoso.test" in lines
    assert any(line.startswith("User list: [{'id': 'u0'") for line in lines)
    assert any(line.startswith("Entitlements: {'method': 'GET', 'path': '/beta/users/delta'") for line in lines)
