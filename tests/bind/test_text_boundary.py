"""A str holding a lone surrogate, at the binding boundary: handled where
Python's own code handles it, Python's own exception where Python raises,
never pybind11's "Unable to cast" and never the whole text in the error."""

import hashlib

import pytest

import core.tenancy_scope as ts
from core.memory.workspace_recall import Authorization
from core.privacy.boundary import PrivacyRedactor
from core.privacy.detection.pattern_lane import detect as pattern_detect
from core.privacy.detection.rule_matcher import RuleMatcher
from core.privacy.detection.stream_slicer import iter_chunks
from core.privacy.service import ZellPromptPrivacyService
from core.resources.vendor_profiles import VendorProfilesError, provider_profile_from_config
from core.utils.sanitize import sanitize

SUR = "\ud800"


def python_encode_error(text):
    with pytest.raises(UnicodeEncodeError) as err:
        text.encode("utf-8")
    return err.value


def test_text_that_python_only_matches_keeps_its_surrogates():
    assert sanitize("password=hunter2 " + SUR + " x") == "[REDACTED] " + SUR + " x"
    hits = pattern_detect("mail bob@example.com " + SUR + " tel 202-555-0143")
    # Offsets count code points: the surrogate is one.
    assert [(h.value, h.start, h.end) for h in hits] == [("bob@example.com", 5, 20), ("202-555-0143", 27, 39)]
    # In a rule, a surrogate is a character that only `.` and negated classes match.
    policy = {"rules": [{"id": "dot", "regex": "a.b"}, {"id": "word", "regex": r"a\wb"},
                        {"id": "neg", "regex": "a[^x]b"}]}
    assert [(h.rule_id, h.value) for h in RuleMatcher(policy).detect("a" + SUR + "b")] == [
        ("rules.dot", "a" + SUR + "b"), ("rules.neg", "a" + SUR + "b")]
    assert [c for c, _ in iter_chunks("ab" + SUR + "cd", size=3, overlap=1)][0] == "ab" + SUR


def test_the_privacy_service_and_redactor_take_any_str(monkeypatch):
    monkeypatch.setenv("VT_PROMPT_PRIVACY_MASTER_KEY", "ab" * 32)
    prompt = "SSN 123-45-6789 " + SUR + " end"
    redactor = PrivacyRedactor(ZellPromptPrivacyService())
    out = redactor.redact(prompt)
    assert "123-45-6789" not in out and SUR in out
    assert redactor.inject(out) == prompt


def test_scope_values_are_carried_as_python_carries_them():
    scope = ts.ProjectScope(project_id="p" + SUR)
    assert scope.to_metadata() == {"project_id": "p" + SUR}
    assert ts.item_matches_scope({"project_id": "p" + SUR}, scope)
    assert not ts.item_matches_scope({"project_id": "p"}, scope)
    assert ts.build_project_metadata(project_id="p" + SUR, entity_type="t" + SUR) == {
        "project_id": "p" + SUR, "entity_type": "t" + SUR}


def test_where_python_encodes_the_same_error_is_raised_without_the_text():
    text = "secret chunk " + SUR + " tail"
    # content_sha is the SHA-256 of the UTF-8 text: Python's encode refuses it.
    with pytest.raises(UnicodeEncodeError) as err:
        ts.stamp_ingest_metadata({}, text=text)
    expected = python_encode_error(text)
    assert str(err.value) == str(expected)
    assert (err.value.start, err.value.end, err.value.reason) == (expected.start, expected.end, expected.reason)
    assert "secret" not in err.value.object and len(err.value.object) == len(text)
    assert ts.stamp_ingest_metadata({}, text="ok", timestamp=1)["content_sha"] == hashlib.sha256(b"ok").hexdigest()


def test_no_unable_to_cast_for_a_plain_string_parameter():
    with pytest.raises(UnicodeEncodeError) as err:
        Authorization("org" + SUR)
    assert "Unable to cast" not in str(err.value)


def test_routing_profile_names_are_any_str():
    with pytest.raises(VendorProfilesError) as err:
        provider_profile_from_config("az" + SUR, {"provider": "azure", "classifications_cleared": ["cui"]})
    assert repr("az" + SUR) in str(err.value)


@pytest.mark.parametrize("regex", ["a\ud800b", r"\udc80+", "[\ud800-\udbff]", "[^\ud800]x", "(?i)\udfffK"])
def test_operator_regexes_with_lone_surrogates_compile_and_match_as_python_re(regex):
    import re

    text = "a\ud800b \udc80\udc81 \udc00x \ud800x \udfffk \uffffx"
    matcher = RuleMatcher({"rules": [{"id": "r", "regex": regex}]})
    assert [h.value for h in matcher.detect(text)] == [m.group() for m in re.finditer(regex, text)]


STAND_IN_PATTERNS = ["\ue000", "\ud800", "[\ue000-\ue7ff]", "[^\ue000]", "x[\ud800-\udfff]", "[^\ud800]",
                     "[\ud800-\uf8ff]+", "[^\ue800-\uefff]", "\uf000", "[\udc00\ue7ff]", "(?i)\ud800",
                     "[^\ud800-\udfff]+", "[\ue000-\ue7ff]\ud801", "."]


@pytest.mark.parametrize("regex", STAND_IN_PATTERNS)
def test_private_use_characters_and_lone_surrogates_are_told_apart_as_python_re_does(regex):
    import re

    matcher = RuleMatcher({"rules": [{"id": "r", "regex": regex}]})
    for text in ["a\ud800b", "a\ue000b", "\udfff", "x\ue123", "\ue000\ud800", "\ue7ff\udc00 \ue000\ud801",
                 "\ud800\ue000\ue800", "\u00e9\ue800\ud800\uf000", "x\ud801 plain \ue000"]:
        assert [h.value for h in matcher.detect(text)] == [m.group() for m in re.finditer(regex, text)], text


@pytest.mark.parametrize("regex", [r"\b\w+\b", r"(?i)\bshall\b", r"\b\d{6}\b", r"\B\w", r"x\b|\by", r"\b[\w.]+"])
def test_word_boundaries_beside_accents_emoji_and_newer_letters_match_python_re(regex):
    import re

    matcher = RuleMatcher({"rules": [{"id": "r", "regex": regex}]})
    # U+1123F and U+11F50 are letters and digits that older Unicode tables lack.
    for text in ["caf\u00e9 shall \u00e9shall shall\u00e9", "\U0001f600shall\U0001f600 123456\U0001f600",
                 "\U0001123fshall \U0001123f x\U0001123fy", "\u0661\u0662\u0663\u0664\u0665\u0666 \U00011f50x",
                 "\u00e9123456\u00e9 \u212a ſhall", "plain ascii shall 123456"]:
        assert [h.value for h in matcher.detect(text)] == [m.group() for m in re.finditer(regex, text) if m.group()], text


@pytest.mark.parametrize("regex", ["\ue000", "\ue800", "\uf000", "\ud800", "[\ue000-\uf7ff]", "[^\ue000]", "[\ud800-\udfff]",
                                   "[^\ud800-\udfff]+", "(?i)[\ue000-\uf8ff]", "[\ue001-\ue7ff]", "\ud801|\ue801"])
def test_lone_surrogates_beside_private_use_characters_of_every_block_match_as_python_re(regex):
    import re

    matcher = RuleMatcher({"rules": [{"id": "r", "regex": regex}]})
    # Each text holds characters of all three private-use blocks of 2048 and lone surrogates.
    for text in ["\ud800\ue000\ue800\uf000", "a\ue7ff\udc00\ue900\ud801\uf7ff\ue801b", "\uf000\ue800\ue000\ud800\udfff",
                 "\ue001\ud801\ue801\uf001x\ud800", "\ue000\ue7ff\ue800\ue900\uf7ff\ud800\udfff\udc00"]:
        assert [(h.value, h.start) for h in matcher.detect(text)] == [
            (m.group(), m.start()) for m in re.finditer(regex, text)], ascii(text)


@pytest.mark.parametrize("regex", ["\ue000", "\ud800", r"(.)\1", "[\ud800-\udfff]", "[\ue000-\uf8ff]", "\U000f0000",
                                   "[\U000f0000-\U0010ffff]", "[^\ud800]", "(?i)\ud800.", "."])
def test_operator_regexes_never_take_a_lone_surrogate_for_a_private_use_character(regex):
    import re

    matcher = RuleMatcher({"rules": [{"id": "r", "regex": regex}]})
    # No free block of the BMP (its stand-ins go to plane 15), then none free in
    # the BMP or plane 15, then no run of 2048 free anywhere.
    every = [chr(c) for c in list(range(0xE000, 0xF900, 2000)) + list(range(0xF0000, 0xFFFFE, 2000))]
    for text in ["\ue7ff\ueffe\uf7fd x \ud800 y \ue000", "\ud800\ue000 " + "".join(every) + " \U000f0000\udfff",
                 "".join(every + [chr(c) for c in range(0x100000, 0x10FFFE, 2000)]) + " \ud800\ue000 \U000f0000"]:
        assert [(h.value, h.start) for h in matcher.detect(text)] == [
            (m.group(), m.start()) for m in re.finditer(regex, text) if m.group()], ascii(text)
