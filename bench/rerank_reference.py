"""The relevance fusion written out in plain Python from its formulas: the
baseline of the rerank benchmark and the oracle of the ranking tests."""
import math
import re

_TOKEN_RE = re.compile(r"[a-z0-9]+")


def tokenize(text):
    return _TOKEN_RE.findall((text or "").lower())


def bm25_scores(query, docs_tokens, *, k1=1.5, b=0.75):
    n_docs = len(docs_tokens)
    if n_docs == 0:
        return []
    avgdl = sum(len(d) for d in docs_tokens) / n_docs or 1.0
    df = {}
    for d in docs_tokens:
        for t in set(d):
            df[t] = df.get(t, 0) + 1
    terms = list(dict.fromkeys(tokenize(query)))
    out = []
    for d in docs_tokens:
        if not d:
            out.append(0.0)
            continue
        counts = {}
        for t in d:
            counts[t] = counts.get(t, 0) + 1
        score = 0.0
        for t in terms:
            n = df.get(t, 0)
            if n == 0:
                continue
            idf = math.log(1 + (n_docs - n + 0.5) / (n + 0.5))
            f = counts.get(t, 0)
            score += idf * (f * (k1 + 1)) / (f + k1 * (1 - b + b * len(d) / avgdl))
        out.append(score)
    return out


def rrf(query, pool, *, rrf_k=60, lexical_weight=1.0, recency_weight=0.0):
    """pool: list of (text, dense_rank, created_at or None). Returns (scores, order)."""
    bm = bm25_scores(query, [tokenize(t) for t, _, _ in pool])
    lex = sorted(range(len(pool)), key=lambda i: (-bm[i], i))
    lexical_rank = {i: r for r, i in enumerate(lex)}
    recency_rank = {}
    if recency_weight > 0.0 and any(c is not None for _, _, c in pool):
        rec = sorted(range(len(pool)), key=lambda i: (pool[i][2] is None, -(pool[i][2] or 0.0), i))
        recency_rank = {i: r for r, i in enumerate(rec)}
    scores = []
    for i, (_, dense_rank, _) in enumerate(pool):
        s = 1.0 / (rrf_k + dense_rank + 1) + lexical_weight * (1.0 / (rrf_k + lexical_rank[i] + 1))
        if recency_rank:
            s += recency_weight / (rrf_k + recency_rank[i] + 1)
        scores.append(s)
    order = sorted(range(len(pool)), key=lambda i: (-scores[i], pool[i][1]))
    return scores, order
