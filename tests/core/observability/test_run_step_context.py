import asyncio
import contextvars
import threading

import pytest

from core.observability import run_step_context as rsc


@pytest.fixture(autouse=True)
def fresh():
    rsc._reset_for_tests()


def test_nothing_set():
    assert rsc.get_run_step_context() is None and rsc.workflow_span_attributes() == {}
    assert rsc.set_step("x") is None and rsc.get_run_step_context() is None


def test_set_step_reset_and_records_never_change():
    token = rsc.set_run_step_context(workflow="bid", workflow_id=42)
    assert rsc.get_run_step_context() == {"workflow": "bid", "workflow_id": "42", "step": ""}
    assert rsc.workflow_span_attributes() == {"workflow": "bid", "workflow_id": "42"}
    before = rsc.get_run_step_context()
    step_token = rsc.set_step("draft")
    assert list(rsc.get_run_step_context().items()) == [("workflow", "bid"), ("workflow_id", "42"), ("step", "draft")]
    assert before["step"] == ""
    rsc.reset_run_step_context(step_token)
    assert rsc.get_run_step_context()["step"] == ""
    rsc.reset_run_step_context(token)
    assert rsc.get_run_step_context() is None
    with pytest.raises(RuntimeError):  # a token serves once
        rsc.reset_run_step_context(token)


def test_empty_values_and_argument_errors():
    rsc.set_run_step_context(workflow="", workflow_id="", step="")
    assert rsc.get_run_step_context() is not None and rsc.workflow_span_attributes() == {}
    with pytest.raises(TypeError):
        rsc.set_run_step_context("wf")
    with pytest.raises(TypeError):
        rsc.set_run_step_context(step="s")


def test_scopes_nest_and_restore_on_error():
    with rsc.workflow_scope(workflow="outer", step="one"):
        rsc.set_step("two")
        with pytest.raises(KeyError):
            with rsc.workflow_scope(workflow="inner", workflow_id="9"):
                assert rsc.get_run_step_context() == {"workflow": "inner", "workflow_id": "9", "step": ""}
                rsc.set_step("deep")
                raise KeyError("boom")
        assert rsc.get_run_step_context() == {"workflow": "outer", "workflow_id": "", "step": "two"}
    assert rsc.get_run_step_context() is None
    assert rsc.vt_run_step_context.name == "vt_run_step_context"
    assert isinstance(rsc.vt_run_step_context, contextvars.ContextVar)


def test_threads_and_tasks_do_not_share():
    rsc.set_run_step_context(workflow="main")
    seen = []
    t = threading.Thread(target=lambda: seen.append(rsc.get_run_step_context()))
    t.start()
    t.join()
    assert seen == [None]

    async def task(name):
        rsc.set_run_step_context(workflow=name)
        await asyncio.sleep(0.01)
        return rsc.get_run_step_context()["workflow"]

    async def main():
        return await asyncio.gather(task("a"), task("b"))

    assert asyncio.run(main()) == ["a", "b"]
    assert rsc.get_run_step_context()["workflow"] == "main"
    other = contextvars.Context()
    token = other.run(rsc.set_run_step_context, workflow="elsewhere")
    with pytest.raises(ValueError):  # a token from another context
        rsc.reset_run_step_context(token)
