"""Threads, thread memory, user memory and compaction, as the assistant and
the recall service use them."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path
from types import SimpleNamespace

import pytest

from taskloom.agents.memory.memory_manager import (
    SYSTEM_USER_ID,
    MemoryManager,
    ThreadManager,
    ThreadMemory,
    UserMemory,
)


def run_python(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture
def d(tmp_path):
    return str(tmp_path)


def remember(d, user, org, *texts, thread="t1", metadata=None):
    memory = ThreadMemory(user_id=user, thread_id=thread, org_id=org, data_dir=d)
    return [memory.add(text, metadata=metadata) for text in texts]


def test_threads_latest_and_new_per_user_and_tenant(d):
    tm = ThreadManager(data_dir=d)
    assert tm.get_latest_thread("u1", "acme") is None
    first = tm.generate_next_thread_id("u1", "acme")
    assert tm.get_latest_thread("u1", "acme") == first
    second = tm.generate_next_thread_id("u1", "acme")
    assert second != first and tm.get_latest_thread("u1", "acme") == second
    assert tm.get_latest_thread("u1", "beta") is None
    assert tm.get_latest_thread("u2", "acme") is None
    # writing to an older thread makes it the one to resume
    ThreadMemory(user_id="u1", thread_id=first, org_id="acme", data_dir=d).add("back to the first")
    assert tm.get_latest_thread("u1", "acme") == first


def test_the_configured_state_directory_is_where_memory_lives(tmp_path):
    config = SimpleNamespace(paths=SimpleNamespace(state_dir=tmp_path / "state"))
    ThreadManager(config=config)
    ThreadMemory(user_id="u1", thread_id="t", org_id="acme").add("kept under the state dir")
    assert (tmp_path / "state" / "memory" / "memory.db").is_file()
    assert UserMemory("u1", "acme").semantic_search("state dir", k=1) == ["kept under the state dir"]


def test_thread_memory_keeps_text_and_metadata_in_order(d):
    memory = ThreadMemory(user_id="u1", thread_id="t1", org_id="acme", data_dir=d)
    memory.add("first", metadata={"source": "bg_preload"})
    memory.add("second")
    items = memory.recent()
    assert [(i["text"], i["metadata"]) for i in items] == [("first", {"source": "bg_preload"}), ("second", {})]
    assert [i["text"] for i in memory.recent(limit=1)] == ["second"]
    with pytest.raises(TypeError):
        memory.add("x", metadata=["not", "a", "map"])


@pytest.mark.parametrize("make", [
    lambda d: ThreadMemory(user_id="", thread_id="t", org_id="acme", data_dir=d),
    lambda d: ThreadMemory(user_id="u", thread_id="", org_id="acme", data_dir=d),
    lambda d: UserMemory("", "acme", data_dir=d),
    lambda d: MemoryManager(user_id="", org_id="acme", data_dir=d),
])
def test_empty_ids_are_refused(d, make):
    with pytest.raises(ValueError, match="non-empty"):
        make(d)


def test_search_ranks_and_limits_hits(d):
    remember(d, "u1", "acme", "My favourite tea is green tea", "The office closes at six",
             "I drink green tea every morning", "Parking is on level two")
    hits = UserMemory("u1", "acme", data_dir=d).semantic_search("my favourite tea", caller_role_level=0, k=5)
    assert hits == ["My favourite tea is green tea", "I drink green tea every morning"]
    assert all(type(h) is str for h in hits)
    assert UserMemory("u1", "acme", data_dir=d).semantic_search("tea", k=1) == ["My favourite tea is green tea"]
    assert UserMemory("u1", "acme", data_dir=d).semantic_search("quantum chromodynamics", k=5) == []
    assert UserMemory("u1", "acme", data_dir=d).semantic_search("tea", k=0) == []


def test_search_sees_own_global_and_system_memories_only(d):
    remember(d, "u1", "acme", "project alpha deadline is friday")
    remember(d, "u1", "beta", "project beta deadline is monday")           # same user, other tenant
    remember(d, "u2", "acme", "project gamma deadline is sunday")          # other user, same tenant
    remember(d, "u1", "", "project delta deadline is tuesday")             # the user's global memory
    remember(d, SYSTEM_USER_ID, "acme", "project policy deadline is the 1st")
    remember(d, SYSTEM_USER_ID, "beta", "project secret deadline is the 2nd")
    hits = UserMemory("u1", "acme", data_dir=d).semantic_search("project deadline", caller_role_level=0, k=10)
    assert sorted(hits) == ["project alpha deadline is friday", "project delta deadline is tuesday",
                            "project policy deadline is the 1st"]


def test_role_level_hides_restricted_memories(d):
    remember(d, "u1", "acme", "salary band for level five", metadata={"min_role_level": 3})
    remember(d, "u1", "acme", "salary review happens yearly")
    user = UserMemory("u1", "acme", data_dir=d)
    assert user.semantic_search("salary", caller_role_level=0, k=5) == ["salary review happens yearly"]
    assert sorted(user.semantic_search("salary", caller_role_level=3, k=5)) == [
        "salary band for level five", "salary review happens yearly"]
    with pytest.raises(TypeError):
        remember(d, "u1", "acme", "x", metadata={"min_role_level": "high"})


def test_compaction_removes_repeats_in_its_scope_only(d):
    remember(d, "u1", "acme", "Likes green tea", "likes  GREEN tea", "works remotely")
    remember(d, "u2", "acme", "likes green tea")
    remember(d, "u1", "beta", "likes green tea", "likes green tea")
    remember(d, "u1", "", "global fact", "global fact")
    manager = MemoryManager(user_id="u1", org_id="acme", data_dir=d)
    assert manager.compact(scope="user", dry_run=True)["removed_duplicates"] == 1
    result = manager.compact(scope="user")
    assert result == {"success": True, "scope": "user", "examined": 3, "removed_duplicates": 1, "remaining": 2,
                      "dry_run": False}
    assert UserMemory("u1", "acme", data_dir=d).semantic_search("green tea", k=5) == ["likes  GREEN tea"]
    # another user of the tenant and another tenant are untouched by the user scope
    assert manager.compact(scope="org")["removed_duplicates"] == 0   # u1 and u2 each hold one copy
    assert MemoryManager(user_id="u1", org_id="beta", data_dir=d).compact(scope="user")["removed_duplicates"] == 1
    assert manager.compact(scope="global")["removed_duplicates"] == 1
    with pytest.raises(ValueError, match="Unknown memory scope 'thread'"):
        manager.compact(scope="thread")


def test_org_scope_needs_a_tenant(d):
    with pytest.raises(ValueError):
        MemoryManager(user_id="u1", org_id="", data_dir=d).compact(scope="org")


def test_threads_and_memories_survive_a_restart(tmp_path):
    code = f"""
        from taskloom.agents.memory.memory_manager import ThreadManager, ThreadMemory
        tm = ThreadManager(data_dir={str(tmp_path)!r})
        t = tm.generate_next_thread_id("u1", "acme")
        ThreadMemory(user_id="u1", thread_id=t, org_id="acme").add("remember the blue folder",
                                                                     metadata={{"source": "bg_preload"}})
        print(t)
    """
    thread = run_python(code).strip()
    out = run_python(f"""
        from taskloom.agents.memory.memory_manager import ThreadManager, ThreadMemory, UserMemory
        tm = ThreadManager(data_dir={str(tmp_path)!r})
        t = tm.get_latest_thread("u1", "acme")
        print(t)
        print(UserMemory("u1", "acme").semantic_search("blue folder", caller_role_level=0, k=5))
        print(ThreadMemory(user_id="u1", thread_id=t, org_id="acme").recent()[0]["metadata"])
        print(UserMemory("u1", "beta").semantic_search("blue folder", k=5))
    """)
    assert out.splitlines() == [thread, "['remember the blue folder']", "{'source': 'bg_preload'}", "[]"]
    assert Path(tmp_path, "memory", "memory.db").is_file()


def test_add_many_stores_every_text_in_order_in_one_commit(d):
    memory = ThreadMemory(user_id="u1", thread_id="t1", org_id="acme", data_dir=d)
    first = memory.add("before")
    ids = memory.add_many(["one", "two", "three"], metadata={"source": "bg_preload"})
    assert ids == [first + 1, first + 2, first + 3]
    items = memory.recent()
    assert [(i["text"], i["metadata"]) for i in items] == [
        ("before", {}), ("one", {"source": "bg_preload"}), ("two", {"source": "bg_preload"}),
        ("three", {"source": "bg_preload"})]
    assert memory.add_many([]) == []
    # A bad argument stores nothing.
    with pytest.raises(TypeError):
        memory.add_many(["x"], metadata=["not", "a", "map"])
    with pytest.raises(TypeError):
        memory.add_many(["y", 3])
    assert len(memory.recent()) == 4
    # Readers see what add_many wrote as they see what add wrote.
    assert UserMemory("u1", "acme", data_dir=d).semantic_search("two", k=1) == ["two"]
    assert ThreadManager(data_dir=d).get_latest_thread("u1", "acme") == "t1"


def test_a_file_from_an_earlier_version_opens_reads_the_same_and_touches_on_from_its_counter(tmp_path):
    import sqlite3
    import struct

    db = tmp_path / "memory" / "memory.db"
    db.parent.mkdir()
    con = sqlite3.connect(db)
    con.executescript("""
        CREATE TABLE threads (thread_id TEXT NOT NULL, org_id TEXT NOT NULL, user_id TEXT NOT NULL,
          created_at REAL NOT NULL, updated_at REAL NOT NULL, touched INTEGER NOT NULL,
          PRIMARY KEY (org_id, user_id, thread_id));
        CREATE TABLE memories (id INTEGER PRIMARY KEY AUTOINCREMENT, org_id TEXT NOT NULL, user_id TEXT NOT NULL,
          thread_id TEXT NOT NULL, text TEXT NOT NULL, metadata TEXT NOT NULL, min_role_level INTEGER NOT NULL,
          embedding BLOB NOT NULL, created_at REAL NOT NULL);
        CREATE INDEX memories_by_user ON memories (org_id, user_id);
        CREATE INDEX memories_by_thread ON memories (org_id, user_id, thread_id);
    """)
    con.executemany("INSERT INTO threads VALUES (?, 'acme', 'u1', 1.0, 1.0, ?)",
                    [("old", 7), ("newest", 9), ("middle", 8)])
    blob = struct.pack("384f", *([0.0] * 384))
    con.executemany("INSERT INTO memories (org_id, user_id, thread_id, text, metadata, min_role_level, embedding, "
                    "created_at) VALUES ('acme', 'u1', ?, ?, ?, 0, ?, 2.0)",
                    [("old", "first note", '{"source": "bg_preload"}', blob), ("old", "second note", "{}", blob)])
    con.commit()
    con.close()

    threads = ThreadManager(data_dir=str(tmp_path))
    assert threads.get_latest_thread("u1", "acme") == "newest"
    old = ThreadMemory(user_id="u1", thread_id="old", org_id="acme", data_dir=str(tmp_path))
    assert [(i["text"], i["metadata"]) for i in old.recent()] == [
        ("first note", {"source": "bg_preload"}), ("second note", {})]
    # The next touch follows the stored counter: the old thread is the latest again.
    old.add_many(["third note"], metadata={"source": "bg_preload"})
    assert threads.get_latest_thread("u1", "acme") == "old"
    con = sqlite3.connect(db)
    try:
        assert con.execute("SELECT touched FROM threads WHERE thread_id = 'old'").fetchone() == (10,)
        # Another writer moves the counter on: the next touch follows it.
        con.execute("UPDATE threads SET touched = 50 WHERE thread_id = 'middle'")
        con.commit()
        assert threads.get_latest_thread("u1", "acme") == "middle"
        old.add("fourth note")
        assert con.execute("SELECT touched FROM threads WHERE thread_id = 'old'").fetchone() == (51,)
        assert threads.get_latest_thread("u1", "acme") == "old"
    finally:
        con.close()


def test_a_thread_touched_many_times_stays_in_order_with_its_neighbours(d):
    threads = ThreadManager(data_dir=d)
    a = threads.generate_next_thread_id("u1", "acme")
    b = threads.generate_next_thread_id("u1", "acme")
    for i in range(50):
        ThreadMemory(user_id="u1", thread_id=a if i % 2 else b, org_id="acme", data_dir=d).add_many([f"n{i}"])
        assert threads.get_latest_thread("u1", "acme") == (a if i % 2 else b)
    # Another tenant's touches share the counter but never its answer.
    ThreadMemory(user_id="u1", thread_id="other", org_id="beta", data_dir=d).add("x")
    assert threads.get_latest_thread("u1", "acme") == a


def test_two_connections_on_one_file_keep_one_touch_order(tmp_path):
    # The same state directory by two names: two stores, two connections.
    alias = tmp_path / "alias"
    alias.symlink_to(tmp_path, target_is_directory=True)
    one = ThreadManager(data_dir=str(tmp_path))
    two = ThreadManager(data_dir=str(alias))
    for i in range(20):
        d, thread = (str(tmp_path), f"a{i}") if i % 2 else (str(alias), f"b{i}")
        ThreadMemory(user_id="u1", thread_id=thread, org_id="acme", data_dir=d).add_many([f"n{i}"])
        assert one.get_latest_thread("u1", "acme") == thread
        assert two.get_latest_thread("u1", "acme") == thread
    # One connection writes many times while the other waits: the waiting
    # one's next touch still comes after all of them.
    for i in range(5):
        ThreadMemory(user_id="u1", thread_id=f"a{2 * i + 1}", org_id="acme", data_dir=str(tmp_path)).add("more")
    ThreadMemory(user_id="u1", thread_id="b0", org_id="acme", data_dir=str(alias)).add("and again")
    assert one.get_latest_thread("u1", "acme") == "b0"
    for i in range(3):
        ThreadMemory(user_id="u1", thread_id="b2", org_id="acme", data_dir=str(alias)).add_many(["x", "y"])
    ThreadMemory(user_id="u1", thread_id="a1", org_id="acme", data_dir=str(tmp_path)).add("last")
    assert two.get_latest_thread("u1", "acme") == "a1"
