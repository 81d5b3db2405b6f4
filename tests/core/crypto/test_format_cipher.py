import types

import pytest

from core.crypto import format_cipher as fcm
from core.crypto.deterministic import DeterministicCipher, InvalidTag
from core.crypto.format_cipher import FormatCipher, _ff3_cipher
from core.crypto.key_locker import ClientKeyLocker

KEYS = ClientKeyLocker.from_master(b"format cipher tests master")


@pytest.fixture(scope="module")
def det():
    return DeterministicCipher(KEYS.siv_key)


@pytest.fixture(scope="module")
def fc(det):
    return FormatCipher(KEYS.format_cipher_key, KEYS.format_cipher_tweak, det)


def test_bounds():
    assert (fcm._FF3_MIN, fcm._FF3_MAX) == (6, 56)


FF3_VALUES = ["123456", "000000", "000123", "0" * 56, "9" * 56, "4111111111111111", "0012345678901234567890"]
DET_VALUES = [
    "12345", "1" * 57, "", "12-34-56", "123 456", "12345a", "+123456", "-123456", "1234.56",
    "١٢٣٤٥٦",          # Arabic-Indic digits
    "１２３４５６",      # full-width digits
    "²³⁴⁵⁶⁷",          # superscripts: Unicode digits, not decimals
    "123456\n", "héllo wörld",
]


@pytest.mark.parametrize("value", FF3_VALUES)
def test_ascii_digit_strings_of_6_to_56_go_through_ff3(fc, value):
    assert fc._ff3_ok(value)
    payload = fc.encrypt(value)
    assert list(payload) == ["mode", "ct"] and payload["mode"] == "ff3"
    assert len(payload["ct"]) == len(value) and payload["ct"].isascii() and payload["ct"].isdigit()
    assert fc.decrypt(payload) == value  # leading zeros included
    assert fc.encrypt(value) == payload


@pytest.mark.parametrize("value", DET_VALUES)
def test_everything_else_goes_through_the_fallback(fc, det, value):
    assert not fc._ff3_ok(value)
    payload = fc.encrypt(value)
    assert payload == {"mode": "det", "ct": det.encrypt(value, b"vt-pp/format_cipher")}
    assert list(payload) == ["mode", "ct"]
    assert fc.decrypt(payload) == value
    assert fc.encrypt(value) == payload


def test_ff3_changes_the_digits(fc):
    cts = {fc.encrypt(f"{i:06d}")["ct"] for i in range(200)}
    assert len(cts) == 200  # a permutation of the domain
    assert sum(fc.encrypt(f"{i:06d}")["ct"] == f"{i:06d}" for i in range(200)) < 3


def test_published_ff3_samples_through_the_engine(det):
    # NIST FF3 sample (AES-256, 64-bit tweak) and FF3-1 with the tweak cut to
    # 56 bits (AES-128), in the key and tweak form the cipher is built from.
    k256 = bytes.fromhex("EF4359D8D580AA4F7F036D6F04FC6A942B7E151628AED2A6ABF7158809CF4F3C")
    engine = _ff3_cipher(k256, bytes.fromhex("D8E7920AFA330A73"))
    assert engine.encrypt("890121234567890000") == "922011205562777495"
    assert engine.decrypt("922011205562777495") == "890121234567890000"
    k128 = bytes.fromhex("EF4359D8D580AA4F7F036D6F04FC6A94")
    fc = FormatCipher(k128, bytes.fromhex("D8E7920AFA330A"), det)
    assert fc.encrypt("890121234567890000") == {"mode": "ff3", "ct": "477064185124354662"}
    assert fc.decrypt({"mode": "ff3", "ct": "477064185124354662"}) == "890121234567890000"


def test_decrypt_reads_only_mode_and_ct(fc, det):
    payload = fc.encrypt("4111111111111111")
    sealed = {"t": "format_cipher", **payload, "other": object()}
    assert fc.decrypt(sealed) == "4111111111111111"
    assert fc.decrypt(types.MappingProxyType(sealed)) == "4111111111111111"
    token = det.encrypt("alice", b"vt-pp/format_cipher")
    for mode in ({"mode": "det"}, {"mode": "DET"}, {"mode": "FF3"}, {"mode": None}, {}):
        assert fc.decrypt({**mode, "ct": token}) == "alice"
    # A token of the default context is not a fallback token.
    with pytest.raises(InvalidTag):
        fc.decrypt({"mode": "det", "ct": det.encrypt("alice")})
    with pytest.raises(KeyError):
        fc.decrypt({"mode": "det"})
    with pytest.raises(TypeError):
        fc.decrypt(["mode", "ct"])


def test_payloads_open_in_another_cipher_of_equal_keys(fc):
    other = FormatCipher(KEYS.format_cipher_key, KEYS.format_cipher_tweak,
                         DeterministicCipher(ClientKeyLocker.from_master(b"format cipher tests master").siv_key))
    for value in FF3_VALUES[:3] + DET_VALUES[:3]:
        assert other.decrypt(fc.encrypt(value)) == value


@pytest.mark.parametrize(
    "key,tweak",
    [
        (KEYS.format_cipher_key[:31], KEYS.format_cipher_tweak),
        (KEYS.format_cipher_key, KEYS.format_cipher_tweak[:6]),
        (KEYS.format_cipher_key, b""),
        (KEYS.format_cipher_key.hex(), KEYS.format_cipher_tweak),  # not bytes at all
        (None, None),
    ],
)
def test_without_an_engine_everything_is_sealed_by_the_fallback(det, key, tweak):
    assert _ff3_cipher(key, tweak) is None
    fc = FormatCipher(key, tweak, det)
    assert fc.format_preserving is False
    for value in ["123456", "0" * 56, "abc", ""]:
        assert not fc._ff3_ok(value)
        payload = fc.encrypt(value)
        assert payload["mode"] == "det" and fc.decrypt(payload) == value
    with pytest.raises(RuntimeError):
        fc.decrypt({"mode": "ff3", "ct": "123456"})


def test_with_an_engine_format_preserving_is_true(fc):
    assert fc.format_preserving is True
    with pytest.raises(AttributeError):
        fc.format_preserving = False


def test_construction_arguments():
    with pytest.raises(TypeError):
        FormatCipher(KEYS.format_cipher_key, KEYS.format_cipher_tweak, object())
    with pytest.raises(TypeError):
        FormatCipher(KEYS.format_cipher_key, KEYS.format_cipher_tweak)
    fc = FormatCipher(det=DeterministicCipher(KEYS.siv_key), tweak=KEYS.format_cipher_tweak,
                      key=bytearray(KEYS.format_cipher_key))
    assert fc.format_preserving
    with pytest.raises(TypeError) as err:
        FormatCipher(KEYS.format_cipher_key, KEYS.format_cipher_tweak, KEYS.siv_key, 4)
    assert repr(KEYS.format_cipher_key) not in str(err.value) and repr(KEYS.siv_key) not in str(err.value)
    with pytest.raises(TypeError):
        fc.encrypt(123456)
