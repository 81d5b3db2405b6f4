import hashlib
import hmac
import re
import unicodedata

import pytest

from core.crypto.tokenization import tokenize, verify

KEY = b"\x00tokenization-key\xff"
MESSAGE = "token length must be between 8 and 64 hex chars"
VALUES = ["", "jane@example.org", "Jane@Example.org", "héllo 😀 日本", "nul\x00", "x" * 10000]


def oracle(value, key, length=32):
    return hmac.new(key, value.encode("utf-8"), hashlib.sha256).hexdigest()[:length]


@pytest.mark.parametrize("value", VALUES)
@pytest.mark.parametrize("length", [8, 9, 31, 32, 33, 63, 64])
def test_tokens_are_truncated_hmac_sha256_hex(value, length):
    token = tokenize(value, KEY, length)
    assert token == oracle(value, KEY, length)
    assert re.fullmatch(r"[0-9a-f]{%d}" % length, token)
    assert tokenize(value, KEY, length=length) == tokenize(value=value, key=KEY, length=length) == token


@pytest.mark.parametrize("value", VALUES)
def test_default_length_is_a_prefix_of_the_full_token(value):
    token = tokenize(value, KEY)
    assert len(token) == 32 and tokenize(value, KEY, 64).startswith(token)
    assert token == tokenize(value, KEY)


def test_keys_of_any_length_and_kind():
    for key in (b"", b"k", b"k" * 64, b"k" * 65, b"k" * 1000):
        assert tokenize("v", key) == oracle("v", key)
    assert tokenize("v", bytearray(KEY)) == tokenize("v", memoryview(KEY)) == tokenize("v", KEY)
    assert tokenize("jane@example.org", b"key one") != tokenize("jane@example.org", b"key two")
    with pytest.raises(TypeError):
        tokenize("v", "text key")
    with pytest.raises(TypeError):
        tokenize(b"bytes value", KEY)


@pytest.mark.parametrize("length", [7, 65, 0, -1, 10**30, -(10**30)])
def test_length_outside_8_to_64_is_refused(length):
    with pytest.raises(ValueError) as err:
        tokenize("v", KEY, length)
    assert str(err.value) == MESSAGE


def test_argument_handling():
    with pytest.raises(TypeError, match="takes from 2 to 3 positional arguments but 4 were given"):
        tokenize("v", KEY, 32, 1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'key'"):
        tokenize("v")
    with pytest.raises(TypeError):
        tokenize("v", KEY, 32.0)
    with pytest.raises(TypeError) as err:
        tokenize("v", KEY, 32, KEY)
    assert repr(KEY) not in str(err.value)


class TestVerify:
    @pytest.mark.parametrize("length", [8, 20, 32, 64])
    def test_own_tokens_verify(self, length):
        for value in VALUES:
            assert verify(value, tokenize(value, KEY, length), KEY) is True
            assert verify(value=value, token=tokenize(value, KEY, length), key=KEY)

    def test_nothing_is_normalised(self):
        token = tokenize("Café", KEY, 64)
        assert any(c.isalpha() for c in token)
        assert not verify("Café", token.upper(), KEY)
        assert not verify("café", token, KEY)
        assert not verify(unicodedata.normalize("NFD", "Café"), token, KEY)
        assert not verify("Café ", token, KEY)
        assert not verify("Café", " " + token[:-1], KEY)
        assert not verify("Café", token, KEY + b"\x01")

    def test_one_changed_digit_fails(self):
        token = tokenize("value", KEY)
        for i in range(len(token)):
            changed = token[:i] + ("0" if token[i] != "0" else "1") + token[i + 1:]
            assert verify("value", changed, KEY) is False

    @pytest.mark.parametrize("token", ["", "abc", "a" * 7, "a" * 65, "ä" * 65])
    def test_token_lengths_outside_the_range_raise(self, token):
        with pytest.raises(ValueError) as err:
            verify("value", token, KEY)
        assert str(err.value) == MESSAGE

    def test_non_ascii_token_of_allowed_length_is_a_type_error(self):
        with pytest.raises(TypeError):
            verify("value", "é" * 32, KEY)
        with pytest.raises(TypeError):
            verify("value", tokenize("value", KEY)[:31] + "é", KEY)
