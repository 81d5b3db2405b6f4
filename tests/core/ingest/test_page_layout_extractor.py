import base64
import gzip
import logging
import os
import re
import shutil
import subprocess
import sys
import threading
import unicodedata
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
from doc_fixtures import PdfPage, build_docx, build_pdf, cell, para, table  # noqa: E402

import core.ingest.page_layout_extractor as ple  # noqa: E402
from core.ingest.page_layout_extractor import (  # noqa: E402
    ExtractedDocument, ExtractedImage, ExtractedPage, extract_document, extract_docx, extract_pdf)

LOGGER = "core.ingest.page_layout_extractor"


@pytest.fixture
def hide():
    hidden = []

    def _hide(name):
        ple._set_backend_available(name, False)
        hidden.append(name)

    yield _hide
    for name in hidden:
        ple._set_backend_available(name, True)


def messages(caplog, level=None):
    # The first line: a traceback-like detail may follow the message.
    return [r.getMessage().split("\n")[0] for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


# --- records and the plain-text route ------------------------------------------

def test_records_and_views():
    p = ExtractedPage(2, " a ", ["", "  | t |  "])
    assert p.content == "a\n\n| t |"
    assert ExtractedPage(1, " \n\t").content == ""
    a, b = ExtractedPage(1, "x"), ExtractedPage(1, "x")
    assert a == b and a.tables_markdown is not b.tables_markdown
    img = ExtractedImage(3, "p3-img0", "QUJD")
    doc = ExtractedDocument([ExtractedPage(1, "one"), ExtractedPage(2, " "), ExtractedPage(3, "", images=[img])])
    assert (doc.text, doc.has_images, doc.images) == ("one", True, [img])
    assert doc.images is not doc.images
    assert (doc.extractor, doc.extractor_version) == ("vt_page_layout_extractor", "pymupdf-struct-1")
    with pytest.raises(AttributeError):
        doc.pages = []
    assert set(ple.__all__) == {"EXTRACTOR_NAME", "EXTRACTOR_VERSION", "ExtractedImage", "ExtractedPage",
                                "ExtractedDocument", "extract_page", "extract_pdf", "extract_docx",
                                "extract_document"}


@pytest.mark.parametrize(
    "raw,pages",
    [
        (b"", []),
        (b" \n\t ", []),
        (b"A\f\fB", [(1, "A"), (3, "B")]),
        (b"\fA\fB\f", [(1, "A"), (2, "B")]),
        (b"  line one\nline two \n", [(1, "line one\nline two")]),
        (b"ab\xffc\xe2\x82d\xed\xa0\x80e", [(1, "abcde")]),
        ("\ufeffBOM".encode(), [(1, "\ufeffBOM")]),
    ],
)
def test_plain_text_route(raw, pages):
    doc = ple._extract_text_bytes(raw)
    assert [(p.page_number, p.text) for p in doc.pages] == pages
    assert (doc.extractor, doc.extractor_version) == ("vt_text", "pymupdf-struct-1")


def test_decoding_matches_python_ignore():
    import random
    rng = random.Random(3)
    for _ in range(300):
        raw = bytes(rng.choice([0x41, 0x20, 0x0C, 0x80, 0xBF, 0xC2, 0xE0, 0xED, 0xF0, 0xF4, 0xF5, 0xA0, 0x9F, 0x90])
                    for _ in range(rng.randint(0, 20)))
        text = raw.decode("utf-8", "ignore").strip()
        doc = ple._extract_text_bytes(raw)
        if not text:
            assert doc.pages == []
        else:
            pieces = [p.strip() for p in text.split("\f")]
            assert [(p.page_number, p.text) for p in doc.pages] == [(i, s) for i, s in enumerate(pieces, 1) if s]


# --- markdown ------------------------------------------------------------------

@pytest.mark.parametrize(
    "rows,expected",
    [
        ([("a", "b"), ("c", "d", "e")], "| a | b |  |\n| --- | --- | --- |\n| c | d | e |"),
        ([], ""),
        ([("", " "), (None,)], ""),
        ([("only",)], "| only |\n| --- |"),
        ([("", ""), ("h1", "h2"), ("", None), (" two\nlines ", "a|b")], "| h1 | h2 |\n| --- | --- |\n| two lines | a|b |"),
        ([(0, False), (1, "x")], "| 1 | x |\n| --- | --- |"),
    ],
)
def test_rows_to_markdown(rows, expected):
    assert ple._rows_to_markdown(rows) == expected


# --- PDF -----------------------------------------------------------------------

def _three_pages():
    return build_pdf([
        PdfPage().text(72, 720, "First page").grid_table(
            72, 600, [100, 120, 80], [["Item", "Qty", "Price"], ["Laptop", "2", "$900"], ["Dock", None, "$150"]]),
        PdfPage(),
        PdfPage().text(72, 720, "   Third page   "),
    ])


def test_pdf_text_tables_and_blank_middle_page(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    doc = extract_pdf(_three_pages())
    assert [p.page_number for p in doc.pages] == [1, 3]
    assert (doc.extractor, doc.extractor_version) == ("vt_page_layout_extractor", "pymupdf-struct-1")
    first = doc.pages[0]
    assert first.text.startswith("First page") and "Laptop" in first.text
    assert first.tables_markdown == [
        "| Item | Qty | Price |\n| --- | --- | --- |\n| Laptop | 2 | $900 |\n| Dock |  | $150 |"]
    assert doc.pages[1].text == "Third page"
    assert not any(r.levelno >= logging.WARNING for r in caplog.records if r.name == LOGGER)
    assert extract_pdf(_three_pages(), extract_tables=False).pages[0].tables_markdown == []


def test_pdf_tables_beside_frames_and_several_tables():
    page = (PdfPage().rect(60, 700, 400, 60).text(70, 720, "A framed note, not a table")
            .grid_table(72, 600, [80, 80], [["k", "v"], ["two words", "x"]])
            .grid_table(72, 400, [60, 60, 60], [["A", "B", "C"]]))
    doc = extract_pdf(build_pdf([page]))
    assert doc.pages[0].tables_markdown == [
        "| k | v |\n| --- | --- |\n| two words | x |", "| A | B | C |\n| --- | --- | --- |"]


def test_pdf_images_limits_cmyk_and_captions():
    page = PdfPage()
    for row in range(6):
        page.text(72, 720 - 14 * row, f"line {row} " + "x" * 50)
    for i in range(8):
        page.image(f"Im{i}", 32, 32, seed=i)
    cmyk = (PdfPage().image("C", 32, 32, "DeviceCMYK", 4, seed=1)
            .image("CA", 32, 32, "DeviceCMYK", 4, alpha=True, seed=2).image("G", 40, 40, "DeviceGray", 1, seed=3)
            .image("Tiny", 2, 2, seed=4))
    doc = extract_pdf(build_pdf([page, cmyk]), extract_images=True)
    p1, p2 = doc.pages
    assert [i.image_id for i in p1.images] == [f"p1-img{i}" for i in range(6)]
    assert len(p1.text) > 200 and all(i.caption == p1.text[:200] for i in p1.images)
    assert [i.image_id for i in p2.images] == ["p2-img0", "p2-img1", "p2-img2"]  # the 2x2 image is under 1024 bytes
    for img in doc.images:
        png = base64.b64decode(img.image_b64, validate=True)
        assert png.startswith(b"\x89PNG\r\n\x1a\n") and 1024 <= len(png) <= 3000000
        color_type = png[25]
        assert color_type in (0, 2, 6)  # grey, RGB, RGB + alpha: never CMYK
    assert p2.images[0].caption == ""
    assert extract_pdf(build_pdf([page])).pages[0].images == []


def test_pdf_without_text_layer():
    raw = build_pdf([PdfPage().image("Im0", 32, 32, draw=True)])
    assert extract_pdf(raw).pages == []
    (p,) = extract_pdf(raw, extract_images=True).pages
    assert (p.text, p.images[0].caption) == ("", "")


def test_png_hook_bounds(monkeypatch):
    sizes = {}

    def fake(doc, xref):
        real = ple._builtin_pixmap_png(doc, xref)
        assert real.startswith(b"\x89PNG")
        return b"x" * sizes.get(xref, 10)

    page = PdfPage()
    for i in range(5):
        page.image(f"Im{i}", 32, 32, seed=i)
    raw = build_pdf([page])
    monkeypatch.setattr(ple, "_pixmap_png", fake)
    xrefs = sorted({n for n in range(1, 40)})
    for i, n in enumerate([1023, 1024, 3000000, 3000001, 5000]):
        sizes[xrefs[i + 3]] = n  # image objects follow the font, the pages object and one content stream
    doc = extract_pdf(raw, extract_images=True)
    got = sorted(len(base64.b64decode(i.image_b64)) for i in doc.images)
    assert set(got) <= {1024, 3000000, 5000} and 1024 in got and 3000000 in got


def test_image_budget_setting(monkeypatch, caplog):
    page = PdfPage()
    for i in range(4):
        page.image(f"Im{i}", 32, 32, seed=i)
    raw = build_pdf([page])
    one = len(base64.b64decode(extract_pdf(raw, extract_images=True).images[0].image_b64))
    monkeypatch.setenv("VT_INGEST_MAX_IMAGE_BYTES_PER_DOCUMENT", str(one * 2 + 10))
    doc = extract_pdf(raw, extract_images=True)
    assert len(doc.images) == 2
    assert any("VT_INGEST_MAX_IMAGE_BYTES_PER_DOCUMENT" in m for m in messages(caplog, logging.WARNING))


def test_corrupt_pdf_goes_to_fallback(caplog):
    doc = extract_pdf(b"%PDF-1.7 not really a pdf")
    assert doc.pages == [] and doc.extractor_version == "pymupdf-struct-1+pypdf"
    errs = messages(caplog, logging.ERROR)
    assert "PyMuPDF structured extraction failed; falling back to pypdf" in errs
    assert "pypdf fallback failed to extract PDF text" in errs


NOT_PDF = {
    "empty": (b"", "it is empty"),
    "text": (b"Quarterly notes: revenue up.\n", "holds text"),
    "docx": (build_docx(para("hello")), "holds a ZIP archive (such as a DOCX file)"),
    "doc": (b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(504), "holds an OLE compound file (such as a DOC file)"),
    "png": (b"\x89PNG\r\n\x1a\n" + bytes(64), "holds a PNG image"),
    "binary": (bytes(range(256)) * 4, "holds binary data"),
    "header too late": (b" " * 1100 + b"%PDF-1.7\n", "holds text"),
    "prose naming endobj": (b"Each object ends with the keyword endobj; see the manual.\n", "holds text"),
    "utf-16 text": ("Quarterly notes".encode("utf-16"), "holds text (UTF-16)"),
}


@pytest.mark.parametrize("case", NOT_PDF, ids=list(NOT_PDF))
def test_bytes_that_are_no_pdf_are_refused_not_read_as_an_empty_document(case, hide, caplog):
    raw, holds = NOT_PDF[case]
    what = "it is empty" if not raw else f"it does not start with %PDF-, holds no PDF object and {holds}"
    with pytest.raises(ValueError) as err:
        extract_pdf(raw)
    assert str(err.value) == f"the document ({len(raw)} bytes) is not a PDF: {what}"
    # The name the caller gave, whichever way the PDF route was chosen.
    for name, content_type in [("Q3 report.pdf", None), ("notes", "application/pdf")]:
        with pytest.raises(ValueError) as err:
            extract_document(name, content_type, raw)
        assert str(err.value) == f"{name!r} is not a PDF: {what}"
    assert messages(caplog, logging.ERROR) == []
    # Also when no PDF library could look at them.
    hide("pymupdf")
    hide("pypdf")
    with pytest.raises(ValueError, match="is not a PDF"):
        extract_pdf(raw)


def test_what_a_reader_opens_still_opens(caplog):
    raw = _three_pages()
    want = [(p.page_number, p.text, p.tables_markdown) for p in extract_pdf(raw).pages]
    assert [n for n, _, _ in want] == [1, 3] and want[0][2]
    header_end = raw.index(b"\n") + 1
    xref = raw.rindex(b"xref")
    for shape, variant in [
        ("junk before the header", b"\x00junk from a mail gateway\r\n" * 30 + raw),
        ("junk past where readers look", b"j" * 1025 + raw),
        ("no header left", raw[header_end:]),
        ("cross-reference table gone", raw[:xref] + b"%%EOF\n"),
    ]:
        doc = extract_pdf(variant)
        assert [(p.page_number, p.text, p.tables_markdown) for p in doc.pages] == want, shape
        assert doc.extractor_version == "pymupdf-struct-1", shape
    assert messages(caplog, logging.ERROR) == []


def test_fallback_routes(hide, caplog):
    raw = _three_pages()
    hide("pymupdf")
    doc = extract_pdf(raw)
    assert doc.extractor_version == "pymupdf-struct-1+pypdf"
    assert [p.page_number for p in doc.pages] == [1, 3]
    assert "Laptop" in doc.pages[0].text and doc.pages[0].tables_markdown == []
    assert doc.pages[1].text == "Third page"
    assert messages(caplog, logging.WARNING) == ["PyMuPDF unavailable; falling back to pypdf text-only"]
    hide("pypdf")
    caplog.clear()
    doc = extract_pdf(raw)
    assert (doc.pages, doc.extractor_version) == ([], "pymupdf-struct-1+raw")
    assert "no PDF backend available; treating bytes as opaque text" in messages(caplog, logging.WARNING)
    doc = ple._extract_pdf_pypdf(b"  word \n")
    assert [(p.page_number, p.text) for p in doc.pages] == [(1, "word")]
    assert ple._extract_pdf_pypdf(b" \n").pages == []


# --- DOCX ----------------------------------------------------------------------

def test_docx_paragraphs_tables_and_merged_cells():
    raw = build_docx(
        para("Intro ", "text"),
        para("   "),
        table([cell("Name"), cell("Role")], [cell(["Ann", "\n", "Lee"]), cell("Lead|PM")]),
        para("\tTabbed", "\n", "broken"),
        table([cell("Span", span=2), cell("C")], [cell("V", vmerge="restart"), cell("x"), cell("y")],
              [cell("", vmerge="continue"), cell("p1", "p2"), cell("z")]),
        table([cell(" "), cell("")]),
    )
    doc = extract_docx(raw)
    assert doc.extractor == "vt_docx_structured" and doc.extractor_version == "pymupdf-struct-1"
    (page,) = doc.pages
    assert page.text == "Intro text\n\n\tTabbed\nbroken"
    assert page.tables_markdown == [
        "| Name | Role |\n| --- | --- |\n| Ann Lee | Lead|PM |",
        # python-docx repeats a spanned cell per grid column and a merged-down cell on every row.
        "| Span | Span | C |\n| --- | --- | --- |\n| V | x | y |\n| V | p1 p2 | z |",
    ]


def test_docx_with_runs_nested_a_million_deep_does_not_crash():
    # Run in a child: a stack overflow would take the test run down with it.
    code = f"""
import sys
sys.path.insert(0, {str(Path(__file__).parent)!r})
from doc_fixtures import build_docx
from core.ingest.page_layout_extractor import extract_docx
n = 1_000_000
raw = build_docx("<w:p><w:r><w:t>a</w:t></w:r>" + "<w:r>" * n + "<w:t>b</w:t>" + "</w:r>" * n + "<w:r><w:t>c</w:t></w:r></w:p>")
print(extract_docx(raw).text)
"""
    # The markup compresses far past the default expansion ratio; the depth is what is tried here.
    env = dict(os.environ, VT_INGEST_DOCX_MAX_RATIO="100000")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, env=env)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout == "abc\n"


def test_docx_empty_tables_only_and_not_a_package(caplog):
    assert extract_docx(build_docx(para(" "))).pages == []
    (p,) = extract_docx(build_docx(table([cell("a")]))).pages
    assert (p.text, p.tables_markdown) == ("", ["| a |\n| --- |"])
    doc = extract_docx(b"plain words, not a zip")
    assert doc.extractor == "vt_text" and doc.pages[0].text == "plain words, not a zip"
    assert "docx structured extraction failed" in messages(caplog, logging.ERROR)
    # Legacy .doc (OLE) bytes and other binary packages never become pages of garbage.
    ole = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(range(256)) * 4
    doc = extract_docx(ole)
    assert (doc.pages, doc.extractor) == ([], "vt_text")
    assert any("binary" in m for m in messages(caplog, logging.WARNING))


def test_docx_library_hidden(hide, caplog):
    hide("docx")
    doc = extract_docx(b"text bytes")
    assert doc.extractor == "vt_text" and doc.pages[0].text == "text bytes"
    assert messages(caplog, logging.WARNING) == ["python-docx unavailable; treating .docx as text"]


# --- dispatch ------------------------------------------------------------------

@pytest.mark.parametrize(
    "filename,content_type,route",
    [
        ("A.PDF", None, "pdf"),
        ("x.txt", "Application/PDF", "pdf"),
        ("x.docx", "application/pdf", "pdf"),
        ("dir/r.pdf/", "", "pdf"),
        ("deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation", "docx"),
        ("deck.pptx", None, "text"),
        ("old.doc", "", "docx"),
        ("x", "application/msword", "docx"),
        (".pdf", None, "text"),
        ("report.", None, "text"),
        ("a.pdf.txt", "", "text"),
        (None, None, "text"),
    ],
)
def test_dispatch(filename, content_type, route):
    raw = {"pdf": _three_pages(), "docx": build_docx(para("hello")), "text": b"hello"}[route]
    doc = extract_document(filename, content_type, raw)
    expected = {"pdf": "vt_page_layout_extractor", "docx": "vt_docx_structured", "text": "vt_text"}[route]
    assert doc.extractor == expected


# --- duck-typed pages ------------------------------------------------------------

class _Table:
    def __init__(self, md):
        self.md = md

    def to_markdown(self):
        if isinstance(self.md, Exception):
            raise self.md
        return self.md


class _FakePage:
    def __init__(self, text="", tables=(), finder_list=False, images=None):
        self.t, self.tables, self.finder_list, self.images = text, list(tables), finder_list, images

    def get_text(self, mode):
        assert mode == "text"
        if isinstance(self.t, Exception):
            raise self.t
        return self.t

    def find_tables(self):
        if self.finder_list:
            return self.tables

        class F:
            pass
        f = F()
        f.tables = self.tables
        return f

    def get_images(self, full=False):
        assert full is True
        return self.images


def test_extract_page_duck_typed(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    page = _FakePage(" hi ", [_Table(" | a | "), _Table("  "), _Table(ValueError("x")), _Table("| b |")])
    p = ple.extract_page(page, 4)
    assert (p.page_number, p.text, p.tables_markdown, p.images) == (4, "hi", ["| a |", "| b |"], [])
    assert messages(caplog, logging.DEBUG) == ["table.to_markdown() failed"]
    assert ple.extract_page(_FakePage("x", [_Table("| c |")], finder_list=True), 1).tables_markdown == ["| c |"]
    caplog.clear()
    p = ple.extract_page(_FakePage(RuntimeError("boom"), images=[(7,), [], (None,)]), 2, None, extract_images=True)
    assert (p.text, p.images) == ("", [])
    assert messages(caplog, logging.DEBUG) == ["page.get_text failed on page 2", "pixmap render failed xref=7"]


# --- real documents shipped on this machine ------------------------------------

def _norm(s):
    # mutool expands ligatures that the extractor keeps, as PyMuPDF does.
    return re.sub(r"\s+", "", unicodedata.normalize("NFKC", s))


REAL = [p for p in ["/usr/share/doc/libtasn1-doc/libtasn1.pdf",
                    "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf",
                    "/usr/share/doc/zlib1g-dev/crc-doc.1.0.pdf.gz",
                    "/usr/share/doc/fontconfig/fontconfig-user.pdf.gz"] if os.path.exists(p)]


@pytest.mark.skipif(not REAL or not shutil.which("mutool"), reason="no Debian PDF documentation or mutool here")
@pytest.mark.parametrize("path", REAL)
def test_real_pdfs_match_mutool(path, tmp_path, caplog):
    raw = Path(path).read_bytes()
    if path.endswith(".gz"):
        raw = gzip.decompress(raw)
    doc = extract_pdf(raw, extract_tables=False)
    assert doc.extractor_version == "pymupdf-struct-1" and doc.pages
    assert not messages(caplog, logging.ERROR)
    f = tmp_path / "in.pdf"
    f.write_bytes(raw)
    ref = subprocess.run(["mutool", "draw", "-q", "-F", "txt", "-o", "-", str(f)], capture_output=True,
                         timeout=300, check=True).stdout.decode("utf-8", "ignore")
    assert _norm(doc.text) == _norm(ref.replace("\f", ""))
    with_tables = extract_pdf(raw)  # the table finder must not break a real document
    assert [p.page_number for p in with_tables.pages] == [p.page_number for p in doc.pages]


def test_threads_share_nothing():
    raw = _three_pages()
    want = extract_pdf(raw)
    bad = []

    def run():
        for _ in range(5):
            if extract_pdf(raw) != want or extract_docx(build_docx(para("x"))).pages[0].text != "x":
                bad.append(1)

    ts = [threading.Thread(target=run) for _ in range(16)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert not bad
