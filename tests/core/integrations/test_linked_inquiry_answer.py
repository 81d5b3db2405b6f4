"""The connected query entry end to end (real SQLite files, a real PostgreSQL
15 cluster, stand-in executors for the remote kinds) and the answer text."""
import json
import logging
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from core.integrations import link_registry_service as L
from core.integrations import linked_inquiry_service as M
from core.integrations.zell_connection_models import (
    ConnectionAuthType as A,
    ConnectionSystemType as S,
    SavedConnection,
)
from tests.core.integrations.test_link_registry_postgres import PASSWORD, READER_PASSWORD, pg, server_env  # noqa: F401  (fixture)
from tests.core.integrations.test_link_registry_service import make_config
from tests.core.integrations.test_linked_inquiry_llm import Model

LOGGER = "core.integrations.linked_inquiry_service"


def conn(kind=S.SQLITE, **kw):
    base = dict(connection_id="c1", name="Shop", system_type=kind, auth_type=A.NONE, default_headers={},
                default_query_params={}, owner_user_id="u1", org_id="o1", sharing_scope="private", environment=None,
                tags=[], created_at="2026-01-01T00:00:00.000000+00:00", updated_at="2026-01-01T00:00:00.000000+00:00")
    base.update(kw)
    return SavedConnection(**base)


def plan(mode, **kw):
    base = dict(intent="Do it.", planner_source="heuristic", mode=mode, tool_name=f"tool_{mode}")
    base.update(kw)
    return M.QueryPlan(**base)


def trace(kind="sqlite"):
    return M.ConnectedQueryTrace(connection_id="c1", connection_name="Shop", system_type=kind, question="q",
                                 intent="i", planner_source="heuristic", tool_name="t")


class Registry:
    """The real connection service over files under tmp_path."""

    def __init__(self, tmp_path):
        self.cfg = make_config(tmp_path)
        self.svc = L.LinkRegistryService(self.cfg)

    def history_lines(self):
        p = self.cfg.connections_query_history_path
        return [json.loads(line) for line in p.read_text().splitlines()] if p.exists() else []

    def audit_lines(self):
        p = self.cfg.connections_audit_log_path
        return [json.loads(line) for line in p.read_text().splitlines()] if p.exists() else []

    def raw(self):
        return "".join(p.read_text() for p in (self.cfg.connections_query_history_path,
                                               self.cfg.connections_audit_log_path) if p.exists())


@pytest.fixture
def reg(tmp_path):
    return Registry(tmp_path)


@pytest.fixture
def clock(monkeypatch):
    ticks = iter(f"2026-05-0{i}T00:00:00+00:00" for i in range(1, 10))
    monkeypatch.setattr(M, "_utc_now_iso", lambda: next(ticks))


@pytest.fixture
def shop(tmp_path):
    path = tmp_path / "shop.db"
    c = sqlite3.connect(path)
    c.executescript("CREATE TABLE orders (id INTEGER, amount REAL, note TEXT, raw BLOB);"
                    "CREATE TABLE users (id INTEGER); CREATE TABLE empty (x);")
    c.executemany("INSERT INTO orders VALUES (?, ?, ?, ?)", [(i, i * 1.5, f"n{i}", b"\x00\xff") for i in range(12)])
    c.executemany("INSERT INTO users VALUES (?)", [(i,) for i in range(4)])
    c.commit()
    c.close()
    return path


class Planned(M.LinkedInquiryService):
    """A service whose planner hands back a fixed plan and counts its calls."""

    def __init__(self, registry, the_plan, **kw):
        super().__init__(registry, **kw)
        self.the_plan = the_plan
        self.planned = []

    def _plan_query(self, connection, question):
        self.planned.append(question)
        if isinstance(self.the_plan, BaseException):
            raise self.the_plan
        return self.the_plan


# --- the whole road against real databases ---------------------------------------------------------------------

def test_sqlite_table_counts_end_to_end(reg, shop, clock):
    svc = M.LinkedInquiryService(reg.svc)
    out = svc.query_connection(conn(resource_path=str(shop)), "  What are the top tables by ROW count?\n",
                               user_id="u7", org_id="")
    assert out.ok is True and out.error is None
    assert out.answer == "Top tables by row count: orders (12), users (4), empty (0)."
    assert out.result["row_count"] == 3
    t = out.trace
    assert (t.connection_id, t.connection_name, t.system_type, t.question, t.planner_source, t.tool_name) == (
        "c1", "Shop", "sqlite", "What are the top tables by ROW count?", "heuristic", "sqlite_query")
    assert t.status_code == 200 and t.outcome == "success" and t.row_count == 3 and t.notes == []
    (h,) = reg.history_lines()
    assert {k: h[k] for k in ("connection_id", "connection_name", "question", "interpreted_intent", "final_answer",
                              "status", "user_id", "org_id", "tool_name", "method", "generated_query",
                              "started_at", "completed_at")} == {
        "connection_id": "c1", "connection_name": "Shop", "question": "What are the top tables by ROW count?",
        "interpreted_intent": "Find the tables with the highest row counts.", "final_answer": out.answer,
        "status": "ok", "user_id": "u7", "org_id": "o1", "tool_name": "sqlite_query", "method": None,
        "generated_query": 'SELECT name FROM sqlite_master ...; then SELECT COUNT(*) FROM "<table>"',
        "started_at": "2026-05-01T00:00:00+00:00", "completed_at": "2026-05-02T00:00:00+00:00"}
    assert h["raw_response_summary"] == [{"table": "orders", "row_count": 12}, {"table": "users", "row_count": 4},
                                         {"table": "empty", "row_count": 0}]
    (a,) = reg.audit_lines()
    assert (a["action"], a["connection_id"], a["status"], a["org_id"], a["owner_user_id"]) == (
        "query", "c1", "ok", "o1", "u1")
    assert a["detail"] == {"intent": "Find the tables with the highest row counts.", "tool_name": "sqlite_query"}


def test_sqlite_rows_of_every_type_are_stored(reg, shop, clock):
    svc = Planned(reg.svc, plan("sqlite_sql", sql="SELECT * FROM orders ORDER BY id"))
    out = svc.query_connection(conn(resource_path=str(shop)), "orders", org_id="o9")
    assert out.ok and out.answer == "Returned 12 rows from the SQLite database."
    (h,) = reg.history_lines()
    assert h["org_id"] == "o9" and h["generated_query"] == "SELECT * FROM orders ORDER BY id"
    assert len(h["raw_response_summary"]) == 10
    assert h["raw_response_summary"][1] == {"id": 1, "amount": 1.5, "note": "n1", "raw": out.result["rows"][1]["raw"]}
    svc.the_plan = plan("sqlite_sql", sql="SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")
    assert svc.query_connection(conn(resource_path=str(shop)), "tables").answer == (
        "Found 3 tables: empty, orders, users.")


def test_sqlite_failure_is_recorded(reg, tmp_path, clock, caplog):
    svc = M.LinkedInquiryService(reg.svc)
    missing = tmp_path / "none.db"
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        out = svc.query_connection(conn(resource_path=str(missing)), "list tables")
    text = f"SQLite file not found: {missing}"
    assert (out.ok, out.answer, out.error, out.result) == (False, "Query failed: " + text, text, None)
    assert out.trace.notes == [text] and out.trace.sql is None
    (h,) = reg.history_lines()
    assert h["status"] == "failed" and h["final_answer"] == out.answer
    assert h["raw_response_summary"] == {"error": text}
    assert h["completed_at"] == "2026-05-02T00:00:00+00:00"
    (a,) = reg.audit_lines()
    assert a["status"] == "failed" and a["detail"] == {"intent": "List the available SQLite tables.", "error": text}
    (rec,) = [r for r in caplog.records if r.name == LOGGER]
    assert rec.getMessage() == "Connected query failed for connection=c1"
    assert rec.exc_info and rec.exc_info[0] is FileNotFoundError


@pytest.fixture
def pg_dsn(pg):  # noqa: F811
    d = pg.admin_dsn
    setup = ("DROP TABLE IF EXISTS kinds; CREATE TABLE kinds (id int, amount numeric(12,3), d date, at timestamptz,"
             " raw bytea, u uuid, doc jsonb, big numeric);"
             "INSERT INTO kinds VALUES (1, 1234.500, '2024-02-29', '2024-01-02 03:04:05+00', '\\xdeadbeef',"
             " '12345678-1234-5678-1234-567812345678', '{\"k\": [1, null]}', 123456789012345678901234567890);")
    subprocess.run(["/usr/lib/postgresql/15/bin/psql", d, "-v", "ON_ERROR_STOP=1", "-q", "-c", setup], check=True,
                   capture_output=True, timeout=60, env=server_env())
    return pg.reader_dsn  # connected queries run as the read-only role


def test_postgres_values_of_every_type_reach_history(reg, pg_dsn, clock):
    svc = Planned(reg.svc, plan("postgres_sql", sql="SELECT * FROM kinds"))
    out = svc.query_connection(conn(S.POSTGRES, resource_path=pg_dsn), "all kinds")
    assert out.ok, out.error
    assert out.answer == "Returned 1 rows from Postgres."
    (h,) = reg.history_lines()
    (row,) = h["raw_response_summary"]
    assert row == out.result["rows"][0]
    assert row["d"] == "2024-02-29" and row["at"] == "2024-01-02T03:04:05+00:00" and row["raw"] == "3q2+7w=="
    assert row["u"] == "12345678-1234-5678-1234-567812345678" and row["doc"] == {"k": [1, None]}
    assert row["amount"] == 1234.5 and row["big"] == pytest.approx(1.2345678901234568e+29)
    assert PASSWORD not in reg.raw() and READER_PASSWORD not in reg.raw()


def test_postgres_table_forms_and_failure_without_secrets(reg, pg_dsn, clock, caplog):
    svc = M.LinkedInquiryService(reg.svc)
    c = conn(S.POSTGRES, resource_path=pg_dsn)
    out = svc.query_connection(c, "list tables")
    assert out.ok and out.answer.startswith("Found ") and "public.kinds" in out.answer
    out = svc.query_connection(c, "list the schemas")
    assert out.ok and out.answer.startswith("Available Postgres schemas: ") and "public" in out.answer
    bad = pg_dsn.replace("@", "x@", 1)  # a wrong password: the server refuses the login
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        out = svc.query_connection(conn(S.POSTGRES, resource_path=bad), "list tables")
    assert out.ok is False and out.answer == "Query failed: " + out.error
    seen = out.answer + json.dumps(out.trace.as_dict()) + reg.raw() + caplog.text
    assert READER_PASSWORD not in seen and "x@" not in seen
    assert [e["status"] for e in reg.audit_lines()] == ["ok", "ok", "failed"]


# --- dispatch, with stand-in executors ---------------------------------------------------------------------------

EXECUTORS = {
    "sqlite_sql": ("_execute_sqlite_sql", True, False),
    "sqlite_table_counts": ("_execute_sqlite_table_counts", False, False),
    "postgres_sql": ("_execute_postgres_sql", True, False),
    "postgres_table_counts": ("_execute_postgres_table_counts", False, False),
    "rest": ("_execute_rest", True, True),
    "elastic_esql": ("_execute_elastic_esql", True, True),
    "salesforce_soql": ("_execute_salesforce_soql", True, True),
    "salesforce_versions": ("_execute_salesforce_versions", True, False),
    "powerbi_workspaces": ("_execute_powerbi_workspaces", True, False),
    "unanet_get": ("_execute_unanet_get", True, False),
    "unanet_probe": ("_execute_unanet_probe", False, False),
    "unanet_search": ("_execute_unanet_search", True, False),
}


class StandIns(Planned):
    """Every executor replaced by a recorder returning a fixed payload."""

    def __init__(self, registry, the_plan, payload=None, **kw):
        super().__init__(registry, the_plan, **kw)
        self.calls = []
        self.payload = {"rows": []} if payload is None else payload
        for mode, (name, _, _) in EXECUTORS.items():
            setattr(self, name, self._recorder(name))

    def _recorder(self, name):
        def run(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if isinstance(self.payload, BaseException):
                raise self.payload
            args[-1].tool_name = "set_by_" + name
            args[-1].response_preview = {"preview": name}
            return self.payload
        return run


@pytest.mark.parametrize("mode", list(EXECUTORS))
def test_each_mode_reaches_its_executor(reg, mode, clock):
    name, takes_plan, takes_process = EXECUTORS[mode]
    p = plan(mode, notes=["n1"])
    svc = StandIns(reg.svc, p, payload={"rows": [], "row_count": 0, "payload": [1, 2]})
    process = object()
    c = conn(S.GENERIC_REST)
    out = svc.query_connection(c, "q", process=process)
    assert out.ok and out.answer == "The API returned 2 item(s)."
    ((called, args, kwargs),) = svc.calls
    assert called == name
    assert args[0] is c and args[-1] is out.trace
    assert (args[1] is p) == takes_plan and len(args) == (3 if takes_plan else 2)
    assert kwargs == ({"process": process} if takes_process else {})
    assert out.trace.notes == ["n1"] and out.trace.notes is not p.notes
    (h,) = reg.history_lines()
    assert h["tool_name"] == "set_by_" + name and h["raw_response_summary"] == {"preview": name}
    assert reg.audit_lines()[0]["detail"]["tool_name"] == "set_by_" + name


SUBJECT_TAIL = (" is not a searchable Unanet subject. Searchable subjects are: projects, purchase orders. "
                "For any other endpoint use the explicit form, '<path> {json filter}'.")


@pytest.mark.parametrize("the_plan, error", [
    (plan("graphql"), "Unsupported query mode: graphql"),
    (plan("SQLITE_SQL"), "Unsupported query mode: SQLITE_SQL"),
    (plan(None), "Unsupported query mode: None"),
    (plan("unanet_unsupported_search"), "'that'" + SUBJECT_TAIL),
    (plan("unanet_unsupported_search", notes=["invoices", "x"]), "'invoices'" + SUBJECT_TAIL),
])
def test_modes_without_executor_fail(reg, the_plan, error, clock):
    svc = StandIns(reg.svc, the_plan)
    notes_before = list(the_plan.notes)
    out = svc.query_connection(conn(S.UNANET), "q")
    assert svc.calls == []
    assert (out.ok, out.answer, out.error, out.result) == (False, "Query failed: " + error, error, None)
    assert out.trace.notes[-1] == error and the_plan.notes == notes_before
    (h,) = reg.history_lines()
    assert h["status"] == "failed" and h["raw_response_summary"] == {"error": error}
    assert reg.audit_lines()[0]["status"] == "failed"


@pytest.mark.parametrize("question", ["", "   \t\n\u3000", None])
def test_blank_question_records_nothing(reg, question):
    svc = StandIns(reg.svc, plan("rest"))
    with pytest.raises(ValueError, match=r"^A question is required\.$"):
        svc.query_connection(conn(), question)
    assert svc.planned == [] and reg.history_lines() == [] and reg.audit_lines() == []


def test_planner_and_trace_errors_reach_the_caller(reg):
    boom = LookupError("planner broke")
    svc = StandIns(reg.svc, boom)
    with pytest.raises(LookupError) as ei:
        svc.query_connection(conn(), "q")
    assert ei.value is boom
    svc.the_plan = plan("rest", notes=None)
    svc.the_plan.notes = 5  # a trace cannot be opened with these notes
    with pytest.raises(TypeError):
        svc.query_connection(conn(), "q")
    assert svc.calls == [] and reg.history_lines() == [] and reg.audit_lines() == []


def test_trimmed_question_everywhere(reg, clock):
    seen = []

    class Svc(StandIns):
        def _summarize_result(self, connection, question, plan, payload, trace):
            seen.append((question, trace.question))
            return "fine"

    svc = Svc(reg.svc, plan("rest"))
    out = svc.query_connection(conn(), "\u2003 how many? \n")
    assert svc.planned == ["how many?"] and seen == [("how many?", "how many?")]
    assert out.answer == "fine" and reg.history_lines()[0]["question"] == "how many?"


@pytest.mark.parametrize("fields, expected", [
    ({"sql": "", "esql": "FROM x", "url": "http://h/"}, "FROM x"),
    ({"sql": "SELECT 1", "esql": "FROM x", "url": "http://h/"}, "SELECT 1"),
    ({"sql": None, "esql": "", "url": "http://h/p"}, "http://h/p"),
    ({"sql": "", "esql": None, "url": None}, None),
])
def test_generated_query_rule(reg, fields, expected):
    svc = StandIns(reg.svc, plan("rest"))

    def run(connection, the_plan, trace, process=None):
        for k, v in fields.items():
            setattr(trace, k, v)
        trace.method = "GET"
        return {"payload": {}}

    svc._execute_rest = run
    svc.query_connection(conn(), "q")
    (h,) = reg.history_lines()
    assert h["generated_query"] == expected and h["method"] == "GET"


def test_audit_detail_order(reg):
    details = []

    class Spy:
        def append_query_history(self, **kw):
            pass

        def record_audit_event(self, **kw):
            details.append((kw["action"], kw["connection"].connection_id, kw["status"], list(kw["detail"].items())))

    StandIns(Spy(), plan("rest")).query_connection(conn(), "q")
    StandIns(Spy(), plan("rest"), payload=ValueError("bad")).query_connection(conn(), "q")
    assert details == [("query", "c1", "ok", [("intent", "Do it."), ("tool_name", "set_by__execute_rest")]),
                       ("query", "c1", "failed", [("intent", "Do it."), ("error", "bad")])]


def test_failure_after_success_history_writes_both(reg, clock):
    class Flaky:
        def __init__(self, real):
            self.real = real
            self.audits = 0

        def append_query_history(self, **kw):
            return self.real.append_query_history(**kw)

        def record_audit_event(self, **kw):
            self.audits += 1
            if kw["status"] == "ok":
                raise OSError("audit log is full")
            return self.real.record_audit_event(**kw)

    flaky = Flaky(reg.svc)
    svc = StandIns(flaky, plan("rest"))
    out = svc.query_connection(conn(), "q")
    assert out.ok is False and out.error == "audit log is full"
    assert [h["status"] for h in reg.history_lines()] == ["ok", "failed"]
    assert flaky.audits == 2 and reg.audit_lines()[0]["detail"] == {"intent": "Do it.", "error": "audit log is full"}


def test_errors_inside_the_failure_path_reach_the_caller(reg):
    class Broken:
        def append_query_history(self, **kw):
            raise PermissionError("history is read-only")

        def record_audit_event(self, **kw):
            raise AssertionError("not reached")

    svc = StandIns(Broken(), plan("rest"), payload=RuntimeError("executor broke"))
    with pytest.raises(PermissionError, match="history is read-only"):
        svc.query_connection(conn(), "q")


def test_interrupts_pass_through_unrecorded(reg):
    svc = StandIns(reg.svc, plan("rest"), payload=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        svc.query_connection(conn(), "q")
    assert reg.history_lines() == [] and reg.audit_lines() == []


def test_summary_errors_fail_the_query(reg):
    svc = StandIns(reg.svc, plan("sqlite_table_counts"), payload={"rows": [{"name": "orders", "row_count": 3}]})
    out = svc.query_connection(conn(S.SQLITE), "q")
    assert out.ok is False and out.error == "'table'" and out.trace.notes == ["'table'"]


def test_error_texts_are_recorded_without_secrets(reg, caplog):
    raw = ("HTTPSConnectionPool: failed for url: https://api.example.test/v1/items?api_key=QSECRET1&page=2 "
           "(login: password=PSECRET2) from postgresql://bob:DSECRET3@db.internal:5432/app#frag=FSECRET4")
    svc = StandIns(reg.svc, plan("rest"), payload=ConnectionError(raw))
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        out = svc.query_connection(conn(), "q")
    assert out.ok is False
    assert "https://api.example.test/v1/items" in out.error and "db.internal:5432/app" in out.error
    seen = [out.answer, out.error, json.dumps(out.trace.as_dict()), reg.raw(), caplog.text]
    for secret in ("QSECRET1", "PSECRET2", "DSECRET3", "FSECRET4", "page=2"):
        assert not any(secret in s for s in seen), secret
    (rec,) = [r for r in caplog.records if r.name == LOGGER]
    assert rec.exc_info[0] is ConnectionError and rec.exc_info[2] is not None  # still the error's own trace
    # A plain text passes unchanged, and the log shows the error itself.
    caplog.clear()
    svc.payload = ValueError("No SQL was generated for the SQLite query.")
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        out = svc.query_connection(conn(), "q")
    assert out.error == "No SQL was generated for the SQLite query."
    assert [r.exc_info[1] for r in caplog.records if r.name == LOGGER] == [svc.payload]


def test_sixteen_threads_share_one_service(reg, shop):
    import threading

    svc = M.LinkedInquiryService(reg.svc)
    c = conn(resource_path=str(shop))
    answers, errors = [], []

    def ask(i):
        try:
            answers.append(svc.query_connection(c, "top tables by row count" if i % 2 else "list tables").answer)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(answers) == 16
    assert set(answers) == {"Top tables by row count: orders (12), users (4), empty (0).",
                            "Found 3 tables: empty, orders, users."}
    assert len(reg.history_lines()) == 16 and len(reg.audit_lines()) == 16


def test_hostile_arguments_in_a_subprocess(tmp_path):
    script = textwrap.dedent(f"""
        import types
        from core.integrations import linked_inquiry_service as M
        from core.integrations.zell_connection_models import ConnectionSystemType as S
        svc = M.LinkedInquiryService(types.SimpleNamespace())
        for bad in (b"bytes", 5, object()):
            try:
                svc.query_connection(types.SimpleNamespace(system_type=S.SQLITE), bad)
            except (TypeError, AttributeError, ValueError):
                pass
        try:
            svc.query_connection(None, "q")
        except Exception:
            pass
        p = M.QueryPlan(intent="i", planner_source="p", mode="sqlite_sql", tool_name="t")
        c = types.SimpleNamespace(system_type=S.SQLITE)
        print(svc._summarize_result(c, "\\ud800", p, {{"rows": [{{"name": "\\udcff"}}]}}, None).encode("utf-8", "surrogatepass"))
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "b'Found 1 tables: \\xed\\xb3\\xbf.'"


# --- the answer text ----------------------------------------------------------------------------------------------

def idx(*names):
    return [{"index": n} if n is not None else {"health": "green"} for n in names]


ANSWERS = [
    # Power BI
    (S.POWERBI, "powerbi_workspaces", {"workspaces": []}, "Power BI is reachable but no workspaces are visible to this principal."),
    (S.POWERBI, "x", {"workspaces": [f"w{i}" for i in range(7)]},
     "Power BI is reachable: 7 workspace(s) visible (w0, w1, w2, w3, w4)."),
    # Salesforce
    (S.SALESFORCE, "salesforce_versions", {}, "Salesforce is reachable but returned no API versions."),
    (S.SALESFORCE, "salesforce_versions", {"versions": [{"version": "61.0"}, {"version": "9.0"}, {"label": "x"}]},
     "Salesforce is reachable: 3 API versions available (latest None)."),
    (S.SALESFORCE, "salesforce_versions", {"versions": ["58.0", 59.5]},
     "Salesforce is reachable: 2 API versions available (latest 59.5)."),
    (S.SALESFORCE, "salesforce_soql", {"row_count": "12"}, "Returned 12 Salesforce records."),
    (S.SALESFORCE, "salesforce_soql", {"row_count": 3, "done": False}, "Returned 3 Salesforce records (more available)."),
    (S.SALESFORCE, "salesforce_soql", {"done": None}, "Returned 0 Salesforce records (more available)."),
    (S.SALESFORCE, "salesforce_soql", {"row_count": 2.9, "done": True}, "Returned 2 Salesforce records."),
    # Unanet
    (S.UNANET, "unanet_search", {"row_count": 0, "exact_match_count": 3}, "Unanet returned no matches for that search."),
    (S.UNANET, "unanet_search", {"row_count": 4, "exact_match_count": None},
     "Unanet returned 4 match(es); the filter is prefix-based, so results may include longer codes. "
     "0 row(s) match the term exactly."),
    (S.UNANET, "unanet_probe", {"row_count": 5}, "Unanet authenticated; no data was read."),
    (S.UNANET, "unanet_get", {}, "Unanet returned no records for that path."),
    (S.UNANET, "unanet_get", {"row_count": 7}, "Returned 7 Unanet record(s)."),
    # SQLite
    (S.SQLITE, "sqlite_table_counts", {"rows": []}, "No tables were found in the SQLite database."),
    (S.SQLITE, "sqlite_table_counts", {"rows": [{"table": f"t{i}", "row_count": 10 - i} for i in range(7)]},
     "Top tables by row count: t0 (10), t1 (9), t2 (8), t3 (7), t4 (6)."),
    (S.SQLITE, "sqlite_sql", {"rows": [{"name": f"n{i}"} for i in range(12)]},
     "Found 12 tables: n0, n1, n2, n3, n4, n5, n6, n7, n8, n9."),
    (S.SQLITE, "sqlite_sql", {"rows": [{"id": 1}, {"name": "late"}]}, "Returned 2 rows from the SQLite database."),
    (S.SQLITE, "sqlite_sql", {"rows": None}, "The SQLite query returned no rows."),
    (S.SQLITE, "sqlite_sql", {}, "The SQLite query returned no rows."),
    # PostgreSQL
    (S.POSTGRES, "postgres_table_counts", {"rows": []}, "No Postgres tables were found for the selected schema."),
    (S.POSTGRES, "postgres_table_counts",
     {"rows": [{"table_schema": "s", "table_name": "a", "row_estimate": 5}, {"table_schema": "s", "table_name": "b",
                                                                          "row_estimate": -1}]},
     "Top Postgres tables by estimated row count: a (5), b (-1)."),
    (S.POSTGRES, "postgres_sql", {"rows": [{"table_name": "accounts"}, {"table_schema": None, "table_name": "x"}]},
     "Found 2 Postgres tables: public.accounts, None.x."),
    (S.POSTGRES, "postgres_sql", {"rows": [{"schema_name": "a", "table_name": "t", "table_schema": "s"}]},
     "Found 1 Postgres tables: s.t."),
    (S.POSTGRES, "postgres_sql", {"rows": [{"schema_name": "public"}, {"schema_name": "sales"}]},
     "Available Postgres schemas: public, sales."),
    (S.POSTGRES, "postgres_sql", {"rows": [{"n": 1.0}]}, "Returned 1 rows from Postgres."),
    (S.POSTGRES, "postgres_sql", {"rows": []}, "The Postgres query returned no rows."),
    # Search over REST
    (S.ELASTIC_REST, "rest", {"payload": idx("a", "", "b", None, "c", "", "d", "e", "", "f")},
     "Found 10 indices. The first results are: a, b, c, d, e, f."),
    (S.OPENSEARCH, "rest", {"payload": idx("logs-1", "", None, "metrics")},
     "Found 4 OpenSearch indices. The first results are: logs-1, metrics."),
    (S.ELASTIC_REST, "rest", {"payload": {"aggregations": {"top_services": {"buckets": [
        {"key": "api", "doc_count": 12}, {"key": "db"}]}}}},
     "Top services by error volume in the last 24 hours: api (12), db (None)."),
    (S.OPENSEARCH, "rest", {"payload": {"aggregations": {"top_services": {"buckets": []},
                                                         "top_categories": {"buckets": [{"key": "auth", "doc_count": 2}]}}}},
     "Top event categories in the last 24 hours: auth (2)."),
    (S.ELASTIC_REST, "rest", {"payload": {"took": 3, "aggregations": {"top_services": {}}}},
     "The service responded successfully. Key fields in the response are: took, aggregations."),
    (S.ELASTIC_REST, "rest", {"payload": {"cluster_name": "prod", "status": "green", "active_shards": 12}},
     "Cluster prod is green with None node(s) and 12 active shards."),
    (S.OPENSEARCH, "rest", {"payload": {"cluster_name": "os", "status": "yellow", "number_of_nodes": 3,
                                        "active_shards": 0}},
     "OpenSearch cluster os is yellow with 3 node(s) and 0 active shards."),
    (S.ELASTIC_REST, "rest", {"payload": {f"k{i}": i for i in range(9, 0, -1)}},
     "The service responded successfully. Key fields in the response are: k9, k8, k7, k6, k5, k4, k3, k2."),
    (S.ELASTIC_REST, "rest", {"payload": []}, None),
    (S.ELASTIC_REST, "rest", {"payload": "text"}, None),
    # ES|QL
    (S.ELASTIC_ESQL, "elastic_esql", {"payload": {"columns": [{"name": "service.name.keyword"}, {"name": "count"}],
                                                  "values": [["api", 12], ["db", 3]]}},
     "Top services by error volume in the last 24 hours: api (12), db (3)."),
    (S.ELASTIC_ESQL, "elastic_esql", {"payload": {"columns": [{"name": "service.name.keyword"}, {"name": "count"},
                                                              {"name": "service.name"}],
                                                  "values": [["kw", 1, "plain"]]}},
     "Top services by error volume in the last 24 hours: plain (1)."),
    (S.ELASTIC_ESQL, "elastic_esql", {"payload": {"columns": [{"name": "count"}, {"name": "event.category"}],
                                                  "values": None}},
     "Top event categories in the last 24 hours: ."),
    (S.ELASTIC_ESQL, "elastic_esql", {"payload": {"columns": [{"name": ""}, {"name": "Name"}, {"name": "size"}],
                                                  "values": [["a", 1], ["b", 2]]}},
     "Found 2 indices. The first results are: a, b."),
    (S.ELASTIC_ESQL, "elastic_esql", {"payload": {"columns": [{"name": "host"}, {"name": "size"}], "values": [[1, 2]]}},
     "The ESQL query returned 1 row(s) with columns: host, size."),
    (S.ELASTIC_ESQL, "elastic_esql", {"payload": {"columns": [{"type": "x"}], "values": [[1]]}}, None),
    (S.ELASTIC_ESQL, "elastic_esql", {"payload": [1]}, None),
    # Generic REST
    (S.GENERIC_REST, "rest", {"payload": {"b": 1, "a": 2}}, "The API responded successfully. Top-level fields include: b, a."),
    (S.GENERIC_REST, "rest", {"payload": [{}, {}]}, "The API returned 2 item(s)."),
    (S.GENERIC_REST, "rest", {"payload": "x" * 300}, "The API responded with: " + "x" * 240 + "..."),
    (S.GENERIC_REST, "rest", {"payload": ""}, "The API responded with: "),
    (S.GENERIC_REST, "rest", {"payload": {}}, None),
    (S.GENERIC_REST, "rest", {"payload": 5}, None),
    (S.GENERIC_REST, "rest", {}, None),
    # GitLab
    (S.GITLAB_API, "rest", {"payload": {"username": "ann", "name": "Ann Lee"}},
     "You are authenticated to GitLab as Ann Lee (@ann)."),
    (S.GITLAB_API, "rest", {"payload": {"username": "ann"}}, "You are authenticated to GitLab as ann (@ann)."),
    (S.GITLAB_API, "rest", {"payload": [{"path_with_namespace": "g/a"}, {"path_with_namespace": ""}, {"id": 3}]},
     "Found 3 GitLab projects. The first results are: g/a."),
    (S.GITLAB_API, "rest", {"payload": [{"references": {"full": "grp/app!7"}, "state": "opened", "title": "T"},
                                        {"title": "Fix login", "state": "merged"},
                                        {"references": {"full": ""}, "title": "Other"}]},
     "Found 3 GitLab merge requests. The first results are: grp/app!7 (opened), Fix login (merged), Other (None)."),
    (S.GITLAB_API, "rest", {"payload": [{"id": 1}]}, "GitLab returned 1 item(s)."),
    (S.GITLAB_API, "rest", {"payload": {"username": "", "id": 4}}, "GitLab responded successfully. Top-level fields include: username, id."),
    (S.GITLAB_API, "rest", {"payload": None}, None),
    # Kinds without sentences
    (S.GRAVIK, "rest", {"payload": {"a": 1}}, None),
]


@pytest.mark.parametrize("kind, mode, result, expected", ANSWERS)
def test_answer_sentences(kind, mode, result, expected):
    svc = M.LinkedInquiryService(object())
    answer = svc._summarize_result(conn(kind), "q", plan(mode), result, trace())
    assert answer == (expected if expected is not None else "The query completed successfully.")


def test_operation_name_sentences():
    svc = M.LinkedInquiryService(object())
    ask = lambda payload, op: svc._summarize_result(conn(S.GENERIC_REST), "q", plan("rest", operation_name=op),
                                                    {"payload": payload}, trace())
    assert ask({"id": 1, "pets": []}, "listPets") == (
        "OpenAPI operation listPets completed successfully. Top-level fields include: id, pets.")
    assert ask([1, 2, 3], "listPets") == "OpenAPI operation listPets returned 3 item(s)."
    assert ask({}, "listPets") == "The query completed successfully."
    assert ask("body", "listPets") == "The API responded with: body"


@pytest.mark.parametrize("kind, mode, result, error", [
    (S.SQLITE, "sqlite_sql", {"rows": [{"name": "a"}, {"id": 2}]}, KeyError),
    (S.POSTGRES, "postgres_table_counts", {"rows": [{"table_name": "a"}]}, KeyError),
    (S.SALESFORCE, "salesforce_soql", {"row_count": "many"}, ValueError),
    (S.POWERBI, "powerbi_workspaces", {"workspaces": [1]}, TypeError),
    (S.ELASTIC_REST, "rest", {"payload": [{"index": "a"}, "b"]}, AttributeError),
    (S.ELASTIC_ESQL, "elastic_esql", {"payload": {"columns": [{"name": "count"}, {"name": "event.category"}],
                                                  "values": [["a"]]}}, IndexError),
    (S.ELASTIC_ESQL, "elastic_esql", {"payload": {"columns": [{"name": 7}], "values": []}}, AttributeError),
])
def test_answer_errors_are_raised(kind, mode, result, error):
    svc = M.LinkedInquiryService(object())
    with pytest.raises(error):
        svc._summarize_result(conn(kind), "q", plan(mode), result, trace())


@pytest.fixture
def preview(monkeypatch):
    if not hasattr(M, "_preview_payload"):  # a shallow stand-in until the executors' helper is there
        monkeypatch.setattr(M, "_preview_payload", lambda value, limit=8: value, raising=False)


def test_model_summary_prompt_and_reply(preview, caplog):
    model = Model("  Two sentences.\n")
    svc = M.LinkedInquiryService(object(), model)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        answer = svc._summarize_result(conn(S.GENERIC_REST), "Größe?", plan("rest"), {"payload": {}, "x": 1}, trace())
    assert answer == "Two sentences."
    assert model.prompts == ["Summarize the following read-only system query result for a human operator in 2 sentences.\n"
                             "Question: Größe?\nSystem type: generic_rest\nIntent: Do it.\nPreview: {}"]
    model.prompts.clear()
    svc._summarize_result(conn(S.GRAVIK), "q", plan("rest"), {"b": "é", "a": [1]}, trace())
    assert model.prompts[0].endswith('Preview: {\n  "a": [\n    1\n  ],\n  "b": "\\u00e9"\n}')
    assert caplog.records == []


class Content:
    def __init__(self, content):
        self.content = content


class Plain:
    def __str__(self):
        return " from str "


@pytest.mark.parametrize("reply, answer, logged", [
    (Content(" via content "), "via content", False),
    (Plain(), "from str", False),
    (Content(None), "None", False),
    ("   \n", "The query completed successfully.", False),
    (RuntimeError("model down"), "The query completed successfully.", True),
])
def test_model_summary_replies(preview, caplog, reply, answer, logged):
    svc = M.LinkedInquiryService(object(), Model(reply))
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert svc._summarize_result(conn(S.GENERIC_REST), "q", plan("rest"), {"payload": 5}, trace()) == answer
    assert [r.getMessage() for r in caplog.records] == (
        ["Connected query result summarization failed"] if logged else [])
    if logged:
        assert caplog.records[0].exc_info[0] is RuntimeError


def test_model_summary_of_a_value_json_cannot_hold(preview, caplog):
    import datetime
    model = Model("never")
    svc = M.LinkedInquiryService(object(), model)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        answer = svc._summarize_result(conn(S.GRAVIK), "q", plan("rest"),
                                       {"payload": {"at": datetime.datetime(2024, 1, 1)}, "n": 1}, trace())
    assert answer == "The query completed successfully." and model.prompts == []
    assert [r.getMessage() for r in caplog.records] == ["Connected query result summarization failed"]


def test_failed_query_via_summary_model_path(reg, preview):
    model = Model("The API said hello.")
    svc = StandIns(reg.svc, plan("rest"), payload={"payload": {}}, llm=model)
    out = svc.query_connection(conn(S.GENERIC_REST), "hello?")
    assert out.ok and out.answer == "The API said hello."
    assert "Question: hello?" in model.prompts[0]


@pytest.mark.parametrize("value", [
    {"b": 1, "a": [1, 2]},
    {10: "é", 9: float("inf"), 2.5: None},
    {"outer": [{True: 1, 0: 2}]},
])
def test_json_dumps_orders_keys_as_python(value):
    assert M._json_dumps(value) == json.dumps(value, indent=2, sort_keys=True)
    assert M._json_dumps({"b": 1, "a": [1, 2]}).count("\n") == 6


@pytest.mark.parametrize("value, error", [
    ({1: "x", "a": "y"}, TypeError),
    ({"deep": {None: 1, False: 2}}, TypeError),
    ({"at": __import__("datetime").date(2024, 1, 1)}, TypeError),
])
def test_json_dumps_refuses_what_json_cannot_write(value, error):
    with pytest.raises(error):
        M._json_dumps(value)


def test_sqlite_rows_across_storage_chunks_match_sqlite3(reg, tmp_path):
    # 1,500 rows of three columns: 4,500 cells, so rows straddle the executor's storage chunks.
    path = tmp_path / "big.db"
    c = sqlite3.connect(path)
    c.execute("CREATE TABLE t (id INTEGER, amount REAL, note TEXT, raw BLOB)")
    c.executemany("INSERT INTO t VALUES (?, ?, ?, ?)",
                  [(i, i / 3, None if i % 7 == 0 else "é" * (i % 40), bytes([i % 256]) * (i % 5)) for i in range(1500)])
    c.commit()
    expected = [dict(zip(("id", "amount", "note", "raw"), r)) for r in c.execute("SELECT * FROM t ORDER BY id")]
    c.close()
    svc = Planned(reg.svc, plan("sqlite_sql", sql="SELECT * FROM t ORDER BY id"))
    out = svc.query_connection(conn(resource_path=str(path)), "all")
    assert out.ok and out.answer == "Returned 1500 rows from the SQLite database."
    import base64
    for row, want in zip(out.result["rows"], expected, strict=True):
        want["raw"] = base64.b64encode(want["raw"]).decode()
        assert row == want


def test_sqlite_text_that_is_not_utf8_fails_the_query(reg, tmp_path):
    path = tmp_path / "bad.db"
    c = sqlite3.connect(path)
    c.execute("CREATE TABLE t (a)")
    c.execute("INSERT INTO t VALUES (CAST(X'ff41' AS TEXT))")
    c.commit()
    c.close()
    svc = Planned(reg.svc, plan("sqlite_sql", sql="SELECT a FROM t"))
    out = svc.query_connection(conn(resource_path=str(path)), "all")
    assert out.ok is False and "can't decode byte 0xff" in out.error and out.trace.outcome == "error"
