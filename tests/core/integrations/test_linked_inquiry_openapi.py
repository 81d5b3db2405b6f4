"""The OpenAPI catalogue (JSON and YAML, file and address) and its planner,
against a local HTTP server."""
import http.server
import json
import logging
import threading

import pytest

from core.integrations import linked_inquiry_service as M
from core.integrations.zell_connection_models import (
    ConnectionAuthType as A,
    ConnectionSystemType as S,
    SavedConnection,
)

PETS = {
    "openapi": "3.0.0",
    "paths": {
        "/pets": {
            "GET": {"operationId": "listPets", "summary": "List all pets", "tags": ["pets"]},
            "parameters": [{"name": "x"}],
            "head": {},
            "post": {"operationId": "createPets", "summary": "Create a pet", "tags": ["pets"]},
        },
        "/pets/{petId}": {"get": {"operationId": "showPetById", "summary": "Info for a specific pet", "tags": ["pets"]}},
    },
}


def conn(kind=S.GENERIC_REST, **kw):
    base = dict(connection_id="c1", name="C", system_type=kind, auth_type=A.NONE, default_headers={},
                default_query_params={}, owner_user_id="u1", org_id="o1", sharing_scope="private", environment=None,
                tags=[], created_at="2026-01-01T00:00:00.000000+00:00", updated_at="2026-01-01T00:00:00.000000+00:00")
    base.update(kw)
    return SavedConnection(**base)


class Peer:
    def __init__(self):
        self.routes = {}
        self.hits = []
        peer = self

        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                peer.hits.append((self.path, dict(self.headers)))
                status, headers, body = peer.routes.get(self.path, (404, {}, b"nope"))
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


@pytest.fixture
def peer():
    p = Peer()
    yield p
    p.server.shutdown()
    p.server.server_close()


def test_catalogue_from_address_is_exact_and_cached(peer):
    peer.routes["/spec.json"] = (200, {"Content-Type": "application/json"}, json.dumps(PETS).encode())
    svc = M.LinkedInquiryService(object())
    c = conn(openapi_spec_url=f"  {peer.url}/spec.json ", default_headers={"Authorization": "Bearer secret"})
    ops = svc.describe_openapi_operations(c)
    assert ops == [
        {"operation_id": "listPets", "method": "GET", "path": "/pets", "summary": "List all pets", "description": "",
         "tags": ["pets"]},
        {"operation_id": "createPets", "method": "POST", "path": "/pets", "summary": "Create a pet",
         "description": "", "tags": ["pets"]},
        {"operation_id": "showPetById", "method": "GET", "path": "/pets/{petId}",
         "summary": "Info for a specific pet", "description": "", "tags": ["pets"]},
    ]
    first = svc._load_openapi_operations(c)
    assert svc._load_openapi_operations(c) is first
    assert len(peer.hits) == 1
    assert "Authorization" not in peer.hits[0][1]
    assert list(svc._openapi_cache) == [f"c1:{peer.url}/spec.json"]


@pytest.mark.parametrize("question, op, method, path, notes", [
    ("Show me all pets", "listPets", "GET", "/pets", ["List all pets"]),
    ("Run showPetById for pet 7", "showPetById", "GET", "/pets/{petId}", ["Info for a specific pet"]),
    ("Create a pet", "createPets", "POST", "/pets", ["Create a pet"]),
    ("What is up", "listPets", "GET", "/pets", ["List all pets"]),
    ("Count the bears", None, None, None, None),
])
def test_openapi_planner_scores(peer, question, op, method, path, notes):
    peer.routes["/spec.json"] = (200, {}, json.dumps(PETS).encode())
    svc = M.LinkedInquiryService(object())
    plan = svc._openapi_plan(conn(openapi_spec_url=peer.url + "/spec.json"), question)
    if op is None:
        assert plan is None
        return
    assert (plan.operation_name, plan.method, plan.path, plan.notes) == (op, method, path, notes)
    assert plan.intent == f"Call the OpenAPI operation {op}." and plan.planner_source == "openapi"
    assert plan.mode == "rest" and plan.tool_name == "rest_api_tool" and plan.query_params == {}
    assert plan.json_body is None


def test_generated_ids_and_odd_items(tmp_path, monkeypatch):
    spec = tmp_path / "spec.yaml"
    spec.write_text(
        "openapi: 3.0.0\n"
        "paths:\n"
        "  /:\n    get: {}\n"
        "  /users/{id}/:\n    DELETE: nope\n"
        "  /list: [1, 2]\n"
        "  /flags:\n    get:\n      operationId: no\n      summary: yes\n      tags: [on, 7]\n"
    )
    monkeypatch.setenv("ZELL_OPENAPI_SPEC_ROOTS", str(tmp_path))
    svc = M.LinkedInquiryService(object())
    ops = svc.describe_openapi_operations(conn(openapi_spec_url=str(spec)))
    assert [(o["operation_id"], o["method"]) for o in ops] == [
        ("get_root", "GET"), ("delete_users_{id}", "DELETE"), ("get_flags", "GET")]
    # YAML 1.1 typing: "no" is false (so the id is generated), "yes" reads as True.
    assert ops[2]["summary"] == "True" and ops[2]["tags"] == ["True", "7"]
    plan = svc._openapi_plan(conn(openapi_spec_url=str(spec)), "get the root")
    assert plan.operation_name == "get_root" and plan.notes == ["GET /"]


def test_local_paths_only_under_configured_roots(tmp_path, monkeypatch, caplog):
    spec = tmp_path / "spec.json"
    spec.write_text(json.dumps(PETS))
    monkeypatch.delenv("ZELL_OPENAPI_SPEC_ROOTS", raising=False)
    svc = M.LinkedInquiryService(object())
    with pytest.raises(PermissionError):
        svc._load_openapi_spec(str(spec))
    with caplog.at_level(logging.ERROR):
        assert svc._openapi_plan(conn(openapi_spec_url=str(spec)), "list pets") is None
    assert any(r.getMessage() == "Failed to load OpenAPI spec for connection=c1" for r in caplog.records)
    assert svc._openapi_cache == {}
    other = tmp_path / "other"
    other.mkdir()
    monkeypatch.setenv("ZELL_OPENAPI_SPEC_ROOTS", str(other))
    (other / "link.json").symlink_to(spec)  # a link out of the root does not count as inside
    with pytest.raises(PermissionError):
        svc._load_openapi_spec(str(other / "link.json"))
    with pytest.raises(PermissionError):
        svc._load_openapi_spec(str(other / ".." / "spec.json"))
    monkeypatch.setenv("ZELL_OPENAPI_SPEC_ROOTS", str(tmp_path))
    assert svc._load_openapi_spec(str(spec))["openapi"] == "3.0.0"
    with pytest.raises(FileNotFoundError):
        svc._load_openapi_spec("HTTPS://example.invalid/spec.json")


@pytest.mark.parametrize("text, error", [
    ("[1, 2]", "OpenAPI spec did not decode into an object."),
    ("", "OpenAPI spec did not decode into an object."),
    ("- a\n- b\n", "OpenAPI spec did not decode into an object."),
    ("a: [\n", None),
])
def test_documents_that_are_not_maps(tmp_path, monkeypatch, text, error):
    spec = tmp_path / "s.txt"
    spec.write_text(text)
    monkeypatch.setenv("ZELL_OPENAPI_SPEC_ROOTS", str(tmp_path))
    with pytest.raises(ValueError) as e:
        M.LinkedInquiryService(object())._load_openapi_spec(str(spec))
    if error:
        assert str(e.value) == error


def test_failed_fetch_is_logged_and_retried(peer, caplog):
    peer.routes["/spec.json"] = (500, {}, b"down")
    svc = M.LinkedInquiryService(object())
    c = conn(openapi_spec_url=peer.url + "/spec.json?api_key=k123")
    with caplog.at_level(logging.ERROR):
        assert svc.describe_openapi_operations(c) == []
        assert svc._openapi_plan(c, "list pets") is None
    msgs = [r.getMessage() for r in caplog.records]
    assert "Failed to describe OpenAPI operations for connection=c1" in msgs
    assert "Failed to load OpenAPI spec for connection=c1" in msgs
    assert svc._openapi_cache == {}
    before = len(peer.hits)
    peer.routes["/spec.json?api_key=k123"] = (200, {}, json.dumps({"openapi": "3"}).encode())
    assert svc.describe_openapi_operations(c) == []
    assert len(peer.hits) == before + 1 and len(svc._openapi_cache) == 1
    assert svc.describe_openapi_operations(c) == [] and len(peer.hits) == before + 1


def test_redirects_only_on_the_same_host(peer):
    peer.routes["/a"] = (302, {"Location": "/spec.json"}, b"")
    peer.routes["/spec.json"] = (200, {}, json.dumps(PETS).encode())
    other = f"http://localhost:{peer.server.server_address[1]}/spec.json"
    peer.routes["/away"] = (302, {"Location": other}, b"")
    svc = M.LinkedInquiryService(object())
    assert "paths" in svc._load_openapi_spec(peer.url + "/a")
    with pytest.raises(ValueError, match="another host"):
        svc._load_openapi_spec(peer.url + "/away")
    assert not any(p == "/spec.json" and h.get("Host", "").startswith("localhost") for p, h in peer.hits)


def test_other_kinds_and_blank_locations_read_nothing(peer):
    svc = M.LinkedInquiryService(object())
    assert svc._load_openapi_operations(conn(S.SQLITE, openapi_spec_url=peer.url + "/spec.json")) == []
    assert svc._load_openapi_operations(conn(openapi_spec_url="   ")) == []
    assert svc._load_openapi_operations(conn()) == []
    assert peer.hits == [] and svc._openapi_cache == {}


def test_dispatch_prefers_openapi_for_rest(peer):
    peer.routes["/spec.json"] = (200, {}, json.dumps(PETS).encode())
    svc = M.LinkedInquiryService(object())
    assert svc._plan_query(conn(openapi_spec_url=peer.url + "/spec.json"), "list pets").planner_source == "openapi"
    assert svc._plan_query(conn(openapi_spec_url=peer.url + "/spec.json"), "health").planner_source == "heuristic"


def test_recipes_for_generic_rest(peer):
    many = {"paths": {f"/r{i}": {"get": {"operationId": f"op{i}", "summary": "" if i == 1 else f"S{i}"}}
                      for i in range(12)}}
    many["paths"]["/pets/{petId}"] = many["paths"].pop("/r0")
    peer.routes["/many.json"] = (200, {}, json.dumps(many).encode())
    svc = M.LinkedInquiryService(object())
    c = conn(openapi_spec_url=peer.url + "/many.json")
    recipes = svc.get_prompt_recipes(c)
    assert len(recipes) == 8
    assert recipes[0] == {"key": "openapi_op1", "title": "op1", "question": "Use the op1 operation",
                          "description": "GET /r1"}
    assert list(recipes[0]) == ["key", "title", "question", "description"]
    assert [r["key"] for r in recipes] == [f"openapi_op{i}" for i in range(1, 9)]
    again = svc.get_prompt_recipes(c)
    assert again == recipes and again[0] is not recipes[0]
    # The recipe's question earns its operation the id-match weight.
    assert svc._plan_query(c, recipes[2]["question"]).operation_name == "op3"
    assert svc.get_prompt_recipes(conn()) == [{"key": "rest_status", "title": "Fetch Root Status",
                                               "question": "Show me the API status or root payload.",
                                               "description": "Basic connectivity and capability inspection."}]
    peer.routes["/bad.json"] = (404, {}, b"")
    with pytest.raises(Exception, match="404"):
        svc.get_prompt_recipes(conn(openapi_spec_url=peer.url + "/bad.json"))


@pytest.mark.parametrize("kind, n, plans", [
    (S.ELASTIC_REST, 4, ["/_cat/indices", "/*/_search", "/*/_search", "/_cluster/health"]),
    (S.OPENSEARCH, 4, ["/_cat/indices", "/*/_search", "/*/_search", "/_cluster/health"]),
    (S.ELASTIC_ESQL, 3, ["elastic_esql"] * 3),
    (S.SQLITE, 2, ["fallback", "sqlite_table_counts"]),
    (S.POSTGRES, 2, ["fallback", "postgres_table_counts"]),
    (S.GITLAB_API, 3, ["/api/v4/projects", "/api/v4/merge_requests", "/api/v4/user"]),
    (S.SALESFORCE, 0, []), (S.POWERBI, 0, []), (S.UNANET, 0, []), (S.GRAVIK, 0, []),
])
def test_fixed_recipes_lead_to_their_plans(kind, n, plans):
    svc = M.LinkedInquiryService(object())
    c = conn(kind)
    recipes = svc.get_prompt_recipes(c)
    assert len(recipes) == n
    got = []
    for r in recipes:
        p = svc._plan_query(c, r["question"])
        got.append(p.path if p.mode == "rest" else ("fallback" if p.planner_source == "fallback" else p.mode))
    assert got == plans


def _catalogue(n=50):
    words = ["pets", "orders", "invoices", "users", "projects", "tickets", "reports", "assets", "teams", "hours"]
    ops = []
    for i in range(n):
        w, v = words[i % len(words)], ["list", "show", "create", "update", "delete"][i % 5]
        method = {"list": "GET", "show": "GET", "create": "POST", "update": "PATCH", "delete": "DELETE"}[v]
        ops.append(M.OpenAPIOperation(f"{v}{w.title()}{i}", method, f"/{w}/{i}", f"{v.title()} the {w} {i}",
                                      f"Works on {w} of group {i % 7}", [w, f"g{i % 3}"]))
    return ops


QUESTIONS = ["Show me all pets", "list invoices", "create a ticket for group 3", "delete users 12", "hours",
             "update the projects 17", "What is up", "Count the bears", "showPets1", "assets of group 4 g2",
             "", "ÄÖ pets ✓", "orders/5 teams reports"]


def _direct(ops, question):
    # The planner over records the service has never seen: a fresh list each time.
    svc = M.LinkedInquiryService(object())
    svc._openapi_cache["c1:spec"] = list(ops)
    return svc._openapi_plan(conn(openapi_spec_url="spec"), question)


def _key(plan):
    return None if plan is None else (plan.operation_name, plan.method, plan.path, plan.notes, plan.intent)


def test_prepared_catalogue_gives_the_same_plans_and_honours_changes():
    svc = M.LinkedInquiryService(object())
    c = conn(openapi_spec_url="spec")
    ops = _catalogue()
    svc._openapi_cache["c1:spec"] = ops
    want = {q: _key(_direct(ops, q)) for q in QUESTIONS}
    assert sum(v is not None for v in want.values()) >= 8
    for _ in range(2):
        assert {q: _key(svc._openapi_plan(c, q)) for q in QUESTIONS} == want
    # A record edited in place (every writable field), one replaced in the same list, a shortened list.
    target = ops[13]
    for field, value, question in [("summary", "Refund the walrus", "refund walrus"),
                                   ("operation_id", "zebraCount", "zebraCount"),
                                   ("tags", ["penguins"], "penguins"),
                                   ("description", "Feeds the otters", "otters feeding"),
                                   ("path", "/narwhals", "narwhals"),
                                   ("method", "GET", "narwhals")]:
        before = _key(svc._openapi_plan(c, question))
        setattr(target, field, value)
        after = _key(svc._openapi_plan(c, question))
        assert after == _key(_direct(ops, question)) and after[0] == target.operation_id, field
        assert before != after or field == "method"
    assert _key(svc._openapi_plan(c, "narwhals"))[1] == "GET"
    ops[0] = M.OpenAPIOperation("yakShave", "GET", "/yaks", "Shave the yaks", "")
    assert _key(svc._openapi_plan(c, "shave yaks"))[0] == "yakShave"
    del ops[1:]
    assert _key(svc._openapi_plan(c, "list invoices"))[0] == "yakShave"
    # An edit that writes back the same text keeps the plans.
    ops[0].summary = ops[0].summary
    assert _key(svc._openapi_plan(c, "shave yaks"))[0] == "yakShave"
    # A replaced entry, a cleared cache (then read again from the file it names: none here), another connection.
    svc._openapi_cache["c1:spec"] = [M.OpenAPIOperation("llamaWalk", "GET", "/llamas", "Walk llamas", "")]
    assert svc._openapi_plan(c, "shave yaks") is None
    assert _key(svc._openapi_plan(c, "walk llamas"))[0] == "llamaWalk"
    other = conn(connection_id="c2", openapi_spec_url="spec")
    svc._openapi_cache["c2:spec"] = _catalogue(5)
    assert _key(svc._openapi_plan(other, "list pets"))[0] == "listPets0"
    assert _key(svc._openapi_plan(c, "llamas"))[0] == "llamaWalk"
    svc._openapi_cache.clear()
    assert svc._openapi_plan(c, "walk llamas") is None


def test_cache_values_that_are_not_lists_of_records():
    svc = M.LinkedInquiryService(object())
    c = conn(openapi_spec_url="spec")
    svc._openapi_cache["c1:spec"] = tuple(_catalogue(3))
    assert _key(svc._openapi_plan(c, "create invoices"))[0] == "createInvoices2"
    svc._openapi_cache["c1:spec"] = [object()]
    with pytest.raises(Exception):
        svc._openapi_plan(c, "list")
    svc._openapi_cache["c1:spec"] = []
    assert svc._openapi_plan(c, "list pets") is None


def test_many_connections_and_sixteen_threads():
    svc = M.LinkedInquiryService(object())
    catalogues = {}
    for i in range(40):  # more connections than prepared indexes are kept for
        catalogues[f"k{i}"] = _catalogue(10 + i)
        svc._openapi_cache[f"k{i}:spec"] = catalogues[f"k{i}"]
    want = {(k, q): _key(_direct(ops, q)) for k, ops in catalogues.items() for q in QUESTIONS[:6]}
    errors, barrier = [], threading.Barrier(16)

    def work(t):
        try:
            barrier.wait()
            for r in range(3):
                for i in range(40):
                    k = f"k{(i * 7 + t) % 40}" if t % 2 else "k0"
                    for q in QUESTIONS[:6]:
                        got = _key(svc._openapi_plan(conn(connection_id=k, openapi_spec_url="spec"), q))
                        if got != want[(k, q)]:
                            errors.append((k, q, got))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(16)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
