import pytest

from taskloom.agents import AgentCatalogEntry, HierarchicalOrchestrator
from taskloom.agents.agent_catalog import AgentCatalogEntry as CatalogEntryFromModule
from taskloom.agents.security_context import ApprovalContext, RolePolicy, SecurityContext
from taskloom.llm.chat_models import LocalChatModel
from taskloom.registry.tool_registry import ToolRegistry
from taskloom.schema import AIMessage, RunnableConfig, tool

RUN = {"configurable": {"org_id": "acme", "user_id": "u1"}}


class Offered:
    """A stand-in model that records the tools it was offered and replies from a script."""

    def __init__(self, *replies):
        self.replies = list(replies)
        self.offered = None
        self.seen = []

    def bind_tools(self, tools):
        self.offered = [t.name for t in tools]
        return self

    def invoke(self, messages):
        self.seen.append(messages)
        return self.replies.pop(0)


@pytest.fixture
def world():
    runs = []

    @tool
    def search_docs(query: str, config: RunnableConfig) -> str:
        """Search the document library."""
        runs.append(("search_docs", query, config["configurable"]["org_id"]))
        return "The refund policy allows refunds within 14 days."

    @tool
    def deploy_service(service: str) -> str:
        """Deploy a service to production."""
        runs.append(("deploy_service", service))
        return f"{service} deployed."

    registry = ToolRegistry(config=None)
    registry.register_tool(search_docs)
    registry.register_tool(deploy_service, action_class="deploy", risk_level="high")
    security = SecurityContext(security_level=2, approval_required_actions={"deploy"}, enforce_approval=True)
    security.set_policy(RolePolicy(role="researcher", allowed_tools=["search_docs"]))
    security.set_policy(RolePolicy(role="release_manager", allowed_tools=["search_docs", "deploy_service"],
                                   allowed_action_classes=["read", "deploy"]))
    catalog = (AgentCatalogEntry(role_id="researcher", summary="Searches documents and answers policy questions."),
               AgentCatalogEntry(role_id="release_manager", summary="Deploys services and manages releases."))
    return runs, registry, security, catalog


def test_routes_to_the_matching_agent_and_reports_nodes_and_handoffs(world):
    runs, registry, security, catalog = world
    h = HierarchicalOrchestrator(tool_registry=registry, config=None, llm=LocalChatModel(), max_depth=50,
                                 parallel=False, security_context=security, agent_catalog=catalog)
    assert h.security is security and h.agent_catalog == catalog
    reply, payload = h.chat(messages=[{"role": "user", "content": "Search the docs for the refund policy"}],
                            config=RUN, additional=True)
    assert reply == "The refund policy allows refunds within 14 days."
    assert runs == [("search_docs", "refund policy", "acme")]
    root, agent = payload["nodes"]
    assert root["role"] == "supervisor" and root["parent_id"] is None and root["status"] == "completed"
    assert agent["role"] == "researcher" and agent["parent_id"] == root["agent_id"]
    assert agent["status"] == "completed" and agent["task"] == "Search the docs for the refund policy"
    assert agent["metadata"]["tools"] == ["search_docs"] and "output_contract" in agent["metadata"]
    assert payload["handoffs"] == [{"from": root["agent_id"], "to": agent["agent_id"], "role": "researcher",
                                    "task": "Search the docs for the refund policy", "reason": "best catalogue match"}]
    [entry] = security.audit_log
    assert (entry.role, entry.tool_name, entry.allowed, entry.agent_id) == (
        "researcher", "search_docs", True, agent["agent_id"])
    # Without additional, only the reply.
    assert h.chat(messages=[{"role": "user", "content": "Search the docs for the refund policy"}], config=RUN) == reply


def test_role_policy_limits_the_tools_an_agent_is_offered(world):
    runs, registry, security, catalog = world
    model = Offered(AIMessage(content="done"))
    h = HierarchicalOrchestrator(tool_registry=registry, llm=model, security_context=security, agent_catalog=catalog)
    h.chat(messages=[{"role": "user", "content": "answer a policy question about documents"}])
    assert model.offered == ["search_docs"]  # deploy_service is not in the researcher's policy
    # The registry's per-agent lists narrow further, and a role without a policy sees nothing.
    registry.agent_tools = {"release_manager": ["deploy_service"]}
    model2 = Offered(AIMessage(content="done"))
    h2 = HierarchicalOrchestrator(tool_registry=registry, llm=model2, security_context=security,
                                  agent_catalog=catalog)
    h2.chat(messages=[{"role": "user", "content": "deploy the billing service release"}])
    assert model2.offered == ["deploy_service"]
    model3 = Offered(AIMessage(content="done"))
    unknown = (AgentCatalogEntry(role_id="intern", summary="Does anything."),)
    HierarchicalOrchestrator(tool_registry=registry, llm=model3, security_context=security,
                             agent_catalog=unknown).chat(messages=[{"role": "user", "content": "anything"}])
    assert model3.offered is None  # no tool at all: nothing was bound


def test_side_effecting_tool_needs_an_approval(world):
    runs, registry, security, catalog = world

    def deploy_model():
        return Offered(AIMessage(content="", tool_calls=[{"name": "deploy_service", "args": {"service": "billing"},
                                                          "id": "d1"}]),
                       AIMessage(content="finished"))

    model = deploy_model()
    h = HierarchicalOrchestrator(tool_registry=registry, llm=model, security_context=security, agent_catalog=catalog)
    reply, payload = h.chat(messages=[{"role": "user", "content": "deploy the billing service release"}],
                            additional=True)
    assert reply == "finished" and runs == []
    refusal = [m for m in model.seen[1] if m.type == "tool"][0].content
    assert refusal.startswith("Error:") and "deploy_service" in refusal
    assert [(e.tool_name, e.allowed) for e in security.audit_log] == [("deploy_service", False)]
    assert payload["tool_calls"][0]["name"] == "deploy_service"

    security.clear_audit_log()
    security.set_approval_context(ApprovalContext(approved_tool_names=frozenset({"deploy_service"}),
                                                  approver="ops-lead", reason="change 42"))
    h.llm = deploy_model()
    assert h.chat(messages=[{"role": "user", "content": "deploy the billing service release"}]) == "finished"
    assert runs == [("deploy_service", "billing")]
    assert [(e.tool_name, e.allowed) for e in security.audit_log] == [("deploy_service", True)]


def test_supervisor_answers_itself_without_a_catalogue_or_depth(world):
    runs, registry, security, catalog = world
    for kwargs in ({"agent_catalog": ()}, {"agent_catalog": catalog, "max_depth": 0}):
        h = HierarchicalOrchestrator(tool_registry=registry, llm=LocalChatModel(), security_context=security,
                                     **kwargs)
        reply, payload = h.chat(messages=[{"role": "system", "content": "Support hours are 9 to 5."},
                                          {"role": "user", "content": "What are the support hours?"}],
                                additional=True)
        assert reply == "Support hours are 9 to 5."
        assert [n["role"] for n in payload["nodes"]] == ["supervisor"] and payload["handoffs"] == []


def test_defaults_and_argument_checks(world):
    runs, registry, security, catalog = world
    h = HierarchicalOrchestrator(tool_registry=registry, llm=LocalChatModel())
    assert isinstance(h.security, SecurityContext)  # a fresh one: no role may use any tool
    assert h.max_depth == 50 and h.parallel is False and h.agent_catalog == ()
    assert CatalogEntryFromModule is AgentCatalogEntry
    assert AgentCatalogEntry(role_id="a", summary="b").to_dict() == {"role_id": "a", "summary": "b"}
    with pytest.raises(ValueError):
        AgentCatalogEntry(role_id="", summary="x")
    with pytest.raises(ValueError, match="max_depth"):
        HierarchicalOrchestrator(llm=LocalChatModel(), max_depth=-1)
    with pytest.raises(TypeError, match="max_depth"):
        HierarchicalOrchestrator(llm=LocalChatModel(), max_depth="deep")
    unset = HierarchicalOrchestrator(llm=LocalChatModel(), max_depth=None, parallel=None)
    assert unset.max_depth == 50 and unset.parallel is False
    with pytest.raises(TypeError, match="role_id"):
        HierarchicalOrchestrator(llm=LocalChatModel(), agent_catalog=("planner",))


def test_host_security_object_stands_in(world):
    runs, registry, _, catalog = world

    class HostSecurity:
        def __init__(self):
            self.asked = []

        def get_policy(self, role):
            return RolePolicy(role=role, allowed_tools=["search_docs"])

        def authorize_tool(self, role, tool, action_class, agent_id):
            self.asked.append((role, tool, action_class))

    host = HostSecurity()
    h = HierarchicalOrchestrator(tool_registry=registry, llm=LocalChatModel(), security_context=host,
                                 agent_catalog=catalog)
    assert h.chat(messages=[{"role": "user", "content": "Search the docs for refunds"}], config=RUN).startswith(
        "The refund policy")
    assert host.asked == [("researcher", "search_docs", "read")]
