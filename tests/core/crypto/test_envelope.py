import base64
import json
import os
import shutil
import subprocess

import pytest

from core.crypto.envelope import open_sealed, seal

KEY = bytes(range(32))
TEXTS = ["", "a", "héllo wörld", "emoji 😀 and 中文", "x" * 100_000, "line\nbreaks\tand\x00nul"]


@pytest.mark.parametrize("text", TEXTS)
def test_round_trip_including_empty_and_non_ascii(text):
    assert open_sealed(seal(text, KEY), KEY) == text
    assert open_sealed(sealed=seal(text=text, root_key=KEY), root_key=KEY) == text


def test_layout_is_versioned_plain_data_with_base64_fields():
    sealed = seal("héllo", KEY)
    assert list(sealed) == ["v", "n", "ct"]
    assert sealed["v"] == 1
    assert len(base64.b64decode(sealed["n"], validate=True)) == 12
    # ciphertext of the UTF-8 bytes plus the 16-byte tag
    assert len(base64.b64decode(sealed["ct"], validate=True)) == len("héllo".encode()) + 16
    # plain data: survives a JSON round trip and still opens
    assert open_sealed(json.loads(json.dumps(sealed)), KEY) == "héllo"
    assert "t" not in sealed


def test_every_seal_draws_a_fresh_nonce():
    maps = [seal("same text", KEY) for _ in range(20)]
    assert len({m["n"] for m in maps}) == 20
    assert len({m["ct"] for m in maps}) == 20


def test_a_forked_child_never_repeats_the_parents_nonces():
    # Nonces come from a pool; a child that reused the parent's would break GCM under one key.
    seal("warm the pool", KEY)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        os.write(write, json.dumps([seal("x", KEY)["n"] for _ in range(8)]).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as f:
        child = json.loads(f.read())
    os.waitpid(pid, 0)
    parent = [seal("x", KEY)["n"] for _ in range(8)]
    assert len(set(child) | set(parent)) == 16


def test_keys_alternating_across_threads_each_open_with_their_own():
    import threading
    keys = [bytes([i]) * 32 for i in range(4)]
    failures = []

    def work(t):
        for i in range(300):
            key = keys[(t + i) % len(keys)]
            sealed = seal(f"v{t}-{i}", key)
            if open_sealed(sealed, key) != f"v{t}-{i}":
                failures.append((t, i))
            with pytest.raises(ValueError):
                open_sealed(sealed, keys[(t + i + 1) % len(keys)])

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert failures == []


ORACLE = r"""
import base64, json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, sealed = bytes.fromhex(sys.argv[1]), json.loads(sys.argv[2])
plain = AESGCM(key).decrypt(base64.b64decode(sealed["n"]), base64.b64decode(sealed["ct"]), b"vt-envelope/v1")
print(plain.decode("utf-8"), end="")
"""


def test_standard_aes_256_gcm_opens_it():
    # An independent AES-GCM (Python's cryptography) reads the envelope: the format is plain AES-256-GCM.
    python3 = shutil.which("python3", path="/usr/bin")
    probe = python3 and subprocess.run([python3, "-c", "import cryptography"], capture_output=True)
    if not probe or probe.returncode != 0:
        pytest.skip("no python3-cryptography to compare with")
    text = "héllo 😀"
    out = subprocess.run([python3, "-c", ORACLE, KEY.hex(), json.dumps(seal(text, KEY))],
                         capture_output=True, text=True, check=True)
    assert out.stdout == text


def test_extra_entries_are_ignored():
    sealed = {"t": "envelope", **seal("tagged", KEY), "note": b"not json"}
    assert open_sealed(sealed, KEY) == "tagged"


def _flip(b64_text, index):
    raw = bytearray(base64.b64decode(b64_text))
    raw[index] ^= 0x01
    return base64.b64encode(bytes(raw)).decode()


def _altered():
    good = seal("attack at dawn", KEY)
    yield "wrong key", good, os.urandom(32), "did not authenticate"
    yield "ciphertext bit", {**good, "ct": _flip(good["ct"], 0)}, KEY, "did not authenticate"
    yield "tag bit", {**good, "ct": _flip(good["ct"], -1)}, KEY, "did not authenticate"
    yield "nonce bit", {**good, "n": _flip(good["n"], 5)}, KEY, "did not authenticate"
    yield "truncated", {**good, "ct": base64.b64encode(base64.b64decode(good["ct"])[:-1]).decode()}, KEY, "did not authenticate"
    yield "tag only", {**good, "ct": base64.b64encode(b"\x00" * 10).decode()}, KEY, "did not authenticate"
    yield "other version", {**good, "v": 2}, KEY, "unsupported envelope version 2"
    yield "version as text", {**good, "v": "1"}, KEY, "unsupported envelope version"
    yield "no version", {k: v for k, v in good.items() if k != "v"}, KEY, "missing 'v'"
    yield "no nonce", {k: v for k, v in good.items() if k != "n"}, KEY, "missing 'n'"
    yield "no ciphertext", {k: v for k, v in good.items() if k != "ct"}, KEY, "missing 'ct'"
    yield "junk in base64", {**good, "ct": good["ct"][:4] + "!" + good["ct"][4:]}, KEY, "'ct' is not base64"
    yield "nonce as bytes", {**good, "n": base64.b64decode(good["n"])}, KEY, None
    yield "short nonce", {**good, "n": base64.b64encode(b"12345678").decode()}, KEY, "nonce is not 12 bytes"
    yield "not a map", ["v", "n", "ct"], KEY, "not a map"


@pytest.mark.parametrize("what, sealed, key, message", list(_altered()), ids=[c[0] for c in _altered()])
def test_altered_map_or_wrong_key_is_refused(what, sealed, key, message):
    with pytest.raises((ValueError, TypeError)) as err:
        open_sealed(sealed, key)
    if message is not None:
        assert isinstance(err.value, ValueError)
        assert message in str(err.value)


@pytest.mark.parametrize("key", [b"", bytes(31), bytes(33), bytes(64)])
def test_key_must_be_32_bytes_on_both_sides(key):
    with pytest.raises(ValueError, match="^envelope key must be 32 bytes$"):
        seal("x", key)
    with pytest.raises(ValueError, match="^envelope key must be 32 bytes$"):
        open_sealed(seal("x", KEY), key)


def test_wrong_argument_types_never_echo_the_text_or_key():
    with pytest.raises(TypeError) as err:
        seal("my secret text", "a key given as str")
    assert "my secret text" not in str(err.value) and "a key given as str" not in str(err.value)
    with pytest.raises(TypeError):
        seal(b"bytes, not text", KEY)
    with pytest.raises(TypeError):
        seal("x")
    with pytest.raises(TypeError):
        seal("x", KEY, KEY)
