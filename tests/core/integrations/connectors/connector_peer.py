"""The scripted loopback peer of the connector tests and unsigned JWTs."""
import base64
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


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


def jwt(payload, parts=3):
    enc = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
    body = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
    segs = [enc(b'{"alg":"HS256"}'), enc(body), "sig"]
    return ".".join(segs[:parts])


def exp_in(seconds):
    return jwt({"exp": time.time() + seconds})
