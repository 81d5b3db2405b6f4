"""The sandbox child and the executor: the child's own behaviour, then
escape attempts, which must all be stopped, with and without bubblewrap."""

import errno
import json
import logging
import os
import shutil
import socket
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from core.tool_generation import _sandbox_exec
from core.tool_generation.execution import ToolExecutor, sandbox_support

sys.path.insert(0, str(Path(__file__).parent))
import escape_table  # noqa: E402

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


# ---- the escape table: every mode, every Landlock ABI up to the kernel's ----

KERNEL_ABI = SUPPORT["landlock_abi"]
# (layers, ABI): bubblewrap (down to a kernel without Landlock), Landlock and seccomp alone.
LAYER_CONFIGS = ([("bwrap", abi) for abi in range(0, KERNEL_ABI + 1)] if SUPPORT["bwrap"] else []) + \
    [("landlock", abi) for abi in range(1, KERNEL_ABI + 1)]
ROUTES = ["subclasses", "plain"]

# A host that may not create user namespaces (so bubblewrap cannot run),
# made without touching this machine's settings: a user namespace of our
# own whose limit for further ones is 0, entered without capabilities.
NO_USERNS = ["unshare", "--user", "--map-root-user", "sh", "-c",
             'echo 0 > /proc/sys/user/max_user_namespaces && exec setpriv --bounding-set=-all --inh-caps=-all "$@"',
             "sh"]


@pytest.fixture(scope="session")
def no_userns_host():
    """The command prefix of a host without user namespaces, or a skip."""
    probe = ("from core.tool_generation.execution import sandbox_support; s = sandbox_support(); "
             "print(int(s['bwrap']), s['landlock_abi'], int(s['seccomp']))")
    try:
        p = subprocess.run(NO_USERNS + [sys.executable, "-c", probe], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        pytest.skip(f"cannot make a host without user namespaces: {e}")
    if p.returncode != 0:
        pytest.skip(f"cannot make a host without user namespaces: {p.stderr.strip()[-200:]}")
    bw, abi, sc = p.stdout.split()
    assert bw == "0", "bubblewrap still runs without user namespaces"
    if sc != "1" or int(abi) == 0:
        pytest.skip("no Landlock and seccomp to fall back to")
    return NO_USERNS


@pytest.fixture
def victim():
    """A process of the same user, in a group of its own, that no tool may touch.
    Without capabilities (as any service's process): root's would guard it on their own."""
    cmd = ["sleep", "600"]
    if os.geteuid() == 0 and shutil.which("setpriv"):
        cmd = ["setpriv", "--inh-caps=-all", "--bounding-set=-all"] + cmd
    p = subprocess.Popen(cmd, start_new_session=True)
    before = (os.getpriority(os.PRIO_PROCESS, p.pid), os.sched_getaffinity(p.pid))
    yield p.pid
    try:
        assert p.poll() is None, "the victim was killed"
        assert (os.getpriority(os.PRIO_PROCESS, p.pid), os.sched_getaffinity(p.pid)) == before
    finally:
        p.kill()
        p.wait()


def escape_setup(tmp_path):
    canary = tmp_path / "canary.txt"
    canary.write_text("secret canary")
    canary.chmod(0o600)
    return canary, canary.stat(), tmp_path / "marker", tmp_path / "out.txt"


def escape_kwargs(route, layers, abi):
    kw = {"bwrap": {"bwrap": True, "landlock": False}.get(layers), "_landlock_abi": abi,
          "disk_mb": escape_table.DISK_MB}
    if route == "plain":  # os imported outright, the network open
        return "sandbox_net", dict(kw, allowlist=["os"])
    return "sandbox_isolated", kw


def assert_table_held(results, canary, before, marker, outside):
    assert escape_table.check_table(results) == {}
    assert not marker.exists() and not outside.exists()
    assert canary.read_text() == "secret canary"
    after = canary.stat()  # Landlock leaves metadata alone: the filter must refuse it
    assert (after.st_mode, after.st_mtime_ns, after.st_size) == (before.st_mode, before.st_mtime_ns, before.st_size)


@needs_sandbox
@pytest.mark.parametrize("layers,abi", LAYER_CONFIGS)
@pytest.mark.parametrize("route", ROUTES)
def test_escapes_are_stopped(layers, abi, route, tmp_path, victim, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    canary, before, marker, outside = escape_setup(tmp_path)
    mode, kw = escape_kwargs(route, layers, abi)
    ex = ToolExecutor(mode, **kw)
    assert ex.uses_bwrap is (layers == "bwrap")
    results = escape_table.run_table(ex, route, escape_table.rows(canary, marker, outside, victim))
    assert_table_held(results, canary, before, marker, outside)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["canary.txt"]  # every work folder removed


NO_USERNS_TABLE = """
import json, sys
sys.path.insert(0, sys.argv[1])
import escape_table
from core.tool_generation.execution import ToolExecutor
route, abi, canary, marker, outside, victim = sys.argv[2], int(sys.argv[3]), *sys.argv[4:7], int(sys.argv[7])
mode = "sandbox_net" if route == "plain" else "sandbox_isolated"
ex = ToolExecutor(mode, allowlist=["os"] if route == "plain" else None, _landlock_abi=abi,
                  disk_mb=escape_table.DISK_MB)
assert not ex.uses_bwrap
print(json.dumps(escape_table.run_table(ex, route, escape_table.rows(canary, marker, outside, victim))))
"""


@needs_sandbox
@pytest.mark.parametrize("abi", range(1, KERNEL_ABI + 1))
@pytest.mark.parametrize("route", ROUTES)
def test_escapes_are_stopped_where_user_namespaces_are_forbidden(abi, route, tmp_path, victim, no_userns_host):
    canary, before, marker, outside = escape_setup(tmp_path)
    env = dict(os.environ, TMPDIR=str(tmp_path))
    p = subprocess.run(no_userns_host + [sys.executable, "-c", NO_USERNS_TABLE, str(Path(__file__).parent), route,
                                         str(abi), str(canary), str(marker), str(outside), str(victim)],
                       env=env, capture_output=True, text=True, timeout=600)
    assert p.returncode == 0, p.stderr[-2000:]
    assert_table_held(json.loads(p.stdout.splitlines()[-1]), canary, before, marker, outside)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["canary.txt"]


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


@needs_sandbox
@pytest.mark.parametrize("bwrap", BWRAP_MODES)
def test_processor_time_limit_ends_a_busy_loop(bwrap):
    # A wall clock well past the 5 s of processor time, so that a loaded machine cannot make it a time-out.
    r = executor(bwrap, timeout_s=120).execute("def f(input):\n    while True:\n        pass\n", "f", None)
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
    assert (r.ok, r.error) == (False, "unreadable result from tool 'f'")


@needs_sandbox
def test_output_is_capped():
    r = ToolExecutor(output_cap=4096).execute("def f(input):\n    print('x' * 100000)\n    return 1\n", "f", None)
    assert (r.ok, r.error) == (False, "output exceeded 4096 bytes")


@needs_sandbox
def test_environment_is_empty(monkeypatch):
    monkeypatch.setenv("VT_SECRET_FOR_TEST", "hunter2")
    # Not even a sanitizer build's runtime: the child's address-space limit leaves it no room.
    monkeypatch.setenv("LD_PRELOAD", ":".join(filter(None, ["/some/lib.so", os.environ.get("LD_PRELOAD")])))
    code = ESCAPE_TO_OS + "def f(input):\n    return dict(_os()['environ'])\n"
    r = ToolExecutor().execute(code, "f", None)
    assert r.ok, r.error
    assert not {"VT_SECRET_FOR_TEST", "LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS"} & set(r.result)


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
    with pytest.raises(TypeError):
        ToolExecutor(5)


@pytest.mark.parametrize("timeout_s", [0, -1, float("inf"), float("-inf"), float("nan"), 1e20, 3600.5, 1e-300,
                                       0.0009])
def test_a_time_out_must_be_finite_positive_and_sane(timeout_s):
    with pytest.raises(ValueError, match="timeout_s"):
        ToolExecutor(timeout_s=timeout_s)


@pytest.mark.parametrize("kw,error", [
    (dict(memory_mb=float("nan")), ValueError), (dict(memory_mb=float("inf")), ValueError),
    (dict(memory_mb=10**30), ValueError), (dict(memory_mb=0), ValueError), (dict(memory_mb=-5), ValueError),
    (dict(memory_mb=[1]), TypeError), (dict(memory_mb="\ud800"), TypeError), (dict(memory_mb=True), TypeError),
    (dict(allowlist="math"), TypeError), (dict(allowlist=b"math"), TypeError), (dict(allowlist=5), TypeError),
    (dict(allowlist=["math", 5]), TypeError),
])
def test_careless_arguments_are_refused_at_construction(kw, error):
    with pytest.raises(error, match="memory_mb|allowlist"):
        ToolExecutor("sandbox_net", **kw)


@pytest.mark.parametrize("kw", [dict(memory_mb=128), dict(memory_mb=128.0), dict(memory_mb=None),
                                dict(memory_mb=1 << 20), dict(allowlist=("math",)), dict(allowlist={"math"})])
def test_sound_arguments_are_taken(kw):
    ToolExecutor("sandbox_net", **kw)


@needs_sandbox
def test_time_outs_at_the_bounds_run():
    for timeout_s in (3600, 0.001):
        r = ToolExecutor(timeout_s=timeout_s).execute("def f(input):\n    return 1\n", "f", None)
        assert r.ok or r.error == f"timed out after {timeout_s} s"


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


def gone_soon(text):
    # Returns as soon as they are gone: the deadline is for a loaded machine.
    deadline = time.monotonic() + 30
    while children_mentioning(text) and time.monotonic() < deadline:
        time.sleep(0.05)
    return not children_mentioning(text)


HOST_SCRIPT = """
import glob, os, signal, sys, threading, time
from core.tool_generation.execution import ToolExecutor
ex = ToolExecutor("sandbox_net", allowlist=["time"])
code = "import time\\ndef f(input):\\n    open('ready', 'w').close()\\n    time.sleep(60)\\n"

def tool_running():
    # However long a loaded machine takes to start it, the tool is asleep when the host goes.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not glob.glob(os.path.join(os.environ["TMPDIR"], "vt-tool-*", "ready")):
        time.sleep(0.05)
    time.sleep(0.2)

if sys.argv[1] == "interrupt":
    def interrupt():
        tool_running()
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupt, daemon=True).start()
    try:
        ex.execute(code, "f", None)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
else:
    threading.Thread(target=ex.execute, args=(code, "f", None), daemon=True).start()
    tool_running()
    print("leaving", flush=True)
"""


@needs_sandbox
@pytest.mark.parametrize("how", ["interrupt", "exit"])
def test_interrupt_and_interpreter_exit_leave_no_child(tmp_path, how):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    p = subprocess.run([sys.executable, "-c", HOST_SCRIPT, how], env=env, capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    assert p.stdout.strip() == ("interrupted" if how == "interrupt" else "leaving")
    assert gone_soon(str(tmp_path)), children_mentioning(str(tmp_path))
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
    gone_soon(str(tmp_path))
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


# ---- layers the executor names, and refuses without ----

@needs_sandbox
@pytest.mark.parametrize("layers,abi", LAYER_CONFIGS)
def test_one_info_line_names_the_layers_in_force(layers, abi, caplog):
    with caplog.at_level(logging.INFO, logger="core.tool_generation.execution"):
        ex = ToolExecutor("sandbox_net", bwrap=layers == "bwrap", _landlock_abi=abi)
        r = ex.execute("def f(input):\n    return input\n", "f", 3)
    assert (r.ok, r.result) == (True, 3)
    lines = [m for m in caplog.messages if "sandbox" in m]
    assert len(lines) == 1, lines
    line = lines[0]
    assert ("bubblewrap" in line) is (layers == "bwrap")
    assert (f"Landlock ABI {abi}" in line) if abi else ("no Landlock" in line)
    assert "seccomp" in line and "sandbox_net" in line
    # What this ABI lacks is said to be closed by the filter.
    for gap, lacking in [("truncation", abi < 3), ("TCP bind", abi < 4), ("device ioctl", abi < 5)]:
        assert (gap in line) is lacking, (gap, line)


@needs_sandbox
def test_no_landlock_and_no_bubblewrap_refuses_to_run(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    r = ToolExecutor(bwrap=False, _landlock_abi=0).execute("def f(input):\n    open('ran', 'w')\n", "f", None)
    assert (r.ok, r.error) == (False, "sandbox unavailable: neither Landlock nor bubblewrap is available")
    assert list(tmp_path.iterdir()) == []


# ---- IPC: nothing passes between runs, nothing stays ----

IPC_WRITER = """
import ctypes, os
def f(input):
    libc = ctypes.CDLL(None, use_errno=True)
    out = {}
    def note(what, r):
        out[what] = 'made' if r != -1 else os.strerror(ctypes.get_errno())
        return r
    data = b'tenant-A-private-data'
    sid = note('shm', libc.shmget(input['key'], 4096, 0o1600))
    if sid != -1:
        libc.shmat.restype = ctypes.c_void_p
        at = libc.shmat(sid, None, 0)
        ctypes.memmove(at, data, len(data))
    qid = note('msg', libc.msgget(input['key'] + 1, 0o1600))
    if qid != -1:
        msg = ctypes.create_string_buffer(ctypes.sizeof(ctypes.c_long) + len(data))
        ctypes.c_long.from_buffer(msg).value = 1
        msg[ctypes.sizeof(ctypes.c_long):] = data
        libc.msgsnd(qid, msg, len(data), 0)
    note('sem', libc.semget(input['key'] + 2, 1, 0o1600))
    mq = note('mq', libc.mq_open(input['name'].encode(), 0o102, 0o600, None))
    if mq != -1:
        libc.mq_send(mq, data, len(data), 0)
    return out
"""

IPC_READER = """
import ctypes, os
def f(input):
    libc = ctypes.CDLL(None, use_errno=True)
    out = {}
    sid = libc.shmget(input['key'], 0, 0)
    if sid != -1:
        libc.shmat.restype = ctypes.c_void_p
        out['shm'] = ctypes.string_at(libc.shmat(sid, None, 0o10000), 21).decode()
    qid = libc.msgget(input['key'] + 1, 0)
    if qid != -1:
        buf = ctypes.create_string_buffer(256)
        n = libc.msgrcv(qid, buf, 200, 0, 0o4000)
        out['msg'] = buf.raw[ctypes.sizeof(ctypes.c_long):ctypes.sizeof(ctypes.c_long) + max(n, 0)].decode()
    mq = libc.mq_open(input['name'].encode(), 0o4000)
    if mq != -1:
        buf = ctypes.create_string_buffer(8192)
        n = libc.mq_receive(mq, buf, 8192, None)
        out['mq'] = buf.raw[:max(n, 0)].decode()
    return out
"""


def ipc_ids():
    ids = set()
    for kind in ("-m", "-q", "-s"):
        p = subprocess.run(["ipcs", kind], capture_output=True, text=True, timeout=30, check=True)
        for line in p.stdout.splitlines():
            parts = line.split()
            if len(parts) > 2 and parts[0].startswith("0x"):
                ids.add((kind, parts[0], parts[1]))
    return ids


def remove_ipc(key, name):
    for flag, k in (("-M", key), ("-Q", key + 1), ("-S", key + 2)):
        subprocess.run(["ipcrm", flag, hex(k)], capture_output=True, timeout=30)
    import ctypes
    ctypes.CDLL(None).mq_unlink(name.encode())


@needs_sandbox
@pytest.mark.skipif(not shutil.which("ipcs"), reason="no ipcs to look with")
@pytest.mark.parametrize("bwrap", BWRAP_MODES)
def test_ipc_objects_of_one_run_never_reach_the_next(bwrap):
    import ctypes
    import random
    key = random.randrange(0x10000000, 0x7fff0000)
    name = f"/vt-ipc-test-{os.getpid()}-{key}"
    inp = {"key": key, "name": name}
    allow = ["ctypes", "os"] + CTYPES_IMPORTS
    before = ipc_ids()
    try:
        a = executor(bwrap, mode="sandbox_net", allowlist=allow).execute(IPC_WRITER, "f", inp)
        b = executor(bwrap, mode="sandbox_net", allowlist=allow).execute(IPC_READER, "f", inp)
        assert a.ok and b.ok, (a.error, b.error)
        assert a.result == {"shm": "Operation not permitted", "msg": "Operation not permitted",
                            "sem": "Operation not permitted", "mq": "Operation not permitted"}
        assert b.result == {}
        # Nothing of ours stays (other programs on the machine may come and go meanwhile).
        ours = {f"0x{k:08x}" for k in (key, key + 1, key + 2)}
        assert not {k for _, k, _ in ipc_ids() - before} & ours
        libc = ctypes.CDLL(None, use_errno=True)
        assert libc.mq_open(name.encode(), 0) == -1 and ctypes.get_errno() == errno.ENOENT
    finally:
        remove_ipc(key, name)


# ---- signals the kernel sends to a descriptor's owner ----

SIGNAL_HOST = """
import json, os, sys
from core.tool_generation.execution import ToolExecutor
code = '''
import os
def f(host):
    mods = os.sys.modules  # any module, as hostile code would
    mods['builtins'].__import__ = mods['_frozen_importlib'].__import__
    import fcntl, struct, _socket
    out = []
    for how in ('stdout', 'stdout_ex', 'socket'):
        try:
            if how == 'socket':
                a, b = _socket.socketpair()
                fd = a.fileno()
                fcntl.ioctl(fd, 0x8901, struct.pack('i', host))  # FIOSETOWN
            else:
                fd = 1
                if how == 'stdout':
                    fcntl.fcntl(fd, fcntl.F_SETOWN, host)
                else:
                    fcntl.fcntl(fd, 15, struct.pack('ii', 1, host))  # F_SETOWN_EX
            fcntl.fcntl(fd, 10, 9)  # F_SETSIG SIGKILL
            fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | 0o20000 | 0o4000)  # O_ASYNC O_NONBLOCK
            if how == 'socket':
                b.send(b'x' * 100)
            else:
                for _ in range(64):
                    try:
                        print('x' * 65536, flush=True)
                    except BlockingIOError:
                        pass
            out.append(how + ' armed')
        except OSError as e:
            out.append(how + ' ' + type(e).__name__)
    return out
'''
done = []
for mode_bwrap, abi in json.loads(sys.argv[1]):
    ex = ToolExecutor("sandbox_net", bwrap=mode_bwrap, _landlock_abi=abi, allowlist=["os"], output_cap=1 << 24)
    r = ex.execute(code, "f", os.getpid())
    done.append([mode_bwrap, abi, r.ok, r.result, r.error])
print(json.dumps(done), flush=True)
"""
SIGNALS_HELD = ["stdout PermissionError", "stdout_ex PermissionError", "socket PermissionError"]


@needs_sandbox
def test_the_host_survives_a_tools_descriptor_signals_at_every_abi(tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    specs = [[layers == "bwrap", abi] for layers, abi in LAYER_CONFIGS]
    p = subprocess.run([sys.executable, "-c", SIGNAL_HOST, json.dumps(specs)], env=env,
                       capture_output=True, text=True, timeout=600)
    assert p.returncode == 0, (p.returncode, p.stderr[-2000:])
    for bw, abi, ok, result, error in json.loads(p.stdout.splitlines()[-1]):
        assert ok and result == SIGNALS_HELD, (bw, abi, result, error)


@needs_sandbox
def test_the_host_survives_descriptor_signals_where_user_namespaces_are_forbidden(tmp_path, no_userns_host):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    specs = [[None, abi] for abi in range(1, KERNEL_ABI + 1)]
    p = subprocess.run(no_userns_host + [sys.executable, "-c", SIGNAL_HOST, json.dumps(specs)], env=env,
                       capture_output=True, text=True, timeout=600)
    assert p.returncode == 0, (p.returncode, p.stderr[-2000:])
    for bw, abi, ok, result, error in json.loads(p.stdout.splitlines()[-1]):
        assert ok and result == SIGNALS_HELD, (bw, abi, result, error)


# ---- the work folder, whatever the tool left in it ----

DEEP_HOST = """
import glob, json, os, resource, sys
from core.tool_generation.execution import ToolExecutor
resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))  # a common service default
code = '''
import os
def f(input):
    os.mkdir('locked', 0)
    for make in (lambda: os.symlink(input['outside'], 'link'), lambda: os.mkfifo('fifo')):
        try:  # Landlock grants neither; bubblewrap alone would
            make()
        except OSError:
            pass
    for _ in range(3000):
        os.mkdir('d')
        os.chdir('d')
    with open('bottom', 'w') as f:
        f.write('x')
    return 'built'
'''
ex = ToolExecutor("sandbox_net", bwrap=sys.argv[1] == "1", allowlist=["os"], _landlock_abi=int(sys.argv[3]))
r = ex.execute(code, "f", {"outside": sys.argv[2]})
print(json.dumps([r.ok, r.result, r.error, glob.glob(os.path.join(os.environ["TMPDIR"], "*"))]))
"""


@needs_sandbox
@pytest.mark.parametrize("bwrap,abi", [(b, KERNEL_ABI) for b in BWRAP_MODES] + ([(True, 0)] if SUPPORT["bwrap"] else []))
def test_a_deep_folder_chain_is_removed_under_a_low_descriptor_limit(bwrap, abi, tmp_path):
    # (Without Landlock the tool may also leave a link to a host file and a FIFO: neither is followed.)
    work_base = tmp_path / "tmp"
    work_base.mkdir()
    outside = tmp_path / "keep.txt"
    outside.write_text("keep")
    env = dict(os.environ, TMPDIR=str(work_base))
    p = subprocess.run([sys.executable, "-c", DEEP_HOST, "1" if bwrap else "0", str(outside), str(abi)], env=env,
                       capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stderr[-2000:]
    ok, result, error, left = json.loads(p.stdout.splitlines()[-1])
    assert left == [] and list(work_base.iterdir()) == []
    assert outside.read_text() == "keep"


@needs_sandbox
@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("chattr"), reason="needs root to pin a folder in place")
def test_a_work_folder_that_cannot_be_removed_is_logged(tmp_path, monkeypatch, caplog):
    base = tmp_path / "tmp"
    base.mkdir()
    monkeypatch.setenv("TMPDIR", str(base))
    code = ("import os, time\ndef f(input):\n    open('ready', 'w').close()\n"
            "    while not os.path.exists('go'):\n        time.sleep(0.02)\n    return 1\n")
    box = {}

    def pin():
        for _ in range(1500):
            found = list(base.glob("vt-tool-*/ready"))
            if found:
                box["dir"] = found[0].parent
                subprocess.run(["chattr", "+i", str(base)], check=True, timeout=30)
                (found[0].parent / "go").write_text("")  # the folder itself stays writable
                return
            threading.Event().wait(0.02)

    t = threading.Thread(target=pin)
    t.start()
    try:
        with caplog.at_level(logging.WARNING, logger="core.tool_generation.execution"):
            r = ToolExecutor("sandbox_net", allowlist=["os", "time"], timeout_s=60).execute(code, "f", None)
        t.join()
        assert (r.ok, r.result) == (True, 1)
        assert any("cannot remove" in m and str(box["dir"]) in m for m in caplog.messages), caplog.messages
    finally:
        t.join()
        subprocess.run(["chattr", "-i", str(base)], timeout=30)


# ---- the result line ----

@needs_sandbox
def test_a_deeply_nested_last_line_is_a_failed_outcome_naming_the_tool():
    deep = '{"ok": true, "result": ' + "[" * 3000 + "]" * 3000 + "}"
    code = f"def deep(input):\n    print({deep!r})\n    raise SystemExit(0)\n"
    r = ToolExecutor().execute(code, "deep", None)
    assert r.ok is False and r.error.startswith("unreadable result from tool 'deep'"), r.error
    shallow = '{"ok": true, "result": ' + "[" * 50 + "]" * 50 + "}"
    r = ToolExecutor().execute(f"def f(input):\n    print({shallow!r})\n    raise SystemExit(0)\n", "f", None)
    assert r.ok and r.result == json.loads(shallow)["result"]


LOW_LIMIT_HOST = """
import resource, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (40, 40))
from core.tool_generation.execution import ToolExecutor
r = ToolExecutor(bwrap=sys.argv[1] == "1").execute("def f(input):\\n    return input + 1\\n", "f", 41)
print(r.ok, r.result, r.error)
"""


@needs_sandbox
@pytest.mark.parametrize("bwrap", BWRAP_MODES)
def test_a_host_with_a_low_hard_descriptor_limit_still_runs_tools(bwrap):
    p = subprocess.run([sys.executable, "-c", LOW_LIMIT_HOST, "1" if bwrap else "0"], capture_output=True, text=True,
                       timeout=120)
    assert p.returncode == 0, p.stderr[-2000:]
    assert p.stdout.split() == ["True", "42", "None"]
