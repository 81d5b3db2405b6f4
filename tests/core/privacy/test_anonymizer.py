import hashlib
import hmac
import re

import pytest

from core.crypto.cipher_policy import CipherPolicy
from core.crypto.key_locker import ClientKeyLocker
from core.privacy.anonymizer import anonymize, placeholder_for
from core.privacy.deanonymizer import deanonymize
from core.privacy.models import AnonymizationRecord, DetectionHit, SensitiveKind

KEY = b"k" * 32
PLACEHOLDER = re.compile(r"\[ENC:[0-9a-f]{16}\]")


def hit(text, start, end, kind=SensitiveKind.PII, value=None):
    return DetectionHit(value=text[start:end] if value is None else value, kind=kind, rule_id="regex.x",
                        confidence=0.9, start=start, end=end, lane="regex")


class CountingEngine:
    """Seals in the clear and remembers every call."""

    def __init__(self):
        self.calls = []

    def seal(self, value, kind):
        self.calls.append((value, kind))
        return {"t": "clear", "v": value}

    def reverse(self, sealed):
        return sealed["v"]


@pytest.fixture
def engine():
    return CipherPolicy(ClientKeyLocker.from_master(b"m" * 32))


def test_placeholder_is_the_leading_hex_of_an_hmac_over_the_value():
    digest = hmac.new(KEY, "Zoë Smith".encode(), hashlib.sha256).hexdigest()
    assert placeholder_for("Zoë Smith", KEY) == f"[ENC:{digest[:16]}]"
    assert PLACEHOLDER.fullmatch(placeholder_for("Zoë Smith", KEY))
    assert placeholder_for("Zoë Smith", KEY) == placeholder_for("Zoë Smith", KEY)
    assert placeholder_for("Zoë Smith", KEY) != placeholder_for("Zoë Smith", b"j" * 32)
    assert placeholder_for("Zoë Smith", KEY) != placeholder_for("Zoe Smith", KEY)


@pytest.mark.parametrize("length, digits", [(0, 0), (8, 8), (64, 64), (100, 64), (-1, 63)])
def test_placeholder_length_slices_like_the_hex_digest(length, digits):
    digest = hmac.new(KEY, b"v", hashlib.sha256).hexdigest()
    assert placeholder_for("v", KEY, length) == f"[ENC:{digest[:length]}]"
    assert len(placeholder_for("v", KEY, length=length)) == 6 + digits


def test_placeholder_key_must_be_bytes_and_errors_show_no_value():
    with pytest.raises(TypeError) as err:
        placeholder_for("top-secret-value", "a str key")
    assert "top-secret-value" not in str(err.value)


def test_no_hits_returns_the_text_and_never_seals():
    engine = CountingEngine()
    record = anonymize("nothing here", [], engine, KEY)
    assert record == AnonymizationRecord(anonymized_text="nothing here", sealed={}, hit_count=0)
    assert engine.calls == []


def test_one_value_at_three_places_is_sealed_once_under_its_first_kind():
    text = "a 4111 b 4111 c 4111"
    hits = [hit(text, 9, 13, SensitiveKind.PAN), hit(text, 2, 6, SensitiveKind.PII), hit(text, 16, 20)]
    engine = CountingEngine()
    record = anonymize(text, hits, engine, KEY)
    ph = placeholder_for("4111", KEY)
    assert record.anonymized_text == f"a {ph} b {ph} c {ph}"
    assert engine.calls == [("4111", SensitiveKind.PAN)]
    assert list(record.sealed) == [ph] and record.hit_count == 3


def test_sealed_map_keeps_first_occurrence_order_of_values():
    text = "x=alpha y=beta z=alpha"
    hits = [hit(text, 10, 14), hit(text, 2, 7), hit(text, 17, 22)]
    record = anonymize(text, hits, CountingEngine(), KEY)
    assert list(record.sealed) == [placeholder_for("beta", KEY), placeholder_for("alpha", KEY)]


def test_order_of_hits_does_not_change_the_text():
    text = "Zoë at zoe@example.org, SSN 123-45-6789."
    hits = [hit(text, 0, 3), hit(text, 7, 22, SensitiveKind.IDENTIFIER), hit(text, 28, 39, SensitiveKind.SSN)]
    expected = anonymize(text, hits, CountingEngine(), KEY).anonymized_text
    for order in ([2, 0, 1], [1, 2, 0], [2, 1, 0]):
        assert anonymize(text, [hits[i] for i in order], CountingEngine(), KEY).anonymized_text == expected
    ph = placeholder_for
    assert expected == f"{ph('Zoë', KEY)} at {ph('zoe@example.org', KEY)}, SSN {ph('123-45-6789', KEY)}."


def test_offsets_count_code_points():
    text = "名前: 山田太郎 🙂 ok"
    record = anonymize(text, [hit(text, 4, 8)], CountingEngine(), KEY)
    assert record.anonymized_text == f"名前: {placeholder_for('山田太郎', KEY)} 🙂 ok"


def test_offsets_past_the_end_append_the_placeholder():
    record = anonymize("abc", [hit("abc", 10, 12, value="zz")], CountingEngine(), KEY)
    assert record.anonymized_text == "abc" + placeholder_for("zz", KEY)


@pytest.mark.parametrize("spans", [
    [(4, 15), (4, 15)],                # identical (ssn and ssn_context)
    [(4, 15), (8, 11)],                # nested
    [(4, 11), (8, 15)],                # partial overlap
    [(4, 9), (8, 12), (11, 15)],       # a chain
    [(8, 12), (4, 15), (4, 15)],       # inner listed first
])
def test_overlapping_hits_leave_nothing_and_corrupt_no_placeholder(spans, engine):
    text = "ssn 123-45-6789 é done"
    hits = [hit(text, s, e, SensitiveKind.SSN) for s, e in spans]
    record = anonymize(text, hits, engine, engine.keys.hmac_key)
    out = record.anonymized_text
    assert out.startswith("ssn ") and out.endswith(" é done")
    assert PLACEHOLDER.fullmatch(out[4:-7])
    assert set(record.sealed) == {out[4:-7]}
    assert record.hit_count == len(spans)
    assert deanonymize(out, record, engine) == text


def test_redact_then_restore_is_exact_over_non_ascii_text(engine):
    text = "Kontakt: Jürgen Groß <jürgen@straße.de>, Karte 4111 1111 1111 1111, 東京都"
    spans = [(9, 20), (22, 38), (47, 66), (68, 71), (9, 15)]
    hits = [hit(text, s, e) for s, e in spans]
    record = anonymize(text, hits, engine, engine.keys.hmac_key)
    assert "Jürgen" not in record.anonymized_text and "東京都" not in record.anonymized_text
    assert deanonymize(record.anonymized_text, record, engine) == text


def test_a_failing_seal_propagates():
    class Refusing:
        def seal(self, value, kind):
            raise ValueError("unknown technique nope")

    with pytest.raises(ValueError, match="unknown technique nope"):
        anonymize("a b", [hit("a b", 0, 1)], Refusing(), KEY)


def test_all_arguments_are_required():
    with pytest.raises(TypeError):
        anonymize("text", [], CountingEngine())
