import dataclasses
import json
import socket

import pytest

from taskloom.agents.orchestrator import Orchestrator
from taskloom.llm.chat_models import OpenAICompatibleChatModel
from taskloom.registry.tool_registry import ToolRegistry
from taskloom.schema import AIMessage, HumanMessage, RunnableConfig, SystemMessage, ToolMessage, tool

SECRET = "sk-test-7f3a9c1e-do-not-log"


@tool
def lookup_order(order_id: str, config: RunnableConfig) -> str:
    """Look up an order of the current organisation."""
    return f"Order {order_id} for {config['configurable']['org_id']} shipped on 2 May."


def azure(endpoint, **kw):
    return OpenAICompatibleChatModel(provider="azure_openai", base_url=endpoint.url + "/", api_key=SECRET,
                                     deployment="gpt4o-prod", api_version="2024-10-21", **kw)


def test_azure_chat_with_tools_speaks_the_wire_format(endpoint, completion):
    endpoint.answer(completion(tool_calls=[("call_9", "lookup_order", {"order_id": "A-17"})]))
    model = azure(endpoint).bind_tools([lookup_order])
    reply = model.invoke([
        SystemMessage("Be brief."),
        HumanMessage("Where is order A-16?"),
        AIMessage(content="", tool_calls=[{"name": "lookup_order", "args": {"order_id": "A-16"}, "id": "call_1"}]),
        ToolMessage("Order A-16 shipped.", tool_call_id="call_1"),
        HumanMessage("And A-17?"),
    ])
    assert reply.content == ""
    assert reply.tool_calls == [{"name": "lookup_order", "args": {"order_id": "A-17"}, "id": "call_9",
                                 "type": "tool_call"}]
    [req] = endpoint.requests
    assert req["path"] == "/openai/deployments/gpt4o-prod/chat/completions"
    assert req["query"] == {"api-version": ["2024-10-21"]}
    assert req["headers"]["api-key"] == SECRET and "authorization" not in req["headers"]
    assert req["json"]["messages"] == [
        {"role": "system", "content": "Be brief."},
        {"role": "user", "content": "Where is order A-16?"},
        {"role": "assistant", "content": None, "tool_calls": [
            {"id": "call_1", "type": "function",
             "function": {"name": "lookup_order", "arguments": '{"order_id": "A-16"}'}}]},
        {"role": "tool", "tool_call_id": "call_1", "content": "Order A-16 shipped."},
        {"role": "user", "content": "And A-17?"},
    ]
    [fn] = req["json"]["tools"]
    assert fn["type"] == "function" and fn["function"]["name"] == "lookup_order"
    assert fn["function"]["description"] == "Look up an order of the current organisation."
    assert list(fn["function"]["parameters"]["properties"]) == ["order_id"]  # no injected config
    assert "stream" not in req["json"]


def test_openai_compatible_server_with_bearer_key_and_options(endpoint, completion):
    endpoint.answer(completion(content="Hello there."))
    endpoint.answer(completion(content="No key."))
    model = OpenAICompatibleChatModel(provider="vllm", base_url=endpoint.url + "/v1", api_key=SECRET,
                                      model_name="llama-3-8b", temperature=0.2, max_tokens=64)
    assert model.invoke("Hi").content == "Hello there."
    req = endpoint.requests[0]
    assert req["path"] == "/v1/chat/completions" and req["query"] == {}
    assert req["headers"]["authorization"] == f"Bearer {SECRET}" and "api-key" not in req["headers"]
    assert req["json"] == {"model": "llama-3-8b", "messages": [{"role": "user", "content": "Hi"}],
                           "temperature": 0.2, "max_tokens": 64}
    keyless = OpenAICompatibleChatModel(provider="ollama", base_url=endpoint.url, model_name="m")
    assert keyless.invoke("Hi").content == "No key."
    assert "authorization" not in endpoint.requests[1]["headers"]


def test_streaming_reads_content_and_tool_call_deltas(endpoint):
    def delta(**d):
        return json.dumps({"id": "chatcmpl-s", "choices": [{"index": 0, "delta": d}]})

    endpoint.answer([delta(role="assistant", content=""), delta(content="Shipped "), delta(content="on 2 May."),
                     "[DONE]"])
    endpoint.answer([
        delta(tool_calls=[{"index": 0, "id": "call_a", "function": {"name": "lookup_order", "arguments": ""}}]),
        delta(tool_calls=[{"index": 0, "function": {"arguments": '{"order_'}}]),
        delta(tool_calls=[{"index": 0, "function": {"arguments": 'id": "B-2"}'}}]),
        "[DONE]"])
    model = azure(endpoint)
    pieces = list(model.stream("Where is my order?"))
    assert [p.content for p in pieces] == ["Shipped ", "on 2 May."]
    assert endpoint.requests[0]["json"]["stream"] is True
    pieces = list(model.bind_tools([lookup_order]).stream("Where is B-2?"))
    assert pieces[-1].tool_calls == [{"name": "lookup_order", "args": {"order_id": "B-2"}, "id": "call_a",
                                      "type": "tool_call"}]


def test_embeddings(endpoint):
    endpoint.answer({"data": [{"index": 1, "embedding": [0.0, 1.0]}, {"index": 0, "embedding": [1.0, 0.5]}]})
    endpoint.answer({"data": [{"index": 0, "embedding": [0.25, 0.75]}]})
    model = azure(endpoint, embedding_model="embed-prod")
    assert model.embed_documents(["alpha", "beta"]) == [[1.0, 0.5], [0.0, 1.0]]
    req = endpoint.requests[0]
    assert req["path"] == "/openai/deployments/embed-prod/embeddings"
    assert req["query"] == {"api-version": ["2024-10-21"]} and req["headers"]["api-key"] == SECRET
    assert req["json"] == {"model": "embed-prod", "input": ["alpha", "beta"]}
    plain = OpenAICompatibleChatModel(base_url=endpoint.url + "/v1", model_name="gpt", api_key=SECRET,
                                      embedding_model="text-embedding-3-small")
    assert plain.embed_query("gamma") == [0.25, 0.75]
    assert endpoint.requests[1]["path"] == "/v1/embeddings"


def test_errors_never_carry_the_key(endpoint):
    endpoint.answer({"error": {"message": f"Incorrect API key provided: {SECRET}"}}, status=401)
    endpoint.answer({"error": {"message": "The server had an error"}}, status=500)
    model = azure(endpoint)
    with pytest.raises(PermissionError) as denied:
        model.invoke("hi")
    assert "HTTP 401" in str(denied.value) and SECRET not in str(denied.value) and "***" in str(denied.value)
    with pytest.raises(RuntimeError, match="HTTP 500: The server had an error"):
        model.invoke("hi")
    assert SECRET not in repr(model) and "gpt4o-prod" in repr(model)
    assert not hasattr(model, "api_key")


def test_unreachable_endpoint_is_an_os_error():
    # Bound but not listening for the whole call: no other test can take the
    # port, and a connection to it is refused.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        model = OpenAICompatibleChatModel(base_url=f"http://127.0.0.1:{port}", model_name="m", timeout_s=5)
        with pytest.raises(OSError, match="request failed"):
            model.invoke("hi")


def test_settings_that_cannot_address_an_endpoint_are_refused():
    with pytest.raises(ValueError, match="base URL"):
        OpenAICompatibleChatModel(provider="vllm", model_name="m")
    with pytest.raises(ValueError, match="deployment"):
        OpenAICompatibleChatModel(provider="azure_openai", base_url="http://x")


@dataclasses.dataclass
class Shipment:
    order_id: str
    shipped: bool


def test_structured_output_methods(endpoint, completion):
    endpoint.answer(completion(tool_calls=[("c1", "Shipment", {"order_id": "A-1", "shipped": True})]))
    endpoint.answer(completion(content='{"order_id": "A-2", "shipped": false}'))
    endpoint.answer(completion(content='{"order_id": 5}'))
    model = azure(endpoint)
    assert model.with_structured_output(Shipment).invoke("status of A-1?") == Shipment("A-1", True)
    body = endpoint.requests[0]["json"]
    assert body["tool_choice"] == {"type": "function", "function": {"name": "Shipment"}}
    assert body["tools"][0]["function"]["parameters"]["required"] == ["order_id", "shipped"]
    assert model.with_structured_output(Shipment, method="json_schema").invoke("A-2?") == Shipment("A-2", False)
    fmt = endpoint.requests[1]["json"]["response_format"]
    assert fmt["type"] == "json_schema" and fmt["json_schema"]["name"] == "Shipment" and fmt["json_schema"]["strict"]
    with pytest.raises(ValueError, match="order_id: expected string"):
        model.with_structured_output(Shipment, method="json_mode").invoke("A-3?")
    assert endpoint.requests[2]["json"]["response_format"] == {"type": "json_object"}


def test_orchestrator_loop_over_the_http_model(endpoint, completion):
    endpoint.answer(completion(tool_calls=[("call_1", "lookup_order", {"order_id": "C-3"})]))
    endpoint.answer(completion(content="Order C-3 shipped on 2 May."))
    registry = ToolRegistry(config=None)
    registry.register_tool(lookup_order)
    orch = Orchestrator(registry, config=None, llm=azure(endpoint), formatter_llm=None, base_prompt="Help.")
    reply = orch.process_request([HumanMessage("Where is C-3?")], config={"configurable": {"org_id": "acme"}})
    assert reply == "Order C-3 shipped on 2 May."
    second = endpoint.requests[1]["json"]["messages"]
    assert second[0] == {"role": "system", "content": "Help."}
    assert second[-1] == {"role": "tool", "tool_call_id": "call_1",
                          "content": "Order C-3 for acme shipped on 2 May."}


CTRL_C_DURING_A_CALL = r"""
import os, signal, socket, sys, threading, time
from taskloom.llm.chat_models import LocalChatModel, OpenAICompatibleChatModel
from taskloom.schema import HumanMessage, SystemMessage

which = sys.argv[1]
if which == "http":
    # A server that takes the request and never answers.
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    model = OpenAICompatibleChatModel(provider="openai", base_url=f"http://127.0.0.1:{server.getsockname()[1]}/v1",
                                      api_key="k", model_name="m", timeout_s=120)
    call = lambda: model.invoke([HumanMessage("hi")])
    bound, delay = (lambda: 10.0), 0.2
else:
    # Many lines, one line of sentences (the same one again and again, so
    # splitting the line is most of the work), or one line that is a single
    # sentence: the work stops on Ctrl-C whatever the text's shape.
    if which == "local":
        context = "\n".join(f"Line {n} says the vault opens at nine on day {n}." for n in range(600000))
    elif which == "local-one-line":
        context = " ".join("The vault opens at nine." for n in range(1500000))
    else:
        context = " ".join(f"Line {n} says the vault opens at nine on day {n}," for n in range(600000))
    call = lambda: LocalChatModel().invoke([SystemMessage(context), HumanMessage("When does the vault open?")])

    def whole():
        start = time.monotonic()
        call()
        return time.monotonic() - start

    # The whole work is timed before and after the interrupted call, so a
    # machine whose load changes meanwhile cannot shrink the bound under it.
    before = whole()
    bound = lambda: max(before, whole()) / 2  # well before the whole work could be done
    # Early, before the long passes over the text that no Ctrl-C can cut short.
    delay = min(0.02, before / 8)

# Ctrl-C once the call has begun: a loaded machine may be slow to get there.
entered = threading.Event()

def interrupt():
    entered.wait()
    time.sleep(delay)
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt, daemon=True).start()
start = time.monotonic()
try:
    entered.set()
    call()
    print("finished")
except KeyboardInterrupt:
    took = time.monotonic() - start
    print("interrupted", took < bound())
"""


@pytest.mark.parametrize("which", ["http", "local", "local-one-line", "local-one-sentence"])
def test_ctrl_c_stops_a_long_model_call(which):
    # The wait wakes often enough to notice Ctrl-C and stops the work.
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", CTRL_C_DURING_A_CALL, which], capture_output=True, text=True,
                          timeout=100)
    assert done.stdout == "interrupted True\n", done.stderr[-2000:]
