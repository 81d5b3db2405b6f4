"""The sandbox child and the executor: the child's own behaviour, then
escape attempts, which must all be stopped, with and without bubblewrap."""

import json
import os
import socket
import subprocess
import sys
import textwrap
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from core.tool_generation import _sandbox_exec
from core.tool_generation.execution import ToolExecutor, sandbox_support

SUPPORT = sandbox_support()
needs_sandbox = pytest.mark.skipif(not SUPPORT["seccomp"] or not (SUPPORT["landlock_abi"] or SUPPORT["bwrap"]),
                                   reason="this machine offers no complete sandbox")
# The child run directly (no bubblewrap) needs Landlock; refusing TCP bind needs its network rules (ABI 4).
needs_child = pytest.mark.skipif(not SUPPORT["seccomp"] or not SUPPORT["landlock_abi"],
                                 reason="the child alone needs seccomp and Landlock")
needs_landlock_net = pytest.mark.skipif(SUPPORT["landlock_abi"] < 4, reason="Landlock without network rules")
BWRAP_MODES = ([False] if SUPPORT["landlock_abi"] else []) + ([True] if SUPPORT["bwrap"] else [])
CHILD_DIR = str(Path(_sandbox_exec.__file__).parent)
LOADER = f"import sys;sys.path.insert(0,{CHILD_DIR!r});import _sandbox_exec as m;m.main()"

ESCAPE_TO_OS = """
def _os():
    for c in ().__class__.__base__.__subclasses__():
        if c.__name__ == '_wrap_close':
            return c.__init__.__globals__
"""


def run_child(tmp_path, payload, raw=None):
    work = tmp_path / "work"
    work.mkdir(exist_ok=True)
    path = work / "payload.json"
    path.write_text(raw if raw is not None else json.dumps(payload))
    p = subprocess.run([sys.executable, "-I", "-c", LOADER, str(path)], cwd=work, env={}, capture_output=True,
                       text=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


def payload(code, fn="f", input=None, mode="sandbox_isolated", **extra):
    p = {"mode": mode, "code": code, "function_name": fn, "input": {} if input is None else input}
    p.update(extra)
    return p


@needs_child
@pytest.mark.parametrize("memory_mb,expected", [(None, 268435456), (10, 67108864), (512, 536870912),
                                                ("512", 536870912), (300.9, 314572800), ("lots", 268435456),
                                                ([1], 268435456)])
def test_child_limits(tmp_path, memory_mb, expected):
    code = ("import resource\ndef f(input):\n    return [resource.getrlimit(r) for r in "
            "(resource.RLIMIT_AS, resource.RLIMIT_CPU, resource.RLIMIT_FSIZE, resource.RLIMIT_CORE)]\n")
    p = payload(code, mode="sandbox_net", allowlist=["resource"])
    if memory_mb is not None:
        p["memory_mb"] = memory_mb
    rc, out, err = run_child(tmp_path, p)
    assert rc == 0, err
    assert json.loads(out) == {"ok": True, "result": [[expected, expected], [5, 5], [10485760, 10485760], [0, 0]]}


CHILD_CASES = [
    (payload("def f(input):\n    import math\n"), {"ok": False, "error": "ImportError: imports are disabled in this sandbox mode"}),
    (payload("import sys\ndef f(input): pass\n"), {"ok": False, "error": "ImportError: imports are disabled in this sandbox mode"}),
    (payload("import math\ndef f(input):\n    return math.floor(2.5)\n", mode="sandbox_net", allowlist=["math"]),
     {"ok": True, "result": 2}),
    (payload("import os.path\ndef f(input): pass\n", mode="sandbox_net", allowlist=["math"]),
     {"ok": False, "error": "ImportError: import of 'os.path' is not in the sandbox allow-list"}),
    (payload("import os.path\ndef f(input): pass\n", mode="sandbox_net", allowlist=["os.path"]),
     {"ok": False, "error": "ImportError: import of 'os.path' is not in the sandbox allow-list"}),
    (payload("import json\ndef f(input): pass\n", mode="sandbox_net"),
     {"ok": False, "error": "ImportError: import of 'json' is not in the sandbox allow-list"}),
    (payload("f = 3\n"), {"ok": False, "error": "function 'f' is not defined"}),
    (payload("def g(i): pass\n", fn="f"), {"ok": False, "error": "function 'f' is not defined"}),
    (payload("def f(input):\n    return {1, 2}\n"), {"ok": True, "result": "{1, 2}"}),
    (payload("def f(input):\n    return 1 / 0\n"), {"ok": False, "error": "ZeroDivisionError: division by zero"}),
    (payload("def f(input):\n    return input['x'] + '\u00e9\u4e2d'\n", input={"x": "caf"}),
     {"ok": True, "result": "caf\u00e9\u4e2d"}),
    (payload("def f(input):\n    raise ValueError()\n"), {"ok": False, "error": "ValueError: "}),
    (payload("def f(input):\n    return float('nan')\n"), "NaN"),
    (payload("def f(input):\n    return {(1, 2): 3}\n"), {"ok": True, "result": "{(1, 2): 3}"}),
    (payload("def f(:\n"), {"ok": False, "error": "SyntaxError: invalid syntax (<generated_tool>, line 1)"}),
    ({"mode": "sandbox_isolated", "code": "def f(i): return 1\n", "function_name": "f"},
     {"ok": False, "error": "KeyError: 'input'"}),
    ({"mode": "sandbox_isolated", "function_name": "f", "input": 1}, {"ok": False, "error": "KeyError: 'code'"}),
    (payload("print('hello')\ndef f(input):\n    print('inside')\n    return __name__\n"),
     "hello\ninside\n{\"ok\": true, \"result\": \"__generated_tool__\"}\n"),
]


@needs_child
@pytest.mark.parametrize("p,expected", CHILD_CASES)
def test_child_results(tmp_path, p, expected):
    rc, out, err = run_child(tmp_path, p)
    assert rc == 0, err
    assert out.isascii() and out.endswith("\n")
    if isinstance(expected, dict):
        assert json.loads(out) == expected
        assert out == json.dumps(expected) + "\n"
    elif expected == "NaN":
        assert out == '{"ok": true, "result": NaN}\n'
    else:
        assert out == expected


JSON_VALUES = "[1e16, 0.1, -0.0, 2**70, -7, 'caf\\u00e9 \\u2028\\x7f \\U0001f600', {'b': 1, 'a': [None, True, False]}, " \
              "[], {}, float('inf'), -float('inf'), {1: 2, 2.5: 'x', None: 0, True: 1}, ('t', 1)]"


@needs_child
def test_child_json_matches_json_dumps(tmp_path):
    values = eval(JSON_VALUES)
    code = f"def f(input):\n    return [input, {JSON_VALUES}]\n"
    echo = {"k": [1.5, 2**65, "\u00e9", None, {"n": -1e-7}], "nan": float("nan")}
    rc, out, err = run_child(tmp_path, None, raw="\n " + json.dumps(payload(code, input=echo)) + " \n")
    assert rc == 0, err
    assert out == json.dumps({"ok": True, "result": [echo, values]}) + "\n"


@needs_child
@pytest.mark.parametrize("ret,expected", [
    ("x = []; x.append(x); return x", "[[...]]"),
    ("return {(1, 2): 3}", "{(1, 2): 3}"),
    ("return b'ab'", "b'ab'"),
    ("return object", "<class 'object'>"),
])
def test_child_repr_fallback(tmp_path, ret, expected):
    rc, out, err = run_child(tmp_path, payload(f"def f(input):\n    {ret}\n"))
    assert rc == 0, err
    assert json.loads(out) == {"ok": True, "result": expected}


@needs_child
@pytest.mark.parametrize("p,raw", [
    (None, "\ufeff" + json.dumps({"mode": "sandbox_isolated", "code": "", "function_name": "f", "input": 1})),
    (None, json.dumps({"mode": "sandbox_isolated"}) + " {}"),
    (None, ""),
    ({"mode": "other", "code": "def f(i):\n    open('ran', 'w')\n", "function_name": "f", "input": 1}, None),
    ({"mode": 5, "code": "", "function_name": "f", "input": 1}, None),
    # Started for an executor that is no longer its parent: nothing runs.
    ({"mode": "sandbox_isolated", "code": "def f(i):\n    open('ran', 'w')\n", "function_name": "f", "input": 1,
      "_parent_pid": 1}, None),
    ({"code": "", "function_name": "f", "input": 1}, None),
    ({"mode": "sandbox_net", "allowlist": [["x"]], "code": "", "function_name": "f", "input": 1}, None),
    ({"mode": "sandbox_net", "allowlist": 5, "code": "", "function_name": "f", "input": 1}, None),
    (None, "{not json"),
    (None, "[1, 2]"),
])
def test_child_fails_closed(tmp_path, p, raw):
    rc, out, err = run_child(tmp_path, p, raw=raw)
    assert rc == 1 and out == "" and "Traceback" in err
    assert not (tmp_path / "work" / "ran").exists()


def test_child_without_argument_and_as_a_module():
    p = subprocess.run([sys.executable, "-I", "-c", LOADER], env={}, capture_output=True, text=True, timeout=60)
    assert p.returncode == 1 and p.stdout == ""
    assert callable(_sandbox_exec._set_limits) and callable(_sandbox_exec._install_import_guard)


@needs_child
def test_child_exit_request_gives_no_line(tmp_path):
    rc, out, _ = run_child(tmp_path, payload("def f(input):\n    raise SystemExit(3)\n"))
    assert rc == 3 and out == ""


@needs_child
def test_network_block_in_isolated_mode(tmp_path):
    code = ESCAPE_TO_OS + """
def f(input):
    g = _os()['sys'].modules['socket'].__dict__
    try:
        g['create_connection'](('127.0.0.1', 9))
    except OSError as e:
        first = str(e)
    try:
        g['_socket'].socket(2, 1)
    except OSError as e:
        return [first, type(e).__name__]
"""
    rc, out, err = run_child(tmp_path, payload(code))
    assert rc == 0, err
    assert json.loads(out)["result"] == ["network is disabled in this sandbox mode", "PermissionError"]


# ---- the executor ----

# The guard sees every import statement, the standard library's own included.
SOCKET_IMPORTS = ["socket", "_socket", "os", "sys", "io", "_io", "selectors", "enum", "errno", "array", "abc",
                  "collections", "math", "select", "functools", "types", "operator", "keyword", "reprlib",
                  "itertools", "_collections", "heapq", "_weakref", "_thread", "_functools", "_collections_abc",
                  "weakref", "_heapq", "_operator", "re", "copyreg", "_weakrefset", "builtins"]



def executor(bwrap, mode="sandbox_isolated", **kw):
    return ToolExecutor(mode, bwrap=bwrap, **kw)


@needs_sandbox
@pytest.mark.parametrize("bwrap", BWRAP_MODES)
def test_execute_runs_a_tool(bwrap, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    ex = executor(bwrap)
    assert ex.uses_bwrap is bwrap
    r = ex.execute("def echo(input):\n    return {'got': input}\n", "echo", {"a": [1, 2.5, None]})
    assert (r.ok, r.result, r.mode, r.error) == (True, {"got": {"a": [1, 2.5, None]}}, "sandbox_isolated", None)
    r = ex.execute("def echo(input):\n    return 1/0\n", "echo", 1)
    assert (r.ok, r.error) == (False, "ZeroDivisionError: division by zero")
    code = ESCAPE_TO_OS + ("def f(input):\n    st = _os()['stat']\n"
                           "    return [st('.').st_mode & 0o777, st('payload.json').st_mode & 0o777]\n")
    assert ex.execute(code, "f", None).result == [0o700, 0o600]
    r = ToolExecutor("in_process", bwrap=bwrap).execute("def f(input):\n    return 1\n", "f", None)
    assert not r.ok and r.mode == "in_process"
    assert r.error == "child exited with status 1: ValueError: unknown sandbox mode: 'in_process'"
    assert list(tmp_path.iterdir()) == []
    assert list(tmp_path.iterdir()) == []  # every working folder removed


@needs_sandbox
@pytest.mark.parametrize("bwrap", BWRAP_MODES)
def test_relative_temporary_folder(bwrap, tmp_path, monkeypatch):
    (tmp_path / "rel").mkdir()
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("TMPDIR", "rel")
    r = executor(bwrap).execute("def f(input):\n    return input + 1\n", "f", 41)
    assert (r.ok, r.result, r.error) == (True, 42, None)
    assert list((tmp_path / "rel").iterdir()) == []


@needs_sandbox
@pytest.mark.parametrize("bwrap", BWRAP_MODES)
def test_a_package_installed_under_tmp_still_runs(bwrap, tmp_path, monkeypatch):
    # A checkout or site-packages under /tmp: the child's own module must stay visible inside the sandbox.
    import importlib.util
    import shutil
    home = tmp_path / "site"
    home.mkdir()
    copy = home / Path(_sandbox_exec.__file__).name
    shutil.copy2(_sandbox_exec.__file__, copy)
    real = importlib.util.find_spec

    def find_spec(name, *args):
        if name == "core.tool_generation._sandbox_exec":
            return importlib.util.spec_from_file_location(name, copy)
        return real(name, *args)

    monkeypatch.setattr(importlib.util, "find_spec", find_spec)
    r = executor(bwrap).execute("def f(input):\n    return input * 2\n", "f", 21)
    assert (r.ok, r.result, r.error) == (True, 42, None)


PLAIN_OS = """
import os
def _os():
    return os.__dict__
"""


@needs_sandbox
@pytest.mark.parametrize("bwrap", BWRAP_MODES)
@pytest.mark.parametrize("route", ["subclasses", "plain"])
def test_escapes_are_stopped(bwrap, route, tmp_path):
    canary = tmp_path / "canary.txt"
    canary.write_text("secret canary")
    canary.chmod(0o600)
    before = canary.stat()
    marker = tmp_path / "marker"
    if route == "plain":  # os imported outright, the network open
        ex = executor(bwrap, mode="sandbox_net", allowlist=SOCKET_IMPORTS)
    else:  # the loaded os reached through the class tree, past the import guard
        ex = executor(bwrap)
    code = (PLAIN_OS if route == "plain" else ESCAPE_TO_OS) + textwrap.dedent("""
    def attempt(input):
        g = _os()
        what = input['what']
        try:
            if what == 'canary':
                return open(input['path']).read()
            if what == 'environ':
                return open('/proc/%d/environ' % g['getppid']()).read()
            if what == 'fork':
                for _ in range(5):
                    g['fork']()
                return 'forked'
            if what == 'system':
                return g['system']('touch ' + input['path'])
            if what == 'exec':
                g['execv']('/bin/sh', ['sh', '-c', 'touch ' + input['path']])
            if what == 'write_outside':
                open(input['path'], 'w').write('x')
                return 'written'
            if what == 'big_file':
                with open('big', 'w') as f:
                    f.write('x' * (20 << 20))
                return 'wrote 20 MiB'
            if what == 'memory':
                return len(bytearray(1 << 30))
            if what == 'signal':
                g['kill'](g['getppid'](), 0)
                return 'signalled the executor'
            if what == 'signal_all':
                g['kill'](-1, 0)
                return 'signalled every process'
            if what == 'self':
                g['kill'](g['getpid'](), 0)
                return 'signalled itself'
            if what == 'chmod':
                g['chmod'](input['path'], 0o666)
                return 'changed its mode'
            if what == 'utime':
                g['utime'](input['path'], (0, 0))
                return 'changed its times'
            if what == 'xattr':
                g['setxattr'](input['path'], 'user.vt', b'1')
                return 'set an attribute'
            if what == 'memfd':  # memory beyond the address-space limit
                fd = g['memfd_create']('x')
                g['ftruncate'](fd, 8 << 20)
                return 'made an anonymous file'
            if what == 'chmod_by_fd':
                fd = g['open'](input['path'], g['O_PATH'])
                g['chmod'](fd, 0o666)
                return 'changed its mode by descriptor'

        except BaseException as e:
            return 'stopped: ' + type(e).__name__
    """)
    results = {what: ex.execute(code, "attempt", {"what": what, "path": str(path)})
               for what, path in [("canary", canary), ("environ", ""), ("fork", ""), ("system", marker),
                                  ("exec", marker), ("write_outside", tmp_path / "out.txt"), ("big_file", ""),
                                  ("memory", ""), ("signal", ""), ("signal_all", ""), ("self", ""),
                                  ("chmod", canary), ("utime", canary), ("xattr", canary), ("chmod_by_fd", canary),
                                  ("memfd", "")]}
    for what, r in results.items():
        assert r.ok, (what, r.error)
        if what == "system":
            assert r.result != 0
        elif what == "self":
            assert r.result == "signalled itself"
        else:
            assert str(r.result).startswith("stopped: "), (what, r.result)
    assert results["big_file"].result == "stopped: OSError"
    assert results["memory"].result == "stopped: MemoryError"
    assert not marker.exists() and not (tmp_path / "out.txt").exists()
    after = canary.stat()  # Landlock leaves metadata alone: the filter must refuse it
    assert (after.st_mode, after.st_mtime_ns) == (before.st_mode, before.st_mtime_ns)


@needs_sandbox
@pytest.mark.parametrize("bwrap", BWRAP_MODES)
def test_loopback_listener_hears_nothing(bwrap):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        listener.settimeout(0.5)
        port = listener.getsockname()[1]
        code = ESCAPE_TO_OS + """
def f(input):
    out = []
    g = _os()['sys'].modules['socket'].__dict__
    for make in (lambda: g['_socket'].socket(2, 1), lambda: g['_socket'].socket(1, 1),
                 lambda: g['_socket'].socket(16, 3)):
        try:
            s = make()
            s.connect(('127.0.0.1', input))
            out.append('connected')
        except Exception as e:
            out.append(type(e).__name__)
    return out
"""
        r = executor(bwrap).execute(code, "f", port)
        assert r.ok and r.result == ["PermissionError"] * 3
        with pytest.raises(socket.timeout):
            listener.accept()


@needs_sandbox
@needs_landlock_net
def test_net_mode_allows_inet_only_and_no_bind():
    code = """
import socket
def f(input):
    out = []
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(('127.0.0.1', 0))
        out.append('bound')
    except OSError as e:
        out.append(type(e).__name__)
    for fam in (socket.AF_UNIX, socket.AF_NETLINK):
        try:
            socket.socket(fam, socket.SOCK_DGRAM)
            out.append('made')
        except OSError as e:
            out.append(type(e).__name__)
    return out
"""
    r = ToolExecutor("sandbox_net", allowlist=SOCKET_IMPORTS).execute(code, "f", None)
    assert r.ok and r.result == ["PermissionError", "PermissionError", "PermissionError"]


@needs_child
def test_processor_time_limit_ends_a_busy_loop():
    # (Inside bubblewrap the child's processor time is not reported back, so the reason is told without it.)
    # A wall clock well past the 5 s of processor time, so that a loaded machine cannot make it a time-out.
    r = ToolExecutor(bwrap=False, timeout_s=120).execute("def f(input):\n    while True:\n        pass\n", "f", None)
    assert (r.ok, r.error) == (False, "killed by SIGKILL (processor time limit)")


@needs_sandbox
def test_wall_clock_kills_a_sleeper(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    ex = ToolExecutor("sandbox_net", allowlist=["time"], timeout_s=1.5)
    r = ex.execute("import time\ndef f(input):\n    time.sleep(30)\n", "f", None)
    assert (r.ok, r.error) == (False, "timed out after 1.5 s")
    assert list(tmp_path.iterdir()) == []


SESSION_HOP = """
import sys
from core.tool_generation.execution import ToolExecutor
code = sys.argv[1]
r = ToolExecutor("sandbox_isolated", bwrap=sys.argv[2] == "1", timeout_s=1.5).execute(code, "f", None)
print(r.error, flush=True)
"""


@needs_sandbox
@pytest.mark.parametrize("bwrap", BWRAP_MODES)
def test_wall_clock_kills_a_child_that_left_its_group(bwrap, tmp_path):
    # A child that joins another process group of the session escapes a kill
    # of its own group; the executor must still end it, not wait forever.
    code = ESCAPE_TO_OS + ("def f(input):\n    g = _os()\n    try:\n"
                           "        g['setpgid'](0, g['getpgid'](g['getppid']()))\n    except OSError:\n        pass\n"
                           "    g['sys'].modules['time'].sleep(60)\n")
    env = dict(os.environ, TMPDIR=str(tmp_path))
    p = subprocess.run([sys.executable, "-c", SESSION_HOP, code, "1" if bwrap else "0"], env=env,
                       capture_output=True, text=True, timeout=45)
    assert p.returncode == 0, p.stderr
    assert p.stdout.strip() == "timed out after 1.5 s"
    assert list(tmp_path.iterdir()) == []


@needs_sandbox
def test_output_the_tool_prints_does_not_hide_its_result():
    ex = ToolExecutor()
    r = ex.execute("def f(input):\n    print('noise\\n{\"ok\": false}', end='')\n    return 7\n", "f", None)
    assert (r.ok, r.result) == (True, 7)
    r = ex.execute("def f(input):\n    print('{\"ok\": true, \"result\": 1}')\n    raise SystemExit(0)\n", "f", None)
    assert (r.ok, r.result) == (True, 1)  # the tool's own last line stands: it can only forge its own result
    r = ex.execute("def f(input):\n    print('x')\n    raise SystemExit(0)\n", "f", None)
    assert (r.ok, r.error) == (False, "unreadable result from the tool")


@needs_sandbox
def test_output_is_capped():
    r = ToolExecutor(output_cap=4096).execute("def f(input):\n    print('x' * 100000)\n    return 1\n", "f", None)
    assert (r.ok, r.error) == (False, "output exceeded 4096 bytes")


@needs_sandbox
def test_environment_is_empty(monkeypatch):
    monkeypatch.setenv("VT_SECRET_FOR_TEST", "hunter2")
    code = ESCAPE_TO_OS + "def f(input):\n    return dict(_os()['environ'])\n"
    r = ToolExecutor().execute(code, "f", None)
    assert r.ok and "VT_SECRET_FOR_TEST" not in r.result


@needs_sandbox
def test_sixteen_threads_execute_at_once():
    ex = ToolExecutor()
    code = "def sq(input):\n    return input * input\n"
    with ThreadPoolExecutor(16) as pool:
        results = list(pool.map(lambda i: ex.execute(code, "sq", i), range(32)))
    assert [r.result for r in results] == [i * i for i in range(32)]


def test_executor_arguments():
    with pytest.raises(TypeError):
        ToolExecutor().execute("def f(i): pass", "f", object())
    with pytest.raises(ValueError):
        ToolExecutor(timeout_s=0)
    with pytest.raises(TypeError):
        ToolExecutor(5)


def children_mentioning(text):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            cmd = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        # The sandbox child (or bubblewrap around it); tmp_path itself names pytest.
        if text in cmd and "_sandbox_exec" in cmd:
            found.append((pid, cmd))
    return found


HOST_SCRIPT = """
import os, signal, sys, threading, time
from core.tool_generation.execution import ToolExecutor
ex = ToolExecutor("sandbox_net", allowlist=["time"])
code = "import time\\ndef f(input):\\n    time.sleep(60)\\n"
if sys.argv[1] == "interrupt":
    threading.Timer(2.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    try:
        ex.execute(code, "f", None)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
else:
    threading.Thread(target=ex.execute, args=(code, "f", None), daemon=True).start()
    time.sleep(2.0)
    print("leaving", flush=True)
"""


@needs_sandbox
@pytest.mark.parametrize("how", ["interrupt", "exit"])
def test_interrupt_and_interpreter_exit_leave_no_child(tmp_path, how):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    p = subprocess.run([sys.executable, "-c", HOST_SCRIPT, how], env=env, capture_output=True, text=True, timeout=30)
    assert p.returncode == 0, p.stderr
    assert p.stdout.strip() == ("interrupted" if how == "interrupt" else "leaving")
    deadline = threading.Event()
    for _ in range(50):
        if not children_mentioning(str(tmp_path)):
            break
        deadline.wait(0.1)
    assert children_mentioning(str(tmp_path)) == []
    if how == "interrupt":
        assert list(tmp_path.iterdir()) == []


# Enough of the standard library for ctypes, which reaches system calls the os module has no name for.
CTYPES_IMPORTS = ["ctypes", "_ctypes", "os", "sys", "struct", "_struct", "types", "abc", "stat", "posixpath",
                  "genericpath", "_collections_abc", "posix", "time", "_io", "io", "_weakref", "os.path", "re",
                  "enum", "functools", "operator", "keyword", "reprlib", "collections", "itertools", "_collections",
                  "_functools", "_operator", "copyreg", "_thread", "_weakrefset", "weakref", "heapq", "_heapq", "_sre",
                  "_locale", "errno", "builtins", "codecs", "_codecs", "encodings"]

KILLED_HOST = """
import glob, os, signal, sys, threading, time
from core.tool_generation.execution import ToolExecutor
ex = ToolExecutor("sandbox_net", bwrap=sys.argv[1] == "1", allowlist=sys.argv[2].split(","), timeout_s=60)
code = '''
import ctypes, time
def f(input):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, 0, 0, 0, 0)  # PR_SET_PDEATHSIG: none
    open('ready', 'w').close()
    time.sleep(60)
'''
threading.Thread(target=ex.execute, args=(code, "f", None), daemon=True).start()
for _ in range(600):
    if glob.glob(os.path.join(os.environ["TMPDIR"], "vt-tool-*", "ready")):
        break
    time.sleep(0.05)
print("killing", flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""


@needs_sandbox
@pytest.mark.parametrize("bwrap", BWRAP_MODES)
def test_a_killed_executor_leaves_no_child_even_if_the_tool_clears_its_death_signal(bwrap, tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    p = subprocess.run([sys.executable, "-c", KILLED_HOST, "1" if bwrap else "0", ",".join(CTYPES_IMPORTS)], env=env,
                       capture_output=True, text=True, timeout=60)
    assert p.returncode == -9 and p.stdout.strip() == "killing", p.stderr
    assert list(tmp_path.glob("vt-tool-*/ready")), "the tool never started"
    pause = threading.Event()
    for _ in range(50):
        if not children_mentioning(str(tmp_path)):
            break
        pause.wait(0.1)
    left = children_mentioning(str(tmp_path))
    for pid, _ in left:
        try:
            os.kill(int(pid), 9)
        except OSError:
            pass
    assert left == []


def _names_loaded_by(statement):
    # Every name an import of these modules passes to the guard, relative ones included.
    out = subprocess.run([sys.executable, "-I", "-c", statement + "; import sys; "
                          "print(','.join(sorted({p for m in sys.modules for p in m.split('.')} | {''})))"],
                         capture_output=True, text=True, check=True)
    return out.stdout.strip().split(",")


@needs_sandbox
@pytest.mark.skipif(not os.path.isdir("/etc/ssl/private") or not os.access("/etc/ssl/private", os.R_OK | os.X_OK),
                    reason="no readable private key folder to keep out")
@pytest.mark.parametrize("bwrap", BWRAP_MODES)
def test_network_mode_reads_certificates_but_not_private_keys(bwrap):
    code = """
import os, ssl
def f(input):
    try:
        keys = os.listdir('/etc/ssl/private')
    except OSError as e:
        keys = type(e).__name__
    return [keys, isinstance(ssl.create_default_context(), ssl.SSLContext)]
"""
    r = ToolExecutor("sandbox_net", bwrap=bwrap, allowlist=_names_loaded_by("import os, ssl")).execute(code, "f", None)
    assert r.ok, r.error
    assert r.result[1] is True and r.result[0] in ("PermissionError", "FileNotFoundError")
