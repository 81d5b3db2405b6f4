"""The SES provider against a local Query API fake that checks SigV4 and
answers in SES's XML."""
import base64
import email
import email.policy
import importlib.util
import json
import logging
import os
import pathlib
import socket
import subprocess
import sys
import textwrap
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
import threading
from urllib.parse import parse_qs
from xml.sax.saxutils import escape as xml_escape

import pytest

from core.integrations.email.base import EmailEnvelope, EmailProvider
from core.integrations.email.providers.cloud_mail_provider import CloudMailProvider, SesClient
from core.integrations.email.schemas import SesConfig

# The SigV4 check of the shared Secrets Manager fake, one copy for both.
_spec = importlib.util.spec_from_file_location(
    "aws_fake_signature", pathlib.Path(__file__).resolve().parent.parent.parent / "secrets_manager_fake.py")
_aws = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_aws)

KEY_ID, SECRET = "AKIDSES", "ses/secret+key"
LOGGER = "core.integrations.email.providers.cloud_mail_provider"
NS = 'xmlns="http://ses.amazonaws.com/doc/2010-12-01/"'


class FakeSes(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def _xml(self, status, text):
        body = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _error(self, status, code, message):
        self._xml(status, '<ErrorResponse %s><Error><Type>Sender</Type><Code>%s</Code><Message>%s</Message></Error>'
                          '<RequestId>r-1</RequestId></ErrorResponse>' % (NS, code, message))

    def do_POST(self):
        srv = self.server
        body = self.rfile.read(int(self.headers["Content-Length"]))
        headers = {k.lower(): v for k, v in self.headers.items()}
        srv.raw.append({"headers": headers, "body": body})
        try:
            want, signed, region, service = _aws.expected_signature("POST", self.path, headers, body, SECRET)
            ok = (headers["authorization"].split("Signature=")[1] == want and service == "ses" and region == srv.region
                  and headers["authorization"].split("Credential=")[1].startswith(KEY_ID + "/"))
        except (KeyError, IndexError, ValueError):
            ok = False
        if not ok:
            return self._error(403, "SignatureDoesNotMatch", "The request signature we calculated does not match")
        if srv.echo:
            # A service that quotes the credentials it was sent back in its error.
            return self._error(403, "InvalidClientTokenId", xml_escape("bad token %s sig %s" % (
                headers.get("x-amz-security-token"), headers["authorization"])))
        form = {k: v[0] for k, v in parse_qs(body.decode(), keep_blank_values=True).items()}
        srv.requests.append(form)
        if form.get("Version") != "2010-12-01":
            return self._error(400, "InvalidParameterValue", "bad version")
        action = form["Action"]
        if srv.fail:
            status, code = srv.fail
            return self._error(status, code, "forced %s" % code)
        if action in ("SendEmail", "SendRawEmail"):
            mid = "" if srv.no_id else "<MessageId>0100-%d</MessageId>" % len(srv.requests)
            return self._xml(200, "<%sResponse %s><%sResult>%s</%sResult></%sResponse>" % (action, NS, action, mid, action, action))
        if action == "GetSendQuota":
            items = "".join("<%s>%s</%s>" % (k, v, k) for k, v in srv.quota.items())
            return self._xml(200, "<GetSendQuotaResponse %s><GetSendQuotaResult>%s</GetSendQuotaResult></GetSendQuotaResponse>" % (NS, items))
        return self._error(400, "InvalidAction", action)


@pytest.fixture
def ses(monkeypatch):
    server = ThreadingHTTPServer(("127.0.0.1", 0), FakeSes)
    server.daemon_threads = True
    server.requests, server.raw, server.fail, server.no_id, server.region = [], [], None, False, "eu-west-1"
    server.echo = False
    server.quota = {"Max24HourSend": "200.0", "MaxSendRate": "1.0", "SentLast24Hours": "12.0"}
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    monkeypatch.setenv("AWS_ENDPOINT_URL_SES", "http://127.0.0.1:%d" % server.server_address[1])
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", KEY_ID)
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", SECRET)
    monkeypatch.delenv("AWS_SESSION_TOKEN", raising=False)
    monkeypatch.delenv("AWS_REGION", raising=False)
    monkeypatch.delenv("AWS_DEFAULT_REGION", raising=False)
    yield server
    server.shutdown()
    server.server_close()


def provider(**kw):
    base = dict(region_name="eu-west-1", source="sender@example.com")
    base.update(kw)
    return CloudMailProvider(SesConfig(**base))


def test_contract_validation_and_lazy_client(ses):
    p = provider(source="")
    assert isinstance(p, EmailProvider) and p.name == "ses" and p._client is None
    assert p.validate_config() == ["SES source (from address) is required"]
    assert provider(region_name=None, config_set=None).validate_config() == []
    client = p._get_client()
    assert p._get_client() is client and isinstance(client, SesClient) and ses.requests == []


def test_simple_send_request(ses, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    p = provider(config_set="tracking")
    result = p.send(EmailEnvelope(to=["a@x.org", "b@x.org"], cc=[], bcc=["c@x.org"], subject="Hi é", text_body="t",
                                  reply_to="r@x.org", from_address="me@x.org"))
    assert result.success and result.provider_message_id == "0100-1"
    assert ses.requests[0] == {
        "Action": "SendEmail", "Version": "2010-12-01", "Source": "me@x.org",
        "Destination.ToAddresses.member.1": "a@x.org", "Destination.ToAddresses.member.2": "b@x.org",
        "Destination.BccAddresses.member.1": "c@x.org", "Message.Subject.Data": "Hi é", "Message.Body.Text.Data": "t",
        "ReplyToAddresses.member.1": "r@x.org", "ConfigurationSetName": "tracking"}
    assert caplog.records[-1].getMessage() == "SES send_email success message_id=0100-1"
    p.send(EmailEnvelope(to=[], subject="s", html_body="<b>h</b>"))
    # An empty list goes as the bare name, as botocore sends it.
    assert ses.requests[1]["Destination.ToAddresses"] == "" and ses.requests[1]["Source"] == "sender@example.com"
    assert "Destination.ToAddresses.member.1" not in ses.requests[1]
    assert ses.requests[1]["Message.Body.Html.Data"] == "<b>h</b>" and "Message.Body.Text.Data" not in ses.requests[1]


def test_raw_send_with_attachments(ses):
    env = EmailEnvelope(to=["a@x.org"], cc=["c@x.org"], bcc=["hidden@x.org", "a@x.org"], subject="Report ü",
                        text_body="plain", html_body="<p>ünï</p>", reply_to="r@x.org", attachments=[
                            {"filename": "data.png", "content": b"\x89PNG", "content_type": "image/png"},
                            {"content": "text content"},
                            {"filename": "b64.pdf", "content": base64.b64encode(b"%PDF-1.7").decode(), "content_b64": True,
                             "content_type": "pdf"}])
    result = provider(config_set="cs").send(env)
    assert result.success
    req = ses.requests[0]
    assert req["Action"] == "SendRawEmail" and req["Source"] == "sender@example.com" and req["ConfigurationSetName"] == "cs"
    assert [req["Destinations.member.%d" % i] for i in range(1, 5)] == ["a@x.org", "c@x.org", "hidden@x.org", "a@x.org"]
    raw = base64.b64decode(req["RawMessage.Data"])
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    assert [k for k in msg.keys() if k not in ("MIME-Version", "Content-Type")] == ["Subject", "From", "To", "Cc", "Reply-To"]
    assert msg["Subject"] == "Report ü" and msg["Bcc"] is None and b"hidden@x.org" not in raw
    parts = list(msg.iter_parts())
    assert [(x.get_content_type(), x.get_content_charset(), x["Content-Transfer-Encoding"]) for x in parts[:2]] == [
        ("text/plain", "us-ascii", "7bit"), ("text/html", "utf-8", "base64")]
    assert [(x.get_content_type(), x.get_filename(), x.get_payload(decode=True)) for x in parts[2:]] == [
        ("application/png", "data.png", b"\x89PNG"), ("application/octet-stream", "attachment", b"text content"),
        ("application/pdf", "b64.pdf", b"%PDF-1.7")]


def test_raw_send_without_source_and_with_line_breaks(ses):
    env = EmailEnvelope(to=["a@x.org"], subject="s", attachments=[{"content": b"x"}])
    assert provider(source="").send(env).success
    assert "Source" not in ses.requests[0]
    for bad in (dict(subject="a\r\nBcc: evil@x.org"), dict(reply_to="r@x.org\nX: 1"),
                dict(attachments=[{"filename": "a\r\nb", "content": b"x"}])):
        fields = dict(to=["a@x.org"], subject="s", attachments=[{"content": b"x"}])
        fields.update(bad)
        result = provider().send(EmailEnvelope(**fields))
        assert not result.success and "linefeed or carriage return" in result.error_message
    assert len(ses.requests) == 1


@pytest.mark.parametrize("status, code, transient", [
    (400, "Throttling", True), (503, "ServiceUnavailable", True), (429, "TooManyRequests", True),
    (400, "MessageRejected", False), (400, "throttling", False), (403, "AccessDenied", False),
])
def test_service_errors_and_transience(ses, caplog, status, code, transient):
    ses.fail = (status, code)
    result = provider().send(EmailEnvelope(to=["a@x.org"], subject="s", text_body="t"))
    assert not result.success and result.is_transient is transient
    assert result.error_message == "An error occurred (%s) when calling the SendEmail operation: forced %s" % (code, code)
    rec = caplog.records[-1]
    assert rec.msg == "SES send failed: %s" and rec.levelno == logging.ERROR and rec.exc_info


def test_bad_signature_and_missing_credentials(ses, monkeypatch):
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "wrong")
    result = provider().send(EmailEnvelope(to=["a@x.org"], subject="s"))
    assert "SignatureDoesNotMatch" in result.error_message and not result.is_transient
    monkeypatch.delenv("AWS_ACCESS_KEY_ID")
    monkeypatch.delenv("AWS_SECRET_ACCESS_KEY")
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent")
    result = provider().send(EmailEnvelope(to=["a@x.org"], subject="s"))
    assert result.error_message == "Unable to locate credentials"


def test_region_from_environment_and_none(ses, monkeypatch):
    monkeypatch.setenv("AWS_REGION", "eu-west-1")
    assert provider(region_name=None).send(EmailEnvelope(to=["a@x.org"], subject="s")).success
    monkeypatch.delenv("AWS_REGION")
    p = provider(region_name=None)
    result = p.send(EmailEnvelope(to=["a@x.org"], subject="s"))
    assert result.error_message == "You must specify a region." and p._client is None


def test_missing_message_id_is_success(ses):
    ses.no_id = True
    assert provider().send(EmailEnvelope(to=["a@x.org"], subject="s")).provider_message_id == ""


def test_healthcheck(ses):
    p = provider()
    assert p.healthcheck() == {"healthy": True, "detail": "SES OK \u2014 24h max=200.0, sent=12.0"}
    client = p._client
    ses.quota = {"Max24HourSend": "50000"}
    assert p.healthcheck()["detail"] == "SES OK \u2014 24h max=50000.0, sent=N/A"
    assert p._client is client
    ses.fail = (400, "Throttling")
    assert p.healthcheck() == {"healthy": False, "detail": "SES healthcheck failed: An error occurred (Throttling) "
                                                             "when calling the GetSendQuota operation: forced Throttling"}


# --- against botocore, and the requests that must never be sent ------------------------------------

SYSTEM_PYTHON = "/usr/bin/python3"
HERE = pathlib.Path(__file__).resolve().parent


def botocore_view(ses, raw, operation, params):
    """botocore's form for `params` and its signature over the request we sent."""
    auth = raw["headers"]["authorization"]
    query = {"operation": operation, "params": params, "region": "eu-west-1",
             "url": os.environ["AWS_ENDPOINT_URL_SES"] + "/", "body": raw["body"].decode(),
             "content_type": raw["headers"]["content-type"], "amz_date": raw["headers"]["x-amz-date"],
             "key": KEY_ID, "secret": SECRET, "token": raw["headers"].get("x-amz-security-token")}
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    run = subprocess.run([SYSTEM_PYTHON, str(HERE / "botocore_peer.py")], input=json.dumps(query), capture_output=True,
                         text=True, timeout=120, env=env)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    return dict(out["form"]), out["authorization"], auth


def test_requests_equal_botocores_form_and_signature(ses, monkeypatch):
    monkeypatch.setenv("AWS_SESSION_TOKEN", "session/token+1")
    p = provider(config_set="tracking")
    assert p.send(EmailEnvelope(to=[], subject="Hi é", html_body="<b>h</b> & more")).success
    assert p.send(EmailEnvelope(to=["a@x.org"], cc=["c@x.org"], bcc=["b@x.org"], subject="s", text_body="t",
                                reply_to="r@x.org", from_address="Me <me@x.org>")).success
    assert p.send(EmailEnvelope(to=[], subject="s", attachments=[{"content": b"x"}])).success
    raw_data = ses.requests[2]["RawMessage.Data"]
    cases = [
        ("SendEmail", {"Source": "sender@example.com", "Destination": {"ToAddresses": []},
                       "Message": {"Subject": {"Data": "Hi é"}, "Body": {"Html": {"Data": "<b>h</b> & more"}}},
                       "ConfigurationSetName": "tracking"}),
        ("SendEmail", {"Source": "Me <me@x.org>", "Destination": {"ToAddresses": ["a@x.org"], "CcAddresses": ["c@x.org"],
                                                                  "BccAddresses": ["b@x.org"]},
                       "Message": {"Subject": {"Data": "s"}, "Body": {"Text": {"Data": "t"}}},
                       "ReplyToAddresses": ["r@x.org"], "ConfigurationSetName": "tracking"}),
        ("SendRawEmail", {"Source": "sender@example.com", "Destinations": [], "RawMessage": {"Data": raw_data},
                          "ConfigurationSetName": "tracking"}),
    ]
    for (operation, params), form, raw in zip(cases, ses.requests, ses.raw):
        want, signature, ours = botocore_view(ses, raw, operation, params)
        assert form == want
        assert ours == signature and raw["headers"]["x-amz-security-token"] == "session/token+1"
    assert ses.requests[0]["Destination.ToAddresses"] == "" and ses.requests[2]["Destinations"] == ""


class Listener:
    """A TCP port that counts who connects to it."""

    def __init__(self, host="127.0.0.1"):
        self.sock = socket.socket()
        self.sock.bind((host, 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.count = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.count += 1
            conn.close()

    def close(self):
        self.sock.close()


# Each would take the regional endpoint (and the signed request) to the
# listener on loopback if it were let through; none goes further.
HOSTILE_REGIONS = ["x@127.0.0.1:{port}#", "eu-west-1.x@127.0.0.1:{port}/", "x@127.0.0.1:{port}?",
                   "eu-west-1@127.0.0.1:{port}#\r\nX-Evil: 1"]


@pytest.mark.parametrize("where", ["config", "environment"])
@pytest.mark.parametrize("template", HOSTILE_REGIONS, ids=range(len(HOSTILE_REGIONS)))
def test_a_hostile_region_sends_nothing(ses, monkeypatch, test_ca, where, template):
    listener = Listener()
    try:
        region = template.format(port=listener.port)
        monkeypatch.delenv("AWS_ENDPOINT_URL_SES")
        monkeypatch.delenv("AWS_ENDPOINT_URL", raising=False)
        monkeypatch.setenv("AWS_SESSION_TOKEN", "session-token")
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(test_ca / "ca.pem"))
        if where == "environment":
            monkeypatch.setenv("AWS_REGION", region)
        p = provider(region_name=region if where == "config" else None)
        result = p.send(EmailEnvelope(to=["a@x.org"], subject="s", text_body="t"))
        assert not result.success and p._client is None
        assert result.error_message == "Provided region_name %r doesn't match a supported format." % region
        assert p.healthcheck()["healthy"] is False
        assert listener.count == 0
    finally:
        listener.close()


NAMESPACE_RUN = textwrap.dedent("""
    import json, os, socket, subprocess, sys, threading
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "add", "10.99.0.1/32", "dev", "lo"], check=True)
    counts = {}

    def listen(host):
        s = socket.socket()
        s.bind((host, 0))
        s.listen(16)
        counts[host] = 0

        def accept():
            while True:
                conn, _ = s.accept()
                counts[host] += 1
                conn.close()
        threading.Thread(target=accept, daemon=True).start()
        return s.getsockname()[1]

    outside, loopback = listen("10.99.0.1"), listen("127.0.0.1")
    os.environ.update(AWS_ACCESS_KEY_ID="AKIDSES", AWS_SECRET_ACCESS_KEY="ses/secret+key",
                      AWS_SESSION_TOKEN="session-token")
    from core.integrations.email.base import EmailEnvelope
    from core.integrations.email.providers.cloud_mail_provider import CloudMailProvider
    from core.integrations.email.schemas import SesConfig
    out = {}
    for name, url in (("ses", "http://10.99.0.1:%d" % outside), ("generic", "http://10.99.0.1:%d/" % outside),
                      ("loopback", "http://127.0.0.1:%d" % loopback)):
        os.environ.pop("AWS_ENDPOINT_URL_SES", None)
        os.environ.pop("AWS_ENDPOINT_URL", None)
        os.environ["AWS_ENDPOINT_URL" if name == "generic" else "AWS_ENDPOINT_URL_SES"] = url
        p = CloudMailProvider(SesConfig(region_name="eu-west-1", source="s@x.org"))
        r = p.send(EmailEnvelope(to=["a@x.org"], subject="s", text_body="t"))
        out[name] = {"success": r.success, "error": r.error_message, "health": p.healthcheck()}
    out["outside"], out["loopback_connections"] = counts["10.99.0.1"], counts["127.0.0.1"]
    print(json.dumps(out))
""")


def test_plain_http_to_a_host_that_is_not_loopback_sends_nothing():
    # A non-loopback address of the test's own: a network namespace with
    # 10.99.0.1 on its loopback device, from which nothing leaves.
    if subprocess.run(["unshare", "-rn", "true"]).returncode != 0:
        pytest.skip("user and network namespaces (unshare -rn) are not available here")
    run = subprocess.run(["unshare", "-rn", sys.executable, "-c", NAMESPACE_RUN], capture_output=True, text=True,
                         timeout=240)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    refusal = ("Refusing to send credentials to the SES endpoint over plain HTTP to a host that is not loopback; "
               "use https.")
    for name in ("ses", "generic"):
        assert out[name]["success"] is False and out[name]["error"] == refusal
        assert out[name]["health"] == {"healthy": False, "detail": "SES healthcheck failed: " + refusal}
    assert out["outside"] == 0
    # Plain http to loopback is still allowed: the request went out there.
    assert out["loopback"]["error"] != refusal and out["loopback_connections"] >= 1


@pytest.mark.parametrize("region, ok", [
    ("eu-west-1", True), ("us-gov-west-1", True), ("cn-north-1", True), ("a" * 63, True), ("local", True),
    ("EU-WEST-1", False), ("eu west 1", False), ("-eu-west-1", False), ("eu-west-1-", False), ("123", False),
    ("eu_west_1", False), ("é", False), ("a" * 64, False), ("eu-west-1.", False), ("eu/west", False),
])
def test_a_region_is_a_region_name(ses, region, ok):
    # Checked when the client is made, before any request.
    if ok:
        assert SesClient(region).region_name == region
        return
    with pytest.raises(ValueError) as err:
        SesClient(region)
    assert str(err.value) == "Provided region_name %r doesn't match a supported format." % region


def test_an_error_that_echoes_the_credentials_shows_none(ses, monkeypatch, caplog):
    monkeypatch.setenv("AWS_SESSION_TOKEN", "FQoSESSION/token+1")
    ses.echo = True
    caplog.set_level(logging.DEBUG)
    p = provider()
    result = p.send(EmailEnvelope(to=["a@x.org"], subject="s", text_body="t"))
    health = p.healthcheck()
    [raw] = [r for r in ses.raw if "SendEmail" in r["body"].decode()]
    auth = raw["headers"]["authorization"]
    assert not result.success and "InvalidClientTokenId" in result.error_message
    assert result.error_message.startswith("An error occurred (InvalidClientTokenId) when calling the SendEmail "
                                           "operation: bad token *** sig ***")
    assert health["healthy"] is False and "bad token *** sig ***" in health["detail"]
    texts = [result.error_message, health["detail"]] + [r.getMessage() for r in caplog.records]
    texts += [str(r.exc_info[1]) for r in caplog.records if r.exc_info]
    forms = ["FQoSESSION/token+1", auth, auth.split("Signature=")[1], SECRET]
    assert [f for f in forms for t in texts if f in t] == []


@pytest.mark.parametrize("field, value, position", [
    ("to", ["a\ud800@x.org"], 1), ("subject", "s\udcff", 1), ("from_address", "\udc80me@x.org", 0),
    ("text_body", "body \ud83d", 5)])
@pytest.mark.parametrize("attachments", [False, True], ids=["simple", "raw"])
def test_a_lone_surrogate_is_refused_before_sending(ses, field, value, position, attachments):
    env = dict(to=["a@x.org"], subject="s", text_body="t")
    env[field] = value
    if attachments:
        env["attachments"] = [{"content": b"x", "filename": "x.txt"}]
    result = provider().send(EmailEnvelope(**env))
    assert not result.success
    char = [c for c in (value if isinstance(value, str) else value[0]) if 0xD800 <= ord(c) <= 0xDFFF][0]
    # What encoding the text would raise (botocore raises it from the same step).
    try:
        (value if isinstance(value, str) else value[0]).encode("utf-8")
    except UnicodeEncodeError as e:
        assert str(e) == "'utf-8' codec can't encode character %r in position %d: surrogates not allowed" % (
            char, position)
        if not attachments:
            assert result.error_message == str(e)
    assert "surrogates not allowed" in result.error_message
    assert ses.raw == []
