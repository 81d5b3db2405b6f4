import dataclasses
import hashlib
import hmac
import os
import pickle

import pytest

from core.crypto.key_locker import ClientKeyLocker, _derive

FIELDS = ["root_key", "siv_key", "hmac_key", "format_cipher_key", "format_cipher_tweak"]
LABELS = {
    "root_key": (b"vt-pp/root", 32),
    "siv_key": (b"vt-pp/siv", 64),
    "hmac_key": (b"vt-pp/hmac", 32),
    "format_cipher_key": (b"vt-pp/format_cipher", 32),
    "format_cipher_tweak": (b"vt-pp/format_cipher-tweak", 7),
}
MASTER = bytes(range(16))
ENV = "VT_PROMPT_PRIVACY_MASTER_KEY"


def hkdf_sha256(ikm, info, length):
    # RFC 5869 over the standard library: no salt means 32 zero bytes.
    prk = hmac.new(b"\x00" * 32, ikm, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def fields(keys):
    return [getattr(keys, f) for f in FIELDS]


@pytest.mark.parametrize("master", [MASTER, b"\xff" * 17, os.urandom(32), b"m" * 1000], ids=["fixed", "ff17", "random32", "m1000"])
def test_from_master_derives_each_key_by_hkdf_under_its_label(master):
    keys = ClientKeyLocker.from_master(master)
    for name in FIELDS:
        label, length = LABELS[name]
        assert getattr(keys, name) == hkdf_sha256(master, label, length), name
        assert _derive(master, label, length) == getattr(keys, name)
    assert [len(v) for v in fields(keys)] == [32, 64, 32, 32, 7]
    # Separate derivations: no key is a slice of another.
    values = fields(keys)
    for a in values:
        for b in values:
            if a is not b:
                assert a[:7] not in b


def test_derive_is_plain_hkdf():
    assert _derive(b"ikm", b"", 0) == b""
    assert _derive(master=b"ikm", label=b"info", length=100) == hkdf_sha256(b"ikm", b"info", 100)
    with pytest.raises(ValueError):
        _derive(b"ikm", b"info", 255 * 32 + 1)
    with pytest.raises(TypeError):
        _derive("ikm", b"info", 32)


def test_master_length_floor():
    assert ClientKeyLocker.from_master(b"x" * 16) == ClientKeyLocker.from_master(bytearray(b"x" * 16))
    assert ClientKeyLocker.from_master(master=memoryview(b"x" * 16)) == ClientKeyLocker.from_master(b"x" * 16)
    for short in (b"x" * 15, b""):
        with pytest.raises(ValueError) as err:
            ClientKeyLocker.from_master(short)
        assert str(err.value) == "master secret must be at least 16 bytes"
    with pytest.raises(TypeError):
        ClientKeyLocker.from_master("a text master of some length")


def test_bundle_is_a_pure_function_of_the_master():
    a, b = ClientKeyLocker.from_master(MASTER), ClientKeyLocker.from_master(bytes(MASTER))
    assert a == b and hash(a) == hash(b) and {a: 1}[b] == 1
    changed = ClientKeyLocker.from_master(MASTER[:-1] + b"\x00")
    assert changed != a
    for x, y in zip(fields(a), fields(changed)):
        assert x != y


def test_random_bundles_differ_and_have_the_lengths():
    a, b = ClientKeyLocker.random(), ClientKeyLocker.random()
    assert a != b
    assert [len(v) for v in fields(a)] == [32, 64, 32, 32, 7]
    assert all(x != y for x, y in zip(fields(a), fields(b)))


def test_record_is_frozen_equal_by_value_and_constructed_plainly():
    keys = ClientKeyLocker.from_master(MASTER)
    again = ClientKeyLocker(*fields(keys))
    by_name = ClientKeyLocker(**{f: getattr(keys, f) for f in FIELDS})
    assert again == keys == by_name and hash(again) == hash(keys)
    assert ClientKeyLocker.__match_args__ == tuple(FIELDS)
    # Plain construction does not check lengths.
    short = ClientKeyLocker(b"a", b"b", b"c", b"d", b"e")
    assert short.siv_key == b"b" and short != keys
    with pytest.raises(dataclasses.FrozenInstanceError):
        keys.root_key = b"y" * 32
    with pytest.raises(AttributeError):
        del keys.siv_key
    replaced = keys.__replace__(format_cipher_tweak=b"1234567")
    assert replaced.format_cipher_tweak == b"1234567" and replaced.root_key == keys.root_key
    with pytest.raises(TypeError):
        ClientKeyLocker(b"a", b"b", b"c", b"d")
    assert keys != fields(keys) and keys != None  # noqa: E711


def test_class_level_constructors_build_the_class_they_are_called_on(monkeypatch):
    class TenantKeys(ClientKeyLocker):
        pass

    monkeypatch.setenv(ENV, MASTER.hex())
    for made in (TenantKeys.from_master(MASTER), TenantKeys.random(), TenantKeys.from_env()):
        assert type(made) is TenantKeys
    assert fields(TenantKeys.from_env()) == fields(ClientKeyLocker.from_master(MASTER))


def test_no_key_bytes_in_any_printed_form_or_error():
    secret = b"\x01top-secret-master-0123456789"
    keys = ClientKeyLocker.from_master(secret)
    printed = repr(keys) + str(keys) + format(keys)
    assert printed.startswith("ClientKeyLocker(")
    for value in fields(keys) + [secret]:
        for form in (repr(value), value.hex(), value.hex().upper()):
            assert form not in printed
    assert not hasattr(keys, "as_dict") and not hasattr(keys, "__dict__")
    with pytest.raises(TypeError):
        pickle.dumps(keys)
    text_master = "my-text-master-secret-value"
    for call in (
        lambda: ClientKeyLocker.from_master(text_master),
        lambda: ClientKeyLocker.from_master(secret, secret),
        lambda: ClientKeyLocker.from_master(secret, extra=secret),
        lambda: ClientKeyLocker(text_master, *fields(keys)[1:]),
        lambda: ClientKeyLocker(*fields(keys), secret),
    ):
        with pytest.raises(TypeError) as err:
            call()
        message = str(err.value)
        assert text_master not in message and repr(secret) not in message
        assert all(repr(v) not in message and v.hex() not in message for v in fields(keys))


class TestFromEnv:
    @pytest.mark.parametrize("blank", [None, "", "   ", "\n\t "])
    def test_unset_or_blank_gives_random_keys(self, monkeypatch, blank):
        if blank is None:
            monkeypatch.delenv(ENV, raising=False)
        else:
            monkeypatch.setenv(ENV, blank)
        a, b = ClientKeyLocker.from_env(), ClientKeyLocker.from_env()
        assert a != b and [len(v) for v in fields(a)] == [32, 64, 32, 32, 7]

    @pytest.mark.parametrize(
        "text",
        [
            MASTER.hex(),
            "  " + MASTER.hex() + "  ",
            MASTER.hex() + "\n",
            MASTER.hex().upper(),
            " ".join(f"{b:02x}" for b in MASTER),
            "\u3000" + MASTER.hex() + "\u00a0",  # Unicode blanks are stripped too
        ],
    )
    def test_hex_master_is_decoded(self, monkeypatch, text):
        monkeypatch.setenv(ENV, text)
        assert ClientKeyLocker.from_env() == ClientKeyLocker.from_master(MASTER)
        assert ClientKeyLocker.from_env(var=ENV) == ClientKeyLocker.from_master(MASTER)

    def test_short_hex_is_the_master_length_error(self, monkeypatch):
        monkeypatch.setenv(ENV, "ab" * 15)
        with pytest.raises(ValueError, match="^master secret must be at least 16 bytes$"):
            ClientKeyLocker.from_env()

    @pytest.mark.parametrize("text", ["a" * 31, "ab" * 15 + "g", "zz" * 16, "a b" + "c" * 30, "é" + "ab" * 16])
    def test_bad_hex_raises_the_decoder_error_and_never_falls_back(self, monkeypatch, text):
        monkeypatch.setenv(ENV, text)
        with pytest.raises(ValueError) as err:
            ClientKeyLocker.from_env()
        assert "master secret" not in str(err.value)
        # The setting and the form it takes, then the decoder's own words and
        # position, and never the text itself.
        with pytest.raises(ValueError) as expected:
            bytes.fromhex(text.strip())
        assert str(err.value).startswith(ENV + " must hold the master key as hexadecimal digits")
        assert str(err.value).endswith(": " + str(expected.value))

    def test_hex_error_does_not_show_the_variable(self, monkeypatch):
        text = "deadbeef" * 4 + "q"
        monkeypatch.setenv(ENV, text)
        with pytest.raises(ValueError) as err:
            ClientKeyLocker.from_env()
        assert "deadbeef" not in str(err.value)

    def test_reads_only_the_named_variable_at_every_call(self, monkeypatch):
        other = "VT_TEST_OTHER_MASTER"
        monkeypatch.setenv(ENV, MASTER.hex())
        monkeypatch.setenv(other, (b"\x07" * 16).hex())
        assert ClientKeyLocker.from_env(other) == ClientKeyLocker.from_master(b"\x07" * 16)
        monkeypatch.setenv(other, (b"\x08" * 20).hex())
        assert ClientKeyLocker.from_env(var=other) == ClientKeyLocker.from_master(b"\x08" * 20)
        monkeypatch.delenv(other)
        assert ClientKeyLocker.from_env(other) != ClientKeyLocker.from_master(MASTER)

    def test_the_truth_is_os_environ(self, monkeypatch):
        monkeypatch.setitem(os.environ, ENV, MASTER.hex())
        os.unsetenv(ENV)  # the C environment no longer has it; os.environ still does
        assert ClientKeyLocker.from_env() == ClientKeyLocker.from_master(MASTER)

    def test_var_must_be_text(self):
        with pytest.raises(TypeError):
            ClientKeyLocker.from_env(b"VT_PROMPT_PRIVACY_MASTER_KEY")
