"""A Milvus server in miniature that speaks the REST API (v2) the provider
uses: collections has/create/load/list/get_stats/flush, entities
insert/search/query/delete. It keeps rows in memory, evaluates filters with
milvus_expr, checks the bearer token and records every request."""
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from milvus_expr import ExprError, evaluate


class FakeMilvus:
    def __init__(self, token="root:Milvus"):
        self.token = token
        self.requests = []  # (path, authorization header, body)
        self.collections = {}
        self.next_id = 450000000000000000
        self.lock = threading.Lock()
        self.fail = {}  # path -> (http status, milvus code, message)
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
                path = self.path.removeprefix("/v2/vectordb/")
                with outer.lock:
                    outer.requests.append((path, self.headers.get("Authorization"), body))
                    status, reply = outer.handle(path, body, self.headers.get("Authorization"))
                data = json.dumps(reply).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.uri = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def paths(self):
        return [r[0] for r in self.requests]

    def rows(self, name):
        return self.collections[name]["rows"]

    def handle(self, path, body, auth):
        try:
            return self._handle(path, body, auth)
        except ExprError as e:
            # Milvus answers a filter it cannot parse with this code.
            return 200, {"code": 1100, "message": f"failed to create query plan: cannot parse expression: {e}"}

    def _handle(self, path, body, auth):
        if self.token and auth != f"Bearer {self.token}":
            return 200, {"code": 1800, "message": "user hasn't authenticated"}
        if path in self.fail:
            status, code, message = self.fail[path]
            return status, {"code": code, "message": message}
        name = body.get("collectionName")
        col = self.collections.get(name)
        if path == "collections/has":
            return 200, {"code": 0, "data": {"has": col is not None}}
        if path == "collections/create":
            self.collections[name] = {"rows": {}, "schema": body["schema"], "index": body.get("indexParams")}
            return 200, {"code": 0, "data": {}}
        if path == "collections/list":
            return 200, {"code": 0, "data": sorted(self.collections)}
        if col is None:
            return 200, {"code": 100, "message": f"collection not found[collection={name}]"}
        if path in ("collections/load", "collections/flush"):
            return 200, {"code": 0, "data": {}}
        if path == "collections/get_stats":
            return 200, {"code": 0, "data": {"rowCount": len(col["rows"])}}
        if path == "entities/insert":
            ids = []
            for row in body["data"]:
                self.next_id += 1
                col["rows"][self.next_id] = dict(row, id=self.next_id)
                ids.append(self.next_id)
            return 200, {"code": 0, "data": {"insertCount": len(ids), "insertIds": ids}}
        if path == "entities/query":
            hits = [r for r in col["rows"].values() if evaluate(body["filter"], r)]
            return 200, {"code": 0, "data": [{f: r.get(f) for f in body["outputFields"]} for r in hits]}
        if path == "entities/delete":
            for key in [k for k, r in col["rows"].items() if evaluate(body["filter"], r)]:
                del col["rows"][key]
            return 200, {"code": 0, "data": {}}
        if path == "entities/search":
            (query,) = body["data"]
            scored = []
            for r in col["rows"].values():
                if body.get("filter") and not evaluate(body["filter"], r):
                    continue
                scored.append((sum(a * b for a, b in zip(query, r["vector"])), r))
            scored.sort(key=lambda x: -x[0])
            out = [dict({f: r.get(f) for f in body["outputFields"]}, id=r["id"], distance=d)
                   for d, r in scored[:body["limit"]]]
            return 200, {"code": 0, "data": out}
        return 404, {"code": 404, "message": "unknown path"}
