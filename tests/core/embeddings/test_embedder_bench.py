"""The embedder benchmark: workload, records, harness and tier picks."""

import math
import statistics

import pytest

from core.embeddings import bench
from core.embeddings.bench import (
    BenchResult,
    BenchWorkload,
    EmbeddingBenchmark,
    LatencyStats,
    ProfileRecommendation,
    ThroughputPoint,
    recommend_profiles,
)
from core.embeddings.registry import resolve_provider
from core.embeddings.spec import EmbeddingSpec, Quantization, Runtime


class StepClock:
    def __init__(self, step):
        self.t, self.step, self.reads = 0.0, step, 0

    def __call__(self):
        self.reads += 1
        self.t += self.step
        return self.t


class Health:
    def __init__(self, ok, detail=""):
        self.ok, self.detail = ok, detail


class FakeProvider:
    def __init__(self, ok=True, detail="", vectors=None):
        self.spec = EmbeddingSpec("fake", "m", Runtime.ONNX, 2, Quantization.INT8)
        self.ok, self.detail = ok, detail
        self.vectors = list(vectors or [])
        self.queries, self.batches = [], []

    def health(self):
        return Health(self.ok, self.detail)

    def embed_query(self, text):
        self.queries.append(text)
        return self.vectors.pop(0) if self.vectors else [0.5, 0.25]

    def embed_documents(self, texts):
        self.batches.append(list(texts))
        return [[0.0, 1.0] for _ in texts]


def test_synthetic_workload():
    w = BenchWorkload.synthetic()
    assert len(w.queries) == len(w.chunks) == 32
    assert w.queries[0] == "what is the status of item 0?" and w.queries[-1].endswith("31?")
    bodies = {c.rsplit(" [chunk ", 1)[0] for c in w.chunks}
    assert len(bodies) == 1 and len(bodies.pop()) == 1063 and len(w.chunks[0]) == 1073
    assert w.chunks[10].endswith(" [chunk 10]") and w == BenchWorkload.synthetic()
    assert BenchWorkload.synthetic(n_queries=0) == BenchWorkload([], w.chunks)
    with pytest.raises(TypeError):
        BenchWorkload.synthetic(3)


def test_percentile_and_peak():
    p = bench._percentile
    assert p([], 95) == 0.0 and p([7.0], 0) == p([7.0], 100) == 7.0 and p([10.0, 20.0], 50) == 15.0
    assert p([float(i) for i in range(1, 31)], 95) == 28.549999999999997
    assert p([1.0, 2.0, 3.0, 4.0], 95) == 3.8499999999999996
    r = BenchResult("f", "onnx", "fp32", 4, "ok")
    assert bench._peak_qps(r) == 0.0
    r.throughput = [ThroughputPoint(1, 4.0), ThroughputPoint(8, 128.0), ThroughputPoint(32, 32.0)]
    assert bench._peak_qps(r) == 128.0


def test_result_maps():
    skipped = BenchResult("f", "onnx", "fp32", 4, "skipped", reason="provider unhealthy: x")
    assert skipped.as_dict() == {
        "spec_fingerprint": "f", "runtime": "onnx", "quantization": "fp32", "thread_count": 4, "status": "skipped",
        "reason": "provider unhealthy: x", "latency": None, "throughput": [], "peak_rss_mb": None,
        "footprint_mb": None, "output_stable": None}
    assert BenchResult("f", "r", "q", 1, "ok").throughput is not BenchResult("f", "r", "q", 1, "ok").throughput
    assert LatencyStats(12.34567, 1.0005, 2.5, 30).as_dict() == {
        "cold_start_ms": 12.346, "warm_p50_ms": 1.0, "warm_p95_ms": 2.5, "samples": 30}
    assert ThroughputPoint(8, 1234.5678).as_dict() == {"batch_size": 8, "docs_per_second": 1234.57}
    assert math.isinf(ThroughputPoint(8, math.inf).as_dict()["docs_per_second"])


def test_quarter_second_clock_run():
    clock = StepClock(0.25)
    provider = FakeProvider()
    r = EmbeddingBenchmark(time_fn=clock, rss_fn=lambda: 512.0).run(provider)
    assert r.as_dict() == {
        "spec_fingerprint": provider.spec.vector_space_fingerprint(), "runtime": "onnx", "quantization": "int8",
        "thread_count": bench._thread_count(), "status": "ok", "reason": None,
        "latency": {"cold_start_ms": 250.0, "warm_p50_ms": 250.0, "warm_p95_ms": 250.0, "samples": 30},
        "throughput": [{"batch_size": 1, "docs_per_second": 4.0}, {"batch_size": 8, "docs_per_second": 32.0},
                       {"batch_size": 32, "docs_per_second": 128.0}],
        "peak_rss_mb": 512.0, "footprint_mb": None, "output_stable": True}
    assert clock.reads == 68 and len(provider.queries) == 36
    assert [len(b) for b in provider.batches] == [1, 8, 32]
    q = BenchWorkload.synthetic().queries
    assert provider.queries[:4] == [q[0], q[0], q[1], q[2]] and provider.queries[4:34] == q[:30]


def test_frozen_clock_gives_infinite_rates():
    r = EmbeddingBenchmark(time_fn=lambda: 5.0, rss_fn=lambda: None).run(FakeProvider())
    assert (r.latency.cold_start_ms, r.latency.warm_p50_ms, r.latency.warm_p95_ms) == (0.0, 0.0, 0.0)
    assert all(math.isinf(p.docs_per_second) for p in r.throughput) and r.peak_rss_mb is None


def test_unhealthy_provider_is_skipped_without_calls():
    provider = FakeProvider(ok=False, detail="model file missing")

    def rss():
        raise AssertionError("memory read for a skipped run")

    r = EmbeddingBenchmark(rss_fn=rss).run(provider)
    assert (r.status, r.reason, r.latency, r.throughput, r.output_stable) == (
        "skipped", "provider unhealthy: model file missing", None, [], None)
    assert provider.queries == [] and provider.batches == [] and r.runtime == "onnx" and r.thread_count >= 1


def test_cycling_queries_and_batches():
    provider = FakeProvider()
    w = BenchWorkload(["a", "b"], ["c0", "c1", "c2"])
    b = EmbeddingBenchmark(time_fn=StepClock(0.001), warmup=3, warm_samples=4)
    b.run(provider, workload=w, batch_sizes=[70, 2])
    assert provider.queries[:8] == ["a", "a", "b", "a", "a", "b", "a", "b"]
    assert provider.batches[0] == (["c0", "c1", "c2"] * 24)[:70] and provider.batches[1] == ["c0", "c1"]
    assert b.measure_throughput(provider, w, []) == []


@pytest.mark.parametrize(
    "vectors, stable",
    [([[1.0, 2.0], [1.0, 2.0]], True), ([[1.0, 2.0], [1.0, 2.000002]], False), ([[1.0], [1.0, 0.0]], False),
     ([[], []], True), ([[1.0], [1.000001]], True)],
    ids=["same", "off-by-2e-6", "lengths", "empty", "at-tolerance"],
)
def test_stability(vectors, stable):
    w = BenchWorkload(["q"], ["c"])
    assert EmbeddingBenchmark().measure_stability(FakeProvider(vectors=vectors), w) is stable


def test_failures_end_the_run():
    b = EmbeddingBenchmark(time_fn=StepClock(0.01))
    with pytest.raises(IndexError):
        b.run(FakeProvider(), workload=BenchWorkload([], ["c"]))
    provider = FakeProvider()
    with pytest.raises(ZeroDivisionError):
        b.run(provider, workload=BenchWorkload(["q"], []))
    assert len(provider.queries) == 34
    with pytest.raises(statistics.StatisticsError):
        EmbeddingBenchmark(warm_samples=0).run(FakeProvider())

    class Interrupting(FakeProvider):
        def embed_documents(self, texts):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        b.run(Interrupting())


def test_time_ms_and_memory_defaults():
    calls = []
    assert EmbeddingBenchmark()._time_ms(lambda: calls.append(1)) >= 0.0 and calls == [1]
    assert EmbeddingBenchmark(time_fn=StepClock(0.5))._time_ms(lambda: None) == 500.0
    rss = bench._default_rss_mb()
    assert rss > 1.0 and round(rss, 1) == rss


def test_real_hashing_provider_measured_and_uninstalled_runtimes_skipped():
    hashing = resolve_provider(EmbeddingSpec("local", "hash-384", Runtime.HASHING))
    r = EmbeddingBenchmark().run(hashing)
    assert r.status == "ok" and r.output_stable is True and r.latency.samples == 30 and r.peak_rss_mb > 0
    assert all(p.docs_per_second > 0 for p in r.throughput)
    for rt in (Runtime.SENTENCE_TRANSFORMERS, Runtime.LLAMA_CPP):
        s = EmbeddingBenchmark().run(resolve_provider(EmbeddingSpec("local", "m", rt)))
        assert (s.status, s.reason) == ("skipped", "provider unhealthy: runtime not installed")
    picks = recommend_profiles([s, r])
    assert all(p.result is r for p in picks)


def ok_result(p95, points=(), rss=None):
    return BenchResult("f", "onnx", "fp32", 4, "ok", latency=LatencyStats(1.0, 1.0, p95, 30),
                       throughput=[ThroughputPoint(1, x) for x in points], peak_rss_mb=rss)


def test_recommendations_unfilled():
    for results in ([], [BenchResult("f", "r", "q", 1, "skipped")], [BenchResult("f", "r", "q", 1, "ok")],
                    [BenchResult("f", "r", "q", 1, "OK", latency=LatencyStats(1, 1, 1, 1))]):
        recs = recommend_profiles(results)
        assert [r.as_dict() for r in recs] == [
            {"tier": t, "meets_target": False, "capacity_qps": None, "note": "no measured results available",
             "result": None} for t in ("laptop", "standard-server", "constrained-server")]


def test_recommendation_picks_and_notes():
    a, b, c = ok_result(812.5, [10.0], 300.0), ok_result(812.5, [50.0, 20.0]), ok_result(900.0, [50.0], 100.0)
    laptop, server, small = recommend_profiles(iter([a, b, c]))
    assert laptop.result is a and laptop.note == "EXCEPTION: warm p95 812ms > 500ms" and not laptop.meets_target
    assert server.result is b and server.note == "highest batched throughput" and server.capacity_qps == 50.0
    assert small.result is c and small.note == "lowest peak RSS" and not small.meets_target
    assert recommend_profiles([ok_result(813.5)])[0].note == "EXCEPTION: warm p95 814ms > 500ms"
    assert recommend_profiles([ok_result(500.4)])[0].note == "EXCEPTION: warm p95 500ms > 500ms"
    edge = recommend_profiles([ok_result(500.0)])
    assert edge[0].meets_target and edge[0].note == "meets p95 target" and edge[1].capacity_qps == 0.0
    inf = recommend_profiles([ok_result(1.0, [5.0]), ok_result(2.0, [math.inf])])
    assert math.isinf(inf[1].capacity_qps) and math.isinf(inf[1].as_dict()["capacity_qps"])
    nores = recommend_profiles([ok_result(1.0), ok_result(1.0)])
    assert nores[2].result is nores[0].result


def test_recommendation_map_order_and_rounding():
    r = ok_result(1.0, [123.456])
    d = ProfileRecommendation("laptop", r, True, 123.456, "meets p95 target").as_dict()
    assert list(d) == ["tier", "meets_target", "capacity_qps", "note", "result"] and d["capacity_qps"] == 123.5
    assert ProfileRecommendation("laptop", None, False, 0.25, "n").as_dict()["capacity_qps"] == 0.2
    assert d["result"] == r.as_dict()


def test_stability_is_documented_as_what_it_measures():
    assert "Output stable if repeated embeds of the same text are ~identical." in bench.EmbeddingBenchmark.measure_stability.__doc__
