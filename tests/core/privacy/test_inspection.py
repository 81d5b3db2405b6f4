import dataclasses
import json

import pytest

from core.privacy.inspection import (
    InspectionFinding,
    InspectionReport,
    _report,
    inspect_text,
    sanitize_text,
)
from core.privacy.models import DetectionHit, SensitiveKind
from core.privacy.service import ZellPromptPrivacyService


def hit(start, end, kind=SensitiveKind.PII, rule="regex.a", confidence=0.9, value="v"):
    return DetectionHit(value=value, kind=kind, rule_id=rule, confidence=confidence, start=start, end=end,
                        lane="regex")


class Service:
    def __init__(self, hits):
        self.hits = hits
        self.calls = []

    def detect(self, text, session_id=None):
        self.calls.append((text, session_id))
        return list(self.hits)


def test_detect_is_called_once_with_the_session_keyword():
    service = Service([])
    inspect_text("abc", service)
    sanitize_text("abc", service, session_id="s-1")
    assert service.calls == [("abc", None), ("abc", "s-1")]

    class KeywordOnly:
        def detect(self, text, *, session_id):
            return []

    assert inspect_text("abc", KeywordOnly()).total_hits == 0


def test_no_hits():
    text, report = sanitize_text("Grüße", Service([]))
    assert text == "Grüße"
    assert report == InspectionReport(findings=[], total_hits=0, scanned_chars=5)


def test_buckets_count_and_keep_the_highest_confidence_sorted_by_kind_then_rule():
    hits = [
        hit(0, 1, SensitiveKind.SSN, "regex.ssn", 0.5),
        hit(2, 3, SensitiveKind.CREDENTIAL, "secrets.bearer", 0.95),
        hit(4, 5, SensitiveKind.SSN, "regex.ssn", 0.9),
        hit(6, 7, SensitiveKind.SSN, "regex.ssn_context", 0.85),
        hit(8, 9, SensitiveKind.SSN, "regex.ssn", 0.7),
        hit(8, 9, SensitiveKind.SSN, "regex.ssn", 0.7),   # same span twice still counts
    ]
    report = inspect_text("0123456789", Service(hits))
    assert report.findings == [
        InspectionFinding("credential", "secrets.bearer", 1, 0.95),
        InspectionFinding("ssn", "regex.ssn", 4, 0.9),
        InspectionFinding("ssn", "regex.ssn_context", 1, 0.85),
    ]
    assert report.total_hits == 6 and report.scanned_chars == 10
    assert inspect_text("0123456789", Service(list(reversed(hits)))).findings == report.findings


def test_the_report_holds_no_content():
    text = "mail zoe@example.org now"
    hits = [hit(5, 20, SensitiveKind.IDENTIFIER, value="zoe@example.org")]
    _, report = sanitize_text(text, Service(hits))
    dumped = json.dumps(report.as_dict())
    assert "zoe" not in dumped and "example" not in dumped and "mail" not in dumped
    assert report.as_dict() == {
        "findings": [{"kind": "identifier", "rule_id": "regex.a", "count": 1, "max_confidence": 0.9}],
        "total_hits": 1, "scanned_chars": 24}
    assert list(report.as_dict()) == ["findings", "total_hits", "scanned_chars"]


def test_as_dict_is_a_deep_copy_and_records_are_frozen():
    report = _report([hit(0, 1)], "x")
    d = report.as_dict()
    d["findings"][0]["count"] = 99
    d["findings"].append({})
    assert report.findings[0].count == 1 and len(report.findings) == 1
    with pytest.raises(dataclasses.FrozenInstanceError):
        report.total_hits = 5
    with pytest.raises(dataclasses.FrozenInstanceError):
        report.findings[0].count = 2
    assert InspectionReport().findings == [] and InspectionReport().findings is not InspectionReport().findings


@pytest.mark.parametrize("text, spans, expected", [
    ("ab cd", [(0, 2), (3, 5)], "[REDACTED:PII] [REDACTED:PII]"),
    ("abcd", [(0, 2), (2, 4)], "[REDACTED:PII][REDACTED:PII]"),        # adjacent: two tags
    ("abcd", [(2, 2)], "ab[REDACTED:PII]cd"),                          # zero length inserts
    ("abc", [(1, 9)], "a[REDACTED:PII]"),                              # end past the end
    ("abc", [(7, 9)], "abc[REDACTED:PII]"),                            # start past the end
    ("x 123-45-6789 y", [(2, 13), (2, 13)], "x [REDACTED:PII] y"),     # identical
    ("x 123-45-6789 y", [(6, 13), (2, 13)], "x [REDACTED:PII] y"),     # nested
    ("x 123-45-6789 y", [(2, 8), (6, 15)], "x [REDACTED:PII]"),        # partial overlap
    ("東京 Zoë 🙂", [(3, 6)], "東京 [REDACTED:PII] 🙂"),                  # code points
])
def test_sanitize_replaces_every_span_and_leaves_no_character(text, spans, expected):
    out, report = sanitize_text(text, Service([hit(s, e) for s, e in spans]))
    assert out == expected
    assert report.total_hits == len(spans) and report.scanned_chars == len(text)


def test_the_tag_upper_cases_the_kind_value_the_finding_keeps_it():
    out, report = sanitize_text("card 4111", Service([hit(5, 9, SensitiveKind.PAN, "regex.pan_luhn")]))
    assert out == "card [REDACTED:PAN]"
    assert report.findings[0].kind == "pan"


def test_service_errors_pass_through():
    class Broken:
        def detect(self, text, session_id=None):
            raise LookupError("down")

    with pytest.raises(LookupError):
        sanitize_text("x", Broken())


def test_with_the_platform_service(monkeypatch):
    monkeypatch.setenv("VT_PROMPT_PRIVACY_MASTER_KEY", "cd" * 32)
    service = ZellPromptPrivacyService()
    text = "SSN 123-45-6789, Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789"
    out, report = sanitize_text(text, service, session_id="s-9")
    assert "6789" not in out and "abcdefghij" not in out
    assert "[REDACTED:SSN]" in out and "[REDACTED:CREDENTIAL]" in out
    assert report.total_hits == len(service.detect(text))
