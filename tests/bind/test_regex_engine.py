"""The regex engine (vt::re) against Python's re: repeats whose groups can
match the empty text, lone surrogates beside private-use characters of every
range (and texts that leave no stand-in free), replacement template errors,
and a seeded random comparison of all of these."""

import random
import re

import pytest

import _vt_bindtest as bt


def python_spans(pattern, text, kind="search"):
    m = getattr(re.compile(pattern), kind)(text)
    return None if m is None else [m.span(g) for g in range(m.re.groups + 1)]


def python_finditer(pattern, text):
    return [[m.span(g) for g in range(m.re.groups + 1)] for m in re.finditer(pattern, text)]


def outcome(fn, *args):
    try:
        return ("ok", fn(*args))
    except (re.error, ValueError) as e:  # re.error is what Python raises, ValueError what vt::re does
        return ("error", str(e))
    except IndexError as e:
        return ("IndexError", str(e))


REPEATS = [
    ("(.*?|ß){1,3}", "Y"), ("(.*?){1,3}", "Y"), ("(.*?){0,3}", "Y"), ("(|a){1,3}", "a"), ("(|a){2,5}?", "aa"),
    ("a{2}((|(.??){0,3})?(?:))", "aaab"), ("(?:(a)|b?){0,3}", "ab"), ("((a)|b?){1,4}?$", "ab"),
    ("(a?){2,4}(a)\\2", "aaa"), ("(a?){2,4}\\1", "aa"), ("(?P<x>a?){0,3}(?P=x)", "aa"), ("(?:(a?)(b?)){0,3}c", "abc"),
    ("(b|((|x{0,2}?[ab]){2,4}){2,4}?)*", "abab"), ("(((?:a?|b*.?)|(b[ab]*b)?){2,4}(()?)){2}", "aaaa"),
    ("((?:(){2,4}?(){0,3}(.*?)|){1,3}?|){1,}", "aaa"), ("(?i)(ß|.*?){1,3}", "ẞy"), ("(\\b|a){0,4}", "aa"),
    ("(?:(x)|(?=a)){1,3}a", "a"), ("(a|){1,3}(?(1)b|c)", "ab"), ("((a)|(?:)){0,5}\\2", "aa"),
]


@pytest.mark.parametrize("pattern, text", REPEATS)
def test_repeats_of_groups_that_can_match_nothing_leave_the_groups_python_leaves(pattern, text):
    for kind in ("search", "match", "fullmatch"):
        assert bt.re_spans(pattern, text, 0, kind) == python_spans(pattern, text, kind), kind
    assert bt.re_finditer_spans(pattern, text * 3) == python_finditer(pattern, text * 3)


# Texts with lone surrogates whose stand-ins go to each place: a free block of
# the BMP, another free run of the BMP, plane 15, plane 16, and nowhere (no
# run of 2048 private-use characters is free: matched with no stand-ins).
BMP = [chr(c) for c in range(0xE000, 0xF900, 2000)]
PLANE15 = [chr(c) for c in range(0xF0000, 0xFFFFE, 2000)]
PLANE16 = [chr(c) for c in range(0x100000, 0x10FFFE, 2000)]
STAND_IN_TEXTS = {
    "block": "a\ud800b \ue000\udc00 x\ue800",
    "bmp run": "\ud800\ue000\ue800\uf000 \ue001\udfff",
    "plane 15": "\ue7ff\ueffe\uf7fd x \ud800 y \ue000",
    "plane 16": "".join(BMP + PLANE15) + " a\ud800b \udbff\U000f0001 \U00100000",
    "none": "".join(BMP + PLANE15 + PLANE16) + " a\ud800b \udbff\U00100001\ue001 \ud800\ue000",
}
STAND_IN_PATTERNS = [
    "\ue000", "\ud800", "\\ud800", r"(.)\1", r"(.)(?!\1)", "[\ud800-\udfff]", "[^\ud800]", "\udbff", "a.b",
    "[\U000f0000-\U0010ffff]+", "[\ue000-\uf8ff]", "\U00100001|\U000f0001", r".\b", r"\W+", "(?i)A.B",
    "(?i)[\ud800-\udbff]", r".{3}\Z", r"\s", "[^a]", "(\ud800|\ue000){1,3}", "(?s).{2}",
]


@pytest.mark.parametrize("where", sorted(STAND_IN_TEXTS))
def test_lone_surrogates_are_never_taken_for_private_use_characters(where):
    text = STAND_IN_TEXTS[where]
    for pattern in STAND_IN_PATTERNS:
        assert bt.re_finditer_spans(pattern, text) == python_finditer(pattern, text), pattern
        for kind in ("match", "fullmatch"):
            assert bt.re_spans(pattern, text, 0, kind) == python_spans(pattern, text, kind), (pattern, kind)
    assert bt.re_sub("(.)", r"<\1>", text) == re.sub("(.)", r"<\1>", text)
    assert bt.re_sub("\ud800|\ue000|b", "[\\g<0>]", text) == re.sub("\ud800|\ue000|b", "[\\g<0>]", text)


def test_the_text_of_the_report_matches_as_python_re():
    text = "\ue7ff\ueffe\uf7fd x \ud800 y \ue000"
    assert bt.re_spans("\ue000", text) == [(10, 11)] == python_spans("\ue000", text)
    assert bt.re_spans(r"(.)\1", "\ud800\ue000") is None
    assert bt.re_finditer_spans(r"(.)\1", text + "\ud800\ue000") == []


TEMPLATES = [
    "\\1\\", "\\777\\", "\\t\\g\\", "\\12\\", "x\\0\\", "\\q\\", "ab\\", "\\g<a\\", "\\g<0001>x\\", "\\8\\", "\\g<x>\\",
    "\\g<99999999999>", "\\g<0001>", "\\g<>", "\\g<1a>", "\\g<\u0661>", "\\400", "\\g<2>", "\\g<x", "\\g", "\\8",
    "\\g<0>\\g<a b>", "\\g<name>", "\\g<x\ud800>", "\\é\\", "\\1\\2", "\\01\\9", "\\g<1>\\g<2>\\", "\\\\\\",
]


@pytest.mark.parametrize("template", TEMPLATES)
def test_replacement_template_errors_are_pythons(template):
    for pattern in ("a", "(a)", "(?P<x>a)(b)?"):
        assert outcome(bt.re_sub, pattern, template, "ab") == outcome(re.sub, pattern, template, "ab")


# ---- a seeded random comparison ------------------------------------------------

ALPHABET = ["a", "b", "\ud800", "\udfff", "\ue000", "\ue800", "\U000f0000", "\U00100000", " "]


def random_pattern(rng):
    atoms = ["a", "b", ".", "[ab]", "\ud800", "\ue000", "[\ud800-\ue000]", "[^a]", r"\W", r"\b", "\U000f0000"]

    def atom(depth):
        r = rng.random()
        if depth > 1 or r < 0.45:
            return rng.choice(atoms)
        return ("(" if r < 0.8 else "(?:") + alt(depth + 1) + ")"

    def quant():
        if rng.random() < 0.45:
            return ""
        q = rng.choice(["*", "+", "?", "{0,2}", "{1,3}", "{2}", "{0,3}", "{2,4}", "{1,}"])
        return q + ("?" if rng.random() < 0.3 else "")

    def seq(depth):
        items = []
        for _ in range(rng.randint(0, 3)):
            a = atom(depth)
            items.append(a + ("" if a == r"\b" else quant()))
        return "".join(items)

    def alt(depth):
        return "|".join(seq(depth) for _ in range(rng.randint(1, 2)))

    while True:
        p = alt(0)
        if len(p) <= 30:
            return p


def random_text(rng):
    text = "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 6)))
    block = rng.random()
    if block < 0.2:  # no stand-in free anywhere
        text += "".join(BMP + PLANE15 + PLANE16)
    elif block < 0.4:  # the BMP's runs held
        text = "".join(BMP) + text
    return text


def test_random_patterns_over_random_texts_match_as_python_re():
    rng = random.Random(20240611)
    compared = 0
    for _ in range(250):
        pattern = random_pattern(rng)
        for _ in range(3):
            text = random_text(rng)
            assert bt.re_finditer_spans(pattern, text) == python_finditer(pattern, text), (pattern, ascii(text))
            assert bt.re_spans(pattern, text, 0, "fullmatch") == python_spans(pattern, text, "fullmatch"), (
                pattern, ascii(text))
            compared += 1
    assert compared == 750


def test_random_templates_fail_or_expand_as_python_re():
    rng = random.Random(53)
    pieces = ["\\", "\\1", "\\2", "\\0", "\\7", "\\77", "\\777", "\\g", "<", ">", "\\g<1>", "\\g<x>", "\\t", "\\q",
              "\\-", "x", "1", "7", "name", "\\n"]
    for _ in range(2000):
        template = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 5)))
        for pattern in ("a", "(?P<x>a)"):
            assert outcome(bt.re_sub, pattern, template, "bab") == outcome(re.sub, pattern, template, "bab"), template
