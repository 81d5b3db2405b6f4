"""Addresses that stay addresses, against Debian's exim4 as the relay: a
sender with a display name greets and names its Message-ID by its domain,
envelope paths carry the parsed address alone (nothing smuggled after ">"
becomes a parameter), and a relay that echoes the login shows no credential
in the result or the log."""
import base64
import logging
import re

import pytest

from core.integrations.email.base import EmailEnvelope
from core.integrations.email.providers.mail_relay_provider import MailRelayProvider
from core.integrations.email.schemas import SmtpConfig

from smtp_script import ScriptedServer

LOGGER = "core.integrations.email.providers.mail_relay_provider"
USER, PASSWORD = "mailer", "s3cret-pass"
ROBOT = "Mail Robot <robot@mail.example.org>"


def provider(port, **kw):
    base = dict(host="127.0.0.1", port=port, use_tls=False, use_ssl=False, from_address="noreply@example.com",
                username="", password="")
    base.update(kw)
    return MailRelayProvider(SmtpConfig(**base))


@pytest.mark.parametrize("mode", ["starttls", "implicit"])
@pytest.mark.parametrize("where", ["configured", "envelope"])
def test_a_display_name_sender_delivers_through_exim(exim, mode, where):
    tls = dict(use_tls=True, port=exim.port) if mode == "starttls" else dict(use_ssl=True, port=exim.tls_port)
    sender = dict(from_address=ROBOT) if where == "configured" else {}
    p = provider(username=USER, password=PASSWORD, **dict(tls, **sender))
    env = EmailEnvelope(to=["to@example.org"], subject="Hello", text_body="body",
                        from_address=ROBOT if where == "envelope" else None)
    result = p.send(env)
    assert result.success, result.error_message
    [msg] = exim.messages()
    assert msg.sender == "robot@mail.example.org" and msg.recipients == ["to@example.org"]
    assert msg.options["host_auth_pubname"] == "CRAM-MD5" and msg.options["tls_ver"].startswith("TLS")
    if where == "configured":
        assert msg.helo == "mail.example.org" and p._ehlo_hostname() == "mail.example.org"
    assert msg.header("From") == ROBOT
    assert msg.header("Message-ID") == result.provider_message_id
    assert re.fullmatch(r"<\d+\.\d+\.\d+@mail\.example\.org>", result.provider_message_id)
    assert "rejected" not in exim.recent_log()


def test_the_health_check_greets_with_the_senders_domain(exim):
    health = provider(exim.port, use_tls=True, from_address=ROBOT).healthcheck()
    assert health == {"healthy": True, "detail": "SMTP connection to 127.0.0.1:%d OK" % exim.port}
    assert exim.connections() == 1 and "rejected" not in exim.recent_log()


def test_a_non_ascii_display_name_and_comments(exim):
    p = provider(exim.port, from_address="Jörg Müller (ops) <joerg@mail.example.org>")
    env = EmailEnvelope(to=["Alice <alice@example.org>"], cc=["bob@example.org (Bob)"],
                        bcc=['"Carol, Q." <carol@example.org>'], subject="s", text_body="b")
    result = p.send(env)
    assert result.success, result.error_message
    [msg] = exim.messages()
    assert msg.helo == "mail.example.org" and msg.sender == "joerg@mail.example.org"
    assert msg.recipients == ["alice@example.org", "bob@example.org", "carol@example.org"]
    assert msg.recipient_lines == msg.recipients
    assert result.provider_message_id.endswith("@mail.example.org>")
    # The headers keep the names; the blind copy is in none of them.
    assert msg.header("To") == "Alice <alice@example.org>" and msg.header("Cc") == "bob@example.org (Bob)"
    assert not any("carol" in h for h in msg.headers)


@pytest.mark.parametrize("sender, to", [
    ("Jörg (Ops, EU) <joerg@mail.example.org>", "Zoë (Sales, \"EU\") <zoe@example.org>"),
    ("Jörg (Ops (nested, x), EU) <joerg@mail.example.org>", '"Zoë, Q. (x" <zoe@example.org>'),
])
def test_a_comma_inside_a_comment_keeps_a_non_ascii_name_encoded(exim, sender, to):
    from email.header import decode_header, make_header
    p = provider(exim.port, from_address=sender)
    result = p.send(EmailEnvelope(to=[to, "plain@example.org"], subject="s", text_body="b"))
    assert result.success, result.error_message
    [msg] = exim.messages()
    assert msg.recipients == ["zoe@example.org", "plain@example.org"]
    # Every header is 7-bit and decodes back to the names as given.
    assert all(h.isascii() for h in msg.headers)
    assert str(make_header(decode_header(msg.header("From")))) == sender
    assert msg.header("To").endswith(", plain@example.org")
    decoded_to = str(make_header(decode_header(msg.header("To"))))
    assert "zoe@example.org" in decoded_to and "Zoë" in decoded_to


SMUGGLED = [
    "victim@example.org> NOTIFY=NEVER ORCPT=rfc822;boss@example.org",
    "victim@example.org> RET=HDRS ENVID=smuggled",
    "victim@example.org> SIZE=999999999",
    "<victim@example.org> NOTIFY=NEVER",
    "Victim <victim@example.org> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;boss@example.org",
    "victim NOTIFY=NEVER@example.org",
    "victim@example.org, other@example.org",
    '"x> NOTIFY=NEVER"@example.org',
]


@pytest.mark.parametrize("field", ["to", "cc", "bcc", "from_address", "configured"])
@pytest.mark.parametrize("text", SMUGGLED, ids=range(len(SMUGGLED)))
def test_parameters_inside_an_address_never_reach_the_wire(exim, caplog, field, text):
    p = provider(exim.port, **(dict(from_address=text) if field == "configured" else {}))
    env = dict(to=["to@example.org"], subject="s", text_body="b")
    if field in ("to", "cc", "bcc"):
        env[field] = [text]
    elif field == "from_address":
        env[field] = text
    caplog.set_level(logging.ERROR, logger=LOGGER)
    result = p.send(EmailEnvelope(**env))
    assert not result.success
    assert re.search(r"(sender|recipient) .* is not an (e-mail address|address an SMTP command can carry)",
                     result.error_message), result.error_message
    # Refused before the session: exim saw no connection, nothing is queued.
    assert exim.connections() == 0 and exim.messages() == []


def test_an_address_that_parses_goes_out_as_its_address_alone(relay):
    # Without brackets the parser reads the whole text as one address: it
    # goes out whole inside the path, never as a parameter.
    r = relay()
    p = provider(r.port, from_address="Robot <robot@example.com> (ENVID=x)")
    assert p.send(EmailEnvelope(to=["victim@example.org NOTIFY=NEVER", "(c) a@example.org"], subject="s",
                                text_body="b")).success
    mail = [e for e in r.events() if e["cmd"] == "MAIL"][0]
    rcpts = [e for e in r.events() if e["cmd"] == "RCPT"]
    assert mail["arg"] == "robot@example.com" and [o for o in mail["options"] if not o.startswith("SIZE=")] == []
    assert [(e["arg"], e["options"]) for e in rcpts] == [("victim@example.orgNOTIFY=NEVER", []), ("a@example.org", [])]


def echo(line, quoted=False):
    """A relay that repeats the login it was sent, raw and decoded (as a
    repr, or as it is between double quotes)."""
    words = line.split(" ")
    data = words[2] if len(words) > 2 else words[0]
    try:
        decoded = base64.b64decode(data + "=" * (-len(data) % 4)).decode("latin-1")
    except ValueError:
        decoded = ""
    if quoted:
        return '535 5.7.8 you said "%s"' % base64.b64decode(data + "=" * (-len(data) % 4)).decode("utf-8", "replace").replace("\0", " ")
    return "535 5.7.8 rejected %s (%r)" % (line, decoded)


def forbidden_forms(secret):
    plain = "\0%s\0%s" % (USER, secret)
    forms = [secret, plain]
    for f in (secret, plain):
        # As a bytes repr shows it under either quote (the whole reply's
        # repr escapes ' when the reply also holds ").
        forms += [repr(f.encode())[2:-1], repr((f + '"').encode())[2:-2], repr((f + "'").encode())[2:-2]]
    return forms + [base64.b64encode(f.encode()).decode() for f in (secret, plain)]


@pytest.mark.parametrize("mechanism", ["PLAIN", "LOGIN", "CRAM-MD5"])
@pytest.mark.parametrize("password", [PASSWORD, "pässwörd+/=", "it's \"quoted\" \\ \x01", "it's-s3cret", "back\\slash"])
@pytest.mark.parametrize("quoted", [False, True], ids=["repr", "quoted"])
def test_an_echoing_relay_shows_no_password(caplog, mechanism, password, quoted):
    caplog.set_level(logging.DEBUG)
    replies = {"AUTH": lambda line: "334 UGFzc3dvcmQ6" if line == "AUTH LOGIN " + base64.b64encode(USER.encode()).decode()
               else ("334 PDEyMy40NTZAcmVsYXk+" if line == "AUTH CRAM-MD5" else echo(line, quoted)),
               "*": lambda line: echo(line, quoted)}
    with ScriptedServer(replies, ehlo="250-scripted.test\r\n250 AUTH " + mechanism) as s:
        result = provider(s.port, username=USER, password=password).send(
            EmailEnvelope(to=["to@example.org"], subject="s", text_body="b"))
        sent = s.commands
    assert not result.success and not result.is_transient
    assert result.error_message.startswith("SMTP authentication failed: (535, ") and "***" in result.error_message
    # The relay did get the login: what it echoed is masked, in every form.
    assert any(line.startswith("AUTH " + mechanism) for line in sent)
    texts = [result.error_message] + [r.getMessage() for r in caplog.records]
    texts += [str(r.exc_info[1]) for r in caplog.records if r.exc_info]
    leaks = [f for f in forbidden_forms(password) if len(f) >= 3 for t in texts if f in t]
    assert leaks == []
    assert any(r.getMessage().startswith("SMTP auth failure: ") for r in caplog.records)


def test_an_echoing_relay_shows_no_bearer_token(ms, caplog, monkeypatch):
    import core.config as C
    C.set_module_config(C.VTConfig(microsoft={"tenant_id": "tenant-1", "client_id": "app-id", "client_secret": "app-secret"}))
    try:
        caplog.set_level(logging.DEBUG)
        with ScriptedServer({"AUTH": echo}, ehlo="250-scripted.test\r\n250 AUTH XOAUTH2") as s:
            result = provider(s.port, oauth2_enabled=True, username=USER).send(
                EmailEnvelope(to=["to@example.org"], subject="s", text_body="b"))
            sent = s.commands
    finally:
        C.set_module_config(None)
    [token] = ms.app_tokens
    response = "user=%s\x01auth=Bearer %s\x01\x01" % (USER, token)
    assert sent[1] == "AUTH XOAUTH2 " + base64.b64encode(response.encode()).decode()
    assert result.error_message.startswith("SMTP authentication failed: (535, ") and "***" in result.error_message
    texts = [result.error_message] + [r.getMessage() for r in caplog.records]
    for form in (token, base64.b64encode(response.encode()).decode(), repr(response.encode())[2:-1]):
        assert not [t for t in texts if form in t]


@pytest.mark.parametrize("cut", [12, 7, 3])
def test_an_echo_wrapped_over_reply_lines_shows_no_piece_of_the_login(caplog, cut):
    # The relay wraps its echo of the base64 response over two reply lines
    # (each line with its own status code), so neither line holds it whole.
    def wrapped(line):
        data = line.split(" ")[-1]
        return "535-5.7.8 rejected: %s\r\n535 5.7.8 %s" % (data[:cut], data[cut:])
    caplog.set_level(logging.DEBUG)
    with ScriptedServer({"AUTH": wrapped}, ehlo="250-scripted.test\r\n250 AUTH PLAIN") as s:
        result = provider(s.port, username=USER, password=PASSWORD).send(
            EmailEnvelope(to=["to@example.org"], subject="s", text_body="b"))
    assert not result.success and not result.is_transient
    # The code and the enhanced status stay for the operator.
    assert result.error_message == "SMTP authentication failed: (535, b'5.7.8 ***')"
    encoded = base64.b64encode(("\0%s\0%s" % (USER, PASSWORD)).encode()).decode()
    texts = [result.error_message] + [r.getMessage() for r in caplog.records]
    assert [t for t in texts if encoded[:cut] in t or encoded[cut:] in t] == []
    assert any(r.getMessage() == "SMTP auth failure: (535, b'5.7.8 ***')" for r in caplog.records)


def test_a_plain_refusal_keeps_the_relays_words(caplog):
    with ScriptedServer({"AUTH": "535 5.7.8 Authentication credentials invalid"},
                        ehlo="250-scripted.test\r\n250 AUTH PLAIN") as s:
        result = provider(s.port, username=USER, password=PASSWORD).send(
            EmailEnvelope(to=["to@example.org"], subject="s", text_body="b"))
    assert result.error_message == "SMTP authentication failed: (535, b'5.7.8 Authentication credentials invalid')"


@pytest.mark.parametrize("password", ["it's-s3cret", 'say "hi"', "back\\slash", "tab\there"])
def test_a_relay_quoting_each_auth_step_shows_no_password(caplog, password):
    # Every AUTH step is answered with a challenge quoting what it decoded,
    # until the client gives up: the failure's own repr escapes quotes.
    def challenge(line):
        decoded = base64.b64decode(line.split(" ")[-1]).decode()
        return '334 you said "%s"' % decoded.replace("\0", " ")
    caplog.set_level(logging.DEBUG)
    with ScriptedServer({"AUTH": challenge, "*": challenge}, ehlo="250-scripted.test\r\n250 AUTH PLAIN") as s:
        result = provider(s.port, username=USER, password=password).send(
            EmailEnvelope(to=["to@example.org"], subject="s", text_body="b"))
    assert not result.success
    assert result.error_message.startswith("Server AUTH mechanism infinite loop. Last response: (334, b'")
    texts = [result.error_message] + [r.getMessage() for r in caplog.records]
    leaks = [f for f in forbidden_forms(password) + [password.replace("\\", "\\\\")] if len(f) >= 3
             for t in texts if f in t]
    assert leaks == []
    assert any(r.levelname == "ERROR" for r in caplog.records)


def test_a_token_endpoint_echoing_the_client_secret_shows_it_nowhere(ms, caplog):
    import core.config as C
    ms.app_error = {"error": "invalid_client",
                    "error_description": "AADSTS7000215: Invalid client secret provided: 'app-secret'"}
    C.set_module_config(C.VTConfig(microsoft={"tenant_id": "tenant-1", "client_id": "app-id", "client_secret": "app-secret"}))
    try:
        caplog.set_level(logging.DEBUG)
        with ScriptedServer({}, ehlo="250-scripted.test\r\n250 AUTH XOAUTH2") as s:
            result = provider(s.port, oauth2_enabled=True, username=USER).send(
                EmailEnvelope(to=["to@example.org"], subject="s", text_body="b"))
    finally:
        C.set_module_config(None)
    assert not result.success
    assert "AADSTS7000215: Invalid client secret provided: '***'" in result.error_message
    texts = [result.error_message] + [r.getMessage() for r in caplog.records]
    texts += [str(r.exc_info[1]) for r in caplog.records if r.exc_info]
    assert any(r.levelname == "ERROR" for r in caplog.records)
    assert [t for t in texts if "app-secret" in t] == []
