import logging
import subprocess
import sys

import pytest

import core.registry.roster_catalog as rc
from core.registry.roster_ids import AgentId, EngineId

ORDER = ["tornel", "anvara", "perenne", "orvane", "brisca", "plintor", "veritan",
         "sprial", "notara", "wrighta", "dockra", "delvin", "spanlo"]
KEYS = ["componentId", "name", "layer", "charterCode", "charter", "status", "modules", "governedBy", "notes"]


def test_roster_order_and_constants():
    assert [c.component_id for c in rc.COMPONENTS] == ORDER
    assert rc.STATUSES == ("implemented", "partial", "charter")
    assert rc.LAYERS == ("resource", "execution", "agent")
    assert list(rc._BY_ID) == ORDER
    with pytest.raises(TypeError):
        rc._BY_ID["x"] = rc.COMPONENTS[0]
    rc._validate_roster()


def test_whole_payload():
    p = rc.get_registry_payload()
    assert list(p) == ["architectureVersion", "components", "counts"]
    assert p["architectureVersion"] == "v2.2"
    assert [c["componentId"] for c in p["components"]] == ORDER
    assert list(p["counts"].items()) == [("total", 13), ("implemented", 0), ("partial", 10), ("charter", 3)]
    for c in p["components"]:
        assert list(c) == KEYS


@pytest.mark.parametrize("layer,ids", [
    ("agent", ORDER[7:]), ("resource", ORDER[:3]), ("execution", ORDER[3:7]),
    ("Agent", []), ("", []), ("cloud", []), ("agent\udc80", []),
], ids=["agent", "resource", "execution", "capital", "empty", "unknown", "surrogate"])
def test_layer_filter_keeps_whole_roster_counts(layer, ids):
    p = rc.get_registry_payload(layer)
    assert [c["componentId"] for c in p["components"]] == ids
    assert p["counts"] == {"total": 13, "implemented": 0, "partial": 10, "charter": 3}


def test_component_maps():
    by = {c["componentId"]: c for c in rc.get_registry_payload()["components"]}
    assert by["wrighta"]["charterCode"] is None
    assert by["wrighta"]["governedBy"] == "anvara"
    assert by["wrighta"]["modules"] == [] and by["wrighta"]["notes"] == ""
    assert by["tornel"]["governedBy"] is None
    assert by["tornel"]["charter"] == "Tool registry & construction \u2014 tools built under agency security policy."
    assert by["plintor"]["modules"][-1] == "core/registry/pattern_catalog"
    assert by["orvane"]["charterCode"] == "Orvane v2.0"


def test_payload_maps_belong_to_the_caller():
    p = rc.get_registry_payload()
    p["components"][0]["extra"] = 1
    p["components"][0]["modules"].append("x")
    q = rc.get_registry_payload()
    assert "extra" not in q["components"][0]
    assert q["components"][0]["modules"] == ["core/tool_generation"]
    d = rc.COMPONENTS[1].to_dict()
    d["modules"].append("y")
    assert rc.COMPONENTS[1].modules == ("core/resources", "capabilities/evaluation")


def test_get_component_is_exact():
    assert rc.get_component("tornel") is rc.COMPONENTS[0] or rc.get_component("tornel") == rc.COMPONENTS[0]
    for miss in ["Tornel", "TORNEL", " tornel", "tool_registry", "", "\ud800"]:
        assert rc.get_component(miss) is None
    with pytest.raises(TypeError):
        rc.get_component(None)


def test_canonical_ids_and_record_shape():
    assert rc.get_component("tornel").canonical_id is EngineId.TORNEL
    assert rc.get_component("dockra").canonical_id is AgentId.DOCKRA
    rec = rc.get_component("anvara")
    with pytest.raises(AttributeError):
        rec.status = "implemented"
    assert hash(rec) == hash(rc.get_component("anvara"))
    bad = rc.ComponentRecord(component_id="nope", name="N", layer="agent", charter_code=None, charter="c",
                             status="charter")
    with pytest.raises(ValueError, match="nope"):
        bad.canonical_id
    assert bad.modules == () and bad.governed_by is None and bad.notes == ""


def test_debug_log(caplog):
    with caplog.at_level(logging.DEBUG, logger="core.registry.roster_catalog"):
        rc.get_registry_payload("agent")
        rc.get_registry_payload()
    msgs = [r.getMessage() for r in caplog.records if r.name == "core.registry.roster_catalog"]
    assert msgs == ["Registry payload assembled: layer=agent components=6",
                    "Registry payload assembled: layer=None components=13"]


def test_relay_roles_loads_the_lineage_module():
    code = ("import sys, core.governance.relay_roles as r; "
            "assert 'core.registry.agent_lineage' in sys.modules; "
            "print(r.identity_fields('deployer'))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
