import asyncio
import json
import time

import pytest

from taskloom.tracing import SpanCollector, TraceContext, current_span, current_trace, trace_span


def build_trace():
    trace = TraceContext("answer_question")
    with trace.span("answer_question", "workflow") as root:
        root.attributes["user_id"] = "u1"
        root.attributes["question_len"] = 12
        with trace.span("preload", "internal") as preload:
            preload.attributes["sources"] = ["memory", "facts"]
            with trace_span("dependency:sql:table_counts", "tool") as call:
                call.attributes["system"] = "sql"
        root.attributes["request_type"] = "assistant"  # set after the children: still recorded
    return trace


def test_spans_nest_and_time():
    before = time.time_ns()
    trace = build_trace()
    after = time.time_ns()
    data = trace.to_dict()
    assert data["name"] == "answer_question" and len(data["trace_id"]) == 32
    root = data["root"]
    assert (root["name"], root["kind"], root["status"], root["parent_id"]) == (
        "answer_question", "workflow", "ok", None)
    assert root["attributes"] == {"user_id": "u1", "question_len": 12, "request_type": "assistant"}
    [preload] = root["children"]
    [call] = preload["children"]
    assert preload["parent_id"] == root["span_id"] and call["parent_id"] == preload["span_id"]
    assert call["kind"] == "tool" and call["attributes"] == {"system": "sql"} and call["children"] == []
    for span in (root, preload, call):
        assert before <= span["start_ns"] <= span["end_ns"] <= after
        assert span["duration_ms"] == pytest.approx((span["end_ns"] - span["start_ns"]) / 1e6)
    assert root["start_ns"] <= preload["start_ns"] and call["end_ns"] <= preload["end_ns"] <= root["end_ns"]
    assert data["duration_ms"] == root["duration_ms"]
    assert trace.finished and len(trace.spans) == 3 and trace.root is trace.spans[0]


def test_current_trace_and_span_restore():
    assert current_trace() is None and current_span() is None
    trace = TraceContext("t")
    with trace.span("outer", "workflow") as outer:
        assert current_trace() is trace and current_span() is outer
        with trace_span("inner", "tool") as inner:
            assert current_span() is inner and inner.parent_id == outer.span_id
        assert current_span() is outer
    assert current_trace() is None and current_span() is None


def test_trace_span_outside_a_trace_yields_none():
    with trace_span("dependency:http:get", "tool") as span:
        assert span is None
    assert current_span() is None


def test_start_can_be_moved_back():
    trace = TraceContext("t")
    with trace.span("root", "workflow"):
        with trace_span("dependency:sql:query", "tool") as span:
            span.start_ns = span.start_ns - int(0.25 * 1e9)
    call = trace.to_dict()["root"]["children"][0]
    assert call["duration_ms"] >= 250.0


def test_error_marks_the_span_and_passes_on():
    trace = TraceContext("t")
    with pytest.raises(ValueError, match="bad"):
        with trace.span("root", "workflow"):
            with trace.span("step", "internal"):
                raise ValueError("bad input")
    root = trace.to_dict()["root"]
    assert root["status"] == "error" and root["error"] == "ValueError: bad input"
    assert root["children"][0]["status"] == "error"
    assert current_span() is None


def test_open_spans_serialise_as_open():
    trace = TraceContext("answer_question_stream")
    scope = trace.span("answer_question_stream", "workflow")
    root = scope.__enter__()
    root.attributes["thread_id"] = "t1"
    data = trace.to_dict()
    assert data["root"]["status"] == "open" and data["root"]["end_ns"] is None
    assert data["root"]["attributes"] == {"thread_id": "t1"} and not trace.finished
    scope.__exit__(None, None, None)
    assert trace.finished and trace.to_dict()["root"]["status"] == "ok"


def test_spans_of_another_trace_are_not_parents():
    first, second = TraceContext("a"), TraceContext("b")
    with first.span("a-root", "workflow"):
        with second.span("b-root", "workflow") as b_root:
            assert b_root.parent_id is None and current_trace() is second
        assert current_trace() is first
    assert first.to_dict()["root"]["children"] == []


def test_several_top_level_spans():
    trace = TraceContext("t")
    with trace.span("one", "workflow"):
        pass
    with trace.span("two", "workflow"):
        pass
    data = trace.to_dict()
    assert data["root"]["name"] == "one" and [r["name"] for r in data["roots"]] == ["one", "two"]


def test_asyncio_tasks_have_their_own_current_span():
    trace = TraceContext("t")

    async def step(name):
        with trace_span(name, "tool") as span:
            await asyncio.sleep(0)
            assert current_span() is span
            return span.parent_id

    async def main():
        with trace.span("root", "workflow") as root:
            parents = await asyncio.gather(step("x"), step("y"), step("z"))
            return root.span_id, parents

    root_id, parents = asyncio.run(main())
    assert parents == [root_id] * 3
    assert sorted(c["name"] for c in trace.to_dict()["root"]["children"]) == ["x", "y", "z"]


def test_collector_writes_one_line_per_trace_and_reads_back(tmp_path):
    collector = SpanCollector(data_dir=str(tmp_path))
    first, second = build_trace(), build_trace()
    collector.record_trace(first)
    collector.record_trace(second)
    path = tmp_path / "traces" / "traces.jsonl"
    assert collector.path == str(path)
    lines = path.read_text().splitlines()
    assert len(lines) == 2
    assert json.loads(lines[0]) == first.to_dict()
    assert [t["trace_id"] for t in collector.traces()] == [first.trace_id, second.trace_id]
    assert [t["trace_id"] for t in collector.traces(limit=1)] == [second.trace_id]
    # Another collector on the same directory reads what this one wrote.
    assert SpanCollector(data_dir=tmp_path).traces()[1]["root"]["children"][0]["name"] == "preload"


def test_collector_without_a_directory_keeps_traces_in_memory():
    collector = SpanCollector()
    assert collector.data_dir is None and collector.path is None
    trace = build_trace()
    collector.record_trace(trace)
    collector.record_trace({"name": "handmade", "root": None})
    assert [t["name"] for t in collector.traces()] == ["answer_question", "handmade"]
    with pytest.raises(TypeError):
        collector.record_trace("not a trace")


def test_collector_expands_home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    collector = SpanCollector(data_dir="~/state")
    collector.record_trace(build_trace())
    assert (tmp_path / "state" / "traces" / "traces.jsonl").is_file()


def test_attributes_that_json_cannot_hold_are_recorded_as_text(tmp_path):
    trace = TraceContext("t")
    with trace.span("root", "workflow") as root:
        root.attributes["when"] = object
    SpanCollector(data_dir=tmp_path).record_trace(trace)
    stored = SpanCollector(data_dir=tmp_path).traces()[0]["root"]["attributes"]["when"]
    assert stored == str(object)


def test_stream_root_span_left_in_another_context():
    # A stream enters its root span on the first event and leaves it on the
    # last, which a consumer may pull from another context.
    import contextvars

    trace = TraceContext("answer_question_stream")
    scope = trace.span("answer_question_stream", "workflow")
    contextvars.copy_context().run(scope.__enter__)
    assert current_span() is None  # the other context kept it
    scope.__exit__(None, None, None)
    assert trace.finished and current_span() is None and current_trace() is None
