"""The proxy part of the credential rule, through the meter: a proxy named by the environment never carries a
call to this machine over plain http, where it would read every credential of the call in the clear."""
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from core.observability import outbound_call_meter as ocm
from core.observability.metrics import DependencySystem as DS

PROXY_VARS = ["http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"]


class _Proxy(BaseHTTPRequestHandler):
    """An HTTP proxy that keeps every request it was handed, as it came."""

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.server.seen.append({"target": self.path, "headers": dict(self.headers.items()), "body": body})
        payload = json.dumps({"via": "proxy"}).encode()
        self.send_response(200)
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
    server.url = f"http://127.0.0.3:{server.server_address[1]}"
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    yield server
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("variable", ["http_proxy", "ALL_PROXY"])
def test_credentials_to_this_machine_never_pass_the_environment_proxy(http_server, proxy, monkeypatch, variable):
    monkeypatch.setenv(variable, proxy.url)
    host = http_server.url.removeprefix("http://")
    calls = [
        dict(url=f"{http_server.url}/echo", headers={"Authorization": "Bearer meter-bearer-s3cret"}),
        dict(url=f"http://svc:meter-url-s3cret@{host}/echo"),
        dict(url=f"{http_server.url}/echo", auth=("svc", "meter-basic-s3cret")),
        dict(url=f"{http_server.url}/echo", method="POST", data={"client_secret": "meter-form-s3cret"}),
    ]
    results = []
    for c in calls:
        url = c.pop("url")
        results.append(ocm.instrumented_request(DS.GENERIC_REST, "probe", c.pop("method", "GET"), url,
                                                session=ocm.Session(), **c))
    assert proxy.seen == []
    assert [r.response.json()["method"] for r in results] == ["GET", "GET", "GET", "POST"]
    assert len(http_server.seen) == len(calls)
    assert "Bearer meter-bearer-s3cret" == http_server.seen[0]["headers"]["authorization"]
    assert b"meter-form-s3cret" in http_server.seen[3]["body"]


def test_an_address_without_a_scheme_is_judged_as_libcurl_sends_it(http_server, proxy, monkeypatch):
    # libcurl takes "127.0.0.1:port/echo" as plain http to this machine: no proxy may read it.
    monkeypatch.setenv("http_proxy", proxy.url)
    url = http_server.url.removeprefix("http://") + "/echo"
    result = ocm.instrumented_request(DS.GENERIC_REST, "probe", "GET", url, session=ocm.Session(),
                                      headers={"Authorization": "Bearer meter-bare-s3cret"})
    assert result.response.json()["method"] == "GET"
    assert proxy.seen == []
    assert http_server.seen[-1]["headers"]["authorization"] == "Bearer meter-bare-s3cret"
