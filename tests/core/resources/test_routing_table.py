"""Routing end to end: the compliance router picks the cleared provider (and
audits the decision), then the spend governor picks a card of that provider
under the capability's policy and the month's budget. Nothing falls back."""
import datetime as dt

import pytest

from core.audit.sealed_audit_log import SealedAuditLog
from core.resources.anvara_router import AnvaraRouter, NoCompliantProvider, Workload
from core.resources.spend_governor import (
    BudgetLedger,
    ModelCard,
    ModelCatalog,
    NoAffordableModel,
    PolicyMode,
    RoutingConfig,
    RoutingPolicy,
    SpendGovernorRouter,
)
from core.resources.vendor_registry import ProviderProfile, VendorRegistry

PIN, RATIO, BUDGET = PolicyMode.PIN, PolicyMode.RATIO, PolicyMode.BUDGET


def profile(name, provider, classes, regions, targets, cost, latency=0.0):
    return ProviderProfile(name, provider, frozenset(classes), frozenset(regions), frozenset(targets), cost, latency)


PROFILES = [
    profile("gov-llama", "ollama", ["U", "CUI"], ["us-gov"], ["govcloud", "airgap", "onprem"], 0.5, 40.0),
    profile("gov-bedrock", "bedrock", ["U", "CUI"], ["us-gov"], ["govcloud", "airgap"], 0.3, 20.0),
    profile("openai-us", "openai", ["U"], ["us"], ["commercial"], 0.8),
    profile("azure-us", "azure_openai", ["U"], ["us"], ["commercial"], 1.0),
]
CARDS = [
    ModelCard("openai", "gpt-4o", 2.5, 10.0, quality=92),              # 7.50 a call
    ModelCard("openai", "gpt-4o-mini", 0.15, 0.6, quality=75),         # 0.45 a call
    ModelCard("meta", "llama-70b", 0.0, 0.0, quality=70, provider="ollama"),
    ModelCard("anthropic", "claude", 3.0, 15.0, quality=90, provider="bedrock"),
    ModelCard("amazon", "nova", 0.8, 3.2, quality=72, provider="bedrock"),  # 2.40 a call
]
POLICIES = RoutingConfig(
    default=RoutingPolicy(),
    overrides={
        "summarize": RoutingPolicy(PIN, "openai", "gpt-4o"),
        "draft": RoutingPolicy(BUDGET, monthly_usd=20.0, quality_weight=2),
    },
)

US = dict(classification="U", residency="us", deployment_target="commercial")
GOV = dict(classification="CUI", residency="us-gov", deployment_target="govcloud")
NO_PROVIDER = "no provider cleared for classification={} residency={} target={} budget={}"

# id, workload, capability, spent before, months (decision month, or month of the spend then of the decision),
# expected decision (provider, card, mode, estimate, degraded, blocked, reason) or error (type, message),
# expected audit row (decision, resource, reason)
CASES = [
    ("pin", Workload(**US, task_class="summarize"), "summarize", 0.0, [3],
     ("openai-us", "openai:gpt-4o", PIN, 7.5, False, False, "pinned to openai:gpt-4o"),
     ("allow", "openai-us", "cost=0.8 latency=0.0")),
    ("ratio", Workload(**GOV), "chat", 0.0, [3],
     ("gov-bedrock", "amazon:nova", RATIO, 2.4, False, False, "ratio pick amazon:nova (q=1.0,c=1.0,s=0.0)"),
     ("allow", "gov-bedrock", "cost=0.3 latency=20.0")),
    ("air-gap keeps external providers out", Workload("CUI", "us-gov", deployment_target="airgap"), "chat", 0.0, [3],
     ("gov-llama", "meta:llama-70b", RATIO, 0.0, False, False, "ratio pick meta:llama-70b (q=1.0,c=1.0,s=0.0)"),
     ("allow", "gov-llama", "cost=0.5 latency=40.0")),
    ("budget, within", Workload(**US), "draft", 5.0, [3],
     ("openai-us", "openai:gpt-4o", BUDGET, 7.5, False, False, "within budget (25% used): ratio pick openai:gpt-4o"),
     ("allow", "openai-us", "cost=0.8 latency=0.0")),
    ("budget, under pressure", Workload(**US), "draft", 17.0, [3],
     ("openai-us", "openai:gpt-4o-mini", BUDGET, 0.45, True, False,
      "budget pressure 85% >= 80%: cheapest affordable openai:gpt-4o-mini"),
     ("allow", "openai-us", "cost=0.8 latency=0.0")),
    ("budget, exhausted", Workload(**US), "draft", 19.8, [3],
     ("openai-us", None, BUDGET, 0.45, True, True,
      "budget exhausted: remaining=$0.2000, cheapest openai:gpt-4o-mini=$0.4500"),
     ("allow", "openai-us", "cost=0.8 latency=0.0")),
    ("month rollover", Workload(**US), "draft", 19.8, [3, 4],
     ("openai-us", "openai:gpt-4o", BUDGET, 7.5, False, False, "within budget (0% used): ratio pick openai:gpt-4o"),
     ("allow", "openai-us", "cost=0.8 latency=0.0")),
    ("classification block", Workload("SECRET", "us", deployment_target="commercial"), "chat", 0.0, [3],
     (NoCompliantProvider, NO_PROVIDER.format("SECRET", "us", "commercial", "None")),
     ("deny", "", "no compliant provider")),
    ("residency block", Workload("U", "eu", deployment_target="commercial"), "chat", 0.0, [3],
     (NoCompliantProvider, NO_PROVIDER.format("U", "eu", "commercial", "None")),
     ("deny", "", "no compliant provider")),
    ("deployment-target block", Workload("U", "us", deployment_target="airgap"), "chat", 0.0, [3],
     (NoCompliantProvider, NO_PROVIDER.format("U", "us", "airgap", "None")),
     ("deny", "", "no compliant provider")),
    ("budget cap block", Workload(**US, budget=0.5), "chat", 0.0, [3],
     (NoCompliantProvider, NO_PROVIDER.format("U", "us", "commercial", "0.5")),
     ("deny", "", "no compliant provider")),
    ("pin outside the cleared provider", Workload(**GOV), "summarize", 0.0, [3],
     (NoAffordableModel, "pinned model openai:gpt-4o excluded by compliance filter"),
     ("allow", "gov-bedrock", "cost=0.3 latency=20.0")),
]


class Clock:
    def __init__(self, month):
        self.when = dt.datetime(2026, month, 10, tzinfo=dt.timezone.utc)

    def __call__(self):
        return self.when


@pytest.mark.parametrize("name, workload, capability, spent, months, expected, audit_row", CASES,
                         ids=[c[0] for c in CASES])
def test_routing_case(tmp_path, name, workload, capability, spent, months, expected, audit_row):
    registry = VendorRegistry()
    for p in PROFILES:
        registry.register(p)
    audit = SealedAuditLog(tmp_path)
    compliance = AnvaraRouter(registry, audit=audit, tenant="acme")
    clock = Clock(months[0])
    ledger = BudgetLedger(clock)
    if spent:
        ledger.record(spent, "draft")
    clock.when = clock.when.replace(month=months[-1])
    allowed = {}
    budget = SpendGovernorRouter(ModelCatalog(CARDS), POLICIES, ledger,
                                 compliance_filter=lambda card: card.factory_provider == allowed["provider"])
    spent_before = ledger.spent()

    def decide():
        chosen = compliance.route(workload)
        allowed["provider"] = chosen.provider
        return chosen, budget.route(capability)

    if isinstance(expected[0], type):
        error, message = expected
        with pytest.raises(error) as info:
            decide()
        assert str(info.value) == message
        assert ledger.spent() == spent_before
    else:
        chosen, decision = decide()
        provider, card, mode, estimate, degraded, blocked, reason = expected
        assert chosen.name == provider
        assert (decision.card.key if decision.card else None, decision.mode, decision.degraded, decision.blocked,
                decision.reason) == (card, mode, degraded, blocked, reason)
        assert decision.estimated_cost_usd == pytest.approx(estimate, abs=1e-12)
        assert decision.ok is (not blocked)
        assert ledger.spent() == pytest.approx(spent_before + (0.0 if blocked else estimate))

    rows = audit.events("acme")
    assert len(rows) == 1 and audit.verify("acme")
    row = rows[0]
    assert (row["decision"], row["resource"], row["detail"]["reason"]) == audit_row
    assert (row["scope"], row["actor"], row["action"]) == ("anvara", "engine:anvara", "anvara.route")
    assert row["detail"]["classification"] == workload.classification
    assert row["detail"]["deployment_target"] == workload.deployment_target
