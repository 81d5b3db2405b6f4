import dataclasses
import datetime as dt
import logging
import threading

import pytest

import core.resources.spend_governor as sg
from core.resources.spend_governor import (
    BudgetLedger,
    LedgerState,
    ModelCard,
    ModelCatalog,
    NoAffordableModel,
    PolicyMode,
    RoutingConfig,
    RoutingDecision,
    RoutingPolicy,
    SpeedClass,
    SpendGovernorRouter,
)

LOGGER = "core.resources.spend_governor"
UTC = dt.timezone.utc


class Clock:
    """A settable clock for the ledger."""

    def __init__(self, when):
        self.when = when

    def __call__(self):
        return self.when


def at(year, month, day=1, hour=0, minute=0):
    return dt.datetime(year, month, day, hour, minute, tzinfo=UTC)


# ------------------------------------------------------------------ cards

def test_card_arithmetic_and_names():
    card = ModelCard("anthropic", "claude", 2.0, 6.0)
    assert card.key == "anthropic:claude" and card.factory_provider == "anthropic"
    assert ModelCard("anthropic", "claude", 2.0, 6.0, provider="bedrock").factory_provider == "bedrock"
    assert card.cost_for(1000, 500) == 5.0 and card.cost_for(0, 0) == 0.0 and card.cost_for(1500.5, 0) == 3.001
    assert [card.blended_cost_per_1k(), card.blended_cost_per_1k(0.25), card.blended_cost_per_1k(-1),
            card.blended_cost_per_1k(3)] == [4.0, 3.0, 2.0, 6.0]
    assert [s.rank for s in SpeedClass] == [0.0, 0.5, 1.0] and [s.value for s in SpeedClass] == ["slow", "medium", "fast"]
    assert (card.quality, card.speed, card.provider, card.context_window, card.enabled) == (
        0.0, SpeedClass.MEDIUM, "", 0, True)
    with pytest.raises(dataclasses.FrozenInstanceError):
        card.quality = 5
    assert card == ModelCard(vendor="anthropic", model="claude", input_cost_per_1k=2, output_cost_per_1k=6)
    assert ModelCard("v", "m", -1.0, 0.0, quality=250).quality == 250  # nothing checked
    with pytest.raises(ValueError):
        SpeedClass("warp")


@pytest.mark.parametrize("row, expected", [
    ({"vendor": "local", "model": "tiny"}, dict(input_cost_per_1k=0.0, quality=0.0, speed=SpeedClass.MEDIUM,
                                                provider="", factory_provider="local", context_window=0, enabled=True)),
    ({"vendor": "v", "model": "m", "speed": "FAST"}, dict(speed=SpeedClass.FAST)),
    ({"vendor": "v", "model": "m", "speed": "sLoW"}, dict(speed=SpeedClass.SLOW)),
    ({"vendor": "v", "model": "m", "speed": " fast"}, dict(speed=SpeedClass.MEDIUM)),
    ({"vendor": "v", "model": "m", "speed": "warp"}, dict(speed=SpeedClass.MEDIUM)),
    ({"vendor": "v", "model": "m", "speed": None}, dict(speed=SpeedClass.MEDIUM)),
    ({"vendor": "v", "model": "m", "enabled": False}, dict(enabled=False)),
    ({"vendor": "v", "model": "m", "enabled": 0}, dict(enabled=False)),
    ({"vendor": "v", "model": "m", "enabled": ""}, dict(enabled=False)),
    ({"vendor": "v", "model": "m", "enabled": "false"}, dict(enabled=True)),  # any non-empty text is true
    ({"vendor": "v", "model": "m", "context_window": 512.9}, dict(context_window=512)),
    ({"vendor": "v", "model": "m", "context_window": "4096"}, dict(context_window=4096)),
    ({"vendor": "v", "model": "m", "quality": "87.5", "input_cost_per_1k": True}, dict(quality=87.5, input_cost_per_1k=1.0)),
    ({"vendor": 7, "model": 1.5, "provider": 3}, dict(vendor="7", model="1.5", provider="3")),
    ({"vendor": "v", "model": "m", "unknown": [1, 2]}, dict(vendor="v")),
])
def test_cards_from_rows(row, expected):
    (card,) = ModelCatalog.from_mapping([row]).all(include_disabled=True)
    for name, value in expected.items():
        assert getattr(card, name) == value, name


@pytest.mark.parametrize("row, error", [
    ({"model": "m"}, KeyError),
    ({"vendor": "v"}, KeyError),
    ({"vendor": "v", "model": "m", "context_window": "4k"}, ValueError),
    ({"vendor": "v", "model": "m", "context_window": "4.5"}, ValueError),
    ({"vendor": "v", "model": "m", "quality": None}, TypeError),
    ({"vendor": "v", "model": "m", "input_cost_per_1k": "cheap"}, ValueError),
    ({"vendor": "v", "model": "m", "output_cost_per_1k": [1]}, TypeError),
])
def test_bad_rows(row, error):
    with pytest.raises(error):
        ModelCatalog.from_mapping([{"vendor": "ok", "model": "first"}, row])


@pytest.mark.parametrize("prices", [dict(input_cost_per_1k=float("nan")), dict(output_cost_per_1k=float("inf")),
                                    dict(input_cost_per_1k=float("-inf"))])
def test_non_finite_prices_and_weights_are_refused(prices):
    with pytest.raises(ValueError, match="^model card prices must be finite$"):
        ModelCard(**{"vendor": "v", "model": "m", "input_cost_per_1k": 0.1, "output_cost_per_1k": 0.2, **prices})
    with pytest.raises(ValueError, match="^model card prices must be finite$"):
        ModelCatalog.from_mapping([{"vendor": "v", "model": "m", **{k: str(v) for k, v in prices.items()}}])
    with pytest.raises(ValueError, match="^policy weights must be finite$"):
        RoutingPolicy.from_mapping({"cost_weight": "nan"})
    # Negative prices stay accepted, as before.
    assert ModelCard("v", "m", -1.0, 0.0).input_cost_per_1k == -1.0


def test_catalogue_order_lookup_and_filters(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    cat = ModelCatalog.from_mapping([
        {"vendor": "openai", "model": "a", "quality": 1},
        {"vendor": "local", "model": "b", "enabled": False},
        {"vendor": "openai", "model": "c"},
        {"vendor": "openai", "model": "a", "quality": 2, "extra": "ignored"},
    ])
    assert [c.key for c in cat.all()] == ["openai:a", "openai:c"]
    assert [c.key for c in cat.all(include_disabled=True)] == ["openai:a", "local:b", "openai:c"]
    assert cat.get("openai", "a").quality == 2.0
    assert cat.get("local", "b").enabled is False and cat.get("OpenAI", "a") is None
    assert cat.for_vendor("local") == [] and [c.model for c in cat.for_vendor("openai")] == ["a", "c"]
    assert [r.getMessage() for r in caplog.records] == ["registered model card: openai:a", "registered model card: local:b",
                                                        "registered model card: openai:c", "registered model card: openai:a"]
    assert ModelCatalog().all() == [] and ModelCatalog(None).all() == []
    with pytest.raises(TypeError):
        cat.register({"vendor": "x"})

    class MyCatalog(ModelCatalog):
        pass

    assert type(MyCatalog.from_mapping([])) is MyCatalog


def test_optional_conversions():
    assert sg._opt_str(None) is None and sg._opt_str("") == "" and sg._opt_str(5) == "5"
    assert sg._opt_float(None) is None and sg._opt_float("2.5") == 2.5 and sg._opt_float(True) == 1.0
    with pytest.raises(ValueError):
        sg._opt_float("two")


# ---------------------------------------------------------------- policies

def test_policy_defaults_and_validation():
    p = RoutingPolicy()
    assert (p.mode, p.vendor, p.model, p.quality_weight, p.cost_weight, p.speed_weight, p.monthly_usd, p.min_quality,
            p.est_input_tokens, p.est_output_tokens) == (PolicyMode.RATIO, None, None, 1.0, 1.0, 0.0, None, 0.0, 1000, 500)
    assert RoutingPolicy(PolicyMode.PIN, "v", "m", quality_weight=3, monthly_usd=9).mode is PolicyMode.PIN
    assert RoutingPolicy(mode="budget", monthly_usd=0).monthly_usd == 0.0
    assert RoutingPolicy(quality_weight=0, cost_weight=0, speed_weight=0).cost_weight == 0.0
    with pytest.raises(dataclasses.FrozenInstanceError):
        p.min_quality = 1


@pytest.mark.parametrize("kwargs, message", [
    (dict(mode=PolicyMode.PIN, vendor="v", model=""), "PIN policy requires vendor and model"),
    (dict(mode=PolicyMode.PIN, vendor=None, model="m", cost_weight=-1), "PIN policy requires vendor and model"),
    (dict(mode=PolicyMode.BUDGET), "BUDGET policy requires monthly_usd"),
    (dict(speed_weight=-0.1), "policy weights must be non-negative"),
    (dict(mode=PolicyMode.BUDGET, monthly_usd=5, quality_weight=-2), "policy weights must be non-negative"),
    (dict(quality_weight=float("nan")), "policy weights must be finite"),
    (dict(cost_weight=float("inf")), "policy weights must be finite"),
    (dict(speed_weight=float("-inf")), "policy weights must be non-negative"),
])
def test_policy_validation_messages(kwargs, message):
    with pytest.raises(ValueError) as info:
        RoutingPolicy(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("row, expected", [
    ({"mode": "PIN", "vendor": "v", "model": "m"}, dict(mode=PolicyMode.PIN)),
    ({"mode": "Pin", "vendor": "v", "model": "m"}, dict(mode=PolicyMode.PIN)),
    ({"quality_weight": "2"}, dict(quality_weight=2.0)),
    ({"est_input_tokens": 1200.9}, dict(est_input_tokens=1200)),
    ({"vendor": 5}, dict(vendor="5")),
    ({"mode": "budget", "monthly_usd": "400"}, dict(monthly_usd=400.0)),
    ({"whatever": 1}, dict(mode=PolicyMode.RATIO)),
])
def test_policy_rows(row, expected):
    p = RoutingPolicy.from_mapping(row)
    for name, value in expected.items():
        assert getattr(p, name) == value


@pytest.mark.parametrize("row, error, message", [
    ({"mode": " pin"}, ValueError, None),
    ({"mode": None}, ValueError, None),
    ({"mode": "budget"}, ValueError, "BUDGET policy requires monthly_usd"),
    ({"mode": "budget", "monthly_usd": None}, ValueError, "BUDGET policy requires monthly_usd"),
    ({"est_input_tokens": "1200.5"}, ValueError, None),
    ({"est_output_tokens": None}, TypeError, None),
    ({"cost_weight": "heavy"}, ValueError, None),
    ({"cost_weight": {}}, TypeError, None),
])
def test_bad_policy_rows(row, error, message):
    with pytest.raises(error) as info:
        RoutingPolicy.from_mapping(row)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize("tokens, ratio", [((1000, 500), 1 / 3), ((0, 0), 0.5), ((-10, 5), 0.5), ((100, 0), 0.0),
                                           ((-100, 500), 1.25)])
def test_output_ratio(tokens, ratio):
    assert sg._output_ratio(RoutingPolicy(est_input_tokens=tokens[0], est_output_tokens=tokens[1])) == ratio


def test_routing_config_rows():
    assert RoutingConfig.from_mapping({}) == RoutingConfig() and RoutingConfig().default == RoutingPolicy()
    cfg = RoutingConfig.from_mapping({"default": {"mode": "budget", "monthly_usd": 400},
                                      "overrides": {"writer": {"quality_weight": 2}, "notes": "x", "bad": [1]}})
    assert cfg.default.mode is PolicyMode.BUDGET and list(cfg.overrides) == ["writer"]
    writer = cfg.policy_for("writer")
    assert (writer.mode, writer.quality_weight, writer.cost_weight, writer.speed_weight, writer.monthly_usd) == (
        PolicyMode.RATIO, 2.0, 1.0, 0.0, None)
    assert cfg.policy_for("Writer") is cfg.default and cfg.policy_for("other").monthly_usd == 400.0
    assert cfg.policy_for("writer") is cfg.overrides["writer"]  # never copied
    same_key = RoutingConfig.from_mapping({"overrides": {7: {"cost_weight": 3}, "7": {"cost_weight": 4}}})
    assert list(same_key.overrides.items()) == [("7", RoutingPolicy(cost_weight=4))]
    assert RoutingConfig.from_mapping({"default": "budget", "overrides": ["x"]}) == RoutingConfig()
    with pytest.raises(ValueError, match="BUDGET policy requires monthly_usd"):
        RoutingConfig.from_mapping({"overrides": {"a": {"mode": "budget"}}})


def test_routing_config_is_a_live_mutable_record():
    cat = ModelCatalog([ModelCard("v", "cheap", 0.1, 0.1, quality=10), ModelCard("v", "good", 5, 5, quality=99)])
    cfg = RoutingConfig()
    router = SpendGovernorRouter(cat, cfg)
    assert router.select("chat").card.model == "cheap"
    cfg.overrides["chat"] = RoutingPolicy(PolicyMode.PIN, "v", "good")
    assert router.select("chat").reason == "pinned to v:good" and "chat" in cfg.overrides and len(cfg.overrides) == 1
    cfg.default = RoutingPolicy(cost_weight=0)
    assert router.select("other").card.model == "good"
    del cfg.overrides["chat"]
    assert router.select("chat").card.model == "good" and cfg.overrides == {}
    cfg.overrides = {"a": RoutingPolicy(), "b": RoutingPolicy(speed_weight=1)}
    assert list(cfg.overrides.keys()) == ["a", "b"] and cfg.overrides.get("c") is None
    assert cfg != RoutingConfig() and RoutingConfig(overrides={"x": RoutingPolicy()}) == RoutingConfig(
        overrides={"x": RoutingPolicy()})
    with pytest.raises(TypeError):
        cfg.overrides["c"] = {"mode": "pin"}
    with pytest.raises(TypeError):
        hash(cfg)


# ------------------------------------------------------------------ ledger

def test_new_ledger_and_recording():
    clock = Clock(at(2026, 3, 14))
    led = BudgetLedger(clock)
    assert (led.spent(), led.spent_by("x"), led.remaining(400), led.fraction_used(400)) == (0.0, 0.0, 400.0, 0.0)
    assert led.state() == LedgerState("2026-03", 0.0, 0)
    led.record(1.5)
    assert (led.spent(), led.state().calls, led.spent_by("")) == (1.5, 1, 0.0)
    led.record(0.0, "summarize")
    assert led.state() == LedgerState(period="2026-03", spent_usd=1.5, calls=2) and led.spent_by("summarize") == 0.0
    led.record(448.5, capability="summarize")
    assert (led.remaining(400), led.fraction_used(400), led.spent_by("summarize")) == (0.0, 1.125, 448.5)
    assert led.fraction_used(0) == 1.0 and led.fraction_used(-5) == 1.0
    assert BudgetLedger(Clock(at(2026, 1, 1))).fraction_used(0) == 1.0
    assert BudgetLedger(lambda: dt.datetime(987, 7, 1)).state().period == "0987-07"


def test_rollover(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    clock = Clock(at(2026, 1, 31, 23, 59))
    led = BudgetLedger(clock)
    led.record(10.0, "a")
    clock.when = at(2026, 2, 1, 0, 0)
    assert led.spent() == 0.0 and led.spent_by("a") == 0.0 and led.state() == LedgerState("2026-02", 0.0, 0)
    clock.when = at(2026, 1, 15)  # back in time also rolls
    assert led.state().period == "2026-01"
    assert [r.getMessage() for r in caplog.records] == ["budget ledger rolled over 2026-01 -> 2026-02",
                                                        "budget ledger rolled over 2026-02 -> 2026-01"]


def test_load_state(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    clock = Clock(at(2026, 5, 2))
    led = BudgetLedger(clock)
    led.record(3.0, "a")
    led.load_state(LedgerState("2026-05", 42.0, 7))
    assert led.state() == LedgerState("2026-05", 42.0, 7) and led.spent_by("a") == 3.0  # per capability kept
    assert caplog.records == []
    led.load_state(LedgerState("2026-04", 99.0, 9))
    assert led.state() == LedgerState("2026-05", 0.0, 0)
    assert [r.getMessage() for r in caplog.records] == ["budget ledger rolled over 2026-04 -> 2026-05"]


def test_local_time_clock_sets_the_period():
    tz = dt.timezone(dt.timedelta(hours=-5))
    led = BudgetLedger(lambda: dt.datetime(2026, 1, 31, 22, 0, tzinfo=tz))  # already February in UTC
    assert led.state().period == "2026-01"


def test_rollover_under_concurrent_routes_loses_nothing(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    clock = Clock(at(2026, 6, 30, 23, 59))
    cat = ModelCatalog([ModelCard("v", "m", 1.0, 2.0)])  # 1000 in, 500 out: 2.0 a call
    router = SpendGovernorRouter(cat, ledger=BudgetLedger(clock))
    threads_n, per_thread = 8, 200

    def burst(capability):
        barrier.wait()
        for _ in range(per_thread):
            assert router.route(capability).ok

    for phase, when in enumerate((at(2026, 6, 30, 23, 59), at(2026, 7, 1))):
        clock.when = when
        barrier = threading.Barrier(threads_n)
        workers = [threading.Thread(target=burst, args=(f"cap{i}",)) for i in range(threads_n)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        state = router.ledger.state()
        assert state == LedgerState(when.strftime("%Y-%m"), 2.0 * threads_n * per_thread, threads_n * per_thread)
        assert sum(router.ledger.spent_by(f"cap{i}") for i in range(threads_n)) == state.spent_usd
    assert [r.getMessage() for r in caplog.records] == ["budget ledger rolled over 2026-06 -> 2026-07"]


# ------------------------------------------------------------------ router

def router_for(cards, policy=None, ledger=None, compliance=None, overrides=None):
    cfg = RoutingConfig(default=policy or RoutingPolicy(), overrides=overrides or {})
    return SpendGovernorRouter(ModelCatalog(cards), cfg, ledger, compliance)


def test_pin():
    low = ModelCard("openai", "mini", 0.1, 0.2, quality=10)
    off = ModelCard("openai", "off", 0.1, 0.2, enabled=False)
    r = router_for([low, off, ModelCard("openai", "big", 1, 1, quality=90)],
                   RoutingPolicy(PolicyMode.PIN, "openai", "mini", min_quality=50))
    d = r.select("chat")  # the quality floor does not apply to a pin
    assert d == RoutingDecision("chat", low, PolicyMode.PIN, low.cost_for(1000, 500), False, False,
                                "pinned to openai:mini")
    assert d.ok and d.estimated_cost_usd == pytest.approx(0.2)
    with pytest.raises(NoAffordableModel) as info:
        router_for([off, low], RoutingPolicy(PolicyMode.PIN, "openai", "off")).select("chat")
    assert str(info.value) == "pinned model openai:off not found or disabled" and isinstance(info.value, RuntimeError)
    with pytest.raises(NoAffordableModel, match="^pinned model openai:nope not found or disabled$"):
        router_for([low], RoutingPolicy(PolicyMode.PIN, "openai", "nope")).select("chat")
    with pytest.raises(NoAffordableModel, match="^pinned model openai:mini excluded by compliance filter$"):
        router_for([low], RoutingPolicy(PolicyMode.PIN, "openai", "mini"), compliance=lambda c: False).select("chat")


def test_ratio_worked_example():
    big = ModelCard("openai", "big", 3.0, 15.0, quality=90)
    small = ModelCard("local", "small", 0.5, 1.5, quality=70)
    r = router_for([big, small])
    d = r.select("chat")
    assert d.card == small and d.estimated_cost_usd == 1.25 and d.mode is PolicyMode.RATIO
    assert d.reason == "ratio pick local:small (q=1.0,c=1.0,s=0.0)"
    assert r._rank_by_ratio([big, small], RoutingPolicy(quality_weight=2, cost_weight=1)) == \
        r._rank_by_ratio([big, small], RoutingPolicy(quality_weight=1, cost_weight=0.5))
    zero = router_for([big, small], RoutingPolicy(quality_weight=0, cost_weight=0, speed_weight=0)).select("x")
    assert zero.reason == "ratio pick local:small (q=0.0,c=0.0,s=0.0)"
    tiny = router_for([big, small], RoutingPolicy(quality_weight=1e-05, cost_weight=1e16)).select("x")
    assert tiny.reason.endswith("(q=1e-05,c=1e+16,s=0.0)")


@pytest.mark.parametrize("cards, policy, winner", [
    ([ModelCard("a", "1", 1, 1, quality=50), ModelCard("b", "2", 1, 1, quality=50)], RoutingPolicy(), "a:1"),
    # Equal score: the lower blended cost wins over the higher quality.
    ([ModelCard("a", "dear", 2, 2, quality=80), ModelCard("b", "cheap", 1, 1, quality=60)],
     RoutingPolicy(), "b:cheap"),
    # Long outputs: cheap input but dear output loses under cost-only weights.
    ([ModelCard("a", "in", 0.1, 10, quality=50), ModelCard("b", "out", 3, 3, quality=50)],
     RoutingPolicy(quality_weight=0, est_input_tokens=100, est_output_tokens=900), "b:out"),
    ([ModelCard("a", "slow", 1, 1, quality=50, speed="slow"), ModelCard("b", "fast", 1, 1, quality=50, speed="fast")],
     RoutingPolicy(speed_weight=1), "b:fast"),
    ([ModelCard("a", "q", 1, 1, quality=90), ModelCard("b", "p", 1, 1, quality=10)], RoutingPolicy(), "a:q"),
    ([ModelCard("only", "one", 9, 9)], RoutingPolicy(), "only:one"),
])
def test_ratio_ranking(cards, policy, winner):
    assert router_for(cards, policy).select("c").card.key == winner


def test_candidates_and_empty_sets():
    cards = [ModelCard("a", "1", 1, 1, quality=40), ModelCard("a", "2", 1, 1, quality=50),
             ModelCard("a", "3", 1, 1, quality=60, enabled=False)]
    r = router_for(cards, RoutingPolicy(min_quality=50))
    assert [c.model for c in r._candidates(RoutingPolicy(min_quality=50))] == ["2"]
    seen = []
    r = router_for(cards, compliance=lambda c: seen.append(c.model) or False)
    for policy in (RoutingPolicy(), RoutingPolicy(PolicyMode.BUDGET, monthly_usd=10)):
        with pytest.raises(NoAffordableModel, match="^no compliant model for capability=writer$"):
            r._select_ratio("writer", policy) if policy.mode is PolicyMode.RATIO else r._select_budget("writer", policy)
    assert seen == ["1", "2", "1", "2"]
    late = router_for([])
    with pytest.raises(NoAffordableModel):
        late.select("c")
    late._catalog.register(ModelCard("new", "card", 1, 1))
    assert late.select("c").card.key == "new:card"


def budget_router(spent, monthly=100.0, extra=()):
    cheap = ModelCard("local", "cheap", 1.0, 0.5, quality=50)        # 1.25 a call
    dear = ModelCard("openai", "dear", 5.5, 10.0, quality=95)        # 10.5 a call
    led = BudgetLedger(Clock(at(2026, 8, 10)))
    if spent:
        led.record(spent)
    # Quality counts double, so below pressure the ratio pick prefers the dear card.
    policy = RoutingPolicy(PolicyMode.BUDGET, monthly_usd=monthly, quality_weight=2)
    return SpendGovernorRouter(ModelCatalog([dear, cheap, *extra]), RoutingConfig(policy), led)


@pytest.mark.parametrize("spent, card, degraded, blocked, cost, reason", [
    (50.0, "openai:dear", False, False, 10.5, "within budget (50% used): ratio pick openai:dear"),
    (85.0, "local:cheap", True, False, 1.25, "budget pressure 85% >= 80%: cheapest affordable local:cheap"),
    (80.0, "local:cheap", True, False, 1.25, "budget pressure 80% >= 80%: cheapest affordable local:cheap"),
    (79.9, "openai:dear", False, False, 10.5, "within budget (80% used): ratio pick openai:dear"),
    (99.5, None, True, True, 1.25, "budget exhausted: remaining=$0.5000, cheapest local:cheap=$1.2500"),
    (125.0, None, True, True, 1.25, "budget exhausted: remaining=$0.0000, cheapest local:cheap=$1.2500"),
    (98.75, "local:cheap", True, False, 1.25, "budget pressure 99% >= 80%: cheapest affordable local:cheap"),
])
def test_budget_mode(spent, card, degraded, blocked, cost, reason):
    d = budget_router(spent).select("writer")
    assert (d.card.key if d.card else None, d.degraded, d.blocked, d.estimated_cost_usd, d.reason) == (
        card, degraded, blocked, cost, reason)
    assert d.mode is PolicyMode.BUDGET and d.ok is (not blocked)


def test_budget_edges():
    # Below pressure, a card that does not fit never wins, and ranking spans the affordable cards only.
    d = budget_router(3.0, monthly=12.0, extra=[ModelCard("mid", "m", 4.0, 6.0, quality=70)]).select("w")
    assert d.card.key == "mid:m" and d.reason == "within budget (25% used): ratio pick mid:m"
    free = ModelCard("local", "free", 0.0, 0.0, quality=1)
    d = budget_router(0.0, monthly=0.0, extra=[free]).select("w")
    assert (d.card, d.degraded, d.reason) == (free, True, "budget pressure 100% >= 80%: cheapest affordable local:free")
    over = budget_router(125.0, extra=[free]).select("w")
    assert over.card == free and over.reason == "budget pressure 125% >= 80%: cheapest affordable local:free"
    tie = budget_router(90.0, extra=[ModelCard("z", "better", 1.0, 0.5, quality=60)]).select("w")
    assert tie.card.key == "z:better"  # equally cheap: the higher quality


def test_route_records_and_select_does_not():
    r = budget_router(50.0)
    r.select("writer")
    assert r.ledger.state().calls == 1 and r.ledger.spent() == 50.0
    d = r.route("writer")
    assert (r.ledger.spent(), r.ledger.state().calls, r.ledger.spent_by("writer")) == (60.5, 2, 10.5)
    assert d.estimated_cost_usd == 10.5
    blocked = budget_router(99.5)
    d = blocked.route("writer")
    assert not d.ok and blocked.ledger.state() == LedgerState("2026-08", 99.5, 1)
    assert RoutingDecision("c", None, PolicyMode.RATIO, 0.0, False, False, "hand-built").ok is False


def test_month_rollover_restores_the_budget():
    clock = Clock(at(2026, 8, 31, 23, 0))
    led = BudgetLedger(clock)
    led.record(99.5)
    r = SpendGovernorRouter(ModelCatalog([ModelCard("local", "cheap", 1.0, 0.5)]),
                            RoutingConfig(RoutingPolicy(PolicyMode.BUDGET, monthly_usd=100)), led)
    assert r.route("w").blocked
    clock.when = at(2026, 9, 1)
    d = r.route("w")
    assert d.ok and d.reason == "within budget (0% used): ratio pick local:cheap" and led.spent() == 1.25


def test_budget_status():
    r = budget_router(33.3333333333)
    assert list(r.budget_status("writer").items()) == [
        ("capability", "writer"), ("mode", "budget"), ("period", "2026-08"), ("spent_usd", 33.333333), ("calls", 1),
        ("monthly_usd", 100.0), ("remaining_usd", 66.666667), ("fraction_used", 0.3333), ("under_pressure", False)]
    r = budget_router(80.0)
    assert r.budget_status("writer")["under_pressure"] is True
    pinned = router_for([ModelCard("a", "b", 1, 1)], overrides={"p": RoutingPolicy(PolicyMode.PIN, "a", "b")})
    assert list(pinned.budget_status("p")) == ["capability", "mode", "period", "spent_usd", "calls"]
    assert pinned.budget_status("p")["mode"] == "pin"


def test_from_config():
    class Section:
        def __init__(self, enabled):
            self.enabled = enabled
            self.calls = []

        def to_catalog(self):
            self.calls.append("to_catalog")
            return ModelCatalog([ModelCard("a", "b", 1, 1)])

        def to_routing_config(self):
            self.calls.append("to_routing_config")
            return RoutingConfig()

    for disabled in (Section(False), Section(None), object()):
        assert SpendGovernorRouter.from_config(disabled) is None
        assert getattr(disabled, "calls", []) == []
    on = Section(True)
    led = BudgetLedger()
    r = SpendGovernorRouter.from_config(on, ledger=led, compliance_filter=lambda c: True)
    assert on.calls == ["to_catalog", "to_routing_config"] and r.ledger is led and r.select("x").card.key == "a:b"
    assert SpendGovernorRouter.from_config(on).ledger is not led
    assert SpendGovernorRouter._PRESSURE_THRESHOLD == 0.8


def test_norm():
    assert sg._norm([3.0], higher_better=True) == [1.0]
    assert sg._norm([2.0, 2.0], higher_better=False) == [1.0, 1.0]
    assert sg._norm([0.0, 5.0, 10.0], higher_better=True) == [0.0, 0.5, 1.0]
    assert sg._norm([0.0, 5.0, 10.0], higher_better=False) == [1.0, 0.5, 0.0]
    with pytest.raises(TypeError):
        sg._norm([1.0], True)


def test_filter_errors_propagate():
    def boom(card):
        raise LookupError("policy store down")

    with pytest.raises(LookupError, match="policy store down"):
        router_for([ModelCard("a", "b", 1, 1)], compliance=boom).route("x")
