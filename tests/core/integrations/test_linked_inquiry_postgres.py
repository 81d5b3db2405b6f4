"""The PostgreSQL executor against a real PostgreSQL 15 cluster: rows and
their JSON forms, the read-only session, and no DSN secret in any error."""
import subprocess

import pytest

from core.integrations import link_registry_service as L
from core.integrations import linked_inquiry_service as M
from core.integrations.zell_connection_models import (
    ConnectionAuthType as A,
    ConnectionSystemType as S,
    SavedConnection,
)
from core.observability import outbound_call_meter as meter
from tests.core.integrations.test_link_registry_postgres import PASSWORD, pg, server_env  # noqa: F401  (fixture)


class Registry:
    _postgres_dsn = staticmethod(L.LinkRegistryService._postgres_dsn)


def conn(dsn, **kw):
    base = dict(connection_id="c1", name="C", system_type=S.POSTGRES, auth_type=A.NONE, default_headers={},
                default_query_params={}, owner_user_id="u1", org_id="o1", sharing_scope="private", environment=None,
                tags=[], created_at="2026-01-01T00:00:00.000000+00:00", updated_at="2026-01-01T00:00:00.000000+00:00",
                resource_path=dsn)
    base.update(kw)
    return SavedConnection(**base)


def trace():
    return M.ConnectedQueryTrace(connection_id="c1", connection_name="C", system_type="postgres", question="q",
                                 intent="i", planner_source="heuristic", tool_name="postgres_query")


def plan(sql):
    return M.QueryPlan(intent="i", planner_source="heuristic", mode="postgres_sql", tool_name="postgres_query", sql=sql)


@pytest.fixture
def calls(monkeypatch):
    seen = []
    real = meter.record_db_call

    def spy(system, op, started, error=None):
        seen.append((system.value, op, error))
        return real(system, op, started, error=error)

    monkeypatch.setattr(meter, "record_db_call", spy)
    return seen


def admin_sql(pg, sql):
    subprocess.run(["/usr/lib/postgresql/15/bin/psql", pg.admin_dsn, "-v", "ON_ERROR_STOP=1", "-q", "-c", sql],
                   check=True, capture_output=True, timeout=60, env=server_env())


@pytest.fixture
def dsn(pg):
    """The read-only role's DSN, over a table set up by the superuser. The role may also write to t and s, so the
    refusals below come from the read-only session, not from missing rights."""
    admin_sql(pg, "DROP TABLE IF EXISTS t; DROP SEQUENCE IF EXISTS s; CREATE SEQUENCE s;"
                  "CREATE TABLE t (id int, amount numeric(10,2), big bigint, ok boolean, at timestamptz, d date,"
                  " raw bytea, doc jsonb, u uuid, note text);"
                  "INSERT INTO t SELECT g, g * 1.5, 9007199254740993, g % 2 = 0, '2024-01-02 03:04:05+00', '2024-01-02',"
                  " '\\x00ff', '{\"a\": [1]}', '00000000-0000-0000-0000-000000000001', NULL FROM generate_series(1, 25) g;"
                  "GRANT ALL ON t, s TO vt_reader;")
    return pg.reader_dsn


def test_rows_json_forms_and_trace(dsn, calls):
    svc = M.LinkedInquiryService(Registry())
    t = trace()
    out = svc._execute_postgres_sql(conn(dsn), plan("\n SELECT *, 1 AS id FROM t ORDER BY t.id;\n"), t)
    assert out["row_count"] == 25 and list(out) == ["rows", "row_count"]
    first = out["rows"][0]
    assert list(first)[0] == "id" and first["id"] == 1  # a repeated name keeps its place, with the later value
    assert first["amount"] == 1.5 and first["big"] == 9007199254740993 and first["ok"] is False
    assert first["at"] == "2024-01-02T03:04:05+00:00" and first["d"] == "2024-01-02"
    assert first["raw"] == "AP8=" and first["doc"] == {"a": [1]}
    assert first["u"] == "00000000-0000-0000-0000-000000000001" and first["note"] is None
    assert (t.outcome, t.sql, t.status_code, t.row_count, t.response_shape) == (
        "success", "SELECT *, 1 AS id FROM t ORDER BY t.id;", 200, 25, "rows")
    assert len(t.response_preview) == 10 and t.execution_ms >= 0
    assert calls == [("postgres", "sql_query", None)]
    assert svc._execute_postgres_sql(conn(dsn), plan("select 1 where false"), trace()) == {"rows": [], "row_count": 0}


def test_whole_numerics_stay_exact(dsn):
    svc = M.LinkedInquiryService(Registry())
    sql = ("select 123456789012345678901234567890::numeric AS huge, -9223372036854775809::numeric AS low,"
           " 42::numeric AS small, 2.5::numeric AS half")
    row = svc._execute_postgres_sql(conn(dsn), plan(sql), trace())["rows"][0]
    assert row == {"huge": 123456789012345678901234567890, "low": -9223372036854775809, "small": 42, "half": 2.5}
    assert [type(v) for v in row.values()] == [int, int, int, float]


@pytest.mark.parametrize("sql", [
    "WITH gone AS (DELETE FROM t RETURNING *) SELECT count(*) FROM gone",   # the guard sees no " delete "
    "select nextval('s')",                                                 # a function with side effects
    "select set_config('default_transaction_read_only', 'off', false), (select count(*) from t)",
])
def test_read_only_session_refuses_writes(dsn, calls, sql):
    svc = M.LinkedInquiryService(Registry())
    assert svc._is_safe_sql(sql)
    t = trace()
    if "set_config" in sql:
        svc._execute_postgres_sql(conn(dsn), plan(sql), t)
        with pytest.raises(RuntimeError, match="read-only"):
            svc._execute_postgres_sql(conn(dsn), plan("WITH g AS (DELETE FROM t RETURNING 1) SELECT 1"), trace())
    else:
        with pytest.raises(RuntimeError, match="read-only"):
            svc._execute_postgres_sql(conn(dsn), plan(sql), t)
        assert t.outcome == "error" and t.sql is None and calls[-1][2] is not None
    check = svc._execute_postgres_sql(conn(dsn), plan("select count(*) AS n, (select last_value from s) AS s FROM t"),
                                      trace())
    assert check["rows"] == [{"n": 25, "s": 1}]


@pytest.mark.parametrize("sql, message", [
    (None, "No SQL was generated for the Postgres query."),
    ("delete from t", "Only read-only Postgres queries are allowed."),
])
def test_refusals(calls, sql, message):
    t = trace()
    with pytest.raises(ValueError, match=message):
        M.LinkedInquiryService(Registry())._execute_postgres_sql(conn(None), plan(sql), t)
    assert calls == [] and t.outcome is None


def test_no_dsn_and_secret_free_errors(pg, calls):
    svc = M.LinkedInquiryService(Registry())
    with pytest.raises(ValueError, match="No Postgres DSN configured."):
        svc._execute_postgres_sql(conn("   ", base_url="postgresql://x"), plan("select 1"), trace())
    bad = [f"host=127.0.0.1 port={pg.port} user=postgres password=Wrong-Secret-9 dbname=postgres",
           "host=127.0.0.1 password=Leaky-Secret-7 junk",
           f"postgresql://postgres:Uri-Secret-5@127.0.0.1:{pg.port}/postgres?bogus=Query-Secret-3"]
    for dsn in bad:
        t = trace()
        with pytest.raises(RuntimeError) as e:
            svc._execute_postgres_sql(conn(dsn), plan("select 1"), t)
        for secret in ("Wrong-Secret-9", "Leaky-Secret-7", "Uri-Secret-5", "Query-Secret-3"):
            assert secret not in str(e.value)
        assert t.outcome == "error" and calls[-1][2] is not None


def test_table_counts_bind_the_schema(pg, dsn, calls):
    setup = ('DROP SCHEMA IF EXISTS "o\'x;y" CASCADE; CREATE SCHEMA "o\'x;y";'
             'CREATE TABLE "o\'x;y".b (x int); CREATE TABLE "o\'x;y".a (x int); CREATE TABLE "o\'x;y".c (x int);'
             'INSERT INTO "o\'x;y".a SELECT generate_series(1, 3); INSERT INTO "o\'x;y".b SELECT generate_series(1, 3);'
             'INSERT INTO "o\'x;y".c SELECT generate_series(1, 7); ANALYZE;')
    admin_sql(pg, setup)
    svc = M.LinkedInquiryService(Registry())
    t = trace()
    out = svc._execute_postgres_table_counts(conn(dsn, default_schema="o'x;y"), t)
    assert out["rows"] == [{"table_schema": "o'x;y", "table_name": n, "row_estimate": e}
                           for n, e in (("c", 7), ("a", 3), ("b", 3))]
    assert "o'x;y" not in t.sql and "$1" in t.sql
    assert (t.outcome, t.response_shape, t.row_count) == ("success", "table_counts", 3)
    assert calls[-1] == ("postgres", "table_counts", None)
    public = svc._execute_postgres_table_counts(conn(dsn), trace())
    assert [r["table_name"] for r in public["rows"]] == ["t"]
    assert svc._execute_postgres_table_counts(conn(dsn, default_schema=" o'x;y"), trace()) == {"rows": [], "row_count": 0}
    with pytest.raises(ValueError, match="No Postgres DSN configured."):
        svc._execute_postgres_table_counts(conn(None), trace())


# --- saved connections end to end: the stored password, the superuser refusal ------------------------------------

def _service(tmp_path):
    from tests.core.integrations.test_link_registry_service import make_config
    cfg = make_config(tmp_path)
    return cfg, L.LinkRegistryService(cfg)


def _files(tmp_path):
    """Every file the services wrote, the credential store (which holds the password by design) aside."""
    return "".join(p.read_text() for p in tmp_path.rglob("*") if p.is_file() and "secrets" not in p.parts)


def test_saved_password_reaches_connected_queries(pg, dsn, tmp_path):
    from core.integrations.zell_connection_models import SavedConnectionDraft as Draft
    from tests.core.integrations.test_link_registry_postgres import READER, READER_PASSWORD
    cfg, reg = _service(tmp_path)
    drafts = [
        # The password inside the DSN moves to the credential store at save time ...
        Draft(name="in-dsn", system_type=S.POSTGRES, owner_user_id="u", org_id="o", resource_path=dsn),
        # ... or it is saved as basic credentials beside a DSN that names none.
        Draft(name="basic", system_type=S.POSTGRES, owner_user_id="u", org_id="o", auth_type=A.BASIC,
              resource_path=f"host=127.0.0.1 port={pg.port} dbname=postgres", username=READER,
              password=READER_PASSWORD),
    ]
    svc = M.LinkedInquiryService(reg)
    for draft in drafts:
        saved = reg.save_connection(draft)
        assert READER_PASSWORD not in saved.resource_path
        assert reg.test_connection(saved).ok
        out = svc.query_connection(saved, "list tables")
        assert out.ok, out.error
        assert "public.t" in out.answer
    assert READER_PASSWORD not in cfg.connections_registry_path.read_text()
    history = cfg.connections_query_history_path.read_text()
    assert history.count('"status": "ok"') == 2 and READER_PASSWORD not in history
    # Sixteen threads at once, each resolving the stored password on its own.
    import concurrent.futures
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        outs = list(pool.map(lambda _: svc.query_connection(saved, "list tables"), range(16)))
    assert [o.ok for o in outs] == [True] * 16


def test_superuser_connections_are_refused_but_still_test(pg, dsn, tmp_path):
    from core.integrations.zell_connection_models import SavedConnectionDraft as Draft
    cfg, reg = _service(tmp_path)
    saved = reg.save_connection(Draft(name="admin", system_type=S.POSTGRES, owner_user_id="u", org_id="o",
                                      resource_path=pg.admin_dsn))
    assert reg.test_connection(saved).ok  # the connection test still works as the superuser
    svc = M.LinkedInquiryService(reg)
    out = svc.query_connection(saved, "list tables")
    assert out.ok is False and out.answer == "Query failed: " + out.error
    assert "superuser" in out.error and "read rights only" in out.error
    t = trace()
    with pytest.raises(PermissionError, match="superuser"):
        svc._execute_postgres_sql(saved, plan("select count(*) from t"), t)
    assert t.outcome == "error" and t.sql is None
    seen = _files(tmp_path) + repr(out.as_dict())
    assert PASSWORD not in seen and "history.jsonl" in str(cfg.connections_query_history_path)


# --- the read-only guard: server functions with side effects ----------------------------------------------------

SIDE_EFFECTS = [
    "select lo_unlink(4242)",
    "SELECT LO_UNLINK(4242)",
    'select "lo_unlink"(4242)',
    "select pg_catalog.lo_unlink(4242)",
    'select "pg_catalog"."lo_unlink" (4242)',
    "select pg_catalog . lo_from_bytea(0, 'x')",
    "select lo_import('/etc/passwd')",
    "select lo_export(4242, '/tmp/x')",
    "select lo_create(0)",
    "select lo_put(4242, 0, 'x')",
    "select lowrite(0, 'x')",
    "select * from dblink('host=127.0.0.1', 'delete from t') as r(x int)",
    "select dblink_exec('host=127.0.0.1', 'delete from t')",
    "select dblink_connect('c', 'host=x')",
    "select pg_terminate_backend(1)",
    "select pg_cancel_backend(1)",
    "select pg_notify('chan', 'hi')",
    "select pg_reload_conf()",
    "select pg_rotate_logfile()",
    "select pg_advisory_lock(1)",
    "select pg_try_advisory_xact_lock(1)",
    "select pg_advisory_unlock_all()",
    "with x as (select pg_advisory_lock_shared(1)) select * from x",
    "select 1 from t where pg_notify('c', id::text) is null",
    "select * from t -- lo_unlink\n",
    "select query_to_xml(E'select lo\\137unlink(4242)', true, false, '')",
    # Text-search functions also run the SQL text they are handed.
    "select * from ts_stat(E'select to_tsvector(lo\\137unlink(4242)::text)')",
    "select pg_catalog.TS_REWRITE('a'::tsquery, 'select 1')",
    'select U&"lo\\005Funlink"(4242)',
    "select u&'\\0041'",
]

STILL_SAFE = [
    "select lo_unlink_count from t",          # a longer word, not the function
    "select my_lo_unlink from t",
    "select xpg_notify, dblinks from t",
    "select lo_unlinké(1)",                   # another identifier to the server
    "select pg_notify_count from t",
    "select 1 as pg_advisory",
    "select 'u & v' from t",
]


@pytest.mark.parametrize("sql", SIDE_EFFECTS)
def test_guard_refuses_side_effect_functions(sql):
    assert M.LinkedInquiryService(Registry())._is_safe_sql(sql) is False


@pytest.mark.parametrize("sql", STILL_SAFE)
def test_guard_reads_whole_words_only(sql):
    assert M.LinkedInquiryService(Registry())._is_safe_sql(sql) is True


def test_side_effects_never_reach_the_server(pg, dsn, calls):
    """A large object survives an unlink attempt, no advisory lock is taken, checked from another session."""
    admin_sql(pg, "SELECT lo_unlink(oid) FROM pg_largeobject_metadata WHERE oid = 4242;"
                  "SELECT lo_from_bytea(4242, 'keep me'); ALTER LARGE OBJECT 4242 OWNER TO vt_reader;")
    svc = M.LinkedInquiryService(Registry())
    for sql in ("select lo_unlink(4242)", 'select "pg_catalog"."lo_unlink"(4242)', "select pg_advisory_lock(77)"):
        t = trace()
        with pytest.raises(ValueError, match="Only read-only Postgres queries are allowed."):
            svc._execute_postgres_sql(conn(dsn), plan(sql), t)
        assert t.outcome is None
    assert calls == []
    out = subprocess.run(["/usr/lib/postgresql/15/bin/psql", pg.admin_dsn, "-At", "-c",
                          "SELECT convert_from(lo_get(4242), 'utf8'), "
                          "(SELECT count(*) FROM pg_locks WHERE locktype = 'advisory')"],
                         check=True, capture_output=True, text=True, timeout=60, env=server_env()).stdout.strip()
    assert out == "keep me|0"


# --- Ctrl-C cancels the statement at the server ------------------------------------------------------------------

CHILD = r"""
import sys, time
from core.integrations import linked_inquiry_service as M
from tests.core.integrations.test_linked_inquiry_postgres import Registry, conn, plan, trace
print("ready", flush=True)
try:
    M.LinkedInquiryService(Registry())._execute_postgres_sql(conn(sys.argv[1]), plan("select pg_sleep(300)"), trace())
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(3)
"""


def _active_sleeps(pg):
    return int(subprocess.run(
        ["/usr/lib/postgresql/15/bin/psql", pg.admin_dsn, "-At", "-c",
         "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query = 'select pg_sleep(300)'"],
        check=True, capture_output=True, text=True, timeout=60, env=server_env()).stdout.strip())


def test_ctrl_c_cancels_the_running_statement(pg, dsn):
    import os
    import signal
    import sys
    import time
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([root, os.environ.get("PYTHONPATH", "")]))
    child = subprocess.Popen([sys.executable, "-c", CHILD, dsn], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env, cwd=root)
    try:
        assert child.stdout.readline().strip() == "ready"
        deadline = time.monotonic() + 60
        while _active_sleeps(pg) == 0:
            assert time.monotonic() < deadline and child.poll() is None, child.stderr.read()
            time.sleep(0.1)
        child.send_signal(signal.SIGINT)
        assert child.wait(timeout=60) == 3
        assert child.stdout.readline().strip() == "interrupted"
        # Cancelled at the server: the statement does not run on after its client went away.
        deadline = time.monotonic() + 30
        while _active_sleeps(pg):
            assert time.monotonic() < deadline, "the statement still runs at the server"
            time.sleep(0.2)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def test_sql_run_from_text_cannot_hide_a_side_effect(pg, dsn):
    """ts_stat runs the query text it is given; an escaped name in it is no word the guard can see."""
    admin_sql(pg, "SELECT lo_unlink(oid) FROM pg_largeobject_metadata WHERE oid = 4243;"
                  "SELECT lo_from_bytea(4243, 'keep me too'); ALTER LARGE OBJECT 4243 OWNER TO vt_reader;")
    svc = M.LinkedInquiryService(Registry())
    for sql in (r"select * from ts_stat(E'select to_tsvector(lo\137unlink(4243)::text)')",
                r"select ts_rewrite('a'::tsquery, E'select ''a''::tsquery, (lo\137unlink(4243)::text)::tsquery')"):
        with pytest.raises(ValueError, match="Only read-only Postgres queries are allowed."):
            svc._execute_postgres_sql(conn(dsn), plan(sql), trace())
    out = subprocess.run(["/usr/lib/postgresql/15/bin/psql", pg.admin_dsn, "-At", "-c",
                          "SELECT convert_from(lo_get(4243), 'utf8')"],
                         check=True, capture_output=True, text=True, timeout=60, env=server_env()).stdout.strip()
    assert out == "keep me too"


def test_member_of_a_superuser_role_is_refused(pg, dsn, tmp_path):
    """A role that is no superuser itself but belongs to one holds its rights (pg_authid, server files)."""
    from urllib.parse import quote
    from core.integrations.zell_connection_models import SavedConnectionDraft as Draft
    secret = "mem-Secret 4'z"
    admin_sql(pg, "DROP ROLE IF EXISTS vt_member_mid; DROP ROLE IF EXISTS vt_member;"
                  "CREATE ROLE vt_member_mid NOLOGIN NOINHERIT; GRANT postgres TO vt_member_mid;"
                  f"CREATE ROLE vt_member LOGIN PASSWORD '{secret.replace(chr(39), chr(39) * 2)}' NOSUPERUSER;"
                  "GRANT vt_member_mid TO vt_member;")
    member = f"postgresql://vt_member:{quote(secret, safe='')}@127.0.0.1:{pg.port}/postgres"
    cfg, reg = _service(tmp_path)
    saved = reg.save_connection(Draft(name="member", system_type=S.POSTGRES, owner_user_id="u", org_id="o",
                                      resource_path=member))
    assert reg.test_connection(saved).ok
    svc = M.LinkedInquiryService(reg)
    out = svc.query_connection(saved, "list tables")
    assert out.ok is False and "superuser" in out.error
    for sql in ("select count(*) from pg_authid", "select pg_ls_dir('.')"):
        with pytest.raises(PermissionError, match="superuser"):
            svc._execute_postgres_sql(saved, plan(sql), trace())
    assert secret not in _files(tmp_path) + repr(out.as_dict())
    # The read-only role of the fixture still queries.
    assert svc._execute_postgres_sql(conn(dsn), plan("select count(*) AS n from t"), trace())["rows"] == [{"n": 25}]
