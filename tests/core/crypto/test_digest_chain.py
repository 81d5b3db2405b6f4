import datetime
import enum
import hashlib
import hmac
import json

import pytest

from core.crypto.digest_chain import (
    GENESIS,
    DigestChain,
    chain_head,
    compute_row_hash,
    head_commitment,
    verify_chain,
    verify_commitment,
)


def oracle_hash(entry, prev_hash, key=None):
    body = {k: v for k, v in entry.items() if k not in ("prev_hash", "row_hash")}
    canonical = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=True, default=str)
    payload = (canonical + "|" + prev_hash).encode("utf-8")
    if key is None:
        return hashlib.sha256(payload).hexdigest()
    return hmac.new(key, payload, hashlib.sha256).hexdigest()


def oracle_commitment(head, length, key=None):
    body = f"{head}|{length}".encode()
    return hashlib.sha256(body).hexdigest() if key is None else hmac.new(key, body, hashlib.sha256).hexdigest()


class Colour(str, enum.Enum):
    RED = "red"


class Level(enum.IntEnum):
    HIGH = 3


ROWS = [
    {"tenant": "acme", "detail": {"nested": {"z": [1, 2.5, None, True], "a": "é—€😀"}}},
    {"floats": [1e-05, 1e16, 1e15, 0.1, -0.0, 1.7976931348623157e308, 5e-324, 123456789012345678.0]},
    {"big": 2**64, "neg": -(2**63) - 1, "huge": 10**40},
    {"text": "quote\" back\\ nl\n tab\t del\x7f nul\x00 slash/ \u2028"},
    {"enum": Colour.RED, "int_enum": Level.HIGH, "when": datetime.datetime(2026, 12, 17, 18, 19, 32)},
    {"nan": float("nan"), "inf": float("inf"), "ninf": float("-inf")},
    {"b": 1, "a": {"d": 1, "c": {"f": 1, "e": 2}}},
    {},
]


@pytest.mark.parametrize("entry", ROWS)
@pytest.mark.parametrize("key", [None, b"", b"chain-key"])
def test_row_hash_matches_python_json_and_hashlib(entry, key):
    assert compute_row_hash(entry, GENESIS, key) == oracle_hash(entry, GENESIS, key)
    assert compute_row_hash(entry=entry, prev_hash="ab" * 32, key=key) == oracle_hash(entry, "ab" * 32, key)


def test_genesis_and_key_forms():
    assert GENESIS == "0" * 64
    entry = {"x": 1}
    assert compute_row_hash(entry, GENESIS, b"") != compute_row_hash(entry, GENESIS)


def test_member_order_and_meta_members_do_not_enter_the_digest():
    a = {"x": 1, "y": {"p": 1, "q": 2}}
    b = {"y": {"q": 2, "p": 1}, "x": 1}
    assert compute_row_hash(a, GENESIS) == compute_row_hash(b, GENESIS)
    with_meta = {"prev_hash": "zz", "x": 1, "row_hash": "yy", "y": {"p": 1, "q": 2}}
    assert compute_row_hash(with_meta, GENESIS) == compute_row_hash(a, GENESIS)
    # Nested maps keep such keys.
    assert compute_row_hash({"n": {"row_hash": 1}}, GENESIS) != compute_row_hash({"n": {}}, GENESIS)


def test_chain_builds_rows_and_advances_only_on_success():
    chain = DigestChain()
    entry = {"tenant": "t", "detail": {"k": [1]}}
    row = chain.chain(entry)
    assert list(row) == ["tenant", "detail", "prev_hash", "row_hash"]
    assert row["prev_hash"] == GENESIS and row["row_hash"] == oracle_hash(entry, GENESIS)
    assert row["detail"] is entry["detail"]          # shallow copy
    assert "row_hash" not in entry                    # caller's map untouched
    assert chain.prev == row["row_hash"]

    second = chain.chain({"row_hash": "old", "x": 2, "prev_hash": "old"})
    assert list(second) == ["row_hash", "x", "prev_hash"]  # existing keys keep their position
    assert second["prev_hash"] == row["row_hash"]

    before = chain.prev
    with pytest.raises(TypeError):
        chain.chain(["not", "a", "map"])
    assert chain.prev == before
    assert verify_chain([row, second])


def test_chain_with_key_and_seed_continues_a_log():
    key = b"k"
    first = DigestChain(key)
    rows = [first.chain({"i": i}) for i in range(3)]
    resumed = DigestChain(key=key, prev=chain_head(rows))
    rows.append(resumed.chain({"i": 3}))
    assert verify_chain(rows, key)
    assert not verify_chain(rows)          # another key (or none) fails from the first row
    assert not verify_chain(rows, b"other")


def make_chain(n, key=None):
    chain = DigestChain(key)
    return [chain.chain({"seq": i, "detail": {"v": i / 3}}) for i in range(n)]


def test_verification_finds_tampering():
    rows = make_chain(5)
    assert verify_chain(rows) and verify_chain([])
    tampered = [dict(r) for r in rows]
    tampered[2]["detail"] = {"v": 0}
    assert not verify_chain(tampered)
    assert not verify_chain(rows[:2] + rows[3:])      # a deleted middle row
    assert verify_chain(rows[:-1])                    # a deleted last row still verifies
    upper = [dict(r) for r in rows]
    upper[1]["row_hash"] = upper[1]["row_hash"].upper()
    assert not verify_chain(upper)
    no_hash = [dict(r) for r in rows]
    no_hash[-1]["row_hash"] = ""
    assert chain_head(no_hash) == GENESIS and not verify_chain(no_hash)
    with pytest.raises(TypeError):
        verify_chain([rows[0], "not a map"])


@pytest.mark.parametrize("key", [None, b"anchor-key"])
def test_commitments_detect_truncation_and_rollback(key):
    assert head_commitment([], key) == {"head": GENESIS, "length": 0, "commitment": oracle_commitment(GENESIS, 0, key)}
    rows = make_chain(6, key)
    anchor = head_commitment(rows[:4], key)
    assert list(anchor) == ["head", "length", "commitment"]
    assert anchor == {"head": rows[3]["row_hash"], "length": 4,
                      "commitment": oracle_commitment(rows[3]["row_hash"], 4, key)}
    assert verify_commitment(rows, anchor, key)               # grown since the anchor
    assert verify_commitment(rows[:4], anchor, key)
    assert not verify_commitment(rows[:3], anchor, key)       # truncated
    replacement = DigestChain(key)                             # another valid chain of the anchored length
    other = [replacement.chain({"other": i}) for i in range(4)]
    assert verify_chain(other, key)
    assert not verify_commitment(other, anchor, key)


def test_anchor_forms():
    rows = make_chain(3)
    good = head_commitment(rows)
    assert verify_commitment(rows, {"length": "3", "commitment": good["commitment"]})
    assert verify_commitment(rows, {"length": 3.9, "commitment": good["commitment"]})
    zero = {"length": 0, "commitment": oracle_commitment(GENESIS, 0)}
    assert verify_commitment(rows, zero)
    for bad in [
        {"length": "three", "commitment": good["commitment"]},
        {"length": 3},
        {"commitment": good["commitment"]},
        {"length": 3, "commitment": good["commitment"].upper()},
        {"length": -1, "commitment": good["commitment"]},
        {"length": float("nan"), "commitment": good["commitment"]},
        "not a map",
    ]:
        assert verify_commitment(rows, bad) is False
    assert verify_commitment(rows, good, b"wrong key") is False


def test_repr_never_shows_the_key():
    chain = DigestChain(b"super-secret-key")
    assert "super-secret" not in repr(chain)
    assert chain.key == b"super-secret-key"


def test_non_string_keys_sort_by_their_text_not_as_json_dumps_would():
    # The canonical body orders members by key text in code-point order at
    # every level, so 10 comes before 9; json.dumps(sort_keys=True) would
    # sort the numbers first and put 9 before 10.
    entry = {"detail": {9: "nine", 10: "ten", 100: "hundred"}}
    ours = compute_row_hash(entry, GENESIS)
    text_order = '{"detail":{"10":"ten","100":"hundred","9":"nine"}}'
    assert ours == hashlib.sha256((text_order + "|" + GENESIS).encode()).hexdigest()
    assert ours != oracle_hash(entry, GENESIS)
