import json
import socket
import ssl
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import pytest


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, so connection reuse shows
    disable_nagle_algorithm = True

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(parts.query, keep_blank_values=True).items()}
        self.server.seen.append({"method": self.command, "path": parts.path, "query": query,
                                 "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})
        route = parts.path.strip("/").split("/")
        status, headers, payload = 200, {}, json.dumps({"path": parts.path}).encode()
        if route[0] == "status":
            status = int(route[1])
            payload = query.get("body", "").encode()
        elif route[0] == "delay":
            time.sleep(float(route[1]))
        elif route[0] == "hold":  # answers when the test ends, or after 30 s: a time-out fires long before
            self.server.release.wait(30)
        elif route[0] == "close":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        elif route[0] == "header":
            headers = {k: v for k, v in query.items()}
        elif route[0] == "redirect":
            status, headers = 302, {"Location": query["to"]}
        elif route[0] == "drip":  # /drip/<bytes>/<seconds between them, or "hold">, after the headers
            self.send_response(200)
            self.send_header("Content-Length", route[1])
            self.end_headers()
            for _ in range(int(route[1])):
                self.wfile.flush()
                if route[2] == "hold":  # one gap, until the test ends or for 30 s
                    self.server.release.wait(30)
                    route[2] = "0"
                time.sleep(float(route[2]))
                self.wfile.write(b"x")
            return
        elif route[0] == "echo":
            payload = json.dumps({"method": self.command, "query": query, "body": body.decode()}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = do_PATCH = _serve

    def log_message(self, *args):
        pass


def _start(context=None):
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    server.daemon_threads = True
    server.seen = []
    server.release = threading.Event()
    server.handle_error = lambda request, address: None  # a client that gave up
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    scheme = "https" if context else "http"
    server.url = f"{scheme}://127.0.0.1:{server.server_address[1]}"
    server.port = server.server_address[1]
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    return server


def _stop(server):
    server.release.set()
    server.shutdown()
    server.server_close()


@pytest.fixture
def http_server():
    server = _start()
    yield server
    _stop(server)


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory):
    """A CA and a server certificate for 127.0.0.1, made with openssl for this run."""
    d = tmp_path_factory.mktemp("ca")
    run = lambda *args: subprocess.run(args, cwd=d, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=vt test CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=127.0.0.1")
    (d / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    return d


@pytest.fixture
def https_server(test_ca, monkeypatch):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(test_ca / "server.pem", test_ca / "server.key")
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(test_ca / "ca.pem"))
    server = _start(context)
    yield server
    _stop(server)


@pytest.fixture
def refused_port():
    # Bound but not listening for the whole test: connections are refused,
    # and no other process can take the port meanwhile.
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    yield s.getsockname()[1]
    s.close()
