import datetime as dt
import json
import math
import multiprocessing
import os
import threading

import pytest

from core.governance.disk_backend import FileMemoryBackend
from core.memory import recall_access_rules  # noqa: F401  (the governed service's module loads beside it)


def test_read_write_roundtrip(tmp_path):
    base = tmp_path / "a" / "b"
    b = FileMemoryBackend(base)
    assert base.is_dir()
    assert b.read("org", "k") is None and list(base.iterdir()) == []
    value = {"x": [1, 2.5, None], "t": "\u00e9\U0001f600"}
    assert b.write("org", "k", value) is value
    assert sorted(p.name for p in base.iterdir()) == ["org.json", "org.json.lock"]
    text = (base / "org.json").read_text("utf-8")
    assert text == json.dumps({"k": value})
    assert b.read("org", "k") == value and b.read("org", "missing") is None
    b.write("org", "j", 1)
    b.write("org", "k", 2)
    assert list(json.loads((base / "org.json").read_text())) == ["k", "j"]
    assert b.read("org", "k") == 2
    when = dt.datetime(2026, 1, 1, tzinfo=dt.timezone.utc)
    b.write("-", "when", when)
    assert (base / "-.json").exists() and b.read("-", "when") == str(when)
    b.write("org", "nan", [math.inf, -math.inf])
    assert json.loads((base / "org.json").read_text())["nan"] == [math.inf, -math.inf]
    assert "Infinity" in (base / "org.json").read_text()


@pytest.mark.parametrize("scope", ["", "Org", "a.b", "a/b", "a b", "..", "a\nb", "a\x00b", "\ud800"],
                         ids=["empty", "upper", "dot", "slash", "space", "dotdot", "lf", "nul", "surrogate"])
def test_invalid_scopes(tmp_path, scope):
    b = FileMemoryBackend(tmp_path)
    for call in (lambda: b.read(scope, "k"), lambda: b.write(scope, "k", 1),
                 lambda: b.write(scope, "k", 1, tenant="t")):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == "invalid memory scope for file backend: " + repr(scope)
    assert list(tmp_path.iterdir()) == []


def test_bad_documents_are_left_alone(tmp_path):
    b = FileMemoryBackend(tmp_path)
    (tmp_path / "org.json").write_text("{not json")
    with pytest.raises(json.JSONDecodeError):
        b.read("org", "k")
    with pytest.raises(json.JSONDecodeError):
        b.write("org", "k", 1)
    assert (tmp_path / "org.json").read_text() == "{not json"
    (tmp_path / "lst.json").write_text("[1, 2]")
    with pytest.raises(ValueError, match="not a JSON object"):
        b.write("lst", "k", 1)
    assert (tmp_path / "lst.json").read_text() == "[1, 2]"
    (tmp_path / "s.json.tmp").write_text("partial")
    b.write("s", "k", 1)
    assert b.read("s", "k") == 1


def test_links_planted_at_a_document_or_its_lock(tmp_path):
    base, outside = tmp_path / "base", tmp_path / "outside"
    outside.mkdir()
    b = FileMemoryBackend(base)
    (outside / "victim.json").write_text('{"v": 1}')
    (base / "doc.json").symlink_to(outside / "victim.json")
    b.write("doc", "k", 2)
    assert (outside / "victim.json").read_text() == '{"v": 1}'
    assert not (base / "doc.json").is_symlink() and b.read("doc", "k") == 2
    (base / "lk.json.lock").symlink_to(outside / "made-by-lock")
    with pytest.raises(OSError):
        b.write("lk", "k", 1)
    assert list(outside.iterdir()) == [outside / "victim.json"]
    assert not (base / "lk.json").exists()


def test_existing_directory_unchanged(tmp_path):
    (tmp_path / "keep.txt").write_text("x")
    FileMemoryBackend(str(tmp_path))
    assert [p.name for p in tmp_path.iterdir()] == ["keep.txt"]


def test_two_tenants_one_scope_and_key(tmp_path):
    b = FileMemoryBackend(tmp_path)
    b.write("org", "voice", "acme's", tenant="acme")
    b.write("org", "voice", "globex's", tenant="globex")
    assert b.read("org", "voice", tenant="acme") == "acme's"
    assert b.read("org", "voice", tenant="globex") == "globex's"
    assert b.read("org", "voice") is None
    assert b.read("org", "voice", tenant="other") is None


@pytest.mark.parametrize("tenant", ["../x", "..", ".", "/abs", "a\nb", "a\rb", "a\x00b", "\ud800", "", "x" * 400],
                         ids=["dotdot-x", "dotdot", "dot", "abs", "lf", "cr", "nul", "surrogate", "empty", "long"])
def test_hostile_tenants_stay_inside(tmp_path, tenant):
    base = tmp_path / "base"
    b = FileMemoryBackend(base)
    b.write("org", "k", tenant, tenant=tenant)
    assert b.read("org", "k", tenant=tenant) == tenant
    for root, dirs, files in os.walk(tmp_path):
        for f in files:
            assert os.path.realpath(os.path.join(root, f)).startswith(str(base) + os.sep)
    assert b.read("org", "k") is None
    assert b.read("org", "k", tenant="x") is None


@pytest.mark.parametrize("first", ["tenant", "plain"])
@pytest.mark.parametrize("tenant, scope", [
    ("user.json", "user"),          # a tenant directory named like a document
    ("org.json.lock", "org"),       # ... like a document's lock
    ("org.json.tmp", "org"),        # ... like a staging file
    ("%tenants", "user"),           # ... like the tenants' own prefix
    ("-.json", "-"),
])
def test_tenant_and_plain_names_never_collide(tmp_path, first, tenant, scope):
    b = FileMemoryBackend(tmp_path)
    writes = [lambda: b.write(scope, "k", "tenant's", tenant=tenant), lambda: b.write(scope, "k", "plain")]
    if first == "plain":
        writes.reverse()
    for w in writes:
        w()
    writes[0]()  # each writer goes on working once the other has written
    for backend in (b, FileMemoryBackend(tmp_path)):
        assert backend.read(scope, "k", tenant=tenant) == "tenant's"
        assert backend.read(scope, "k") == "plain"
    assert json.loads((tmp_path / f"{scope}.json").read_text()) == {"k": "plain"}
    for root, _dirs, files in os.walk(tmp_path):
        for f in files:
            assert os.path.realpath(os.path.join(root, f)).startswith(str(tmp_path) + os.sep)


def test_old_layout_documents_are_read_where_they_are(tmp_path):
    (tmp_path / "acme").mkdir()
    (tmp_path / "acme" / "org.json").write_text(json.dumps({"old": 1, "both": "old"}))
    b = FileMemoryBackend(tmp_path)
    assert b.read("org", "old", tenant="acme") == 1 and b.read("org", "old") is None
    b.write("org", "both", "new", tenant="acme")
    assert [b.read("org", k, tenant="acme") for k in ("old", "both")] == [1, "new"]
    # The old file is left as it was; the new document holds its keys too.
    assert json.loads((tmp_path / "acme" / "org.json").read_text()) == {"old": 1, "both": "old"}
    assert b.read("org", "old", tenant="globex") is None


def test_an_old_tenant_directory_in_a_documents_way_moves_aside(tmp_path):
    old = tmp_path / "user.json"                    # tenant "user.json" of the old layout
    old.mkdir()
    (old / "user.json").write_text(json.dumps({"t": 1}))
    (old / "org.json").write_text(json.dumps({"o": 1}))
    (old / "org.json.lock").write_text("")
    locks = tmp_path / "org.json.lock"              # tenant "org.json.lock" of the old layout
    locks.mkdir()
    (locks / "org.json").write_text(json.dumps({"l": 1}))
    b = FileMemoryBackend(tmp_path)
    assert b.read("user", "k") is None              # no document stands there yet
    b.write("user", "t2", 2, tenant="user.json")     # the tenant first, in its new place
    b.write("user", "k", "plain")
    b.write("org", "k", "plain")
    assert (b.read("user", "k"), b.read("org", "k")) == ("plain", "plain")
    assert [b.read("user", k, tenant="user.json") for k in ("t", "t2")] == [1, 2]
    assert b.read("org", "o", tenant="user.json") == 1
    assert b.read("org", "l", tenant="org.json.lock") == 1
    assert (tmp_path / "user.json").is_file() and (tmp_path / "org.json.lock").is_file()


def test_a_link_planted_at_the_tenants_directory_is_refused(tmp_path):
    base, outside = tmp_path / "base", tmp_path / "outside"
    outside.mkdir()
    b = FileMemoryBackend(base)
    (base / "%tenants").symlink_to(outside, target_is_directory=True)
    with pytest.raises(OSError):
        b.write("org", "k", 1, tenant="acme")
    assert list(outside.iterdir()) == []


def test_threads_on_one_backend(tmp_path):
    b = FileMemoryBackend(tmp_path)
    barrier = threading.Barrier(16)

    def go(i):
        barrier.wait()
        for j in range(5):
            b.write("org", f"k{i}-{j}", i * j, tenant="t" if i % 2 else None)
    threads = [threading.Thread(target=go, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i in range(16):
        for j in range(5):
            assert b.read("org", f"k{i}-{j}", tenant="t" if i % 2 else None) == i * j


def _proc_writer(base, i):
    b = FileMemoryBackend(base)
    for j in range(10):
        b.write("org", f"p{i}-{j}", j)


def test_processes_do_not_lose_writes(tmp_path):
    ctx = multiprocessing.get_context("spawn")
    procs = [ctx.Process(target=_proc_writer, args=(str(tmp_path), i)) for i in range(4)]
    for p in procs:
        p.start()
    for p in procs:
        p.join(120)
        assert p.exitcode == 0
    doc = json.loads((tmp_path / "org.json").read_text())
    assert len(doc) == 40


def test_wrong_arguments(tmp_path):
    b = FileMemoryBackend(tmp_path)
    with pytest.raises(TypeError):
        b.read(1, "k")
    with pytest.raises(TypeError):
        b.write("org", "k", 1, "tenant-positional")
    with pytest.raises(TypeError):
        FileMemoryBackend(None)


def test_approved_learning_lands_in_tenant_files(tmp_path):
    from core.audit.sealed_audit_log import SealedAuditLog
    from core.governance.framework_link import TLLearningCapture
    from core.memory.guarded_recall_service import GuardedRecallService
    from core.memory.ongoing_learning import OngoingLearningQueue
    from core.memory.recall_access_rules import MemoryScope, RecallAccessRules, ScopePermission

    rules = RecallAccessRules({"curator": {MemoryScope.USER: ScopePermission(read=True, write=True)}})
    backend = FileMemoryBackend(tmp_path / "memory")
    service = GuardedRecallService(rules, SealedAuditLog(tmp_path / "audit"), backend)
    queue = OngoingLearningQueue(service, "curator")
    capture = TLLearningCapture(queue)
    for tenant, lesson in (("acme", "short answers"), ("globex", "long answers")):
        capture.on_candidate({"source_run": "run-1", "tenant": tenant, "scope": "episodic", "lesson": lesson})
        (cand,) = queue.pending(tenant)
        queue.approve(cand.candidate_id, "reviewer", tenant=tenant)
    # A restart: a new back end over the same directory reads what was approved.
    again = FileMemoryBackend(tmp_path / "memory")
    assert again.read("user", "learning:run-1", tenant="acme") == {"lesson": "short answers"}
    assert again.read("user", "learning:run-1", tenant="globex") == {"lesson": "long answers"}
    assert again.read("user", "learning:run-1") is None
