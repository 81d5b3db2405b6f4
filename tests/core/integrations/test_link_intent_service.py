"""Connection intent: the pattern reading of setup requests, the model path and pending drafts."""
import json
import logging
import re
import threading

import pytest

from core.integrations import link_intent_service as I
from core.integrations.link_registry_service import ConnectionAuthType as A, ConnectionSystemType as S

W_NAME, W_URL, W_PATH, W_AUTH, W_REMEMBER = (
    "Connection name was derived automatically. Review it before saving.",
    "No base URL was detected.",
    "No SQLite file path was detected.",
    "No credentials were detected. The connection will be saved without auth.",
    "The request did not explicitly say to remember the connection. Saving still requires confirmation.",
)


def interpret(text, llm=None):
    return I.LinkIntentService(llm).interpret_connection_setup(text, owner_user_id="u1", org_id="o1")


CASES = [
    # request, kind, name, auth, extra checks on the draft, warnings
    ("Remember a sqlite connection to /data/sales.db named sales_db with tags finance, reporting",
     S.SQLITE, "sales_db", A.NONE, {"resource_path": "/data/sales.db", "tags": ["finance", "reporting"],
                                    "sharing_scope": "private"}, [W_AUTH]),
    ("Add elasticsearch at https://10.0.0.5:9200 with index logs-* in environment prod, shared with org",
     S.ELASTIC_REST, "10.0.0.5-logs-all-elastic", A.NONE,
     {"base_url": "https://10.0.0.5:9200", "default_index": "logs-*", "environment": "prod",
      "sharing_scope": "org_shared"}, [W_NAME, W_AUTH, W_REMEMBER]),
    ("Connect elastic ESQL at https://es.corp.example/cluster username alice password hunter2",
     S.ELASTIC_ESQL, "es.corp.example-cluster-elastic-esql", A.BASIC, {"username": "alice", "password": "hunter2"},
     [W_NAME, W_REMEMBER]),
    ("Elastic with ES|QL at https://es.example username bob password pw1",
     S.ELASTIC_REST, "es.example-elastic", A.BASIC, {}, [W_NAME, W_REMEMBER]),
    ("Remember the API at https://API.Example.com/v2/items/ with bearer token abc.def-123",
     S.GENERIC_REST, "api.example.com-v2-items", A.BEARER_TOKEN, {"token": "abc.def-123"}, [W_NAME]),
    ("Use https://svc.example/api with api key K3Y and header name X-Api-Key",
     S.GENERIC_REST, "svc.example-api", A.API_KEY_HEADER, {"api_key": "K3Y", "api_key_name": "X-Api-Key"},
     [W_NAME, W_REMEMBER]),
    ("token t0k and api key k3y at https://h.example",
     S.GENERIC_REST, "h.example", A.BEARER_TOKEN, {"api_key": "k3y"}, [W_NAME, W_REMEMBER]),
    ("sqlite at ~/x/sales+q1.db", S.SQLITE, "sales-q1", A.NONE, {}, [W_NAME, W_AUTH, W_REMEMBER]),
    ("open data/app.db as sqlite", S.SQLITE, "app", A.NONE, {"resource_path": "/app.db"}, None),
    ("sqlite /data/.db", S.SQLITE, "sqlite-connection", A.NONE, {}, None),
    ("https://files.example/dumps/main.db please", S.SQLITE, "main", A.NONE,
     {"resource_path": "//files.example/dumps/main.db", "base_url": "https://files.example/dumps/main.db"}, None),
    ("api at https://h.example/api/x, password pw9", S.GENERIC_REST, "h.example-api-x,", A.NONE,
     {"password": "pw9"}, None),
    ("rest https://h.example named Sales.DB-1 environment Production", S.GENERIC_REST, "Sales.DB-1", A.NONE,
     {"environment": "Production"}, [W_AUTH, W_REMEMBER]),
    ("elastic https://e.example carol as username s3cr3t as password username dave password other",
     S.ELASTIC_REST, "e.example-elastic", A.BASIC, {"username": "carol", "password": "s3cr3t"}, None),
    ("do not remember https://h.example use alice", S.GENERIC_REST, "h.example", A.NONE, {"username": "alice"},
     [W_NAME, W_AUTH]),
]


@pytest.mark.parametrize("text,kind,name,auth,fields,warnings", CASES)
def test_heuristic_table(text, kind, name, auth, fields, warnings):
    r = interpret("  " + text + "\n")
    d = r.draft
    assert (d.system_type, d.name, d.auth_type) == (kind, name, auth)
    for k, v in fields.items():
        got = getattr(d, k)
        assert (got.get_secret_value() if hasattr(got, "get_secret_value") else got) == v, k
    if warnings is not None:
        assert r.warnings == warnings
    assert r.source_text == text
    assert r.interpreted_intent == f"Create a {kind.value} connection named '{name}'."
    assert d.description == f"Interpreted from natural-language setup request for {name}."
    assert (d.owner_user_id, d.org_id) == ("u1", "o1")
    assert list(r.credential_summary) == ["auth_type", "username", "has_password", "has_token", "has_api_key",
                                          "api_key_name"]


@pytest.mark.parametrize("text", ["sqlite please at https://h.example", "elastic search at the office",
                                  "make me a connection", "https://sqlite.example/x"])
def test_heuristic_gives_nothing(text):
    svc = I.LinkIntentService()
    assert svc._heuristic_interpret(text, owner_user_id=None, org_id=None) is None
    with pytest.raises(ValueError, match=r"^Could not interpret a connection draft from the request\.$"):
        svc.interpret_connection_setup(text, owner_user_id=None, org_id=None)


@pytest.mark.parametrize("text", [None, "", "   \n"])
def test_empty_request(text):
    with pytest.raises(ValueError, match=r"^A natural-language connection request is required\.$"):
        interpret(text)


def test_tags_and_helpers():
    svc = I.LinkIntentService()
    assert svc._parse_tags("tags a, b,c") == ["a", "b", "c"]
    assert svc._parse_tags("with tags a, b and share with org") == ["a", "b", "and", "share", "with", "org"]
    assert svc._parse_tags("tags " + ", ".join("t%d" % i for i in range(14))) == ["t%d" % i for i in range(10)]
    assert svc._parse_tags("no labels here") == []
    assert svc._derive_name(system_type=S.GENERIC_REST, base_url="https://user:pw@[::1]:8080/a/b;p?q#f",
                            resource_path=None, default_index=None) == "::1-a-b"
    assert svc._derive_name(system_type=S.GENERIC_REST, base_url="https:///x", resource_path=None,
                            default_index=None) == "connection-x"
    with pytest.raises(ValueError):
        svc._derive_name(system_type=S.GENERIC_REST, base_url="https://[::1/x", resource_path=None, default_index=None)
    m = re.search("(?P<x>a)(?P<y>b)?", "  a ")
    assert I.LinkIntentService._match_group(m, "x") == "a" and I.LinkIntentService._match_group(m, "y") is None
    assert I.LinkIntentService._match_group(None, "x") is None


def test_unicode_and_surrogate_requests():
    r = interpret("Remember https://straße.example/ä named Ü1 password pä$$")
    assert r.draft.password.get_secret_value() == "pä$$" and r.draft.name == "straße.example-ä"
    lone = interpret("https://h.example \ud800 named n\ud800x")
    assert lone.source_text == "https://h.example \ud800 named n\ud800x" and lone.draft.name == "n"


class Model:
    def __init__(self, reply):
        self.reply, self.prompts = reply, []

    def invoke(self, prompt):
        self.prompts.append(prompt)
        if isinstance(self.reply, Exception):
            raise self.reply
        return self.reply


class Content:
    def __init__(self, content):
        self.content = content


GOOD = {"name": " crm ", "system_type": " sqlite ", "resource_path": "/x.db", "auth_type": "", "tags": ["a", "", " b "],
        "description": "", "owner_user_id": "evil", "interpreted_intent": None}


@pytest.mark.parametrize("reply", [
    "```json\n" + json.dumps(GOOD) + "\n```",
    "Here it is: " + json.dumps(GOOD) + " hope that helps",
    Content(json.dumps(GOOD)),
])
def test_model_reads_object(reply):
    model = Model(reply)
    r = interpret("please set up my crm thing", llm=model)
    d = r.draft
    assert (d.name, d.system_type, d.auth_type, d.tags, d.description) == ("crm", S.SQLITE, A.NONE, ["a", "b"], None)
    assert d.owner_user_id == "u1" and d.sharing_scope == "private" and r.warnings == []
    assert r.interpreted_intent == "Create a connection named 'crm'."
    assert model.prompts[0].startswith("Parse the following natural-language connection setup request into strict JSON.\n")
    assert model.prompts[0].endswith("\nRequest: please set up my crm thing")


@pytest.mark.parametrize("reply,logged", [
    ("no json here", False), ("} backwards {", False), ('{"a": 1} {"b": 2}', True),
    (json.dumps({"name": "x"}), True), (json.dumps({"name": "x", "system_type": "SQLITE"}), True),
    (json.dumps({"name": "", "system_type": "sqlite"}), False), (json.dumps({"name": "x", "system_type": "sqlite", "tags": 5}), True),
    (RuntimeError("model down"), True),
])
def test_model_failures(reply, logged, caplog):
    caplog.set_level(logging.ERROR, logger=I.__name__)
    with pytest.raises(ValueError, match="Could not interpret"):
        interpret("please set up my thing", llm=Model(reply))
    errors = [r for r in caplog.records if r.getMessage() == "LLM connection interpretation failed"]
    assert bool(errors) is logged and all(r.exc_info for r in errors)


def test_model_accepts_unlisted_kind_and_string_tags():
    r = interpret("set up search", llm=Model(json.dumps({"name": "s", "system_type": "opensearch", "tags": "ab",
                                                         "interpreted_intent": "   "})))
    assert r.draft.system_type == S.OPENSEARCH and r.draft.tags == ["a", "b"] and r.interpreted_intent == ""


def test_heuristic_wins_over_model():
    model = Model("{}")
    interpret("Remember https://h.example", llm=model)
    assert model.prompts == []


def test_model_sees_no_secrets():
    model = Model("nothing")
    with pytest.raises(ValueError):
        interpret("my crm, password is Hunter2; token abc123 and api key K-9 and pw3 as password", llm=model)
    prompt = model.prompts[0]
    for secret in ("Hunter2", "abc123", "K-9", "pw3"):
        assert secret not in prompt
    assert "my crm" in prompt


def test_as_dict_masks_and_copies():
    r = interpret("Remember https://h.example username al password pw7 token tk8 api key ak9 tags x")
    d = r.as_dict()
    assert list(d) == ["interpreted_intent", "warnings", "credential_summary", "source_text", "draft"]
    assert list(d["draft"]) == ["name", "system_type", "description", "base_url", "resource_path", "default_index",
                                "default_database", "default_schema", "auth_type", "default_headers",
                                "default_query_params", "sharing_scope", "environment", "tags", "owner_user_id",
                                "org_id"]
    text = json.dumps(d)
    for secret in ("pw7", "tk8", "ak9"):
        assert secret not in text
    assert d["draft"]["system_type"] == "generic_rest" and d["draft"]["auth_type"] == "basic"
    assert d["credential_summary"]["has_token"] is True and d["credential_summary"]["username"] == "al"
    d["warnings"].append("x")
    d["draft"]["tags"].append("y")
    d["credential_summary"]["username"] = "z"
    assert "x" not in r.warnings and r.draft.tags == ["x"] and r.credential_summary["username"] == "al"
    assert "pw7" in r.source_text
    assert list(r.as_dict(pending_draft_id="")) == list(d)[:5]
    assert r.as_dict(pending_draft_id="abc")["pending_draft_id"] == "abc"


def test_pending_drafts(monkeypatch):
    now = [1000.0]
    monkeypatch.setattr(I, "_monotonic", lambda: now[0])
    svc = I.LinkIntentService(ttl_seconds=10)
    draft = interpret("Remember https://h.example").draft
    a, b = svc.store_pending_draft(draft), svc.store_pending_draft(draft)
    assert a != b and len(a) == 36 and [a[i] for i in (8, 13, 18, 23)] == ["-"] * 4 and a[14] == "4"
    now[0] += 10
    assert svc.get_pending_draft(a) is draft  # exactly the lifetime: kept
    svc.clear_pending_draft(b)
    svc.clear_pending_draft(b)
    svc.clear_pending_draft(None)
    assert svc.get_pending_draft(b) is None
    now[0] += 0.5
    assert svc.get_pending_draft("") is None and not svc._pending  # purged even so
    assert I.LinkIntentService()._ttl_seconds == 1800


def test_pending_drafts_under_threads():
    svc = I.LinkIntentService()
    draft = interpret("Remember https://h.example").draft
    ids, errors = [], []

    def run():
        try:
            for _ in range(50):
                i = svc.store_pending_draft(draft)
                ids.append(i)
                assert svc.get_pending_draft(i) is draft
                svc.clear_pending_draft(i)
        except Exception as e:  # noqa: BLE001
            errors.append(e)
    threads = [threading.Thread(target=run) for _ in range(16)]
    [t.start() for t in threads]
    [t.join() for t in threads]
    assert not errors and len(set(ids)) == 800 and not svc._pending


def test_caseless_folding_beyond_ascii():
    # Python's caseless matching folds the long s onto s: so does ours.
    d = interpret("https://h.example username al paſsword pw5").draft
    assert d.password.get_secret_value() == "pw5" and d.auth_type == A.BASIC
