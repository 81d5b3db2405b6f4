"""The binding helpers, driven through _vt_bindtest as a host drives a deliverable."""

import asyncio
import builtins
import copy
import dataclasses
import enum
import gc
import json
import logging
import os
import subprocess
import sys
import threading
import time
import types

import pytest

import _vt_bindtest as bt


# --- str enums ---------------------------------------------------------------


def test_enum_is_a_real_strenum_with_table_order_and_identity():
    cls = bt.CheckStatus
    assert issubclass(cls, enum.StrEnum)
    assert cls.__module__ == "_vt_bindtest"
    assert cls.__qualname__ == "CheckStatus"
    assert cls.__doc__ == "Outcome of one check."
    assert [m.name for m in cls] == ["PASS", "FAIL", "NOT_RUN"]
    assert [m.value for m in cls] == ["pass", "fail", "not run"]
    assert cls("pass") is cls.PASS
    assert cls.PASS == "pass"
    assert f"{cls.NOT_RUN}" == "not run"


class CheckStatus(enum.StrEnum):
    """Python's own StrEnum, as the oracle for messages."""

    PASS = "pass"


def test_enum_unknown_value_raises_as_python_enum_does():
    with pytest.raises(ValueError) as ours:
        bt.parse_status("passed")
    with pytest.raises(ValueError) as theirs:
        CheckStatus("passed")
    assert str(ours.value) == str(theirs.value) == "'passed' is not a valid CheckStatus"
    with pytest.raises(ValueError, match=r"^5 is not a valid CheckStatus$"):
        bt.parse_status(5)


@pytest.mark.parametrize(
    "given", ["pass", bt.CheckStatus.PASS, type("S", (str,), {})("pass")], ids=["text", "member", "str-subclass"]
)
def test_enum_accepts_member_or_any_str_with_its_text(given):
    assert bt.parse_status(given) is bt.CheckStatus.PASS
    assert bt.status_text(given) == "pass"


def test_enum_caster_returns_members_and_rejects_wrong_input():
    assert bt.next_status("pass") is bt.CheckStatus.FAIL
    assert bt.all_statuses() == [bt.CheckStatus.NOT_RUN, bt.CheckStatus.PASS]
    assert all(type(s) is bt.CheckStatus for s in bt.all_statuses())
    with pytest.raises(ValueError, match="'nope' is not a valid CheckStatus"):
        bt.status_text("nope")
    with pytest.raises(TypeError):  # not a str: the overload does not match
        bt.status_text(1)


def test_enum_from_cpp_text_uses_the_same_wording():
    assert bt.status_from_text("not run") == 2
    with pytest.raises(ValueError, match=r"""^"it's" is not a valid CheckStatus$"""):
        bt.status_from_text("it's")


@pytest.fixture(scope="module")
def color_owner():
    """Another module owning the Color class, as a deliverable's import would find it."""
    mod = types.ModuleType("_vt_bindtest_colors")
    mod.Color = enum.StrEnum("Color", [("RED", "red"), ("GREEN", "green")], module=mod.__name__)
    sys.modules[mod.__name__] = mod
    yield mod
    del sys.modules[mod.__name__]


def test_enum_class_fetched_from_its_owner_module(color_owner):
    assert bt.color_text("green") == "green"
    assert bt.other_color(color_owner.Color.RED) is color_owner.Color.GREEN
    assert bt.color_from("_vt_bindtest_colors", "red") == 0
    with pytest.raises(ValueError, match="'blue' is not a valid Color"):
        bt.color_from("_vt_bindtest_colors", "blue")


def test_enum_class_that_disagrees_with_the_table_is_refused():
    mod = types.ModuleType("_vt_bindtest_badcolors")
    mod.Color = enum.StrEnum("Color", [("RED", "red"), ("GREEN", "verde")], module=mod.__name__)
    sys.modules[mod.__name__] = mod
    try:
        with pytest.raises(TypeError, match="Color.GREEN does not match"):
            bt.color_from(mod.__name__, "red")
    finally:
        del sys.modules[mod.__name__]


# --- records -------------------------------------------------------------------


def test_frozen_record_construction_repr_eq_hash():
    a = bt.ProjectScope(project_id="p1")
    assert repr(a) == "ProjectScope(project_id='p1', repo_id=None)"
    assert repr(bt.ProjectScope(project_id="it's", repo_id="r")) == (
        "ProjectScope(project_id=\"it's\", repo_id='r')"
    )
    b = bt.ProjectScope(project_id="p1", repo_id=None)
    c = bt.ProjectScope(project_id="p1", repo_id="r1")
    assert a == b and hash(a) == hash(b) and hash(a) == hash(("p1", None))
    assert a != c
    assert len({a, b, c}) == 2
    assert (a == ("p1", None)) is False
    assert a.__eq__(("p1", None)) is NotImplemented
    with pytest.raises(TypeError):
        bt.ProjectScope("p1")  # keyword-only
    with pytest.raises(ValueError, match="project_id must not be empty"):
        bt.ProjectScope(project_id="")


@pytest.mark.parametrize("name", ["project_id", "repo_id", "other"])
def test_frozen_record_refuses_assignment_and_deletion(name):
    scope = bt.ProjectScope(project_id="p1")
    with pytest.raises(dataclasses.FrozenInstanceError, match=f"^cannot assign to field '{name}'$"):
        setattr(scope, name, "x")
    with pytest.raises(AttributeError, match=f"^cannot delete field '{name}'$"):
        delattr(scope, name)
    assert scope.project_id == "p1"


def test_unfrozen_record_is_writable_and_unhashable():
    r = bt.CheckResult(name="lint")
    assert r.status is bt.CheckStatus.NOT_RUN and r.score == 0.0 and r.tags == [] and r.details == {}
    r.status = "pass"
    r.score = 0.5
    assert r.status is bt.CheckStatus.PASS and r.score == 0.5
    with pytest.raises(ValueError, match="'great' is not a valid CheckStatus"):
        r.status = "great"
    with pytest.raises(TypeError, match="unhashable"):
        hash(r)
    assert type(r).__hash__ is None
    assert r == bt.CheckResult(name="lint", status=bt.CheckStatus.PASS, score=0.5)
    assert r != bt.CheckResult(name="lint", status=bt.CheckStatus.PASS, score=0.25)


def test_record_as_dict_is_json_ready():
    r = bt.CheckResult(
        name="lint",
        status="fail",
        tags=["a", "b"],
        scope=bt.ProjectScope(project_id="p1", repo_id="r"),
        details={"n": 1, "nested": [1.5, None, {"k": True}]},
    )
    expected = {
        "name": "lint",
        "status": "fail",
        "score": 0.0,
        "tags": ["a", "b"],
        "scope": {"project_id": "p1", "repo_id": "r"},
        "details": {"n": 1, "nested": [1.5, None, {"k": True}]},
    }
    d = r.as_dict()
    assert d == expected and list(d) == list(expected)
    assert type(d["status"]) is str
    assert json.loads(json.dumps(d)) == expected
    assert r.to_dict() == expected
    assert bt.ProjectScope(project_id="p").as_dict() == {"project_id": "p", "repo_id": None}
    assert not hasattr(bt.ProjectScope(project_id="p"), "to_dict")


def test_record_replace_builds_through_the_constructor():
    a = bt.ProjectScope(project_id="p1", repo_id="r1")
    b = copy.replace(a, repo_id=None) if hasattr(copy, "replace") else a.__replace__(repo_id=None)
    assert b == bt.ProjectScope(project_id="p1") and a.repo_id == "r1"
    assert bt.replace(a, project_id="p2") == bt.ProjectScope(project_id="p2", repo_id="r1")
    with pytest.raises(ValueError, match="project_id must not be empty"):
        a.__replace__(project_id="")
    with pytest.raises(TypeError, match=r"ProjectScope.__init__\(\) got an unexpected keyword argument 'bogus'"):
        a.__replace__(bogus=1)

    r = bt.CheckResult(name="lint", tags=["x"], scope=a)
    r2 = r.with_changes(score=1.0)
    assert (r2.score, r2.tags, r2.scope, r2.name) == (1.0, ["x"], a, "lint")
    r2.tags = ["y"]
    assert r.tags == ["x"]  # a copy, not a view


def test_record_match_args():
    assert bt.ProjectScope.__match_args__ == ("project_id", "repo_id")
    match bt.ProjectScope(project_id="p9", repo_id="r"):
        case bt.ProjectScope(pid, repo):
            assert (pid, repo) == ("p9", "r")
        case _:
            pytest.fail("no match")


# --- named exceptions ---------------------------------------------------------------


BUILTINS = [
    "ValueError", "TypeError", "KeyError", "IndexError", "RuntimeError", "PermissionError",
    "FileNotFoundError", "OSError", "TimeoutError", "OverflowError", "NotImplementedError",
    "AttributeError",
]


@pytest.mark.parametrize("kind", BUILTINS)
def test_vt_builtins_map_to_python_builtins(kind):
    with pytest.raises(getattr(builtins, kind)) as info:
        bt.raise_builtin(kind, "it went wrong")
    assert type(info.value) is getattr(builtins, kind)
    assert info.value.args == ("it went wrong",)


def test_vt_error_and_unregistered_subclasses_map_to_the_nearest_builtin():
    with pytest.raises(RuntimeError) as info:
        bt.raise_builtin("Error", "plain")
    assert type(info.value) is RuntimeError
    with pytest.raises(KeyError) as info:
        bt.raise_builtin("Unmapped", "missing-key")
    assert type(info.value) is KeyError
    assert str(info.value) == "'missing-key'"  # KeyError shows the repr of its text


def test_named_exception_classes():
    cls = bt.BadInputError
    assert issubclass(cls, ValueError) and cls.__module__ == "_vt_bindtest"
    assert cls.__name__ == cls.__qualname__ == "BadInputError"
    assert cls.__doc__ == "The input was refused."
    assert issubclass(bt.BadInputDetailError, cls)
    with pytest.raises(bt.BadInputError) as info:
        bt.raise_builtin("BadInput", "no good")
    assert type(info.value) is bt.BadInputError and str(info.value) == "no good"
    with pytest.raises(bt.BadInputDetailError, match="^finer$"):
        bt.raise_builtin("BadInputDetail", "finer")


def test_installing_common_again_keeps_named_exceptions_first():
    bt.install_common_again(bt)
    bt.install_common_again(bt)
    with pytest.raises(bt.BadInputDetailError):
        bt.raise_builtin("BadInputDetail", "x")
    with pytest.raises(ValueError) as info:
        bt.raise_builtin("ValueError", "x")
    assert type(info.value) is ValueError


def test_named_exception_with_keyword_attributes():
    cls = bt.TenantScopeViolation
    assert issubclass(cls, PermissionError)
    e = cls(operation="search", org_id="o1", rejected=["r2"], returned=["r1", "r2"])
    assert (e.operation, e.org_id, e.rejected, e.returned) == ("search", "o1", ["r2"], ["r1", "r2"])
    assert str(e) == "search returned records outside organisation o1: rejected [r2] of [r1, r2]"
    with pytest.raises(TypeError):
        cls("search", "o1", [], [])  # keyword-only
    with pytest.raises(cls) as info:
        bt.raise_scope_violation("list", "o2")
    v = info.value
    assert (v.operation, v.org_id, v.rejected, v.returned) == ("list", "o2", ["r2"], ["r1", "r2"])
    assert str(v) == "list returned records outside organisation o2: rejected [r2] of [r1, r2]"


def test_plain_std_exceptions_still_reach_python():
    with pytest.raises(RuntimeError, match="^std failure$"):
        bt.raise_builtin("std", "std failure")


# --- JSON ---------------------------------------------------------------------


class Color(enum.IntEnum):
    RED = 1


class Mood(enum.StrEnum):
    CALM = "calm"


class MyFloat(float):
    pass


JSON_CASES = [
    None, True, False, 0, -1, 2**63 - 1, -(2**63), 2**63, 2**64 - 1, 2**64, -(2**63) - 1, 10**40, -(10**40),
    0.1, 1e16, 1e-7, -0.0, float("nan"), float("inf"), float("-inf"), MyFloat(2.5),
    "", "héllo \u2603 \U0001f600", "quote\" back\\ \n\t\x01", "\ud800",
    [], (), [1, [2, (3,)]], {}, {"b": 1, "a": [None]},
    {1: "int", 2.5: "float", True: "t", False: "f", None: "n", "s": "s"},
    {float("nan"): 1, float("inf"): 2, float("-inf"): 3, 1e16: 4},
    Color.RED, [Color.RED], {Color.RED: Mood.CALM}, Mood.CALM, bt.CheckStatus.NOT_RUN,
]


@pytest.mark.parametrize("value", JSON_CASES, ids=repr)
def test_to_json_matches_json_dumps(value):
    assert bt.dumps(value) == json.dumps(value)


def test_to_json_key_collisions_keep_the_last_value_as_loads_would():
    value = {"1": "str", 1: "int"}
    assert bt.roundtrip(value) == json.loads(json.dumps(value))


@pytest.mark.parametrize(
    "value",
    [None, True, 7, 2**64, -(10**30), 1.5, "x\u2603", "\udfff", [1, "a", [None]], {"z": 1, "a": {"k": [2**70]}}],
    ids=repr,
)
def test_to_py_round_trip_keeps_types_and_order(value):
    back = bt.roundtrip(value)
    assert back == value and type(back) is type(value)
    if isinstance(value, dict):
        assert list(back) == list(value)


def test_round_trip_normalises_subclasses_and_tuples():
    back = bt.roundtrip({"c": Color.RED, "m": Mood.CALM, "t": (1, 2), "f": MyFloat(1.5), "b": True})
    assert back == {"c": 1, "m": "calm", "t": [1, 2], "f": 1.5, "b": True}
    assert [type(v) for v in back.values()] == [int, str, list, float, bool]


def test_to_json_errors_as_json_dumps():
    for value in [object(), {1, 2}, b"bytes", [1, {"k": object()}]]:
        with pytest.raises(TypeError) as theirs:
            json.dumps(value)
        with pytest.raises(TypeError) as ours:
            bt.dumps(value)
        assert str(ours.value) == str(theirs.value)
    with pytest.raises(TypeError, match="^keys must be str, int, float, bool or None, not tuple$"):
        bt.dumps({(1, 2): 1})
    loop = []
    loop.append([loop])
    with pytest.raises(ValueError, match="^Circular reference detected$"):
        bt.dumps(loop)
    deep = []
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(RecursionError):
        bt.dumps(deep)


NON_STRING_KEYS = [
    ({10: "a", 9: "b", 100: "c"}, {"sort_keys": True}),
    ({1.5: 1, 0.25: 2, -3: 3, 2**70: 4}, {"sort_keys": True}),
    ({True: 1, False: 2}, {"sort_keys": True}),
    ({1: "int", "1": "str"}, {}),
    ({None: 1, "null": 2, 1.0e16: 3, "1e+16": 4}, {}),
    ({"b": {"10": 1, "9": 2}, "a": [{2: 0, 1: 0}]}, {"sort_keys": True}),
    ({float("nan"): 1, float("inf"): 2}, {}),
]


@pytest.mark.parametrize("value, opts", NON_STRING_KEYS, ids=repr)
def test_non_string_keys_as_json_dumps(value, opts):
    assert bt.dumps(value, **opts) == json.dumps(value, **opts)


@pytest.mark.parametrize("value, opts", [
    ({1: 1, "a": 2}, {"sort_keys": True}),
    ({None: 1, 2: 2}, {"sort_keys": True}),
    ({"k": {1.5: 1, "x": 2}}, {"sort_keys": True}),
    ({float("nan"): 1}, {"allow_nan": False}),
    ({"k": {float("-inf"): 1}}, {"allow_nan": False}),
], ids=repr)
def test_non_string_key_errors_as_json_dumps(value, opts):
    with pytest.raises((TypeError, ValueError)) as theirs:
        json.dumps(value, **opts)
    with pytest.raises(type(theirs.value)) as ours:
        bt.dumps(value, **opts)
    assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("text", ["", "[1, 2", '{"a": 1,}', "\n\n  [1,\n  tru]", '["\u00e9\u6771", x]',
                                  '{"a": 1} {"b": 2}', "[1]\n\u00e9", "\ufeff[]", '"\\ud800'])
def test_loads_raises_json_decode_error(text):
    with pytest.raises(json.JSONDecodeError) as theirs:
        json.loads(text)
    with pytest.raises(json.JSONDecodeError) as ours:
        bt.loads(text)
    o, t = ours.value, theirs.value
    assert (str(o), o.msg, o.doc, o.pos, o.lineno, o.colno) == (str(t), t.msg, t.doc, t.pos, t.lineno, t.colno)


def test_loads_too_deep_is_a_recursion_error():
    for text in ("[" * 100_000, '{"a":' * 100_000):
        with pytest.raises(RecursionError):
            json.loads(text)
        with pytest.raises(RecursionError):
            bt.loads(text)


def test_to_json_shared_but_not_circular_values_are_fine():
    shared = [1]
    assert bt.dumps([shared, shared, {"a": shared}]) == json.dumps([shared, shared, {"a": shared}])


class Thing:
    def __str__(self):
        return "a thing"

    def as_dict(self):
        return {"kind": "thing", "mood": Mood.CALM}


def test_to_json_options():
    value = {"t": Thing(), "list": [Thing()]}
    assert bt.dumps(value, default_str=True) == json.dumps(value, default=str)
    with pytest.raises(TypeError, match="^Object of type Thing is not JSON serializable$"):
        bt.dumps(value)
    assert json.loads(bt.dumps(value, use_as_dict=True)) == {
        "t": {"kind": "thing", "mood": "calm"},
        "list": [{"kind": "thing", "mood": "calm"}],
    }
    # Records are objects with as_dict too.
    scope = bt.ProjectScope(project_id="p")
    assert json.loads(bt.dumps([scope], use_as_dict=True)) == [{"project_id": "p", "repo_id": None}]


def test_json_value_caster_on_arguments_and_results():
    assert bt.loads('{"b": [1, 2.5, null], "a": 123456789012345678901234567890}') == {
        "b": [1, 2.5, None],
        "a": 123456789012345678901234567890,
    }
    assert list(bt.loads('{"b": 1, "a": 2}')) == ["b", "a"]
    assert bt.echo_json({"x": (1, Mood.CALM)}) == {"x": [1, "calm"]}
    with pytest.raises(TypeError, match="not JSON serializable"):
        bt.echo_json(object())


# --- logging ------------------------------------------------------------------


@pytest.mark.parametrize(
    "level", [logging.DEBUG, logging.INFO, logging.WARNING, logging.ERROR, logging.CRITICAL]
)
def test_cpp_log_records_reach_caplog(caplog, level):
    caplog.set_level(logging.DEBUG, logger="core.x")
    bt.log("core.x", level, "value %s done", "100% sure")
    [rec] = [r for r in caplog.records if r.name == "core.x"]
    assert rec.levelno == level
    assert rec.getMessage() == "value 100% sure done"
    assert rec.args in ((), None)


def test_cpp_log_respects_python_levels(caplog):
    logging.getLogger("core.quiet").setLevel(logging.ERROR)
    try:
        assert bt.log_enabled("core.quiet", logging.ERROR)
        assert not bt.log_enabled("core.quiet", logging.WARNING)
        bt.log("core.quiet", logging.WARNING, "%s", "dropped")
        assert not [r for r in caplog.records if r.name == "core.quiet"]
    finally:
        logging.getLogger("core.quiet").setLevel(logging.NOTSET)


def test_cpp_log_from_a_thread_without_the_gil(caplog):
    caplog.set_level(logging.DEBUG, logger="core.worker")
    bt.log_from_thread("core.worker", "from a thread")
    assert [(r.name, r.getMessage(), r.threadName != threading.current_thread().name)
            for r in caplog.records if r.name == "core.worker"] == [("core.worker", "from a thread", True)]


def test_cpp_log_exception_carries_its_text(caplog):
    caplog.set_level(logging.DEBUG, logger="core.x")
    bt.log_exception("core.x", "disk on fire")
    [rec] = [r for r in caplog.records if r.name == "core.x"]
    assert rec.levelno == logging.ERROR
    assert rec.getMessage().splitlines()[0] == "failed: step"
    assert "disk on fire" in rec.getMessage()


EXIT_WHILE_SPINNING = """
import logging, os, sys, time
import _vt_bindtest as bt
logging.basicConfig(stream=sys.stdout, format="%(name)s %(message)s")
bt.spin_in_background("core.spin", "VT_SPIN")
deadline = time.monotonic() + 10
while "VT_SPIN" not in os.environ and time.monotonic() < deadline:
    time.sleep(0.001)
sys.stdout.write("env %s\\n" % (os.environ.get("VT_SPIN") is not None))
"""


def test_cpp_threads_logging_while_the_interpreter_exits():
    # A C++ thread keeps calling the sink and the environment hook all
    # through Python's shutdown: the exit must stay clean (no abort, no hang).
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for _ in range(5):
        done = subprocess.run([sys.executable, "-c", EXIT_WHILE_SPINNING], env=env,
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert "core.spin tick 0" in done.stdout
        assert "env True" in done.stdout
        # The thread is still stepping once Python is gone: it was neither
        # ended by CPython nor left waiting for the GIL.
        assert done.stderr == "spinner alive after exit\n"


# Daemon threads logging all the time: their logging calls let the GIL go
# (to write), and CPython ends such a thread when it takes the GIL back while
# the interpreter finalises.
ENDED_WHILE_LOGGING = """
import threading, time
import _vt_bindtest as bt

def log_forever():
    while True:
        bt.log_enabled("core.ended", 40)
        bt.log("core.ended", 40, "disk %s", "on fire")

threading.Thread(target=log_forever, daemon=True).start()
time.sleep(0.2)
print("exiting", flush=True)
"""


def test_a_daemon_thread_ended_inside_the_log_sink_leaves_the_exit_clean():
    # The thread is parked where CPython ends it, not unwound through C++
    # frames that drop Python objects without the GIL (a crash in most runs).
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for _ in range(4):
        done = subprocess.run([sys.executable, "-c", ENDED_WHILE_LOGGING], env=env, capture_output=True, text=True,
                              timeout=60)
        assert (done.returncode, done.stdout) == (0, "exiting\n"), done.stderr[-2000:]


GATE_ONCE = """
import atexit, logging, sys  # logging registers its own exit hook on import
import _vt_bindtest as bt
first = bt.gate_address()
count = atexit._ncallbacks()
import core.observability.outbound_call_meter, taskloom.agents.agent_scope  # both ask for the gate at import
assert [bt.gate_address() for _ in range(5)] == [first] * 5
print(atexit._ncallbacks() - count)
"""

GATE_AFTER_FORK = """
import os, sys, threading
import _vt_bindtest as bt
inside, leave = threading.Event(), threading.Event()

def linger():
    inside.set()
    leave.wait(60)

t = threading.Thread(target=bt.gate_call, args=(linger,))
t.start()
inside.wait(60)
assert bt.gate_inside() == 1

def fork_inside():
    # The child keeps only this thread: its own entry, not the lingering one.
    pid = os.fork()
    if pid == 0:
        ok = bt.gate_inside() == 1
        os._exit(0 if ok else 3)
    return os.waitpid(pid, 0)[1]

assert bt.gate_call(fork_inside) == 0
pid = os.fork()
if pid == 0:
    ok = bt.gate_inside() == 0 and bt.gate_call(lambda: 7) == 7 and bt.gate_inside() == 0
    sys.exit(0 if ok else 4)  # a normal exit: the inherited hook closes the gate
assert os.waitpid(pid, 0)[1] == 0
leave.set()
t.join()
assert bt.gate_inside() == 0
print("ok")
"""


def test_one_gate_per_process_registered_once():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", GATE_ONCE], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "0"


def test_gate_counts_only_the_forking_thread_after_fork():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", GATE_AFTER_FORK], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


# --- environment -----------------------------------------------------------------


def test_environment_goes_through_os_environ(monkeypatch):
    name = "VT_BINDTEST_VAR"
    monkeypatch.delenv(name, raising=False)
    assert bt.env_get(name) is None and not bt.env_is_set(name)
    monkeypatch.setenv(name, "from python")
    assert bt.env_get(name) == "from python"
    bt.env_set(name, "from c++ \u2603")
    assert os.environ[name] == "from c++ \u2603"
    bt.env_set(name, "")
    assert bt.env_is_set(name) and bt.env_get(name) == ""
    bt.env_unset(name)
    assert name not in os.environ
    bt.env_unset(name)  # already gone: no error


def test_environment_from_a_cpp_thread(monkeypatch):
    monkeypatch.setenv("VT_BINDTEST_THREAD", "seen")
    assert bt.env_get_from_thread("VT_BINDTEST_THREAD") == "seen"


def test_environment_errors_surface_as_value_error():
    with pytest.raises(ValueError):
        bt.env_set("BAD=NAME\0", "x")


# --- GIL and streams ----------------------------------------------------------------


def test_release_gil_lets_other_python_threads_run():
    opener = threading.Timer(0.05, bt.open_gate)
    opener.start()
    try:
        assert bt.wait_for_gate(10.0) is True
    finally:
        opener.join()


def test_stream_next_releases_the_gil():
    stream = bt.gate_stream()
    opener = threading.Timer(0.05, bt.open_gate)
    opener.start()
    try:
        assert next(stream) is True
    finally:
        opener.join()
    stream.close()


def test_stream_iterates_to_the_end_without_close():
    before = bt.close_calls()
    stream = bt.count_stream(4)
    assert iter(stream) is stream
    assert list(stream) == [0, 1, 2, 3]
    with pytest.raises(StopIteration):
        next(stream)
    stream.close()
    del stream
    gc.collect()
    assert bt.close_calls() == before


def test_stream_close_is_idempotent_and_ends_iteration():
    before = bt.close_calls()
    stream = bt.count_stream(10)
    assert [next(stream), next(stream)] == [0, 1]
    stream.close()
    stream.close()
    assert bt.close_calls() == before + 1
    with pytest.raises(StopIteration):
        next(stream)
    assert list(stream) == []
    del stream
    gc.collect()
    assert bt.close_calls() == before + 1


@pytest.mark.parametrize("consumed", [0, 3])
def test_dropping_an_open_stream_closes_it(consumed):
    before = bt.close_calls()
    stream = bt.count_stream(10)
    for _ in range(consumed):
        next(stream)
    del stream
    gc.collect()
    assert bt.close_calls() == before + 1


def test_stream_error_ends_it():
    before = bt.close_calls()
    stream = bt.count_stream(10, fail_at=2)
    assert [next(stream), next(stream)] == [0, 1]
    with pytest.raises(RuntimeError, match="^stream broke at 2$"):
        next(stream)
    with pytest.raises(StopIteration):
        next(stream)
    stream.close()
    assert bt.close_calls() == before


def test_stream_in_use_from_another_thread_is_refused():
    stream = bt.gate_stream()
    errors = []
    worker = threading.Thread(target=lambda: errors.append(next(stream)))
    worker.start()
    try:
        # Once the worker waits at the gate it is inside next() without the
        # GIL, however long a loaded machine took to get it there: the stream is busy.
        deadline = time.monotonic() + 9  # its next() gives up on the gate after 10 s
        while bt.gate_waiters() == 0 and time.monotonic() < deadline:
            threading.Event().wait(0.01)
        assert bt.gate_waiters() == 1, "the worker never reached next()"
        with pytest.raises(ValueError, match="^stream already executing$"):
            stream.close()
    finally:
        bt.open_gate()
        worker.join()
    assert errors == [True]
    stream.close()


# --- context variables ---------------------------------------------------------------


def test_context_var_is_a_real_contextvar():
    import contextvars

    var = bt.current_tenant
    assert isinstance(var, contextvars.ContextVar) and var.name == "current_tenant"
    assert bt.get_tenant() is None
    token = bt.set_tenant("t1")
    assert isinstance(token, contextvars.Token)
    assert var.get() == "t1" and bt.get_tenant() == "t1"
    var.set("t2")
    assert bt.get_tenant() == "t2"
    bt.reset_tenant(token)
    assert bt.get_tenant() is None and var.get() is None


def test_context_var_without_default():
    with pytest.raises(LookupError):
        bt.get_no_default()
    assert bt.get_no_default_or("fallback") == "fallback"


def test_context_var_scope_restores_even_on_error():
    seen = []
    assert bt.with_tenant("inner", lambda: seen.append(bt.current_tenant.get()) or "done") == "done"
    assert seen == ["inner"] and bt.get_tenant() is None

    def boom():
        raise KeyError("k")

    with pytest.raises(KeyError):
        bt.with_tenant("inner", boom)
    assert bt.get_tenant() is None


def test_context_var_is_per_asyncio_task():
    async def task(name, started, release):
        bt.set_tenant(name)
        started.set()
        await release.wait()
        return bt.get_tenant()

    async def main():
        starts = [asyncio.Event(), asyncio.Event()]
        release = asyncio.Event()
        tasks = [asyncio.create_task(task(n, s, release)) for n, s in zip(["a", "b"], starts)]
        for s in starts:
            await s.wait()
        release.set()
        return await asyncio.gather(*tasks), bt.get_tenant()

    assert asyncio.run(main()) == (["a", "b"], None)
