"""A real SMTP relay for the tests: Debian's aiosmtpd, run by Debian's
python3 on a loopback port. Every command the handler sees and every message
delivered goes as one JSON line into the events file.

    /usr/bin/python3 relay_peer.py EVENTS_FILE [--tls starttls|implicit] [--cert PEM --key KEY]
        [--auth PLAIN,LOGIN,CRAM-MD5,XOAUTH2] [--user U --password P --token T]
        [--challenges N] [--refuse ADDR ...] [--auth-in-clear]

Prints "PORT <n>" once it listens, then serves until killed.
"""
import argparse
import base64
import errno
import hashlib
import hmac
import json
import socket
import ssl
import sys
import threading
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword, auth_mechanism

parser = argparse.ArgumentParser()
parser.add_argument("events")
parser.add_argument("--tls", choices=["none", "starttls", "implicit"], default="none")
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--auth", default="")
parser.add_argument("--user", default="mailer")
parser.add_argument("--password", default="s3cret-pass")
parser.add_argument("--token", default="tok-123")
parser.add_argument("--challenges", type=int, default=0)
parser.add_argument("--refuse", nargs="*", default=[])
parser.add_argument("--auth-in-clear", action="store_true")
parser.add_argument("--reject", default="", help="mechanisms that refuse every login")
opts = parser.parse_args()

lock = threading.Lock()


def secure(session):
    return session.ssl is not None or opts.tls == "implicit"


def record(**event):
    with lock, open(opts.events, "a") as f:
        f.write(json.dumps(event) + "\n")


mechanisms = [m for m in opts.auth.split(",") if m]


class Handler:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        record(cmd="EHLO", arg=hostname, tls=secure(session))
        session.host_name = hostname
        return responses

    async def handle_HELO(self, server, session, envelope, hostname):
        record(cmd="HELO", arg=hostname, tls=secure(session))
        session.host_name = hostname
        return "250 {}".format(server.hostname)

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        record(cmd="MAIL", arg=address, options=mail_options, tls=secure(session))
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        record(cmd="RCPT", arg=address, options=rcpt_options)
        if address in opts.refuse:
            return "550 5.1.1 No such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        record(cmd="DATA", mail_from=envelope.mail_from, rcpt_tos=envelope.rcpt_tos,
               content=base64.b64encode(envelope.original_content).decode(), tls=secure(session),
               login=(session.login_data.decode() if isinstance(session.login_data, bytes) else session.login_data))
        return "250 Message accepted for delivery"

    async def handle_NOOP(self, server, session, envelope, arg):
        record(cmd="NOOP")
        return "250 OK"

    async def handle_QUIT(self, server, session, envelope):
        record(cmd="QUIT")
        return "221 Bye"

    @auth_mechanism("CRAM-MD5")
    async def auth_CRAM_MD5(self, server, args):
        challenge = "<%d.%d@relay.test>" % (time.time_ns() % 100000, 42)
        answer = await server.challenge_auth(challenge, encode_to_b64=True)
        user, _, digest = answer.decode().rpartition(" ")
        want = hmac.new(opts.password.encode(), challenge.encode(), hashlib.md5).hexdigest()
        ok = user == opts.user and hmac.compare_digest(digest, want) and "CRAM-MD5" not in opts.reject
        record(cmd="AUTH", mech="CRAM-MD5", ok=ok)
        return AuthResult(success=ok, handled=False, auth_data=user if ok else None)

    async def auth_XOAUTH2(self, server, args):
        raw = base64.b64decode(args[1]) if len(args) > 1 else b""
        want = ("user=%s\x01auth=Bearer %s\x01\x01" % (opts.user, opts.token)).encode()
        record(cmd="AUTH", mech="XOAUTH2", initial=base64.b64encode(raw).decode(), ok=raw == want)
        for _ in range(opts.challenges):
            again = await server.challenge_auth(b'{"status":"401"}', encode_to_b64=True)
            record(cmd="AUTH-ANSWER", answer=base64.b64encode(again).decode() if isinstance(again, bytes) else None)
        if raw == want and opts.challenges == 0:
            return AuthResult(success=True, handled=False, auth_data=opts.user)
        return AuthResult(success=False, handled=False)


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login.decode() == opts.user \
        and auth_data.password.decode() == opts.password and mechanism not in opts.reject
    record(cmd="AUTH", mech=mechanism, ok=ok)
    return AuthResult(success=ok, handled=False)


class Relay(SMTP):
    async def smtp_STARTTLS(self, arg):
        record(cmd="STARTTLS")
        return await super().smtp_STARTTLS(arg)


class Ctl(Controller):
    def factory(self):
        return Relay(self.handler, **self.SMTP_kwargs)


context = None
if opts.tls != "none":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(opts.cert, opts.key)
# aiosmtpd counts only STARTTLS as TLS; an implicit-TLS channel is one too.
kwargs = dict(auth_require_tls=not opts.auth_in_clear and opts.tls != "implicit", auth_required=False)
if mechanisms:
    kwargs["authenticator"] = authenticator
kwargs["auth_exclude_mechanism"] = [m for m in ("PLAIN", "LOGIN", "CRAM-MD5", "XOAUTH2") if m not in mechanisms]
if opts.tls == "starttls":
    kwargs["tls_context"] = context
    kwargs["require_starttls"] = False
handler = Handler()
for attempt in range(5):
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    ctl = Ctl(handler, hostname="127.0.0.1", port=port, ssl_context=context if opts.tls == "implicit" else None,
              server_hostname="relay.test", **kwargs)
    try:
        ctl.start()
        break
    except OSError as e:  # another process took the port between the pick and the bind: pick again
        if e.errno != errno.EADDRINUSE or attempt == 4:
            raise
print("PORT %d" % port, flush=True)
try:
    sys.stdin.read()
finally:
    ctl.stop()
