"""The shipped renderer's slides: text sizes, bullet marks and the subtitle's
style in the .pptx, and the layout a real office suite makes of them."""

import re
import shutil
import subprocess
import xml.etree.ElementTree as ET
import zipfile

import pytest

from core.presentation.deck_renderer import DeckRenderer
from core.presentation.models import PresentationRequest, SlideSpec

A = "{http://schemas.openxmlformats.org/drawingml/2006/main}"
P = "{http://schemas.openxmlformats.org/presentationml/2006/main}"

# Six bullets of about fifty characters, and a slide with more and longer ones.
SIX = [
    "Consolidate the regional intake queues into one",
    "Retire the legacy batch exports by the third wave",
    "Move document scanning onto the shared OCR lane",
    "Publish weekly risk burndown to the programme board",
    "Train the field teams on the revised intake forms",
    "Hand over the runbooks to operations before go-live",
]
CROWDED = SIX + [
    "Agree the data-retention schedule with the records office, including the archive of scanned originals",
    "Confirm the disaster-recovery rehearsal dates with the hosting provider and both regional data centres",
]


def slides():
    return [SlideSpec(title="Delivery plan for the intake modernisation programme", subtitle="Where we stand",
                      bullets=SIX),
            SlideSpec(title="Risks", bullets=CROWDED),
            SlideSpec(title="A title long enough to need two lines on a slide of this width, and then some more",
                      bullets=["Short"]),
            SlideSpec(title="Links", bullets=["See https://intake.example.org/" + "runbooks/" * 30 + "index.html",
                                              "W" * 120])]


def render(make_config, thumbnails=False):
    res = DeckRenderer(make_config()).render(
        PresentationRequest(title="Intake modernisation", include_thumbnails=thumbnails), slides())
    assert res.ok, (res.warnings, res.renderer_stderr)
    return res


def shapes(xml):
    root = ET.fromstring(xml)
    out = {}
    for sp in root.iter(P + "sp"):
        name = sp.find(f"{P}nvSpPr/{P}cNvPr").get("name")
        off, ext = sp.find(f".//{A}xfrm/{A}off"), sp.find(f".//{A}xfrm/{A}ext")
        box = (int(off.get("x")), int(off.get("y")), int(ext.get("cx")), int(ext.get("cy")))
        out[name] = (box, sp.find(f"{P}txBody"))
    return out


def test_text_has_a_size_bullets_have_marks_and_the_subtitle_its_own_style(make_config):
    res = render(make_config)
    with zipfile.ZipFile(res.pptx_path) as z:
        size = ET.fromstring(z.read("ppt/presentation.xml")).find(f"{P}sldSz")
        width, height = int(size.get("cx")), int(size.get("cy"))
        for i, slide in enumerate(slides(), 1):
            found = shapes(z.read(f"ppt/slides/slide{i}.xml"))
            for (x, y, cx, cy), _ in found.values():
                assert 0 <= x and 0 <= y and x + cx <= width and y + cy <= height
            _, body = found["Content"]
            assert body.find(f"{A}bodyPr/{A}normAutofit") is not None
            paras = body.findall(f"{A}p")
            if slide.subtitle:
                sub, paras = paras[0], paras[1:]
                assert "".join(t.text for t in sub.iter(A + "t")) == slide.subtitle
                assert sub.find(f"{A}pPr/{A}buNone") is not None
                assert sub.find(f".//{A}rPr").get("i") == "1"
            assert ["".join(t.text for t in p.iter(A + "t")) for p in paras] == slide.bullets
            sizes = set()
            for p in paras:
                assert p.find(f"{A}pPr/{A}buChar") is not None
                sizes.add(int(p.find(f".//{A}rPr").get("sz")))
            assert len(sizes) == 1 and 1000 <= sizes.pop() <= 2800
            _, title = found["Title"]
            assert 2000 <= int(title.find(f".//{A}rPr").get("sz")) <= 4400
        crowded = shapes(z.read("ppt/slides/slide2.xml"))["Content"][1]
        roomy = shapes(z.read("ppt/slides/slide1.xml"))["Content"][1]
        size_of = lambda body: int(body.find(f"{A}p/{A}r/{A}rPr").get("sz"))  # noqa: E731
        assert size_of(crowded) < size_of(roomy)


def test_the_readiness_check_is_no_warning(make_config):
    res = render(make_config)
    assert res.diagnostics.dependency_installed
    assert "ready" not in res.warnings and "ready" not in res.diagnostics.messages


OFFICE = [shutil.which(p) for p in ("soffice", "pdftoppm", "mutool")]


@pytest.mark.skipif(not all(OFFICE), reason="laying the deck out needs LibreOffice (Debian's libreoffice-impress), "
                                            "pdftoppm (poppler-utils) and mutool (mupdf-tools)")
def test_every_bullet_is_inside_the_slide_as_libreoffice_lays_it_out(make_config):
    res = render(make_config, thumbnails=True)
    assert "thumbnails" not in res.renderer_stderr, res.renderer_stderr
    pngs = sorted(res.thumbnail_dir.glob("slide*.png"))
    assert len(pngs) == len(slides()) and all(p.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" for p in pngs)
    pdf = res.thumbnail_dir / (res.pptx_path.stem + ".pdf")
    stext = subprocess.run([OFFICE[2], "draw", "-q", "-F", "stext", "-o", "-", str(pdf)], capture_output=True,
                           check=True, timeout=120).stdout
    pages = ET.fromstring(stext).findall("page")
    assert len(pages) == len(slides())
    for page, slide in zip(pages, slides()):
        w, h = float(page.get("width")), float(page.get("height"))
        lines = []
        for line in page.iter("line"):
            x0, y0, x1, y1 = map(float, line.get("bbox").split())
            text = "".join(c.get("c") for c in line.iter("char"))
            assert -0.5 <= x0 and x1 <= w + 0.5 and -0.5 <= y0 and y1 <= h + 0.5, (text, (x0, y0, x1, y1), (w, h))
            lines.append(text)
        # Lines may break inside a word that is longer than a line.
        laid_out = re.sub(r"\s+", "", "".join(lines))
        for bullet in slide.bullets:
            assert re.sub(r"\s+", "", bullet) in laid_out, (bullet, laid_out)
