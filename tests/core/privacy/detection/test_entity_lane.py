import logging
import sys
import types
from decimal import Decimal

import pytest

from core.privacy.detection import entity_lane
from core.privacy.detection.entity_lane import EntityLane
from core.privacy.models import SensitiveKind

import detection_oracle as oracle

LOGGER = "core.privacy.detection.entity_lane"
MIXED = "Lives at 12 Oak Street since 2024-01-31, write to ann@example.com"


def found(text, **kw):
    return [(h.rule_id, h.value, h.start, h.end) for h in EntityLane(**kw).detect(text)]


def test_defaults_and_first_call_logging(caplog):
    lane = EntityLane()
    assert lane.backend == "fallback" and lane._backend == "fallback"
    assert lane.threshold == 0.5 and lane._names == [] and lane._nlp is None and lane._logged is False
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert lane.detect("") == []
        assert lane.detect("still nothing") == []
    records = [r for r in caplog.records if r.name == LOGGER]
    assert [r.getMessage() for r in records] == ["prompt-privacy entity lane backend: fallback"]
    assert records[0].levelno == logging.INFO and lane._logged is True


@pytest.mark.parametrize(
    "text, expected",
    [
        ("on 2024-01-31", [("ner.date", "2024-01-31", 3, 13)]),
        ("1/2/24 and 12-31-2024", [("ner.date", "1/2/24", 0, 6), ("ner.date", "12-31-2024", 11, 21)]),
        ("born 3/4/1990.", [("ner.date", "3/4/1990", 5, 13)]),
        ("2024/01/31 2024-1-31 31.12.2024 1/2/2", []),
        ("\u0662\u0660\u0662\u0664-\u0660\u0661-\u0663\u0661", [("ner.date", "\u0662\u0660\u0662\u0664-\u0660\u0661-\u0663\u0661", 0, 10)]),
        ("12 Oak Street", [("ner.address", "12 Oak Street", 0, 13)]),
        ("at 48 Maple Ct now", [("ner.address", "48 Maple Ct", 3, 14)]),
        ("7 Elm Ave.", [("ner.address", "7 Elm Ave", 0, 9)]),
        ("5 oak street, 123456 Oak Street, 7 O Street, 7 Oak Lanes", []),
        ("1 Martin Luther King Blvd", [("ner.address", "1 Martin Luther King Blvd", 0, 25)]),
        ("9\u00a0Pine\u00a0Road", [("ner.address", "9\u00a0Pine\u00a0Road", 0, 11)]),
        ("x@y.z", []),
        ("mail a.b@ex-ample.org.", [("ner.email", "a.b@ex-ample.org", 5, 21)]),
        ("jos\u00e9@example.com", []),  # the local part takes ASCII only, and none touches the @
    ],
)
def test_fallback_patterns(text, expected):
    assert found(text) == expected


def test_passes_come_in_order_whatever_the_positions():
    assert [h.rule_id for h in EntityLane().detect(MIXED)] == ["ner.email", "ner.date", "ner.address"]


@pytest.mark.parametrize(
    "threshold, rules",
    [
        (0.5, ["ner.email", "ner.date", "ner.address", "ner.gazetteer"]),
        (0.6, ["ner.email", "ner.date", "ner.address", "ner.gazetteer"]),
        (0.7, ["ner.email", "ner.gazetteer"]),
        (0.8, ["ner.email", "ner.gazetteer"]),
        (0.9, ["ner.email"]),
        (0.9000001, []),
        (Decimal("0.85"), ["ner.email"]),
        (1, []),
        (float("nan"), []),
    ],
)
def test_threshold_is_inclusive(threshold, rules):
    lane = EntityLane(threshold, ["Lives"])
    assert [h.rule_id for h in lane.detect(MIXED)] == rules
    assert lane.threshold is threshold


def test_a_threshold_that_cannot_be_compared_fails_only_when_a_hit_is_compared():
    lane = EntityLane(threshold="high")
    assert lane.detect("nothing here") == []
    with pytest.raises(TypeError):
        lane.detect(MIXED)


def test_gazetteer():
    assert found("Ann, Anna, Annual, ann", names=["Ann"]) == [
        ("ner.gazetteer", "Ann", 0, 3), ("ner.gazetteer", "Ann", 5, 8), ("ner.gazetteer", "Ann", 11, 14)]
    assert found("Dr. Who and Drx Who", names=["Dr. Who"]) == [("ner.gazetteer", "Dr. Who", 0, 7)]
    # names are matched in list order, overlaps kept
    assert found("Anna", names=["Ann", "Anna"]) == [("ner.gazetteer", "Ann", 0, 3), ("ner.gazetteer", "Anna", 0, 4)]
    assert found("ann@example.com", names=["ann"]) == [
        ("ner.email", "ann@example.com", 0, 15), ("ner.gazetteer", "ann", 0, 3)]
    assert found("\U0001f600Zo\u00eb and Zo\u00eb", names=["Zo\u00eb"]) == [
        ("ner.gazetteer", "Zo\u00eb", 1, 4), ("ner.gazetteer", "Zo\u00eb", 9, 12)]
    assert found("aaaa", names=["aa"]) == [("ner.gazetteer", "aa", 0, 2), ("ner.gazetteer", "aa", 2, 4)]
    for hit in EntityLane(names=["Ann"]).detect("Ann"):
        assert hit.kind is SensitiveKind.PII and hit.confidence == 0.8 and hit.lane == "ner"


def test_an_empty_gazetteer_name_is_ignored():
    # Taken literally it would match at every position as an empty span.
    assert found("abc", names=["", "b"]) == [("ner.gazetteer", "b", 1, 2)]
    assert found("abc", names=[""]) == []


def test_gazetteer_is_the_callers_list():
    names = ["Ann"]
    lane = EntityLane(names=names)
    assert lane._names is names
    names.append("Bob")
    assert [h.value for h in lane.detect("Bob and Ann")] == ["Ann", "Bob"]
    empty = []
    lane = EntityLane(names=empty)
    assert lane._names == [] and lane._names is not empty
    with pytest.raises(TypeError):
        EntityLane(names=[7]).detect("text")


def test_agrees_with_python_re_on_generated_texts():
    names = ["Ann", "Dr. Who", "Zo\u00eb", ""]
    lane = EntityLane(names=names)
    for text in oracle.corpus(seed=3):
        assert oracle.as_tuples(lane.detect(text)) == oracle.entity_fallback(text, names=names), repr(text)


# --- the spaCy back end, through a planted `spacy` module -----------------------------------

class FakeEnt:
    def __init__(self, text, doc_text, label):
        self.text, self.label_ = text, label
        self.start_char = doc_text.index(text)
        self.end_char = self.start_char + len(text)


class FakeNlp:
    def __init__(self, name):
        self.name, self.calls = name, 0

    def __call__(self, text):
        self.calls += 1
        labels = {"Alice": "PERSON", "Paris": "GPE", "Monday": "DATE", "Alps": "LOC", "Acme": "ORG"}
        return types.SimpleNamespace(ents=[FakeEnt(w, text, labels[w]) for w in labels if w in text])


def plant_spacy(monkeypatch, available=("en_core_web_lg", "en_core_web_sm"), load_error=OSError):
    spacy = types.ModuleType("spacy")
    spacy.loaded = []

    def load(name):
        if name not in available:
            raise load_error(f"[E050] Can't find model '{name}'")
        spacy.loaded.append(name)
        return FakeNlp(name)

    spacy.load = load
    monkeypatch.setitem(sys.modules, "spacy", spacy)
    return spacy


TEXT = "Alice of Acme flew from Paris over the Alps on Monday; mail alice@example.com"


def test_spacy_large_pipeline_is_preferred(monkeypatch):
    spacy = plant_spacy(monkeypatch)
    lane = EntityLane()
    assert lane.backend == "spacy:en_core_web_lg" and spacy.loaded == ["en_core_web_lg"]
    assert lane._nlp.name == "en_core_web_lg"


def test_spacy_small_pipeline_and_entities(monkeypatch, caplog):
    plant_spacy(monkeypatch, available=("en_core_web_sm",))
    lane = EntityLane(threshold=0.85, names=["alice"])
    assert lane.backend == "spacy:en_core_web_sm"
    with caplog.at_level(logging.INFO, logger=LOGGER):
        hits = lane.detect(TEXT)
    assert "prompt-privacy entity lane backend: spacy:en_core_web_sm" in caplog.messages
    # entity order; ORG ignored; no e-mail or gazetteer search
    assert [(h.rule_id, h.value, h.start, h.end) for h in hits] == [
        ("ner.person", "Alice", 0, 5), ("ner.gpe", "Paris", 24, 29), ("ner.date", "Monday", 47, 53),
        ("ner.loc", "Alps", 39, 43)]
    assert {(h.kind, h.confidence, h.lane) for h in hits} == {(SensitiveKind.PII, 0.85, "ner")}
    lane.threshold = 0.86
    assert lane.detect(TEXT) == [] and lane._nlp.calls == 2


def test_spacy_missing_or_failing_gives_the_fallback(monkeypatch):
    plant_spacy(monkeypatch, available=())
    assert EntityLane().backend == "fallback"
    broken = types.ModuleType("spacy")

    def fail(name):
        raise RuntimeError("no")

    broken.load = fail
    monkeypatch.setitem(sys.modules, "spacy", broken)
    assert EntityLane().backend == "fallback"
    monkeypatch.setitem(sys.modules, "spacy", None)  # import raises ImportError
    assert EntityLane().backend == "fallback"
    assert entity_lane._spacy_model() is None


def test_interrupts_while_loading_are_not_swallowed(monkeypatch):
    plant_spacy(monkeypatch, available=(), load_error=KeyboardInterrupt)
    with pytest.raises(KeyboardInterrupt):
        EntityLane()


def test_each_lane_loads_its_own_pipeline(monkeypatch):
    spacy = plant_spacy(monkeypatch)
    a, b = EntityLane(), EntityLane()
    assert a._nlp is not b._nlp and spacy.loaded == ["en_core_web_lg", "en_core_web_lg"]
