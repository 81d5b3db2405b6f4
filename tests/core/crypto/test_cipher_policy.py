import base64
import hashlib
import hmac
import json
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from core.errors import VeltraneError
from core.crypto import homomorphic
from core.crypto.cipher_policy import CipherPolicy, NotReversibleError
from core.crypto.key_locker import ClientKeyLocker
from core.privacy.models import EncryptionPolicy, SensitiveKind, Technique

MASTER = b"cipher-policy-test-master"
VALUES = ["", "a", "héllo wörld 😀", "4111111111111111", "123-45-6789", "0000000", "x" * 5000]
REVERSIBLE = [t for t in Technique if t is not Technique.HMAC_TOKENIZATION]


class Fixed:
    """A host policy that answers one technique and records what it was asked."""

    def __init__(self, answer):
        self.answer = answer
        self.asked = []

    def technique_for(self, kind):
        self.asked.append(kind)
        return self.answer


@pytest.fixture(scope="module")
def keys():
    return ClientKeyLocker.from_master(MASTER)


@pytest.fixture(scope="module")
def engines(keys):
    return {t: CipherPolicy(keys, Fixed(t)) for t in Technique}


@pytest.mark.parametrize("technique", REVERSIBLE, ids=lambda t: t.name)
@pytest.mark.parametrize("value", VALUES, ids=range(len(VALUES)))
def test_round_trip_as_plain_data(engines, technique, value):
    sealed = engines[technique].seal(value, SensitiveKind.PII)
    assert next(iter(sealed)) == "t"
    # what the anonymizer stores is plain data: a JSON round trip changes nothing
    assert engines[technique].reverse(json.loads(json.dumps(sealed))) == value


@pytest.mark.parametrize("technique, tag, entries", [
    (Technique.DETERMINISTIC, "deterministic", ["t", "ct"]),
    (Technique.FORMAT_CIPHER, "format_cipher", ["t", "mode", "ct"]),
    (Technique.ENVELOPE, "envelope", ["t", "v", "n", "ct"]),
    (Technique.SHARE_SPLITTER, "share_splitter", ["t", "k", "shares"]),
    (Technique.HMAC_TOKENIZATION, "hmac", ["t", "token"]),
    (Technique.HOMOMORPHIC, "homomorphic", ["t", "c", "kid"]),
], ids=lambda x: getattr(x, "name", None))
def test_sealed_map_layouts(engines, technique, tag, entries):
    sealed = engines[technique].seal("12345678", SensitiveKind.IDENTIFIER)
    assert sealed["t"] == tag
    assert list(sealed) == entries


def test_format_cipher_keeps_digit_strings_in_format(engines):
    sealed = engines[Technique.FORMAT_CIPHER].seal("4111111111111111", SensitiveKind.PAN)
    assert sealed["mode"] == "ff3" and len(sealed["ct"]) == 16 and sealed["ct"].isdigit()
    assert engines[Technique.FORMAT_CIPHER].seal("abc", SensitiveKind.PAN)["mode"] == "det"


def test_share_splitter_map(engines):
    sealed = engines[Technique.SHARE_SPLITTER].seal("héllo", SensitiveKind.PII)
    assert sealed["k"] == 2
    assert [index for index, _ in sealed["shares"]] == [1, 2, 3]
    for index, share in sealed["shares"]:
        assert isinstance(index, int)
        assert len(base64.b64decode(share, validate=True)) == len("héllo".encode())


def test_share_splitter_map_reverses_from_its_first_two_shares(engines):
    engine = engines[Technique.SHARE_SPLITTER]
    sealed = engine.seal("survivor", SensitiveKind.PII)
    assert engine.reverse({**sealed, "shares": sealed["shares"][:2]}) == "survivor"
    damaged = [*sealed["shares"][:2], [3, "////"]]
    assert engine.reverse({**sealed, "shares": damaged}) == "survivor"
    assert engine.reverse({**sealed, "k": 3, "shares": [tuple(s) for s in sealed["shares"]]}) == "survivor"
    with pytest.raises(ValueError, match="need at least 2 shares"):
        engine.reverse({**sealed, "shares": sealed["shares"][:1]})
    with pytest.raises(ValueError, match="unpack"):
        engine.reverse({**sealed, "shares": [[1, "AA==", 0], [2, "AA=="]]})
    with pytest.raises(KeyError):
        engine.reverse({"t": "share_splitter", "shares": sealed["shares"]})


def test_hmac_map_holds_the_keyed_token_and_is_not_reversible(engines, keys):
    value = "jane@example.com"
    sealed = engines[Technique.HMAC_TOKENIZATION].seal(value, SensitiveKind.IDENTIFIER)
    assert sealed == {"t": "hmac",
                      "token": hmac.new(keys.hmac_key, value.encode(), hashlib.sha256).hexdigest()[:32]}
    with pytest.raises(NotReversibleError) as err:
        engines[Technique.DETERMINISTIC].reverse(sealed)
    assert str(err.value) == "HMAC tokenization is one-way by design"


def test_not_reversible_error_is_a_plain_exception():
    # A plain exception of the modules: no built-in kind beyond Exception.
    assert NotReversibleError.__bases__ == (VeltraneError,) and VeltraneError.__bases__ == (Exception,)
    assert not issubclass(NotReversibleError, ValueError)
    assert NotReversibleError.__doc__ == "Raised when reversing a technique that is one-way by design (HMAC)."


@pytest.mark.parametrize("technique, repeatable", [
    (Technique.DETERMINISTIC, True), (Technique.FORMAT_CIPHER, True), (Technique.HMAC_TOKENIZATION, True),
    (Technique.ENVELOPE, False), (Technique.SHARE_SPLITTER, False), (Technique.HOMOMORPHIC, False),
], ids=lambda x: getattr(x, "name", None))
def test_which_techniques_repeat(engines, technique, repeatable):
    first, second = (engines[technique].seal("424242", SensitiveKind.PII) for _ in range(2))
    assert (first == second) is repeatable
    if technique is not Technique.HMAC_TOKENIZATION:
        assert engines[technique].reverse(first) == engines[technique].reverse(second) == "424242"


@pytest.mark.parametrize("technique", [Technique.DETERMINISTIC, Technique.FORMAT_CIPHER,
                                       Technique.ENVELOPE, Technique.SHARE_SPLITTER], ids=lambda t: t.name)
def test_another_instance_with_an_equal_bundle_reverses(engines, technique):
    sealed = engines[technique].seal("4111111111111111", SensitiveKind.PAN)
    other = CipherPolicy(ClientKeyLocker.from_master(MASTER))
    assert other.reverse(sealed) == "4111111111111111"


@pytest.mark.parametrize("technique", [Technique.DETERMINISTIC, Technique.FORMAT_CIPHER, Technique.ENVELOPE],
                         ids=lambda t: t.name)
def test_another_bundle_cannot_reverse(engines, technique):
    other = CipherPolicy(ClientKeyLocker.from_master(b"another master secret"))
    sealed = engines[technique].seal("jane@example.com", SensitiveKind.PII)
    with pytest.raises(ValueError):
        other.reverse(sealed)
    # FF3-1 carries no tag: under another key it yields other digits, never the value
    digits = engines[technique].seal("4111111111111111", SensitiveKind.PAN)
    if digits.get("mode") == "ff3":
        assert other.reverse(digits) != "4111111111111111"
    else:
        with pytest.raises(ValueError):
            other.reverse(digits)


def test_homomorphic_numbers_reverse_exactly(engines):
    engine = engines[Technique.HOMOMORPHIC]
    for value in ["12345", "0", "9", "10", str(2**200)]:
        sealed = engine.seal(value, SensitiveKind.IDENTIFIER)
        assert sealed["t"] == "homomorphic" and sealed["c"].isdigit()
        assert sealed["kid"] == engine._paillier_keys()[0].fingerprint
        assert engine.reverse(sealed) == value
        assert engine.reverse({**sealed, "c": int(sealed["c"])}) == value  # an integer "c" is taken as is


@pytest.mark.parametrize("value", ["007", "0123", "-5", "--5", "-", "", "12a", "+5", "1.5", " 12", "1 2", "١٢٣", "²"])
def test_homomorphic_values_the_integer_would_change_go_deterministic(engines, value):
    engine = engines[Technique.HOMOMORPHIC]
    sealed = engine.seal(value, SensitiveKind.IDENTIFIER)
    assert sealed == engines[Technique.DETERMINISTIC].seal(value, SensitiveKind.IDENTIFIER)
    assert engine.reverse(sealed) == value


def test_homomorphic_value_beyond_the_modulus_is_refused(engines):
    with pytest.raises(ValueError, match="message out of range"):
        engines[Technique.HOMOMORPHIC].seal("9" * 400, SensitiveKind.IDENTIFIER)


def test_homomorphic_maps_add_under_the_instance_key(engines):
    engine = engines[Technique.HOMOMORPHIC]
    a, b = (engine.seal(v, SensitiveKind.IDENTIFIER) for v in ("1200", "34"))
    pub = engine._paillier_keys()[0]
    total = homomorphic.add(pub, int(a["c"]), int(b["c"]))
    assert engine.reverse({"t": "homomorphic", "c": str(total), "kid": a["kid"]}) == "1234"


def test_homomorphic_map_of_another_instance_is_refused_not_misread(engines, keys):
    sealed = engines[Technique.HOMOMORPHIC].seal("12345", SensitiveKind.IDENTIFIER)
    other = CipherPolicy(keys)
    with pytest.raises(homomorphic.PaillierKeyMismatch):
        other.reverse(sealed)
    # a forged key id, or none at all, is refused the same way
    engine = engines[Technique.HOMOMORPHIC]
    with pytest.raises(homomorphic.PaillierKeyMismatch):
        engine.reverse({**sealed, "kid": "0" * 64})
    with pytest.raises(homomorphic.PaillierKeyMismatch):
        engine.reverse({"t": "homomorphic", "c": sealed["c"]})
    with pytest.raises(KeyError):
        engine.reverse({"t": "homomorphic", "kid": sealed["kid"]})


def test_paillier_pair_is_made_once_and_kept(keys):
    engine = CipherPolicy(keys)
    pub, priv = engine._paillier_keys()
    assert engine._paillier_keys() == (pub, priv)
    assert pub.n.bit_length() in (1023, 1024)
    assert priv.pub == pub


def test_paillier_pair_is_made_once_under_concurrent_first_use(keys):
    engine = CipherPolicy(keys, Fixed(Technique.HOMOMORPHIC))
    start = threading.Barrier(8)

    def work(i):
        start.wait()
        return engine.seal(str(1000 + i), SensitiveKind.IDENTIFIER)

    with ThreadPoolExecutor(8) as pool:
        maps = list(pool.map(work, range(8)))
    assert len({m["kid"] for m in maps}) == 1
    assert [engine.reverse(m) for m in maps] == [str(1000 + i) for i in range(8)]


def test_paillier_modulus_size_is_a_setting(keys):
    assert CipherPolicy(keys).paillier_bits == 1024
    engine = CipherPolicy(keys, paillier_bits=1536)
    assert engine._paillier_keys()[0].n.bit_length() in (1535, 1536)
    with pytest.raises(ValueError, match="paillier_bits must be at least 1024"):
        CipherPolicy(keys, paillier_bits=512)


def test_construction(keys):
    engine = CipherPolicy(keys)
    assert engine.keys is keys
    assert isinstance(engine.policy, EncryptionPolicy)
    policy = EncryptionPolicy()
    assert CipherPolicy(keys, policy).policy is policy
    assert CipherPolicy(keys=keys, policy=policy).policy is policy
    with pytest.raises(TypeError):
        CipherPolicy(keys, policy, 1024)
    with pytest.raises(TypeError):
        CipherPolicy()
    with pytest.raises(TypeError, match="ClientKeyLocker"):
        CipherPolicy(b"k" * 32)
    assert keys.root_key.hex() not in repr(engine)


def test_the_policy_is_asked_with_the_kind_as_given(keys):
    policy = Fixed(Technique.DETERMINISTIC)
    engine = CipherPolicy(keys, policy)
    marker = object()
    engine.seal("a", SensitiveKind.SSN)
    engine.seal("b", marker)
    assert policy.asked[0] is SensitiveKind.SSN and policy.asked[1] is marker


def test_policy_answers_are_compared_by_equality(keys):
    assert CipherPolicy(keys, Fixed("envelope")).seal("v", SensitiveKind.PII)["t"] == "envelope"
    for answer, shown in [("bogus", "bogus"), (None, "None"), (3, "3")]:
        with pytest.raises(ValueError) as err:
            CipherPolicy(keys, Fixed(answer)).seal("v", SensitiveKind.PII)
        assert str(err.value) == "unknown technique " + shown


def test_policy_errors_reach_the_caller(keys):
    class Broken:
        def technique_for(self, kind):
            raise LookupError("no rule")

    with pytest.raises(LookupError, match="no rule"):
        CipherPolicy(keys, Broken()).seal("v", SensitiveKind.PII)


@pytest.mark.parametrize("sealed, message", [
    ({"t": "nope", "ct": "x"}, "unknown sealed technique 'nope'"),
    ({"ct": "x"}, "unknown sealed technique None"),
    ({"t": None}, "unknown sealed technique None"),
    ({"t": "HMAC"}, "unknown sealed technique 'HMAC'"),
    ({"t": "hmac_tokenization"}, "unknown sealed technique 'hmac_tokenization'"),
])
def test_unknown_tags(engines, sealed, message):
    with pytest.raises(ValueError) as err:
        engines[Technique.DETERMINISTIC].reverse(sealed)
    assert str(err.value) == message


@pytest.mark.parametrize("technique", [Technique.DETERMINISTIC, Technique.FORMAT_CIPHER, Technique.ENVELOPE],
                         ids=lambda t: t.name)
def test_altered_ciphertext_is_refused(engines, technique):
    engine = engines[technique]
    sealed = engine.seal("jane@example.com", SensitiveKind.PII)
    ct = sealed["ct"]
    altered = ct[:-3] + ("A" if ct[-3] != "A" else "B") + ct[-2:]
    with pytest.raises(ValueError):
        engine.reverse({**sealed, "ct": altered})


def test_missing_entries_raise_key_errors(engines):
    engine = engines[Technique.DETERMINISTIC]
    with pytest.raises(KeyError, match="'ct'"):
        engine.reverse({"t": "deterministic"})
    with pytest.raises(KeyError, match="'ct'"):
        engine.reverse({"t": "format_cipher", "mode": "ff3"})


def test_arguments(engines):
    engine = engines[Technique.DETERMINISTIC]
    assert engine.reverse(sealed=engine.seal(value="v", kind=SensitiveKind.PII)) == "v"
    with pytest.raises(TypeError):
        engine.seal("v")
    with pytest.raises(TypeError) as err:
        engine.seal(b"secret-bytes", SensitiveKind.PII)
    assert "secret-bytes" not in str(err.value)
    with pytest.raises(TypeError):
        engine.reverse([("t", "deterministic")])
