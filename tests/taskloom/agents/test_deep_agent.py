import os
import subprocess
import sys
import textwrap
import threading

import pytest

from taskloom.agents import (DeepAgentOrchestrator, DuckDBDeepAgentCheckpointStore, DuckDBDeepAgentMemoryStore)
from taskloom.llm.chat_models import LocalChatModel
from taskloom.registry.tool_registry import ToolRegistry
from taskloom.schema import AIMessage, RunnableConfig, tool
from taskloom.utils.exceptions import OperationCancelled
from taskloom.utils.execution import CancellationToken

BRIEF = "The launch is planned for March. The budget is 40k euros. The team has five engineers."
PLAN = "Please:\n- When is the launch?\n- What is the budget?\n* How big is the team?"


@pytest.fixture
def store(tmp_path):
    return DuckDBDeepAgentCheckpointStore(str(tmp_path / "checkpoints.duckdb"))


class FailOn:
    """Answers like the local model, but raises for questions containing a word."""

    def __init__(self, word):
        self.word = word
        self.local = LocalChatModel()

    def invoke(self, messages):
        if self.word in messages[-1].content:
            raise ConnectionError("model endpoint unreachable")
        return self.local.invoke(messages)


def test_plans_runs_and_reports(store):
    events = []
    agent = DeepAgentOrchestrator(tool_registry=None, config=None, llm=LocalChatModel(), parallel=False,
                                  memory_store=None, memory_scope=None, checkpoint_store=store,
                                  assistant_id="vt_deep_agent_acme", event_callback=events.append)
    assert agent.last_run is None
    agent.workspace.write_file("notes/brief.md", BRIEF)
    reply, payload = agent.chat([{"role": "user", "content": PLAN}], config={"configurable": {"thread_id": "t9"}},
                                additional=True, options={})
    assert reply == ("1. When is the launch?\nThe launch is planned for March.\n\n"
                     "2. What is the budget?\nThe budget is 40k euros.\n\n"
                     "3. How big is the team?\nThe team has five engineers.")
    run = payload["deep_agent"]
    assert run["status"] == "completed" and run["thread_id"] == "t9"
    assert [(t["id"], t["content"], t["status"]) for t in run["todos"]] == [
        ("todo-1", "When is the launch?", "completed"), ("todo-2", "What is the budget?", "completed"),
        ("todo-3", "How big is the team?", "completed")]
    assert payload["workspace"] == {"files": ["notes/brief.md"]}
    assert "memory" not in payload
    assert payload["checkpoint"]["run_id"] == run["run_id"] and payload["checkpoint"]["status"] == "completed"
    types = [e.type for e in events]
    assert types == ["run.started", "plan.created"] + ["todo.started", "todo.completed"] * 3 + ["run.completed"]
    assert [e["type"] for e in payload["events"]] == types
    assert all(e.run_id == run["run_id"] for e in events)
    last = agent.last_run
    assert last.run_id == run["run_id"] and last.to_dict()["todos"] == run["todos"]
    assert [e.to_dict()["type"] for e in last.events] == types
    assert last.memory_namespace == () and last.memory_files == []
    # Without additional, the reply alone; a request with no list is one todo.
    assert agent.chat([{"role": "user", "content": "When is the launch?"}]) == "The launch is planned for March."
    assert len(agent.last_run.todos) == 1


def test_tool_calls_are_events_and_run_configuration_reaches_tools():
    seen = []

    @tool
    def order_status(order_id: str, config: RunnableConfig) -> str:
        """Order status lookup."""
        seen.append(config["configurable"]["org_id"])
        return f"Order {order_id} is on its way."

    registry = ToolRegistry(config=None)
    registry.register_tool(order_status)
    events = []
    agent = DeepAgentOrchestrator(tool_registry=registry, llm=LocalChatModel(), event_callback=events.append)
    reply = agent.chat([{"role": "user", "content": "Check the order status of Z-1"}],
                       config={"configurable": {"org_id": "acme"}})
    assert reply == "Order Z-1 is on its way." and seen == ["acme"]
    tool_events = [e for e in events if e.type.startswith("tool.")]
    assert [e.type for e in tool_events] == ["tool.call", "tool.result"]
    assert tool_events[0].data["todo_id"] == "todo-1" and tool_events[0].data["args"] == {"order_id": "Z-1"}


def test_failed_todo_then_resume_in_another_process(store, tmp_path):
    agent = DeepAgentOrchestrator(llm=FailOn("budget"), checkpoint_store=store)
    agent.workspace.write_file("notes/brief.md", BRIEF)
    reply, payload = agent.chat([{"role": "user", "content": PLAN}], additional=True)
    todos = payload["deep_agent"]["todos"]
    assert payload["deep_agent"]["status"] == "failed"
    assert [t["status"] for t in todos] == ["completed", "failed", "completed"]
    assert "model endpoint unreachable" in todos[1]["error"]
    assert "2. What is the budget?\nNot completed: " in reply
    run_id = payload["deep_agent"]["run_id"]
    assert store.get_checkpoint_metadata(run_id)["status"] == "failed"

    # A new process, a new orchestrator with an empty workspace: the checkpoint is enough.
    script = textwrap.dedent(f"""
        from taskloom.agents import DeepAgentOrchestrator, DuckDBDeepAgentCheckpointStore
        from taskloom.llm.chat_models import LocalChatModel
        store = DuckDBDeepAgentCheckpointStore({str(tmp_path / "checkpoints.duckdb")!r})
        agent = DeepAgentOrchestrator(llm=LocalChatModel(), checkpoint_store=store)
        reply = agent.resume_run({run_id!r}, config=None, options=None, retry_failed=True, todo_ids=None,
                                 force_completed=False)
        run = agent.last_run
        print(run.status, [t["status"] for t in run.todos], agent.workspace.list_files())
        print(reply.splitlines()[4])
        print(sorted(set(e.type for e in run.events)))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=os.environ,
                         timeout=60, check=True).stdout.splitlines()
    assert out[0] == "completed ['completed', 'completed', 'completed'] ['notes/brief.md']"
    assert out[1] == "The budget is 40k euros."
    assert "run.resumed" in out[2] and "todo.failed" in out[2]  # the run's history came along
    assert store.get_checkpoint_metadata(run_id)["status"] == "completed"


def test_resume_options(store):
    agent = DeepAgentOrchestrator(llm=FailOn("budget"), checkpoint_store=store)
    agent.workspace.write_file("brief.md", BRIEF)
    _, payload = agent.chat([{"role": "user", "content": PLAN}], additional=True)
    run_id = payload["deep_agent"]["run_id"]
    # Not retrying failed todos leaves the run failed.
    agent.resume_run(run_id, retry_failed=False)
    assert agent.last_run.status == "failed"
    # Only the listed todos run again (todo-1 reruns; todo-2 still fails).
    agent.resume_run(run_id, todo_ids=["todo-1"])
    assert [t["status"] for t in agent.last_run.todos] == ["completed", "failed", "completed"]
    assert sum(e.type == "todo.started" for e in agent.last_run.events) == 4
    # Forcing marks what is left completed without running it.
    reply = agent.resume_run(run_id, force_completed=True)
    assert agent.last_run.status == "completed" and "2. What is the budget?" in reply
    with pytest.raises(FileNotFoundError):
        agent.resume_run("run-unknown")
    # Without a store, runs of this process can still be resumed.
    local = DeepAgentOrchestrator(llm=FailOn("budget"))
    local.workspace.write_file("brief.md", BRIEF)
    local.chat([{"role": "user", "content": PLAN}])
    with pytest.raises(FileNotFoundError, match="No checkpoint"):
        local.resume_run("run-unknown")
    local.resume_run(local.last_run.run_id, retry_failed=False)
    assert local.last_run.status == "failed"


def test_cancellation_checkpoints_a_resumable_run(store):
    token = CancellationToken()

    def stop_after_first(event):
        if event.type == "todo.completed":
            token.cancel("stop requested")

    agent = DeepAgentOrchestrator(llm=LocalChatModel(), checkpoint_store=store, event_callback=stop_after_first)
    agent.workspace.write_file("brief.md", BRIEF)
    with pytest.raises(OperationCancelled, match="stop requested"):
        agent.chat([{"role": "user", "content": PLAN}], cancel_token=token)
    run = agent.last_run
    assert run.status == "cancelled"
    assert [t["status"] for t in run.todos] == ["completed", "pending", "pending"]
    assert store.get_checkpoint_metadata(run.run_id)["status"] == "cancelled"
    assert run.events[-1].type == "run.cancelled"
    agent2 = DeepAgentOrchestrator(llm=LocalChatModel(), checkpoint_store=store)
    agent2.resume_run(run.run_id)
    assert agent2.last_run.status == "completed"
    assert sum(e.type == "todo.completed" for e in agent2.last_run.events) == 3


def test_parallel_todos_run_at_once():
    barrier = threading.Barrier(2, timeout=60)
    threads = set()

    class Rendezvous:
        def invoke(self, messages):
            me = threading.get_ident()
            first_visit = me not in threads
            threads.add(me)
            # The first two workers each wait once: passes only when two todos are inside the model at
            # the same time (a worker that comes back for a later todo must not wait again).
            if first_visit and len(threads) <= 2:
                barrier.wait()
            return AIMessage(content="done: " + messages[-1].content)

    events = []
    agent = DeepAgentOrchestrator(llm=Rendezvous(), parallel=True, event_callback=events.append)
    reply, payload = agent.chat([{"role": "user", "content": "- a\n- b\n- c\n- d"}], additional=True)
    assert payload["deep_agent"]["status"] == "completed" and agent.parallel is True
    assert reply.splitlines()[1] == "done: a" and reply.splitlines()[-1] == "done: d"
    assert len(threads) >= 2
    assert sum(e.type == "todo.completed" for e in events) == 4


def test_memory_store_gets_the_run_summary(tmp_path):
    memory = DuckDBDeepAgentMemoryStore(str(tmp_path / "memory.duckdb"))
    agent = DeepAgentOrchestrator(llm=LocalChatModel(), memory_store=memory, memory_scope="user",
                                  assistant_id="vt_deep_agent_acme")
    agent.workspace.write_file("brief.md", BRIEF)
    _, payload = agent.chat([{"role": "user", "content": "When is the launch?"}], additional=True)
    run = agent.last_run
    key = f"runs/{run.run_id}.md"
    assert run.memory_namespace == ("vt_deep_agent_acme", "user") and run.memory_files == [key]
    assert payload["memory"] == {"namespace": ["vt_deep_agent_acme", "user"], "files": [key]}
    note = memory.get("vt_deep_agent_acme/user", key)
    assert note["reply"] == "The launch is planned for March." and note["status"] == "completed"


def test_workspace_and_argument_checks():
    agent = DeepAgentOrchestrator(llm=LocalChatModel())
    ws = agent.workspace
    ws.write_file("a/b.txt", "one")
    ws.write_file("c.txt", "two")
    assert ws.to_dict(include_snapshot=False) == {"files": ["a/b.txt", "c.txt"]}
    assert ws.to_dict(include_snapshot=True)["snapshot"] == {"a/b.txt": "one", "c.txt": "two"}
    assert ws.read_file("c.txt") == "two" and ws.delete_file("c.txt") and not ws.delete_file("c.txt")
    for bad in ("/etc/passwd", "../up.txt", "a/../../b", "", "a//b", "dir/"):
        with pytest.raises(ValueError, match="Invalid workspace path"):
            ws.write_file(bad, "x")
    with pytest.raises(KeyError):
        ws.read_file("missing.txt")
    with pytest.raises(ValueError, match="needs a user message"):
        agent.chat([{"role": "system", "content": "context only"}])
    with pytest.raises(TypeError, match="event_callback"):
        DeepAgentOrchestrator(llm=LocalChatModel(), event_callback="not callable")
    with pytest.raises(TypeError, match="save_checkpoint"):
        DeepAgentOrchestrator(llm=LocalChatModel(), checkpoint_store=object())


def test_failing_event_callback_does_not_stop_the_run(caplog):
    def broken(event):
        raise RuntimeError("callback bug")

    agent = DeepAgentOrchestrator(llm=LocalChatModel(), event_callback=broken)
    agent.workspace.write_file("brief.md", BRIEF)
    assert agent.chat([{"role": "user", "content": "When is the launch?"}]) == "The launch is planned for March."
    assert "callback bug" in caplog.text


def test_host_checkpoint_store_stands_in():
    class HostStore:
        def __init__(self):
            self.saved = {}

        def save_checkpoint(self, run_id, checkpoint, metadata=None):
            self.saved[run_id] = (checkpoint, dict(metadata, run_id=run_id))
            return self.saved[run_id][1]

        def load_checkpoint(self, run_id):
            if run_id not in self.saved:
                raise FileNotFoundError(run_id)
            return self.saved[run_id][0]

        def get_checkpoint_metadata(self, run_id):
            if run_id not in self.saved:
                raise FileNotFoundError(run_id)
            return self.saved[run_id][1]

    host = HostStore()
    agent = DeepAgentOrchestrator(llm=LocalChatModel(), checkpoint_store=host)
    agent.workspace.write_file("brief.md", BRIEF)
    _, payload = agent.chat([{"role": "user", "content": "What is the budget?"}], additional=True)
    run_id = payload["deep_agent"]["run_id"]
    assert payload["checkpoint"]["status"] == "completed"
    assert host.saved[run_id][0]["workspace"] == {"brief.md": BRIEF}
    assert agent.resume_run(run_id) == "The budget is 40k euros."
    with pytest.raises(FileNotFoundError):
        agent.resume_run("nope")
