import logging
import sys
import types

import pytest

import core.ingest.outline_finder as of
from core.ingest.outline_finder import (
    Heading, derive_global_heading_order, detect_headings_heuristic, detect_headings_llm, normalize_and_merge)


@pytest.mark.parametrize(
    "title,norm",
    [
        ("SECTION L – INSTRUCTIONS:", "section l - instructions"),
        ("Section L - Instructions", "section l - instructions"),
        ("  Section\t 3.1. ", "section 3.1"),
        ("---", ""),
        (" \n ", ""),
        ("x. :", "x."),
        ("Straße — Teil", "strasse - teil"),
        ("A\u2014", "a"),
        (None, ""),
        (12, ""),
    ],
)
def test_normalize_title(title, norm):
    assert of._normalize_title(title) == norm


def test_heuristic_detection():
    text = ("Intro\nSection L – Instructions to Offerors\r\nSubsection 3 notes\nSection 3.1 Scope of Work here\n"
            "Costs are high\nPrice-based evaluation\nSECTION L – instructions to offerors\nPast Performance")
    got = detect_headings_heuristic(text)
    assert got[0] == {"title": "section l - instructions to offerors",
                      "titleRaw": "Section L – Instructions to Offerors", "startCharIndex": 6}
    titles = [h["title"] for h in got]
    assert titles == ["section l - instructions to offerors", "section 3.1 scope of work here",
                      "price-based evaluation", "past performance"]
    assert [h["startCharIndex"] for h in got] == [text.index(h["titleRaw"]) for h in got]
    assert list(got[0]) == ["title", "titleRaw", "startCharIndex"]
    assert detect_headings_heuristic("") == [] and detect_headings_heuristic(None) == []
    # Offsets count code points.
    assert detect_headings_heuristic("ééé\nPricing")[0]["startCharIndex"] == 4


def test_merge_rules():
    items = [{"title": "Scope of Work", "startCharIndex": "120"},
             {"title": "scope of work.", "startCharIndex": 80, "titleRaw": "SCOPE OF WORK."},
             {"title": "Bad", "startCharIndex": "abc"}, {"title": "Bad2", "startCharIndex": None}, "not a map",
             {"title": "Float", "startCharIndex": 7.9}, {"title": "Flag", "startCharIndex": True},
             {"startCharIndex": 1}, {"title": "---", "startCharIndex": 0}, {"title": "Num", "startCharIndex": " 1_0 "}]
    before = [dict(i) if isinstance(i, dict) else i for i in items]
    assert normalize_and_merge(items) == [
        {"title": "flag", "titleRaw": "Flag", "startCharIndex": 1},
        {"title": "float", "titleRaw": "Float", "startCharIndex": 7},
        {"title": "num", "titleRaw": "Num", "startCharIndex": 10},
        {"title": "scope of work", "titleRaw": "SCOPE OF WORK.", "startCharIndex": 80}]
    assert items == before
    many = [{"title": f"T{i}", "startCharIndex": 100 - i} for i in range(50)]
    out = normalize_and_merge(many)
    assert len(out) == 40 and out[0]["title"] == "t49" and out[-1]["title"] == "t10"
    assert normalize_and_merge(many, cap=0) == [] and len(normalize_and_merge(many, cap=-2)) == 48
    assert len(normalize_and_merge(many, cap=None)) == 50
    assert normalize_and_merge(None) == [] and normalize_and_merge([], cap="x") == []
    with pytest.raises(TypeError):
        normalize_and_merge(5)
    with pytest.raises(TypeError):
        normalize_and_merge(many, cap="x")
    assert Heading("a", 1) == Heading(title="a", startCharIndex=1) and hash(Heading("a", 1)) == hash(Heading("a", 1))


@pytest.mark.parametrize(
    "volumes,fallback,expected",
    [
        ({}, None, ["section l - instructions", "section m - evaluation factors", "statement of work",
                    "scope of work", "performance work statement", "past performance", "pricing", "price", "cost"]),
        ({}, ["Scope of Work", "SCOPE OF WORK", ""], ["scope of work", "scope of work", ""]),
        ({"A": [], "B": []}, ["Cost", ""], ["cost"]),
        ({"A": [{"title": "One"}, {"title": "Two"}, {"title": "Shared"}],
          "B": [{"title": "Shared"}, {"title": "B1"}, {"title": "B2"}, {"title": "B3"}, {"title": "B4"}]},
         ["Price", "b1"], ["shared", "b1", "b2", "b3", "b4", "one", "two", "price"]),
    ],
)
def test_global_order(volumes, fallback, expected):
    assert derive_global_heading_order(volumes, fallback) == expected


class FakeHub:
    """Stands in for the assistant: replies from a script, records who asked."""
    replies = []
    made = []

    def __init__(self, user_id, org_id, config):
        FakeHub.made.append((user_id, org_id))
        self.calls = []

    def run_task(self, prompt, enrich_context=True):
        assert enrich_context is False
        assert prompt.startswith("Return ONLY a JSON array") and prompt.endswith("\n>>>\n")
        r = FakeHub.replies.pop(0)
        if isinstance(r, Exception):
            raise r
        return r


@pytest.fixture
def hub(monkeypatch):
    mod = types.ModuleType("core.ai.converse_hub")
    mod.ConverseHub = FakeHub
    monkeypatch.setitem(sys.modules, "core.ai.converse_hub", mod)
    FakeHub.replies, FakeHub.made = [], []
    return FakeHub


@pytest.fixture
def windows(monkeypatch):
    import core.config as config

    def set_sizes(size, overlap):
        # A plain object: the real settings refuse the out-of-range sizes this also tries.
        cfg = types.SimpleNamespace(processing=types.SimpleNamespace(
            heading_llm_chunk_size=size, heading_llm_overlap=overlap))
        monkeypatch.setattr(config, "get_module_config_or_load", lambda: cfg)
    return set_sizes


def test_llm_detection_windows_and_replies(hub, windows, caplog):
    caplog.set_level(logging.DEBUG, logger="core.ingest.outline_finder")
    windows(20, 5)
    text = "Scope of Work here. " + "PAST  performance x " + "tail Pricing end."
    hub.replies = [
        'Sure:\n```json\n[{"title": "Scope of Work", "startCharIndex": 99}]\n```\nbye',
        RuntimeError("model down"),
        '```JSON\n[{"title": "Pricing"}]\n```',
        '[{"title": "Pricing"}, "plain", {"title": 5}, {"title": "  "}, {"title": "absent title"}]',
    ]
    got = detect_headings_llm(text, org_id="acme", user_id="u1", chunk_size=3, overlap=1)
    assert hub.made == [("u1", "acme")]
    assert got == [{"title": "scope of work", "titleRaw": "Scope of Work", "startCharIndex": 0},
                   {"title": "pricing", "titleRaw": "Pricing", "startCharIndex": text.index("Pricing")}]
    msgs = [(r.levelno, r.getMessage().split("\n")[0]) for r in caplog.records]
    assert (logging.ERROR, "LLM heading detection failed for chunk 2/4") in msgs
    assert (logging.DEBUG, "LLM heading output not parseable; skipping chunk 3") in msgs


def test_llm_offsets_map_back_through_normalisation(hub, windows):
    windows(1000, 0)
    text = "ß intro\n\n  PAST \t PERFORMANCE:  and more"
    hub.replies = ['[{"title": "past performance"}]']
    (h,) = detect_headings_llm(text, org_id="acme")
    assert h["startCharIndex"] == text.index("PAST")
    assert hub.made == [("heading_extractor", "acme")]


def test_llm_window_bounds_and_tenant(hub, windows):
    assert detect_headings_llm("", org_id="acme") == [] and hub.made == []
    with pytest.raises(ValueError):
        detect_headings_llm("text")
    windows(0, -5)  # clamped to windows of one character
    hub.replies = ["[]"] * 3
    assert detect_headings_llm("abc", org_id="acme") == []
    assert hub.replies == []
    windows(4, 1)
    hub.replies = ["{}", "[]"]
    assert detect_headings_llm("abcde", org_id="acme") == [] and hub.replies == []
