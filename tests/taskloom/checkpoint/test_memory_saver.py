import pytest

from taskloom.checkpoint.memory import MemorySaver
from taskloom.schema import AIMessage, HumanMessage


def cfg(thread, ns=None):
    c = {"configurable": {"thread_id": thread}}
    if ns is not None:
        c["configurable"]["checkpoint_ns"] = ns
    return c


def test_put_get_round_trip_keeps_the_latest_checkpoint():
    saver = MemorySaver()
    assert saver.get(cfg("t1")) is None
    first = saver.put(cfg("t1"), {"channel_values": {"messages": [HumanMessage("hi")]}}, {"step": 1})
    second = saver.put(cfg("t1"), {"channel_values": {"messages": [HumanMessage("hi"), AIMessage(content="hello")]}})
    assert first["configurable"]["checkpoint_id"] != second["configurable"]["checkpoint_id"]
    got = saver.get(cfg("t1"))
    assert got["id"] == second["configurable"]["checkpoint_id"] and got["step"] == 2 and got["v"] == 1
    assert [(m.type, m.content) for m in got["channel_values"]["messages"]] == [("human", "hi"), ("ai", "hello")]
    # Messages in map form are accepted as well.
    saver.put(cfg("t1"), {"channel_values": {"messages": [{"role": "user", "content": "map form"}]}})
    assert saver.get(cfg("t1"))["channel_values"]["messages"][0].content == "map form"


def test_threads_and_namespaces_are_apart():
    saver = MemorySaver()
    saver.put(cfg("a"), {"channel_values": {"messages": [HumanMessage("for a")]}})
    saver.put(cfg("a", "sub"), {"channel_values": {"messages": [HumanMessage("for a/sub")]}})
    saver.put(cfg("b"), {"channel_values": {"messages": [HumanMessage("for b")]}})
    assert saver.get(cfg("a"))["channel_values"]["messages"][0].content == "for a"
    assert saver.get(cfg("a", "sub"))["channel_values"]["messages"][0].content == "for a/sub"
    assert [e["config"]["configurable"]["thread_id"] for e in saver.list()] == ["a", "a", "b"]
    assert [e["config"]["configurable"]["checkpoint_ns"] for e in saver.list(cfg("a"))] == ["", "sub"]
    assert saver.delete_thread("a") is True and saver.delete_thread("a") is False
    assert saver.get(cfg("a")) is None and saver.get(cfg("a", "sub")) is None
    assert saver.get(cfg("b")) is not None and repr(saver) == "MemorySaver(threads=1)"


def test_a_thread_id_is_required():
    saver = MemorySaver()
    for bad in (None, {}, {"configurable": {}}):
        with pytest.raises(ValueError, match="thread_id"):
            saver.get(bad)
        with pytest.raises(ValueError, match="thread_id"):
            saver.put(bad, {"channel_values": {"messages": []}})
