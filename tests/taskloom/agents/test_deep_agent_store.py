"""The deep agent's checkpoint and memory stores, as the deep agent uses them."""
import os
import subprocess
import sys
import textwrap

import pytest

from taskloom.agents.deep_agent_store import DuckDBDeepAgentCheckpointStore, DuckDBDeepAgentMemoryStore


@pytest.fixture
def store(tmp_path):
    return DuckDBDeepAgentCheckpointStore(str(tmp_path / "deep_agent" / "checkpoints.duckdb"))


def test_save_list_get_load_delete(store):
    md = store.save_checkpoint("run-1", {"status": "running", "todos": [{"id": "t1", "done": False}]},
                               {"assistant_id": "a1"})
    assert (md["run_id"], md["status"], md["assistant_id"]) == ("run-1", "running", "a1")
    assert md["created_at"] == md["updated_at"] and md["created_at"].endswith("+00:00")
    assert store.get_checkpoint_metadata("run-1") == md
    assert store.load_checkpoint("run-1") == {"status": "running", "todos": [{"id": "t1", "done": False}]}
    assert store.list_checkpoint_metadata() == [md]
    assert store.delete_checkpoint("run-1") is True
    assert store.delete_checkpoint("run-1") is False
    assert store.list_checkpoint_metadata() == []


@pytest.mark.parametrize("read", ["get_checkpoint_metadata", "load_checkpoint"])
def test_an_unknown_run_is_file_not_found(store, read):
    with pytest.raises(FileNotFoundError, match="No checkpoint for run 'nope'"):
        getattr(store, read)("nope")


def test_resaving_keeps_created_at_and_the_run_id(store):
    first = store.save_checkpoint("r", {"status": "running"})
    second = store.save_checkpoint("r", {"status": "completed"}, {"run_id": "forged", "note": "x"})
    assert (second["run_id"], second["status"], second["note"]) == ("r", "completed", "x")
    assert second["created_at"] == first["created_at"]
    assert store.load_checkpoint("r") == {"status": "completed"}
    assert len(store.list_checkpoint_metadata()) == 1


def test_prune_keeps_the_most_recently_saved(store):
    for run in ("r1", "r2", "r3", "r4"):
        store.save_checkpoint(run, {"status": "completed"})
    store.save_checkpoint("r1", {"status": "resumed"})          # now the newest
    assert [m["run_id"] for m in store.list_checkpoint_metadata()] == ["r1", "r4", "r3", "r2"]
    assert store.prune_checkpoints(max_entries=2) == 2
    assert [m["run_id"] for m in store.list_checkpoint_metadata()] == ["r1", "r4"]
    assert store.prune_checkpoints(max_entries=5) == 0
    for bad in (0, -3):
        with pytest.raises(ValueError, match="positive integer"):
            store.prune_checkpoints(max_entries=bad)
    with pytest.raises(TypeError):
        store.prune_checkpoints(max_entries=2.5)
    with pytest.raises(TypeError):
        store.prune_checkpoints(2)


def test_bad_input(store, tmp_path):
    with pytest.raises(ValueError):
        store.save_checkpoint("", {})
    with pytest.raises(TypeError):
        store.save_checkpoint("r", ["not", "a", "map"])
    with pytest.raises(OSError):
        DuckDBDeepAgentCheckpointStore(str(tmp_path))


def test_memory_store_namespaces(tmp_path):
    memory = DuckDBDeepAgentMemoryStore(str(tmp_path / "memory.duckdb"))
    memory.put("agent:a1", "notes.md", "# Notes")
    memory.put("agent:a1", "facts.json", {"k": [1, 2]})
    memory.put("agent:a2", "notes.md", "other agent")
    assert memory.list_keys("agent:a1") == ["facts.json", "notes.md"]
    assert memory.get("agent:a1", "facts.json") == {"k": [1, 2]}
    assert memory.get("agent:a1", "missing", "fallback") == "fallback"
    assert memory.delete("agent:a1", "notes.md") is True and memory.delete("agent:a1", "notes.md") is False
    assert memory.get("agent:a2", "notes.md") == "other agent"


def test_both_stores_survive_a_restart(tmp_path):
    cp, mem = str(tmp_path / "cp.duckdb"), str(tmp_path / "mem.duckdb")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    write = textwrap.dedent(f"""
        from taskloom.agents.deep_agent_store import DuckDBDeepAgentCheckpointStore, DuckDBDeepAgentMemoryStore
        DuckDBDeepAgentCheckpointStore({cp!r}).save_checkpoint("run-9", {{"status": "completed", "n": 9}})
        DuckDBDeepAgentMemoryStore({mem!r}).put("ns", "k", [1, "two"])
    """)
    subprocess.run([sys.executable, "-c", write], env=env, check=True, timeout=120)
    assert DuckDBDeepAgentCheckpointStore(cp).load_checkpoint("run-9") == {"status": "completed", "n": 9}
    assert DuckDBDeepAgentMemoryStore(mem).get("ns", "k") == [1, "two"]


def test_a_file_from_before_the_touch_index_opens_and_orders_the_same(tmp_path):
    import sqlite3

    path = tmp_path / "old.db"
    con = sqlite3.connect(path)
    con.executescript("""
        CREATE TABLE checkpoints (run_id TEXT PRIMARY KEY, metadata TEXT NOT NULL, state TEXT NOT NULL,
          updated_at REAL NOT NULL, touched INTEGER NOT NULL);
    """)
    con.executemany("INSERT INTO checkpoints VALUES (?, ?, '{}', 1.0, ?)",
                    [("a", '{"run_id": "a"}', 3), ("b", '{"run_id": "b"}', 5), ("c", '{"run_id": "c"}', 4)])
    con.commit()
    con.close()
    store = DuckDBDeepAgentCheckpointStore(str(path))
    assert [m["run_id"] for m in store.list_checkpoint_metadata()] == ["b", "c", "a"]
    store.save_checkpoint("a", {"status": "running"})
    assert [m["run_id"] for m in store.list_checkpoint_metadata()] == ["a", "b", "c"]
    con = sqlite3.connect(path)
    try:
        assert con.execute("SELECT touched FROM checkpoints WHERE run_id = 'a'").fetchone() == (6,)
        plan = " ".join(str(r) for r in con.execute("EXPLAIN QUERY PLAN SELECT max(touched) FROM checkpoints"))
        assert "checkpoints_by_touched" in plan
    finally:
        con.close()


def test_a_file_from_before_the_touch_index_that_cannot_be_written_still_opens(tmp_path):
    # The touch index only speeds up saves: an older file the store may not
    # write (here made immutable) is listed and loaded as before.
    import shutil
    import sqlite3

    path = tmp_path / "old.db"
    con = sqlite3.connect(path)
    con.executescript("""
        PRAGMA journal_mode=WAL;
        CREATE TABLE checkpoints (run_id TEXT PRIMARY KEY, metadata TEXT NOT NULL, state TEXT NOT NULL,
          updated_at REAL NOT NULL, touched INTEGER NOT NULL, org_id TEXT NOT NULL DEFAULT '',
          user_id TEXT NOT NULL DEFAULT '');
        CREATE INDEX checkpoints_owner ON checkpoints (org_id, user_id, touched);
    """)
    con.executemany("INSERT INTO checkpoints VALUES (?, ?, ?, 1.0, ?, 'acme', 'u1')",
                    [("a", '{"run_id": "a"}', '{"n": 1}', 3), ("b", '{"run_id": "b"}', '{"n": 2}', 5)])
    con.commit()
    con.close()
    chattr = shutil.which("chattr")
    if not chattr or subprocess.run([chattr, "+i", str(path)], capture_output=True).returncode != 0:
        pytest.skip("no way to make the file immutable here")
    try:
        store = DuckDBDeepAgentCheckpointStore(str(path))
        assert [m["run_id"] for m in store.list_checkpoint_metadata()] == ["b", "a"]
        assert store.load_checkpoint("a") == {"n": 1}
    finally:
        subprocess.run([chattr, "-i", str(path)], check=True)
