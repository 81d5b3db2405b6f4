import hashlib
import logging
import json
import os
import re
import subprocess
import sys
import threading
import time
import types
from pathlib import Path

import pytest

import core.ai.converse_hub as ch
from core.ai.converse_hub import ConverseHub
from core.config import VTConfig, get_module_config_or_load
from core.ai.skill_agent import SkillAgent
from taskloom.agents import SecurityContext, StreamEventType
from taskloom.agents.agent_scope import current_agent_role, current_client_context
from taskloom.schema import tool

ROOT = Path(__file__).resolve().parents[3]
BEARER = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJkYW5hIn0.c2lnbmF0dXJlX3Rlc3Q"
PLACEHOLDER = re.compile(r"\[ENC:[0-9a-f]{16}\]")


@pytest.fixture
def config(tmp_path, monkeypatch):
    monkeypatch.setenv("VT_PROMPT_PRIVACY_MASTER_KEY", "11" * 32)
    data = get_module_config_or_load().model_dump()
    data["taskloom"]["paths"]["state_dir"] = str(tmp_path)
    data["prompt_privacy"].update(enabled=True, boundary=True, block_on_marking=True)
    return VTConfig.model_validate(data)


class Collector:
    def __init__(self):
        self.traces = []

    def record_trace(self, trace):
        self.traces.append(trace)


class ScriptedOrchestrator:
    """Answers at once: echoes the placeholders of the user turn, so a test can
    see what the model received and what the host gets back."""

    def __init__(self, deltas=None):
        self.calls = []
        self.deltas = deltas
        self.stream_closed = False
        self.llm = None

    def _user_turn(self, messages):
        return messages[-1]["content"]

    def process_request(self, messages, checkpointer=None, config=None, cancel_token=None):
        self.calls.append({"messages": messages, "config": config, "role": current_agent_role(),
                           "client": dict(current_client_context())})
        return "Seen: " + " ".join(PLACEHOLDER.findall(self._user_turn(messages)))

    def stream_request(self, messages, checkpointer=None, config=None, cancel_token=None):
        self.calls.append({"messages": messages, "role": current_agent_role()})
        try:
            for kind, data in self.deltas(self._user_turn(messages)):
                yield types.SimpleNamespace(event_type=kind, data=data)
        finally:
            self.stream_closed = True


def make_hub(config, orchestrator=None, **kw):
    return ConverseHub("dana", "acme", orchestrator=orchestrator or ScriptedOrchestrator(), config=config,
                       span_collector=kw.pop("span_collector", Collector()), **kw)


# ---- module constants and golden texts ---------------------------------------

def test_persona_prompt_and_tool_names_are_the_published_ones():
    p = ch.ZELL_SYSTEM_PROMPT
    lines = p.split("\n")
    assert p.endswith("\n") and len(lines) == 161 and lines[-1] == ""
    assert [i + 1 for i, line in enumerate(lines[:-1]) if line == ""] == [6, 27, 40, 65, 88, 99, 130, 138, 149]
    assert hashlib.sha256(p.encode()).hexdigest() == \
        "4d4f356babc243dc7dbb672f32b8cef6994a17cb87952c30c2372a4df176b053"
    assert p.startswith("You are Zell, the intelligent AI assistant powered by Veltrane \u2014 an\n")
    assert lines[159] == "  when the user asks for depth."
    assert all(ord(c) < 128 or c == "\u2014" for c in p) and "\r" not in p and "\t" not in p
    names = ch.ALLOWED_TOOL_NAMES
    assert len(names) == 42 == len(set(names))
    assert names[0] == "client_context_tool" and names[-1] == "gitlab_merge_request_api"
    assert names[23:28] == ["vector_store_search", "knowledge_graph_query", "platform_help",
                            "document_lookup", "document_list"]
    assert "repository_apply_edit" not in names and "code_graph_search" not in names
    assert ch._MARKING_BLOCKED_MESSAGE == (
        "This request was blocked by content policy: it appears to contain a classification or CUI marking, "
        "so it was not sent to the model.")
    assert ch._NO_USER_MEMORY_HITS_BLOCK == (
        "USER_MEMORY_HITS:\n- No matching user-memory facts were found for this request. Do not call "
        "search_user_memory again this turn.")
    assert ch._PRELOAD_TIMEOUT_S == 6.0 and ch._KG_DEGRADED_TTL_S == 300.0
    assert ConverseHub.HOST_FRAME_CONTRACT_VERSION == 1 == ConverseHub.HOST_LIFECYCLE_CONTRACT_VERSION


@pytest.mark.parametrize("value, expected", [("2.5", "2.5"), ("", "6.0"), (" 4 ", "4.0"), ("soon", None)])
def test_preload_timeout_is_read_once_at_load(value, expected):
    env = dict(os.environ, VT_PRELOAD_TIMEOUT_S=value)
    run = subprocess.run([sys.executable, "-c", "import core.ai.converse_hub as c; print(c._PRELOAD_TIMEOUT_S)"],
                         env=env, capture_output=True, text=True, timeout=120)
    if expected is None:
        assert run.returncode != 0 and "could not convert string to float: 'soon'" in run.stderr
    else:
        assert run.returncode == 0 and run.stdout.strip() == expected


# ---- pure text functions -------------------------------------------------------

@pytest.mark.parametrize("text, parsed", [
    ("['a', 'b']", ["a", "b"]),
    ("{'k': True}", {"k": True}),
    ('{"k": true}', {"k": True}),
    ("(1, 2)", (1, 2)),
    ("[1, -2.5, None, b'x', u'\\u00e9', 0x1F]", [1, -2.5, None, b"x", "\u00e9", 31]),
    ("5", None), ("'quoted'", None), ("{1, 2}", None), ("null", None), ("", None), ("[1, 2", None),
    ("[" * 5000 + "]" * 5000, None), ("{[1]: 2}", None), ("[foo()]", None),
])
def test_try_parse_struct(text, parsed):
    assert ch._try_parse_struct(text) == parsed


@pytest.mark.parametrize("content, text", [
    (None, ""), ("hello", "hello"), ("   ", "   "), ("[note] and prose", "[note] and prose"),
    ("[1, 2, 3]", "[1, 2, 3]"), ({"content": "x"}, "x"), ({"content": None}, ""),
    ("[{'type': 'reasoning'}, {'type': 'text', 'text': 'ok'}]", "ok"),
    ([{"type": "output_text", "text": "a"}, {"type": "function_call"}], "a"),
    ({"role": "assistant", "content": [{"type": "text", "text": "t"}]}, "t"),
    (["piece ", {"type": "text", "text": "block"}], "piece block"),
    (["plain", "strings"], ""), ([], ""),
    ('[{"subject": "a", "predicate": "b", "object": "c"}]', ""),
    ([{"type": "reasoning"}, {"subject": 1, "predicate": 2, "object": 3}], ""),
    ({"type": "text", "text": [{"type": "text", "text": "inner"}]}, "inner"),
    (5, "5"),
])
def test_stream_delta_text(content, text):
    assert ch._stream_delta_text(content) == text


def test_stream_delta_text_caps_its_depth():
    deep = "x"
    for _ in range(5000):
        deep = {"content": deep}
    assert ch._stream_delta_text(deep) == ""


def test_reply_cleanup_and_hold_back():
    assert ch._strip_harmony_leakage("answer\nto=functions.search {}\nmore") == ("answer\n\nmore", 1)
    assert ch._strip_harmony_leakage("  keep  ") == ("  keep  ", 0)
    assert ch._strip_harmony_leakage(None) == (None, 0)
    assert ch._strip_harmony_leakage("x to=functions.a to=functions.b")[1] == 2
    assert ch._strip_harmony_leakage("end to=functions.") == ("end to=functions.", 1)
    for carry, held in [("", ""), ("plain", ""), ("a <", "<"), ("a [", "["), ("a <SEC", "<SEC"),
                        ("a <SECRET_0a1b2c3d", "<SECRET_0a1b2c3d"), ("a <SECRET_0a1b2c3d>", ""),
                        ("a <SECRET_0A", ""), ("a [ENC:" + "a" * 17, ""), ("a < b", ""), ("a <SE\n", "<SE\n"),
                        ("a <SE\n\n", ""), ("x to=functions.f <SE", "to=functions.f <SE"), ("x to=func", "")]:
        safe, kept = ch._split_safe_stream_text(carry)
        assert (kept, safe + kept) == (held, carry), carry
    assert ch._truncate("x" * 420) == "x" * 420
    assert ch._truncate("é" * 421) == "é" * 200 + "\n... (421 chars total) ...\n" + "é" * 200
    assert ch._truncate(None) == "None"
    assert ConverseHub._slugify_identifier("Hello, World") == "hello-world"
    assert ConverseHub._slugify_identifier("!!!") == "item" and ConverseHub._slugify_identifier("a" * 60) == "a" * 48
    assert ch._slugify(None) == "document" and ch._slugify("My File.pdf") == "my-file-pdf"
    assert list(ch._blocked_stream_gen("m")) == [{"type": "error", "message": "m"}, {"type": "done"}]


# ---- construction and assembly ---------------------------------------------------

def test_assembled_assistant(config, monkeypatch, caplog):
    monkeypatch.delenv("TL_ADAPTIVE_MAX_TOOLS", raising=False)
    caplog.set_level(logging.INFO, logger="core.ai.converse_hub")
    hub = ConverseHub("dana", "acme", config=config)
    assert hub.allowed_tool_names is ch.ALLOWED_TOOL_NAMES
    assert hub.system_prompt == ch.ZELL_SYSTEM_PROMPT
    assert len(hub._context_enrichers) == 1
    assert list(hub.config) == ["configurable"] and list(hub.config["configurable"]) == ["user_id", "thread_id", "org_id"]
    assert os.environ["TL_ADAPTIVE_MAX_TOOLS"] == "20"
    assert hub.hierarchical_orchestrator is not None
    assert [a.role_id for a in hub._skill_agents] == ["general_agent"]
    master = [t.name for t in hub.orchestrator.master_tools]
    assert master and set(master) <= set(ch.ALLOWED_TOOL_NAMES)
    assert any("Skipping allowed tools not registered in this context" in r.getMessage() for r in caplog.records)
    assert any(r.getMessage().startswith("ConverseHub ready:") and "['org_id', 'thread_id', 'user_id']" in r.getMessage()
               for r in caplog.records)


def test_empty_tool_scope_refuses_to_start(config):
    with pytest.raises(RuntimeError) as err:
        ConverseHub("dana", "acme", config=config, allowed_tool_names=["zz_tool", "aa_tool"])
    assert str(err.value) == ("No tools matched the allowed list; aborting ConverseHub init to avoid exposing all "
                              "tools. Allowed list: ['aa_tool', 'zz_tool']")


@pytest.mark.parametrize("args, kwargs, named", [
    ((1, 2), {}, "'user_id' must be str, not int"),
    (("u", 2), {}, "'org_id' must be str, not int"),
    ((b"u", "o"), {}, "'user_id' must be str, not bytes"),
    ((), {"user_id": "u", "org_id": None}, "'org_id' must be str, not NoneType"),
])
def test_identities_of_the_wrong_type_name_the_parameter(config, args, kwargs, named):
    with pytest.raises(TypeError) as err:
        ConverseHub(*args, config=config, **kwargs)
    assert str(err.value) == "ConverseHub() argument " + named


def test_bootstrap_hooks(config, caplog, monkeypatch):
    monkeypatch.setattr(ConverseHub, "_BOOTSTRAP_HOOKS", [])
    monkeypatch.setattr(ConverseHub, "_REQUIRED_BOOTSTRAP_HOOKS", [])

    def broken(hub):
        raise ValueError("hook broke")

    ConverseHub.register_bootstrap_hook(broken)
    ConverseHub.register_bootstrap_hook(broken)
    assert ConverseHub._BOOTSTRAP_HOOKS == [broken]
    ConverseHub("dana", "acme", config=config)
    assert any(r.getMessage() == "Bootstrap hook broken failed: hook broke" for r in caplog.records)
    ConverseHub.register_bootstrap_hook(broken, required=True)
    with pytest.raises(ValueError, match="hook broke"):
        ConverseHub("dana", "acme", config=config)


# ---- chat: governance ---------------------------------------------------------

def test_credential_is_redacted_for_the_model_and_restored_for_the_user(config):
    orch = ScriptedOrchestrator()
    hub = make_hub(config, orch)
    answer = hub.answer_question(f"Why was I refused? Authorization: Bearer {BEARER}")
    sent = orch.calls[0]["messages"]
    assert BEARER not in repr(sent) and PLACEHOLDER.search(sent[-1]["content"])
    assert answer == f"Seen: {BEARER}"
    # An injected orchestrator registers no skill agent: no role is routed.
    assert orch.calls[0]["role"] is None and orch.calls[0]["client"] == {}
    assert len(hub.span_collector.traces) == 1


def test_marking_is_blocked_before_any_model_call(config, caplog):
    orch = ScriptedOrchestrator(deltas=lambda q: [])
    hub = make_hub(config, orch)
    assert hub.answer_question("SECRET//NOFORN: the plan") == ch._MARKING_BLOCKED_MESSAGE
    assert list(hub.answer_question_stream("SECRET//NOFORN: the plan")) == [
        {"type": "error", "message": ch._MARKING_BLOCKED_MESSAGE}, {"type": "done"}]
    assert orch.calls == [] and hub.span_collector.traces == []
    hub.orchestrator = None  # the marking check comes before the orchestrator check
    assert hub.answer_question("SECRET//NOFORN: the plan") == ch._MARKING_BLOCKED_MESSAGE
    with pytest.raises(RuntimeError, match="ConverseHub unavailable: Orchestrator not initialized"):
        hub.answer_question("plain question")


def test_lone_surrogate_and_wrong_types(config):
    assert ch._truncate("\ud800" * 421)[:200] == "\ud800" * 200
    assert ch._split_safe_stream_text("a\ud800 <SE") == ("a\ud800 ", "<SE")
    assert ch._strip_harmony_leakage("x\ud800 to=functions.a") == ("x\ud800", 1)
    assert ch._stream_delta_text("\ud800") == "\ud800" and ch._try_parse_struct("['\\ud800']") == ["\ud800"]
    assert ConverseHub._slugify_identifier("a\ud800b") == "a-b"
    hub = make_hub(config)
    hub.redactor = types.SimpleNamespace(redact=lambda t: t, inject=lambda t: t)
    assert hub.answer_question("odd \ud800 text") == "Seen: "
    with pytest.raises(TypeError, match="^question must be a string or PromptSpec, got int$"):
        hub.answer_question(5)


def test_preamble_identity_history_and_enrichers(config):
    orch = ScriptedOrchestrator()
    hub = make_hub(config, orch)
    hub.config["configurable"]["user_display_name"] = " Dana\r\nReyes "
    hub.register_context_enricher(lambda **kw: ["A", "", None, 7])
    hub.register_context_enricher(lambda **kw: 1 / 0)
    hub.answer_question("hi", chat_history=[{"role": "bot", "content": " earlier "}, {"role": "System", "content": "x"},
                                             {"content": "   "}], user_assertion="assert")
    msgs = orch.calls[0]["messages"]
    assert msgs[0] == {"role": "system", "content": (
        "RESOLVED_USER_CONTEXT (provided by the host identity path):\n- display_name: Dana Reyes\n- user_id: dana\n"
        "Use this context to answer references to the current user's identity; do not require a semantic-memory hit.")}
    assert [m["content"] for m in msgs[1:3]] == ["A", "7"]
    assert msgs[-3:] == [{"role": "assistant", "content": "earlier"}, {"role": "user", "content": "x"},
                         {"role": "user", "content": "hi"}]
    assert orch.calls[0]["config"]["configurable"]["entra_user_assertion"] == "assert"
    assert "entra_user_assertion" not in hub.config["configurable"]


# ---- streaming ------------------------------------------------------------------

def deltas_with_split_placeholder(question):
    ph = PLACEHOLDER.search(question).group(0)
    return [(StreamEventType.TEXT_DELTA, {"content": "token " + ph[:4]}),
            (StreamEventType.TEXT_DELTA, {"content": ph[4:] + " ok"}),
            (StreamEventType.TOOL_CALL, {"name": "kg", "args": {"q": 1}}),
            (StreamEventType.TEXT_DELTA, {"content": "[{'subject': 1}]"}),
            (StreamEventType.TOOL_RESULT, {"name": "kg", "content": 3}),
            (StreamEventType.ERROR, {}),
            (StreamEventType.TEXT_DELTA, {"content": " end to=functions.x {}"}),
            (StreamEventType.DONE, {}),
            (StreamEventType.TEXT_DELTA, {"content": "never read"})]


def test_stream_restores_per_piece_and_reports_success_after_the_closing_pull(config):
    orch = ScriptedOrchestrator(deltas=deltas_with_split_placeholder)
    hub = make_hub(config, orch)
    seen = []
    hub.register_host_lifecycle_observer(lambda e: seen.append((list(e), e["state"])))
    stream = hub.answer_question_stream(f"Bearer {BEARER}")
    events = []
    for e in stream:
        events.append(e)
        if e["type"] == "done":
            assert hub.span_collector.traces == []  # closing work waits for the next pull
    assert [list(e) for e in events] == [["type", "text"], ["type", "text"], ["type", "name", "args"],
                                         ["type", "name", "content"], ["type", "message"], ["type", "text"], ["type"]]
    assert events[0]["text"] == "token " and events[1]["text"] == f"{BEARER} ok"
    assert events[3] == {"type": "tool_result", "name": "kg", "content": "3"}
    assert events[5] == {"type": "content", "text": " end "}  # the leaked token is held and stripped
    trace = hub.span_collector.traces[0]
    assert trace.root.attributes["ttft_ms"] >= 0
    assert [s for _, s in seen] == ["attempted", "succeeded"]
    assert seen[0][0] == ["contract_version", "event_id", "run_id", "parent_run_id", "thread_id", "path", "state",
                          "summary", "observed_at", "outcome_verified", "reason_code"]


def test_stream_closed_after_its_first_piece(config):
    orch = ScriptedOrchestrator(deltas=lambda q: [(StreamEventType.TEXT_DELTA, {"content": "one "}),
                                                  (StreamEventType.TEXT_DELTA, {"content": "two"})])
    hub = make_hub(config, orch)
    states = []
    hub.register_host_lifecycle_observer(lambda e: states.append(e["state"]))
    stream = hub.answer_question_stream("hello", client_context={"page": "x"})
    assert next(stream) == {"type": "content", "text": "one "}
    stream.close()
    assert orch.stream_closed and states == ["attempted", "cancelled"]
    assert current_agent_role() is None and current_client_context() == {}
    assert hub.span_collector.traces == []
    with pytest.raises(StopIteration):
        next(stream)


def test_dropped_stream_is_cancelled(config):
    orch = ScriptedOrchestrator(deltas=lambda q: [(StreamEventType.TEXT_DELTA, {"content": "one"})] * 3)
    hub = make_hub(config, orch)
    states = []
    hub.register_host_lifecycle_observer(lambda e: states.append(e["state"]))
    stream = hub.answer_question_stream("hello")
    next(stream)
    del stream
    assert orch.stream_closed and states == ["attempted", "cancelled"]


# ---- tasks, tool policy and approvals ---------------------------------------------

class FakeHierarchical:
    """Reads the approval context the shared security context holds at the
    start and at the end of a run."""

    def __init__(self):
        self.security = SecurityContext(security_level=1, approval_required_actions={"write"}, enforce_approval=True)

    def chat(self, messages, config=None, additional=True, options=None):
        first = sorted(self.security.approval_context.approved_tool_names)
        time.sleep(0.02)
        last = sorted(self.security.approval_context.approved_tool_names)
        return messages[0]["content"], {"first": first, "last": last, "nodes": [{"role": "builder"}]}


def test_concurrent_hierarchical_tasks_never_share_approvals(config):
    hub = make_hub(config)
    hub.hierarchical_orchestrator = FakeHierarchical()
    results = {}

    def one(i):
        ctx = hub._build_approval_context({"approved_tool_names": [f"tool{i}"]})
        reply, payload = hub._run_hierarchical_task(f"task {i}", additional=True, approval_context=ctx)
        results[i] = (payload["first"], payload["last"], payload["security"]["approval_context"])

    threads = [threading.Thread(target=one, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, (first, last, serialised) in results.items():
        assert first == last == [f"tool{i}"]
        assert serialised == {"approved_tool_names": [f"tool{i}"], "approved_action_classes": [], "approver": "",
                              "reason": ""}
    assert len(results) == 16


def write_tool_hub(config, monkeypatch, action_class):
    @tool
    def deploy_notes(text: str) -> str:
        """Write deployment notes."""
        return "written"

    def hook(hub):
        hub.tool_registry.register_tool(deploy_notes, action_class=action_class)
        hub.register_skill_agent(SkillAgent(role_id="writer", summary="Writes notes.", system_prompt="",
                                            tool_names=("deploy_notes",), request_types=("release",)))

    monkeypatch.setattr(ConverseHub, "_BOOTSTRAP_HOOKS", [hook])
    monkeypatch.setattr(ConverseHub, "_REQUIRED_BOOTSTRAP_HOOKS", [hook])
    return ConverseHub("dana", "acme", config=config, span_collector=Collector())


def test_side_effecting_tools_need_approval_in_chat_and_tasks(config, monkeypatch):
    hub = write_tool_hub(config, monkeypatch, "Write")  # a configured class in another case still governs
    guarded = [t for t in hub.orchestrator.master_tools if t.name == "deploy_notes"]
    assert guarded and type(guarded[0]).__name__ == "_ApprovalGuardedTool"
    with pytest.raises(PermissionError):
        guarded[0].invoke({"text": "x"})
    allowed, denied, ctx = hub._resolve_allowed_tool_names(
        requested_tool_names=["deploy_notes", "system_introspection"], approval=None, enforce_tool_approval=None)
    assert allowed == ["system_introspection"]
    assert denied == [{"tool_name": "deploy_notes", "action_class": "Write", "risk_level": "unknown"}]
    allowed, denied, _ = hub._resolve_allowed_tool_names(
        requested_tool_names=["deploy_notes"], approval={"approved_tool_names": [" deploy_notes "]},
        enforce_tool_approval=None)
    assert allowed == ["deploy_notes"] and denied == []
    with pytest.raises(PermissionError, match=r"^Approval required before exposing side-effecting tools: "
                                              r"deploy_notes\[Write\]$"):
        hub.run_task("note the release", allow_tools=True, allowed_tool_names=["deploy_notes"],
                     fail_on_unapproved_tools=True)
    with pytest.raises(PermissionError, match="^Approval required before performing write action 'write'.$"):
        hub._require_action_approval(action_class="write", approval=None, enforce_tool_approval=None)
    assert hub._approval_covers_actions(action_classes=["write"], approval={"approved_action_classes": ["write"]})


def test_run_task_lets_an_interrupt_from_file_ids_through(config):
    class Ids(list):
        def __len__(self):
            raise KeyboardInterrupt

    class Flat(ScriptedOrchestrator):
        def run_task(self, prompt, **kw):
            return "ok"

    hub = make_hub(config, Flat())
    with pytest.raises(KeyboardInterrupt):
        hub.run_task("plan", file_ids=Ids(["f1"]))


def test_run_task_flat_path_logs_no_raw_task(config, caplog):
    class Flat(ScriptedOrchestrator):
        def run_task(self, prompt, **kw):
            self.calls.append({"prompt": prompt, **kw})
            return ("Done: " + " ".join(PLACEHOLDER.findall(prompt)), {"extra": 1}) if kw["additional"] else "ok"

    orch = Flat()
    hub = make_hub(config, orch)
    caplog.set_level(logging.DEBUG)
    reply, extra = hub.run_task(f"Rotate Bearer {BEARER}", additional=True, discovery_context_override="D",
                                validated_reuse_context="R")
    assert reply == f"Done: {BEARER}" and extra == {"extra": 1}
    assert orch.calls[0]["prompt"].endswith("\n\nD\n\nR") and BEARER not in orch.calls[0]["prompt"]
    assert all(BEARER not in r.getMessage() for r in caplog.records)
    assert hub.run_task("SECRET//NOFORN plan", additional=True) == (ch._MARKING_BLOCKED_MESSAGE, None)

    def failing(prompt, **kw):
        raise RuntimeError("backend down")

    orch.run_task = failing
    with pytest.raises(RuntimeError, match="backend down"):
        hub.run_task(f"again Bearer {BEARER}")
    assert all(BEARER not in r.getMessage() for r in caplog.records)
    assert any(r.getMessage().startswith("Exception while running task: ") for r in caplog.records)


def test_approval_request_ids_are_unique_within_a_millisecond(config, monkeypatch):
    recorded = []

    class Graph:
        def record_approval_request(self, request_id, **kw):
            recorded.append((request_id, kw))
            return {"approval_request_ref": "ref:" + request_id, "artifact_ref": "a"}

    fake = types.ModuleType("core.kgraph.fact_graph_service")
    fake.get_fact_graph_service = lambda config: Graph()
    monkeypatch.setitem(sys.modules, "core.kgraph.fact_graph_service", fake)
    hub = make_hub(config)
    out = [hub._create_approval_request(operation_type="deploy", action_classes=[" deploy ", "", "write"],
                                        payload={"a": 1}) for _ in range(50)]
    ids = [o["approval_request_id"] for o in out]
    assert len(set(ids)) == 50 and all(re.fullmatch(r"approval:deploy:\d+", i) for i in ids)
    assert list(out[0]) == ["status", "approval_request_id", "approval_request_ref", "required_action_classes",
                            "message"]
    assert out[0]["required_action_classes"] == ["deploy", "write"]
    assert out[0]["message"] == "Approval is required before performing deploy."
    kw = recorded[0][1]
    assert kw["name"] == "deploy approval" and kw["description"] == "Approval request for deploy"
    assert kw["metadata"] == {"provenance_kind": "approval_request", "project_id": "", "repo_id": "",
                              "bounded_context": "", "environment": ""}


# ---- preloads ------------------------------------------------------------------

PRELOAD_SCRIPT = r"""
import logging, sys, threading, time, types
logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, format="%(levelname)s %(message)s")
import core.ai.converse_hub as ch
hub = ch.ConverseHub.__new__(ch.ConverseHub)
hub.logger = logging.getLogger("core.ai.converse_hub")
together = threading.Barrier(3, timeout=30)
def slow(label, seconds, meet=False):
    def src(*args):
        if meet:
            together.wait()  # all three at once, or none of them passes
        time.sleep(seconds)
        return label
    return src
hub._preload_user_memory = slow("USER_MEMORY_HITS:\n- a", 0.3, True)
hub._preload_kgraph_facts = slow("FACT BLOCK:\n- f", 0.5, True)
hub._preload_vector_rag = slow("KB", 0.3, True)
start = time.monotonic()
blocks = hub._run_background_preloads("q", "", "", "t")
print("PARALLEL", round(time.monotonic() - start, 2), blocks == ["USER_MEMORY_HITS:\n- a", "FACT BLOCK:\n- f", "KB"])
hub._preload_user_memory = slow("USER_MEMORY_HITS:\n- a", 0.3)
hub._preload_vector_rag = slow("KB", 0.3)
hub._preload_kgraph_facts = slow("late", 30)
hub._run_background_preloads("q", "", "", "t")
print("OPEN", ch._kg_preload_degraded())
hub._run_background_preloads("q", "", "", "t")
time.sleep(3.2)
print("CLOSED", ch._kg_preload_degraded())
"""

HUNG_SCRIPT = PRELOAD_SCRIPT.split("start = time.monotonic()")[0] + r"""
import os
hub._preload_user_memory = slow("hung", 600)
hub._preload_vector_rag = slow("hung", 600)
hub._preload_kgraph_facts = slow("hung", 600)
for _ in range(20):
    ch._reset_kg_preload_degraded()
    hub._run_background_preloads("q", "", "", "t")
names = []
for t in os.listdir("/proc/self/task"):
    try:
        names.append(open(f"/proc/self/task/{t}/comm").read().strip())
    except (FileNotFoundError, ProcessLookupError):
        pass  # a thread that ended after the listing
print("WORKERS", sum(n.startswith("vt-preload") for n in names))
"""


def test_slow_preloads_wait_for_the_slowest_and_the_graph_window_opens_and_closes(tmp_path):
    env = dict(os.environ, VT_PRELOAD_TIMEOUT_S="2.5", VT_KG_DEGRADED_TTL_S="3")
    run = subprocess.run([sys.executable, "-c", PRELOAD_SCRIPT], env=env, capture_output=True, text=True, timeout=120)
    out = run.stdout
    assert run.returncode == 0, run.stderr
    parallel = next(line for line in out.splitlines() if line.startswith("PARALLEL")).split()
    assert float(parallel[1]) >= 0.5 and parallel[2] == "True"  # side by side, and the slowest was waited for
    assert "WARNING KGraph preload degraded (preload exceeded 2s); keeping KG off the answer path for 3s" in out
    assert "OPEN True" in out and "CLOSED False" in out
    assert "INFO KGraph preload skipped (cached degraded); answering from RAG + native knowledge" in out


def test_hung_sources_do_not_grow_the_thread_count_and_exit_does_not_wait():
    env = dict(os.environ, VT_PRELOAD_TIMEOUT_S="0.02")
    start = time.monotonic()
    run = subprocess.run([sys.executable, "-c", HUNG_SCRIPT], env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    workers = int(next(line for line in run.stdout.splitlines() if line.startswith("WORKERS")).split()[1])
    assert 0 < workers <= 12  # 60 hung sources over 20 turns share one bounded pool
    assert time.monotonic() - start < 100  # the 600 s sources are not awaited at exit


# ---- the README's main command ------------------------------------------------------

def test_main_job_runs_on_a_clean_state(tmp_path):
    env = dict(os.environ)
    env.pop("VT_PROMPT_PRIVACY_MASTER_KEY", None)
    run = subprocess.run([sys.executable, str(ROOT / "examples" / "main_job.py"), "--state-dir", str(tmp_path)],
                         env=env, capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    out = run.stdout
    # What the job's recording model received: the URL's password alone and
    # the bearer token as placeholders.
    received = out.split("its user turn:\n", 1)[1].splitlines()[0]
    assert re.search(r"https://svc:\[ENC:[0-9a-f]{16}\]@portal\.example/v1 ", received)
    assert re.search(r"Authorization: Bearer \[ENC:[0-9a-f]{16}\]$", received)
    assert "redacted a span of 7 characters -> [ENC:" in out
    assert "hunter2" not in out  # the job's own printout never shows the credential
    assert "egress proxy of the bid portal rejects requests" in out
    assert ch._MARKING_BLOCKED_MESSAGE in out
    assert "audit rows written (3)" in out and "rows, verifies" in out
    # The answer is the context's sentences, never its markup.
    answer = out.split("answer (governed, secrets restored for the user):\n", 1)[1].splitlines()[0]
    assert "egress proxy" in answer and not re.search(r"score=|snippet:|\| rejects \|", answer)
    assert "the chain is unkeyed (VT_AUDIT_CHAIN_KEY is not set)" in out
    keyed = subprocess.run([sys.executable, str(ROOT / "examples" / "main_job.py"), "--state-dir", str(tmp_path / "k")],
                           env=dict(env, VT_AUDIT_CHAIN_KEY="k" * 32), capture_output=True, text=True, timeout=300,
                           cwd=tmp_path)
    assert keyed.returncode == 0 and "unkeyed" not in keyed.stdout
    # Every finished turn is recorded finished: its root span closed with a status.
    traces = [json.loads(line) for line in (tmp_path / "traces" / "traces.jsonl").read_text().splitlines()]
    assert traces and all(t["root"]["status"] == "ok" and t["root"]["end_ns"] for t in traces)


def test_typed_reply_task(config, monkeypatch):
    from core.privacy.boundary import MarkingBlockedError
    from taskloom.llm.llm_factory import LLMFactory

    class Answer:
        @classmethod
        def model_validate(cls, data):
            out = cls()
            out.data = data
            return out

        @classmethod
        def model_validate_json(cls, text):
            return cls.model_validate({"json": text})

    seen = {}

    class Bound:
        def invoke(self, messages):
            seen["messages"] = messages
            return {"reply": messages[-1]["content"]}

    monkeypatch.setattr(LLMFactory, "with_typed_reply_for_role", staticmethod(lambda model, **kw: Bound()))
    hub = make_hub(config)
    value, raw = hub.run_task_with_typed_reply(f"Bearer {BEARER}", Answer, additional=True, enrich_context=False)
    assert isinstance(value, Answer) and raw == value.data
    assert BEARER not in value.data["reply"] and PLACEHOLDER.search(value.data["reply"])  # typed replies keep them
    assert seen["messages"][-2]["content"].startswith("Respond with a single instance of the Answer schema.")
    with pytest.raises(MarkingBlockedError):
        hub.run_task_with_typed_reply("SECRET//NOFORN plan", Answer)
    monkeypatch.setattr(LLMFactory, "with_typed_reply_for_role", staticmethod(lambda model, **kw: None))
    with pytest.raises(RuntimeError, match="^Structured output is disabled for role 'reasoning' \u2014 check "
                                           "taskloom.llm with_typed_reply config$"):
        hub.run_task_with_typed_reply("plain", Answer)
    assert ConverseHub._coerce_typed_reply('{"a": 1}', Answer).data == {"json": '{"a": 1}'}
    assert ConverseHub._coerce_typed_reply(5, Answer) == 5


def test_preload_blocks_are_kept_in_thread_memory_one_commit_or_one_by_one(config, monkeypatch):
    import taskloom.agents.memory.memory_manager as mm
    hub = make_hub(config)
    hub._preload_user_memory = lambda q, u, o: "USER_MEMORY_HITS:\n- prefers short answers"
    hub._preload_kgraph_facts = lambda q, u, o: "FACT BLOCK:\n- Acme | holds | contract 12"
    hub._preload_vector_rag = lambda q, o: "KNOWLEDGE BASE CONTEXT:\n- risks"
    blocks = hub._run_background_preloads("q", "dana", "acme", "t-keep")
    kept = mm.ThreadMemory("dana", "t-keep", "acme").recent()
    assert [i["text"] for i in kept] == blocks and len(blocks) == 3
    assert all(i["metadata"] == {"source": "bg_preload"} for i in kept)

    # Where storing them together fails, each is stored on its own as before.
    calls = []

    class Flaky(mm.ThreadMemory):
        def add_many(self, texts, metadata=None):
            calls.append("many")
            raise OSError("disk full")

        def add(self, text, metadata=None):
            calls.append("one")
            return super().add(text, metadata=metadata)

    monkeypatch.setattr(mm, "ThreadMemory", Flaky)
    hub._run_background_preloads("q", "dana", "acme", "t-flaky")
    assert calls == ["many", "one", "one", "one"]
    assert len(Flaky("dana", "t-flaky", "acme").recent()) == 3


def test_each_preload_source_starts_with_an_empty_context_and_thread_locals(config):
    # Pool workers are reused between sources and turns: what one source sets
    # in its context or in a threading.local is never seen by the next.
    import contextvars

    var = contextvars.ContextVar("preload_probe")
    local = threading.local()
    seen = []

    def source(label):
        def run(*args):
            seen.append((label, var.get(None), getattr(local, "value", None), threading.current_thread().name))
            var.set(label)
            local.value = label
            if label == "kg":
                raise ValueError("a failing source leaves nothing behind either")
            return f"{label.upper()} BLOCK"
        return run

    hub = make_hub(config)
    hub._preload_user_memory = source("user")
    hub._preload_kgraph_facts = source("kg")
    hub._preload_vector_rag = source("rag")
    var.set("host")
    for _ in range(30):
        assert hub._run_background_preloads("q", "dana", "acme", "t-ctx") == ["USER BLOCK", "RAG BLOCK"]
    assert len(seen) == 90
    assert {(v, lv) for _, v, lv, _ in seen} == {(None, None)}
    assert var.get() == "host"


def test_a_tenants_preload_source_never_sees_the_thread_identity_of_another_tenants(config):
    # Hosts key per-thread caches by threading.get_ident() and hang state on
    # threading.current_thread(): no thread, id or Thread object that ran one
    # call's sources ever runs another call's, and a call's Thread objects
    # leave threading's registry when the call is done.
    by_ident = {}   # a provider's client cache, keyed by the thread's id
    seen = []

    def source(label):
        def run(question, user_id, org_id):
            me = threading.current_thread()
            cached = by_ident.setdefault(threading.get_ident(), org_id)
            seen.append(dict(turn=turn, org=org_id, cached=cached, tenant=getattr(me, "tenant", None),
                             name=me.name, ident=threading.get_ident(), alive=me.is_alive(), thread=me))
            me.tenant = org_id
            me.name = f"renamed by {org_id}"
            return f"{label} for {cached}"
        return run

    hub = make_hub(config)
    hub._preload_user_memory = source("user")
    hub._preload_kgraph_facts = source("kg")
    hub._preload_vector_rag = lambda question, org_id: source("rag")(question, None, org_id)
    ch._reset_kg_preload_degraded()
    for turn in range(40):
        org = "tenant-a" if turn % 2 == 0 else "tenant-b"
        assert hub._run_background_preloads("q", "dana", org, "t-id") == [
            f"user for {org}", f"kg for {org}", f"rag for {org}"]
        # Gone once the call is done: current_thread() elsewhere never finds them.
        active = list(threading._active.values())
        assert not [t for t in seen if t["turn"] == turn and any(t["thread"] is a for a in active)]
    assert len(seen) == 120
    for s in seen:
        assert s["cached"] == s["org"] and s["tenant"] in (None, s["org"]), s
        assert s["name"].startswith("vt-preload") or s["name"] == f"renamed by {s['org']}", s
        assert s["alive"] and s["thread"].ident == s["ident"]
    idents = [{s["ident"] for s in seen if s["turn"] == turn} for turn in range(40)]
    assert sum(len(i) for i in idents) == len(set().union(*idents))  # no id serves two calls
    things = [{id(s["thread"]) for s in seen if s["turn"] == turn} for turn in range(40)]
    assert sum(len(t) for t in things) == len(set().union(*things))


def test_preload_sources_that_sleep_still_run_side_by_side(config):
    hub = make_hub(config)
    gate = threading.Barrier(3, timeout=5)

    def source(label):
        def run(*args):
            gate.wait()  # all three at once, or none of them passes
            return label
        return run

    hub._preload_user_memory = source("a")
    hub._preload_kgraph_facts = source("b")
    hub._preload_vector_rag = source("c")
    for _ in range(5):
        assert hub._run_background_preloads("q", "dana", "acme", "t-par") == ["a", "b", "c"]


def test_the_chat_turn_routes_through_the_hosts_resolve_skill_agent(config):
    writer = SkillAgent(role_id="writer", summary="Writes.", system_prompt="", tool_names=(), request_types=())
    calls = []

    class Routed(ConverseHub):
        def resolve_skill_agent(self, request_type):
            calls.append(str(request_type))
            return writer

    orch = ScriptedOrchestrator()
    hub = Routed("dana", "acme", orchestrator=orch, config=config, span_collector=Collector())
    hub.answer_question("please review the proposal")
    assert calls == ["review", "review"] and orch.calls[-1]["role"] == "writer"

    # Replaced on the instance, and raising: the turn goes on without a role.
    plain = make_hub(config, orchestrator=orch)

    def refuse(request_type):
        calls.append("refused")
        raise LookupError("no route")

    plain.resolve_skill_agent = refuse
    plain.answer_question("please review the proposal")
    assert calls[2:] == ["refused", "refused"] and orch.calls[-1]["role"] is None

    # The hub's own: no agent registered routes to none; a registered one is used.
    del plain.resolve_skill_agent
    with pytest.raises(RuntimeError, match="^No skill agents registered; cannot route request type 'review'.$"):
        plain.resolve_skill_agent("review")
    plain.answer_question("please review the proposal")
    assert orch.calls[-1]["role"] is None
    plain.register_skill_agent(SkillAgent(role_id="general_agent", summary="All.", system_prompt="",
                                          tool_names=(), request_types=()))
    plain.register_skill_agent(SkillAgent(role_id="critic", summary="Reviews.", system_prompt="",
                                          tool_names=(), request_types=("review",)))
    plain.answer_question("please review the proposal")
    assert orch.calls[-1]["role"] == "critic"
    plain.answer_question("hello there")
    assert orch.calls[-1]["role"] == "general_agent"


def test_the_turn_logs_its_question_and_prompt_where_those_loggers_listen(config, caplog):
    hub = make_hub(config)
    question = f"please review Bearer {BEARER}"
    with caplog.at_level(logging.INFO):
        hub.answer_question(question)
    texts = [r.getMessage() for r in caplog.records]
    asked = [t for t in texts if t.startswith("Processing question: ")]
    assert len(asked) == 1 and asked[0].endswith(" from user_id=dana thread_id=" + hub.thread_id + " org_id=acme...")
    assert BEARER not in asked[0] and PLACEHOLDER.search(asked[0])
    prompts = [r for r in caplog.records if r.name == "tallix.prompts"]
    assert len(prompts) == 1 and prompts[0].getMessage().startswith("PROMPT >>> [answer_question] elapsed=")
    assert "\nRESPONSE <<<\nSeen: " in prompts[0].getMessage() and BEARER not in prompts[0].getMessage()

    # Not listening: nothing is logged, but a logger's own replacement still hears the call.
    caplog.clear()
    heard = []
    with caplog.at_level(logging.WARNING):
        ch.prompt_logger.info = lambda *args: heard.append(args)
        try:
            hub.answer_question(question)
        finally:
            del ch.prompt_logger.info
    assert not [r for r in caplog.records if r.levelno < logging.WARNING]
    assert len(heard) == 1 and heard[0][0].startswith("PROMPT >>> [answer_question]")


FORK_SCRIPT = r"""
import logging, os, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork with the pool's threads alive is the point
import core.ai.converse_hub as ch
hub = ch.ConverseHub.__new__(ch.ConverseHub)
hub.logger = logging.getLogger("core.ai.converse_hub")
hub._preload_user_memory = lambda *a: "U"
hub._preload_kgraph_facts = lambda *a: "K"
hub._preload_vector_rag = lambda *a: "R"
print("PARENT", hub._run_background_preloads("q", "", "", "t"), flush=True)
pid = os.fork()
if pid == 0:
    start = time.monotonic()
    out = hub._run_background_preloads("q", "", "", "t")
    # Well under the 30 s preload timeout: the sources ran, none was waited out.
    print("CHILD", out, time.monotonic() - start < 6, ch._kg_preload_degraded(), flush=True)
    os._exit(0)
os.waitpid(pid, 0)
print("AGAIN", hub._run_background_preloads("q", "", "", "t"), flush=True)
"""


def test_a_forked_child_runs_its_preloads_on_workers_of_its_own():
    env = dict(os.environ, VT_PRELOAD_TIMEOUT_S="30")
    run = subprocess.run([sys.executable, "-c", FORK_SCRIPT], env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert "PARENT ['U', 'K', 'R']" in lines and "AGAIN ['U', 'K', 'R']" in lines
    assert "CHILD ['U', 'K', 'R'] True False" in lines, run.stdout


def test_hooks_a_preload_source_sets_on_its_thread_are_gone_for_the_next_source(config):
    # Workers keep their thread state between sources: a trace or profile
    # function, async generator hooks or coroutine origin tracking that one
    # source set must not run in, nor be seen by, the sources after it.
    seen = []

    def setter(*args):
        sys.settrace(lambda *a: None)
        sys.setprofile(lambda *a: None)
        sys.set_asyncgen_hooks(firstiter=lambda g: None, finalizer=lambda g: None)
        sys.set_coroutine_origin_tracking_depth(5)
        return "SET"

    def probe(*args):
        hooks = sys.get_asyncgen_hooks()
        seen.append((sys.gettrace(), sys.getprofile(), hooks.firstiter, hooks.finalizer,
                     sys.get_coroutine_origin_tracking_depth()))
        return "PROBE"

    hub = make_hub(config)
    hub._preload_user_memory = setter
    hub._preload_kgraph_facts = probe
    hub._preload_vector_rag = probe
    for _ in range(20):
        assert hub._run_background_preloads("q", "dana", "acme", "t-hooks") == ["SET", "PROBE", "PROBE"]
    assert len(seen) == 40
    assert set(seen) == {(None, None, None, None, 0)}


def test_a_logger_info_replaced_on_the_class_hears_the_turn_even_where_no_logger_listens(config, monkeypatch):
    # Only logging's own Logger.info may be skipped for a logger that does not
    # listen: a host's replacement on the class is still called, also one that
    # carries logging's names through functools.wraps.
    import functools

    own = logging.Logger.info
    heard = []

    @functools.wraps(own)
    def spy(self, msg, *args, **kwargs):
        heard.append(str(msg))
        return own(self, msg, *args, **kwargs)

    hub = make_hub(config)
    loggers = [logging.root, logging.getLogger("core.ai.converse_hub"), ch.prompt_logger]
    levels = [lg.level for lg in loggers]
    monkeypatch.setattr(logging.Logger, "info", spy)
    try:
        for lg in loggers:
            lg.setLevel(logging.WARNING)  # and the loggers' level caches are cleared
        hub.answer_question("please plan the release")
    finally:
        for lg, level in zip(loggers, levels):
            lg.setLevel(level)
    assert [m for m in heard if m.startswith("Processing question: please plan the release from user_id=dana")]
    assert [m for m in heard if m.startswith("PROMPT >>> [answer_question]")]


def test_an_exception_aimed_at_a_preload_worker_between_sources_reaches_no_later_source(config):
    # A host's watchdog that raises into a source's thread too late (the
    # source has ended) must not fail the next source that worker runs.
    import ctypes

    workers = set()

    def source(label):
        def run(*args):
            workers.add(threading.get_ident())
            total = 0
            for i in range(1000):
                total += i
            return label
        return run

    hub = make_hub(config)
    hub._preload_user_memory = source("U")
    hub._preload_kgraph_facts = source("K")
    hub._preload_vector_rag = source("R")
    assert hub._run_background_preloads("q", "dana", "acme", "t-late") == ["U", "K", "R"]
    for ident in workers:
        ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(ident), ctypes.py_object(ValueError))
    for _ in range(3):
        assert hub._run_background_preloads("q", "dana", "acme", "t-late") == ["U", "K", "R"]


def test_a_trace_set_on_every_thread_while_preload_workers_idle_misses_their_next_sources(config):
    # A source runs as on a thread state of its own: threads that existed when
    # the host traced all of them do not include it.
    seen = []

    def source(*args):
        seen.append((sys.gettrace() is None, sys.getprofile() is None))
        return "S"

    hub = make_hub(config)
    hub._preload_user_memory = hub._preload_kgraph_facts = hub._preload_vector_rag = source
    assert hub._run_background_preloads("q", "dana", "acme", "t-all") == ["S", "S", "S"]
    kept = (sys.gettrace(), sys.getprofile(), threading.gettrace(), threading.getprofile())
    threading.settrace_all_threads(lambda *a: None)
    threading.setprofile_all_threads(lambda *a: None)
    try:
        assert hub._run_background_preloads("q", "dana", "acme", "t-all") == ["S", "S", "S"]
    finally:
        threading.settrace_all_threads(None)
        threading.setprofile_all_threads(None)
        sys.settrace(kept[0])
        sys.setprofile(kept[1])
        threading.settrace(kept[2])
        threading.setprofile(kept[3])
    assert seen == [(True, True)] * 6


def test_an_interrupt_while_the_turn_looks_up_its_logger_method_passes(config):
    # The first lookup of the hub logger's info is where a Ctrl-C lands here:
    # it leaves the turn as it would from logger.info(...), never dropped.
    class Flaky(logging.Logger):
        lookups = 0

        @property
        def info(self):
            Flaky.lookups += 1
            if Flaky.lookups == 1:
                raise KeyboardInterrupt
            return super().info

    hub = make_hub(config)
    hub.logger = Flaky("flaky-hub")
    with pytest.raises(KeyboardInterrupt):
        hub.answer_question("please plan the release")
    assert Flaky.lookups == 1
