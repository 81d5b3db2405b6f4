import pytest

import core.config
from taskloom.config import AgentConfig, HierarchyConfig, LLMConfig, MilvusConfig, ValidationError


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    return tmp_path


def test_the_platform_section_is_this_record(home):
    cfg = core.config.VTConfig()
    assert type(cfg.taskloom) is AgentConfig
    assert AgentConfig.__module__ == "taskloom.config"
    assert ValidationError is core.config.ValidationError
    assert cfg.taskloom == AgentConfig()


def test_sections_as_the_framework_reads_them(home):
    tl = AgentConfig(
        vector_store={"provider": "milvus", "milvus": {"uri": "http://m:19530", "port": "19530"}},
        hierarchy={"security_level": 3},
        scope={"org_id": "acme"},
        paths=None,
        data_dir="~/legacy",
    )
    assert tl.vector_store.milvus == MilvusConfig(uri="http://m:19530", host=None, port=19530)
    assert tl.hierarchy == HierarchyConfig(security_level=3, max_depth=50, parallel=False)
    assert tl.scope.org_id == "acme" and tl.paths is None
    assert str(tl.data_dir) == f"{home}/legacy"
    with pytest.raises(ValidationError) as err:
        AgentConfig(vector_store={"milvus": {"port": 70000}})
    assert err.value.errors()[0]["loc"] == ("vector_store", "milvus", "port")
    with pytest.raises(ValidationError):
        AgentConfig(scope=None)  # the tenant scope is always there


def test_llm_copies_leave_the_base_alone():
    base = LLMConfig()
    routed = base.model_copy(update={"provider": "azure", "model_name": "gpt-4o"})
    assert (base.provider, base.model_name) == ("local", "deterministic")
    assert routed == LLMConfig(provider="azure", model_name="gpt-4o")
