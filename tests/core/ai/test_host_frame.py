"""The host-frame wrappers: the descriptor as seen through a class and an
instance, the scope around calls, and the scope around every step of a
stream (send, throw, close, early close, exhaustion)."""
import contextlib
import functools
import gc

import pytest

import taskloom.llm.host_frame as framework
from core.ai.host_frame import _HostFrameMethod, host_frame_call, host_frame_stream


@pytest.fixture()
def log(monkeypatch):
    """Records every entry and exit of the framework scope, around the real one."""
    entries = []
    real = framework.use_host_frame

    @contextlib.contextmanager
    def recording(context):
        entries.append(("enter", context))
        with real(context):
            try:
                yield
            finally:
                entries.append(("exit", context))

    monkeypatch.setattr(framework, "use_host_frame", recording)
    return entries


class Inner:
    """An iterator with close() that notes the host frame of each step."""

    def __init__(self, items, notes, fail_at=None):
        self.items, self.notes, self.fail_at, self.closed = list(items), notes, fail_at, 0

    def __iter__(self):
        return self

    def __next__(self):
        self.notes.append(("next", framework.current_host_frame()))
        if self.fail_at is not None and len(self.notes) > self.fail_at:
            raise RuntimeError("inner failed")
        if not self.items:
            raise StopIteration
        return self.items.pop(0)

    def close(self):
        self.closed += 1
        self.notes.append(("close", framework.current_host_frame()))


class Host:
    FRAME = ("tenant: acme", "surface: crm")

    def __init__(self):
        self.notes, self.frames_asked, self.inner = [], 0, None

    def _host_frame(self):
        self.frames_asked += 1
        return self.FRAME

    @host_frame_call
    def ask(self, question, **options):
        """Answer one question."""
        self.notes.append(("ask", framework.current_host_frame(), options))
        return question.upper()

    @host_frame_stream
    def stream(self, items, fail_at=None):
        """Stream events."""
        self.notes.append(("call", framework.current_host_frame()))
        self.inner = Inner(items, self.notes, fail_at)
        return self.inner

    @host_frame_stream
    def not_iterable(self):
        return 42

    @host_frame_call
    def broken(self):
        raise KeyError("boom")


def test_descriptor_through_the_class_and_an_instance():
    method = Host.__dict__["ask"]
    assert type(method) is _HostFrameMethod and Host.ask is method
    assert method.__name__ == "ask" and method.__doc__ == "Answer one question."
    assert method.__wrapped__.__name__ == "ask" and method._streaming is False
    assert Host.__dict__["stream"]._streaming is True
    host = Host()
    first, second = host.ask, host.ask
    assert isinstance(first, functools.partial) and first is not second
    assert first.func is method and first.args == (host,) and first.keywords == {}
    assert host.ask("hi") == "HI" == Host.ask(host, "hi")
    assert not hasattr(method.__wrapped__, "_streaming")
    host.ask = lambda q: "instance attribute wins"
    assert host.ask("x") == "instance attribute wins"


def test_constructor_needs_a_name():
    with pytest.raises(AttributeError):
        _HostFrameMethod(functools.partial(print))


def test_call_runs_inside_one_scope_and_keeps_keywords(log):
    host = Host()
    options = {"k": 1}
    assert host.ask("q", **options) == "Q"
    assert log == [("enter", Host.FRAME), ("exit", Host.FRAME)]
    assert host.notes == [("ask", Host.FRAME, {"k": 1})]
    assert framework.current_host_frame() == ()


def test_errors_of_the_frame_and_of_the_call_propagate(log):
    host = Host()
    with pytest.raises(KeyError):
        host.broken()
    assert log == [("enter", Host.FRAME), ("exit", Host.FRAME)]

    class Failing(Host):
        def _host_frame(self):
            raise PermissionError("provider refused")

    with pytest.raises(PermissionError):
        Failing().ask("q")

    class NoFrame:
        ask = Host.__dict__["ask"]

    with pytest.raises(AttributeError):
        NoFrame().ask("q")


def test_empty_frame_still_enters_the_scope(log):
    class Empty(Host):
        FRAME = ()

    assert Empty().ask("q") == "Q"
    assert log == [("enter", ()), ("exit", ())]


def test_stream_consumed_to_the_end(log):
    host = Host()
    stream = host.stream(["a", "b", "c"])
    assert host.notes == [("call", Host.FRAME)] and log == [("enter", Host.FRAME), ("exit", Host.FRAME)]
    events = []
    for event in stream:
        events.append((event, framework.current_host_frame()))
    assert events == [("a", ()), ("b", ()), ("c", ())]  # never in the frame while with the consumer
    assert [n for n in host.notes if n[0] == "next"] == [("next", Host.FRAME)] * 4
    assert host.notes[-1] == ("close", Host.FRAME) and host.inner.closed == 1
    assert log.count(("enter", Host.FRAME)) == 1 + 4 + 1
    assert next(stream, "done") == "done"


def test_stream_closed_after_the_first_event(log):
    host = Host()
    stream = host.stream(["a", "b"])
    assert next(stream) == "a"
    stream.close()
    assert host.inner.closed == 1 and host.notes[-1] == ("close", Host.FRAME)
    assert next(stream, "done") == "done"


def test_stream_dropped_after_the_first_event_is_closed(log):
    host = Host()
    stream = host.stream(["a", "b"])
    next(stream)
    del stream
    gc.collect()
    assert host.inner.closed == 1 and host.notes[-1] == ("close", Host.FRAME)


def test_stream_never_advanced_runs_nothing_more(log):
    host = Host()
    stream = host.stream(["a"])
    stream.close()
    assert host.frames_asked == 1 and host.inner.closed == 0
    assert host.notes == [("call", Host.FRAME)] and len(log) == 2


def test_throw_reaches_the_thrower_and_not_the_inner_iterator(log):
    host = Host()
    stream = host.stream(["a", "b"])
    next(stream)
    with pytest.raises(ValueError, match="stop"):
        stream.throw(ValueError("stop"))
    assert host.inner.closed == 1 and host.inner.items == ["b"]


def test_send_values_are_dropped(log):
    host = Host()
    stream = host.stream(["a", "b", "c"])
    assert next(stream) == "a"
    assert stream.send("ignored") == "b"
    assert host.inner.items == ["c"]


def test_inner_failure_closes_inside_the_scope_and_reaches_the_consumer(log):
    host = Host()
    stream = host.stream(["a", "b"], fail_at=2)
    assert next(stream) == "a"
    with pytest.raises(RuntimeError, match="inner failed"):
        next(stream)
    assert host.notes[-1] == ("close", Host.FRAME)


def test_plain_iterators_and_non_iterables():
    host = Host()

    class Lists(Host):
        @host_frame_stream
        def stream(self):
            return [1, 2]

    assert list(Lists().stream()) == [1, 2]
    stream = host.not_iterable()
    with pytest.raises(TypeError):
        next(stream)


def test_generator_protocol_edges(log):
    host = Host()
    stream = host.stream(["a", "b"])
    with pytest.raises(TypeError, match="just-started"):
        stream.send("early")
    with pytest.raises(KeyError):
        stream.throw(KeyError)  # thrown before the first advancement: nothing ran, nothing closed
    assert host.inner.closed == 0 and next(stream, "done") == "done"

    stream = host.stream(["a", "b"])
    assert stream.send(None) == "a"
    with pytest.raises(LookupError, match="why"):
        stream.throw(LookupError, "why")
    assert host.inner.closed == 1
    with pytest.raises(TypeError):
        host.stream(["a"]).throw("not an exception")
    assert iter(stream) is stream


def test_a_stream_cannot_advance_itself():
    class Reentrant(Host):
        @host_frame_stream
        def stream(self):
            outer = self

            def gen():
                yield next(outer.current)

            return gen()

    host = Reentrant()
    host.current = host.stream()
    with pytest.raises(ValueError, match="already executing"):
        next(host.current)


def test_a_scope_that_suppresses_errors_is_honoured(monkeypatch):
    class Swallow:
        def __init__(self, context):
            pass

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return True

    monkeypatch.setattr(framework, "use_host_frame", Swallow)
    host = Host()
    assert host.broken() is None
    stream = host.stream(["a", "b"], fail_at=2)
    assert next(stream) == "a"
    with pytest.raises(RuntimeError, match="inner failed"):  # a stream step has no event to give instead
        next(stream)


def test_close_failure_replaces_the_pending_error(log):
    class BadClose(Inner):
        def close(self):
            raise OSError("close failed")

    class Host2(Host):
        @host_frame_stream
        def stream(self, items):
            return BadClose(items, self.notes)

    stream = Host2().stream(["a"])
    next(stream)
    with pytest.raises(OSError, match="close failed"):
        stream.close()
