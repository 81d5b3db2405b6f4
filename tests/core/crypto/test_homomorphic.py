import dataclasses
import hashlib
import math
import random
import secrets
from concurrent.futures import ThreadPoolExecutor

import pytest

from core.crypto import homomorphic as hm
from core.crypto.homomorphic import (
    PaillierKeyMismatch,
    PaillierPrivateKey,
    PaillierPublicKey,
    add,
    decrypt,
    encrypt,
    generate_keypair,
)

SMALL_PRIMES = [2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37]


def is_prime(n):
    return n >= 2 and all(n % d for d in range(2, math.isqrt(n) + 1))


def oracle_decrypt(priv, c):
    n = priv.pub.n
    return (pow(c, priv.lam, n * n) - 1) // n * priv.mu % n


@pytest.fixture(scope="module")
def pair():
    return generate_keypair(bits=1024)


def test_key_pair_shape(pair):
    assert isinstance(pair, tuple) and len(pair) == 2
    pub, priv = pair
    assert pub.n.bit_length() in (1023, 1024)
    assert pub.g == pub.n + 1 and pub.n_sq == pub.n * pub.n
    assert priv.pub == pub
    # lam = lcm(p1 - 1, p2 - 1) and mu its inverse mod n: n's factors follow from lam.
    assert priv.lam * priv.mu % pub.n == 1
    assert math.gcd(priv.lam, pub.n) == 1 and priv.lam < pub.n


def test_default_size_is_2048_bits():
    pub, priv = generate_keypair()
    assert pub.n.bit_length() in (2047, 2048)
    m = secrets.randbelow(pub.n)
    assert decrypt(priv, encrypt(pub, m)) == m


def test_round_trips_at_the_edges_of_the_range(pair):
    pub, priv = pair
    for m in (0, 1, 2, 12345, pub.n - 2, pub.n - 1, secrets.randbelow(pub.n)):
        c = encrypt(pub, m)
        assert 0 <= c < pub.n_sq
        assert decrypt(priv, c) == m == oracle_decrypt(priv, c)
        assert decrypt(priv=priv, c=c) == m


@pytest.mark.parametrize("m", ["n", -1, "n+1", -(2**2000)])
def test_out_of_range_messages(pair, m):
    pub, _ = pair
    value = {"n": pub.n, "n+1": pub.n + 1}.get(m, m)
    with pytest.raises(ValueError) as err:
        encrypt(pub, value)
    assert str(err.value) == "message out of range"


def test_encryption_is_randomised(pair):
    pub, priv = pair
    a, b = encrypt(pub, 42), encrypt(pub, 42)
    assert a != b and decrypt(priv, a) == decrypt(priv, b) == 42


def test_addition_wraps_modulo_n(pair):
    pub, priv = pair
    a, b = 1234567, 7654321
    assert decrypt(priv, add(pub, encrypt(pub, a), encrypt(pub, b))) == a + b
    big_a, big_b = pub.n - 5, 17
    assert decrypt(priv, add(pub, encrypt(pub, big_a), encrypt(pub, big_b))) == big_a + big_b - pub.n
    c1, c2 = encrypt(pub, 3), encrypt(pub, 4)
    assert add(pub, c1, c2) == c1 * c2 % pub.n_sq
    assert add(pub=pub, c1=c1, c2=c2) == add(pub, c2, c1)


def test_decrypt_checks_nothing(pair):
    pub, priv = pair
    c = encrypt(pub, 99)
    digits = str(c)
    altered = int(digits[:10] + str((int(digits[10]) + 1) % 10) + digits[11:])
    m = decrypt(priv, altered)
    assert 0 <= m < pub.n and m != 99 and m == oracle_decrypt(priv, altered)
    for c in (0, 1, pub.n, pub.n_sq - 1, pub.n_sq + 5, -7):
        assert decrypt(priv, c) == oracle_decrypt(priv, c % pub.n_sq)
    foreign_pub, _ = generate_keypair(512)
    assert 0 <= decrypt(priv, encrypt(foreign_pub, 7)) < pub.n


def test_integers_beyond_the_text_conversion_limit_cross_intact(pair):
    # Python refuses int <-> str past 4300 digits; values must not go through text.
    pub, priv = pair
    huge = 10**5000 + 12345
    assert decrypt(priv, huge) == oracle_decrypt(priv, huge % pub.n_sq)
    assert add(pub, huge, 3) == huge * 3 % pub.n_sq
    assert PaillierPublicKey(huge).n == huge and PaillierPublicKey(-huge).n == -huge


def test_fingerprint_records_the_sealing_key(pair):
    pub, priv = pair
    other_pub, other_priv = generate_keypair(512)
    assert pub.fingerprint == hashlib.sha256(pub.n.to_bytes((pub.n.bit_length() + 7) // 8, "big")).hexdigest()
    assert pub.fingerprint != other_pub.fingerprint
    c = encrypt(pub, 5)
    assert decrypt(priv, c, fingerprint=pub.fingerprint) == 5
    with pytest.raises(PaillierKeyMismatch) as err:
        decrypt(other_priv, c, fingerprint=pub.fingerprint)
    assert isinstance(err.value, ValueError)
    assert str(err.value) == "value was sealed under a different Paillier key"
    assert str(other_priv.lam) not in str(err.value)
    with pytest.raises(TypeError):
        decrypt(priv, c, pub.fingerprint)  # keyword only


def test_keys_are_frozen_values(pair):
    pub, priv = pair
    same_pub = PaillierPublicKey(pub.n)
    same_priv = PaillierPrivateKey(priv.lam, priv.mu, same_pub)
    assert same_pub == pub and hash(same_pub) == hash(pub)
    assert same_priv == priv and hash(same_priv) == hash(priv)
    assert {pub: "a", priv: "b"}[same_priv] == "b"
    assert PaillierPrivateKey(lam=priv.lam, mu=priv.mu, pub=pub) == priv
    assert PaillierPrivateKey(priv.lam + 1, priv.mu, pub) != priv
    with pytest.raises(dataclasses.FrozenInstanceError):
        pub.n = 5
    with pytest.raises(AttributeError):
        priv.lam = 5
    assert pub.as_dict() == {"n": pub.n}
    assert PaillierPublicKey.__match_args__ == ("n",)
    assert PaillierPrivateKey.__match_args__ == ("lam", "mu", "pub")
    with pytest.raises(TypeError):
        PaillierPrivateKey(priv.lam, priv.mu, pub.n)
    with pytest.raises(TypeError):
        PaillierPublicKey(1.5)


def test_private_values_never_printed(pair):
    pub, priv = pair
    assert repr(priv) == str(priv) == f"PaillierPrivateKey(lam=<hidden>, mu=<hidden>, pub={pub!r})"
    assert repr(pub) == f"PaillierPublicKey(n={pub.n})"
    assert str(priv.lam) not in repr(priv) and str(priv.mu) not in repr(priv)
    assert not hasattr(priv, "as_dict")
    with pytest.raises(TypeError) as err:
        PaillierPrivateKey(priv.lam, priv.mu, pub, priv.lam)
    assert str(priv.lam) not in str(err.value) and str(priv.mu) not in str(err.value)
    with pytest.raises(TypeError) as err:
        decrypt(priv, str(priv.mu))
    assert str(priv.mu) not in str(err.value)


@pytest.mark.parametrize("bits", [5, 4, 1, 0, -3])
def test_key_sizes_too_small_to_make_progress_are_refused(bits):
    with pytest.raises(ValueError):
        generate_keypair(bits)


def test_smallest_key_size():
    # Six bits: the only primes of three bits with the top bit set are 5 and 7.
    pub, priv = generate_keypair(6)
    assert pub.n == 35
    for m in range(35):
        assert decrypt(priv, encrypt(pub, m)) == m


def test_probable_prime_table():
    for n in (0, 1, 4, 39, 561, 41 * 61 * 101, 252601, -7, 2**64 + 1, 3215031751):
        assert hm._is_probable_prime(n) is False, n
    for n in SMALL_PRIMES + [41, 2**61 - 1, 2**127 - 1, 2**521 - 1]:
        assert hm._is_probable_prime(n) is True, n
    assert hm._is_probable_prime(n=7919, rounds=1)
    rng = random.Random(3)
    for _ in range(300):
        n = rng.randrange(2, 5000)
        assert hm._is_probable_prime(n) == is_prime(n), n


def test_generated_primes_have_exactly_the_bits():
    for bits in (2, 3, 8, 16, 17):
        p = hm._gen_prime(bits)
        assert p.bit_length() == bits and is_prime(p) and (p % 2 == 1)
    p = hm._gen_prime(16)
    assert 2**15 <= p <= 2**16 - 1
    assert hm._gen_prime(256).bit_length() == 256
    for bits in (1, 0):
        with pytest.raises(ValueError):
            hm._gen_prime(bits)


def test_many_threads_share_one_key_pair(pair):
    pub, priv = pair
    values = list(range(0, 4000, 37))
    with ThreadPoolExecutor(8) as pool:
        cts = list(pool.map(lambda m: encrypt(pub, m), values))
        assert list(pool.map(lambda c: decrypt(priv, c), cts)) == values
        assert len(set(pool.map(lambda _: hm._gen_prime(64), range(16)))) == 16


def test_argument_handling(pair):
    pub, priv = pair
    with pytest.raises(TypeError):
        encrypt(pub, 1.0)
    with pytest.raises(TypeError):
        encrypt(priv, 1)
    with pytest.raises(TypeError):
        decrypt(pub, 1)
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        encrypt(pub, 1, 2)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'c2'"):
        add(pub, 1)
    assert decrypt(priv, encrypt(pub, True)) == 1
