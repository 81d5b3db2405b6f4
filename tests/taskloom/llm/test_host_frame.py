import asyncio

import pytest

from taskloom.llm.host_frame import current_host_frame, host_frame_messages, use_host_frame
from taskloom.schema import HumanMessage, SystemMessage


def test_host_frame_nests_and_restores():
    assert current_host_frame() == ()
    with use_host_frame(("tenant: acme",)):
        assert current_host_frame() == ("tenant: acme",)
        with use_host_frame(["surface: crm", "locale: de"]):
            assert current_host_frame() == ("surface: crm", "locale: de")
        with use_host_frame(None):
            assert current_host_frame() == ()
        assert current_host_frame() == ("tenant: acme",)
    assert current_host_frame() == ()


def test_entered_again_and_again_with_fresh_scopes():
    for i in range(100):
        with use_host_frame((f"step {i}",)):
            assert current_host_frame() == (f"step {i}",)
    assert current_host_frame() == ()


def test_host_frame_messages_puts_the_frame_first():
    msgs = [{"role": "system", "content": "You are helpful."}, {"role": "user", "content": "hi"}]
    out = host_frame_messages(msgs)
    assert out == msgs and out is not msgs  # no frame: a plain copy
    with use_host_frame(("tenant: acme", "surface: crm")):
        out = host_frame_messages(msgs)
        assert out[0] == {"role": "system", "content": "tenant: acme\nsurface: crm"}
        assert out[1:] == msgs and len(msgs) == 2
        objs = host_frame_messages([HumanMessage("hi")])
        assert objs[0] == SystemMessage("tenant: acme\nsurface: crm") and objs[1] == HumanMessage("hi")
        pairs = host_frame_messages([("user", "hi")])
        assert pairs[0] == ("system", "tenant: acme\nsurface: crm")
        assert host_frame_messages([]) == [{"role": "system", "content": "tenant: acme\nsurface: crm"}]


def test_asyncio_tasks_keep_their_own_frame():
    async def call(tag):
        with use_host_frame((tag,)):
            await asyncio.sleep(0)
            return current_host_frame()

    async def main():
        return await asyncio.gather(call("a"), call("b"), call("c"))

    assert asyncio.run(main()) == [("a",), ("b",), ("c",)]


def test_leaving_restores_after_an_error():
    with pytest.raises(RuntimeError):
        with use_host_frame(("x",)):
            raise RuntimeError("model failed")
    assert current_host_frame() == ()
