"""The image-embedder seam as hosts use it."""
import logging
from types import SimpleNamespace

import pytest

import core.rag.multimodal as mm
from core.rag.multimodal import TextOnlyMultiModalEmbedder, get_multimodal_embedder, register_multimodal_embedder

LOGGER = "core.rag.multimodal"


@pytest.fixture(autouse=True)
def empty_registry():
    saved = dict(mm._REGISTRY)
    mm._REGISTRY.clear()
    yield
    mm._REGISTRY.clear()
    mm._REGISTRY.update(saved)


def test_text_only_default():
    e = TextOnlyMultiModalEmbedder()
    assert (e.name, e.enabled) == ("text-only", False)
    assert e.embed_text("x") is None and e.embed_image("aGk=", caption="c") is None and e.embed_image("aGk=") is None


def test_resolution(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    on, off = SimpleNamespace(multimodal_enabled=True), SimpleNamespace(multimodal_enabled=False)
    register_multimodal_embedder(lambda cfg: pytest.fail("called while disabled"))
    assert isinstance(get_multimodal_embedder(off), TextOnlyMultiModalEmbedder)
    assert isinstance(get_multimodal_embedder(SimpleNamespace()), TextOnlyMultiModalEmbedder)
    assert caplog.records == []

    mm._REGISTRY.clear()
    register_multimodal_embedder(lambda cfg: pytest.fail("other name"), name="vlm")
    assert isinstance(get_multimodal_embedder(on), TextOnlyMultiModalEmbedder)
    assert caplog.messages == ["rag.multimodal_enabled is set but no VLM embedder is registered; image chunks will "
                               "fall back to caption text."]

    seen = []
    first = SimpleNamespace(name="first", enabled=True)
    second = SimpleNamespace(enabled=True)
    register_multimodal_embedder(lambda cfg: first)
    register_multimodal_embedder(lambda cfg: seen.append(cfg) or second)
    caplog.clear()
    assert get_multimodal_embedder(SimpleNamespace(rag=on)) is second and seen == [on]
    assert caplog.messages == ["Multimodal embedder active: custom"]

    def broken(cfg):
        raise RuntimeError("no GPU")
    register_multimodal_embedder(broken)
    caplog.clear()
    assert isinstance(get_multimodal_embedder(on), TextOnlyMultiModalEmbedder)
    (record,) = caplog.records
    assert record.levelno == logging.ERROR and record.exc_info
    assert record.getMessage() == "Multimodal embedder factory failed; using text-only fallback"


def test_process_settings():
    assert isinstance(get_multimodal_embedder(), TextOnlyMultiModalEmbedder)
    assert mm._resolve_rag(None).__class__.__name__ == "RAGConfig"
