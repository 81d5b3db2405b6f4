"""Exact search scores, bit for bit: every score is the float32 dot product
summed in the store's one order (16 lanes over the 384 dimensions, then the
lanes pairwise), whichever path of the scan (several rows at a time, a row
alone, the saved matrix, rows added since) scored the row; equal scores keep
the earlier row first."""
import operator
import random
import sqlite3
import struct
from array import array

from taskloom.schema import Document
from taskloom.vectorstore.factory import SQLiteVectorStore

DIM = 384
WORDS = [f"w{i}" for i in range(300)]


def reference_dot(q, r):
    # Lane l of the 16 adds q[i] * r[i] for i = l, l + 16, ...; each product
    # and sum rounded to float32 (array("f") rounds; a double holds the
    # exact product, and the sum closely enough to round it right).
    products = array("f", map(operator.mul, q, r))
    lanes = array("f", bytes(64))
    for i in range(0, DIM, 16):
        lanes = array("f", map(operator.add, lanes, products[i:i + 16]))
    s = array("f", map(operator.add, lanes[0:4], lanes[4:8]))
    s = array("f", map(operator.add, s, array("f", map(operator.add, lanes[8:12], lanes[12:16]))))
    return array("f", [array("f", [s[0] + s[1]])[0] + array("f", [s[2] + s[3]])[0]])[0]


def texts(n, seed):
    rng = random.Random(seed)
    # Long texts: vectors with most dimensions set, whose sums depend on their order.
    out = [" ".join(rng.choice(WORDS) for _ in range(150)) for _ in range(n)]
    for i in range(0, n, 37):  # the same text again further on: equal scores
        out[min(n - 1, i + 5)] = out[i]
    return out


def stored_vectors(db, tenant):
    con = sqlite3.connect(db)
    try:
        rows = con.execute("SELECT rowid, id, embedding FROM vectors WHERE org_id = ? ORDER BY rowid",
                           (tenant,)).fetchall()
    finally:
        con.close()
    return [(rowid, doc_id, struct.unpack(f"{DIM}f", blob)) for rowid, doc_id, blob in rows]


def check(store, db, probes):
    rows = stored_vectors(db, "acme")
    by_id = {doc_id: vec for _, doc_id, vec in rows}
    for probe in probes:
        q = by_id[probe]
        want = sorted(((reference_dot(q, vec), pos, doc_id) for pos, (_, doc_id, vec) in enumerate(rows)),
                      key=lambda t: (-t[0], t[1]))[:40]
        text = store_text[probe]
        got = store.similarity_search_with_score(text, k=40, org_id="acme")
        assert [(d.id, s) for d, s in got] == [(doc_id, score) for score, _, doc_id in want]


store_text = {}


def test_scores_match_the_reference_sum_bit_for_bit(tmp_path):
    db = tmp_path / "v.db"
    first = texts(2100, seed=3)  # past the size that is saved as a matrix
    writer = SQLiteVectorStore(db, search="dense")
    writer.add_documents([Document(page_content=t) for t in first], ids=[f"a{i}" for i in range(len(first))],
                         org_id="acme")
    store_text.update((f"a{i}", t) for i, t in enumerate(first))
    writer.similarity_search_with_score(first[0], k=1, org_id="acme")
    assert writer.wait_for_background(timeout=60)
    del writer

    store = SQLiteVectorStore(db, search="dense")
    check(store, db, ["a0", "a2099"])
    assert store.rows_read == 0  # scored from the saved matrix

    # Rows added since (read from SQLite, after the matrix's rows): an odd
    # count, so blocks of several rows end on a row alone.
    more = texts(203, seed=4)
    SQLiteVectorStore(db, search="dense").add_documents([Document(page_content=t) for t in more],
                                        ids=[f"b{i}" for i in range(len(more))], org_id="acme")
    store_text.update((f"b{i}", t) for i, t in enumerate(more))
    check(store, db, ["a5", "b202"])
    assert store.rows_read == len(more)
