"""Every error the modules define shares core.errors.VeltraneError, keeps its
built-in base and module, and says what to fix when a setting is wrong."""

import builtins
import importlib
import sys
import types
from pathlib import Path

import pytest

import core
from core.errors import ClientError, VeltraneError

TREE = Path(core.__file__).resolve().parent.parent
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from gen_stubs import modules_in  # noqa: E402

# Two kinds by design: the platform's memory refusal and the framework's, which
# the framework's own callers catch (the platform's is not derived from it).
SAME_NAME_BY_DESIGN = {"MemoryAccessDenied": {"core.memory.recall_access_rules", "taskloom.utils.exceptions"}}


def _error_classes():
    found = {}
    for modname, _ in modules_in(TREE):
        module = importlib.import_module(modname)
        for value in vars(module).values():
            if (isinstance(value, type) and issubclass(value, BaseException)
                    and value.__module__.split(".")[0] in ("core", "taskloom", "pursuva")):
                found[id(value)] = value
    return list(found.values())


def test_every_error_of_the_modules_has_the_common_base():
    classes = _error_classes()
    assert len(classes) > 50
    missing = [f"{c.__module__}.{c.__qualname__}" for c in classes if not issubclass(c, VeltraneError)]
    assert missing == []
    by_name = {}
    for c in classes:
        by_name.setdefault(c.__name__, set()).add(c.__module__)
        # The built-in kind the module gave it is kept: a caller's `except ValueError` still works.
        builtin = [b for b in c.__mro__ if b.__module__ == "builtins" and b not in (BaseException, object)]
        assert builtin, c
    assert {n: m for n, m in by_name.items() if len(m) > 1} == SAME_NAME_BY_DESIGN


def test_the_aws_client_error_is_one_class():
    from core.integrations import link_registry_service
    from core.integrations.email.providers import cloud_mail_provider

    assert link_registry_service.ClientError is cloud_mail_provider.ClientError is ClientError


def test_a_user_catches_every_module_through_the_common_base(tmp_path):
    from core.config import VTConfig
    from core.planning.lane_scheduler import PlanCycleError, PlanTask, schedule
    from taskloom.utils.exceptions import ConfigurationError
    import core.config as cc

    caught = []
    for call in [
        lambda: VTConfig.model_validate({"rag": {"rrf_k": "many"}}),
        lambda: cc.get_module_config_or_load(tmp_path / "missing.toml"),
        lambda: schedule([PlanTask("a", predecessors=["b"]), PlanTask("b", predecessors=["a"])]),
    ]:
        try:
            call()
        except VeltraneError as e:
            caught.append(type(e))
    assert len(caught) == 3 and ConfigurationError in caught and PlanCycleError in caught
    assert issubclass(caught[0], ValueError) and caught[0].__module__ == "core.model_base"


def test_a_passphrase_as_the_master_key_names_the_setting(monkeypatch):
    from core.crypto.key_locker import ClientKeyLocker

    monkeypatch.setenv("VT_PROMPT_PRIVACY_MASTER_KEY", "correct horse battery staple")
    with pytest.raises(ValueError) as err:
        ClientKeyLocker.from_env()
    text = str(err.value)
    assert text.startswith("VT_PROMPT_PRIVACY_MASTER_KEY must hold the master key as hexadecimal digits")
    assert "secrets.token_hex(32)" in text and "horse" not in text
    monkeypatch.setenv("VT_PROMPT_PRIVACY_MASTER_KEY", "00" * 8)  # too short: the documented message stays
    with pytest.raises(ValueError, match="^master secret must be at least 16 bytes$"):
        ClientKeyLocker.from_env()


def test_the_connection_service_given_the_platform_config_says_what_it_takes():
    from core.config import get_module_config_or_load
    from core.integrations.link_registry_service import LinkRegistryService

    with pytest.raises(AttributeError, match="takes the connection settings.*VTConfig given has no 'connections_registry_path'"):
        LinkRegistryService(get_module_config_or_load())
    with pytest.raises(AttributeError, match="SimpleNamespace given has no 'connections'"):
        LinkRegistryService(types.SimpleNamespace(connections_registry_path="a", connections_audit_log_path="b",
                                                  connections_recipe_registry_path="c",
                                                  connections_query_history_path="d"))


def test_a_model_that_returns_none_is_an_error_not_an_empty_answer(tmp_path, monkeypatch):
    import secrets

    from core.ai.converse_hub import ConverseHub
    from core.config import VTConfig, get_module_config_or_load
    from taskloom.llm.chat_models import ChatModel
    from taskloom.llm.llm_factory import LLMFactory

    monkeypatch.setenv("VT_PROMPT_PRIVACY_MASTER_KEY", secrets.token_hex(32))

    class Forgetful(ChatModel):
        def invoke(self, messages):
            self.seen = messages  # no return: the usual slip

        def bind_tools(self, tools):
            return self

    model = Forgetful()
    monkeypatch.setattr(LLMFactory, "get_llm_by_role", staticmethod(lambda config=None, role="reasoning": model))
    settings = get_module_config_or_load().model_dump()
    settings["taskloom"]["paths"]["state_dir"] = str(tmp_path)
    zell = ConverseHub("dana", "acme", config=VTConfig.model_validate(settings))
    with pytest.raises(TypeError, match=r"^Forgetful.invoke\(\) returned None: .* returns its reply"):
        zell.answer_question("hello?")


def test_builtins_are_untouched():
    assert not issubclass(ValueError, VeltraneError) and builtins.ValueError.__bases__ == (Exception,)


def test_with_no_logging_set_up_a_failing_call_prints_nothing(tmp_path):
    import subprocess
    import textwrap

    code = textwrap.dedent("""
        import core.ai.converse_hub, core.ingest.intake_pipeline, core.privacy.boundary, pursuva.db
        import taskloom.vectorstore.factory
        from core.config import VTConfig
        from core.ingest.intake_pipeline import DocumentIngestor
        VTConfig.model_validate({"prompt_privacy": {"enable": True}})  # warns: a misspelt key
        try:
            DocumentIngestor(enable_fact_extraction=False).ingest_source("rfp.txt")
        except FileNotFoundError:
            print("raised")
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert done.returncode == 0 and done.stdout == "raised\n"
    assert done.stderr == ""
    # The same warning reaches a host that does set logging up.
    shown = subprocess.run([sys.executable, "-c", "import logging; logging.basicConfig()\n" + code],
                           capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert "WARNING:core.config:Unknown setting 'enable' in [prompt_privacy]" in shown.stderr
