"""A connector's stored credentials and the proxy the environment names: a call to a loopback peer over plain
http goes straight to it, so the proxy never sees the client secret or the access token."""
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl

import pytest

from core.integrations.connectors import crm_connector as C

PROXY_VARS = ["http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"]
CREDS = {"username": "cid", "password": "crm-client-s3cret"}
QUERY = "/services/data/v61.0/query"


class _Proxy(BaseHTTPRequestHandler):
    """An HTTP proxy that keeps every request it was handed and answers as the token endpoint would."""

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.server.seen.append({"target": self.path, "headers": dict(self.headers.items()), "body": body})
        payload = json.dumps({"access_token": "from-proxy"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = _serve

    def log_message(self, *args):
        pass


@pytest.fixture
def proxy(monkeypatch):
    for name in PROXY_VARS:
        monkeypatch.delenv(name, raising=False)
    server = ThreadingHTTPServer(("127.0.0.3", 0), _Proxy)
    server.daemon_threads = True
    server.seen = []
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    yield f"http://127.0.0.3:{server.server_address[1]}", server.seen
    server.shutdown()
    server.server_close()


@pytest.fixture(autouse=True)
def clean_cache():
    C._token_cache.clear()
    yield
    C._token_cache.clear()


@pytest.mark.parametrize("variable", ["http_proxy", "all_proxy"])
def test_the_environment_proxy_never_sees_a_connector_credential(http_peer, conn, proxy, monkeypatch, variable):
    proxy_url, proxy_seen = proxy
    monkeypatch.setenv(variable, proxy_url)
    http_peer.route("POST", "/services/oauth2/token", (200, {"access_token": "crm-access-t0ken",
                                                             "instance_url": http_peer.url + "/"}))
    http_peer.route("GET", QUERY, (200, {"records": [{"Id": "1"}], "done": True}))
    try:
        out = C.CrmConnector(conn(http_peer.url), lambda: CREDS).soql_query("select Id from Account")
    except Exception as e:  # what a proxy's answer makes of the call is beside the point below
        out = e
    assert proxy_seen == []
    assert out["payload"]["records"] == [{"Id": "1"}]
    [token] = http_peer.calls("POST", "/services/oauth2/token")
    assert ("client_secret", "crm-client-s3cret") in parse_qsl(token["body"].decode())
    assert http_peer.calls("GET", QUERY)[0]["headers"]["authorization"] == "Bearer crm-access-t0ken"
