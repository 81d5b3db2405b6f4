import copy
import copyreg
import pickle
from typing import Literal, Optional

import pytest

from taskloom.schema import (
    AIMessage,
    BaseMessage,
    BaseTool,
    Document,
    HumanMessage,
    RunnableConfig,
    StructuredTool,
    SystemMessage,
    Tool,
    ToolMessage,
    tool,
)


@tool
def lookup(query: str, config: RunnableConfig, k: int = 3, project_id: Optional[str] = None) -> str:
    """Look a thing up for the current org.

    Args:
        query: what to look for.
    """
    conf = config.get("configurable") or {}
    return f"{conf.get('org_id')}|{conf.get('user_id')}|{query}|{k}|{project_id}"


def test_tool_decorator_schema_hides_config():
    assert isinstance(lookup, StructuredTool) and isinstance(lookup, BaseTool)
    assert lookup.name == "lookup"
    # LangChain keeps the docstring dedented and stripped, not cleaned line by line.
    assert lookup.description == "Look a thing up for the current org.\n\n    Args:\n        query: what to look for."
    schema = lookup.args_schema
    assert schema["type"] == "object"
    assert list(schema["properties"]) == ["query", "k", "project_id"]
    assert "config" not in schema["properties"]
    assert schema["required"] == ["query"]
    assert schema["properties"]["query"] == {"title": "Query", "type": "string"}
    assert schema["properties"]["k"] == {"title": "K", "type": "integer", "default": 3}
    assert schema["properties"]["project_id"] == {
        "title": "Project Id", "anyOf": [{"type": "string"}, {"type": "null"}], "default": None}
    assert lookup.args == schema["properties"]
    assert lookup.func.__name__ == "lookup"


def test_invoke_injects_run_configuration():
    cfg = {"configurable": {"org_id": "acme", "user_id": "u1"}}
    assert lookup.invoke({"query": "q"}, config=cfg) == "acme|u1|q|3|None"
    assert lookup.invoke({"query": "q", "k": 7, "project_id": "p"}, cfg) == "acme|u1|q|7|p"
    # The model cannot supply the configuration, and keys it invents are dropped.
    forged = {"query": "q", "config": {"configurable": {"org_id": "evil"}}, "bogus": 1}
    assert lookup.invoke(forged, config=cfg) == "acme|u1|q|3|None"
    # Without a configuration the function still gets one, with an empty configurable map.
    assert lookup.invoke({"query": "q"}) == "None|None|q|3|None"


def test_injected_config_keeps_callers_configurable_map():
    seen = {}

    @tool
    def grab(config: RunnableConfig) -> str:
        """Grab the config."""
        seen["config"] = config
        return "ok"

    conf = {"org_id": "o"}
    grab.invoke({}, config={"configurable": conf, "tags": ["t"]})
    assert seen["config"]["configurable"] is conf
    assert seen["config"]["tags"] == ["t"] and seen["config"]["recursion_limit"] == 25


def test_missing_required_argument_is_a_clear_error():
    with pytest.raises(ValueError, match="missing required argument 'query'"):
        lookup.invoke({"k": 1})
    with pytest.raises(TypeError, match="takes a dict of arguments"):
        lookup.invoke("just text")


def test_tool_call_input_gives_tool_message():
    call = {"name": "lookup", "args": {"query": "z"}, "id": "call-9", "type": "tool_call"}
    msg = lookup.invoke(call, config={"configurable": {"org_id": "o"}})
    assert isinstance(msg, ToolMessage)
    assert (msg.content, msg.tool_call_id, msg.name) == ("o|None|z|3|None", "call-9", "lookup")

    @tool
    def structured(n: int) -> dict:
        """Give a map."""
        return {"n": n, "text": "é"}

    msg = structured.invoke({"name": "structured", "args": {"n": 2}, "id": "c", "type": "tool_call"})
    assert msg.content == '{"n": 2, "text": "é"}'


@pytest.mark.parametrize(
    "annotation, expected",
    [
        (str, {"type": "string"}),
        (bool, {"type": "boolean"}),
        (float, {"type": "number"}),
        (dict, {"type": "object"}),
        (list[int], {"type": "array", "items": {"type": "integer"}}),
        (tuple[str, ...], {"type": "array", "items": {"type": "string"}}),
        (dict[str, float], {"type": "object", "additionalProperties": {"type": "number"}}),
        (int | None, {"anyOf": [{"type": "integer"}, {"type": "null"}]}),
        (Literal["a", "b"], {"enum": ["a", "b"]}),
    ],
)
def test_annotation_to_schema(annotation, expected):
    def f(x):
        """F."""

    f.__annotations__ = {"x": annotation}
    t = tool(f)
    assert t.args["x"] == {"title": "X", **expected}


def test_decorator_forms_and_docstring_rule():
    @tool("renamed", description="Explicit.")
    def inner(a: int) -> int:
        return a + 1

    assert (inner.name, inner.description, inner.invoke({"a": 1})) == ("renamed", "Explicit.", 2)

    def nodoc(a: int) -> int:
        return a

    with pytest.raises(ValueError, match="Function must have a docstring if description not provided."):
        tool(nodoc)
    def documented(a: int) -> int:
        """Documented."""
        return a * 10

    named = tool("other", documented)
    assert (named.name, named.description, named.invoke({"a": 2})) == ("other", "Documented.", 20)
    assert tool(documented, return_direct=True).return_direct is True
    with pytest.raises(TypeError):
        tool(1, 2, 3)


def test_string_annotations_still_find_the_config_parameter():
    ns = {}
    exec(
        "from __future__ import annotations\n"
        "from taskloom.schema import RunnableConfig\n"
        "def f(q: str, config: RunnableConfig) -> str:\n"
        "    'F.'\n"
        "    return config['configurable']['org_id'] + q\n",
        ns,
    )
    t = tool(ns["f"])
    assert list(t.args) == ["q"]
    assert t.invoke({"q": "!"}, config={"configurable": {"org_id": "o"}}) == "o!"


def test_from_function_with_given_schema_and_config_param():
    # A function without an introspectable signature (as a C++ function is)
    # names its schema and the parameter that receives the configuration.
    calls = []

    def impl(**kwargs):
        calls.append(kwargs)
        return "done"

    schema = {"type": "object", "properties": {"doc_key": {"type": "string"}}, "required": ["doc_key"]}
    t = StructuredTool.from_function(impl, name="document_lookup", description="Read a doc.",
                                     args_schema=schema, config_param="config")
    assert t.args_schema == schema and t.name == "document_lookup"
    assert t.invoke({"doc_key": "k", "other": 1}, config={"configurable": {"org_id": "o"}}) == "done"
    assert calls[0]["doc_key"] == "k" and calls[0]["config"]["configurable"] == {"org_id": "o"}
    assert "other" in calls[0]  # **kwargs takes every key the caller gave


def test_single_input_tool():
    t = Tool(name="shout", description="Upper-case.", func=str.upper)
    assert t.args == {"tool_input": {"type": "string"}}
    assert t.invoke("abc") == "ABC"
    assert t.invoke({"anything": "x"}) == "X"
    with pytest.raises(ValueError, match="Too many arguments to single-input tool"):
        t.invoke({"a": "1", "b": "2"})
    assert Tool("positional", str.lower, "d").invoke("Q") == "q"


def test_base_tool_subclass():
    class Echo(BaseTool):
        def __init__(self):
            super().__init__(name="echo", description="Echo.",
                             args_schema={"type": "object", "properties": {"x": {"type": "integer"}}})

        def invoke(self, input, config=None):
            return {"x": input["x"], "org": (config or {}).get("configurable", {}).get("org_id")}

    e = Echo()
    assert (e.name, e.description, e.args) == ("echo", "Echo.", {"x": {"type": "integer"}})
    assert e.invoke({"x": 1}, {"configurable": {"org_id": "o"}}) == {"x": 1, "org": "o"}
    e.metadata = {"action_class": "write"}
    assert e.metadata == {"action_class": "write"} and BaseTool.metadata is None

    class Lazy(BaseTool):
        pass

    with pytest.raises(NotImplementedError, match="does not implement invoke"):
        Lazy("lazy").invoke({})


def test_messages():
    h = HumanMessage("hi")
    assert (h.type, h.content, h.additional_kwargs, h.name, h.id) == ("human", "hi", {}, None, None)
    assert h == HumanMessage(content="hi") and h != HumanMessage("ho") and h != SystemMessage("hi")
    assert repr(h) == "HumanMessage(content='hi', additional_kwargs={}, response_metadata={})"
    assert isinstance(h, BaseMessage) and SystemMessage("s").type == "system"
    blocks = [{"type": "text", "text": "a"}, "b", {"type": "image_url", "image_url": {"url": "x"}}]
    assert HumanMessage(blocks).content is blocks
    assert HumanMessage(blocks).text() == "ab"
    with pytest.raises(TypeError):
        HumanMessage(5)
    with pytest.raises(TypeError, match="missing required argument: 'content'"):
        HumanMessage()
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        HumanMessage("x", bogus=1)

    ai = AIMessage(content="", tool_calls=[{"name": "lookup", "args": {"query": "q"}, "id": "c1"}], id=7)
    assert ai.type == "ai" and ai.id == "7"
    assert ai.tool_calls == [{"name": "lookup", "args": {"query": "q"}, "id": "c1", "type": "tool_call"}]
    assert AIMessage("plain").tool_calls == []
    with pytest.raises(TypeError):
        AIMessage("", tool_calls=[{"args": {}}])

    tm = ToolMessage("result", tool_call_id="c1", name="lookup")
    assert (tm.type, tm.tool_call_id, tm.status, tm.name) == ("tool", "c1", "success", "lookup")
    with pytest.raises(TypeError, match="tool_call_id"):
        ToolMessage("result")
    with pytest.raises(ValueError):
        ToolMessage("r", tool_call_id="c", status="maybe")
    with pytest.raises(TypeError):
        hash(h)


def test_document():
    meta = {"source": "a.txt"}
    d = Document("text", metadata=meta, id=5)
    assert (d.page_content, d.metadata, d.id, d.type) == ("text", {"source": "a.txt"}, "5", "Document")
    assert d.metadata is not meta  # a map of its own
    d.metadata["page"] = 2
    assert d.metadata == {"source": "a.txt", "page": 2} and meta == {"source": "a.txt"}
    assert Document(page_content="x").metadata == {} and Document("x").id is None
    assert Document("x", metadata={"a": 1}) == Document("x", metadata={"a": 1})
    assert Document("x") != Document("x", id="1")
    assert repr(Document("x", metadata={"a": 1})) == "Document(metadata={'a': 1}, page_content='x')"
    assert repr(Document("x", id="i")) == "Document(id='i', metadata={}, page_content='x')"
    assert str(Document("x", metadata={"a": 1})) == "page_content='x' metadata={'a': 1}"
    assert str(Document("x")) == "page_content='x'"
    with pytest.raises(TypeError):
        Document(b"bytes")
    with pytest.raises(TypeError):
        Document("x", {"positional": "metadata"})


def test_document_carries_lone_surrogates_as_python_does():
    d = Document("a\udc80b", metadata={"k\ud800": "v\udfff"}, id="i\udc80")
    assert (d.page_content, d.metadata, d.id) == ("a\udc80b", {"k\ud800": "v\udfff"}, "i\udc80")
    assert str(d) == "page_content='a\udc80b' metadata={'k\\ud800': 'v\\udfff'}"
    assert repr(d) == "Document(id='i\\udc80', metadata={'k\\ud800': 'v\\udfff'}, page_content='a\\udc80b')"


def test_runnable_config_is_a_typed_dict():
    cfg = RunnableConfig(configurable={"org_id": "o"})
    assert cfg == {"configurable": {"org_id": "o"}} and type(cfg) is dict
    assert "configurable" in RunnableConfig.__annotations__


# ------------------------------------------------------- copies and pickles

def _records():
    return [
        Document("page", metadata={"source": "a.pdf", "pages": [1, 2]}, id="d1"),
        Document("page \udc80 lone"),
        HumanMessage("hi", name="dana", id="m1", additional_kwargs={"k": {"n": [1]}}),
        HumanMessage([{"type": "text", "text": "a"}, "b"]),
        SystemMessage("be brief", response_metadata={"r": [1]}),
        AIMessage("x", tool_calls=[{"name": "t", "args": {"q": [1]}, "id": "c1"}],
                  invalid_tool_calls=[{"name": "u"}], usage_metadata={"input_tokens": 3}),
        ToolMessage("result", tool_call_id="c1", artifact={"rows": [[1, 2]]}, status="error"),
    ]


COPIES = {"copy": copy.copy, "deepcopy": copy.deepcopy}
COPIES.update({"pickle%d" % p: (lambda o, p=p: pickle.loads(pickle.dumps(o, protocol=p)))
               for p in range(pickle.HIGHEST_PROTOCOL + 1)})


@pytest.mark.parametrize("how", sorted(COPIES))
def test_records_copy_and_pickle_to_an_equal_record(how):
    for record in _records():
        twin = COPIES[how](record)
        assert type(twin) is type(record) and twin is not record
        assert twin == record and repr(twin) == repr(record)


@pytest.mark.parametrize("record", _records(), ids=lambda r: type(r).__name__)
def test_a_deep_copy_is_independent_and_a_shallow_copy_shares_fields(record):
    deep, shallow = copy.deepcopy(record), copy.copy(record)
    field = "metadata" if isinstance(record, Document) else "additional_kwargs"
    getattr(record, field)["added"] = [1]
    assert "added" not in getattr(deep, field)
    assert getattr(shallow, field) is getattr(record, field)
    if isinstance(record, AIMessage):
        record.tool_calls[0]["args"]["q"].append(2)
        assert deep.tool_calls[0]["args"]["q"] == [1]


def test_a_pickled_message_list_round_trips_as_a_conversation():
    chat = [SystemMessage("s"), HumanMessage("q"), AIMessage("", tool_calls=[{"name": "t", "args": {}, "id": "1"}]),
            ToolMessage("r", tool_call_id="1")]
    back = pickle.loads(pickle.dumps(chat))
    assert back == chat and [m.type for m in back] == ["system", "human", "ai", "tool"]


@pytest.mark.parametrize("cls, state, error", [
    (HumanMessage, ("b", {}, {}), "invalid state for HumanMessage"),
    (HumanMessage, ["b", {}, {}, None, None], "invalid state for HumanMessage"),
    (HumanMessage, (1, {}, {}, None, None), "HumanMessage content must be a str or a list of content blocks"),
    (SystemMessage, ("b", [], {}, None, None), "additional_kwargs must be a dict"),
    (AIMessage, ("b", {}, {}, None, None, None, [], None), "tool_calls and invalid_tool_calls must be lists"),
    (ToolMessage, ("r", {}, {}, None, None, None, None, "success"), "tool_call_id must be a str"),
    (ToolMessage, ("r", {}, {}, None, None, "c", None, "weird"), "ToolMessage status must be 'success' or 'error'"),
    (Document, (b"page", {}, None), "page_content must be a str"),
    (Document, ("page", None, None), "metadata must be a dict"),
])
def test_a_tampered_state_is_refused_as_the_constructor_would(cls, state, error):
    class Tampered:
        # Pickles as a record of cls whose state was edited in the stream.
        def __reduce__(self):
            return copyreg.__newobj__, (cls,), state

    # Protocol 1 writes the reducer as given (the later ones check its class).
    stream = pickle.dumps(Tampered(), protocol=1)
    with pytest.raises((TypeError, ValueError)) as err:
        pickle.loads(stream)
    assert str(err.value) == error
