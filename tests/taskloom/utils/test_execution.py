import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from taskloom.agents.agent_scope import current_agent_role, use_agent_role
from taskloom.llm.host_frame import current_host_frame, use_host_frame
from taskloom.utils.exceptions import OperationCancelled
from taskloom.utils import execution
from taskloom.utils.execution import CancellationToken, propagate_execution_context


def test_token_check_and_cancel():
    token = CancellationToken()
    assert token.is_cancelled is False and token.reason is None
    token.check()  # live: returns
    token.cancel("user pressed stop")
    token.cancel("second reason is ignored")
    assert token.is_cancelled is True and token.reason == "user pressed stop"
    with pytest.raises(OperationCancelled, match="^Operation cancelled: user pressed stop$") as err:
        token.check()
    # An ordinary error, so pools that turn task errors into results catch it.
    assert isinstance(err.value, RuntimeError) and isinstance(err.value, Exception)
    assert execution.OperationCancelled is OperationCancelled
    plain = CancellationToken()
    plain.cancel()
    with pytest.raises(OperationCancelled, match="^Operation cancelled$"):
        plain.check()


def test_cancel_from_another_thread_stops_workers():
    token = CancellationToken()
    looping = [threading.Event() for _ in range(4)]

    def worker(i):
        loops = 0
        while True:
            try:
                token.check()
            except OperationCancelled:
                return loops
            loops += 1
            looping[i].set()
            time.sleep(0.001)

    with ThreadPoolExecutor(max_workers=4) as pool:
        futures = [pool.submit(worker, i) for i in range(4)]
        # Every worker checked the token at least once before it is cancelled.
        assert all(e.wait(30) for e in looping)
        token.cancel()
        results = [f.result(timeout=30) for f in futures]
    assert all(n >= 1 for n in results)


def test_propagate_execution_context_carries_the_callers_scopes():
    def task(x, *, scale):
        return x * scale, current_agent_role(), current_host_frame()

    with use_agent_role("planner"), use_host_frame(("tenant: acme",)):
        wrapped = propagate_execution_context(task)
    # Wrapped inside the scopes, called after they were left, on other threads.
    with ThreadPoolExecutor(max_workers=2) as pool:
        assert pool.submit(wrapped, 3, scale=2).result() == (6, "planner", ("tenant: acme",))
        plain = pool.submit(task, 3, scale=2).result()
    assert plain == (6, None, ())
    assert current_agent_role() is None


def test_each_wrapper_has_its_own_context_copy():
    barrier = threading.Barrier(4)

    def task(i):
        barrier.wait(timeout=30)  # all four run at the same time
        with use_agent_role(f"worker-{i}"):
            time.sleep(0.005)
            return current_agent_role()

    with use_agent_role("caller"):
        wrappers = [propagate_execution_context(task) for _ in range(4)]
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda p: p[1](p[0]), enumerate(wrappers)))
    assert results == [f"worker-{i}" for i in range(4)]


def test_wrapper_passes_errors_and_refuses_non_callables():
    def failing():
        raise LookupError("no such task")

    with pytest.raises(LookupError, match="no such task"):
        propagate_execution_context(failing)()
    with pytest.raises(TypeError):
        propagate_execution_context(42)
