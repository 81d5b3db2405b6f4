"""A peer that echoes every credential it receives, in every form, in its error replies; and the plain-HTTP rule
for stored credentials. Every log record, exception text, result, audit and history line is scanned for the
planted values."""
import base64
import json
import logging
from urllib.parse import quote, quote_plus

import pytest

from core.integrations import link_registry_service as L
from core.integrations import linked_inquiry_service as M
from core.integrations.connectors import bi_report_connector as B
from core.integrations.connectors import crm_connector as C
from core.integrations.connectors import project_erp_connector as E
from core.integrations.zell_connection_models import (
    ConnectionAuthType as A,
    ConnectionSystemType as S,
    SavedConnectionDraft as Draft,
)
from tests.core.integrations.test_link_registry_service import make_config

# Planted credentials: spaces and the characters that change under percent- and form-encoding.
ERP_PASSWORD = "erp Planted/pass#1"
CRM_SECRET = "crm Planted+secret&2"
BI_SECRET = "bi Planted=secret;3"
REST_TOKEN = "rest-Planted-token-4"
ES_KEY = "es Planted key 5"
BASIC_PASSWORD = "basic Planted pw 6"
PLANTED = [ERP_PASSWORD, CRM_SECRET, BI_SECRET, REST_TOKEN, ES_KEY, BASIC_PASSWORD]


def forms(value):
    return {value, quote(value, safe=""), quote_plus(value, safe=""), json.dumps(value)[1:-1]}


def echo(seen):
    """401 with everything received, as JSON, as XML, as a form, percent-encoded and quoted."""
    body = seen["body"].decode("utf-8", "replace")
    headers = seen["headers"]
    pairs = "&".join(f"{k}={v}" for k, v in headers.items())
    xml = "".join(f"<{k}>{v}</{k}>" for k, v in headers.items() if k.isidentifier())
    text = json.dumps({"error": "invalid credentials", "received": {"headers": headers, "query": seen["query"],
                                                                     "body": body}})
    text += f"\n<echo>{xml}<body>{body}</body></echo>\nform: {pairs}\nraw: {body}\nencoded: {quote(body)} "
    text += f"{quote(pairs)}\nquoted: password=\"{body}\" and token='{pairs}'"
    return 401, {"Content-Type": "application/json"}, text.encode()


@pytest.fixture
def echo_peer(http_peer):
    for path in ("/login", "/services/oauth2/token", "/services/data", "/tenant.example/oauth2/v2.0/token", "/",
                 "/status", "/_query", "/api/v4/user", "/_cat/indices"):
        for method in ("GET", "POST"):
            http_peer.route(method, path, echo)
    return http_peer


def scan(*texts):
    leaked = [(v, t[max(0, t.find(f) - 300):t.find(f) + 40]) for t in texts for v in PLANTED for f in forms(v)
              if f in t]
    assert not leaked, leaked


def test_every_echoed_credential_stays_out(echo_peer, tmp_path, caplog):
    caplog.set_level(logging.DEBUG)
    E._token_cache.clear()
    C._token_cache.clear()
    cfg = make_config(tmp_path)
    svc = L.LinkRegistryService(cfg)
    url = echo_peer.url

    def save(**kw):
        return svc.save_connection(Draft(owner_user_id="u", org_id="o", **kw))

    saved = [
        save(name="erp", system_type=S.UNANET, base_url=url, auth_type=A.BASIC, username="erp-user",
             password=ERP_PASSWORD),
        save(name="crm", system_type=S.SALESFORCE, base_url=url, auth_type=A.BASIC, username="crm-client",
             password=CRM_SECRET),
        save(name="bi", system_type=S.POWERBI, base_url=url, auth_type=A.BASIC, username="bi-client",
             password=BI_SECRET, default_query_params={"tenant_id": "tenant.example", "login_base": url}),
        save(name="rest", system_type=S.GENERIC_REST, base_url=url, auth_type=A.BEARER_TOKEN, token=REST_TOKEN,
             resource_path="/status"),
        save(name="esql", system_type=S.ELASTIC_ESQL, base_url=url, auth_type=A.API_KEY_HEADER, api_key=ES_KEY,
             api_key_name="Authorization"),
        save(name="basic", system_type=S.GENERIC_REST, base_url=url, auth_type=A.BASIC, username="b-user",
             password=BASIC_PASSWORD),
    ]
    texts = []
    query = M.LinkedInquiryService(svc)
    for conn in saved:
        for call in (svc.test_connection, svc.verify_credentials,
                     lambda c: query.query_connection(c, "status of the service and its indices")):
            try:
                out = call(conn)
                texts.append(repr(out.as_dict()))
            except Exception as e:  # a connector's own error reaches the host: its text is scanned
                texts.append(f"{type(e).__name__}: {e}")
    # The peer did receive the credentials (so they were there to leak) ...
    received = json.dumps([{"h": s["headers"], "q": s["query"], "b": s["body"].decode("utf-8", "replace")}
                           for s in echo_peer.seen])
    assert sum(any(f in received for f in forms(v)) or base64.b64encode(f"b-user:{v}".encode()).decode() in received
               for v in PLANTED) == len(PLANTED)
    # ... and answered 401 with all of them, everywhere they could go.
    assert any("401" in t for t in texts)
    records = []
    for r in caplog.records:
        records.append(r.getMessage())
        records.append(repr({k: v for k, v in vars(r).items() if k not in ("msg", "args")}))
        if r.exc_info and r.exc_info[1] is not None:
            records.append(repr(r.exc_info[1]))
    assert any("External call outcome=auth_failure" in m for m in records)
    files = [p.read_text() for p in tmp_path.rglob("*") if p.is_file() and "secrets" not in p.parts]
    assert any('"action": "test"' in f for f in files) and any('"question"' in f for f in files)
    scan(*texts, *records, *files)


# --- one rule for credentials over plain HTTP ---------------------------------------------------------------------

@pytest.mark.parametrize("base, allowed", [
    ("https://api.example.invalid", True),
    ("http://127.0.0.1:{port}", True),
    ("http://127.8.9.10:{port}", True),
    ("http://localhost:{port}", True),
    ("http://LOCALHOST:{port}", True),
    ("http://[::1]:{port}", True),
    ("http://127.999.999.999:{port}", False),   # not an address: it would go to DNS
    ("http://app.localhost:{port}", False),
    ("http://localhost.example.invalid:{port}", False),
    ("http://10.0.0.1:{port}", False),
    ("http://example.invalid:{port}", False),
])
def test_plain_http_credential_rule(echo_peer, tmp_path, base, allowed):
    """REST and ES|QL queries and the connection test carry the stored credential under the same rule as the
    connectors: refused before anything is sent."""
    port = echo_peer.url.rsplit(":", 1)[1]
    url = base.format(port=port)
    svc = L.LinkRegistryService(make_config(tmp_path))
    rest = svc.save_connection(Draft(name="r", system_type=S.GENERIC_REST, owner_user_id="u", org_id="o",
                                     base_url=url, auth_type=A.BEARER_TOKEN, token=REST_TOKEN))
    esql = svc.save_connection(Draft(name="e", system_type=S.ELASTIC_ESQL, owner_user_id="u", org_id="o",
                                     base_url=url, auth_type=A.API_KEY_HEADER, api_key=ES_KEY))
    query = M.LinkedInquiryService(svc)
    refusal = "Refusing to send the connection's stored credentials over plain HTTP"
    before = len(echo_peer.seen)
    for conn in (rest, esql):
        out = query.query_connection(conn, "status of the service and its indices")
        test = svc.test_connection(conn)
        if allowed:
            assert refusal not in (out.error or "") and refusal not in test.message
        else:
            assert out.ok is False and refusal in out.error
            assert test.ok is False and test.message.startswith(refusal)
    if not allowed:
        assert len(echo_peer.seen) == before  # nothing reached any peer


@pytest.mark.parametrize("make", [
    lambda url, conn: E.ProjectErpConnector(conn(url), lambda: {"username": "u", "password": ERP_PASSWORD}).login_probe(),
    lambda url, conn: C.CrmConnector(conn(url), lambda: {"username": "u", "password": CRM_SECRET})._token(),
    lambda url, conn: B.BiReportConnector(
        conn("https://api.example.invalid", params={"tenant_id": "t.example", "login_base": url}),
        lambda: {"username": "u", "password": BI_SECRET})._token(),
])
@pytest.mark.parametrize("url", ["http://127.999.999.999:9", "http://x.localhost:9"])
def test_connectors_follow_the_same_rule(url, make):
    class Conn:
        def __init__(self, base_url, params=None):
            self.base_url, self.connection_id, self.default_query_params = base_url, "c-rule", params or {}
            self.credential_ref, self.updated_at, self.instance_url = "local:c-rule", "t", None

    with pytest.raises(Exception, match="plain HTTP|must be an https"):
        make(url, Conn)


def test_the_meter_removes_every_value_the_call_sent(echo_peer, monkeypatch, caplog):
    """Even with the masking rules replaced by a host's own (here: none at all), the exact values the call sent
    stay out of the WARNING line and of the redacted body."""
    from core.observability import outbound_call_meter as ocm
    from core.observability.metrics import DependencySystem
    monkeypatch.setattr(ocm, "redact_external_error", lambda system, text: text)
    caplog.set_level(logging.WARNING, ocm.__name__)
    call = ocm.instrumented_request(
        DependencySystem.GENERIC_REST, "echo", "POST", echo_peer.url + "/_query?sig=" + quote(BI_SECRET, safe=""),
        auth=("b-user", BASIC_PASSWORD), headers={"X-Api-Key": ES_KEY}, params={"api_key": REST_TOKEN},
        json={"client_secret": CRM_SECRET, "nested": {"refresh_token": ERP_PASSWORD}, "query": "FROM x"})
    assert call.response.status_code == 401 and REST_TOKEN in call.response.text  # the peer did echo them
    body = ocm._redacted_body(DependencySystem.GENERIC_REST, call.response)
    (line,) = [r.getMessage() for r in caplog.records]
    assert "FROM x" in body and "FROM x" in line  # what is not a credential stays
    scan(body, line)
