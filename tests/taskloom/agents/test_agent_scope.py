import asyncio
import contextvars
import threading

import pytest

from taskloom.agents.agent_scope import (
    AGENT_ROLE_VAR,
    CLIENT_CONTEXT_VAR,
    client_context_scope,
    current_agent_role,
    current_client_context,
    scoped_thread_id,
    use_agent_role,
)


def test_scopes_are_real_context_variables():
    assert isinstance(AGENT_ROLE_VAR, contextvars.ContextVar)
    assert isinstance(CLIENT_CONTEXT_VAR, contextvars.ContextVar)
    with use_agent_role("writer"):
        assert AGENT_ROLE_VAR.get() == "writer"


def test_agent_role_nests_and_restores():
    assert current_agent_role() is None
    with use_agent_role("planner") as entered:
        assert entered == "planner" and current_agent_role() == "planner"
        with use_agent_role("writer"):
            assert current_agent_role() == "writer"
            with use_agent_role(None):
                assert current_agent_role() is None
            assert current_agent_role() == "writer"
        assert current_agent_role() == "planner"
    assert current_agent_role() is None


def test_scope_restores_on_error_and_passes_it_on():
    with pytest.raises(KeyError):
        with use_agent_role("failing"):
            raise KeyError("boom")
    assert current_agent_role() is None


def test_scope_object_is_entered_once_at_a_time():
    scope = use_agent_role("r")
    with scope:
        with pytest.raises(ValueError, match="already entered"):
            scope.__enter__()
    with scope:  # usable again once left
        assert current_agent_role() == "r"
    with pytest.raises(TypeError):
        use_agent_role(42)


def test_asyncio_tasks_keep_their_own_role():
    async def agent(role, seen):
        with use_agent_role(role):
            for _ in range(3):
                await asyncio.sleep(0)
                seen.append((role, current_agent_role()))

    async def main():
        seen = []
        with use_agent_role("outer"):
            await asyncio.gather(agent("a", seen), agent("b", seen))
            assert current_agent_role() == "outer"
        return seen

    seen = asyncio.run(main())
    assert len(seen) == 6 and all(role == current for role, current in seen)


def test_new_threads_do_not_inherit_the_role():
    seen = []
    with use_agent_role("main"):
        t = threading.Thread(target=lambda: seen.append(current_agent_role()))
        t.start()
        t.join()
    assert seen == [None]


@pytest.mark.parametrize(
    "base, role, scope, expected",
    [
        ("thread-1", "writer", "per_agent", "thread-1::writer"),
        ("thread-1", "reviewer", "per_agent", "thread-1::reviewer"),
        ("thread-1", "", "per_agent", "thread-1"),
        ("thread-1", None, "per_agent", "thread-1"),
        ("thread-1", "writer", "shared", "thread-1"),
        ("thread-1", "writer", None, "thread-1"),
        ("default", "writer", "per_agent", "default::writer"),
    ],
)
def test_scoped_thread_id(base, role, scope, expected):
    assert scoped_thread_id(base, role, scope=scope) == expected


def test_scoped_thread_id_defaults_to_per_agent_and_is_stable():
    assert scoped_thread_id("t", "a") == scoped_thread_id("t", "a", scope="per_agent")
    assert scoped_thread_id("t", "a") != scoped_thread_id("t", "b")
    with pytest.raises(TypeError):
        scoped_thread_id("t", "a", "per_agent")  # scope is named only


def test_client_context_scope():
    assert current_client_context() == {}
    ctx = {"app": "crm", "page": "deals"}
    with client_context_scope(ctx) as entered:
        assert entered is ctx and current_client_context() is ctx
        with client_context_scope(None):
            assert current_client_context() == {}
        with client_context_scope({"app": "erp"}):
            assert current_client_context() == {"app": "erp"}
        assert current_client_context() is ctx
    assert current_client_context() == {}
    with pytest.raises(TypeError, match="mapping"):
        client_context_scope(["not", "a", "map"])


def test_client_context_in_asyncio_tasks():
    async def visit(app):
        with client_context_scope({"app": app}):
            await asyncio.sleep(0)
            return current_client_context()["app"]

    async def main():
        return await asyncio.gather(*(visit(f"app{i}") for i in range(5)))

    assert asyncio.run(main()) == [f"app{i}" for i in range(5)]
