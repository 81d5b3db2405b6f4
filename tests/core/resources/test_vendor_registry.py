import dataclasses
import logging

import pytest

from core.resources.vendor_registry import ProviderProfile, VendorRegistry

LOGGER = "core.resources.vendor_registry"


def profile(name, provider="ollama", classes=("U",), regions=("us",), targets=("onprem",), cost=0.0, latency=0.0):
    return ProviderProfile(name, provider, frozenset(classes), frozenset(regions), frozenset(targets), cost, latency)


def test_profile_is_a_frozen_value():
    p = profile("a", classes=("U", "CUI"))
    assert p == ProviderProfile(name="a", provider="ollama", classifications_cleared={"CUI", "U"},
                                residency_regions=["us"], deployment_targets=("onprem",))
    assert isinstance(p.classifications_cleared, frozenset) and p.classifications_cleared == {"U", "CUI"}
    assert len({p, profile("a", classes=("CUI", "U"))}) == 1
    assert ProviderProfile("x", "y").deployment_targets == frozenset() and ProviderProfile("x", "y").unit_cost == 0.0
    with pytest.raises(dataclasses.FrozenInstanceError):
        p.unit_cost = 1.0
    # A single text is not a set of levels: "CUI" would otherwise clear "C", "U" and "I".
    with pytest.raises(TypeError):
        ProviderProfile("x", "y", "CUI")


@pytest.mark.parametrize("query, expected", [
    (("U", "us", None), ["a", "no-targets", "b"]),
    (("U", "us", "onprem"), ["a", "b"]),
    (("U", "us", "airgap"), ["b"]),
    (("CUI", "us", None), ["b"]),     # clearing SECRET does not clear CUI
    (("SECRET", "us", None), ["s", "b"]),
    (("u", "us", None), []),          # exact case
    (("U", " us", None), []),         # untrimmed
    (("U", "eu", "onprem"), []),
])
def test_eligible_applies_the_three_constraints_exactly(query, expected):
    reg = VendorRegistry()
    reg.register(profile("a"))
    reg.register(profile("nothing-cleared", classes=()))
    reg.register(profile("s", classes=("SECRET",)))
    reg.register(profile("no-targets", targets=()))
    reg.register(profile("b", classes=("U", "CUI", "SECRET"), targets=("onprem", "airgap")))
    classification, residency, target = query
    assert [p.name for p in reg.eligible(classification, residency, deployment_target=target)] == expected
    if target is None:
        assert [p.name for p in reg.eligible(classification, residency)] == expected


def test_empty_registry():
    reg = VendorRegistry()
    assert reg.all() == [] and reg.eligible("U", "us") == []
    with pytest.raises(KeyError) as info:
        reg.get("missing")
    assert info.value.args == ("missing",)


def test_reregistering_replaces_in_place(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    reg = VendorRegistry()
    first_a = profile("A", cost=1.0)
    reg.register(first_a)
    reg.register(profile("B", provider="openai"))
    reg.register(profile("A", provider="bedrock", cost=2.0))
    assert [(p.name, p.provider) for p in reg.all()] == [("A", "bedrock"), ("B", "openai")]
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "registered provider profile: A (ollama)", "registered provider profile: B (openai)",
        "registered provider profile: A (bedrock)"]
    assert reg.all() is not reg.all() and reg.get("B") is reg.all()[1]


def test_update_metrics_replaces_the_record():
    reg = VendorRegistry()
    reg.register(profile("A", cost=1.5, latency=40.0))
    before = reg.get("A")
    updated = reg.update_metrics("A", measured_latency_ms=12.5)
    assert (updated.unit_cost, updated.measured_latency_ms) == (1.5, 12.5)
    assert updated == reg.get("A") and (before.measured_latency_ms, before.unit_cost) == (40.0, 1.5)
    assert reg.update_metrics("A") == updated
    assert reg.update_metrics("A", unit_cost=0.0).unit_cost == 0.0
    assert reg.update_metrics("A", measured_latency_ms=-3.0).measured_latency_ms == -3.0  # stored as given
    with pytest.raises(TypeError):
        reg.update_metrics("A", 1.0)  # metrics by name only
    with pytest.raises(KeyError):
        reg.update_metrics("ghost", unit_cost=1.0)
    assert [p.name for p in reg.all()] == ["A"]


def test_stored_text_with_lone_surrogates_reads_back_as_stored():
    # Python keeps any str in a profile; every field reads back unchanged.
    p = ProviderProfile("n\ud800", "az\udfff", classifications_cleared={"CUI\ud800"}, residency_regions=["us\udc00"],
                        deployment_targets=("onprem",))
    assert (p.name, p.provider) == ("n\ud800", "az\udfff")
    assert p.classifications_cleared == frozenset({"CUI\ud800"}) and p.residency_regions == frozenset({"us\udc00"})
    assert "'CUI\\ud800'" in repr(p) and "'n\\ud800'" in repr(p)
    assert p.clears("CUI\ud800") and not p.clears("CUI") and p.resident_in("us\udc00")
    reg = VendorRegistry()
    reg.register(p)
    assert reg.get("n\ud800") == p and reg.eligible("CUI\ud800", "us\udc00") == [p]
    assert reg.update_metrics("n\ud800", unit_cost=2.0).name == "n\ud800"


def test_profiles_from_configuration_keep_lone_surrogates():
    from core.resources.vendor_profiles import VendorProfilesError, provider_profile_from_config

    p = provider_profile_from_config("p\ud800", {"provider": "ollama", "classifications_cleared": ["U\udfff"],
                                                 "residency_regions": ["us"], "deployment_targets": ["onprem"]})
    assert p.name == "p\ud800" and p.classifications_cleared == {"U\udfff"}
    with pytest.raises(VendorProfilesError) as info:
        provider_profile_from_config("p\ud800", {"provider": ""})
    assert "p\\ud800" in str(info.value)
