"""The delivery store on a real SQLite file: schema, record text, scopes,
plans, waves and their races between threads and processes, rollback,
closed stores and the provider registry."""
import datetime
import logging
import multiprocessing
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest

from core.planning import engagement_store as es

ORG, PROJ = "org-a", "proj-1"


class Clock:
    def __init__(self, t=1000.0):
        self.t = t

    def __call__(self):
        self.t += 1.0
        return self.t


@pytest.fixture
def path(tmp_path):
    return tmp_path / "nested" / "dir" / "delivery.db"


@pytest.fixture
def store(path):
    s = es.EngagementStore(path, time_source=Clock())
    yield s
    s.close()


def raw(path, sql, params=()):
    con = sqlite3.connect(path)
    try:
        return con.execute(sql, params).fetchall()
    finally:
        con.close()


SCHEMA = [
    ("table", "delivery_projects", "CREATE TABLE delivery_projects (\n    org_id TEXT NOT NULL,\n    project_id TEXT NOT NULL,\n    record TEXT NOT NULL,\n    created_at REAL NOT NULL,\n    updated_at REAL NOT NULL,\n    PRIMARY KEY (org_id, project_id)\n)"),
    ("table", "delivery_repositories", "CREATE TABLE delivery_repositories (\n    org_id TEXT NOT NULL,\n    project_id TEXT NOT NULL,\n    repo_id TEXT NOT NULL,\n    record TEXT NOT NULL,\n    updated_at REAL NOT NULL,\n    PRIMARY KEY (org_id, project_id, repo_id)\n)"),
    ("table", "delivery_requirements", "CREATE TABLE delivery_requirements (\n    id INTEGER PRIMARY KEY AUTOINCREMENT,\n    org_id TEXT NOT NULL,\n    project_id TEXT NOT NULL,\n    record TEXT NOT NULL,\n    created_at REAL NOT NULL\n)"),
    ("index", "idx_delivery_requirements_scope", "CREATE INDEX idx_delivery_requirements_scope\n    ON delivery_requirements (org_id, project_id, id)"),
    ("table", "delivery_decisions", "CREATE TABLE delivery_decisions (\n    id INTEGER PRIMARY KEY AUTOINCREMENT,\n    org_id TEXT NOT NULL,\n    project_id TEXT NOT NULL,\n    record TEXT NOT NULL,\n    created_at REAL NOT NULL\n)"),
    ("index", "idx_delivery_decisions_scope", "CREATE INDEX idx_delivery_decisions_scope\n    ON delivery_decisions (org_id, project_id, id)"),
    ("table", "delivery_plans", "CREATE TABLE delivery_plans (\n    org_id TEXT NOT NULL,\n    project_id TEXT NOT NULL,\n    plan_id TEXT NOT NULL,\n    seq INTEGER NOT NULL,\n    record TEXT NOT NULL,\n    created_at REAL NOT NULL,\n    updated_at REAL NOT NULL,\n    PRIMARY KEY (org_id, project_id, plan_id)\n)"),
    ("table", "delivery_waves", "CREATE TABLE delivery_waves (\n    org_id TEXT NOT NULL,\n    project_id TEXT NOT NULL,\n    wave_id TEXT NOT NULL,\n    plan_id TEXT NOT NULL,\n    status TEXT NOT NULL,\n    version INTEGER NOT NULL,\n    record TEXT NOT NULL,\n    created_at REAL NOT NULL,\n    updated_at REAL NOT NULL,\n    PRIMARY KEY (org_id, project_id, wave_id)\n)"),
    ("index", "idx_delivery_waves_plan", "CREATE INDEX idx_delivery_waves_plan\n    ON delivery_waves (org_id, project_id, plan_id)"),
]


def test_schema_as_sqlite_master_holds_it(store, path, caplog):
    rows = raw(path, "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                     "AND sql IS NOT NULL ORDER BY rowid")
    assert rows == SCHEMA
    assert raw(path, "PRAGMA journal_mode") == [("wal",)]
    # Reopening changes nothing and keeps the rows.
    store.put_project(ORG, {"project_id": PROJ})
    with caplog.at_level(logging.INFO, logger="core.planning.engagement_store"):
        again = es.EngagementStore(str(path))
    assert again.get_project(ORG, PROJ) == {"project_id": PROJ}
    assert caplog.messages == [f"Delivery store ready: provider=sqlite path={path}"]
    again.close()


def test_memory_stores_are_private_and_make_no_file(tmp_path, caplog, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with caplog.at_level(logging.INFO, logger="core.planning.engagement_store"):
        a = es.EngagementStore(":memory:")
        b = es.ZellInMemoryDeliveryStore()
    assert (a.path, b.path, a.provider, b.provider) == (None, None, "sqlite", "memory")
    assert caplog.messages == ["Delivery store ready: provider=sqlite path=:memory:",
                               "Delivery store ready: provider=memory path=:memory:"]
    a.put_project(ORG, {"project_id": PROJ})
    assert b.get_project(ORG, PROJ) is None and os.listdir(tmp_path) == []
    assert isinstance(b, es.EngagementStore)


def test_record_text_byte_for_byte(store, path):
    when = datetime.datetime(2024, 1, 1, 10, 0)
    rec = {"project_id": PROJ, "z": {"b": 1, "a": [2, {"y": None, "x": 1.5}]}, "name": "Café 😀", "when": when}
    out = store.put_project(ORG, rec)
    assert out["when"] is when and rec == {"project_id": PROJ, "z": {"b": 1, "a": [2, {"y": None, "x": 1.5}]},
                                           "name": "Café 😀", "when": when}
    [(text,)] = raw(path, "SELECT record FROM delivery_projects")
    assert text == ('{"name": "Caf\\u00e9 \\ud83d\\ude00", "project_id": "proj-1", "when": "2024-01-01 10:00:00", '
                    '"z": {"a": [2, {"x": 1.5, "y": null}], "b": 1}}')
    got = store.get_project(ORG, PROJ)
    got["name"] = "changed"
    assert store.get_project(ORG, PROJ)["name"] == "Café 😀"
    assert es._dump({"b": 1, "a": 2}) == es._dump({"a": 2, "b": 1}) == '{"a": 2, "b": 1}'


@pytest.mark.parametrize("text,result", [("[1, 2]", {}), ('"s"', {}), ("3", {}), ("true", {}), ("null", {}),
                                         ('{"a": 1}', {"a": 1})], ids=["array", "string", "number", "true", "null", "object"])
def test_load_keeps_objects_only(text, result):
    assert es._load(text) == result


def test_load_of_empty_text_fails():
    with pytest.raises(ValueError):
        es._load("")


@pytest.mark.parametrize("org,project,result", [
    ("  a ", " b\u2003", ("a", "b")), ("a", 7, ("a", "7")), ("a", True, ("a", "True")),
], ids=["blanks", "int", "bool"])
def test_clean_scope(org, project, result):
    assert es._clean_scope(org, project) == result


@pytest.mark.parametrize("org,project,message", [
    (None, None, "org_id is required for delivery store access."),
    ("", "p", "org_id is required for delivery store access."),
    ("a", "   ", "project_id is required for delivery store access."),
    ("a", 0, "project_id is required for delivery store access."),
    ("a", [], "project_id is required for delivery store access."),
], ids=["none", "empty-org", "blank-project", "zero", "empty-list"])
def test_clean_scope_refuses(org, project, message):
    with pytest.raises(ValueError) as err:
        es._clean_scope(org, project)
    assert str(err.value) == message


def test_projects_and_repositories(store, path):
    clock = store._time_source
    store.put_project(ORG, {"project_id": " p2 ", "a": 1})
    first = raw(path, "SELECT created_at, updated_at FROM delivery_projects")[0]
    store.put_project(ORG, {"project_id": "p2", "b": 2})
    assert store.get_project(ORG, "p2") == {"project_id": "p2", "b": 2}
    created, updated = raw(path, "SELECT created_at, updated_at FROM delivery_projects")[0]
    assert created == first[0] and updated == clock.t > first[1]
    store.put_project(ORG, {"project_id": 7})
    store.put_project(ORG, {"project_id": "p10"})
    assert [p["project_id"] for p in store.list_projects(ORG)] == ["7", "p10", "p2"]
    with pytest.raises(ValueError, match="^project_id is required"):
        store.put_project(ORG, {"project_id": 0})
    assert store.upsert_repositories(ORG, "p2", []) == []
    out = store.upsert_repositories(ORG, "p2", [{"repo_id": " r2 ", "url": "u"}, {"repo_id": "r1"}, {"repo_id": "r1", "v": 2}])
    assert out == [{"repo_id": "r1", "v": 2}, {"repo_id": "r2", "url": "u"}]
    with pytest.raises(ValueError, match=r"^Repository records require a non-empty 'repo_id'\.$"):
        store.upsert_repositories(ORG, "p2", [{"repo_id": "r3"}, {"name": "no id"}])
    assert [r["repo_id"] for r in store.list_repositories(ORG, "p2")] == ["r1", "r2"]
    store.append_requirements(ORG, "p2", [{"r": 1}])
    store.allocate_plan_id(ORG, "p2")
    store.put_project(ORG, {"project_id": "keep"})
    store.delete_project(ORG, "p2")
    assert (store.get_project(ORG, "p2"), store.list_repositories(ORG, "p2"), store.list_requirements(ORG, "p2"),
            store.list_plans(ORG, "p2")) == (None, [], [], [])
    assert store.get_project(ORG, "keep") == {"project_id": "keep"}
    store.clear_project("nobody", "nothing")


def test_logs_in_append_order_and_apart(store):
    assert store.append_requirements(ORG, PROJ, []) is None
    store.append_requirements(ORG, PROJ, [{"a": 1}, {"b": 2}])
    store.append_requirements(f" {ORG} ", PROJ, [{"c": 3}, {"c": 3}])
    store.append_decisions(ORG, PROJ, [{"d": 1}])
    store.append_requirements(ORG, "other", [{"x": 1}])
    assert store.list_requirements(ORG, PROJ) == [{"a": 1}, {"b": 2}, {"c": 3}, {"c": 3}]
    assert store.list_decisions(ORG, PROJ) == [{"d": 1}]
    assert store.list_decisions("org-b", PROJ) == []


def test_clear_all_never_reuses_log_ids(store, path):
    store.append_decisions(ORG, PROJ, [{"a": 1}, {"b": 2}])
    store.put_wave(ORG, PROJ, {"wave_id": "w"})
    store.clear_all()
    assert all(raw(path, f"SELECT COUNT(*) FROM {t}") == [(0,)] for t in
               ("delivery_projects", "delivery_repositories", "delivery_requirements", "delivery_decisions",
                "delivery_plans", "delivery_waves"))
    store.append_decisions(ORG, PROJ, [{"c": 3}])
    assert raw(path, "SELECT id FROM delivery_decisions") == [(3,)]


def test_plan_numbering(store, path):
    assert store.allocate_plan_id(ORG, PROJ) == "plan-1"
    assert raw(path, "SELECT seq, record, created_at = updated_at FROM delivery_plans") == [
        (1, '{"plan_id": "plan-1", "project_id": "proj-1", "status": "planning"}', 1)]
    assert store.allocate_plan_id("org-b", PROJ) == "plan-1" and store.allocate_plan_id(ORG, "p2") == "plan-1"
    assert store.put_plan(ORG, PROJ, {"plan_id": "design", "project_id": "x"}) == {"plan_id": "design", "project_id": PROJ}
    assert store.allocate_plan_id(ORG, PROJ) == "plan-3"
    # A placeholder replaced whole: seq and created_at stay.
    before = raw(path, "SELECT seq, created_at, updated_at FROM delivery_plans WHERE plan_id = 'plan-1' AND project_id = ?", (PROJ,))
    assert store.put_plan(ORG, PROJ, {"plan_id": " plan-1 ", "goal": "g"}) == {"plan_id": "plan-1", "goal": "g", "project_id": PROJ}
    after = raw(path, "SELECT seq, created_at, updated_at FROM delivery_plans WHERE plan_id = 'plan-1' AND project_id = ?", (PROJ,))
    assert after[0][:2] == before[0][:2] and after[0][2] > before[0][2]
    assert "status" not in store.get_plan(ORG, PROJ, "  plan-1 ")
    store.delete_plan(ORG, PROJ, "plan-3")
    assert store.allocate_plan_id(ORG, PROJ) == "plan-3"
    for _ in range(7):
        store.allocate_plan_id(ORG, PROJ)
    assert [p["plan_id"] for p in store.list_plans(ORG, PROJ)][-2:] == ["plan-9", "plan-10"]
    store.put_plan(ORG, PROJ, {"plan_id": 7})
    assert store.get_plan(ORG, PROJ, 7)["plan_id"] == "7"
    assert store.get_plan(ORG, PROJ, "") is None and store.get_plan(ORG, PROJ, "nope") is None
    store.delete_plan(ORG, PROJ, " plan-1 ")
    assert store.get_plan(ORG, PROJ, "plan-1") is not None
    for bad in ({}, {"plan_id": None}, {"plan_id": ""}, {"plan_id": "   "}):
        with pytest.raises(ValueError, match=r"^Plan records require a non-empty 'plan_id'\.$"):
            store.put_plan(ORG, PROJ, bad)


def test_a_taken_plan_id_never_wedges_allocation(store):
    store.put_plan(ORG, PROJ, {"plan_id": "plan-2"})
    assert store.allocate_plan_id(ORG, PROJ) == "plan-3"
    assert store.allocate_plan_id(ORG, PROJ) == "plan-4"
    assert [p["plan_id"] for p in store.list_plans(ORG, PROJ)] == ["plan-2", "plan-3", "plan-4"]


def test_delete_plan_takes_its_waves(store):
    pid = store.allocate_plan_id(ORG, PROJ)
    store.put_wave(ORG, PROJ, {"wave_id": "w1", "plan_id": pid})
    store.put_wave(ORG, PROJ, {"wave_id": "w2", "plan_id": "ghost"})
    store.delete_plan(ORG, PROJ, "ghost")
    store.delete_plan(ORG, PROJ, pid)
    assert store.list_waves(ORG, PROJ) == [] and store.list_plans(ORG, PROJ) == []


def test_waves_and_compare_and_set(store, path, caplog):
    w = store.put_wave(ORG, PROJ, {"wave_id": " w1 ", "plan_id": "plan-1", "version": 9, "n": 1})
    assert w == {"wave_id": "w1", "plan_id": "plan-1", "n": 1, "project_id": PROJ, "status": "ready", "version": 1}
    assert '"version"' not in raw(path, "SELECT record FROM delivery_waves")[0][0]
    with pytest.raises(es.DeliveryStoreConflict) as err:
        store.put_wave(ORG, PROJ, {"wave_id": "w1"})
    assert str(err.value) == "Wave 'w1' already exists for project 'proj-1'."
    assert isinstance(err.value.__cause__, sqlite3.IntegrityError) and isinstance(err.value, es.DeliveryStoreError)
    store.put_wave("org-b", PROJ, {"wave_id": "w1"})
    with pytest.raises(ValueError, match=r"^Wave records require a non-empty 'wave_id'\.$"):
        store.put_wave(ORG, PROJ, {"wave_id": "  "})
    w2 = store.update_wave(ORG, PROJ, " w1 ", {"wave_id": "other", "status": "running"}, expected_version=1)
    assert w2["version"] == 2 and w2["wave_id"] == "w1" and "plan_id" not in w2
    with caplog.at_level(logging.DEBUG, logger="core.planning.engagement_store"):
        for wave_id in ("w1", "missing"):
            with pytest.raises(es.DeliveryStoreConflict) as err:
                store.update_wave(ORG, PROJ, wave_id, {"status": "x"}, expected_version="1")
            assert str(err.value) == f"Wave '{wave_id}' changed concurrently (expected version 1); re-read it and retry."
            assert err.value.__cause__ is None
    assert caplog.messages[-1] == "Wave CAS conflict: org=org-a project=proj-1 wave=missing expected_version=1"
    assert store.get_wave(ORG, PROJ, "w1")["status"] == "running"
    # The plan column keeps its first value; status and version come from the columns.
    assert [x["wave_id"] for x in store.list_waves(ORG, PROJ, "plan-1")] == ["w1"]
    raw_con = sqlite3.connect(path)
    raw_con.execute("UPDATE delivery_waves SET record = '{\"status\": \"lie\", \"version\": 99}' WHERE wave_id = 'w1' AND org_id = ?", (ORG,))
    raw_con.commit()
    raw_con.close()
    assert store.get_wave(ORG, PROJ, "w1") == {"status": "running", "version": 2}
    store.put_wave(ORG, PROJ, {"wave_id": "w10"})
    store.put_wave(ORG, PROJ, {"wave_id": "w2"})
    assert [x.get("wave_id") for x in store.list_waves(ORG, PROJ, "")] == [None, "w10", "w2"]
    with pytest.raises(TypeError):
        store.update_wave(ORG, PROJ, "w1", {}, 2)
    with pytest.raises(OverflowError):
        store.update_wave(ORG, PROJ, "w1", {}, expected_version=2 ** 63)
    with pytest.raises(ValueError):
        store.update_wave(ORG, PROJ, "w1", {}, expected_version="two")
    assert store.get_wave(ORG, PROJ, "w1")["version"] == 2


def test_tenancy_under_the_same_ids(store):
    store.put_project(ORG, {"project_id": PROJ, "secret": "a"})
    store.put_wave(ORG, PROJ, {"wave_id": "w1"})
    pid = store.allocate_plan_id(ORG, PROJ)
    store.append_requirements(ORG, PROJ, [{"a": 1}])
    b = "org-b"
    assert store.get_project(b, PROJ) is None and store.list_projects(b) == []
    assert store.get_wave(b, PROJ, "w1") is None and store.get_plan(b, PROJ, pid) is None
    with pytest.raises(es.DeliveryStoreConflict):
        store.update_wave(b, PROJ, "w1", {"status": "stolen"}, expected_version=1)
    store.delete_plan(b, PROJ, pid)
    store.clear_project(b, PROJ)
    assert store.get_project(ORG, PROJ)["secret"] == "a"
    assert store.get_wave(ORG, PROJ, "w1")["version"] == 1 and store.get_plan(ORG, PROJ, pid) is not None
    assert store.list_requirements(ORG, PROJ) == [{"a": 1}]


def test_an_unencodable_record_stores_none_of_its_batch(store):
    circular = {}
    circular["self"] = circular
    for bad in ([{"ok": 1}, circular], [{"ok": 1}, {1: "a", "b": 2}], [{"ok": 1}, 5]):
        with pytest.raises((ValueError, TypeError)):
            store.append_requirements(ORG, PROJ, bad)
    assert store.list_requirements(ORG, PROJ) == []


def test_failed_body_rolls_back_and_frees_the_writer(store, path):
    # A second connection holds rows the store must not see half-written.
    store.append_decisions(ORG, PROJ, [{"n": 1}])
    with pytest.raises(UnicodeEncodeError) as err:
        store.put_wave(ORG, "p\ud800", {"wave_id": "w"})
    assert "surrogates not allowed" in str(err.value)
    with pytest.raises(UnicodeEncodeError):
        store.put_wave(ORG, PROJ, {"wave_id": "\udcff"})
    done = []
    t = threading.Thread(target=lambda: done.append(store.put_wave(ORG, PROJ, {"wave_id": "w"})))
    t.start()
    t.join(30)
    assert done and not raw(path, "SELECT 1 FROM delivery_waves WHERE wave_id != 'w'")


def test_unusable_directory(tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(NotADirectoryError):
        es.EngagementStore(tmp_path / "file" / "sub" / "d.db")
    with pytest.raises(sqlite3.OperationalError, match="unable to open database file"):
        es.EngagementStore(tmp_path)


def test_closed_store(path):
    s = es.EngagementStore(path)
    s.close()
    s.close()
    for call in (lambda: s.list_plans(ORG, PROJ), lambda: s.put_project(ORG, {"project_id": PROJ}), s.clear_all):
        with pytest.raises(sqlite3.ProgrammingError, match=r"^Cannot operate on a closed database\.$"):
            call()


def test_sixteen_threads_on_one_wave(store):
    store.put_wave(ORG, PROJ, {"wave_id": "w"})
    barrier = threading.Barrier(16)
    wins, conflicts = [], []

    def worker(i):
        barrier.wait()
        for _ in range(20):
            cur = store.get_wave(ORG, PROJ, "w")
            try:
                wins.append((cur["version"], store.update_wave(ORG, PROJ, "w", {"by": i}, expected_version=cur["version"])["version"]))
            except es.DeliveryStoreConflict as e:
                assert str(e).startswith("Wave 'w' changed concurrently (expected version ")
                conflicts.append(i)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    versions = [v for v, _ in wins]
    assert len(versions) == len(set(versions)), "two writers won the same version"
    assert all(new == old + 1 for old, new in wins)
    assert store.get_wave(ORG, PROJ, "w")["version"] == 1 + len(wins)
    assert len(wins) + len(conflicts) == 16 * 20


def test_sixteen_threads_allocate_distinct_ids(store):
    ids, barrier = [], threading.Barrier(16)

    def worker():
        barrier.wait()
        ids.extend(store.allocate_plan_id(ORG, PROJ) for _ in range(25))

    threads = [threading.Thread(target=worker) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert sorted(ids, key=lambda i: int(i[5:])) == [f"plan-{n}" for n in range(1, 401)]
    assert [p["plan_id"] for p in store.list_plans(ORG, PROJ)] == [f"plan-{n}" for n in range(1, 401)]


RACE = textwrap.dedent("""
    import json, sys
    from core.planning import engagement_store as es
    path, mode, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    s = es.EngagementStore(path)
    sys.stdout.write("ready\\n"); sys.stdout.flush(); sys.stdin.readline()
    out = []
    if mode == "alloc":
        out = [s.allocate_plan_id("o", "p") for _ in range(n)]
    else:
        for _ in range(n):
            cur = s.get_wave("o", "p", "w")
            try:
                out.append(s.update_wave("o", "p", "w", {}, expected_version=cur["version"])["version"] - 1)
            except es.DeliveryStoreConflict as e:
                assert str(e).endswith("); re-read it and retry.")
    print(json.dumps(out))
""")


def run_racers(path, mode, count, n):
    procs = [subprocess.Popen([sys.executable, "-c", RACE, str(path), mode, str(n)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True) for _ in range(count)]
    for p in procs:
        assert p.stdout.readline() == "ready\n"
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    results = []
    for p in procs:
        out, _ = p.communicate(timeout=120)
        assert p.returncode == 0
        results.append(__import__("json").loads(out))
    return results


def test_processes_allocate_distinct_ids(path):
    es.EngagementStore(path).close()
    ids = [i for r in run_racers(path, "alloc", 4, 50) for i in r]
    assert len(ids) == 200 and len(set(ids)) == 200
    assert set(ids) == {f"plan-{n}" for n in range(1, 201)}


def test_two_processes_on_one_wave(path):
    s = es.EngagementStore(path)
    s.put_wave("o", "p", {"wave_id": "w"})
    won = [v for r in run_racers(path, "wave", 2, 40) for v in r]
    assert len(won) == len(set(won))
    assert s.get_wave("o", "p", "w")["version"] == 1 + len(won)
    s.close()


HOLDER = textwrap.dedent("""
    import sqlite3, sys, time
    con = sqlite3.connect(sys.argv[1], isolation_level=None)
    con.execute("BEGIN IMMEDIATE")
    print("locked", flush=True)
    time.sleep(60)
""")


@pytest.fixture
def lock_holder(path):
    es.EngagementStore(path).close()
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(path)], stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "locked\n"
    yield holder
    holder.kill()
    holder.wait()


def test_a_killed_writer_leaves_nothing_behind(path):
    es.EngagementStore(path).close()
    code = textwrap.dedent("""
        import sqlite3, sys, time
        con = sqlite3.connect(sys.argv[1], isolation_level=None)
        con.execute("BEGIN IMMEDIATE")
        con.execute("INSERT INTO delivery_waves VALUES ('o', 'p', 'w', '', 'ready', 1, '{}', 1.0, 1.0)")
        print("written", flush=True)
        time.sleep(60)
    """)
    p = subprocess.Popen([sys.executable, "-c", code, str(path)], stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline() == "written\n"
    p.kill()
    p.wait()
    s = es.EngagementStore(path)
    assert s.get_wave("o", "p", "w") is None
    assert s.put_wave("o", "p", {"wave_id": "w", "n": 1})["version"] == 1
    s.close()


def test_ctrl_c_while_another_process_holds_the_write_lock(path, lock_holder):
    code = textwrap.dedent("""
        import sys, time
        from core.planning import engagement_store as es
        s = es.EngagementStore(sys.argv[1])
        t = time.monotonic()
        try:
            print("waiting", flush=True)
            s.put_wave("o", "p", {"wave_id": "w"})
        except KeyboardInterrupt:
            print("interrupted %.1f" % (time.monotonic() - t), flush=True)
    """)
    p = subprocess.Popen([sys.executable, "-c", code, str(path)], stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline() == "waiting\n"
    time.sleep(0.5)
    p.send_signal(signal.SIGINT)
    out, _ = p.communicate(timeout=20)
    assert out.startswith("interrupted ") and float(out.split()[1]) < 15
    assert p.returncode == 0


def test_interpreter_exit_with_a_daemon_thread_waiting_on_begin(path, lock_holder):
    code = textwrap.dedent("""
        import sys, threading, time
        from core.planning import engagement_store as es
        s = es.EngagementStore(sys.argv[1])
        threading.Thread(target=lambda: s.put_wave("o", "p", {"wave_id": "w"}), daemon=True).start()
        time.sleep(0.3)
        print("bye", flush=True)
    """)
    p = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, timeout=20)
    assert p.returncode == 0 and p.stdout == "bye\n"


# ---- providers ----------------------------------------------------------------


def cfg(provider):
    return types.SimpleNamespace(delivery=types.SimpleNamespace(store_provider=provider))


@pytest.fixture
def registry():
    before = es.registered_delivery_store_providers()
    for name in before:
        es.unregister_delivery_store_provider(name)
    yield
    for name in es.registered_delivery_store_providers():
        es.unregister_delivery_store_provider(name)


@pytest.mark.parametrize("provider,registered,message", [
    (None, [], "delivery.store_provider='sqlite' has no registered factory; registered: ()"),
    ("", ["postgres"], "delivery.store_provider='sqlite' has no registered factory; registered: ('postgres',)"),
    ("   ", ["postgres"], "delivery.store_provider='' has no registered factory; registered: ('postgres',)"),
    ("Other", ["sqlite", "postgres"],
     "delivery.store_provider='other' has no registered factory; registered: ('postgres', 'sqlite')"),
], ids=["unset", "empty", "blank", "unknown"])
def test_unregistered_provider(registry, provider, registered, message):
    for name in registered:
        es.register_delivery_store_provider(name, lambda c: None)
    with pytest.raises(es.DeliveryStoreProviderNotRegistered) as err:
        es.get_engagement_store(cfg(provider))
    assert str(err.value) == message and not isinstance(err.value, es.DeliveryStoreError)
    assert isinstance(err.value, RuntimeError)


def test_provider_registry(registry, caplog):
    seen = []
    es.register_delivery_store_provider(" Postgres ", lambda c: seen.append(c) or "pg")
    config = cfg("postgres")
    assert es.get_engagement_store(config) == "pg" and seen == [config]
    es.register_delivery_store_provider("sqlite", lambda c: "first")
    es.register_delivery_store_provider("SQLITE", lambda c: "second")
    assert es.get_engagement_store(cfg(None)) == "second"
    assert es.registered_delivery_store_providers() == ("postgres", "sqlite")
    assert es._PROVIDERS["postgres"](config) == "pg" and sorted(es._PROVIDERS) == ["postgres", "sqlite"]
    es.unregister_delivery_store_provider("sqlite ")
    es.unregister_delivery_store_provider("sqlite")
    assert es.registered_delivery_store_providers() == ("postgres",)
    es.register_delivery_store_provider("memory", lambda c: pytest.fail("never called"))
    assert "memory" in es.registered_delivery_store_providers()
    with caplog.at_level(logging.INFO, logger="core.planning.engagement_store"):
        a = es.get_engagement_store(cfg(" MEMORY "))
        b = es.get_engagement_store(cfg("memory"))
    assert type(a) is es.ZellInMemoryDeliveryStore and a is not b
    assert caplog.messages.count("Delivery store provider 'memory' selected (test/dev only).") == 2
    a.put_project(ORG, {"project_id": PROJ})
    assert b.get_project(ORG, PROJ) is None


def test_registry_from_sixteen_threads(registry):
    def worker(i):
        for n in range(50):
            es.register_delivery_store_provider(f"p{i}-{n % 5}", lambda c: i)
            es.registered_delivery_store_providers()
            es.unregister_delivery_store_provider(f"p{i}-{(n + 1) % 5}")

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    names = es.registered_delivery_store_providers()
    assert list(names) == sorted(names)
