import dataclasses

import pytest

from core.integrations.spanlo import (CallClassification, DestinationPolicy, SpanloBroker, SpanloGovernanceViolation,
                                      SpanloRequest)
from core.integrations import spanlo_registry as reg


def test_builtin_table():
    assert list(reg.DEFAULT_DESTINATIONS) == ["salesforce", "powerbi", "gravik", "msgraph", "logingov",
                                              "notify_webhook", "rest", "elastic", "unanet"]
    sf = reg.policy_for("salesforce")
    assert len(sf.allowed_hosts) == 2 and sf.data_classification == "CUI" and sf.timeout_seconds == 30.0
    assert (sf.tls_required, sf.max_retries, sf.consequential_requires_approval,
            sf.idempotency_required_for_writes, sf.enabled) == (True, 1, True, True, True)
    assert reg.policy_for("msgraph").data_classification == "U"
    assert reg.policy_for("powerbi").allowed_hosts & reg.policy_for("msgraph").allowed_hosts
    assert (reg.policy_for("gravik").data_classification, reg.policy_for("gravik").allowed_hosts) == ("PHI", frozenset())
    unanet = reg.policy_for("unanet")
    assert unanet.allowed_hosts == frozenset() and unanet.data_classification == "CUI"
    for name, policy in reg.DEFAULT_DESTINATIONS.items():
        assert policy.name == name
    with pytest.raises(TypeError):
        reg.DEFAULT_DESTINATIONS["rest"] = None


def test_overrides_and_missing_names():
    off = DestinationPolicy(name="powerbi", allowed_hosts={"api.powerbi.com"}, enabled=False)
    assert reg.policy_for("powerbi", overrides={"powerbi": off}) is off
    extra = DestinationPolicy(name="custom", allowed_hosts={"c.example"})
    assert reg.policy_for("custom", overrides={"custom": extra}) is extra
    with pytest.raises(KeyError) as err:
        reg.policy_for("custom")
    assert err.value.args == ("no Spanlo destination policy registered for 'custom'",)
    with pytest.raises(KeyError):
        reg.policy_for_host("nope", "h")
    assert reg.policy_for("rest", overrides={}) == reg.policy_for("rest", overrides=None)
    narrowed = reg.policy_for_host("powerbi", "x.example", overrides={"powerbi": off})
    assert narrowed.enabled is False and narrowed.allowed_hosts == frozenset({"x.example"})
    assert reg.DEFAULT_DESTINATIONS["powerbi"].enabled is True


def test_host_narrowing_with_the_broker():
    rest = reg.policy_for_host("rest", "api.example.com")
    assert rest == reg.policy_for("rest").__replace__(allowed_hosts=frozenset({"api.example.com"}))
    assert reg.policy_for_host("rest", "").allowed_hosts == frozenset()
    sf = reg.policy_for_host("salesforce", "my.salesforce.com")
    assert sf.allowed_hosts == frozenset({"my.salesforce.com"})
    broker = SpanloBroker(transport=None)
    req = lambda url: SpanloRequest(destination="rest", classification=CallClassification.READ, method="GET", url=url)
    broker.authorize(req("https://api.example.com/x"), rest)
    with pytest.raises(SpanloGovernanceViolation):
        broker.authorize(req("https://login.salesforce.com/"), sf)
    with pytest.raises(SpanloGovernanceViolation):  # an upper-case host never matches the lower-case URL host
        broker.authorize(req("https://api.example.com/x"), reg.policy_for_host("rest", "API.example.com"))


def test_coverage_lists():
    assert reg.CORE_SPANLO_MIGRATED_MODULES == frozenset({"core/integrations/connectors/crm_connector",
                                                          "core/integrations/connectors/bi_report_connector"})
    assert reg.APP_SPANLO_MIGRATED_MODULES == frozenset()
    assert len(reg.CORE_EXTERNAL_EGRESS_ALLOWLIST) == 5 and "core/observability/outbound_call_meter" in reg.CORE_EXTERNAL_EGRESS_ALLOWLIST
    assert len(reg.APP_EXTERNAL_EGRESS_ALLOWLIST) == 13 and "webapp/app" in reg.APP_EXTERNAL_EGRESS_ALLOWLIST
