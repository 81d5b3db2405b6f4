"""The model planner: its exact prompt, reading the reply and its gates."""
import json
import logging

import pytest

from core.integrations import linked_inquiry_service as M
from core.integrations.zell_connection_models import (
    ConnectionAuthType as A,
    ConnectionSystemType as S,
    SavedConnection,
)

INSTRUCTIONS = (
    "You are planning a read-only external-system query.\n"
    "Return strict JSON only.\n"
    "Allowed modes: rest, sqlite_sql, postgres_sql, elastic_esql.\n"
    "For SQLite and Postgres, produce only read-only SELECT/PRAGMA/WITH SQL.\n"
    "For REST, path must begin with '/'. Never include credentials.\n"
    "Schema:\n"
    '{"intent": "short description", "mode": "rest|sqlite_sql|postgres_sql|elastic_esql", "tool_name": '
    '"rest_api_tool|sqlite_query|postgres_query|gitlab_read_api", "method": "GET|POST|null", "path": '
    '"/optional/path", "query_params": {}, "json_body": {}, "sql": null, "esql": null, "operation_name": null, '
    '"notes": []}\n'
    "Connection: "
)


def conn(kind, **kw):
    base = dict(connection_id="c1", name="C", system_type=kind, auth_type=A.NONE, default_headers={},
                default_query_params={}, owner_user_id="u1", org_id="o1", sharing_scope="private", environment=None,
                tags=[], created_at="2026-01-01T00:00:00.000000+00:00", updated_at="2026-01-01T00:00:00.000000+00:00")
    base.update(kw)
    return SavedConnection(**base)


class Model:
    def __init__(self, reply):
        self.reply = reply
        self.prompts = []

    def invoke(self, prompt):
        self.prompts.append(prompt)
        if isinstance(self.reply, BaseException):
            raise self.reply
        return self.reply


class Msg:
    def __init__(self, content):
        self.content = content


def plan_with(reply, kind=S.GRAVIK, **kw):
    model = Model(reply)
    svc = M.LinkedInquiryService(object(), model)
    return svc._llm_plan(conn(kind, **kw), "How many orders?"), model


def test_prompt_is_exact_and_masks_the_dsn_password():
    _, model = plan_with("{}", S.POSTGRES, resource_path="postgresql://app:s3cret@db:5432/shop",
                         default_schema="sales", base_url=None)
    (prompt,) = model.prompts
    facts = {"base_url": None, "default_database": None, "default_index": None, "default_schema": "sales",
             "environment": None, "openapi_spec_url": None,
             "resource_path": "postgresql://app:****@db:5432/shop", "system_type": "postgres"}
    assert prompt == INSTRUCTIONS + json.dumps(facts, indent=2, sort_keys=True) + "\nQuestion: How many orders?"
    assert "s3cret" not in prompt
    _, model = plan_with("{}", S.POSTGRES, resource_path="host=db user=app password=pw1 dbname=x")
    assert "pw1" not in model.prompts[0] and "password=****" in model.prompts[0]


@pytest.mark.parametrize("reply, expect", [
    ('```json\n{"mode": "rest", "path": "/a"}\n```', dict(mode="rest", path="/a", tool_name="rest_api_tool",
                                                         intent="Execute a read-only query.")),
    (Msg('Sure: {"mode": " rest ", "method": " get ", "tool_name": "  "} hope that helps'),
     dict(mode="rest", method="get", tool_name="rest_api_tool")),
    ('{"mode": "sqlite_sql"}', dict(mode="sqlite_sql", sql=None)),
    ('{"mode": "postgres_sql", "sql": " select 1 ", "intent": "  "}', dict(sql="select 1", intent="")),
    ('{"mode": "elastic_esql", "esql": "FROM x", "json_body": {}, "notes": [" a ", "", "  ", 3]}',
     dict(esql="FROM x", json_body=None, query_params={}, notes=["a", "3"])),
    ('{"mode": "rest", "query_params": {"q": 1}, "json_body": {"b": [1]}, "operation_name": "op"}',
     dict(query_params={"q": 1}, json_body={"b": [1]}, operation_name="op")),
])
def test_reply_becomes_plan(reply, expect):
    plan, _ = plan_with(reply)
    assert plan is not None and plan.planner_source == "llm"
    for k, v in expect.items():
        assert getattr(plan, k) == v, k


@pytest.mark.parametrize("reply", [
    '{"mode": "REST"}', '{"mode": "salesforce_soql"}', '{"mode": "sqlite_sql", "sql": "delete from t"}',
    '{"mode": "postgres_sql", "sql": "select 1; drop table t"}', '{}',
])
def test_gated_replies_give_nothing_without_log(reply, caplog):
    with caplog.at_level(logging.ERROR):
        plan, _ = plan_with(reply)
    assert plan is None and not caplog.records


@pytest.mark.parametrize("reply, text", [
    ('{"mode": "rest"} and then } more', None), ("[1, 2]", "Planner did not return a JSON object."),
    ("", None), (RuntimeError("model down"), "model down"), ('{"mode": "rest", "notes": "x"}', None),
    ('{"mode": "rest", "query_params": [1]}', None),
])
def test_unusable_replies_are_logged(reply, text, caplog):
    with caplog.at_level(logging.ERROR, logger="core.integrations.linked_inquiry_service"):
        plan, _ = plan_with(reply)
    assert plan is None
    (rec,) = [r for r in caplog.records if r.getMessage() == "LLM query planning failed for connected systems"]
    assert rec.exc_info is not None
    if text:
        assert text in str(rec.exc_info[1])


def test_model_failure_sends_dispatch_to_fallback_and_interrupts_pass():
    svc = M.LinkedInquiryService(object(), Model(RuntimeError("boom")))
    assert svc._plan_query(conn(S.SQLITE), "how many orders?").planner_source == "fallback"
    svc = M.LinkedInquiryService(object(), Model(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        svc._plan_query(conn(S.SQLITE), "how many orders?")


def test_object_without_content_uses_its_text_form():
    class Odd:
        def __str__(self):
            return 'reply {"mode": "rest", "path": "/x"}'
    plan, _ = plan_with(Odd())
    assert plan.path == "/x"


@pytest.mark.parametrize("text, out", [
    ('```\n{"a": 1}\n```', {"a": 1}), ('x {"a": {"b": 2}} y', {"a": {"b": 2}}), ("  {} ", {}),
])
def test_extract_json_object(text, out):
    assert M._extract_json_object(text) == out


def test_extract_json_object_errors():
    with pytest.raises(ValueError, match="Planner did not return a JSON object."):
        M._extract_json_object("[1]")
    with pytest.raises(ValueError):
        M._extract_json_object(None)


def test_json_dumps_matches_python():
    v = {"b": [1, 2.5, float("nan")], "a": "é", "c": None}
    assert M._json_dumps(v) == json.dumps(v, indent=2, sort_keys=True)
