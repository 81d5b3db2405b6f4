import threading

import pytest

from taskloom.agents import Orchestrator, StreamEventType
from taskloom.agents.orchestrator import CompiledAgent, StreamEvent
from taskloom.checkpoint.memory import MemorySaver
from taskloom.llm.chat_models import ChatModel, LocalChatModel
from taskloom.llm.host_frame import use_host_frame
from taskloom.registry.tool_registry import ToolRegistry
from taskloom.schema import AIMessage, HumanMessage, RunnableConfig, SystemMessage, ToolMessage, tool
from taskloom.utils.exceptions import OperationCancelled
from taskloom.utils.execution import CancellationToken

RUN = {"configurable": {"org_id": "acme", "user_id": "u1", "thread_id": "t1"}}


def call(name, args, call_id):
    return AIMessage(content="", tool_calls=[{"name": name, "args": args, "id": call_id}])


class ScriptedModel:
    """A stand-in chat model (any object with invoke/bind_tools): replies from a script, records what it saw."""

    def __init__(self, *replies, repeat_last=False):
        self.replies = list(replies)
        self.repeat_last = repeat_last
        self.seen = []
        self.bound = None

    def bind_tools(self, tools):
        self.bound = list(tools)
        return self

    def invoke(self, messages):
        self.seen.append(list(messages))
        if self.repeat_last and len(self.replies) == 1:
            return self.replies[0]
        return self.replies.pop(0)


@pytest.fixture
def ledger():
    calls = []

    @tool
    def invoice_lookup(invoice_id: str, config: RunnableConfig) -> str:
        """Look up an invoice of the current organisation."""
        org = config["configurable"]["org_id"]
        calls.append((invoice_id, org, config["configurable"].get("file_ids")))
        return f"Invoice {invoice_id} of {org} is paid. It was settled on 3 March."

    @tool
    def recall_memory(query: str) -> str:
        """Recall what the user said earlier."""
        return "nothing"

    return calls, invoice_lookup, recall_memory


def orchestrator(model, *tools, **kw):
    registry = ToolRegistry(config=None)
    for t in tools:
        registry.register_tool(t)
    return Orchestrator(registry, config=None, llm=model, formatter_llm=kw.pop("formatter_llm", None),
                        base_prompt=kw.pop("base_prompt", "You answer billing questions."))


def test_loop_runs_tool_with_run_configuration_hidden_from_model(ledger):
    calls, invoice_lookup, _ = ledger
    model = ScriptedModel(call("invoice_lookup", {"invoice_id": "INV-7"}, "c1"), AIMessage(content="It is paid."))
    orch = orchestrator(model, invoice_lookup)
    assert orch.process_request([HumanMessage("Is INV-7 paid?")], config=RUN) == "It is paid."
    # The tenant came from the run configuration, not from the model.
    assert calls == [("INV-7", "acme", None)]
    # The model was offered the tool without the injected parameter.
    assert [t.name for t in model.bound] == ["invoice_lookup"]
    assert "config" not in model.bound[0].args_schema["properties"]
    # Second model call saw: prompt, question, its tool call, the tool's answer.
    second = model.seen[1]
    assert [m.type for m in second] == ["system", "human", "ai", "tool"]
    assert second[0].content == "You answer billing questions."
    assert second[3].tool_call_id == "c1"
    assert second[3].content == "Invoice INV-7 of acme is paid. It was settled on 3 March."


def test_model_cannot_forge_the_configuration(ledger):
    calls, invoice_lookup, _ = ledger
    forged = {"invoice_id": "INV-1", "config": {"configurable": {"org_id": "evil"}}}
    model = ScriptedModel(call("invoice_lookup", forged, "c1"), AIMessage(content="done"))
    orchestrator(model, invoice_lookup).process_request([HumanMessage("x")], config=RUN)
    assert calls == [("INV-1", "acme", None)]


def test_tool_failures_and_unknown_tools_reach_the_model_and_the_run_goes_on():
    @tool
    def flaky(q: str) -> str:
        """Always fails."""
        raise ValueError("backend down")

    model = ScriptedModel(
        AIMessage(content="", tool_calls=[{"name": "flaky", "args": {"q": "a"}, "id": "c1"},
                                          {"name": "nonexistent", "args": {}, "id": "c2"}]),
        AIMessage(content="Sorry, the lookup failed."))
    orch = orchestrator(model, flaky)
    assert orch.process_request([HumanMessage("go")]) == "Sorry, the lookup failed."
    results = [m for m in model.seen[1] if m.type == "tool"]
    assert [r.tool_call_id for r in results] == ["c1", "c2"]
    assert "backend down" in results[0].content and results[0].content.startswith("Error:")
    assert "unknown tool 'nonexistent'" in results[1].content


class LedgerError(Exception):
    pass


class HostTool:
    """A host's own tool object (not one of ours) that fails."""

    name = "host_lookup"
    description = "Looks things up."

    def invoke(self, args, config=None):
        raise LedgerError("ledger /srv/app offline")


def test_tool_errors_reach_the_model_as_type_and_message_without_a_traceback():
    @tool
    def flaky(q: str) -> str:
        """Always fails."""
        raise ValueError("backend down")

    model = ScriptedModel(
        AIMessage(content="", tool_calls=[{"name": "flaky", "args": {"q": "a"}, "id": "c1"},
                                          {"name": "host_lookup", "args": {}, "id": "c2"}]),
        AIMessage(content="done"))
    assert orchestrator(model, flaky, HostTool()).process_request([HumanMessage("go")]) == "done"
    results = [m.content for m in model.seen[1] if m.type == "tool"]
    assert results == ["Error: ValueError: backend down", "Error: LedgerError: ledger /srv/app offline"]
    assert not any(__file__ in r or "At:" in r for r in results)


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_interrupts_raised_in_a_tool_pass_through(exc):
    # Only Exception becomes a tool error; an interrupt or exit request ends the run.
    @tool
    def stop(q: str) -> str:
        """Raises the host's interrupt."""
        raise exc("host stop")

    model = ScriptedModel(call("stop", {"q": "a"}, "c1"), AIMessage(content="never"))
    with pytest.raises(exc):
        orchestrator(model, stop).process_request([HumanMessage("go")])
    assert len(model.seen) == 1

    model = ScriptedModel(call("stop", {"q": "a"}, "c1"), AIMessage(content="never"))
    stream = orchestrator(model, stop).stream_request([HumanMessage("go")])
    assert next(stream).event_type == StreamEventType.TOOL_CALL
    with pytest.raises(exc):
        next(stream)
    assert list(stream) == [] and len(model.seen) == 1


def test_interrupt_raised_by_the_model_ends_a_stream_without_an_error_event():
    class Interrupted:
        def invoke(self, messages):
            raise KeyboardInterrupt

    stream = orchestrator(Interrupted()).stream_request([HumanMessage("hi")])
    with pytest.raises(KeyboardInterrupt):
        next(stream)
    assert list(stream) == []


def test_iteration_cap_stops_a_model_that_calls_tools_forever(ledger):
    calls, invoice_lookup, _ = ledger
    model = ScriptedModel(call("invoice_lookup", {"invoice_id": "X"}, "c"), repeat_last=True)
    orch = orchestrator(model, invoice_lookup)
    with pytest.raises(RuntimeError, match="stopped after 10 model calls"):
        orch.process_request([HumanMessage("loop")], config=RUN)
    assert len(model.seen) == 10 and len(calls) == 10
    # A run's own cap comes from its options.
    model2 = ScriptedModel(call("invoice_lookup", {"invoice_id": "X"}, "c"), repeat_last=True)
    with pytest.raises(RuntimeError, match="stopped after 3 model calls"):
        orchestrator(model2, invoice_lookup).run_task("loop", allow_tools=True, config=RUN,
                                                      options={"max_iterations": 3})
    assert len(model2.seen) == 3


def test_cancellation_before_and_during_a_run(ledger):
    calls, _, _ = ledger
    token = CancellationToken()

    @tool
    def cancel_now(reason: str) -> str:
        """Cancels the run it is part of."""
        token.cancel("user pressed stop")
        return "cancelled"

    model = ScriptedModel(call("cancel_now", {"reason": "x"}, "c1"), AIMessage(content="never"))
    orch = orchestrator(model, cancel_now)
    with pytest.raises(OperationCancelled, match="user pressed stop"):
        orch.process_request([HumanMessage("go")], cancel_token=token)
    assert len(model.seen) == 1  # the second model call never happened

    cancelled = CancellationToken()
    cancelled.cancel()
    untouched = ScriptedModel(AIMessage(content="never"))
    with pytest.raises(OperationCancelled):
        orchestrator(untouched).process_request([HumanMessage("go")], cancel_token=cancelled)
    assert untouched.seen == []

    class HostToken:  # any object with check() is honoured too
        def check(self):
            raise KeyboardInterrupt("host stop")

    with pytest.raises(KeyboardInterrupt):
        orchestrator(ScriptedModel(AIMessage(content="x"))).process_request([HumanMessage("go")],
                                                                            cancel_token=HostToken())


def test_stream_events_in_order_ending_in_done(ledger):
    calls, invoice_lookup, _ = ledger
    orch = orchestrator(LocalChatModel(), invoice_lookup)
    events = list(orch.stream_request([HumanMessage("Look up the invoice INV-9")], config=RUN))
    kinds = [e.event_type for e in events]
    assert kinds[:2] == [StreamEventType.TOOL_CALL, StreamEventType.TOOL_RESULT]
    assert set(kinds[2:-1]) == {StreamEventType.TEXT_DELTA}
    assert kinds[-1] == StreamEventType.DONE
    assert events[0].data["name"] == "invoice_lookup" and events[0].data["args"] == {"invoice_id": "INV-9"}
    assert events[1].data["status"] == "success" and events[1].data["id"] == events[0].data["id"]
    text = "".join(e.data["content"] for e in events if e.event_type == StreamEventType.TEXT_DELTA)
    assert text == "Invoice INV-9 of acme is paid." == events[-1].data["content"]
    assert calls == [("INV-9", "acme", None)]
    assert StreamEventType.TEXT_DELTA == "text_delta" and isinstance(events[0], StreamEvent)


def test_stream_reports_a_failure_as_error_then_done():
    class Broken:
        def invoke(self, messages):
            raise ConnectionError("model endpoint unreachable")

    events = list(orchestrator(Broken()).stream_request([HumanMessage("hi")]))
    assert [e.event_type for e in events] == [StreamEventType.ERROR, StreamEventType.DONE]
    assert "model endpoint unreachable" in events[0].data["message"]


def test_stream_closed_early_stops_the_run(ledger):
    calls, invoice_lookup, _ = ledger
    model = ScriptedModel(call("invoice_lookup", {"invoice_id": "A"}, "c1"), AIMessage(content="done"))
    stream = orchestrator(model, invoice_lookup).stream_request([HumanMessage("go")], config=RUN)
    first = next(stream)
    assert first.event_type == StreamEventType.TOOL_CALL
    stream.close()
    assert list(stream) == [] and calls == []


def test_python_subclass_stands_in_for_the_model():
    class Echo(ChatModel):
        def __init__(self):
            super().__init__()
            self.seen = []

        def invoke(self, messages):
            self.seen.append([m.content for m in messages])
            return "echo: " + messages[-1].content

    echo = Echo()
    orch = orchestrator(echo, base_prompt="p")
    assert orch.llm is echo
    assert orch.process_request([HumanMessage("hello")]) == "echo: hello"
    assert echo.seen == [["p", "hello"]]
    # The base class's own API (stream, bind_tools) runs through the Python override.
    assert [c.content for c in echo.stream([HumanMessage("again")])] == ["echo: again"]
    assert echo.bind_tools([]) is echo
    events = list(orch.stream_request([HumanMessage("streamed")]))
    assert events[-1].data["content"] == "echo: streamed"

    class Bare(ChatModel):
        pass

    with pytest.raises(NotImplementedError, match="invoke"):
        Bare().invoke("x")


def test_checkpointer_keeps_a_thread_and_only_that_thread():
    saver = MemorySaver()
    model = ScriptedModel(AIMessage(content="first answer"), AIMessage(content="second answer"),
                          AIMessage(content="other thread"))
    orch = orchestrator(model)
    orch.process_request([HumanMessage("one")], checkpointer=saver, config=RUN)
    orch.process_request([HumanMessage("two")], checkpointer=saver, config=RUN)
    assert [m.content for m in model.seen[1]] == ["You answer billing questions.", "one", "first answer", "two"]
    other = {"configurable": {"thread_id": "t2"}}
    orch.process_request([HumanMessage("three")], checkpointer=saver, config=other)
    assert [m.content for m in model.seen[2]] == ["You answer billing questions.", "three"]
    saved = saver.get({"configurable": {"thread_id": "t1"}})["channel_values"]["messages"]
    assert [(m.type, m.content) for m in saved] == [
        ("human", "one"), ("ai", "first answer"), ("human", "two"), ("ai", "second answer")]


def test_host_checkpointer_with_get_and_put_is_used():
    class Store:
        def __init__(self):
            self.data = {}

        def get(self, config):
            return self.data.get(config["configurable"]["thread_id"])

        def put(self, config, checkpoint, metadata, new_versions):
            self.data[config["configurable"]["thread_id"]] = checkpoint
            return config

    store = Store()
    model = ScriptedModel(AIMessage(content="a1"), AIMessage(content="a2"))
    orch = orchestrator(model)
    orch.process_request([HumanMessage("q1")], checkpointer=store, config=RUN)
    orch.process_request([HumanMessage("q2")], checkpointer=store, config=RUN)
    assert [m.content for m in model.seen[1]][1:] == ["q1", "a1", "q2"]


def test_load_orchestrator_compiles_the_supervisor(ledger):
    calls, invoice_lookup, recall_memory = ledger
    orch = orchestrator(LocalChatModel(), invoice_lookup, recall_memory)
    assert [t.name for t in orch.master_tools] == ["invoice_lookup", "recall_memory"]
    assert "recall_memory" in orch._memory_tool_names
    assert [t.name for t in orch._non_recall_tools] == ["invoice_lookup"]
    saver = MemorySaver()
    orch.master_tools = [invoice_lookup]
    orch.supervisor = orch.load_orchestrator(tools=orch.master_tools, prompt=orch.base_prompt,
                                             checkpointer=saver, name="supervisor")
    assert isinstance(orch.supervisor, CompiledAgent) and orch.supervisor.name == "supervisor"
    assert orch.supervisor.checkpointer is saver and orch.supervisor.tools[0] is invoice_lookup
    reply = orch.process_request([HumanMessage("Check invoice INV-3")], config=RUN)
    assert reply == "Invoice INV-3 of acme is paid."
    # The compiled supervisor's own checkpointer kept the thread.
    assert len(saver.get(RUN)["channel_values"]["messages"]) == 4


def test_run_task_tool_scoping_and_payload(ledger):
    calls, invoice_lookup, recall_memory = ledger
    orch = orchestrator(LocalChatModel(), invoice_lookup, recall_memory)
    # Without allow_tools the model gets no tools and has no context to answer from.
    assert orch.run_task("Look up invoice INV-5", config=RUN) == LocalChatModel.NO_INFORMATION
    assert calls == []
    reply, payload = orch.run_task("Look up invoice INV-5", allow_tools=True, allowed_tool_names=["invoice_lookup"],
                                   additional=True, config=RUN)
    assert reply == "Invoice INV-5 of acme is paid."
    assert [c["name"] for c in payload["tool_calls"]] == ["invoice_lookup"]
    assert payload["model_role"] == "reasoning" and payload["model_calls"] == 2
    assert [m["role"] for m in payload["messages"]] == ["assistant", "tool", "assistant"]
    # A name outside the allowed list is not offered.
    assert orch.run_task("Look up invoice INV-5", allow_tools=True, allowed_tool_names=["recall_memory"],
                         config=RUN) == LocalChatModel.NO_INFORMATION


def test_run_task_model_roles_and_memory_summary():
    reasoning = ScriptedModel(AIMessage(content="from reasoning"), AIMessage(content="with memory"))
    formatting = ScriptedModel(AIMessage(content="from formatting"))
    orch = orchestrator(reasoning, formatter_llm=formatting)
    assert orch.run_task("t", model_role="formatting") == "from formatting"
    assert orch.run_task("t", model_role="reasoning") == "from reasoning"
    saver = MemorySaver()
    saver.put(RUN, {"channel_values": {"messages": [HumanMessage("my name is Ada"), AIMessage(content="Hi Ada")]}})
    orch.run_task("what is my name?", checkpointer=saver, use_memory=True, config=RUN)
    memory = [m.content for m in reasoning.seen[-1] if m.type == "system"][-1]
    assert memory == "Earlier in this conversation:\nuser: my name is Ada\nassistant: Hi Ada"
    # Tasks are stateless: nothing was added to the thread.
    assert len(saver.get(RUN)["channel_values"]["messages"]) == 2


def test_chat_passes_attachments_to_tools_and_returns_payload(ledger):
    calls, invoice_lookup, _ = ledger
    orch = orchestrator(LocalChatModel(), invoice_lookup)
    reply, payload = orch.chat(messages=[{"role": "user", "content": "Find invoice INV-8"}], config=RUN,
                               additional=True, file_ids=["f1", "f2"], vector_store_id="vs1")
    assert reply == "Invoice INV-8 of acme is paid."
    assert calls == [("INV-8", "acme", ["f1", "f2"])]
    assert payload["file_ids"] == ["f1", "f2"] and payload["vector_store_id"] == "vs1"
    assert RUN["configurable"].get("file_ids") is None  # the caller's configuration is untouched
    # Values a deep copy would choke on pass through as they are.
    lock = threading.Lock()
    orch.chat(messages=[{"role": "user", "content": "Find invoice INV-9"}],
              config={"configurable": {"org_id": "acme"}, "callbacks": [lock]}, file_ids=["f3"])
    assert calls[-1] == ("INV-9", "acme", ["f3"])
    assert orch.chat(messages=[{"role": "user", "content": "Find invoice INV-8"}], config=RUN).startswith("Invoice")


def test_host_frame_reaches_the_model():
    model = ScriptedModel(AIMessage(content="ok"))
    orch = orchestrator(model)
    with use_host_frame(("tenant: acme", "surface: crm")):
        orch.process_request([HumanMessage("hi")])
    assert [m.content for m in model.seen[0]][1] == "tenant: acme\nsurface: crm"


def test_content_blocks_come_back_as_blocks():
    blocks = [{"type": "text", "text": "part one"}, {"type": "text", "text": " and two"}]
    orch = orchestrator(ScriptedModel(AIMessage(content=blocks)))
    assert orch.process_request([HumanMessage("hi")]) == blocks


def test_foreign_supervisor_object_is_invoked():
    class Graph:
        def invoke(self, state, config=None):
            return {"messages": state["messages"] + [AIMessage(content="graph says hi")]}

    orch = orchestrator(LocalChatModel())
    orch.supervisor = Graph()
    assert orch.process_request([HumanMessage("x")]) == "graph says hi"
    assert [e.event_type for e in orch.stream_request([HumanMessage("x")])][-1] == StreamEventType.DONE


def test_concurrent_requests_on_one_orchestrator(ledger):
    calls, invoice_lookup, _ = ledger
    orch = orchestrator(LocalChatModel(), invoice_lookup)
    saver = MemorySaver()
    errors, replies = [], {}

    def worker(i):
        try:
            cfg = {"configurable": {"org_id": f"org{i}", "thread_id": f"t{i}"}}
            replies[i] = orch.process_request([HumanMessage(f"Look up invoice N{i}")], checkpointer=saver, config=cfg)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert replies == {i: f"Invoice N{i} of org{i} is paid." for i in range(8)}
    assert len(saver.list()) == 8


def test_tool_budget_from_the_environment_offers_the_best_matches(monkeypatch):
    def make(name, doc):
        def fn(q: str) -> str:
            return name
        fn.__name__ = name
        fn.__doc__ = doc
        return tool(fn)

    tools = [make("calendar_events", "List calendar events."), make("weather_report", "Weather for a city."),
             make("invoice_lookup", "Find an invoice by number."), make("stock_quote", "Price of a stock.")]
    monkeypatch.setenv("TL_ADAPTIVE_MAX_TOOLS", "2")
    model = ScriptedModel(AIMessage(content="ok"))
    orch = orchestrator(model, *tools)
    assert orch.max_tools == 2
    orch.process_request([HumanMessage("Find invoice 42 and the weather")])
    assert [t.name for t in model.bound] == ["weather_report", "invoice_lookup"]  # registry order kept
    for value in ("", "zero", "-3"):
        monkeypatch.setenv("TL_ADAPTIVE_MAX_TOOLS", value)
        assert orchestrator(ScriptedModel(), *tools).max_tools == 0
    monkeypatch.delenv("TL_ADAPTIVE_MAX_TOOLS")
    unbudgeted = ScriptedModel(AIMessage(content="ok"))
    orchestrator(unbudgeted, *tools).process_request([HumanMessage("Find invoice 42")])
    assert len(unbudgeted.bound) == 4


EXIT_DURING_A_CALL = r"""
import sys, threading, time
from taskloom.agents import Orchestrator
from taskloom.registry.tool_registry import ToolRegistry
from taskloom.schema import AIMessage, HumanMessage, tool

where, how_long = sys.argv[1], sys.argv[2]
started = threading.Event()

def stall():
    started.set()
    if how_long == "forever":
        while True:
            time.sleep(0.01)
    time.sleep(float(how_long))

class Model:
    def bind_tools(self, tools):
        return self
    def invoke(self, messages):
        if where == "model":
            stall()
        if any(m.type == "tool" for m in messages):
            return AIMessage(content="done")
        return AIMessage(content="", tool_calls=[{"name": "slow", "args": {"q": "a"}, "id": "c1"}])

@tool
def slow(q: str) -> str:
    "Stalls."
    stall()
    return "ok"

def run():
    registry = ToolRegistry(config=None)
    registry.register_tool(slow)
    Orchestrator(registry, config=None, llm=Model(), base_prompt="p").process_request([HumanMessage("go")])

threading.Thread(target=run, daemon=True).start()
started.wait()
print("exiting", flush=True)
"""


@pytest.mark.parametrize("where", ["tool", "model"])
@pytest.mark.parametrize("how_long", ["forever", "1.2", "0.05"])
def test_interpreter_exit_with_a_daemon_thread_inside_a_python_call(where, how_long):
    # Exit neither waits for a call that never returns nor aborts when one
    # returns while the interpreter finalises.
    import subprocess
    import sys

    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", EXIT_DURING_A_CALL, where, how_long], capture_output=True,
                              text=True, timeout=60)
        assert done.returncode == 0, done.stderr[-2000:]
        assert done.stdout == "exiting\n"


def test_a_deploy_class_tool_needs_an_approval_as_under_the_security_context():
    # The flat orchestrator applies the approval rule of the others: a tool
    # whose action class needs approval runs only when the run approves it.
    deployed = []

    @tool
    def deploy_app(service: str) -> str:
        """Deploy a service."""
        deployed.append(service)
        return f"{service} deployed."

    def build(config=None):
        registry = ToolRegistry(config=None)
        registry.register_tool(deploy_app, action_class="Deploy", risk_level="high")
        model = ScriptedModel(call("deploy_app", {"service": "api"}, "c1"), AIMessage(content="done"))
        return Orchestrator(registry, config=config, llm=model, formatter_llm=None, base_prompt="Ops."), model

    orch, model = build()
    assert orch.process_request([HumanMessage("deploy api")], config=RUN) == "done"
    [result] = [m for m in model.seen[1] if m.type == "tool"]
    assert deployed == [] and "Approval required before running tool 'deploy_app' (action class 'Deploy')" in result.content

    for approval in [{"approved_tool_names": [" deploy_app "]}, {"approved_action_classes": ["deploy"]}]:
        orch, _ = build()
        run = {"configurable": {**RUN["configurable"], "approval_context": approval}}
        assert orch.process_request([HumanMessage("deploy api")], config=run) == "done"
    assert deployed == ["api", "api"]

    # Streams and tasks go by the same rule; a tool the host names for a task is its own choice.
    orch, _ = build()
    list(orch.stream_request([HumanMessage("deploy api")], config=RUN))
    orch, _ = build()
    orch.run_task("deploy api", allow_tools=True, config=RUN)
    assert deployed == ["api", "api"]
    orch, _ = build()
    orch.run_task("deploy api", allow_tools=True, allowed_tool_names=["deploy_app"], config=RUN)
    assert deployed == ["api", "api", "api"]

    # The configuration's tool policy can turn enforcement off or name other classes.
    for policy in [{"enforce_approval": False}, {"approval_required_actions": ["write"]}]:
        orch, _ = build({"tool_policy": policy})
        orch.process_request([HumanMessage("deploy api")], config=RUN)
    assert deployed == ["api"] * 5
