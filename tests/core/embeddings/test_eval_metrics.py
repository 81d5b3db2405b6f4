"""Ranking metrics as the evaluator and hosts call them: the documented
figures, the edge cases, and differential runs against the plain-Python
references (trec_eval's definitions, and the evaluator's own algorithms)."""
import importlib.util
import math
import os
import random

import pytest

from core.embeddings import eval as ev

_spec = importlib.util.spec_from_file_location(
    "retrieval_eval_reference",
    os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench", "retrieval_eval_reference.py"))
ref = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ref)


@pytest.mark.parametrize("fn, args, want", [
    (ev.recall_at_k, (["a"], [], 5), 0.0),
    (ev.recall_at_k, ([], ["a"], 5), 0.0),
    (ev.recall_at_k, (["a", "a", "b"], ["a", "b"], 2), 0.5),
    (ev.recall_at_k, (["a"], ["a", "a"], 5), 1.0),
    (ev.recall_at_k, (["x", "a"], ["a"], 99), 1.0),
    (ev.recall_at_k, (["a"], ["a"], 0), 0.0),
    (ev.recall_at_k, (["A", "a "], ["a"], 5), 0.0),
    (ev.hit_at_k, (["x", "y", "a"], ["a"], 2), 0.0),
    (ev.hit_at_k, (["x", "y", "a"], ["a"], 3), 1.0),
    (ev.hit_at_k, ([], ["a"], 3), 0.0),
    (ev.hit_at_k, (["a"], [], 3), 0.0),
    (ev.reciprocal_rank, (["x", "y", "a"], ["a"]), 0.3333333333333333),
    (ev.reciprocal_rank, (["x"] * 50 + ["a"], ["a"]), 1 / 51),
    (ev.reciprocal_rank, (["x"], ["a"]), 0.0),
    (ev.ndcg_at_k, (["x", "a", "b"], ["a", "b"], 10), 0.6934264036172708),
    (ev.ndcg_at_k, (["x", "a", "b"], ["a", "b"], 2), 0.38685280723454163),
    (ev.ndcg_at_k, (["a", "x", "b"], ["a", "b", "c"], 3), 0.7039180890341347),
    (ev.ndcg_at_k, (["a"], [], 10), 0.0),
    (ev.ndcg_at_k, (["a", "a"], ["a"], 10), 1.6309297535714575),
    (ev._ci95, ([],), 0.0),
    (ev._ci95, ([0.3],), 0.0),
    (ev._ci95, ([1.0, 0.0],), 0.98),
    (ev._ci95, ([1.0, 1.0, 0.0, 0.0],), 0.5658032638058332),
    (ev._ci95, ([0.5] * 4,), 0.0),
    (ev._ci95, ([0.7] * 3,), 1.5386906095100995e-16),
], ids=lambda v: getattr(v, "__name__", None) or repr(v)[:40])
def test_documented_figures(fn, args, want):
    got = fn(*args)
    assert type(got) is float and got == want


def test_rounded_figures_the_report_shows():
    assert round(ev.ndcg_at_k(["x", "a", "b"], ["a", "b"], 10), 4) == 0.6934
    assert round(ev.ndcg_at_k(["x", "a", "b"], ["a", "b"], 2), 4) == 0.3869
    assert round(ev.ndcg_at_k(["a", "x", "b"], ["a", "b", "c"], 3), 4) == 0.7039
    assert round(ev.ndcg_at_k(["a", "a"], ["a"], 10), 4) == 1.6309
    assert round(ev._ci95([1.0, 1.0, 0.0, 0.0]), 4) == 0.5658


def test_arguments_are_read_not_changed_and_any_iterable_works():
    retrieved, relevant = ["x", "a"], ("a", "b")
    assert ev.recall_at_k(iter(retrieved), iter(relevant), 2) == 0.5
    assert retrieved == ["x", "a"]
    with pytest.raises(TypeError):
        ev.recall_at_k(["a"], ["a"], 2.0)  # a count, as slicing wants
    assert ev.recall_at_k(["a"], ["a"], 10**30) == 1.0


def test_ids_that_are_not_text_match_only_their_own_kind():
    assert ev.recall_at_k([1, "1"], [1], 5) == 1.0
    assert ev.hit_at_k(["1"], [1], 5) == 0.0
    assert ev.reciprocal_rank(["\udc80", "a"], ["a", "\udc80"]) == 1.0


def _random_case(rng, repeats):
    pool = ["d%d" % i for i in range(rng.randint(1, 60))]
    n_rel = rng.randint(1, min(len(pool), 12))
    relevant = rng.sample(pool, n_rel)
    if repeats:
        relevant += rng.choices(relevant, k=rng.randint(0, 3))
        retrieved = rng.choices(pool, k=rng.randint(0, 40))
    else:
        retrieved = rng.sample(pool, rng.randint(0, len(pool)))
    return retrieved, relevant


def test_differential_against_trec_eval_definitions():
    rng = random.Random(20240217)
    qrels, run, ours = {}, {}, {}
    for q in range(10_000):
        retrieved, relevant = _random_case(rng, repeats=False)
        qid = "q%d" % q
        qrels[qid] = {d: 1 for d in relevant}
        # A run as trec_eval reads it: scores that order the documents as ranked.
        run[qid] = {d: float(len(retrieved) - i) for i, d in enumerate(retrieved)}
        ours[qid] = {
            "recip_rank": ev.reciprocal_rank(retrieved, relevant),
            **{"recall_%d" % k: ev.recall_at_k(retrieved, relevant, k) for k in (3, 5, 10)},
            **{"success_%d" % k: ev.hit_at_k(retrieved, relevant, k) for k in (3, 5, 10)},
            **{"ndcg_cut_%d" % k: ev.ndcg_at_k(retrieved, relevant, k) for k in (3, 5, 10)},
        }
    std = ref.trec_measures(qrels, run)
    worst = max(abs(ours[q][m] - std[q][m]) for q in std for m in std[q])
    assert worst <= 1e-12
    means_std, means_ours = ref.trec_means(std), ref.trec_means(ours)
    assert all(abs(means_std[m] - means_ours[m]) <= 1e-12 for m in means_std)


def test_differential_with_repeats_against_the_evaluators_algorithms():
    rng = random.Random(77)
    for _ in range(10_000):
        retrieved, relevant = _random_case(rng, repeats=True)
        k = rng.randint(0, 12)
        assert ev.recall_at_k(retrieved, relevant, k) == ref.recall_at_k(retrieved, relevant, k)
        assert ev.hit_at_k(retrieved, relevant, k) == ref.hit_at_k(retrieved, relevant, k)
        assert ev.ndcg_at_k(retrieved, relevant, k) == ref.ndcg_at_k(retrieved, relevant, k)
        assert ev.reciprocal_rank(retrieved, relevant) == ref.reciprocal_rank(retrieved, relevant)


def test_ci95_matches_pythons_sum_on_hard_values():
    rng = random.Random(5)
    for _ in range(2000):
        values = [rng.choice([1e16, 1.0, -1e16, 0.1, rng.random()]) for _ in range(rng.randint(0, 9))]
        got, want = ev._ci95(values), ref.ci95(values)
        assert got == want or (math.isnan(got) and math.isnan(want))


def test_where_the_evaluator_differs_from_trec_eval():
    # Repeats gain twice: trec_eval would count a/a once.
    assert ev.ndcg_at_k(["a", "a"], ["a"], 10) > 1.0
    # Rank is list position; scores are never consulted.
    assert ev.reciprocal_rank(["x", "a"], ["a"]) == 0.5
    # A judgment without relevant ids scores 0 (trec_eval drops such queries).
    assert ev.recall_at_k(["a"], [], 10) == 0.0 and ev.ndcg_at_k(["a"], [], 10) == 0.0


def test_empty_relevant_lists_one_after_another():
    # The last relevant list's table is kept and matched against the next
    # one: an empty list next to an empty one (an empty list may hold no
    # item storage at all).
    metrics = [lambda rel: ev.recall_at_k(["a"], rel, 10), lambda rel: ev.hit_at_k(["a"], rel, 10),
               lambda rel: ev.ndcg_at_k(["a"], rel, 10), lambda rel: ev.reciprocal_rank(["a"], rel)]
    for first in metrics:
        for then in metrics:
            for empty in ([], (), [][:]):
                assert (first(empty), then([])) == (0.0, 0.0)
    assert ev.recall_at_k(["a"], ["a"], 10) == 1.0 and ev.recall_at_k(["a"], [], 10) == 0.0


def test_repeated_calls_see_changes_to_the_relevant_list():
    retrieved = ["a", "b", "c"]
    relevant = ["zz"]
    assert ev.recall_at_k(retrieved, relevant, 3) == 0.0
    relevant.append("b")
    assert ev.recall_at_k(retrieved, relevant, 3) == 0.5
    relevant[0] = "".join(["c"])  # a new object with equal text to a ranked id
    assert ev.recall_at_k(retrieved, relevant, 3) == 1.0
    relevant[1] = 7
    assert ev.recall_at_k(retrieved, relevant, 3) == 0.5
    assert ev.reciprocal_rank([1, "c"], relevant) == 0.5  # a ranked id that is not text


def test_an_id_that_empties_its_own_list_while_read():
    # Ids that are not text are keyed by their repr, which is host code: it
    # may clear the very list being read. Run apart: the fault is a crash.
    import subprocess
    import sys
    import textwrap
    code = textwrap.dedent("""
        import gc
        from core.embeddings import eval as ev
        from core.embeddings.eval import RelevanceJudgment as J, RetrievalEvaluator, RetrievedItem as I

        class Emptier:
            def __init__(self, ids):
                self.ids = ids
            def __repr__(self):
                self.ids.clear()
                gc.collect()
                return "emptier"

        def ids():
            out = []
            out.append(Emptier(out))
            out.extend(["chunk-%d-" % i + "x" * 40 for i in range(500)])
            return out

        results = []
        for _ in range(50):
            for metric in (ev.recall_at_k, ev.hit_at_k, ev.ndcg_at_k):
                results.append(metric(ids(), ["chunk-1-" + "x" * 40], 10))
                results.append(metric(["chunk-1-" + "x" * 40], ids(), 10))
            results.append(ev.reciprocal_rank(ids(), ["chunk-1-" + "x" * 40]))
            judgment = J("q1", "text", "far", ids(), ["d"])
            report = RetrievalEvaluator(clock=lambda: 0.0).evaluate(
                [judgment], lambda q: [I("chunk-1-" + "x" * 40, "d")])
            results.append(report.recall_at_10)
        print(len(results), all(0.0 <= r <= 1.0 for r in results))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split() == ["400", "True"]
