import base64
import logging
import socket
import threading
import time

import pytest

from core.observability import outbound_call_meter as ocm
from core.observability import run_step_context as rsc
from core.observability.metrics import REGISTRY, CallOutcome, CallPhase, DependencySystem as DS
from taskloom.tracing import TraceContext

LOGGER = "core.observability.outbound_call_meter"


def call(url, method="GET", **kw):
    kw.setdefault("session", ocm.Session())
    return ocm.instrumented_request(DS.GENERIC_REST, "probe", method, url, **kw)


def attempts(caplog):
    return [r for r in caplog.records if r.name == LOGGER and r.levelno >= logging.INFO]


@pytest.mark.parametrize("status, outcome", [
    (200, CallOutcome.SUCCESS), (204, CallOutcome.SUCCESS), (304, CallOutcome.SUCCESS),
    (401, CallOutcome.AUTH_FAILURE), (403, CallOutcome.AUTH_FAILURE), (404, CallOutcome.ERROR),
    (429, CallOutcome.THROTTLED), (500, CallOutcome.ERROR), (503, CallOutcome.ERROR),
])
def test_each_status_is_a_result_never_retried(http_server, caplog, status, outcome):
    caplog.set_level(logging.INFO, LOGGER)
    r = call(f"{http_server.url}/status/{status}?body=remote+said+no")
    assert r.outcome is outcome and r.ok == (outcome is CallOutcome.SUCCESS)
    assert r.response.status_code == status and r.retried is False
    assert len(http_server.seen) == 1
    [line] = attempts(caplog)
    assert (line.system, line.operation, line.outcome) == ("generic_rest", "probe", outcome.value)
    if outcome is CallOutcome.SUCCESS:
        assert line.getMessage() == "External call succeeded"
    else:
        assert line.getMessage() == (f"External call outcome={outcome.value} status={status} retried=False "
                                     f"detail={'remote said no' if status not in (204, 304) else ''}")


def test_connection_reuse_and_phases(http_server):
    session = ocm.Session()
    first = call(f"{http_server.url}/status/200", session=session)
    second = call(f"{http_server.url}/status/200", session=session)
    assert first.connection_reused is False and CallPhase.CONNECT in first.phase_seconds
    assert CallPhase.TLS not in first.phase_seconds
    assert second.connection_reused is True
    assert set(second.phase_seconds) == {CallPhase.TTFB, CallPhase.TOTAL}
    assert second.duration_seconds == second.phase_seconds[CallPhase.TOTAL] >= second.phase_seconds[CallPhase.TTFB]


def test_https_with_a_test_ca(https_server, monkeypatch):
    session = ocm.Session()
    first = call(f"{https_server.url}/status/200", session=session)
    assert first.ok and first.phase_seconds[CallPhase.CONNECT] >= 0 and first.phase_seconds[CallPhase.TLS] >= 0
    second = call(f"{https_server.url}/status/200", session=session)
    assert second.connection_reused and CallPhase.TLS not in second.phase_seconds
    monkeypatch.delenv("REQUESTS_CA_BUNDLE")
    with pytest.raises(ocm.ConnectionError):  # an unknown CA is refused, never skipped
        call(f"{https_server.url}/status/200", retry_idempotent=False)


def test_shared_sessions_per_system():
    seen = []
    threads = [threading.Thread(target=lambda: seen.append(ocm._session_for(DS.SALESFORCE))) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(seen) == 16 and all(s is seen[0] for s in seen)
    assert ocm._session_for(DS.POWERBI) is not seen[0]
    with pytest.raises(ValueError):
        ocm._session_for("no such system")


@pytest.mark.parametrize("headers, expected", [
    ({"X-Ms-Request-Id": "ms", "x-correlation-id": "corr"}, "ms"),
    ({"x-request-id": "", "X-Amzn-RequestId": "amzn"}, "amzn"),
    ({"x-request-id": "r" * 300}, "r" * 128),
    ({"x-other": "1"}, None),
])
def test_remote_request_id(http_server, headers, expected):
    from urllib.parse import urlencode
    r = call(f"{http_server.url}/header?{urlencode(headers)}")
    assert r.remote_request_id == expected


def test_timeout_get_retried_once_post_not(http_server, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    started = time.monotonic()
    with pytest.raises(ocm.Timeout) as err:
        call(f"{http_server.url}/hold", timeout=0.3)
    assert isinstance(err.value, ocm.ReadTimeout) and isinstance(err.value, ocm.RequestException)
    assert time.monotonic() - started >= 0.2 + 0.3  # one delay between the attempts
    lines = attempts(caplog)
    assert [(l.outcome, l.getMessage().split(" detail=")[0]) for l in lines] == [
        ("timeout", "External call outcome=timeout status=None retried=False"),
        ("timeout", "External call outcome=timeout status=None retried=True"),
    ]
    caplog.clear()
    with pytest.raises(ocm.Timeout):
        call(f"{http_server.url}/hold", "post", timeout=0.3)
    assert len(attempts(caplog)) == 1
    caplog.clear()
    with pytest.raises(ocm.Timeout):
        call(f"{http_server.url}/hold", timeout=0.3, retry_idempotent=False)
    assert len(attempts(caplog)) == 1


@pytest.mark.parametrize("timeout", [1.0, (5, 1.0)], ids=["number", "pair"])
def test_each_wait_for_data_has_the_time_out_not_the_whole_reply(http_server, timeout):
    # Twenty bytes 0.1 s apart: no wait comes near 1 s, the whole reply takes 2 s.
    r = call(f"{http_server.url}/drip/20/0.1", timeout=timeout)
    assert r.response.content == b"x" * 20 and r.duration_seconds > 1.5
    # A gap after the headers that lasts until the test ends is a read time-out.
    with pytest.raises(ocm.ReadTimeout):
        call(f"{http_server.url}/drip/2/hold", timeout=timeout, retry_idempotent=False)


class _RawTrickle:
    """A loopback HTTP/1.1 peer that sends each reply byte by byte, `gap`
    seconds apart, from the point `start` of its reply on; keep-alive. A gap
    of "hold" sends the rest only when the peer is closed, or after 30 s."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.stop = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            data = b""
            while not self.stop.is_set():
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                head, _, data = data.partition(b"\r\n\r\n")
                path = head.split(b" ")[1].decode()
                kind, gap = path.strip("/").split("/")
                if kind == "head":
                    reply = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: abcdefghij\r\n\r\nok"
                    start = reply.index(b"X-Pad")
                elif kind == "chunk-ext":
                    reply = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2" + b";" * 18 + b"\r\nok\r\n0\r\n\r\n"
                    start = reply.index(b"2;")
                else:
                    reply = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                    start = len(reply)
                try:
                    conn.sendall(reply[:start])
                    if gap == "hold":
                        self.stop.wait(30)
                        gap = 0
                    for i in range(start, len(reply)):
                        time.sleep(float(gap))
                        conn.sendall(reply[i:i + 1])
                except OSError:
                    return

    def close(self):
        self.stop.set()
        self.sock.close()


@pytest.fixture
def trickle_server():
    server = _RawTrickle()
    yield server
    server.close()


@pytest.mark.parametrize("kind", ["head", "chunk-ext"])
@pytest.mark.parametrize("warm", [False, True], ids=["new-connection", "reused-connection"])
def test_bytes_inside_headers_and_chunk_framing_keep_the_reply_alive(trickle_server, kind, warm):
    # A byte every 0.1 s, 2 s of them before the first byte of body: no wait
    # for data comes near the 1 s limit, though the body counter stands still
    # for twice that.
    session = ocm.Session()
    if warm:
        assert call(f"{trickle_server.url}/plain/0", session=session).response.content == b"ok"
    r = call(f"{trickle_server.url}/{kind}/0.1", session=session, timeout=1.0, retry_idempotent=False)
    assert r.response.content == b"ok" and r.duration_seconds > 1.5
    assert r.connection_reused is warm
    # The same reply stopped where the trickle would start is a read time-out.
    with pytest.raises(ocm.ReadTimeout):
        call(f"{trickle_server.url}/{kind}/hold", timeout=1.0, retry_idempotent=False)


def _on_a_thread(fn):
    out = {}

    def run():
        try:
            out["result"] = fn()
        except Exception as e:
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join(60)
    if "error" in out:
        raise out["error"]
    return out["result"]


@pytest.mark.parametrize("mode", ["own-session", "shared-session", "shared-session-on-a-thread"])
def test_a_read_time_out_on_a_warm_connection_is_a_read_time_out(http_server, mode):
    own = ocm.Session()

    def get(path, **kw):
        session = own if mode == "own-session" else None
        do = lambda: ocm.instrumented_request(DS.GENERIC_REST, "probe", "GET", http_server.url + path,  # noqa: E731
                                              session=session, **kw)
        return _on_a_thread(do) if mode.endswith("thread") else do()

    assert get("/echo", timeout=5).response.status_code == 200  # the connection is warm now
    with pytest.raises(ocm.Timeout) as err:
        get("/hold", timeout=0.3, retry_idempotent=False)
    assert isinstance(err.value, ocm.ReadTimeout) and not isinstance(err.value, ocm.ConnectTimeout)
    assert str(err.value) == "HTTP request timed out"


def test_close_without_reply_and_refused_port(http_server, refused_port, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    with pytest.raises(ocm.ConnectionError):
        call(f"{http_server.url}/close")
    assert [p["path"] for p in http_server.seen] == ["/close", "/close"]
    caplog.clear()
    with pytest.raises(ocm.ConnectionError):
        call(f"http://127.0.0.1:{refused_port}/", "put")
    [line] = attempts(caplog)
    assert line.outcome == "error" and "retried=False" in line.getMessage()


@pytest.mark.parametrize("reply", [b"\x00\xffgarbage\r\n\r\n", b"HTTP/1.1 abc\r\n\r\n"])
def test_a_reply_that_is_not_http_is_a_connection_error_not_a_bad_url(reply):
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)

    def serve():
        while True:
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            with conn:
                conn.recv(65536)
                conn.sendall(reply)

    threading.Thread(target=serve, daemon=True).start()
    try:
        with pytest.raises(ocm.ConnectionError):
            call(f"http://127.0.0.1:{srv.getsockname()[1]}/", retry_idempotent=False)
    finally:
        srv.close()
    with pytest.raises(ocm.InvalidURL):
        call("ftp://127.0.0.1/x")


def test_redirects_stay_on_the_host(http_server, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    same = call(f"{http_server.url}/redirect?to=/status/200", headers={"Authorization": "Bearer abc"})
    assert same.ok and same.response.url.endswith("/status/200")
    assert http_server.seen[-1]["headers"]["authorization"] == "Bearer abc"
    http_server.seen.clear()
    other = f"http://localhost:{http_server.port}/status/200"
    with pytest.raises(ocm.RedirectRefused):
        call(f"{http_server.url}/redirect?to={other}", headers={"Authorization": "Bearer abc"})
    assert [p["path"] for p in http_server.seen] == ["/redirect"]  # never sent to the other host
    assert attempts(caplog)[-1].outcome == "error"


def test_classify_response_refines(http_server):
    throttled = lambda resp: CallOutcome.THROTTLED if resp.status_code == 403 else None
    assert call(f"{http_server.url}/status/403", classify_response=throttled).outcome is CallOutcome.THROTTLED
    assert call(f"{http_server.url}/status/401", classify_response=throttled).outcome is CallOutcome.AUTH_FAILURE
    assert call(f"{http_server.url}/status/500",
                classify_response=lambda r: CallOutcome.SUCCESS).outcome is CallOutcome.SUCCESS
    with pytest.raises(ZeroDivisionError):
        call(f"{http_server.url}/status/200", classify_response=lambda r: 1 / 0)


def test_request_options_reach_the_server(http_server):
    r = call(f"{http_server.url}/echo?a=1", "post", params={"q": ["x y", "z"], "skip": None}, json={"k": "v"},
             headers={"X-Trace": "t"}, auth=("user", "pw"))
    seen = http_server.seen[-1]
    assert r.response.json() == {"method": "POST", "query": {"a": "1", "q": "x y"}, "body": '{"k": "v"}'}
    assert seen["headers"]["content-type"] == "application/json" and seen["headers"]["x-trace"] == "t"
    assert seen["headers"]["authorization"] == "Basic " + base64.b64encode(b"user:pw").decode()
    call(f"{http_server.url}/echo", "post", data={"a": "b c"})
    assert http_server.seen[-1]["body"] == b"a=b+c"


@pytest.mark.parametrize("kwargs, error", [
    ({"stream": True}, TypeError),
    ({"verify_nothing": 1}, TypeError),
    ({"headers": {"X-Bad": "a\r\nInjected: 1"}}, ValueError),
    ({"timeout": float("inf")}, ValueError),
])
def test_refused_options_are_reported_and_raised_without_retry(http_server, caplog, kwargs, error):
    caplog.set_level(logging.INFO, LOGGER)
    with pytest.raises(error):
        call(f"{http_server.url}/status/200", **kwargs)
    assert http_server.seen == []
    [line] = attempts(caplog)
    assert line.outcome == "error"


def test_phase_ms_truncates():
    r = ocm.OutboundCallMeterResult(outcome=CallOutcome.SUCCESS, duration_seconds=0.5,
                                    phase_seconds={CallPhase.TTFB: 0.0129, CallPhase.TOTAL: 0.9999})
    assert r.phase_ms == {"ttfb": 12, "total": 999} and r.ok
    r.outcome = CallOutcome.ERROR
    assert not r.ok and ocm.OutboundCallMeterResult(outcome=CallOutcome.ERROR, duration_seconds=0).phase_seconds == {}


def test_emit_metric_failure_is_swallowed(caplog, monkeypatch):
    caplog.set_level(logging.DEBUG, LOGGER)
    seen = []
    monkeypatch.setattr(ocm, "observe_dependency_call", lambda **kw: seen.append(kw) or 1 / 0)
    ocm._emit(DS.UNANET, "login", CallOutcome.SUCCESS, 0.00125, {CallPhase.TOTAL: 0.00125},
              retried=False, status_code=200, error=None)
    assert seen[0]["phase_seconds"] == {} and seen[0]["outcome"] is CallOutcome.SUCCESS
    messages = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]
    assert messages == [("DEBUG", "Dependency metric emission failed"), ("INFO", "External call succeeded")]
    assert caplog.records[0].exc_info and caplog.records[-1].duration_ms == 1.2


def test_emit_detail_is_redacted_error_first(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    ocm._emit(DS.SALESFORCE, "query", CallOutcome.ERROR, 0.0123456, {}, retried=True, status_code=None,
              error=RuntimeError("token=abc123secret failed"), response=object())
    [line] = attempts(caplog)
    assert line.getMessage() == "External call outcome=error status=None retried=True detail=[REDACTED] failed"
    assert line.duration_ms == 12.3
    caplog.clear()
    ocm._emit(DS.SALESFORCE, "query", CallOutcome.ERROR, 0.0, {}, retried=False, status_code=None, error=None)
    assert attempts(caplog)[0].getMessage().endswith("status=None retried=False detail=")


def test_spans_carry_call_and_run_step_attributes():
    trace = TraceContext("t")
    with trace.span("root", "workflow"):
        with rsc.workflow_scope(workflow="bid_review", workflow_id=7, step="fetch"):
            ocm._emit_span(DS.GRAVIK, "health", CallOutcome.SUCCESS, 0.25, 0)
        ocm._emit_span(DS.GRAVIK, "health", CallOutcome.ERROR, 1.5e-9, None)
        ocm.record_db_call(DS.POSTGRES, "table_counts", time.perf_counter() - 0.01, error=TimeoutError("slow"))
    a, b, db = trace.to_dict()["root"]["children"]
    assert (a["name"], a["kind"]) == ("dependency:gravik:health", "tool")
    assert a["attributes"] == {"system": "gravik", "operation": "health", "outcome": "success",
                               "duration_ms": 250.0, "status_code": 0, "workflow": "bid_review",
                               "workflow_id": "7", "step": "fetch"}
    assert a["duration_ms"] >= 250.0
    assert "status_code" not in b["attributes"] and "workflow" not in b["attributes"]
    assert db["name"] == "dependency:postgres:table_counts" and db["attributes"]["outcome"] == "error"
    assert "status_code" not in db["attributes"] and db["attributes"]["duration_ms"] >= 10.0


def test_span_and_metric_failures_never_fail_the_call(caplog, monkeypatch, http_server):
    caplog.set_level(logging.DEBUG, LOGGER)
    import taskloom.tracing
    monkeypatch.setattr(taskloom.tracing, "trace_span", lambda *a: 1 / 0)
    monkeypatch.setattr(ocm, "observe_dependency_call", lambda **kw: 1 / 0)
    assert call(f"{http_server.url}/status/200").ok
    ocm.record_db_call(DS.SQLITE, "run", time.perf_counter())
    debug = [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG]
    assert debug == ["Dependency metric emission failed", "Dependency span emission failed",
                     "DB call metric emission failed"]
    with pytest.raises(TypeError):
        ocm.record_db_call(DS.SQLITE, "run", "not a number")


def test_dependency_metrics_are_recorded(http_server):
    labels = {"system": "gitlab", "operation": "mr", "outcome": "throttled"}
    before = REGISTRY.get_sample_value("vt_dependency_calls_total", labels) or 0.0
    ocm.instrumented_request(DS.GITLAB, "mr", "GET", f"{http_server.url}/status/429", session=ocm.Session())
    assert REGISTRY.get_sample_value("vt_dependency_calls_total", labels) == before + 1
    assert REGISTRY.get_sample_value("vt_dependency_phase_seconds_count", {"system": "gitlab", "phase": "connect"}) >= 1


def test_threads_share_the_system_session(http_server):
    results, errors = [], []

    def worker():
        try:
            for _ in range(5):
                results.append(ocm.instrumented_request(DS.OPENSEARCH, "search", "GET", f"{http_server.url}/status/200"))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and len(results) == 80 and all(r.ok for r in results)
    assert any(r.connection_reused for r in results)


def test_interpreter_exit_while_a_call_waits():
    import subprocess
    import sys
    script = """
import socket, threading, time
from core.observability import outbound_call_meter as ocm
from core.observability.metrics import DependencySystem as DS
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)  # never answers: the call waits
url = "http://127.0.0.1:%d/" % s.getsockname()[1]
threading.Thread(target=lambda: ocm.instrumented_request(DS.GENERIC_REST, "w", "GET", url, timeout=60), daemon=True).start()
held = s.accept()  # the call has connected and waits for its reply
print("leaving")
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "leaving"


def test_ctrl_c_stops_a_waiting_call_unreported():
    import subprocess
    import sys
    script = """
import logging, signal, socket, threading, time, os
logging.basicConfig(level=logging.INFO)
from core.observability import outbound_call_meter as ocm
from core.observability.metrics import DependencySystem as DS
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
url = "http://127.0.0.1:%d/" % s.getsockname()[1]
held = []
def interrupt_once_connected():  # the call waits for its reply then
    held.append(s.accept())
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt_once_connected, daemon=True).start()
started = time.monotonic()
try:
    ocm.instrumented_request(DS.GENERIC_REST, "w", "GET", url, timeout=30)
except KeyboardInterrupt:
    print("interrupted after %.1f" % (time.monotonic() - started))
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    seconds = float(done.stdout.split()[-1])
    assert seconds < 10  # not the 30 s time-out, nor its retry
    assert "External call" not in done.stderr  # a stop request is no attempt to report


@pytest.mark.parametrize("kw", [
    {"headers": {"X-Key": "abc\ud800"}},
    {"headers": {"X-\udfff": "v"}},
    {"auth": ("user", "pa\ud800ss")},
])
def test_lone_surrogate_in_header_or_credential_is_never_sent(http_server, kw):
    with pytest.raises(UnicodeEncodeError):
        call(f"{http_server.url}/status/200", **kw)
    assert http_server.seen == []


def test_one_session_carries_no_option_from_one_call_to_the_next(http_server):
    # The session's transfer handles are reused: a HEAD, a POST with a body,
    # basic auth or custom headers must not leak into the calls after them.
    session = ocm.Session()
    head = call(f"{http_server.url}/echo", "HEAD", session=session)
    posted = call(f"{http_server.url}/echo", "POST", session=session, data="a=1", auth=("u", "p"),
                  headers={"X-One": "1"})
    plain = call(f"{http_server.url}/echo", session=session)
    assert head.response.content == b"" and posted.response.json()["body"] == "a=1"
    assert plain.response.json() == {"method": "GET", "query": {}, "body": ""}
    first, second, third = http_server.seen
    assert (first["method"], second["method"], third["method"]) == ("HEAD", "POST", "GET")
    assert "authorization" in second["headers"] and "x-one" in second["headers"]
    assert "authorization" not in third["headers"] and "x-one" not in third["headers"]
    assert third["body"] == b"" and plain.connection_reused


def test_many_threads_on_one_session_each_get_their_own_reply(http_server):
    session = ocm.Session()
    got, errors = {}, []

    def worker(n):
        try:
            for k in range(5):
                r = call(f"{http_server.url}/echo?n={n}-{k}", session=session)
                got[(n, k)] = r.response.json()["query"]["n"]
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and got == {(n, k): f"{n}-{k}" for n in range(16) for k in range(5)}


def test_environment_changes_reach_the_next_call(http_server, monkeypatch):
    # Settings are read from os.environ on every call, however it is changed.
    import os
    session = ocm.Session()
    assert call(f"{http_server.url}/status/200?body=" + "x" * 64, session=session).ok
    monkeypatch.setenv("VT_HTTP_MAX_REPLY_BYTES", "16")
    with pytest.raises(OSError, match="16"):
        call(f"{http_server.url}/status/200?body=" + "x" * 64, session=session, retry_idempotent=False)
    os.environ.pop("VT_HTTP_MAX_REPLY_BYTES")
    assert call(f"{http_server.url}/status/200?body=" + "x" * 64, session=session).ok
    os.environ["VT_HTTP_MAX_REPLY_BYTES"] = "not a number"
    try:
        with pytest.raises(ValueError, match="VT_HTTP_MAX_REPLY_BYTES"):
            call(f"{http_server.url}/status/200", session=session)
    finally:
        del os.environ["VT_HTTP_MAX_REPLY_BYTES"]


def test_each_way_of_changing_the_environment_reaches_the_next_call(http_server, monkeypatch):
    # Between calls on one session the settings may be changed by update(),
    # setdefault(), a write to the store itself, from another thread, or by
    # putting another mapping in place of os.environ; each is seen at once.
    import os
    session = ocm.Session()
    url = f"{http_server.url}/status/200?body=" + "x" * 64
    big = lambda: call(url, session=session, retry_idempotent=False)
    assert big().ok
    os.environ.update({"VT_HTTP_MAX_REPLY_BYTES": "16"})
    try:
        with pytest.raises(OSError, match="16"):
            big()
        os.environ._data[os.environ.encodekey("VT_HTTP_MAX_REPLY_BYTES")] = b"17"
        with pytest.raises(OSError, match="17"):
            big()
        os.environ.pop("VT_HTTP_MAX_REPLY_BYTES")
        assert big().ok
        os.environ.setdefault("VT_HTTP_MAX_REPLY_BYTES", "18")
        with pytest.raises(OSError, match="18"):
            big()
        t = threading.Thread(target=os.environ.__delitem__, args=("VT_HTTP_MAX_REPLY_BYTES",))
        t.start()
        t.join()
        assert big().ok
        plain = dict(os.environ, VT_HTTP_MAX_REPLY_BYTES="19")
        monkeypatch.setattr(os, "environ", plain)
        with pytest.raises(OSError, match="19"):
            big()
        plain["VT_HTTP_MAX_REPLY_BYTES"] = "20"
        with pytest.raises(OSError, match="20"):
            big()
        monkeypatch.undo()
        assert big().ok
    finally:
        os.environ.pop("VT_HTTP_MAX_REPLY_BYTES", None)


def test_the_ca_setting_is_read_again_after_each_change(https_server, test_ca, monkeypatch):
    session = ocm.Session()
    ca = str(test_ca / "ca.pem")
    for _ in range(2):
        assert call(f"{https_server.url}/status/200", session=ocm.Session()).ok
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(test_ca / "missing.pem"))
        with pytest.raises(ocm.ConnectionError):
            call(f"{https_server.url}/status/200", session=session, retry_idempotent=False)
        monkeypatch.delenv("REQUESTS_CA_BUNDLE")
        monkeypatch.setenv("CURL_CA_BUNDLE", ca)  # the fallback name
        assert call(f"{https_server.url}/status/200", session=ocm.Session()).ok
        monkeypatch.delenv("CURL_CA_BUNDLE")
        with pytest.raises(ocm.ConnectionError):
            call(f"{https_server.url}/status/200", session=ocm.Session(), retry_idempotent=False)
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", ca)


@pytest.fixture
def own_logger():
    # The meter's own logger at INFO, with no handler and not propagating;
    # put back as it was afterwards.
    logger = logging.getLogger(LOGGER)
    level, propagate, handlers = logger.level, logger.propagate, list(logger.handlers)
    logger.setLevel(logging.INFO)
    logger.propagate = False
    logger.handlers = []
    try:
        yield logger
    finally:
        logger.setLevel(level)
        logger.propagate = propagate
        logger.handlers = handlers


def test_a_log_handler_added_later_still_gets_its_records(own_logger, http_server):
    logger = own_logger
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record)

    assert call(f"{http_server.url}/status/200").ok  # nothing listens yet
    warn_only = Keep(logging.WARNING)
    logger.addHandler(warn_only)
    call(f"{http_server.url}/status/200")  # INFO: below the only handler's level
    call(f"{http_server.url}/status/500")
    assert [r.levelno for r in records] == [logging.WARNING]
    warn_only.setLevel(logging.NOTSET)
    call(f"{http_server.url}/status/200")
    assert [r.getMessage() for r in records][-1] == "External call succeeded"
    assert records[-1].system == "generic_rest" and records[-1].outcome == "success"
    # A handler on an ancestor counts while records propagate to it.
    logger.removeHandler(warn_only)
    logger.propagate = True
    parent = logging.getLogger("core.observability")
    parent.addHandler(warn_only)
    try:
        call(f"{http_server.url}/status/200")
        assert records[-1].name == LOGGER and len(records) == 3
    finally:
        parent.removeHandler(warn_only)


def test_the_success_record_names_the_calling_line_and_a_replaced_info_is_called(own_logger, http_server, monkeypatch):
    import inspect
    logger = own_logger
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record)

    logger.handlers = [Keep()]
    line = inspect.currentframe().f_lineno + 1
    ocm.instrumented_request(DS.GENERIC_REST, "probe", "GET", f"{http_server.url}/status/200", session=ocm.Session())
    (r,) = records
    assert (r.pathname, r.lineno, r.funcName, r.module) == (__file__, line, inspect.currentframe().f_code.co_name,
                                                            "test_outbound_call_meter")
    assert (r.args, r.levelname, r.exc_info, r.stack_info) == ((), "INFO", None, None)
    assert (r.system, r.operation, r.outcome) == ("generic_rest", "probe", "success")
    # A replaced info, on the logger or on its class, is the one called.
    seen = []
    logger.info = lambda msg, *a, **kw: seen.append(("instance", msg, kw["extra"]["system"]))
    try:
        call(f"{http_server.url}/status/200")
    finally:
        del logger.info
    monkeypatch.setattr(logging.Logger, "info", lambda self, msg, *a, **kw: seen.append(("class", msg)))
    call(f"{http_server.url}/status/200")
    monkeypatch.undo()
    assert seen == [("instance", "External call succeeded", "generic_rest"), ("class", "External call succeeded")]
    assert len(records) == 1
    call(f"{http_server.url}/status/200")
    assert len(records) == 2


def test_an_info_wrapped_with_functools_wraps_is_called(own_logger, http_server, monkeypatch):
    # functools.wraps copies Logger.info's __module__ and __qualname__ onto
    # the wrapper: it is still a replacement and must be the one called.
    import functools
    logger = own_logger
    seen = []
    original = logging.Logger.info

    @functools.wraps(original)
    def info(self, msg, *args, **kwargs):
        seen.append((self.name, msg, kwargs["extra"]["operation"]))
        return original(self, msg, *args, **kwargs)

    logger.handlers = [logging.NullHandler()]
    call(f"{http_server.url}/status/200")
    monkeypatch.setattr(logging.Logger, "info", info)
    ocm.instrumented_request(DS.GENERIC_REST, "wrapped", "GET", f"{http_server.url}/status/200")
    assert seen == [(LOGGER, "External call succeeded", "wrapped")]


def test_a_replaced_is_enabled_for_is_asked_by_info_as_well(own_logger, http_server, monkeypatch):
    # logger.info asks isEnabledFor once more before it writes: a host's own
    # isEnabledFor (one that samples, say) gets that second question too.
    logger = own_logger
    asked, records = [], []
    original = logging.Logger.isEnabledFor

    def every_other(self, lvl):
        if self.name != LOGGER:
            return original(self, lvl)
        asked.append(lvl)
        return len(asked) % 2 == 1

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())

    logger.handlers = [Keep()]
    call(f"{http_server.url}/status/200")
    records.clear()
    monkeypatch.setattr(logging.Logger, "isEnabledFor", every_other)
    call(f"{http_server.url}/status/200")
    assert (asked, records) == ([logging.INFO, logging.INFO], [])


def test_a_logger_filter_still_sees_every_record(own_logger, http_server):
    logger = own_logger
    seen = []

    def note(record):
        seen.append(record.getMessage())
        return False

    try:
        logger.addFilter(note)
        call(f"{http_server.url}/status/200")
        assert seen == ["External call succeeded"]
    finally:
        logger.removeFilter(note)


def test_a_trace_started_later_gets_its_spans_and_context(http_server):
    import contextvars
    assert call(f"{http_server.url}/status/200").ok  # no trace: nothing to record
    trace = TraceContext("t")
    with trace.span("root", "workflow"), rsc.workflow_scope(workflow="bid_review", step="fetch"):
        call(f"{http_server.url}/status/200")
        # The current trace and step travel with a copied context into a thread.
        ctx = contextvars.copy_context()
        t = threading.Thread(target=ctx.run, args=(call, f"{http_server.url}/status/404"))
        t.start()
        t.join()
    a, b = trace.to_dict()["root"]["children"]
    assert a["name"] == "dependency:generic_rest:probe" and a["attributes"]["status_code"] == 200
    assert a["attributes"]["workflow"] == "bid_review" and a["attributes"]["step"] == "fetch"
    assert b["attributes"]["outcome"] == "error" and b["attributes"]["step"] == "fetch"
    assert call(f"{http_server.url}/status/200").ok
    assert len(trace.to_dict()["root"]["children"]) == 2  # the trace has ended


def test_functions_replaced_before_the_first_call_are_still_called():
    # A host (or a test) that swaps the tracing and metrics functions before
    # the meter is first used sees every call go through its own versions,
    # inside a trace or not.
    import subprocess
    import sys
    script = """
import http.server, threading
import taskloom.tracing, core.observability.metrics as metrics
spans, metered = [], []
def my_span(*args):
    spans.append(args)
    return taskloom.tracing.TraceContext("x").span("y", "tool")
taskloom.tracing.trace_span = my_span
metrics.observe_dependency_call = lambda **kw: metered.append(kw["operation"])
from core.observability import outbound_call_meter as ocm
from core.observability.metrics import DependencySystem as DS

class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.send_header("Content-Length", "0"); self.end_headers()
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
threading.Thread(target=srv.serve_forever, daemon=True).start()
r = ocm.instrumented_request(DS.GENERIC_REST, "probe", "GET", "http://127.0.0.1:%d/" % srv.server_port)
print(r.ok, len(spans), metered)
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "1", "['probe']"]


def test_a_reused_handle_keeps_no_url_credentials_proxy_or_redirected_method(http_server, monkeypatch):
    from http.server import ThreadingHTTPServer
    session = ocm.Session()
    host = http_server.url.removeprefix("http://")
    call(f"http://u:p@{host}/echo", session=session)
    call(f"http://{host}/echo", session=session)
    # A POST answered by a redirect is followed as a GET, and the next call is a plain GET.
    call(f"{http_server.url}/redirect?to=/echo", "POST", session=session, data="x=1")
    call(f"{http_server.url}/echo", session=session)
    seen = http_server.seen
    assert "authorization" in seen[0]["headers"] and "authorization" not in seen[1]["headers"]
    assert [(s["method"], s["body"]) for s in seen[2:]] == [("POST", b"x=1"), ("GET", b""), ("GET", b"")]
    proxy = ThreadingHTTPServer(("127.0.0.1", 0), http_server.RequestHandlerClass)  # records what reaches it
    proxy.seen = []
    threading.Thread(target=proxy.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    try:
        monkeypatch.delenv("NO_PROXY", raising=False)
        monkeypatch.delenv("no_proxy", raising=False)
        monkeypatch.setenv("http_proxy", "http://127.0.0.1:%d" % proxy.server_port)
        # A plain-http call to this machine never takes a proxy: another host does.
        call("http://gateway.invalid/echo?via=proxy", session=session)
        monkeypatch.delenv("http_proxy")
        call(f"{http_server.url}/echo?via=direct", session=session)
    finally:
        proxy.shutdown()
        proxy.server_close()
    assert [s["query"]["via"] for s in proxy.seen] == ["proxy"]
    assert [s["query"].get("via") for s in http_server.seen[5:]] == ["direct"]


def test_a_reused_handle_verifies_tls_by_the_current_setting(https_server, monkeypatch):
    session = ocm.Session()
    assert call(f"{https_server.url}/status/200", session=session).ok
    monkeypatch.delenv("REQUESTS_CA_BUNDLE")
    with pytest.raises(ocm.ConnectionError):  # the open, verified connection is not taken
        call(f"{https_server.url}/status/200", session=session, retry_idempotent=False)


def test_a_session_serves_on_after_ctrl_c_stopped_one_of_its_calls():
    import subprocess
    import sys
    script = r"""
import http.server, os, signal, threading, time
from core.observability import outbound_call_meter as ocm
from core.observability.metrics import DependencySystem as DS
interrupted = threading.Event()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        if self.path == "/slow":  # Ctrl-C while the call waits; its late reply comes after that
            os.kill(os.getpid(), signal.SIGINT)
            interrupted.wait(30)
        body = self.path.encode()
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H); srv.daemon_threads = True
srv.handle_error = lambda *a: None  # the late reply to a client that left
threading.Thread(target=srv.serve_forever, daemon=True).start()
url = "http://127.0.0.1:%d" % srv.server_port
session = ocm.Session()
try:
    ocm.instrumented_request(DS.GENERIC_REST, "w", "GET", url + "/slow", session=session)
    print("not interrupted")
except KeyboardInterrupt:
    interrupted.set()
texts = [ocm.instrumented_request(DS.GENERIC_REST, "w", "GET", url + "/n%d" % i, session=session).response.text
         for i in range(20)]
print(texts == ["/n%d" % i for i in range(20)])
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "True"


class _Undecidable:
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


@pytest.mark.parametrize("kwargs", [
    {"retry_idempotent": _Undecidable()},
    {"session": _Undecidable()},
    {"allow_redirects": _Undecidable()},
    {"data": _Undecidable()},
], ids=["retry_idempotent", "session", "allow_redirects", "data"])
def test_an_argument_whose_truth_raises_raises_that_error(http_server, kwargs):
    with pytest.raises(ZeroDivisionError, match="no truth here"):
        call(f"{http_server.url}/status/200", **kwargs)
    assert http_server.seen == []


def test_first_environment_reads_on_two_threads_while_an_import_hook_runs_python(refused_port):
    # The environment is read through os.environ; the first read looks up the
    # os module, which runs a host's __import__ (Python code that lets the GIL
    # go to the other thread). Both calls must finish.
    import subprocess
    import sys
    script = """
import builtins, threading, time
from core.observability import outbound_call_meter as ocm
from core.observability.metrics import DependencySystem as DS
real = builtins.__import__
def slow_import(name, *a, **k):
    if name == "os":
        time.sleep(0.2)
    return real(name, *a, **k)
builtins.__import__ = slow_import
def call():
    try:
        ocm.instrumented_request(DS.GENERIC_REST, "probe", "GET", "http://127.0.0.1:%d/", timeout=1.0)
    except Exception:
        pass
threads = [threading.Thread(target=call) for _ in range(2)]
for t in threads: t.start()
for t in threads: t.join()
print("done")
""" % refused_port
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "done"


def test_a_handler_level_beyond_a_machine_word_is_compared_as_logging_does(own_logger, http_server):
    # Such a handler takes no record, as in logging; the call itself is
    # untouched and no error is left behind for the next one.
    logger = own_logger
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record)

    logger.handlers = [Keep(2 ** 70)]
    for _ in range(2):
        assert call(f"{http_server.url}/status/200").ok
        assert call(f"{http_server.url}/status/500").outcome is CallOutcome.ERROR
    assert records == []
    logger.handlers[0].setLevel(logging.WARNING)
    call(f"{http_server.url}/status/500")
    assert [r.levelno for r in records] == [logging.WARNING]
