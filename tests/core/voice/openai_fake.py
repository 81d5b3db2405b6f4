"""A loopback stand-in for the two OpenAI audio endpoints. It reads requests
the way the API does (bearer key, JSON body, multipart form parsed by the
standard library's email parser) and answers from a script set by each test.
Every request is recorded with its raw body."""

import email.parser
import email.policy
import json
import threading
import time
from http.server import BaseHTTPRequestHandler


class Paced:
    """A 200 reply sent slowly: the headers after `head_delay` seconds, then
    each (seconds to wait, bytes) step of the body in turn."""

    def __init__(self, steps, head_delay=0.0):
        self.steps = list(steps)
        self.head_delay = head_delay


class FakeOpenAI:
    KEY = "sk-test-0123456789"

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.reply = None  # (status, body bytes) or "stall"; None: a 200 built from the request
        self.release = threading.Event()
        self.stalled = threading.Event()

    def answer(self, seen):
        if self.reply == "stall":
            self.stalled.set()
            self.release.wait(90)
            return None
        reply = self.reply.get(seen["path"]) if isinstance(self.reply, dict) else self.reply
        if reply is not None:
            return reply  # (status, body), "truncated", or Paced
        if seen["path"] == "/v1/audio/speech":
            return 200, b"MP3:" + seen["body"]
        return 200, json.dumps({"text": "  hello from the fake\n"}).encode()


def parse_form(content_type, body):
    """The parts of a multipart body as (name, filename, content type header, payload)."""
    # compat32 hands header values back as sent, so the part's type is compared raw.
    message = email.parser.BytesParser(policy=email.policy.compat32).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    assert message.is_multipart()
    out = []
    for part in message.get_payload():
        out.append((part.get_param("name", header="content-disposition"), part.get_filename(),
                    part.get("Content-Type"), part.get_payload(decode=True)))
    return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        seen = {"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}
        fake = self.server.fake
        with fake.lock:
            fake.requests.append(seen)
        if seen["headers"].get("authorization") != "Bearer " + fake.KEY:
            return self._send(401, json.dumps({"error": {"message": "Incorrect API key provided"}}).encode())
        answer = fake.answer(seen)
        if answer is None:
            return
        if isinstance(answer, Paced):
            return self._send_paced(answer)
        if answer == "truncated":  # promises more than it sends, then hangs up
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"ID3 partial")
            self.wfile.flush()
            self.close_connection = True
            return
        self._send(*answer)

    def _send_paced(self, paced):
        time.sleep(paced.head_delay)
        self.send_response(200)
        self.send_header("Content-Length", str(sum(len(data) for _, data in paced.steps)))
        self.end_headers()
        self.wfile.flush()
        try:
            for wait, data in paced.steps:
                time.sleep(wait)
                self.wfile.write(data)
                self.wfile.flush()
        except OSError:  # the client gave up
            self.close_connection = True

    def _send(self, status, payload):
        self.send_response(status)
        self.send_header("Content-Type", "application/json" if payload[:1] in (b"{", b"[") else "audio/mpeg")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, *args):
        pass
