import collections
import collections.abc
import dataclasses
import datetime
import hashlib
import hmac
import json
import logging
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest

from core.audit.sealed_audit_log import AuditEvent, SealedAuditLog, _now_iso
from core.crypto.digest_chain import GENESIS

LOGGER = "core.audit.sealed_audit_log"
EVENT_KEYS = ["tenant", "scope", "actor", "action", "decision", "resource", "detail", "ts"]
ROW_KEYS = EVENT_KEYS + ["prev_hash", "row_hash"]
ISO_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$")


def oracle_row_hash(row, prev_hash, key=None):
    body = {k: v for k, v in row.items() if k not in ("prev_hash", "row_hash")}
    canonical = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=True, default=str)
    payload = (canonical + "|" + prev_hash).encode()
    return hashlib.sha256(payload).hexdigest() if key is None else hmac.new(key, payload, hashlib.sha256).hexdigest()


def oracle_commitment(head, length, key=None):
    text = f"{head}|{length}".encode()
    return hashlib.sha256(text).hexdigest() if key is None else hmac.new(key, text, hashlib.sha256).hexdigest()


def event(tenant="acme", scope="thread", **kw):
    return AuditEvent(tenant, scope, "role:analyst", "memory.read", "allow", **kw)


def lines(log, tenant):
    return log.path_for(tenant).read_text(encoding="utf-8").splitlines()


@pytest.fixture
def log(tmp_path):
    return SealedAuditLog(tmp_path / "audit" / "chains")


def child_env():
    # A child interpreter that imports the modules this run imports.
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def run_script(script, *args, timeout, forks=False):
    # A script that forks with threads running is meant to: Python's warning
    # about it is silenced there.
    flags = ["-W", "ignore"] if forks else []
    return subprocess.run([sys.executable, *flags, "-c", script, *map(str, args)], env=child_env(),
                          capture_output=True, text=True, timeout=timeout)


# --- the event record -------------------------------------------------------

def test_event_defaults_fields_and_as_dict():
    e = AuditEvent("acme", "thread", "role:analyst", "memory.write", "deny")
    assert (e.tenant, e.scope, e.actor, e.action, e.decision, e.resource, e.detail) == (
        "acme", "thread", "role:analyst", "memory.write", "deny", "", {})
    assert ISO_UTC.match(e.ts)
    made = datetime.datetime.fromisoformat(e.ts)
    assert made.utcoffset() == datetime.timedelta(0)
    assert abs((datetime.datetime.now(datetime.timezone.utc) - made).total_seconds()) < 5
    assert ISO_UTC.match(_now_iso())

    # Every event gets its own detail map, and as_dict hands out that very map.
    other = AuditEvent("acme", "thread", "a", "b", "allow")
    assert e.detail is not other.detail
    d = e.as_dict()
    assert list(d) == EVENT_KEYS and d["detail"] is e.detail
    assert d == {"tenant": "acme", "scope": "thread", "actor": "role:analyst", "action": "memory.write",
                 "decision": "deny", "resource": "", "detail": {}, "ts": e.ts}

    named = AuditEvent(tenant="t", scope="s", actor="a", action="x", decision="recorded", resource="r",
                       detail={"k": 1}, ts="2026-12-17T18:19:32+00:00")
    assert named == AuditEvent("t", "s", "a", "x", "recorded", "r", {"k": 1}, "2026-12-17T18:19:32+00:00")
    assert named.ts == "2026-12-17T18:19:32+00:00"
    assert "detail={'k': 1}" in repr(named)


def test_event_is_frozen():
    e = event()
    with pytest.raises(dataclasses.FrozenInstanceError):
        e.tenant = "other"
    with pytest.raises(dataclasses.FrozenInstanceError):
        del e.detail
    with pytest.raises(TypeError):
        AuditEvent("acme", "thread", "role:analyst", "memory.read")  # decision is required


# --- file names -------------------------------------------------------------

@pytest.mark.parametrize("tenant, name", [
    ("acme-Corp_1.eu", "acme-Corp_1.eu.jsonl"),
    (".", "..jsonl"),
    ("..", "...jsonl"),
])
def test_safe_ids_name_their_own_file(log, tenant, name):
    path = log.path_for(tenant)
    assert path.name == name and path.parent == log._base


def test_file_names_never_collide_and_status_keeps_tenant_ids(log):
    tenants = ["a/b", "a b", "a:b", "a_b", "a%2Fb", "a\\b", "", "%", "_", "é", "../up", "..", "Ω/\n"]
    paths = [log.path_for(t) for t in tenants]
    assert len(set(paths)) == len(tenants)
    for p in paths:
        assert p.parent == log._base and "/" not in p.name
    for i, t in enumerate(tenants):
        log.record(event(t, detail={"i": i}))
    assert sorted(os.listdir(log._base)) == sorted(p.name for p in paths)
    for i, t in enumerate(tenants):
        rows = log.events(t)
        assert [r["detail"] for r in rows] == [{"i": i}] and rows[0]["tenant"] == t
    status = log.verify_status()
    assert list(status) == sorted(tenants)  # keyed by tenant id, in code-point order
    assert all(s["status"] == "ok" and s["length"] == 1 for s in status.values())


def test_every_tenant_id_gets_an_audit_file(log):
    # 28 CJK characters escape to 252 bytes: with ".jsonl" past the 255-byte name limit.
    long_ids = ["租" * 28, "租" * 27 + "户", "x" * 300, "é" * 200]
    fits = "租" * 27 + "a"  # 244 + 6 bytes: still its escaped name
    for i, t in enumerate(long_ids + [fits]):
        row = log.record(event(t, detail={"i": i}))
        assert "row_hash" in row, t  # chained, so written
        log.record(event(t, detail={"i": i, "again": True}))
    names = [log.path_for(t).name for t in long_ids]
    assert len(set(names)) == len(long_ids)
    assert all(len(n.encode()) <= 255 and n.startswith("%%") and n.endswith(".jsonl") for n in names)
    assert log.path_for(fits).name.endswith("a.jsonl")
    for i, t in enumerate(long_ids):
        rows = log.events(t)
        assert [r["detail"]["i"] for r in rows] == [i, i] and rows[0]["tenant"] == t
        assert log.verify(t)

    status = log.verify_status()
    assert list(status) == sorted(long_ids + [fits])  # keyed by tenant id, not file name
    assert all(s["status"] == "ok" and s["length"] == 2 for s in status.values())

    # A digest file whose rows no longer name its tenant still shows, broken, under its file's name.
    path = log.path_for(long_ids[0])
    path.write_text("".join(json.dumps({**json.loads(line), "tenant": "other"}) + "\n" for line in lines(log, long_ids[0])))
    status = log.verify_status()
    assert long_ids[0] not in status
    assert status[path.name[:-len(".jsonl")]]["status"] == "broken"


# --- rows -------------------------------------------------------------------

DETAIL = {
    "z": [1, 2.0, None, True, 1e-05, 1e16, 2**70],
    "a": {"nested": "é—😀 \"q\" \\ \n\t/"},
    "when": datetime.datetime(2026, 12, 17, 18, 19, 32),
    "nan": float("nan"),
}


@pytest.mark.parametrize("key", [None, b"", b"chain-key"])
def test_rows_are_chained_written_and_read_back(tmp_path, key):
    log = SealedAuditLog(str(tmp_path / "a"), chain_key=key)  # text is a path too
    e1, e2 = event(detail=dict(DETAIL)), event(scope="user", resource="fact:1")
    r1, r2 = log.record(e1), log.record(e2)

    assert list(r1) == ROW_KEYS and r1["detail"] is e1.detail
    assert r1["prev_hash"] == GENESIS and r1["row_hash"] == oracle_row_hash(r1, GENESIS, key)
    assert r2["prev_hash"] == r1["row_hash"] and r2["row_hash"] == oracle_row_hash(r2, r1["row_hash"], key)
    # Each line is exactly Python's json.dumps of the row, every byte ASCII.
    raw = log.path_for("acme").read_bytes()
    assert raw == (json.dumps(r1, default=str) + "\n" + json.dumps(r2, default=str) + "\n").encode()
    assert max(raw) < 128

    back = log.events("acme")
    assert [list(r) for r in back] == [ROW_KEYS, ROW_KEYS]
    z = back[0]["detail"]["z"]
    assert [type(v) for v in z] == [int, float, type(None), bool, float, float, int] and z[-1] == 2**70
    assert back[0]["detail"]["when"] == "2026-12-17 18:19:32"
    assert back[0]["detail"]["nan"] != back[0]["detail"]["nan"]
    assert log.events("acme", scope="user") == [back[1]] and log.events("acme", "global") == []
    assert log.verify("acme")


def test_keys_separate_chains(tmp_path):
    d = tmp_path / "k"
    SealedAuditLog(d, chain_key=b"secret").record(event())
    unkeyed_hash = oracle_row_hash(SealedAuditLog(d, chain_key=b"secret").events("acme")[0], GENESIS)
    assert SealedAuditLog(d, chain_key=b"secret").verify("acme")
    assert SealedAuditLog(d, chain_key=b"other").verify("acme") is False
    assert SealedAuditLog(d).verify("acme") is False
    assert SealedAuditLog(d, chain_key=b"").verify("acme") is False
    assert SealedAuditLog(d, chain_key=b"secret").events("acme")[0]["row_hash"] != unkeyed_hash
    with pytest.raises(TypeError):
        SealedAuditLog(d, chain_key="text is no key")


def test_reading_tolerates_layout_but_not_changed_values(log):
    for i in range(3):
        log.record(event(detail={"i": i, "inner": {"b": 1, "a": 2}}))
    path = log.path_for("acme")
    rows = log.events("acme")

    # Reordered keys, other spacing, CRLF, blank and malformed lines: same chain.
    relaid = [json.dumps(dict(reversed(list(r.items()))), separators=(",", ":")) for r in rows]
    path.write_text("\n\n" + relaid[0] + "\r\n  " + relaid[1] + "\t\nnot json\n{\"half\": \n" + relaid[2] + "\n",
                    encoding="utf-8")
    assert log.events("acme") == rows and log.verify("acme")

    changed = [dict(r) for r in rows]
    changed[1]["detail"] = {"i": 1, "inner": {"b": 1, "a": 3}}
    path.write_text("".join(json.dumps(r) + "\n" for r in changed), encoding="utf-8")
    assert log.verify("acme") is False

    # A row that no longer parses breaks the link to the row after it.
    path.write_text(json.dumps(rows[0]) + "\n" + json.dumps(rows[1])[:-1] + "\n" + json.dumps(rows[2]) + "\n",
                    encoding="utf-8")
    assert len(log.events("acme")) == 2 and log.verify("acme") is False


def test_unreadable_content_fails_loudly(log):
    path = log.path_for("acme")
    path.write_bytes(b'{"scope": "thread"}\n\xff\xfe\n')
    with pytest.raises(ValueError):
        log.events("acme")
    path.write_text('[1, 2]\n{"scope": "thread"}\n')
    assert log.events("acme") == [[1, 2], {"scope": "thread"}]
    with pytest.raises(TypeError):
        log.events("acme", scope="thread")
    with pytest.raises(TypeError):
        log.verify("acme")
    # A last row that is no map gives no head to chain from: the append is refused.
    path.write_text('{"scope": "thread"}\n[1, 2]\n')
    with pytest.raises(TypeError):
        log.head_commitment("acme")
    assert "row_hash" not in log.record(event())
    assert path.read_text() == '{"scope": "thread"}\n[1, 2]\n'


# --- commitments ------------------------------------------------------------

@pytest.mark.parametrize("key", [None, b"anchor-key"])
def test_empty_and_missing_chains(tmp_path, key):
    log = SealedAuditLog(tmp_path, chain_key=key)
    empty = {"head": GENESIS, "length": 0, "commitment": oracle_commitment(GENESIS, 0, key)}
    assert log.events("nobody") == [] and log.verify("nobody") and log.head_commitment("nobody") == empty
    log.path_for("blank").write_text("\n \n")
    assert log.events("blank") == [] and log.verify("blank") and log.head_commitment("blank") == empty
    assert log.verify_with_commitment("nobody", empty)


@pytest.mark.parametrize("key", [None, b"anchor-key"])
def test_anchored_commitment_detects_tampering_truncation_and_rollback(tmp_path, key):
    log = SealedAuditLog(tmp_path / "live", chain_key=key)
    for i in range(3):
        log.record(event(detail={"i": i}))
    anchor = log.head_commitment("acme")
    head = log.events("acme")[-1]["row_hash"]
    assert anchor == {"head": head, "length": 3, "commitment": oracle_commitment(head, 3, key)}
    assert list(anchor) == ["head", "length", "commitment"]
    for i in range(3, 5):
        log.record(event(detail={"i": i}))
    assert log.verify_with_commitment("acme", anchor)  # grown since the anchor

    path = log.path_for("acme")
    good = path.read_text()
    rows = good.splitlines()

    path.write_text("\n".join(rows[:2]) + "\n")       # rolled back behind the anchor
    assert log.verify("acme") and not log.verify_with_commitment("acme", anchor)
    path.write_text("\n".join(rows[:-1]) + "\n")      # last row dropped: the anchor still holds
    assert log.verify_with_commitment("acme", anchor)

    tampered = json.loads(rows[1])
    tampered["decision"] = "deny"
    path.write_text("\n".join([rows[0], json.dumps(tampered)] + rows[2:]) + "\n")
    assert not log.verify("acme") and not log.verify_with_commitment("acme", anchor)

    other = SealedAuditLog(tmp_path / "forged", chain_key=key)  # another valid chain of the anchored length
    for i in range(3):
        other.record(event(detail={"forged": i}))
    shutil.copyfile(other.path_for("acme"), path)
    assert log.verify("acme") and not log.verify_with_commitment("acme", anchor)

    path.write_text(good)
    assert log.verify_with_commitment("acme", anchor)
    for bad in [{"length": 3}, {"commitment": anchor["commitment"]}, {"length": "x", "commitment": "y"}, "anchor"]:
        assert log.verify_with_commitment("acme", bad) is False
    assert log.verify_with_commitment("acme", {"length": "3", "commitment": anchor["commitment"]})


class ReadOnlyAnchor(collections.abc.Mapping):
    """A Mapping that is no dict and only knows the Mapping protocol."""

    def __init__(self, data):
        self._data = dict(data)

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


def test_anchor_may_be_any_mapping(tmp_path, log):
    for i in range(3):
        log.record(event(detail={"i": i}))
    anchor = log.head_commitment("acme")
    for kind in (collections.UserDict, ReadOnlyAnchor, types.MappingProxyType, collections.OrderedDict):
        assert log.verify_with_commitment("acme", kind(anchor)) is True, kind
        assert log.verify_with_commitment("acme", kind({**anchor, "length": 4})) is False, kind
        assert log.verify_with_commitment("acme", kind({"length": 3})) is False, kind
    # What is not a map anchors nothing.
    for bad in ([("length", 3), ("commitment", anchor["commitment"])], None, 3):
        assert log.verify_with_commitment("acme", bad) is False


def test_verify_status(tmp_path, log):
    assert log.verify_status() == {}
    log.record(event("beta"))
    log.record(event("alpha"))
    log.record(event("alpha"))
    rows = lines(log, "alpha")
    row = json.loads(rows[0])
    row["actor"] = "role:intruder"
    log.path_for("alpha").write_text(json.dumps(row) + "\n" + rows[1] + "\n")
    (log._base / "notes.txt").write_text("not a chain")
    (log._base / "a b.jsonl").write_text("")  # a name this store never makes

    status = log.verify_status()
    assert list(status) == ["alpha", "beta"]
    assert status["alpha"] == {"status": "broken", **log.head_commitment("alpha")}
    assert list(status["alpha"]) == ["status", "head", "length", "commitment"]
    assert status["beta"] == {"status": "ok", **log.head_commitment("beta")}

    os.mkdir(log._base / "dir.jsonl")
    with pytest.raises(OSError):
        log.verify_status()


# --- restart and recovery ---------------------------------------------------

def test_restart_continues_the_chain(tmp_path):
    first = SealedAuditLog(tmp_path, chain_key=b"k")
    r1 = first.record(event())
    r2 = first.record(event())
    again = SealedAuditLog(tmp_path, chain_key=b"k")
    assert again._chain_for("acme").prev == r2["row_hash"]
    r3 = again.record(event())
    assert r3["prev_hash"] == r2["row_hash"]
    assert again.verify("acme") and len(again.events("acme")) == 3
    assert r1["prev_hash"] == GENESIS


def test_a_chain_cut_back_and_regrown_by_another_writer_is_read_anew(tmp_path):
    import fcntl

    first, second = SealedAuditLog(tmp_path), SealedAuditLog(tmp_path)
    for i in range(3):
        first.record(event(detail={"i": i}))
    path = first.path_for("acme")
    with open(path, "r+") as f:  # the host drops the last row, as a writer would: under the lock
        fcntl.flock(f, fcntl.LOCK_EX)
        kept = f.read().splitlines(True)[:2]
        f.truncate(sum(map(len, kept)))
    # Another store appends past where the first one last read: the file is longer, but not by appends.
    redo = second.record(event(detail={"i": "again", "pad": "x" * 400}))
    last = first.record(event(detail={"i": 3}))
    assert last["prev_hash"] == redo["row_hash"]
    assert [r["detail"]["i"] for r in first.events("acme")] == [0, 1, "again", 3] and first.verify("acme")


def test_last_row_without_hash_restarts_from_genesis(log):
    log.path_for("acme").write_text(json.dumps({"tenant": "acme", "scope": "thread"}) + "\n")
    row = log.record(event())
    assert row["prev_hash"] == GENESIS
    assert log.verify("acme") is False


@pytest.mark.parametrize("bad_hash", ["\\ud800", "ab\\udfffcd", "\\udbff"])
def test_last_row_hash_with_a_lone_surrogate_is_a_logged_write_failure(log, caplog, bad_hash):
    good = log.record(event())
    path = log.path_for("acme")
    with path.open("a", encoding="utf-8") as f:
        f.write(json.dumps({**good, "row_hash": "X"}).replace('"X"', '"' + bad_hash + '"') + "\n")
    before = path.read_bytes()
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        result = log.record(event(detail={"after": True}))
    assert list(result) == EVENT_KEYS and result["detail"] == {"after": True}
    [rec] = failure_records(caplog)
    assert rec.getMessage().startswith("Failed to write audit event for tenant=acme\n")
    assert path.read_bytes() == before
    assert log.verify("acme") is False
    assert log.verify_status()["acme"]["status"] == "broken"


def test_stores_sharing_a_directory_keep_one_chain(tmp_path):
    a, b = SealedAuditLog(tmp_path), SealedAuditLog(tmp_path)
    for i in range(6):
        (a if i % 2 else b).record(event(detail={"i": i}))
    rows = a.events("acme")
    assert [r["detail"]["i"] for r in rows] == list(range(6)) and a.verify("acme")


def failure_records(caplog):
    return [r for r in caplog.records if r.name == LOGGER and r.levelno == logging.ERROR]


def test_unwritable_detail_is_logged_and_leaves_the_chain_intact(log, caplog):
    good = log.record(event())
    before = log.path_for("acme").read_bytes()
    circular = {}
    circular["self"] = circular
    bad = event(detail=circular)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        result = log.record(bad)
    assert list(result) == EVENT_KEYS and result["detail"] is circular
    [rec] = failure_records(caplog)
    message = rec.getMessage()
    assert message.startswith("Failed to write audit event for tenant=acme\n") and "Circular reference" in message
    assert log.path_for("acme").read_bytes() == before
    after = log.record(event())
    assert after["prev_hash"] == good["row_hash"] and log.verify("acme")


class _CtrlCOnStr:
    def __str__(self):
        raise KeyboardInterrupt


def test_ctrl_c_while_writing_a_detail_passes_through(log):
    with pytest.raises(KeyboardInterrupt):
        log.record(event(detail={"k": _CtrlCOnStr()}))
    assert not log.path_for("acme").exists()
    assert "row_hash" in log.record(event())


def test_failed_write_leaves_head_on_last_stored_row(log, caplog):
    first = log.record(event())
    path = log.path_for("acme")
    aside = path.with_name("aside")
    path.rename(aside)
    path.mkdir()  # a directory where the chain file should be
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        lost = log.record(event(detail={"lost": True}))
    assert "row_hash" not in lost and list(lost) == EVENT_KEYS
    [rec] = failure_records(caplog)
    assert rec.getMessage().startswith("Failed to write audit event for tenant=acme\n")
    assert "Is a directory" in rec.getMessage()
    path.rmdir()
    aside.rename(path)
    after = log.record(event())
    assert after["prev_hash"] == first["row_hash"]
    assert log.verify("acme") and len(log.events("acme")) == 2


PARTIAL_WRITE = textwrap.dedent("""
    import json, logging, os, resource, signal, sys
    logging.basicConfig()
    from core.audit.sealed_audit_log import AuditEvent, SealedAuditLog
    log = SealedAuditLog(sys.argv[1])
    ev = lambda d: AuditEvent("acme", "thread", "role:analyst", "memory.read", "allow", detail=d)
    out = [log.record(ev({"i": 0}))]
    size = os.path.getsize(log.path_for("acme"))
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (size + 100, hard))   # the disk "fills" mid-row
    out.append(log.record(ev({"i": 1, "pad": "x" * 500})))
    out.append(os.path.getsize(log.path_for("acme")) == size)
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    out.append(log.record(ev({"i": 2})))
    print(json.dumps(out))
""")


def test_partial_write_is_rolled_back(tmp_path):
    done = run_script(PARTIAL_WRITE, tmp_path, timeout=60)
    assert done.returncode == 0, done.stderr
    first, lost, size_unchanged, last = json.loads(done.stdout)
    assert "row_hash" not in lost and size_unchanged
    assert "Failed to write audit event for tenant=acme" in done.stderr and "File too large" in done.stderr
    assert last["prev_hash"] == first["row_hash"]
    log = SealedAuditLog(tmp_path)
    assert [r["detail"]["i"] for r in log.events("acme")] == [0, 2] and log.verify("acme")
    assert len(lines(log, "acme")) == 2


# --- concurrency ------------------------------------------------------------

def test_threads_appending_to_one_tenant(log):
    def worker(n):
        for i in range(40):
            log.record(event(detail={"thread": n, "i": i}))

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    rows = log.events("acme")
    assert len(rows) == 320 and log.verify("acme")
    assert sorted((r["detail"]["thread"], r["detail"]["i"]) for r in rows) == [(n, i) for n in range(8) for i in range(40)]


WRITER = textwrap.dedent("""
    import os, sys, threading, time
    from core.audit.sealed_audit_log import AuditEvent, SealedAuditLog
    base, name, go = sys.argv[1], sys.argv[2], sys.argv[3]
    log = SealedAuditLog(base, chain_key=b"k")
    print("ready", flush=True)
    while not os.path.exists(go):
        time.sleep(0.001)
    def work(n):
        for i in range(30):
            log.record(AuditEvent("acme", "thread", name, "memory.write", "allow", detail={"t": n, "i": i}))
    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads: t.start()
    for t in threads: t.join()
""")


def test_processes_and_threads_appending_to_one_tenant(tmp_path):
    base, go = tmp_path / "chains", tmp_path / "go"
    env = child_env()
    procs = [subprocess.Popen([sys.executable, "-c", WRITER, str(base), f"proc{n}", str(go)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for n in range(2)]
    for p in procs:
        assert p.stdout.readline().strip() == "ready"
    log = SealedAuditLog(base, chain_key=b"k")
    log.record(event())  # this store loads its head before the others write

    def work(n):
        for i in range(30):
            log.record(AuditEvent("acme", "thread", "parent", "memory.write", "allow", detail={"t": n, "i": i}))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    go.touch()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for p in procs:
        _, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
    rows = log.events("acme")
    assert len(rows) == 1 + 3 * 4 * 30
    assert log.verify("acme")
    assert {r["actor"] for r in rows} == {"role:analyst", "parent", "proc0", "proc1"}
    assert len(log.path_for("acme").read_text().splitlines()) == len(rows)


KILLED_WRITER = textwrap.dedent("""
    import sys, threading
    from core.audit.sealed_audit_log import AuditEvent, SealedAuditLog
    log = SealedAuditLog(sys.argv[1], chain_key=b"k")
    out = threading.Lock()
    def work(n):
        i = 0
        while True:
            row = log.record(AuditEvent("acme", "thread", "w", "memory.write", "allow", detail={"t": n, "i": i}))
            with out:
                print(row["row_hash"], flush=True)
            i += 1
    for n in range(8):
        threading.Thread(target=work, args=(n,), daemon=True).start()
    threading.Event().wait()
""")


def test_kill_9_mid_appends_loses_no_acknowledged_row_and_keeps_the_chain(tmp_path):
    base = tmp_path / "chains"
    env = child_env()
    for _ in range(2):  # the second writer continues the chain the first one left
        proc = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, str(base)], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        acked = [proc.stdout.readline().strip() for _ in range(300)]
        proc.kill()
        acked += [line.strip() for line in proc.stdout.read().splitlines()]
        proc.wait(timeout=60)
        proc.stderr.close()
        log = SealedAuditLog(base, chain_key=b"k")
        stored = {r["row_hash"] for r in log.events("acme")}
        assert all(acked) and set(acked) <= stored
        assert log.verify("acme")
    log.record(event())
    assert log.verify("acme")


def test_kill_9_of_one_writer_while_another_appends_loses_no_acknowledged_row(tmp_path):
    base = tmp_path / "chains"
    env = child_env()
    procs = [subprocess.Popen([sys.executable, "-c", KILLED_WRITER, str(base)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
    acked = [[p.stdout.readline().strip() for _ in range(200)] for p in procs]
    procs[0].kill()  # mid-batch, most likely: its eight threads never stop appending
    acked[1] += [procs[1].stdout.readline().strip() for _ in range(300)]  # the other goes on past it
    procs[1].kill()
    for proc, rows in zip(procs, acked):
        rows += [line.strip() for line in proc.stdout.read().splitlines()]
        proc.wait(timeout=60)
        proc.stderr.close()
    log = SealedAuditLog(base, chain_key=b"k")
    stored = {r["row_hash"] for r in log.events("acme")}
    assert all(acked[0]) and all(acked[1])
    assert set(acked[0]) <= stored and set(acked[1]) <= stored
    assert log.verify("acme")
    log.record(event())
    assert log.verify("acme")


def test_sixteen_threads_get_their_own_rows_back_in_one_verified_chain(tmp_path):
    log = SealedAuditLog(tmp_path, chain_key=b"k")
    returned = [[] for _ in range(16)]
    start = threading.Barrier(16)

    def worker(n):
        start.wait()
        for i in range(50):
            returned[n].append(log.record(event(detail={"thread": n, "i": i, "pad": "x" * (n * 7)})))

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stored = log.events("acme")
    assert len(stored) == 16 * 50 and log.verify("acme")
    where = {row["row_hash"]: at for at, row in enumerate(stored)}
    for n, rows in enumerate(returned):
        # Each caller got back exactly the row stored for it, and its rows lie in the order it appended them.
        assert [r["detail"] for r in rows] == [{"thread": n, "i": i, "pad": "x" * (n * 7)} for i in range(50)]
        assert [stored[where[r["row_hash"]]] for r in rows] == rows
        assert [where[r["row_hash"]] for r in rows] == sorted(where[r["row_hash"]] for r in rows)


FORKED_WRITER = textwrap.dedent("""
    import os, sys, threading
    from core.audit.sealed_audit_log import AuditEvent, SealedAuditLog
    log = SealedAuditLog(sys.argv[1], chain_key=b"k")
    ev = lambda who, n, i: AuditEvent("acme", "thread", who, "memory.write", "allow", detail={"t": n, "i": i})
    log.record(ev("parent", -1, 0))  # the parent now holds the chain file open
    def work(who):
        def run(n):
            for i in range(40):
                assert "row_hash" in log.record(ev(who, n, i))
        threads = [threading.Thread(target=run, args=(n,)) for n in range(4)]
        for t in threads: t.start()
        for t in threads: t.join()
    pid = os.fork()
    if pid == 0:
        try:
            work("child")
        finally:
            os._exit(0)
    work("parent")
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status))
""")


def test_a_forked_child_using_the_parents_store_keeps_one_chain(tmp_path):
    # A forked child shares its parent's open files, and with them the file lock: it must take its own.
    done = run_script(FORKED_WRITER, tmp_path, timeout=120, forks=True)
    assert done.returncode == 0 and done.stdout.strip() == "0", done.stderr
    log = SealedAuditLog(tmp_path, chain_key=b"k")
    rows = log.events("acme")
    assert log.verify("acme") and len(rows) == 1 + 2 * 4 * 40
    assert len(lines(log, "acme")) == len(rows)
    assert sorted((r["actor"], r["detail"]["t"], r["detail"]["i"]) for r in rows[1:]) == sorted(
        (who, n, i) for who in ("child", "parent") for n in range(4) for i in range(40))


FORK_WHILE_APPENDING = textwrap.dedent("""
    import json, os, sys, threading, time
    from core.audit.sealed_audit_log import AuditEvent, SealedAuditLog
    log = SealedAuditLog(sys.argv[1], chain_key=b"k")
    ev = lambda who, n, i: AuditEvent("acme", "thread", who, "memory.write", "allow", detail={"t": n, "i": i})
    stop = threading.Event()
    def run(n):
        i = 0
        while not stop.is_set():
            assert "row_hash" in log.record(ev("parent", n, i))
            i += 1
    threads = [threading.Thread(target=run, args=(n,)) for n in range(8)]
    for t in threads: t.start()
    time.sleep(0.05)
    outcomes = []
    for k in range(10):
        # Some thread of the parent leads or waits on a batch at nearly every fork.
        pid = os.fork()
        if pid == 0:
            ok = all("row_hash" in log.record(ev("child", k, i)) for i in range(2))
            os._exit(0 if ok else 3)
        deadline = time.monotonic() + 15
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                outcomes.append(os.waitstatus_to_exitcode(status))
                break
            if time.monotonic() > deadline:
                outcomes.append("hung")
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                break
            time.sleep(0.005)
    stop.set()
    for t in threads: t.join()
    print(json.dumps(outcomes))
""")


def test_a_child_forked_while_threads_append_starts_clean(tmp_path):
    done = run_script(FORK_WHILE_APPENDING, tmp_path, timeout=300, forks=True)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [0] * 10
    log = SealedAuditLog(tmp_path, chain_key=b"k")
    rows = log.events("acme")
    assert log.verify("acme") and len(lines(log, "acme")) == len(rows)
    assert sorted((r["detail"]["t"], r["detail"]["i"]) for r in rows if r["actor"] == "child") == [
        (k, i) for k in range(10) for i in range(2)]


FORK_HOLDING_FILES = textwrap.dedent("""
    import json, os, sys, threading, time
    from core.audit.sealed_audit_log import AuditEvent, SealedAuditLog
    log = SealedAuditLog(sys.argv[1], chain_key=b"k")
    ev = lambda tenant, i: AuditEvent(tenant, "thread", "w", "memory.write", "allow", detail={"i": i})
    for n in range(70):  # more chain files than a store keeps open: the last ones are closed after each batch
        log.record(ev(f"t{n}", 0))
    count, stop = [0], threading.Event()
    def run():
        while not stop.is_set():
            assert "row_hash" in log.record(ev("t69", count[0]))
            count[0] += 1
    worker = threading.Thread(target=run)
    worker.start()
    kids, stalls = [], 0
    for _ in range(20):
        pid = os.fork()
        if pid == 0:  # keeps every file it inherited open, and never appends
            time.sleep(120)
            os._exit(0)
        kids.append(pid)
        seen, deadline = count[0], time.monotonic() + 10
        while count[0] < seen + 3 and time.monotonic() < deadline:
            time.sleep(0.002)
        if count[0] < seen + 3:
            stalls += 1
            break
    for pid in kids:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    stop.set()
    worker.join()
    print(json.dumps({"stalls": stalls, "ok": log.verify("t69")}))
""")


def test_a_forked_child_holding_the_parents_files_never_keeps_their_lock(tmp_path):
    # A child forked mid-batch shares the locked file; the parent closing its own copy must not leave the lock
    # with the child, or the parent's next batch waits for the child to exit.
    done = run_script(FORK_HOLDING_FILES, tmp_path, timeout=300, forks=True)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"stalls": 0, "ok": True}


def test_sixteen_threads_over_more_chains_than_stay_open_keep_every_chain_and_few_files(tmp_path):
    log = SealedAuditLog(tmp_path, chain_key=b"k")
    tenants = [f"t{n}" for n in range(100)]
    start = threading.Barrier(16)
    failed = []

    def worker(n):
        start.wait()
        for i in range(60):  # files are closed and reopened under other threads' appends
            row = log.record(event(tenant=tenants[(n * 7 + i) % len(tenants)], detail={"n": n, "i": i}))
            if "row_hash" not in row:
                failed.append((n, i))

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failed
    open_chains = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            open_chains += os.readlink(f"/proc/self/fd/{fd}").startswith(str(tmp_path))
        except FileNotFoundError:  # the listing's own descriptor
            pass
    assert 0 < open_chains <= 64
    status = log.verify_status()
    assert sorted(status) == sorted(tenants) and all(s["status"] == "ok" for s in status.values())
    assert sum(s["length"] for s in status.values()) == 16 * 60


KILLED_FORKED_CHILDREN = textwrap.dedent("""
    import json, os, select, signal, sys, threading, time
    from core.audit.sealed_audit_log import AuditEvent, SealedAuditLog
    log = SealedAuditLog(sys.argv[1], chain_key=b"k")
    ev = lambda who, n, i: AuditEvent("acme", "thread", who, "memory.write", "allow",
                                      detail={"t": n, "i": i, "pad": "y" * 2000})
    stop, acked = threading.Event(), []
    def run(n):
        i = 0
        while not stop.is_set():
            acked.append(log.record(ev("parent", n, i))["row_hash"])
            i += 1
    threads = [threading.Thread(target=run, args=(n,)) for n in range(8)]
    for t in threads: t.start()
    for k in range(5):
        time.sleep(0.05)
        appended_r, appended_w = os.pipe()
        pid = os.fork()
        if pid == 0:  # appends from four threads of its own until it is killed, mid-batch most likely
            def child(n):
                i = 0
                while True:
                    log.record(ev("child", n, i))
                    if i == 0:
                        os.write(appended_w, b"x")
                    i += 1
            for n in range(4):
                threading.Thread(target=child, args=(n,), daemon=True).start()
            time.sleep(60)
            os._exit(0)
        os.close(appended_w)
        # Killed once one of its rows is in, and after a little more of its appending.
        select.select([appended_r], [], [], 30)
        os.close(appended_r)
        time.sleep(0.1)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    time.sleep(0.1)
    stop.set()
    for t in threads: t.join()
    print(json.dumps(acked))
""")


def test_forked_children_killed_mid_batch_leave_a_chain_that_verifies_and_goes_on(tmp_path):
    done = run_script(KILLED_FORKED_CHILDREN, tmp_path, timeout=300, forks=True)
    assert done.returncode == 0, done.stderr
    acked = json.loads(done.stdout)
    log = SealedAuditLog(tmp_path, chain_key=b"k")
    rows = log.events("acme")
    assert acked and set(acked) <= {r["row_hash"] for r in rows}
    assert any(r["actor"] == "child" for r in rows) and log.verify("acme")
    after = log.record(event())
    assert after["prev_hash"] == rows[-1]["row_hash"] and log.verify("acme")


FILLING_WRITER = textwrap.dedent("""
    import json, logging, os, resource, signal, sys, threading
    logging.basicConfig()
    from core.audit.sealed_audit_log import AuditEvent, SealedAuditLog
    log = SealedAuditLog(sys.argv[1], chain_key=b"k")
    ev = lambda n, i: AuditEvent("acme", "thread", "w", "memory.write", "allow",
                                 detail={"t": n, "i": i, "pad": "x" * 300})
    log.record(ev(-1, 0))
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    # The disk "fills" while eight threads append: the batch that crosses the limit fails as a whole.
    resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(log.path_for("acme")) + 20000, hard))
    results, lock = [], threading.Lock()
    def work(n):
        for i in range(60):
            row = log.record(ev(n, i))
            with lock:
                results.append([n, i, row.get("row_hash")])
    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads: t.start()
    for t in threads: t.join()
    size_at_limit = os.path.getsize(log.path_for("acme"))
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    after = log.record(ev(99, 0))
    print(json.dumps({"results": results, "size": size_at_limit, "after": after}))
""")


def test_a_failed_batch_write_fails_every_caller_of_it_and_stores_none_of_them(tmp_path):
    done = run_script(FILLING_WRITER, tmp_path, timeout=120)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    acked = {(n, i): h for n, i, h in out["results"] if h is not None}
    failed = {(n, i) for n, i, h in out["results"] if h is None}
    assert len(acked) + len(failed) == 8 * 60 and acked and failed
    assert "File too large" in done.stderr
    log = SealedAuditLog(tmp_path, chain_key=b"k")
    rows = log.events("acme")
    assert log.verify("acme") and len(lines(log, "acme")) == len(rows)
    stored = {(r["detail"]["t"], r["detail"]["i"]): r["row_hash"] for r in rows[1:-1]}
    # Every caller told its row was appended finds it stored; no caller told of a failure does.
    assert stored == acked
    assert out["size"] == log.path_for("acme").stat().st_size - len(lines(log, "acme")[-1]) - 1
    assert rows[-1]["detail"]["t"] == 99 and out["after"]["prev_hash"] == rows[-2]["row_hash"]


INTERRUPTED_WRITER = textwrap.dedent("""
    import signal, sys, threading
    from core.audit.sealed_audit_log import AuditEvent, SealedAuditLog
    signal.signal(signal.SIGINT, signal.default_int_handler)
    log = SealedAuditLog(sys.argv[1], chain_key=b"k")
    stop, out = threading.Event(), threading.Lock()
    append = lambda n, i: log.record(AuditEvent("acme", "thread", "w", "memory.write", "allow", detail={"t": n, "i": i}))
    def work(n):  # only these print: Ctrl-C never lands in the middle of their output
        i = 0
        while not stop.is_set():
            row = append(n, i)
            with out:
                print(row["row_hash"], flush=True)
            i += 1
    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads: t.start()
    try:
        i = 0
        while True:  # the main thread spends nearly all its time waiting on its batch
            assert "row_hash" in append(8, i)
            i += 1
    except KeyboardInterrupt:
        stop.set()
        for t in threads: t.join()
        print("interrupted", log.verify("acme"), flush=True)
""")


def test_ctrl_c_while_waiting_on_a_batch_ends_cleanly_and_keeps_every_answered_row(tmp_path):
    env = child_env()
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTED_WRITER, str(tmp_path)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    acked = [proc.stdout.readline().strip() for _ in range(400)]
    # Ctrl-C once the main thread's own appends are under way.
    chain, deadline = SealedAuditLog(tmp_path, chain_key=b"k").path_for("acme"), time.monotonic() + 60
    while '"detail": {"t": 8, ' not in chain.read_text(encoding="utf-8"):
        assert proc.poll() is None and time.monotonic() < deadline, "the main thread appended nothing"
        time.sleep(0.01)
    proc.send_signal(signal.SIGINT)
    rest, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    *more, last = rest.splitlines()
    assert last == "interrupted True"
    acked += more
    log = SealedAuditLog(tmp_path, chain_key=b"k")
    rows = log.events("acme")
    stored = [r["row_hash"] for r in rows]
    assert all(acked) and set(acked) <= set(stored) and log.verify("acme")
    assert len(stored) == len(lines(log, "acme")) and any(r["detail"]["t"] == 8 for r in rows)


def test_audit_directories_are_created_owner_only(tmp_path):
    old = os.umask(0)
    try:
        log = SealedAuditLog(tmp_path / "var" / "audit")
        log.record(event())
    finally:
        os.umask(old)
    modes = [os.stat(tmp_path / d).st_mode & 0o777 for d in ("var", "var/audit")]
    assert modes == [0o700, 0o700]
    (tmp_path / "plain").mkdir(mode=0o755)
    SealedAuditLog(tmp_path / "plain")
    assert os.stat(tmp_path / "plain").st_mode & 0o777 == 0o755
    (tmp_path / "afile").write_text("x")
    with pytest.raises(OSError):
        SealedAuditLog(tmp_path / "afile" / "audit")



def test_a_tenant_named_after_a_digest_file_never_hides_its_broken_chain(log):
    long_id = "x" * 300
    log.record(event(long_id))
    log.record(event(long_id))
    path = log.path_for(long_id)
    stem = path.name[:-len(".jsonl")]
    # The long tenant's rows no longer name it, and a tenant takes its file's stem as id.
    path.write_text("".join(json.dumps({**json.loads(line), "tenant": "other"}) + "\n" for line in lines(log, long_id)))
    for name in [stem, path.name]:
        log.record(event(name))
    status = log.verify_status()
    assert status[stem]["status"] == "ok" and status[path.name]["status"] == "ok"
    broken = [key for key, s in status.items() if s["status"] == "broken"]
    assert broken == [path.name + "#2"] and status[broken[0]]["length"] == 2
    assert len(status) == 3
