import collections
import datetime as dt
import logging
import subprocess
import sys
import threading
import time

import pytest

import core.governance.stock_guards as sg
import core.governance.wrappers as w
from taskloom.schema import Tool


@pytest.fixture
def clean_registry():
    w.reset_wrappers()
    yield
    w.reset_wrappers()
    sg.register_stock_guards()


def make_tool(name="lookup", seen=None):
    def run(x):
        if seen is not None:
            seen.append(x)
        return ("ran", x)
    return Tool(name=name, func=run, description="looks things up")


def test_registration_rules(clean_registry, caplog):
    def wrap(tool):
        return tool

    def closure():
        return lambda tool: tool
    with caplog.at_level(logging.INFO, logger="core.governance.wrappers"):
        assert w.register_construction_wrapper("g")(wrap) is wrap
        assert w.register_construction_wrapper(name="g")(fn=wrap) is wrap
    assert [r.getMessage() for r in caplog.records if r.name == "core.governance.wrappers"] == [
        "Registered construction wrapper 'g'"] * 2
    a, b = closure(), closure()
    w.register_construction_wrapper("c")(a)
    with pytest.raises(ValueError, match=r"^construction wrapper 'c' already registered$"):
        w.register_construction_wrapper("c")(b)
    w.register_construction_wrapper("G")(wrap)
    w.register_construction_wrapper("alias")(wrap)
    snap = w.construction_wrappers()
    assert list(snap) == ["g", "c", "G", "alias"] and snap["c"] is a and snap["alias"] is wrap
    snap["new"] = wrap
    assert "new" not in w.construction_wrappers()
    w.reset_wrappers()
    assert w.construction_wrappers() == {} and list(snap) == ["g", "c", "G", "alias", "new"]
    w.register_construction_wrapper("c")(b)
    assert w.construction_wrappers()["c"] is b
    with pytest.raises(TypeError):
        w.register_construction_wrapper()
    with pytest.raises(TypeError):
        w.register_construction_wrapper("x")()


def test_stock_guards_register_again(clean_registry):
    sg.register_stock_guards()
    sg.register_stock_guards()
    snap = w.construction_wrappers()
    assert list(snap) == ["readonly_guard", "rate_limiter", "argument_scrubber"]
    assert snap["rate_limiter"] is sg.rate_limiter
    w.reset_wrappers()
    w.register_construction_wrapper("rate_limiter")(lambda t: t)
    with pytest.raises(ValueError, match="'rate_limiter' already registered"):
        sg.register_stock_guards()
    assert list(w.construction_wrappers()) == ["rate_limiter", "readonly_guard"]


def test_sixteen_threads_one_name(clean_registry):
    fns = [lambda t, i=i: t for i in range(16)]
    wins, errors = [], []
    barrier = threading.Barrier(16)

    def go(fn):
        barrier.wait()
        try:
            w.register_construction_wrapper("race")(fn)
            wins.append(fn)
        except ValueError:
            errors.append(fn)
    threads = [threading.Thread(target=go, args=(f,)) for f in fns]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(wins) == 1 and len(errors) == 15
    assert w.construction_wrappers()["race"] is wins[0]


@pytest.mark.parametrize("text,refused", [
    ("select name from users", False), ("delete rows from t", True), ("read created_at", True),
    ("ask Walter", True), ("DROP TABLE x", True), ("", False),
], ids=["select", "delete", "created_at", "walter", "capitals", "empty"])
def test_readonly_guard_text(text, refused, caplog):
    seen = []
    guarded = sg.readonly_guard(make_tool(seen=seen))
    assert guarded.name == "lookup" and guarded.description == "looks things up"
    if refused:
        with caplog.at_level(logging.WARNING, logger="core.governance.stock_guards"):
            with pytest.raises(sg.WrapperRefusal) as e:
                guarded.func(text)
        assert str(e.value) == "read-only guard refused a mutating invocation of 'lookup'"
        assert isinstance(e.value, RuntimeError)
        assert "readonly_guard refused a mutating call to lookup" in caplog.text
        assert seen == []
    else:
        assert guarded.func(text) == ("ran", text)


def test_readonly_guard_maps():
    guarded = sg.readonly_guard(make_tool())
    with pytest.raises(sg.WrapperRefusal):
        guarded.func({"q": "please update"})
    with pytest.raises(sg.WrapperRefusal):
        guarded.func({"updated_since": "2020"})
    with pytest.raises(sg.WrapperRefusal):
        guarded.func({"a": [{"b": "Insert"}]})
    assert guarded.func({"q": "list"}) == ("ran", {"q": "list"})
    assert guarded.invoke("read only") == ("ran", "read only")


class _Disguised(str):
    """Text whose own lower() hides what it says."""
    def lower(self):
        return "harmless"


def test_guards_read_text_subclasses_as_plain_text():
    seen = []
    with pytest.raises(sg.WrapperRefusal):
        sg.readonly_guard(make_tool(seen=seen)).func(_Disguised("DELETE everything"))
    assert seen == []
    sg.argument_scrubber(make_tool(seen=seen)).func({_Disguised("Password"): "p", "user": "u"})
    assert seen == [{"user": "u"}]


def test_rate_limiter_defaults_and_windows():
    seen = []
    guarded = sg.rate_limiter(make_tool(seen=seen))
    results = []
    start = time.monotonic()
    for i in range(6):
        try:
            results.append(guarded.func(i))
        except sg.WrapperRefusal as e:
            results.append(str(e))
    if time.monotonic() - start < 0.9:  # the six calls shared one window
        assert results[5] == "rate limit exceeded for 'lookup' (5/1.0s)"
        assert seen == [0, 1, 2, 3, 4]


@pytest.mark.parametrize("kwargs,suffix", [
    ({"max_calls": 0}, "(0/1.0s)"), ({"max_calls": 0, "window_seconds": 0.5}, "(0/0.5s)"),
    ({"max_calls": 0, "window_seconds": 2}, "(0/2s)"), ({"max_calls": 0, "window_seconds": 1e16}, "(0/1e+16s)"),
], ids=["zero", "half", "int", "big"])
def test_rate_limiter_refusal_texts(kwargs, suffix):
    guarded = sg.rate_limiter(make_tool("q'x"), **kwargs)
    with pytest.raises(sg.WrapperRefusal) as e:
        guarded.func("a")
    assert str(e.value) == "rate limit exceeded for \"q'x\" " + suffix


def test_rate_limiter_zero_window_and_independence():
    g = sg.rate_limiter(make_tool(), max_calls=1, window_seconds=0)
    for _ in range(20):
        g.func("a")
    tool = make_tool()
    a = sg.rate_limiter(tool, max_calls=1, window_seconds=1000)
    b = sg.rate_limiter(tool, max_calls=1, window_seconds=1000)
    a.func(1)
    b.func(1)
    with pytest.raises(sg.WrapperRefusal):
        a.func(2)
    with pytest.raises(TypeError):
        sg.rate_limiter(tool, 5)


def test_rate_limiter_exact_counts_under_threads():
    calls = []
    lock = threading.Lock()

    def run(x):
        with lock:
            calls.append(x)
        return x
    guarded = sg.rate_limiter(Tool(name="t", func=run), max_calls=100, window_seconds=3600)
    refused = collections.Counter()
    barrier = threading.Barrier(16)

    def worker(i):
        barrier.wait()
        for j in range(20):
            try:
                guarded.func((i, j))
            except sg.WrapperRefusal:
                refused[i] += 1
    threads = [threading.Thread(target=worker, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(calls) == 100 and sum(refused.values()) == 220


def test_keyboard_interrupt_passes_and_releases_lock():
    state = {"n": 0}

    def run(x):
        state["n"] += 1
        if x == "stop":
            raise KeyboardInterrupt
        return x
    guarded = sg.rate_limiter(Tool(name="t", func=run), max_calls=3, window_seconds=3600)
    with pytest.raises(KeyboardInterrupt):
        guarded.func("stop")
    assert guarded.func("go") == "go"  # the lock was released
    with pytest.raises(KeyboardInterrupt):
        sg.readonly_guard(Tool(name="t", func=run)).func("stop")
    with pytest.raises(ValueError):
        sg.argument_scrubber(Tool(name="t", func=lambda x: int("x"))).func({})


def test_argument_scrubber():
    seen = []
    guarded = sg.argument_scrubber(make_tool(seen=seen))
    given = {"Password": "p", "user": "u", "API_KEY": "k", "apiKey": "a"}
    guarded.func(given)
    assert seen[-1] == {"user": "u", "apiKey": "a"} and list(seen[-1]) == ["user", "apiKey"]
    assert len(given) == 4
    guarded.func("my password is x")
    assert seen[-1] == "my password is x"
    nested = {"outer": {"password": "x"}, "access_token": "t", "secret_id": 1, 7: "int key"}
    guarded.func(nested)
    assert seen[-1] == nested and seen[-1] is not nested
    od = collections.OrderedDict(token="t", q="x")
    guarded.func(od)
    assert type(seen[-1]) is dict and seen[-1] == {"q": "x"}


def test_tool_without_function_and_inner_func_read_afresh():
    class Bare:
        name = "bare"
        description = "d"
        func = None
    g = sg.argument_scrubber(Bare())
    assert g.name == "bare"
    with pytest.raises(TypeError):
        g.func("x")
    inner = make_tool()
    g2 = sg.readonly_guard(inner)
    assert g2.func("a") == ("ran", "a")
    assert sg._rewrap(inner, len).func("abc") == 3
    assert g2.func(tool_input="b") == ("ran", "b")
    with pytest.raises(TypeError):
        g2.func()
    with pytest.raises(TypeError):
        g2.func("a", "b")
    with pytest.raises(TypeError):
        g2.func(other="b")


def test_surrogate_tool_inputs():
    g = sg.readonly_guard(make_tool())
    assert g.func("read \ud800") == ("ran", "read \ud800")
    with pytest.raises(sg.WrapperRefusal):
        g.func({"\udc80": "drop \ud800"})
    seen = []
    sg.argument_scrubber(make_tool(seen=seen)).func({"pass\ud800": 1, "token": 2})
    assert seen == [{"pass\ud800": 1}]


def test_clean_exit_with_daemon_thread_inside_guarded_tool():
    code = """
import threading, time
import core.governance.stock_guards as sg
from taskloom.schema import Tool
started = threading.Event()
def slow(x):
    started.set()
    time.sleep(30)
g = sg.rate_limiter(Tool(name="slow", func=slow))
threading.Thread(target=g.func, args=("a",), daemon=True).start()
started.wait(10)
print("bye")
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "bye"
