import math
import random

import pytest

from core.privacy.detection import credential_spotter, entity_lane, pattern_lane
from core.privacy.detection.stream_slicer import detect_streaming, iter_chunks
from core.privacy.models import DetectionHit, SensitiveKind


def hit(value, start, end, kind=SensitiveKind.PII, rule_id="t.x"):
    return DetectionHit(value=value, kind=kind, rule_id=rule_id, confidence=0.5, start=start, end=end, lane="t")


def spans(chunks):
    return [(base, len(text)) for text, base in chunks]


def test_chunks_with_the_defaults():
    text = "".join(chr(0x4E00 + i % 50) for i in range(1000))  # code points, not bytes
    chunks = list(iter_chunks(text, 512, 64))
    assert spans(chunks) == [(0, 512), (448, 512), (896, 104)]
    for chunk, base in chunks:
        assert chunk == text[base:base + 512]


@pytest.mark.parametrize(
    "n, size, overlap, expected",
    [
        (0, 4, 1, []),
        (4, 4, 1, [(0, 4)]),
        (5, 4, 1, [(0, 4), (3, 2)]),
        (8, 4, 0, [(0, 4), (4, 4)]),
        (9, 4, 0, [(0, 4), (4, 4), (8, 1)]),
        (6, 4, 3, [(0, 4), (1, 4), (2, 4)]),
        (3, 10**30, 5, [(0, 3)]),
    ],
)
def test_chunk_table(n, size, overlap, expected):
    text = "abcdefghij"[:n] if n <= 10 else "x" * n
    assert spans(iter_chunks(text, size, overlap)) == expected
    if n:
        step = size - overlap
        assert len(expected) == (1 if n <= size else 1 + math.ceil((n - size) / step))


@pytest.mark.parametrize(
    "size, overlap, message",
    [(0, 0, "size must be positive"), (-1, 5, "size must be positive"), (4, -1, "require 0 <= overlap < size"),
     (4, 4, "require 0 <= overlap < size"), (4, 9, "require 0 <= overlap < size")],
)
def test_argument_checks_run_on_the_first_chunk(size, overlap, message):
    chunks = iter_chunks("", size, overlap)  # nothing checked yet
    with pytest.raises(ValueError, match=f"^{message}$"):
        next(chunks)
    calls = []
    with pytest.raises(ValueError, match=f"^{message}$"):
        detect_streaming("some text", lambda t: calls.append(t) or [], size, overlap)
    assert calls == []


def test_chunks_are_lazy():
    chunks = iter_chunks("abcdefgh", 4, 2)
    assert iter(chunks) is chunks
    assert next(chunks) == ("abcd", 0)
    assert list(chunks) == [("cdef", 2), ("efgh", 4)]


def test_empty_text_never_calls_the_detector():
    assert detect_streaming("", lambda t: pytest.fail("called")) == []


def test_overlap_duplicates_are_dropped_and_offsets_mapped():
    text = "xxxxSECRETxxxx"

    def detector(chunk):
        i = chunk.find("SECRET")
        return [hit("SECRET", i, i + 6, rule_id=f"t.{len(chunk)}")] if i >= 0 else []

    result = detect_streaming(text, detector, size=12, overlap=10)
    assert [(h.value, h.start, h.end, h.rule_id) for h in result] == [("SECRET", 4, 10, "t.12")]


def test_first_hit_of_a_span_wins_and_order_is_stable_by_start():
    def detector(chunk):
        return [hit(chunk[3:5], 3, 5, SensitiveKind.SSN, "t.b"), hit(chunk[0:2], 0, 2, rule_id="t.a"),
                hit(chunk[3:5], 3, 5, SensitiveKind.PAN, "t.c"), hit(chunk[0:4], 0, 4, rule_id="t.d")]

    result = detect_streaming("abcdefgh", detector, size=8, overlap=0)
    assert [(h.rule_id, h.start, h.end) for h in result] == [("t.a", 0, 2), ("t.d", 0, 4), ("t.b", 3, 5)]


def test_detector_hits_are_left_unchanged():
    returned = []

    def detector(chunk):
        h = hit(chunk[:1], 0, 1)
        returned.append(h)
        return [h]

    result = detect_streaming("abcdef", detector, size=2, overlap=0)
    assert [(h.start, h.value) for h in result] == [(0, "a"), (2, "c"), (4, "e")]
    assert [(h.start, h.end) for h in returned] == [(0, 1)] * 3
    assert all(r is not h for r in result for h in returned)


def test_detector_errors_propagate():
    def detector(chunk):
        if "boom" in chunk:
            raise LookupError("detector failed")
        return []

    with pytest.raises(LookupError, match="detector failed"):
        detect_streaming("fine " * 40 + "boom", detector, size=16, overlap=4)


TOKENS = ["123-45-6789", "SSN: 987-65-4321", "4111 1111 1111 1111", "bob@example.com", "TOP SECRET//SI//NOFORN",
          "(U//FOUO)", "CUI//SP-PRVCY", "(202) 555-0100", "10.20.30.40", "AKIAABCDEFGHIJKLMNOP",
          "Bearer abcdEFGH1234.-_xyz", "password=hunter2", "aB3dE5gH7jK9mN1pQ3sT", "2024-01-31", "12 Oak Street",
          "caf\u00e9@example.com", "\u0664" + "\u0661" * 15]
WORDS = ["the", "quarterly", "report", "covers", "na\u00efve", "d\u00e9j\u00e0", "\u6771\u4eac", "and", "of", "on"]


def document(seed, n_tokens=60):
    rng = random.Random(seed)
    parts = []
    for _ in range(n_tokens):
        parts += [rng.choice(WORDS) for _ in range(rng.randint(2, 12))]
        parts.append(rng.choice(TOKENS))
    parts += ["end", "of", "text"]
    return " ".join(parts)


@pytest.mark.parametrize("lane", [pattern_lane.detect, credential_spotter.detect, entity_lane.EntityLane().detect],
                         ids=["regex", "secrets", "ner"])
@pytest.mark.parametrize("size, overlap", [(512, 64), (96, 40), (48, 30)])
def test_streamed_slices_find_what_a_whole_text_scan_finds(lane, size, overlap):
    for seed in range(5):
        text = document(seed)
        whole = lane(text)
        streamed = detect_streaming(text, lane, size, overlap)
        streamed_spans = {(h.start, h.end) for h in streamed}
        assert {(h.start, h.end) for h in whole} <= streamed_spans
        for h in streamed:
            assert text[h.start:h.end] == h.value
        assert [h.start for h in streamed] == sorted(h.start for h in streamed)
        assert len(streamed_spans) == len(streamed)
        # with one chunk the result is the whole scan, first hit per span
        if len(text) <= size:
            assert streamed == first_per_span(whole)


def test_one_chunk_equals_the_whole_scan_first_hit_per_span():
    text = document(1, n_tokens=8)
    whole = pattern_lane.detect(text)
    assert detect_streaming(text, pattern_lane.detect, size=len(text), overlap=0) == first_per_span(whole)


def first_per_span(hits):
    seen, out = set(), []
    for h in hits:
        if (h.start, h.end) not in seen:
            seen.add((h.start, h.end))
            out.append(h)
    return sorted(out, key=lambda h: h.start)
