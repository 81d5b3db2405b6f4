"""Planning of connected queries: dispatch, the rule planners, the search
builders and the read-only SQL guard, on real SavedConnection records."""
import pytest

from core.integrations import linked_inquiry_service as M
from core.integrations.zell_connection_models import (
    ConnectionAuthType as A,
    ConnectionSystemType as S,
    SavedConnection,
)

SQLITE_TABLES = "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"


def conn(kind, **kw):
    base = dict(connection_id="c1", name="C", system_type=kind, auth_type=A.NONE, default_headers={},
                default_query_params={}, owner_user_id="u1", org_id="o1", sharing_scope="private", environment=None,
                tags=[], created_at="2026-01-01T00:00:00.000000+00:00", updated_at="2026-01-01T00:00:00.000000+00:00")
    base.update(kw)
    return SavedConnection(**base)


@pytest.fixture
def svc():
    return M.LinkedInquiryService(object())


def fields(plan):
    return {k: getattr(plan, k) for k in ("intent", "planner_source", "mode", "tool_name", "method", "path",
                                          "query_params", "json_body", "sql", "esql", "operation_name", "notes")}


def test_query_plan_defaults_are_fresh_per_instance():
    a = M.QueryPlan(intent="i", planner_source="heuristic", mode="rest", tool_name="t")
    b = M.QueryPlan(intent="i", planner_source="heuristic", mode="rest", tool_name="t")
    a.query_params["x"] = 1
    a.notes.append("n")
    assert b.query_params == {} and b.notes == []
    assert a.method is None and a.json_body is None
    a.mode = "sqlite_sql"
    assert a.mode == "sqlite_sql"
    assert a != b


@pytest.mark.parametrize("kind, expect", [
    (S.SQLITE, dict(intent="List the available SQLite tables.", mode="sqlite_sql", tool_name="sqlite_query",
                    sql=SQLITE_TABLES)),
    (S.GITLAB_API, dict(intent="Fetch the current GitLab user.", mode="rest", tool_name="gitlab_read_api",
                        method="GET", path="/api/v4/user")),
    (S.ELASTIC_ESQL, dict(intent="Run a minimal ESQL query to verify data access.", mode="elastic_esql",
                          tool_name="rest_api_tool", esql="ROW 1 | LIMIT 1")),
    (S.GRAVIK, dict(intent="Fetch the root resource of the selected connection.", mode="rest",
                    tool_name="rest_api_tool", method="GET", path="/")),
    (S.ELASTIC_REST, dict(mode="rest", method="GET", path="/")),
])
def test_fallback_plans(svc, kind, expect):
    plan = svc._fallback_plan(conn(kind))
    got = fields(plan)
    assert got["planner_source"] == "fallback"
    for k, v in expect.items():
        assert got[k] == v, k
    assert got["query_params"] == {} and got["notes"] == [] and got["json_body"] is None


@pytest.mark.parametrize("schema, literal", [(None, "'public'"), ("", "'public'"), ("sales", "'sales'"),
                                             ("o'brien", "'o''brien'"), ("x' OR '1'='1", "'x'' OR ''1''=''1'")])
def test_postgres_tables_statement_quotes_the_schema(svc, schema, literal):
    for plan in (svc._fallback_plan(conn(S.POSTGRES, default_schema=schema)),
                 svc._heuristic_plan(conn(S.POSTGRES, default_schema=schema), "list tables")):
        assert plan.mode == "postgres_sql" and plan.tool_name == "postgres_query"
        assert f"table_schema = {literal} " in plan.sql
        assert "BASE TABLE" in plan.sql and plan.sql.endswith("ORDER BY table_name")
        assert svc._is_safe_sql(plan.sql)


class Recording(M.LinkedInquiryService):
    def __init__(self, *a, openapi=None, llm_plan=None, **kw):
        super().__init__(*a, **kw)
        self.calls = []
        self._openapi = openapi
        self._llm_result = llm_plan

    def _openapi_plan(self, connection, question):
        self.calls.append("openapi")
        return self._openapi

    def _llm_plan(self, connection, question):
        self.calls.append("llm")
        return self._llm_result


def test_dispatch_order_and_fallback():
    s = Recording(object())
    plan = s._plan_query(conn(S.GENERIC_REST), "anything at all")
    assert s.calls == ["openapi"] and plan.planner_source == "fallback" and plan.path == "/"
    # A SQLite connection never reaches the OpenAPI planner, even with a spec URL.
    s = Recording(object())
    s._plan_query(conn(S.SQLITE, openapi_spec_url="http://x/spec.json"), "hello")
    assert s.calls == []
    # With a model, uncovered questions go to it; its plan is returned as built.
    mine = M.QueryPlan(intent="m", planner_source="llm", mode="rest", tool_name="rest_api_tool")
    s = Recording(object(), llm=object(), llm_plan=mine)
    assert s._plan_query(conn(S.GRAVIK), "anything") is mine and s.calls == ["llm"]
    s = Recording(object(), llm=object())
    assert s._plan_query(conn(S.GRAVIK), "anything").planner_source == "fallback"
    # The heuristic answer wins over the model.
    s = Recording(object(), llm=object(), llm_plan=mine)
    assert s._plan_query(conn(S.SQLITE), "list tables").planner_source == "heuristic" and s.calls == []
    op = M.QueryPlan(intent="o", planner_source="openapi", mode="rest", tool_name="listThings")
    s = Recording(object(), openapi=op)
    assert s._plan_query(conn(S.GENERIC_REST), "status") is op


def test_planner_error_passes_through_dispatch(svc):
    with pytest.raises(ValueError, match="'bad index'"):
        svc._plan_query(conn(S.ELASTIC_REST, default_index="bad index"), "errors by service")


HEURISTIC = [
    (S.POWERBI, "what is the weather", dict(mode="powerbi_workspaces", tool_name="powerbi_workspaces",
                                             intent="List reachable Power BI workspaces.")),
    (S.SALESFORCE, "SELECT Id FROM Account ", dict(mode="salesforce_soql", sql="SELECT Id FROM Account")),
    (S.SALESFORCE, "selection of accounts", dict(mode="salesforce_versions",
                                                 intent="Check Salesforce reachability and API versions.")),
    (S.UNANET, "search projects ABC-123", dict(mode="unanet_search", tool_name="unanet_search",
                                               path="/projects/search", json_body={"projectCode": "ABC-123"},
                                               intent="Search Unanet projects by projectCode.")),
    (S.UNANET, "Search Purchase-Orders PO-77", dict(mode="unanet_search", path="/purchase-orders/search",
                                                    json_body={"documentNumber": "PO-77"},
                                                    intent="Search Unanet purchase orders by documentNumber.")),
    (S.UNANET, "search po 1001", dict(path="/purchase-orders/search", json_body={"documentNumber": "1001"})),
    (S.UNANET, "search vendors acme", dict(mode="unanet_unsupported_search", notes=["vendors"], json_body=None)),
    (S.UNANET, "search projects ABC 123", dict(mode="unanet_unsupported_search", notes=["projects ABC"])),
    (S.UNANET, "search projects", dict(mode="unanet_probe", tool_name="unanet_probe")),
    (S.UNANET, '/projects/search {"a": 1}', dict(mode="unanet_search", path="/projects/search",
                                                 json_body={"a": 1}, notes=['{"a": 1}'],
                                                 intent="Run the provided Unanet search.")),
    (S.UNANET, "/projects/search {not json}", dict(mode="unanet_search", json_body=None, notes=["{not json}"])),
    (S.UNANET, "/projects/search [1, 2]", dict(mode="unanet_get", path="/projects/search [1, 2]")),
    (S.UNANET, "https://erp.example/x", dict(mode="unanet_get", path="https://erp.example/x")),
    (S.SQLITE, "list the schema tables", dict(mode="sqlite_sql", sql=SQLITE_TABLES)),
    (S.SQLITE, "top tables by rows", dict(mode="sqlite_table_counts", sql=None)),
    (S.SQLITE, "Inspect SCHEMA", dict(sql="SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name")),
    (S.POSTGRES, "list schemas and tables", dict(intent="List the available Postgres schemas.")),
    (S.POSTGRES, "TOP TABLES by row count", dict(mode="postgres_table_counts")),
    (S.ELASTIC_REST, "cluster health", dict(path="/_cluster/health", method="GET", query_params={})),
    (S.OPENSEARCH, "list indices", dict(path="/_cat/indices", json_body=None,
                                        query_params={"format": "json", "h": "health,status,index,docs.count,store.size"})),
    (S.ELASTIC_REST, "top event types", dict(path="/*/_search", method="POST")),
    (S.ELASTIC_REST, "errors by service", dict(intent="Find top services producing errors in the last 24 hours.")),
    (S.ELASTIC_ESQL, "list indices", dict(mode="elastic_esql", intent="List Elasticsearch indices with ESQL metadata.")),
    (S.GENERIC_REST, "is the service healthy?", dict(intent="Fetch the root status of the REST service.", path="/")),
    (S.GITLAB_API, "Who am I?", dict(path="/api/v4/user", tool_name="gitlab_read_api")),
    (S.GITLAB_API, "my projects and merge requests", dict(path="/api/v4/merge_requests",
                                                          query_params={"state": "opened", "scope": "all", "per_page": 20})),
    (S.GITLAB_API, "current user's projects", dict(path="/api/v4/user")),
    (S.GITLAB_API, "projects", dict(query_params={"membership": "true", "simple": "true", "per_page": 20})),
]


@pytest.mark.parametrize("kind, question, expect", HEURISTIC)
def test_heuristic_rules(svc, kind, question, expect):
    plan = svc._heuristic_plan(conn(kind), question)
    assert plan is not None and plan.planner_source == "heuristic"
    got = fields(plan)
    for k, v in expect.items():
        assert got[k] == v, k
    if "per_page" in plan.query_params:
        assert type(plan.query_params["per_page"]) is int


@pytest.mark.parametrize("kind, question", [
    (S.SQLITE, "what tables exist?"), (S.SQLITE, "top 5 tables by rows"), (S.ELASTIC_REST, "list all indexes"),
    (S.ELASTIC_ESQL, "cluster health"), (S.GRAVIK, "list tables"), (S.GENERIC_REST, "orders please"),
    (S.GITLAB_API, "pipelines"),
])
def test_heuristic_gives_nothing(svc, kind, question):
    assert svc._heuristic_plan(conn(kind), question) is None


def test_search_builders_exact_bodies_and_patterns(svc):
    c = conn(S.ELASTIC_REST, default_index="logs-*,metrics-*")
    ev = svc._elastic_event_categories_rest_plan(c)
    assert ev.path == "/logs-*,metrics-*/_search" and ev.query_params == {}
    assert ev.json_body == {"size": 0, "query": {"range": {"@timestamp": {"gte": "now-24h"}}},
                            "aggs": {"top_categories": {"terms": {"field": "event.category.keyword", "size": 10}}}}
    assert list(ev.json_body) == ["size", "query", "aggs"]
    er = svc._elastic_error_services_rest_plan(conn(S.ELASTIC_REST))
    assert er.path == "/*/_search"
    assert er.json_body == {
        "size": 0,
        "query": {"bool": {"filter": [{"range": {"@timestamp": {"gte": "now-24h"}}}],
                           "must": [{"query_string": {"query": "error OR exception OR failed",
                                                      "fields": ["message", "error.message", "event.outcome",
                                                                 "log.level"]}}]}},
        "aggs": {"top_services": {"terms": {"field": "service.name.keyword", "size": 10}}}}
    assert list(er.json_body["query"]["bool"]) == ["filter", "must"]
    assert svc._elastic_event_categories_esql_plan(conn(S.ELASTIC_ESQL, default_index="")).esql == (
        "FROM * | WHERE @timestamp >= NOW() - 24 HOURS | STATS count = COUNT(*) BY event.category"
        " | SORT count DESC | LIMIT 10")
    assert svc._elastic_error_services_esql_plan(c).esql == (
        'FROM logs-*,metrics-* | WHERE @timestamp >= NOW() - 24 HOURS | WHERE message LIKE "*error*" OR '
        "error.message IS NOT NULL | STATS count = COUNT(*) BY service.name | SORT count DESC | LIMIT 10")
    assert svc._elastic_cluster_health_plan().query_params == {}
    assert "remote:logs-*,-old" in svc._elastic_error_services_esql_plan(
        conn(S.ELASTIC_ESQL, default_index="remote:logs-*,-old")).esql
    # Fresh containers on every call.
    ev.json_body["size"] = 99
    ip = svc._elastic_indices_plan()
    ip.query_params["x"] = 1
    assert svc._elastic_event_categories_rest_plan(c).json_body["size"] == 0
    assert "x" not in svc._elastic_indices_plan().query_params


@pytest.mark.parametrize("bad", ["logs *", "a|b", "a/b", "a?", "a#b", "logs-*,", ",x", 'a"b', "a\\b", "a<b", "a\tb"])
def test_bad_index_patterns_refused_before_any_plan(svc, bad):
    for builder in (svc._elastic_event_categories_rest_plan, svc._elastic_error_services_rest_plan,
                    svc._elastic_event_categories_esql_plan, svc._elastic_error_services_esql_plan):
        with pytest.raises(ValueError) as e:
            builder(conn(S.ELASTIC_REST, default_index=bad))
        assert f"'{bad}'" in str(e.value)


@pytest.mark.parametrize("sql, ok", [
    (None, False), ("", False), ("   \n\t", False),
    ("SELECT 1", True), ("select\n*\nfrom t", True), ("select 1;", True), ("select 1;;", True),
    ("select 1 ;", True), ("select 1; select 2", False), ("select 1; ;", False), ("select ';' from t", False),
    ("SELECT(1)", False), ("(select 1)", False), ("explain select 1", False), ("vacuum", False),
    ("create table t (x)", False), ("PRAGMA table_info(users)", True), ("With x as (Select 1) Select * from x", True),
    ("with x as (select 1) insert into t select * from x", False), ("delete from t", False),
    ("select * from t where note = 'please drop by'", False), ("select updated_at from t", True),
    ("select\u00a0a\u2003attach\u3000b", False), ("select 1 ATTACH database", False),
])
def test_sql_guard(svc, sql, ok):
    assert svc._is_safe_sql(sql) is ok


@pytest.mark.parametrize("value, limit, out", [
    ("x" * 1200, 1200, "x" * 1200), ("x" * 1201, 1200, "x" * 1200 + "..."), ("é" * 300, 240, "é" * 240 + "..."),
    (None, 1200, ""), ("", 1200, ""), (0, 1200, ""), (False, 1200, ""), (42, 1200, "42"), ("abc", 0, "..."),
    ("", 0, ""), ({"a": 1}, 3, "{'a..."),
])
def test_truncate_text(value, limit, out):
    assert M._truncate_text(value, limit) == out


def test_lone_surrogate_question_is_planned_not_refused(svc):
    plan = svc._heuristic_plan(conn(S.SALESFORCE), "SELECT Name FROM A WHERE x = '\ud800'")
    assert plan.sql == "SELECT Name FROM A WHERE x = '\ud800'"
    assert svc._is_safe_sql("select '\udc00'") is True


def test_module_tables():
    assert M.UNANET_SEARCH_SUBJECTS["pos"] == ("/purchase-orders/search", "documentNumber")
    assert len(M.UNANET_SEARCH_SUBJECTS) == 6
    assert list(M.UNANET_SEARCH_SUBJECT_LABELS) == ["projects", "purchase orders"]


def test_sixteen_threads_plan_independently(svc):
    import concurrent.futures

    cases = [(S.SQLITE, "list tables", "sqlite_sql"), (S.GITLAB_API, "merge requests", "rest"),
             (S.UNANET, "search po 1", "unanet_search"), (S.ELASTIC_ESQL, "errors by service", "elastic_esql")]

    def work(i):
        kind, q, mode = cases[i % len(cases)]
        for _ in range(200):
            p = svc._plan_query(conn(kind), q)
            assert p.mode == mode
            p.query_params["mine"] = i
        return True

    with concurrent.futures.ThreadPoolExecutor(16) as ex:
        assert all(ex.map(work, range(16)))
