"""The flow state store as the governance adapters and hosts use it: the
documents byte for byte against json.dumps, the state machine, concurrent
writers in threads and processes, a writer killed mid-write, hostile ids."""

import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from core.planning.flow_state_store import FlowStateStore, ProcessState, TaskStatus, _TERMINAL, _now_iso

ISO = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$")


@pytest.fixture
def store(tmp_path):
    return FlowStateStore(tmp_path / "state" / "nested")


def document(store, workflow_id):
    return (store._base / f"{workflow_id}.json").read_bytes()


def oracle_text(state):
    """What the reference writes: json.dumps of the record's map."""
    return json.dumps(state.as_dict()).encode()


# ---- the record --------------------------------------------------------------

def test_task_status_vocabulary():
    assert [s.value for s in TaskStatus] == ["pending", "running", "completed", "failed"]
    assert TaskStatus("failed") is TaskStatus.FAILED and TaskStatus.PENDING == "pending"
    assert _TERMINAL == {TaskStatus.COMPLETED}
    with pytest.raises(ValueError):
        TaskStatus("done")


def test_process_state_record():
    s = ProcessState("wf", "plan", "running")
    assert s.waves == {} and s.approvals == {} and ISO.match(s.updated_ts)
    assert s.waves is not ProcessState("x", "y", "z").waves
    d = {"workflow_id": "wf", "plan_id": "p", "status": "paused", "waves": {"1": {"t": "failed"}, "0": {}},
         "approvals": {"g": "ann"}, "updated_ts": "2026-03-01T09:30:15+00:00", "extra": 1}
    r = ProcessState.from_dict(d)
    assert r.as_dict() == {k: v for k, v in d.items() if k != "extra"} and list(r.waves) == ["1", "0"]
    assert ProcessState.from_dict(r.as_dict()) == r
    assert r.task_status("1", "t") is TaskStatus.FAILED
    with pytest.raises(KeyError) as info:
        r.task_status("9", "t")
    assert info.value.args == ("9",)
    with pytest.raises(KeyError) as info:
        r.task_status("1", "zz")
    assert info.value.args == ("zz",)
    r.waves["0"]["t2"] = "done"
    with pytest.raises(ValueError):
        r.task_status("0", "t2")
    with pytest.raises(KeyError) as info:
        ProcessState.from_dict({"workflow_id": "w", "status": "s"})
    assert info.value.args == ("plan_id",)
    stamped = ProcessState.from_dict({"workflow_id": "w", "plan_id": "p", "status": "s"})
    assert stamped.waves == {} and ISO.match(stamped.updated_ts)


def test_now_iso_form():
    assert ISO.match(_now_iso())


# ---- documents byte for byte --------------------------------------------------

def test_documents_match_json_dumps(store):
    created = store.create("wf-7", "plan-\u00e9", {"1": ["t3"], "0": ["t1", "t2", "t1"], "2": []})
    assert document(store, "wf-7") == oracle_text(created)
    assert list(created.waves) == ["1", "0", "2"] and created.waves["0"] == {"t1": "pending", "t2": "pending"}
    marked = store.mark("wf-7", "0", "t1", TaskStatus.RUNNING)
    assert document(store, "wf-7") == oracle_text(marked)
    store.record_approval("wf-7", "g\u00fcte", "Zo\u00eb \U0001F600")
    again = store.get("wf-7")
    raw = document(store, "wf-7")
    assert raw == oracle_text(again) and raw.isascii() and b"\\ud83d\\ude00" in raw and not raw.endswith(b"\n")
    assert again.approvals == {"g\u00fcte": "Zo\u00eb \U0001F600"}
    # A new store over the same directory sees exactly the last write.
    assert FlowStateStore(store._base).get("wf-7") == again


def test_reading_accepts_any_well_formed_object(store):
    (store._base / "hand.json").write_text('{\n "status": "running", "plan_id": "p",\n "workflow_id": "hand",'
                                           ' "waves": {"0": {"t": "completed"}}, "x": [1]}')
    state = store.get("hand")
    assert state.waves == {"0": {"t": "completed"}} and ISO.match(state.updated_ts)
    store.resume("hand")
    assert json.loads(document(store, "hand")).keys() == {"workflow_id", "plan_id", "status", "waves",
                                                          "approvals", "updated_ts"}


@pytest.mark.parametrize("text", [
    '{"workflow_id": "d", "plan_id": 1000000000000000000000000000001, "status": "running",'
    ' "waves": {"0": {"t": "pending", "u": "failed", "t": "completed"}}, "approvals": {"g": NaN}}',
    '{"workflow_id": "d", "plan_id": "\\ud800x", "status": "running", "waves": {"0": {"t": 1.5e300}},'
    ' "approvals": {}, "plan_id": "later"}',
    '\ufeff{"workflow_id": "d"}',
    '{"workflow_id": "d", "plan_id": "p", "status": "running", "waves": {"0": {"t": "pending"}}} trailing',
])
def test_documents_read_as_json_loads_reads_them(store, text):
    (store._base / "d.json").write_text(text, encoding="utf-8")
    try:
        want = json.loads(text)
    except json.JSONDecodeError as e:
        with pytest.raises(json.JSONDecodeError) as got:
            store.get("d")
        assert str(got.value) == str(e)
        return
    state = store.get("d")
    for key in ("workflow_id", "plan_id", "status", "waves"):
        assert repr(getattr(state, key)) == repr(want[key])
        assert list(getattr(state, key)) == list(want[key]) if isinstance(want[key], dict) else True


# ---- the state machine ---------------------------------------------------------

def test_lifecycle(store):
    store.create("wf", "p", {"0": ["t1", "t2"], "1": ["t3"]})
    assert store.resume_pending("wf") == [("0", "t1"), ("0", "t2"), ("1", "t3")]
    store.mark("wf", "0", "t1", TaskStatus.FAILED)
    assert store.get("wf").status == "running" and ("0", "t1") in store.resume_pending("wf")
    for t in ("t1", "t2"):
        store.mark("wf", "0", t, "completed")
    done = store.mark("wf", "1", "t3", TaskStatus.COMPLETED)
    assert done.status == "completed" and done == store.get("wf")
    assert store.resume_pending("wf") == []
    store.pause("wf")
    assert store.get("wf").status == "paused"
    store.resume("wf")
    assert store.get("wf").status == "running"


def test_paused_workflow_completes_only_after_resume_and_mark(store):
    store.create("wf", "p", {"0": ["a"]})
    store.pause("wf")
    assert store.mark("wf", "0", "a", TaskStatus.COMPLETED).status == "paused"
    store.resume("wf")
    assert store.get("wf").status == "running"
    assert store.mark("wf", "0", "a", TaskStatus.COMPLETED).status == "completed"


def test_mark_adds_tasks_and_refuses_unknown_waves(store):
    store.create("wf", "p", {"0": ["a"]})
    before = document(store, "wf")
    with pytest.raises(KeyError) as info:
        store.mark("wf", "9", "a", TaskStatus.RUNNING)
    assert info.value.args == ("9",) and document(store, "wf") == before
    store.mark("wf", "0", "new", TaskStatus.FAILED)
    assert store.resume_pending("wf") == [("0", "a"), ("0", "new")]
    with pytest.raises(ValueError):
        store.mark("wf", "0", "a", "done")


def test_resume_of_a_running_workflow_only_restamps(store):
    first = store.create("wf", "p", {"0": ["a"]})
    time.sleep(0.002)
    store.resume("wf")
    again = store.get("wf")
    assert again.status == "running" and again.updated_ts != first.updated_ts


def test_create_replaces_and_approvals_keep_their_place(store):
    store.create("wf", "p", {"0": ["a"]})
    store.mark("wf", "0", "a", TaskStatus.COMPLETED)
    store.record_approval("wf", "g1", "ann")
    store.record_approval("wf", "g2", "bob")
    store.record_approval("wf", "g1", "cy")
    assert list(store.get("wf").approvals.items()) == [("g1", "cy"), ("g2", "bob")]
    replaced = store.create("wf", "p2", {})
    assert replaced.approvals == {} and replaced.waves == {} and replaced.status == "running"
    assert store.resume_pending("wf") == []
    with pytest.raises(KeyError):
        store.mark("wf", "0", "a", TaskStatus.RUNNING)


def test_missing_and_broken_documents(store):
    for call in (store.get, store.pause, store.resume, store.resume_pending,
                 lambda w: store.mark(w, "0", "t", TaskStatus.RUNNING),
                 lambda w: store.record_approval(w, "g", "a")):
        with pytest.raises(KeyError) as info:
            call("ghost")
        assert info.value.args == ("ghost",)
    assert not (store._base / "ghost.json").exists()
    (store._base / "bad.json").write_text("{not json")
    with pytest.raises(json.JSONDecodeError):
        store.get("bad")
    (store._base / "nokey.json").write_text('{"workflow_id": "nokey", "plan_id": "p"}')
    with pytest.raises(KeyError) as info:
        store.pause("nokey")
    assert info.value.args == ("status",)
    (store._base / "odd.json").write_text('{"workflow_id": "odd", "plan_id": "p", "status": "running",'
                                          ' "waves": {"0": {"t": "done"}}}')
    with pytest.raises(ValueError):
        store.resume_pending("odd")
    with pytest.raises(ValueError):
        store.mark("odd", "0", "u", TaskStatus.COMPLETED)
    assert "u" not in store.get("odd").waves["0"]
    store.create("bad", "p", {})  # create overwrites a broken document
    assert store.get("bad").plan_id == "p"


def test_internal_helpers(store):
    state = ProcessState("wf", "p", "running", waves={"0": {"a": "completed"}})
    assert FlowStateStore._all_complete(state) and FlowStateStore._all_complete(ProcessState("w", "p", "r"))
    store._persist(state)
    assert document(store, "wf") == oracle_text(state) and store.get("wf") == state
    assert store._path("wf-7") == store._base / "wf-7.json"


# ---- hostile ids -------------------------------------------------------------

@pytest.mark.parametrize("bad,error", [
    ("a/b", ValueError), ("../up", ValueError), ("a\x00b", ValueError), ("a\nb", ValueError), ("a\rb", ValueError),
    ("a\ud800", UnicodeEncodeError),
])
def test_ids_that_cannot_name_a_document(store, bad, error):
    with pytest.raises(error):
        store.create(bad, "p", {"0": ["t"]})
    with pytest.raises(error):
        store.get(bad)
    assert [p.name for p in store._base.iterdir()] == []


def test_ids_python_can_encode_work(store):
    odd = "wf-\udcff-\u00e9"  # surrogateescape names the byte 0xff, as Python's open does
    state = store.create(odd, "p\ud800", {"w\ud800": ["t\udfff"]})
    assert store.get(odd) == state
    assert os.fsencode(odd) + b".json" in os.listdir(os.fsencode(store._base))
    assert store.resume_pending(odd) == [("w\ud800", "t\udfff")]


# ---- concurrency and crashes -------------------------------------------------

WRITER = textwrap.dedent("""
    import sys
    from core.planning.flow_state_store import FlowStateStore, TaskStatus
    store = FlowStateStore(sys.argv[1])
    for t in sys.argv[2].split(","):
        store.mark("wf", "0", t, TaskStatus.COMPLETED)
""")


def test_threads_and_processes_lose_no_update(store):
    tasks = [f"t{i:03}" for i in range(16 * 8 + 2 * 20)]
    store.create("wf", "p", {"0": tasks})
    thread_tasks = [tasks[i * 8:(i + 1) * 8] for i in range(16)]
    proc_tasks = [tasks[128:148], tasks[148:168]]
    procs = [subprocess.Popen([sys.executable, "-c", WRITER, str(store._base), ",".join(chunk)])
             for chunk in proc_tasks]
    errors = []

    def work(chunk):
        try:
            for t in chunk:
                store.mark("wf", "0", t, TaskStatus.COMPLETED)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)
    threads = [threading.Thread(target=work, args=(c,)) for c in thread_tasks]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for p in procs:
        assert p.wait(timeout=120) == 0
    assert not errors
    final = store.get("wf")
    assert final.waves["0"] == {t: "completed" for t in tasks}
    assert final.status == "completed" and store.resume_pending("wf") == []


KILLED_WRITER = textwrap.dedent("""
    import sys
    from core.planning.flow_state_store import FlowStateStore, TaskStatus
    store = FlowStateStore(sys.argv[1])
    print("ready", flush=True)
    i = 0
    while True:
        store.mark("big", "0", f"t{i % 5000}", TaskStatus.RUNNING if i % 2 else TaskStatus.FAILED)
        i += 1
""")


def test_a_writer_killed_mid_write_leaves_a_parsable_document(store):
    store.create("big", "p", {"0": [f"t{i}" for i in range(5000)]})
    for _ in range(3):
        proc = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, str(store._base)], stdout=subprocess.PIPE)
        assert proc.stdout.readline().strip() == b"ready"
        time.sleep(0.3)
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=30)
        proc.stdout.close()
        state = store.get("big")
        assert len(state.waves["0"]) == 5000
    # The lock of a killed holder is released with its descriptor.
    assert store.mark("big", "0", "t1", TaskStatus.COMPLETED).waves["0"]["t1"] == "completed"


@pytest.mark.parametrize("thread_first", [False, True], ids=["alone", "behind-a-thread"])
def test_ctrl_c_while_another_process_holds_the_workflow_lock(store, thread_first):
    # A stuck writer elsewhere must not make the caller deaf to Ctrl-C, nor
    # must a thread of its own process that waits on that writer.
    store.create("held", "p", {"0": ["t"]})
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import fcntl, sys, time
        f = open({str(store._base / "held.json.lock")!r}, "a")
        fcntl.flock(f, fcntl.LOCK_EX)
        print("held", flush=True)
        time.sleep(120)
    """)], stdout=subprocess.PIPE, text=True)
    waiter = None
    try:
        assert holder.stdout.readline().strip() == "held"
        waiter = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
            import time
            from core.planning.flow_state_store import FlowStateStore, TaskStatus
            store = FlowStateStore({str(store._base)!r})
            if {thread_first!r}:
                import threading
                threading.Thread(target=store.mark, args=("held", "0", "t", TaskStatus.FAILED), daemon=True).start()
                time.sleep(0.3)
            started = time.monotonic()
            try:
                print("waiting", flush=True)
                store.mark("held", "0", "t", TaskStatus.COMPLETED)
                print("marked", flush=True)
            except KeyboardInterrupt:
                print("interrupted", flush=True)
        """)], stdout=subprocess.PIPE, text=True)
        assert waiter.stdout.readline().strip() == "waiting"
        time.sleep(1.0)
        waiter.send_signal(signal.SIGINT)
        out, _ = waiter.communicate(timeout=20)
        assert out.strip() == "interrupted" and waiter.returncode == 0
    finally:
        for proc in (waiter, holder):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait(timeout=30)
        holder.stdout.close()
    assert store.get("held").waves["0"]["t"] == "pending"


def test_a_link_planted_as_the_lock_file_creates_nothing_elsewhere(store, tmp_path):
    store.create("wf", "p", {"0": ["t"]})
    target = tmp_path / "elsewhere" / "created"
    target.parent.mkdir()
    (store._base / "wf.json.lock").unlink()
    (store._base / "wf.json.lock").symlink_to(target)
    with pytest.raises(OSError):
        store.mark("wf", "0", "t", TaskStatus.COMPLETED)
    assert not target.exists() and store.get("wf").waves["0"]["t"] == "pending"
