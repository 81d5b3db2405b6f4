"""Pronunciation overrides: loading from the first usable YAML file with the
fallback and its log lines, and substitution checked against Python's re
(literal written forms, caseless over Unicode, spoken forms as templates)."""

import logging
import re

import pytest

from core.voice import pronunciations as pr

LOG = "core.voice.pronunciations"


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOG]


def reference(text, overrides):
    if not overrides or not text:
        return text
    for written, spoken in overrides.items():
        text = re.sub(re.escape(written), spoken, text, flags=re.IGNORECASE)
    return text


def outcome(fn, *args):
    try:
        return ("ok", fn(*args))
    except Exception as e:  # the exception's type and text are what is compared
        return (type(e).__name__ if type(e) is not re.error else "re.error", str(e))


CASES = [
    ("I use SQL and sql and Sql.", {"sql": "sequel"}),
    ("OpenAI said AI will maintain it", {"AI": "A.I."}),
    ("C++ and a.b but not axb, [x] and New York", {"C++": "C plus plus", "a.b": "dot", "[x]": "ex", "New York": "NY"}),
    ("abc abc", {"ab": "X", "abc": "Y"}),
    ("abc", {"ab": "AB", "abc": "Y"}),
    ("k8s everywhere", {"k8s": "kates", "kates": "kay-tees"}),
    ("ÄRGER und ärger", {"ärger": "trouble"}),
    ("ΣΊΣΥΦΟΣ σίσυφος", {"σίσυφος": "sisyphus"}),
    ("tab\there", {"\t": " TAB "}),
    ("line", {"line": "one\\ntwo"}),
    ("path", {"path": "back\\\\slash"}),
    ("x$y^z|w", {"$y^z|": "-"}),
    ("nothing here", {"absent": r"\1"}),
    ("abc", {"a": r"\q"}),
    ("abc", {"a": r"\g<name>"}),
    ("abc", {"a": "trailing\\"}),
    ("abc", {"a": r"\8"}),
    ("abc", {"a": r"\x41"}),
    ("abc", {"a": r"\-"}),
    ("abc", {5: "five"}),
    ("abc", {"a": None}),
    ("abc", {"a": True}),
    ("abc", {"a": "ok", "b": r"\1", "c": 3}),
]


@pytest.mark.parametrize("text, overrides", CASES)
def test_apply_matches_python_re(text, overrides):
    assert outcome(pr.apply_pronunciations, text, overrides) == outcome(reference, text, overrides)


@pytest.mark.parametrize("spoken", ["\\1\\", "\\777\\", "\\t\\g\\", "\\q\\", "ab\\", "\\g<x\\",
                                    "\\g<99999999999>", "\\12\\", "\\0\\"])
def test_a_bad_escape_before_a_trailing_backslash_fails_as_python_re(spoken):
    # Python reads a template one token ahead: the lone backslash at the end is
    # reported before the escape in front of it.
    assert outcome(pr.apply_pronunciations, "say it", {"it": spoken}) == outcome(reference, "say it", {"it": spoken})


def test_random_spoken_forms_expand_or_fail_as_python_re():
    import random

    rng = random.Random(8)
    pieces = ["\\", "\\1", "\\0", "\\7", "\\77", "\\777", "\\g", "<", ">", "\\g<0>", "\\t", "\\q", "x", "1", "n"]
    for _ in range(600):
        spoken = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 4)))
        overrides = {"word": spoken}
        assert outcome(pr.apply_pronunciations, "a Word here", overrides) == outcome(reference, "a Word here", overrides)


def test_apply_known_outcomes():
    assert pr.apply_pronunciations("OpenAI said AI will maintain it", {"AI": "A.I."}) == \
        "OpenA.I. sA.I.d A.I. will mA.I.ntA.I.n it"
    assert pr.apply_pronunciations("abc abc", {"ab": "X", "abc": "Y"}) == "Xc Xc"
    assert pr.apply_pronunciations("abc", {"ab": "AB", "abc": "Y"}) == "Y"
    with pytest.raises(re.error, match=r"^invalid group reference 1 at position 1$"):
        pr.apply_pronunciations("nothing to match", {"zzz": r"\1"})


def test_apply_leaves_empty_inputs_alone():
    text = "Keep me"
    assert pr.apply_pronunciations(text, {}) is text
    assert pr.apply_pronunciations("", {"a": r"\1"}) == ""
    assert pr.apply_pronunciations(text=text, pronunciations=None) is text


def test_apply_keeps_lone_surrogates():
    assert pr.apply_pronunciations("x\ud800SQL", {"sql": "sequel"}) == "x\ud800sequel"


def _yaml(path, text):
    path.write_text(text, encoding="utf-8")
    return str(path)


def test_first_usable_file_wins_in_order(tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger=LOG)
    first = _yaml(tmp_path / "p.yaml", "other_tool: {x: 1}\npronunciations:\n  Kubernetes: koo-ber-net-eez\n  nginx: engine x\n")
    fallback = _yaml(tmp_path / "config.yaml", "pronunciations:\n  never: used\n")
    out = pr.load_pronunciations(first, fallback_video_gen_config=fallback)
    assert list(out.items()) == [("Kubernetes", "koo-ber-net-eez"), ("nginx", "engine x")]
    assert records(caplog) == [("DEBUG", "Loaded 2 pronunciations from " + first)]


@pytest.mark.parametrize("first_text", [None, "title: no overrides\n", "pronunciations: {}\n",
                                        "pronunciations:\n  - a\n  - b\n", "", "pronunciations:\n"])
def test_unusable_first_file_falls_back_quietly(tmp_path, caplog, first_text):
    caplog.set_level(logging.DEBUG, logger=LOG)
    first = tmp_path / "p.yaml"
    if first_text is not None:
        first.write_text(first_text)
    fallback = _yaml(tmp_path / "config.yaml", "pronunciations:\n  SQL: sequel\n")
    assert pr.load_pronunciations(str(first), fallback_video_gen_config=fallback) == {"SQL": "sequel"}
    assert records(caplog) == [("DEBUG", "Loaded 1 pronunciations from " + fallback)]


@pytest.mark.parametrize("kind", ["malformed", "list", "directory", "scalar", "latin1"])
def test_broken_first_file_warns_then_falls_back(tmp_path, caplog, kind):
    first = tmp_path / "p.yaml"
    if kind == "malformed":
        first.write_text("pronunciations: [unclosed\n")
    elif kind == "list":
        first.write_text("- a\n- b\n")
    elif kind == "directory":
        first.mkdir()
    elif kind == "scalar":
        first.write_text("just text\n")
    else:
        first.write_bytes(b"pronunciations:\n  caf\xe9: coffee\n")
    fallback = _yaml(tmp_path / "config.yaml", "pronunciations:\n  SQL: sequel\n")
    assert pr.load_pronunciations(str(first), fallback_video_gen_config=fallback) == {"SQL": "sequel"}
    warnings = [m for level, m in records(caplog) if level == "WARNING"]
    assert len(warnings) == 1 and warnings[0].startswith("Failed to load pronunciations from %s: " % first)
    assert len(warnings[0]) > len("Failed to load pronunciations from %s: " % first)


def test_nothing_usable_gives_an_empty_map(tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger=LOG)
    assert pr.load_pronunciations() == {}
    assert pr.load_pronunciations("", fallback_video_gen_config="") == {}
    assert pr.load_pronunciations(str(tmp_path / "missing.yaml"),
                                  fallback_video_gen_config=str(tmp_path / "gone.yaml")) == {}
    assert records(caplog) == []
    bad = _yaml(tmp_path / "bad.yaml", "[")
    assert pr.load_pronunciations(bad, fallback_video_gen_config=bad) == {}
    assert len(records(caplog)) == 2


def test_home_directory_is_expanded(tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, logger=LOG)
    monkeypatch.setenv("HOME", str(tmp_path))
    _yaml(tmp_path / "speech.yaml", "pronunciations:\n  GIF: jif\n")
    assert pr.load_pronunciations("~/speech.yaml") == {"GIF": "jif"}
    assert records(caplog) == [("DEBUG", "Loaded 1 pronunciations from %s/speech.yaml" % tmp_path)]


def test_values_keep_their_yaml_types_and_fail_when_applied(tmp_path):
    path = _yaml(tmp_path / "p.yaml", "pronunciations:\n  seven: 7\n  flag: yes\n  none: ~\n  text: words\n")
    loaded = pr.load_pronunciations(path)
    assert loaded == {"seven": 7, "flag": True, "none": None, "text": "words"}
    with pytest.raises(TypeError, match="int found"):
        pr.apply_pronunciations("seven", loaded)


def test_path_like_arguments(tmp_path):
    path = tmp_path / "p.yaml"
    path.write_text("pronunciations:\n  a: b\n")
    assert pr.load_pronunciations(path) == {"a": "b"}
    assert pr.load_pronunciations(None, fallback_video_gen_config=path) == {"a": "b"}
    with pytest.raises(TypeError):
        pr.load_pronunciations("", str(path))  # the fallback is keyword-only


def test_alias_bomb_is_refused_with_a_warning(tmp_path, caplog):
    lines = ["a: &a [x, x, x, x, x, x, x, x, x, x]"]
    for i in range(1, 9):
        lines.append("%s: &%s [%s]" % (chr(97 + i), chr(97 + i), ", ".join(["*" + chr(96 + i)] * 10)))
    bomb = _yaml(tmp_path / "bomb.yaml", "\n".join(lines) + "\npronunciations: {x: y}\n")
    fallback = _yaml(tmp_path / "config.yaml", "pronunciations:\n  SQL: sequel\n")
    assert pr.load_pronunciations(bomb, fallback_video_gen_config=fallback) == {"SQL": "sequel"}
    assert [level for level, _ in records(caplog)] == ["WARNING"]
