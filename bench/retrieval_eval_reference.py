"""Plain-Python references for retrieval evaluation, shared by the tests and
the benchmark.

Two references live here:
- the evaluator's own algorithms (list position is rank, repeated ids gain
  where they stand, empty judgments score 0 and count), with Python's sum();
- the standard trec_eval definitions of recall_k, recip_rank, ndcg_cut_k and
  success_k over qrels and run dicts, with trec_eval's -c averaging.
"""
import math

# ---- the evaluator's algorithms ----


def recall_at_k(retrieved, relevant, k):
    if not relevant:
        return 0.0
    rel = set(relevant)
    return len(set(retrieved[:k]) & rel) / len(rel)


def hit_at_k(retrieved, relevant, k):
    rel = set(relevant)
    return 1.0 if any(r in rel for r in retrieved[:k]) else 0.0


def reciprocal_rank(retrieved, relevant):
    rel = set(relevant)
    for i, r in enumerate(retrieved, start=1):
        if r in rel:
            return 1.0 / i
    return 0.0


def ndcg_at_k(retrieved, relevant, k):
    rel = set(relevant)
    dcg = 0.0
    for i, r in enumerate(retrieved[:k], start=1):
        if r in rel:
            dcg += 1.0 / math.log2(i + 1)
    ideal = min(len(rel), k)
    idcg = sum(1.0 / math.log2(i + 1) for i in range(1, ideal + 1))
    return dcg / idcg if idcg > 0 else 0.0


def ci95(values):
    n = len(values)
    if n < 2:
        return 0.0
    mean = sum(values) / n
    var = sum((v - mean) ** 2 for v in values) / (n - 1)
    return 1.96 * math.sqrt(var / n)


def score_query(chunk_ids, doc_ids, judgment):
    """(query_id, slice, r5, r10, mrr, ndcg10, top3, top5doc, exact)."""
    rc, rd = judgment["relevant_chunk_ids"], judgment["relevant_document_ids"]
    return {
        "query_id": judgment["query_id"],
        "slice": judgment["slice"],
        "recall_at_5": recall_at_k(chunk_ids, rc, 5),
        "recall_at_10": recall_at_k(chunk_ids, rc, 10),
        "mrr": reciprocal_rank(chunk_ids, rc),
        "ndcg_at_10": ndcg_at_k(chunk_ids, rc, 10),
        "top3_chunk_hit": hit_at_k(chunk_ids, rc, 3),
        "top5_document_hit": hit_at_k(doc_ids, rd, 5),
        "exact_identifier": judgment.get("exact_identifier", False),
    }


def evaluate(judgments, retrieve, clock, floor=0.5):
    """The evaluator over dict judgments and a retriever of items with
    chunk_id and document_id; the unrounded report as a dict."""
    if not judgments:
        raise ValueError("no judgments to evaluate")
    results = []
    for j in judgments:
        t0 = clock()
        items = retrieve(j["query"])
        latency = (clock() - t0) * 1000.0
        r = score_query([i.chunk_id for i in items], [i.document_id for i in items], j)
        r["latency_ms"] = latency
        results.append(r)
    n = len(results)
    groups = {}
    for r in results:
        groups.setdefault(r["slice"], []).append(r)
    slices = []
    for name in sorted(groups):
        g = groups[name]
        r10 = sum(x["recall_at_10"] for x in g) / len(g)
        slices.append({
            "slice": name, "n": len(g), "recall_at_10": r10,
            "mrr": sum(x["mrr"] for x in g) / len(g),
            "ndcg_at_10": sum(x["ndcg_at_10"] for x in g) / len(g),
            "top3_chunk_hit": sum(x["top3_chunk_hit"] for x in g) / len(g),
            "failed": r10 < floor,
        })
    exact = [r["recall_at_10"] for r in results if r["exact_identifier"]]
    out = {"n_queries": n}
    for key in ("recall_at_5", "recall_at_10", "mrr", "ndcg_at_10", "top3_chunk_hit", "top5_document_hit"):
        out[key] = sum(r[key] for r in results) / n
    out["mean_latency_ms"] = sum(r["latency_ms"] for r in results) / n
    out["recall_at_10_ci95"] = ci95([r["recall_at_10"] for r in results])
    out["slices"] = slices
    out["exact_identifier_recall"] = sum(exact) / len(exact) if exact else None
    return out


# ---- the lexical baseline: a plain scan of every chunk ----

import re as _re

_TOKEN = _re.compile(r"[a-z0-9][a-z0-9.\-]*")


def tokens(text):
    return _TOKEN.findall(text.lower())


def lexical_index(chunks):
    """chunks: (chunk_id, document_id, content) triples, tokenised once."""
    return [(cid, doc, set(tokens(content)) | {cid}) for cid, doc, content in chunks]


def lexical_search(index, query):
    """A scan of every indexed chunk; ranked (chunk_id, document_id, score)."""
    q = set(tokens(query))
    kept = []
    for cid, doc, toks in index:
        overlap = len(q & toks)
        if overlap:
            kept.append((overlap, cid, doc))
    kept.sort(key=lambda t: (-t[0], t[1]))
    return [(cid, doc, float(o)) for o, cid, doc in kept]


def lexical_scan(chunks, query):
    return lexical_search(lexical_index(chunks), query)


# ---- trec_eval's definitions ----


def _ranked(run_q):
    # trec_eval orders a query's documents by score, highest first (ties by docno, descending).
    return [d for d, _ in sorted(run_q.items(), key=lambda kv: (kv[1], kv[0]), reverse=True)]


def trec_measures(qrels, run, cutoffs=(3, 5, 10)):
    """Per-query measures {qid: {name: value}} over every query of qrels
    (trec_eval -c: a query missing from the run scores 0)."""
    out = {}
    for qid, judged in qrels.items():
        rel = {d for d, g in judged.items() if g > 0}
        ranked = _ranked(run.get(qid, {}))
        m = {}
        num_rel = len(rel)
        first = next((i for i, d in enumerate(ranked, start=1) if d in rel), None)
        m["recip_rank"] = 1.0 / first if first else 0.0
        for k in cutoffs:
            top = ranked[:k]
            hits = sum(1 for d in top if d in rel)
            m["recall_%d" % k] = hits / num_rel if num_rel else 0.0
            m["success_%d" % k] = 1.0 if hits else 0.0
            dcg = sum(1.0 / math.log2(i + 1) for i, d in enumerate(top, start=1) if d in rel)
            gains = sorted((g for g in judged.values() if g > 0), reverse=True)[:k]
            idcg = sum(g / math.log2(i + 1) for i, g in enumerate(gains, start=1))
            m["ndcg_cut_%d" % k] = dcg / idcg if idcg else 0.0
        out[qid] = m
    return out


def trec_means(per_query):
    names = next(iter(per_query.values())).keys()
    n = len(per_query)
    return {name: math.fsum(m[name] for m in per_query.values()) / n for name in names}
