import threading

import pytest

from core.governance import relay_roles as rr
from core.registry.roster_ids import AgentId, EngineId, UnknownIdentifier

TABLE = [
    ("orchestrator", EngineId.ORVANE), ("process_orchestrator", EngineId.ORVANE), ("planner", EngineId.ORVANE),
    ("scheduler", EngineId.BRISCA), ("timing", EngineId.BRISCA), ("workflow_designer", EngineId.TORNEL),
    ("process_modeler", EngineId.TORNEL), ("provider_router", EngineId.ANVARA), ("model_router", EngineId.ANVARA),
    ("architect", EngineId.PLINTOR), ("solution_architect", EngineId.PLINTOR), ("memory", EngineId.PERENNE),
    ("memory_governor", EngineId.PERENNE), ("verifier", EngineId.VERITAN), ("code_verifier", EngineId.VERITAN),
    ("quality_gate", EngineId.VERITAN), ("sprial", AgentId.SPRIAL), ("executor", AgentId.SPRIAL),
    ("notara", AgentId.NOTARA), ("writer", AgentId.NOTARA), ("documenter", AgentId.NOTARA),
    ("wrighta", AgentId.WRIGHTA), ("tool_builder", AgentId.WRIGHTA), ("dockra", AgentId.DOCKRA),
    ("deployer", AgentId.DOCKRA), ("deployment", AgentId.DOCKRA), ("delvin", AgentId.DELVIN),
    ("ingestion", AgentId.DELVIN), ("extractor", AgentId.DELVIN), ("spanlo", AgentId.SPANLO),
    ("connector", AgentId.SPANLO), ("integrator", AgentId.SPANLO),
]


def test_table_in_order_and_read_only():
    assert list(rr._DELIVERY_ROLE_MAP.items()) == TABLE
    with pytest.raises(TypeError):
        rr._DELIVERY_ROLE_MAP["auditor"] = EngineId.VERITAN
    default = rr.default_delivery_role_map()
    assert list(default.items()) == [(k, v.value) for k, v in TABLE]
    default["orchestrator"] = "changed"
    del default["integrator"]
    assert rr.default_delivery_role_map()["orchestrator"] == "orvane" and len(rr.default_delivery_role_map()) == 32
    assert rr.delivery_specialists() == set(EngineId) | set(AgentId) and len(rr.delivery_specialists()) == 13
    assert rr.UnknownIdentifier is UnknownIdentifier


@pytest.mark.parametrize(
    "role, component",
    [
        ("Orchestrator", EngineId.ORVANE), ("  PLANNER  ", EngineId.ORVANE), ("process-orchestrator", EngineId.ORVANE),
        ("Process orchestrator", EngineId.ORVANE), ("quality-gate", EngineId.VERITAN),
        ("Tool Builder", AgentId.WRIGHTA), ("executor", AgentId.SPRIAL),
        # not in the table: the roster's aliases
        ("recurring_scheduler", EngineId.BRISCA), ("codegen", EngineId.VERITAN), ("ocr", AgentId.DELVIN),
        ("orvane", EngineId.ORVANE),
    ],
)
def test_resolution(role, component):
    assert rr.resolve_delivery_role(role) is component
    assert rr.resolve_delivery_role(role=role) is component
    assert rr.storage_role(role) == component.value


@pytest.mark.parametrize("role", ["auditor", "", "   ", "process\torchestrator", "process  orchestrator", "x\ud800"])
def test_unknown_roles(role):
    with pytest.raises(UnknownIdentifier) as err:
        rr.resolve_delivery_role(role)
    assert str(err.value) == "no canonical component id for " + repr(role)
    assert rr.storage_role(role) == "unknown"
    assert rr.identity_fields(role) == {"component": "unknown", "governing_engine": None, "schema_version": "v2.2"}


@pytest.mark.parametrize(
    "role, fields",
    [
        ("architect", ("plintor", "plintor")),
        ("deployer", ("dockra", "orvane")),
        ("writer", ("notara", "perenne")),
        ("connector", ("spanlo", "anvara")),
        ("ocr", ("delvin", "tornel")),
    ],
)
def test_identity_fields(role, fields):
    got = rr.identity_fields(role)
    assert list(got) == ["component", "governing_engine", "schema_version"]
    assert (got["component"], got["governing_engine"], got["schema_version"]) == (*fields, "v2.2")


def test_key_and_argument_types():
    assert rr._key("  Process-Orchestrator ") == "process_orchestrator"
    assert rr._key(value="a  b") == "a__b"
    assert rr._key("a\tb") == "a\tb"
    with pytest.raises(TypeError):
        rr.storage_role(None)
    with pytest.raises(TypeError):
        rr.identity_fields(5)


def test_pure_under_threads():
    out = []

    def work():
        out.append([rr.storage_role(k) for k, _ in TABLE])

    threads = [threading.Thread(target=work) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == [v.value for _, v in TABLE] for r in out) and len(out) == 16
