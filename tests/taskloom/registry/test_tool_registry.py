import datetime
import gc
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from taskloom.agents.agent_scope import client_context_scope
from taskloom.registry.tool_registry import ToolPolicy, ToolRegistry, system_introspection_tool
from taskloom.schema import BaseTool, RunnableConfig, StructuredTool, tool


@tool
def read_notes(topic: str) -> str:
    """Read the notes on a topic."""
    return "notes on " + topic


@tool
def write_note(text: str, config: RunnableConfig) -> str:
    """Write a note for the current org."""
    return f"{config['configurable'].get('org_id')} wrote {text}"


class Shout(BaseTool):
    """A Python subclass of the C++ tool interface."""

    def __init__(self):
        super().__init__(name="shout", description="Upper-case text.",
                         args_schema={"type": "object", "properties": {"text": {"type": "string"}}})

    def invoke(self, input, config=None):
        org = ((config or {}).get("configurable") or {}).get("org_id")
        return {"text": input["text"].upper(), "org": org}


class HostTool:
    """A host's own tool object, not one of ours."""

    name = "host_lookup"
    description = "Host lookup."
    args = {"key": {"type": "string"}}

    def __init__(self):
        self.calls = []

    def invoke(self, input, config=None):
        self.calls.append((input, config))
        return "host:" + input["key"]


@pytest.fixture
def registry():
    return ToolRegistry(config={"section": "taskloom"})


def test_registry_order_lookup_and_objects(registry):
    host = HostTool()
    shout = Shout()
    for t in (read_notes, shout, host, write_note):
        registry.register_tool(t)
    assert registry.list_tools() == ["read_notes", "shout", "host_lookup", "write_note"]
    tools = registry.as_langchain_tools()
    assert [t.name for t in tools] == registry.list_tools()
    # The very objects that were registered come back, ours and the host's.
    assert tools[0] is read_notes and tools[1] is shout and tools[2] is host and tools[3] is write_note
    assert registry.get_tool("host_lookup") is host
    assert registry.get_tool("nope") is None
    assert len(registry) == 4
    assert registry.config == {"section": "taskloom"}


def test_same_name_replaces_in_place(registry):
    registry.register_tool(read_notes)
    registry.register_tool(write_note)

    @tool("read_notes")
    def newer(topic: str) -> str:
        """Newer notes."""
        return "newer " + topic

    registry.register_tool(newer, action_class="read")
    assert registry.list_tools() == ["read_notes", "write_note"]
    assert registry.get_tool("read_notes") is newer
    assert registry.get_tool_policy("read_notes") == ToolPolicy("read")


def test_refuses_nameless_tools(registry):
    class Nameless:
        name = ""

        def invoke(self, input, config=None):
            return None

    with pytest.raises(ValueError, match="non-empty name"):
        registry.register_tool(Nameless())
    with pytest.raises(TypeError, match="no name"):
        registry.register_tool(object())

    class NoneName:
        name = None

    with pytest.raises(TypeError, match="must be a str"):
        registry.register_tool(NoneName())
    assert registry.list_tools() == []


def test_tool_policies(registry):
    registry.register_tool(read_notes)
    registry.register_tool(write_note, action_class="write", risk_level="medium")
    flagged = StructuredTool.from_function(lambda env: env, name="deploy", description="Deploy.")
    flagged.metadata = {"action_class": "deploy", "risk_level": "high"}
    registry.register_tool(flagged)
    assert registry.get_tool_policy("read_notes") is None
    assert registry.get_tool_policy("write_note") == ToolPolicy(action_class="write", risk_level="medium")
    policy = registry.get_tool_policy("deploy")
    assert (policy.action_class, policy.risk_level) == ("deploy", "high")
    assert registry.get_tool_policy("unknown") is None
    assert ToolPolicy().as_dict() == {"action_class": "read", "risk_level": None}
    with pytest.raises(AttributeError):
        policy.action_class = "read"


def test_built_in_tools(registry):
    names = registry.load_tools_from_directory()
    assert names == ["client_context_tool", "current_date_time_tool"]
    assert registry.load_tools_from_directory() == names  # loading again adds nothing
    assert registry.list_tools() == names
    for name in names:
        assert registry.get_tool_policy(name) == ToolPolicy("read", "low")
        assert registry.get_tool(name).args_schema["properties"] == {}

    before = datetime.datetime.now(datetime.timezone.utc)
    stamp = datetime.datetime.fromisoformat(registry.get_tool("current_date_time_tool").invoke({}))
    assert stamp.tzinfo is not None and abs((stamp - before).total_seconds()) < 60

    client_tool = registry.get_tool("client_context_tool")
    assert client_tool.invoke({}) == {}
    with client_context_scope({"app": "crm", "page": "deals"}):
        assert client_tool.invoke({}) == {"app": "crm", "page": "deals"}
        assert registry.invoke("client_context_tool", {}) == {"app": "crm", "page": "deals"}
    assert registry.invoke("client_context_tool", {}) == {}


def test_system_introspection_lists_its_own_registry():
    assert system_introspection_tool.name == "system_introspection"
    first, second = ToolRegistry(), ToolRegistry()
    first.register_tool(system_introspection_tool)
    first.register_tool(read_notes)
    second.register_tool(write_note)
    second.register_tool(system_introspection_tool)

    def listed(reg):
        return [t["name"] for t in reg.get_tool("system_introspection").invoke({"action": "list_tools"})["tools"]]

    assert listed(first) == ["system_introspection", "read_notes"]
    assert listed(second) == ["write_note", "system_introspection"]
    intro = first.get_tool("system_introspection")
    assert intro.invoke({"action": "app_info"}) == {"framework": "Taskloom", "version": "1.0"}
    context = intro.invoke({"action": "system_context"})
    assert {"utc_time", "platform", "machine", "cpu_count"} <= set(context)
    assert "Unknown action 'reboot'" in intro.invoke({"action": "reboot"})["error"]
    # The shared instance is bound to no registry: it lists nothing.
    assert system_introspection_tool.invoke({"action": "list_tools"}) == {"tools": []}


def test_invoke_through_the_cpp_interface(registry):
    host = HostTool()
    registry.register_tool(Shout())
    registry.register_tool(host)
    registry.register_tool(write_note)
    cfg = {"configurable": {"org_id": "acme"}}
    # A Python subclass reached through its trampoline.
    assert registry.invoke("shout", {"text": "hi"}, cfg) == {"text": "HI", "org": "acme"}
    # A host object reached through its own invoke.
    assert registry.invoke("host_lookup", {"key": "k"}, cfg) == "host:k"
    assert host.calls == [({"key": "k"}, cfg)]
    # A decorated function gets the configuration injected.
    assert registry.invoke("write_note", {"text": "x"}, cfg) == "acme wrote x"
    with pytest.raises(KeyError, match="Unknown tool 'missing'"):
        registry.invoke("missing", {})


def test_func_only_host_tool_and_errors(registry):
    class FuncOnly:
        name = "adder"
        description = "Add."

        @staticmethod
        def func(a, b):
            return a + b

    class Broken:
        name = "broken"

        def invoke(self, input, config=None):
            raise ValueError("tool failed: " + input["why"])

    registry.register_tool(FuncOnly())
    registry.register_tool(Broken())
    assert registry.invoke("adder", {"a": 2, "b": 3}) == 5
    with pytest.raises(ValueError, match="tool failed: bad input"):
        registry.invoke("broken", {"why": "bad input"})


def test_registered_subclass_outlives_the_callers_reference(registry):
    registry.register_tool(Shout())
    gc.collect()
    # The registry keeps the Python object, so its override still answers.
    assert registry.invoke("shout", {"text": "still here"}) == {"text": "STILL HERE", "org": None}
    assert isinstance(registry.get_tool("shout"), Shout)


def test_concurrent_invokes_from_threads(registry):
    registry.register_tool(Shout())
    registry.register_tool(write_note)

    def work(i):
        a = registry.invoke("shout", {"text": f"t{i}"})["text"]
        b = registry.invoke("write_note", {"text": str(i)}, {"configurable": {"org_id": f"o{i}"}})
        return a, b

    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(work, range(200)))
    assert results == [(f"T{i}", f"o{i} wrote {i}") for i in range(200)]


def test_agent_tools_mapping(registry):
    registry.register_tool(read_notes)
    registry.register_tool(write_note)
    assert registry.agent_tools == {}
    mapping = {"writer": [read_notes, write_note], "reader": ["read_notes"]}
    registry.agent_tools = mapping
    assert registry.agent_tools is mapping
    with pytest.raises(AttributeError):
        registry.agent_tools = {"bad": [object()]}
    assert registry.agent_tools is mapping  # a failed assignment changes nothing


def test_registration_while_other_threads_read(registry):
    stop = threading.Event()
    errors = []

    def reader():
        while not stop.is_set():
            try:
                names = registry.list_tools()
                assert len(set(names)) == len(names)  # a replacement never shows twice
            except Exception as exc:  # pragma: no cover - reported below
                errors.append(exc)

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    for i in range(300):
        registry.register_tool(StructuredTool.from_function(lambda x: x, name=f"t{i % 50}", description="d"))
    stop.set()
    for t in threads:
        t.join()
    assert not errors
    assert registry.list_tools() == [f"t{i}" for i in range(50)]
