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


@pytest.fixture
def dsn(pg):
    from urllib.parse import quote
    d = f"postgresql://postgres:{quote(PASSWORD, safe='')}@127.0.0.1:{pg.port}/postgres"
    svc = M.LinkedInquiryService(Registry())
    # Set up through a plain psql-free path: the executor is read-only, so use libpq via the probe's DSN in a
    # subprocess of the server's own client when present.
    setup = ("DROP TABLE IF EXISTS t; DROP SEQUENCE IF EXISTS s; CREATE SEQUENCE s;"
             "CREATE TABLE t (id int, amount numeric(10,2), big bigint, ok boolean, at timestamptz, d date,"
             " raw bytea, doc jsonb, u uuid, note text);"
             "INSERT INTO t SELECT g, g * 1.5, 9007199254740993, g % 2 = 0, '2024-01-02 03:04:05+00', '2024-01-02',"
             " '\\x00ff', '{\"a\": [1]}', '00000000-0000-0000-0000-000000000001', NULL FROM generate_series(1, 25) g;")
    subprocess.run(["/usr/lib/postgresql/15/bin/psql", d, "-v", "ON_ERROR_STOP=1", "-q", "-c", setup], check=True,
                   capture_output=True, timeout=60, env=server_env())
    return d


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


def test_table_counts_bind_the_schema(dsn, calls):
    setup = ('DROP SCHEMA IF EXISTS "o\'x;y" CASCADE; CREATE SCHEMA "o\'x;y";'
             'CREATE TABLE "o\'x;y".b (x int); CREATE TABLE "o\'x;y".a (x int); CREATE TABLE "o\'x;y".c (x int);'
             'INSERT INTO "o\'x;y".a SELECT generate_series(1, 3); INSERT INTO "o\'x;y".b SELECT generate_series(1, 3);'
             'INSERT INTO "o\'x;y".c SELECT generate_series(1, 7); ANALYZE;')
    subprocess.run(["/usr/lib/postgresql/15/bin/psql", dsn, "-v", "ON_ERROR_STOP=1", "-q", "-c", setup], check=True,
                   capture_output=True, timeout=60, env=server_env())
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
