import logging
import types

import pytest

from core.ai.model_dispatch import DEFAULT_CAPABILITY, _with_card, build_model_router, resolve_tl_config_for_capability
from core.config import VTConfig
from core.resources.spend_governor import (
    ModelCard,
    ModelCatalog,
    PolicyMode,
    RoutingConfig,
    RoutingDecision,
    RoutingPolicy,
    SpendGovernorRouter,
)

LOGGER = "core.ai.model_dispatch"
CARDS = [
    {"vendor": "anthropic", "model": "claude-sonnet", "provider": "bedrock", "input_cost_per_1k": 0.3,
     "output_cost_per_1k": 0.4, "quality": 90},
    {"vendor": "local", "model": "tiny", "input_cost_per_1k": 0.1, "output_cost_per_1k": 0.2, "quality": 40},
]


def vt_config(enabled=True, cards=CARDS, routing=None, formatter=True):
    # Quality counts double, so the ratio pick is the Bedrock-served card.
    routing = routing or {"default": {"quality_weight": 2}}
    cfg = {"spend_governor": {"enabled": enabled, "cards": cards, "routing": routing},
           "taskloom": {"llm": {"provider": "openai", "model_name": "gpt-4o"}}}
    if formatter:
        cfg["taskloom"]["llm_formatter"] = {"provider": "openai", "model_name": "gpt-4o-mini"}
    return VTConfig.model_validate(cfg)


def messages(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def test_constant():
    assert DEFAULT_CAPABILITY == "__default__"


@pytest.mark.parametrize("cfg", [object(), types.SimpleNamespace(spend_governor=None), vt_config(enabled=False),
                                 VTConfig(), types.SimpleNamespace(spend_governor=types.SimpleNamespace())])
def test_no_router_and_no_log(cfg, caplog):
    caplog.set_level(logging.DEBUG)
    assert build_model_router(cfg) is None
    assert messages(caplog) == []


def test_configured_router_reads_the_section():
    router = build_model_router(vt_config(routing={"overrides": {"writer": {"mode": "pin", "vendor": "local",
                                                                            "model": "tiny"}}}))
    assert isinstance(router, SpendGovernorRouter)
    assert router.select("writer").reason == "pinned to local:tiny"
    assert build_model_router(vt_config()) is not router  # a new router and ledger every time


def test_construction_failure_is_logged_and_disables_routing(caplog):
    caplog.set_level(logging.DEBUG)
    assert build_model_router(vt_config(cards=[{"vendor": "v"}])) is None
    (record,) = [r for r in caplog.records if r.name == LOGGER]
    assert (record.levelname, record.getMessage()) == (
        "WARNING", "spend-governor router construction failed; routing disabled")
    assert record.exc_info and record.exc_info[0] is KeyError and "KeyError: 'model'" in caplog.text


def test_without_a_router_the_base_passes_through():
    base = vt_config().taskloom
    out = resolve_tl_config_for_capability(None, "chat", base, record_spend=True)
    assert out[0] is base and out[1] is None
    with pytest.raises(TypeError):
        resolve_tl_config_for_capability(None, "chat", base)  # record_spend is required
    with pytest.raises(TypeError):
        resolve_tl_config_for_capability(None, "chat", base, True)  # and by name only


def test_routed_copy(caplog):
    caplog.set_level(logging.INFO)
    cfg = vt_config()
    router = build_model_router(cfg)
    base = cfg.taskloom
    copy, decision = resolve_tl_config_for_capability(router, DEFAULT_CAPABILITY, base, record_spend=False)
    assert copy is not base and decision.card.key == "anthropic:claude-sonnet"
    assert (copy.llm.provider, copy.llm.model_name) == ("bedrock", "claude-sonnet")
    assert (copy.llm_formatter.provider, copy.llm_formatter.model_name) == ("bedrock", "claude-sonnet")
    assert (base.llm.provider, base.llm.model_name, base.llm_formatter.model_name) == ("openai", "gpt-4o", "gpt-4o-mini")
    assert copy.model_dump() | {"llm": None, "llm_formatter": None} == base.model_dump() | {"llm": None,
                                                                                              "llm_formatter": None}
    assert router.ledger.state().calls == 0
    resolve_tl_config_for_capability(router, "chat", base, record_spend=True)
    assert router.ledger.spent_by("chat") == decision.estimated_cost_usd == 0.5
    assert messages(caplog) == [
        ("INFO", "spend-governor routed capability=__default__ -> anthropic:claude-sonnet (mode=ratio, est=$0.5000)"),
        ("INFO", "spend-governor routed capability=chat -> anthropic:claude-sonnet (mode=ratio, est=$0.5000)")]


def test_formatter_absent_stays_absent():
    cfg = vt_config(formatter=False)
    copy, _ = resolve_tl_config_for_capability(build_model_router(cfg), "x", cfg.taskloom, record_spend=False)
    assert copy.llm.provider == "bedrock" and copy.llm_formatter is None


class FakeRouter:
    def __init__(self, decision=None, error=None):
        self.decision, self.error, self.calls = decision, error, []

    def _decide(self, how, capability):
        self.calls.append((how, capability))
        if self.error:
            raise self.error
        return self.decision

    def route(self, capability):
        return self._decide("route", capability)

    def select(self, capability):
        return self._decide("select", capability)


CARD = ModelCard("local", "tiny", 0.1, 0.2)


@pytest.mark.parametrize("decision, error, message", [
    (None, RuntimeError("ledger offline"),
     "spend-governor routing for capability=chat failed (ledger offline); using the default model"),
    (RoutingDecision("chat", None, PolicyMode.BUDGET, 1.25, True, True, "budget exhausted: remaining=$0.5000, "
                     "cheapest local:tiny=$1.2500"), None,
     "spend-governor routing for capability=chat yielded no model (reason=budget exhausted: remaining=$0.5000, "
     "cheapest local:tiny=$1.2500); using the default model"),
    (types.SimpleNamespace(ok=True, card=None), None,
     "spend-governor routing for capability=chat yielded no model (reason=?); using the default model"),
    (types.SimpleNamespace(card=CARD, reason="no ok attribute"), None,
     "spend-governor routing for capability=chat yielded no model (reason=no ok attribute); using the default model"),
])
def test_failures_fall_back_to_the_base(decision, error, message, caplog):
    caplog.set_level(logging.INFO)
    base = vt_config().taskloom
    out = resolve_tl_config_for_capability(FakeRouter(decision, error), "chat", base, record_spend=True)
    assert out[0] is base and out[1] is None
    assert messages(caplog) == [("WARNING", message)]


def test_info_line_formats(caplog):
    caplog.set_level(logging.INFO)
    base = vt_config().taskloom
    degraded = RoutingDecision("c", CARD, PolicyMode.BUDGET, 0.5, True, False, "budget pressure")
    odd_mode = types.SimpleNamespace(ok=True, card=CARD, mode="custom", estimated_cost_usd=0.123456, degraded=False)
    for decision in (degraded, odd_mode):
        out = resolve_tl_config_for_capability(FakeRouter(decision), "c", base, record_spend=False)
        assert out[1] is decision and out[0].llm.model_name == "tiny"
    assert messages(caplog) == [
        ("INFO", "spend-governor routed capability=c -> local:tiny (mode=budget, est=$0.5000, degraded)"),
        ("INFO", "spend-governor routed capability=c -> local:tiny (mode=custom, est=$0.1235)")]


def test_record_spend_picks_route_or_select():
    router = FakeRouter(RoutingDecision("c", CARD, PolicyMode.RATIO, 0.0, False, False, "r"))
    base = vt_config().taskloom
    resolve_tl_config_for_capability(router, "c", base, record_spend=False)
    resolve_tl_config_for_capability(router, "c", base, record_spend=True)
    assert router.calls == [("select", "c"), ("route", "c")]


def test_skipped_override_keeps_the_recorded_cost(caplog):
    caplog.set_level(logging.INFO)
    router = SpendGovernorRouter(ModelCatalog([CARD]))
    base = types.SimpleNamespace(llm=types.SimpleNamespace(provider="openai", model_name="x"))  # no model_copy
    out = resolve_tl_config_for_capability(router, "c", base, record_spend=True)
    assert out[0] is base and out[1] is None and router.ledger.spent() == CARD.cost_for(1000, 500)
    assert messages(caplog) == [("WARNING", "tl_config.llm does not support model_copy; skipping budget override")]


def test_failing_copy_is_logged_with_its_trace(caplog):
    caplog.set_level(logging.INFO)

    class Llm:
        def model_copy(self, update):
            raise ValueError("frozen llm section")

    class Config:
        llm = Llm()

        def model_copy(self, update):
            raise AssertionError("not reached")

    base = Config()
    assert _with_card(base, CARD) is base
    (record,) = [r for r in caplog.records if r.name == LOGGER]
    assert record.getMessage() == "failed to apply budget model override for local:tiny; using default"
    assert record.levelname == "WARNING" and record.exc_info[0] is ValueError


def test_only_provider_and_model_change():
    base = vt_config().taskloom
    copy = _with_card(base, ModelCard("openai", "o3", 1, 1))
    assert copy.llm.model_dump() == base.llm.model_dump() | {"model_name": "o3"}
    assert copy.scope == base.scope and copy.tool_policy == base.tool_policy
    assert base.llm.model_name == "gpt-4o"
