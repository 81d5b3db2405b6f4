import dataclasses
import re

import pytest

from core.ingest import chunking as ch
from core.ingest.chunking import DocChunk, chunk_document, chunk_text


class _Img:
    def __init__(self, image_id, caption):
        self.image_id, self.image_b64, self.caption = image_id, "QUJD", caption


class _Page:
    def __init__(self, n, content, images=()):
        self.page_number, self.content, self.images = n, content, list(images)


class _Doc:
    def __init__(self, pages):
        self.pages = pages


@pytest.mark.parametrize("text", [None, "", "   \n\t  \n"])
def test_blank_text_gives_no_chunks(text):
    assert chunk_text(text, size=10, overlap=3) == []


@pytest.mark.parametrize(
    "text,size,overlap,expected",
    [
        ("  one paragraph \n", 100, 0, ["one paragraph"]),
        ("a\nb\n\n \t\n\nc\r\n\r\nd", 100, 0, ["a\nb\n\nc\n\nd"]),
        ("AAAA\n\nBBBB\n\n\nCCCC", 10, 0, ["AAAA\n\nBBBB", "CCCC"]),
        ("AAAA\n\nBBBB\n\n\nCCCC", 10, 4, ["AAAA\n\nBBBB", "BBBB\n\nCCCC"]),
        ("x" * 10, 10, 0, ["x" * 10]),
        ("x" * 11, 10, 0, ["x" * 10, "x"]),
        # A long paragraph flushes the buffer; the next one starts without a tail.
        ("ab\n\n" + "y" * 12 + "\n\ncd", 5, 2, ["ab", "yyyyy", "yyyyy", "yyyyy", "yyy", "cd"]),
        # Whitespace-only windows are dropped and the index closes the gap.
        ("ab   cd", 2, 0, ["ab", " c", "d"]),
        ("a b", 0, 5, ["a", "b"]),
        ("abcd", 2, 9, ["ab", "bc", "cd"]),
        ("ab cd\n\nef gh", 6, 3, ["ab cd", "cd\n\nef gh"]),
        ("ab\n\ncdef", 4, 3, ["ab", "ab\n\ncdef"]),
    ],
)
def test_chunk_windows(text, size, overlap, expected):
    chunks = chunk_text(text, size=size, overlap=overlap, page_number=7)
    assert [c.text for c in chunks] == expected
    assert [c.chunk_index for c in chunks] == list(range(len(expected)))
    assert all(c.page_number == 7 and c.kind == "text" and not c.has_image for c in chunks)


def test_private_helpers_match_examples():
    assert ch._overlap_tail("alpha beta gamma", 8) == "gamma"
    assert ch._overlap_tail("abc", 8) == "abc"
    assert ch._overlap_tail("abc def", 0) == ""
    assert ch._overlap_tail("xx abcd ", 5) == "abcd "  # its only space is the last character
    wins = ch._hard_split("".join(chr(65 + i) for i in range(25)), 10, 3)
    assert [len(w) for w in wins] == [10, 10, 10, 4]
    assert wins[1][0] == "H" and wins[-1].endswith("Y")
    assert ch._split_paragraphs("a\n \nb\n\n\n") == ["a", "b"]
    assert ch._PARA_RE.pattern == "\n\\s*\n"


def test_sizes_beyond_64_bits_clamp_and_non_integers_raise_type_error():
    text = "alpha beta\n\ngamma delta"
    whole = [c.text for c in chunk_text(text, size=100, overlap=0)]
    assert [c.text for c in chunk_text(text, size=2**70, overlap=0)] == whole
    assert [c.text for c in chunk_text(text, size=100, overlap=2**70)] == whole
    assert [c.text for c in chunk_text(text, size=-2**70, overlap=-2**70)] == [
        c.text for c in chunk_text(text, size=1, overlap=0)]
    assert ch._overlap_tail("abc", 2**70) == "abc"
    for bad in (1.5, None, "5"):
        with pytest.raises(TypeError):
            chunk_text(text, size=bad, overlap=0)
        with pytest.raises(TypeError):
            chunk_text(text, size=10, overlap=bad)


def test_lengths_count_code_points_and_bound_holds():
    text = "é" * 9 + "\n\n" + "ü" * 9 + " word\n\n" + "😀 " * 20
    chunks = chunk_text(text, size=12, overlap=4)
    assert all(len(c.text) <= 12 + 4 + 2 for c in chunks)
    assert chunks[0].text == "é" * 9
    # U+001C is whitespace in Python, so it separates paragraphs too.
    assert [c.text for c in chunk_text("a\n\x1c\nb", size=1, overlap=0)] == ["a", "b"]


def test_docchunk_record():
    a = DocChunk("t", page_number=2)
    assert a == DocChunk(text="t", page_number=2) and hash(a) == hash(DocChunk("t", page_number=2))
    with pytest.raises(AttributeError):
        a.text = "x"
    with pytest.raises(TypeError):
        DocChunk()
    with pytest.raises(TypeError):
        chunk_text("x", 1, 0)


def test_chunk_document_numbers_across_pages_and_images():
    doc = _Doc([
        _Page(1, "p one\n\np one b", [_Img("p1-img0", "  cap  "), _Img("p1-img1", None)]),
        _Page(3, "   ", [_Img("p3-img0", "")]),
        _Page(4, "last"),
    ])
    plain = chunk_document(doc, size=6, overlap=0)
    assert [(c.text, c.page_number, c.chunk_index) for c in plain] == [
        ("p one", 1, 0), ("p one ", 1, 1), ("b", 1, 2), ("last", 4, 3)]
    assert not any(c.has_image for c in plain)
    full = chunk_document(doc, size=100, overlap=0, include_images=True)
    assert [c.text for c in full] == [
        "p one\n\np one b", "[Figure on page 1] cap", "[Figure on page 1]", "[Figure on page 3]", "last"]
    assert [c.chunk_index for c in full] == [0, 1, 2, 3, 4]
    img = full[1]
    assert (img.kind, img.has_image, img.image_id, img.image_b64, img.caption) == ("image", True, "p1-img0", "QUJD", "cap")
    assert chunk_document(_Doc([]), size=5, overlap=1) == []


def test_matches_python_reference_on_random_text():
    import random

    def ref(text, size, overlap):
        para = re.compile("\n\\s*\n")
        if not text or not text.strip():
            return []
        size = max(1, size)
        overlap = max(0, min(overlap, size - 1))

        def tail(t):
            if overlap <= 0:
                return ""
            if len(t) <= overlap:
                return t
            t = t[-overlap:]
            i = t.find(" ")
            return t[i + 1:] if 0 <= i < len(t) - 1 else t

        def hard(t):
            step, out, s = max(1, size - overlap), [], 0
            while s < len(t):
                out.append(t[s:s + size])
                if s + size >= len(t):
                    break
                s += step
            return out

        pieces, buf = [], ""
        for p in [p.strip() for p in para.split(text) if p.strip()]:
            if len(p) > size:
                if buf:
                    pieces.append(buf)
                    buf = ""
                pieces.extend(hard(p))
                continue
            cand = buf + "\n\n" + p if buf else p
            if len(cand) <= size:
                buf = cand
            else:
                pieces.append(buf)
                t = tail(buf)
                buf = t + "\n\n" + p if t else p
        if buf:
            pieces.append(buf)
        return [p for p in pieces if p.strip()]

    rng = random.Random(5)
    alphabet = "ab c\n\t\u00a0é\u2028\x1c"
    for _ in range(400):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 60)))
        size, overlap = rng.randint(-2, 15), rng.randint(-3, 20)
        assert [c.text for c in chunk_text(text, size=size, overlap=overlap)] == ref(text, size, overlap)
