"""The evaluator, its records, the leakage guard and the release gates, as a
host drives them; the report against the plain-Python reference."""
import dataclasses
import importlib.util
import json
import logging
import os
import random
import subprocess
import sys
import textwrap
import threading

import pytest

from core.embeddings import eval as ev
from core.embeddings.eval import (
    EvalReport,
    GateResult,
    LeakageError,
    QueryResult,
    RelevanceJudgment as J,
    RetrievalEvaluator,
    RetrievedItem as I,
    SliceReport,
    assert_fixtures_clean,
    check_release_gates,
    scan_for_leakage,
)

LOGGER = "core.embeddings.eval"

_spec = importlib.util.spec_from_file_location(
    "retrieval_eval_reference",
    os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench", "retrieval_eval_reference.py"))
ref = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ref)


def stepping_clock(step):
    t = [0.0]

    def clock():
        t[0] += step
        return t[0]
    return clock


def table_retriever(table):
    """query text -> list of (chunk_id, document_id)."""
    return lambda q: [I(c, d) for c, d in table.get(q, [])]


def report(r10=0.8, slices=(), exact=None, ndcg=0.5):
    return EvalReport(n_queries=1, recall_at_5=0.0, recall_at_10=r10, mrr=0.0, ndcg_at_10=ndcg, top3_chunk_hit=0.0,
                      top5_document_hit=0.0, mean_latency_ms=0.0, recall_at_10_ci95=0.0, slices=list(slices),
                      exact_identifier_recall=exact)


def srow(name, failed, r10=0.0):
    return SliceReport(slice=name, n=1, recall_at_10=r10, mrr=0.0, ndcg_at_10=0.0, top3_chunk_hit=0.0, failed=failed)


# ---- records ----

def test_record_defaults_and_immutability():
    j = J("q1", "text", "far")
    assert (j.relevant_chunk_ids, j.relevant_document_ids, j.exact_identifier) == ([], [], False)
    assert I("c", "d").score == 0.0
    with pytest.raises(dataclasses.FrozenInstanceError):
        j.query = "other"
    with pytest.raises(dataclasses.FrozenInstanceError):
        I("c", "d").score = 1.0
    assert J("q1", "text", "far", ["c"]) == J(query_id="q1", query="text", slice="far", relevant_chunk_ids=["c"])
    assert hash(I("c", "d", 1.0)) == hash(I("c", "d", 1.0))
    a, b = GateResult(passed=True), GateResult(passed=True)
    a.reasons.append("x")
    assert b.reasons == []
    assert issubclass(LeakageError, RuntimeError)


@pytest.mark.parametrize("value, digits, want", [
    (11 / 12, "recall_at_10", 0.9167),
    (1 / 3, "mrr", 0.3333),
    (0.03125, "ndcg_at_10", 0.0312),
    (12.34567, "mean_latency_ms", 12.346),
])
def test_as_dict_rounds_half_even(value, digits, want):
    r = report()
    setattr(r, digits, value)
    assert r.as_dict()[digits] == want
    assert getattr(r, digits) == value  # the record keeps the unrounded value


def test_as_dict_keys_order_and_null():
    r = report(slices=[srow("far", True, 2 / 3)])
    d = r.as_dict()
    assert list(d) == ["n_queries", "recall_at_5", "recall_at_10", "mrr", "ndcg_at_10", "top3_chunk_hit",
                       "top5_document_hit", "mean_latency_ms", "recall_at_10_ci95", "exact_identifier_recall",
                       "slices"]
    assert d["exact_identifier_recall"] is None
    assert d["slices"] == [{"slice": "far", "n": 1, "recall_at_10": 0.6667, "mrr": 0.0, "ndcg_at_10": 0.0,
                            "top3_chunk_hit": 0.0, "failed": True}]
    assert list(d["slices"][0]) == ["slice", "n", "recall_at_10", "mrr", "ndcg_at_10", "top3_chunk_hit", "failed"]
    assert report(exact=0.0).as_dict()["exact_identifier_recall"] == 0.0
    assert report().as_dict()["slices"] == []
    json.dumps(d)


# ---- leakage guard ----

PATTERNS = [p.pattern for p in ev._LEAKAGE_PATTERNS]


@pytest.mark.parametrize("text, hits", [
    (None, []), ("", []),
    ("my ssn is here", [0]), ("call 123-45-6789 now", [0]), ("id 1234-56-7890", []),
    ("Password: x", [1]), ("API_KEY=x", [1]), ("token = x", [1]), ("token value", []),
    ("https://user:pw@host/x", [2]), ("https://user@host/x", []),
    ("k " + "a1" * 20, [3]), ("k " + "a" * 39, []), ("k_" + "a" * 40, []),
    ("secret: " + "Z" * 44, [1, 3]),
    ("\ud800 ssn \x00 token:", [0, 1]),
    ("\u0663\u0664\u0665-12-1234", [0]),  # digits of any script
], ids=lambda v: repr(v)[:30])
def test_scan_for_leakage(text, hits):
    assert scan_for_leakage(text) == [PATTERNS[i] for i in hits]


def test_patterns_are_the_documented_texts():
    assert PATTERNS == [r"(?i)\bSSN\b|\b\d{3}-\d{2}-\d{4}\b", r"(?i)(password|secret|token|api[_-]?key)\s*[:=]",
                        r"://[^:@/\s]+:[^@/\s]+@", r"\b[A-Za-z0-9]{40,}\b"]


def test_guard_stops_at_the_first_leaking_query_and_logs_no_text(caplog):
    judgments = [J("ok-1", "clean query", "s"), J("bad-2", "my password: hunter2", "s"),
                 J("bad-3", "ssn 123-45-6789", "s")]
    caplog.set_level(logging.WARNING, LOGGER)
    with pytest.raises(LeakageError) as e:
        assert_fixtures_clean(judgments)
    assert str(e.value) == "fixture bad-2 appears to contain sensitive content"
    assert caplog.messages == ["leakage in fixture bad-2: ['(?i)(password|secret|token|api[_-]?key)\\\\s*[:=]']"]
    assert "hunter2" not in caplog.text and "bad-3" not in caplog.text
    assert_fixtures_clean([J("password: x", "clean", "token=1", ["123-45-6789"])])


# ---- release gates ----

@pytest.mark.parametrize("cand, base, kw, reasons", [
    (report(0.85), report(0.80), {}, []),
    (report(0.80), report(0.80), {}, []),
    (report(0.80), report(0.81), {}, ["recall@10 regressed 0.010 > 0.010"]),
    (report(0.85), report(0.90), {}, ["recall@10 regressed 0.050 > 0.010"]),
    (report(0.80), report(0.81), {"max_recall_regression": 0.05}, []),
    (report(exact=0.95), report(), {}, []),
    (report(exact=0.9499), report(), {}, ["exact-identifier recall 0.950 < 0.950"]),
    (report(exact=None), report(), {"min_exact_identifier_recall": 2.0}, []),
    (report(), report(slices=[srow("far", True)]), {}, []),
    (report(slices=[srow("code", True), srow("legal", True), srow("x", False)]), report(), {},
     ["failed slices: ['code', 'legal']"]),
    (report(slices=[srow("it's", True)]), report(), {}, ["failed slices: [\"it's\"]"]),
    (report(0.5, [srow("a", True)], 0.1), report(0.9), {},
     ["recall@10 regressed 0.400 > 0.010", "exact-identifier recall 0.100 < 0.950", "failed slices: ['a']"]),
], ids=lambda v: repr(v)[:40] if not isinstance(v, EvalReport) else None)
def test_release_gates(cand, base, kw, reasons):
    g = check_release_gates(cand, base, **kw)
    assert g == GateResult(passed=not reasons, reasons=reasons)


# ---- the evaluator ----

def test_five_millisecond_clock_latencies_and_modeled_mean():
    judgments = [J("q%d" % i, "t%d" % i, "s", ["c"]) for i in range(4)]
    seen = []
    ev_ = RetrievalEvaluator(clock=stepping_clock(0.005))

    class Recording(RetrievalEvaluator):
        def _score_query(self, j, retriever):
            r = super()._score_query(j, retriever)
            seen.append(r.latency_ms)
            return r
    Recording(clock=stepping_clock(0.005)).evaluate(judgments, table_retriever({}))
    assert seen == [5.0, 5.000000000000001, 5.000000000000001, 4.999999999999997]
    rep = RetrievalEvaluator(clock=stepping_clock(0.02)).evaluate(judgments, table_retriever({}))
    assert rep.mean_latency_ms == 20.0  # a plain sum would give 19.999999999999996
    assert ev_._floor == 0.5


def test_slices_failures_exact_recall_and_warnings(caplog):
    table = {"q-a1": [("a1", "da")], "q-a2": [("x", "dx")], "q-b1": [("b1", "db")], "q-c": [("c", "dc")]}
    judgments = [
        J("b1", "q-b1", "beta", ["b1"], ["db"]),
        J("a1", "q-a1", "alpha", ["a1"], ["da"], exact_identifier=True),
        J("a2", "q-a2", "alpha", ["a2"], ["da"]),
        J("c1", "q-c", "", ["c"], ["dc"], exact_identifier=True),
    ]
    caplog.set_level(logging.WARNING, LOGGER)
    rep = RetrievalEvaluator(slice_recall_floor=0.5, clock=stepping_clock(0.001)).evaluate(judgments,
                                                                                           table_retriever(table))
    assert [(s.slice, s.n, s.recall_at_10, s.failed) for s in rep.slices] == [
        ("", 1, 1.0, False), ("alpha", 2, 0.5, False), ("beta", 1, 1.0, False)]
    assert rep.exact_identifier_recall == 1.0 and caplog.messages == []
    rep = RetrievalEvaluator(slice_recall_floor=0.51, clock=stepping_clock(0.001)).evaluate(judgments,
                                                                                            table_retriever(table))
    assert [s.failed for s in rep.slices] == [False, True, False]
    assert caplog.messages == ["slice alpha failed: recall@10=0.500"]
    rep = RetrievalEvaluator(slice_recall_floor=0.0).evaluate(judgments[2:3], table_retriever(table))
    assert rep.exact_identifier_recall is None and rep.recall_at_10 == 0.0 and rep.recall_at_10_ci95 == 0.0
    assert not rep.slices[0].failed


def test_top5_document_hit_counts_documents_of_the_first_five_items():
    items = [("x%d" % i, "dx") for i in range(5)] + [("r", "dr")]
    rep = RetrievalEvaluator().evaluate([J("q", "q", "s", ["r"], ["dr"])], table_retriever({"q": items}))
    assert rep.top5_document_hit == 0.0 and rep.recall_at_10 == 1.0 and rep.top3_chunk_hit == 0.0


def test_empty_and_leaking_judgments_never_call_the_retriever():
    calls = []

    def retriever(q):
        calls.append(q)
        return []
    with pytest.raises(ValueError, match="^no judgments to evaluate$"):
        RetrievalEvaluator().evaluate([], retriever)
    with pytest.raises(LeakageError):
        RetrievalEvaluator().evaluate([J("a", "fine", "s"), J("b", "api-key: x", "s")], retriever)
    assert calls == []


def test_default_clock_is_the_monotonic_counter():
    import time
    assert RetrievalEvaluator()._clock is time.perf_counter
    rep = RetrievalEvaluator().evaluate([J("q", "q", "s")], lambda q: time.sleep(0.01) or [])
    assert 5.0 < rep.mean_latency_ms < 5000.0


def test_report_equals_the_reference_on_random_runs():
    rng = random.Random(11)
    for trial in range(30):
        judgments, table = [], {}
        for q in range(rng.randint(1, 40)):
            pool = ["c%d" % i for i in range(30)]
            rel = rng.sample(pool, rng.randint(0, 4))
            judgments.append({"query_id": "q%d" % q, "query": "text %d" % q, "slice": rng.choice("abcd"),
                              "relevant_chunk_ids": rel, "relevant_document_ids": ["d" + c for c in rel[:1]],
                              "exact_identifier": rng.random() < 0.3})
            table["text %d" % q] = [(c, "d" + c) for c in rng.choices(pool, k=rng.randint(0, 15))]
        want = ref.evaluate(judgments, table_retriever(table), stepping_clock(0.003), floor=0.4)
        got = RetrievalEvaluator(slice_recall_floor=0.4, clock=stepping_clock(0.003)).evaluate(
            [J(**j) for j in judgments], table_retriever(table))
        fields = {k: getattr(got, k) for k in want if k != "slices"}
        fields["slices"] = [{k: getattr(s, k) for k in w} for s, w in zip(got.slices, want["slices"])]
        assert fields == want, trial


def test_a_host_record_and_a_derived_step_are_honoured():
    @dataclasses.dataclass(frozen=True)
    class HostJudgment:
        query_id: str
        query: str
        slice: str
        relevant_chunk_ids: tuple = ()
        relevant_document_ids: tuple = ()
        exact_identifier: bool = False

    @dataclasses.dataclass
    class HostItem:
        chunk_id: str
        document_id: str

    rep = RetrievalEvaluator().evaluate([HostJudgment("q", "q", "s", ("a",), ("d",))],
                                        lambda q: [HostItem("a", "d")])
    assert rep.recall_at_10 == 1.0 and rep.top5_document_hit == 1.0

    class Fixed(RetrievalEvaluator):
        def _score_query(self, j, retriever):
            return QueryResult(j.query_id, j.slice, 0.25, 0.5, 1.0, 0.5, 1.0, 0.0, 7.0, True)
    rep = Fixed().evaluate([J("q", "q", "s")], lambda q: 1 / 0)
    assert (rep.recall_at_10, rep.mean_latency_ms, rep.exact_identifier_recall) == (0.5, 7.0, 0.5)


def test_a_step_set_on_the_instance_is_called():
    calls = []

    def step(j, retriever):
        calls.append(j.query_id)
        return QueryResult(j.query_id, j.slice, 0.25, 0.5, 1.0, 0.5, 1.0, 0.0, 7.0, False)
    e = RetrievalEvaluator()
    e._score_query = step
    rep = e.evaluate([J("q1", "q", "s"), J("q2", "q", "s")], lambda q: 1 / 0)
    assert calls == ["q1", "q2"] and (rep.recall_at_10, rep.mean_latency_ms) == (0.5, 7.0)
    # On an instance of a derived class too, over the class's own override.

    class Derived(RetrievalEvaluator):
        def _score_query(self, j, retriever):
            raise AssertionError("the instance's step wins")
    d = Derived()
    d._score_query = step
    assert d.evaluate([J("q3", "q", "s")], lambda q: 1 / 0).recall_at_10 == 0.5 and calls[-1] == "q3"
    # Another evaluator keeps the built-in step.
    plain = RetrievalEvaluator().evaluate([J("q", "q", "s", ["a"])], table_retriever({"q": [("a", "d")]}))
    assert plain.recall_at_10 == 1.0 and calls[-1] == "q3"


# ---- hostile callers ----

def test_surrogates_nul_and_a_million_items():
    q = "bad \ud800 query \x00 end"
    seen = []

    def retriever(text):
        seen.append(text)
        return [I("x%d" % i, "d") for i in range(1_000_000)] + [I("\udc00", "d\x00")]
    rep = RetrievalEvaluator().evaluate([J("\ud801", q, "\udfff", ["\udc00", "x3"], ["d\x00"])], retriever)
    assert seen == [q]
    assert rep.recall_at_10 == 0.5 and rep.mrr == 1 / 4 and rep.top5_document_hit == 0.0
    assert rep.slices[0].slice == "\udfff"
    assert rep.as_dict()["slices"][0]["slice"] == "\udfff"


@pytest.mark.parametrize("where", ["retriever", "clock"])
def test_keyboard_interrupt_and_errors_pass_through(where):
    def boom(*_):
        raise KeyboardInterrupt
    kwargs = {"clock": boom} if where == "clock" else {}
    retriever = boom if where == "retriever" else (lambda q: [])
    with pytest.raises(KeyboardInterrupt):
        RetrievalEvaluator(**kwargs).evaluate([J("q", "q", "s")], retriever)
    with pytest.raises(ZeroDivisionError):
        RetrievalEvaluator().evaluate([J("q", "q", "s")], lambda q: 1 / 0)


def test_sixteen_threads_evaluate_at_once():
    judgments = [J("q%d" % i, "t%d" % i, "s%d" % (i % 3), ["c%d" % i]) for i in range(200)]
    table = {"t%d" % i: [("c%d" % j, "d") for j in range(i, i + 30)] for i in range(200)}
    want = RetrievalEvaluator(clock=stepping_clock(0.001)).evaluate(judgments, table_retriever(table))
    got, errors = [], []

    def run():
        try:
            for _ in range(5):
                got.append(RetrievalEvaluator(clock=stepping_clock(0.001)).evaluate(judgments,
                                                                                   table_retriever(table)))
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)
    threads = [threading.Thread(target=run) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and len(got) == 80 and all(r == want for r in got)


def test_interpreter_exit_with_a_daemon_thread_inside_evaluate():
    code = textwrap.dedent("""
        import threading, time
        from core.embeddings.eval import RetrievalEvaluator, RelevanceJudgment as J, RetrievedItem as I
        started = threading.Event()
        def slow(q):
            started.set()
            time.sleep(0.001)
            return [I("c%d" % i, "d") for i in range(2000)]
        js = [J("q%d" % i, "t", "s", ["c1"]) for i in range(100000)]
        threading.Thread(target=lambda: RetrievalEvaluator().evaluate(js, slow), daemon=True).start()
        started.wait(10)
        print("exiting")
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "exiting" and "Fatal" not in done.stderr
