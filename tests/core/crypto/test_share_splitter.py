import itertools
import os
import random

import pytest

from core.crypto import share_splitter as ss
from core.crypto.share_splitter import combine, split

RANGE_MESSAGE = "require 2 <= k <= n <= 255"


def slow_mul(a, b):
    # Shift-and-add multiplication modulo 0x11B: an oracle independent of the tables.
    out = 0
    while b:
        if b & 1:
            out ^= a
        a <<= 1
        if a & 0x100:
            a ^= 0x11B
        b >>= 1
    return out


def slow_inv(a):
    return next(b for b in range(1, 256) if slow_mul(a, b) == 1)


def oracle_combine(shares):
    out = bytearray()
    for p in range(len(shares[0][1])):
        s = 0
        for i, (xi, di) in enumerate(shares):
            num = den = 1
            for j, (xj, _) in enumerate(shares):
                if i != j:
                    num, den = slow_mul(num, xj), slow_mul(den, xi ^ xj)
            s ^= slow_mul(di[p], slow_mul(num, slow_inv(den)))
        out.append(s)
    return bytes(out)


class TestField:
    def test_aes_standard_products(self):
        assert ss._gmul(0x57, 0x83) == 0xC1
        assert ss._gmul(0x57, 0x13) == 0xFE
        assert ss._gmul(0x53, 0xCA) == 0x01

    def test_against_shift_and_add_multiplication(self):
        for a in range(256):
            assert ss._gmul(a, 1) == a and ss._gmul(a, 0) == 0 == ss._gmul(0, a)
            for b in range(0, 256, 7):
                assert ss._gmul(a, b) == slow_mul(a, b)

    def test_division_inverts_multiplication(self):
        for a in range(256):
            for b in range(1, 256):
                assert ss._gdiv(ss._gmul(a, b), b) == a
        assert all(ss._gdiv(0, b) == 0 for b in range(1, 256))

    @pytest.mark.parametrize("a", [0, 1, 2, 255])
    def test_division_by_zero(self, a):
        with pytest.raises(ZeroDivisionError) as err:
            ss._gdiv(a, 0)
        assert str(err.value) == "division by zero in GF(256)"

    def test_tables(self):
        assert len(ss._EXP) == 512 and len(ss._LOG) == 256
        assert ss._EXP[255] == 1 and ss._EXP[510] == 1 and ss._EXP[511] == 3
        assert sorted(ss._EXP[:255]) == list(range(1, 256))
        assert all(ss._EXP[i] == ss._EXP[i - 255] for i in range(255, 512))
        assert all(ss._EXP[ss._LOG[v]] == v for v in range(1, 256)) and ss._LOG[0] == 0
        assert all(ss._EXP[i + 1] == slow_mul(ss._EXP[i], 3) for i in range(511))

    def test_polynomial_evaluation(self):
        rng = random.Random(7)
        for _ in range(200):
            coeffs = [rng.randrange(256) for _ in range(rng.randrange(1, 8))]
            x = rng.randrange(256)
            expected = 0
            for c in reversed(coeffs):
                expected = slow_mul(expected, x) ^ c
            assert ss._eval_poly(coeffs, x) == expected
        assert ss._eval_poly([0x42], 200) == 0x42 and ss._eval_poly([], 5) == 0

    def test_elements_outside_the_field_are_refused(self):
        for bad in (256, -1):
            with pytest.raises(ValueError):
                ss._gmul(bad, 1)
        with pytest.raises(TypeError):
            ss._gmul(1, 2, 3)


class TestSplitCombine:
    def test_two_of_three(self):
        secret = b"api-key-\x00\xff\x80-\xe2\x82\xac"
        shares = split(secret, n=3, k=2)
        assert [x for x, _ in shares] == [1, 2, 3]
        assert all(isinstance(s, tuple) and isinstance(s[1], bytes) and len(s[1]) == len(secret) for s in shares)
        for pair in itertools.permutations(shares, 2):
            assert combine(list(pair)) == secret
        assert combine(shares) == secret
        assert combine(tuple([list(s) for s in shares[::-1]])) == secret

    @pytest.mark.parametrize("n,k", [(5, 3), (6, 6), (7, 2)])
    def test_any_k_shares_rebuild_and_match_plain_lagrange(self, n, k):
        secret = os.urandom(24)
        shares = split(secret, n, k)
        for subset in itertools.combinations(shares, k):
            assert combine(list(subset)) == secret
        assert oracle_combine(shares[:k]) == secret

    def test_large_secret(self):
        secret = os.urandom(100_000)
        shares = split(secret, 4, 3)
        assert combine([shares[3], shares[0], shares[2]]) == secret

    def test_threshold_bounds(self):
        assert len(split(b"s", 255, 255)) == 255
        assert combine(split(b"s", 255, 255)) == b"s"
        assert split(b"s", 2, 2)[1][0] == 2
        for n, k in [(256, 2), (3, 1), (3, 4), (2, 3), (0, 0), (-1, -2), (10**30, 2), (3, -(10**30))]:
            with pytest.raises(ValueError) as err:
                split(b"secret", n, k)
            assert str(err.value) == RANGE_MESSAGE

    def test_empty_secret(self):
        shares = split(b"", 4, 2)
        assert shares == [(1, b""), (2, b""), (3, b""), (4, b"")]
        assert combine(shares[:2]) == b""

    def test_fresh_coefficients_every_split(self):
        secret = b"the same secret"
        a, b = split(secret, 3, 2), split(secret, 3, 2)
        assert a != b
        assert combine(a[:2]) == combine(b[1:]) == secret

    def test_too_few_shares_give_a_wrong_secret_silently(self):
        secret = os.urandom(32)
        shares = split(secret, 5, 3)
        wrong = combine(shares[:2])
        assert len(wrong) == len(secret) and wrong != secret

    def test_secret_kinds(self):
        assert combine(split(bytearray(b"abc"), 2, 2)) == b"abc"
        with pytest.raises(TypeError):
            split("text secret", 3, 2)
        with pytest.raises(TypeError):
            split(b"s", 3.0, 2)


class TestCombineRefusals:
    def test_fewer_than_two(self):
        for shares in ([], [(1, b"ab")]):
            with pytest.raises(ValueError) as err:
                combine(shares)
            assert str(err.value) == "need at least 2 shares"

    def test_lengths_differ(self):
        with pytest.raises(ValueError) as err:
            combine([(1, b"abcd"), (2, b"abcde")])
        assert str(err.value) == "shares differ in length"

    def test_duplicate_share(self):
        shares = split(b"secret", 3, 2)
        with pytest.raises(ZeroDivisionError) as err:
            combine([shares[0], shares[0]])
        assert str(err.value) == "division by zero in GF(256)"

    def test_malformed_elements(self):
        with pytest.raises(IndexError):
            combine([(1,), (2, b"ab")])
        with pytest.raises(ValueError, match="too many values to unpack"):
            combine([(1, b"ab"), (2, b"ab", 3)])
        with pytest.raises(ValueError, match="not enough values to unpack"):
            combine([(1, b"ab"), (2,)])
        with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
            combine([(1, b"ab"), 5])
        with pytest.raises(TypeError):
            combine([(1, b"ab"), (2, "ab")])
        with pytest.raises(TypeError):
            combine(iter([(1, b"ab"), (2, b"ab")]))

    def test_first_fault_in_list_order_is_reported(self):
        with pytest.raises(ValueError, match="shares differ in length"):
            combine([(1, b"ab"), (2, b"abc"), 5])

    @pytest.mark.parametrize("x", [256, 1000, -1, -255, 2**70])
    def test_coordinates_outside_the_field(self, x):
        with pytest.raises(ValueError):
            combine([(1, b"ab"), (x, b"cd")])

    def test_zero_and_255_are_field_elements(self):
        shares = split(b"k", 255, 2)
        assert combine([shares[0], shares[254]]) == b"k"
        # A share at x = 0 is the secret itself; interpolation takes it as is.
        assert combine([(0, b"z"), (1, b"q")]) == b"z"
