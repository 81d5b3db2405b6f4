"""The Milvus provider over its REST API, alone and under the vector store
service, against a local server that speaks the wire format."""
from types import SimpleNamespace

import pytest

import core.vectorstore.embedding_shelf_service as es
from core.vectorstore.embedding_shelf_service import EmbeddingShelfService
from fake_milvus import FakeMilvus
from milvus_expr import logical_filter_ids
from taskloom.schema import Document
from taskloom.vectorstore.factory import InitializationError, MilvusVectorStore, VectorStoreFactory


@pytest.fixture
def milvus():
    server = FakeMilvus()
    yield server
    server.close()


def config(uri, **milvus):
    return SimpleNamespace(vector_store=SimpleNamespace(provider="milvus", milvus=SimpleNamespace(uri=uri, **milvus)))


@pytest.fixture
def service(milvus):
    es._unreachable_until.clear()
    return EmbeddingShelfService(config(f"http://root:Milvus@127.0.0.1:{milvus.port}"))


def test_connect_credentials_and_schema(milvus, service):
    provider = service._provider
    assert isinstance(provider, MilvusVectorStore)
    assert provider.endpoint == f"http://127.0.0.1:{milvus.port}"
    service.add_texts(["hello world"], ids=["doc-1:0"], org_id="acme")
    assert all(auth == "Bearer root:Milvus" for _, auth, _ in milvus.requests)
    name = provider.collection_name(org_id="acme")
    assert name != provider.collection_name(org_id="other") != provider.collection_name()
    schema = milvus.collections[name]["schema"]
    assert [f["fieldName"] for f in schema["fields"]] == ["id", "vector", "doc_id", "page_content", "metadata"]
    assert schema["autoId"] is True
    (row,) = milvus.rows(name).values()
    assert row["doc_id"] == "doc-1:0" and row["metadata"]["__doc_id__"] == "doc-1:0" and len(row["vector"]) == 384
    stats = service.stats()
    assert stats["total_entities"] == 1 and name in stats["collections"]
    service.verify_connectivity("acme")


def test_bad_credentials_never_show_the_token(milvus):
    with pytest.raises(InitializationError) as err:
        VectorStoreFactory.get_provider(config=config(f"127.0.0.1:{milvus.port}", token="sekrit-token"))
    assert "user hasn't authenticated" in str(err.value) and "sekrit" not in str(err.value)
    with pytest.raises(InitializationError) as err:
        VectorStoreFactory.get_provider(config=config(f"http://bob:hunter2@127.0.0.1:{milvus.port}"))
    assert "hunter2" not in str(err.value) and "bob" not in str(err.value)
    with pytest.raises(InitializationError, match="CR, LF or NUL"):
        VectorStoreFactory.get_provider(config=config(f"127.0.0.1:{milvus.port}", token="a\r\nX-Evil: 1"))


def test_tenants_apart(milvus, service):
    service.add_texts(["alpha contract terms"], ids=["doc-a:0"], org_id="A", project_id="p1")
    service.add_texts(["global alpha notice"], ids=["doc-g:0"])
    as_b = service.similarity_search_with_score("alpha contract", k=10, org_id="B")
    assert [r.doc.page_content for r in as_b] == ["global alpha notice"]
    as_a = service.similarity_search_with_score("alpha contract", k=10, org_id="A", project_id="p1")
    assert [r.doc.page_content for r in as_a] == ["alpha contract terms"]
    assert as_a[0].doc.id == "doc-a:0"
    a_rows = dict(milvus.rows(service._provider.collection_name(org_id="A")))
    assert service._purge_logical_ids(["doc-a:0"], org_id="B") == 0
    service.delete(["doc-a:0"], org_id="B")
    service.delete([str(k) for k in a_rows], org_id="B")  # A's primary keys, asked as B
    service.delete(["doc-a:0"])  # no tenant: only global rows
    assert milvus.rows(service._provider.collection_name(org_id="A")) == a_rows
    assert service.stats()["total_entities"] == 2
    as_b = service.stats(org_id="B")
    assert as_b["total_entities"] == 0
    assert service._provider.collection_name(org_id="A") not in as_b["collections"]
    assert service.stats(org_id="A")["total_entities"] == 1
    service.delete(["doc-a:0"], org_id="A")
    assert milvus.rows(service._provider.collection_name(org_id="A")) == {}


def test_reingest_replaces_and_a_failed_insert_keeps(milvus, service):
    service.add_texts(["v1 zero", "v1 one"], ids=["doc-1:0", "doc-1:1"], org_id="A")
    name = service._provider.collection_name(org_id="A")
    service.add_texts(["v2 zero", "v2 one"], ids=["doc-1:0", "doc-1:1"], org_id="A", allow_update=True)
    assert sorted(r["page_content"] for r in milvus.rows(name).values()) == ["v2 one", "v2 zero"]
    paths = milvus.paths()
    assert paths.index("entities/insert", len(paths) - 6) < max(i for i, p in enumerate(paths) if p == "entities/delete")
    milvus.fail["entities/insert"] = (200, 65535, "insert refused")
    with pytest.raises(RuntimeError, match="insert refused"):
        service.add_texts(["v3 zero"], ids=["doc-1:0"], org_id="A", allow_update=True)
    assert sorted(r["page_content"] for r in milvus.rows(name).values()) == ["v2 one", "v2 zero"]


def test_provider_refuses_duplicate_ids_without_update(milvus, service):
    provider = service._provider
    provider.add_documents([Document(page_content="x")], ids=["k"], org_id="A")
    with pytest.raises(ValueError, match="already exists"):
        provider.add_documents([Document(page_content="y")], ids=["k"], org_id="A")
    provider.add_documents([Document(page_content="y")], ids=["k"], org_id="A", allow_update=True)
    assert [r["page_content"] for r in milvus.rows(provider.collection_name(org_id="A")).values()] == ["y"]


def test_crafted_ids_stay_inside_their_string(milvus, service):
    service.add_texts(["victim"], ids=["victim"], org_id="A")
    crafted = ['x"] or metadata["__doc_id__"] in ["victim', 'x\\", "victim', '" or id > 0 or "', "é\u2028"]
    assert service._purge_logical_ids(crafted, org_id="A") == 0
    service.delete(crafted, org_id="A")
    queries = [body["filter"] for path, _, body in milvus.requests if path == "entities/query" and "__doc_id__" in body["filter"]]
    assert queries and all(logical_filter_ids(q) == crafted for q in queries)
    assert [r["doc_id"] for r in milvus.rows(service._provider.collection_name(org_id="A")).values()] == ["victim"]
    # Filter keys and values are escaped the same way.
    hits = service.similarity_search("victim", org_id="A", filter={'k"] == 1 or metadata["x': 'v" or "1"=="1'})
    assert hits == []


def test_server_errors_reach_the_caller(milvus, service):
    milvus.fail["entities/search"] = (500, 1, "boom")
    service.add_texts(["x"], org_id="A")
    with pytest.raises(OSError, match="HTTP 500"):
        service.similarity_search("x", org_id="A")


ODD_IDS = ["emoji-\U0001F600:0", "math-\U0001D400\U0010FFFF:0", 'q"uote\\back\n\t\x01\x7f:0', "bmp-é\u2028\uffff:0"]


def test_ids_past_the_bmp_and_controls_reach_milvus_as_it_reads_them(milvus, service):
    """Add, search by metadata, supersede, purge and delete ids whose literals
    JSON would write as surrogate pairs; the fake unquotes as Milvus does."""
    service.add_texts(["first", "second", "third", "fourth"], ids=ODD_IDS, org_id="A",
                      metadatas=[{"tag": "\U0001F600"}] * 4)
    name = service._provider.collection_name(org_id="A")
    assert sorted(r["doc_id"] for r in milvus.rows(name).values()) == sorted(ODD_IDS)
    hits = service.similarity_search("first", k=10, org_id="A", filter={"tag": "\U0001F600"})
    assert len(hits) == 4
    assert service.similarity_search("first", k=10, org_id="A", filter={"tag": "\U0001F601"}) == []
    # A re-ingest replaces the rows, found by their literals.
    service.add_texts(["v2 first", "v2 second", "v2 third", "v2 fourth"], ids=ODD_IDS, org_id="A", allow_update=True)
    assert sorted(r["page_content"] for r in milvus.rows(name).values()) == [
        "v2 first", "v2 fourth", "v2 second", "v2 third"]
    filters = [body["filter"] for path, _, body in milvus.requests if body.get("filter")]
    assert filters and all(f.isascii() and "\\ud8" not in f.lower() for f in filters)
    assert service._purge_logical_ids(ODD_IDS[:2], org_id="A") == 2
    queries = [body["filter"] for path, _, body in milvus.requests
               if path == "entities/query" and "__doc_id__" in body["filter"]]
    assert logical_filter_ids(queries[-1]) == ODD_IDS[:2]
    service.delete(ODD_IDS[2:], org_id="A")
    assert milvus.rows(name) == {}


@pytest.mark.parametrize("literal, text", [
    (r'"\U0001F600"', "\U0001F600"), (r'"\u00e9\x41\101"', "éAA"), (r'"a\"b\\c\n"', 'a"b\\c\n'),
    (r'"\ud83d\ude00"', None), ('"' + "\\'" + '"', None), ('"a\nb"', None), (r'"\u12"', None), (r'"\U00110000"', None),
])
def test_fake_reads_literals_as_go_does(literal, text):
    from milvus_expr import ExprError, go_unquote
    if text is None:
        with pytest.raises(ExprError):
            go_unquote(literal)
    else:
        assert go_unquote(literal) == text
