"""The validated-record base, driven through real configuration records that
between them hold every kind of field: integers, numbers, flags, text,
choices, enum classes, lists, dicts, paths, secrets and nested sections."""
import json
import pathlib
import pickle

import pytest

from core.config import (
    AzureAuthMode,
    AzureVendorProfiles,
    RAGConfig,
    SpendGovernorConfig,
    SwarmConfig,
    VoiceConfig,
    VTConfig,
)
from core.model_base import BaseModel, SecretStr, ValidationError
from taskloom.config import AgentConfig, HierarchyConfig, ToolPolicyConfig


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    return tmp_path


@pytest.mark.parametrize("cls, field, given, expected", [
    (RAGConfig, "max_results", 7, 7),
    (RAGConfig, "max_results", "7", 7),
    (RAGConfig, "max_results", " 8 ", 8),
    (RAGConfig, "max_results", "1_000", 1000),
    (RAGConfig, "max_results", 7.0, 7),
    (RAGConfig, "max_results", True, 1),
    (RAGConfig, "lexical_weight", 2, 2.0),
    (RAGConfig, "lexical_weight", "0.25", 0.25),
    (RAGConfig, "lexical_weight", "1e3", 1000.0),
    (RAGConfig, "min_score", "-inf", float("-inf")),
    (RAGConfig, "rerank_enabled", "yes", True),
    (RAGConfig, "rerank_enabled", "Off", False),
    (RAGConfig, "rerank_enabled", 0, False),
    (RAGConfig, "rerank_enabled", 1.0, True),
    (RAGConfig, "rerank_strategy", "cross_encoder", "cross_encoder"),
    (SwarmConfig, "default_parallelism", None, None),
    (ToolPolicyConfig, "approval_required_actions", ("a", "b"), ["a", "b"]),
    (VoiceConfig, "pronunciations_file", "~/p.yaml", "HOME/p.yaml"),
    (VoiceConfig, "pronunciations_file", pathlib.PurePosixPath("/etc/p.yaml"), pathlib.Path("/etc/p.yaml")),
    (SpendGovernorConfig, "routing", {"default": {"mode": "pin"}}, {"default": {"mode": "pin"}}),
])
def test_lax_conversions(home, cls, field, given, expected):
    if expected == "HOME/p.yaml":
        expected = home / "p.yaml"
    value = getattr(cls(**{field: given}), field)
    assert value == expected and type(value) is type(expected)


@pytest.mark.parametrize("cls, field, given, kind, msg", [
    (RAGConfig, "max_results", 1.5, "int_from_float", "Input should be a valid integer, got a number with a fractional part"),
    (RAGConfig, "max_results", "seven", "int_parsing", "Input should be a valid integer, unable to parse string as an integer"),
    (RAGConfig, "max_results", None, "int_type", "Input should be a valid integer"),
    (RAGConfig, "max_results", [1], "int_type", "Input should be a valid integer"),
    (RAGConfig, "max_results", float("nan"), "finite_number", "Input should be a finite number"),
    (RAGConfig, "max_results", -1, "greater_than_equal", "Input should be greater than or equal to 0"),
    (RAGConfig, "lexical_weight", "heavy", "float_parsing", "Input should be a valid number, unable to parse string as a number"),
    (RAGConfig, "lexical_weight", {}, "float_type", "Input should be a valid number"),
    (RAGConfig, "rerank_enabled", 2, "bool_parsing", "Input should be a valid boolean, unable to interpret input"),
    (RAGConfig, "rerank_enabled", "maybe", "bool_parsing", "Input should be a valid boolean, unable to interpret input"),
    (RAGConfig, "rerank_enabled", [], "bool_type", "Input should be a valid boolean"),
    (RAGConfig, "rerank_strategy", "bm25", "enum", "Input should be 'none', 'rrf', 'cross_encoder' or 'llm'"),
    (VoiceConfig, "tts_voice", 7, "string_type", "Input should be a valid string"),
    (VoiceConfig, "tts_speed", 0, "greater_than", "Input should be greater than 0"),
    (VoiceConfig, "pronunciations_file", 5, "path_type", "Input is not a valid path"),
    (SpendGovernorConfig, "cards", "all", "list_type", "Input should be a valid list"),
    (SpendGovernorConfig, "routing", ["x"], "dict_type", "Input should be a valid dictionary"),
    (AgentConfig, "kgraph_contradiction_threshold", 1.5, "less_than_equal", "Input should be less than or equal to 1.0"),
    (AgentConfig, "llm", "gpt", "model_type", "Input should be a valid dictionary or instance of LLMConfig"),
    (AgentConfig, "llm", None, "model_type", "Input should be a valid dictionary or instance of LLMConfig"),
])
def test_refusals(cls, field, given, kind, msg):
    with pytest.raises(ValidationError) as err:
        cls(**{field: given})
    e = err.value
    assert isinstance(e, ValueError)
    assert e.errors() == [{"type": kind, "loc": (field,), "msg": msg}]
    assert e.error_count() == 1 and e.title == cls.__name__
    assert str(e) == (f"1 validation error for {cls.__name__}\n{field}\n  {msg} "
                      f"[type={kind}, input_type={type(given).__name__}]")


def test_locations_of_nested_and_listed_values():
    with pytest.raises(ValidationError) as err:
        VTConfig(taskloom={"hierarchy": {"max_depth": "deep"}, "tool_policy": {"approval_required_actions": ["a", 3]}},
                 swarm="none")
    assert [(e["loc"], e["type"]) for e in err.value.errors()] == [
        (("taskloom", "hierarchy", "max_depth"), "int_parsing"),
        (("taskloom", "tool_policy", "approval_required_actions", 1), "string_type"),
        (("swarm",), "model_type"),
    ]
    assert str(err.value).startswith("3 validation errors for VTConfig\ntaskloom.hierarchy.max_depth\n")
    assert "\ntaskloom.tool_policy.approval_required_actions.1\n" in str(err.value)


def test_host_objects_that_fit_no_field():
    class Thing:
        pass

    with pytest.raises(ValidationError) as err:
        RAGConfig(max_results=Thing())
    assert str(err.value).endswith("[type=int_type, input_type=Thing]")
    with pytest.raises(ValidationError, match="Input should be a valid dictionary or instance of LLMConfig"):
        AgentConfig(llm=RAGConfig())  # a record of another class


def test_required_fields_and_extra_keys():
    with pytest.raises(ValidationError) as err:
        AzureVendorProfiles(api_version="v1")
    assert [(e["loc"], e["msg"]) for e in err.value.errors()] == [
        (("endpoint",), "Field required"), (("chat_deployment",), "Field required")]
    az = AzureVendorProfiles(endpoint="e", chat_deployment="c", surprise=1)
    assert not hasattr(az, "surprise")
    assert az.auth_mode is AzureAuthMode.API_KEY


def test_model_validate():
    rag = RAGConfig(max_results=2)
    assert RAGConfig.model_validate(rag) is rag
    assert RAGConfig.model_validate({"max_results": "3"}) == RAGConfig(max_results=3)
    for bad in (None, 3, "max_results=3", [("max_results", 3)]):
        with pytest.raises(ValidationError) as err:
            RAGConfig.model_validate(bad)
        assert err.value.errors() == [{"type": "model_type", "loc": (),
                                       "msg": "Input should be a valid dictionary or instance of RAGConfig"}]
        assert str(err.value).startswith("1 validation error for RAGConfig\n  Input should be")
    with pytest.raises(TypeError):
        RAGConfig(3)


def test_nested_instances_are_kept_as_given():
    rag = RAGConfig(max_results=4)
    tl = AgentConfig(hierarchy=HierarchyConfig(max_depth=3))
    cfg = VTConfig(rag=rag, taskloom=tl)
    assert cfg.rag is rag and cfg.taskloom is tl
    # Deeper down, a record's values are taken.
    cfg2 = VTConfig(taskloom={"hierarchy": HierarchyConfig(max_depth=3)})
    assert cfg2.taskloom.hierarchy == HierarchyConfig(max_depth=3)


def test_assignment_is_validated():
    rag = RAGConfig()
    rag.max_results = "5"
    assert rag.max_results == 5
    with pytest.raises(ValidationError):
        rag.max_results = "five"
    assert rag.max_results == 5
    with pytest.raises(ValueError, match='"RAGConfig" object has no field "max_result"'):
        rag.max_result = 1
    rag._cache = object()  # private names are the host's own
    cfg = VTConfig()
    cfg.cag = None  # optional sections accept None
    assert cfg.cag is None
    with pytest.raises(ValidationError):
        cfg.features = None
    cfg.rag = {"rrf_k": 9}
    assert type(cfg.rag) is RAGConfig and cfg.rag.rrf_k == 9


def test_equality_repr_and_hash():
    assert RAGConfig() == RAGConfig() and RAGConfig() != RAGConfig(rrf_k=1)
    assert RAGConfig() != {"rrf_k": 60} and HierarchyConfig() != AgentConfig()
    assert repr(HierarchyConfig()) == "HierarchyConfig(security_level=1, max_depth=50, parallel=False)"
    assert repr(VoiceConfig(pronunciations_file="/p")).count("pronunciations_file=PosixPath('/p')") == 1
    with pytest.raises(TypeError):
        hash(RAGConfig())
    assert isinstance(RAGConfig(), BaseModel)
    with pytest.raises(TypeError):
        BaseModel()


def test_dumps():
    voice = VoiceConfig(pronunciations_file="/p.yaml")
    py = voice.model_dump()
    assert py["pronunciations_file"] == pathlib.Path("/p.yaml")
    assert voice.model_dump(mode="json")["pronunciations_file"] == "/p.yaml"
    assert VoiceConfig().model_dump(exclude_none=True).get("pronunciations_file", "gone") == "gone"
    gov = SpendGovernorConfig(cards=[{"vendor": "v", "model": "m"}])
    dumped = gov.model_dump()
    dumped["cards"][0]["vendor"] = "changed"  # a dump is a copy
    assert gov.cards[0]["vendor"] == "v"
    assert list(VTConfig().model_dump()) == [
        "taskloom", "cag", "features", "rag", "processing", "spend_governor", "prompt_privacy", "deep_agent",
        "swarm", "azure_openai", "voice", "voice_mimic", "data_dir", "microsoft", "presentation", "verification",
        "presentation_renderer_script_path", "aws", "delivery", "strict"]
    with pytest.raises(ValueError):
        gov.model_dump(mode="yaml")


def test_secret_str():
    s = SecretStr("hunter2")
    assert s.get_secret_value() == "hunter2" and len(s) == 7
    assert repr(s) == "SecretStr('**********')" and str(s) == "**********"
    assert repr(SecretStr("")) == "SecretStr('')" and str(SecretStr("")) == ""
    assert s == SecretStr("hunter2") and s != SecretStr("x") and s != "hunter2"
    assert hash(s) == hash(SecretStr("hunter2"))
    assert pickle.loads(pickle.dumps(s)) == s
    with pytest.raises(TypeError):
        SecretStr(5)
    # Given as a SecretStr or as text, the field holds a SecretStr.
    assert AgentConfig(openai_api_key=s).openai_api_key == s
    assert AgentConfig(openai_api_key="hunter2").openai_api_key == s


def test_validation_error_pickles_and_can_be_raised_by_hand():
    with pytest.raises(ValidationError) as err:
        RAGConfig(rrf_k=0, max_results="x")
    again = pickle.loads(pickle.dumps(err.value))
    assert type(again) is ValidationError and str(again) == str(err.value)
    assert again.errors() == err.value.errors()
    made = ValidationError("Thing", [{"type": "missing", "loc": ("a", 0), "msg": "Field required"}])
    assert str(made) == "1 validation error for Thing\na.0\n  Field required [type=missing]"


def test_model_dump_json_is_one_compact_line():
    voice = VoiceConfig(tts_voice="é\nx", pronunciations_file="/p.yaml")
    text = voice.model_dump_json()
    assert "\n" not in text and text.startswith('{"tts_provider":"browser","tts_voice":"é\\nx",')
    assert json.loads(text) == voice.model_dump(mode="json")
    assert VoiceConfig.model_validate(json.loads(text)) == voice
    secret = VTConfig(voice_mimic={"hosted_api_key": "s3cret"}).voice_mimic.model_dump_json()
    assert "s3cret" not in secret
