import logging

import pytest

import core.registry.roster_catalog as rc
from core.registry.pattern_catalog import PatternCatalog, Template, _semver_key
from core.registry.roster_feed import get_enriched_registry_payload

EXPECTED = {
    "orvane": ("engine", ["orchestrate", "handoff", "workflow_state"]),
    "brisca": ("engine", ["schedule", "recur", "cancel"]),
    "tornel": ("engine", ["register_tool", "construct", "execute"]),
    "anvara": ("engine", ["route", "authorize_provider", "rank"]),
    "plintor": ("engine", ["compose", "template", "render"]),
    "perenne": ("engine", ["write", "retrieve", "search", "compact"]),
    "veritan": ("engine", ["verify", "reverify", "gate"]),
    "sprial": ("agent", {"executable": True, "roles": ["code_runner", "task_executor"], "governingEngine": "orvane", "allowedTools": []}),
    "notara": ("agent", {"executable": True, "roles": ["doc_writer", "summarizer"], "governingEngine": "perenne", "allowedTools": []}),
    "wrighta": ("agent", {"executable": True, "roles": ["artifact_builder"], "governingEngine": "plintor", "allowedTools": []}),
    "dockra": ("agent", {"executable": True, "roles": ["deployer"], "governingEngine": "orvane", "allowedTools": []}),
    "delvin": ("agent", {"executable": True, "roles": ["cdc", "ingestor", "ocr"], "governingEngine": "tornel", "allowedTools": []}),
    "spanlo": ("agent", {"executable": True, "roles": ["connector_broker"], "governingEngine": "anvara", "allowedTools": []}),
}
BASE_KEYS = ["componentId", "name", "layer", "charterCode", "charter", "status", "modules", "governedBy", "notes"]


@pytest.mark.parametrize("layer", [None, "agent", "resource", "execution", "nowhere"], ids=str)
def test_enriched_payload_is_the_base_plus_fields(layer, caplog):
    with caplog.at_level(logging.DEBUG, logger="core.registry.roster_feed"):
        p = get_enriched_registry_payload(layer)
    base = rc.get_registry_payload(layer)
    assert list(p) == ["architectureVersion", "components", "counts", "identifierSchemaVersion"]
    assert p["identifierSchemaVersion"] == "v2.2" and p["counts"] == base["counts"]
    assert [c["componentId"] for c in p["components"]] == [c["componentId"] for c in base["components"]]
    for entry, b in zip(p["components"], base["components"]):
        kind, extra = EXPECTED[entry["componentId"]]
        assert {k: entry[k] for k in BASE_KEYS} == b and list(entry)[:9] == BASE_KEYS
        assert entry["canonicalId"] == entry["componentId"] and entry["kind"] == kind
        tail = "capabilities" if kind == "engine" else "identity"
        assert list(entry)[9:] == ["canonicalId", "kind", tail] and entry[tail] == extra
    assert f"Enriched roster payload assembled: layer={layer} count={len(p['components'])}" in caplog.messages


def test_enriched_payloads_are_fresh():
    a = get_enriched_registry_payload()
    a["components"][0]["capabilities"].append("x")
    a["components"][-1]["identity"]["roles"].append("x")
    b = get_enriched_registry_payload()
    assert b["components"][0]["capabilities"] == ["register_tool", "construct", "execute"]
    assert b["components"][-1]["identity"]["roles"] == ["connector_broker"]
    assert len(b["components"]) == 13


def register(catalog, *versions, tid="t"):
    for v in versions:
        catalog.register(Template(tid, v, "sow", ["a"], "p:" + v))


@pytest.mark.parametrize("versions,listed,latest", [
    (["1.10", "1.9", "1.2"], ["1.2", "1.9", "1.10"], "1.10"),
    (["1.2.0", "1.2"], ["1.2", "1.2.0"], "1.2.0"),
    (["1.0.0-rc1", "1.0.0", "0.9"], ["1.0.0-rc1", "0.9", "1.0.0"], "1.0.0"),
    (["1.0", "1.00"], ["1.0", "1.00"], "1.00"),
    (["-1.0", "0", " 2 . 1 ", "v1", "1_0", "\u0661.\u0662"], ["-1.0", "0", "v1", "\u0661.\u0662", " 2 . 1 ", "1_0"], "1_0"),
], ids=["minor", "prefix", "prerelease", "ties", "int-rules"])
def test_versions_and_latest(versions, listed, latest):
    c = PatternCatalog()
    register(c, *versions)
    assert c.versions("t") == listed
    assert c.get("t").version == latest


def test_semver_key_reads_like_int():
    assert _semver_key("1.9") == [1, 9] and _semver_key("01.2") == [1, 2]
    assert _semver_key("") == [0] and _semver_key("1..2") == [0] and _semver_key("1.0.0-rc1") == [0]
    assert _semver_key(" -1.+2") == [-1, 2] and _semver_key("1__0") == [0] and _semver_key("_1") == [0]
    # Past int64 the part is still read as int() reads it, Unicode digits included.
    huge = "\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669\u0660" * 3
    assert _semver_key(huge + ".1") == [int(huge), 1]
    assert _semver_key("\u0969." + huge) == [3, int(huge)]
    assert _semver_key("123456789012345678901234567890.1") == [123456789012345678901234567890, 1]
    assert _semver_key("-123456789012345678901234567890") == [-123456789012345678901234567890]
    big = PatternCatalog()
    register(big, "99999999999999999999", "-99999999999999999999", "5", "18446744073709551616")
    assert big.versions("t") == ["-99999999999999999999", "5", "18446744073709551616", "99999999999999999999"]


def test_get_replace_and_errors():
    c = PatternCatalog()
    assert c.versions("none") == []
    with pytest.raises(KeyError) as e:
        c.get("none", "1.0")
    assert e.value.args == ("none",)
    register(c, "1.0", "2.0")
    second = Template("t", "1.0", "pws", [], "new")
    c.register(second)
    assert c.versions("t") == ["1.0", "2.0"] and c.get("t", "1.0") is second
    with pytest.raises(KeyError) as e:
        c.get("t", "1.0.0")
    assert e.value.args == ("1.0.0",)
    t = Template("x\ud800", "1.\udc80", "sow")
    c.register(t)
    assert c.get("x\ud800") is t and c.versions("x\ud800") == ["1.\udc80"]
    with pytest.raises(TypeError):
        c.register({"template_id": "t"})
    assert Template("a", "1", "sow").sections == [] and Template("a", "1", "sow").provenance == ""
