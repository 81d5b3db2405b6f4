import base64
import datetime as dt
import decimal
import json
import logging
import math
import os
import pathlib
import threading
import uuid

import pytest

from core.integrations import bid_index_service as bis
from core.integrations.bid_index_service import BidIndexService

from .es_fake import FakeCluster

LOGGER = "core.integrations.bid_index_service"
ES_VARS = ("ES_BASE_URL", "ES_USERNAME", "ES_PASSWORD", "ES_API_KEY")


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in ES_VARS:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def es():
    fake = FakeCluster()
    yield fake
    fake.close()


@pytest.fixture
def client(es):
    return BidIndexService(base_url=es.url, username="elastic", password="s3cret")


@pytest.fixture
def settings_file():
    """pursuva.toml at its one place: the fourth directory above the module file."""
    path = pathlib.Path(os.path.realpath(bis.__file__)).parents[3] / "pursuva.toml"
    saved = path.read_bytes() if path.exists() else None
    yield path
    if saved is None:
        path.unlink(missing_ok=True)
    else:
        path.write_bytes(saved)


def warnings_of(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


# ---- settings, session and requests ----------------------------------------------


def test_settings_come_from_argument_environment_file_then_default(monkeypatch, settings_file, tmp_path):
    settings_file.write_text('ES_BASE_URL = "http://file-host:9200/"\nES_USERNAME = ""\nES_PASSWORD = 42\n')
    c = BidIndexService()
    assert c._base_url == "http://file-host:9200"
    assert c._username == ""  # present but empty: no fallback to "elastic"
    assert c._password == "42"
    assert c._api_key == ""
    monkeypatch.setenv("ES_BASE_URL", "  http://env-host:9200///  ")
    monkeypatch.setenv("ES_USERNAME", "   ")  # blank counts as unset: the file decides
    c = BidIndexService()
    assert c._base_url == "http://env-host:9200"
    assert c._username == ""
    c = BidIndexService(base_url="http://arg//", username=" ")
    assert c._base_url == "http://arg"
    assert c._username == " "  # arguments are taken as given
    # a file that is not TOML, then no file: built-in defaults, silently
    settings_file.write_text("this is = = not toml")
    c = BidIndexService()
    assert (c._username, c._password) == ("elastic", "")
    settings_file.unlink()
    monkeypatch.delenv("ES_BASE_URL")
    c = BidIndexService()
    assert c._base_url == "https://localhost:9200" and c._timeout == 15
    # the working directory's file is not consulted
    (tmp_path / "pursuva.toml").write_text('ES_USERNAME = "cwd"\n')
    monkeypatch.chdir(tmp_path)
    assert BidIndexService._cfg("ES_USERNAME", "dflt") == "dflt"


def test_url_joins_with_exactly_one_slash():
    c = BidIndexService(base_url="http://h:1/")
    assert c._url("/_cluster/health") == c._url("_cluster/health") == "http://h:1/_cluster/health"
    assert c._url("///x?q=a b") == "http://h:1/x?q=a b"
    assert c._url("") == "http://h:1/"


@pytest.mark.parametrize("kwargs, expected", [
    ({"api_key": "k-1", "username": "u", "password": "p"}, "ApiKey k-1"),
    ({"username": "u", "password": ""}, "Basic " + base64.b64encode(b"u:").decode()),
    ({}, "Basic " + base64.b64encode(b"elastic:").decode()),
    ({"username": "u", "password": "pw"}, "Basic " + base64.b64encode(b"u:pw").decode()),
])
def test_authentication_headers(es, kwargs, expected):
    c = BidIndexService(base_url=es.url, **kwargs)
    r = c._get("/_cluster/health")
    assert r.status_code == 200
    h = es.last()["headers"]
    assert h["authorization"] == expected
    assert h["content-type"] == "application/json" and h["accept"] == "application/json"


def test_no_authentication_when_the_user_name_is_empty(es, settings_file):
    settings_file.write_text('ES_USERNAME = ""\n')
    BidIndexService(base_url=es.url)._get("/_cluster/health")
    assert "authorization" not in es.last()["headers"]


def test_credentials_never_go_over_plain_http_to_another_host(caplog):
    c = BidIndexService(base_url="http://search.example.invalid:9200", username="u", password="pw")
    r = c.index_opportunity({"id": 1})
    assert not r.ok and "plain HTTP" in r.error
    assert c.health()["status"] == "unreachable"


def test_start_up_line_hides_user_information(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    c = BidIndexService(base_url="https://user:topsecret@es.example:9200/")
    assert "topsecret" not in repr(c)
    lines = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert lines == ["BidIndexService initialised base_url=https://es.example:9200"]


def test_primitives_return_error_statuses_and_send_bodies_as_given(es, client):
    es.script("GET", "/missing", 404, {"x": 1})
    assert client._get("/missing").status_code == 404
    es.script("GET", "/boom", 500, {})
    r = client._get("/boom")
    assert r.status_code == 500 and not r.ok
    with pytest.raises(OSError, match="500"):
        r.raise_for_status()
    es.script("POST", "/a", 200, {})
    client._post("/a")
    assert es.last()["body"] == b""
    es.script("POST", "/a", 200, {})
    client._post("/a", {})
    assert es.last()["body"] == b"{}"


def test_transport_failure_raises_from_a_primitive():
    c = BidIndexService(base_url="http://127.0.0.1:9", timeout=2)
    with pytest.raises(OSError):
        c._get("/")


def test_accessor_keeps_one_client():
    bis._service = None
    a = bis.get_bid_index_service()
    assert a is bis.get_bid_index_service() and isinstance(a, BidIndexService)


def test_a_timeout_too_large_for_a_float_raises_overflow_error():
    with pytest.raises(OverflowError):
        BidIndexService(base_url="http://127.0.0.1:9", timeout=10**400)


def test_secret_arguments_never_appear_in_a_call_error():
    with pytest.raises(TypeError) as info:
        BidIndexService("u", "n", "hunter2-secret", "key-secret", 15, "extra")
    assert "hunter2" not in str(info.value) and "key-secret" not in str(info.value)


# ---- value coercion --------------------------------------------------------------


def test_json_safe_and_flatten():
    utc = dt.timezone.utc
    moment = dt.datetime(2024, 3, 5, 14, 7, 9, tzinfo=utc)
    rec = {
        "when": moment, "micro": moment.replace(microsecond=5), "naive": moment.replace(tzinfo=None),
        "day": dt.date(2024, 3, 5), "clock": dt.time(9, 30), "tags": {"a"}, "pair": (1, "x"),
        "nested": {1: "one", "1": "uno", 2: [{"d": b"ok\xff"}]}, "price": decimal.Decimal("1.50"),
        "uid": uuid.UUID(int=1), "zero": 0, "no": False, "empty": "", "text": "2024-03-05", "nan": math.nan,
    }
    before = dict(rec)
    out = BidIndexService._flatten(rec)
    assert rec == before or math.isnan(rec["nan"])
    assert list(out) == list(rec)
    assert out["when"] == "2024-03-05T14:07:09+00:00"
    assert out["micro"] == "2024-03-05T14:07:09.000005+00:00"
    assert out["naive"] == "2024-03-05T14:07:09"
    assert out["day"] == "2024-03-05" and out["clock"] == "09:30:00"
    assert out["tags"] == ["a"] and out["pair"] == [1, "x"]
    assert out["nested"] == {"1": "uno", "2": [{"d": "ok\ufffd"}]}
    assert list(out["nested"]) == ["1", "2"]
    assert out["price"] == "1.50" and out["uid"] == str(uuid.UUID(int=1))
    assert out["zero"] == 0 and out["no"] is False and out["empty"] == "" and out["text"] == "2024-03-05"
    assert math.isnan(out["nan"])
    assert BidIndexService._flatten({5: "x"}) == {5: "x"}  # top-level names unchanged
    with pytest.raises(AttributeError):
        BidIndexService._flatten(None)


# ---- entity writes ---------------------------------------------------------------


@pytest.mark.parametrize("method, index", [
    ("index_solicitation", "pursuva-solicitations"), ("index_opportunity", "pursuva-opportunities"),
    ("index_capability", "pursuva-capabilities"), ("index_prior_work", "pursuva-prior-work"),
    ("index_document", "pursuva-documents"),
])
def test_entity_write_request(es, client, method, index):
    rec = {"id": 42, "org_id": "org-a", "posted": dt.date(2024, 1, 2), "title": "Caf\u00e9 \U0001F600", "v": 1.5}
    r = getattr(client, method)(rec)
    assert r == bis.IndexResult(ok=True, index=index, doc_id="42")
    req = es.last()
    assert (req["method"], req["path"]) == ("PUT", "/%s/_doc/42" % index)
    assert req["body"] == (b'{"id": 42, "org_id": "org-a", "posted": "2024-01-02", '
                           b'"title": "Caf\\u00e9 \\ud83d\\ude00", "v": 1.5}')


def test_entity_write_ids_and_failures(es, client, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    r = client.index_solicitation({"id": "a/b?c#d.e f", "org_id": "o"})
    assert r.ok and r.doc_id == "a/b?c#d.e f"
    assert es.last()["path"] == "/pursuva-solicitations/_doc/a%2Fb%3Fc%23d%2Ee%20f"
    assert client.index_opportunity({"id": 0}).doc_id == "0"
    assert client.index_opportunity({"id": None}).doc_id == "None"
    es.script("PUT", "/pursuva-capabilities/_doc/", 409, {"error": "conflict"})
    r = client.index_capability({"org_id": "o"})
    assert not r.ok and r.doc_id == "" and "409" in r.error
    assert es.last()["path"] == "/pursuva-capabilities/_doc/"
    assert warnings_of(caplog, logging.WARNING) == ["ES index capability failed id=: " + r.error]
    assert warnings_of(caplog, logging.DEBUG) == ["ES indexed solicitation id=a/b?c#d.e f"]
    with pytest.raises(AttributeError):
        client.index_document(None)


def test_write_to_an_unreachable_cluster():
    r = BidIndexService(base_url="http://127.0.0.1:9").index_prior_work({"id": "x"})
    assert not r.ok and r.error and r.index == "pursuva-prior-work"


def test_non_finite_floats_are_written_as_null(es, client):
    client.index_opportunity({"id": 1, "a": math.nan, "b": math.inf, "c": [-math.inf]})
    assert es.last()["body"] == b'{"id": 1, "a": null, "b": null, "c": [null]}'


# ---- proposals --------------------------------------------------------------------


def test_proposal_sections(es, client):
    sections = [
        {"section_type": "tech", "draft_text": "one  two\tthree"},
        {"id": 7, "label": None, "content": None, "draft_text": "ignored", "score": "0.75"},
        {"label": "", "section_type": "x", "content": "a\u2028b\x1cc", "score": True},
        {"content": "z", "score": " 1e-3 "},
        {"content": "z", "score": 2},
    ]
    rec = {"id": 42, "org_id": "o", "sections": "old"}
    r = client.index_proposal(rec, sections=sections)
    assert r.ok and rec["sections"] == "old"
    body = json.loads(es.last()["body"])
    assert es.last()["path"] == "/pursuva-proposals/_doc/42"
    assert body["sections"] == [
        {"section_id": "", "label": "tech", "content": "one  two\tthree", "word_count": 3, "score": 0.0},
        {"section_id": "7", "label": "None", "content": "", "word_count": 0, "score": 0.75},
        {"section_id": "", "label": "", "content": "a\u2028b\x1cc", "word_count": 3, "score": 1.0},
        {"section_id": "", "label": "", "content": "z", "word_count": 1, "score": 0.001},
        {"section_id": "", "label": "", "content": "z", "word_count": 1, "score": 2.0},
    ]
    client.index_proposal({"id": 1, "sections": ["kept"]})
    assert json.loads(es.last()["body"])["sections"] == ["kept"]
    client.index_proposal({"id": 1, "sections": ["kept"]}, sections=[])
    assert json.loads(es.last()["body"])["sections"] == []


@pytest.mark.parametrize("score", ["abc", "   ", [1], {"a": 1}])
def test_proposal_bad_score_raises_before_sending(es, client, score):
    n = len(es.requests)
    with pytest.raises((ValueError, TypeError)):
        client.index_proposal({"id": 1}, sections=[{"content": "x", "score": score}])
    assert len(es.requests) == n


def test_proposal_failure_status(es, client, caplog):
    es.script("PUT", "/pursuva-proposals", 503, {})
    r = client.index_proposal({"id": 5})
    assert not r.ok and "503" in r.error
    assert warnings_of(caplog, logging.WARNING) == ["ES index proposal failed id=5: " + r.error]


# ---- bulk -------------------------------------------------------------------------


def test_bulk_body_is_exact_ndjson(es, client, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    r = client.bulk_index_opportunities([{"id": 1, "org_id": "o", "t": "na\u00efve\nline"}, {"org_id": "o"}])
    assert r == bis.BulkResult(ok=True, indexed=2, failed=0, errors=[])
    req = es.last()
    assert (req["method"], req["path"]) == ("POST", "/_bulk")
    assert req["headers"]["content-type"] == "application/x-ndjson"
    assert req["headers"]["authorization"].startswith("Basic ")
    assert req["body"] == (
        b'{"index": {"_index": "pursuva-opportunities", "_id": "1"}}\n'
        b'{"id": 1, "org_id": "o", "t": "na\\u00efve\\nline"}\n'
        b'{"index": {"_index": "pursuva-opportunities", "_id": ""}}\n'
        b'{"org_id": "o"}\n')
    # the same bytes Python's json module writes
    expected = "".join(json.dumps(x) + "\n" for x in [
        {"index": {"_index": "pursuva-opportunities", "_id": "1"}}, {"id": 1, "org_id": "o", "t": "na\u00efve\nline"},
        {"index": {"_index": "pursuva-opportunities", "_id": ""}}, {"org_id": "o"}]).encode()
    assert req["body"] == expected
    assert "ES bulk index=pursuva-opportunities indexed=2 failed=0" in warnings_of(caplog, logging.INFO)


def test_bulk_counts_item_errors(es, client, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    es.bulk_item_errors = {"2": {"type": "mapper_parsing_exception"}, "4": "bad"}
    r = client.bulk_index_opportunities([{"id": i} for i in range(5)])
    assert (r.ok, r.indexed, r.failed) == (False, 3, 2)
    assert r.errors == ["{'type': 'mapper_parsing_exception'}", "bad"]
    assert "ES bulk index=pursuva-opportunities indexed=3 failed=2" in warnings_of(caplog, logging.INFO)


@pytest.mark.parametrize("reply, counts", [
    ({"items": []}, (True, 0, 0)),
    ({}, (True, 0, 0)),
    ({"items": [{"create": {"error": "x"}}, {"update": {"error": "y"}}, {"index": {"error": None}},
                {"index": {"error": {}}}]}, (False, 3, 1)),
])
def test_bulk_reply_shapes(es, client, reply, counts):
    es.script("POST", "/_bulk", 200, reply)
    r = client.bulk_index_opportunities([{"id": 1}])
    assert (r.ok, r.indexed, r.failed) == counts


@pytest.mark.parametrize("status, payload", [(413, {}), (503, {}), (200, b"not json")])
def test_bulk_failed_request(es, client, caplog, status, payload):
    es.script("POST", "/_bulk", status, payload)
    r = client.bulk_index_opportunities([{"id": 1}, {"id": 2}, {"id": 3}])
    assert (r.ok, r.indexed, r.failed, len(r.errors)) == (False, 0, 3, 1)
    errs = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errs == ["ES bulk index failed index=pursuva-opportunities records=3: " + r.errors[0]]


def test_empty_bulk_sends_nothing(es, client):
    assert client.bulk_index_opportunities([]) == bis.BulkResult(True, 0, 0)
    assert es.requests == []


# ---- deletes ------------------------------------------------------------------------


def test_deletes(es, client, caplog):
    client.index_solicitation({"id": "s1"})
    assert client.delete_solicitation("s1") == bis.DeleteResult(ok=True, found=True)
    assert client.delete_solicitation("s1") == bis.DeleteResult(ok=True, found=False)
    client.delete_proposal(session_id="../..")
    assert es.last()["path"] == "/pursuva-proposals/_doc/%2E%2E%2F%2E%2E"
    for method, index in [("delete_capability", "pursuva-capabilities"), ("delete_prior_work", "pursuva-prior-work"),
                          ("delete_document", "pursuva-documents")]:
        getattr(client, method)("x")
        assert es.last()["method"] == "DELETE" and es.last()["path"] == "/%s/_doc/x" % index
    es.script("DELETE", "/pursuva-documents", 409, {})
    r = client.delete_document("d")
    assert (r.ok, r.found) == (False, False) and "409" in r.error
    es.script("DELETE", "/pursuva-documents", 202, {})
    assert client.delete_document("d") == bis.DeleteResult(True, True)
    r = BidIndexService(base_url="http://127.0.0.1:9").delete_capability("c")
    assert (r.ok, r.found) == (False, False) and r.error
    assert [x for x in caplog.records if x.name == LOGGER and x.levelno >= logging.INFO] == []


def test_proposal_delete_removes_its_sections(es, client):
    client.index_proposal({"id": "p1", "org_id": "o", "title": "t"}, sections=[{"content": "secret plan"}])
    client.delete_proposal("p1")
    assert client.search_proposals(org_id="o", q="plan").hits == []


# ---- health and statistics ------------------------------------------------------------


def test_health_stats_and_exists(es, client, caplog):
    assert client.health() == {"cluster_name": "fake", "status": "green", "number_of_nodes": 1}
    client.index_opportunity({"id": 1})
    client.index_opportunity({"id": 2})
    client.index_capability({"id": 1})
    assert client.get_index_stats() == {"pursuva-opportunities": {"docs": 2, "size_bytes": 200},
                                         "pursuva-capabilities": {"docs": 1, "size_bytes": 100}}
    assert es.last()["path"] == "/pursuva-*/_stats/docs,store"
    assert client.index_exists("pursuva-opportunities") is True
    assert client.index_exists("pursuva-logs") is False
    client.index_exists("a/b")
    assert es.last()["path"] == "/a%2Fb"
    es.script("GET", "/pursuva-*/_stats", 200, {"indices": {"a": {"primaries": {"docs": {"count": 1}}}}})
    assert client.get_index_stats() == {}
    es.script("GET", "/_cluster/health", 401, {})
    h = client.health()
    assert h["status"] == "unreachable" and "401" in h["error"] and list(h) == ["status", "error"]
    es.script("GET", "/_cluster/health", 200, b"<html>")
    assert client.health()["status"] == "unreachable"
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 3 and errors[0].startswith("ES index stats failed: ")


def test_unreachable_cluster_reads():
    c = BidIndexService(base_url="http://127.0.0.1:9")
    assert c.health()["status"] == "unreachable"
    assert c.index_exists("x") is False and c.get_index_stats() == {}


# ---- search -------------------------------------------------------------------------------


def test_search_bodies_are_exact(es, client):
    client.search_solicitations(org_id="o", q="cyber", agency="DOD", naics="54", status="open", set_aside="8a",
                                due_after="2024-01-01", limit=5, offset=10)
    assert json.loads(es.last()["body"]) == {
        "from": 10, "size": 5,
        "query": {"bool": {"must": [{"multi_match": {"query": "cyber", "fields": ["title^3", "summary^2", "full_text",
                                                                                     "agency"], "type": "best_fields"}}],
                           "filter": [{"term": {"org_id": "o"}}, {"term": {"agency": "DOD"}},
                                      {"prefix": {"naics": "54"}}, {"term": {"status": "open"}},
                                      {"term": {"set_aside": "8a"}}, {"range": {"due_date": {"gte": "2024-01-01"}}}]}},
        "highlight": {"fields": {"title": {}, "summary": {}, "full_text": {"fragment_size": 200}}},
        "aggs": {"agency": {"terms": {"field": "agency", "size": 20}}, "naics": {"terms": {"field": "naics", "size": 20}},
                 "status": {"terms": {"field": "status", "size": 10}},
                 "set_aside": {"terms": {"field": "set_aside", "size": 10}},
                 "type": {"terms": {"field": "type", "size": 10}}}}
    assert es.last()["path"] == "/pursuva-solicitations/_search"
    client.search_opportunities(org_id="o", q="", value_min=0, with_facets=False)
    assert es.last()["body"] == (
        b'{"from": 0, "size": 20, "query": {"bool": {"must": [{"match_all": {}}], "filter": [{"term": {"org_id": "o"}}, '
        b'{"term": {"active": true}}, {"range": {"estimated_value": {"gte": 0}}}]}}, "sort": [{"response_deadline": '
        b'{"order": "asc", "missing": "_last"}}, "_score"], "highlight": {"fields": {"title": {}, "description": '
        b'{"fragment_size": 200}}}}')
    client.search_proposals(org_id="o", q="plan", status="draft")
    assert json.loads(es.last()["body"])["query"]["bool"] == {
        "must": [{"bool": {"should": [
            {"match": {"title": {"query": "plan", "boost": 3}}},
            {"nested": {"path": "sections", "query": {"match": {"sections.content": "plan"}},
                        "inner_hits": {"size": 2, "highlight": {"fields": {"sections.content": {"fragment_size": 200}}}}}}]}}],
        "filter": [{"term": {"org_id": "o"}}, {"term": {"status": "draft"}}]}
    client.search_capabilities(org_id="o", q="  ", category="c")
    b = json.loads(es.last()["body"])
    assert list(b) == ["from", "size", "query", "highlight"]
    assert b["query"]["bool"]["must"][0]["multi_match"]["query"] == "  "
    client.search_prior_work(org_id="o", customer="Navy", naics="33")
    b = json.loads(es.last()["body"])
    assert list(b) == ["from", "size", "query", "highlight", "sort"]
    assert b["sort"] == [{"end_date": {"order": "desc", "missing": "_last"}}]
    client.search_documents(org_id="o", q="", doc_type="rfp", limit=500, offset=-5)
    assert es.last()["body"] == (
        b'{"size": 50, "from": 0, "query": {"bool": {"must": [{"multi_match": {"query": "", "fields": ["filename^3", '
        b'"text^1", "source^0.5", "doc_type^0.5"], "type": "best_fields", "operator": "or"}}], "filter": [{"term": '
        b'{"org_id": "o"}}, {"term": {"doc_type": "rfp"}}]}}, "highlight": {"fields": {"text": {"fragment_size": 180, '
        b'"number_of_fragments": 1}}, "pre_tags": ["<em>"], "post_tags": ["</em>"]}}')
    client.search_documents(org_id="o", q="x", limit=0)
    assert json.loads(es.last()["body"])["size"] == 1
    client.more_like_this_prior_work(org_id="o", like_text="radar")
    assert es.last()["body"] == (
        b'{"size": 10, "query": {"bool": {"must": {"more_like_this": {"fields": ["title", "scope"], "like": "radar", '
        b'"min_term_freq": 1, "min_doc_freq": 1}}, "filter": [{"term": {"org_id": "o"}}], "should": [{"function_score": '
        b'{"functions": [{"exp": {"end_date": {"origin": "now", "scale": "365d", "decay": 0.5}}}]}}]}}}')
    with pytest.raises(TypeError):
        client.search_documents(org_id="o")
    with pytest.raises(TypeError):
        client.search_solicitations("o")


def test_search_reply_parsing(es, client):
    es.script("POST", "/pursuva-proposals/_search", 200, {"hits": {"total": 42, "hits": [
        {"_id": "1", "_score": 2.5, "_source": {"id": 1, "_score": "mine"}, "highlight": {"title": ["<em>x</em>"]},
         "inner_hits": {"sections": {"hits": {}}}},
        {"_id": "2", "highlight": {}, "inner_hits": {}},
    ]}, "aggregations": {"a": {"buckets": [{"key": "k", "doc_count": 3}, {"key": 5, "doc_count": 1}]},
                         "m": {"value": 3}, "e": {"buckets": []}}})
    r = client.search_proposals(org_id="o")
    assert r.ok and r.total == 42
    assert r.hits == [{"id": 1, "_score": 2.5, "_highlight": {"title": ["<em>x</em>"]},
                       "_inner_hits": {"sections": {"hits": {}}}}, {"_score": None}]
    assert r.facets == {"a": [{"key": "k", "count": 3}, {"key": 5, "count": 1}], "e": []}
    es.script("POST", "/pursuva-proposals/_search", 200, {"hits": {"total": {"value": 7, "relation": "gte"}}})
    assert client.search_proposals(org_id="o").total == 7
    es.script("POST", "/pursuva-proposals/_search", 200, {})
    r = client.search_proposals(org_id="o")
    assert (r.ok, r.total, r.hits, r.facets) == (True, 0, [], {})


@pytest.mark.parametrize("status, payload", [
    (404, {}), (500, {}), (200, b"nope"),
    (200, []), (200, {"hits": []}), (200, {"hits": {"total": "many"}}),
    (200, {"aggregations": {"a": {"buckets": [{"key": 1}]}}}), (200, {"hits": {"hits": [5]}}),
])
def test_search_failures_are_results(es, client, caplog, status, payload):
    es.script("POST", "/pursuva-capabilities/_search", status, payload)
    r = client.search_capabilities(org_id="o")
    assert (r.ok, r.hits, r.total, r.facets) == (False, [], 0, {}) and r.error
    errs = [x.getMessage() for x in caplog.records if x.levelno == logging.ERROR]
    assert errs == ["ES search failed index=pursuva-capabilities: " + r.error]


def test_execute_search_sends_the_body_unchanged(es, client):
    client._execute_search("pursuva-logs", {"query": {"bool": {"filter": []}}})
    assert json.loads(es.last()["body"]) == {"query": {"bool": {"filter": []}}}


def _seed(client):
    for org in ("org-a", "org-b", ""):
        client.index_solicitation({"id": "s-" + org, "org_id": org, "title": "radar upgrade", "naics": "541512",
                                   "agency": "DOD", "status": "open", "due_date": "2025-01-01"})
        client.index_opportunity({"id": "o-" + org, "org_id": org, "title": "radar upgrade", "active": True,
                                  "naics": "541512", "agency": "DOD", "estimated_value": 10, "posted_date": "x"})
        client.index_proposal({"id": "p-" + org, "org_id": org, "title": "radar"},
                              sections=[{"content": "radar upgrade plan"}])
        client.index_capability({"id": "c-" + org, "org_id": org, "name": "radar upgrade"})
        client.index_prior_work({"id": "w-" + org, "org_id": org, "title": "radar upgrade", "scope": "radar",
                                 "naics": "5415", "customer": "Navy"})
        client.index_document({"id": "d-" + org, "org_id": org, "filename": "radar.pdf", "text": "radar upgrade"})


@pytest.mark.parametrize("total_as_number", [False, True])
def test_a_tenant_sees_only_its_own_documents(es, client, total_as_number):
    es.total_as_number = total_as_number
    _seed(client)
    for org in ("org-a", "org-b", ""):
        results = [
            client.search_solicitations(org_id=org, q="radar", naics="54"),
            client.search_solicitations(org_id=org),
            client.search_opportunities(org_id=org, q="radar", value_min=0),
            client.search_proposals(org_id=org, q="plan"),
            client.search_capabilities(org_id=org, q="radar"),
            client.search_prior_work(org_id=org, q="radar", naics="54"),
            client.search_documents(org_id=org, q="radar"),
            client.more_like_this_prior_work(org_id=org, like_text="radar"),
        ]
        for r in results:
            assert r.ok and r.total == 1
            assert [h["org_id"] for h in r.hits] == [org]
        agg = client.aggregate_opportunities(org_id=org)
        assert agg == {"buckets": [{"key": "DOD", "count": 1, "value_sum": 10.0}], "total_docs": 1, "date_range": "30d"}
    assert es.tenant_violations == []
    for body in es.bodies("/_search"):
        assert body["query"]["bool"]["filter"][0] == {"term": {"org_id": body["query"]["bool"]["filter"][0]["term"]["org_id"]}}
    assert client.search_solicitations(org_id="org-c").hits == []


def test_facets_from_the_cluster(es, client):
    _seed(client)
    r = client.search_solicitations(org_id="org-a")
    assert r.facets["agency"] == [{"key": "DOD", "count": 1}] and set(r.facets) == {
        "agency", "naics", "status", "set_aside", "type"}
    assert client.search_solicitations(org_id="org-a", with_facets=False).facets == {}


# ---- aggregations -------------------------------------------------------------------------


def test_aggregation_request_and_defaults(es, client):
    r = client.aggregate_opportunities(org_id="o", group_by="Agency", date_range="2w")
    assert r == {"buckets": [], "total_docs": 0, "date_range": "2w"}
    assert es.last()["body"] == (
        b'{"size": 0, "query": {"bool": {"filter": [{"term": {"org_id": "o"}}, {"range": {"posted_date": {"gte": '
        b'"now-30d/d"}}}]}}, "aggs": {"buckets": {"terms": {"field": "agency", "size": 50}, "aggs": {"value_sum": '
        b'{"sum": {"field": "estimated_value"}}}}, "total": {"value_count": {"field": "id"}}}}')
    for rng, bound in [("7d", "now-7d/d"), ("90d", "now-90d/d"), ("1y", "now-1y/d")]:
        client.aggregate_opportunities(org_id="o", group_by="psc", date_range=rng)
        body = json.loads(es.last()["body"])
        assert body["query"]["bool"]["filter"][1]["range"]["posted_date"]["gte"] == bound
        assert body["aggs"]["buckets"]["terms"]["field"] == "psc"


def test_aggregation_reply_shapes(es, client, caplog):
    es.script("POST", "/pursuva-opportunities/_search", 200, {"aggregations": {
        "buckets": {"buckets": [{"key": "A", "doc_count": 2}, {"key": "B", "doc_count": 1, "value_sum": {"value": None}}]},
        "total": {"value": 9}}})
    assert client.aggregate_opportunities(org_id="o") == {
        "buckets": [{"key": "A", "count": 2, "value_sum": 0}, {"key": "B", "count": 1, "value_sum": None}],
        "total_docs": 9, "date_range": "30d"}
    es.script("POST", "/pursuva-opportunities/_search", 200,
              {"aggregations": {"buckets": {"buckets": [{"key": "A"}]}}})
    r = client.aggregate_opportunities(org_id="o")
    assert list(r) == ["buckets", "total_docs", "date_range", "error"] and r["buckets"] == []
    es.script("POST", "/pursuva-opportunities/_search", 500, {})
    r = client.aggregate_opportunities(org_id="o", date_range="7d")
    assert r["date_range"] == "7d" and "500" in r["error"]
    errs = [x.getMessage() for x in caplog.records if x.levelno == logging.ERROR]
    assert len(errs) == 2 and errs[1] == "ES aggregate opportunities failed: " + r["error"]


# ---- log index ------------------------------------------------------------------------------


def test_log_entries(es, client, caplog):
    client.log_llm_call(org_id="o", model="m", feature="f")
    client.log_llm_call(org_id="o", model="m", feature="f", user_id="u", session_id="s", prompt_tokens=120,
                        completion_tokens=30, latency_ms=5, cost_usd=0.25)
    client.log_error(org_id="o", feature="f", error="Boom")
    a, b, c = es.bodies("/pursuva-logs/_doc")
    assert es.last()["method"] == "POST" and es.last()["path"] == "/pursuva-logs/_doc"
    ts = a.pop("timestamp")
    assert ts.endswith("+00:00") and dt.datetime.fromisoformat(ts).tzinfo is not None
    assert a == {"level": "info", "event_type": "llm_call", "org_id": "o", "user_id": None, "model": "m",
                 "feature": "f", "session_id": None, "prompt_tokens": 0, "completion_tokens": 0, "total_tokens": 0,
                 "latency_ms": 0, "cost_usd": 0.0}
    assert b["total_tokens"] == 150 and b["cost_usd"] == 0.25
    assert list(c) == ["timestamp", "level", "event_type", "org_id", "user_id", "feature", "error", "message"]
    assert c["message"] is None and c["error"] == "Boom"
    assert len(es.docs["pursuva-logs"]) == 3
    es.script("POST", "/pursuva-logs", 400, {})
    assert client.log_error(org_id="o", feature="f", error="e") is None
    BidIndexService(base_url="http://127.0.0.1:9").log_llm_call(org_id="o", model="m", feature="f")
    warns = warnings_of(caplog, logging.WARNING)
    assert warns[0].startswith("ES log_error failed: ") and warns[1].startswith("ES log_llm_call failed: ")


# ---- hostile callers ------------------------------------------------------------------------


def test_sixteen_threads_share_one_client(es, client):
    errors = []

    def work(t):
        try:
            for i in range(20):
                assert client.index_opportunity({"id": "%d-%d" % (t, i), "org_id": "o"}).ok
                assert client.search_opportunities(org_id="o", active_only=False).ok
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(16)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == [] and len(es.docs["pursuva-opportunities"]) == 320


def test_lone_surrogates_and_header_injection(es):
    c = BidIndexService(base_url=es.url, username="u", password="p")
    r = c.index_opportunity({"id": "a\ud800", "t": "\udfff"})
    assert es.last()["body"] == b'{"id": "a\\ud800", "t": "\\udfff"}'
    assert r.doc_id == "a\ud800"
    bad = BidIndexService(base_url=es.url, api_key="k\r\nX-Evil: 1")
    n = len(es.requests)
    r = bad.index_opportunity({"id": 1})
    assert not r.ok and len(es.requests) == n
    assert "X-Evil" not in (r.error or "")
