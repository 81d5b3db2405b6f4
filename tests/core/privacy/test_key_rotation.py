import dataclasses
import hashlib
import hmac

import pytest

from core.crypto.key_locker import ClientKeyLocker
from core.privacy.key_rotation import ContextKeyRotation, KeyContext

MASTER = bytes(range(32))
CTX = KeyContext("alice", "s-1", "2025-01-01T00:00:00Z")


def hkdf_sha256(ikm, info, length):
    """RFC 5869 with no salt, written out from the standard."""
    prk = hmac.new(b"\0" * 32, ikm, hashlib.sha256).digest()
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([i]), hashlib.sha256).digest()
        out += block
        i += 1
    return out[:length]


def test_info_is_the_labelled_length_prefixed_fields():
    assert CTX.info() == b"vt-pp/ctx\x005:alice\x003:s-1\x0020:2025-01-01T00:00:00Z"
    assert KeyContext("é", "", "").info() == b"vt-pp/ctx\x001:\xc3\xa9\x000:\x000:"
    assert KeyContext("ab", "c", "t").info() != KeyContext("a", "bc", "t").info()


def test_derive_is_hkdf_of_the_master_over_the_info():
    rotation = ContextKeyRotation(MASTER)
    assert rotation.derive(CTX) == hkdf_sha256(MASTER, CTX.info(), 32)
    long = rotation.derive(CTX, length=64)
    assert len(long) == 64 and long[:32] == rotation.derive(CTX)
    assert rotation.derive(CTX, 100) == hkdf_sha256(MASTER, CTX.info(), 100)


def test_same_context_same_key_and_any_change_another():
    a, b = ContextKeyRotation(MASTER), ContextKeyRotation(bytes(MASTER))
    assert a.derive(KeyContext("alice", "s-1", "t0")) == b.derive(KeyContext("alice", "s-1", "t0"))
    keys = {a.derive(c) for c in [KeyContext("alice", "s-1", "t0"), KeyContext("bob", "s-1", "t0"),
                                  KeyContext("alice", "s-2", "t0"), KeyContext("alice", "s-1", "t1"),
                                  KeyContext("ab", "c", "t"), KeyContext("a", "bc", "t")]}
    assert len(keys) == 6
    assert ContextKeyRotation(b"x" * 32).derive(CTX) != a.derive(CTX)


def test_keylocker_for_gives_equal_bundles_for_equal_contexts():
    rotation = ContextKeyRotation(MASTER)
    first = rotation.keylocker_for(KeyContext("alice", "s-1", "t0"))
    again = ContextKeyRotation(MASTER).keylocker_for(KeyContext("alice", "s-1", "t0"))
    assert isinstance(first, ClientKeyLocker)
    assert first == again and first.hmac_key == again.hmac_key and first.siv_key == again.siv_key
    assert first == ClientKeyLocker.from_master(rotation.derive(KeyContext("alice", "s-1", "t0")))
    assert first != rotation.keylocker_for(KeyContext("alice", "s-2", "t0"))


def test_master_must_hold_16_bytes():
    ContextKeyRotation(b"1" * 16)
    with pytest.raises(ValueError, match="^master secret must be at least 16 bytes$"):
        ContextKeyRotation(b"1" * 15)
    with pytest.raises(TypeError):
        ContextKeyRotation("a str master of many chars")
    assert "1111" not in repr(ContextKeyRotation(b"1" * 16))


def test_lengths_hkdf_cannot_give_are_refused():
    rotation = ContextKeyRotation(MASTER)
    assert len(rotation.derive(CTX, 8160)) == 8160
    with pytest.raises(ValueError):
        rotation.derive(CTX, 8161)


def test_key_context_is_a_frozen_value():
    assert KeyContext("a", "b", "c") == KeyContext(user_id="a", session_id="b", timestamp="c")
    assert hash(KeyContext("a", "b", "c")) == hash(KeyContext("a", "b", "c"))
    with pytest.raises(dataclasses.FrozenInstanceError):
        CTX.user_id = "mallory"
    assert CTX.user_id == "alice"
    with pytest.raises(TypeError):
        KeyContext("a", "b")
