"""The files the embedded store keeps beside its SQLite file: each tenant's
vector matrix and HNSW graph. A restart takes them instead of reading every
row and building the graph; a stale, foreign, damaged or hostile file is
never trusted, and the rows in SQLite stay the truth."""
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from taskloom.schema import Document
from taskloom.vectorstore.factory import SQLiteVectorStore

ROWS = 3000
WORDS = [f"w{i}" for i in range(500)]
HEADER = 224  # the fixed head every index file starts with


def corpus(n, seed):
    rng = random.Random(seed)
    topics = [rng.sample(WORDS, 12) for _ in range(40)]
    return [" ".join(rng.choice(topics[i % 40] if rng.random() < 0.8 else WORDS) for _ in range(10))
            for i in range(n)]


DOCS = corpus(ROWS, 1)
QUERIES = [DOCS[i] for i in range(0, ROWS, 397)]


def run_child(code, timeout=120):
    """Runs code in a fresh interpreter; returns the JSON it prints last."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


# Opens the store as a restarted process would, searches before and after
# the background job, and reports what it did.
CHILD = """
    import json
    from taskloom.vectorstore.factory import SQLiteVectorStore
    s = SQLiteVectorStore({path!r}, index="hnsw"{extra})
    def run(store):
        return [[(d.id, round(score, 5)) for d, score in store.similarity_search_with_score(q, k=5, org_id="A")]
                for q in {queries!r}]
    first = run(s)
    builds_at_open = s.graph_builds
    idle = s.wait_for_background(timeout=90)
    ready = s.graph_ready(org_id="A")
    through_graph = s.graph_searches
    after = run(s)
    through_graph = s.graph_searches - through_graph
    plain = SQLiteVectorStore({path!r})
    exact = run(plain)
    ids = lambda answers: [[i for i, _ in a] for a in answers]
    scores = lambda answers: [[v for _, v in a] for a in answers]  # rows of equal score come in either order
    print(json.dumps(dict(first=ids(first), first_scores=scores(first), exact_scores=scores(exact), after=ids(after),
                          exact=ids(exact), builds_at_open=builds_at_open, idle=idle,
                          ready=ready, builds=s.graph_builds, loads=s.graph_loads, rows_read=s.rows_read,
                          tenant_loads=s.tenant_loads, through_graph=through_graph)))
"""


def child(path, queries=QUERIES, extra=""):
    return run_child(CHILD.format(path=str(path), queries=queries, extra=extra))


def recall(got, want):
    return sum(len(set(g) & set(w)) for g, w in zip(got, want)) / sum(len(w) for w in want)


@pytest.fixture(scope="module")
def saved_store(tmp_path_factory):
    """A store whose tenant A has its matrix and graph saved; built once per module."""
    root = tmp_path_factory.mktemp("saved")
    s = SQLiteVectorStore(root / "v.db", index="hnsw")
    s.add_documents([Document(page_content=t, metadata={"n": i}) for i, t in enumerate(DOCS)],
                    ids=[str(i) for i in range(ROWS)], org_id="A")
    s.similarity_search("w1", k=1, org_id="A")
    assert s.wait_for_background(timeout=90)
    assert s.graph_builds == 1
    del s
    names = sorted(os.listdir(root / "v.db.index"))
    assert [n.rsplit(".", 1)[1] for n in names] == ["hnsw", "lock", "matrix"]
    return root


@pytest.fixture
def store_copy(saved_store, tmp_path):
    shutil.copytree(saved_store, tmp_path / "s")
    return tmp_path / "s"


def index_file(root, suffix):
    (name,) = [n for n in os.listdir(root / "v.db.index") if n.endswith(suffix)]
    return root / "v.db.index" / name


def test_a_restart_takes_the_saved_files_and_adds_only_newer_rows(store_copy):
    # Rows written after the files were saved (by a store that keeps no graph).
    newer = corpus(150, 2)
    SQLiteVectorStore(store_copy / "v.db").add_documents(
        [Document(page_content=t + " freshword") for t in newer], ids=[f"n{i}" for i in range(150)], org_id="A")
    out = child(store_copy / "v.db", queries=QUERIES + [newer[7] + " freshword"])
    # Nothing was built to open or to answer: the first answers are exact.
    assert out["builds_at_open"] == 0 and out["first_scores"] == out["exact_scores"]
    assert out["idle"] and out["ready"] and out["builds"] == 0 and out["loads"] == 1
    assert out["through_graph"] == len(out["after"])
    # Only the newer rows were read from SQLite.
    assert out["rows_read"] == 150
    assert out["after"][-1][0] == "n7"
    assert recall(out["after"], out["exact"]) >= 0.9


def flip(data, at):
    data[at] ^= 0x5A


def link_out_of_range(data):
    data[HEADER + 16:HEADER + 20] = (2).to_bytes(4, "little")  # two neighbours of element 0 ...
    data[HEADER + 20:HEADER + 24] = (0x7FFFFFF0).to_bytes(4, "little")  # ... one far past the end


def label_twice(data):
    per_element = 32 * 4 + 4 + 384 * 4 + 8
    first = HEADER + 16 + 32 * 4 + 4 + 384 * 4
    second = first + per_element
    data[second:second + 8] = data[first:first + 8]


def deep_levels(data):
    # Claims a huge level for the first element's upper link lists.
    at = HEADER + 16 + ROWS * (32 * 4 + 4 + 384 * 4 + 8)
    data[at:at + 4] = (0xFFFFFFFF).to_bytes(4, "little")


def rowids_out_of_order(data):
    data[4096:4104], data[4104:4112] = data[4104:4112], data[4096:4104]


HOSTILE = {
    "truncated": lambda d: d.__delitem__(slice(len(d) // 2, None)),
    "empty": lambda d: d.clear(),
    "garbage": lambda d: d.__setitem__(slice(None), random.Random(4).randbytes(len(d))),
    "header byte": lambda d: flip(d, 100),
    "appended byte": lambda d: d.append(0),
    "link out of range": link_out_of_range,
    "label twice": label_twice,
    "deep levels": deep_levels,
}


@pytest.mark.parametrize("damage", HOSTILE, ids=list(HOSTILE))
def test_a_damaged_or_hostile_graph_is_rebuilt_never_trusted(store_copy, damage):
    path = index_file(store_copy, ".hnsw")
    data = bytearray(path.read_bytes())
    HOSTILE[damage](data)
    path.write_bytes(bytes(data))
    out = child(store_copy / "v.db")
    assert out["first_scores"] == out["exact_scores"] and out["ready"]
    assert out["builds"] == 1 and out["loads"] == 0 and out["through_graph"] == len(out["after"])
    assert recall(out["after"], out["exact"]) >= 0.9
    assert out["rows_read"] == 0  # the matrix was still good


MATRIX_DAMAGE = {
    "truncated": lambda d: d.__delitem__(slice(len(d) - 100, None)),
    "header byte": lambda d: flip(d, 60),
    "rowids out of order": rowids_out_of_order,
    "appended byte": lambda d: d.append(0),
}


@pytest.mark.parametrize("damage", MATRIX_DAMAGE, ids=list(MATRIX_DAMAGE))
def test_a_damaged_matrix_is_read_again_from_the_rows(store_copy, damage):
    path = index_file(store_copy, ".matrix")
    data = bytearray(path.read_bytes())
    MATRIX_DAMAGE[damage](data)
    path.write_bytes(bytes(data))
    out = child(store_copy / "v.db")
    assert out["rows_read"] == ROWS and out["first_scores"] == out["exact_scores"]
    assert out["builds"] == 0 and out["loads"] == 1  # the graph file was fine


def test_files_of_another_store_or_other_parameters_are_not_taken(store_copy, tmp_path):
    # The same rows in another store: its files name another store.
    other = tmp_path / "other"
    other.mkdir()
    shutil.copy(store_copy / "v.db", other / "v.db")
    with sqlite3.connect(other / "v.db") as db:
        db.execute("UPDATE vector_store_meta SET value = 'another' WHERE key = 'store_id'")
    shutil.copytree(store_copy / "v.db.index", other / "v.db.index")
    out = child(other / "v.db")
    assert out["rows_read"] == ROWS and out["builds"] == 1 and out["loads"] == 0
    # Other graph parameters: the graph is built again for them.
    out = child(store_copy / "v.db", extra=", hnsw_m=8")
    assert out["rows_read"] == 0 and out["builds"] == 1 and out["loads"] == 0


def test_rows_changed_behind_the_counters_are_caught(store_copy):
    # A careless host drops the triggers and deletes rows by hand: the
    # matrix no longer matches the rows, so it is not used.
    with sqlite3.connect(store_copy / "v.db") as db:
        db.execute("DROP TRIGGER vectors_rewrite_delete")
        db.execute("DROP TRIGGER vectors_version_delete")
        db.execute("DELETE FROM vectors WHERE org_id = 'A' AND id IN ('0', '397')")
    out = child(store_copy / "v.db")
    assert out["rows_read"] == ROWS - 2
    assert out["exact_scores"] == out["first_scores"] and "0" not in out["exact"][0] and "397" not in out["exact"][1]
    assert all("0" not in ids and "397" not in ids for ids in out["after"])


def test_deletes_and_updates_by_another_process_reach_the_saved_files(store_copy):
    # Another process updates and deletes rows; the next restart sees both.
    run_child(f"""
        from taskloom.schema import Document
        from taskloom.vectorstore.factory import SQLiteVectorStore
        s = SQLiteVectorStore({str(store_copy / "v.db")!r}, index="hnsw")
        s.add_documents([Document(page_content="completely different words")], ids=["5"], org_id="A",
                        allow_update=True)
        s.delete(["10"], org_id="A")
        print("{{}}")
    """)
    out = child(store_copy / "v.db", queries=[DOCS[5], DOCS[10], "completely different words"])
    assert out["builds"] == 0 and out["loads"] == 1
    assert out["after"][2][0] == "5"
    assert "5" not in out["after"][0] and all("10" not in ids for ids in out["after"])
    assert out["first_scores"] == out["exact_scores"]


def test_one_graph_build_per_tenant_across_processes(saved_store, tmp_path):
    # A store with rows but no saved files; three processes open it at once.
    shutil.copytree(saved_store, tmp_path, dirs_exist_ok=True)
    shutil.rmtree(tmp_path / "v.db.index")
    code = CHILD.format(path=str(tmp_path / "v.db"), queries=QUERIES[:2], extra="")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    procs = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(3)]
    outs = []
    for p in procs:
        stdout, stderr = p.communicate(timeout=120)
        assert p.returncode == 0, stderr
        outs.append(json.loads(stdout.strip().splitlines()[-1]))
    assert sum(o["builds"] for o in outs) == 1
    assert all(o["first_scores"] == o["exact_scores"] for o in outs)
    # The graph that was saved serves the next process.
    out = child(tmp_path / "v.db")
    assert out["builds"] == 0 and out["loads"] == 1


def test_many_store_objects_in_one_process_build_once(saved_store, tmp_path):
    shutil.copytree(saved_store, tmp_path, dirs_exist_ok=True)
    shutil.rmtree(tmp_path / "v.db.index")
    stores = [SQLiteVectorStore(tmp_path / "v.db", index="hnsw") for _ in range(5)]
    for s in stores:
        s.similarity_search(DOCS[3], k=3, org_id="A")
    for s in stores:
        assert s.wait_for_background(timeout=90)
    assert sum(s.graph_builds for s in stores) == 1


def test_without_a_usable_index_directory_the_graph_still_serves(saved_store, tmp_path):
    shutil.copytree(saved_store, tmp_path, dirs_exist_ok=True)
    shutil.rmtree(tmp_path / "v.db.index")
    (tmp_path / "v.db.index").write_text("not a directory")
    out = child(tmp_path / "v.db")
    assert out["ready"] and out["builds"] == 1 and out["first_scores"] == out["exact_scores"]
    assert recall(out["after"], out["exact"]) >= 0.9
    assert (tmp_path / "v.db.index").read_text() == "not a directory"


def test_interpreter_exit_during_a_build_is_clean(saved_store, tmp_path):
    shutil.copytree(saved_store, tmp_path, dirs_exist_ok=True)
    shutil.rmtree(tmp_path / "v.db.index")
    out = run_child(f"""
        import json
        from taskloom.vectorstore.factory import SQLiteVectorStore
        KEEP = SQLiteVectorStore({str(tmp_path / "v.db")!r}, index="hnsw")
        KEEP.similarity_search("w1 w2", k=3, org_id="A")  # the build starts; the interpreter exits under it
        print(json.dumps(dict(ready=KEEP.graph_ready(org_id="A"))))
    """, timeout=60)
    assert set(out) == {"ready"}  # exited normally (run_child checks the exit status)
    # Whatever the abandoned build left, the next process opens and answers.
    again = child(tmp_path / "v.db")
    assert again["first_scores"] == again["exact_scores"] and again["ready"]


def test_the_factory_connects_without_building_and_the_graph_follows(saved_store, tmp_path):
    # The host's connect path (bounded in time by the vector store service).
    (tmp_path / "vectorstore").mkdir()
    shutil.copy(saved_store / "v.db", tmp_path / "vectorstore" / "vectors.db")
    shutil.copytree(saved_store / "v.db.index", tmp_path / "vectorstore" / "vectors.db.index")
    out = run_child(f"""
        import json
        from types import SimpleNamespace
        from taskloom.vectorstore.factory import VectorStoreFactory
        cfg = SimpleNamespace(paths=SimpleNamespace(state_dir={str(tmp_path)!r}),
                              vector_store=SimpleNamespace(provider="sqlite", index="hnsw"))
        p = VectorStoreFactory.get_provider(config=cfg)
        at_connect = (p.graph_builds, p.tenant_loads)
        hits = [d.id for d in p.similarity_search({DOCS[11]!r}, k=1, org_id="A")]
        p.wait_for_background(timeout=90)
        print(json.dumps(dict(at_connect=at_connect, hits=hits, builds=p.graph_builds, loads=p.graph_loads,
                              ready=p.graph_ready(org_id="A"))))
    """)
    assert out == {"at_connect": [0, 0], "hits": ["11"], "builds": 0, "loads": 1, "ready": True}
