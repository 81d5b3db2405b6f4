"""Grounding through the public path, as the README ingests a PDF: the pages
extracted and chunked, stored through the embedding shelf service, then
asked for through the store, the knowledge-base context and the
vector_store_search tool. The default embedded store searches hybrid, so an
identifier on one page finds that page."""
import shutil
import sqlite3
import subprocess

import pytest

import core.config
import core.vectorstore.embedding_shelf_service as es
from core.ai.tools.recall_tools import vector_store_search
from core.config import VTConfig
from core.ingest.chunking import chunk_document
from core.ingest.page_layout_extractor import extract_pdf
from core.rag.grounding_context import GroundingContextService

pytestmark = pytest.mark.skipif(not shutil.which("mutool"), reason="mutool (mupdf-tools) draws the PDF")

# Page 7 and page 12 hold the identifiers; the others are prose about the same things.
PROSE = ("The decoder reads a DER encoded value and returns the structure it describes. Each element has a tag, "
         "a length and a value; an octet string type holds bytes and an integer type holds a signed number.")
PAGES = {n: [PROSE, f"Section {n} of this version repeats what the other sections say about DER decoding: "
                    "what an ASN.1 type returns, which string a value holds and how the library changed."]
         for n in range(1, 41)}
PAGES[7] = [PROSE, "Call asn1_der_decoding to decode the DER encoded value of an element.",
            "It returns ASN1_SUCCESS or an error code."]
PAGES[12] = [PROSE, "The type ASN1_ETYPE_OCTET_STRING was added in version 4.19.0 of the library."]


def make_pdf(work):
    files = []
    for n, lines in PAGES.items():
        ops = "".join(f"BT /F1 10 Tf 40 {780 - 14 * i} Td ({line}) Tj ET\n" for i, line in enumerate(lines))
        files.append(work / f"page{n}.txt")
        files[-1].write_text(f"%%MediaBox 0 0 595 842\n%%Font F1 Helvetica\n{ops}")
    subprocess.run(["mutool", "create", "-o", str(work / "manual.pdf"), *map(str, files)], check=True,
                   capture_output=True, timeout=60)
    return (work / "manual.pdf").read_bytes()


@pytest.fixture
def shelf(tmp_path, monkeypatch):
    """The process-wide service over a fresh state directory, as the README builds it."""
    monkeypatch.setattr(es, "_service_singleton", None)
    settings = core.config.get_module_config_or_load().model_dump()
    settings["taskloom"]["paths"]["state_dir"] = str(tmp_path / "state")
    config = VTConfig.model_validate(settings)
    monkeypatch.setattr(core.config, "get_module_config_or_load", lambda: config)
    service = es.get_embedding_shelf_service(config.taskloom)
    chunks = chunk_document(extract_pdf(make_pdf(tmp_path)), size=800, overlap=100)
    for tenant in ("acme", "globex"):  # the same manual for two tenants
        service.add_texts([c.text for c in chunks],
                          [{"source": "manual.pdf", "page": c.page_number, "owner": tenant} for c in chunks],
                          ids=[f"manual.pdf:{c.chunk_index}" for c in chunks], org_id=tenant)
    service.chunks = chunks
    return service


QUESTIONS = [("What does asn1_der_decoding return?", 7), ("asn1_der_decoding", 7),
             ("Which type is ASN1_ETYPE_OCTET_STRING?", 12), ("what changed in 4.19.0", 12)]


@pytest.mark.parametrize("question, page", QUESTIONS)
def test_an_identifier_on_one_page_finds_that_page_in_the_top_3(shelf, question, page):
    hits = shelf.similarity_search(question, k=3, org_id="acme")
    assert page in [h.metadata["page"] for h in hits]
    # The other tenant's identical chunks never come back.
    for h in shelf.similarity_search(question, k=50, org_id="acme"):
        assert h.metadata["owner"] == "acme"
    assert shelf.similarity_search(question, k=3, org_id="initech") == []


def test_the_knowledge_base_context_and_the_tool_get_the_page(shelf):
    # The assistant's context path with the shipped retrieval settings (over-fetch and rerank).
    block = GroundingContextService(shelf).get_context("What does asn1_der_decoding return?", org_id="acme", k=3)
    assert "asn1_der_decoding" in block and "p.7" in block
    # A score gate set for cosine similarities still lets the lexical hit through.
    rag = core.config.get_module_config_or_load().rag.model_copy(update={"min_score": 0.3})
    block = GroundingContextService(shelf, rag_config=rag).get_context("asn1_der_decoding", org_id="acme", k=3)
    assert "p.7" in block
    out = vector_store_search.invoke({"query": "ASN1_ETYPE_OCTET_STRING", "k": 3},
                                     config={"configurable": {"org_id": "acme", "user_id": "u1"}})
    assert "ASN1_ETYPE_OCTET_STRING" in out and '"owner": "acme"' in out and "globex" not in out


def test_reingest_and_delete_take_the_lexical_rows_with_them(shelf):
    chunks = shelf.chunks
    page7 = [c for c in chunks if c.page_number == 7]
    # The manual again, page 7 reworded (supersede by the same ids).
    shelf.add_texts([c.text.replace("asn1_der_decoding", "asn1_der_coding") for c in page7],
                    [{"source": "manual.pdf", "page": 7, "owner": "acme"} for _ in page7],
                    ids=[f"manual.pdf:{c.chunk_index}" for c in page7], org_id="acme", allow_update=True)
    assert 7 not in [h.metadata["page"] for h in shelf.similarity_search("asn1_der_decoding", k=3, org_id="acme")]
    assert 7 in [h.metadata["page"] for h in shelf.similarity_search("asn1_der_coding", k=3, org_id="acme")]
    # Still there for the other tenant, who did not re-ingest.
    assert 7 in [h.metadata["page"] for h in shelf.similarity_search("asn1_der_decoding", k=3, org_id="globex")]
    shelf.delete([f"manual.pdf:{c.chunk_index}" for c in page7], org_id="acme")
    assert all(h.metadata["page"] != 7 for h in shelf.similarity_search("asn1_der_coding", k=50, org_id="acme"))
    # The lexical index holds exactly the stored chunks.
    db = shelf._provider.path
    with sqlite3.connect(db) as c:
        c.execute("INSERT INTO vector_text (vector_text, rank) VALUES ('integrity-check', 1)")
        indexed = {r for (r,) in c.execute("SELECT id FROM vector_text_docsize")}
        rows = {r for (r,) in c.execute("SELECT rowid FROM vectors")}
    assert indexed == rows and len(rows) == 2 * len(chunks) - len(page7)
