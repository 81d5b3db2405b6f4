"""The deep agent: construction and identity cache, owner-scoped checkpoints,
runs, results and the event ring, driven as a host drives it."""
import logging
import os
import subprocess
import sys
import textwrap
import threading
from types import SimpleNamespace

import pytest

import taskloom.agents
from core.ai.depth_agent import (DepthAgent, DepthAgentRunResult, _MARKING_BLOCKED_REPLY, get_depth_agent,
                                 reset_depth_agents)
from core.config import VTConfig
from core.tenancy_scope import ProjectScope
from taskloom.llm.chat_models import LocalChatModel
from taskloom.schema import AIMessage

BLOCKED = ("This request was blocked by content policy: it appears to contain a classification or CUI marking, "
           "so it was not sent to the model.")
PLAN = "Please:\n- When is the launch?\n- What is the budget?"
BRIEF = "The launch is planned for March. The budget is 40k euros."


class Scripted:
    """A chat model that answers every step with one fixed text."""

    def __init__(self, text):
        self.text = text
        self.calls = 0

    def invoke(self, messages):
        self.calls += 1
        return AIMessage(content=self.text)


def make_config(tmp_path, **deep):
    cfg = VTConfig(data_dir=str(tmp_path / "data"))
    if deep:
        cfg = cfg.model_copy(update={"deep_agent": cfg.deep_agent.model_copy(update=deep)})
    return cfg


@pytest.fixture(autouse=True)
def fresh_cache():
    reset_depth_agents()
    yield
    reset_depth_agents()


@pytest.fixture
def cfg(tmp_path):
    return make_config(tmp_path)


@pytest.fixture
def marking_cfg(tmp_path, monkeypatch):
    """The boundary redactor, which blocks classification and CUI markings."""
    monkeypatch.setenv("VT_PROMPT_PRIVACY_MASTER_KEY", "11" * 32)
    return VTConfig(data_dir=str(tmp_path / "data"), prompt_privacy={"enabled": True, "boundary": True})


def agent_for(cfg, user="u1", org="acme", **kw):
    kw.setdefault("llm", LocalChatModel())
    return DepthAgent(user_id=user, org_id=org, config=cfg, **kw)


# ---- construction -------------------------------------------------------------

def test_construction_reads_the_configuration(cfg, caplog):
    caplog.set_level(logging.INFO, logger="core.ai.depth_agent")
    registry = SimpleNamespace(as_langchain_tools=lambda: [], load_tools_from_directory=lambda: pytest.fail("loaded"))
    agent = agent_for(cfg, memory_scope="  Thread ", tool_registry=registry,
                      project_scope=ProjectScope(project_id="p1"))
    assert agent.memory_scope == "thread" and agent._tool_registry is registry
    assert agent.state_dir == agent._state_dir and agent.state_dir.is_dir()
    assert str(agent.state_dir) == os.path.expanduser(cfg.deep_agent_state_dir)
    assert agent.orchestrator.assistant_id == "vt_deep_agent_acme" and agent.orchestrator.memory_scope == "thread"
    assert agent._checkpoint_retention == 20 and agent.tl_config is cfg.taskloom and agent.vt_config is cfg
    assert ("DepthAgent ready user=u1 org=acme project=p1 memory_scope=thread state_dir=" + str(agent.state_dir)
            in caplog.messages)
    # An empty memory scope falls back to the configured one; blanks-only ids pass.
    assert agent_for(cfg, user="  ", memory_scope="").memory_scope == "user"


@pytest.mark.parametrize("kwargs, error, message", [
    ({"user_id": "", "org_id": "acme"}, ValueError, "DepthAgent requires a non-empty user_id"),
    ({"user_id": "u1", "org_id": ""}, ValueError, "DepthAgent requires a non-empty org_id"),
])
def test_empty_ids_are_refused(cfg, kwargs, error, message):
    with pytest.raises(error) as err:
        DepthAgent(config=cfg, llm=LocalChatModel(), **kwargs)
    assert str(err.value) == message
    with pytest.raises(TypeError):
        DepthAgent(org_id="acme", config=cfg)


def test_disabled_is_refused_before_the_state_directory_exists(tmp_path):
    cfg = make_config(tmp_path, enabled=False)
    with pytest.raises(RuntimeError) as err:
        agent_for(cfg)
    assert str(err.value) == "DepthAgent is disabled in VTConfig (deep_agent.enabled=false)"
    assert not os.path.exists(os.path.expanduser(cfg.deep_agent_state_dir))


def test_missing_framework_module_and_unopenable_stores(cfg, monkeypatch, tmp_path):
    class Broken:
        def __init__(self, path):
            raise OSError("disk says no")

    monkeypatch.setattr(taskloom.agents, "DuckDBDeepAgentMemoryStore", Broken)
    with pytest.raises(RuntimeError) as err:
        agent_for(cfg)
    assert str(err.value) == ("DepthAgent could not initialize DuckDB stores. Install ``duckdb>=1.0`` and ensure "
                              "the deep_agent state directory is writable.")
    assert isinstance(err.value.__cause__, OSError)
    monkeypatch.setitem(sys.modules, "taskloom.agents", None)
    with pytest.raises(RuntimeError) as err:
        agent_for(cfg)
    assert str(err.value) == "DepthAgent requires Taskloom's deep-agent module"
    assert isinstance(err.value.__cause__, ImportError)


def ring_config(tmp_path, capacity):
    cfg = VTConfig(data_dir=str(tmp_path / "data"))
    section = SimpleNamespace(enabled=True, memory_scope="user", checkpoint_retention=0, max_event_buffer=capacity,
                              parallel=False)
    return SimpleNamespace(taskloom=cfg.taskloom, deep_agent=section, deep_agent_state_dir=cfg.deep_agent_state_dir,
                           deep_agent_checkpoint_db_path=cfg.deep_agent_checkpoint_db_path,
                           deep_agent_memory_db_path=cfg.deep_agent_memory_db_path)


def test_a_negative_ring_capacity_is_a_value_error_as_deque_gives(tmp_path):
    with pytest.raises(ValueError) as err:
        agent_for(ring_config(tmp_path, -1))
    assert str(err.value) == "maxlen must be non-negative"


# ---- identity cache -----------------------------------------------------------

def test_one_agent_per_org_user_and_project(cfg, tmp_path):
    a = get_depth_agent(user_id="u1", org_id="acme", config=cfg, llm=LocalChatModel())
    other_cfg = make_config(tmp_path / "other", memory_scope="org")
    assert get_depth_agent(user_id="u1", org_id="acme", config=other_cfg) is a
    assert get_depth_agent(user_id="u1", org_id="acme", project_scope=ProjectScope(repo_id="r9")) is a
    p1 = get_depth_agent(user_id="u1", org_id="acme", project_scope=ProjectScope(project_id="p1", repo_id="r1"),
                         config=cfg, llm=LocalChatModel())
    assert p1 is not a
    # The cache key ignores repo, context and environment: the first scope stays.
    again = get_depth_agent(user_id="u1", org_id="acme", project_scope=ProjectScope(project_id="p1", repo_id="r2"))
    assert again is p1 and again._runtime_config(thread_id=None)["configurable"]["repo_id"] == "r1"
    for user, org in (("u2", "acme"), ("u1", "globex")):
        assert get_depth_agent(user_id=user, org_id=org, config=cfg, llm=LocalChatModel()) is not a
    reset_depth_agents()
    fresh = get_depth_agent(user_id="u1", org_id="acme", config=cfg, llm=LocalChatModel())
    assert fresh is not a and a.run_task("What is two plus two?").status == "completed"


def test_failed_construction_is_not_cached(cfg, tmp_path):
    with pytest.raises(ValueError):
        get_depth_agent(user_id="", org_id="acme", config=cfg)
    disabled = make_config(tmp_path / "off", enabled=False)
    with pytest.raises(RuntimeError):
        get_depth_agent(user_id="u1", org_id="acme", config=disabled)
    assert get_depth_agent(user_id="u1", org_id="acme", config=cfg, llm=LocalChatModel()).org_id == "acme"


def test_concurrent_first_requests_build_each_identity_once(cfg, monkeypatch):
    built = []
    original = taskloom.agents.DeepAgentOrchestrator

    def counting(**kw):
        built.append(kw["assistant_id"])
        return original(**kw)

    monkeypatch.setattr(taskloom.agents, "DeepAgentOrchestrator", counting)
    barrier = threading.Barrier(16)
    got = [None] * 16

    def worker(i):
        barrier.wait()
        got[i] = get_depth_agent(user_id=f"u{i % 2}", org_id="acme", config=cfg, llm=LocalChatModel())

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(built) == 2 and len({id(a) for a in got}) == 2
    assert all(got[i] is got[i % 2] for i in range(16))


# ---- runs -----------------------------------------------------------------------

def test_run_task_writes_files_runs_and_builds_the_result(cfg, caplog):
    caplog.set_level(logging.INFO, logger="core.ai.depth_agent")
    agent = agent_for(cfg, project_scope=ProjectScope(project_id="p1"))
    result = agent.run_task(PLAN, workspace_files={"notes/brief.md": BRIEF}, thread_id="t9")
    assert isinstance(result, DepthAgentRunResult)
    assert result.status == "completed" and result.run_id.startswith("run-")
    assert "The launch is planned for March." in result.reply and "40k" in result.reply
    assert [t["content"] for t in result.todos] == ["When is the launch?", "What is the budget?"]
    assert result.workspace_files == ["notes/brief.md"] and result.hierarchy is None
    assert result.deep_agent["thread_id"] == "t9" and result.checkpoint["run_id"] == result.run_id
    assert result.checkpoint["org_id"] == "acme" and result.checkpoint["user_id"] == "u1"
    assert [e["type"] for e in result.events][:2] == ["run.started", "plan.created"]
    assert any(m.startswith("DepthAgent.run_task org=acme user=u1 elapsed_ms=") for m in caplog.messages)
    d = result.to_dict()
    assert list(d) == ["reply", "run_id", "status", "todos", "workspace_files", "events", "memory", "checkpoint",
                       "deep_agent", "hierarchy"]
    assert d["todos"] == result.todos and d["todos"] is not result.todos and d["deep_agent"] is result.deep_agent


def test_runtime_configuration(cfg):
    agent = agent_for(cfg)
    assert agent._runtime_config(thread_id=None) == {
        "configurable": {"user_id": "u1", "org_id": "acme", "thread_id": "deep_agent::u1"}}
    assert agent._runtime_config(thread_id="")["configurable"]["thread_id"] == "deep_agent::u1"
    scoped = agent_for(cfg, user="u2", project_scope=ProjectScope(project_id="p1", environment="prod"))
    assert list(scoped._runtime_config(thread_id="t")["configurable"].items()) == [
        ("user_id", "u2"), ("org_id", "acme"), ("thread_id", "t"), ("project_id", "p1")]
    with pytest.raises(TypeError):
        agent._runtime_config()


class Recording(taskloom.agents.DeepAgentOrchestrator):
    """The framework orchestrator, recording what each chat call was given."""
    sent = []
    fail = None

    def chat(self, messages, **kw):
        Recording.sent.append((messages, kw))
        if Recording.fail:
            raise Recording.fail
        return super().chat(messages, **kw)


@pytest.fixture
def recording(monkeypatch):
    Recording.sent, Recording.fail = [], None
    monkeypatch.setattr(taskloom.agents, "DeepAgentOrchestrator", Recording)
    return Recording


def test_chat_normalises_messages(cfg, recording):
    agent = agent_for(cfg)
    for messages, error in (([], "DepthAgent.chat requires at least one message"),
                            ([5, {"role": "user"}, {"content": None}], "DepthAgent.chat received no usable message content")):
        with pytest.raises(ValueError) as err:
            agent.chat(messages)
        assert str(err.value) == error
    assert recording.sent == []
    result = agent.chat([{"content": ""}, "skip me", {"role": 0, "content": 7}, {"role": "", "content": "x"},
                         {"role": "assistant", "content": "Noted."}, {"content": "What is two plus two?"}],
                        thread_id="t1", options={"k": 1})
    assert result.status == "completed"
    messages, kw = recording.sent[0]
    assert messages == [{"role": "user", "content": ""}, {"role": "user", "content": "7"},
                        {"role": "user", "content": "x"}, {"role": "assistant", "content": "Noted."},
                        {"role": "user", "content": "What is two plus two?"}]
    assert kw == {"config": agent._runtime_config(thread_id="t1"), "additional": True, "options": {"k": 1}}


def test_markings_give_the_blocked_result_without_a_model_call(marking_cfg):
    model = Scripted("fine")
    agent = agent_for(marking_cfg, llm=model)
    blocked = agent.run_task("SECRET//NOFORN plan", workspace_files={"a.md": "x"})
    assert (blocked.reply, blocked.run_id, blocked.status) == (BLOCKED, None, "blocked") and BLOCKED == _MARKING_BLOCKED_REPLY
    assert blocked.to_dict() == {"reply": BLOCKED, "run_id": None, "status": "blocked", "todos": [],
                                 "workspace_files": [], "events": [], "memory": None, "checkpoint": None,
                                 "deep_agent": None, "hierarchy": None}
    second = agent.chat([{"content": "plain question"}, {"content": "CUI//SP-PRVCY report"}])
    assert second.status == "blocked"
    assert model.calls == 0 and agent.orchestrator.workspace.list_files() == [] and agent.list_runs() == []
    # A marking in the reply: blocked reply, the rest still from the payload.
    leaky = agent_for(marking_cfg, user="u2", llm=Scripted("SECRET//NOFORN details"))
    result = leaky.run_task("What is new?")
    assert result.reply == BLOCKED and result.status == "blocked" and result.run_id and result.todos


def test_orchestrator_failure_is_logged_and_passed_on_without_pruning(tmp_path, monkeypatch, caplog, recording):
    calls = []

    class CountingStore(taskloom.agents.DuckDBDeepAgentCheckpointStore):
        def prune_checkpoints(self, **kw):
            calls.append(kw)
            return super().prune_checkpoints(**kw)

    monkeypatch.setattr(taskloom.agents, "DuckDBDeepAgentCheckpointStore", CountingStore)
    caplog.set_level(logging.INFO, logger="core.ai.depth_agent")
    agent = agent_for(make_config(tmp_path, checkpoint_retention=5))
    for failure in (ConnectionError("model endpoint unreachable"), KeyboardInterrupt()):
        recording.fail = failure
        with pytest.raises(type(failure)):
            agent.run_task("What is two plus two?", workspace_files={"a.md": "x"})
    assert sum(m.startswith("DepthAgent.run_task org=acme user=u1 elapsed_ms=") for m in caplog.messages) == 2
    assert calls == [] and agent.orchestrator.workspace.list_files() == ["a.md"]
    recording.fail = None
    agent.run_task("What is two plus two?")
    agent.chat([{"content": "And three?"}])
    assert calls == [{"max_entries": 5, "org_id": "acme", "user_id": "u1"}] * 2


def test_prune_failures_never_fail_a_run_and_retention_zero_never_prunes(tmp_path, monkeypatch, caplog):
    calls = []

    class FailingStore(taskloom.agents.DuckDBDeepAgentCheckpointStore):
        def prune_checkpoints(self, **kw):
            calls.append(kw)
            raise OSError("locked")

    monkeypatch.setattr(taskloom.agents, "DuckDBDeepAgentCheckpointStore", FailingStore)
    agent = agent_for(make_config(tmp_path, checkpoint_retention=3))
    assert agent.run_task("What is two plus two?").status == "completed"
    records = [r for r in caplog.records if r.getMessage() == "DepthAgent checkpoint prune failed"]
    assert len(records) == 1 and records[0].levelno == logging.ERROR and records[0].exc_info
    keep_all = agent_for(make_config(tmp_path / "all", checkpoint_retention=0), user="u2")
    keep_all.run_task("What is two plus two?")
    assert len(calls) == 1


def test_resume_takes_the_snapshot_after_pruning(cfg):
    agent = agent_for(cfg, llm=Scripted("step done"))
    first = agent.run_task(PLAN)
    resumed = agent.resume_run(first.run_id, force_completed=True)
    assert resumed.run_id == first.run_id and resumed.status == "completed" and resumed.hierarchy is None
    assert resumed.checkpoint["run_id"] == first.run_id and resumed.events[-1]["type"] == "run.completed"
    assert resumed.workspace_files == [] and resumed.memory == {"namespace": ["vt_deep_agent_acme", "user"],
                                                               "files": [f"runs/{first.run_id}.md"]}


def test_build_result_edge_cases(cfg):
    agent = agent_for(cfg)
    empty = agent._build_result(reply=None, payload=None)
    assert (empty.reply, empty.run_id, empty.status, empty.deep_agent) == ("", None, "unknown", {})
    assert empty.to_dict()["deep_agent"] == {} and empty.memory is None and empty.todos == []
    built = agent._build_result(reply="hi", payload={"deep_agent": {"run_id": 42, "status": "", "todos": [{"id": 1}]},
                                                      "workspace": {"files": {"a.md": 1, "b.md": 2}},
                                                      "memory": ["not", "a", "map"], "checkpoint": {"k": 1},
                                                      "events": ({"type": "x"},)})
    assert (built.run_id, built.status, built.workspace_files) == ("42", "unknown", ["a.md", "b.md"])
    assert built.memory is None and built.checkpoint == {"k": 1} and built.events == [{"type": "x"}]
    with pytest.raises(TypeError):
        agent._build_result(reply="hi", payload={"deep_agent": {"todos": 5}})


# ---- event ring -----------------------------------------------------------------

class Event:
    def __init__(self, name):
        self.name = name

    def to_dict(self):
        return {"name": self.name}


def test_the_ring_keeps_the_newest_events(tmp_path, caplog):
    seen = []

    def callback(event):
        seen.append(event.name)
        raise ValueError("receiver down")

    agent = agent_for(ring_config(tmp_path, 3), event_callback=callback)
    for name in "abcd":
        agent._record_event(Event(name))
    assert agent.buffered_events() == [{"name": "b"}, {"name": "c"}, {"name": "d"}] and seen == list("abcd")
    assert sum(r.getMessage() == "DepthAgent event callback failed" for r in caplog.records) == 4
    agent.reset_event_buffer()
    assert agent.buffered_events() == []
    zero = agent_for(ring_config(tmp_path / "z", 0), user="u2")
    zero._record_event(Event("a"))
    assert zero.buffered_events() == []


def test_orchestrator_events_fill_the_ring_and_reach_the_host(cfg):
    received = []
    agent = agent_for(cfg, event_callback=lambda e: received.append(e.type))
    agent.run_task(PLAN)
    buffered = [e["type"] for e in agent.buffered_events()]
    assert buffered == received and buffered[0] == "run.started" and buffered[-1] == "run.completed"


def test_the_callback_may_read_the_buffer_and_16_threads_record_at_once(tmp_path):
    holder = {}
    agent = agent_for(ring_config(tmp_path, 50), event_callback=lambda e: holder["agent"].buffered_events())
    holder["agent"] = agent

    def worker(i):
        for j in range(200):
            agent._record_event(Event(f"{i}:{j}"))
            if j % 50 == 0:
                agent.buffered_events()

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(agent.buffered_events()) == 50


# ---- tenancy --------------------------------------------------------------------

def test_checkpoints_belong_to_their_owner(cfg):
    a = agent_for(cfg, user="alice")
    b = agent_for(cfg, user="bob")
    other_org = agent_for(cfg, user="alice", org="globex")
    run_a = a.run_task("What is two plus two?").run_id
    run_b = b.run_task("What is three plus three?").run_id
    assert [m["run_id"] for m in a.list_runs()] == [run_a]
    assert [m["run_id"] for m in b.list_runs()] == [run_b] and other_org.list_runs() == []
    for intruder in (b, other_org):
        assert intruder.get_checkpoint(run_a) is None and intruder.get_checkpoint_metadata(run_a) is None
        assert intruder.delete_run(run_a) is False
        with pytest.raises(FileNotFoundError):
            intruder.resume_run(run_a)
    assert a.get_checkpoint(run_a)["run"]["run_id"] == run_a
    assert a.delete_run(run_a) is True and a.list_runs() == [] and b.get_checkpoint(run_b) is not None


def test_pruning_keeps_the_newest_n_of_each_owner(tmp_path):
    cfg = make_config(tmp_path, checkpoint_retention=2)
    a = agent_for(cfg, user="alice")
    b = agent_for(cfg, user="bob")
    b_runs = [b.run_task("What is two plus two?").run_id for _ in range(2)]
    a_runs = [a.run_task("What is two plus two?").run_id for _ in range(4)]
    assert [m["run_id"] for m in a.list_runs()] == a_runs[:1:-1]
    assert sorted(m["run_id"] for m in b.list_runs()) == sorted(b_runs)


def test_keyboard_interrupt_in_the_event_callback_passes_through(cfg):
    def callback(event):
        raise KeyboardInterrupt

    agent = agent_for(cfg, event_callback=callback)
    with pytest.raises(KeyboardInterrupt):
        agent._record_event(Event("a"))
    assert agent.buffered_events() == [{"name": "a"}]


def test_identities_with_lone_surrogates_keep_their_runs_apart(cfg):
    a = agent_for(cfg, user="u\udc80", org="o\udc81")
    b = agent_for(cfg, user="u\udc81", org="o\udc81")
    assert a.orchestrator.assistant_id == "vt_deep_agent_o\udc81"
    run = a.run_task("What is two plus two?").run_id
    assert [m["user_id"] for m in a.list_runs()] == ["u\udc80"] and b.list_runs() == []
    assert b.get_checkpoint(run) is None and a.get_checkpoint(run) is not None
