"""Hybrid search in the embedded store: a lexical (FTS5, BM25) ranking over
the chunks' text fused with the dense one. The lexical index lives in the
same SQLite file, follows every write (this store's, another process's, a
host's own SQL) in the same transaction, and answers only for the asking
tenant's rows and the global ones."""
import json
import logging
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from taskloom.config import AgentConfig, ValidationError
from taskloom.schema import Document
from taskloom.vectorstore.factory import SQLiteVectorStore, VectorStoreFactory

LOGGER = "taskloom.vectorstore.sqlite"
WORDS = ["decode", "value", "string", "buffer", "length", "returns", "error", "function", "data", "type",
         "encoding", "structure", "pointer", "element", "tag", "der", "ber", "octet", "integer", "sequence"]


def filler(n, seed):
    """Prose of the same vocabulary as the targets: the dense ranking cannot tell them apart."""
    rng = random.Random(seed)
    return [" ".join(rng.choice(WORDS) for _ in range(30)) + "." for _ in range(n)]


TARGETS = {
    "snake": ("asn1_der_decoding", "The asn1_der_decoding function decodes a DER encoded value into a structure."),
    "upper": ("ASN1_ETYPE_OCTET_STRING", "A value of type ASN1_ETYPE_OCTET_STRING holds an octet string."),
    "version": ("4.19.0", "Since version 4.19.0 the decoder returns an error for an integer of length zero."),
    "camel": ("gnutlsCipherInit", "Call gnutlsCipherInit before the first buffer is encrypted."),
}


def child(code, timeout=120):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done


def lexical_oracle(db):
    """FTS5's own check of the index against the rows, and the rowids the index holds beside the rows'."""
    with sqlite3.connect(db) as c:
        c.execute("INSERT INTO vector_text (vector_text, rank) VALUES ('integrity-check', 1)")
        indexed = {r for (r,) in c.execute("SELECT id FROM vector_text_docsize")}
        rows = {r for (r,) in c.execute("SELECT rowid FROM vectors")}
    return indexed, rows


def ids(store, query, k=3, org_id="acme", **kw):
    return [d.id for d in store.similarity_search(query, k=k, org_id=org_id, **kw)]


@pytest.fixture
def store(tmp_path):
    s = SQLiteVectorStore(tmp_path / "v.db")
    s.add_documents([Document(page_content=t) for t in filler(400, 1)], ids=[f"f{i}" for i in range(400)],
                    org_id="acme")
    s.add_documents([Document(page_content=text, metadata={"kind": kind}) for kind, (_, text) in TARGETS.items()],
                    ids=list(TARGETS), org_id="acme")
    return s


@pytest.mark.parametrize("kind", TARGETS)
@pytest.mark.parametrize("template", ["{t}", "What does {t} mean?", "where is {t} documented"])
def test_an_identifier_finds_its_chunk_in_the_top_3(store, kind, template):
    term = TARGETS[kind][0]
    assert store.search == "hybrid"
    assert kind in ids(store, template.format(t=term))
    # Found first, with the best score a hit found by one ranking can have.
    (doc, score), *_ = store.similarity_search_with_score(term, k=3, org_id="acme")
    assert doc.id == kind and 0.45 < score <= 1.0


def test_scores_lie_in_0_1_and_fall_with_the_fused_rank(store):
    text = TARGETS["snake"][1]
    hits = store.similarity_search_with_score(text, k=10, org_id="acme")
    scores = [s for _, s in hits]
    assert hits[0][0].id == "snake" and scores[0] == pytest.approx(1.0)  # first in both rankings
    assert scores == sorted(scores, reverse=True) and all(0 < s <= 1 for s in scores)
    # The last of k=20 a ranking gives still scores above a cosine-style cut-off of 0.3.
    assert min(s for _, s in store.similarity_search_with_score("decode value", k=20, org_id="acme")) > 0.3


def test_the_lexical_ranking_is_tenant_and_filter_scoped(store):
    # Another tenant holds the identical chunk; a global one mentions the term too.
    store.add_documents([Document(page_content=TARGETS["snake"][1], metadata={"kind": "snake"})], ids=["theirs"],
                        org_id="globex")
    store.add_documents([Document(page_content="asn1_der_decoding is described in the global manual.")],
                        ids=["global"], org_id=None)
    for query in ["asn1_der_decoding", TARGETS["snake"][1]]:
        found = ids(store, query, k=50, org_id="acme")
        assert "theirs" not in found and {"snake", "global"} <= set(found)
        assert set(ids(store, query, k=50, org_id="globex")) <= {"theirs", "global"}
        assert ids(store, query, k=50, org_id="initech") == ["global"]
    # A filter applies to the lexical hits as to the dense ones.
    assert ids(store, "asn1_der_decoding", k=10, org_id="acme", filter={"kind": "upper"}) == ["upper"]
    assert ids(store, "asn1_der_decoding", k=10, org_id="acme", filter={"kind": "none"}) == []


HOSTILE = ['tenant : x', 'secret OR the', 'NEAR(secret chunk)', '{page_content}: secret', '"', '"""', '*',
           'sec*', '^secret', 'a:b:c', '-secret', '(', ')', 'AND', 'OR OR NOT', '\x00secret', 'secret\x00x',
           'rowid:1', 'page_content:secret', 'x\u3000secret', '\U0001F600 secret', "secret' --", 'secret;DROP']


def test_query_text_is_never_query_syntax(tmp_path):
    s = SQLiteVectorStore(tmp_path / "v.db")
    s.add_documents([Document(page_content="a plain chunk about nothing")], ids=["mine"], org_id="acme")
    s.add_documents([Document(page_content="the secret chunk of another tenant")], ids=["theirs"], org_id="globex")
    for q in HOSTILE:
        assert "theirs" not in ids(s, q, k=10, org_id="acme"), q
    assert ids(s, "secret", k=10, org_id="globex") == ["theirs"]
    assert ids(s, "SECRET?", k=10, org_id="globex") == ["theirs"]
    indexed, rows = lexical_oracle(tmp_path / "v.db")
    assert indexed == rows and len(rows) == 2


def test_replaced_and_deleted_rows_leave_the_lexical_index(store, tmp_path):
    # Re-ingested under the same id (supersede), then deleted.
    lexical = SQLiteVectorStore(tmp_path / "v.db", search="lexical")  # BM25 alone
    store.add_documents([Document(page_content="The asn1_der_encoding function encodes a value.")], ids=["snake"],
                        org_id="acme", allow_update=True)
    assert ids(lexical, "asn1_der_decoding", k=20) == []
    assert ids(store, "asn1_der_encoding", k=1, org_id="acme") == ["snake"]
    assert store.delete(["snake", "upper"], org_id="acme") == 2
    for term in ["asn1_der_encoding", "ASN1_ETYPE_OCTET_STRING"]:
        assert ids(lexical, term, k=20) == []
        assert not {"snake", "upper"} & set(ids(store, term, k=20, org_id="acme"))
    indexed, rows = lexical_oracle(tmp_path / "v.db")
    assert indexed == rows and len(rows) == 402


def test_a_batch_of_new_replaced_and_repeated_ids_is_indexed_as_it_ends(store, tmp_path):
    docs = [("n1", "first new chunk about kestrel_one"), ("snake", "snake replaced by osprey_two"),
            ("n2", "second new chunk about heron_three"), ("n1", "n1 again, now about egret_four")]
    store.add_documents([Document(page_content=t) for _, t in docs], ids=[i for i, _ in docs], org_id="acme",
                        allow_update=True)
    for term, want in [("osprey_two", "snake"), ("heron_three", "n2"), ("egret_four", "n1")]:
        assert ids(store, term, k=1) == [want]
    lexical = SQLiteVectorStore(tmp_path / "v.db", search="lexical")  # BM25 alone
    for gone in ["kestrel_one", "asn1_der_decoding"]:
        assert ids(lexical, gone, k=5) == []
    indexed, rows = lexical_oracle(tmp_path / "v.db")
    assert indexed == rows and len(rows) == 406
    # A batch that fails half way leaves nothing behind in either index.
    with pytest.raises(ValueError, match="already exists"):
        store.add_documents([Document(page_content="never stored: wren_five"), Document(page_content="dup")],
                            ids=["n3", "n2"], org_id="acme")
    assert ids(lexical, "wren_five", k=5) == [] and "n3" not in ids(store, "wren_five", k=50)
    assert lexical_oracle(tmp_path / "v.db") == (indexed, rows)


def test_a_hosts_own_sql_and_another_process_keep_the_index_in_step(store, tmp_path):
    db = tmp_path / "v.db"
    # A host's own SQL (or an older build, which knows nothing of the lexical index).
    with sqlite3.connect(db) as c:
        (blob,) = c.execute("SELECT embedding FROM vectors WHERE id = 'f0'").fetchone()
        c.execute("INSERT INTO vectors (org_id, id, page_content, metadata, embedding, created_at) "
                  "VALUES ('acme', 'raw', 'inserted by hand with zebra_quagga_okapi', '{}', ?, 0)", (blob,))
        c.execute("UPDATE vectors SET page_content = 'now about libtasn1_version_check' WHERE id = 'camel'")
        c.execute("DELETE FROM vectors WHERE id = 'version'")
    assert ids(store, "zebra_quagga_okapi", k=1, org_id="acme") == ["raw"]
    assert ids(store, "libtasn1_version_check", k=1, org_id="acme") == ["camel"]
    assert ids(SQLiteVectorStore(db, search="lexical"), "4.19.0", k=20) == []
    # Another process writes: this store finds its rows at once.
    child(f"""
        from taskloom.schema import Document
        from taskloom.vectorstore.factory import SQLiteVectorStore
        s = SQLiteVectorStore({str(db)!r}, index="hnsw")
        s.add_documents([Document(page_content="written elsewhere: kiwi_emu_moa")], ids=["far"], org_id="acme")
        s.delete(["raw"], org_id="acme")
    """)
    assert ids(store, "kiwi_emu_moa", k=1, org_id="acme") == ["far"]
    assert "raw" not in ids(store, "zebra_quagga_okapi", k=20, org_id="acme")
    assert ids(SQLiteVectorStore(db, search="lexical"), "zebra_quagga_okapi", k=20) == []
    indexed, rows = lexical_oracle(db)
    assert indexed == rows


def test_an_hnsw_store_searches_hybrid_after_its_graph_is_built(tmp_path):
    s = SQLiteVectorStore(tmp_path / "v.db", index="hnsw")
    texts = filler(2500, 2)
    s.add_documents([Document(page_content=t) for t in texts], ids=[f"f{i}" for i in range(2500)], org_id="acme")
    s.add_documents([Document(page_content=TARGETS["upper"][1])], ids=["upper"], org_id="acme")
    s.similarity_search("x", k=1, org_id="acme")
    assert s.wait_for_background(timeout=120) and s.graph_ready(org_id="acme")
    before = s.graph_searches
    assert ids(s, "ASN1_ETYPE_OCTET_STRING", org_id="acme")[0] == "upper"
    assert s.graph_searches == before + 1
    # A restart takes the saved graph and matrix; the lexical index is the file's own.
    again = SQLiteVectorStore(tmp_path / "v.db", index="hnsw")
    assert ids(again, "ASN1_ETYPE_OCTET_STRING", org_id="acme")[0] == "upper"
    assert again.rows_read == 0


def test_sixteen_threads_search_while_a_writer_writes(store):
    errors, stop = [], threading.Event()

    def search(n):
        try:
            while not stop.is_set():
                kind = list(TARGETS)[n % 4]
                got = store.similarity_search_with_score(TARGETS[kind][0], k=5, org_id="acme")
                assert got[0][0].id == kind and all(d.id != "theirs" for d, _ in got)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=search, args=(n,)) for n in range(16)]
    for t in threads:
        t.start()
    for i in range(30):
        store.add_documents([Document(page_content=f"more filler text number {i} decode value")],
                            ids=[f"w{i}"], org_id="acme")
        store.add_documents([Document(page_content=TARGETS["snake"][1])], ids=["theirs"], org_id="globex",
                            allow_update=True)
    stop.set()
    for t in threads:
        t.join(timeout=60)
    assert not errors


INSERTER = """
    import sys
    from taskloom.schema import Document
    from taskloom.vectorstore.factory import SQLiteVectorStore
    s = SQLiteVectorStore({path!r})
    for b in range(10_000):
        docs = [Document(page_content=f"batch{{b}} row{{i}} unique_token_{{b}}_{{i}} decode value") for i in range(50)]
        s.add_documents(docs, ids=[f"b{{b}}-{{i}}" for i in range(50)], org_id="acme")
        if b % 5 == 0:
            s.delete([f"b{{b}}-0"], org_id="acme")
            s.add_documents([Document(page_content=f"replaced unique_token_{{b}}_r")], ids=[f"b{{b}}-1"],
                            org_id="acme", allow_update=True)
        print(b, flush=True)
"""


@pytest.mark.parametrize("after_batches", [3, 40])
def test_kill_9_during_inserts_leaves_both_indexes_in_step(tmp_path, after_batches):
    path = tmp_path / "v.db"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(INSERTER.format(path=str(path)))], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for _ in range(after_batches):
            assert proc.stdout.readline(), proc.stderr.read()
        time.sleep(random.Random(after_batches).random() * 0.05)  # somewhere inside the next write
        proc.send_signal(signal.SIGKILL)
    finally:
        proc.kill()
        proc.wait(timeout=60)
    indexed, rows = lexical_oracle(path)
    assert indexed == rows and len(rows) >= after_batches * 49
    # Every row is found by its own unique word, and only its own.
    s = SQLiteVectorStore(path)
    with sqlite3.connect(path) as c:
        sample = c.execute("SELECT id, page_content FROM vectors ORDER BY random() LIMIT 40").fetchall()
    for doc_id, text in sample:
        token = next(w for w in text.split() if w.startswith("unique_token_"))
        assert ids(s, token, k=1, org_id="acme") == [doc_id]


def make_store_without_lexical_index(path, n):
    """A store as an older build left it: rows, no lexical index."""
    s = SQLiteVectorStore(path, search="dense")
    for start in range(0, n, 5000):
        s.add_documents([Document(page_content=f"row {i} token_{i} decode value") for i in range(start, start + 5000)],
                        ids=[f"r{i}" for i in range(start, start + 5000)], org_id="acme")
    del s
    with sqlite3.connect(path) as c:
        assert not c.execute("SELECT 1 FROM sqlite_master WHERE name = 'vector_text'").fetchall()


OPEN_AND_LOG = """
    import logging, sys
    logging.basicConfig(level=logging.INFO, stream=sys.stderr, format="%(name)s %(levelname)s %(message)s")
    from taskloom.vectorstore.factory import SQLiteVectorStore
    s = SQLiteVectorStore({path!r})
    print([d.id for d in s.similarity_search("token_17", k=1, org_id="acme")], s.search, flush=True)
"""


@pytest.mark.parametrize("stop", [signal.SIGKILL, signal.SIGINT], ids=["kill -9", "Ctrl-C"])
def test_an_existing_store_builds_its_lexical_index_on_first_open_and_resumes(tmp_path, stop):
    path = tmp_path / "v.db"
    make_store_without_lexical_index(path, 25_000)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # First open, stopped once the first 10,000 chunks are in.
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(OPEN_AND_LOG.format(path=str(path)))], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for line in proc.stderr:
            if "10000 of 25000 chunks" in line:
                proc.send_signal(stop)
                break
        else:
            pytest.fail("no progress line")
        rest = proc.stderr.read()
        assert proc.wait(timeout=60) != 0
        if stop == signal.SIGINT:
            assert "KeyboardInterrupt" in rest
    finally:
        proc.kill()
        proc.wait(timeout=60)
    # The next open goes on where it stopped, one line per 10,000 chunks.
    done = child(OPEN_AND_LOG.format(path=str(path)))
    log = [line for line in done.stderr.splitlines() if line.startswith(LOGGER)]
    (to_read,) = [int(line.split(": ")[1].split()[0]) for line in log if "chunks to read" in line]
    assert to_read <= 15_000
    assert any("Built the lexical index" in line for line in log)
    assert not any("WARNING" in line for line in log)
    assert done.stdout.split("]")[0] == "['r17'" and "hybrid" in done.stdout
    indexed, rows = lexical_oracle(path)
    assert indexed == rows and len(rows) == 25_000
    # A third open has nothing to build.
    done = child(OPEN_AND_LOG.format(path=str(path)))
    assert "Building" not in done.stderr


def read_only_child(directory, code):
    """Runs code in a fresh interpreter that sees `directory` mounted read-only."""
    if not shutil.which("unshare"):
        pytest.skip("unshare(1) is not installed")
    probe = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("user and mount namespaces are not available: " + probe.stderr.decode(errors="replace"))
    script = (f"mount --bind {directory} {directory} && mount -o remount,bind,ro {directory} && "
              f'exec "$0" -c "$1"')
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script, sys.executable,
                           textwrap.dedent(code)], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1]), done.stderr


READ_ONLY = """
    import json, logging, sys
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr, format="%(name)s %(levelname)s %(message)s")
    from taskloom.vectorstore.factory import SQLiteVectorStore
    s = SQLiteVectorStore({path!r})
    hits = [[d.id for d in s.similarity_search(q, k=3, org_id="acme")] for q in ("token_17", "row 17 token_17 decode value")]
    try:
        s.delete(["r1"], org_id="acme")
        wrote = True
    except Exception as e:
        wrote = type(e).__name__
    print(json.dumps(dict(hits=hits, search=s.search, read_only=s.read_only, wrote=wrote)))
"""


@pytest.mark.parametrize("lexical", [False, True], ids=["older store", "with its lexical index"])
def test_a_read_only_store_is_searched(tmp_path, lexical):
    path = tmp_path / "v.db"
    make_store_without_lexical_index(path, 5000)
    if lexical:
        assert ids(SQLiteVectorStore(path), "token_17", k=1, org_id="acme") == ["r17"]
    out, stderr = read_only_child(tmp_path, READ_ONLY.format(path=str(path)))
    assert out["read_only"] and out["wrote"] != True  # noqa: E712 - a write is refused
    # Every dense answer holds the row whose text the second query is.
    assert "r17" in out["hits"][1]
    warnings = [line for line in stderr.splitlines() if line.startswith(LOGGER) and "WARNING" in line]
    if lexical:
        assert out["search"] == "hybrid" and out["hits"][0][0] == "r17" and warnings == []
    else:
        assert out["search"] == "dense"
        (warned,) = warnings
        assert "read-only" in warned and "dense only" in warned


def test_the_search_setting_through_the_configuration(tmp_path):
    def provider(**vector_store):
        cfg = AgentConfig(paths={"state_dir": str(tmp_path)}, vector_store=vector_store)
        return VectorStoreFactory.get_provider(config=cfg)

    assert AgentConfig().vector_store.search == "hybrid"
    dense = provider(search="dense")
    assert dense.search == "dense"
    dense.add_documents([Document(page_content=TARGETS["snake"][1])], ids=["snake"], org_id="acme")
    with sqlite3.connect(dense.path) as c:  # a store that never searches lexically gets no index
        assert not c.execute("SELECT 1 FROM sqlite_master WHERE name = 'vector_text'").fetchall()
    hybrid = provider()
    assert hybrid.search == "hybrid" and ids(hybrid, "asn1_der_decoding", k=1, org_id="acme") == ["snake"]
    with pytest.raises(ValidationError) as err:
        AgentConfig(vector_store={"search": "bm25"})
    assert err.value.errors()[0]["loc"] == ("vector_store", "search")
    with pytest.raises(ValueError, match="Unknown vector search 'semantic'"):
        SQLiteVectorStore(tmp_path / "x.db", search="semantic")
