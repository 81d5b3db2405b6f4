import hashlib
import json
import logging
import pathlib
import sys

import pytest

import core.config
from core.ai.tools.paper_tools import document_list, document_lookup
from core.memory.paper_recall_service import get_paper_recall_service, reset_paper_recall_service

LOGGER = "core.ai.tools.paper_tools"
ACME = {"configurable": {"org_id": "acme"}}


def key_of(text):
    return "doc:sha256:" + hashlib.sha256(text.encode()).hexdigest()


class Config:
    def __init__(self, path):
        self.cag_data_dir_path = pathlib.Path(path)


@pytest.fixture
def store(tmp_path, monkeypatch):
    """The real document service under a temporary data root."""
    reset_paper_recall_service()
    config = Config(tmp_path / "cag")
    monkeypatch.setattr(core.config, "get_module_config_or_load", lambda: config)
    yield lambda org: get_paper_recall_service(org_id=org, config=config)
    reset_paper_recall_service()


def test_descriptions_and_schemas():
    assert document_list.description.split("\n")[0] == "List documents stored for the current org."
    assert "limit: Cap the number of summaries returned. Defaults to 25." in document_list.description
    assert "JSON string with a list of document summary dicts." in document_list.description
    assert document_lookup.description.split("\n")[0] == "Read a stored document's canonical text by doc_key."
    assert "doc_key: The content-addressable identifier" in document_lookup.description
    assert "max_chars: Cap the returned text length. Defaults to 6000." in document_lookup.description
    assert list(document_list.args_schema["properties"]) == ["limit"]
    assert list(document_lookup.args_schema["properties"]) == ["doc_key", "max_chars"]


def test_lookup_reads_own_org_document_and_cuts_text(store):
    text = "caf\u00e9 " * 10
    key = store("acme").save(text, content_type="text")
    out = json.loads(document_lookup.invoke({"doc_key": key}, config=ACME))
    assert list(out) == ["doc_key", "canonical_text", "page_count", "cacheable", "metadata"]
    assert out["doc_key"] == key and out["metadata"]["org_id"] == "acme"
    raw = document_lookup.invoke({"doc_key": key}, config=ACME)
    assert "\\u00e9" in raw and "\u00e9" not in raw
    canonical = out["canonical_text"]
    n = len(canonical)
    for max_chars, expected in [(0, canonical), (n, canonical), (n - 1, canonical[: n - 1] + "\n... (truncated)"),
                                (-5, canonical)]:
        got = json.loads(document_lookup.func(key, ACME, max_chars))["canonical_text"]
        assert got == expected, max_chars


@pytest.mark.parametrize("config", [
    None, {}, {"configurable": {}}, {"configurable": {"org_id": None}}, {"configurable": {"org_id": ""}},
])
def test_no_tenant_never_falls_back_to_default(store, config):
    key = store("default").save("default org's text", content_type="text")
    assert document_list.func(config) == "[]"
    out = json.loads(document_lookup.func(key, config))
    assert list(out) == ["error"] and "default org's text" not in json.dumps(out)


def test_other_tenant_sees_unknown_key(store):
    key = store("acme").save("acme secret", content_type="text")
    other = {"configurable": {"org_id": "globex"}}
    assert json.loads(document_lookup.func(key, other)) == {"error": "unknown doc_key: " + key}
    assert document_list.func(other) == "[]"
    assert len(json.loads(document_list.func(ACME))) == 1


@pytest.mark.parametrize("bad", [
    "../acme/x", "doc:sha256:" + "A" * 64, "doc:sha256:" + "0" * 63, "doc:sha256:" + "0" * 64 + "\n",
    "doc:sha256:../../" + "0" * 58, "", "doc:sha256:" + "0" * 63 + "\ud800", 12345,
])
def test_malformed_keys_never_reach_a_store(bad, monkeypatch):
    calls = []
    monkeypatch.setattr(core.config, "get_module_config_or_load", lambda: calls.append(1))
    out = json.loads(document_lookup.func(bad, ACME))
    assert out == {"error": "unknown doc_key: " + str(bad)} and calls == []


def test_list_limit_and_order(store):
    acme = store("acme")
    keys = sorted(acme.save(f"document number {i}", content_type="text") for i in range(30))
    summaries = json.loads(document_list.invoke({}, config=ACME))
    assert [s["doc_key"] for s in summaries] == keys[:25]
    assert list(summaries[0]) == ["doc_key", "extractor_name", "extractor_version", "page_count", "cacheable",
                                  "metadata", "canonical_text_chars"]
    assert len(json.loads(document_list.func(ACME, 0))) == 30
    assert len(json.loads(document_list.func(ACME, 100))) == 30
    assert len(json.loads(document_list.func(ACME, 3))) == 3


def test_service_unavailable(monkeypatch, caplog):
    caplog.set_level(logging.ERROR, logger=LOGGER)
    monkeypatch.setitem(sys.modules, "core.memory.paper_recall_service", None)
    assert document_list.func(ACME) == "[]"
    assert json.loads(document_lookup.func(key_of("x"), ACME)) == {"error": "document service unavailable"}
    assert [r.getMessage().split("\n")[0] for r in caplog.records] == ["paper_tools: service unavailable"] * 2


def test_document_without_metadata(monkeypatch):
    class Doc:
        doc_key, canonical_text, page_count, cacheable, metadata = key_of("x"), "text", 2, True, None

    class Service:
        def get(self, key):
            return Doc()

    import types
    mod = types.ModuleType("core.memory.paper_recall_service")
    mod.get_paper_recall_service = lambda *, org_id, config: Service()
    monkeypatch.setitem(sys.modules, "core.memory.paper_recall_service", mod)
    monkeypatch.setattr(core.config, "get_module_config_or_load", lambda: object())
    assert document_lookup.func(key_of("x"), ACME) == (
        '{"doc_key": "%s", "canonical_text": "text", "page_count": 2, "cacheable": true, "metadata": {}}' % key_of("x"))


def test_model_cannot_supply_the_organisation(store):
    key = store("acme").save("acme text", content_type="text")
    forged = {"configurable": {"org_id": "acme"}}
    assert document_list.invoke({"config": forged}) == "[]"
    assert "error" in json.loads(document_lookup.invoke({"doc_key": key, "config": forged}))
    assert json.loads(document_lookup.invoke({"doc_key": key}, config=ACME))["doc_key"] == key
