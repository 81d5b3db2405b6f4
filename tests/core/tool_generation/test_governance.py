"""Construction policy, governor and gate, with a real audit chain."""

import logging

import pytest

from core.audit.sealed_audit_log import SealedAuditLog
from core.tool_generation.assembly_gate import MissingWrapperError, build_governed_tools
from core.tool_generation.assembly_policy import AssemblyPolicy, ConstructionDecision, ToolConstructionGovernor


def actions(decisions):
    return [(d.op, d.action, d.wrapper, d.constraints) for d in decisions]


POLICY = dict(tenant="acme", version="7", allow=set(), deny={"drop"},
              wrap={"delete_record": "readonly_guard", "both": "g"},
              constraints={"search": {"limit": 10}, "both": {"x": 1}})


@pytest.mark.parametrize("policy,op,expected", [
    (POLICY, "drop", ("withhold", None, None)),
    (POLICY, "delete_record", ("wrap", "readonly_guard", None)),
    (POLICY, "search", ("constrain", None, {"limit": 10})),
    (POLICY, "both", ("wrap", "g", None)),
    (POLICY, "other", ("allow", None, None)),
    (dict(POLICY, allow={"drop", "read"}), "drop", ("withhold", None, None)),
    (dict(POLICY, allow={"read"}), "search", ("withhold", None, None)),
    (dict(POLICY, allow={"read"}), "delete_record", ("withhold", None, None)),
    (dict(POLICY, allow={"read"}), "read", ("allow", None, None)),
    (dict(POLICY, allow={"read"}), "Read", ("withhold", None, None)),
])
def test_decide(policy, op, expected):
    d = ToolConstructionGovernor(AssemblyPolicy(**policy)).decide(op)
    assert (d.op, d.action, d.wrapper, d.constraints) == (op,) + expected
    assert d.policy_version == "7"


def test_policy_is_immutable_and_owns_its_collections():
    deny = {"x"}
    p = AssemblyPolicy(tenant="t", deny=deny)
    deny.add("y")
    assert p.version == "1" and p.deny == frozenset({"x"})
    with pytest.raises(AttributeError):
        p.tenant = "u"
    assert AssemblyPolicy(tenant="a").wrap is not AssemblyPolicy(tenant="b").wrap
    assert ToolConstructionGovernor(AssemblyPolicy(tenant="t")).decide("z").policy_version == "1"


def test_construct_audits_every_decision_in_the_tenants_chain(tmp_path, caplog):
    log = SealedAuditLog(tmp_path / "audit")
    gov = ToolConstructionGovernor(AssemblyPolicy(**POLICY), audit=log)
    ops = ["read", "drop", "search", "drop", "delete_record"]
    with caplog.at_level(logging.INFO, logger="core.tool_generation.assembly_policy"):
        decisions = gov.construct(iter(ops))
    assert [d.op for d in decisions] == ops
    assert [d.action for d in decisions] == ["allow", "withhold", "constrain", "withhold", "wrap"]
    assert caplog.messages == ["construction withheld 2 op(s) for tenant=acme: ['drop', 'drop']"]
    rows = log.events("acme")
    assert [(r["scope"], r["actor"], r["action"], r["decision"], r["resource"]) for r in rows] == [
        ("construction", "engine:tornel", "tool.construct", a, op)
        for op, a in zip(ops, ["allow", "withhold", "constrain", "withhold", "wrap"])]
    assert rows[2]["detail"] == {"policy_version": "7", "wrapper": None, "constraints": {"limit": 10}}
    assert list(rows[4]["detail"]) == ["policy_version", "wrapper", "constraints"]
    assert rows[4]["detail"]["wrapper"] == "readonly_guard"
    assert log.verify("acme")


def test_tenants_never_share_a_chain(tmp_path):
    log = SealedAuditLog(tmp_path)
    a = ToolConstructionGovernor(AssemblyPolicy(tenant="A", deny={"x"}), audit=log)
    b = ToolConstructionGovernor(AssemblyPolicy(tenant="B"), audit=log)
    a.construct(["x", "y"])
    b.construct(["z"])
    a.construct(["w"])
    assert [r["resource"] for r in log.events("A")] == ["x", "y", "w"]
    assert [r["resource"] for r in log.events("B")] == ["z"]
    assert all(r["tenant"] == "A" for r in log.events("A"))
    text_b = log.path_for("B").read_text()
    assert '"A"' not in text_b and '"x"' not in text_b
    assert log.verify("A") and log.verify("B")


def test_without_audit_and_with_nothing(caplog):
    gov = ToolConstructionGovernor(AssemblyPolicy(tenant="t", deny={"a"}))
    with caplog.at_level(logging.INFO):
        assert gov.construct([]) == []
    assert caplog.records == []
    assert actions(gov.construct(["a"])) == [("a", "withhold", None, None)]


def test_decision_record():
    d = ConstructionDecision(op="o", action="allow", policy_version="1")
    assert d == ConstructionDecision("o", "allow", "1", None, None)
    assert "op='o'" in repr(d)


class Factory:
    def __init__(self):
        self.calls = []

    def __call__(self, op, **kw):
        self.calls.append((op, kw))
        return f"tool:{op}:{len(self.calls)}"


def test_gate_builds_only_what_the_policy_permits(tmp_path, caplog):
    log = SealedAuditLog(tmp_path)
    gov = ToolConstructionGovernor(AssemblyPolicy(**POLICY), audit=log)
    make = Factory()
    with caplog.at_level(logging.INFO, logger="core.tool_generation.assembly_gate"):
        tools = build_governed_tools(gov, ["read", "drop", "search", "delete_record", "read"], tool_factory=make,
                                     wrapper_registry={"readonly_guard": lambda t: ("guarded", t)})
    assert list(tools) == ["read", "search", "delete_record"]
    assert tools["read"] == "tool:read:4"
    assert tools["delete_record"] == ("guarded", "tool:delete_record:3")
    assert make.calls == [("read", {}), ("search", {"constraints": {"limit": 10}}), ("delete_record", {}),
                          ("read", {})]
    assert caplog.messages == ["construction gate: built 3, withheld 1"]
    assert len(log.events("acme")) == 5


@pytest.mark.parametrize("registry", [None, {}])
def test_gate_refuses_to_drop_a_named_guard(tmp_path, registry):
    log = SealedAuditLog(tmp_path)
    gov = ToolConstructionGovernor(AssemblyPolicy(**POLICY), audit=log)
    with pytest.raises(MissingWrapperError) as e:
        build_governed_tools(gov, ["read", "delete_record", "later"], tool_factory=Factory(), wrapper_registry=registry)
    assert str(e.value) == ("policy names wrapper 'readonly_guard' for op 'delete_record' but it is not registered; "
                            "a policy-named guard cannot be dropped")
    assert isinstance(e.value, RuntimeError)
    assert [r["resource"] for r in log.events("acme")] == ["read", "delete_record", "later"]


def test_gate_empty_and_all_withheld(caplog):
    gov = ToolConstructionGovernor(AssemblyPolicy(tenant="t", allow={"only"}))
    with caplog.at_level(logging.INFO, logger="core.tool_generation.assembly_gate"):
        assert build_governed_tools(gov, [], tool_factory=Factory()) == {}
        assert build_governed_tools(gov, ["a", "a"], tool_factory=Factory()) == {}
    assert caplog.messages == ["construction gate: built 0, withheld 0", "construction gate: built 0, withheld 2"]
    with pytest.raises(TypeError):
        build_governed_tools(gov, ["a"], Factory())
