"""The reader behind _try_parse_struct reads what a model writes: it must give
Python's own answer (ast.literal_eval, then json.loads) and never crash."""
import ast
import json
import random
import subprocess
import sys
import warnings

import pytest

import core.ai.converse_hub as ch

REFUSED = (ValueError, SyntaxError, TypeError, MemoryError, RecursionError, OverflowError)


def python_answer(text):
    for parse in (ast.literal_eval, json.loads):
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", SyntaxWarning)  # "invalid escape sequence"
                value = parse(text)
        except REFUSED:
            continue
        if isinstance(value, (list, tuple, dict)):
            return value
    return None


BIG = "1" * 5000
LIMIT = sys.get_int_max_str_digits()


@pytest.mark.parametrize("text", [
    "[{" + BIG + "}]",                 # a set of a big int inside a list: crashed the process
    "[" + BIG + "]",                   # past the decimal digit limit: both readers refuse
    "{'k': -" + BIG + "}",
    "[" + "9" * LIMIT + "]",           # at the limit: read
    "[0x" + "f" * 4000 + "]",          # hexadecimal has no limit
    "[{0x" + "F" * 4000 + "}, -0b" + "1" * 3000 + ", 0o" + "7" * 3000 + "]",
    "[1+2j, -1.5-0.5j, 0x10+1j, 1_0 - 0j]",
    "[" + BIG + "+1j]",
    "[1e400, -0.0, .5, 1_000.000_1]",
    "{(1, (2, 3)): {frozenset}}",
    "[{1, 1.0, True}]",
    "['a\x00b']",                     # a NUL anywhere: both readers refuse
    "{'k': 1}\x00",
    '["\\u0000"]',                     # an escaped NUL is JSON's own
])
def test_big_numbers_and_sets_get_pythons_answer(text):
    assert ch._try_parse_struct(text) == python_answer(text)


def test_a_big_integer_set_as_a_stream_delta_is_no_crash():
    code = ("import core.ai.converse_hub as ch\n"
            "print(repr(ch._stream_delta_text('[{' + '1' * 5000 + '}]')[:6]))\n"
            "print(ch._try_parse_struct('[{' + '1' * 5000 + '}, 2]'))\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["'[{1111'", "None"]


def random_literal(rng, depth=0):
    kind = rng.randrange(10 if depth < 4 else 5)
    if kind == 0:
        digits = rng.choice([1, 3, 20, LIMIT - 1, LIMIT, LIMIT + 1])
        return rng.choice(["", "-"]) + str(rng.randrange(1, 10)) + "".join(rng.choice("0123456789_"[:10 + (digits < 50)])
                                                                        for _ in range(digits - 1)).replace("__", "_").rstrip("_")
    if kind == 1:
        base, alphabet = rng.choice([("0x", "0123456789abcdefABCDEF"), ("0o", "01234567"), ("0b", "01")])
        return rng.choice(["", "-"]) + base + "".join(rng.choice(alphabet) for _ in range(rng.choice([1, 8, 3000])))
    if kind == 2:
        return rng.choice(["1.5", "-0.0", "1e308", "1e309", ".5e-3", "3.", "1+2j", "-1-0j", "2.5-1e3j", "7j"])
    if kind == 3:
        return rng.choice(["'a'", '"b\\n"', "b'\\x00'", "r'\\d'", "u'\\u00e9'", "'\\ud800'", "''", "None", "True"])
    if kind == 4:
        return rng.choice(["()", "[]", "{}", "set()"])
    items = [random_literal(rng, depth + 1) for _ in range(rng.randrange(1, 4))]
    sep = rng.choice([", ", ",", " , ", ",\n  "])
    if kind in (5, 6):
        return "[" + sep.join(items) + rng.choice(["", ","]) + "]"
    if kind == 7:
        return "(" + sep.join(items) + ",)"
    if kind == 8:
        return "{" + sep.join(items) + "}"
    return "{" + sep.join(f"{k}: {v}" for k, v in zip(items, reversed(items))) + "}"


def test_random_literals_and_their_mutations_get_pythons_answer():
    rng = random.Random(29)
    for _ in range(1500):
        text = random_literal(rng)
        if rng.random() < 0.5 and text:
            at = rng.randrange(len(text))
            text = text[:at] + rng.choice(["", "[", "}", ",", "+", "-", "j", "0x", "'", " "]) + text[at + 1:]
        assert ch._try_parse_struct(text) == python_answer(text), text[:200]
