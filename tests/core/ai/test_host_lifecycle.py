"""Host lifecycle events: event shape, run nesting, stream outcomes and every
kind of observer failure, on a small host object with observers."""
import gc
import re
import threading
import uuid

import pytest

from core.ai import host_lifecycle
from core.ai.host_lifecycle import _CURRENT_RUN_ID, _event, host_lifecycle_call, host_lifecycle_stream

KEYS = ["contract_version", "event_id", "run_id", "parent_run_id", "thread_id", "path", "state", "summary",
        "observed_at", "outcome_verified", "reason_code"]
ISO = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$")


class Logger:
    def __init__(self):
        self.lines = []

    def exception(self, message):
        import sys
        self.lines.append((message, type(sys.exc_info()[1]).__name__))


class Hub:
    thread_id = "thread-1"

    def __init__(self, fail_on=None):
        self.events, self.fail_on, self.logger = [], fail_on or {}, Logger()
        self.closed = 0

    def _notify_host_lifecycle(self, event):
        self.events.append(dict(event, current=_CURRENT_RUN_ID.get()))
        error = self.fail_on.get(event["state"])
        if error is not None:
            raise error

    @host_lifecycle_call
    def answer(self, question, *, twice=False):
        """Answers."""
        if question == "boom":
            raise KeyError("secret detail")
        if twice:
            return self.answer(question)
        return question * 2

    @host_lifecycle_stream
    def stream(self, items):
        """Streams."""
        hub = self

        def gen():
            try:
                for item in items:
                    if item == "fail":
                        raise ValueError("secret")
                    yield item
            finally:
                hub.closed += 1

        return gen()

    def states(self):
        return [(e["path"], e["state"], e["reason_code"]) for e in self.events]


def test_event_shape():
    hub = Hub()
    event = _event(hub, path="answer", run_id="r1", parent_run_id=None, state="attempted", outcome_verified=False)
    assert list(event) == KEYS
    assert event["contract_version"] == "1.0" and event["summary"] == "answer attempted"
    assert uuid.UUID(event["event_id"]).version == 4 and event["event_id"] == str(uuid.UUID(event["event_id"]))
    assert ISO.match(event["observed_at"]) and event["thread_id"] == "thread-1"
    assert _event.__doc__ == "Build the closed content-free observer payload."
    assert host_lifecycle_call.__doc__ == "Record attempted and terminal lifecycle observations around one call."
    assert host_lifecycle_stream.__doc__ == "Record stream success only when the iterator reaches normal exhaustion."
    assert _CURRENT_RUN_ID.name == "corvel_host_lifecycle_run_id" and _CURRENT_RUN_ID.get() is None


@pytest.mark.parametrize("value, expected", [(None, None), ("", None), (0, None), (False, None), (7, "7"),
                                             ("t", "t")])
def test_thread_id_forms(value, expected):
    class Obj:
        thread_id = value

    assert _event(Obj(), path="p", run_id="r", parent_run_id="x", state="failed", outcome_verified=True,
                  reason_code="E")["thread_id"] == expected
    assert _event(object(), path="p", run_id="r", parent_run_id=None, state="s",
                  outcome_verified=True)["thread_id"] is None


def test_call_reports_attempted_then_succeeded_with_the_run_current():
    hub = Hub()
    assert hub.answer("a") == "aa"
    assert hub.states() == [("answer", "attempted", None), ("answer", "succeeded", None)]
    first, second = hub.events
    assert first["run_id"] == second["run_id"] == first["current"] and first["event_id"] != second["event_id"]
    assert first["outcome_verified"] is False and second["outcome_verified"] is True
    assert _CURRENT_RUN_ID.get() is None
    assert Hub.answer.__name__ == "answer" and Hub.answer.__doc__ == "Answers."
    assert Hub.answer.__qualname__ == "Hub.answer" and Hub.answer.__module__ == __name__
    assert Hub.answer._host_lifecycle_observed is True and Hub.answer.__wrapped__.__name__ == "answer"


def test_nested_calls_name_their_parent():
    hub = Hub()
    hub.answer("a", twice=True)
    outer, inner = hub.events[0], hub.events[1]
    assert inner["parent_run_id"] == outer["run_id"] and outer["parent_run_id"] is None
    assert [e["state"] for e in hub.events] == ["attempted", "attempted", "succeeded", "succeeded"]


def test_failure_reports_the_type_name_only():
    hub = Hub()
    with pytest.raises(KeyError):
        hub.answer("boom")
    assert hub.states()[-1] == ("answer", "failed", "KeyError")
    assert all("secret" not in str(e) for e in hub.events)


def test_observer_failures():
    hub = Hub(fail_on={"attempted": PermissionError("no")})
    with pytest.raises(PermissionError):
        hub.answer("a")
    assert hub.states() == [("answer", "attempted", None), ("answer", "failed", "PermissionError")]

    hub = Hub(fail_on={"succeeded": RuntimeError("observer")})
    with pytest.raises(RuntimeError):
        hub.answer("a")
    assert hub.states()[-1] == ("answer", "failed", "RuntimeError")

    hub = Hub(fail_on={"failed": OSError("observer down")})
    with pytest.raises(KeyError):
        hub.answer("boom")
    assert hub.logger.lines == [("Host lifecycle failure notification failed", "OSError")]
    del hub.logger
    with pytest.raises(KeyError):
        hub.answer("boom")


def test_instances_without_observers_and_interrupts():
    class Bare:
        @host_lifecycle_call
        def run(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Bare().run()
    assert _CURRENT_RUN_ID.get() is None

    class NotCallable(Hub):
        _notify_host_lifecycle = "nope"

    assert NotCallable().answer("x") == "xx"


def test_stream_outcomes():
    hub = Hub()
    stream = hub.stream(["a", "b"])
    assert hub.states() == [("stream", "attempted", None)]
    assert list(stream) == ["a", "b"]
    assert hub.states()[-1] == ("stream", "succeeded", None)
    assert hub.events[-1]["current"] == hub.events[-1]["run_id"] and hub.closed == 1

    hub = Hub()
    stream = hub.stream(["a", "b"])
    assert next(stream) == "a" and _CURRENT_RUN_ID.get() is None
    stream.close()
    assert hub.states()[-1] == ("stream", "cancelled", "consumer_closed") and hub.closed == 1
    assert hub.events[-1]["current"] is None

    hub = Hub()
    stream = hub.stream(["a", "fail"])
    next(stream)
    with pytest.raises(ValueError):
        next(stream)
    assert hub.states()[-1] == ("stream", "failed", "ValueError")

    hub = Hub()
    hub.stream(["a"]).close()
    assert hub.states() == [("stream", "attempted", None)] and hub.closed == 0


def test_stream_dropped_while_suspended_counts_as_cancelled():
    hub = Hub()
    stream = hub.stream(["a", "b"])
    next(stream)
    del stream
    gc.collect()
    assert hub.states()[-1] == ("stream", "cancelled", "consumer_closed") and hub.closed == 1


def test_stream_observer_failures():
    hub = Hub(fail_on={"cancelled": RuntimeError("observer")})
    stream = hub.stream(["a", "b"])
    next(stream)
    with pytest.raises(RuntimeError):
        stream.close()
    assert hub.closed == 1 and hub.states()[-1] == ("stream", "cancelled", "consumer_closed")

    hub = Hub(fail_on={"succeeded": LookupError("observer")})
    with pytest.raises(LookupError):
        list(hub.stream(["a"]))
    assert hub.states()[-1] == ("stream", "failed", "LookupError")

    hub = Hub(fail_on={"attempted": PermissionError("no")})
    with pytest.raises(PermissionError):
        hub.stream(["a"])
    assert hub.states()[-1] == ("stream", "failed", "PermissionError")


def test_runs_in_threads_do_not_see_each_other():
    hub, errors = Hub(), []

    def work():
        try:
            for _ in range(50):
                hub.answer("x", twice=True)
        except Exception as exc:
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(hub.events) == 8 * 50 * 4
    runs = {e["run_id"] for e in hub.events}
    parents = {e["parent_run_id"] for e in hub.events} - {None}
    assert len(runs) == 8 * 50 * 2 and parents <= runs


def test_method_binding_and_stream_protocol():
    hub = Hub()
    bound = hub.answer
    assert bound.__self__ is hub and bound("z") == "zz"
    assert Hub.answer(hub, "y") == "yy"
    stream = hub.stream(["a", "b", "c"])
    assert iter(stream) is stream and stream.send(None) == "a"
    with pytest.raises(TypeError, match="just-started"):
        hub.stream(["a"]).send("x")
    with pytest.raises(ZeroDivisionError):
        stream.throw(ZeroDivisionError)
    assert hub.states()[-1] == ("stream", "failed", "ZeroDivisionError") and hub.closed == 1
    assert next(stream, "done") == "done"

    hub = Hub()
    stream = hub.stream(["a", "b"])
    next(stream)
    with pytest.raises(StopIteration):
        stream.throw(GeneratorExit)
    assert hub.states()[-1] == ("stream", "cancelled", "consumer_closed")


def test_interrupts_are_not_reported_but_still_clean_up():
    hub = Hub()

    class Interrupting(Hub):
        @host_lifecycle_stream
        def stream(self):
            outer = self

            def gen():
                try:
                    yield 1
                    raise KeyboardInterrupt
                finally:
                    outer.closed += 1

            return gen()

    hub = Interrupting()
    stream = hub.stream()
    next(stream)
    with pytest.raises(KeyboardInterrupt):
        next(stream)
    assert hub.states() == [("stream", "attempted", None)] and hub.closed == 1
    assert _CURRENT_RUN_ID.get() is None


def test_a_stream_cannot_advance_itself():
    class Reentrant(Hub):
        @host_lifecycle_stream
        def stream(self):
            outer = self

            def gen():
                yield next(outer.current)

            return gen()

    hub = Reentrant()
    hub.current = hub.stream()
    with pytest.raises(ValueError, match="already executing"):
        next(hub.current)
    assert hub.states()[-1] == ("stream", "failed", "ValueError")
