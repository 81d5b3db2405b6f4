"""The files kept in <db>.index/ stand for the rows they were made from and
no others: after a restore from an SQLite backup, beside a diverged copy of
the database, with another tenant on the same rowids, or damaged, a search
answers from the rows (with one WARNING), never from a file that does not
match them."""
import array
import logging
import math
import os
import random
import shutil
import sqlite3
import struct
import threading
import time

import pytest

from taskloom.schema import Document
from taskloom.vectorstore.factory import SQLiteVectorStore

WORDS = [f"w{i}" for i in range(600)]
EARLY, LATER = 2200, 800  # rows before the backup, rows after it
LOGGER = "taskloom.vectorstore.sqlite"


def corpus(n, seed):
    rng = random.Random(seed)
    return [" ".join(rng.choice(WORDS) for _ in range(9)) for _ in range(n)]


DOCS = corpus(EARLY + LATER, 11)
IDS = [f"d{i}" for i in range(EARLY + LATER)]


def add(store, indexes, tenant="A", texts=DOCS, prefix="d"):
    indexes = list(indexes)
    store.add_documents([Document(page_content=texts[i]) for i in indexes], ids=[f"{prefix}{i}" for i in indexes],
                        org_id=tenant)


def save_files(store, tenant="A"):
    store.similarity_search("w1", k=1, org_id=tenant)
    assert store.wait_for_background(timeout=120)


def oracle(db_path, query_vec, tenant, k):
    """Exact scores of the tenant's rows and the global ones, best first, from SQLite alone."""
    with sqlite3.connect(db_path) as db:
        rows = db.execute("SELECT org_id, id, embedding FROM vectors WHERE org_id IN (?, '')", (tenant,)).fetchall()
    scored = sorted(((math.sumprod(query_vec, array.array("f", blob)), org, i) for org, i, blob in rows),
                    key=lambda s: -s[0])
    return scored[:k], {(org, i): score for score, org, i in scored}


def query_vector(db_path, text):
    """The stored vector of a row holding exactly this text: the query embeds to it."""
    with sqlite3.connect(db_path) as db:
        (blob,) = db.execute("SELECT embedding FROM vectors WHERE page_content = ? LIMIT 1", (text,)).fetchone()
    return array.array("f", blob)


def assert_exact(store, db_path, text, tenant, k=5, graph=False):
    """The store's answer equals the exact one over the rows; through a graph
    (approximate), every hit carries its row's true score and the best is found."""
    want, by_key = oracle(db_path, query_vector(db_path, text), tenant, k)
    got = store.similarity_search_with_score(text, k=k, org_id=tenant)
    if graph:
        assert got and round(got[0][1], 4) == round(want[0][0], 4), text
    else:
        assert [round(s, 4) for _, s in got] == [round(s, 4) for s, _, _ in want], text
    for doc, score in got:
        assert abs(by_key[(tenant, doc.id)] - score) < 1e-4 if (tenant, doc.id) in by_key else False, doc.id


def warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= logging.WARNING]


def interleaved(store, indexes, first):
    """The later rows of A and of B, one at a time, in turns: the two tenants' rowids alternate."""
    for i in indexes:
        for tenant in (first, "B" if first == "A" else "A"):
            add(store, [i], tenant=tenant, prefix="d" if tenant == "A" else "b")


@pytest.fixture(scope="module")
def history(tmp_path_factory):
    """A store whose tenant A has its files saved over its 3000 rows (the
    later 800 taking turns with B's rows), and an SQLite backup taken when
    it held the first 2200."""
    root = tmp_path_factory.mktemp("history")
    s = SQLiteVectorStore(root / "v.db", index="hnsw", search="dense")
    add(s, range(EARLY))
    with sqlite3.connect(root / "v.db") as live, sqlite3.connect(root / "backup.db") as backup:
        live.backup(backup)
    interleaved(s, range(EARLY, EARLY + LATER), first="B")
    save_files(s)
    del s
    assert sorted(n.rsplit(".", 1)[1] for n in os.listdir(root / "v.db.index")) == ["hnsw", "lock", "matrix"]
    return root


def restored(history, dest):
    """The database brought back from the backup through SQLite's backup API; the .index folder kept."""
    shutil.copytree(history / "v.db.index", dest / "v.db.index")
    with sqlite3.connect(history / "backup.db") as backup, sqlite3.connect(dest / "v.db") as live:
        backup.backup(live)
    return dest / "v.db"


QUERIES = [DOCS[i] for i in (3, 1500, 2199, 2200, 2201, 2500, 2998, 2999)]


@pytest.mark.parametrize("kind", ["exact", "hnsw"])
def test_a_restored_database_rewritten_in_another_order_is_answered_from_its_rows(history, tmp_path, caplog, kind):
    db = restored(history, tmp_path)
    # The later documents again, in another order: the same rowids now hold other rows.
    writer = SQLiteVectorStore(db, search="dense")
    interleaved(writer, reversed(range(EARLY, EARLY + LATER)), first="B")
    caplog.set_level(logging.WARNING, logger=LOGGER)
    s = SQLiteVectorStore(db, index=kind, search="dense")
    for q in QUERIES:
        assert_exact(s, db, q, "A")
        assert s.similarity_search(q, k=1, org_id="A")[0].page_content == q
    assert s.rows_read == EARLY + LATER
    assert s.wait_for_background(timeout=120)
    if kind == "hnsw":
        assert s.graph_ready(org_id="A")
        for q in QUERIES:
            assert_exact(s, db, q, "A", graph=True)
            assert s.similarity_search(q, k=1, org_id="A")[0].page_content == q
    (warned,) = warnings(caplog)
    assert "Ignoring the saved vectors" in warned and "does not match the rows" in warned
    # The matrix written again serves the next open, with no warning.
    caplog.clear()
    again = SQLiteVectorStore(db, search="dense")
    for q in QUERIES:
        assert_exact(again, db, q, "A")
    assert again.rows_read == 0 and warnings(caplog) == []


def test_another_tenant_on_the_rowids_of_a_restored_database(history, tmp_path, caplog):
    db = restored(history, tmp_path)
    # The same rows written again, A's turn first: B's rows take the rowids
    # A's had, and A's the rowids B's had. A's counters come out as its file's.
    interleaved(SQLiteVectorStore(db, search="dense"), range(EARLY, EARLY + LATER), first="A")
    caplog.set_level(logging.WARNING, logger=LOGGER)
    s = SQLiteVectorStore(db, search="dense")
    for q in QUERIES:
        assert_exact(s, db, q, "A")
        assert s.similarity_search(q, k=1, org_id="A")[0].page_content == q
        assert_exact(s, db, q, "B")
        assert all(d.id.startswith("b") for d in s.similarity_search(q, k=20, org_id="B"))
        assert all(d.id.startswith("d") for d in s.similarity_search(q, k=20, org_id="A"))
    assert len(warnings(caplog)) == 1


def test_a_restored_database_that_only_lost_rows_is_answered_from_its_rows(history, tmp_path, caplog):
    db = restored(history, tmp_path)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    s = SQLiteVectorStore(db, search="dense")
    for q in QUERIES[:3]:
        assert_exact(s, db, q, "A")
    assert s.similarity_search(DOCS[2999], k=1, org_id="A")[0].id != "d2999"
    (warned,) = warnings(caplog)
    assert "restored from a backup" in warned


def test_the_files_of_a_diverged_copy_are_not_taken(history, tmp_path, caplog):
    # A copy of the database with its files; each side then gains its own rows.
    original, copy = tmp_path / "o", tmp_path / "c"
    original.mkdir()
    copy.mkdir()
    for d in (original, copy):
        shutil.copy(history / "v.db", d / "v.db")
    extra = corpus(300, 12)
    for d, order in ((original, range(300)), (copy, reversed(range(300)))):
        s = SQLiteVectorStore(d / "v.db", search="dense")
        add(s, order, texts=extra, prefix="x")
        save_files(s)
    # The original's files end up beside the copy.
    shutil.rmtree(copy / "v.db.index")
    shutil.copytree(original / "v.db.index", copy / "v.db.index")
    caplog.set_level(logging.WARNING, logger=LOGGER)
    s = SQLiteVectorStore(copy / "v.db", search="dense")
    for q in [extra[0], extra[150], extra[299], DOCS[7]]:
        assert_exact(s, copy / "v.db", q, "A")
        assert s.similarity_search(q, k=1, org_id="A")[0].page_content == q
    assert len(warnings(caplog)) == 1


def matrix_path(root):
    (name,) = [n for n in os.listdir(root / "v.db.index") if n.endswith(".matrix")]
    return root / "v.db.index" / name


def vectors_offset(count):
    return (4096 + count * 8 + 63) // 64 * 64


def set_value(path, row, value):
    """Writes `value` into every component of one saved vector (the file's header untouched)."""
    data = bytearray(path.read_bytes())
    at = vectors_offset(EARLY + LATER) + row * 384 * 4
    data[at:at + 384 * 4] = struct.pack("<384f", *([value] * 384))
    path.write_bytes(bytes(data))


@pytest.fixture
def full_store(history, tmp_path):
    # The write-ahead log too: rows not yet checkpointed live there.
    for suffix in ("", "-wal", "-shm"):
        if (history / ("v.db" + suffix)).exists():
            shutil.copy(history / ("v.db" + suffix), tmp_path / ("v.db" + suffix))
    shutil.copytree(history / "v.db.index", tmp_path / "v.db.index")
    return tmp_path


@pytest.mark.parametrize("value", [float("nan"), 1e30], ids=["nan", "huge"])
def test_a_damaged_vector_section_is_read_from_the_rows_once_under_16_threads(full_store, caplog, value):
    set_value(matrix_path(full_store), 5, value)
    db = full_store / "v.db"
    caplog.set_level(logging.WARNING, logger=LOGGER)
    s = SQLiteVectorStore(db, search="dense")
    queries = [DOCS[i] for i in range(0, EARLY + LATER, 97)] + [DOCS[5]]
    answers, errors = {}, []

    def search(q):
        try:
            answers[q] = [(d.id, round(v, 4)) for d, v in s.similarity_search_with_score(q, k=3, org_id="A")]
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=search, args=(q,)) for q in queries[:16]]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors
    for q in queries:
        assert_exact(s, db, q, "A")
    assert s.similarity_search(DOCS[5], k=1, org_id="A")[0].id == "d5"
    for q, got in answers.items():
        assert got[0][0] == IDS[DOCS.index(q)] and got[0][1] == pytest.approx(1.0, abs=1e-3)
    (warned,) = warnings(caplog)
    assert "damaged" in warned
    # The matrix is written again, whole, and serves the next open.
    assert s.wait_for_background(timeout=120)
    caplog.clear()
    again = SQLiteVectorStore(db, search="dense")
    assert_exact(again, db, DOCS[5], "A")
    assert again.rows_read == 0 and warnings(caplog) == []


def test_a_damaged_vector_is_not_copied_into_a_graph(full_store, caplog):
    # No saved graph: the job builds one from the (damaged) matrix, or would.
    set_value(matrix_path(full_store), 9, 1e30)
    for n in os.listdir(full_store / "v.db.index"):
        if n.endswith(".hnsw"):
            os.unlink(full_store / "v.db.index" / n)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    s = SQLiteVectorStore(full_store / "v.db", index="hnsw", search="dense")
    deadline = time.monotonic() + 120
    while not s.graph_ready(org_id="A"):
        assert time.monotonic() < deadline
        s.wait_for_background(timeout=10)
        time.sleep(0.1)
    for q in [DOCS[0], DOCS[9], DOCS[1234]]:
        assert_exact(s, full_store / "v.db", q, "A", graph=True)
        assert s.similarity_search(q, k=1, org_id="A")[0].page_content == q
    assert s.graph_searches > 0
    assert len([w for w in warnings(caplog) if "damaged" in w]) == 1


def test_the_matrix_of_another_store_is_not_taken(full_store, tmp_path, caplog):
    other = tmp_path / "other"
    o = SQLiteVectorStore(other / "v.db", search="dense")
    add(o, range(EARLY + LATER), texts=corpus(EARLY + LATER, 13))
    save_files(o)
    shutil.copy(matrix_path(other), matrix_path(full_store))
    caplog.set_level(logging.WARNING, logger=LOGGER)
    s = SQLiteVectorStore(full_store / "v.db", search="dense")
    for q in QUERIES:
        assert_exact(s, full_store / "v.db", q, "A")
    (warned,) = warnings(caplog)
    assert "another store" in warned


def test_a_host_that_rewrites_rows_by_hand_is_followed(full_store):
    # Rows written with the host's own SQL (the triggers in the file stamp them).
    db = full_store / "v.db"
    donor = SQLiteVectorStore(full_store / "donor.db", search="dense")
    donor.add_documents([Document(page_content="an entirely new text")], ids=["n"], org_id="A")
    with sqlite3.connect(full_store / "donor.db") as d:
        (blob,) = d.execute("SELECT embedding FROM vectors WHERE id = 'n'").fetchone()
    with sqlite3.connect(db) as conn:
        conn.execute("UPDATE vectors SET embedding = ?, page_content = 'an entirely new text' WHERE id = 'd42'",
                     (blob,))
    s = SQLiteVectorStore(db, search="dense")
    assert_exact(s, db, "an entirely new text", "A")
    assert s.similarity_search("an entirely new text", k=1, org_id="A")[0].id == "d42"
    assert_exact(s, db, DOCS[43], "A")
