"""Re-verification of tracked artifacts against moving benchmarks."""

import logging
import subprocess
import sys
import textwrap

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


def test_sixteen_threads_meeting_the_first_regression_at_once():
    # A fresh interpreter: the first warning looks its logger up while other
    # threads arrive at the same point (the GIL handed over often).
    code = textwrap.dedent("""
        import logging, sys, threading
        logging.basicConfig()
        sys.setswitchinterval(1e-6)
        from core.verification.reverification import ReverificationRegistry
        reg = ReverificationRegistry(lambda aid, version: version == "base")
        gate = threading.Barrier(16)
        def work(n):
            reg.register(f"a{n}", "base")
            reg.set_current_benchmark(f"a{n}", "next")
            gate.wait()
            for _ in range(20):
                assert reg.reverify(f"a{n}").regressed
        threads = [threading.Thread(target=work, args=(n,)) for n in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(len(reg.reverify_all()))
    """)
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        assert (out.returncode, out.stdout) == (0, "16\n"), out.stderr[-2000:]
        assert out.stderr.count("re-verification regression: ") == 16 * 20 + 16
