"""A reply larger than the body ceiling (VT_HTTP_MAX_REPLY_BYTES, 64 MiB by
default) against every reader of reply bodies: the call fails with the
meter's RequestException (an OSError and a VeltraneError) naming the
ceiling, and the client's memory stays within the ceiling and one piece of
the transfer however large the reply grows and whether or not its length
was declared. Each call runs in a child that reads its own peak memory."""

import socket
import subprocess
import sys
import threading
import textwrap

import pytest

MiB = 1 << 20
CAP = 64 * MiB
REPLY = 400 * MiB


class StreamingServer:
    """Answers every request with REPLY bytes of a JSON-looking body, sent a
    mebibyte at a time, chunked or with a Content-Length; stops when the
    client hangs up."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.url = "http://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.sent = {}
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            request = b""
            while b"\r\n\r\n" not in request:
                data = conn.recv(65536)
                if not data:
                    return
                request += data
            path = request.split(b" ", 2)[1].decode()
            piece = b"x" * MiB
            sent = 0
            try:
                if path.startswith("/small"):
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")
                    return
                chunked = path.startswith(("/chunked", "/failing"))
                status = "500 Internal Server Error" if path.startswith("/failing") else "200 OK"
                head = "HTTP/1.1 %s\r\nContent-Type: application/json\r\n" % status
                head += "Transfer-Encoding: chunked\r\n\r\n" if chunked else "Content-Length: %d\r\n\r\n" % REPLY
                conn.sendall(head.encode())
                for _ in range(REPLY // MiB):
                    conn.sendall(b"%x\r\n%s\r\n" % (MiB, piece) if chunked else piece)
                    sent += MiB
                if chunked:
                    conn.sendall(b"0\r\n\r\n")
            except OSError:
                pass
            finally:
                self.sent[path] = sent

    def close(self):
        self.listener.close()


@pytest.fixture
def server():
    s = StreamingServer()
    yield s
    s.close()


PEAK = """
import sys

def rss(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))

def measured(call):
    call("/small")  # everything loaded and warm before the peak is reset
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from what the process holds now
    before = rss("VmRSS")
    try:
        call(sys.argv[2])
        print("no error")
    except Exception as e:
        from core.errors import VeltraneError
        names = [c.__module__ + "." + c.__name__ for c in type(e).__mro__]
        print("%s|%s|%s|%s" % (type(e).__name__, isinstance(e, OSError), isinstance(e, VeltraneError), e))
        print("|".join(names))
    print(rss("VmHWM") - before)
"""

METER = PEAK + """
from core.observability import outbound_call_meter as ocm
from core.observability.metrics import DependencySystem
session = ocm.Session()
measured(lambda path: ocm.instrumented_request(DependencySystem.GENERIC_REST, "probe", "GET", sys.argv[1] + path,
                                               session=session, retry_idempotent=False))
"""

OPENAI = PEAK + """
from taskloom.llm.chat_models import OpenAICompatibleChatModel
from taskloom.schema import HumanMessage
def call(path):
    model = OpenAICompatibleChatModel(provider="openai", base_url=sys.argv[1] + path + "/v1", api_key="k",
                                      model_name="m", timeout_s=120)
    try:
        model.invoke([HumanMessage("hi")])
    except RuntimeError:
        if path != "/small":  # "{}" is no completion; only the warm-up call gets it
            raise
measured(call)
"""


OPENAI_STREAM = PEAK + """
from taskloom.llm.chat_models import OpenAICompatibleChatModel
from taskloom.schema import HumanMessage
def call(path):
    model = OpenAICompatibleChatModel(provider="openai", base_url=sys.argv[1] + path + "/v1", api_key="k",
                                      model_name="m", timeout_s=120)
    for _ in model.stream([HumanMessage("hi")]):
        pass
measured(call)
"""


def run_child(code, url, path):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), url, path], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.splitlines()


@pytest.mark.parametrize("path", ["/chunked", "/length"])
def test_a_reply_over_the_ceiling_fails_as_the_meters_error_and_memory_stays_within_it(server, path):
    outcome, mro, grew = run_child(METER, server.url, path)
    name, is_os_error, is_veltrane_error, message = outcome.split("|", 3)
    assert (name, is_os_error, is_veltrane_error) == ("RequestException", "True", "True"), outcome
    assert "core.observability.outbound_call_meter.RequestException" in mro.split("|")
    assert message == "HTTP reply is larger than the limit of %d bytes" % CAP
    # The body never holds more than the ceiling, and no growth of it holds
    # an old and a new copy past that: the ceiling, a piece, and slack.
    assert int(grew) < CAP + 24 * MiB, "peak grew by %.1f MiB" % (int(grew) / MiB)
    assert server.sent.get(path, 0) < REPLY  # the transfer was cut, not read to its end


def test_the_openai_compatible_model_keeps_within_the_ceiling_too(server):
    # The framework's own model reads its replies through the same ceiling
    # (a declared length over it is refused before any body comes).
    outcome, _, grew = run_child(OPENAI, server.url, "/chunked")
    name, is_os_error, _, message = outcome.split("|", 3)
    assert (name, is_os_error) == ("OSError", "True"), outcome
    assert message == "HTTP reply is larger than the limit of %d bytes" % CAP
    assert int(grew) < CAP + 24 * MiB, "peak grew by %.1f MiB" % (int(grew) / MiB)


@pytest.mark.parametrize("path", ["/chunked", "/failing"])
def test_the_openai_compatible_stream_keeps_within_the_ceiling_too(server, path):
    # A streamed reply is read line by line: a line that never ends, or an
    # error body, is held within the ceiling like any other reply.
    outcome, _, grew = run_child(OPENAI_STREAM, server.url, path)
    name, is_os_error, _, message = outcome.split("|", 3)
    assert (name, is_os_error) == ("OSError", "True"), outcome
    assert message == "HTTP reply is larger than the limit of %d bytes" % CAP
    assert int(grew) < CAP + 24 * MiB, "peak grew by %.1f MiB" % (int(grew) / MiB)
