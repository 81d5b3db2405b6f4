"""Local REST peers for the connected-query tests: a GitLab API stand-in and an
OpenAPI-described item service, on loopback ports. Each records every request
as received (method, path, query, lower-cased headers, body) and checks its
own credential the way the real service does."""

import json
import threading
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

from .local_server import serve, stop


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = urlsplit(self.path)
        seen = {"method": self.command, "path": parts.path, "query": {k: v[-1] for k, v in parse_qs(parts.query).items()},
                "raw_path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}
        peer = self.server.peer
        with peer.lock:
            peer.requests.append(seen)
        status, payload, ctype = peer.answer(seen)
        data = payload if isinstance(payload, bytes) else (
            payload.encode() if isinstance(payload, str) else json.dumps(payload).encode())
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("X-Request-Id", "req-%d" % len(peer.requests))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _serve

    def log_message(self, *args):
        pass


class Peer:
    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()
        self.routes = {}  # (method, path) -> (status, payload, content type)
        self.server, self.url = serve(_Handler, peer=self)

    def close(self):
        stop(self.server)

    def route(self, method, path, status, payload, ctype="application/json"):
        self.routes[(method, path)] = (status, payload, ctype)

    def answer(self, seen):
        hit = self.routes.get((seen["method"], seen["path"]))
        if hit is not None:
            return hit
        return 404, {"message": "404 Not Found"}, "application/json"

    def last(self):
        return self.requests[-1]


class GitLab(Peer):
    """The v4 API: a token in PRIVATE-TOKEN or a bearer header, 401 otherwise."""

    def __init__(self, token):
        super().__init__()
        self.token = token
        self.route("GET", "/api/v4/user", 200, {"id": 7, "username": "ada", "name": "Ada Lovelace",
                                                "state": "active"})
        self.route("GET", "/api/v4/projects", 200, [
            {"id": i, "name": "proj-%d" % i, "path_with_namespace": "grp/proj-%d" % i,
             "web_url": "https://gitlab.example/grp/proj-%d" % i} for i in range(1, 13)])
        self.route("GET", "/api/v4/merge_requests", 200, [
            {"iid": 3, "title": "Fix the login", "state": "opened", "references": {"full": "grp/proj-1!3"}},
            {"iid": 4, "title": "Docs", "state": "opened", "references": {}}])

    def answer(self, seen):
        h = seen["headers"]
        if h.get("private-token") != self.token and h.get("authorization") != "Bearer " + self.token:
            return 401, {"message": "401 Unauthorized"}, "application/json"
        return super().answer(seen)


OPENAPI = {
    "openapi": "3.0.3",
    "info": {"title": "Items", "version": "1"},
    "paths": {
        "/items": {
            "get": {"operationId": "listItems", "summary": "List items in the catalogue", "tags": ["items"]},
            "post": {"operationId": "createItem", "summary": "Create an item", "tags": ["items"]},
        },
        "/items/{id}": {
            "delete": {"operationId": "deleteItem", "summary": "Delete an item from the catalogue",
                       "tags": ["items"]},
        },
        "/status": {"get": {"operationId": "getStatus", "summary": "Service status"}},
    },
}


class ItemService(Peer):
    """An OpenAPI-described API that takes its key as the `api_key` query parameter."""

    def __init__(self, key):
        super().__init__()
        self.key = key
        self.items = [{"id": i, "name": "item-%d" % i, "price": i * 1.5} for i in range(1, 11)]
        self.route("GET", "/openapi.json", 200, OPENAPI)

    def answer(self, seen):
        if seen["path"] == "/openapi.json":
            return super().answer(seen)
        if seen["query"].get("api_key") != self.key:
            return 403, {"error": "forbidden", "detail": "missing or wrong api key"}, "application/json"
        if seen["method"] == "GET" and seen["path"] == "/items":
            return 200, {"items": self.items, "count": len(self.items)}, "application/json"
        if seen["method"] == "DELETE" and seen["path"].startswith("/items/"):
            self.items = [i for i in self.items if str(i["id"]) != seen["path"].rsplit("/", 1)[1]]
            return 204, b"", "application/json"
        if seen["method"] == "GET" and seen["path"] in ("/", "/status"):
            return 200, "<html><body>" + "ok " * 600 + "</body></html>", "text/html; charset=utf-8"
        return super().answer(seen)
