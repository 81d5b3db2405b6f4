"""Text functions refuse bytes-like values instead of working on their repr
("b'...'"), which is not the text a caller meant."""

import pytest

from core.embeddings.eval import scan_for_leakage
from core.kgraph.claim_extractor import ClaimExtractor
from core.tool_generation.codegen.spec_compiler import strip_fences
from core.utils.sanitize import sanitize

BYTES_LIKE = [b"password=hunter2", bytearray(b"password=hunter2"), memoryview(b"password=hunter2")]


@pytest.mark.parametrize("value", BYTES_LIKE, ids=lambda v: type(v).__name__)
def test_sanitize_refuses_bytes_like_values(value):
    with pytest.raises(TypeError) as err:
        sanitize(value)
    assert str(err.value) == "sanitize() argument 'text' must be str, not %s; decode it first" % type(value).__name__
    # Given as a keyword, the same.
    with pytest.raises(TypeError):
        sanitize(text=value)


@pytest.mark.parametrize("value, expected", [
    ("password=hunter2", "[REDACTED]"),
    (None, "None"),
    (12, "12"),
    ({"token": "abc"}, "{'token': 'abc'}"),
    ("token=ab\udc80", "[REDACTED]"),
])
def test_sanitize_still_takes_the_text_form_of_other_values(value, expected):
    assert sanitize(value) == expected


PATTERN_FUNCTIONS = {
    "scan_for_leakage": scan_for_leakage,
    "strip_fences": strip_fences,
    "ClaimExtractor.extract": lambda text: ClaimExtractor().extract(text),
}


@pytest.mark.parametrize("name", sorted(PATTERN_FUNCTIONS))
@pytest.mark.parametrize("value", BYTES_LIKE, ids=lambda v: type(v).__name__)
def test_pattern_functions_say_bytes_are_not_text(name, value):
    with pytest.raises(TypeError) as err:
        PATTERN_FUNCTIONS[name](value)
    assert str(err.value) == "cannot use a string pattern on a bytes-like object"


@pytest.mark.parametrize("name", sorted(PATTERN_FUNCTIONS))
def test_pattern_functions_name_other_wrong_types(name):
    with pytest.raises(TypeError) as err:
        PATTERN_FUNCTIONS[name](12)
    assert str(err.value) == "expected string or bytes-like object, got 'int'"
