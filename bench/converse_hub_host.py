"""Host-side figures of the assistant (run by converse_hub_bench).

A scripted orchestrator answers at once and the preload sources return fixed
blocks at once, so what is timed is the assistant's own work per turn:
normalise, redact, classify, preload fan-out, preamble, clean-up, restore.
"""
import os
import statistics
import sys
import tempfile
import threading
import time
import types

import bench_rows

os.environ.setdefault("VT_PROMPT_PRIVACY_MASTER_KEY", "ab" * 32)

from core.ai.converse_hub import ConverseHub  # noqa: E402
from core.config import VTConfig, get_module_config_or_load  # noqa: E402
from taskloom.agents import StreamEventType  # noqa: E402

TURNS = int(sys.argv[1]) if len(sys.argv) > 1 else 300
ANSWER = "The proposal meets the staffing requirement; the main risk is the transition schedule. " * 4


class Scripted:
    def process_request(self, messages, checkpointer=None, config=None, cancel_token=None):
        return ANSWER

    def stream_request(self, messages, checkpointer=None, config=None, cancel_token=None):
        for i in range(50):
            yield types.SimpleNamespace(event_type=StreamEventType.TEXT_DELTA, data={"content": f"piece {i} "})
        yield types.SimpleNamespace(event_type=StreamEventType.DONE, data={})


def question():
    spans = [f"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ{i:04d}In0.c2lnbmF0dXJl" for i in range(10)]
    text = "Please review the proposal section and summarise the risks. " * 10
    body = " ".join(f"{text[:300]} {s}." for s in spans)
    return (body + " " + text * 10)[:4096]


def hub():
    data = get_module_config_or_load().model_dump()
    data["taskloom"]["paths"]["state_dir"] = tempfile.mkdtemp()
    data["prompt_privacy"].update(enabled=True, boundary=True)
    h = ConverseHub("bench", "acme", orchestrator=Scripted(), config=VTConfig.model_validate(data), span_collector=None)
    h._preload_user_memory = lambda q, u, o: "USER_MEMORY_HITS:\n- prefers short answers"
    h._preload_kgraph_facts = lambda q, u, o: "FACT BLOCK:\n- Acme | holds | contract 12 (score=0.5000)"
    h._preload_vector_rag = lambda q, o: "KNOWLEDGE BASE CONTEXT:\n- score=0.9 snippet: risks"
    return h


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))]


def main():
    h = hub()
    q = question()
    for _ in range(20):
        h.answer_question(q)
    times = []
    for _ in range(TURNS):
        start = time.perf_counter()
        h.answer_question(q)
        times.append((time.perf_counter() - start) * 1000)
    print(f"blocking turn (4 KB, 10 spans): median {statistics.median(times):.3f} ms, p99 {pct(times, 0.99):.3f} ms")
    bench_rows.result("blocking assistant turn, 4 KB, 10 spans", statistics.median(times), None, "ms")

    first, per_delta = [], []
    for _ in range(max(20, TURNS // 5)):
        start = time.perf_counter()
        stream = h.answer_question_stream(q)
        next(stream)
        t1 = time.perf_counter()
        n = 1
        for event in stream:
            n += 1
        t2 = time.perf_counter()
        first.append((t1 - start) * 1000)
        per_delta.append((t2 - t1) * 1000 / max(1, n - 1))
    print(f"stream: first piece median {statistics.median(first):.3f} ms; per delta median "
          f"{statistics.median(per_delta) * 1000:.1f} us")

    # After a leaked tool-call marker everything is held to the end: the cost
    # per delta must not grow with what is already held (2 MB vs 200 KB).
    for size in (200_000, 2_000_000):
        deltas = ["to=functions.search {}\n"] + ["x" * 99 + "\n"] * (size // 100)
        h.orchestrator = types.SimpleNamespace(stream_request=lambda *a, d=deltas, **k: (
            types.SimpleNamespace(event_type=StreamEventType.TEXT_DELTA, data={"content": x}) for x in d))
        start = time.perf_counter()
        held = sum(len(e.get("text", "")) for e in h.answer_question_stream(q))
        took = time.perf_counter() - start
        print(f"held after a leak marker: {size // 1000} KB in 100-char deltas, {took * 1000:.0f} ms "
              f"({took * 1e6 / len(deltas):.2f} us per delta, {held // 1000} KB released at the end)")
    h.orchestrator = Scripted()

    per_thread = max(10, TURNS // 16)
    latencies = []
    lock = threading.Lock()

    def worker():
        mine = []
        for _ in range(per_thread):
            start = time.perf_counter()
            h.answer_question(q)
            mine.append((time.perf_counter() - start) * 1000)
        with lock:
            latencies.extend(mine)

    threads = [threading.Thread(target=worker) for _ in range(16)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.perf_counter() - start
    print(f"16 concurrent conversations: {len(latencies) / wall:.0f} turns/s, median "
          f"{statistics.median(latencies):.3f} ms, p99 {pct(latencies, 0.99):.3f} ms")


if __name__ == "__main__":
    main()
