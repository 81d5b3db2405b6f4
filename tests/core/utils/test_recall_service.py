import logging
import pathlib
import threading
from types import SimpleNamespace

import pytest

import core.utils.recall_service as rs
from core.utils.recall_service import RecallService, get_recall_service

LOGGER = "core.utils.recall_service"


def config(state_dir):
    return SimpleNamespace(paths=SimpleNamespace(state_dir=state_dir))


class FakeManager:
    built = []
    fail_on = None
    result = None

    def __init__(self, **kw):
        FakeManager.built.append(kw)
        if FakeManager.fail_on == "init":
            raise OSError("no state directory")
        self.kw = kw

    def compact(self, **kw):
        self.compacted = kw
        FakeManager.calls.append(list(kw.items()))
        if FakeManager.fail_on == "compact":
            raise ValueError("secret content in the error")
        if FakeManager.fail_on == "interrupt":
            raise KeyboardInterrupt
        return FakeManager.result


@pytest.fixture
def fake(monkeypatch):
    FakeManager.built, FakeManager.calls, FakeManager.fail_on = [], [], None
    FakeManager.result = {"success": True, "summarised": 3}
    monkeypatch.setattr(rs, "MemoryManager", FakeManager)
    return FakeManager


def messages(caplog):
    return [r for r in caplog.records if r.name == LOGGER]


@pytest.mark.parametrize("state_dir, expected", [
    ("/var/state", "/var/state"),
    (pathlib.Path("/srv/tl"), "/srv/tl"),
    ("", None),
    (None, None),
])
def test_data_dir_from_the_configuration(state_dir, expected):
    cfg = config(state_dir)
    svc = RecallService(cfg)
    assert svc._data_dir == expected and svc._config is cfg
    assert RecallService(config=cfg)._data_dir == expected


def test_a_configuration_without_paths_is_refused():
    with pytest.raises(AttributeError):
        RecallService(SimpleNamespace())
    with pytest.raises(AttributeError):
        RecallService(SimpleNamespace(paths=SimpleNamespace()))


def test_compact_memory_defaults_to_the_user_scope(fake, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    svc = RecallService(config("/var/state"))
    result = svc.compact_memory("u1", "o1")
    assert result is fake.result
    assert fake.built == [{"user_id": "u1", "org_id": "o1", "data_dir": "/var/state"}]
    assert fake.calls == [[("scope", "user")]]
    assert [r.getMessage() for r in messages(caplog)] == [
        "Triggering memory compaction for user=u1 org=o1 scope=user",
        "Memory compaction completed for user=u1 org=o1 scope=user: {'success': True, 'summarised': 3}"]
    assert all(r.levelno == logging.INFO for r in messages(caplog))


def test_scope_and_further_arguments_pass_unchanged(fake):
    svc = RecallService(config(None))
    svc.compact_memory(user_id="u", org_id="o", scope="thread", dry_run=True, window=7)
    svc.compact_memory("u", "o", "global")
    assert fake.calls == [[("scope", "thread"), ("dry_run", True), ("window", 7)], [("scope", "global")]]
    assert fake.built[0]["data_dir"] is None


@pytest.mark.parametrize("where", ["init", "compact"])
def test_a_failure_comes_back_as_the_fixed_reply(fake, caplog, where):
    fake.fail_on = where
    reply = RecallService(config("/s")).compact_memory("u1", "o1", "org")
    assert reply == {"error": "Compaction failed", "success": False} and list(reply) == ["error", "success"]
    [err] = [r for r in messages(caplog) if r.levelno == logging.ERROR]
    assert err.getMessage() == "Memory compaction failed for user=u1 org=o1 scope=org"
    assert err.exc_info and err.exc_info[0] is (OSError if where == "init" else ValueError)
    assert "secret" not in str(reply)


def test_interruptions_are_not_swallowed(fake):
    fake.fail_on = "interrupt"
    with pytest.raises(KeyboardInterrupt):
        RecallService(config("/s")).compact_memory("u", "o")


def test_one_process_wide_service(monkeypatch):
    monkeypatch.setattr(rs, "_service_singleton", None)
    first = get_recall_service(config("/first"))
    assert get_recall_service(config="/ignored") is first and rs._service_singleton is first
    assert first._data_dir == "/first"
    monkeypatch.setattr(rs, "_service_singleton", None)
    with pytest.raises(AttributeError):
        get_recall_service(SimpleNamespace())
    assert rs._service_singleton is None


def test_first_use_from_many_threads_builds_one_service(monkeypatch):
    monkeypatch.setattr(rs, "_service_singleton", None)
    got, start = [], threading.Barrier(8)

    def take(i):
        start.wait()
        got.append(get_recall_service(config(f"/s{i}")))

    threads = [threading.Thread(target=take, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len({id(s) for s in got}) == 1 and got[0] is rs._service_singleton


def test_compaction_through_the_framework_memory(tmp_path):
    from taskloom.agents.memory.memory_manager import ThreadMemory

    for user in ("u1", "u2"):
        thread = ThreadMemory(user, "t1", "acme", data_dir=str(tmp_path))
        for text in ("likes tea", "Likes  tea", "uses vim"):
            thread.add(text)
    svc = RecallService(config(str(tmp_path)))
    dry = svc.compact_memory("u1", "acme", dry_run=True)
    assert (dry["scope"], dry["removed_duplicates"], dry["dry_run"]) == ("user", 1, True)
    assert svc.compact_memory("u1", "acme")["removed_duplicates"] == 1
    # The org scope reaches the other user of the tenant too.
    assert svc.compact_memory("u1", "acme", "org")["removed_duplicates"] == 1
    assert svc.compact_memory("u1", "acme", "session") == {"error": "Compaction failed", "success": False}
