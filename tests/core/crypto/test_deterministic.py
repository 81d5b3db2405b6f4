import base64
import json
import math
import os
import re
import subprocess
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from core.crypto.deterministic import DeterministicCipher, InvalidTag
from core.crypto.key_locker import ClientKeyLocker
from core.crypto.tokenization import tokenize

KEY = bytes(range(64))
FC_CONTEXT = b"vt-pp/format_cipher"
VALUES = ["", "a", "ab", "abc", "4111 1111 1111 1111", "jane@example.org", "héllo — 😀 日本語", "nul\x00inside", "x" * 1000]


@pytest.fixture(scope="module")
def det():
    return DeterministicCipher(KEY)


def test_key_lengths():
    for n in (32, 48, 64):
        DeterministicCipher(os.urandom(n))
        DeterministicCipher(key=bytearray(n))
    for n in (0, 16, 31, 33, 63, 65):
        with pytest.raises(ValueError) as err:
            DeterministicCipher(os.urandom(n))
        assert str(err.value) == "AES-SIV key must be 32, 48, or 64 bytes"
    with pytest.raises(TypeError):
        DeterministicCipher("k" * 32)


@pytest.mark.parametrize("value", VALUES)
def test_round_trip_exact(det, value):
    token = det.encrypt(value)
    assert det.decrypt(token) == value
    assert det.decrypt(token, b"vt-pp") == value
    assert det.decrypt(det.encrypt(value, FC_CONTEXT), context=FC_CONTEXT) == value


def test_large_value_round_trips(det):
    value = "ünïcode " * 40000
    assert det.decrypt(det.encrypt(value)) == value


def test_deterministic_under_key_and_context(det):
    assert det.encrypt("alice") == det.encrypt("alice") == DeterministicCipher(KEY).encrypt("alice", b"vt-pp")
    assert det.encrypt("alice") != det.encrypt("alice", FC_CONTEXT)
    assert det.encrypt("alice") != det.encrypt("alice", b"")
    assert det.encrypt("alice") != DeterministicCipher(KEY[:32] + bytes(32)).encrypt("alice")
    assert det.encrypt("alice") != det.encrypt("alicf")


def test_token_only_opens_under_its_own_key_and_context(det):
    token = det.encrypt("secret value", FC_CONTEXT)
    for context in (b"vt-pp", b"", b"vt-pp/format_cipher\x00"):
        with pytest.raises(InvalidTag):
            det.decrypt(token, context)
    with pytest.raises(InvalidTag):
        det.decrypt(token)  # the default context
    with pytest.raises(InvalidTag):
        DeterministicCipher(os.urandom(64)).decrypt(token, FC_CONTEXT)
    # Its own class, and a value error like the other refusals of a bad token.
    assert issubclass(InvalidTag, ValueError) and InvalidTag.__module__ == "core.crypto.deterministic"


@pytest.mark.parametrize("n", range(0, 40))
def test_token_shape_and_length(det, n):
    token = det.encrypt("é" * (n // 2) + "a" * (n % 2))
    assert re.fullmatch(r"[A-Za-z0-9_-]*={0,2}", token)
    assert len(token) == 4 * math.ceil((16 + n) / 3)
    assert base64.urlsafe_b64decode(token).__len__() == 16 + n


def test_one_and_two_byte_tokens(det):
    one, two = det.encrypt("a"), det.encrypt("ab")
    assert len(one) == 24 and one.endswith("=") and not one.endswith("==")
    assert len(two) == 24 and "=" not in two


def test_every_altered_character_is_refused(det):
    token = det.encrypt("card 4111111111111111")
    raw = base64.urlsafe_b64decode(token)
    body = token.rstrip("=")
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
    refused = 0
    for i, c in enumerate(body):
        other = alphabet[(alphabet.index(c) + 1) % 64]
        altered = body[:i] + other + body[i + 1:] + token[len(body):]
        if base64.urlsafe_b64decode(altered) == raw:
            assert det.decrypt(altered) == "card 4111111111111111"  # only unused low bits changed
            continue
        with pytest.raises(InvalidTag):
            det.decrypt(altered)
        refused += 1
    assert refused >= len(body) - 1


def test_malformed_tokens_are_value_errors(det):
    token = det.encrypt("value")
    for bad in (token[:-1], token + "=", token.rstrip("=") + "é" + "==", "ab!d" + token[4:], token[:4] + "=" + token[5:]):
        with pytest.raises(ValueError):
            det.decrypt(bad)
    with pytest.raises(UnicodeEncodeError):
        det.encrypt("lone \ud800 surrogate")
    # Shorter than the synthetic IV: nothing to authenticate.
    with pytest.raises(InvalidTag):
        det.decrypt(base64.urlsafe_b64encode(b"short").decode())


def test_argument_kinds(det):
    with pytest.raises(TypeError):
        det.encrypt(b"bytes")
    with pytest.raises(TypeError):
        det.encrypt("x", "text context")
    with pytest.raises(TypeError):
        det.decrypt(det.encrypt("x").encode())
    assert det.encrypt(plaintext="x", context=bytearray(b"c")) == det.encrypt("x", b"c")
    with pytest.raises(TypeError, match="unexpected keyword argument 'ctx'"):
        det.encrypt("x", ctx=b"c")
    with pytest.raises(TypeError, match="takes from 2 to 3 positional arguments but 4 were given"):
        det.encrypt("x", b"c", b"d")


def test_errors_and_reprs_never_show_key_or_plaintext():
    key = b"K" * 31 + b"!"
    det = DeterministicCipher(key)
    assert "KKKK" not in repr(det)
    plaintext = "ssn 078-05-1120"
    for call in (
        lambda: DeterministicCipher(key, key),
        lambda: DeterministicCipher(key.decode()),
        lambda: det.encrypt(plaintext, b"c", plaintext),
        lambda: det.encrypt(plaintext.encode()),
        lambda: det.encrypt(plaintext, context=plaintext),
    ):
        with pytest.raises(TypeError) as err:
            call()
        assert "KKKK" not in str(err.value) and "078-05" not in str(err.value)


def test_one_instance_serves_many_threads(det):
    values = [f"value {i} " * (i * 500) for i in range(32)]  # long ones run without the GIL
    expected = [det.encrypt(v) for v in values]
    with ThreadPoolExecutor(8) as pool:
        tokens = list(pool.map(det.encrypt, values * 4))
        opened = list(pool.map(det.decrypt, tokens))
    assert tokens == expected * 4 and opened == values * 4


ORACLE = textwrap.dedent(
    """
    import json, sys, hmac, hashlib, base64
    from cryptography.hazmat.primitives.ciphers.aead import AESSIV
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
    from cryptography.hazmat.primitives import hashes
    job = json.load(sys.stdin)
    master = bytes.fromhex(job["master"])
    keys = {}
    for name, label, length in job["labels"]:
        keys[name] = HKDF(hashes.SHA256(), length, None, label.encode()).derive(master).hex()
    siv = AESSIV(bytes.fromhex(keys["siv_key"]))
    tokens = [base64.urlsafe_b64encode(siv.encrypt(v.encode(), [c.encode()])).decode()
              for v, c in job["pairs"]]
    macs = [hmac.new(bytes.fromhex(keys["hmac_key"]), v.encode(), hashlib.sha256).hexdigest()[:32]
            for v, _ in job["pairs"]]
    print(json.dumps({"keys": keys, "tokens": tokens, "macs": macs}))
    """
)


def test_matches_python_cryptography_as_a_second_oracle():
    probe = subprocess.run(["/usr/bin/python3", "-c", "import cryptography.hazmat.primitives.ciphers.aead"],
                           capture_output=True) if os.path.exists("/usr/bin/python3") else None
    if probe is None or probe.returncode != 0:
        pytest.skip("python3-cryptography is not installed for /usr/bin/python3")
    master = os.urandom(24)
    labels = [("root_key", "vt-pp/root", 32), ("siv_key", "vt-pp/siv", 64), ("hmac_key", "vt-pp/hmac", 32),
              ("format_cipher_key", "vt-pp/format_cipher", 32),
              ("format_cipher_tweak", "vt-pp/format_cipher-tweak", 7)]
    # Non-empty values only: the oracle's OpenSSL SIV refuses an empty plaintext.
    pairs = [(v, c) for v in VALUES if v for c in ("vt-pp", "vt-pp/format_cipher")]
    job = {"master": master.hex(), "labels": labels, "pairs": pairs}
    done = subprocess.run(["/usr/bin/python3", "-c", ORACLE], input=json.dumps(job), capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    expected = json.loads(done.stdout)
    keys = ClientKeyLocker.from_master(master)
    assert {name: getattr(keys, name).hex() for name, _, _ in labels} == expected["keys"]
    det = DeterministicCipher(keys.siv_key)
    assert [det.encrypt(v, c.encode()) for v, c in pairs] == expected["tokens"]
    assert [det.decrypt(t, c.encode()) for t, (_, c) in zip(expected["tokens"], pairs)] == [v for v, _ in pairs]
    assert [tokenize(v, keys.hmac_key) for v, _ in pairs] == expected["macs"]
