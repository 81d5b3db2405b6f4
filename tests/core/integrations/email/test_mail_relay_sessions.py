"""Whole SMTP sessions: the real relay (aiosmtpd, STARTTLS and implicit
TLS with the test CA) and a scripted server for broken peers."""
import base64
import email
import email.policy
import logging
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from core.integrations.email.base import EmailEnvelope
from core.integrations.email.providers.mail_relay_provider import MailRelayProvider
from core.integrations.email.schemas import SmtpConfig

from smtp_script import ScriptedServer

LOGGER = "core.integrations.email.providers.mail_relay_provider"
USER, PASSWORD = "mailer", "s3cret-pass"


def provider(port, **kw):
    base = dict(host="127.0.0.1", port=port, use_tls=False, use_ssl=False, from_address="noreply@example.com",
                username="", password="")
    base.update(kw)
    return MailRelayProvider(SmtpConfig(**base))


def envelope(**kw):
    base = dict(to=["to@example.org"], subject="Hello", text_body="Body text\r\n.leading dot line")
    base.update(kw)
    return EmailEnvelope(**base)


def test_starttls_password_login_delivers_the_composed_bytes(relay, caplog):
    r = relay("--tls", "starttls", "--auth", "PLAIN,LOGIN")
    p = provider(r.port, use_tls=True, username=USER, password=PASSWORD)
    env = envelope(cc=["cc@example.org"], bcc=["b1@example.org", "b2@example.org", "b3@example.org"])
    msg = p._build_message(env)
    p._transmit(msg, env)
    ev = r.events()
    ehlos = [e for e in ev if e["cmd"] == "EHLO"]
    assert [(e["arg"], e["tls"]) for e in ehlos] == [("example.com", False), ("example.com", True)]
    assert [e["cmd"] for e in ev] == ["EHLO", "STARTTLS", "EHLO", "AUTH", "MAIL", "RCPT", "RCPT", "RCPT", "RCPT",
                                      "RCPT", "DATA", "QUIT"]
    auth = [e for e in ev if e["cmd"] == "AUTH"]
    assert auth == [{"cmd": "AUTH", "mech": "PLAIN", "ok": True}]
    data = r.messages()[0]
    assert base64.b64decode(data["content"]) == msg.as_bytes()
    assert data["mail_from"] == "noreply@example.com" and data["tls"] is True
    assert data["rcpt_tos"] == ["to@example.org", "cc@example.org", "b1@example.org", "b2@example.org", "b3@example.org"]
    parsed = email.message_from_bytes(base64.b64decode(data["content"]), policy=email.policy.default)
    assert parsed["Bcc"] is None and b"b1@example.org" not in base64.b64decode(data["content"])
    assert parsed.get_content().splitlines()[1] == ".leading dot line"

    caplog.set_level(logging.INFO, logger=LOGGER)
    result = p.send(env)
    assert result.success and not result.error_message
    sent = email.message_from_bytes(base64.b64decode(r.messages()[1]["content"]))
    assert result.provider_message_id == sent["Message-ID"]
    lines = [rec.getMessage() for rec in caplog.records if rec.name == LOGGER]
    assert lines[0] == ("SMTP send attempt host=127.0.0.1 port=%d tls=True ssl=False oauth2=False "
                        "to=['to@example.org'] cc=['cc@example.org'] bcc_count=3" % r.port)
    assert lines[1] == "SMTP send success to=['to@example.org'] message_id=%s" % result.provider_message_id
    assert not any("b1@example.org" in line or PASSWORD in line for line in lines)


def test_implicit_tls_falls_through_the_mechanisms(relay):
    r = relay("--tls", "implicit", "--auth", "CRAM-MD5,PLAIN,LOGIN", "--reject", "CRAM-MD5,PLAIN")
    result = provider(r.port, use_ssl=True, use_tls=True, username=USER, password=PASSWORD).send(envelope())
    assert result.success, result
    ev = r.events()
    assert "STARTTLS" not in [e["cmd"] for e in ev]
    assert [(e["mech"], e["ok"]) for e in ev if e["cmd"] == "AUTH"] == [("CRAM-MD5", False), ("PLAIN", False), ("LOGIN", True)]
    assert ev[0]["tls"] is True


def test_cram_md5_is_preferred_and_rejection_is_auth_failure(relay):
    r = relay("--tls", "starttls", "--auth", "CRAM-MD5,LOGIN")
    ok = provider(r.port, use_tls=True, username=USER, password=PASSWORD).send(envelope())
    assert ok.success and [e["mech"] for e in r.events() if e["cmd"] == "AUTH"] == ["CRAM-MD5"]
    bad = provider(r.port, use_tls=True, username=USER, password="wrong").send(envelope())
    assert not bad.success and not bad.is_transient
    assert bad.error_message.startswith("SMTP authentication failed: (535, b'5.7.8 Authentication credentials invalid')")


def test_no_login_without_password_and_anonymous_delivery(relay):
    r = relay("--tls", "starttls", "--auth", "PLAIN")
    assert provider(r.port, use_tls=True, username=USER, password="").send(envelope()).success
    assert "AUTH" not in r.commands()


def test_xoauth2_token_request_and_exact_bytes(relay, ms, monkeypatch):
    import core.config as C
    C.set_module_config(C.VTConfig(microsoft={"tenant_id": "tenant-1", "client_id": "app-id", "client_secret": "app-secret"}))
    try:
        r = relay("--tls", "starttls", "--auth", "XOAUTH2", "--token", "app-token-1")
        p = provider(r.port, use_tls=True, oauth2_enabled=True, username=USER, password="ignored")
        assert p.send(envelope()).success
        auth = [e for e in r.events() if e["cmd"] == "AUTH"][0]
        assert base64.b64decode(auth["initial"]) == b"user=mailer\x01auth=Bearer app-token-1\x01\x01"
        token_req = ms.requests("/tenant-1/oauth2/v2.0/token")
        assert len(token_req) == 1 and token_req[0]["form"]["scope"] == "https://outlook.test/.default"
        assert token_req[0]["form"]["grant_type"] == "client_credentials"
        # Every login asks again: nothing is reused.
        assert not p.send(envelope()).success
        assert len(ms.requests("/tenant-1/oauth2/v2.0/token")) == 2
        ms.app_error = {"error": "unauthorized_client"}
        failed = p.send(envelope())
        assert failed.error_message == "MSAL token acquisition failed: None" and failed.is_transient
    finally:
        C.set_module_config(None)


def test_xoauth2_answers_five_challenges_then_stops(relay, ms, caplog):
    import core.config as C
    C.set_module_config(C.VTConfig(microsoft={"tenant_id": "tenant-1", "client_id": "app-id", "client_secret": "app-secret"}))
    try:
        r = relay("--tls", "starttls", "--auth", "XOAUTH2", "--token", "app-token-1", "--challenges", "50")
        result = provider(r.port, use_tls=True, oauth2_enabled=True, username=USER).send(envelope())
        assert not result.success and not result.is_transient
        assert result.error_message.startswith("Server AUTH mechanism infinite loop. Last response: (334, ")
        # The relay reads the QUIT that follows as one more answer.
        answers = [e for e in r.events() if e["cmd"] == "AUTH-ANSWER" and e["answer"] not in (None, "QUIT")]
        assert len(answers) == 5
        assert {base64.b64decode(a["answer"]) for a in answers} == {b"user=mailer\x01auth=Bearer app-token-1\x01\x01"}
        assert any(rec.getMessage().startswith("SMTP error type=SMTPException") for rec in caplog.records)
    finally:
        C.set_module_config(None)


def test_recipients_partly_and_wholly_refused(relay, caplog):
    r = relay("--refuse", "gone@example.org", "also@example.org")
    p = provider(r.port)
    assert p.send(envelope(to=["gone@example.org", "to@example.org"])).success
    assert r.messages()[0]["rcpt_tos"] == ["to@example.org"]
    caplog.set_level(logging.ERROR, logger=LOGGER)
    failed = p.send(envelope(to=["gone@example.org"], cc=["also@example.org"]))
    assert not failed.success and not failed.is_transient
    assert failed.error_message == ("{'gone@example.org': (550, b'5.1.1 No such user'), "
                                    "'also@example.org': (550, b'5.1.1 No such user')}")
    assert caplog.records[-1].getMessage().startswith("SMTP error type=SMTPRecipientsRefused error=")
    empty = p.send(envelope(to=[]))
    assert not empty.success and empty.error_message == "{}"


def test_same_address_twice_is_offered_twice(relay):
    r = relay()
    assert provider(r.port).send(envelope(to=["x@example.org"], cc=["x@example.org"])).success
    assert [e["arg"] for e in r.events() if e["cmd"] == "RCPT"] == ["x@example.org", "x@example.org"]


def test_starttls_not_offered_sends_nothing_in_clear(relay):
    r = relay("--auth", "PLAIN", "--auth-in-clear")
    result = provider(r.port, use_tls=True, username=USER, password=PASSWORD).send(envelope())
    assert not result.success and result.error_message == "STARTTLS extension not supported by server."
    assert r.commands() == ["EHLO", "QUIT"]


def test_wrong_host_certificate_fails_before_any_command(relay, trust_ca, tmp_path):
    run = lambda *a: subprocess.run(a, cwd=tmp_path, check=True, capture_output=True)
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "wrong.key", "-out", "wrong.csr", "-subj", "/CN=wrong.test")
    (tmp_path / "ext.cnf").write_text("subjectAltName=DNS:wrong.test\n")
    run("openssl", "x509", "-req", "-in", "wrong.csr", "-CA", str(trust_ca / "ca.pem"), "-CAkey", str(trust_ca / "ca.key"),
        "-CAcreateserial", "-out", "wrong.pem", "-days", "1", "-extfile", "ext.cnf")
    cmd = ["/usr/bin/python3", str(os.path.join(os.path.dirname(__file__), "relay_peer.py")), str(tmp_path / "ev.jsonl"),
           "--tls", "implicit", "--cert", str(tmp_path / "wrong.pem"), "--key", str(tmp_path / "wrong.key")]
    (tmp_path / "ev.jsonl").touch()
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline().split()[1])
        result = provider(port, use_ssl=True).send(envelope())
        assert not result.success and result.is_transient
        assert "CERTIFICATE_VERIFY_FAILED" in result.error_message and "127.0.0.1" in result.error_message
        assert (tmp_path / "ev.jsonl").read_text() == ""
        health = provider(port, use_ssl=True).healthcheck()
        assert not health["healthy"] and health["detail"].startswith("SMTP connection failed: [SSL: CERTIFICATE_VERIFY_FAILED]")
    finally:
        proc.stdin.close()
        proc.wait(timeout=10)


def test_clear_text_login_refused_off_loopback(relay):
    # A relay reached over a non-loopback address without TLS gets no credentials.
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.connect(("10.255.255.255", 1))
        address = probe.getsockname()[0]
    except OSError:
        pytest.skip("no non-loopback address")
    finally:
        probe.close()
    if address.startswith("127."):
        pytest.skip("no non-loopback address")
    with ScriptedServer() as s:
        s.sock.close()
        srv = socket.socket()
        srv.bind((address, 0))
        srv.listen(1)
        port = srv.getsockname()[1]
        seen = []

        def serve():
            conn, _ = srv.accept()
            f = conn.makefile("rb")
            conn.sendall(b"220 hi\r\n")
            for line in f:
                seen.append(line.decode().strip())
                word = line.split()[0].upper()
                conn.sendall({b"EHLO": b"250-x\r\n250 AUTH PLAIN LOGIN\r\n", b"QUIT": b"221 bye\r\n"}.get(word, b"250 ok\r\n"))
                if word == b"QUIT":
                    break
            conn.close()

        t = threading.Thread(target=serve, daemon=True)
        t.start()
        result = MailRelayProvider(SmtpConfig(host=address, port=port, use_tls=False, use_ssl=False,
                                              from_address="a@example.com", username=USER, password=PASSWORD)).send(envelope())
        t.join(10)
        srv.close()
    assert not result.success and not result.is_transient
    assert "use_tls" in result.error_message and "use_ssl" in result.error_message
    assert not any(line.upper().startswith("AUTH") for line in seen) and seen[-1] == "QUIT"


def test_auth_in_clear_to_a_loopback_relay_is_allowed(relay):
    r = relay("--auth", "PLAIN", "--auth-in-clear")
    assert provider(r.port, username=USER, password=PASSWORD).send(envelope()).success
    assert [e["ok"] for e in r.events() if e["cmd"] == "AUTH"] == [True]


# --- broken peers -----------------------------------------------------------------------------------

@pytest.mark.parametrize("script, transient, text, kind", [
    ({"greeting": "554 5.7.1 go away"}, True, "(554, b'5.7.1 go away')", "SMTP transient error: %s"),
    ({"replies": {"QUIT": "500 what"}}, False, "(500, b'what')", "SMTP error type=%s error=%s"),
    ({"replies": {".": "drop"}}, True, "Connection unexpectedly closed", "SMTP transient error: %s"),
    ({"replies": {"MAIL": "451 4.3.0 Please Try Again later"}}, True, None, "SMTP error type=%s error=%s"),
    ({"replies": {"MAIL": "452 4.3.1 Insufficient system storage"}}, False, None, "SMTP error type=%s error=%s"),
    ({"replies": {"DATA": "554 no"}}, False, "(554, b'no')", "SMTP error type=%s error=%s"),
])
def test_failure_kinds(script, transient, text, kind, caplog):
    with ScriptedServer(script.get("replies"), **({"greeting": script["greeting"]} if "greeting" in script else {})) as s:
        result = provider(s.port).send(envelope())
        commands = list(s.commands)
    assert not result.success and result.is_transient is transient
    if text:
        assert result.error_message == text
    assert caplog.records[-1].msg == kind
    if "greeting" in script:
        assert commands == []  # no QUIT after a refused greeting


def test_drop_before_quit_reply_still_succeeds():
    with ScriptedServer({"QUIT": "drop"}) as s:
        assert provider(s.port).send(envelope()).success
        assert s.commands[-1] == "QUIT"


def test_helo_fallback_transcript():
    with ScriptedServer({"EHLO": "502 5.5.1 no EHLO here"}) as s:
        assert provider(s.port, from_address="x@relay-user.example").send(envelope()).success
        words = [c.split(" ")[0] for c in s.commands]
    assert words == ["EHLO", "HELO", "MAIL", "RCPT", "DATA", ".", "QUIT"]
    assert s.commands[0] == "EHLO relay-user.example" and s.commands[1] == "HELO relay-user.example"


def test_default_ehlo_name_and_port_zero():
    with ScriptedServer() as s:
        assert provider(s.port, from_address="", username="").send(envelope(from_address="env@x.org")).success
        name = s.commands[0].split(" ", 1)[1]
    fqdn = socket.getfqdn()
    assert name == (fqdn if "." in fqdn else "[%s]" % _ipv4_of_hostname())
    assert "MAIL FROM:<env@x.org>" in s.commands


def _ipv4_of_hostname():
    try:
        return socket.gethostbyname(socket.gethostname())
    except OSError:
        return "127.0.0.1"


def test_empty_host_fails_as_disconnected():
    result = provider(0, host="").send(envelope())
    assert not result.success and result.is_transient and result.error_message == "please run connect() first"


def test_refused_connection_is_unexpected(refused_port, caplog):
    result = provider(refused_port).send(envelope())
    assert not result.success and result.is_transient and result.error_message == "[Errno 111] Connection refused"
    assert caplog.records[-1].msg == "SMTP unexpected error" and caplog.records[-1].exc_info


# --- health --------------------------------------------------------------------------------------------

def test_healthcheck(relay):
    r = relay("--tls", "starttls")
    assert provider(r.port, use_tls=True).healthcheck() == {"healthy": True, "detail": "SMTP connection to 127.0.0.1:%d OK" % r.port}
    assert r.commands() == ["EHLO", "STARTTLS", "NOOP", "QUIT"]
    plain = relay()
    assert provider(plain.port).healthcheck()["healthy"]
    assert plain.commands() == ["NOOP", "QUIT"]
    refused = provider(plain.port, use_tls=True).healthcheck()
    assert refused == {"healthy": False, "detail": "SMTP connection failed: STARTTLS extension not supported by server."}


@pytest.mark.parametrize("replies, healthy", [
    ({"NOOP": "500 no noop"}, True), ({"QUIT": "500 nope"}, False), ({"QUIT": "drop"}, True), ({"NOOP": "drop"}, False),
])
def test_healthcheck_scripted(replies, healthy):
    with ScriptedServer(replies) as s:
        assert provider(s.port).healthcheck()["healthy"] is healthy


def test_healthcheck_empty_host():
    assert provider(0, host="").healthcheck() == {"healthy": False, "detail": "SMTP connection failed: please run connect() first"}


# --- hostile callers ----------------------------------------------------------------------------------

def test_lone_surrogate_subject_is_a_failed_result(relay):
    r = relay()
    result = provider(r.port).send(envelope(subject="bad \udc80 subject"))
    assert not result.success and "surrogates not allowed" in result.error_message
    assert r.commands() == []


@pytest.mark.parametrize("field, value", [
    ("bcc", ["x@example.org\r\nRCPT TO:<evil@example.org>"]), ("bcc", ["x@exa\x00mple.org"]),
    ("to", ["x@example.org\nBcc: evil@example.org"]), ("cc", ["x@example.org\r"]),
])
def test_line_breaks_and_nul_in_addresses_never_reach_the_wire(relay, field, value):
    r = relay()
    result = provider(r.port).send(envelope(**{field: value}))
    assert not result.success
    assert "evil@example.org" not in " ".join(str(e.get("arg")) for e in r.events())
    assert r.messages() == []


def test_fifty_megabyte_attachment_meets_the_relay_size_limit(relay):
    r = relay()
    big = os.urandom(50 * 1024 * 1024)
    result = provider(r.port).send(envelope(attachments=[{"filename": "big.bin", "content": big}]))
    assert not result.success and "552" in result.error_message
    assert r.messages() == []


def test_sixteen_threads_share_one_provider(relay):
    r = relay("--tls", "starttls", "--auth", "PLAIN")
    p = provider(r.port, use_tls=True, username=USER, password=PASSWORD)
    results = [None] * 16

    def worker(i):
        results[i] = p.send(envelope(subject="n%d" % i))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert all(res.success for res in results)
    subjects = sorted(email.message_from_bytes(base64.b64decode(m["content"]))["Subject"] for m in r.messages())
    assert subjects == sorted("n%d" % i for i in range(16))
    assert len({res.provider_message_id for res in results}) == 16


def _run(code, **kw):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=os.environ.copy(), **kw)


def _wait_for_ehlo(server, proc):
    """Until the child's EHLO reached the silent relay: the send waits for its reply then."""
    deadline = time.monotonic() + 60
    while not any(c.upper().startswith("EHLO") for c in server.commands):
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline, "no EHLO reached the relay"
        time.sleep(0.01)


def test_ctrl_c_at_a_silent_relay():
    with ScriptedServer({"EHLO": "silent"}) as s:
        proc = _run("""
            import sys, time
            from core.integrations.email.base import EmailEnvelope
            from core.integrations.email.providers.mail_relay_provider import MailRelayProvider
            from core.integrations.email.schemas import SmtpConfig
            p = MailRelayProvider(SmtpConfig(host="127.0.0.1", port=%d, use_tls=True, from_address="a@b.c"))
            try:
                print("ready", flush=True)
                p.send(EmailEnvelope(to=["x@y.z"], subject="s"))
                print("returned")
            except KeyboardInterrupt:
                print("interrupted")
        """ % s.port)
        assert proc.stdout.readline().strip() == "ready"
        _wait_for_ehlo(s, proc)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
    assert out.strip() == "interrupted", err


def test_interpreter_exit_with_a_daemon_thread_inside_a_send():
    with ScriptedServer({"EHLO": "silent"}) as s:
        proc = _run("""
            import sys, threading
            from core.integrations.email.base import EmailEnvelope
            from core.integrations.email.providers.mail_relay_provider import MailRelayProvider
            from core.integrations.email.schemas import SmtpConfig
            p = MailRelayProvider(SmtpConfig(host="127.0.0.1", port=%d, use_tls=True, from_address="a@b.c"))
            threading.Thread(target=p.send, args=(EmailEnvelope(to=["x@y.z"], subject="s"),), daemon=True).start()
            sys.stdin.readline()  # the send waits on the relay now
            print("leaving", flush=True)
        """ % s.port, stdin=subprocess.PIPE)
        _wait_for_ehlo(s, proc)
        out, err = proc.communicate("go\n", timeout=20)
    assert proc.returncode == 0 and out.strip() == "leaving", err


def test_pipelining_relay_gets_one_batch_and_quit_with_the_data():
    pipelining = "250-scripted.test\r\n250 PIPELINING"
    with ScriptedServer(ehlo=pipelining) as s:
        assert provider(s.port).send(envelope(to=["a@x.org", "b@x.org"])).success
        words = [c.split(" ")[0] for c in s.commands]
    assert words == ["EHLO", "MAIL", "RCPT", "RCPT", "DATA", ".", "QUIT"]
    with ScriptedServer({"RCPT": "550 5.1.1 unknown"}, ehlo=pipelining) as s:
        result = provider(s.port).send(envelope(to=["a@x.org"]))
        words = [c.split(" ")[0] for c in s.commands]
    # The server took DATA anyway: the message is ended empty, then the session is reset.
    assert result.error_message == "{'a@x.org': (550, b'5.1.1 unknown')}"
    assert words == ["EHLO", "MAIL", "RCPT", "DATA", ".", "RSET", "QUIT"]
    with ScriptedServer({".": "554 5.6.0 rejected"}, ehlo=pipelining) as s:
        result = provider(s.port).send(envelope())
        words = [c.split(" ")[0] for c in s.commands]
    assert result.error_message == "(554, b'5.6.0 rejected')" and not result.is_transient
    assert words == ["EHLO", "MAIL", "RCPT", "DATA", ".", "QUIT"]
