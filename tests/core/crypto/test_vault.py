import base64
import hashlib
import hmac
import itertools
import random
from concurrent.futures import ThreadPoolExecutor

import pytest

from core.crypto import envelope, vault
from core.crypto.vault import (
    KEM_ALG,
    TIER_ROOT_BYTES,
    Recipient,
    combine_recovery,
    derive_tier_root,
    new_recipient,
    new_tier_root,
    open_secret,
    seal_secret,
    split_recovery,
    unwrap_tier_root,
    wrap_tier_root,
)

ROOT_ERROR = "^tier root must be exactly 32 bytes$"


def hkdf_sha256(ikm, info, length):
    prk = hmac.new(b"\x00" * 32, ikm, hashlib.sha256).digest()
    out, block = b"", b""
    for i in range(1, -(-length // 32) + 1):
        block = hmac.new(prk, block + info + bytes([i]), hashlib.sha256).digest()
        out += block
    return out[:length]


@pytest.fixture(scope="module")
def recipients():
    return [new_recipient() for _ in range(3)]


def test_constants():
    assert (TIER_ROOT_BYTES, vault._MIN_MASTER_BYTES, KEM_ALG) == (32, 16, "ML-KEM-768")


def test_new_tier_roots_are_fresh_32_byte_values():
    roots = {new_tier_root() for _ in range(50)}
    assert len(roots) == 50 and all(isinstance(r, bytes) and len(r) == 32 for r in roots)


@pytest.mark.parametrize("master, tier", [
    (b"m" * 16, "personal"), (b"m" * 16, "personal2"), (bytes(range(64)), "hardened"), (b"m" * 16, "ünïcödé 层"),
])
def test_derive_tier_root_is_hkdf_of_master_and_label(master, tier):
    root = derive_tier_root(master, tier)
    assert root == hkdf_sha256(master, b"vt-vault/tier/" + tier.encode("utf-8"), 32)
    assert derive_tier_root(master=master, tier=tier) == root


def test_derived_roots_differ_by_label_and_master():
    roots = {derive_tier_root(b"m" * 16, "tier-a"), derive_tier_root(b"m" * 16, "tier-b"),
             derive_tier_root(b"m" * 16, "Tier-a"), derive_tier_root(b"n" * 16, "tier-a")}
    assert len(roots) == 4


@pytest.mark.parametrize("master, tier, message", [
    (b"m" * 15, "t", "master secret must be at least 16 bytes"),
    (b"m" * 15, "", "master secret must be at least 16 bytes"),  # the master is checked first
    (b"", None, "master secret must be at least 16 bytes"),
    (b"m" * 16, "", "tier label is required"),
    (b"m" * 16, None, "tier label is required"),
])
def test_derive_tier_root_refusals(master, tier, message):
    with pytest.raises(ValueError) as err:
        derive_tier_root(master, tier)
    assert str(err.value) == message


def test_a_label_is_not_trimmed_or_folded():
    assert derive_tier_root(b"m" * 16, " t") != derive_tier_root(b"m" * 16, "t")


@pytest.mark.parametrize("secret", ["", "correct horse battery staple", "pässwörd 🔑", "z" * 10_000])
def test_seal_and_open_under_a_tier_root(secret):
    root = new_tier_root()
    payload = seal_secret(secret, root)
    assert open_secret(payload, root) == secret
    assert open_secret(payload=payload, tier_root=root) == secret
    # the payload is the envelope's own map, untouched
    assert envelope.open_sealed(payload, root) == secret
    with pytest.raises(ValueError):
        open_secret(payload, new_tier_root())


def test_tampered_payload_is_refused():
    root = new_tier_root()
    payload = seal_secret("secret", root)
    ct = bytearray(base64.b64decode(payload["ct"]))
    ct[0] ^= 1
    with pytest.raises(ValueError):
        open_secret({**payload, "ct": base64.b64encode(bytes(ct)).decode()}, root)


@pytest.mark.parametrize("size", [0, 16, 31, 33, 64])
def test_wrong_root_length_fails_before_any_work(size, recipients):
    root = bytes(size)
    with pytest.raises(ValueError, match=ROOT_ERROR):
        seal_secret("x", root)
    # the root is checked before the payload or the key is looked at
    with pytest.raises(ValueError, match=ROOT_ERROR):
        open_secret("not even a payload", root)
    with pytest.raises(ValueError, match=ROOT_ERROR):
        wrap_tier_root(root, b"not a key")
    with pytest.raises(ValueError, match=ROOT_ERROR):
        vault._require_root(root)
    assert vault._require_root(bytes(32)) is None


def test_key_slot_layout(recipients):
    slot = wrap_tier_root(new_tier_root(), recipients[0].public_key)
    assert list(slot) == ["alg", "kem_ct", "n", "ct"]
    assert slot["alg"] == "ML-KEM-768"
    sizes = {k: len(base64.b64decode(slot[k], validate=True)) for k in ("kem_ct", "n", "ct")}
    assert sizes == {"kem_ct": 1088, "n": 12, "ct": 48}


def test_wrap_and_unwrap_for_several_recipients(recipients):
    root = derive_tier_root(b"estate master secret", "hardened")
    payload = seal_secret("the safe combination", root)
    slots = [wrap_tier_root(root, r.public_key) for r in recipients]
    for recipient, slot in zip(recipients, slots):
        regained = unwrap_tier_root(slot, recipient.private_key)
        assert regained == root
        assert open_secret(payload, regained) == "the safe combination"
    assert unwrap_tier_root(slot=slots[0], recipient_private_key=recipients[0].private_key) == root


def test_a_slot_refuses_every_other_recipient(recipients):
    slot = wrap_tier_root(new_tier_root(), recipients[0].public_key)
    for other in recipients[1:]:
        with pytest.raises(ValueError, match="did not authenticate"):
            unwrap_tier_root(slot, other.private_key)


def test_rewrapping_gives_a_new_slot_for_the_same_root(recipients):
    root = new_tier_root()
    first, second = (wrap_tier_root(root, recipients[0].public_key) for _ in range(2))
    assert all(first[k] != second[k] for k in ("kem_ct", "n", "ct"))
    assert unwrap_tier_root(first, recipients[0].private_key) == unwrap_tier_root(second, recipients[0].private_key)


def test_alg_is_not_read_and_extra_entries_are_ignored(recipients):
    root = new_tier_root()
    slot = wrap_tier_root(root, recipients[0].public_key)
    odd = {**slot, "alg": "RSA-2048", "label": "kept by the caller", "blob": b"\x00"}
    assert unwrap_tier_root(odd, recipients[0].private_key) == root


def _flip(text, index):
    raw = bytearray(base64.b64decode(text))
    raw[index] ^= 0x80
    return base64.b64encode(bytes(raw)).decode()


@pytest.mark.parametrize("entry, index", [("ct", 0), ("ct", 40), ("ct", 47), ("n", 3), ("kem_ct", 0), ("kem_ct", 1087)])
def test_a_tampered_slot_yields_no_root(recipients, entry, index):
    slot = wrap_tier_root(new_tier_root(), recipients[0].public_key)
    with pytest.raises(ValueError, match="did not authenticate"):
        unwrap_tier_root({**slot, entry: _flip(slot[entry], index)}, recipients[0].private_key)


def test_slot_missing_entries(recipients):
    slot = wrap_tier_root(new_tier_root(), recipients[0].public_key)
    with pytest.raises(KeyError, match="'kem_ct'"):
        unwrap_tier_root({}, recipients[0].private_key)  # read first
    for entry in ("kem_ct", "n", "ct"):
        with pytest.raises(KeyError, match=f"'{entry}'"):
            unwrap_tier_root({k: v for k, v in slot.items() if k != entry}, recipients[0].private_key)


def test_keys_of_the_wrong_size_are_refused_by_ml_kem(recipients):
    root = new_tier_root()
    with pytest.raises(ValueError):
        wrap_tier_root(root, recipients[0].public_key[:-1])
    slot = wrap_tier_root(root, recipients[0].public_key)
    with pytest.raises(ValueError):
        unwrap_tier_root(slot, recipients[0].private_key + b"\x00")
    with pytest.raises(ValueError):
        unwrap_tier_root(slot, recipients[0].public_key)


@pytest.mark.parametrize("call", [
    lambda r: seal_secret("x", b""),
    lambda r: open_secret(seal_secret("x", new_tier_root()), b""),
    lambda r: wrap_tier_root(b"", r.public_key),
    lambda r: wrap_tier_root(new_tier_root(), b""),
    lambda r: unwrap_tier_root(wrap_tier_root(new_tier_root(), r.public_key), b""),
    lambda r: derive_tier_root(b"", "tier"),
    lambda r: seal_secret("x", None),
    lambda r: wrap_tier_root(None, r.public_key),
])
def test_no_silent_key_generation(recipients, call):
    # missing key material is an error, never a fresh random key
    with pytest.raises((ValueError, TypeError)):
        call(recipients[0])


def test_new_recipient_and_record(recipients):
    r = recipients[0]
    assert (len(r.public_key), len(r.private_key)) == (1184, 2400)
    assert base64.b64decode(r.public_key_b64(), validate=True) == r.public_key
    assert base64.b64decode(r.private_key_b64(), validate=True) == r.private_key
    assert Recipient(r.public_key, r.private_key) == r
    assert Recipient(public_key=r.public_key, private_key=r.private_key) == r
    assert hash(Recipient(r.public_key, r.private_key)) == hash(r)
    assert r != recipients[1]
    with pytest.raises(AttributeError):
        r.private_key = b""
    with pytest.raises(TypeError):
        Recipient(r.public_key)
    text = repr(r)
    assert r.private_key_b64()[:32] not in text and repr(r.private_key)[:40] not in text


@pytest.mark.parametrize("secret", [b"\x00", b"survivor private key " * 10, bytes(range(256))])
def test_split_and_combine_with_any_k_of_n(secret):
    shares = split_recovery(secret, n=5, k=3)
    assert [index for index, _ in shares] == [1, 2, 3, 4, 5]
    assert all(isinstance(s, str) and len(base64.b64decode(s, validate=True)) == len(secret) for _, s in shares)
    for subset in itertools.combinations(shares, 3):
        assert combine_recovery(list(subset)) == secret
    assert combine_recovery(shares) == secret
    assert combine_recovery(shares=[list(s) for s in reversed(shares[1:4])]) == secret
    assert combine_recovery(tuple(shares[:3])) == secret


def test_split_recovery_takes_n_and_k_by_name_only():
    with pytest.raises(TypeError):
        split_recovery(b"secret", 3, 2)
    with pytest.raises(TypeError):
        split_recovery(b"secret", n=3)
    assert len(split_recovery(secret=b"secret", k=2, n=3)) == 3


@pytest.mark.parametrize("n, k", [(3, 4), (3, 1), (256, 2), (2**70, 2)])
def test_splitter_limits_pass_through(n, k):
    with pytest.raises(ValueError, match=r"require 2 <= k <= n <= 255"):
        split_recovery(b"secret", n=n, k=k)


def test_combine_recovery_refusals():
    shares = split_recovery(b"secret", n=3, k=2)
    with pytest.raises(ValueError, match="too many values to unpack"):
        combine_recovery([(*shares[0], "extra"), shares[1]])
    with pytest.raises(ValueError, match="not enough values to unpack"):
        combine_recovery([shares[0][:1], shares[1]])
    with pytest.raises(ValueError, match="need at least 2 shares"):
        combine_recovery(shares[:1])
    with pytest.raises(ValueError, match="Incorrect padding"):
        combine_recovery([(1, "QUJ"), shares[1]])


B64_CASES = ["", "=", "==", "QQ", "QQ=", "QQ==", "Q", "Q===", "QUJD", "QU=JD", "QUJ", "Q!U@J#D",
             "QQ==QQ==", "=QQ==", "QUJD\nRUY=", " Q U J D ", "QUI=junk", "QUJ==", "A=B=C=D=", "AB=C",
             "QUJDRA=", "QUJDRA==", "-_-_", "QUJDé"]


def _b64_outcome(fn, text):
    try:
        return fn(text)
    except ValueError as e:
        return ("error", str(e))


@pytest.mark.parametrize("text", B64_CASES)
def test_unb64_decodes_as_python_b64decode(text):
    assert _b64_outcome(vault._unb64, text) == _b64_outcome(base64.b64decode, text)


def test_unb64_matches_python_on_random_text():
    rng = random.Random(20240611)
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=  \n!-_."
    for _ in range(3000):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 24)))
        assert _b64_outcome(vault._unb64, text) == _b64_outcome(base64.b64decode, text), text


def test_b64_and_kdf_helpers():
    for data in (b"", b"f", b"fo", b"foo", bytes(range(256))):
        assert vault._b64(data) == base64.b64encode(data).decode()
    assert vault._kdf(b"s" * 32, b"vt-vault/kem-wrap") == hkdf_sha256(b"s" * 32, b"vt-vault/kem-wrap", 32)
    assert vault._kdf(shared_secret=b"", info=b"") == hkdf_sha256(b"", b"", 32)


def test_secrets_never_appear_in_argument_errors():
    with pytest.raises(TypeError) as err:
        seal_secret("hunter2-password", "root given as text")
    assert "hunter2-password" not in str(err.value) and "root given as text" not in str(err.value)
    with pytest.raises(TypeError) as err:
        seal_secret(b"hunter2-password", new_tier_root())
    assert "hunter2" not in str(err.value)


def test_concurrent_callers_share_nothing(recipients):
    def cycle(i):
        root = new_tier_root()
        recipient = recipients[i % len(recipients)]
        slot = wrap_tier_root(root, recipient.public_key)
        payload = seal_secret(f"secret {i}", root)
        return open_secret(payload, unwrap_tier_root(slot, recipient.private_key))

    with ThreadPoolExecutor(8) as pool:
        assert list(pool.map(cycle, range(64))) == [f"secret {i}" for i in range(64)]
