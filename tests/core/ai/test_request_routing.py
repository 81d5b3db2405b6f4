"""Request types (registry, classifier, ZellRequestType) and the agent
catalogue of role specifications. Registrations change process-wide state,
so tests that register run in a child interpreter."""
import dataclasses
import subprocess
import sys
import textwrap
import threading

import pytest

from core.ai import agent_directory as ad
from core.ai.ask_kind_registry import RequestTypeRegistry, RequestTypeSpec, ZellRequestType, classify_request_type

SEEDS = [
    ("debugging", "hierarchical",
     ("traceback", "stack trace", "debug", "root cause", "exception", "error", "failing")),
    ("testing", "hierarchical", ("pytest", "test suite", "run tests", "unit test", "integration test", "regression")),
    ("review", "hierarchical", ("review", "code review", "lint", "quality gate", "analyze pr", "pull request")),
    ("planning", "flat", ("plan", "roadmap", "architecture", "design", "bootstrap project", "delivery plan",
                          "onboard repo", "analyze codebase")),
    ("release", "flat", ("release", "deploy", "rollout", "cutover", "launch", "runbook", "operations")),
    ("implementation", "hierarchical",
     ("implement", "build", "generate", "create", "scaffold", "refactor", "modify code", "schema", "migration",
      "contract", "change the code", "change code", "edit the code", "edit code", "update the code", "update code",
      "search the codebase", "search the code base")),
    ("assistant", "flat", ()),
    ("deep_task", "deep_agent",
     ("deep agent", "durable run", "long-running", "workspace", "checkpoint", "todo plan", "deep task")),
    ("swarm_task", "swarm", ("run as swarm", "agent swarm", "parallel specialist", "parallel specialist review",
                             "multi-agent consensus", "swarm execution")),
]

ROLE_SPECS = [
    ("assistant_supervisor", "Conversational supervisor for user Q&A and general application help.",
     ["assistant"], "flat", []),
    ("delivery_planner", "Planning-oriented supervisor for application architecture and delivery sequencing.",
     ["planning", "release"], "flat",
     ["requirements", "codebase_analysis", "architecture", "contract", "integration", "platform_operations",
      "release", "marketing", "training"]),
    ("delivery_builder", "Hierarchical delivery controller for code-generation and implementation work.",
     ["implementation"], "hierarchical",
     ["codebase_analysis", "architecture", "backend", "frontend", "integration", "data_engineering", "contract",
      "platform_operations", "security_compliance", "code_review", "testing", "debugging", "general"]),
    ("quality_reviewer", "Hierarchical quality path for review, testing, and debugging tasks.",
     ["review", "testing", "debugging"], "hierarchical", ["code_review", "testing", "debugging", "general"]),
    ("deep_agent",
     "Long-running deep-agent harness for durable, workspace-oriented tasks. Host apps trigger this backend via "
     "``ConverseHub.run_deep_task`` to produce a checkpointed run with todo planning, scoped memory files, and "
     "progress events.", ["deep_task"], "deep_agent", []),
    ("swarm_supervisor",
     "Opt-in supervisor for bounded parallel specialist-agent execution with deterministic merge and verification "
     "gates.", ["swarm_task"], "swarm",
     ["requirements", "architecture", "security_compliance", "contract", "codebase_analysis", "testing",
      "code_review"]),
]


def run_child(code):
    """Runs `code` in a fresh interpreter with the same path; its asserts fail the test."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


# ---- request types ---------------------------------------------------------------

def test_seeded_request_types():
    assert RequestTypeRegistry.all() == [RequestTypeSpec(v, k, b, None) for v, b, k in SEEDS]


@pytest.mark.parametrize("text, expected", [
    ("The unit test is failing", "debugging"),
    ("please review the deployment", "review"),
    ("run as swarm on this pull request", "review"),
    ("these errors again", "debugging"),
    ("an airplane", "planning"),
    ("Run PYTEST please", "testing"),
    ("agent swarm, go", "swarm_task"),
    ("just chatting", "assistant"),
    ("", "assistant"),
    (None, "assistant"),
])
def test_classification(text, expected):
    result = classify_request_type(text)
    assert type(result) is ZellRequestType and result == expected and result.value == expected


def test_request_type_is_a_normalised_str():
    rt = ZellRequestType("  Planning ")
    assert rt == "planning" and hash(rt) == hash("planning") and {rt: 1}["planning"] == 1
    assert isinstance(rt, str) and type(rt.value) is str
    assert ZellRequestType(42) == "42" and ZellRequestType("") == ""
    assert ZellRequestType.__slots__ == ()
    with pytest.raises(AttributeError):
        rt.extra = 1
    with pytest.raises(TypeError):
        ZellRequestType()


def test_class_attribute_lookup():
    assert ZellRequestType.Planning == "planning" and type(ZellRequestType.PLANNING) is ZellRequestType
    assert ZellRequestType.planning.value == "planning"
    assert ZellRequestType.DEEP_TASK == "deep_task" and ZellRequestType.SWARM_TASK == "swarm_task"
    assert ZellRequestType.upper is str.upper  # the str type's own names come first
    with pytest.raises(AttributeError) as err:
        ZellRequestType.NOPE
    assert str(err.value) == "ZellRequestType has no registered member 'NOPE'"
    with pytest.raises(AttributeError) as err:
        ZellRequestType._private
    assert str(err.value) == "_private"


def test_registry_get():
    assert RequestTypeRegistry.get(" PLANNING").value == "planning"
    assert RequestTypeRegistry.get(ZellRequestType.REVIEW).backend == "hierarchical"
    assert RequestTypeRegistry.get("nope") is None and RequestTypeRegistry.get(None) is None
    spec = RequestTypeRegistry.get("assistant")
    assert spec == RequestTypeSpec("assistant", (), "flat", None)
    with pytest.raises(dataclasses.FrozenInstanceError):
        spec.backend = "swarm"
    assert hash(spec) == hash(RequestTypeSpec("assistant", (), "flat", None))
    listing = RequestTypeRegistry.all()
    listing.append("junk")
    assert len(RequestTypeRegistry.all()) == 9


def test_registration_in_a_child_process():
    run_child("""
        from core.ai.ask_kind_registry import RequestTypeRegistry, ZellRequestType, classify_request_type
        new = RequestTypeRegistry.register("  Compliance ", keywords=["FedRAMP", " plan "], backend="flat")
        assert type(new) is ZellRequestType and new == "compliance"
        specs = RequestTypeRegistry.all()
        assert [s.value for s in specs][-2:] == ["swarm_task", "compliance"]
        assert specs[-1].keywords == ("fedramp", " plan ")
        assert classify_request_type("fedramp baseline") == "compliance"
        assert classify_request_type("fedramp error") == "debugging"
        assert ZellRequestType.COMPLIANCE == "compliance"
        RequestTypeRegistry.register("planning", keywords=["blueprint"], backend="hierarchical")
        assert [s.value for s in RequestTypeRegistry.all()].index("planning") == 3
        assert classify_request_type("a roadmap") == "assistant"
        assert classify_request_type("a blueprint") == "planning"
        for bad in ("   ", ""):
            try:
                RequestTypeRegistry.register(bad)
            except ValueError as e:
                assert str(e) == "request type value must be a non-empty string"
            else:
                raise AssertionError("no error")
        try:
            RequestTypeRegistry.register("x", keywords=[1])
        except AttributeError as e:
            assert "lower" in str(e)
        assert RequestTypeRegistry.get("x") is None
        RequestTypeRegistry.register("catchall", keywords=[""])
        assert classify_request_type("nothing else") == "catchall"
        assert classify_request_type("") == "catchall"
    """)


def test_registering_while_classifying_from_many_threads():
    run_child("""
        import threading
        from core.ai.ask_kind_registry import RequestTypeRegistry, classify_request_type
        errors = []
        def register(n):
            try:
                for i in range(200):
                    RequestTypeRegistry.register(f"t{n}-{i}", keywords=[f"<kw{n}x{i}>"])
            except Exception as e:
                errors.append(e)
        def classify():
            try:
                for i in range(400):
                    assert classify_request_type("a stack trace") == "debugging"
                    if i % 50 == 0:
                        RequestTypeRegistry.all()
            except Exception as e:
                errors.append(e)
        threads = [threading.Thread(target=register, args=(n,)) for n in range(8)]
        threads += [threading.Thread(target=classify) for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        assert errors == [], errors
        assert len(RequestTypeRegistry.all()) == 9 + 8 * 200
        assert classify_request_type("<kw7x199>") == "t7-199"
    """)


# ---- role specifications ------------------------------------------------------------

def test_built_in_role_specs():
    assert ad.summarize_catalog(ad.DEFAULT_AGENT_CATALOG) == [
        {"role_id": r, "summary": s, "request_types": t, "backend": b, "specialist_roles": sp}
        for r, s, t, b, sp in ROLE_SPECS]
    assert ad.DEFAULT_AGENT_CATALOG == ad._DEFAULT_ROLE_SPECS and isinstance(ad.DEFAULT_AGENT_CATALOG, tuple)
    spec = ad.DEFAULT_AGENT_CATALOG[3]
    assert all(type(t) is ZellRequestType for t in spec.request_types)
    assert spec.backend is ad.ZellExecutionBackend.HIERARCHICAL
    assert hash(spec) == hash(dataclasses.replace(spec))
    assert [m.value for m in ad.ZellExecutionBackend] == ["flat", "hierarchical", "deep_agent", "swarm"]
    assert ad.ZellExecutionBackend.DEEP_AGENT == "deep_agent"
    assert ad.__all__ == ["ZellRequestType", "ZellExecutionBackend", "ZellAgentRoleSpec", "AgentDirectory",
                          "DEFAULT_AGENT_CATALOG", "RequestTypeRegistry", "RequestTypeSpec",
                          "classify_request_type", "resolve_role_spec", "summarize_catalog"]
    assert ad.ZellRequestType is ZellRequestType


@pytest.mark.parametrize("request_type, role", [
    ("assistant", "assistant_supervisor"), ("planning", "delivery_planner"), ("release", "delivery_planner"),
    ("implementation", "delivery_builder"), ("review", "quality_reviewer"), ("testing", "quality_reviewer"),
    ("debugging", "quality_reviewer"), ("deep_task", "deep_agent"), ("swarm_task", "swarm_supervisor"),
    ("  Review ", "quality_reviewer"), ("unregistered", "assistant_supervisor"),
    (ZellRequestType.SWARM_TASK, "swarm_supervisor"),
])
def test_resolution_over_the_built_ins(request_type, role):
    assert ad.resolve_role_spec(request_type, ad.DEFAULT_AGENT_CATALOG).role_id == role


def test_resolution_over_given_catalogues():
    assert ad.resolve_role_spec("planning", []).role_id == "assistant_supervisor"
    only = [ad.DEFAULT_AGENT_CATALOG[3]]
    assert ad.resolve_role_spec("planning", only) is only[0]
    assert ad.resolve_role_spec("review", iter(only)) is only[0]
    assert ad.summarize_catalog([]) == []
    with pytest.raises(TypeError):
        ad.resolve_role_spec("planning", 5)
    with pytest.raises(AttributeError):
        ad.resolve_role_spec("planning", ["not a spec"])


def test_catalogue_registration_in_a_child_process():
    run_child("""
        from core.ai import agent_directory as ad
        Z = ad.ZellRequestType
        assert ad.AgentDirectory.all() == ad.DEFAULT_AGENT_CATALOG
        assert isinstance(ad.AgentDirectory.all(), tuple)
        new = ad.ZellAgentRoleSpec("delivery_planner", "Replaced.", (Z("planning"),),
                                   ad.ZellExecutionBackend.HIERARCHICAL)
        assert ad.AgentDirectory.register_role_spec(new) is None
        live = ad.AgentDirectory.all()
        assert len(live) == 6 and live[1] is new
        assert ad.DEFAULT_AGENT_CATALOG[1].summary.startswith("Planning-oriented")
        assert ad.resolve_role_spec("planning") is new
        extra = ad.ZellAgentRoleSpec("planner_two", "Another.", (Z("planning"),), ad.ZellExecutionBackend.FLAT)
        ad.AgentDirectory.register_role_spec(extra)
        assert ad.AgentDirectory.all()[6] is extra and ad.resolve_role_spec("planning") is new
        assert ad.summarize_catalog()[1]["backend"] == "hierarchical"
        assert ad.AgentDirectory().all() == ad.AgentDirectory.all()
    """)


def test_lone_surrogates_behave_as_in_python():
    assert ZellRequestType(" \ud800X ") == " \ud800X ".strip().lower()
    assert classify_request_type("\ud800 ERROR") == "debugging"
    assert RequestTypeRegistry.get("\ud800") is None
    with pytest.raises(AttributeError, match="no registered member"):
        getattr(ZellRequestType, "\ud800")
    assert ad.resolve_role_spec("\udcff").role_id == "assistant_supervisor"


def test_classification_matches_trying_every_keyword_in_priority_order():
    # Random texts over an alphabet rich in the keywords' letters, against the
    # plain reading of the rule: the first type one of whose keywords occurs.
    run_child("""
        import random
        from core.ai.ask_kind_registry import RequestTypeRegistry, classify_request_type
        RequestTypeRegistry.register("overlap", keywords=["errand", "rand", "é"], backend="flat")
        RequestTypeRegistry.register("nested", keywords=["stack", "tac", "ack trace plan"], backend="flat")
        specs = RequestTypeRegistry.all()
        def expected(text):
            low = text.lower()
            for s in specs:
                if any(k in low for k in s.keywords):
                    return s.value
            return "assistant"
        rng = random.Random(7)
        words = [k for s in specs for k in s.keywords] + ["x", " ", "É", "ERR", "tra", "ce", "pla", "n"]
        seen = set()
        for n in range(3000):
            pieces = [rng.choice(words) for _ in range(rng.randint(0, 6))]
            text = "".join(p[: rng.randint(1, len(p))] if p and rng.random() < 0.6 else p for p in pieces)
            for _ in range(2):  # the first classification after a change, then the rest
                got = classify_request_type(text)
                assert got == expected(text), (text, got, expected(text))
            seen.add(got)
        assert {"debugging", "planning", "overlap", "nested", "assistant"} <= seen, seen
        assert classify_request_type("x" * 5000 + "rand") == "overlap"
        assert classify_request_type("x" * 5000) == "assistant"
        RequestTypeRegistry.register("catchall", keywords=["", "zzz"])
        assert classify_request_type("nothing else") == "catchall"
        assert classify_request_type("nothing else") == "catchall"
        assert classify_request_type("an error") == "debugging"
    """)
