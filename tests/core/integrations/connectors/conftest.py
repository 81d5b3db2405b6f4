"""A scripted loopback peer for the connector tests, over HTTP and HTTPS.

Each route answers from a list of replies in turn (the last one repeats);
every request is recorded with its headers and body."""
import os
import sys
import json
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import pytest

sys.path.insert(0, os.path.dirname(__file__))


class _Peer(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = urlsplit(self.path)
        seen = {"method": self.command, "path": parts.path, "raw_path": self.path,
                "query": {k: v[0] for k, v in parse_qs(parts.query, keep_blank_values=True).items()},
                "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}
        self.server.seen.append(seen)
        replies = self.server.routes.get((self.command, parts.path))
        if replies is None:
            status, headers, payload = 404, {}, {"error": "no route"}
        else:
            reply = replies.pop(0) if len(replies) > 1 else replies[0]
            if callable(reply):
                reply = reply(seen)
            status, headers, payload = (reply[0], {}, reply[1]) if len(reply) == 2 else reply
        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = _serve

    def log_message(self, *args):
        pass


class Peer:
    def __init__(self, context=None):
        self.srv = ThreadingHTTPServer(("127.0.0.1", 0), _Peer)
        self.srv.daemon_threads = True
        self.srv.seen, self.srv.routes = [], {}
        if context is not None:
            self.srv.socket = context.wrap_socket(self.srv.socket, server_side=True)
        self.url = f"{'https' if context else 'http'}://127.0.0.1:{self.srv.server_address[1]}"
        threading.Thread(target=self.srv.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()

    def route(self, method, path, *replies):
        """Replies are (status, payload) or (status, headers, payload) or a callable of the request."""
        self.srv.routes[(method, path)] = list(replies)

    @property
    def seen(self):
        return self.srv.seen

    def calls(self, method, path):
        return [s for s in self.srv.seen if s["method"] == method and s["path"] == path]

    def close(self):
        self.srv.shutdown()
        self.srv.server_close()


@pytest.fixture(params=["http", "https"])
def peer(request, monkeypatch):
    context = None
    if request.param == "https":
        ca = request.getfixturevalue("test_ca")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(ca / "server.pem", ca / "server.key")
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(ca / "ca.pem"))
    p = Peer(context)
    yield p
    p.close()


@pytest.fixture
def http_peer():
    p = Peer()
    yield p
    p.close()


class Gauges:
    """Records the gauge writes of core.observability.metrics."""

    def __init__(self, monkeypatch):
        from core.observability import metrics
        self.calls = []
        for name in ("set_credential_expiry_seconds", "set_external_quota", "set_dependency_freshness",
                     "record_powerbi_refresh"):
            real = getattr(metrics, name)

            def spy(*a, _name=name, _real=real, **kw):
                self.calls.append((_name, kw))
                return _real(*a, **kw)
            monkeypatch.setattr(metrics, name, spy)

    def of(self, name):
        return [kw for n, kw in self.calls if n == name]


@pytest.fixture
def gauges(monkeypatch):
    return Gauges(monkeypatch)


class Conn:
    """The fields of a saved connection the connectors read."""

    def __init__(self, base_url, connection_id="c1", params=None, instance_url=None):
        self.base_url, self.connection_id = base_url, connection_id
        self.default_query_params = params or {}
        self.instance_url = instance_url


@pytest.fixture
def conn():
    return Conn
