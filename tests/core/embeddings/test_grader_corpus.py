"""The golden corpus and its lexical baseline retriever, as evaluation tools
use them; the inverted index against a plain scan on random corpora."""
import dataclasses
import importlib.util
import os
import random
import threading

import pytest

from core.embeddings import grader_corpus as gc
from core.embeddings.eval import RelevanceJudgment, RetrievalEvaluator, RetrievedItem, assert_fixtures_clean, scan_for_leakage
from core.embeddings.grader_corpus import (
    CORPUS_CHUNKS,
    GOLDEN_JUDGMENTS,
    SLICES,
    FixtureChunk,
    build_lexical_retriever,
    corpus_slice_counts,
)

_spec = importlib.util.spec_from_file_location(
    "retrieval_eval_reference",
    os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench", "retrieval_eval_reference.py"))
ref = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ref)


def ranked(query, retriever=None):
    return [(i.chunk_id, i.score) for i in (retriever or build_lexical_retriever())(query)]


def test_tables_hold_their_invariants():
    assert SLICES == ("sections_lm", "far", "dfars", "nist", "solicitations", "proposals", "prior_work", "resumes",
                      "memory", "code", "multilingual")
    assert len(CORPUS_CHUNKS) == 33 and len({c.chunk_id for c in CORPUS_CHUNKS}) == 33
    assert len({c.document_id for c in CORPUS_CHUNKS}) == 22
    by_id = {c.chunk_id: c for c in CORPUS_CHUNKS}
    for c in CORPUS_CHUNKS:
        assert c.content.startswith("Synthetic ") and c.content.endswith(".") and c.content.isascii()
        assert scan_for_leakage(c.content) == []
        assert c.document_id == c.chunk_id.split("-c")[0] + ("-d002" if c.chunk_id.endswith("3") else "-d001")
    assert [j.query_id for j in GOLDEN_JUDGMENTS[:3]] == ["lm-q1", "lm-q2", "lm-q3"]
    for j in GOLDEN_JUDGMENTS:
        (cid,), (did,) = j.relevant_chunk_ids, j.relevant_document_ids
        assert by_id[cid].slice == j.slice and by_id[cid].document_id == did
        assert cid.endswith("c00" + j.query_id[-1]) and j.query.isascii()
    assert [j.query_id for j in GOLDEN_JUDGMENTS if j.exact_identifier] == ["lm-q3", "far-q1", "df-q1", "ni-q1",
                                                                         "so-q1"]
    assert_fixtures_clean(GOLDEN_JUDGMENTS)
    assert CORPUS_CHUNKS[2] == FixtureChunk("sl-c003", "sl-d002", "sections_lm",
                                            "Synthetic Section L clause 52.204-21 reference: submission format, "
                                            "font, and margin requirements for the written proposal.")
    assert GOLDEN_JUDGMENTS[12].query == "solicitation W52P1J-24-R-0100 software modernization"


def test_fixture_chunk_is_a_frozen_value():
    a, b = FixtureChunk("c", "d", "s", "t"), FixtureChunk("c", "d", "s", "t")
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.content = "x"


def test_slice_counts_read_the_tables_when_called(monkeypatch):
    counts = corpus_slice_counts()
    assert list(counts.items()) == [(s, 3) for s in SLICES]
    assert corpus_slice_counts() is not counts
    extra = list(GOLDEN_JUDGMENTS) + [GOLDEN_JUDGMENTS[3], RelevanceJudgment("x-q1", "query", "legal")]
    monkeypatch.setattr(gc, "GOLDEN_JUDGMENTS", extra)
    counts = corpus_slice_counts()
    assert counts["far"] == 4 and list(counts)[-1] == "legal" and counts["legal"] == 1


@pytest.mark.parametrize("query, want", [
    ("", []), ("!!!", []), ("...", []),
    ("far-c002", [("far-c002", 1.0)]),
    ("plan plan plan", [("ml-c002", 1.0), ("pr-c002", 1.0), ("pr-c003", 1.0)]),
    ("FAR part 15", [("far-c003", 3.0), ("far-c001", 1.0), ("far-c002", 1.0)]),
    ("the", [(c, 1.0) for c in ["co-c002", "df-c002", "far-c001", "far-c003", "me-c001", "me-c002", "me-c003",
                                "ni-c002", "ni-c003", "pr-c001", "pr-c003", "sl-c001", "sl-c003", "so-c002"]]),
    ("written proposal", [(c, 1.0) for c in ["me-c003", "pr-c001", "pr-c002", "pr-c003", "sl-c003", "so-c002"]]),
    ("proposal.", [("sl-c003", 1.0)]),
    ("section L clause 52.204-21 submission format",
     [("sl-c003", 6.0), ("sl-c001", 2.0), ("far-c001", 1.0), ("sl-c002", 1.0)]),
    ("what does FAR 52.204-21 basic safeguarding require",
     [("far-c001", 4.0), ("df-c001", 1.0), ("far-c002", 1.0), ("far-c003", 1.0), ("sl-c003", 1.0)]),
    ("solicitation W52P1J-24-R-0100 software modernization", [("so-c001", 4.0), ("so-c002", 2.0)]),
    ("NIST SP 800-171 controlled unclassified information families",
     [("ni-c001", 6.0), ("df-c002", 3.0), ("ni-c002", 2.0), ("df-c001", 1.0), ("far-c001", 1.0), ("ni-c003", 1.0)]),
])
def test_query_table(query, want):
    assert ranked(query) == want


def test_every_golden_query_finds_its_chunk_first_and_the_run_is_perfect():
    retrieve = build_lexical_retriever()
    for j in GOLDEN_JUDGMENTS:
        first = retrieve(j.query)[0]
        assert (first.chunk_id, first.document_id) == (j.relevant_chunk_ids[0], j.relevant_document_ids[0]), j.query_id
    rep = RetrievalEvaluator().evaluate(GOLDEN_JUDGMENTS, retrieve)
    assert (rep.n_queries, rep.recall_at_10, rep.mrr, rep.top5_document_hit, rep.exact_identifier_recall) == \
        (33, 1.0, 1.0, 1.0, 1.0)


def test_items_are_records_with_the_chunks_ids_and_float_scores():
    item = build_lexical_retriever()("far-c002")[0]
    assert item == RetrievedItem("far-c002", "far-d001", 1.0) and type(item.score) is float
    assert build_lexical_retriever()(query="far-c002") == [item]


def test_default_is_a_snapshot_taken_at_load(monkeypatch):
    added = FixtureChunk("zz-c001", "zz-d001", "far", "Synthetic zebra note.")
    monkeypatch.setattr(gc, "CORPUS_CHUNKS", CORPUS_CHUNKS)
    CORPUS_CHUNKS.append(added)
    try:
        assert ranked("zebra") == []
        assert ranked("zebra", build_lexical_retriever(CORPUS_CHUNKS)) == [("zz-c001", 1.0)]
    finally:
        CORPUS_CHUNKS.remove(added)
    assert build_lexical_retriever([])("the") == []
    assert build_lexical_retriever(chunks=iter([added]))("zebra note.") == [RetrievedItem("zz-c001", "zz-d001", 2.0)]


def test_tokens():
    assert gc._tokens("Section L 52.204-21, written proposal. .x -y") == [
        "section", "l", "52.204-21", "written", "proposal.", "x", "y"]
    assert gc._tokens("ÉTÉ naïve İx") == ["t", "na", "ve", "i", "x"]
    assert gc._tokens("a\ud800b\x00c") == ["a", "b", "c"]
    assert gc._TOKEN.pattern == r"[a-z0-9][a-z0-9.\-]*"
    with pytest.raises(AttributeError):
        gc._tokens(5)


def _random_corpus(rng):
    words = ["alpha", "beta", "52.204-21", "x-ray", "Gamma", "delta.", "é", "ÉCOLE", "zeta", "a", "1"]
    chunks = []
    for i in range(rng.randint(0, 60)):
        cid = rng.choice(["c%d" % rng.randint(0, 40), "alpha", "Beta", "c1"])
        content = " ".join(rng.choice(words) for _ in range(rng.randint(0, 12)))
        chunks.append((cid, "d%d" % rng.randint(0, 5), content))
    return chunks, words


def test_index_equals_a_plain_scan_on_random_corpora():
    rng = random.Random(2024)
    for _ in range(300):
        chunks, words = _random_corpus(rng)
        retrieve = build_lexical_retriever([FixtureChunk(c, d, "s", t) for c, d, t in chunks])
        for _ in range(5):
            query = " ".join(rng.choice(words + ["c1", "alpha"]) for _ in range(rng.randint(0, 5)))
            got = [(i.chunk_id, i.document_id, i.score) for i in retrieve(query)]
            assert got == ref.lexical_scan(chunks, query), query


def test_hostile_input():
    retrieve = build_lexical_retriever()
    assert retrieve("\ud800 far \x00 part 15") == retrieve("far part 15")
    with pytest.raises(AttributeError):
        retrieve(None)
    with pytest.raises(AttributeError):
        build_lexical_retriever([FixtureChunk("c", "d", "s", None)])
    with pytest.raises(TypeError):
        build_lexical_retriever([FixtureChunk(1, "d", "s", "x")])
    results, errors = [], []

    def run():
        try:
            for j in GOLDEN_JUDGMENTS:
                results.append(retrieve(j.query)[0].chunk_id == j.relevant_chunk_ids[0])
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)
    threads = [threading.Thread(target=run) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and len(results) == 16 * 33 and all(results)
