"""The assistant at its edges, driven through a recording chat model of the
host's own, plugged in where a host plugs a model in (LLMFactory), so the real
orchestrators, tool scoping, preloads and redaction run."""
import http.server
import os
import re
import subprocess
import sys
import threading
import time
import types

import pytest

import core.ai.converse_hub as ch
from core.ai.converse_hub import ConverseHub
from core.ai.skill_agent import SkillAgent
from core.config import VTConfig, get_module_config_or_load
from taskloom.llm.chat_models import ChatModel, OpenAICompatibleChatModel
from taskloom.llm.llm_factory import LLMFactory
from taskloom.schema import tool
from taskloom.utils.execution import CancellationToken, OperationCancelled

PLACEHOLDER = re.compile(r"\[ENC:[0-9a-f]{16}\]")


class RecordingModel(ChatModel):
    """Answers from a script and keeps every message list it was sent.
    `reply(messages)` gives the reply (text, or a map with tool calls);
    `pieces(messages)` the stream pieces."""

    def __init__(self, reply=None, pieces=None):
        super().__init__()
        self.sent = []
        self._reply = reply or (lambda messages: "Seen: " + " ".join(PLACEHOLDER.findall(text_of(messages))))
        self._pieces = pieces

    def invoke(self, messages):
        self.sent.append(list(messages))
        return self._reply(messages)

    def stream(self, messages):
        self.sent.append(list(messages))
        if self._pieces is None:
            yield self._reply(messages)
            return
        yield from self._pieces(messages)

    def bind_tools(self, tools):
        return self


def text_of(messages):
    return "\n".join(str(m.content) for m in messages)


def has_tool_result(messages):
    return any(getattr(m, "type", "") == "tool" for m in messages)


@pytest.fixture
def config(tmp_path, monkeypatch):
    monkeypatch.setenv("VT_PROMPT_PRIVACY_MASTER_KEY", "11" * 32)
    data = get_module_config_or_load().model_dump()
    data["taskloom"]["paths"]["state_dir"] = str(tmp_path)
    data["prompt_privacy"].update(enabled=True, boundary=True, block_on_marking=True)
    return VTConfig.model_validate(data)


@pytest.fixture
def plug(monkeypatch):
    """Plugs a model in as the factory's model for every role."""
    def use(model):
        monkeypatch.setattr(LLMFactory, "get_llm_by_role", staticmethod(lambda config=None, role="reasoning": model))
        return model
    return use


class Collector:
    def record_trace(self, trace):
        pass


def hub_for(config, **kw):
    return ConverseHub("dana", "acme", config=config, span_collector=Collector(), **kw)


# ---- the exit gate ---------------------------------------------------------------

EXIT_SCRIPT = r"""
import os, sys, tempfile, threading, time
os.environ["VT_PROMPT_PRIVACY_MASTER_KEY"] = "11" * 32
from core.config import VTConfig, get_module_config_or_load
from core.ai.converse_hub import ConverseHub
from core.ai.skill_agent import SkillAgent
from taskloom.llm.chat_models import ChatModel
from taskloom.llm.llm_factory import LLMFactory
from taskloom.schema import tool

SLOW = sys.argv[2] == "slow"

class AsksForTheTool(ChatModel):
    def invoke(self, messages):
        if SLOW:
            time.sleep(0.05)  # inside Python, the GIL let go, when the interpreter exits
        if any(getattr(m, "type", "") == "tool" for m in messages):
            return "done"
        return {"content": "", "tool_calls": [{"name": "deploy_notes", "args": {"text": "x"}, "id": "c1"}]}
    def bind_tools(self, tools):
        return self

model = AsksForTheTool()
LLMFactory.get_llm_by_role = staticmethod(lambda config=None, role="reasoning": model)

@tool
def deploy_notes(text: str) -> str:
    "Write deployment notes."
    return "written"

def hook(hub):
    hub.tool_registry.register_tool(deploy_notes, action_class="write")
    hub.register_skill_agent(SkillAgent(role_id="writer", summary="Writes notes.", system_prompt="",
                                        tool_names=("deploy_notes",), request_types=("release",)))
ConverseHub._BOOTSTRAP_HOOKS = [hook]
data = get_module_config_or_load().model_dump()
data["taskloom"]["paths"]["state_dir"] = tempfile.mkdtemp()
hub = ConverseHub("dana", "acme", config=VTConfig.model_validate(data))

def chat():
    while True:
        try:
            hub.answer_question("please write the release notes")
        except Exception:
            pass

def stream():
    while True:
        try:
            for event in hub.answer_question_stream("please write the release notes"):
                pass
        except Exception:
            pass

for target in (chat, chat, chat, stream):
    threading.Thread(target=target, daemon=True).start()
time.sleep(float(sys.argv[1]))
print("exiting", flush=True)
"""


def test_exit_with_chats_calling_a_guarded_tool_on_daemon_threads_never_aborts():
    # The write-class tool is refused (no approval) on every turn, so refusals
    # are in flight on four daemon threads (three answers, one stream) when
    # the interpreter exits; in half the runs the model is inside Python with
    # the GIL let go at that moment.
    for run in range(8):
        done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, str((0.03, 0.1, 0.2, 0.4)[run % 4]),
                               "slow" if run % 2 else "fast"], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, (run, done.returncode, done.stderr[-2000:])
        assert "exiting" in done.stdout


# ---- approvals of a task on the flat backend ----------------------------------------

def write_tool_hub(config, monkeypatch, ran):
    @tool
    def deploy_notes(text: str) -> str:
        """Write deployment notes."""
        ran.append(text)
        return "written"

    def hook(hub):
        hub.tool_registry.register_tool(deploy_notes, action_class="write")
        hub.register_skill_agent(SkillAgent(role_id="writer", summary="Writes notes.", system_prompt="",
                                            tool_names=("deploy_notes",), request_types=("release",)))

    monkeypatch.setattr(ConverseHub, "_BOOTSTRAP_HOOKS", [hook])
    monkeypatch.setattr(ConverseHub, "_REQUIRED_BOOTSTRAP_HOOKS", [])
    return hub_for(config)


def calls_the_tool(messages):
    if has_tool_result(messages):
        return "tool said: " + next(str(m.content) for m in messages if getattr(m, "type", "") == "tool")
    return {"content": "", "tool_calls": [{"name": "deploy_notes", "args": {"text": "v2 notes"}, "id": "c1"}]}


def test_an_approved_task_runs_its_approved_tool_on_the_flat_backend(config, monkeypatch, plug):
    plug(RecordingModel(reply=calls_the_tool))
    ran = []
    hub = write_tool_hub(config, monkeypatch, ran)
    reply, payload = hub.run_task("note the release", request_type="release", allow_tools=True,
                                  allowed_tool_names=["deploy_notes"], additional=True,
                                  approval={"approved_tool_names": ["deploy_notes"], "approver": "ops"})
    assert ran == ["v2 notes"] and reply == "tool said: written"
    assert [c["name"] for c in payload["tool_calls"]] == ["deploy_notes"]
    # The task's approval stays with the task: chat still asks for one.
    refused = hub.answer_question("please write the release notes")
    assert refused.startswith("tool said: Error:") and "Approval required before running tool 'deploy_notes'" in refused
    assert ran == ["v2 notes"]
    # The chat's own security context made that refusal and recorded it.
    [entry] = [e for e in hub._chat_security_context.audit_log if e.tool_name == "deploy_notes"]
    assert not entry.allowed and "Approval required" in entry.detail
    # An approval for another tool approves nothing here: the tool is not offered.
    reply = hub.run_task("note the release", request_type="release", allow_tools=True,
                         allowed_tool_names=["deploy_notes"], approval={"approved_tool_names": ["other_tool"]})
    assert ran == ["v2 notes"] and "unknown tool 'deploy_notes'" in reply


# ---- chat history at the model boundary ---------------------------------------------

HISTORY = [
    {"role": "user", "content": "my db password: Tr0ub4dor&3x and SSN 123-45-6789"},
    {"role": "bot", "content": "Noted."},
    {"role": "user", "content": None},
]


def echoes_history(messages):
    return "Earlier: " + " ".join(PLACEHOLDER.findall(text_of(messages[:-1])))


@pytest.mark.parametrize("streamed", [False, True])
def test_history_is_redacted_and_restored_like_the_question(config, plug, streamed):
    model = plug(RecordingModel(reply=echoes_history))
    hub = hub_for(config)
    history = [dict(t) for t in HISTORY]
    if streamed:
        answer = "".join(e.get("text", "") for e in hub.answer_question_stream("what did I tell you?",
                                                                               chat_history=history))
    else:
        answer = hub.answer_question("what did I tell you?", chat_history=history)
    sent = text_of(model.sent[0])
    assert "Tr0ub4dor&3x" not in sent and "123-45-6789" not in sent and len(PLACEHOLDER.findall(sent)) == 2
    assert "Tr0ub4dor&3x" in answer and "123-45-6789" in answer
    assert history == HISTORY  # the host's turns are not changed


def _framework_turns(turns):
    from taskloom.schema import AIMessage, HumanMessage

    return [HumanMessage(content=t["content"]) if t["role"] == "user" else AIMessage(content=t["content"])
            for t in turns if t["content"] is not None]


def _langchain_shaped_turns(turns):
    return [types.SimpleNamespace(type="human" if t["role"] == "user" else "ai", content=t["content"]) for t in turns]


@pytest.mark.parametrize("shape", [_framework_turns, _langchain_shaped_turns], ids=["framework", "langchain-shaped"])
@pytest.mark.parametrize("streamed", [False, True])
def test_history_of_message_objects_is_redacted_and_restored_like_maps(config, plug, streamed, shape):
    model = plug(RecordingModel(reply=echoes_history))
    hub = hub_for(config)
    history = shape(HISTORY)
    if streamed:
        answer = "".join(e.get("text", "") for e in hub.answer_question_stream("what did I tell you?",
                                                                               chat_history=history))
    else:
        answer = hub.answer_question("what did I tell you?", chat_history=history)
    sent = model.sent[0]
    assert "Tr0ub4dor&3x" not in text_of(sent) and len(PLACEHOLDER.findall(text_of(sent))) == 2
    assert "Tr0ub4dor&3x" in answer and "123-45-6789" in answer
    # The earlier reply went in as the assistant's turn, the user's as the user's.
    roles = [getattr(m, "type", None) or m.get("role") for m in sent]
    assert roles[-3:] == ["human", "ai", "human"] or roles[-3:] == ["user", "assistant", "user"]
    with pytest.raises(TypeError, match="maps .* or message objects with .content"):
        hub.answer_question("again", chat_history=[42])


@pytest.mark.parametrize("streamed", [False, True])
def test_a_marking_in_any_history_turn_blocks_without_a_model_call(config, plug, streamed):
    model = plug(RecordingModel())
    hub = hub_for(config)
    history = [{"role": "user", "content": "hello"}, {"role": "assistant", "content": "SECRET//NOFORN: the plan"}]
    if streamed:
        assert list(hub.answer_question_stream("summarise", chat_history=history)) == [
            {"type": "error", "message": ch._MARKING_BLOCKED_MESSAGE}, {"type": "done"}]
    else:
        assert hub.answer_question("summarise", chat_history=history) == ch._MARKING_BLOCKED_MESSAGE
    assert model.sent == []


# ---- the detector: secrets kept from the model, the system's own words kept ----------

SECRETS = [
    ("url password", "fetch https://svc:hunter2@portal.example/v1 now", "hunter2", "https://svc:{}@portal.example/v1"),
    ("dsn url password", "connect postgres://app:Tr0ub4dor&3@db/x", "Tr0ub4dor&3", "postgres://app:{}@db/x"),
    ("quoted dsn password", "dsn host=db user=app password='alpha bravo charlie' dbname=x", "alpha bravo charlie",
     "password='{}' dbname=x"),
    ("braced odbc password", "Server=x;Uid=app;Pwd={p;w}}d};Database=y", "p;w}}d", None),
    ("random base64", "key dGhpcyBpcyBhIHJhbmRvbSBrZXkgMTIzNDU2Nzg5MA== end", "dGhpcyBpcyBhIHJhbmRvbSBrZXkgMTIzNDU2Nzg5MA", None),
    ("hex key", "hex 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 end",
     "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", None),
    ("cloud secret key", "aws wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY here", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", None),
    ("mixed-case token", "token-like Ab3dEf6hIj9kLm2nOp5qRs8t here", "Ab3dEf6hIj9kLm2nOp5qRs8t", None),
]

IDENTIFIERS = ["formatting_requirements", "solicitation_document", "knowledge_graph_query", "vector_store_search",
               "document-lookup-by-reference", "system_introspection_report_builder"]


@pytest.mark.parametrize("name, question, secret, shape", SECRETS, ids=[s[0] for s in SECRETS])
def test_secrets_never_reach_the_model_and_come_back_to_the_user(config, plug, name, question, secret, shape):
    model = plug(RecordingModel(reply=lambda messages: messages[-1].content))
    hub = hub_for(config)
    answer = hub.answer_question(question)
    sent = model.sent[0][-1].content
    assert not any(piece in sent for piece in secret.split()) and PLACEHOLDER.search(sent)
    if shape:  # the placeholder stands for the password only
        [placeholder] = PLACEHOLDER.findall(sent)
        assert shape.format(placeholder) in sent
    assert answer == question


@pytest.mark.parametrize("identifier", IDENTIFIERS)
def test_identifiers_reach_the_model_as_written(config, plug, identifier):
    model = plug(RecordingModel())
    hub = hub_for(config)
    hub.answer_question(f"Fill the <{identifier}> section, then call {identifier} again.")
    sent = model.sent[0][-1].content
    assert sent.count(identifier) == 2 and not PLACEHOLDER.search(sent)


# ---- cancellation of a model call ------------------------------------------------------

class StalledEndpoint(http.server.BaseHTTPRequestHandler):
    """An OpenAI-compatible endpoint that takes the request and then stalls
    (after the headers and one piece when asked to stream)."""

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.server.hits.append(body)
        if b'"stream": true' in body:
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.end_headers()
            piece = b'{"choices": [{"index": 0, "delta": {"content": "Thinking"}}]}'
            self.wfile.write(b"data: " + piece + b"\n\n")
            self.wfile.flush()
        self.server.release.wait(120)

    def log_message(self, *args):
        pass


@pytest.fixture
def stalled():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), StalledEndpoint)
    server.hits, server.release = [], threading.Event()
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    yield server
    server.release.set()
    server.shutdown()
    server.server_close()


def cancel_when(condition, token):
    def watch():
        deadline = time.monotonic() + 20
        while not condition() and time.monotonic() < deadline:
            time.sleep(0.01)
        token.cancel("user left")
    threading.Thread(target=watch, daemon=True).start()


@pytest.mark.parametrize("streamed", [False, True])
def test_cancellation_ends_an_http_model_call(config, plug, stalled, streamed):
    plug(OpenAICompatibleChatModel(provider="openai", base_url=f"http://127.0.0.1:{stalled.server_port}/v1",
                                   api_key="k", model_name="m", timeout_s=100))
    hub = hub_for(config)
    token = CancellationToken()
    cancel_when(lambda: stalled.hits, token)
    start = time.monotonic()
    if streamed:
        events = list(hub.answer_question_stream("hello", cancel_token=token))
        assert events[-2]["type"] == "error" and "Operation cancelled: user left" in events[-2]["message"]
        assert events[-1] == {"type": "done"}
    else:
        with pytest.raises(OperationCancelled, match="user left"):
            hub.answer_question("hello", cancel_token=token)
    # The endpoint never answers: only the cancellation can have ended the call
    # (its time-out is 100 s).
    assert time.monotonic() - start < 15 and not stalled.release.is_set()


def test_a_python_models_late_reply_is_discarded(config, plug):
    started, go_on = threading.Event(), threading.Event()

    def slow(messages):
        started.set()
        go_on.wait(20)
        return "late reply"

    plug(RecordingModel(reply=slow))
    hub = hub_for(config)
    token = CancellationToken()

    def cancel_then_release():
        started.wait(20)
        token.cancel("user left")
        go_on.set()

    threading.Thread(target=cancel_then_release, daemon=True).start()
    with pytest.raises(OperationCancelled):
        hub.answer_question("hello", cancel_token=token)


# ---- replies and streams ------------------------------------------------------------------

def test_a_reply_with_a_lone_surrogate_is_taken_as_python_would(config, plug):
    plug(RecordingModel(reply=lambda messages: "ok \ud800 end"))
    hub = hub_for(config)
    assert hub.answer_question("hello") == "ok \ud800 end"
    plug(RecordingModel(reply=lambda messages: {"content": "map \udfff"}))
    assert hub_for(config).answer_question("hello") == "map \udfff"


def test_stream_errors_carry_the_type_and_message_only(config, plug):
    def breaks(messages):
        yield "partial "
        raise ValueError("model broke")

    plug(RecordingModel(pieces=breaks))
    events = list(hub_for(config).answer_question_stream("hello"))
    assert events == [{"type": "content", "text": "partial "},
                      {"type": "error", "message": "ValueError: model broke"}, {"type": "done"}]


def test_text_after_a_leak_marker_is_held_to_the_end_and_stripped(config, plug):
    tail = ["line %d of the answer\n" % i for i in range(3000)]
    plug(RecordingModel(pieces=lambda messages: ["Intro. ", "to=functions.search {\"q\": 1}\n"] + tail))
    events = list(hub_for(config).answer_question_stream("hello"))
    assert [e["type"] for e in events] == ["content", "content", "done"]
    assert events[0]["text"] == "Intro. "
    # The marker's line and its arguments are stripped; all the rest comes in one piece.
    assert events[1]["text"] == "".join(tail).rstrip("\n")


@pytest.mark.parametrize("action_class", [" deploy", "deploy\n", "\tBuild ", "WRITE "])
def test_a_guarded_class_with_stray_white_space_still_needs_approval(config, monkeypatch, plug, action_class):
    # A host that registers " deploy" or "deploy\n" means the deploy class:
    # every path refuses it without an approval and runs it with one.
    plug(RecordingModel(reply=calls_the_tool))
    ran = []

    @tool
    def deploy_notes(text: str) -> str:
        """Write deployment notes."""
        ran.append(text)
        return "written"

    def hook(hub):
        hub.tool_registry.register_tool(deploy_notes, action_class=action_class)
        hub.register_skill_agent(SkillAgent(role_id="writer", summary="Writes notes.", system_prompt="",
                                            tool_names=("deploy_notes",), request_types=("release",)))

    monkeypatch.setattr(ConverseHub, "_BOOTSTRAP_HOOKS", [hook])
    monkeypatch.setattr(ConverseHub, "_REQUIRED_BOOTSTRAP_HOOKS", [])
    hub = hub_for(config)
    refused = "Approval required before running tool 'deploy_notes'"
    assert refused in hub.answer_question("please write the release notes")
    streamed = "".join(e.get("text", "") for e in hub.answer_question_stream("please write the release notes"))
    assert refused in streamed
    assert "unknown tool 'deploy_notes'" in hub.run_task("note the release", request_type="release", allow_tools=True,
                                                         allowed_tool_names=["deploy_notes"])
    assert ran == []
    reply = hub.run_task("note the release", request_type="release", allow_tools=True,
                         allowed_tool_names=["deploy_notes"],
                         approval={"approved_action_classes": [action_class.strip().lower()]})
    assert reply == "tool said: written" and ran == ["v2 notes"]
