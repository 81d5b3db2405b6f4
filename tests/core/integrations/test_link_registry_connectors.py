"""The connection test and credential verification of the connector kinds, against a local server."""
import json
import threading
import types
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs

import pytest

from core.integrations import link_registry_service as L
from core.integrations.zell_connection_models import ConnectionAuthType as A, ConnectionSystemType as S, SavedConnection


class Business(BaseHTTPRequestHandler):
    def do_GET(self):
        self._route()

    def do_POST(self):
        self._route()

    def _route(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.server.seen.append((self.command, self.path, self.headers.get("Authorization"), body))
        p = self.path
        if p == "/login":
            creds = json.loads(body)
            ok = creds == {"username": "erp", "password": "right"}
            return self._reply(200 if ok else 401, {"token": "erp-token"} if ok else {"error": "bad"})
        if p == "/services/data":
            return self._reply(200, [{"version": "60.0"}, {"version": "61.0"}])
        if p in ("/services/oauth2/token", "/tenant-1/oauth2/v2.0/token"):
            form = parse_qs(body.decode())
            ok = form.get("client_secret") == ["s3"] and form.get("grant_type") == ["client_credentials"]
            return self._reply(200 if ok else 400, {"access_token": "tok"} if ok else {"error": "invalid_client"})
        if p == "/groups":
            return self._reply(200, {"value": [{"id": 1}, {"id": 2}]})
        if p == "/probe-ok":
            return self._reply(200, {})
        return self._reply(503, {"down": True})

    def _reply(self, status, payload):
        data = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *a):
        pass


@pytest.fixture
def server():
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Business)
    srv.seen = []
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    yield srv, f"http://127.0.0.1:{srv.server_address[1]}"
    srv.shutdown()
    srv.server_close()


@pytest.fixture
def svc(tmp_path):
    cfg = types.SimpleNamespace(
        connections_registry_path=tmp_path / "c.json", connections_audit_log_path=tmp_path / "a.jsonl",
        connections_recipe_registry_path=tmp_path / "r.json", connections_query_history_path=tmp_path / "h.jsonl",
        connections_secret_store_path=tmp_path / "s.json",
        connections=types.SimpleNamespace(secret_backend="local", shared_publisher_ids=[]))
    return L.LinkRegistryService(cfg)


def make(svc, kind, base, secret=None, **kw):
    fields = dict(connection_id=f"c-{kind.value}", name="n", system_type=kind, base_url=base, auth_type=A.BASIC if secret else A.NONE,
                  default_headers={}, default_query_params={}, owner_user_id="u", org_id="o", sharing_scope="private",
                  environment=None, tags=[], created_at="t", updated_at="t")
    fields.update(kw)
    if secret:
        fields["credential_ref"] = svc._secrets.put_secret(fields["connection_id"], secret)
    return SavedConnection(**fields)


def last_event(svc):
    return svc.list_audit_events(limit=1)[0]


def test_unanet(svc, server):
    _, base = server
    ok = svc.test_connection(make(svc, S.UNANET, base + "/", {"username": "erp", "password": "right"}))
    assert ok.ok and ok.message == "Unanet authenticated (login exchange succeeded)."
    bad = svc.test_connection(make(svc, S.UNANET, base, {"username": "erp", "password": "wrong"}))
    assert not bad.ok and bad.message.startswith("Unanet login failed with status 401: ")
    assert last_event(svc)["status"] == "error"
    none = svc.test_connection(make(svc, S.UNANET, base))
    assert none.message == "Unanet connection has no stored credentials."
    v = svc.verify_credentials(make(svc, S.UNANET, base, {"username": "erp", "password": "right"}))
    assert v.ok and v.message == "Unanet credentials verified (login exchange succeeded)."


def test_salesforce(svc, server):
    srv, base = server
    r = svc.test_connection(make(svc, S.SALESFORCE, base))
    assert r.ok and r.message == "Salesforce reachable (version list)." and r.detail == {"status_code": 200, "api_versions": 2}
    assert srv.seen[-1][2] is None
    good = make(svc, S.SALESFORCE, base, {"username": "cid", "password": "s3"})
    assert svc.verify_credentials(good).message == "Salesforce credentials verified (token exchange succeeded)."
    bad = svc.verify_credentials(make(svc, S.SALESFORCE, base, {"username": "cid", "password": "nope"}, connection_id="c-bad"))
    assert not bad.ok and bad.message.startswith("Salesforce token request failed with status 400: ")
    assert last_event(svc)["action"] == "verify_credentials" and last_event(svc)["status"] == "error"


def test_gravik(svc, server):
    srv, base = server
    passive = svc.test_connection(make(svc, S.GRAVIK, base))
    assert passive.ok and passive.detail["mode"] == "passive" and passive.detail["active_probe_configured"] is False
    n = len(srv.seen)
    no_consent = svc.test_connection(make(svc, S.GRAVIK, base, default_query_params={"gravik_probe_path": "probe-ok"}))
    assert no_consent.detail["mode"] == "passive" and len(srv.seen) == n
    active = svc.test_connection(make(svc, S.GRAVIK, base, default_query_params={"gravik_probe_path": "probe-ok"}, canary_enabled=True))
    assert active.ok and active.message == "GRAVIK reachable (approved probe)." and active.detail["outcome"] == "success"
    assert last_event(svc)["detail"] == {"system_type": "gravik", "mode": "active"}
    down = svc.test_connection(make(svc, S.GRAVIK, base, default_query_params={"gravik_probe_path": "/down"}, canary_enabled=True))
    assert not down.ok and down.message.startswith("GRAVIK probe failed (outcome: ") and last_event(svc)["status"] == "failed"


def test_powerbi(svc, server):
    srv, base = server
    params = {"tenant_id": " tenant-1 ", "login_base": base}
    r = svc.test_connection(make(svc, S.POWERBI, base, {"username": "app", "password": "s3"}, default_query_params=params))
    assert r.ok and r.detail == {"status_code": 200, "workspaces": 2}
    assert srv.seen[-1][2] == "Bearer tok" and "tenant" not in srv.seen[-1][1]
    n = len(svc.list_audit_events(limit=0))
    from core.integrations.connectors.bi_report_connector import PowerBiAuthError
    with pytest.raises(PowerBiAuthError, match="no tenant_id"):
        svc.test_connection(make(svc, S.POWERBI, base, {"username": "app", "password": "s3"}, connection_id="c-x"))
    assert len(svc.list_audit_events(limit=0)) == n
