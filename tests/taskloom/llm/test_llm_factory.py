import json
import dataclasses
from types import SimpleNamespace

import pytest

from taskloom.config import AgentConfig
from taskloom.llm.chat_models import LocalChatModel, OpenAICompatibleChatModel
from taskloom.llm.llm_factory import LLMFactory
from taskloom.schema import HumanMessage, SystemMessage
from taskloom.utils.exceptions import ConfigurationError

AZURE_ENV = ("AZURE_OPENAI_API_KEY", "AZURE_OPENAI_ENDPOINT", "AZURE_OPENAI_DEPLOYMENT", "AZURE_OPENAI_API_VERSION",
             "OPENAI_API_KEY", "OPENAI_BASE_URL")


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in AZURE_ENV:
        monkeypatch.delenv(name, raising=False)


@dataclasses.dataclass
class Answer:
    answer: str


def test_default_configuration_gives_the_local_model():
    for config in (None, AgentConfig(), SimpleNamespace(llm=SimpleNamespace(provider="", model_name=None))):
        model = LLMFactory.get_llm_by_role(config=config, role="reasoning")
        assert isinstance(model, LocalChatModel)
    assert LLMFactory.get_llm_by_role(config=AgentConfig(), role="formatting").model_name == "deterministic"


def test_roles_pick_their_section():
    config = SimpleNamespace(llm=SimpleNamespace(provider="local", model_name="thinker"),
                             llm_formatter=SimpleNamespace(provider="local", model_name="writer"))
    assert LLMFactory.get_llm_by_role(config=config, role="reasoning").model_name == "thinker"
    assert LLMFactory.get_llm_by_role(config=config, role="formatting").model_name == "writer"
    assert LLMFactory.get_llm_by_role(config=config, role="summarising").model_name == "thinker"
    no_formatter = SimpleNamespace(llm=SimpleNamespace(provider="local", model_name="thinker"), llm_formatter=None)
    assert LLMFactory.get_llm_by_role(config=no_formatter, role="formatting").model_name == "thinker"


def test_azure_from_agent_config_and_environment(endpoint, completion, monkeypatch):
    monkeypatch.setenv("AZURE_OPENAI_ENDPOINT", endpoint.url)
    monkeypatch.setenv("AZURE_OPENAI_API_KEY", "env-azure-key")
    config = AgentConfig.model_validate({"llm": {"provider": "azure_openai", "model_name": "gpt-4o"}})
    model = LLMFactory.get_llm_by_role(config=config, role="reasoning")
    assert isinstance(model, OpenAICompatibleChatModel) and model.deployment == "gpt-4o"
    endpoint.answer(completion(content="hi"))
    assert model.invoke("hello").content == "hi"
    req = endpoint.requests[0]
    assert req["path"] == "/openai/deployments/gpt-4o/chat/completions"
    assert req["query"] == {"api-version": ["2024-06-01"]} and req["headers"]["api-key"] == "env-azure-key"
    assert "env-azure-key" not in repr(model)


def test_azure_deployment_and_version_from_corvel_toml(endpoint, completion, tmp_path, monkeypatch):
    from core.config import VTConfig
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("AZURE_OPENAI_API_KEY", "env-azure-key")
    path = tmp_path / "corvel.toml"
    path.write_text(f'[taskloom.llm]\nprovider = "azure_openai"\nmodel_name = "gpt-4o"\nbase_url = "{endpoint.url}"\n'
                    'deployment = "prod-4o"\napi_version = "2025-01-01"\ntimeout_s = 7.5\n', encoding="utf-8")
    config = VTConfig.load(path).taskloom
    assert config.llm.timeout_s == 7.5
    model = LLMFactory.get_llm_by_role(config=config, role="reasoning")
    assert (model.deployment, model.api_version) == ("prod-4o", "2025-01-01")
    endpoint.answer(completion(content="hi"))
    model.invoke("hello")
    req = endpoint.requests[0]
    assert req["path"] == "/openai/deployments/prod-4o/chat/completions"
    assert req["query"] == {"api-version": ["2025-01-01"]}


def test_section_settings_win_over_environment(endpoint, completion, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "env-key")
    secret = SimpleNamespace(get_secret_value=lambda: "section-key")
    config = SimpleNamespace(llm=SimpleNamespace(provider="openai", model_name="gpt-4o-mini", base_url=endpoint.url,
                                                 api_key=secret, temperature=0.0))
    model = LLMFactory.get_llm_by_role(config=config, role="reasoning")
    endpoint.answer(completion(content="ok"))
    model.invoke("x")
    req = endpoint.requests[0]
    assert req["path"] == "/chat/completions" and req["headers"]["authorization"] == "Bearer section-key"
    assert req["json"]["temperature"] == 0.0 and req["json"]["model"] == "gpt-4o-mini"
    # Without a key in the section, the configuration's openai_api_key, then the environment.
    config.llm.api_key = None
    config.openai_api_key = SimpleNamespace(get_secret_value=lambda: "config-key")
    endpoint.answer(completion(content="ok"))
    LLMFactory.get_llm_by_role(config=config, role="reasoning").invoke("x")
    assert endpoint.requests[1]["headers"]["authorization"] == "Bearer config-key"
    config.openai_api_key = None
    endpoint.answer(completion(content="ok"))
    LLMFactory.get_llm_by_role(config=config, role="reasoning").invoke("x")
    assert endpoint.requests[2]["headers"]["authorization"] == "Bearer env-key"


def test_providers_that_cannot_be_reached_are_configuration_errors():
    with pytest.raises(ConfigurationError, match="No base URL configured for chat provider 'vllm'"):
        LLMFactory.get_llm_by_role(config=SimpleNamespace(llm=SimpleNamespace(provider="vllm", model_name="m")))
    with pytest.raises(ConfigurationError, match="AZURE_OPENAI_ENDPOINT"):
        LLMFactory.get_llm_by_role(config=AgentConfig.model_validate({"llm": {"provider": "azure_openai",
                                                                               "model_name": "gpt-4o"}}))


def test_typed_reply_binding_and_switches():
    model = LLMFactory.get_llm_by_role(config=None)
    typed = LLMFactory.with_typed_reply_for_role(model, config=AgentConfig(), schema=Answer, role="reasoning")
    got = typed.invoke([SystemMessage("Refunds take five days."), HumanMessage("How long do refunds take?")])
    assert got == Answer(answer="Refunds take five days.")
    for switch in (False, {"reasoning": False}, ["formatting"]):
        config = SimpleNamespace(llm=SimpleNamespace(provider="local", model_name="m"), with_typed_reply=switch)
        assert LLMFactory.with_typed_reply_for_role(model, config=config, schema=Answer, role="reasoning") is None
    per_section = SimpleNamespace(llm=SimpleNamespace(provider="local", model_name="m", with_typed_reply=False))
    assert LLMFactory.with_typed_reply_for_role(model, config=per_section, schema=Answer, role="reasoning") is None
    on_for_role = SimpleNamespace(llm=SimpleNamespace(provider="local", model_name="m"),
                                  with_typed_reply={"reasoning": True, "formatting": False})
    assert LLMFactory.with_typed_reply_for_role(model, config=on_for_role, schema=Answer, role="reasoning")


def test_typed_reply_on_a_model_whose_binding_takes_no_method():
    class Bindable:
        def __init__(self):
            self.bound = []

        def with_structured_output(self, schema):
            self.bound.append(schema)
            return "bound runnable"

    host = Bindable()
    assert LLMFactory.with_typed_reply_for_role(host, config=None, schema=Answer, role="reasoning") == "bound runnable"
    assert host.bound == [Answer]


def test_server_address_and_key_from_corvel_toml(endpoint, completion, tmp_path, monkeypatch, caplog):
    from core.config import SecretStr, VTConfig
    monkeypatch.setenv("HOME", str(tmp_path))
    path = tmp_path / "corvel.toml"
    path.write_text(f'[taskloom.llm]\nprovider = "vllm"\nmodel_name = "m-7b"\nbase_url = "{endpoint.url}"\n'
                    'api_key = "toml-key-5521"\ntemperature = 0.25\nmax_tokens = 77\n', encoding="utf-8")
    with caplog.at_level("DEBUG"):
        config = VTConfig.load(path).taskloom
    llm = config.llm
    assert llm.base_url == endpoint.url and isinstance(llm.api_key, SecretStr)
    assert llm.api_key.get_secret_value() == "toml-key-5521"
    for text in (repr(config), str(llm), json.dumps(config.model_dump(mode="json")), caplog.text):
        assert "toml-key-5521" not in text
    endpoint.answer(completion(content="ok"))
    LLMFactory.get_llm_by_role(config=config, role="reasoning").invoke("x")
    req = endpoint.requests[0]
    assert req["path"] == "/chat/completions" and req["headers"]["authorization"] == "Bearer toml-key-5521"
    assert req["json"]["model"] == "m-7b"
    assert (req["json"]["temperature"], req["json"]["max_tokens"]) == (0.25, 77)
    # Left out, both stay empty and the provider's own rules apply.
    bare = AgentConfig.model_validate({"llm": {"provider": "vllm", "model_name": "m"}})
    assert (bare.llm.base_url, bare.llm.api_key) == (None, None)
    with pytest.raises(ConfigurationError, match="No base URL configured for chat provider 'vllm'"):
        LLMFactory.get_llm_by_role(config=bare)
