import re

import pytest

from core.utils.sanitize import CheckStatus, ReasonClass, sanitize

R = "[REDACTED]"


def test_vocabularies_are_str_enums_in_declaration_order():
    assert [m.value for m in CheckStatus] == ["pass", "fail", "warning", "blocked", "not_applicable"]
    assert [m.name for m in ReasonClass] == [
        "OK", "VT_DEFECT", "UNAVAILABLE_PREREQUISITE", "SOURCE_LIMITATION", "CHANGED_RULE", "UNEXECUTED"]
    assert CheckStatus("blocked") is CheckStatus.BLOCKED
    assert CheckStatus.PASS == "pass" and isinstance(CheckStatus.PASS, str)
    assert ReasonClass.__doc__ == "Why a check is not a plain pass (design principle #4)."
    with pytest.raises(ValueError):
        CheckStatus("PASS")


@pytest.mark.parametrize("given, expected", [
    (None, "None"),
    ("", ""),
    (42, "42"),
    (1.5, "1.5"),
    ("nothing secret here", "nothing secret here"),
    ("password=hunter2 rest", f"{R} rest"),
    ("login: PASSWORD : hunter2 ok", f"login: {R} ok"),
    ("x api-key:abc y", f"x {R} y"),
    ("x API_KEY = abc", f"x {R}"),
    ("mytoken=abc", f"my{R}"),                       # keyword needs no word boundary
    ("password:   ", "password:   "),                # value needs a non-space character
    ("secret:\nnextline more", f"{R} more"),        # white space spans the line break
    ("use bearer abc.DEF-1_2 now", f"use {R} now"),
    ("-----BEGIN RSA PRIVATE KEY-----\nMIIB", R),  # no END line: the block runs to the end
    ("a -----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY----- b", f"a {R} b"),
    # A credential word before the BEGIN line does not take the marker and leave the body.
    ("token=-----BEGIN RSA PRIVATE KEY-----\nMIIB\nab/cd+e\n-----END RSA PRIVATE KEY----- b", f"{R} b"),
    ("client_secret: -----BEGIN PRIVATE KEY-----\nMIIB\nab/cd+e", f"client_{R}"),
    ("see https://user:pa55@host.example/x", f"see https{R}host.example/x"),
    ("a" * 40, R),
    ("a" * 39, "a" * 39),
    ("id " + "f" * 64 + " end", f"id {R} end"),
    ("x-" + "A1" * 20 + ".y", f"x-{R}.y"),
    ("_" + "a" * 40, "_" + "a" * 40),               # underscore is a word character: no boundary
    ({"k": "token=abc"}, "{'k': '" + R),             # printed form, not a walk into the map
    ({"token": "abc"}, "{'token': 'abc'}"),
])
def test_sanitize_table(given, expected):
    assert sanitize(given) == expected


@pytest.mark.parametrize("header", [
    "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln",
    "authorization=Basic dXNlcjpwYXNzd29yZA==",
    "AUTHORIZATION :  bearer abc-def_ghi",
])
def test_authorization_header_loses_its_credential(header):
    credential = header.split()[-1]
    out = sanitize(f"request failed: {header} (retrying)")
    assert credential not in out
    assert out == f"request failed: {R} (retrying)"


def test_patterns_run_in_order_on_each_others_output():
    # The marker matches none of the patterns, so sanitising twice changes nothing.
    text = "token=a https://u:p@h " + "b" * 50 + " Bearer xyz"
    once = sanitize(text)
    assert sanitize(once) == once
    assert once.count(R) == 4


def test_unicode_whitespace_counts_as_white_space():
    # U+2003 EM SPACE and U+00A0 NO-BREAK SPACE are white space to the patterns.
    assert sanitize("password\u2003:\u00a0s3cret tail") == f"{R} tail"
    # A non-ASCII letter next to a hex run is a word character: no boundary there.
    assert sanitize("é" + "a" * 40) == "é" + "a" * 40


def test_argument_by_keyword_and_no_mutation():
    data = ["secret=1"]
    assert sanitize(text=data) == "['" + R
    assert data == ["secret=1"]


def test_matches_python_re_on_the_same_patterns():
    patterns = [
        r"(?i)(password|passwd|secret|token|api[_-]?key|authorization)\s*[:=]\s*\S+",
        r"(?i)bearer\s+[a-z0-9._\-]+",
        r"-----BEGIN[^-]+-----",
        r"://[^:@/\s]+:[^@/\s]+@",
        r"\b[A-Za-z0-9]{40,}\b",
    ]
    samples = [
        "naïve secret=ünïcode·value and a\x1cpassword=x\x1fy",
        "line1\nTOKEN\t=\tvalue\r\nmore",
        "ftp://ann:pw@h and ftp://ann@h",
        "ÿ" + "Z" * 45 + "ÿ " + "9" * 41,
    ]
    for text in samples:
        expected = text
        for p in patterns:
            expected = re.sub(p, R, expected)
        assert sanitize(text) == expected
