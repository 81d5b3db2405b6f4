"""Small PDF and DOCX files built in memory for the extraction tests."""
import io
import random
import zipfile
import zlib


def _esc(text):
    return text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")


class PdfPage:
    def __init__(self):
        self.ops = []
        self.images = []  # (name, dict entries, data)

    def text(self, x, y, s, size=11):
        self.ops.append(f"BT /F1 {size} Tf {x} {y} Td ({_esc(s)}) Tj ET")
        return self

    def line(self, x0, y0, x1, y1, width=1):
        self.ops.append(f"{width} w {x0} {y0} m {x1} {y1} l S")
        return self

    def rect(self, x, y, w, h):
        self.ops.append(f"1 w {x} {y} {w} {h} re S")
        return self

    def grid_table(self, x, y_top, col_widths, rows, row_h=20):
        """A table ruled on every edge; rows of cell texts (None leaves a cell empty)."""
        total_w = sum(col_widths)
        n = len(rows)
        for r in range(n + 1):
            yy = y_top - r * row_h
            self.line(x, yy, x + total_w, yy)
        xx = x
        for c in range(len(col_widths) + 1):
            self.line(xx, y_top, xx, y_top - n * row_h)
            if c < len(col_widths):
                xx += col_widths[c]
        for r, row in enumerate(rows):
            xx = x
            for c, cell in enumerate(row):
                if cell:
                    self.text(xx + 4, y_top - (r + 1) * row_h + 6, cell, size=9)
                xx += col_widths[c]
        return self

    def image(self, name, width, height, colorspace="DeviceRGB", components=3, alpha=False, seed=0, draw=True):
        rng = random.Random(seed)
        data = bytes(rng.randrange(256) for _ in range(width * height * components))
        entries = {"Width": width, "Height": height, "ColorSpace": f"/{colorspace}", "BitsPerComponent": 8}
        smask = bytes(rng.randrange(256) for _ in range(width * height)) if alpha else None
        self.images.append((name, entries, data, smask))
        if draw:
            self.ops.append(f"q {width} 0 0 {height} 50 50 cm /{name} Do Q")
        return self


def build_pdf(pages):
    objs = []  # bytes of each object, numbered from 1

    def add(body):
        objs.append(body)
        return len(objs)

    font = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    page_ids = []
    pages_id_placeholder = len(objs) + 1
    add(b"")  # the Pages object, filled below
    for p in pages:
        xobjs = []
        for name, entries, data, smask in p.images:
            extra = ""
            if smask is not None:
                sm = add(_stream({"Type": "/XObject", "Subtype": "/Image", "Width": entries["Width"],
                                  "Height": entries["Height"], "ColorSpace": "/DeviceGray",
                                  "BitsPerComponent": 8}, smask))
                extra = f" /SMask {sm} 0 R"
            d = dict(entries, Type="/XObject", Subtype="/Image")
            oid = add(_stream(d, data, extra))
            xobjs.append(f"/{name} {oid} 0 R")
        content = add(_stream({}, "\n".join(p.ops).encode("latin-1")))
        res = f"<< /Font << /F1 {font} 0 R >> /XObject << {' '.join(xobjs)} >> >>"
        page_ids.append(add(
            f"<< /Type /Page /Parent {pages_id_placeholder} 0 R /MediaBox [0 0 612 792] "
            f"/Resources {res} /Contents {content} 0 R >>".encode()))
    kids = " ".join(f"{i} 0 R" for i in page_ids)
    objs[pages_id_placeholder - 1] = f"<< /Type /Pages /Kids [{kids}] /Count {len(page_ids)} >>".encode()
    catalog = add(f"<< /Type /Catalog /Pages {pages_id_placeholder} 0 R >>".encode())
    out = io.BytesIO()
    out.write(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, body in enumerate(objs, 1):
        offsets.append(out.tell())
        out.write(f"{i} 0 obj\n".encode() + body + b"\nendobj\n")
    xref = out.tell()
    out.write(f"xref\n0 {len(objs) + 1}\n0000000000 65535 f \n".encode())
    for off in offsets:
        out.write(f"{off:010d} 00000 n \n".encode())
    out.write(f"trailer\n<< /Size {len(objs) + 1} /Root {catalog} 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode())
    return out.getvalue()


def _stream(entries, data, extra=""):
    data = zlib.compress(data)
    d = " ".join(f"/{k} {v}" for k, v in entries.items())
    return f"<< {d}{extra} /Filter /FlateDecode /Length {len(data)} >>\nstream\n".encode() + data + b"\nendstream"


# --- DOCX --------------------------------------------------------------------

W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'


def _xml_text(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def para(*runs):
    """A paragraph; each run is text, or "\\t" / "\\n" for a tab or a break."""
    out = []
    for r in runs:
        if r == "\t":
            out.append("<w:r><w:tab/></w:r>")
        elif r == "\n":
            out.append("<w:r><w:br/></w:r>")
        else:
            out.append(f'<w:r><w:t xml:space="preserve">{_xml_text(r)}</w:t></w:r>')
    return "<w:p>" + "".join(out) + "</w:p>"


def cell(*paragraphs, span=1, vmerge=None):
    pr = ""
    if span > 1 or vmerge:
        pr = "<w:tcPr>" + (f'<w:gridSpan w:val="{span}"/>' if span > 1 else "")
        pr += ("<w:vMerge/>" if vmerge == "continue" else f'<w:vMerge w:val="{vmerge}"/>' if vmerge else "")
        pr += "</w:tcPr>"
    body = "".join(para(p) if isinstance(p, str) else para(*p) for p in paragraphs) or "<w:p/>"
    return f"<w:tc>{pr}{body}</w:tc>"


def table(*rows):
    return "<w:tbl>" + "".join("<w:tr>" + "".join(r) + "</w:tr>" for r in rows) + "</w:tbl>"


def build_docx(*body):
    xml = f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document {W}><w:body>{"".join(body)}</w:body></w:document>'
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="xml" ContentType="application/xml"/></Types>')
        z.writestr("word/document.xml", xml)
    return buf.getvalue()


# --- hostile files -------------------------------------------------------------

def build_raw_pdf(bodies):
    """A PDF of the given object bodies (object 1 is the catalog), with a
    correct cross-reference table."""
    out = io.BytesIO()
    out.write(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, body in enumerate(bodies, 1):
        offsets.append(out.tell())
        out.write(f"{i} 0 obj\n".encode() + body + b"\nendobj\n")
    xref = out.tell()
    out.write(f"xref\n0 {len(bodies) + 1}\n0000000000 65535 f \n".encode())
    for off in offsets:
        out.write(f"{off:010d} 00000 n \n".encode())
    out.write(f"trailer\n<< /Size {len(bodies) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode())
    return out.getvalue()


def _plain_stream(entries, data):
    return f"<< {entries} /Length {len(data)} >>\nstream\n".encode() + data + b"\nendstream"


def form_bomb_pdf(depth=40, pages=1, leaf=b"BT /F1 9 Tf 10 10 Td (x) Tj ET 0 0 m 5 0 l S"):
    """Each form object draws the next one twice: 2**depth leaves from a few KB."""
    # 1 catalog, 2 pages, 3 font, 4.. forms, then contents and pages.
    forms = list(range(4, 4 + depth + 1))
    bodies = [b"<< /Type /Catalog /Pages 2 0 R >>", b"", b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    for k, oid in enumerate(forms):
        if k < depth:
            data = b"q /X Do Q q 1 0 0 1 1 1 cm /X Do Q"
            res = f"/Resources << /XObject << /X {oid + 1} 0 R >> /Font << /F1 3 0 R >> >>"
        else:
            data = leaf
            res = "/Resources << /Font << /F1 3 0 R >> >>"
        bodies.append(_plain_stream(f"/Type /XObject /Subtype /Form /BBox [0 0 612 792] {res}", data))
    kids = []
    for p in range(pages):
        content = len(bodies) + 1
        bodies.append(_plain_stream("", b"BT /F1 12 Tf 72 720 Td (before the bomb) Tj ET /X Do"))
        bodies.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {content} 0 R "
                      f"/Resources << /XObject << /X {forms[0]} 0 R >> /Font << /F1 3 0 R >> >> >>".encode())
        kids.append(len(bodies))
    bodies[1] = f"<< /Type /Pages /Kids [{' '.join(f'{k} 0 R' for k in kids)}] /Count {len(kids)} >>".encode()
    return build_raw_pdf(bodies)
