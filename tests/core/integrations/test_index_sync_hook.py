import datetime as dt
import json
import logging
import re
import subprocess
import sys
import textwrap

import pytest

import pursuva.db
from core.integrations import bid_index_service as bis
from core.integrations import index_sync_hook as ish
from core.integrations.index_sync_hook import IndexSyncHook

from .es_fake import FakeCluster

LOGGER = "core.integrations.index_sync_hook"
COLUMNS = "id, entity_type, entity_id, operation, payload, attempts, next_retry_at, dead, created_at, updated_at"
_execute = pursuva.db.execute  # rows() reads through the real one while a test patches it
ISO = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$")


@pytest.fixture(autouse=True)
def database(tmp_path, monkeypatch):
    monkeypatch.setenv("PURSUVA_DB_PATH", str(tmp_path / "pursuva.db"))
    for name in ("ES_BASE_URL", "ES_USERNAME", "ES_PASSWORD", "ES_API_KEY"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def es():
    fake = FakeCluster()
    yield fake
    fake.close()


@pytest.fixture
def hook(es):
    h = IndexSyncHook()
    h._es = bis.BidIndexService(base_url=es.url)
    return h


@pytest.fixture
def down_hook():
    """A hook whose cluster refuses every connection."""
    h = IndexSyncHook()
    h._es = bis.BidIndexService(base_url="http://127.0.0.1:9")
    return h


def rows():
    return [dict(zip(COLUMNS.split(", "), r)) for r in
            _execute("SELECT %s FROM es_sync_queue ORDER BY rowid" % COLUMNS)]


def seconds_between(a, b):
    return (dt.datetime.fromisoformat(b) - dt.datetime.fromisoformat(a)).total_seconds()


def hook_lines(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


# ---- schedule and queue ------------------------------------------------------------


@pytest.mark.parametrize("attempt, delay", [(0, 30), (1, 120), (2, 480), (3, 1800), (4, 7200), (5, 7200), (50, 7200)])
def test_retry_schedule(attempt, delay):
    before = ish._now_iso()
    at = ish._next_retry(attempt)
    assert ISO.match(at) and ISO.match(before)
    assert delay - 1 <= seconds_between(before, at) <= delay + 1


def test_enqueue_row_and_statement(monkeypatch, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    seen = []
    real = pursuva.db.execute
    monkeypatch.setattr(pursuva.db, "execute", lambda sql, params: (seen.append((sql, params)), real(sql, params))[1])
    ish._enqueue("solicitation", "42", "index", {"id": 42, "when": dt.date(2024, 1, 2), "t": "\u00e9", "n": float("nan")})
    ish._enqueue("solicitation", "42", "delete", None)
    sql = seen[0][0]
    assert sql == "INSERT INTO es_sync_queue (%s) VALUES (?,?,?,?,?,?,?,?,?,?)" % COLUMNS
    a, b = rows()
    assert a["id"] != b["id"] and re.match(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$", a["id"])
    assert (a["entity_type"], a["entity_id"], a["operation"], a["attempts"], a["dead"]) == ("solicitation", "42", "index", 1, 0)
    assert a["payload"] == '{"id": 42, "when": "2024-01-02", "t": "\\u00e9", "n": null}'
    assert b["payload"] is None and b["operation"] == "delete"
    assert a["created_at"] == a["updated_at"] and ISO.match(a["created_at"])
    assert 119 <= seconds_between(a["created_at"], a["next_retry_at"]) <= 121
    assert hook_lines(caplog, logging.INFO) == ["ES sync enqueued entity_type=solicitation entity_id=42 op=index",
                                                "ES sync enqueued entity_type=solicitation entity_id=42 op=delete"]


def test_enqueue_with_the_postgres_marker(monkeypatch):
    seen = []
    monkeypatch.setattr(pursuva.db, "placeholder", lambda: "%s")
    monkeypatch.setattr(pursuva.db, "execute", lambda sql, params: seen.append((sql, params)))
    ish._enqueue("proposal", "p", "index", {})
    sql, params = seen[0]
    assert sql.endswith("VALUES (%s,%s,%s,%s,%s,%s,%s,%s,%s,%s)")
    assert len(params) == 10 and params[4] == "{}"


def test_enqueue_failures_are_logged_not_raised(monkeypatch, caplog):
    def boom(sql, params):
        raise RuntimeError("no such table: es_sync_queue")

    monkeypatch.setattr(pursuva.db, "execute", boom)
    assert ish._enqueue("capability", "c1", "index", {"id": "c1"}) is None
    assert hook_lines(caplog, logging.ERROR) == [
        "ES sync queue write failed entity_type=capability entity_id=c1: no such table: es_sync_queue"]
    assert hook_lines(caplog, logging.INFO) == []
    monkeypatch.setitem(sys.modules, "pursuva.db", None)  # the module cannot be bound
    ish._enqueue("capability", "c2", "delete", None)
    assert len(hook_lines(caplog, logging.ERROR)) == 2


def test_enqueue_lets_keyboard_interrupt_through(monkeypatch):
    def interrupt(sql, params):
        raise KeyboardInterrupt

    monkeypatch.setattr(pursuva.db, "execute", interrupt)
    with pytest.raises(KeyboardInterrupt):
        ish._enqueue("capability", "c1", "index", None)


# ---- save handlers -----------------------------------------------------------------


@pytest.mark.parametrize("handler, entity, index", [
    ("on_solicitation_saved", "solicitation", "pursuva-solicitations"),
    ("on_opportunity_saved", "opportunity", "pursuva-opportunities"),
    ("on_capability_saved", "capability", "pursuva-capabilities"),
    ("on_prior_work_saved", "prior_work", "pursuva-prior-work"),
])
def test_save_writes_through_or_queues(es, hook, caplog, handler, entity, index):
    record = {"id": 7, "org_id": "o"}
    getattr(hook, handler)(record)
    assert es.docs[index]["7"] == {"id": 7, "org_id": "o"} and rows() == []
    es.script("PUT", "/" + index, 503, {})
    getattr(hook, handler)(record)
    (row,) = rows()
    assert (row["entity_type"], row["entity_id"], row["operation"]) == (entity, "7", "index")
    assert json.loads(row["payload"]) == record
    assert hook_lines(caplog, logging.WARNING) == []


@pytest.mark.parametrize("record, entity_id", [({"org_id": "o"}, ""), ({"id": None}, "None"), ({"id": 12}, "12")])
def test_cluster_down_then_the_row(down_hook, caplog, record, entity_id):
    down_hook.on_solicitation_saved(record)
    (row,) = rows()
    assert row["entity_id"] == entity_id and row["attempts"] == 1
    assert 119 <= seconds_between(row["created_at"], row["next_retry_at"]) <= 121


def test_client_that_cannot_be_built(monkeypatch, caplog, es):
    calls = []

    def broken():
        calls.append(1)
        raise RuntimeError("no cluster settings")

    monkeypatch.setattr(bis, "get_bid_index_service", broken)
    h = IndexSyncHook()
    h.on_capability_saved({"id": "c1"})
    h.on_capability_deleted("c1")
    assert hook_lines(caplog, logging.WARNING) == [
        "ES sync capability id=c1 inline failed: no cluster settings",
        "ES sync delete capability id=c1 failed: no cluster settings"]
    assert [(r["operation"], r["payload"]) for r in rows()] == [("index", '{"id": "c1"}'), ("delete", None)]
    assert len(calls) == 2 and h._es is None  # fetched again on the next call
    monkeypatch.setattr(bis, "get_bid_index_service", lambda: bis.BidIndexService(base_url=es.url))
    h.on_capability_saved({"id": "c1"})
    assert len(rows()) == 2 and h._es is not None


def test_client_write_that_raises(caplog):
    class Raising:
        def index_prior_work(self, record):
            raise ValueError("bad record")

    h = IndexSyncHook()
    h._es = Raising()
    h.on_prior_work_saved({"id": "w"})
    assert hook_lines(caplog, logging.WARNING) == ["ES sync prior_work id=w inline failed: bad record"]
    assert len(rows()) == 1


def test_proposal_payloads(down_hook):
    rec = {"id": "p", "_sections": "own"}
    down_hook.on_proposal_saved(rec)
    down_hook.on_proposal_saved(rec, sections=[])
    down_hook.on_proposal_saved(rec, sections=[{"content": "x"}])
    down_hook.on_proposal_saved({"id": "q"})
    payloads = [json.loads(r["payload"]) for r in rows()]
    assert payloads == [{"id": "p", "_sections": "own"}, {"id": "p", "_sections": []},
                        {"id": "p", "_sections": [{"content": "x"}]}, {"id": "q"}]
    assert rec == {"id": "p", "_sections": "own"}


def test_proposal_sections_reach_the_index(es, hook):
    hook.on_proposal_saved({"id": "p", "org_id": "o"}, sections=[{"content": "a b"}])
    assert es.docs["pursuva-proposals"]["p"]["sections"][0]["word_count"] == 2
    hook.on_proposal_saved({"id": "p", "org_id": "o"})
    assert "sections" not in es.docs["pursuva-proposals"]["p"]


def test_bulk_save(es, hook, caplog):
    records = [{"id": 1}, {"id": 2}, {"id": 3}]
    hook.on_opportunities_bulk_saved([])
    assert es.requests == [] and rows() == []
    hook.on_opportunities_bulk_saved(records)
    assert rows() == [] and len(es.docs["pursuva-opportunities"]) == 3
    es.bulk_item_errors = {"2": {"type": "x"}}
    hook.on_opportunities_bulk_saved(records)
    assert [(r["entity_type"], r["entity_id"], r["operation"], json.loads(r["payload"])) for r in rows()] == [
        ("opportunity", "1", "index", {"id": 1}), ("opportunity", "2", "index", {"id": 2}),
        ("opportunity", "3", "index", {"id": 3})]
    assert hook_lines(caplog, logging.WARNING) == []


def test_bulk_save_that_raises(caplog):
    class Raising:
        def bulk_index_opportunities(self, records):
            raise ConnectionError("reset")

    h = IndexSyncHook()
    h._es = Raising()
    h.on_opportunities_bulk_saved([{"id": "a"}, {"id": "b"}])
    assert hook_lines(caplog, logging.WARNING) == ["ES bulk sync opportunities count=2 failed: reset"]
    assert [r["entity_id"] for r in rows()] == ["a", "b"]


# ---- delete handlers ---------------------------------------------------------------


@pytest.mark.parametrize("handler, entity", [
    ("on_solicitation_deleted", "solicitation"), ("on_proposal_deleted", "proposal"),
    ("on_capability_deleted", "capability"), ("on_prior_work_deleted", "prior_work"),
])
def test_delete_handlers(es, hook, down_hook, caplog, handler, entity):
    getattr(hook, handler)("never-indexed")  # a missing document is a success
    assert rows() == []
    getattr(down_hook, handler)("x1")
    getattr(down_hook, handler)("x1")
    assert [(r["entity_type"], r["entity_id"], r["operation"], r["payload"]) for r in rows()] == [
        (entity, "x1", "delete", None)] * 2
    assert hook_lines(caplog, logging.WARNING) == []
    down_hook.on_entity_deleted(entity, "x2")
    assert rows()[-1]["entity_id"] == "x2"


@pytest.mark.parametrize("entity_type", ["opportunity", "document", "", "Solicitation"])
def test_entity_without_a_delete_handler(down_hook, caplog, entity_type):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    down_hook.on_entity_deleted(entity_type, "1")
    assert rows() == []
    assert hook_lines(caplog, logging.DEBUG) == ["on_entity_deleted: no ES handler for entity_type=" + entity_type]


# ---- accessor and loading --------------------------------------------------------------


def test_accessor_and_lazy_client(es, monkeypatch):
    ish._hook = None
    a = ish.get_sync_hook()
    assert a is ish.get_sync_hook() and a._es is None and ish._MAX_INLINE_ATTEMPTS == 1
    monkeypatch.setattr(bis, "_service", bis.BidIndexService(base_url=es.url))
    a.on_opportunity_saved({"id": 1})
    assert a._es is bis._service and rows() == []


def test_the_hook_loads_without_its_neighbours(tmp_path):
    script = textwrap.dedent("""
        import sys
        sys.modules["pursuva.db"] = None
        import core.integrations.index_sync_hook as h
        assert "core.integrations.bid_index_service" not in sys.modules
        h.get_sync_hook()
        print("ok")
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr


# ---- the product database on PostgreSQL ---------------------------------------------------


@pytest.fixture(scope="module")
def postgres_url():
    import os
    import shutil
    import tempfile

    runuser = shutil.which("runuser")
    initdb, pg_ctl = shutil.which("initdb"), shutil.which("pg_ctl")
    if os.geteuid() != 0 or not (runuser and initdb and pg_ctl):
        pytest.skip("a PostgreSQL server cannot be started here")
    base = tempfile.mkdtemp(prefix="vt-pursuva-pg-", dir="/tmp")
    os.chmod(base, 0o777)
    data = os.path.join(base, "data")
    as_pg = [runuser, "-u", "postgres", "--"]
    # The server is no process of ours: a sanitizer runtime preloaded into
    # this interpreter must not follow it (initdb hangs under it).
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run(as_pg + [initdb, "-D", data, "-A", "trust", "-U", "postgres"], check=True, capture_output=True,
                   timeout=120, env=env)
    # The port is picked after initdb, just before the server binds it.
    from pathlib import Path
    from tests.core.integrations.test_link_registry_postgres import start_on_a_free_port
    port = start_on_a_free_port(lambda port: subprocess.run(
        as_pg + [pg_ctl, "-D", data, "-l", os.path.join(base, "log"), "-w", "-o",
                 "-p %d -h 127.0.0.1 -k %s" % (port, base), "start"], capture_output=True, timeout=120, env=env),
        Path(base) / "log")
    try:
        yield "postgresql://postgres@127.0.0.1:%d/postgres" % port
    finally:
        subprocess.run(as_pg + [pg_ctl, "-D", data, "-m", "immediate", "stop"], capture_output=True, timeout=60, env=env)
        shutil.rmtree(base, ignore_errors=True)


def test_queue_rows_in_postgresql(postgres_url, monkeypatch, down_hook):
    monkeypatch.setenv("PURSUVA_DATABASE_URL", postgres_url)
    assert pursuva.db.placeholder() == "%s"
    down_hook.on_solicitation_saved({"id": 5, "title": "caf\u00e9 '50%'"})
    down_hook.on_proposal_deleted("p-1")
    got = _execute("SELECT entity_type, entity_id, operation, payload, attempts, dead FROM es_sync_queue "
                   "WHERE payload IS NULL OR payload LIKE %s ORDER BY created_at", ("%caf%",))
    assert got == [("solicitation", "5", "index", '{"id": 5, "title": "caf\\u00e9 \'50%\'"}', 1, 0),
                   ("proposal", "p-1", "delete", None, 1, 0)]
