import logging
import math

import pytest

from core.resources.vendor_profiles import (
    VALID_DEPLOYMENT_TARGETS,
    VendorProfilesError,
    build_vendor_registry,
    provider_profile_from_config,
    provider_profiles_from_config,
)
from core.resources.vendor_registry import ProviderProfile, VendorRegistry

LOGGERS = ("core.resources.vendor_profiles", "core.resources.vendor_registry")


def block(**overrides):
    out = {"provider": "ollama", "classifications_cleared": ["U", "CUI"], "residency_regions": ["us-gov"],
           "deployment_targets": ["onprem", "airgap"]}
    out.update(overrides)
    return {k: v for k, v in out.items() if v is not ...}


def test_valid_targets():
    assert VALID_DEPLOYMENT_TARGETS == frozenset({"commercial", "govcloud", "onprem", "airgap"})


def test_valid_block():
    p = provider_profile_from_config("local", block(provider="  ollama \t", classifications_cleared=["U", "U", " u"],
                                                    unit_cost="0.25", measured_latency_ms=12, name="ignored"))
    assert p == ProviderProfile("local", "ollama", frozenset({"U", " u"}), frozenset({"us-gov"}),
                                frozenset({"onprem", "airgap"}), 0.25, 12.0)
    assert provider_profile_from_config(name="z", block=block()).unit_cost == 0.0
    assert provider_profile_from_config("z", block(unit_cost=0, measured_latency_ms=True)).measured_latency_ms == 1.0
    # Elements are read as text, whatever their kind.
    assert provider_profile_from_config("z", block(classifications_cleared=[1, "U"])).classifications_cleared == {"1", "U"}


@pytest.mark.parametrize("overrides, tail", [
    (dict(provider=...), " is missing 'provider'"),
    (dict(provider="   "), " is missing 'provider'"),
    (dict(provider=None), " is missing 'provider'"),
    (dict(classifications_cleared=..., residency_regions=..., deployment_targets=...),
     " clears no classification (fail closed)"),
    (dict(classifications_cleared=[]), " clears no classification (fail closed)"),
    (dict(residency_regions=()), " declares no residency region (fail closed)"),
    (dict(deployment_targets=...), " declares no deployment target (fail closed)"),
    (dict(deployment_targets=["edge", "cloud", "airgap"]), " names unknown deployment target(s) ['cloud', 'edge']"),
    (dict(deployment_targets=["AIRGAP", "OnPrem"]), " names unknown deployment target(s) ['AIRGAP', 'OnPrem']"),
    (dict(unit_cost="cheap"), " has a non-numeric cost/latency"),
    (dict(measured_latency_ms=[1]), " has a non-numeric cost/latency"),
    (dict(unit_cost=None), " has a non-numeric cost/latency"),
    (dict(unit_cost=float("nan")), " has a non-numeric cost/latency"),
    (dict(unit_cost="NaN"), " has a non-numeric cost/latency"),
    (dict(measured_latency_ms="inf"), " has a non-numeric cost/latency"),
    (dict(unit_cost=10 ** 400), " has a non-numeric cost/latency"),
    (dict(measured_latency_ms=-1), " has a negative cost/latency"),
    (dict(unit_cost="-0.5"), " has a negative cost/latency"),
    # A bare text where a list belongs is refused, never read letter by letter.
    (dict(classifications_cleared="CUI"), " gives 'classifications_cleared' as str, not a list (fail closed)"),
    (dict(residency_regions="us"), " gives 'residency_regions' as str, not a list (fail closed)"),
    (dict(deployment_targets=b"airgap"), " gives 'deployment_targets' as bytes, not a list (fail closed)"),
    (dict(deployment_targets={"airgap": True}), " gives 'deployment_targets' as dict, not a list (fail closed)"),
    (dict(classifications_cleared=None), " gives 'classifications_cleared' as NoneType, not a list (fail closed)"),
])
def test_malformed_blocks(overrides, tail):
    with pytest.raises(VendorProfilesError) as info:
        provider_profile_from_config("p1", block(**overrides))
    assert str(info.value) == "provider profile 'p1'" + tail
    assert isinstance(info.value, ValueError)


def test_first_failed_check_wins():
    with pytest.raises(VendorProfilesError, match="is missing 'provider'"):
        provider_profile_from_config("p1", {"classifications_cleared": "CUI", "unit_cost": -1})
    with pytest.raises(VendorProfilesError, match="as str, not a list"):
        provider_profile_from_config("p1", block(classifications_cleared="CUI", residency_regions=[]))


@pytest.mark.parametrize("value, cause", [("cheap", ValueError), ([1.0], TypeError), (None, TypeError)])
def test_conversion_failure_is_the_cause(value, cause):
    with pytest.raises(VendorProfilesError) as info:
        provider_profile_from_config("p1", block(unit_cost=value))
    assert type(info.value.__cause__) is cause and info.value.__suppress_context__


def test_names_are_quoted_as_python_does():
    with pytest.raises(VendorProfilesError) as info:
        provider_profile_from_config("it's", block(provider=""))
    assert str(info.value) == 'provider profile "it\'s" is missing \'provider\''


def test_registry_from_configuration(caplog):
    caplog.set_level(logging.DEBUG)
    reg = build_vendor_registry({"c": block(), "a": block(provider="openai"), "b": block(provider="bedrock")})
    assert isinstance(reg, VendorRegistry) and [p.name for p in reg.all()] == ["c", "a", "b"]
    assert [r.getMessage() for r in caplog.records if r.name in LOGGERS] == [
        "registered provider profile: c (ollama)", "registered provider profile: a (openai)",
        "registered provider profile: b (bedrock)", "populated provider registry with 3 profile(s)"]
    assert [p.provider for p in provider_profiles_from_config({"x": block(), "y": block(provider="grok")})] == [
        "ollama", "grok"]


def test_empty_mapping_gives_an_empty_registry(caplog):
    caplog.set_level(logging.INFO)
    assert provider_profiles_from_config({}) == []
    reg = build_vendor_registry({})
    assert reg.all() == []
    assert [r.getMessage() for r in caplog.records] == ["populated provider registry with 0 profile(s)"]


def test_one_malformed_block_means_no_registry(caplog):
    caplog.set_level(logging.DEBUG)
    providers = {"a": block(), "b": block(unit_cost=-2), "c": {"provider": 5}}
    with pytest.raises(VendorProfilesError, match="'b' has a negative cost/latency"):
        build_vendor_registry(providers)
    with pytest.raises(VendorProfilesError, match="'b'"):
        provider_profiles_from_config(providers)
    assert [r for r in caplog.records if r.name in LOGGERS] == []


@pytest.mark.parametrize("providers", [["a"], "a", None, {"a": ["provider", "x"]}, {"a": None}])
def test_non_mappings_are_type_errors(providers):
    with pytest.raises(TypeError):
        build_vendor_registry(providers)
