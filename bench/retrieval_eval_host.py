"""Python-side figures of retrieval_eval_bench: the built modules as a host
calls them, beside the plain-Python reference on the same data, in one
process. Prints one JSON object of seconds. Usage: retrieval_eval_host.py [judgments] [chunks]"""
import importlib.util
import json
import os
import random
import sys
import time

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("retrieval_eval_reference",
                                               os.path.join(_here, "retrieval_eval_reference.py"))
ref = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ref)

from core.embeddings import eval as ev  # noqa: E402
from core.embeddings.grader_corpus import FixtureChunk, build_lexical_retriever  # noqa: E402

N_JUDGMENTS = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
N_CHUNKS = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
RUN_LEN = 100


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def qrels_and_run(rng):
    pool = [ev.RetrievedItem("c%d" % i, "d%d" % (i // 4)) for i in range(50_000)]
    judgments, dict_judgments, run = [], [], {}
    for q in range(N_JUDGMENTS):
        ranking = rng.sample(pool, RUN_LEN)
        n_rel = rng.randint(1, 50)
        relevant = [it.chunk_id for it in rng.sample(ranking, min(n_rel, 20))]
        relevant += ["c%d" % rng.randrange(50_000) for _ in range(n_rel - len(relevant))]
        docs = [ranking[0].document_id] if rng.random() < 0.5 else ["d-none"]
        text = "query %d" % q
        fields = dict(query_id="q%d" % q, query=text, slice="s%d" % (q % 11), relevant_chunk_ids=relevant,
                      relevant_document_ids=docs, exact_identifier=(q % 7 == 0))
        judgments.append(ev.RelevanceJudgment(**fields))
        dict_judgments.append(fields)
        run[text] = ranking
    return judgments, dict_judgments, run


def counter_clock():
    t = [0.0]

    def clock():
        t[0] += 0.001
        return t[0]
    return clock


def main():
    rng = random.Random(2024)
    judgments, dict_judgments, run = qrels_and_run(rng)
    out = {"judgments": N_JUDGMENTS, "run_len": RUN_LEN}

    # evaluate, both with the same Python clock and the same dict-lookup retriever
    out["evaluate_ours"], ours = timed(lambda: ev.RetrievalEvaluator(clock=counter_clock()).evaluate(
        judgments, run.__getitem__))
    out["evaluate_ref"], theirs = timed(lambda: ref.evaluate(dict_judgments, run.__getitem__, counter_clock()))
    assert abs(ours.recall_at_10 - theirs["recall_at_10"]) < 1e-12 and ours.ndcg_at_10 == theirs["ndcg_at_10"]

    # the metric functions alone, on id lists prepared once
    cases = [([it.chunk_id for it in run[j["query"]]], j["relevant_chunk_ids"]) for j in dict_judgments[:20_000]]

    def metrics(m):
        for retrieved, relevant in cases:
            m.recall_at_k(retrieved, relevant, 10)
            m.ndcg_at_k(retrieved, relevant, 10)
            m.reciprocal_rank(retrieved, relevant)
            m.hit_at_k(retrieved, relevant, 3)
    out["metric_calls"] = 4 * len(cases)
    out["metrics_ours"], _ = timed(lambda: metrics(ev))
    out["metrics_ref"], _ = timed(lambda: metrics(ref))

    # the lexical retriever over generated chunks
    words = ["w%d" % i for i in range(20_000)] + ["52.204-%d" % i for i in range(100)]
    chunks = []
    for i in range(N_CHUNKS):
        content = " ".join(rng.choice(words) for _ in range(30))
        chunks.append(("k%d" % i, "doc%d" % (i // 3), content))
    fixtures = [FixtureChunk(c, d, "s", t) for c, d, t in chunks]
    out["lexical_build_ours"], retrieve = timed(lambda: build_lexical_retriever(fixtures))
    queries = [" ".join(rng.choice(words) for _ in range(8)) for _ in range(20)]
    out["lexical_queries"] = len(queries)
    out["lexical_ours"], got = timed(lambda: [retrieve(q) for q in queries])
    out["lexical_build_ref"], index = timed(lambda: ref.lexical_index(chunks))
    out["lexical_ref"], want = timed(lambda: [ref.lexical_search(index, q) for q in queries])
    assert [[(i.chunk_id, i.score) for i in r] for r in got] == [[(c, s) for c, _, s in r] for r in want]
    print(json.dumps(out))


if __name__ == "__main__":
    main()
