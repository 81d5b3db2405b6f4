import logging

import pytest

from core.crypto.cipher_policy import CipherPolicy, NotReversibleError
from core.crypto.key_locker import ClientKeyLocker
from core.privacy.anonymizer import placeholder_for
from core.privacy.deanonymizer import deanonymize
from core.privacy.models import AnonymizationRecord, SensitiveKind

LOGGER = "core.privacy.deanonymizer"
KEY = b"k" * 32
A, B, C = (placeholder_for(v, KEY) for v in ("alice", "bob", "carol"))


class Engine:
    """Opens {"v": ...}; {"oneway": ...} is one-way; {"bad": ...} fails."""

    def __init__(self):
        self.calls = []

    def reverse(self, sealed):
        self.calls.append(dict(sealed))
        if "oneway" in sealed:
            raise NotReversibleError("HMAC tokenization is one-way by design")
        if "bad" in sealed:
            raise ValueError("unknown sealed technique 'bad'")
        return sealed["v"]


def record(**sealed_by_ph):
    return AnonymizationRecord(anonymized_text="", sealed=sealed_by_ph, hit_count=len(sealed_by_ph))


def test_empty_record_returns_the_text_and_calls_nothing():
    engine = Engine()
    assert deanonymize(f"x {A}", record(), engine) == f"x {A}"
    assert engine.calls == []


def test_placeholder_twice_is_restored_twice_with_one_reverse():
    engine = Engine()
    assert deanonymize(f"{A} and {A}.", record(**{A: {"v": "alice"}}), engine) == "alice and alice."
    assert engine.calls == [{"v": "alice"}]


def test_absent_placeholders_cost_nothing_and_foreign_ones_stay(caplog):
    engine = Engine()
    rec = record(**{A: {"v": "alice"}, B: {"bad": 1}})
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert deanonymize(f"{A} meets {C}", rec, engine) == f"alice meets {C}"
    assert engine.calls == [{"v": "alice"}]
    assert caplog.records == []


def test_one_way_values_stay_silently(caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert deanonymize(f"{A}/{B}", record(**{A: {"oneway": 1}, B: {"v": "bob"}}), Engine()) == f"{A}/bob"
    assert caplog.records == []


def test_failures_stay_and_are_logged_by_placeholder_only(caplog):
    rec = record(**{A: {"bad": "alice-secret-value"}, B: {"v": "bob"}})
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert deanonymize(f"{A} {B}", rec, Engine()) == f"{A} bob"
    [entry] = caplog.records
    assert entry.name == LOGGER and entry.levelno == logging.ERROR
    assert entry.getMessage().startswith(f"Failed to reverse placeholder {A}")
    assert "alice-secret-value" not in entry.getMessage()


def test_a_value_that_is_not_text_is_a_failure_of_that_placeholder(caplog):
    class Numbers(Engine):
        def reverse(self, sealed):
            return 42

    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert deanonymize(f"{A}", record(**{A: {"v": "x"}}), Numbers()) == A
    assert len(caplog.records) == 1


def test_unknown_technique_with_the_real_policy(caplog):
    engine = CipherPolicy(ClientKeyLocker.from_master(b"m" * 32))
    sealed_bob = engine.seal("bob", SensitiveKind.PII)
    rec = record(**{A: {"t": "nope"}, B: sealed_bob})
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert deanonymize(f"{A} {B}", rec, engine) == f"{A} bob"
    assert [r.getMessage().splitlines()[0] for r in caplog.records] == [f"Failed to reverse placeholder {A}"]


def test_an_interrupt_in_reverse_ends_the_call():
    class Interrupted(Engine):
        def reverse(self, sealed):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        deanonymize(A, record(**{A: {"v": "x"}}), Interrupted())


def test_a_restored_value_holding_a_later_placeholder_is_opened_in_turn():
    # The walk goes in the record's order over the working text.
    rec = record(**{A: {"v": f"<{B}>"}, B: {"v": "bob"}})
    assert deanonymize(A, rec, Engine()) == "<bob>"
    rec = record(**{B: {"v": "bob"}, A: {"v": f"<{B}>"}})
    assert deanonymize(A, rec, Engine()) == f"<{B}>"


def test_a_record_without_sealed_fails():
    class NoSealed:
        pass

    with pytest.raises(AttributeError):
        deanonymize("text", NoSealed(), Engine())
