"""The tool-generation road chained as a driver would: request -> plan, spec ->
prompt -> code -> scan/repair -> manifest -> registration -> a sandboxed call
through the registry, then enlistment of the same record at a restart."""

import json

import pytest

from core.audit.sealed_audit_log import SealedAuditLog
from core.tool_generation.assembly_gate import build_governed_tools
from core.tool_generation.assembly_policy import AssemblyPolicy, ToolConstructionGovernor
from core.tool_generation.codegen import code_hardening, packaging, self_mend, spec_compiler, stencil_priming
from core.tool_generation.codegen import test_scaffold
from core.tool_generation.execution import ToolExecutor, sandbox_support
from core.tool_generation.models import GeneratedTool, ToolSpec, ValidationResult
from core.tool_generation.refinement import language_parser, planning, skill_match, tool_facts_service
from core.tool_generation.refinement.models import Capability, DataSchema
from core.tool_generation.registration import register
from core.tool_generation.tool_enlistment import ToolEnlistment
from taskloom.registry.tool_registry import ToolRegistry

SUPPORT = sandbox_support()
pytestmark = pytest.mark.skipif(not SUPPORT["seccomp"] or not (SUPPORT["landlock_abi"] or SUPPORT["bwrap"]),
                                reason="this machine offers no complete sandbox")

FIRST_REPLY = "Here you go:\n```python\nimport os\ndef count_awards(input: dict) -> dict:\n    return {'n': 0}\n```"
FIXED_REPLY = ("```python\ndef count_awards(input: dict) -> dict:\n"
               "    rows = input.get('rows', [])\n    return {'count': len(rows), 'agency': input.get('agency')}\n```")


def validate(code):
    result = code_hardening.scan(code)
    errors = [f"{v.rule_id} (line {v.line}): {v.message}" for v in result.violations]
    try:
        compile(code, "<candidate>", "exec")
    except SyntaxError as e:
        errors.append(f"syntax: {e.msg}")
    return ValidationResult(not errors, errors)


def test_request_to_sandboxed_tool_and_back_after_restart(tmp_path):
    # Refinement.
    aspects = language_parser.extract_aspects("Count awards in postgres where agency=NASA")
    onto = skill_match.ToolOntology([Capability(id="count_awards", operations=["count"],
                                                required_params=["agency", "year"])])
    matched = skill_match.CapabilityMatcher(onto).match(aspects)
    facts = tool_facts_service.ToolFactsService()
    facts.register(DataSchema(source="postgres", fields=["agency", "year", "amount"], rbac_scope=[]))
    schemas = {s: facts.get_schema(s) for s in aspects.data_sources if facts.has(s)}
    params, prompts = planning.derive_params(aspects, schemas, matched)
    plan = planning.assemble_plan(matched, params)
    assert prompts == [] and [s.params for s in plan.steps] == [{"agency": "NASA", "year": None}]

    # Governance decides whether the operation may become a tool at all.
    audit = SealedAuditLog(tmp_path / "audit")
    gov = ToolConstructionGovernor(AssemblyPolicy(tenant="acme", allow={"count_awards"}), audit=audit)
    permitted = build_governed_tools(gov, [c.id for c in matched] + ["drop_table"], tool_factory=lambda op: op)
    assert list(permitted) == ["count_awards"]

    # Generation, scan and repair.
    spec = ToolSpec(name="count_awards", description="Count awards", data_source="postgres", operation="count",
                    parameters={"agency": "str", "rows": "list"})
    replies = iter([FIRST_REPLY, FIXED_REPLY])
    llm = lambda prompt: next(replies)  # noqa: E731
    candidate = spec_compiler.generate(stencil_priming.prime(spec), llm)
    code, result, attempts = self_mend.repair(candidate, llm, validate)
    assert result.ok and attempts == 1 and "import os" not in code
    generated = GeneratedTool(spec=spec, code=code, manifest=packaging.build_manifest(spec, code))
    assert "from count_awards_tool import count_awards" in test_scaffold.stub(spec)

    # Registration and a call through the registry, run in the sandbox.
    registry = ToolRegistry()
    executor = ToolExecutor("sandbox_isolated")
    event = register(generated, registry, executor=executor)
    assert event.manifest_digest == packaging.manifest_digest(generated.manifest)
    tool = registry.get_tool("count_awards")
    assert tool.func({"agency": "NASA", "rows": [1, 2, 3]}) == {"count": 3, "agency": "NASA"}
    with pytest.raises(RuntimeError, match=r"^tool 'count_awards' failed \[sandbox_isolated\]: AttributeError"):
        tool.func(["not", "a", "dict"])

    # The record persisted and enlisted again at a restart.
    incoming = tmp_path / "incoming"
    incoming.mkdir()
    (incoming / "count_awards.json").write_text(json.dumps({"name": "count_awards", "description": "Count awards",
                                                            "code": code}))
    store = tmp_path / "store"
    ToolEnlistment(ToolRegistry(), store, executor=executor).register_all(incoming)
    restarted = ToolRegistry()
    events = ToolEnlistment(restarted, store, executor=executor).rehydrate()
    assert [e.tool_name for e in events] == ["count_awards"]
    assert restarted.get_tool("count_awards").func({"rows": [1]}) == {"count": 1, "agency": None}
    assert [r["resource"] for r in audit.events("acme")] == ["count_awards", "drop_table"]
