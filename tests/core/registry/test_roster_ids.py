import dataclasses

import pytest

import core.registry.roster_ids as ids
from core.registry.roster_ids import (
    AgentId,
    EngineId,
    IdentityRecord,
    UnknownIdentifier,
    label_for,
    normalize,
    resolve_agent,
    resolve_component,
    resolve_engine,
    to_storage_id,
)

ENGINES = ["orvane", "brisca", "tornel", "anvara", "plintor", "perenne", "veritan"]
AGENTS = ["sprial", "notara", "wrighta", "dockra", "delvin", "spanlo"]


def test_vocabulary_and_tables():
    assert ids.IDENTIFIER_SCHEMA_VERSION == "v2.2" and ids.UNKNOWN_IDENTIFIER == "unknown"
    assert [e.value for e in EngineId] == ENGINES and [a.value for a in AgentId] == AGENTS
    assert [e.name for e in EngineId] == [v.upper() for v in ENGINES]
    assert EngineId.ANVARA == "anvara" and EngineId("anvara") is EngineId.ANVARA
    assert list(ids._LABELS.values()) == [v.capitalize() for v in ENGINES + AGENTS]
    assert list(ids._LABELS) == list(EngineId) + list(AgentId)
    assert list(ids._ENGINE_ALIASES) == ENGINES + [
        "anvararouter", "anvara_router", "vendor_registry", "process_orchestrator", "scheduler",
        "recurring_scheduler", "memory", "code_verifier", "codegen"]
    assert list(ids._AGENT_ALIASES) == AGENTS + ["ingestion", "ocr", "connector_broker", "deploy", "deployment"]
    assert not set(ids._ENGINE_ALIASES) & set(ids._AGENT_ALIASES)
    assert isinstance(EngineId.TORNEL, ids.ComponentId) and isinstance(AgentId.DELVIN, ids.ComponentId)
    assert not isinstance("tornel", ids.ComponentId)


@pytest.mark.parametrize("value", [
    "Anvara-Router", "ANVARA_ROUTER", " anvara router ", "\tanvara-router\n", "\u00a0Anvara Router\u2003",
    "ΣΑΣ", "İNGESTION", "a-b c\td", "\x1cmemory\x85", "anvara  router",
])
def test_key_matches_python_rule(value):
    # The rule is Python's own str.strip/lower, so Python is the oracle.
    assert ids._key(value) == value.strip().lower().replace("-", "_").replace(" ", "_")


@pytest.mark.parametrize("fn, value, expected", [
    (resolve_component, "orvane", EngineId.ORVANE),
    (resolve_component, "spanlo", AgentId.SPANLO),
    (resolve_component, "  Recurring Scheduler ", EngineId.BRISCA),
    (resolve_component, "Code-Verifier", EngineId.VERITAN),
    (resolve_component, "CONNECTOR BROKER", AgentId.SPANLO),
    (resolve_component, "\tanvara\n", EngineId.ANVARA),
    (resolve_component, "anvara  router", None),
    (resolve_component, "anvara\trouter", None),
    (resolve_engine, "ocr", None),
    (resolve_agent, "ocr", AgentId.DELVIN),
    (resolve_component, "ocr", AgentId.DELVIN),
    (resolve_agent, "memory", None),
    (resolve_component, "memory", EngineId.PERENNE),
    (resolve_agent, "deploy", AgentId.DOCKRA),
    (resolve_agent, "Deployment", AgentId.DOCKRA),
    (resolve_engine, "anvararouter", EngineId.ANVARA),
    (resolve_engine, "vendor_registry", EngineId.ANVARA),
    (resolve_engine, "anvara_rout", None),
    (resolve_engine, "ANVARA", EngineId.ANVARA),
    (resolve_component, AgentId.DOCKRA, AgentId.DOCKRA),
    (resolve_agent, EngineId.ORVANE, None),
])
def test_resolution(fn, value, expected):
    assert fn(value) is expected


@pytest.mark.parametrize("value", ENGINES + AGENTS)
def test_every_canonical_value_normalises_to_itself(value):
    assert normalize(value) == value and to_storage_id(value.upper()) == value


@pytest.mark.parametrize("call, message", [
    (lambda: resolve_engine("sprial", strict=True), "no canonical engine id for 'sprial'"),
    (lambda: resolve_agent(" Orvane ", strict=True), "no canonical agent id for ' Orvane '"),
    (lambda: resolve_component("", strict=True), "no canonical component id for ''"),
    (lambda: normalize("unknown"), "no canonical component id for 'unknown'"),
    (lambda: normalize("Tornel Registry"), "no canonical component id for 'Tornel Registry'"),
])
def test_strict_failures_quote_the_input_as_given(call, message):
    with pytest.raises(UnknownIdentifier) as info:
        call()
    assert str(info.value) == message and isinstance(info.value, ValueError)


def test_non_strict_never_raises_and_storage_sentinel():
    assert normalize("unknown", strict=False) is None
    assert resolve_component("nothing at all") is None
    assert to_storage_id("Process Orchestrator") == "orvane"
    assert [to_storage_id(v) for v in ("unknown", "", "tornel registry")] == ["unknown"] * 3
    with pytest.raises(TypeError):
        resolve_engine("orvane", True)  # strict is keyword-only


@pytest.mark.parametrize("bad", [None, 7, b"anvara", ["anvara"]])
def test_non_text_is_refused_before_any_lookup(bad):
    for fn in (resolve_engine, resolve_agent, resolve_component, normalize, to_storage_id):
        with pytest.raises(TypeError):
            fn(bad)


def test_labels():
    assert label_for(EngineId.VERITAN) == "Veritan" and label_for(AgentId.WRIGHTA) == "Wrighta"
    assert len(ids._LABELS) == 13
    with pytest.raises(KeyError):
        label_for("nobody")


def test_identity_record():
    rec = IdentityRecord(EngineId.PERENNE, "core.memory.recall")
    assert rec.version == "v2.2" and rec.storage_key == "perenne" and rec.label == "Perenne"
    assert list(rec.as_dict().items()) == [("canonical_id", "perenne"), ("label", "Perenne"),
                                           ("implementation", "core.memory.recall"), ("version", "v2.2")]
    assert rec.canonical_id is EngineId.PERENNE
    assert {rec: 1}[IdentityRecord(canonical_id=EngineId.PERENNE, implementation="core.memory.recall")] == 1
    assert rec != IdentityRecord(EngineId.PERENNE, "core.memory.recall", "v3")
    assert IdentityRecord(AgentId.SPANLO, "x", version="v9").as_dict()["version"] == "v9"
    with pytest.raises(dataclasses.FrozenInstanceError):
        rec.implementation = "other"
    with pytest.raises(TypeError):
        IdentityRecord("no such component", "x")
