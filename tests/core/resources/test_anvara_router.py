import dataclasses

import pytest

from core.audit.sealed_audit_log import AuditEvent, SealedAuditLog
from core.resources.anvara_router import (
    EXTERNAL_PROVIDERS,
    AnvaraRouter,
    NoCompliantProvider,
    ProviderConstraint,
    Workload,
    _NO_CALLHOME_TARGETS,
)
from core.resources.vendor_registry import ProviderProfile, VendorRegistry


def profile(name, provider, cost=1.0, latency=0.0, classes=("U",), regions=("us",), targets=("commercial",)):
    return ProviderProfile(name, provider, frozenset(classes), frozenset(regions), frozenset(targets), cost, latency)


def registry(*profiles):
    reg = VendorRegistry()
    for p in profiles:
        reg.register(p)
    return reg


class ListAudit:
    """An audit object of the host: keeps what it is given."""

    def __init__(self):
        self.events = []

    def record(self, event):
        self.events.append(event)
        return {}


def test_constants_and_records():
    assert EXTERNAL_PROVIDERS == frozenset({"openai", "anthropic", "gemini", "grok", "bedrock"})
    assert _NO_CALLHOME_TARGETS == frozenset({"airgap"})
    w = Workload("CUI", "us")
    assert (w.task_class, w.budget, w.deployment_target) == ("", None, None)
    with pytest.raises(dataclasses.FrozenInstanceError):
        w.budget = 1.0
    c = ProviderConstraint("U", "eu")
    assert list(c.as_dict().items()) == [("classification", "U"), ("residency", "eu"), ("deployment_target", None),
                                         ("budget", None)]
    err = NoCompliantProvider(ProviderConstraint("U", "eu", "airgap", 2))
    assert isinstance(err, RuntimeError) and err.constraint.budget == 2.0
    assert str(err) == "no provider cleared for classification=U residency=eu target=airgap budget=2.0"


@pytest.mark.parametrize("workload, expected", [
    # External providers never serve an air-gapped run, even when listed for it.
    (Workload("U", "us", deployment_target="airgap"), "local-airgap"),
    (Workload("U", "us", deployment_target="commercial"), "openai-cheap"),
    # No target: profiles of any target serve, and the air-gap rule never applies.
    (Workload("U", "us"), "bedrock-airgap"),
    (Workload("U", "us", budget=1.0), "bedrock-airgap"),
    (Workload("U", "us", budget=0.5, deployment_target="airgap"), None),
    (Workload("U", "us", budget=3.0, deployment_target="airgap"), "local-airgap"),  # cost equal to budget passes
])
def test_choice(workload, expected):
    reg = registry(
        profile("bedrock-airgap", "bedrock", cost=0.1, targets=("airgap",)),
        profile("openai-cheap", "openai", cost=0.5, targets=("commercial",)),
        profile("local-airgap", "ollama", cost=3.0, targets=("airgap", "onprem")),
    )
    router = AnvaraRouter(reg)
    if expected is None:
        with pytest.raises(NoCompliantProvider):
            router.route(workload)
    else:
        assert router.route(workload) is reg.get(expected)


def test_airgap_with_only_external_providers_is_denied():
    reg = registry(*(profile(f"p-{p}", p, targets=("airgap",)) for p in sorted(EXTERNAL_PROVIDERS)))
    with pytest.raises(NoCompliantProvider, match="target=airgap budget=None"):
        AnvaraRouter(reg).route(Workload("U", "us", deployment_target="airgap"))


def test_budget_zero_keeps_only_free_profiles():
    reg = registry(profile("paid", "ollama", cost=0.01), profile("free", "vllm", cost=0.0))
    assert AnvaraRouter(reg).route(Workload("U", "us", budget=0)).name == "free"
    with pytest.raises(NoCompliantProvider, match="budget=0.0$"):
        AnvaraRouter(registry(profile("paid", "ollama", cost=0.01))).route(Workload("U", "us", budget=0))


def test_ties():
    measured = profile("measured", "ollama", cost=1.0, latency=80.0)
    fast = profile("fast", "vllm", cost=1.0, latency=20.0)
    never_measured = profile("never", "tgi", cost=1.0)
    assert AnvaraRouter(registry(measured, fast)).route(Workload("U", "us")).name == "fast"
    assert AnvaraRouter(registry(measured, fast, never_measured)).route(Workload("U", "us")).name == "never"
    twin_a, twin_b = profile("twin-a", "x", latency=5.0), profile("twin-b", "y", latency=5.0)
    assert AnvaraRouter(registry(twin_b, twin_a)).route(Workload("U", "us")).name == "twin-b"
    # A latency written back between two calls changes the next tie-break.
    reg = registry(measured, fast)
    router = AnvaraRouter(reg)
    reg.update_metrics("measured", measured_latency_ms=1.0)
    assert router.route(Workload("U", "us")).name == "measured"


def test_task_class_only_reaches_the_audit():
    reg = registry(profile("a", "ollama", cost=2.0), profile("b", "vllm", cost=1.0))
    audit = ListAudit()
    router = AnvaraRouter(reg, audit=audit, tenant="acme")
    assert router.route(Workload("U", "us", task_class="summarize")).name == "b"
    assert router.route(Workload("U", "us", task_class="codegen")).name == "b"
    assert [e.detail["task_class"] for e in audit.events] == ["summarize", "codegen"]


def test_audit_rows_in_the_sealed_log(tmp_path):
    log = SealedAuditLog(tmp_path)
    reg = registry(profile("gov", "ollama", cost=0.25, latency=12.5, classes=("CUI",), targets=("govcloud",)))
    router = AnvaraRouter(reg, audit=log, tenant="acme")
    assert router.route(Workload("CUI", "us", "triage", None, "govcloud")).name == "gov"
    with pytest.raises(NoCompliantProvider) as info:
        router.route(Workload("SECRET", "us", "triage", 5.0, "govcloud"))
    assert str(info.value) == "no provider cleared for classification=SECRET residency=us target=govcloud budget=5.0"
    assert info.value.constraint == ProviderConstraint("SECRET", "us", "govcloud", 5.0)
    rows = log.events("acme")
    assert [(r["scope"], r["actor"], r["action"], r["decision"], r["resource"]) for r in rows] == [
        ("anvara", "engine:anvara", "anvara.route", "allow", "gov"),
        ("anvara", "engine:anvara", "anvara.route", "deny", ""),
    ]
    assert list(rows[0]["detail"].items()) == [("classification", "CUI"), ("residency", "us"),
                                               ("deployment_target", "govcloud"), ("task_class", "triage"),
                                               ("reason", "cost=0.25 latency=12.5")]
    assert rows[1]["detail"]["reason"] == "no compliant provider" and "budget" not in rows[1]["detail"]
    assert log.verify("acme")


def test_deny_row_lands_before_the_raise():
    seen_at_raise = []
    audit = ListAudit()
    router = AnvaraRouter(registry(), audit=audit)
    try:
        router.route(Workload("U", "us"))
    except NoCompliantProvider:
        seen_at_raise.extend(audit.events)
    assert len(seen_at_raise) == 1
    event = seen_at_raise[0]
    assert isinstance(event, AuditEvent) and event.tenant == "default" and event.decision == "deny"
    assert event.detail == {"classification": "U", "residency": "us", "deployment_target": None, "task_class": "",
                            "reason": "no compliant provider"}


def test_an_audit_that_raises_is_not_swallowed():
    class Broken:
        def record(self, event):
            raise OSError("disk gone")

    router = AnvaraRouter(registry(profile("a", "ollama")), audit=Broken())
    with pytest.raises(OSError, match="disk gone"):
        router.route(Workload("U", "us"))


def test_without_audit_the_outcome_is_the_same(tmp_path):
    reg = registry(profile("a", "ollama", cost=1e-05, latency=1e16))
    plain, audited = AnvaraRouter(reg), AnvaraRouter(reg, SealedAuditLog(tmp_path), "t")
    assert plain.route(Workload("U", "us")) is audited.route(Workload("U", "us"))
    assert SealedAuditLog(tmp_path).events("t")[0]["detail"]["reason"] == "cost=1e-05 latency=1e+16"
    for router in (plain, audited):
        with pytest.raises(NoCompliantProvider):
            router.route(Workload("U", "eu"))
    assert len(SealedAuditLog(tmp_path).events("t")) == 2
    with pytest.raises(TypeError):
        AnvaraRouter(reg, audit=object())
    with pytest.raises(TypeError):
        AnvaraRouter({"a": 1})
