"""The SQLite executors against real database files, including the proof
that the database itself refuses writes the textual guard lets through."""
import sqlite3

import pytest

from core.integrations import linked_inquiry_service as M
from core.integrations.zell_connection_models import (
    ConnectionAuthType as A,
    ConnectionSystemType as S,
    SavedConnection,
)
from core.observability import outbound_call_meter as meter


def conn(path, **kw):
    base = dict(connection_id="c1", name="C", system_type=S.SQLITE, auth_type=A.NONE, default_headers={},
                default_query_params={}, owner_user_id="u1", org_id="o1", sharing_scope="private", environment=None,
                tags=[], created_at="2026-01-01T00:00:00.000000+00:00", updated_at="2026-01-01T00:00:00.000000+00:00",
                resource_path=None if path is None else str(path))
    base.update(kw)
    return SavedConnection(**base)


def trace():
    return M.ConnectedQueryTrace(connection_id="c1", connection_name="C", system_type="sqlite", question="q",
                                 intent="i", planner_source="heuristic", tool_name="sqlite_query")


def plan(sql):
    return M.QueryPlan(intent="i", planner_source="heuristic", mode="sqlite_sql", tool_name="sqlite_query", sql=sql)


@pytest.fixture
def db(tmp_path):
    path = tmp_path / "shop.db"
    c = sqlite3.connect(path)
    c.executescript(
        'CREATE TABLE orders (id INTEGER, amount REAL, note TEXT, blob BLOB);'
        'CREATE TABLE b (x); CREATE TABLE a (x); CREATE TABLE c (x); CREATE TABLE "we""ird" (x);'
        'CREATE TABLE sqlite (x); CREATE TABLE SQLiteNotes (x); CREATE VIEW v AS SELECT 1;'
    )
    c.executemany("INSERT INTO orders VALUES (?, ?, ?, ?)",
                  [(i, i * 1.5, f"n{i}", b"\x00\xff" if i == 0 else None) for i in range(25)])
    for t, n in (("b", 5), ("a", 5), ("c", 9), ('"we""ird"', 1)):
        c.executemany(f"INSERT INTO {t} VALUES (?)", [(i,) for i in range(n)])
    c.execute("ANALYZE")
    c.commit()
    c.close()
    return path


@pytest.fixture
def calls(monkeypatch):
    seen = []
    real = meter.record_db_call

    def spy(system, op, started, error=None):
        seen.append((system.value if hasattr(system, "value") else system, op, error))
        return real(system, op, started, error=error)

    monkeypatch.setattr(meter, "record_db_call", spy)
    return seen


def test_query_rows_trace_and_metric(db, calls):
    svc = M.LinkedInquiryService(object())
    t = trace()
    out = svc._execute_sqlite_sql(conn(db), plan("  SELECT id, amount, note, blob, id AS id FROM orders ;  "), t)
    assert out["row_count"] == 25 and len(out["rows"]) == 25 and list(out) == ["rows", "row_count"]
    assert out["rows"][0] == {"id": 0, "amount": 0.0, "note": "n0", "blob": "AP8="}
    assert out["rows"][1]["blob"] is None
    assert (t.outcome, t.sql, t.status_code, t.row_count, t.response_shape) == (
        "success", "SELECT id, amount, note, blob, id AS id FROM orders ;", 200, 25, "rows")
    assert len(t.response_preview) == 10 and isinstance(t.execution_ms, int)
    assert calls == [("sqlite", "sql_query", None)]
    empty = svc._execute_sqlite_sql(conn(db), plan("select * from orders where id < 0"), trace())
    assert empty == {"rows": [], "row_count": 0}


def test_table_counts(db, calls):
    svc = M.LinkedInquiryService(object())
    t = trace()
    out = svc._execute_sqlite_table_counts(conn(db), t)
    names = [r["table"] for r in out["rows"]]
    assert names[:4] == ["orders", "c", "a", "b"]
    assert 'we"ird' in names and "sqlite" in names and "SQLiteNotes" not in names and "v" not in names
    assert "sqlite_stat1" not in names
    assert out["rows"][1] == {"table": "c", "row_count": 9}
    assert t.sql == 'SELECT name FROM sqlite_master ...; then SELECT COUNT(*) FROM "<table>"'
    assert (t.outcome, t.response_shape, t.row_count) == ("success", "table_counts", len(names))
    assert calls == [("sqlite", "table_counts", None)]


@pytest.mark.parametrize("sql, message", [
    (None, "No SQL was generated for the SQLite query."), ("   ", "No SQL was generated for the SQLite query."),
    ("delete from orders", "Only read-only SQLite queries are allowed."),
    ("select 1; select 2", "Only read-only SQLite queries are allowed."),
])
def test_refusals_touch_nothing(tmp_path, calls, sql, message):
    t = trace()
    with pytest.raises(ValueError, match=message):
        M.LinkedInquiryService(object())._execute_sqlite_sql(conn(tmp_path / "missing.db"), plan(sql), t)
    assert calls == [] and t.outcome is None and not (tmp_path / "missing.db").exists()


def test_missing_file_is_not_created(tmp_path, calls):
    with pytest.raises(FileNotFoundError, match="SQLite file not found: .*missing.db"):
        M.LinkedInquiryService(object())._execute_sqlite_sql(conn(tmp_path / "missing.db"), plan("select 1"), trace())
    assert not (tmp_path / "missing.db").exists() and calls == []


@pytest.mark.parametrize("sql", [
    "with x as (select 1) replace into orders (id) values (99)",   # no forbidden word between spaces
    "PRAGMA user_version = 7",                                     # a writing PRAGMA
    "select load_extension('/tmp/nothing')",                      # a function with side effects
    "with x as (select 1) insert into orders(id) select 1",        # guard refuses this one outright
])
def test_database_refuses_writes_the_guard_lets_through(db, calls, sql):
    svc = M.LinkedInquiryService(object())
    before = db.read_bytes()
    t = trace()
    if not svc._is_safe_sql(sql):
        with pytest.raises(ValueError):
            svc._execute_sqlite_sql(conn(db), plan(sql), t)
    else:
        with pytest.raises(sqlite3.Error):
            svc._execute_sqlite_sql(conn(db), plan(sql), t)
        assert t.outcome == "error" and calls[-1][0:2] == ("sqlite", "sql_query") and calls[-1][2] is not None
    assert db.read_bytes() == before
    c = sqlite3.connect(db)
    assert c.execute("PRAGMA user_version").fetchone() == (0,)
    assert c.execute("select count(*) from orders").fetchone() == (25,)
    c.close()


def test_two_semicolons_fail_at_the_database(db, calls):
    t = trace()
    with pytest.raises(sqlite3.ProgrammingError):
        M.LinkedInquiryService(object())._execute_sqlite_sql(conn(db), plan("select 1;;"), t)
    assert t.outcome == "error" and calls[-1][2] is not None


def test_working_directory_takes_the_database_error_path(tmp_path, monkeypatch, calls):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(sqlite3.Error):
        M.LinkedInquiryService(object())._execute_sqlite_sql(conn(None), plan("select * from sqlite_master"), trace())
    assert calls[-1][2] is not None


def test_state_directory_is_refused(db, monkeypatch, calls):
    monkeypatch.setenv("TL_STATE_DIR", str(db.parent))
    with pytest.raises(PermissionError, match="state directory"):
        M.LinkedInquiryService(object())._execute_sqlite_sql(conn(db), plan("select 1"), trace())
    with pytest.raises(PermissionError):
        M.LinkedInquiryService(object())._execute_sqlite_table_counts(conn(db.parent / "." / db.name), trace())
    assert calls == []


def test_home_directory_expansion(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    with pytest.raises(FileNotFoundError, match=f"SQLite file not found: {tmp_path}/nope.db"):
        M.LinkedInquiryService(object())._execute_sqlite_sql(conn("~/nope.db"), plan("select 1"), trace())


# --- the product's own database, defensive mode -------------------------------------------------------------------


@pytest.fixture
def product_db(tmp_path, monkeypatch):
    """pursuva.db at its default place (./pursuva.db), with another tenant's queued payload in it."""
    from pursuva import db as product
    path = tmp_path / "pursuva.db"
    monkeypatch.delenv("PURSUVA_DATABASE_URL", raising=False)
    monkeypatch.setenv("PURSUVA_DB_PATH", str(path))  # written through the product's own module
    product.execute("CREATE TABLE IF NOT EXISTS queued (tenant TEXT, payload TEXT)")
    product.execute("INSERT INTO queued VALUES (?, ?)", ("t2", "other-tenant-payload-7731"))
    assert path.exists()
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("PURSUVA_DB_PATH")  # the default: ./pursuva.db
    return path


def _refused_everywhere(path):
    svc = M.LinkedInquiryService(object())
    with pytest.raises(PermissionError, match="product's own database"):
        svc._execute_sqlite_sql(conn(path), plan("select * from queued"), trace())
    with pytest.raises(PermissionError, match="product's own database"):
        svc._execute_sqlite_table_counts(conn(path), trace())


def test_product_database_is_refused_under_every_name(product_db, tmp_path, monkeypatch, calls):
    import os
    _refused_everywhere(product_db)                               # the default ./pursuva.db
    _refused_everywhere(tmp_path / "." / "pursuva.db")
    (tmp_path / "link.db").symlink_to(product_db)                 # a link to it
    _refused_everywhere(tmp_path / "link.db")
    os.link(product_db, tmp_path / "hard.db")                     # another name for the same file
    _refused_everywhere(tmp_path / "hard.db")
    elsewhere = tmp_path / "sub"
    elsewhere.mkdir()
    moved = elsewhere / "product.sqlite"
    product_db.rename(moved)
    monkeypatch.setenv("PURSUVA_DB_PATH", str(moved))             # the configured place
    _refused_everywhere(moved)
    _refused_everywhere(tmp_path / "hard.db")                     # still the same file
    assert calls == []
    # Another database in the same directory still reads.
    other = elsewhere / "other.db"
    sqlite3.connect(other).executescript("CREATE TABLE x (a); INSERT INTO x VALUES (1);")
    out = M.LinkedInquiryService(object())._execute_sqlite_sql(conn(other), plan("select a from x"), trace())
    assert out["rows"] == [{"a": 1}]


def test_product_database_refused_through_a_saved_connection(product_db, tmp_path):
    from core.integrations import link_registry_service as L
    from core.integrations.zell_connection_models import SavedConnectionDraft as Draft
    from tests.core.integrations.test_link_registry_service import make_config
    reg = L.LinkRegistryService(make_config(tmp_path / "cfg"))
    saved = reg.save_connection(Draft(name="p", system_type=S.SQLITE, owner_user_id="u", org_id="o",
                                      resource_path=str(tmp_path / "pursuva.db")))
    out = M.LinkedInquiryService(reg).query_connection(saved, "list tables")
    assert out.ok is False and "product's own database" in out.answer
    seen = repr(out.as_dict()) + "".join(p.read_text() for p in (tmp_path / "cfg").rglob("*") if p.is_file())
    assert "other-tenant-payload-7731" not in seen and "queued" not in seen


@pytest.mark.parametrize("sql, expected", [
    # The one-argument form handed out a library address; off, it gives nothing.
    ("select hex(fts3_tokenizer('simple')) as a", [{"a": ""}]),
    # Defensive mode: journal_mode=OFF, which could corrupt the file, is ignored.
    ("pragma journal_mode = off", [{"journal_mode": "delete"}]),
])
def test_defensive_connection(db, sql, expected):
    out = M.LinkedInquiryService(object())._execute_sqlite_sql(conn(db), plan(sql), trace())
    assert out["rows"] == expected


def test_two_argument_fts3_tokenizer_is_off(db):
    with pytest.raises(sqlite3.OperationalError, match="fts3tokenize disabled"):
        M.LinkedInquiryService(object())._execute_sqlite_sql(
            conn(db), plan("select fts3_tokenizer('simple', x'0000000000000000') as a"), trace())


@pytest.mark.parametrize("name", ["file:pursuva.db", "file:pursuva.db?mode=ro", "file:./sub/../pursuva.db"])
def test_a_file_uri_name_opens_the_file_it_names(product_db, tmp_path, name):
    """SQLite here reads names starting "file:" as URIs: a plain file under such a name passes every check, so it
    must be the file that opens, not the product's database the URI names."""
    (tmp_path / "sub").mkdir(exist_ok=True)
    decoy = tmp_path / name
    decoy.parent.mkdir(parents=True, exist_ok=True)
    sqlite3.connect(decoy).executescript("CREATE TABLE decoy (a); INSERT INTO decoy VALUES (1);")
    svc = M.LinkedInquiryService(object())
    out = svc._execute_sqlite_sql(conn(name), plan("select name from sqlite_master"), trace())
    assert out["rows"] == [{"name": "decoy"}]
    assert "queued" not in repr(svc._execute_sqlite_table_counts(conn(name), trace()))


# --- the configuration's state directories, before any other module sets one ---------------------------------------


def _registry(work):
    import types
    from core.integrations.link_registry_service import LinkRegistryService
    settings = types.SimpleNamespace(
        connections_registry_path=work / "connections.json",
        connections_recipe_registry_path=work / "recipes.json",
        connections_secret_store_path=work / "secrets.json",
        connections_audit_log_path=work / "connections-audit.jsonl",
        connections_query_history_path=work / "query-history.jsonl",
        connections=types.SimpleNamespace(secret_backend="local", secret_prefix="vt/conn", shared_publisher_ids=[]),
        aws=types.SimpleNamespace(region="us-east-1"))
    return LinkRegistryService(settings)


def _ask(work, path):
    from core.integrations.zell_connection_models import SavedConnectionDraft
    registry = _registry(work)
    saved = registry.save_connection(SavedConnectionDraft(
        name="Graph", system_type="sqlite", resource_path=str(path), owner_user_id="dana", org_id="acme"))
    return M.LinkedInquiryService(registry).query_connection(
        registry.get_connection(saved.connection_id), "What are the top tables by row count?",
        user_id="dana", org_id="acme")


def _graph_file(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    with sqlite3.connect(path) as c:
        c.execute("CREATE TABLE IF NOT EXISTS facts (tenant TEXT, fact TEXT)")
        c.execute("INSERT INTO facts VALUES ('t2', 'other-tenant-fact-4410')")
    return path


@pytest.mark.parametrize("toml, refused", [
    ("", ".corvel/state/kgraph/kgraph.db"),                                   # the packaged default
    ('[taskloom.paths]\nstate_dir = "~/tl-state"\n', "tl-state/kgraph/kgraph.db"),
    ('data_dir = "~/platform"\n', "platform/swarm/swarm.db"),
])
def test_the_configured_state_directory_is_refused(tmp_path, monkeypatch, toml, refused):
    from core.config import set_module_config
    home, work = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    work.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("TL_STATE_DIR", raising=False)
    monkeypatch.chdir(work)
    (work / "corvel.toml").write_text(toml, encoding="utf-8")
    set_module_config(None)  # nothing loaded: the guard reads the file itself
    try:
        result = _ask(work, _graph_file(home / refused))
        assert not result.ok and "other-tenant-fact-4410" not in repr(result)
        assert "state directory" in (result.error or "")
        # A database of the user's own, beside it, is still read.
        mine = home / "mine.db"
        with sqlite3.connect(mine) as c:
            c.execute("CREATE TABLE orders (id INTEGER)")
        assert _ask(work, mine).ok
    finally:
        set_module_config(None)


def test_a_configured_data_directory_whose_name_is_not_utf8_is_refused(tmp_path, monkeypatch):
    # A name read from the environment or a directory keeps its bytes as
    # surrogate escapes; the directory is still the platform's.
    import os
    from core.config import VTConfig, set_module_config
    monkeypatch.delenv("TL_STATE_DIR", raising=False)
    platform = os.fsencode(tmp_path) + b"/platform\xff"
    os.mkdir(platform)
    db = platform + b"/swarm.db"
    with sqlite3.connect(os.fsdecode(db)) as c:
        c.execute("CREATE TABLE facts (fact TEXT)")
    link = tmp_path / "looks-like-mine.db"
    os.symlink(db, link)
    set_module_config(VTConfig(data_dir=os.fsdecode(platform)))
    try:
        with pytest.raises(PermissionError, match="state directory"):
            M.LinkedInquiryService(object())._execute_sqlite_sql(conn(link), plan("select 1"), trace())
    finally:
        set_module_config(None)
