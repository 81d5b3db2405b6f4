import io
import logging
import os
import sys
import types
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
sys.path.insert(0, str(Path(__file__).parents[1] / "kgraph"))
from doc_fixtures import PdfPage, build_docx, build_pdf, para  # noqa: E402
from kgraph_fakes import RecordingGraph, config, register  # noqa: E402

import core.config as core_config  # noqa: E402
import core.ingest.intake_pipeline as ip  # noqa: E402
from core.kgraph import fact_graph_service as fgs  # noqa: E402

LOGGER = "core.ingest.intake_pipeline"


class FakeGraph:
    def __init__(self, fail_on=()):
        self.writes, self.fail_on = [], set(fail_on)

    def upsert_fact(self, subject, predicate, obj, *, metadata=None, org_id=None, user_id=None):
        n = len(self.writes) + 1
        self.writes.append((subject, predicate, obj, dict(metadata), org_id, user_id))
        if n in self.fail_on:
            raise RuntimeError(f"write {n} failed")
        return "" if obj == "REJECT" else f"f{n}"


@pytest.fixture
def graph(monkeypatch):
    g = FakeGraph()
    calls = []

    def get(framework):
        calls.append(framework)
        return g

    monkeypatch.setattr(fgs, "get_fact_graph_service", get)
    g.calls = calls
    return g


def test_switch_and_construction(graph, monkeypatch, caplog):
    off = ip.DocumentIngestor(enable_fact_extraction=False)
    assert off.ingest_text("NAICS 541511") == {"facts_added": 0, "fact_ids": [], "fact_extraction_enabled": False}
    assert graph.calls == [] and off._kgraph is None
    on = ip.DocumentIngestor()
    assert on.enable_fact_extraction is True and graph.calls == [core_config.get_module_config_or_load().taskloom]
    assert on.ingest_text("") == {"facts_added": 0, "fact_ids": [], "fact_extraction_enabled": True}

    def broken(framework):
        raise RuntimeError("graph down")
    monkeypatch.setattr(fgs, "get_fact_graph_service", broken)
    ing = ip.DocumentIngestor(enable_fact_extraction=True)
    assert ing.enable_fact_extraction is False and ing._kgraph is None
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING and r.name == LOGGER]
    assert warnings == ["DocumentIngestor fact extraction disabled because KGraph initialization failed: graph down"]


def test_facts_written_with_the_explicit_tenant(graph, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    ing = ip.DocumentIngestor(enable_fact_extraction=True)
    meta = {"org_id": None, "title": "RFP", "user_id": ""}
    out = ing.ingest_text("NAICS 541511 and 541512, RFP 9", metadata=meta, org_id="acme", user_id="u1")
    assert out == {"facts_added": 3, "fact_ids": ["f1", "f2", "f3"], "fact_extraction_enabled": True}
    assert meta == {"org_id": None, "title": "RFP", "user_id": ""}
    assert {(w[4], w[5], w[3]["org_id"]) for w in graph.writes} == {("acme", "u1", "acme")}
    # The explicit org wins over a different tenant in the caller's metadata.
    graph.writes.clear()
    ing.ingest_text("NAICS 541511", metadata={"org_id": "other"}, org_id="acme")
    assert graph.writes[0][4] == "acme" and graph.writes[0][3]["org_id"] == "acme"
    # None or "" in the metadata counts as absent: no tenant key at all, never an empty tenant.
    graph.writes.clear()
    ing.ingest_text("NAICS 541511", metadata={"org_id": ""})
    assert graph.writes[0][4] is None and "org_id" not in graph.writes[0][3]
    graph.fail_on = {2}
    graph.writes.clear()
    out = ing.ingest_text("111111 222222 333333", org_id="acme")
    assert out["fact_ids"] == ["f1", "f3"] and out["facts_added"] == 2
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG] == ["Fact upsert failed: write 2 failed"]


@pytest.mark.parametrize("name", ["rfp.txt", "/no/such/dir/rfp.txt", "rfp.pdf", "plain words on one line",
                                  "a\udcff b", "r\udcff.pdf"])
def test_ingest_source_of_a_path_that_names_no_file_raises(graph, tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "rfp.text").write_text("NAICS 541511")  # the file the user meant
    ing = ip.DocumentIngestor(enable_fact_extraction=True)
    with pytest.raises(FileNotFoundError, match="No such file"):
        ing.ingest_source(name, org_id="acme")
    assert graph.writes == []


def test_ingest_source_reads_pdf_and_docx_as_the_page_reader_does(graph, tmp_path):
    pdf = tmp_path / "RFP.PDF"
    pdf.write_bytes(build_pdf([PdfPage().text(72, 700, "NAICS 541511 applies"), PdfPage().text(72, 700, "RFP 9")]))
    docx = tmp_path / "sow.docx"
    docx.write_bytes(build_docx(para("The NAICS 541512 scope"), para("second paragraph")))
    ing = ip.DocumentIngestor(enable_fact_extraction=True)
    assert ing.read_source_text(pdf) == ing.read_source_pages(str(pdf))["text"] == "NAICS 541511 applies\nRFP 9"
    assert ing.read_source_text(str(docx)) == "The NAICS 541512 scope\nsecond paragraph"
    out = ing.ingest_source(str(pdf), org_id="acme")
    assert out["facts_added"] >= 1 and {w[2] for w in graph.writes} >= {"541511"}
    graph.writes.clear()
    ing.ingest_source(docx, org_id="acme")
    assert "541512" in {w[2] for w in graph.writes}


def test_cross_tenant_facts_are_invisible(monkeypatch):
    fgs.close_fact_graph_service()
    store = RecordingGraph(store=True)
    service = fgs.FactGraphService(config(), backend=register(store))
    monkeypatch.setattr(fgs, "get_fact_graph_service", lambda framework: service)
    ing = ip.DocumentIngestor(enable_fact_extraction=True)
    ing.ingest_text("Acme NAICS 541511", org_id="acme", metadata={"org_id": None})
    ing.ingest_text("Beta NAICS 999999", org_id="beta", metadata={"org_id": "acme"})
    acme = service.fetch_by_metadata(org_id="acme", filters={}, include_global=True)
    beta = service.fetch_by_metadata(org_id="beta", filters={}, include_global=True)
    assert [f["object"] for f in acme] == ["541511"] and [f["object"] for f in beta] == ["999999"]


def test_read_source_text(tmp_path, monkeypatch):
    ing = ip.DocumentIngestor(enable_fact_extraction=False)
    assert ing.read_source_text({"text": "", "content": "body"}) == "body"
    assert ing.read_source_text({"text": 42}) == "42"
    assert ing.read_source_text({"text": None, "content": ""}) == ""
    assert ing.read_source_text({"source": "a\nb"}) == "a\nb"
    raw = "  one\r\n\ftwo \n"
    assert ing.read_source_text(raw) is raw
    # A single line is a path: one that names no file raises, URLs are never fetched.
    with pytest.raises(FileNotFoundError, match="just words"):
        ing.read_source_text("just words")
    with pytest.raises(ValueError, match="is a URL"):
        ing.read_source_text("https://example.invalid/x.txt")
    f = tmp_path / "doc.txt"
    f.write_text("file text")
    assert ing.read_source_text(str(f)) == "file text"
    assert ing.read_source_text(io.StringIO("from stream")) == "from stream"
    monkeypatch.setenv("TL_DOCUMENT_ROOTS", str(tmp_path / "elsewhere"))
    with pytest.raises(ValueError):
        ing.read_source_text(str(f))
    assert ip._normalize_text(None) == "" and ip._normalize_text(" a \t b\f\nc ") == "a b c"


def test_read_source_pages(tmp_path):
    ing = ip.DocumentIngestor(enable_fact_extraction=False)
    assert ing.read_source_pages({"text": "A\f\fB\f"}) == {
        "text": "A\nB", "pages": [{"page_number": 1, "text": "A"}, {"page_number": 2, "text": "B"}]}
    assert ing.read_source_pages({"text": "\fA"})["pages"] == [{"page_number": 2, "text": "A"}]
    assert ing.read_source_pages({"text": "  "}) == {"text": "", "pages": [{"page_number": 1, "text": ""}]}
    pdf = build_pdf([PdfPage().text(72, 700, "Page one shall work"), PdfPage(), PdfPage().text(72, 700, "Three")])
    upload = io.BytesIO(pdf)
    upload.filename = "REPORT.PDF"
    upload.read(3)
    got = ing.read_source_pages(upload)
    assert [p["page_number"] for p in got["pages"]] == [1, 3] and got["text"] == "Page one shall work\nThree"
    assert upload.tell() == 0
    nameless = io.BytesIO(b"  line  one \n\n\tline two ")
    assert ing.read_source_pages(nameless) == {"text": "line one\nline two",
                                               "pages": [{"page_number": 1, "text": "line one\nline two"}]}
    bad = io.BytesIO(b"\xff\xfeok")
    assert ing.read_source_pages(bad)["text"] == "b'\\xff\\xfeok'"
    p = tmp_path / "sow.pdf"
    p.write_bytes(pdf)
    assert [x["page_number"] for x in ing.read_source_pages(str(p))["pages"]] == [1, 3]
    with pytest.raises(FileNotFoundError, match="missing.pdf"):
        ing.read_source_pages(str(tmp_path / "missing.pdf"))
    broken = io.BytesIO(b"%PDF-1.4 broken")
    broken.filename = "x.pdf"
    with pytest.raises(ValueError):
        ing.read_source_pages(broken)


@pytest.mark.parametrize(
    "fn,args,kwargs,expected",
    [
        ("_clean_line", ("  a \t b \n ",), {}, "a b"),
        ("_clean_line", (None,), {}, ""),
        ("_clean_block", (["  First  line ", "", "\t", "second"],), {}, "First line second"),
        ("_split_paragraphs", ("One\ntwo\n\n\nThree",), {}, ["One two", "Three"]),
        ("_split_paragraphs", ("A\r\n\r\nB",), {}, ["A", "B"]),
        ("_split_paragraphs", ("A\n   \nB",), {}, ["A", "B"]),
        ("_split_paragraphs", ("\n\n\n",), {}, []),
        ("_title_from_text", ("Shall encrypt data. Keys rotate.",), {"fallback": "F"}, "Shall encrypt data"),
        ("_title_from_text", ("Version 3.2 is required",), {"fallback": "F"}, "Version 3"),
        ("_title_from_text", (". leading full stop",), {"fallback": "F"}, "F"),
        ("_title_from_text", ("x" * 95 + " yz",), {"fallback": "F"}, "x" * 95 + " "),
        ("_slugify", ("Statement of Work.pdf",), {}, "statement-of-work-pdf"),
        ("_slugify", ("  --Hello World--  ",), {}, "hello-world"),
        ("_slugify", ("Résumé 2024",), {}, "r-sum-2024"),
        ("_slugify", ("***",), {}, "document"),
        ("_page_excerpt", ("a\fb",), {}, "a b"),
        ("_page_excerpt", ("é" * 1000,), {"limit": 10}, "é" * 10),
        ("_infer_requirement_category", ("The system shall prevent duplicate submissions",), {}, "integration"),
        ("_infer_requirement_category", ("Administration users shall sign in",), {}, "compliance"),
        ("_infer_requirement_category", ("keep retention short",), {}, "privacy"),
        ("_infer_requirement_category", ("Users shall sign in", "Security Requirements"), {}, "security"),
        ("_infer_requirement_category", ("Users shall sign in",), {}, "general"),
    ],
)
def test_text_helpers(fn, args, kwargs, expected):
    assert getattr(ip, fn)(*args, **kwargs) == expected


def _reqs(text, **kw):
    return ip.DocumentIngestor(enable_fact_extraction=False).extract_requirements_from_text(text, **kw)


def test_requirement_line_walk():
    text = ("- The portal shall log in users\n"
            "REQ_12: Data must be kept\ncontinued line\n- bullet without modal\n\n"
            "- Another item shall work\n"
            "Plain sentence must be handled.\nignored line\n"
            "## Technical Requirements\n- any item here\n"
            "HEADING WITH SHALL\n")
    got = _reqs(text, source_name="Final RFP 2024.pdf", page_number=7, document_id=5)
    assert [(c["id"], c["text"]) for c in got] == [
        ("final-rfp-2024-pdf-req-1", "The portal shall log in users"),
        ("REQ-12", "Data must be kept continued line - bullet without modal"),
        ("final-rfp-2024-pdf-req-2", "Another item shall work"),
        ("final-rfp-2024-pdf-req-3", "Plain sentence must be handled."),
        ("final-rfp-2024-pdf-req-4", "any item here"),
    ]
    c = got[-1]
    assert list(c) == ["id", "title", "text", "evidence", "category", "page_numbers", "source", "metadata"]
    assert c["page_numbers"] == [7] and c["source"] == "document"
    assert c["metadata"] == {"source_name": "Final RFP 2024.pdf", "document_id": "5",
                             "source_section": "Technical Requirements", "page_numbers_json": "[7]",
                             "evidence": "any item here", "category": "general"}
    assert _reqs("\n \n") == [] and _reqs(None) == []
    assert _reqs("REQ-1 no separator shall work")[0]["id"] == "document-req-1"
    assert _reqs("REQ-2. .starts with dot shall")[0]["title"] == "REQ-2"


def test_paragraph_fallback():
    text = "Intro paragraph\n\nUsers Must Sign In\n\nThe vendor needs\nto deliver"
    got = _reqs(text, id_prefix="SOW")
    assert [(c["id"], c["text"], c["metadata"]["source_section"]) for c in got] == [
        ("sow-req-2", "Users Must Sign In", ""), ("sow-req-3", "The vendor needs to deliver", "")]


def test_requirements_from_source(graph, tmp_path):
    ing = ip.DocumentIngestor(enable_fact_extraction=True)
    pdf = build_pdf([PdfPage().text(72, 700, "The system shall encrypt data."),
                     PdfPage().text(72, 700, "Vendors must report monthly.")])
    path = tmp_path / "Statement of Work.pdf"
    path.write_bytes(pdf)
    out = ing.extract_requirements_from_source(str(path), org_id="acme")
    assert out["document_id"] == "statement-of-work-pdf" and out["source_name"] == "Statement of Work.pdf"
    assert [(r["id"], r["page_numbers"], r["metadata"]["page_numbers_json"]) for r in out["requirements"]] == [
        ("statement-of-work-pdf-p1-req-1", [1], "[1]"), ("statement-of-work-pdf-p2-req-1", [2], "[2]")]
    assert list(out) == ["text", "document_id", "pages", "requirements", "ingestion", "source_name"]
    m = ing.extract_requirements_from_source({"text": "Nothing here\n\nStill nothing", "name": "Contract A",
                                              "document_id": "doc-42"}, id_prefix="SOW")
    assert m["requirements"] == [] and m["source_name"] == "Contract A" and m["document_id"] == "doc-42"
    m = ing.extract_requirements_from_source({"text": "A shall be\fB must be", "document_id": "d"}, id_prefix="SOW")
    assert [r["id"] for r in m["requirements"]] == ["sow-p1-req-1", "sow-p2-req-1"]
    raw = ing.extract_requirements_from_source("x shall y\nsecond")
    assert raw["source_name"] == "" and raw["document_id"] == "document"


def test_adr_extraction(graph):
    ing = ip.DocumentIngestor(enable_fact_extraction=False)
    text = ("# ADR-0007: Use a message queue\n\nStatus: Accepted\n## Context\nCalls time out under load.\n"
            "## Decision\nPut a queue between the services.\n## Consequences\nOne more component to run.\n"
            "Refs req-2 and REQ_1, REQ-2.")
    d = ing.extract_adr_from_text(text)
    assert (d["id"], d["title"], d["status"]) == ("ADR-0007", "ADR-0007: Use a message queue", "accepted")
    assert d["description"] == ("Put a queue between the services.\n\nOne more component to run.\nRefs req-2 and "
                                "REQ_1, REQ-2.\n\nCalls time out under load.")
    assert d["metadata"]["requirement_refs_json"] == '["REQ-2", "REQ_1"]'
    assert ing.extract_adr_from_text("adrenal gland")["id"] == "ADR-ENAL"
    plain = ing.extract_adr_from_text("nothing at all")
    assert (plain["id"], plain["title"]) == ("ADR-architecture-decision", "Architecture decision")
    assert ing.extract_adr_from_text("x", decision_id="mine")["id"] == "mine"
    assert ing.extract_adr_from_text("## Status\nAccepted")["status"] == "proposed"
    assert ing.extract_adr_from_text(" ") is None
    out = ing.extract_adr_from_source("choose wisely\nok", source_name="Queue Decision.md")
    assert out["decision"]["id"] == "ADR-queue-decision-md" and out["source_name"] == "Queue Decision.md"
    assert ip._extract_markdown_sections("## Context\nbody text") == ("Context", {"body": "body text"})


_CATEGORY_RULES = [
    ("compliance", ["compliance", "hipaa", "sox", "fedramp", "nist", "audit", "control"]),
    ("regulation", ["regulation", "statute", "law", "legal", "mandate", "rulemaking"]),
    ("security", ["security", "authentication", "authorization", "iam", "encryption", "vulnerability"]),
    ("privacy", ["privacy", "pii", "phi", "consent", "retention", "deletion"]),
    ("data", ["schema", "database", "migration", "record", "lineage", "retention"]),
    ("integration", ["api", "event", "message", "integration", "contract", "interface"]),
    ("operations", ["deploy", "deployment", "monitoring", "runbook", "rollback", "availability"]),
]


def _python_category(text, section=""):
    hay = f"{section} {text}".lower()
    for cat, words in _CATEGORY_RULES:
        if any(w in hay for w in words):
            return cat
    return "general"


def test_text_helpers_agree_with_python_re_on_random_text():
    # White space of every kind Python's \s knows, runs of it, non-ASCII
    # text (which takes the regex) and category words in any case.
    import random
    import re

    rng = random.Random(41)
    pieces = [" ", "  ", "\t", "\n", "\x0b", "\x0c", "\r", "\x1c", "\x1f", "\x85", "\xa0", "\u2003", "\u3000",
              "a", "Z", "é", "İ", "Law", "AUDIT", "pii", "api", "rollback", "x", ".", "-", "ſ"]
    for _ in range(400):
        s = "".join(rng.choice(pieces) for _ in range(rng.randrange(0, 14)))
        assert ip._clean_line(s) == re.sub(r"\s+", " ", s.strip()), repr(s)
        assert ip._normalize_text(s) == re.sub(r"\s+", " ", s).strip(), repr(s)
        sec = "".join(rng.choice(pieces) for _ in range(rng.randrange(0, 4)))
        assert ip._infer_requirement_category(s, sec) == _python_category(s, sec), repr((s, sec))


def test_requirement_lines_beyond_ascii():
    # Caseless signal words match letters that fold onto them (the long s),
    # and list markers may be digits of any script.
    got = _reqs("The vendor ſhall report\n\u0661. item must work\n\u0661. plain item\nVendors SHALL comply.\n")
    assert [c["text"] for c in got] == ["The vendor ſhall report", "item must work", "Vendors SHALL comply."]
