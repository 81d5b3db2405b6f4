"""Hostile uploads: each file is built here and read in a child process with
a memory cap and a time-out, and the child's peak memory is checked. A
crash, a hang or a blow-up ends the child, never the test run."""
import io
import json
import os
import resource
import shutil
import struct
import subprocess
import sys
import textwrap
import zipfile
import zlib
from pathlib import Path

import pytest

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE))

from doc_fixtures import (  # noqa: E402
    PdfPage, W, _plain_stream, build_docx, build_pdf, build_raw_pdf, cell, form_bomb_pdf, para, table)

# A sanitizer build reserves terabytes of address space: no cap there, and
# its shadow memory and quarantine raise every peak.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
SLACK = 3 if UNDER_ASAN else 1

PRELUDE = """
import json, logging, resource, sys, time
sys.path.insert(0, %r)
warnings = []
class Keep(logging.Handler):
    def emit(self, record):
        if record.levelno >= logging.WARNING:
            warnings.append((record.levelname, record.getMessage()))
logging.getLogger().addHandler(Keep())
logging.getLogger().setLevel(logging.WARNING)
raw = open(sys.argv[1], "rb").read()
import core.ingest.intake_pipeline, core.ingest.page_layout_extractor
# The peak the reading adds to the interpreter with the modules loaded.
base_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
out = {}
def finish():
    out["warnings"] = warnings
    out["peak_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024 - base_mb
    print("RESULT " + json.dumps(out))
""" % str(HERE)


def run_isolated(tmp_path, raw, code, *, env=None, timeout=120, mem_mb=2048):
    """Runs code in a child over the bytes `raw`; returns what it put in `out`,
    with its warnings and how far its peak RSS rose past the loaded
    interpreter's, in MiB."""
    f = tmp_path / "input.bin"
    f.write_bytes(raw)

    def cap():
        if not UNDER_ASAN:
            resource.setrlimit(resource.RLIMIT_AS, (mem_mb << 20, mem_mb << 20))

    child_env = dict(os.environ, **(env or {}))
    proc = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(code) + "\nfinish()\n", str(f)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env,
                            preexec_fn=cap)
    try:
        stdout, stderr = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail(f"still reading after {timeout} s")
    assert proc.returncode == 0, f"child ended with {proc.returncode}: {stderr[-3000:]}"
    (line,) = [x for x in stdout.splitlines() if x.startswith("RESULT ")]
    return json.loads(line[len("RESULT "):])


def warning_texts(result):
    return [m for level, m in result["warnings"] if level == "WARNING"]


# --- PDF: pages that never end ----------------------------------------------------

READERS = {
    "structured": "import core.ingest.page_layout_extractor as m\n"
                  "d = m.extract_pdf(raw)\nout['pages'] = [(p.page_number, p.text) for p in d.pages]",
    "no tables, images": "import core.ingest.page_layout_extractor as m\n"
                         "d = m.extract_pdf(raw, extract_tables=False, extract_images=True)\n"
                         "out['pages'] = [(p.page_number, p.text) for p in d.pages]",
    "fallback": "import core.ingest.page_layout_extractor as m\n"
                "m._set_backend_available('pymupdf', False)\n"
                "d = m.extract_document('a.pdf', None, raw)\nout['pages'] = [(p.page_number, p.text) for p in d.pages]",
    "text-only": "import core.ingest.page_layout_extractor as m\n"
                 "d = m._extract_pdf_pypdf(raw)\nout['pages'] = [(p.page_number, p.text) for p in d.pages]",
    "intake": "import io, core.ingest.intake_pipeline as ip\n"
              "f = io.BytesIO(raw); f.filename = 'bomb.pdf'\n"
              "d = ip.DocumentIngestor(enable_fact_extraction=False).read_source_pages(f)\n"
              "out['pages'] = [(p['page_number'], p['text']) for p in d['pages']]",
}


@pytest.mark.parametrize("reader", list(READERS))
def test_forms_drawing_each_other_stop_at_the_page_time_budget(tmp_path, reader):
    # 40 levels of form objects, each drawing the next twice: 2**40 leaves.
    result = run_isolated(tmp_path, form_bomb_pdf(pages=2), READERS[reader],
                          env={"VT_INGEST_PAGE_SECONDS": "1", "VT_INGEST_PAGE_OPERATIONS": "1000000000000"})
    assert [n for n, _ in result["pages"]] == [1, 2]
    assert all("before the bomb" in text for _, text in result["pages"])
    spent = [m for m in warning_texts(result) if "VT_INGEST_PAGE_SECONDS" in m]
    assert spent and all("keeping what was read" in m for m in spent)
    assert any(m.startswith("page 2 ") for m in spent)


def _pattern_bomb_pdf(depth=40):
    """Tiling patterns, each filling two squares with the next one at a step of one unit: the library runs a
    pattern's contents without the page's cookie."""
    bodies = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>", b"",
              b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    first = len(bodies) + 1
    for k in range(depth):
        if k < depth - 1:
            data = b"/Pattern cs /P scn 0 0 50 50 re f 0 0 50 50 re f"
            res = f"/Resources << /Pattern << /P {first + k + 1} 0 R >> /Font << /F1 4 0 R >> >>"
        else:
            data, res = b"BT /F1 9 Tf 1 1 Td (x) Tj ET", "/Resources << /Font << /F1 4 0 R >> >>"
        bodies.append(_plain_stream(f"/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10]"
                                    f" /XStep 1 /YStep 1 {res}", data))
    bodies.append(_plain_stream("", b"BT /F1 12 Tf 72 720 Td (before the bomb) Tj ET /Pattern cs /P scn 0 0 600 700 re f"))
    bodies[2] = (f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {len(bodies)} 0 R"
                 f" /Resources << /Pattern << /P {first} 0 R >> /Font << /F1 4 0 R >> >> >>").encode()
    return build_raw_pdf(bodies)


@pytest.mark.parametrize("reader", ["structured", "no tables, images"])
def test_patterns_filling_with_each_other_stop_at_the_budget_and_at_ctrl_c(tmp_path, reader):
    result = run_isolated(tmp_path, _pattern_bomb_pdf(), READERS[reader], timeout=90,
                          env={"VT_INGEST_PAGE_SECONDS": "1", "VT_INGEST_PAGE_OPERATIONS": "1000000000000"})
    assert [n for n, _ in result["pages"]] == [1] and "before the bomb" in result["pages"][0][1]
    assert any("VT_INGEST_PAGE_SECONDS" in m and "keeping what was read" in m for m in warning_texts(result))
    code = ("import os, signal, threading\n"
            "started = time.monotonic()\n"
            "try:\n"
            "    threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()\n"
            + textwrap.indent(READERS[reader], "    ") + "\n"
            "    out['raised'] = None\n"
            "except KeyboardInterrupt:\n"
            "    out['raised'] = 'KeyboardInterrupt'\n"
            "out['seconds'] = time.monotonic() - started\n")
    result = run_isolated(tmp_path, _pattern_bomb_pdf(), code, timeout=90,
                          env={"VT_INGEST_PAGE_SECONDS": "600", "VT_INGEST_PAGE_OPERATIONS": "1000000000000"})
    assert result["raised"] == "KeyboardInterrupt" and result["seconds"] < 30


@pytest.mark.parametrize("reader", ["structured", "text-only"])
def test_forms_drawing_each_other_stop_at_the_operation_budget(tmp_path, reader):
    result = run_isolated(tmp_path, form_bomb_pdf(), READERS[reader],
                          env={"VT_INGEST_PAGE_SECONDS": "600", "VT_INGEST_PAGE_OPERATIONS": "20000"})
    assert [n for n, _ in result["pages"]] == [1]
    assert any("budget of 20000 operations (VT_INGEST_PAGE_OPERATIONS)" in m for m in warning_texts(result))


def test_bad_budget_settings_fall_back_to_the_defaults(tmp_path):
    result = run_isolated(tmp_path, build_pdf([PdfPage().text(72, 700, "plain page")]), READERS["structured"],
                          env={"VT_INGEST_PAGE_SECONDS": "nan", "VT_INGEST_PAGE_OPERATIONS": "-5"})
    assert result["pages"] == [[1, "plain page"]]
    assert sorted(warning_texts(result)) == ["VT_INGEST_PAGE_OPERATIONS is not a positive number; using 5000000.0",
                                             "VT_INGEST_PAGE_SECONDS is not a positive number; using 10.0"]


@pytest.mark.parametrize("reader", ["structured", "text-only", "intake"])
def test_ctrl_c_stops_a_page_that_never_ends(tmp_path, reader):
    code = ("import os, signal, threading\n"
            "started = time.monotonic()\n"
            "try:\n"
            "    threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()\n"
            + textwrap.indent(READERS[reader], "    ") + "\n"
            "    out['raised'] = None\n"
            "except KeyboardInterrupt:\n"
            "    out['raised'] = 'KeyboardInterrupt'\n"
            "out['seconds'] = time.monotonic() - started\n")
    result = run_isolated(tmp_path, form_bomb_pdf(), code, env={"VT_INGEST_PAGE_SECONDS": "600",
                                                                  "VT_INGEST_PAGE_OPERATIONS": "1000000000000"})
    assert result["raised"] == "KeyboardInterrupt"
    assert result["seconds"] < 30  # the page alone would run for ten minutes


# --- PDF: images and tables that blow up ------------------------------------------

def _zeros_flate(n):
    z = zlib.compressobj(9)
    chunk = bytes(1 << 24)
    parts = []
    while n > 0:
        parts.append(z.compress(chunk[:min(n, len(chunk))]))
        n -= len(chunk)
    parts.append(z.flush())
    return b"".join(parts)


def test_images_declaring_a_huge_size_are_left_out_before_decoding(tmp_path):
    side = 16000
    data = _zeros_flate(side * side * 3)  # 768 MB of pixels in under a megabyte
    image = (f"<< /Type /XObject /Subtype /Image /Width {side} /Height {side} /ColorSpace /DeviceRGB "
             f"/BitsPerComponent 8 /Filter /FlateDecode /Length {len(data)} >>\nstream\n").encode() + data + b"\nendstream"
    names = " ".join(f"/I{i} 4 0 R" for i in range(6))
    draws = " ".join(f"q 100 0 0 100 {50 + 10 * i} 50 cm /I{i} Do Q" for i in range(6))
    content = f"BT /F1 12 Tf 72 720 Td (six huge images) Tj ET {draws}".encode()
    raw = build_raw_pdf([
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R "
        f"/Resources << /XObject << {names} >> /Font << /F1 5 0 R >> >> >>".encode(),
        image,
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        _plain_stream("", content),
    ])
    code = """
        import core.ingest.page_layout_extractor as m
        started = time.monotonic()
        d = m.extract_pdf(raw, extract_images=True)
        out["seconds"] = time.monotonic() - started
        out["pages"] = [(p.page_number, p.text, len(p.images)) for p in d.pages]
    """
    result = run_isolated(tmp_path, raw, code)
    assert result["pages"] == [[1, "six huge images", 0]]
    left_out = [m for m in warning_texts(result) if "declares 16000x16000 pixels" in m]
    assert len(left_out) == 6 and all(m.endswith("left out") for m in left_out)
    assert "VT_INGEST_MAX_IMAGE_BYTES_PER_DOCUMENT" in left_out[0]
    assert result["peak_mb"] < 400 * SLACK


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="ffmpeg makes the JPEG")
def test_a_jpeg_over_the_budget_is_decoded_scaled_down(tmp_path):
    jpeg = tmp_path / "big.jpg"
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=4000x4000",
                    "-frames:v", "1", "-pix_fmt", "yuvj444p", str(jpeg)], check=True, timeout=120)
    data = jpeg.read_bytes()
    image = (b"<< /Type /XObject /Subtype /Image /Width 4000 /Height 4000 /ColorSpace /DeviceRGB "
             b"/BitsPerComponent 8 /Filter /DCTDecode /Length %d >>\nstream\n" % len(data)) + data + b"\nendstream"
    raw = build_raw_pdf([
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R "
        b"/Resources << /XObject << /I0 4 0 R >> >> >>",
        image,
        _plain_stream("", b"q 400 0 0 400 50 50 cm /I0 Do Q"),
    ])
    code = """
        import base64, struct
        import core.ingest.page_layout_extractor as m
        d = m.extract_pdf(raw, extract_images=True)
        png = base64.b64decode(d.images[0].image_b64)
        out["size"] = struct.unpack(">II", png[16:24])
    """
    # 48 MB of pixels against a 4 MB budget: decoded at a quarter of each side.
    result = run_isolated(tmp_path, raw, code, env={"VT_INGEST_MAX_IMAGE_BYTES_PER_DOCUMENT": str(4 << 20)})
    assert result["size"] == [1000, 1000]
    (w,) = [m for m in warning_texts(result) if "declares 4000x4000 pixels" in m]
    assert w.endswith("decoded scaled down")


def test_a_page_ruled_into_a_huge_grid_stays_linear(tmp_path):
    # 4000 x 4000 rules and one letter per row on the diagonal: a table of
    # sixteen million cells if it were rendered.
    n, step = 4000, 0.19
    ops = [f"0.1 w 0 {i * step:.2f} m {n * step:.2f} {i * step:.2f} l S {i * step:.2f} 0 m {i * step:.2f} {n * step:.2f} l S"
           for i in range(n)]
    ops += [f"BT /F1 0.1 Tf {i * step + 0.05:.2f} {i * step + 0.05:.2f} Td (x) Tj ET" for i in range(n - 1)]
    page = PdfPage()
    page.ops = ops
    code = """
        import core.ingest.page_layout_extractor as m
        d = m.extract_pdf(raw)
        out["tables"] = [len(t) for p in d.pages for t in p.tables_markdown]
        out["text"] = sum(len(p.text) for p in d.pages)
    """
    result = run_isolated(tmp_path, build_pdf([page]), code, timeout=180,
                          env={"VT_INGEST_PAGE_SECONDS": "120"})
    assert sum(result["tables"]) < 1_000_000
    assert result["text"] >= n - 1
    assert any("read as text, not as a table" in m for m in warning_texts(result))
    assert result["peak_mb"] < 600 * SLACK


def test_a_tick_beside_a_column_rule_does_not_merge_columns(tmp_path):
    widths = [40] * 9
    page = PdfPage().grid_table(50, 700, widths, [[f"h{c}" for c in range(9)], [f"v{c}" for c in range(9)]])
    # 4 pt ticks 0.3 pt left of two column rules, far below the table.
    page.line(50 + 4 * 40 - 0.3, 100, 50 + 4 * 40 - 0.3, 104)
    page.line(50 + 7 * 40 - 0.3, 200, 50 + 7 * 40 - 0.3, 204)
    code = """
        import core.ingest.page_layout_extractor as m
        out["tables"] = [t for p in m.extract_pdf(raw).pages for t in p.tables_markdown]
    """
    result = run_isolated(tmp_path, build_pdf([page]), code)
    (md,) = result["tables"]
    assert md.splitlines()[0] == "| " + " | ".join(f"h{c}" for c in range(9)) + " |"
    assert md.splitlines()[2] == "| " + " | ".join(f"v{c}" for c in range(9)) + " |"


# --- DOCX packages ---------------------------------------------------------------

def _docx_streamed(parts):
    """A package whose parts are (name, iterable of byte chunks), written
    streaming so the test never holds an inflated part."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for name, chunks in parts:
            with z.open(name, "w", force_zip64=True) as f:
                for c in chunks:
                    f.write(c)
    return buf.getvalue()


def _long_paragraph(mib):
    head = f'<?xml version="1.0"?><w:document {W}><w:body><w:p><w:r><w:t>'.encode()
    tail = b"</w:t></w:r></w:p></w:body></w:document>"
    return [head] + [b"a" * (1 << 20)] * mib + [tail]


DOCX_READ = """
    import core.ingest.page_layout_extractor as m
    try:
        d = m.extract_docx(raw)
        out["error"] = None
        out["text"] = d.text[:200]
        out["extractor"] = d.extractor
    except ValueError as e:
        out["error"] = str(e)
"""


def test_a_zip_bomb_is_refused_by_its_expansion_ratio(tmp_path):
    raw = _docx_streamed([("word/document.xml", _long_paragraph(400))])
    assert len(raw) < 1_000_000
    result = run_isolated(tmp_path, raw, DOCX_READ, mem_mb=1024)
    assert result["error"].startswith("DOCX package refused: word/document.xml inflates to more than 100.0 times")
    assert "VT_INGEST_DOCX_MAX_RATIO" in result["error"]
    assert any("VT_INGEST_DOCX_MAX_RATIO" in m for m in warning_texts(result))
    assert result["peak_mb"] < 300 * SLACK


def test_a_part_past_the_inflated_bound_is_refused(tmp_path):
    raw = _docx_streamed([("word/document.xml", _long_paragraph(40))])
    result = run_isolated(tmp_path, raw, DOCX_READ, mem_mb=1024,
                          env={"VT_INGEST_DOCX_MAX_RATIO": "1000000", "VT_INGEST_DOCX_MAX_PART_BYTES": str(8 << 20)})
    assert result["error"] == ("DOCX package refused: word/document.xml inflates past 8388608 bytes "
                               "(VT_INGEST_DOCX_MAX_PART_BYTES)")
    assert result["peak_mb"] < 300 * SLACK


def _declare_size(raw, name, size):
    """Rewrites the uncompressed size a package declares for one part (local
    header and central directory), leaving its data as it is."""
    b = bytearray(raw)
    key = name.encode()
    at = 0
    while (at := b.find(b"PK\x03\x04", at)) != -1:
        n = struct.unpack_from("<H", b, at + 26)[0]
        if bytes(b[at + 30:at + 30 + n]) == key:
            struct.pack_into("<I", b, at + 22, size)
        at += 4
    at = 0
    while (at := b.find(b"PK\x01\x02", at)) != -1:
        n = struct.unpack_from("<H", b, at + 28)[0]
        if bytes(b[at + 46:at + 46 + n]) == key:
            struct.pack_into("<I", b, at + 24, size)
        at += 4
    return bytes(b)


def test_a_declared_size_never_sizes_a_buffer(tmp_path):
    raw = _declare_size(build_docx(para("small")), "word/document.xml", 500 << 20)
    assert len(raw) < 2000
    result = run_isolated(tmp_path, raw, DOCX_READ, mem_mb=1024)
    assert result["peak_mb"] < 200 * SLACK
    # The part is read as its data inflates, whatever size it claims.
    assert (result["error"], result["text"], result["extractor"]) == (None, "small", "vt_docx_structured")


def test_a_table_repeating_one_large_cell_is_refused(tmp_path):
    big = "x" * 60_000
    span = '<w:tcPr><w:gridSpan w:val="64"/><w:vMerge w:val="restart"/></w:tcPr>'
    cont = '<w:tc><w:tcPr><w:gridSpan w:val="64"/><w:vMerge/></w:tcPr><w:p/></w:tc>'
    body = (f"<w:tbl><w:tr><w:tc>{span}<w:p><w:r><w:t>{big}</w:t></w:r></w:p></w:tc></w:tr>"
            + f"<w:tr>{cont}</w:tr>" * 3000 + "</w:tbl>")
    raw = build_docx(body)
    assert len(raw) < 5000
    for route in ("m.extract_docx(raw)", "m.extract_document('r.docx', None, raw)"):
        result = run_isolated(tmp_path, raw, DOCX_READ.replace("m.extract_docx(raw)", route), mem_mb=1024)
        assert result["error"].startswith("DOCX package refused: its text expands past 1048576 bytes from ")
        assert result["error"].endswith("(VT_INGEST_MAX_EXPANSION)")
        assert any("VT_INGEST_MAX_EXPANSION" in m for m in warning_texts(result))
        assert result["peak_mb"] < 300 * SLACK


def test_short_rows_padded_to_one_wide_row_count_against_the_bound(tmp_path):
    """One row of empty cells spanning 320,000 columns, then short rows of one letter: the markdown pads every
    short row to the wide one, so a 1 KB package would give 290 MB of text."""
    wide = '<w:tc><w:tcPr><w:gridSpan w:val="64"/></w:tcPr></w:tc>' * 5000
    short = "<w:tr><w:tc><w:p><w:r><w:t>x</w:t></w:r></w:p></w:tc></w:tr>"
    raw = build_docx(f"<w:tbl><w:tr>{wide}{short[6:-7]}</w:tr>{short * 300}</w:tbl>")
    assert len(raw) < 5000
    result = run_isolated(tmp_path, raw, DOCX_READ, mem_mb=1536)
    assert result["error"].startswith("DOCX package refused: its text expands past 1048576 bytes from ")
    assert result["peak_mb"] < 200 * SLACK
    # A narrow table under the same rows still reads, padded as before.
    raw = build_docx("<w:tbl><w:tr>" + '<w:tc><w:p><w:r><w:t>h</w:t></w:r></w:p></w:tc>' * 3 + "</w:tr>"
                     + short * 2 + "</w:tbl>")
    result = run_isolated(tmp_path, raw, DOCX_READ)
    assert result["error"] is None and result["text"] == "| h | h | h |\n| --- | --- | --- |\n| x |  |  |\n| x |  |  |"


def test_the_expansion_bound_is_a_setting(tmp_path):
    body = table(*[[cell("word " * 50, span=8)] for _ in range(200)])
    raw = build_docx(body)
    result = run_isolated(tmp_path, raw, DOCX_READ, env={"VT_INGEST_MAX_EXPANSION": "100000"})
    assert result["error"] is None and result["text"].startswith("| word word")
    result = run_isolated(tmp_path, raw, DOCX_READ, env={"VT_INGEST_MAX_EXPANSION": "0.5"})
    assert result["error"] is None  # below the 1 MiB floor every document is read


RELS_NS = "http://schemas.openxmlformats.org/package/2006/relationships"
OFFICE_DOC = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument"
WORD_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
MAIN_TYPE = "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"


def _package(parts):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in parts.items():
            z.writestr(name, text)
    return buf.getvalue()


def _main(prefix, body_rows):
    ns = f'xmlns:{prefix}="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
    return (f'<?xml version="1.0"?><{prefix}:document {ns} xmlns:w="urn:not-word"><{prefix}:body>'
            f"<{prefix}:p><{prefix}:r><{prefix}:t>Intro</{prefix}:t></{prefix}:r></{prefix}:p>"
            f"<w:p><w:r><w:t>in another namespace</w:t></w:r></w:p>"
            f"<{prefix}:tbl>{body_rows}</{prefix}:tbl></{prefix}:body></{prefix}:document>")


def _rows(p):
    def tc(text, span=None):
        pr = f'<{p}:tcPr><{p}:gridSpan {p}:val="{span}"/></{p}:tcPr>' if span else ""
        return f"<{p}:tc>{pr}<{p}:p><{p}:r><{p}:t>{text}</{p}:t></{p}:r></{p}:p></{p}:tc>"
    return f"<{p}:tr>{tc('Wide', 2)}{tc('C')}</{p}:tr><{p}:tr>{tc('a')}{tc('b')}{tc('c')}</{p}:tr>"


EXPECTED_TABLE = "| Wide | Wide | C |\n| --- | --- | --- |\n| a | b | c |"


@pytest.mark.parametrize("how", ["relationship", "content type", "relationship, default namespace"])
def test_the_main_part_is_found_by_the_package_and_matched_by_namespace(tmp_path, how):
    rels = (f'<?xml version="1.0"?><Relationships xmlns="{RELS_NS}">'
            f'<Relationship Id="rId1" Type="{OFFICE_DOC}" Target="/word/document2.xml"/></Relationships>')
    types = ('<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
             '<Default Extension="xml" ContentType="application/xml"/>'
             f'<Override PartName="/word/document2.xml" ContentType="{MAIN_TYPE}"/></Types>')
    decoy = f'<?xml version="1.0"?><w:document {W}><w:body><w:p><w:r><w:t>decoy</w:t></w:r></w:p></w:body></w:document>'
    parts = {"[Content_Types].xml": types, "word/document.xml": decoy}
    if how == "relationship":
        parts["_rels/.rels"] = rels
        parts["word/document2.xml"] = _main("ns0", _rows("ns0"))
    elif how == "content type":
        parts["word/document2.xml"] = _main("ns0", _rows("ns0"))
    else:
        parts["_rels/.rels"] = rels
        # Elements in the default namespace; attributes need a prefix of their own.
        main = (_main("ns0", _rows("ns0")).replace("ns0:val", "wv:val")
                .replace("xmlns:ns0=", f'xmlns:wv="{WORD_NS}" xmlns=').replace("ns0:", ""))
        parts["word/document2.xml"] = main
    result = run_isolated(tmp_path, _package(parts), DOCX_READ.replace('d.text[:200]', 'd.text'))
    assert result["error"] is None and result["extractor"] == "vt_docx_structured"
    assert result["text"] == "Intro\n\n" + EXPECTED_TABLE


@pytest.mark.parametrize("part", ["_rels/.rels", "[Content_Types].xml"])
def test_package_parts_full_of_markup_are_refused_before_parsing(tmp_path, part):
    """The parts read to find the main one hold millions of empty elements, each costing the parser far more
    than its four bytes: refused as the main part would be, not parsed into a gigabyte."""
    root = "Relationships" if part.startswith("_rels") else "Types"
    body = (f'<?xml version="1.0"?><{root} xmlns="{RELS_NS}">'.encode() + b"<a/>" * 5_000_000
            + f"</{root}>".encode())
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        z.writestr(part, body)
        z.writestr("word/document.xml",
                   f'<?xml version="1.0"?><w:document {W}><w:body><w:p><w:r><w:t>hi</w:t></w:r></w:p></w:body>'
                   "</w:document>")
    result = run_isolated(tmp_path, buf.getvalue(), DOCX_READ, mem_mb=1536)
    assert result["error"] == f"DOCX package refused: {part} holds 5000003 pieces of markup, more than 4000000"
    assert result["peak_mb"] < 150 * SLACK


def test_a_package_without_relationships_still_reads_word_document_xml():
    import core.ingest.page_layout_extractor as m
    d = m.extract_docx(build_docx(para("plain"), table([cell("x", span=2)], [cell("a"), cell("b")])))
    assert d.text == "plain\n\n| x | x |\n| --- | --- |\n| a | b |"


# --- threads and exit ----------------------------------------------------------------

def test_sixteen_threads_each_stop_at_their_own_budget(tmp_path):
    code = """
        import threading
        import core.ingest.page_layout_extractor as m
        results, lock = [], threading.Lock()
        def one(i):
            d = m.extract_pdf(raw) if i % 2 else m._extract_pdf_pypdf(raw)
            with lock:
                results.append([p.page_number for p in d.pages])
        threads = [threading.Thread(target=one, args=(i,)) for i in range(16)]
        for t in threads: t.start()
        for t in threads: t.join()
        out["results"] = results
    """
    # Each thread's malloc arena reserves 64 MiB of address space: the cap
    # here is for memory actually used.
    result = run_isolated(tmp_path, form_bomb_pdf(), code, mem_mb=16384,
                          env={"VT_INGEST_PAGE_SECONDS": "600", "VT_INGEST_PAGE_OPERATIONS": "20000"})
    assert result["results"] == [[1]] * 16
    assert result["peak_mb"] < 1000 * SLACK


@pytest.mark.parametrize("reader", ["structured", "text-only"])
def test_interpreter_exit_while_pages_are_being_read(tmp_path, reader):
    # Daemon threads inside a page that would run for ten minutes: the
    # process must end at once and cleanly, not crash in the libraries torn
    # down under the readers.
    code = ("import threading\n"
            "def run():\n" + textwrap.indent(READERS[reader], "    ") + "\n"
            "for _ in range(4):\n"
            "    threading.Thread(target=run, daemon=True).start()\n"
            "time.sleep(0.5)\n")
    for _ in range(3):
        result = run_isolated(tmp_path, form_bomb_pdf(), code, timeout=60,
                              env={"VT_INGEST_PAGE_SECONDS": "600", "VT_INGEST_PAGE_OPERATIONS": "1000000000000"})
        assert "pages" not in result
