"""Request refinement: aspects, capability matching, schemas, planning, records."""

import pytest

from core.tool_generation.refinement import language_parser, planning, skill_match, tool_facts_service
from core.tool_generation.refinement.models import Capability, DataSchema, ExecutionPlan, PlanStep, RequestAspects

extract = language_parser.extract_aspects


@pytest.mark.parametrize("request_text,sources,ops", [
    ("", [], []),
    ("POSTGRES Query and COUNT", ["postgres"], ["count", "query"]),
    ("listing getter get_user", [], []),
    ("mysql postgresql elasticsearch", ["elasticsearch", "mysql", "postgresql"], []),
    ("re-index s3://bucket/x", ["s3"], ["index"]),
    ("aggregation then aggregate; sql then elastic", ["elastic", "sql"], ["aggregate", "aggregation"]),
    ("Ünïcode SEARCH in Kibana, twice: search", ["kibana"], ["search"]),
])
def test_keywords(request_text, sources, ops):
    a = extract(request_text)
    assert (a.data_sources, a.operations, a.raw) == (sources, ops, request_text)


@pytest.mark.parametrize("text,entities", [
    ("limit=50 and region: us-east-1", {"limit": "50", "region": "us-east-1"}),
    ('name = "two words", at: 10:30', {"name": "two", "at": "10:30"}),
    ("a=1 b=2 a=3", {"a": "3", "b": "2"}),
    ("Region: EU see https://x.org/p", {"Region": "EU", "https": "//x.org/p"}),
    ("none here", {}),
])
def test_entities(text, entities):
    got = extract(request=text).entities
    assert got == entities and list(got) == list(entities)


def test_tables():
    assert len(language_parser._OPERATIONS) == 14 and len(language_parser._SOURCES) == 12
    assert language_parser._ENTITY_RE.pattern == r'(\w+)\s*[:=]\s*"?([^\s",]+)'
    with pytest.raises(TypeError):
        extract(None)


def caps():
    return [Capability(id="search_awards", operations=["search", "index"], required_params=["agency", "year"]),
            Capability(id="nothing", operations=[], required_params=[]),
            Capability(id="count_rows", operations=["count"], required_params=["table"])]


def test_matching_and_cache():
    given = caps()
    onto = skill_match.ToolOntology(given)
    given.append("mutation")
    assert len(onto.all()) == 3
    onto.all().append("x")
    assert len(onto.all()) == 3
    m = skill_match.CapabilityMatcher(onto)
    a = RequestAspects(data_sources=["sql"], operations=["index"], entities={}, raw="")
    first = m.match(a)
    assert [c.id for c in first] == ["search_awards"]
    onto.add(Capability(id="late", operations=["index"], required_params=[]))
    assert m.match(a) is first and [c.id for c in m.match(a)] == ["search_awards"]
    other = m.match(RequestAspects(data_sources=["s3"], operations=["index"], entities={}, raw=""))
    assert [c.id for c in other] == ["search_awards", "late"] and len(m._cache) == 2
    assert m.match(RequestAspects(data_sources=["s3"], operations=[], entities={}, raw="")) == []
    onto.add(onto.all()[0])
    assert [c.id for c in m.match(RequestAspects(data_sources=[], operations=["search", "count"], entities={},
                                                 raw=""))] == ["search_awards", "count_rows", "search_awards"]
    assert skill_match.ToolOntology().all() == []


def test_schema_registry_and_roles():
    svc = tool_facts_service.ToolFactsService(role_fields={"analyst": ["id", "amount"], "clerk": ["name"]})
    s = DataSchema(source="postgres", fields=["id", "name", "amount"], rbac_scope=[])
    svc.register(s)
    assert svc.has("postgres") and not svc.has("Postgres")
    assert svc.get_schema("postgres") is s and svc.get_schema("nope") is None
    assert svc.get_schema("nope", roles=["analyst"]) is None
    narrowed = svc.get_schema("postgres", roles=["analyst"])
    assert narrowed is not s and narrowed.rbac_scope == ["id", "amount"] and s.rbac_scope == []
    assert svc.get_schema("postgres", roles=["clerk", "analyst"]).rbac_scope == ["id", "name", "amount"]
    assert svc.get_schema("postgres", roles=["stranger"]).rbac_scope == []
    svc.register(DataSchema(source="postgres", fields=["id", "name"], rbac_scope=["name"]))
    assert svc.get_schema("postgres", roles=["analyst"]).rbac_scope == []
    assert svc.get_schema("postgres", roles=["clerk"]).rbac_scope == ["name"]
    # No role map: nothing is granted.
    bare = tool_facts_service.ToolFactsService()
    bare.register(s)
    assert bare.get_schema("postgres", roles=["analyst"]).rbac_scope == []


def test_derive_params_and_assemble_plan():
    aspects = RequestAspects(data_sources=[], operations=[], entities={"agency": "NASA", "extra": "1"}, raw="")
    schemas = {"pg": DataSchema(source="pg", fields=["table"], rbac_scope=[])}
    matched = caps() + [Capability(id="twice", operations=[], required_params=["year", "year"])]
    params, prompts = planning.derive_params(aspects, schemas, matched)
    assert params == {"agency": "NASA", "extra": "1"}
    assert prompts == ["Please provide 'year' for 'search_awards'.", "Please provide 'year' for 'twice'.",
                       "Please provide 'year' for 'twice'."]
    plan = planning.assemble_plan(matched, params)
    assert [(s.id, s.capability, s.params, s.depends_on) for s in plan.steps] == [
        ("s1", "search_awards", {"agency": "NASA", "year": None}, []),
        ("s2", "nothing", {}, ["s1"]),
        ("s3", "count_rows", {"table": None}, ["s2"]),
        ("s4", "twice", {"year": None}, ["s3"])]
    assert planning.assemble_plan([], {}).steps == []
    many = planning.assemble_plan([Capability(id=f"c{i}", operations=[], required_params=[]) for i in range(10)], {})
    assert (many.steps[9].id, many.steps[9].depends_on) == ("s10", ["s9"])
    mem = planning.ConversationMemory()
    mem.put("k", plan)
    mem.put("k", many)
    assert mem.get("k") is many and mem.get("other") is None


def test_topological_order():
    a = PlanStep(id="a", capability="x", params={}, depends_on=["b"])
    b = PlanStep(id="b", capability="x", params={}, depends_on=[])
    assert [s.id for s in ExecutionPlan(steps=[a, b]).topological_order()] == ["b", "a"]
    with pytest.raises(ValueError, match="cycle"):
        ExecutionPlan(steps=[a, PlanStep(id="b", capability="x", params={}, depends_on=["a"])]).topological_order()
    with pytest.raises(ValueError, match="unknown step"):
        ExecutionPlan(steps=[a]).topological_order()
    schema = DataSchema(source="s", fields=["f"], rbac_scope=["f"])
    copy = schema.model_copy(update={"rbac_scope": []})
    assert copy.rbac_scope == [] and schema.rbac_scope == ["f"] and copy.fields == ["f"]


def test_a_daemon_thread_inside_the_parse_when_the_interpreter_exits(exiting_child):
    # The main thread leaves once the worker has let the GIL go for the parse
    # of a long request; the parse ends while the interpreter finalises, and
    # the worker must then be parked, not ended inside C++ (an abort).
    exiting_child("""
from core.tool_generation.refinement.language_parser import extract_aspects
worker = threading.Thread(target=extract_aspects, args=("k=v " * 3_000_000,), daemon=True)
worker.start()  # back once the worker has let the GIL go
hold_finalisation(worker.native_id)
""")
