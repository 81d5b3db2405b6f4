import dataclasses
import enum

import pytest

from core.crypto.cipher_policy import CipherPolicy
from core.crypto.key_locker import ClientKeyLocker
from core.privacy.models import (
    AnonymizationRecord,
    DetectionHit,
    EncryptionPolicy,
    SensitiveKind,
    Technique,
)

HIT = dict(value="123-45-6789", kind=SensitiveKind.SSN, rule_id="regex.ssn", confidence=0.95, start=4, end=15, lane="regex")


def test_sensitive_kind_is_a_str_enum_looked_up_by_value():
    assert issubclass(SensitiveKind, enum.StrEnum)
    names = {"PII", "IDENTIFIER", "SSN", "PAN", "CREDENTIAL", "MARKING"}
    assert names <= set(SensitiveKind.__members__)
    other = SensitiveKind("other")
    assert other.value == "other"
    for kind in SensitiveKind:
        assert SensitiveKind(kind.value) is kind
        assert kind == kind.value and kind.value == kind.value.lower()
    with pytest.raises(ValueError):
        SensitiveKind("no-such-kind")
    # inspection upper-cases the value for its tag
    assert f"[REDACTED:{SensitiveKind.SSN.value.upper()}]" == "[REDACTED:SSN]"


def test_technique_has_the_six_members():
    assert issubclass(Technique, enum.StrEnum)
    assert list(Technique.__members__) == [
        "DETERMINISTIC", "FORMAT_CIPHER", "ENVELOPE", "SHARE_SPLITTER", "HMAC_TOKENIZATION", "HOMOMORPHIC"]
    assert len(set(Technique)) == 6


def test_default_policy_answers_a_technique_for_every_kind():
    policy = EncryptionPolicy()
    for kind in SensitiveKind:
        technique = policy.technique_for(kind)
        assert isinstance(technique, Technique)
        assert policy.technique_for(kind.value) is technique
    with pytest.raises(ValueError):
        policy.technique_for("no-such-kind")


def test_default_policy_never_picks_a_one_way_or_keyless_technique():
    # Every default sealing must come back for the key holder and only for it:
    # HMAC cannot be reversed, shares carry the value without any key, and
    # Paillier maps die with the instance.
    unsafe = {Technique.HMAC_TOKENIZATION, Technique.SHARE_SPLITTER, Technique.HOMOMORPHIC}
    assert not {EncryptionPolicy().technique_for(k) for k in SensitiveKind} & unsafe


@pytest.mark.parametrize("kind", list(SensitiveKind))
def test_default_policy_seals_each_kind_reversibly(kind):
    engine = CipherPolicy(ClientKeyLocker.from_master(b"m" * 16))
    for value in ["jane@example.com", "123-45-6789", "4111 1111 1111 1111", "SECRET//NOFORN", ""]:
        assert engine.reverse(engine.seal(value, kind)) == value


def test_detection_hit_is_built_by_keyword_and_frozen():
    hit = DetectionHit(**HIT)
    assert (hit.value, hit.kind, hit.rule_id, hit.confidence, hit.start, hit.end, hit.lane) == tuple(HIT.values())
    assert hit.kind is SensitiveKind.SSN
    with pytest.raises(TypeError):
        DetectionHit(*HIT.values())
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'lane'"):
        DetectionHit(**{k: v for k, v in HIT.items() if k != "lane"})
    with pytest.raises(dataclasses.FrozenInstanceError):
        hit.start = 0
    assert hit == DetectionHit(**HIT) and hash(hit) == hash(DetectionHit(**HIT))
    assert hit != DetectionHit(**{**HIT, "end": 14})
    assert hit.as_dict() == {**HIT, "kind": "ssn"}


def test_kind_given_by_value_becomes_the_member():
    # the redactor compares kinds with MARKING by identity
    hit = DetectionHit(**{**HIT, "kind": "marking"})
    assert hit.kind is SensitiveKind.MARKING


def test_model_copy_replaces_named_fields_and_leaves_the_original():
    hit = DetectionHit(**HIT)
    moved = hit.model_copy(update={"start": 104, "end": 115})
    assert (moved.start, moved.end) == (104, 115)
    assert moved.model_copy(update={"start": 4, "end": 15}) == hit
    assert (hit.start, hit.end) == (4, 15)
    assert hit.model_copy() == hit and hit.model_copy() is not hit
    with pytest.raises(TypeError):
        hit.model_copy(update={"no_such_field": 1})
    with pytest.raises(ValueError):
        hit.model_copy(update={"end": 3})  # the copy is validated as well


@pytest.mark.parametrize("change, error", [
    ({"kind": "no-such-kind"}, ValueError),
    ({"kind": 3}, TypeError),
    ({"start": -1}, ValueError),
    ({"end": 3}, ValueError),
    ({"confidence": 1.5}, ValueError),
    ({"confidence": float("nan")}, ValueError),
    ({"confidence": "0.9"}, TypeError),
    ({"start": 4.0}, TypeError),
    ({"value": None}, TypeError),
    ({"rule_id": None}, TypeError),
])
def test_detection_hit_validates_its_fields(change, error):
    with pytest.raises(error):
        DetectionHit(**{**HIT, **change})


def test_integer_confidence_is_taken_as_a_float_and_empty_spans_are_allowed():
    hit = DetectionHit(**{**HIT, "confidence": 1, "start": 7, "end": 7, "value": ""})
    assert hit.confidence == 1.0 and isinstance(hit.confidence, float)


def test_refused_fields_do_not_echo_the_sensitive_value():
    with pytest.raises(TypeError) as err:
        DetectionHit(**{**HIT, "confidence": "high"})
    assert "123-45-6789" not in str(err.value)


def test_anonymization_record_keeps_the_sealed_maps_in_order():
    sealed = {f"[ENC:{i:016x}]": {"t": "deterministic", "ct": f"c{i}"} for i in (3, 1, 2)}
    record = AnonymizationRecord(anonymized_text="call [ENC:0000000000000003]", sealed=sealed, hit_count=4)
    assert record.anonymized_text == "call [ENC:0000000000000003]"
    assert record.hit_count == 4
    assert list(record.sealed) == list(sealed) and record.sealed == sealed
    assert record.as_dict() == {"anonymized_text": record.anonymized_text, "sealed": sealed, "hit_count": 4}
    with pytest.raises(dataclasses.FrozenInstanceError):
        record.hit_count = 5
    with pytest.raises(TypeError):
        AnonymizationRecord("text", sealed, 4)
    with pytest.raises(TypeError):
        AnonymizationRecord(anonymized_text="t", sealed=[("a", {})], hit_count=1)
    assert AnonymizationRecord(anonymized_text="t", sealed={}, hit_count=0).sealed == {}
