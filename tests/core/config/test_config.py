import copy
import json
import logging
import pathlib
import pickle
from concurrent.futures import ThreadPoolExecutor

import pytest

import core.config as cc
import core.config.toml as ct
from core.config import (
    AzureAuthMode,
    RAGConfig,
    SecretStr,
    ValidationError,
    VTConfig,
    get_module_config_or_load,
    get_module_config_or_none,
    set_module_config,
)
from taskloom.config import AgentConfig, LLMConfig
from taskloom.utils.exceptions import ConfigurationError

DERIVED = {
    "cag_data_dir_path": "cag",
    "deep_agent_state_dir": "deep_agent",
    "deep_agent_checkpoint_db_path": "deep_agent/checkpoints.duckdb",
    "deep_agent_memory_db_path": "deep_agent/memory.duckdb",
    "swarm_state_dir": "swarm",
    "video_gen_dir": "video_gen",
    "voice_profiles_dir": "voice/profiles",
    "voice_profiles_store_path": "voice/profiles.jsonl",
    "voice_training_dir": "voice/training",
    "voice_training_store_path": "voice/training_jobs.jsonl",
    "presentation_output_dir": "presentations/decks",
    "presentation_spec_dir": "presentations/specs",
    "presentation_thumbnail_dir": "presentations/thumbnails",
}


@pytest.fixture
def place(tmp_path, monkeypatch):
    """Own home and working directories, and no process configuration yet."""
    home, cwd = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    cwd.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(cwd)
    set_module_config(None)
    yield home, cwd
    set_module_config(None)


# ---- defaults ---------------------------------------------------------------


def test_defaults_are_what_the_packaged_file_says(place):
    home, _ = place
    packaged = VTConfig.model_validate(ct.load_toml(ct._PACKAGED_CORVEL_DEFAULT))
    assert packaged == VTConfig()
    cfg = VTConfig()
    # The framework section, as the assistant reads it.
    tl = cfg.taskloom
    assert type(tl) is AgentConfig
    assert (tl.llm.provider, tl.llm.model_name) == ("local", "deterministic")
    assert tl.llm_formatter is None and tl.hierarchy is None
    assert tl.paths.state_dir == home / ".corvel" / "state"
    assert (tl.vector_store.provider, tl.vector_store.milvus, tl.kgraph.backend) == ("local", None, None)
    assert tl.kgraph_contradiction_threshold == 0.85
    assert (tl.scope.security_level, tl.scope.org_id) == (1, None)
    assert tl.tool_policy.enforce_approval is True
    assert tl.tool_policy.approval_required_actions == ["write", "build", "deploy"]
    assert tl.data_dir is None and tl.openai_api_key is None
    # The platform's sections.
    assert cfg.rag == RAGConfig()
    assert (cfg.rag.rerank_strategy, cfg.rag.rerank_fetch_k, cfg.rag.max_results) == ("rrf", 20, 0)
    assert (cfg.processing.heading_llm_chunk_size, cfg.processing.heading_llm_overlap) == (12000, 800)
    assert (cfg.prompt_privacy.enabled, cfg.prompt_privacy.boundary) == (False, False)
    assert (cfg.prompt_privacy.block_on_marking, cfg.prompt_privacy.marking_block_threshold) == (True, 0.9)
    assert cfg.spend_governor.enabled is False and cfg.azure_openai is None
    assert cfg.deep_agent.enabled and cfg.swarm.enabled
    assert (cfg.voice.tts_provider, cfg.voice.tts_voice, cfg.voice.stt_provider) == ("browser", "sage", "browser")
    assert cfg.features.enable_fact_block and cfg.features.enable_fact_extraction
    assert cfg.cag.enabled is False


def test_derived_paths_follow_the_data_directory(place):
    home, _ = place
    cfg = VTConfig()
    assert cfg.data_dir == home / ".corvel"
    for name, rel in DERIVED.items():
        assert getattr(cfg, name) == home / ".corvel" / rel, name
        assert isinstance(getattr(cfg, name), pathlib.Path)
    cfg.data_dir = "~/elsewhere"
    assert cfg.deep_agent_memory_db_path == home / "elsewhere" / "deep_agent" / "memory.duckdb"
    with pytest.raises(AttributeError):
        cfg.swarm_state_dir = "/tmp/x"


def test_class_level_names(place):
    assert VTConfig.TOML_FILENAME == cc.TOML_FILENAME == "corvel.toml"
    assert VTConfig.shipped_defaults_paths() == (ct._PACKAGED_CORVEL_DEFAULT,)
    assert issubclass(ValidationError, ValueError)


# ---- loading --------------------------------------------------------------------


def test_load_from_the_working_directory(place):
    _, cwd = place
    (cwd / "corvel.toml").write_text("[rag]\nmax_results = 3\n[taskloom.llm]\nmodel_name = \"m2\"\n")
    assert get_module_config_or_none() is None
    cfg = get_module_config_or_load()
    assert cfg.rag.max_results == 3
    assert cfg.taskloom.llm.model_name == "m2" and cfg.taskloom.llm.provider == "local"
    assert cfg.rag.rerank_fetch_k == 20  # what the file leaves out keeps its default
    # Cached for the process: the same object, also after the file changes.
    (cwd / "corvel.toml").write_text("[rag]\nmax_results = 9\n")
    assert get_module_config_or_load() is cfg
    assert get_module_config_or_none() is cfg


def test_first_use_from_many_threads_gives_one_object(place):
    _, cwd = place
    (cwd / "corvel.toml").write_text("[rag]\nrrf_k = 5\n")
    with ThreadPoolExecutor(8) as pool:
        got = list(pool.map(lambda _: get_module_config_or_load(), range(64)))
    assert got[0].rag.rrf_k == 5
    assert all(g is got[0] for g in got)
    assert get_module_config_or_none() is got[0]


def test_load_from_the_user_directory_and_the_packaged_default(place):
    home, _ = place
    assert get_module_config_or_load() == VTConfig()  # nothing found: the packaged defaults
    set_module_config(None)
    user = home / ".config" / "corvel" / "corvel.toml"
    user.parent.mkdir(parents=True)
    user.write_text("data_dir = \"~/state\"\n")
    assert get_module_config_or_load().swarm_state_dir == home / "state" / "swarm"


def test_load_from_an_explicit_path(place, tmp_path):
    _, cwd = place
    (cwd / "corvel.toml").write_text("[rag]\nmax_results = 3\n")
    explicit = tmp_path / "host.toml"
    explicit.write_text("[rag]\nmax_results = 5\n")
    assert VTConfig.load(explicit).rag.max_results == 5
    assert get_module_config_or_none() is None  # load() publishes nothing
    first = get_module_config_or_load()
    assert first.rag.max_results == 3
    # An explicit path replaces the process configuration.
    second = get_module_config_or_load(str(explicit))
    assert second.rag.max_results == 5 and get_module_config_or_none() is second
    with pytest.raises(ConfigurationError, match="^Config TOML not found: "):
        get_module_config_or_load(tmp_path / "missing.toml")
    assert get_module_config_or_none() is second


def test_legacy_file_warns(place):
    _, cwd = place
    (cwd / "veltrane.toml").write_text("[swarm]\nmax_parallelism = 2\n")
    with pytest.warns(DeprecationWarning, match="Rename it to 'corvel.toml'") as warned:
        cfg = get_module_config_or_load()
    assert cfg.swarm.max_parallelism == 2
    assert warned[0].filename == __file__


def test_a_bad_field_is_refused_with_its_location(place):
    _, cwd = place
    (cwd / "corvel.toml").write_text("[rag]\nmax_results = \"many\"\n[taskloom.hierarchy]\nmax_depth = 0\n")
    with pytest.raises(ValidationError) as err:
        get_module_config_or_load()
    assert str(err.value) == (
        "2 validation errors for VTConfig\n"
        "taskloom.hierarchy.max_depth\n"
        "  Input should be greater than or equal to 1 [type=greater_than_equal, input_type=int]\n"
        "rag.max_results\n"
        "  Input should be a valid integer, unable to parse string as an integer [type=int_parsing, input_type=str]")
    assert [e["loc"] for e in err.value.errors()] == [("taskloom", "hierarchy", "max_depth"), ("rag", "max_results")]
    assert get_module_config_or_none() is None  # nothing published


def test_invalid_toml_is_a_configuration_error(place):
    _, cwd = place
    (cwd / "corvel.toml").write_text("[rag\n")
    with pytest.raises(ConfigurationError, match="^Invalid TOML in "):
        get_module_config_or_load()


MISSPELT = [
    # (file text, where in a dict, the key, the message's hint)
    ("[prompt_privacy]\nenable = true\n", ("prompt_privacy", "enable"),
     "Unknown setting 'enable' in [prompt_privacy], ignored (did you mean 'enabled'?)"),
    ("[taskloom.llm]\nprovder = 'local'\n", ("taskloom", "llm", "provder"),
     "Unknown setting 'provder' in [taskloom.llm], ignored (did you mean 'provider'?)"),
    ("[prompt-privacy]\nenabled = true\n", ("prompt-privacy",),
     "Unknown configuration section [prompt-privacy], ignored (did you mean [prompt_privacy]?)"),
    ("[taskloom.vectorstore]\nbackend = 'x'\n", ("taskloom", "vectorstore"),
     "Unknown configuration section [taskloom.vectorstore], ignored (did you mean [taskloom.vector_store]?)"),
    ("future_knob = 1\n", ("future_knob",), "Unknown setting 'future_knob' in VTConfig, ignored"),
    ("[taskloom.vector_store.onnx]\nmodle = 'x'\n", ("taskloom", "vector_store", "onnx", "modle"),
     "Unknown setting 'modle' in [taskloom.vector_store.onnx], ignored (did you mean 'model'?)"),
]


def _with_key(where):
    data = get_module_config_or_load().model_dump(mode="json")
    set_module_config(None)
    node = data
    for part in where[:-1]:
        node = node[part]
    node[where[-1]] = {"enabled": True} if len(where) == 1 and "-" in where[0] else (
        {"backend": "x"} if where[-1] == "vectorstore" else True)
    return data


@pytest.mark.parametrize("text,where,message", MISSPELT, ids=[m[1][-1] for m in MISSPELT])
def test_an_unknown_key_warns_with_the_closest_name(place, caplog, monkeypatch, text, where, message):
    _, cwd = place
    monkeypatch.delenv("VT_CONFIG_STRICT", raising=False)
    (cwd / "corvel.toml").write_text(text)
    with caplog.at_level(logging.WARNING, logger="core.config"):
        cfg = get_module_config_or_load()
    assert [r.getMessage() for r in caplog.records if r.name == "core.config"] == [message]
    assert cfg.prompt_privacy.enabled is False  # the misspelt switch stays off, but not in silence
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="core.config"):
        VTConfig.model_validate(_with_key(where))
    assert [r.getMessage() for r in caplog.records if r.name == "core.config"] == [message]
    # Strict mode, by the file's own setting or the environment: an error naming the key.
    (cwd / "corvel.toml").write_text("strict = true\n" + text)
    with pytest.raises(ValidationError, match="Extra inputs are not permitted") as err:
        VTConfig.load(cwd / "corvel.toml")
    assert [e["loc"] for e in err.value.errors()] == [where]
    monkeypatch.setenv("VT_CONFIG_STRICT", "1")
    with pytest.raises(ValidationError) as err:
        VTConfig.model_validate(_with_key(where))
    assert [e["loc"] for e in err.value.errors()] == [where]


@pytest.mark.parametrize("value,strict", [
    ("1", True), ("on", True), ("ON", True), ("Yes", True), ("true", True), ("tRuE", True), ("t", True),
    ("Y", True), (" yes\n", True),
    ("0", False), ("off", False), ("No", False), ("FALSE", False), ("f", False), ("n", False), ("", False),
])
def test_the_strict_switch_reads_as_a_boolean_setting_does(place, caplog, monkeypatch, value, strict):
    # The words of a pydantic bool, in any letter case; empty is not set.
    _, cwd = place
    (cwd / "corvel.toml").write_text("future_knob = 1\n")
    monkeypatch.setenv("VT_CONFIG_STRICT", value)
    with caplog.at_level(logging.WARNING, logger="core.config"):
        if strict:
            with pytest.raises(ValidationError, match="Extra inputs are not permitted") as err:
                VTConfig.load(cwd / "corvel.toml")
            assert [e["loc"] for e in err.value.errors()] == [("future_knob",)]
        else:
            VTConfig.load(cwd / "corvel.toml")
    warned = [r.getMessage() for r in caplog.records if r.name == "core.config"]
    assert warned == ([] if strict else ["Unknown setting 'future_knob' in VTConfig, ignored"])


@pytest.mark.parametrize("value", ["2", "enabled", "strict", "yes please", "-1", "truee",
                                   "\udcff", "on\udce9"])  # bytes that are no UTF-8, as os.environ holds them
def test_a_strict_switch_that_is_no_boolean_is_refused_by_name(place, monkeypatch, value):
    # Never silently lax: the setting and the words it takes are named, with
    # or without an unknown key to report.
    _, cwd = place
    monkeypatch.setenv("VT_CONFIG_STRICT", value)
    for text in ("future_knob = 1\n", "[prompt_privacy]\nenabled = false\n"):
        (cwd / "corvel.toml").write_text(text)
        with pytest.raises(ValueError) as err:
            VTConfig.load(cwd / "corvel.toml")
        assert not isinstance(err.value, ValidationError)
        assert "VT_CONFIG_STRICT" in str(err.value) and repr(value) in str(err.value)
        assert "on, yes, true" in str(err.value) and "off, no, false" in str(err.value)
    monkeypatch.delenv("VT_CONFIG_STRICT")
    assert VTConfig.load(cwd / "corvel.toml").prompt_privacy.enabled is False


@pytest.mark.parametrize("text,message", [
    ("[veltrane.prompt_privacy]\nenabled = true\n", "Unknown configuration section [veltrane.prompt_privacy], ignored"),
    ("[veltrane]\nfoo = 1\n", "Unknown setting 'veltrane.foo' in VTConfig, ignored"),
    ("[microsoft]\ntenant_id = 'a'\n[veltrane.microsoft]\ntenant_id = 'b'\n",
     "Unknown configuration section [veltrane.microsoft], ignored"),
])
def test_the_legacy_table_reports_what_it_does_not_read(place, caplog, monkeypatch, text, message):
    _, cwd = place
    monkeypatch.delenv("VT_CONFIG_STRICT", raising=False)
    (cwd / "corvel.toml").write_text(text)
    with caplog.at_level(logging.WARNING, logger="core.config"):
        get_module_config_or_load()
    assert [r.getMessage() for r in caplog.records if r.name == "core.config"] == [message]
    (cwd / "corvel.toml").write_text("strict = 'yes'\n" + text)  # strict as the record reads it
    with pytest.raises(ValidationError, match="Extra inputs are not permitted"):
        VTConfig.load(cwd / "corvel.toml")


def test_the_legacy_microsoft_table_is_still_read(place, caplog):
    _, cwd = place
    (cwd / "corvel.toml").write_text("[veltrane.microsoft]\ntenant_id = 'legacy'\n")
    with caplog.at_level(logging.WARNING, logger="core.config"):
        assert get_module_config_or_load().microsoft.tenant_id == "legacy"
    assert [r for r in caplog.records if r.name == "core.config"] == []


def test_the_packaged_file_and_a_dump_have_no_unknown_key(place, caplog):
    with caplog.at_level(logging.WARNING, logger="core.config"):
        cfg = get_module_config_or_load()
        VTConfig.model_validate(cfg.model_dump())
        VTConfig.model_validate(json.loads(cfg.model_dump_json()))
    assert [r for r in caplog.records if r.name == "core.config"] == []


def test_records_stored_with_extra_keys_still_load(monkeypatch, caplog):
    # Only settings are checked: a record a later build wrote keeps loading.
    from core.voice.voice_profile import VoiceSample

    monkeypatch.setenv("VT_CONFIG_STRICT", "1")
    stored = VoiceSample(sample_id="s1", filename="s1.webm").model_dump(mode="json")
    stored["written_by_a_later_build"] = 1
    with caplog.at_level(logging.WARNING):
        assert VoiceSample.model_validate(stored).sample_id == "s1"
    assert caplog.records == []


def test_the_right_spelling_turns_redaction_on(place, monkeypatch):
    import os
    import secrets

    from core.ai.converse_hub import ConverseHub
    from taskloom.llm.chat_models import ChatModel
    from taskloom.llm.llm_factory import LLMFactory

    monkeypatch.setenv("VT_PROMPT_PRIVACY_MASTER_KEY", secrets.token_hex(32))

    class HostModel(ChatModel):
        def __init__(self):
            super().__init__()
            self.received = []

        def invoke(self, messages):
            self.received.append(messages[-1].content)
            return "ok"

        def bind_tools(self, tools):
            return self

    model = HostModel()
    monkeypatch.setattr(LLMFactory, "get_llm_by_role", staticmethod(lambda config=None, role="reasoning": model))
    _, cwd = place
    (cwd / "corvel.toml").write_text(
        f"[taskloom.paths]\nstate_dir = '{os.fspath(cwd / 'state')}'\n"
        "[prompt_privacy]\nenabled = true\nboundary = true\n")
    zell = ConverseHub("dana", "acme", config=get_module_config_or_load())
    zell.answer_question("My SSN is 123-45-6789, is that on file?")
    assert model.received and "123-45-6789" not in model.received[-1]


def test_azure_section(place):
    _, cwd = place
    (cwd / "corvel.toml").write_text(
        "[azure_openai]\nendpoint = \"https://x.openai.azure.us\"\nchat_deployment = \"gpt\"\n"
        "auth_mode = \"managed_identity\"\napi_key = \"k-123\"\n")
    az = get_module_config_or_load().azure_openai
    assert az.auth_mode is AzureAuthMode.MANAGED_IDENTITY and az.auth_mode == "managed_identity"
    assert [m.value for m in AzureAuthMode] == ["api_key", "managed_identity", "client_secret"]
    assert (az.api_version, az.max_retries, az.embedding_deployment) == ("2024-06-01", 2, None)
    assert az.api_key.get_secret_value() == "k-123" and "k-123" not in repr(az)
    with pytest.raises(ValidationError) as err:
        VTConfig(azure_openai={"endpoint": "https://x", "auth_mode": "password"})
    assert [(e["loc"], e["type"]) for e in err.value.errors()] == [
        (("azure_openai", "auth_mode"), "enum"), (("azure_openai", "chat_deployment"), "missing")]
    assert "Input should be 'api_key', 'managed_identity' or 'client_secret'" in str(err.value)


def test_the_key_is_never_shown(place):
    cfg = VTConfig(taskloom={"openai_api_key": "sk-very-secret"})
    key = cfg.taskloom.openai_api_key
    assert isinstance(key, SecretStr) and key.get_secret_value() == "sk-very-secret"
    for text in (repr(cfg), str(cfg), repr(key), str(key), json.dumps(cfg.model_dump(mode="json"))):
        assert "sk-very-secret" not in text
    assert cfg.model_dump(mode="json")["taskloom"]["openai_api_key"] == "**********"
    assert cfg.model_dump()["taskloom"]["openai_api_key"] == key
    with pytest.raises(ValidationError) as err:
        VTConfig(taskloom={"openai_api_key": 123456789})
    assert "123456789" not in str(err.value) and "taskloom.openai_api_key" in str(err.value)


# ---- copies and dumps -------------------------------------------------------------


def test_model_copy_with_update_on_nested_sections(place):
    cfg = VTConfig()
    tl = cfg.taskloom
    new_llm = tl.llm.model_copy(update={"provider": "openai", "model_name": "gpt-4o"})
    assert type(new_llm) is LLMConfig and (new_llm.provider, new_llm.model_name) == ("openai", "gpt-4o")
    routed = tl.model_copy(update={"llm": new_llm, "llm_formatter": new_llm})
    assert routed.llm is new_llm and routed.llm_formatter is new_llm
    assert routed.scope is tl.scope  # a shallow copy: other fields carried over
    assert (tl.llm.provider, tl.llm_formatter) == ("local", None)  # the original is unchanged
    # Updates are validated, as assignment is.
    assert tl.model_copy(update={"kgraph_contradiction_threshold": "0.5"}).kgraph_contradiction_threshold == 0.5
    with pytest.raises(ValidationError, match="kgraph_contradiction_threshold"):
        tl.model_copy(update={"kgraph_contradiction_threshold": 2})
    with pytest.raises(ValueError, match='"AgentConfig" object has no field "lm"'):
        tl.model_copy(update={"lm": new_llm})
    deep = cfg.model_copy(deep=True)
    assert deep == cfg and deep.taskloom is not cfg.taskloom


def test_model_dump_json_round_trip(place):
    cfg = VTConfig(
        rag={"max_results": 4, "rerank_strategy": "llm"},
        taskloom={"hierarchy": {"parallel": True}, "vector_store": {"milvus": {"uri": "http://m:19530"}}},
        spend_governor={"enabled": True, "cards": [{"vendor": "local", "model": "m"}],
                        "routing": {"default": {"mode": "ratio"}}},
        voice={"pronunciations_file": "~/p.yaml"},
        azure_openai={"endpoint": "https://e", "chat_deployment": "d", "auth_mode": "client_secret"},
    )
    dumped = cfg.model_dump(mode="json")
    text = json.dumps(dumped)  # plain JSON: paths as text, enums by value
    assert dumped["voice"]["pronunciations_file"] == str(place[0] / "p.yaml")
    assert dumped["azure_openai"]["auth_mode"] == "client_secret"
    back = VTConfig.model_validate(json.loads(text))
    assert back == cfg
    assert back.model_dump(mode="json") == dumped
    # The python form keeps the host objects.
    py = cfg.model_dump()
    assert isinstance(py["data_dir"], pathlib.Path)
    assert py["azure_openai"]["auth_mode"] is AzureAuthMode.CLIENT_SECRET
    assert VTConfig.model_validate(py) == cfg


def test_copy_deepcopy_and_pickle(place):
    cfg = VTConfig(rag={"max_results": 2}, taskloom={"openai_api_key": "sk-1"})
    for other in (copy.copy(cfg), copy.deepcopy(cfg), pickle.loads(pickle.dumps(cfg))):
        assert other == cfg and other is not cfg
        assert other.taskloom.openai_api_key.get_secret_value() == "sk-1"
    assert copy.deepcopy(cfg).rag is not cfg.rag


def test_presentation_and_verification_settings(tmp_path):
    cfg = VTConfig()
    assert (cfg.presentation.node_binary, cfg.presentation.render_timeout_s, cfg.presentation.probe_timeout_s) == \
        ("node", 600.0, 30.0)
    assert (cfg.verification.default_profile, cfg.verification.repo_command_overrides,
            cfg.verification.check_timeout_s, cfg.verification.probe_timeout_s) == ("default", None, 3600.0, 60.0)
    assert cfg.presentation_renderer_script_path is None
    path = tmp_path / "corvel.toml"
    path.write_text('presentation_renderer_script_path = "~/r.js"\n[presentation]\nnode_binary = "nodejs"\n'
                    'render_timeout_s = 5\n[verification]\nproject_root = "/srv/repo"\n'
                    '[verification.repo_command_overrides]\ntest = "make test"\n')
    loaded = VTConfig.load(path)
    assert (loaded.presentation.node_binary, loaded.presentation.render_timeout_s) == ("nodejs", 5.0)
    assert loaded.verification.repo_command_overrides == {"test": "make test"}
    assert str(loaded.verification.project_root) == "/srv/repo"
    with pytest.raises(ValueError):
        VTConfig(presentation={"render_timeout_s": 0})
