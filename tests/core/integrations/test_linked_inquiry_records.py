"""The records a connected query produces and their dict forms."""
import re

from core.integrations import linked_inquiry_service as M

FIELDS = ["connection_id", "connection_name", "system_type", "question", "intent", "planner_source", "tool_name",
          "method", "operation_name", "url", "query_params", "request_headers", "request_body", "sql", "esql",
          "status_code", "execution_ms", "outcome", "phase_ms", "remote_request_id", "response_preview",
          "response_shape", "row_count", "notes"]


def trace(**kw):
    base = dict(connection_id="c1", connection_name="C", system_type="sqlite", question="q", intent="i",
                planner_source="heuristic", tool_name="sqlite_query")
    base.update(kw)
    return M.ConnectedQueryTrace(**base)


def test_trace_defaults_and_dict_copies():
    t = trace()
    d = t.as_dict()
    assert list(d) == FIELDS
    assert d["query_params"] == {} and d["request_headers"] == {} and d["phase_ms"] == {} and d["notes"] == []
    assert sum(1 for k in FIELDS[7:] if d[k] is None) == 13
    d["notes"].append("x")
    d["query_params"]["a"] = 1
    assert t.notes == [] and t.query_params == {}
    t2 = trace()
    t.notes.append("n")
    assert t2.notes == []
    inner = {"k": [1]}
    t3 = trace(query_params={"p": inner})
    assert t3.as_dict()["query_params"]["p"] is inner


def test_result_and_discovery_dicts():
    payload = {"rows": []}
    r = M.ConnectedQueryResult(ok=True, answer="a", trace=trace(), result=payload)
    d = r.as_dict()
    assert list(d) == ["ok", "answer", "error", "result", "trace"]
    assert d["result"] is payload and d["error"] is None and list(d["trace"]) == FIELDS
    disc = M.ElasticIndexDiscoveryResult(ok=False, indices=[{"index": "x"}], error="e")
    dd = disc.as_dict()
    assert list(dd) == ["ok", "indices", "error", "trace"] and dd["trace"] is None
    assert dd["indices"] == disc.indices and dd["indices"] is not disc.indices
    op = M.OpenAPIOperation(operation_id="a", method="GET", path="/", summary="", description="")
    assert list(op.as_dict()) == ["operation_id", "method", "path", "summary", "description", "tags"]
    assert op.tags == []


def test_utc_now_iso():
    for _ in range(20):
        s = M._utc_now_iso()
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00", s)


def test_service_construction():
    conn_svc, llm = object(), object()
    s = M.LinkedInquiryService(conn_svc, llm, spanlo_broker="b")
    assert s._connections is conn_svc and s._llm is llm and s._spanlo == "b" and s._openapi_cache == {}
    assert M.LinkedInquiryService(conn_svc)._openapi_cache is not s._openapi_cache
