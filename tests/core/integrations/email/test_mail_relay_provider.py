"""The SMTP provider: composition read back by Python's email package, and
whole sessions against a real relay (aiosmtpd) and a scripted server."""
import base64
import email
import email.policy
import logging
import os
import re
import socket
import subprocess
import sys
import textwrap
import threading

import pytest

from core.integrations.email.base import EmailEnvelope, EmailProvider, SendResult
from core.integrations.email.providers import mail_relay_provider as M
from core.integrations.email.providers.mail_relay_provider import MailRelayProvider
from core.integrations.email.schemas import SmtpConfig

from smtp_script import ScriptedServer

LOGGER = "core.integrations.email.providers.mail_relay_provider"


def provider(**kw):
    base = dict(host="127.0.0.1", port=25, use_tls=False, use_ssl=False, from_address="noreply@example.com")
    base.update(kw)
    return MailRelayProvider(SmtpConfig(**base))


def parse(msg):
    return email.message_from_bytes(msg.as_bytes(), policy=email.policy.default)


# --- composition ---------------------------------------------------------------------------------

def test_contract_and_name():
    p = provider()
    assert isinstance(p, EmailProvider) and p.name == "smtp"
    assert p._config.host == "127.0.0.1"


@pytest.mark.parametrize("value, want", [
    (None, ""), ("", ""), ("plain", "plain"), ("a\r\nBcc: x@y", "aBcc: x@y"), ("a\rb\nc", "abc"),
    ("tab\tand\x0cff", "tab\tand\x0cff"),
])
def test_sanitize_header(value, want):
    assert M._sanitize_header(value) == want


def test_single_message_shapes():
    p = provider()
    both = parse(p._build_message(EmailEnvelope(to=["a@x.org"], subject="s", text_body="plain", html_body="<p>h</p>")))
    assert both.get_content_type() == "multipart/alternative"
    assert [x.get_content_type() for x in both.iter_parts()] == ["text/plain", "text/html"]
    assert all(x.get_content_charset() == "utf-8" for x in both.iter_parts())
    html = parse(p._build_message(EmailEnvelope(to=["a@x.org"], subject="s", html_body="<p>h</p>")))
    assert html.get_content_type() == "text/html" and html.get_content().strip() == "<p>h</p>"
    bare = p._build_message(EmailEnvelope(to=["a@x.org"], subject="s"))
    assert "Content-Type" not in bare.as_bytes().decode() and bare.as_bytes().endswith(b"\r\n\r\n")


def test_headers_order_and_values():
    p = provider()
    env = EmailEnvelope(to=["a@x.org", "b@x.org"], cc=[], bcc=["hidden@x.org"], subject="Hi\r\nBcc: evil@x.org",
                        reply_to="r@x.org", text_body="x")
    msg = p._build_message(env)
    names = [k for k, _ in msg.items()]
    assert names == ["Subject", "From", "To", "Reply-To", "X-Mailer", "Message-ID"]
    parsed = parse(msg)
    assert parsed["Subject"] == "HiBcc: evil@x.org" and parsed["Bcc"] is None
    assert parsed["To"] == "a@x.org, b@x.org" and parsed["X-Mailer"] == "Veltrane"
    assert b"hidden@x.org" not in msg.as_bytes()
    assert msg["Message-ID"] == parsed["Message-ID"]
    # Lines end in CRLF throughout.
    assert b"\n" not in msg.as_bytes().replace(b"\r\n", b"")


def test_non_ascii_header_and_body_round_trip():
    env = EmailEnvelope(to=["a@x.org"], subject="Grüße aus Zürich — " + "ü" * 60, text_body="naïve café", html_body="")
    parsed = parse(provider()._build_message(env))
    assert parsed["Subject"] == env.subject
    assert parsed.get_content().rstrip("\n") == "naïve café" and parsed.get_content_charset() == "utf-8"


def test_mixed_with_attachments():
    env = EmailEnvelope(to=["a@x.org"], subject="s", text_body="t", html_body="<b>h</b>", attachments=[
        {"filename": "pic.png", "content": b"\x89PNG\x00\xff" * 50, "content_type": "image/png"},
        {"content": b"raw"},
        {"filename": "résumé \"cv\".pdf", "content": base64.b64encode(b"%PDF").decode(), "content_b64": True,
         "content_type": "pdf"},
        {"filename": "a\\b\"c.txt", "content": "QUJD", "content_type": "text/csv"},
        {"filename": "keep.bin", "content": b"QUJD", "content_b64": True},
    ])
    parsed = parse(provider()._build_message(env))
    assert parsed.get_content_type() == "multipart/mixed"
    parts = list(parsed.iter_parts())
    assert [x.get_content_type() for x in parts] == [
        "text/plain", "text/html", "application/png", "application/octet-stream", "application/pdf",
        "application/csv", "application/octet-stream"]
    assert parts[0].get_content_charset() == "us-ascii"
    assert parts[2].get_filename() == "pic.png" and parts[2].get_payload(decode=True) == b"\x89PNG\x00\xff" * 50
    assert parts[3].get_filename() == "attachment" and parts[3].get_payload(decode=True) == b"raw"
    assert parts[4].get_filename() == "résumé \"cv\".pdf" and parts[4].get_payload(decode=True) == b"%PDF"
    assert parts[5].get_filename() == "a\\b\"c.txt" and parts[5].get_payload(decode=True) == b"QUJD"
    assert parts[6].get_payload(decode=True) == b"QUJD"
    assert all(x["Content-Disposition"].startswith("attachment") for x in parts[2:])
    # base64 lines stay within 76 columns.
    assert max(len(line) for line in parsed.as_string().splitlines()) <= 78


def test_attachment_only_and_bad_inputs():
    p = provider()
    only = parse(p._build_message(EmailEnvelope(to=["a@x.org"], subject="s", attachments=[{"content": b"x"}])))
    assert [x.get_content_type() for x in only.iter_parts()] == ["application/octet-stream"]
    for bad in ([{"content": "QUJ", "content_b64": True}], [{"content_type": None}], [{"content": 5}],
                [{"filename": "a\r\nX-Evil: 1", "content": b"x"}], [{"content": "é", "content_b64": True}]):
        with pytest.raises((ValueError, TypeError)):
            p._build_message(EmailEnvelope(to=["a@x.org"], subject="s", attachments=bad))
    with pytest.raises(ValueError):
        p._build_message(EmailEnvelope(to=["a@x.org\r\nBcc: evil@x.org"], subject="s"))


@pytest.mark.parametrize("env_from, cfg_from, domain", [
    ("me@Example.COM", "cfg@other.org", "Example.COM"),
    (None, "cfg@other.org", "other.org"),
    ("me@example.com.", "", "example.com"),
    ("me@ example.com ", "", "example.com"),
    ("nodomain", "", "nodomain"),
    ("me@localhost", "", "localhost"),
])
def test_message_id_domain(env_from, cfg_from, domain):
    p = provider(from_address=cfg_from)
    env = EmailEnvelope(to=["a@x.org"], subject="s", from_address=env_from)
    ids = {p._make_message_id(env) for _ in range(3)}
    assert len(ids) == 3
    for mid in ids:
        m = re.fullmatch(r"<(\d+)\.(\d+)\.(\d+)@(.*)>", mid)
        assert m and m.group(4) == domain and int(m.group(2)) == os.getpid() and int(m.group(3)) < 2 ** 64


def test_message_id_default_domain_is_local_fqdn():
    mid = provider(from_address="")._make_message_id(EmailEnvelope(to=["a@x.org"], subject="s"))
    assert mid.endswith("@" + socket.getfqdn() + ">")


@pytest.mark.parametrize("from_address, username, want", [
    ("me@example.com.", "", "example.com"), ("me@localhost", "", "localhost"), ("", "bob@corp.example", "corp.example"),
    ("", "bob", "bob"), ("", "", None), ("me@ Example.Org ", "x@y", "Example.Org"), ("me@...", "", None),
])
def test_ehlo_hostname(from_address, username, want):
    assert provider(from_address=from_address, username=username)._ehlo_hostname() == want


# --- validation ----------------------------------------------------------------------------------

@pytest.fixture
def ms_config(monkeypatch):
    import core.config as C
    for var in ("MS_TENANT_ID", "MS_CLIENT_ID", "MS_CLIENT_SECRET"):
        monkeypatch.delenv(var, raising=False)

    def publish(**microsoft):
        cfg = C.VTConfig(microsoft=microsoft)
        C.set_module_config(cfg)
        return cfg

    yield publish
    C.set_module_config(None)


def test_validate_config(ms_config):
    assert provider(host="", from_address="").validate_config() == ["SMTP host is required", "SMTP from_address is required"]
    assert provider(port=0, use_tls=True, use_ssl=True).validate_config() == []
    ms_config()
    assert provider(oauth2_enabled=True).validate_config() == [
        "Microsoft tenant_id required for SMTP OAuth2", "Microsoft client_id required for SMTP OAuth2",
        "Microsoft client_secret required for SMTP OAuth2"]
    ms_config(tenant_id="t", client_id="c")
    assert provider(oauth2_enabled=True).validate_config() == ["Microsoft client_secret required for SMTP OAuth2"]
    ms_config(tenant_id="t", client_id="c", client_secret="s")
    assert M._ms_credentials() == ("t", "c", "s")


def test_ms_credentials_without_configuration(ms_config):
    assert M._ms_credentials() == ("", "", "")
    with pytest.raises(RuntimeError, match=re.escape(
            "Microsoft tenant_id/client_id/client_secret required for SMTP OAuth2 (set [veltrane.microsoft] "
            "in the TOML or MS_* env vars)")):
        provider(oauth2_enabled=True)._acquire_oauth2_token()
