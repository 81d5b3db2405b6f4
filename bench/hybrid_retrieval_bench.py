"""Retrieval quality and speed of the embedded vector store's search modes
(dense, lexical, hybrid) over a corpus made from Debian's documentation:
PDF manuals under /usr/share/doc (libtasn1-doc, nettle-dev, valgrind,
bzip2-doc: scripts/bootstrap installs them) extracted and chunked the
README's way (extract_pdf, chunk_document), and man pages rendered to text
by man(1) and chunked the same size.

Questions are made from the corpus, two kinds:
  - identifier lookups: an identifier-like term (has "_", a digit or an inner
    capital; or a version number) found on one page only, asked in a short
    question; relevant: the page's chunks that hold it;
  - paraphrases: a sentence found on one page only, with words replaced by
    synonyms and two of them swapped; relevant: the chunks that hold the
    sentence.
Each retriever is scored with the project's RetrievalEvaluator (recall@10,
MRR). Query latency is measured at 10k and 100k chunks, dense and hybrid.

Rows for scripts/bench (bench_rows.result): recall@10 and MRR per kind and
mode (hybrid and lexical against dense as their baseline), and latency
(hybrid against dense). A build whose store has no search modes (before
hybrid search) reports its dense figures only.

The rendered corpus is cached in <build>/bench-cache/ (VT_BUILD), the stores
are made again each run in a temporary directory.
Run: python3.12 bench/hybrid_retrieval_bench.py  (VT_BENCH_QUESTIONS, default 300 per kind)
"""
import concurrent.futures
import gzip
import json
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_rows import result  # noqa: E402

from core.embeddings.eval import RelevanceJudgment, RetrievalEvaluator, RetrievedItem  # noqa: E402
from core.ingest.chunking import chunk_document, chunk_text  # noqa: E402
from core.ingest.page_layout_extractor import extract_pdf  # noqa: E402
from taskloom.schema import Document  # noqa: E402
from taskloom.vectorstore.factory import SQLiteVectorStore  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("VT_BUILD", ROOT / "build"))
CACHE = BUILD / "bench-cache"
PDFS = [  # (Debian package, file)
    ("libtasn1-doc", "/usr/share/doc/libtasn1-doc/libtasn1.pdf"),
    ("nettle-dev", "/usr/share/doc/nettle-dev/nettle.pdf.gz"),
    ("valgrind", "/usr/share/doc/valgrind/valgrind_manual.pdf.gz"),
    ("bzip2-doc", "/usr/share/doc/bzip2/manual.pdf.gz"),
]
MAN_SECTIONS = ["3", "5", "7", "8", "1"]  # in this order until the corpus is large enough
CHUNK, OVERLAP = 800, 100
SIZES = (10_000, 100_000)
QUESTIONS = int(os.environ.get("VT_BENCH_QUESTIONS", "300"))
K = 10


# ---- the corpus -------------------------------------------------------------------------------------------

def render_man(path):
    """One man page as plain text, as man(1) renders it for a pipe (80 columns)."""
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "MANWIDTH": "80", "MAN_KEEP_FORMATTING": ""}
    done = subprocess.run(["man", "--no-hyphenation", "--no-justification", "-l", "--", str(path)], env=env,
                          capture_output=True, timeout=60)
    text = done.stdout.decode("utf-8", "replace")
    return re.sub(r".\x08", "", text)  # any overstrike left


def man_pages(limit_chunks):
    """(page key, text) of man pages, section by section, until about limit_chunks chunks."""
    out, chunks = [], 0
    for section in MAN_SECTIONS:
        files = sorted(Path(f"/usr/share/man/man{section}").glob("*"))
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            for path, text in zip(files, pool.map(render_man, files)):
                if len(text.strip()) < 200:
                    continue
                out.append((f"man{section}/{path.name.removesuffix('.gz')}", text))
                chunks += len(text) // (CHUNK - OVERLAP) + 1
                if chunks >= limit_chunks:
                    return out
    return out


def build_corpus(limit_chunks):
    """Chunks as dicts: id, page (the page key), text."""
    chunks = []
    for package, path in PDFS:
        if not os.path.exists(path):
            print(f"missing {path} (Debian package {package}); left out", file=sys.stderr)
            continue
        raw = Path(path).read_bytes()
        if path.endswith(".gz"):
            raw = gzip.decompress(raw)
        name = Path(path).name.removesuffix(".gz")
        for c in chunk_document(extract_pdf(raw), size=CHUNK, overlap=OVERLAP):
            chunks.append(dict(id=f"{name}:{c.chunk_index}", page=f"{name}#{c.page_number}", text=c.text))
    for key, text in man_pages(limit_chunks - len(chunks)):
        for c in chunk_text(text, size=CHUNK, overlap=OVERLAP):
            chunks.append(dict(id=f"{key}:{c.chunk_index}", page=key, text=c.text))
    seen = {}
    for c in chunks:  # ids unique within the corpus
        n = seen.get(c["id"], 0)
        seen[c["id"]] = n + 1
        if n:
            c["id"] += f"~{n}"
    return [c for c in chunks if c["text"].strip()]


def corpus():
    CACHE.mkdir(parents=True, exist_ok=True)
    path = CACHE / f"hybrid_corpus_{SIZES[-1]}.json"
    if path.exists():
        return json.loads(path.read_text(encoding="utf-8"))
    t0 = time.monotonic()
    chunks = build_corpus(SIZES[-1])
    tmp = path.with_suffix(".tmp")
    tmp.write_text(json.dumps(chunks), encoding="utf-8")
    tmp.replace(path)
    print(f"corpus: {len(chunks)} chunks rendered in {time.monotonic() - t0:.0f} s", file=sys.stderr)
    return chunks


# ---- the questions ----------------------------------------------------------------------------------------

IDENT = re.compile(r"(?<![\w.])(?:[A-Za-z_][A-Za-z0-9_]*[_0-9][A-Za-z0-9_]*|[a-z]+[A-Z][A-Za-z0-9]*|\d+\.\d+\.\d+)(?![\w])")
IDENT_TEMPLATES = ["{t}", "What does {t} do?", "Where is {t} described?", "how is {t} used", "{t} meaning"]
SENTENCE = re.compile(r"(?<=[.!?])\s+")
# Synonyms a reader might use instead of the manual's word.
SYNONYMS = {
    "returns": "gives back", "return": "give back", "function": "routine", "functions": "routines",
    "file": "document", "files": "documents", "value": "quantity", "values": "quantities", "specified": "given",
    "default": "standard", "option": "setting", "options": "settings", "error": "failure", "errors": "failures",
    "create": "make", "creates": "makes", "created": "made", "use": "employ", "used": "employed",
    "uses": "employs", "using": "employing", "set": "assign", "number": "count", "string": "text",
    "list": "sequence", "display": "show", "displays": "shows", "print": "output", "prints": "outputs",
    "read": "load", "reads": "loads", "write": "store", "writes": "stores", "remove": "delete",
    "removes": "deletes", "called": "invoked", "call": "invoke", "allows": "lets", "allow": "let",
    "following": "next", "current": "present", "new": "fresh", "first": "initial", "memory": "storage",
    "program": "application", "programs": "applications", "user": "operator", "users": "operators",
    "command": "instruction", "commands": "instructions", "directory": "folder", "directories": "folders",
    "system": "platform", "information": "details", "data": "content", "change": "modify",
    "changes": "modifies", "contains": "holds", "contain": "hold", "each": "every", "specify": "indicate",
    "provide": "supply", "provides": "supplies", "structure": "record", "pointer": "reference",
    "buffer": "area", "size": "length", "argument": "parameter", "arguments": "parameters", "line": "row",
    "lines": "rows", "character": "symbol", "characters": "symbols", "name": "label", "names": "labels",
    "output": "result", "input": "source", "start": "begin", "starts": "begins", "stop": "halt",
    "must": "has to", "only": "solely", "possible": "feasible", "large": "big", "small": "little",
    "fast": "quick", "show": "present", "shows": "presents", "check": "verify", "checks": "verifies",
    "supported": "handled", "support": "handle", "enable": "turn on", "disable": "turn off",
    "enabled": "turned on", "disabled": "turned off", "specific": "particular", "required": "needed",
    "requires": "needs", "different": "distinct", "several": "multiple", "usually": "normally",
    "instead": "rather", "however": "yet", "example": "sample", "produce": "generate", "produces": "generates",
    "entry": "item", "entries": "items", "field": "member", "fields": "members", "type": "kind",
    "types": "kinds", "mode": "manner", "process": "task", "processes": "tasks", "message": "notice",
    "messages": "notices", "table": "grid", "path": "route", "key": "code", "keys": "codes",
}


def page_terms(chunks):
    """term -> the pages it is on, and (page, term) -> the chunks that hold it."""
    pages, holders = {}, {}
    for c in chunks:
        for t in set(IDENT.findall(c["text"])):
            pages.setdefault(t, set()).add(c["page"])
            holders.setdefault((c["page"], t), []).append(c["id"])
    return pages, holders


def identifier_questions(chunks, rng, n):
    pages, holders = page_terms(chunks)
    candidates = sorted(t for t, p in pages.items() if len(p) == 1 and len(t) >= 5)
    rng.shuffle(candidates)
    out, used_pages = [], set()
    for t in candidates:
        (page,) = pages[t]
        ids = holders[(page, t)]
        if page in used_pages or len(ids) > 3:
            continue
        used_pages.add(page)
        out.append(("identifier", rng.choice(IDENT_TEMPLATES).format(t=t), ids, page))
        if len(out) == n:
            break
    return out


def paraphrase_questions(chunks, rng, n):
    where = {}
    for c in chunks:
        for s in SENTENCE.split(" ".join(c["text"].split())):
            words = s.split()
            if not 10 <= len(words) <= 30 or sum(w.isalpha() for w in words) < 0.8 * len(words):
                continue
            where.setdefault(s, {}).setdefault(c["page"], []).append(c["id"])
    sentences = sorted(s for s, p in where.items() if len(p) == 1)
    rng.shuffle(sentences)
    out, used_pages = [], set()
    for s in sentences:
        ((page, ids),) = where[s].items()
        if page in used_pages:
            continue
        words = s.rstrip(".!?").split()
        swappable = [i for i, w in enumerate(words) if w.lower() in SYNONYMS]
        if len(swappable) < 2:
            continue
        for i in rng.sample(swappable, min(3, len(swappable))):
            words[i] = SYNONYMS[words[i].lower()]
        i = rng.randrange(len(words) - 1)
        words[i], words[i + 1] = words[i + 1], words[i]
        used_pages.add(page)
        out.append(("paraphrase", " ".join(words), sorted(set(ids)), page))
        if len(out) == n:
            break
    return out


# ---- stores and measurements ------------------------------------------------------------------------------

def fill(path, chunks, mode="hybrid"):
    s = open_store(path, mode) or open_store(path, "dense")
    t0 = time.monotonic()
    for i in range(0, len(chunks), 5000):
        batch = chunks[i:i + 5000]
        s.add_documents([Document(page_content=c["text"], metadata={"page": c["page"]}) for c in batch],
                        ids=[c["id"] for c in batch], org_id="docs")
    return time.monotonic() - t0


def open_store(path, mode):
    """The store searching in `mode`; None when this build has no such mode."""
    try:
        return SQLiteVectorStore(path, search=mode)
    except TypeError:  # a build before search modes: dense only
        return SQLiteVectorStore(path) if mode == "dense" else None


def evaluate(store, questions):
    judgments = [RelevanceJudgment(query_id=f"q{i}", query=q, slice=kind, relevant_chunk_ids=ids,
                                   relevant_document_ids=[page], exact_identifier=kind == "identifier")
                 for i, (kind, q, ids, page) in enumerate(questions)]

    def retriever(query):
        return [RetrievedItem(d.id, d.metadata.get("page", ""), 0.0)
                for d in store.similarity_search(query, k=K, org_id="docs")]
    report = RetrievalEvaluator(slice_recall_floor=0.0).evaluate(judgments, retriever)
    return {s.slice: (s.recall_at_10, s.mrr) for s in report.slices}


def latency_ms(store, queries):
    for q in queries[:20]:
        store.similarity_search(q + " warm", k=K, org_id="docs")
    lat = []
    for q in queries[20:]:
        t0 = time.perf_counter()
        store.similarity_search(q, k=K, org_id="docs")
        lat.append((time.perf_counter() - t0) * 1000)
    return statistics.median(lat)


def main():
    chunks = corpus()[:SIZES[-1]]
    rng = random.Random(55)
    questions = identifier_questions(chunks, rng, QUESTIONS) + paraphrase_questions(chunks, rng, QUESTIONS)
    print(f"corpus {len(chunks)} chunks; {sum(q[0] == 'identifier' for q in questions)} identifier lookups, "
          f"{sum(q[0] == 'paraphrase' for q in questions)} paraphrases")
    with tempfile.TemporaryDirectory(prefix="vt-hybrid-") as tmp:
        paths = {}
        # Writes with the lexical index, against a store without one (dense only).
        plain = fill(Path(tmp) / "plain.db", chunks[:SIZES[0]], "dense") if open_store(
            Path(tmp) / "probe.db", "hybrid") is not None else None
        for n in SIZES:
            paths[n] = Path(tmp) / f"docs{n}.db"
            took = fill(paths[n], chunks[:n])
            print(f"ingested {min(n, len(chunks))} chunks in {took:.1f} s")
            result(f"ingest, {n} chunks (hashing embedder, with the lexical index)", min(n, len(chunks)) / took,
                   min(n, len(chunks)) / plain if plain and n == SIZES[0] else None, "/s")
        big = paths[SIZES[-1]]
        quality = {}
        for mode in ("dense", "lexical", "hybrid"):
            store = open_store(big, mode)
            if store is None:
                print(f"{mode}: not in this build")
                continue
            quality[mode] = evaluate(store, questions)
            del store
        print(f"\n== retrieval quality, {len(chunks)} chunks, k={K} ==")
        print(f"{'':28}{'recall@10':>12}{'MRR':>10}")
        for mode, by_kind in quality.items():
            for kind, (recall, mrr) in sorted(by_kind.items()):
                print(f"{mode + ', ' + kind:28}{recall:12.3f}{mrr:10.3f}")
        dense = quality.get("dense", {})
        for mode, by_kind in quality.items():
            for kind, (recall, mrr) in sorted(by_kind.items()):
                base = None if mode == "dense" else dense.get(kind)
                result(f"{kind}: recall@10, {mode}", recall, base and base[0], "score")
                result(f"{kind}: MRR, {mode}", mrr, base and base[1], "score")

        print("\n== query latency, median ms ==")
        queries = [q for _, q, _, _ in questions]
        rng.shuffle(queries)
        queries = queries[:220]
        for n in SIZES:
            got = {}
            for mode in ("dense", "hybrid"):
                store = open_store(paths[n], mode)
                if store is not None:
                    got[mode] = latency_ms(store, queries)
                    del store
            print("  ".join(f"{n} chunks, {m}: {v:.2f}" for m, v in got.items()))
            for mode, v in got.items():
                result(f"search latency, {n} chunks, {mode}", v, None if mode == "dense" else got.get("dense"), "ms")


if __name__ == "__main__":
    main()
