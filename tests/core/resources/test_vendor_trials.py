import dataclasses
import logging
import time

import pytest

from core.resources.vendor_registry import ProviderProfile, VendorRegistry
from core.resources.vendor_trials import EvalReport, EvalTask, ProviderScore, VendorTrialsHarness

LOGGER = "core.resources.vendor_trials"
TASKS = [EvalTask("t1", "Summarise the memo.", "memo"), EvalTask("t2", "Classify the ticket."),
         EvalTask("t3", "Draft a reply.", "reply")]


def registry(*names):
    reg = VendorRegistry()
    for n in names:
        reg.register(ProviderProfile(n, "ollama", frozenset({"U"}), frozenset({"us"}), frozenset({"onprem"}), 1.0, 999.0))
    return reg


def harness(reg, quality, delay_s=None, calls=None):
    """Outputs name the provider; quality[name] scores them; delay_s[name] is the provider's call time."""

    def runner(name, task):
        if calls is not None:
            calls.append((name, task))
        if delay_s and delay_s.get(name):
            time.sleep(delay_s[name])
        return f"{name}:{task.task_id}"

    def scorer(task, output):
        return quality[output.split(":")[0]]

    return VendorTrialsHarness(reg, runner, scorer)


def test_records():
    t = EvalTask("t", "p")
    assert t.reference == "" and t == EvalTask(task_id="t", prompt="p", reference="")
    with pytest.raises(dataclasses.FrozenInstanceError):
        t.prompt = "x"
    assert EvalReport() == EvalReport({}, []) and ProviderScore("a", 1.0, 2.0, 3).runs == 3


def test_quality_ranks_first_then_latency_and_latency_is_written_back():
    reg = registry("slow-good", "fast-good", "fast-poor")
    report = harness(reg, {"slow-good": 0.9, "fast-good": 0.9, "fast-poor": 0.4},
                     delay_s={"slow-good": 0.2}).run_suite(["fast-poor", "slow-good", "fast-good"], TASKS)
    assert [s.provider_name for s in report.ranking] == ["fast-good", "slow-good", "fast-poor"]
    assert list(report.by_provider) == ["fast-poor", "slow-good", "fast-good"]
    slow = report.by_provider["slow-good"]
    assert (slow.mean_quality, slow.runs) == (0.9, 3) and slow.mean_latency_ms >= 200.0
    assert report.ranking[0] is report.by_provider["fast-good"]
    for name, score in report.by_provider.items():
        assert reg.get(name).measured_latency_ms == score.mean_latency_ms and reg.get(name).unit_cost == 1.0


def test_equal_scores_keep_request_order():
    # No tasks: every provider scores 0.0 quality and 0.0 latency, so only the order of the request is left.
    reg = registry("c", "a", "b")
    calls = []
    report = harness(reg, {}, calls=calls).run_suite(["c", "a", "b"], [])
    assert [s.provider_name for s in report.ranking] == ["c", "a", "b"] and calls == []
    assert report.by_provider["a"] == ProviderScore("a", 0.0, 0.0, 0)
    assert [p.measured_latency_ms for p in reg.all()] == [0.0, 0.0, 0.0]
    for _ in range(5):
        assert [s.provider_name for s in harness(reg, {}).run_suite(["b", "c", "a"], []).ranking] == ["b", "c", "a"]


def test_nothing_to_run():
    calls = []
    report = harness(registry("a"), {}, calls=calls).run_suite([], TASKS)
    assert report == EvalReport() and calls == []


def test_latency_covers_the_provider_call_only():
    # Counting the scorer would give at least its 250 ms; the provider call
    # itself takes microseconds, so the bound leaves a loaded machine room.
    def scorer(task, output):
        time.sleep(0.25)
        return 1.0

    report = VendorTrialsHarness(registry("a"), lambda name, task: "out", scorer).run_suite(["a"], TASKS[:2])
    assert report.by_provider["a"].mean_latency_ms < 250.0


def test_unregistered_name_is_run_but_not_stored(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    reg = registry("known")
    report = harness(reg, {"known": 0.5, "ghost": 0.7}).run_suite(["known", "ghost"], TASKS)
    assert [s.provider_name for s in report.ranking] == ["ghost", "known"]
    assert [p.name for p in reg.all()] == ["known"]
    assert [r.getMessage() for r in caplog.records] == ["eval provider ghost not in registry; metrics not stored"]


def test_a_repeated_name_keeps_its_first_place_with_the_later_score():
    reg = registry("a", "b")
    quality = {"a": 0.5, "b": 0.6}

    def scorer(task, output):
        quality["a"] += 0.1 if output.startswith("a") else 0.0
        return quality[output.split(":")[0]]

    runner_calls = []
    h = VendorTrialsHarness(reg, lambda n, t: runner_calls.append(n) or f"{n}:{t.task_id}", scorer)
    report = h.run_suite(["a", "b", "a"], TASKS)
    assert runner_calls.count("a") == 6 and list(report.by_provider) == ["a", "b"]
    # The second run of "a" scored 0.9, 1.0 and 1.1; the first (0.6, 0.7, 0.8) is replaced.
    assert report.by_provider["a"].mean_quality == pytest.approx(1.0)
    assert reg.get("a").measured_latency_ms == report.by_provider["a"].mean_latency_ms


def test_failure_ends_the_suite_but_keeps_earlier_write_backs():
    reg = registry("first", "second")
    seen = []

    def runner(name, task):
        seen.append((name, task.task_id))
        if name == "second" and task.task_id == "t3":
            raise TimeoutError("provider hung up")
        return "ok"

    with pytest.raises(TimeoutError, match="provider hung up"):
        VendorTrialsHarness(reg, runner, lambda t, o: 1.0).run_suite(["first", "second"], TASKS)
    assert seen[-1] == ("second", "t3") and len(seen) == 6
    assert reg.get("first").measured_latency_ms < 999.0 and reg.get("second").measured_latency_ms == 999.0


def test_the_callables_get_the_callers_objects():
    task = EvalTask("t", "p")
    marker = object()
    got = []
    VendorTrialsHarness(registry("a"), lambda n, t: marker, lambda t, o: got.append((t, o)) or 1).run_suite(["a"], [task])
    assert got == [(task, marker)] and got[0][0] is task and got[0][1] is marker
    with pytest.raises(TypeError):
        VendorTrialsHarness(registry("a"), lambda n, t: "x", lambda t, o: "not a number").run_suite(["a"], [task])
    with pytest.raises(TypeError):
        VendorTrialsHarness({}, print, print)
