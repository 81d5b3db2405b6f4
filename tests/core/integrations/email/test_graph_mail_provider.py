"""The Graph mail provider against the identity platform and Graph fake."""
import base64
import json
import logging

import pytest

from core.integrations.email.base import EmailEnvelope, EmailProvider
from core.integrations.email.providers import graph_mail_provider as G
from core.integrations.email.providers.graph_mail_provider import GraphMailProvider
from core.integrations.email.schemas import MsGraphConfig

LOGGER = "core.integrations.email.providers.graph_mail_provider"


def provider(**kw):
    base = dict(tenant_id="tenant-1", client_id="app-id", client_secret="app-secret", sender_address="sender@contoso.test",
                scopes=["https://graph.test/.default"])
    base.update(kw)
    return GraphMailProvider(MsGraphConfig(**base))


def test_contract_and_validation():
    p = provider()
    assert isinstance(p, EmailProvider) and p.name == "ms_graph" and p._msal_app is None
    assert provider(tenant_id="", client_id="", client_secret="", sender_address="").validate_config() == [
        "MS Graph tenant_id is required", "MS Graph client_id is required", "MS Graph client_secret is required",
        "MS Graph sender_address is required"]
    assert provider(client_secret="").validate_config() == ["MS Graph client_secret is required"]
    assert provider(scopes=[], tenant_id=" ").validate_config() == []
    assert G._GRAPH_SEND_URL.endswith("/v1.0/users/{sender}/sendMail") and G._GRAPH_USER_URL.endswith("/v1.0/users/{sender}")


def test_payload_shapes():
    p = provider()
    assert p._build_payload(EmailEnvelope(to=["a@x.org"], subject="s", text_body="t")) == {
        "message": {"subject": "s", "toRecipients": [{"emailAddress": {"address": "a@x.org"}}],
                    "body": {"contentType": "Text", "content": "t"}}, "saveToSentItems": True}
    full = p._build_payload(EmailEnvelope(to=[], cc=["c@x.org"], bcc=["b@x.org"], reply_to="r@x.org", subject="s",
                                          text_body="t", html_body="<b>h</b>", attachments=[
                                              {"content": b"\x00\x01"},
                                              {"filename": "", "content": "aGk=", "content_b64": True, "content_type": "text/plain"},
                                              {"filename": "t.txt", "content": "aGk="},
                                              {"filename": "b.bin", "content": b"aGk=", "content_b64": True},
                                              {"filename": None, "content_type": None}]))
    msg = full["message"]
    assert list(msg) == ["subject", "toRecipients", "ccRecipients", "bccRecipients", "replyTo", "body", "attachments"]
    assert msg["toRecipients"] == [] and msg["replyTo"] == [{"emailAddress": {"address": "r@x.org"}}]
    assert msg["body"] == {"contentType": "HTML", "content": "<b>h</b>"}
    assert msg["attachments"] == [
        {"@odata.type": "#microsoft.graph.fileAttachment", "name": "attachment", "contentType": "application/octet-stream", "contentBytes": "AAE="},
        {"@odata.type": "#microsoft.graph.fileAttachment", "name": "", "contentType": "text/plain", "contentBytes": "aGk="},
        {"@odata.type": "#microsoft.graph.fileAttachment", "name": "t.txt", "contentType": "application/octet-stream",
         "contentBytes": base64.b64encode(b"aGk=").decode()},
        {"@odata.type": "#microsoft.graph.fileAttachment", "name": "b.bin", "contentType": "application/octet-stream",
         "contentBytes": base64.b64encode(b"aGk=").decode()},
        {"@odata.type": "#microsoft.graph.fileAttachment", "name": None, "contentType": None, "contentBytes": ""}]
    bare = p._build_payload(EmailEnvelope(to=["a@x.org"], cc=[], bcc=[], reply_to="", subject="s"))
    assert list(bare["message"]) == ["subject", "toRecipients"]


def test_send_posts_for_the_sender(ms, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    p = provider(sender_address="sender/../x@contoso.test")
    result = p.send(EmailEnvelope(to=["a@x.org"], subject="s", html_body="<b>h</b>"))
    assert result.success and result.provider_message_id == "req-42"
    sent = ms.requests("/v1.0/users/")[0]
    assert sent["raw_path"] == "/v1.0/users/sender%2F..%2Fx%40contoso.test/sendMail" and sent["sender"] == "sender/../x@contoso.test"
    assert sent["headers"]["content-type"] == "application/json"
    assert sent["json"]["message"]["body"] == {"contentType": "HTML", "content": "<b>h</b>"}
    token = ms.requests("/tenant-1/")[0]["form"]
    assert token["grant_type"] == "client_credentials" and token["scope"] == "https://graph.test/.default"
    assert caplog.records[-1].getMessage() == "MS Graph sendMail success sender=sender/../x@contoso.test to=['a@x.org']"
    # The application stays; its token is served from its cache while valid.
    app = p._msal_app
    assert p.send(EmailEnvelope(to=["a@x.org"], subject="s")).success
    assert p._msal_app is app and len(ms.requests("/tenant-1/")) == 1
    ms.send_reply = (202, b"", {})
    assert p.send(EmailEnvelope(to=["a@x.org"], subject="s")).provider_message_id == ""


@pytest.mark.parametrize("status, transient", [(200, False), (400, False), (401, False), (403, False), (404, False),
                                               (429, True), (500, True), (501, False), (502, True), (503, True),
                                               (504, True), (505, False)])
def test_status_table(ms, status, transient):
    ms.send_reply = (status, ("é" * 600).encode(), {})
    result = provider().send(EmailEnvelope(to=["a@x.org"], subject="s"))
    assert not result.success and result.is_transient is transient
    assert result.error_message == "Graph API %d: %s" % (status, "é" * 500)


def test_empty_error_body_and_token_refusal(ms, caplog):
    ms.send_reply = (400, b"", {})
    assert provider().send(EmailEnvelope(to=["a@x.org"], subject="s")).error_message == "Graph API 400: "
    ms.app_error = {"error": "invalid_scope", "error_description": "AADSTS70011: bad scope"}
    result = provider().send(EmailEnvelope(to=["a@x.org"], subject="s"))
    assert (result.success, result.is_transient) == (False, False)
    assert result.error_message == "MSAL token acquisition failed: AADSTS70011: bad scope"
    assert caplog.records[-1].msg == "MS Graph auth failure: %s" and not caplog.records[-1].exc_info
    ms.app_error = {"error": "invalid_scope"}
    assert provider().send(EmailEnvelope(to=["a@x.org"], subject="s")).error_message == "MSAL token acquisition failed: unknown error"
    bad_secret = provider(client_secret="nope").send(EmailEnvelope(to=["a@x.org"], subject="s"))
    assert "Invalid client secret" in bad_secret.error_message and "nope" not in bad_secret.error_message


def test_unreachable_graph_is_transient(ms, monkeypatch, refused_port, caplog):
    p = provider()
    p._get_token()
    monkeypatch.setenv("VT_GRAPH_URL", "http://127.0.0.1:%d" % refused_port)
    result = p.send(EmailEnvelope(to=["a@x.org"], subject="s"))
    assert not result.success and result.is_transient
    assert caplog.records[-1].msg == "MS Graph unexpected error" and caplog.records[-1].exc_info


def test_graph_host_must_be_https_or_loopback(ms, monkeypatch):
    monkeypatch.setenv("VT_GRAPH_URL", "http://graph.example.com")
    result = provider().send(EmailEnvelope(to=["a@x.org"], subject="s"))
    assert not result.success and "VT_GRAPH_URL" in result.error_message
    monkeypatch.setenv("VT_ENTRA_LOGIN_URL", "http://login.example.com")
    result = provider().send(EmailEnvelope(to=["a@x.org"], subject="s"))
    assert not result.success and "VT_ENTRA_LOGIN_URL" in result.error_message


def test_healthcheck(ms):
    p = provider()
    assert p.healthcheck() == {"healthy": True, "detail": "Graph API OK for sender@contoso.test"}
    for status, body in ((404, "x" * 300), (403, "denied"), (204, ""), (202, "")):
        ms.user_reply = (status, body.encode())
        assert p.healthcheck() == {"healthy": False, "detail": "Graph API returned %d: %s" % (status, body[:200])}
    ms.app_error = {"error": "e", "error_description": "refused"}
    before = len(ms.requests("/v1.0/"))
    assert provider().healthcheck() == {"healthy": False, "detail": "Graph API healthcheck failed: MSAL token acquisition failed: refused"}
    assert len(ms.requests("/v1.0/")) == before
