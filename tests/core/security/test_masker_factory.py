import logging
import sys
import types

import pytest

from core.privacy.boundary import PrivacyRedactor
from core.security.masker_factory import build_redactor
from core.security.redaction import RedactionMiddleware

LOGGER = "core.security.masker_factory"
UNAVAILABLE = "VTConfig unavailable; using secrets RedactionMiddleware"
CHOSEN = "LLM boundary redactor: KJ-003 PrivacyRedactor"


class Config:
    def __init__(self, **section):
        self.prompt_privacy = types.SimpleNamespace(**section)


def no_section():
    return types.SimpleNamespace()


@pytest.fixture
def master(monkeypatch):
    monkeypatch.setenv("VT_PROMPT_PRIVACY_MASTER_KEY", "ef" * 32)


def loader(monkeypatch, load):
    module = types.ModuleType("core.config")
    module.get_module_config_or_load = load
    monkeypatch.setitem(sys.modules, "core.config", module)


def test_unloadable_configuration_gives_the_middleware(monkeypatch, caplog):
    def failing():
        raise FileNotFoundError("corvel.toml")

    loader(monkeypatch, failing)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert type(build_redactor()) is RedactionMiddleware
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(logging.DEBUG, UNAVAILABLE)]


def test_missing_configuration_module_gives_the_middleware(monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "core.config", None)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert type(build_redactor(None)) is RedactionMiddleware
    assert [r.getMessage() for r in caplog.records] == [UNAVAILABLE]


def test_an_interrupt_while_loading_passes(monkeypatch):
    def interrupted():
        raise KeyboardInterrupt

    loader(monkeypatch, interrupted)
    with pytest.raises(KeyboardInterrupt):
        build_redactor()


@pytest.mark.parametrize("config", [
    no_section(),
    Config(),
    Config(enabled=True),
    Config(enabled=True, boundary=False),
    Config(enabled=False, boundary=True),
    Config(boundary=True),
    types.SimpleNamespace(prompt_privacy=None),
])
def test_anything_short_of_both_switches_gives_the_middleware(config, master, caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        redactor = build_redactor(config)
    assert type(redactor) is RedactionMiddleware
    assert caplog.records == []


def test_both_switches_give_the_boundary_redactor(master, caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        redactor = build_redactor(vt_config=Config(enabled=1, boundary="yes", marking_block_threshold=0.8))
    assert type(redactor) is PrivacyRedactor and redactor._threshold == 0.8
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(logging.INFO, CHOSEN)]
    assert build_redactor(Config(enabled=True, boundary=True)) is not redactor


def test_no_fallback_once_both_switches_are_on(monkeypatch, caplog):
    monkeypatch.delenv("VT_PROMPT_PRIVACY_MASTER_KEY", raising=False)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with pytest.raises(RuntimeError, match="requires VT_PROMPT_PRIVACY_MASTER_KEY"):
            build_redactor(Config(enabled=True, boundary=True))
    assert [r.getMessage() for r in caplog.records] == [CHOSEN]


def test_the_loaded_configuration_is_used_when_none_is_given(monkeypatch, master):
    loader(monkeypatch, lambda: Config(enabled=True, boundary=True, block_on_marking=False))
    redactor = build_redactor()
    assert type(redactor) is PrivacyRedactor and redactor._block_on_marking is False


def test_a_loader_returning_none_gives_the_middleware(monkeypatch, caplog):
    loader(monkeypatch, lambda: None)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert type(build_redactor()) is RedactionMiddleware
    assert caplog.records == []


def test_errors_reading_a_switch_propagate():
    class Section:
        enabled = True

        @property
        def boundary(self):
            raise ValueError("bad section")

    with pytest.raises(ValueError, match="bad section"):
        build_redactor(types.SimpleNamespace(prompt_privacy=Section()))


def test_with_the_platform_configuration(master):
    from core.config import VTConfig

    assert type(build_redactor(VTConfig.model_validate({}))) is RedactionMiddleware
    on = VTConfig.model_validate({"prompt_privacy": {"enabled": True, "boundary": True}})
    redactor = build_redactor(on)
    assert type(redactor) is PrivacyRedactor
    text = "reach me at zoe@example.org"
    assert redactor.inject(redactor.redact(text)) == text
