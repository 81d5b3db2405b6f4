import math
import random

import pytest

from core.privacy.detection._util import shannon_entropy

import detection_oracle as oracle


@pytest.mark.parametrize(
    "token, expected",
    [
        ("a", 0.0),
        ("a" * 20, 0.0),
        ("ab", 1.0),
        ("abcd", 2.0),
        ("abcdefghijklmnopqrst", math.log2(20)),
        ("internationalization", 2.9464393446710155),
        ("\U0001f600\u00e9", 1.0),  # characters, not bytes
    ],
)
def test_known_values(token, expected):
    assert shannon_entropy(token) == pytest.approx(expected, abs=1e-12)


def test_bit_identical_to_the_python_formula():
    rng = random.Random(5)
    alphabet = "abcAB01+/=_-\u00e9\u4e2d\U0001f600"
    for _ in range(2000):
        token = "".join(rng.choice(alphabet[: rng.randint(1, len(alphabet))]) for _ in range(rng.randint(1, 64)))
        assert shannon_entropy(token) == oracle.entropy(token), token


def test_long_ascii_tokens_bit_identical():
    # Counts past the small ones the ASCII path remembers, and tokens of one
    # repeated character among many others.
    rng = random.Random(7)
    for _ in range(300):
        alphabet = "".join(rng.sample("abcdefghijKLMNOP0123456789+/=_-", rng.randint(1, 31)))
        token = "".join(rng.choice(alphabet) for _ in range(rng.randint(60, 900)))
        assert shannon_entropy(token) == oracle.entropy(token), token
    assert shannon_entropy("x" * 500 + "y") == oracle.entropy("x" * 500 + "y")


def test_argument_checks():
    assert shannon_entropy(token="xy") == 1.0
    with pytest.raises(TypeError):
        shannon_entropy(b"xy")
