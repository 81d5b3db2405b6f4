import pytest

from core.privacy.detection import pattern_lane
from core.privacy.models import DetectionHit, SensitiveKind

import detection_oracle as oracle


def found(text):
    return [(h.rule_id, h.value, h.start, h.end) for h in pattern_lane.detect(text)]


def rules(text):
    return [h.rule_id for h in pattern_lane.detect(text)]


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", []),
        ("nothing to see", []),
        # social security numbers: dashed form, then the context rule on the same span
        ("SSN: 123-45-6789", [("regex.ssn", "123-45-6789", 5, 16), ("regex.ssn_context", "123-45-6789", 5, 16)]),
        ("ssn 123 45 6789", [("regex.ssn_context", "123 45 6789", 4, 15)]),
        ("Social \t Security number is: 123456789", [("regex.ssn_context", "123456789", 29, 38)]),
        ("ssn 123-45 6789", [("regex.ssn_context", "123-45 6789", 4, 15)]),
        ("ssn: thirteen chars 123-45-6789", [("regex.ssn", "123-45-6789", 20, 31)]),
        ("ssn 123-45-67890", []),
        ("ssn 123-45-6789a", []),
        # (?i) folds as Python does: the long s matches s
        ("\u017f\u017fn 123-45-6789", [("regex.ssn", "123-45-6789", 4, 15), ("regex.ssn_context", "123-45-6789", 4, 15)]),
        # card numbers: separators kept, Luhn decides
        ("pay 4111 1111 1111 1111", [("regex.pan_luhn", "4111 1111 1111 1111", 4, 23)]),
        ("pay 4111-1111-1111-1111!", [("regex.pan_luhn", "4111-1111-1111-1111", 4, 23)]),
        ("4111  1111 1111 1111", []),
        ("4111 1111 1111 1111 x", [("regex.pan_luhn", "4111 1111 1111 1111 ", 0, 20)]),
        ("4111 1111 1111 1111 -", [("regex.pan_luhn", "4111 1111 1111 1111", 0, 19)]),
        ("4111 1111 1111 1111 123", []),
        ("41111111111111111111", []),
        ("4111 1111 1111 1112", []),
        ("378282246310005", [("regex.pan_luhn", "378282246310005", 0, 15)]),
        # telephone numbers
        ("call (202) 555-0100", [("regex.phone_us", "202) 555-0100", 6, 19)]),
        ("call (202)555-0100", []),
        ("call 2025550100", []),
        ("+1 202.555.0100", [("regex.phone_us", "1 202.555.0100", 1, 15)]),
        # after a word character the plus sign starts the hit; after a blank it does not
        ("x+1-202-555-0100", [("regex.phone_us", "+1-202-555-0100", 1, 16)]),
        # IPv4
        ("host 10.0.0.1.5", [("regex.ipv4", "10.0.0.1", 5, 13)]),
        ("256.1.1.1", []),
        ("192.168.001.1", []),
        ("192.168.01.1", [("regex.ipv4", "192.168.01.1", 0, 12)]),
        # AWS key ids: capitals, exact length, word boundaries
        ("-AKIAABCDEFGHIJKLMNOP.", [("regex.aws_key", "AKIAABCDEFGHIJKLMNOP", 1, 21)]),
        ("ASIA1234567890ABCDEF", [("regex.aws_key", "ASIA1234567890ABCDEF", 0, 20)]),
        ("akiaABCDEFGHIJKLMNOP", []),
        ("AKIAABCDEFGHIJKLMNOPQ", []),
        ("_AKIAABCDEFGHIJKLMNOP", []),
        # e-mail
        ("mail bob@example.com.", [("regex.email", "bob@example.com", 5, 20)]),
        ("x@y.z", []),
    ],
)
def test_rule_table(text, expected):
    assert found(text) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("TOP SECRET//SI//NOFORN", [("regex.classification_banner", "TOP SECRET//SI//NOFORN", 0, 22),
                                    ("regex.cui_keyword", "NOFORN", 16, 22)]),
        ("SECRET//NOFORN now", [("regex.classification_banner", "SECRET//NOFORN ", 0, 15),
                                ("regex.cui_keyword", "NOFORN", 8, 14)]),
        ("top secret//si//noforn", []),
        ("CUI//SP-PRVCY", [("regex.cui_banner", "CUI//SP-PRVCY", 0, 13), ("regex.cui_keyword", "CUI", 0, 3)]),
        ("(U//FOUO) text", [("regex.portion_marking", "(U//FOUO)", 0, 9), ("regex.cui_keyword", "FOUO", 4, 8)]),
        ("(U // FOUO)", [("regex.cui_keyword", "FOUO", 6, 10)]),
        ("(S/NF)", []),
        ("NOFORNS and CUIs", []),
    ],
)
def test_banners_and_portion_markings(text, expected):
    assert found(text) == expected
    for hit in pattern_lane.detect(text):
        assert hit.kind is SensitiveKind.MARKING


def test_hits_are_ordered_by_rule_then_position_and_overlaps_are_kept():
    text = "ip 10.1.1.1 SSN 111-22-3333 mail a@b.io AKIAABCDEFGHIJKLMNOP ssn 999-88-7777"
    assert rules(text) == ["regex.aws_key", "regex.ssn", "regex.ssn", "regex.email", "regex.ipv4",
                           "regex.ssn_context", "regex.ssn_context"]
    starts = [h.start for h in pattern_lane.detect(text) if h.rule_id == "regex.ssn"]
    assert starts == sorted(starts)


def test_hit_fields():
    (hit,) = pattern_lane.detect("key AKIAABCDEFGHIJKLMNOP")
    assert isinstance(hit, DetectionHit)
    assert hit == DetectionHit(value="AKIAABCDEFGHIJKLMNOP", kind=SensitiveKind.CREDENTIAL, rule_id="regex.aws_key",
                               confidence=0.99, start=4, end=24, lane="regex")
    kinds = {h.rule_id: (h.kind, h.confidence) for h in pattern_lane.detect(
        "123-45-6789 4111111111111111 CUI//X (U//X) CUI a@b.co (202) 555-0100 1.2.3.4 ssn 1234567890 ssn 123456789 "
        "SECRET//X")}
    assert kinds == {
        "regex.ssn": (SensitiveKind.SSN, 0.95), "regex.pan_luhn": (SensitiveKind.PAN, 0.97),
        "regex.classification_banner": (SensitiveKind.MARKING, 0.97), "regex.cui_banner": (SensitiveKind.MARKING, 0.95),
        "regex.portion_marking": (SensitiveKind.MARKING, 0.9), "regex.cui_keyword": (SensitiveKind.MARKING, 0.7),
        "regex.email": (SensitiveKind.IDENTIFIER, 0.9), "regex.phone_us": (SensitiveKind.PII, 0.7),
        "regex.ipv4": (SensitiveKind.IDENTIFIER, 0.6), "regex.ssn_context": (SensitiveKind.SSN, 0.85)}


def test_offsets_count_code_points_and_other_scripts_digits_count():
    arabic = "\u0664" + "\u0661" * 15  # 4111111111111111 in Arabic-Indic digits
    text = "\U0001f600 caf\u00e9 " + arabic
    (hit,) = pattern_lane.detect(text)
    assert hit.rule_id == "regex.pan_luhn" and hit.value == arabic
    assert text[hit.start:hit.end] == hit.value and hit.start == 7
    (ssn,) = pattern_lane.detect("\u00e9\u00e9 \u0967\u0968\u0969-\u0966\u0966-\u0967\u0968\u0969\u096a")
    assert ssn.rule_id == "regex.ssn" and (ssn.start, ssn.end) == (3, 14)


@pytest.mark.parametrize(
    "digits, ok",
    [
        ("4111111111111111", True), ("4111 1111 1111 1111", True), ("4111111111111112", False),
        ("79927398713", False),  # valid Luhn but only 11 digits
        ("378282246310005", True), ("6011111111111117", True), ("3530111333300000", True),
        ("4111111111111111000", False), ("4222222222222", True),
        ("12345678901234567890", False), ("", False),
        ("\u0664" + "\u0661" * 15, True), ("\uff14" + "\uff11" * 15, True), ("\u0664\u0661\u0661\u0661" * 4, False),
        ("\u00b2111111111111111", False),  # a superscript is not a decimal digit: 15 digits
    ],
)
def test_luhn(digits, ok):
    assert pattern_lane._luhn_ok(digits) is ok


def test_non_text_is_refused():
    with pytest.raises(TypeError):
        pattern_lane.detect(b"123-45-6789")
    with pytest.raises(TypeError):
        pattern_lane.detect(None)
    assert pattern_lane.detect(text="SSN 123-45-6789")


def test_agrees_with_python_re_on_generated_texts():
    for text in oracle.corpus():
        assert oracle.as_tuples(pattern_lane.detect(text)) == oracle.pattern_lane(text), repr(text)
