import dataclasses

import pytest

from core.privacy.deployment import (
    _SETTINGS,
    DeploymentProfile,
    DeploymentSettings,
    settings_for,
    validate_egress,
)

FORBIDS = "deployment profile '{}' forbids external providers; data must not leave the boundary"


def test_profiles_are_text_values_in_order():
    assert [p.value for p in DeploymentProfile] == ["cloud", "fedramp", "air_gapped", "edge"]
    assert DeploymentProfile.AIR_GAPPED == "air_gapped" and isinstance(DeploymentProfile.EDGE, str)


@pytest.mark.parametrize("profile, flags", [
    (DeploymentProfile.CLOUD, (True, False, False)),
    (DeploymentProfile.FEDRAMP, (True, True, False)),
    (DeploymentProfile.AIR_GAPPED, (False, True, True)),
    (DeploymentProfile.EDGE, (False, False, True)),
])
def test_settings_table(profile, flags):
    settings = settings_for(profile)
    assert settings == DeploymentSettings(profile, *flags)
    assert settings.profile is profile
    assert settings_for(profile.value) is settings is _SETTINGS[profile]


@pytest.mark.parametrize("bad", ["CLOUD", "AIR_GAPPED", "", "onprem"])
def test_lookup_is_by_value(bad):
    with pytest.raises(ValueError):
        settings_for(bad)
    with pytest.raises(ValueError):
        validate_egress(bad, False)  # even for an internal target


@pytest.mark.parametrize("profile", ["edge", DeploymentProfile.AIR_GAPPED])
def test_external_egress_is_refused_where_providers_are_forbidden(profile):
    with pytest.raises(RuntimeError) as err:
        validate_egress(profile, True)
    assert str(err.value) == FORBIDS.format(DeploymentProfile(profile).value)


def test_allowed_sends_return_none():
    for profile in DeploymentProfile:
        assert validate_egress(profile, False) is None
    assert validate_egress("cloud", True) is None
    assert validate_egress(DeploymentProfile.FEDRAMP, True) is None


def test_records_are_frozen_values():
    settings = settings_for("cloud")
    with pytest.raises(dataclasses.FrozenInstanceError):
        settings.allow_external_providers = False
    assert settings_for("cloud").allow_external_providers is True
    assert DeploymentSettings("edge", False, False, True) == settings_for("edge")
    assert len({settings_for(p) for p in DeploymentProfile}) == 4
