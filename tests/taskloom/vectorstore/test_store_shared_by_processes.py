"""The embedded vector store shared by several processes and connections:
whatever one of them writes, every search of every other one equals an
exact search over the rows in SQLite, computed here from the rows alone."""
import array
import json
import math
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

from taskloom.schema import Document
from taskloom.vectorstore.factory import SQLiteVectorStore

WORDS = [f"w{i}" for i in range(300)]
TENANTS = ["A", "B", None]


def text(rng):
    return " ".join(rng.choice(WORDS) for _ in range(8))


def oracle(db_path, query_vec, tenant, k):
    """Exact scores of the tenant's rows and the global ones, best first, from SQLite alone."""
    with sqlite3.connect(db_path) as db:
        rows = db.execute("SELECT org_id, id, embedding FROM vectors WHERE org_id IN (?, '')",
                          (tenant or "",)).fetchall()
    scored = []
    for org, doc_id, blob in rows:
        vec = array.array("f", blob)
        scored.append((math.sumprod(query_vec, vec), org, doc_id))
    scored.sort(key=lambda s: -s[0])
    return scored[:k], {(org, doc_id): score for score, org, doc_id in scored}


def query_vector(db_path, query_text):
    """The stored vector of a row holding exactly this text: the query embeds to it."""
    with sqlite3.connect(db_path) as db:
        (blob,) = db.execute("SELECT embedding FROM vectors WHERE page_content = ? LIMIT 1", (query_text,)).fetchone()
    return array.array("f", blob)


def assert_exact(store, db_path, query_text, tenant, k=5, graph=False):
    """The store's answer equals the exact one; through a graph (approximate),
    every hit is a live row with its true score and the best one is found."""
    want, by_key = oracle(db_path, query_vector(db_path, query_text), tenant, k)
    got = store.similarity_search_with_score(query_text, k=k, org_id=tenant)
    if graph:
        assert got and round(got[0][1], 4) == round(want[0][0], 4), (query_text, tenant)
    else:
        assert len(got) == len(want), (query_text, tenant)
        # Rows of equal score may come in either order: compare scores, and each hit's own score.
        assert [round(s, 4) for _, s in got] == [round(s, 4) for s, _, _ in want], (query_text, tenant)
    for doc, score in got:
        keys = [key for key in ((tenant or "", doc.id), ("", doc.id)) if key in by_key]
        assert keys and any(abs(by_key[key] - score) < 1e-4 for key in keys), (doc.id, tenant)


def test_a_row_another_connection_adds_under_a_reused_rowid_is_found(tmp_path):
    # SQLite gives a new row the rowid of a deleted last row; the reader that
    # deleted it must still see the row another connection adds next.
    path = tmp_path / "v.db"
    mine, theirs = SQLiteVectorStore(path, search="dense"), SQLiteVectorStore(path, search="dense")
    mine.add_documents([Document(page_content=f"alpha beta {i}") for i in range(5)],
                       ids=[str(i) for i in range(5)], org_id="A")
    assert len(mine.similarity_search("alpha", k=10, org_id="A")) == 5
    mine.delete(["4"], org_id="A")
    theirs.add_documents([Document(page_content="zebra quagga okapi")], ids=["new"], org_id="A")
    assert [d.id for d in mine.similarity_search("zebra quagga okapi", k=10, org_id="A")][0] == "new"
    assert_exact(mine, path, "zebra quagga okapi", "A", k=10)
    # The same after a tenant whose rows sit above lost its last row too.
    mine.add_documents([Document(page_content="gamma delta")], ids=["g"], org_id="B")
    assert mine.similarity_search("gamma delta", k=1, org_id="B")
    mine.delete(["g"], org_id="B")
    mine.delete(["new"], org_id="A")
    theirs.add_documents([Document(page_content="kiwi emu moa")], ids=["k"], org_id="B")
    theirs.add_documents([Document(page_content="yak gnu ibex")], ids=["y"], org_id="A")
    assert [d.id for d in mine.similarity_search("kiwi emu moa", k=1, org_id="B")] == ["k"]
    assert [d.id for d in mine.similarity_search("yak gnu ibex", k=1, org_id="A")] == ["y"]


# A writer process: reads one command per line, applies it, answers "ok".
WRITER = """
    import json, sys
    from taskloom.schema import Document
    from taskloom.vectorstore.factory import SQLiteVectorStore
    s = SQLiteVectorStore({path!r}, index={index!r}, search="dense")
    for line in sys.stdin:
        op, tenant, ids, texts = json.loads(line)
        if op == "add":
            s.add_documents([Document(page_content=t) for t in texts], ids=ids, org_id=tenant, allow_update=True)
        elif op == "delete":
            s.delete(ids, org_id=tenant)
        elif op == "search":
            s.similarity_search(texts[0], k=3, org_id=tenant)
        print("ok", flush=True)
"""


class Writer:
    def __init__(self, path, index):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        self.proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(WRITER.format(path=str(path), index=index))],
                                     env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def do(self, *command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "ok"

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=60) == 0


@pytest.mark.parametrize("index", ["exact", "hnsw"])
def test_three_processes_writing_one_store_search_exactly(tmp_path, index):
    # Two writer processes and this one add, update and delete rows of two
    # tenants and the global ones, above and below the size at which
    # matrices are saved; after every step this process's searches equal the
    # exact answer over the rows (through a graph: true scores of live rows).
    rng = random.Random(7)
    path = tmp_path / "v.db"
    here = SQLiteVectorStore(path, index=index, search="dense")
    # A tenant large enough for a saved matrix, saved before the others start.
    big = [text(rng) for _ in range(2300)]
    here.add_documents([Document(page_content=t, metadata={"m": 1}) for t in big],
                       ids=[f"b{i}" for i in range(len(big))], org_id="A")
    here.similarity_search(big[0], k=1, org_id="A")
    assert here.wait_for_background(timeout=90)
    assert any(n.endswith(".matrix") for n in os.listdir(tmp_path / "v.db.index"))
    writers = [Writer(path, index), Writer(path, index)]
    live = {t or "": {f"b{i}": big[i] for i in range(len(big))} if t == "A" else {} for t in TENANTS}
    try:
        follow = None  # after this process deletes, another one adds to the same tenant
        for step in range(60):
            actor = rng.choice(writers + [None])
            tenant = rng.choice(TENANTS)
            roll = rng.random()
            if follow is not None:
                actor, tenant, roll, follow = rng.choice(writers), follow, 0.0, None
            held = live[tenant or ""]
            if roll < 0.45 or not held:
                ids = [f"s{step}-{j}" for j in range(rng.choice([1, 3]))]
                texts = [text(rng) for _ in ids]
                op = ("add", tenant, ids, texts)
                held.update(zip(ids, texts))
            elif roll < 0.7:
                ids = rng.sample(sorted(held), min(len(held), rng.choice([1, 2])))
                # The tenant's last row too now and then, whose rowid SQLite may hand out again.
                if rng.random() < 0.4:
                    ids = [next(reversed(held))]
                op = ("delete", tenant, ids, [])
                for i in ids:
                    del held[i]
            else:
                ids = rng.sample(sorted(held), 1)
                texts = [text(rng)]
                op = ("add", tenant, ids, texts)
                held.update(zip(ids, texts))
            if actor is None:
                follow = tenant if op[0] == "delete" else None
                if op[0] == "add":
                    here.add_documents([Document(page_content=t) for t in op[3]], ids=op[2], org_id=tenant,
                                       allow_update=True)
                else:
                    here.delete(op[2], org_id=tenant)
            else:
                actor.do(*op)
                if rng.random() < 0.3:
                    actor.do("search", rng.choice(TENANTS), [], [text(rng)])
            if step % 7 == 6:
                here.wait_for_background(timeout=90)
            for t in TENANTS:
                pool = live[t or ""] or live[""]
                if not pool:
                    continue
                q = pool[rng.choice(sorted(pool))]
                assert_exact(here, path, q, t, graph=index == "hnsw")
        # The store as a fresh process opens it, saved files and all.
        here.wait_for_background(timeout=90)
        for w in writers:
            w.close()
        again = SQLiteVectorStore(path, index=index, search="dense")
        for t in TENANTS:
            pool = live[t or ""] or live[""]
            for q in rng.sample(sorted(pool.values()), min(3, len(pool))):
                assert_exact(again, path, q, t, graph=index == "hnsw")
        with sqlite3.connect(path) as db:
            rows = {(o, i): p for o, i, p in db.execute("SELECT org_id, id, page_content FROM vectors")}
        assert rows == {(t, i): p for t, held in live.items() for i, p in held.items()}
    finally:
        for w in writers:
            if w.proc.poll() is None:
                w.proc.kill()
                w.proc.wait()


def run_child(code, timeout=120):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=timeout)
    return done.returncode, done.stdout, done.stderr


@pytest.fixture(scope="module")
def saved_matrix(tmp_path_factory):
    """A store whose tenant A (3300 rows) has its matrix saved, and no graph."""
    root = tmp_path_factory.mktemp("mapped")
    rng = random.Random(11)
    texts = [text(rng) for _ in range(3300)]
    s = SQLiteVectorStore(root / "v.db", search="dense")
    s.add_documents([Document(page_content=t) for t in texts], ids=[str(i) for i in range(len(texts))], org_id="A")
    s.similarity_search(texts[0], k=1, org_id="A")
    assert s.wait_for_background(timeout=90)
    del s
    assert any(n.endswith(".matrix") for n in os.listdir(root / "v.db.index"))
    return root, texts


# Maps the saved matrix, has it cut short in place (as `truncate` or a `cp`
# over it would), then searches and writes on.
CUT_SHORT = """
    import glob, json, os
    from taskloom.schema import Document
    from taskloom.vectorstore.factory import SQLiteVectorStore
    s = SQLiteVectorStore({path!r}, index={index!r}, search="dense")
    before = [d.id for d in s.similarity_search({query!r}, k=3, org_id="A")]
    assert s.rows_read == 0  # the matrix is mapped
    (matrix,) = glob.glob({path!r} + ".index/*.matrix")
    {cut}
    after = [d.id for d in s.similarity_search({query!r}, k=3, org_id="A")]
    s.delete(["1"], org_id="A")
    s.add_documents([Document(page_content="brand new row")], ids=["new"], org_id="A")
    idle = s.wait_for_background(timeout=90)
    new = [d.id for d in s.similarity_search("brand new row", k=1, org_id="A")]
    print(json.dumps(dict(before=before, after=after, new=new, idle=idle)))
"""

CUTS = {
    "truncate": "os.truncate(matrix, 4096)",
    "copy over": "open(matrix, 'r+b').truncate(0)",
    # Cut while the background job reads the map to build the graph.
    "under a build": "s.graph_ready(org_id='A'); os.truncate(matrix, 8192)",
}


@pytest.mark.parametrize("index", ["exact", "hnsw"])
@pytest.mark.parametrize("cut", CUTS, ids=list(CUTS))
def test_a_mapped_matrix_cut_short_by_another_process_is_read_again(saved_matrix, tmp_path, cut, index):
    root, texts = saved_matrix
    shutil.copytree(root, tmp_path / "s")
    path = tmp_path / "s" / "v.db"
    query = texts[5]
    code, out, err = run_child(CUT_SHORT.format(path=str(path), index=index, query=query, cut=CUTS[cut]))
    assert code == 0, err  # no SIGBUS
    out = json.loads(out.strip().splitlines()[-1])
    assert out["before"][0] == out["after"][0] == "5"
    assert out["new"] == ["new"] and out["idle"]
    # The store then opens as before, and searches exactly.
    store = SQLiteVectorStore(path, search="dense")
    assert_exact(store, path, query, "A")
    assert_exact(store, path, "brand new row", "A")


# Opens the store, lets its background job finish, and reports what it did.
REOPEN = """
    import json
    import logging
    logging.basicConfig()
    from taskloom.vectorstore.factory import SQLiteVectorStore
    s = SQLiteVectorStore({path!r}, index="hnsw", search="dense")
    {before}
    s.similarity_search("w1 w2", k=3, org_id="A")
    idle = s.wait_for_background(timeout=90)
    ready = s.graph_ready(org_id="A")
    print(json.dumps(dict(idle=idle, ready=ready, builds=s.graph_builds, loads=s.graph_loads)))
"""


def test_a_saved_graph_that_keeps_deleted_rows_is_taken_at_the_next_start(saved_matrix, tmp_path):
    root, texts = saved_matrix
    shutil.copytree(root, tmp_path / "s")
    path = str(tmp_path / "s" / "v.db")
    reopen = lambda before="": json.loads(run_child(REOPEN.format(path=path, before=before))[1].splitlines()[-1])
    assert reopen() == {"idle": True, "ready": True, "builds": 1, "loads": 0}
    # Many rows deleted (the last one too, which lowers the watermark): the
    # next start takes the graph, marks them deleted and saves it so.
    out = reopen(before=f"s.delete([str(i) for i in range(1100)] + ['3299'], org_id='A')")
    assert out == {"idle": True, "ready": True, "builds": 0, "loads": 1}
    # ... and the start after that takes the graph as saved.
    assert reopen() == {"idle": True, "ready": True, "builds": 0, "loads": 1}
    store = SQLiteVectorStore(path, index="hnsw", search="dense")
    store.similarity_search("w1", k=1, org_id="A")
    assert store.wait_for_background(timeout=90) and store.graph_ready(org_id="A")
    for q in (texts[1300], texts[3000]):
        assert_exact(store, path, q, "A", graph=True)
        assert all(1100 <= int(d.id) < 3299 for d, _ in store.similarity_search_with_score(q, k=10, org_id="A"))


def test_a_full_disk_leaves_the_graph_serving_unsaved(saved_matrix, tmp_path):
    # The index directory on a tiny file system of its own (a private mount
    # namespace): neither the matrix nor the graph can be written.
    root, texts = saved_matrix
    shutil.copytree(root, tmp_path / "s")
    index_dir = tmp_path / "s" / "v.db.index"
    probe = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no private mount namespace here")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    code = textwrap.dedent(REOPEN.format(path=str(tmp_path / "s" / "v.db"), before=""))
    done = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                           'mount -t tmpfs -o size=64k tmpfs "$1" && exec "$2" -c "$3"', "sh", str(index_dir),
                           sys.executable, code], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == {"idle": True, "ready": True, "builds": 1, "loads": 0}
    assert "No space left on device" in done.stderr
    # Outside that mount the saved matrix is as it was.
    assert any(n.endswith(".matrix") for n in os.listdir(index_dir))


KILLED = """
    import sys
    from taskloom.schema import Document
    from taskloom.vectorstore.factory import SQLiteVectorStore
    s = SQLiteVectorStore({path!r}, index="hnsw", search="dense")
    s.similarity_search("w1 w2", k=3, org_id="A")  # the matrix and the graph are being written
    i = 0
    while True:
        s.add_documents([Document(page_content=f"killed w{{i % 50}} n{{i}}")], ids=[f"k{{i}}"], org_id="A")
        if i % 5 == 0:
            s.delete([str(i)], org_id="A")
        print(i, flush=True)
        i += 1
"""


@pytest.mark.parametrize("delay", [0.05, 0.4])
def test_kill_during_a_background_build_loses_nothing_and_trusts_no_stale_file(saved_matrix, tmp_path, delay):
    root, texts = saved_matrix
    shutil.copytree(root, tmp_path / "s")
    path = tmp_path / "s" / "v.db"
    shutil.rmtree(tmp_path / "s" / "v.db.index")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(KILLED.format(path=str(path)))], env=env,
                            stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "0"
    time.sleep(delay)
    proc.kill()
    committed = [int(line) for line in proc.stdout.read().split()]
    proc.wait()
    last = committed[-1] if committed else 0
    with sqlite3.connect(path) as db:
        ids = {i for (i,) in db.execute("SELECT id FROM vectors WHERE org_id = 'A'")}
    assert {f"k{i}" for i in range(last + 1)} <= ids  # every acknowledged write is there
    assert not {str(i) for i in range(0, last + 1, 5)} & ids
    # A restart answers from the rows (and whatever saved file checks out), then from its graph.
    exact = SQLiteVectorStore(path, search="dense")
    for q in (texts[7], texts[9], f"killed w{last % 50} n{last}"):
        assert_exact(exact, path, q, "A")
    store = SQLiteVectorStore(path, index="hnsw", search="dense")
    assert_exact(store, path, texts[7], "A", graph=True)
    assert store.wait_for_background(timeout=90) and store.graph_ready(org_id="A")
    for q in (texts[7], texts[3000], f"killed w{last % 50} n{last}"):
        assert_exact(store, path, q, "A", graph=True)


def test_a_read_only_index_directory_serves_its_saved_files(saved_matrix, tmp_path):
    # Saved files shipped read-only (a read-only bind mount in a private
    # namespace): taken as they are, nothing written, the graph not rebuilt.
    root, texts = saved_matrix
    shutil.copytree(root, tmp_path / "s")
    path = str(tmp_path / "s" / "v.db")
    assert json.loads(run_child(REOPEN.format(path=path, before=""))[1].splitlines()[-1])["builds"] == 1
    index_dir = tmp_path / "s" / "v.db.index"
    before = sorted(os.listdir(index_dir))
    if subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"], capture_output=True).returncode:
        pytest.skip("no private mount namespace here")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    code = textwrap.dedent(REOPEN.format(path=path, before="s.add_documents([Document(page_content='late')], "
                                                           "ids=['late'], org_id='A')"))
    code = "from taskloom.schema import Document\n" + code
    done = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                           'mount --bind -o ro "$1" "$1" && exec "$2" -c "$3"', "sh", str(index_dir),
                           sys.executable, code], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == {"idle": True, "ready": True, "builds": 0, "loads": 1}
    assert sorted(os.listdir(index_dir)) == before
