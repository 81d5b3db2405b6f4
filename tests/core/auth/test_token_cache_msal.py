"""The token cache files both sign-in modules write, read and written by
Debian's MSAL (python3-msal under /usr/bin/python3) as another application
sharing the file: its sign-out removes every secret of the user, its
refresh leaves one refresh token, and an authority written with its
default port shares accounts both ways."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import core.config as cfg
from core.auth import office_sign_on as osn
from core.auth.office_suite_provider import OfficeSuiteProvider

HERE = pathlib.Path(__file__).resolve().parent
SYSTEM_PYTHON = "/usr/bin/python3"
SECTIONS = ("AccessToken", "RefreshToken", "IdToken", "Account", "AppMetadata")


def peer_env():
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def msal(action, cache, authority, *args, secret=None):
    cmd = [SYSTEM_PYTHON, str(HERE / "msal_peer.py"), action, str(cache), authority, "app-id", *args]
    if secret:
        cmd += ["--secret", secret]
    run = subprocess.run(cmd, capture_output=True, text=True, timeout=120, env=peer_env())
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def entries_of(data, home):
    return [(name, key) for name in SECTIONS for key, e in data.get(name, {}).items()
            if isinstance(e, dict) and e.get("home_account_id") == home]


def secrets_of(data, home):
    return [e["secret"] for name in ("AccessToken", "RefreshToken", "IdToken") for e in data.get(name, {}).values()
            if e.get("home_account_id") == home]


class SuiteModule:
    """OfficeSuiteProvider: users sign in with an authorization code, each exchange saves."""
    secret = "app-secret"

    def __init__(self, ms, tmp_path):
        self.ms, self.path = ms, tmp_path / "suite_cache.json"
        self.settings = {"MS_TENANT_ID": "tenant-1", "MS_CLIENT_ID": "app-id", "MS_CLIENT_SECRET": "app-secret",
                         "MS_REDIRECT_URI": "https://app.test/callback", "MS_SCOPES": "User.Read",
                         "MS_TOKEN_CACHE_FILE": str(self.path)}

    def open(self):
        return OfficeSuiteProvider(self.settings)

    def sign_in(self, module, user):
        self.ms.codes["code-" + user] = user
        module.exchange_code("code-" + user)

    def accounts(self, module):
        return module.msal_app.get_accounts()

    def token(self, module, user):
        return module.get_access_token(account=user + "@contoso.test")


class SignOnModule:
    """OfficeSignOn: the first user by its device sign-in, a second through its application."""
    secret = None

    def __init__(self, ms, tmp_path):
        self.ms, self.path = ms, tmp_path / "sign_on_cache.json"
        self.section = {"client_id": "app-id", "tenant_id": "tenant-1", "scopes": "User.Read",
                        "token_cache_file": str(self.path)}

    def open(self):
        return osn.OfficeSignOn(cfg.VTConfig(microsoft=self.section))

    def sign_in(self, module, user):
        self.ms.device_user, self.ms.device_script = user, []
        if not module.app.get_accounts():
            assert module.get_access_token()["access_token"].startswith("at-%s-" % user)
            return
        module.app.acquire_token_by_device_flow(module.app.initiate_device_flow(["User.Read"]))
        module._save_cache()

    def accounts(self, module):
        return module.app.get_accounts()

    def token(self, module, user):
        return module.get_access_token(account=user + "@contoso.test")


@pytest.fixture(params=[SuiteModule, SignOnModule], ids=["office_suite_provider", "office_sign_on"])
def module(request, ms, tmp_path, capsys):
    return request.param(ms, tmp_path)


def test_an_msal_sign_out_leaves_no_secret_of_the_user(module, ms):
    ours = module.open()
    module.sign_in(ours, "alice")
    module.sign_in(ours, "bob")
    before = json.loads(module.path.read_text())
    alice = secrets_of(before, "oid-alice.tenant-1")
    assert len(alice) == 3 and secrets_of(before, "oid-bob.tenant-1")

    out = msal("remove", module.path, ms.url + "/tenant-1", "--user", "alice@contoso.test", secret=module.secret)
    assert out["removed"] == 1
    text = module.path.read_text()
    assert not [s for s in alice if s in text]
    assert entries_of(json.loads(text), "oid-alice.tenant-1") == []
    # Bob's sign-in is untouched, and ours no longer knows alice.
    again = module.open()
    assert [a["username"] for a in module.accounts(again)] == ["bob@contoso.test"]
    assert module.token(again, "bob")["access_token"].startswith("at-bob-")
    assert module.token(again, "alice") is None


def test_an_msal_refresh_on_our_file_leaves_one_refresh_token(module, ms):
    ms.lifetime = 60  # inside MSAL's five-minute margin: its silent call refreshes
    ours = module.open()
    module.sign_in(ours, "alice")
    ms.lifetime = 3600
    out = msal("refresh", module.path, ms.url + "/tenant-1", "--user", "alice@contoso.test", secret=module.secret)
    assert out["accounts"] == 1 and out["result"]["access_token"].startswith("at-alice-")
    data = json.loads(module.path.read_text())
    refresh = [e for e in data["RefreshToken"].values() if e["home_account_id"] == "oid-alice.tenant-1"]
    assert [e["secret"] for e in refresh] == [rt for rt, user in ms.refresh.items() if user == "alice"]
    # We read what MSAL wrote: its new access token, with nothing asked of the endpoint.
    asked = len(ms.requests("/tenant-1/oauth2/v2.0/token"))
    assert module.token(module.open(), "alice")["access_token"] == out["result"]["access_token"]
    assert len(ms.requests("/tenant-1/oauth2/v2.0/token")) == asked


def test_our_refresh_renews_the_token_it_redeemed(module, ms):
    ms.lifetime = 1  # within our margin at once: the next silent call refreshes
    ours = module.open()
    module.sign_in(ours, "alice")
    first = [e["secret"] for e in json.loads(module.path.read_text())["RefreshToken"].values()]
    again = module.open()
    assert module.token(again, "alice")["access_token"].startswith("at-alice-")
    form = ms.requests("/tenant-1/oauth2/v2.0/token")[-1]["form"]
    assert form["grant_type"] == "refresh_token" and [form["refresh_token"]] == first
    held = json.loads(again.cache.serialize())["RefreshToken"]
    assert [e["secret"] for e in held.values()] == [rt for rt, user in ms.refresh.items() if user == "alice"]


def test_a_file_in_the_earlier_layout_is_moved_to_the_shared_one(ms, tmp_path, capsys):
    # What the earlier version wrote: the environment with its port, refresh
    # tokens keyed without their target, app metadata keys in lower case.
    module = SuiteModule(ms, tmp_path)
    module.sign_in(module.open(), "alice")
    data = json.loads(module.path.read_text())
    old_env = ms.url.split("//")[1]
    earlier = {}
    for name in SECTIONS:
        earlier[name] = {}
        for e in data[name].values():
            e = dict(e, environment=old_env)
            if name == "RefreshToken":
                key = "-".join([e["home_account_id"], old_env, "refreshtoken", e["client_id"], "", ""]).lower()
            elif name == "AppMetadata":
                key = ("appmetadata-%s-%s" % (old_env, e["client_id"])).lower()
            elif name == "Account":
                key = "-".join([e["home_account_id"], old_env, e["realm"]]).lower()
            else:
                key = "-".join([e["home_account_id"], old_env, name.lower(), e["client_id"], e["realm"],
                                e.get("target", "")]).lower()
            earlier[name][key] = e
    module.path.write_text(json.dumps(earlier, indent=4))

    ours = module.open()
    assert [a["username"] for a in module.accounts(ours)] == ["alice@contoso.test"]
    assert module.token(ours, "alice")["access_token"].startswith("at-alice-")
    module.sign_in(ours, "bob")  # the exchange saves the file in the shared layout
    secrets = secrets_of(json.loads(module.path.read_text()), "oid-alice.tenant-1")
    assert msal("remove", module.path, ms.url + "/tenant-1", "--user", "alice@contoso.test",
                secret=module.secret)["removed"] == 1
    text = module.path.read_text()
    assert secrets and not [s for s in secrets if s in text] and old_env not in text


NAMESPACE_RUN = textwrap.dedent("""
    import json, os, subprocess, sys
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    sys.path.insert(0, sys.argv[1])
    import ms_fakes
    import pathlib
    ca = pathlib.Path(sys.argv[2])
    fake = ms_fakes.MsFake(ms_fakes.tls_context(ca), port=443)
    os.environ.update(VT_ENTRA_LOGIN_URL="https://127.0.0.1:443", VT_GRAPH_URL="https://127.0.0.1:443",
                      REQUESTS_CA_BUNDLE=str(ca / "ca.pem"), SSL_CERT_FILE=str(ca / "ca.pem"))
    from core.auth.office_suite_provider import OfficeSuiteProvider
    cache = sys.argv[3]
    settings = {"MS_TENANT_ID": "tenant-1", "MS_CLIENT_ID": "app-id", "MS_CLIENT_SECRET": "app-secret",
                "MS_REDIRECT_URI": "https://app.test/callback", "MS_SCOPES": "User.Read",
                "MS_TOKEN_CACHE_FILE": cache}
    ours = OfficeSuiteProvider(settings)
    fake.codes["code-alice"] = "alice"
    ours.exchange_code("code-alice")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}

    def peer(*args):
        run = subprocess.run(["/usr/bin/python3", sys.argv[4], args[0], cache, "https://127.0.0.1/tenant-1", "app-id",
                              "--secret", "app-secret", *args[1:]], capture_output=True, text=True, env=env, timeout=120)
        if run.returncode:
            sys.exit(run.stderr)
        return json.loads(run.stdout)

    seen_by_msal = [a["username"] for a in peer("accounts")["accounts"]]
    fake.codes["code-bob"] = "bob"
    bob = peer("redeem", "--code", "code-bob")["result"]["access_token"]
    again = OfficeSuiteProvider(settings)
    print(json.dumps({"msal_sees": seen_by_msal,
                      "we_see": sorted(a["username"] for a in again.msal_app.get_accounts()),
                      "bob": bob, "ours_for_bob": again.get_access_token(account="bob@contoso.test")["access_token"],
                      "environments": sorted({e["environment"] for e in json.load(open(cache))["Account"].values()})}))
""")


def test_an_authority_with_its_default_port_shares_accounts_both_ways(test_ca, tmp_path):
    # Port 443 without privileges: a network namespace of the test's own,
    # where nothing reaches outside it.
    if shutil.which("unshare") is None or subprocess.run(["unshare", "-rn", "true"]).returncode != 0:
        pytest.skip("user and network namespaces (unshare -rn) are not available here")
    run = subprocess.run(
        ["unshare", "-rn", sys.executable, "-c", NAMESPACE_RUN, str(HERE.parent / "integrations" / "email"),
         str(test_ca), str(tmp_path / "cache.json"), str(HERE / "msal_peer.py")],
        capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    assert out["msal_sees"] == ["alice@contoso.test"]
    assert out["we_see"] == ["alice@contoso.test", "bob@contoso.test"]
    assert out["ours_for_bob"] == out["bob"] and out["environments"] == ["127.0.0.1"]


def sign_out_elsewhere(module, ms, how, user):
    if how == "msal":
        out = msal("remove", module.path, ms.url + "/tenant-1", "--user", user + "@contoso.test", secret=module.secret)
        assert out["removed"] == 1
    else:
        assert module.open().logout(account=user + "@contoso.test") is True


@pytest.mark.parametrize("how", ["msal", "another_instance"])
def test_a_sign_out_elsewhere_stays_out_after_our_next_save(module, ms, how):
    ours = module.open()
    module.sign_in(ours, "alice")
    alice = secrets_of(json.loads(module.path.read_text()), "oid-alice.tenant-1")
    assert len(alice) == 3
    sign_out_elsewhere(module, ms, how, "alice")
    # This instance still holds alice from before; its next save (bob's
    # sign-in) writes what it holds merged with the file.
    module.sign_in(ours, "bob")
    data = json.loads(module.path.read_text())
    text = module.path.read_text()
    assert [s for s in alice if s in text] == []
    assert entries_of(data, "oid-alice.tenant-1") == []
    assert len(secrets_of(data, "oid-bob.tenant-1")) == 3
    listed = msal("accounts", module.path, ms.url + "/tenant-1", secret=module.secret)["accounts"]
    assert [a["username"] for a in listed] == ["bob@contoso.test"]
    assert [a["username"] for a in module.accounts(module.open())] == ["bob@contoso.test"]
    # The running instance no longer offers alice either.
    assert [a["username"] for a in module.accounts(ours)] == ["bob@contoso.test"]
    assert module.token(ours, "alice") is None


def test_our_save_keeps_what_another_instance_added_and_applies_our_removal(module, ms):
    ours = module.open()
    module.sign_in(ours, "alice")
    other = module.open()
    module.sign_in(other, "carol")
    carol = secrets_of(json.loads(module.path.read_text()), "oid-carol.tenant-1")
    assert len(carol) == 3
    assert ours.logout(account="alice@contoso.test") is True
    data = json.loads(module.path.read_text())
    assert entries_of(data, "oid-alice.tenant-1") == []
    assert sorted(secrets_of(data, "oid-carol.tenant-1")) == sorted(carol)
    assert [a["username"] for a in module.accounts(module.open())] == ["carol@contoso.test"]


def test_two_scopes_give_one_set_of_tokens_whoever_signs_in(ms, tmp_path, capsys):
    path = tmp_path / "cache.json"
    ms.codes["code-msal"] = "alice"
    msal("redeem", path, ms.url + "/tenant-1", "--code", "code-msal", "--scopes", "User.Read Mail.Read",
         secret="app-secret")
    [msal_rt] = json.loads(path.read_text())["RefreshToken"].values()
    # Ours asks in the other order, so the reply orders them otherwise.
    reverse = " ".join(reversed(msal_rt["target"].split()))
    p = OfficeSuiteProvider({"MS_TENANT_ID": "tenant-1", "MS_CLIENT_ID": "app-id", "MS_CLIENT_SECRET": "app-secret",
                             "MS_REDIRECT_URI": "https://app.test/callback", "MS_SCOPES": reverse,
                             "MS_TOKEN_CACHE_FILE": str(path)})
    ms.codes["code-ours"] = "alice"
    p.exchange_code("code-ours")
    data = json.loads(path.read_text())
    [rt] = data["RefreshToken"].values()
    [at] = data["AccessToken"].values()
    assert rt["secret"] in ms.refresh and rt["target"] == msal_rt["target"]
    assert list(data["RefreshToken"]) == ["oid-alice.tenant-1-127.0.0.1-refreshtoken-app-id--" +
                                          msal_rt["target"].lower()]
    assert sorted(at["target"].split()) == ["Mail.Read", "User.Read"]
    # MSAL refreshes from what we wrote, and both sides keep one refresh token.
    ms.lifetime = 60
    p.exchange_code((ms.codes.update({"code-3": "alice"}), "code-3")[1])
    out = msal("refresh", path, ms.url + "/tenant-1", "--user", "alice@contoso.test", "--scopes",
               "User.Read Mail.Read", secret="app-secret")
    assert out["result"]["access_token"].startswith("at-alice-")
    assert len(json.loads(path.read_text())["RefreshToken"]) == 1


@pytest.mark.parametrize("named", ["ALICE@Contoso.Test", "alice@CONTOSO.test"])
def test_user_names_match_without_regard_to_case(module, ms, named):
    ours = module.open()
    module.sign_in(ours, "alice")
    token = ours.get_access_token(account=named)
    assert token and token["access_token"].startswith("at-alice-")
    app = ours.msal_app if hasattr(ours, "msal_app") else ours.app
    assert [a["username"] for a in app.get_accounts(username=named)] == ["alice@contoso.test"]
    code = ("import msal, sys; c = msal.SerializableTokenCache(); c.deserialize(open(sys.argv[1]).read());"
            "a = msal.PublicClientApplication('app-id', authority=sys.argv[2], token_cache=c, instance_discovery=False);"
            "print(len(a.get_accounts(username=sys.argv[3])))")
    run = subprocess.run([SYSTEM_PYTHON, "-c", code, str(module.path), ms.url + "/tenant-1", named],
                         capture_output=True, text=True, timeout=120, env=peer_env())
    assert run.stdout.strip() == "1", run.stderr
    # Another identity (in a second tenant) whose user name differs only in
    # case: neither is chosen.
    ms.tenant = "tenant-2"
    module.sign_in(ours, "Alice")
    assert sorted(a["username"] for a in module.accounts(ours)) == ["Alice@contoso.test", "alice@contoso.test"]
    assert ours.get_access_token(account=named) is None
    assert ours.get_access_token(account="oid-Alice.tenant-2")["access_token"].startswith("at-Alice-")
    assert ours.logout(account="oid-alice.tenant-1") is True
    assert [a["username"] for a in module.accounts(module.open())] == ["Alice@contoso.test"]


def test_our_refresh_supersedes_msals_refresh_token_of_the_same_scopes(ms, tmp_path, capsys):
    path = tmp_path / "cache.json"
    ms.lifetime = 1  # our next silent call refreshes
    settings = {"MS_TENANT_ID": "tenant-1", "MS_CLIENT_ID": "app-id", "MS_CLIENT_SECRET": "app-secret",
                "MS_REDIRECT_URI": "https://app.test/callback", "MS_SCOPES": "User.Read Mail.Read",
                "MS_TOKEN_CACHE_FILE": str(path)}
    ms.codes["code-ours"] = "alice"
    OfficeSuiteProvider(settings).exchange_code("code-ours")
    # MSAL asks in its set's order (the process's hash seed): redeem until it
    # differs from ours, which leaves MSAL's second refresh token beside ours.
    for n in range(20):
        ms.codes["code-msal-%d" % n] = "alice"
        msal("redeem", path, ms.url + "/tenant-1", "--code", "code-msal-%d" % n, "--scopes", "User.Read Mail.Read",
             secret="app-secret")
        if len(json.loads(path.read_text())["RefreshToken"]) == 2:
            break
    assert len(json.loads(path.read_text())["RefreshToken"]) == 2
    again = OfficeSuiteProvider(settings)
    assert again.get_access_token(account="alice@contoso.test")["access_token"].startswith("at-alice-")
    again._save_cache()
    [rt] = json.loads(path.read_text())["RefreshToken"].values()
    assert rt["secret"] in ms.refresh
