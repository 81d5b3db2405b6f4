"""Re-verification of tracked artifacts against moving benchmarks."""

import logging

import pytest

from core.verification.reverification import RegressionResult, ReverificationRegistry


class Verifier:
    def __init__(self, answers):
        self.answers = answers
        self.calls = []

    def __call__(self, artifact_id, version):
        self.calls.append((artifact_id, version))
        return self.answers[(artifact_id, version)]


def test_regressions_are_found_and_logged(caplog):
    v = Verifier({("a", "b1"): True, ("a", "b2"): False, ("b", "b1"): False, ("b", "b2"): True,
                  ("c", "b1"): True, ("c", "b2"): False})
    reg = ReverificationRegistry(v)
    tracked = reg.register("a", "b1", provenance="wave-1")
    reg.register("b", "b1")
    reg.register("c", "b1")
    for aid in "abc":
        reg.set_current_benchmark(aid, "b2")
    assert tracked.benchmark_version == "b2" and tracked.baseline_passed is True and tracked.provenance == "wave-1"
    caplog.set_level(logging.WARNING, logger="core.verification.reverification")
    v.calls.clear()
    found = reg.reverify_all()
    assert [r.artifact_id for r in found] == ["a", "c"] and len(v.calls) == 3
    assert found[0] == RegressionResult("a", "b2", True, False) and found[0].regressed
    assert caplog.messages == ["re-verification regression: a failed benchmark b2 (passed at baseline)",
                               "re-verification regression: c failed benchmark b2 (passed at baseline)"]
    b = reg.reverify("b")
    assert not b.regressed and (b.was_passing, b.now_passing) == (False, True)
    assert len({reg.reverify("a"), reg.reverify("a")}) == 1 and len(caplog.messages) == 4


def test_reregistering_and_unknown_ids():
    v = Verifier({("a", "1"): True, ("b", "1"): True, ("a", "2"): False})
    reg = ReverificationRegistry(v)
    reg.register("a", "1")
    reg.register("b", "1")
    reg.register("a", "2")
    assert [r.artifact_id for r in [reg.reverify("a"), reg.reverify("b")]] == ["a", "b"]
    assert reg.reverify("a").was_passing is False
    with pytest.raises(KeyError):
        reg.reverify("zzz")
    with pytest.raises(KeyError):
        reg.set_current_benchmark("zzz", "9")
    assert ReverificationRegistry(v).reverify_all() == []


def test_a_failing_verifier_leaves_the_registry_as_it_was():
    def boom(aid, version):
        raise RuntimeError("verifier down")
    reg = ReverificationRegistry(boom)
    with pytest.raises(RuntimeError):
        reg.register("a", "1")
    with pytest.raises(KeyError):
        reg.reverify("a")
    with pytest.raises(AttributeError):
        RegressionResult("a", "1", True, True).now_passing = False
