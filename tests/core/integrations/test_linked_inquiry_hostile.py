"""The connected-query service under a hostile caller and a careless host:
odd connections and plans, control characters and lone surrogates, a
misbehaving peer, Ctrl-C, threads, interpreter exit, and secrets in every
record it leaves."""
import collections.abc
import json
import logging
import signal
import socket
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest

from core.integrations import linked_inquiry_service as M
from core.integrations.zell_connection_models import ConnectionSystemType as S

REPO = __file__.rsplit("/tests/", 1)[0]


class Peer:
    """A raw HTTP peer: each path answers with fixed bytes or a function of
    the socket; every request line it receives is kept."""

    def __init__(self, routes):
        self.routes = routes
        self.seen = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(32)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(c,), daemon=True).start()

    def _one(self, c):
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = c.recv(65536)
                if not chunk:
                    break
                data += chunk
            line = data.split(b"\r\n", 1)[0]
            self.seen.append(line)
            path = line.split(b" ")[1].decode("latin-1").split("?")[0] if line.count(b" ") >= 2 else "/"
            route = self.routes.get(path, self.routes.get("*"))
            route(c) if callable(route) else c.sendall(route)
        except OSError:
            pass
        finally:
            c.close()

    def close(self):
        self.sock.close()


def reply(body, ctype="application/json", status="200 OK", extra=b""):
    body = body.encode() if isinstance(body, str) else body
    return (b"HTTP/1.1 " + status.encode() + b"\r\nContent-Type: " + ctype.encode() +
            b"\r\nContent-Length: %d\r\n" % len(body) + extra + b"Connection: close\r\n\r\n" + body)


class Registry:
    """The connection service as the query entry uses it; every record kept."""

    def __init__(self, headers=None, params=None):
        self.headers = dict(headers or {})
        self.params = dict(params or {})
        self.history, self.audit = [], []
        self.dsn = ""

    def build_request_kwargs(self, connection):
        return {"headers": dict(self.headers), "params": dict(self.params)}

    def append_query_history(self, **kw):
        self.history.append(kw)

    def record_audit_event(self, **kw):
        self.audit.append(kw)

    def _postgres_dsn(self, connection):
        return self.dsn


class Conn:
    """A duck-typed saved connection; any attribute may be made to raise."""

    def __init__(self, raising=None, **kw):
        object.__setattr__(self, "_raising", raising or {})
        base = dict(connection_id="c1", name="C", system_type=S.GENERIC_REST, org_id="o1", base_url=None,
                    resource_path=None, default_headers={}, default_query_params={}, default_schema=None,
                    default_index=None, openapi_spec_url=None)
        base.update(kw)
        for k, v in base.items():
            object.__setattr__(self, k, v)

    def __getattribute__(self, name):
        raising = object.__getattribute__(self, "_raising")
        if name in raising:
            raise raising[name]
        return object.__getattribute__(self, name)


class Fixed(M.LinkedInquiryService):
    """A service whose planner returns the plan a test sets."""

    plan = None

    def _plan_query(self, connection, question):
        return self.plan


def rest_plan(path="/", method="GET", source="llm", **kw):
    return M.QueryPlan(intent="i", planner_source=source, mode="rest", tool_name="rest_api_tool", method=method,
                       path=path, **kw)


@pytest.fixture
def peer():
    p = Peer({"*": reply('{"ok": 1}')})
    yield p
    p.close()


def run(plan, conn, registry=None):
    svc = Fixed(registry or Registry())
    svc.plan = plan
    return svc.query_connection(conn, "question")


# ---- control characters and lone surrogates in what goes on the wire ---------------------

@pytest.mark.parametrize("base, plan", [
    ("", rest_plan("/items\x00/../admin")),                       # NUL would cut the address short
    ("", rest_plan("/items\ud800admin=1")),                       # a lone surrogate would become "?"
    ("/api\x00ignored", rest_plan("/items")),
    ("/api\x00ignored", M.QueryPlan(intent="i", planner_source="heuristic", mode="elastic_esql",
                                    tool_name="rest_api_tool", esql="FROM logs")),
    ("", rest_plan("/items\r\nX-Injected: 1")),
    ("", rest_plan("/items", query_params={"a\ud800": "b"})),
])
def test_address_with_nul_crlf_or_lone_surrogate_is_never_sent(peer, base, plan):
    registry = Registry()
    result = run(plan, Conn(base_url=peer.url + base), registry)
    assert result.ok is False and result.result is None
    assert peer.seen == []
    assert registry.history[-1]["status"] == "failed" and registry.audit[-1]["status"] == "failed"


def test_control_characters_in_header_values_are_refused(peer):
    registry = Registry(headers={"X-Tenant": "a\r\nX-Injected: 1"})
    result = run(rest_plan("/items"), Conn(base_url=peer.url), registry)
    assert result.ok is False and "CR, LF or NUL" in result.error
    assert peer.seen == []


def test_lone_surrogates_in_question_and_plan_texts_are_carried():
    registry = Registry()
    svc = Fixed(registry)
    svc.plan = M.QueryPlan(intent="i\ud800", planner_source="llm", mode="nowhere\udfff", tool_name="t\ud800")
    result = svc.query_connection(Conn(), " why\ud800 ")
    assert result.ok is False and result.trace.question == "why\ud800"
    assert result.error.startswith("Unsupported query mode: nowhere")
    assert registry.history[-1]["question"] == "why\ud800" and registry.history[-1]["tool_name"] == "t\ud800"


# ---- connection attributes that raise -----------------------------------------------------

def sqlite_plan():
    return M.QueryPlan(intent="i", planner_source="heuristic", mode="sqlite_sql", tool_name="sqlite_query",
                       sql="select 1 as n")


@pytest.mark.parametrize("kind, plan, attr", [
    (S.SQLITE, sqlite_plan(), "resource_path"),
    (S.GENERIC_REST, rest_plan("/items"), "base_url"),
    (S.GENERIC_REST, rest_plan("/items"), "default_headers"),
    (S.GENERIC_REST, rest_plan("/items"), "default_query_params"),
    (S.ELASTIC_ESQL, M.QueryPlan(intent="i", planner_source="heuristic", mode="elastic_esql",
                                 tool_name="rest_api_tool", esql="FROM logs"), "base_url"),
    (S.UNANET, M.QueryPlan(intent="i", planner_source="heuristic", mode="unanet_get", tool_name="unanet_api",
                           path="/api/projects"), "base_url"),
])
def test_a_connection_attribute_that_raises_is_not_taken_for_absent(peer, kind, plan, attr):
    # Ctrl-C while a setting is read stops the query; any other error is the query's failure, never a
    # request made as if the setting were absent (the working directory as database, a bare path as URL).
    conn = Conn(raising={attr: KeyboardInterrupt()}, system_type=kind, base_url=peer.url)
    registry = Registry()
    with pytest.raises(KeyboardInterrupt):
        run(plan, conn, registry)
    assert registry.history == [] and peer.seen == []

    conn = Conn(raising={attr: RuntimeError("setting unreadable")}, system_type=kind, base_url=peer.url)
    result = run(plan, conn, registry)
    assert result.ok is False and result.error == "setting unreadable"
    assert peer.seen == []


def test_a_system_type_whose_value_raises_stops_planning():
    class Kind:
        @property
        def value(self):
            raise KeyboardInterrupt

    svc = M.LinkedInquiryService(Registry())
    with pytest.raises(KeyboardInterrupt):
        svc.query_connection(Conn(system_type=Kind()), "list tables")
    with pytest.raises(KeyboardInterrupt):
        svc._fallback_plan(Conn(system_type=Kind()))


def test_default_schema_that_raises_is_not_taken_for_public():
    registry = Registry()
    registry.dsn = "host=127.0.0.1 port=1 dbname=x"
    svc = M.LinkedInquiryService(registry)
    trace = M.ConnectedQueryTrace(connection_id="c1", connection_name="C", system_type="postgres", question="q",
                                  intent="i", planner_source="heuristic", tool_name="postgres_query")
    with pytest.raises(KeyboardInterrupt):
        svc._execute_postgres_table_counts(Conn(system_type=S.POSTGRES, raising={"default_schema": KeyboardInterrupt()}),
                                           trace)
    assert trace.outcome is None


# ---- interrupts pass through --------------------------------------------------------------

class Interrupting(M.LinkedInquiryService):
    where = None

    def _plan_query(self, connection, question):
        return M.QueryPlan(intent="i", planner_source="llm", mode="sqlite_sql", tool_name="sqlite_query",
                           sql="select 1")

    def _execute_sqlite_sql(self, connection, plan, trace):
        if self.where == "executor":
            raise KeyboardInterrupt
        return Unreadable()


class Unreadable(collections.abc.Mapping):
    """A result whose every lookup is interrupted."""

    def __getitem__(self, key):
        raise KeyboardInterrupt

    def __iter__(self):
        return iter(["rows"])

    def __len__(self):
        return 1


class InterruptingModel:
    def invoke(self, prompt):
        raise KeyboardInterrupt


@pytest.mark.parametrize("where", ["executor", "summary"])
def test_keyboard_interrupt_in_executor_or_summary_passes_through(where):
    registry = Registry()
    svc = Interrupting(registry, InterruptingModel())
    svc.where = where
    with pytest.raises(KeyboardInterrupt):
        svc.query_connection(Conn(system_type=S.SQLITE), "q")
    assert registry.history == [] and registry.audit == []


def test_keyboard_interrupt_in_the_planning_model_passes_through():
    registry = Registry()
    svc = M.LinkedInquiryService(registry, InterruptingModel())
    with pytest.raises(KeyboardInterrupt):
        svc.query_connection(Conn(system_type=S.GRAVIK), "something no rule covers")
    assert registry.history == []


def interrupted_output(code, what, settle=0.0):
    """Run `code` in a child, send Ctrl-C `settle` seconds after it prints "ready", and return the rest of its
    output."""
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         cwd=REPO, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    assert p.stdout.readline().strip() == "ready"
    time.sleep(settle)
    p.send_signal(signal.SIGINT)
    try:
        out, err = p.communicate(timeout=25)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        pytest.fail("Ctrl-C did not stop " + what)
    assert p.returncode == 0, err
    return out


def test_ctrl_c_stops_a_query_to_a_server_that_never_answers():
    code = textwrap.dedent(f"""
        import socket, sys, threading, time
        sys.path.insert(0, {REPO!r})
        from tests.core.integrations.test_linked_inquiry_hostile import Conn, Fixed, Registry, rest_plan
        s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(4)
        held = []
        def hold():  # "ready" once the query waits on its connection
            held.append(s.accept())
            print("ready", flush=True)
            held.extend(s.accept() for _ in range(3))
        svc = Fixed(Registry()); svc.plan = rest_plan("/never")
        try:
            threading.Thread(target=hold, daemon=True).start()
            svc.query_connection(Conn(base_url="http://127.0.0.1:%d" % s.getsockname()[1]), "q")
            print("returned")
        except KeyboardInterrupt:
            print("interrupted")
    """)
    assert interrupted_output(code, "the query").strip() == "interrupted"


def test_interpreter_exit_with_a_daemon_thread_inside_a_query():
    code = textwrap.dedent(f"""
        import socket, sys, threading, time
        sys.path.insert(0, {REPO!r})
        from tests.core.integrations.test_linked_inquiry_hostile import Conn, Fixed, Registry, rest_plan
        s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(4)
        svc = Fixed(Registry()); svc.plan = rest_plan("/never")
        conn = Conn(base_url="http://127.0.0.1:%d" % s.getsockname()[1])
        for _ in range(2):
            threading.Thread(target=svc.query_connection, args=(conn, "q"), daemon=True).start()
        held = [s.accept() for _ in range(2)]  # both queries wait on their connections
        print("leaving", flush=True)
    """)
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=REPO, timeout=60)
    assert p.returncode == 0, p.stderr
    assert p.stdout.strip() == "leaving"


# ---- a misbehaving peer -------------------------------------------------------------------

def never(c):
    time.sleep(60)


MISBEHAVING = {
    "/truncated": b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":",
    "/not-utf8": reply(b"\xff\xfe{\"a\": \"\xc3\x28\"}"),
    "/not-utf8-text": reply(b"abc\xff\xfe", "text/plain"),
    "/redirect": reply("", status="302 Found", extra=b"Location: http://192.0.2.1/steal?k=1\r\n"),
    "/choices": reply("", status="300 Multiple Choices", extra=b"Location: http://192.0.2.1/x\r\n"),
    "/deep": reply("[" * 100000 + "]" * 100000),
    "/deep-ok": reply("[" * 500 + "]" * 500),
    "/big": reply(b'{"a": "' + b"x" * 300000 + b'"}'),
    "/wrong-type": reply('{"a": 1}', "text/html"),
    "/garbage": b"NOT HTTP AT ALL\r\n\r\n",
}


@pytest.mark.parametrize("path, ok", [
    ("/truncated", False), ("/not-utf8", True), ("/not-utf8-text", True), ("/redirect", False),
    ("/choices", True), ("/deep", False), ("/deep-ok", True), ("/big", False), ("/wrong-type", True),
    ("/garbage", False),
])
def test_misbehaving_server_ends_in_a_result(monkeypatch, path, ok):
    monkeypatch.setenv("VT_HTTP_MAX_REPLY_BYTES", "200000")
    p = Peer(MISBEHAVING)
    try:
        registry = Registry()
        result = run(rest_plan(path), Conn(base_url=p.url), registry)
        assert result.ok is ok, result.error
        json.dumps(result.trace.as_dict())
        assert registry.history[-1]["status"] == ("ok" if ok else "failed")
        if path == "/redirect":
            assert len(p.seen) == 1
    finally:
        p.close()


# ---- threads ------------------------------------------------------------------------------

def test_sixteen_threads_on_one_service(tmp_path, peer):
    db = tmp_path / "d.db"
    c = sqlite3.connect(db)
    c.execute("create table t (x)")
    c.executemany("insert into t values (?)", [(i,) for i in range(100)])
    c.commit()
    c.close()
    registry = Registry()
    lock = threading.Lock()

    class Service(M.LinkedInquiryService):
        def _plan_query(self, connection, question):
            if connection.system_type == S.SQLITE:
                return super()._plan_query(connection, question)
            return rest_plan("/items")

    svc = Service(registry)
    lite, rest = Conn(system_type=S.SQLITE, resource_path=str(db)), Conn(base_url=peer.url)
    answers, errors = [], []
    expected = {svc.query_connection(lite, "top tables by row count").answer,
                svc.query_connection(lite, "list tables").answer}
    assert len(expected) == 2
    registry.history.clear()
    registry.audit.clear()

    def work(i):
        try:
            for _ in range(15):
                a = svc.query_connection(lite, "top tables by row count" if i % 2 else "list tables")
                b = svc.query_connection(rest, "q")
                with lock:
                    answers.append((i % 2, a.ok, a.answer, b.ok))
        except BaseException as e:  # noqa: BLE001 - any escape is the fault under test
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert errors == [] and len(answers) == 16 * 15
    assert all(a_ok and b_ok for _, a_ok, _, b_ok in answers)
    assert {answer for _, _, answer, _ in answers} == expected
    assert len(registry.history) == len(registry.audit) == 2 * 16 * 15


# ---- SQL that the guard lets through but the database would read differently --------------

def test_nul_in_sqlite_statement_is_refused_not_cut(tmp_path):
    db = tmp_path / "d.db"
    c = sqlite3.connect(db)
    c.execute("create table t (x)")
    c.executemany("insert into t values (?)", [(i,) for i in range(10)])
    c.commit()
    c.close()
    svc = M.LinkedInquiryService(Registry())
    trace = M.ConnectedQueryTrace(connection_id="c1", connection_name="C", system_type="sqlite", question="q",
                                  intent="i", planner_source="llm", tool_name="sqlite_query")
    plan = M.QueryPlan(intent="i", planner_source="llm", mode="sqlite_sql", tool_name="sqlite_query",
                       sql="select count(*) as n from t\x00 where x < 3")
    with pytest.raises(sqlite3.ProgrammingError, match="null character"):
        svc._execute_sqlite_sql(Conn(system_type=S.SQLITE, resource_path=str(db)), plan, trace)
    assert trace.outcome == "error" and trace.row_count is None


def test_nul_in_postgres_statement_or_schema_is_refused_before_the_server():
    # No server listens: a refusal shows the text never reached the connection.
    registry = Registry()
    registry.dsn = "host=127.0.0.1 port=1 dbname=x connect_timeout=2"
    svc = M.LinkedInquiryService(registry)

    def trace():
        return M.ConnectedQueryTrace(connection_id="c1", connection_name="C", system_type="postgres", question="q",
                                     intent="i", planner_source="llm", tool_name="postgres_query")

    plan = M.QueryPlan(intent="i", planner_source="llm", mode="postgres_sql", tool_name="postgres_query",
                       sql="select count(*) from t\x00 where x < 3")
    t = trace()
    with pytest.raises(Exception, match="NUL"):
        svc._execute_postgres_sql(Conn(system_type=S.POSTGRES), plan, t)
    assert t.outcome == "error"
    t = trace()
    with pytest.raises(Exception, match="NUL"):
        svc._execute_postgres_table_counts(Conn(system_type=S.POSTGRES, default_schema="pub\x00lic"), t)
    assert t.outcome == "error"


# ---- secrets in every record --------------------------------------------------------------

PG_SECRETS = ["SECRETPORT-17", "SECRETMODE-29", "SECRETPW-41"]


@pytest.mark.parametrize("dsn", [
    "host=127.0.0.1 port=SECRETPORT-17 password=SECRETPW-41 dbname=x",
    "postgresql://bob:SECRETPW-41@127.0.0.1:1/db?sslmode=SECRETMODE-29",
    "postgresql://bob:SECRETPW-41@127.0.0.1:SECRETPORT-17/db",
])
def test_libpq_connect_errors_quote_no_dsn_fragment(caplog, dsn):
    registry = Registry()
    registry.dsn = dsn
    svc = M.LinkedInquiryService(registry)
    caplog.set_level(logging.DEBUG)
    results = [svc.query_connection(Conn(system_type=S.POSTGRES, resource_path=dsn), q)
               for q in ("list tables", "select 1 as one", "count the rows of each table")]
    assert all(r.ok is False for r in results)
    seen = json.dumps([r.as_dict() for r in results] + registry.history + registry.audit, default=repr)
    seen += caplog.text
    for secret in PG_SECRETS:
        assert secret not in seen
    # The failure still says what went wrong.
    assert all(r.error for r in results)


REST_SECRETS = ["USERPW-73", "QSECRET-59", "APIKEY-31", "BEARER-97"]


@pytest.mark.parametrize("path", ["/ok", "/denied", "/redirect", "/refused", "/x?sig=QSECRET-59"])
def test_rest_records_carry_no_credential_or_query_secret(caplog, path):
    p = Peer({"/ok": reply('{"seen": 1}'), "/denied": reply('{"error": "no"}', status="401 Unauthorized"),
              "/redirect": reply("", status="302 Found",
                                 extra=b"Location: http://192.0.2.1/x?token=QSECRET-59\r\n"),
              "*": reply('{"columns": [], "values": []}')})
    try:
        port = p.url.rsplit(":", 1)[1] if path != "/refused" else "1"
        base = f"http://alice:USERPW-73@127.0.0.1:{port}/api?token=QSECRET-59"
        registry = Registry(headers={"Authorization": "Bearer BEARER-97", "Accept": "application/json"},
                            params={"api_key": "APIKEY-31"})
        conn = Conn(base_url=base, default_headers={"Accept": "application/json"})
        caplog.set_level(logging.DEBUG)
        results = [run(rest_plan("/refused" if path == "/refused" else path), conn, registry),
                   run(M.QueryPlan(intent="i", planner_source="heuristic", mode="elastic_esql",
                                   tool_name="rest_api_tool", esql="FROM logs"), conn, registry)]
        seen = json.dumps([r.as_dict() for r in results] + registry.history + registry.audit, default=repr)
        seen += caplog.text
        for secret in REST_SECRETS:
            assert secret not in seen
    finally:
        p.close()


# ---- a PostgreSQL server that never answers -----------------------------------------------

@pytest.mark.parametrize("question", ["list tables", "select 1 as one"])
def test_ctrl_c_stops_a_postgres_query_whose_server_never_answers(question):
    code = textwrap.dedent(f"""
        import socket, sys, threading
        sys.path.insert(0, {REPO!r})
        from tests.core.integrations.test_linked_inquiry_hostile import Conn, Registry
        from core.integrations import linked_inquiry_service as M
        from core.integrations.zell_connection_models import ConnectionSystemType as S
        s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(4)
        held = []
        def hold():  # "ready" once the query waits on its connection
            held.append(s.accept())
            print("ready", flush=True)
            held.extend(s.accept() for _ in range(3))
        registry = Registry()
        registry.dsn = "host=127.0.0.1 port=%d dbname=x user=u sslmode=disable" % s.getsockname()[1]
        svc = M.LinkedInquiryService(registry)
        try:
            threading.Thread(target=hold, daemon=True).start()
            r = svc.query_connection(Conn(system_type=S.POSTGRES), {question!r})
            print("returned", r.error)
        except KeyboardInterrupt:
            print("interrupted", len(registry.history))
    """)
    out = interrupted_output(code, "the query")
    assert out.strip() == "interrupted 0"


def test_postgres_connect_timeout_of_the_dsn_still_bounds_the_connect():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(4)
    held = []
    threading.Thread(target=lambda: [held.append(s.accept()) for _ in range(4)], daemon=True).start()
    try:
        registry = Registry()
        registry.dsn = "host=127.0.0.1 port=%d dbname=x user=u sslmode=disable connect_timeout=2" % s.getsockname()[1]
        result = M.LinkedInquiryService(registry).query_connection(Conn(system_type=S.POSTGRES), "list tables")
        assert result.ok is False and "timeout expired" in result.error
    finally:
        s.close()


def test_ctrl_c_stops_a_long_sqlite_statement(tmp_path):
    db = tmp_path / "d.db"
    c = sqlite3.connect(db)
    c.execute("create table t (x)")
    c.commit()
    c.close()
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {REPO!r})
        from tests.core.integrations.test_linked_inquiry_hostile import Conn, Fixed, Registry
        from core.integrations import linked_inquiry_service as M
        from core.integrations.zell_connection_models import ConnectionSystemType as S
        registry = Registry()
        svc = Fixed(registry)
        svc.plan = M.QueryPlan(intent="i", planner_source="llm", mode="sqlite_sql", tool_name="sqlite_query",
                               sql="with recursive r(n) as (select 1 union all select n + 1 from r) "
                                   "select count(*) from r")
        try:
            print("ready", flush=True)
            r = svc.query_connection(Conn(system_type=S.SQLITE, resource_path={str(db)!r}), "q")
            print("returned", r.error)
        except KeyboardInterrupt:
            print("interrupted", len(registry.history))
        # The service still answers afterwards.
        svc.plan = M.QueryPlan(intent="i", planner_source="llm", mode="sqlite_sql", tool_name="sqlite_query",
                               sql="select 7 as n")
        print(svc.query_connection(Conn(system_type=S.SQLITE, resource_path={str(db)!r}), "q").result)
    """)
    # Nothing shows from outside that the statement runs: a second to start it.
    out = interrupted_output(code, "the statement", settle=1.0)
    assert out.splitlines() == ["interrupted 0", "{'rows': [{'n': 7}], 'row_count': 1}"]


# ---- no secret in the planning model's prompt ---------------------------------------------

class PromptModel:
    def __init__(self):
        self.prompts = []

    def invoke(self, prompt):
        self.prompts.append(prompt)
        return "{}"


@pytest.mark.parametrize("settings, shown", [
    (dict(system_type=S.POSTGRES, base_url="postgresql://bob:PW-SECRET-1@db.example/x"),
     "postgresql://bob:****@db.example/x"),
    (dict(system_type=S.POSTGRES, base_url="host=db password=PW-SECRET-1 dbname=x"), "password=****"),
    (dict(system_type=S.POSTGRES, resource_path="postgresql://bob@db/x?password=PW-SECRET-1"), "postgresql://bob@db/x"),
    (dict(system_type=S.POSTGRES, resource_path="postgresql://bob:PW-SECRET-1@db/x"), "postgresql://bob:****@db/x"),
    (dict(system_type=S.GRAVIK, base_url="https://bob:PW-SECRET-1@api.example/v1?api_key=PW-SECRET-1"),
     "https://bob:****@api.example/v1"),
])
def test_planning_prompt_carries_no_dsn_password_or_url_secret(settings, shown):
    model = PromptModel()
    M.LinkedInquiryService(Registry(), model)._llm_plan(Conn(**settings), "something no rule covers")
    assert "PW-SECRET-1" not in model.prompts[0]
    assert shown in model.prompts[0]


def test_openapi_catalogue_of_a_connection_whose_id_holds_a_lone_surrogate(tmp_path, monkeypatch):
    spec = tmp_path / "spec.json"
    spec.write_text(json.dumps({"openapi": "3.0.0", "paths": {"/items": {"get": {"operationId": "listItems",
                                                                                "summary": "List items"}}}}))
    monkeypatch.setenv("ZELL_OPENAPI_SPEC_ROOTS", str(tmp_path))
    svc = M.LinkedInquiryService(Registry())
    ops = svc.describe_openapi_operations(Conn(connection_id="c\ud800", openapi_spec_url=str(spec)))
    assert [op["operation_id"] for op in ops] == ["listItems"]


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_a_daemon_query_that_ends_while_the_interpreter_finalises(tmp_path, kind):
    # The query ends while module teardown is held up: its thread must not take the GIL back then (CPython
    # would end it inside C++ frames, which aborts the process).
    db = tmp_path / "d.db"
    sqlite3.connect(db).close()
    code = textwrap.dedent(f"""
        import socket, sys, threading, time
        sys.path.insert(0, {REPO!r})
        from tests.core.integrations.test_linked_inquiry_hostile import Conn, Registry
        from core.integrations import linked_inquiry_service as M
        from core.integrations.zell_connection_models import ConnectionSystemType as S
        registry = Registry()
        svc = M.LinkedInquiryService(registry)
        trace = M.ConnectedQueryTrace(connection_id="c", connection_name="C", system_type={kind!r}, question="q",
                                      intent="i", planner_source="llm", tool_name="t")
        if {kind!r} == "sqlite":
            plan = M.QueryPlan(intent="i", planner_source="llm", mode="sqlite_sql", tool_name="t",
                               sql="with recursive r(n) as (select 1 union all select n + 1 from r "
                                   "where n < 4000000) select count(*) from r")
            run = lambda: svc._execute_sqlite_sql(Conn(system_type=S.SQLITE, resource_path={str(db)!r}), plan, trace)
        else:
            # A server that never answers: the DSN's connect_timeout ends the query, with no Python thread.
            s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(4)
            registry.dsn = "host=127.0.0.1 port=%d dbname=x user=u sslmode=disable connect_timeout=2" % (
                s.getsockname()[1])
            plan = M.QueryPlan(intent="i", planner_source="llm", mode="postgres_sql", tool_name="t", sql="select 1")
            run = lambda: svc._execute_postgres_sql(Conn(system_type=S.POSTGRES), plan, trace)

        class SlowTeardown:
            def __del__(self, sleep=time.sleep):
                sleep(3)

        import builtins  # torn down last, so its __del__ holds finalisation up
        builtins._slow_teardown = SlowTeardown()
        threading.Thread(target=run, daemon=True).start()
        time.sleep(0.2)
        print("leaving", flush=True)
    """)
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=REPO, timeout=60)
    assert p.returncode == 0, p.stderr
    assert p.stdout.strip() == "leaving"
