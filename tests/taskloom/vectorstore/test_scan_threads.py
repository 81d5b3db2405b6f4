"""Exact searches of a table large enough to be split over the store's scan
threads: many callers at once, a store dropped mid-search, and interpreter
exit while daemon threads search, Ctrl-C while they scan."""
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

from taskloom.schema import Document
from taskloom.vectorstore.factory import SQLiteVectorStore

ROWS = 8000  # ~12 MB of vectors: several threads share each scan
WORDS = [f"w{i}" for i in range(600)]


def texts(n, seed=5):
    rng = random.Random(seed)
    topics = [rng.sample(WORDS, 15) for _ in range(50)]
    # The leading token makes every row's vector its own, so a row's text finds that row first.
    return [f"u{i} " + " ".join(rng.choice(topics[i % 50] if rng.random() < 0.8 else WORDS) for _ in range(10))
            for i in range(n)]


TEXTS = texts(ROWS)
# Rows from every part of the table, so every slice of a split scan is asked for.
PROBES = list(range(0, ROWS, 331)) + [ROWS - 1]


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    path = tmp_path_factory.mktemp("scan") / "v.db"
    s = SQLiteVectorStore(path)
    for at in range(0, ROWS, 2000):
        s.add_documents([Document(page_content=t, metadata={"half": i % 2}) for i, t in
                         enumerate(TEXTS[at:at + 2000], at)], ids=[f"d{i}" for i in range(at, min(ROWS, at + 2000))],
                        org_id="A")
    return path


def ask(store, probe, k=7, filt=None):
    return [(d.id, round(score, 5)) for d, score in
            store.similarity_search_with_score(TEXTS[probe], k=k, filter=filt or {}, org_id="A")]


def test_a_split_scan_finds_rows_in_every_slice(db):
    s = SQLiteVectorStore(db)
    for p in PROBES:
        hits = ask(s, p)
        assert hits[0][0] == f"d{p}" and hits[0][1] == pytest.approx(1.0, abs=1e-4)
        assert len(hits) == 7 and [v for _, v in hits] == sorted((v for _, v in hits), reverse=True)
        # A filter that excludes the row's own half must not return it, and keeps only the other half.
        other = ask(s, p, filt={"half": 1 - p % 2})
        assert len(other) == 7 and all(int(i[1:]) % 2 != p % 2 for i, _ in other)


def test_sixteen_threads_get_what_one_gets(db):
    s = SQLiteVectorStore(db)
    cases = [(p, k, f) for p in PROBES for k, f in ((5, None), (25, None), (5, {"half": 0}))]
    want = [ask(s, *c) for c in cases]
    got, errors = [], []

    def worker(seed):
        order = list(range(len(cases))) * 2
        random.Random(seed).shuffle(order)
        try:
            got.extend((c, ask(s, *cases[c])) for c in order)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(repr(e))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(got) == 16 * 2 * len(cases)
    assert [c for c, hits in got if hits != want[c]] == []


def run_child(code, db, timeout=120):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    script = f"DB = {str(db)!r}\nPROBES = {[TEXTS[p] for p in PROBES]!r}\n" + textwrap.dedent(code)
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=timeout)
    return done


def test_a_store_dropped_while_its_searches_run(db):
    # The last reference goes away in whichever thread finishes last; the
    # scan threads are joined then, and a new store on the file answers alike.
    done = run_child("""
        import gc, json, threading
        from taskloom.vectorstore.factory import SQLiteVectorStore
        s = SQLiteVectorStore(DB)
        started = threading.Barrier(9)
        answers = []
        def search(store):
            started.wait()
            for q in PROBES * 3:
                answers.append(store.similarity_search_with_score(q, k=3, org_id="A")[0][0].id)
        threads = [threading.Thread(target=search, args=(s,)) for _ in range(8)]
        for t in threads:
            t.start()
        del s
        gc.collect()
        started.wait()
        for t in threads:
            t.join()
        again = SQLiteVectorStore(DB)
        fresh = [again.similarity_search_with_score(q, k=3, org_id="A")[0][0].id for q in PROBES]
        print(json.dumps(dict(answers=len(answers), same=sorted(set(answers)) == sorted(set(fresh)),
                              distinct=len(set(fresh)))))
    """, db)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out == dict(answers=8 * 3 * len(PROBES), same=True, distinct=len(PROBES))


def test_interpreter_exit_while_daemon_threads_search(db):
    done = run_child("""
        import threading
        from taskloom.vectorstore.factory import SQLiteVectorStore
        s = SQLiteVectorStore(DB)
        busy = [threading.Event() for _ in range(6)]
        def search(flag):
            while True:
                for q in PROBES:
                    s.similarity_search_with_score(q, k=3, org_id="A")
                    flag.set()
        for flag in busy:
            threading.Thread(target=search, args=(flag,), daemon=True).start()
        for flag in busy:
            flag.wait(60)
        print("leaving", all(f.is_set() for f in busy), flush=True)
    """, db, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["leaving", "True"]
    assert "terminate" not in done.stderr and "Fatal" not in done.stderr


def test_ctrl_c_while_scans_run_on_the_pool(db):
    # SIGINT lands while the caller waits on the scan threads (most of each
    # search): KeyboardInterrupt reaches the loop, and the store still answers.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    script = f"DB = {str(db)!r}\nPROBES = {[TEXTS[p] for p in PROBES]!r}\n" + textwrap.dedent("""
        import sys
        from taskloom.vectorstore.factory import SQLiteVectorStore
        s = SQLiteVectorStore(DB)
        n = 0
        try:
            while True:
                s.similarity_search_with_score(PROBES[n % len(PROBES)], k=3, org_id="A")
                n += 1
                if n in (20, 21):
                    print("searching", n, flush=True)
        except KeyboardInterrupt:
            top = s.similarity_search_with_score(PROBES[0], k=1, org_id="A")[0][0].id
            print("interrupted", n > 20, top, flush=True)
    """)
    child = subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        # Two searches seen through: the loop runs, however slowly a loaded machine makes it.
        assert [child.stdout.readline().strip() for _ in range(2)] == ["searching 20", "searching 21"]
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    assert out.split() == ["interrupted", "True", f"d{PROBES[0]}"]
