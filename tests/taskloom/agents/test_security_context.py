import time

import pytest

from taskloom.agents.security_context import (
    ApprovalContext,
    ApprovalRequired,
    AuditEntry,
    RolePolicy,
    SecurityContext,
    ToolAccessDenied,
)
from taskloom.registry.tool_registry import ToolRegistry
from taskloom.schema import tool
from taskloom.utils import exceptions


class Recorder:
    def __init__(self):
        self.runs = []


@pytest.fixture
def world():
    """A registry with one tool per action class and a release role that may use all of them."""
    rec = Recorder()

    @tool
    def read_repo(path: str) -> str:
        """Read a file."""
        rec.runs.append(("read_repo", path))
        return "content of " + path

    @tool
    def write_file(path: str) -> str:
        """Write a file."""
        rec.runs.append(("write_file", path))
        return "wrote " + path

    @tool
    def deploy_app(env: str) -> str:
        """Deploy the app."""
        rec.runs.append(("deploy_app", env))
        return "deployed to " + env

    registry = ToolRegistry()
    registry.register_tool(read_repo)
    registry.register_tool(write_file, action_class="write", risk_level="medium")
    registry.register_tool(deploy_app, action_class="deploy", risk_level="high")
    ctx = SecurityContext(security_level=2, approval_required_actions={"write", "deploy"}, enforce_approval=True)
    ctx.set_policy(RolePolicy(role="release", allowed_tools=frozenset({"read_repo", "write_file", "deploy_app"}),
                              allowed_action_classes=frozenset({"read", "write", "deploy"}),
                              authority_level="release_ops"))
    ctx.set_policy(RolePolicy(role="reader", allowed_tools=frozenset({"read_repo", "write_file"})))
    return ctx, registry, rec


def test_role_policy_record():
    p = RolePolicy(role="r")
    assert (p.allowed_tools, p.authority_level, p.allowed_action_classes) == (frozenset(), "read_only", frozenset({"read"}))
    assert (p.approval_required_actions, p.allow_shell, p.allow_write, p.max_recursion) == (frozenset(), False, False, 20)
    full = RolePolicy(role="w", allowed_tools={"a", "b"}, authority_level="propose_changes",
                      allowed_action_classes=["read", "write"], approval_required_actions=("write",),
                      allow_shell=True, allow_write=True, max_recursion=5)
    assert full.allowed_tools == frozenset({"a", "b"}) and isinstance(full.allowed_tools, frozenset)
    assert full == RolePolicy(role="w", allowed_tools=frozenset({"b", "a"}), authority_level="propose_changes",
                              allowed_action_classes={"write", "read"}, approval_required_actions={"write"},
                              allow_shell=True, allow_write=True, max_recursion=5)
    assert hash(full) == hash(RolePolicy(**full.as_dict() | {"allowed_tools": {"a", "b"}}))
    with pytest.raises(AttributeError):
        full.role = "x"
    with pytest.raises(TypeError, match="not a str"):
        RolePolicy(role="r", allowed_tools="read_repo")
    with pytest.raises(TypeError):
        RolePolicy(role="r", unknown_field=1)


@pytest.mark.parametrize(
    "tools, classes, ask_tool, ask_class, expected",
    [
        ({"deploy_app"}, set(), "deploy_app", "deploy", True),    # approved by name
        ({"deploy_app"}, set(), "other_deploy", "deploy", False),  # one tool's approval releases no other
        (set(), {"deploy"}, "any_deploy", "deploy", True),         # a class approval covers its tools
        (set(), {"deploy"}, "", "deploy", True),                   # empty name: the class alone
        ({"deploy_app"}, set(), "", "deploy", False),              # a name approval is not a class approval
        (set(), {"write"}, "writer", "deploy", False),
        (set(), set(), "", "", False),
        ({"deploy_app"}, set(), "deploy_app", "", True),
    ],
)
def test_approval_context_approves(tools, classes, ask_tool, ask_class, expected):
    approval = ApprovalContext(approved_tool_names=frozenset(tools), approved_action_classes=frozenset(classes),
                               approver="ops", reason="change 42")
    assert bool(approval.approves(ask_tool, ask_class)) is expected


def test_empty_approval_context():
    empty = ApprovalContext()
    assert (empty.approved_tool_names, empty.approved_action_classes, empty.approver, empty.reason) == (
        frozenset(), frozenset(), None, None)
    assert not empty.approves("deploy_app", "deploy")
    assert empty == ApprovalContext() and hash(empty) == hash(ApprovalContext())


def test_filter_tools_by_role_policy(world):
    ctx, registry, _ = world
    tools = registry.as_langchain_tools()
    assert [t.name for t in ctx.filter_tools("release", tools, registry=registry)] == [
        "read_repo", "write_file", "deploy_app"]
    # write_file is listed for reader, but its class is not among reader's classes.
    assert [t.name for t in ctx.filter_tools("reader", tools, registry=registry)] == ["read_repo"]
    # Without the registry the context still knows write_file's class from the live registry.
    assert [t.name for t in ctx.filter_tools("reader", tools)] == ["read_repo"]
    assert ctx.filter_tools("stranger", tools, registry=registry) == []
    # The same objects come back.
    assert ctx.filter_tools("release", tools, registry=registry)[0] is tools[0]


def test_side_effecting_tool_needs_approval_then_runs(world):
    ctx, registry, rec = world
    deploy = registry.get_tool("deploy_app")
    with pytest.raises(ApprovalRequired) as refused:
        ctx.invoke_tool("release", deploy, {"env": "prod"}, registry=registry, agent_id="agent-7")
    assert str(refused.value) == (
        "Approval required before running tool 'deploy_app' (action class 'deploy') for role 'release'.")
    assert isinstance(refused.value, ToolAccessDenied) and isinstance(refused.value, PermissionError)
    assert rec.runs == []  # refused before it ran

    # Read tools need no approval.
    assert ctx.invoke_tool("release", registry.get_tool("read_repo"), {"path": "a.py"}, registry=registry) == (
        "content of a.py")

    ctx.set_approval_context(ApprovalContext(approved_tool_names=frozenset({"deploy_app"}), approver="ops"))
    assert ctx.invoke_tool("release", deploy, {"env": "prod"}, registry=registry, agent_id="agent-7") == (
        "deployed to prod")
    assert rec.runs == [("read_repo", "a.py"), ("deploy_app", "prod")]
    # That approval names deploy_app only: write_file is still refused.
    with pytest.raises(ApprovalRequired, match="'write_file'"):
        ctx.invoke_tool("release", registry.get_tool("write_file"), {"path": "x"}, registry=registry)

    # A class-wide approval covers every tool of the class.
    ctx.set_approval_context(ApprovalContext(approved_action_classes=frozenset({"write"})))
    assert ctx.invoke_tool("release", registry.get_tool("write_file"), {"path": "x"}, registry=registry) == "wrote x"
    # Clearing the approvals withholds again.
    ctx.set_approval_context(None)
    with pytest.raises(ApprovalRequired):
        ctx.invoke_tool("release", deploy, {"env": "prod"}, registry=registry)


def test_audit_log_records_every_decision(world):
    ctx, registry, _ = world
    before = time.time()
    with pytest.raises(ApprovalRequired):
        ctx.invoke_tool("release", registry.get_tool("deploy_app"), {"env": "p"}, registry=registry, agent_id="a1")
    with pytest.raises(ToolAccessDenied, match="Tool 'deploy_app' is not allowed for role 'reader'."):
        ctx.authorize_tool("reader", "deploy_app", "deploy", agent_id="a2")
    with pytest.raises(ToolAccessDenied, match="Action class 'write' of tool 'write_file' is not allowed"):
        ctx.authorize_tool("reader", "write_file", "write")
    ctx.set_approval_context(ApprovalContext(approved_tool_names=frozenset({"deploy_app"}), approver="ops"))
    ctx.authorize_tool("release", "deploy_app", "deploy", agent_id="a1")
    ctx.authorize_tool("reader", "read_repo")

    log = ctx.audit_log
    assert all(isinstance(e, AuditEntry) for e in log)
    assert [(e.agent_id, e.role, e.tool_name, e.allowed) for e in log] == [
        ("a1", "release", "deploy_app", False),
        ("a2", "reader", "deploy_app", False),
        ("", "reader", "write_file", False),
        ("a1", "release", "deploy_app", True),
        ("", "reader", "read_repo", True),
    ]
    assert log[0].detail.startswith("Approval required before running tool 'deploy_app'")
    assert log[3].detail == "approved by ops" and log[4].detail == "allowed"
    assert all(before <= e.timestamp <= time.time() for e in log)
    assert log[0].to_dict() == {"timestamp": log[0].timestamp, "agent_id": "a1", "role": "release",
                                "tool_name": "deploy_app", "allowed": False, "detail": log[0].detail}
    ctx.clear_audit_log()
    assert ctx.audit_log == []


def test_approval_switches(world):
    ctx, registry, rec = world
    deploy = registry.get_tool("deploy_app")
    ctx.configure_approval_policy(enforce_approval=False)
    assert ctx.enforce_approval is False
    assert ctx.approval_required_actions == frozenset({"write", "deploy"})  # left as it was
    assert ctx.invoke_tool("release", deploy, {"env": "dev"}, registry=registry) == "deployed to dev"

    ctx.configure_approval_policy(approval_required_actions={"write"}, enforce_approval=True)
    assert ctx.invoke_tool("release", deploy, {"env": "qa"}, registry=registry) == "deployed to qa"
    with pytest.raises(ApprovalRequired):
        ctx.invoke_tool("release", registry.get_tool("write_file"), {"path": "x"}, registry=registry)

    # A policy's own approval-required classes count too.
    ctx.set_policy(RolePolicy(role="release", allowed_tools={"deploy_app"}, allowed_action_classes={"deploy"},
                              approval_required_actions={"deploy"}))
    with pytest.raises(ApprovalRequired):
        ctx.invoke_tool("release", deploy, {"env": "prod"}, registry=registry)
    assert [r[1] for r in rec.runs] == ["dev", "qa"]


def test_tool_metadata_gives_the_class_without_a_registry():
    ctx = SecurityContext(approval_required_actions=["deploy"])

    @tool
    def ship(target: str) -> str:
        """Ship it."""
        return "shipped " + target

    ship.metadata = {"action_class": "deploy"}
    ctx.set_policy(RolePolicy(role="r", allowed_tools={"ship"}, allowed_action_classes={"deploy"}))
    with pytest.raises(ApprovalRequired):
        ctx.invoke_tool("r", ship, {"target": "x"})
    ctx.set_approval_context(ApprovalContext(approved_action_classes={"deploy"}))
    assert ctx.invoke_tool("r", ship, {"target": "x"}) == "shipped x"


def test_without_the_registry_a_side_effecting_tool_still_needs_approval(world):
    ctx, registry, rec = world
    deploy = registry.get_tool("deploy_app")
    with pytest.raises(ApprovalRequired, match="action class 'deploy'"):
        ctx.invoke_tool("release", deploy, {"env": "prod"})
    with pytest.raises(ApprovalRequired, match="action class 'write'"):
        ctx.invoke_tool("release", registry.get_tool("write_file"), {"path": "x"})
    assert ctx.invoke_tool("release", registry.get_tool("read_repo"), {"path": "a"}) == "content of a"
    assert rec.runs == [("read_repo", "a")]
    # Another registry that calls a tool of the same name "read" does not make it one.
    other = ToolRegistry()
    other.register_tool(deploy, action_class="read")
    with pytest.raises(ApprovalRequired):
        ctx.invoke_tool("release", deploy, {"env": "prod"})
    # A registry handed in is taken at its word.
    assert ctx.invoke_tool("release", deploy, {"env": "dev"}, registry=other) == "deployed to dev"


def test_action_classes_compare_without_regard_to_case():
    @tool
    def roll_out(env: str) -> str:
        """Roll out."""
        return "rolled out to " + env

    registry = ToolRegistry()
    registry.register_tool(roll_out, action_class="Deploy")
    ctx = SecurityContext(approval_required_actions={"deploy"})
    ctx.set_policy(RolePolicy(role="ops", allowed_tools={"roll_out"}, allowed_action_classes={"DEPLOY"}))
    for reg in (registry, None):
        with pytest.raises(ApprovalRequired):
            ctx.invoke_tool("ops", roll_out, {"env": "prod"}, registry=reg)
    assert [t.name for t in ctx.filter_tools("ops", [roll_out], registry=registry)] == ["roll_out"]
    ctx.set_approval_context(ApprovalContext(approved_action_classes={"dePloy"}))
    assert ctx.invoke_tool("ops", roll_out, {"env": "prod"}) == "rolled out to prod"
    assert ApprovalContext(approved_action_classes={"WRITE"}).approves("", "write")
    ctx.set_policy(RolePolicy(role="reader", allowed_tools={"roll_out"}))
    with pytest.raises(ToolAccessDenied, match="Action class 'Deploy'"):
        ctx.invoke_tool("reader", roll_out, {"env": "prod"})


def test_policies_get_set_and_describe(world):
    ctx, _, _ = world
    assert ctx.security_level == 2
    assert ctx.roles == ["release", "reader"]
    assert ctx.has_policy("release") and not ctx.has_policy("stranger")
    base = ctx.get_policy("stranger")  # the default: nothing allowed
    assert (base.role, base.allowed_tools, base.allowed_action_classes) == ("stranger", frozenset(), frozenset({"read"}))

    # Seeding a derived policy over the base, as the assistant does per skill agent.
    derived = RolePolicy(role="writer", allowed_tools=frozenset({"write_file"}), authority_level="propose_changes",
                         allowed_action_classes=frozenset(base.allowed_action_classes | {"write"}),
                         approval_required_actions=frozenset({"write"}), allow_shell=bool(base.allow_shell),
                         allow_write=True, max_recursion=int(base.max_recursion))
    ctx.set_policy(derived)
    assert ctx.get_policy("writer") == derived
    assert ctx.describe_role_policy("writer") == {
        "role": "writer", "authority_level": "propose_changes", "allowed_tools": ["write_file"],
        "allowed_action_classes": ["read", "write"], "approval_required_actions": ["write"],
        "allow_shell": False, "allow_write": True, "max_recursion": 20}

    # Any object with the policy's attributes is accepted.
    class Plain:
        role = "plain"
        allowed_tools = ["read_repo"]

    ctx.set_policy(Plain())
    assert ctx.get_policy("plain") == RolePolicy(role="plain", allowed_tools={"read_repo"})
    # Replacing keeps the role in its first place.
    ctx.set_policy(RolePolicy(role="release"))
    assert ctx.roles == ["release", "reader", "writer", "plain"]
    assert ctx.get_policy("release").allowed_tools == frozenset()


def test_defaults_of_the_context():
    ctx = SecurityContext()
    assert ctx.security_level == 1 and ctx.enforce_approval is True
    assert ctx.approval_required_actions == frozenset({"write", "build", "deploy"})
    assert ctx.approval_context == ApprovalContext()
    with pytest.raises(TypeError):
        SecurityContext(1)  # named arguments only
    assert exceptions.ApprovalRequired is ApprovalRequired
