"""The capability-agent record, the agent scope re-exports and structured-
output calls with their retries, against a scripted chat model."""
import dataclasses
import logging

import pytest

import taskloom.agents.agent_scope as framework_scope
from core.ai import agent_scope
from core.ai.skill_agent import SkillAgent
from core.ai.typed_reply import DEFAULT_RETRIES, PREFERRED_METHOD, _Retrying, coerce, structured_llm
from core.ai.zell_swarm_models import SwarmBudget
from core.model_base import ValidationError
from taskloom.schema import HumanMessage

# ---- SkillAgent and agent_scope ---------------------------------------------------

FIELDS = ["role_id", "summary", "system_prompt", "tool_names", "request_types", "approval_actions", "model_role",
          "context_enricher", "keywords", "thread_memory_scope", "user_memory_scope", "org_memory_scope",
          "specialist_roles", "metadata"]


def test_skill_agent_defaults_and_shape():
    a = SkillAgent("analyst", "Reads.", "You read.", ("search",))
    assert [f.name for f in dataclasses.fields(SkillAgent)] == FIELDS
    assert (a.request_types, a.approval_actions, a.keywords, a.specialist_roles) == ((), (), (), ())
    assert a.model_role == "reasoning" and a.context_enricher is None
    assert (a.thread_memory_scope, a.user_memory_scope, a.org_memory_scope) == ("per_agent", "shared", "shared")
    b = SkillAgent("analyst", "Reads.", "You read.", ("search",))
    assert a == b and a.metadata == {} and a.metadata is not b.metadata
    b.metadata["k"] = 1
    assert a != b
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.role_id = "x"
    copy = dataclasses.replace(a, tool_names=a.tool_names + ("host_tool",))
    assert copy.tool_names == ("search", "host_tool") and a.tool_names == ("search",)
    full = SkillAgent(*[f"v{i}" for i in range(14)])
    assert [getattr(full, f) for f in FIELDS] == [f"v{i}" for i in range(14)]
    assert SkillAgent("r", "s", "p", ["a"]).tool_names == ["a"]  # stored as given
    with pytest.raises(TypeError):
        SkillAgent("r", "s", "p")
    with pytest.raises(TypeError):
        SkillAgent("r", "s", "p", (), colour="red")


def test_agent_scope_passes_the_framework_objects_on():
    for name in ("current_agent_role", "use_agent_role", "scoped_thread_id"):
        assert getattr(agent_scope, name) is getattr(framework_scope, name)
    assert agent_scope.__all__ == ["current_agent_role", "use_agent_role", "scoped_thread_id"]
    with agent_scope.use_agent_role("analyst"):
        assert agent_scope.current_agent_role() == "analyst"
    shared = SkillAgent("a", "s", "p", (), thread_memory_scope="shared")
    per_agent = SkillAgent("a", "s", "p", ())
    assert agent_scope.scoped_thread_id("t1", shared.role_id, scope=shared.thread_memory_scope) == "t1"
    assert agent_scope.scoped_thread_id("t1", per_agent.role_id, scope=per_agent.thread_memory_scope) != "t1"


# ---- structured-output calls ---------------------------------------------------------

class Bound:
    """A bound model that answers from a script: a map is validated into the
    schema (ValidationError when it does not fit), None stays None, an
    exception is raised."""

    def __init__(self, schema, script):
        self.schema, self.script, self.calls = schema, list(script), []
        self.temperature = 0.1

    def invoke(self, messages, *args, **kwargs):
        self.calls.append((messages if isinstance(messages, str) else list(messages), args, kwargs))
        reply = self.script.pop(0)
        if isinstance(reply, Exception):
            raise reply
        if isinstance(reply, dict) and reply.get("validate", True):
            return self.schema.model_validate(reply)
        return reply

    def batch(self, items):
        return ["batched"] * len(items)


class Chat:
    def __init__(self, script, takes_method=True):
        self.script, self.takes_method, self.bindings = script, takes_method, []

    def with_structured_output(self, schema, **kwargs):
        if kwargs and not self.takes_method:
            raise TypeError("unexpected keyword argument 'method'")
        self.bindings.append(kwargs)
        self.bound = Bound(schema, self.script)
        return self.bound


def test_constants():
    assert PREFERRED_METHOD == "function_calling" and DEFAULT_RETRIES == 2


def test_binding_with_and_without_a_method(caplog):
    chat = Chat([])
    with caplog.at_level(logging.DEBUG, logger="core.ai.typed_reply"):
        wrapper = structured_llm(chat, SwarmBudget)
    assert chat.bindings == [{"method": "function_calling"}]
    assert isinstance(wrapper, _Retrying) and wrapper._bound is chat.bound and wrapper._retries == 2
    assert "structured: SwarmBudget bound with method=function_calling" in caplog.messages
    old = Chat([], takes_method=False)
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger="core.ai.typed_reply"):
        assert structured_llm(old, SwarmBudget, retries=0) is old.bound
    assert "structured: SwarmBudget bound without a method keyword" in caplog.messages


def test_three_validation_failures_raise_the_last(caplog):
    chat = Chat([{"max_parallelism": 0}, {"max_parallelism": -1}, {"max_parallelism": "many"}])
    llm = structured_llm(chat, SwarmBudget)
    with caplog.at_level(logging.WARNING, logger="core.ai.typed_reply"):
        with pytest.raises(ValidationError) as err:
            llm.invoke(["hello"], {"configurable": {}}, tag=1)
    assert "int_parsing" in str(err.value)
    assert [r.getMessage() for r in caplog.records] == [
        "structured: SwarmBudget did not yield a usable reply on attempt 1/3; retrying",
        "structured: SwarmBudget did not yield a usable reply on attempt 2/3; retrying"]
    calls = chat.bound.calls
    assert len(calls) == 3 and [len(c[0]) for c in calls] == [1, 2, 3]
    assert all(c[1] == ({"configurable": {}},) and c[2] == {"tag": 1} for c in calls)
    feedback = calls[2][0][1]
    assert isinstance(feedback, HumanMessage)
    assert feedback.content.startswith("Your previous reply did not match the required schema:\n")
    assert feedback.content.endswith("\nReturn the complete object with every required field present.")


def test_a_valid_reply_after_a_failure_or_an_empty_reply():
    chat = Chat([{"max_parallelism": 0}, {"max_parallelism": 3}])
    messages = ["q"]
    assert structured_llm(chat, SwarmBudget).invoke(messages).max_parallelism == 3
    assert messages == ["q"]
    chat = Chat([None, {"max_parallelism": 4}])
    assert structured_llm(chat, SwarmBudget).invoke(["q"]).max_parallelism == 4
    assert chat.bound.calls[1][0][1].content == "Your previous reply was empty. Return the complete object."


def test_empty_replies_and_other_errors():
    chat = Chat([None])
    with pytest.raises(ValueError) as err:
        structured_llm(chat, SwarmBudget, retries=-3).invoke(["q"])
    assert str(err.value) == "no structured output for SwarmBudget: the provider returned nothing"
    assert type(err.value) is ValueError and len(chat.bound.calls) == 1
    chat = Chat([ConnectionError("down"), {"max_parallelism": 1}])
    with pytest.raises(ConnectionError):
        structured_llm(chat, SwarmBudget).invoke(["q"])
    assert len(chat.bound.calls) == 1
    chat = Chat([{"validate": False}])
    assert structured_llm(chat, SwarmBudget).invoke(["q"]) == {"validate": False}
    chat = Chat([None])
    assert structured_llm(chat, SwarmBudget, retries=0).invoke(["q"]) is None


def test_text_conversation_gets_a_message_list_for_feedback():
    chat = Chat([None, {"max_parallelism": 2}])
    structured_llm(chat, SwarmBudget).invoke("plain text")
    first, second = chat.bound.calls
    assert first[0] == "plain text"
    assert [m.content for m in second[0]] == ["plain text", "Your previous reply was empty. Return the complete object."]


def test_wrapper_delegates_everything_else():
    wrapper = structured_llm(Chat([]), SwarmBudget)
    assert wrapper.temperature == 0.1 and wrapper.batch([1, 2]) == ["batched", "batched"]
    with pytest.raises(AttributeError):
        wrapper.missing
    assert _Retrying(object(), SwarmBudget, "3")._retries == 3
    assert _Retrying(object(), SwarmBudget, 2.9)._retries == 2


def test_coerce():
    budget = SwarmBudget(max_parallelism=2)
    assert coerce({"max_parallelism": 2}, SwarmBudget) == budget
    assert coerce(budget, SwarmBudget) is budget
    with pytest.raises(ValidationError):
        coerce({"max_parallelism": 0}, SwarmBudget)
    with pytest.raises(TypeError) as err:
        coerce("text", SwarmBudget)
    assert str(err.value) == "structured output for SwarmBudget came back as str"
