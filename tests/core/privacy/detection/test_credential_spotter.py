import pytest

from core.privacy.detection import credential_spotter
from core.privacy.models import SensitiveKind

import detection_oracle as oracle

# 32 characters whose counts are 8x1, 4x2, 2x4 and 1x8: entropy exactly 3.5 bits.
EXACTLY_3_5 = "ABCDEFGH" + "IIJJKKLL" + "MMMMNNNN" + "OOOOOOOO"


def found(text):
    return [(h.rule_id, h.value, h.start, h.end) for h in credential_spotter.detect(text)]


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", []),
        ("nothing secret here", []),
        # headers: the scheme word is too short to be an Authorization value
        ("Authorization: Bearer abcd1234", [("secrets.bearer", "abcd1234", 22, 30)]),
        ("authorization = tok_0123456789, next", [("secrets.authorization", "tok_0123456789", 16, 30)]),
        ("Authorization: Basic dXNlcjpwYXNz", []),
        ("BEARER\t\tzz.zz-zz_z rest", [("secrets.bearer", "zz.zz-zz_z", 8, 18)]),
        ("bearer short", []),
        ("Bearer abc$defghij", []),
        # assignments: whole key words, any case, the value only
        ("password=hunter2", [("secrets.assignment", "hunter2", 9, 16)]),
        ("PASSWORD : hunter2", [("secrets.assignment", "hunter2", 11, 18)]),
        ('Api_Key: "s3cr3t value"', [("secrets.assignment", "s3cr3t", 10, 16)]),
        ("apikey=a,b", [("secrets.assignment", "a", 7, 8)]),
        ("api-key=x", [("secrets.assignment", "x", 8, 9)]),
        ("pwd='quoted'", [("secrets.assignment", "'quoted'", 4, 12), ("secrets.dsn_password", "quoted", 5, 11)]),
        ("passwd=x secret=y token=z", [("secrets.assignment", "x", 7, 8), ("secrets.assignment", "y", 16, 17),
                                       ("secrets.assignment", "z", 24, 25)]),
        ("client_secret=nope token_id=nope mytoken=nope", []),
        ("secret=\u00e9l\u00e8ve", [("secrets.assignment", "\u00e9l\u00e8ve", 7, 12)]),
        # URLs: query parameters are assignments too
        ("https://svc.example/cb?token=abc123&x=1", [("secrets.assignment", "abc123&x=1", 29, 39)]),
        ("https://u:pw@host/?api_key=K3y", [("secrets.assignment", "K3y", 27, 30), ("secrets.url_password", "pw", 10, 12)]),
        # passwords in URL user information and quoted connection strings: the password alone
        ("postgres://app:Tr0ub4dor&3@db/x", [("secrets.url_password", "Tr0ub4dor&3", 15, 26)]),
        ("https://:tok@h https://u:a@b@h/p", [("secrets.url_password", "tok", 9, 12),
                                                ("secrets.url_password", "a@b", 25, 28)]),
        ("http://host:8080/p?q=a@b mailto:x:y@z", []),
        ('pwd="a \\" b" dbname=x', [("secrets.assignment", "a", 5, 6), ("secrets.dsn_password", 'a \\" b', 5, 11)]),
        ("Pwd={p;w}}d};Db=y", [("secrets.assignment", "{p;w}}d};Db=y", 4, 17), ("secrets.dsn_password", "p;w}}d", 5, 11)]),
        ("the password='' x", [("secrets.assignment", "''", 13, 15)]),
        # identifiers (lower-case words joined by single underscores or hyphens) are no opaque secrets
        ("formatting_requirements knowledge-graph-query-builder", []),
        ("a__double_underscore_name", [("secrets.high_entropy", "a__double_underscore_name", 0, 25)]),
        # high-entropy tokens
        ("aB3dE5gH7jK9mN1pQ3sT", [("secrets.high_entropy", "aB3dE5gH7jK9mN1pQ3sT", 0, 20)]),
        ("aB3dE5gH7jK9mN1pQ3s", []),
        ("aaaaaaaaaaaaaaaaaaaa internationalization", []),
        ("x QUJDREVGR0hJSktMTU5PUFFSU1RVVg== y", [("secrets.high_entropy", "QUJDREVGR0hJSktMTU5PUFFSU1RVVg", 2, 32)]),
        (EXACTLY_3_5, [("secrets.high_entropy", EXACTLY_3_5, 0, 32)]),
        ("O" + EXACTLY_3_5[1:], []),  # one single letter fewer: about 3.36 bits
    ],
)
def test_rule_table(text, expected):
    assert found(text) == expected


def test_passes_keep_their_order_and_report_overlaps():
    token = "aB3dE5gH7jK9mN1pQ3sT"
    text = f"token: {token} Authorization: Bearer {token}"
    hits = credential_spotter.detect(text)
    assert [h.rule_id for h in hits] == ["secrets.bearer", "secrets.assignment", "secrets.high_entropy",
                                        "secrets.high_entropy"]
    bearer, assignment = hits[0], hits[1]
    assert [(h.start, h.end) for h in hits[2:]] == [(assignment.start, assignment.end), (bearer.start, bearer.end)]
    for h in hits:
        assert h.kind is SensitiveKind.CREDENTIAL and h.lane == "secrets"
        assert text[h.start:h.end] == h.value
    assert [h.confidence for h in hits] == [0.95, 0.9, 0.6, 0.6]


def test_entropy_threshold_is_inclusive():
    assert oracle.entropy(EXACTLY_3_5) == 3.5
    assert oracle.entropy("O" + EXACTLY_3_5[1:]) < 3.5


def test_non_text_is_refused():
    with pytest.raises(TypeError):
        credential_spotter.detect(42)


def test_agrees_with_python_re_on_generated_texts():
    for text in oracle.corpus(seed=11):
        assert oracle.as_tuples(credential_spotter.detect(text)) == oracle.credential_spotter(text), repr(text)
