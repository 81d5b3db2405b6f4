import collections.abc
import concurrent.futures

import pytest

import core.ai.builtin_tools as bt
from taskloom.schema import tool

NAMES = bt._ALLOWED_TOOL_NAMES


@pytest.fixture(autouse=True)
def clean():
    bt.reset_builtin_tools()
    before = list(NAMES)
    yield
    bt.reset_builtin_tools()
    NAMES[:] = before


class Named:
    def __init__(self, name):
        self.name = name


def test_the_shared_list_starts_with_the_42_names():
    assert len(NAMES) == 42 and NAMES[0] == "client_context_tool" and NAMES[-1] == "gitlab_merge_request_api"
    for name in ["vector_store_search", "knowledge_graph_query", "platform_help", "document_lookup", "document_list"]:
        assert name in NAMES
    assert "repository_apply_edit" not in NAMES
    assert isinstance(NAMES, collections.abc.MutableSequence) and NAMES == list(NAMES)


def test_register_appends_in_order_and_first_name_wins():
    a, b, a2 = Named("alpha_tool"), Named("beta_tool"), Named("alpha_tool")
    bt.register_platform_tool(a)
    bt.register_platform_tool(tool=b)
    bt.register_platform_tool(a2)
    bt.register_platform_tool(a)
    assert bt.iter_builtin_tools() == (a, b) and bt._TOOLS == [a, b]
    assert NAMES[-2:] == ["alpha_tool", "beta_tool"] and len(NAMES) == 44


def test_builtin_name_is_not_doubled_but_reset_removes_it():
    snapshot = bt.iter_builtin_tools()
    bt.register_platform_tool(Named("platform_help"))
    assert NAMES.count("platform_help") == 1
    held = bt.iter_builtin_tools()
    bt.reset_builtin_tools()
    assert "platform_help" not in NAMES and bt.iter_builtin_tools() == () and len(held) == 1
    assert snapshot == ()
    bt.register_platform_tool(Named("platform_help"))
    assert NAMES[-1] == "platform_help"


def test_reset_with_nothing_registered_changes_nothing():
    before = list(NAMES)
    bt.reset_builtin_tools()
    assert list(NAMES) == before


def test_bad_tools_change_nothing():
    before = list(NAMES)
    with pytest.raises(AttributeError):
        bt.register_platform_tool(object())
    with pytest.raises(TypeError):
        bt.register_platform_tool(Named(7))
    assert list(NAMES) == before and bt.iter_builtin_tools() == ()


def test_framework_tools_register_as_they_are():
    @tool
    def echo_tool(text: str) -> str:
        """Echo."""
        return text
    bt.register_platform_tool(echo_tool)
    assert bt.iter_builtin_tools()[0] is echo_tool and NAMES[-1] == "echo_tool"


def test_list_behaves_as_a_list_in_place():
    NAMES.append("x1")
    NAMES.extend(["x2", "x3"])
    NAMES.remove("x2")
    assert NAMES[-2:] == ["x1", "x3"] and NAMES.index("x3") == len(NAMES) - 1
    assert NAMES.pop() == "x3" and NAMES[-1] == "x1"
    del NAMES[-1]
    assert "x1" not in NAMES
    with pytest.raises(ValueError):
        NAMES.remove("never there")
    with pytest.raises(IndexError):
        NAMES[1000]
    with pytest.raises(TypeError):
        NAMES.append(3)
    NAMES.append("lone \ud800")
    assert NAMES[-1] == "lone \ud800"
    assert repr(NAMES).startswith("['client_context_tool'")


def test_concurrent_registration_keeps_names_distinct():
    tools = [Named(f"t{i % 20}") for i in range(400)]
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        list(pool.map(bt.register_platform_tool, tools))
    names = [t.name for t in bt.iter_builtin_tools()]
    assert sorted(names) == sorted(f"t{i}" for i in range(20))
    assert all(NAMES.count(f"t{i}") == 1 for i in range(20))
