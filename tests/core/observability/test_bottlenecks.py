import random
import threading

import pytest

from core.observability.bottlenecks import _p95, analyze_bottlenecks


def span(ms=None, children=(), **attrs):
    s = {"attributes": attrs, "children": list(children)}
    if ms is not None:
        s["duration_ms"] = ms
    return s


def test_worked_example():
    traces = [{"root": dict(span(1000, [span(ms, system="crm", operation="query")]), name="bid_review")}
              for ms in (600, 700)]
    assert analyze_bottlenecks(traces, sla_seconds_by_system={"crm": 0.5}) == [{
        "workflow": "bid_review", "step": "crm:query", "system": "crm", "share": 0.65, "p95_seconds": 0.7,
        "call_count": 2, "reasons": ["sla_exceeded", "dominates_wall_time"], "is_bottleneck": True}]
    assert list(analyze_bottlenecks(traces)[0]) == ["workflow", "step", "system", "share", "p95_seconds",
                                                    "call_count", "reasons", "is_bottleneck"]


@pytest.mark.parametrize("n, index", [(1, 0), (2, 1), (10, 9), (11, 10), (12, 10), (20, 18), (31, 28), (51, 48)])
def test_p95_index(n, index):
    assert _p95([float(i) for i in range(n)]) == float(index)
    assert _p95([]) == 0.0


def test_skipped_traces_and_uncounted_spans():
    assert analyze_bottlenecks([]) == [] and analyze_bottlenecks([{"root": None}, {}]) == []
    only_root = [{"name": "wf", "duration_ms": 10}]
    assert analyze_bottlenecks(only_root) == []
    kids = [span(v, step="s") for v in (None, 0, -5, "")] + [span(" 12.5 ", step="s")]
    [f] = analyze_bottlenecks([dict(span(25, kids), name="wf")])
    assert f["call_count"] == 1 and f["share"] == 0.5 and f["reasons"] == []


def test_labels_and_workflow_names():
    root = {"name": "root-name", "duration_ms": 100, "children": [
        {"duration_ms": 10, "kind": "llm", "name": "plan", "attributes": {"workflow": "deep"},
         "children": [{"duration_ms": 5, "attributes": {"step": "s1", "system": "x", "operation": "y"}},
                      {"duration_ms": 5, "attributes": {"system": "x"}, "kind": "tool", "name": "call"},
                      {"duration_ms": 5},
                      {"duration_ms": 5, "kind": None, "name": ""}]}]}
    steps = {(f["workflow"], f["step"]) for f in analyze_bottlenecks([root])}
    assert steps == {("deep", "llm:plan"), ("deep", "s1"), ("deep", "tool:call"), ("deep", "span:unknown"),
                     ("deep", "None:")}
    assert {f["workflow"] for f in analyze_bottlenecks([{"name": "", "children": [span(1)]}])} == {"unknown"}
    numbered = analyze_bottlenecks([{"attributes": {"workflow": 3}, "children": [span(1, step=7)]}])
    assert (numbered[0]["workflow"], numbered[0]["step"]) == ("3", "7")


def test_strict_thresholds_use_unrounded_values():
    def one(child_ms, root_ms, **kw):
        return analyze_bottlenecks([dict(span(root_ms, [span(child_ms, system="crm", operation="q")]), name="w")], **kw)[0]
    at_half = one(500, 1000)
    assert at_half["share"] == 0.5 and at_half["reasons"] == []
    above = one(500.4, 1000)
    assert above["share"] == 0.5 and above["reasons"] == ["dominates_wall_time"]
    sla = one(1000.4, 1_000_000, sla_seconds_by_system={"crm": 1.0})
    assert sla["p95_seconds"] == 1.0 and sla["reasons"] == ["sla_exceeded"]
    assert one(1000, 1_000_000, sla_seconds_by_system={"crm": 1.0})["reasons"] == []
    assert one(200, 1_000_000, baseline_seconds_by_step={"crm:q": 0.1})["reasons"] == []
    assert one(200.1, 1_000_000, baseline_seconds_by_step={"crm:q": 0.1})["reasons"] == ["baseline_regression"]
    for base in (0, -1, None):
        assert one(200.1, 1_000_000, baseline_seconds_by_step={"crm:q": base})["reasons"] == []
    assert one(62.5, 1000)["share"] == 0.062 and one(187.5, 1000)["share"] == 0.188
    no_wall = one(5, None)
    assert no_wall["share"] == 1.0 and no_wall["reasons"] == ["dominates_wall_time"]


def test_order_and_first_system():
    traces = [{"name": "w", "duration_ms": 100, "children": [
        span(10, step="a", system="s1"), span(40, step="b"), span(60, step="c", system="s2"), span(10, step="a", system="s9")]}]
    out = analyze_bottlenecks(traces, sla_seconds_by_system={"s1": 0.001})
    assert [(f["step"], f["is_bottleneck"]) for f in out] == [("c", True), ("a", True), ("b", False)]
    assert out[1]["system"] == "s1"


@pytest.mark.parametrize("bad, error", [
    ([1], TypeError), ([{"root": {"children": "x"}}], TypeError), ([{"attributes": [1]}], TypeError),
    ([{"children": [{"duration_ms": "soon"}]}], ValueError),
])
def test_malformed_input_raises(bad, error):
    with pytest.raises(error):
        analyze_bottlenecks(bad)
    with pytest.raises(TypeError):
        analyze_bottlenecks([{"children": [span(5, system="crm", operation="q")]}], sla_seconds_by_system={"crm": "1"})


def reference(traces, sla=None, base=None):
    """The algorithm in plain Python, for comparison on random input."""
    sla, base = sla or {}, base or {}
    wall, agg = {}, {}
    def walk(s):
        yield s
        for c in s.get("children") or []:
            yield from walk(c)
    for t in traces:
        root = t["root"] if "root" in t else t
        if not root:
            continue
        attrs = root.get("attributes") or {}
        wf = attrs.get("workflow") or next((str((s.get("attributes") or {}).get("workflow")) for s in walk(root)
                                            if (s.get("attributes") or {}).get("workflow")), None) or root.get("name") or "unknown"
        wall[wf] = wall.get(wf, 0.0) + float(root.get("duration_ms") or 0.0)
        for s in list(walk(root))[1:]:
            d = float(s.get("duration_ms") or 0.0)
            if d <= 0:
                continue
            a = s.get("attributes") or {}
            step = str(a["step"]) if a.get("step") else (f"{a['system']}:{a['operation']}" if a.get("system") and a.get("operation") else f"{s.get('kind', 'span')}:{s.get('name', 'unknown')}")
            agg.setdefault((wf, step), {"system": a.get("system"), "d": []})["d"].append(d)
    out = []
    for (wf, step), e in agg.items():
        ds = sorted(e["d"])
        total = sum(ds)
        w = wall.get(wf) or total
        share = total / w if w else 0.0
        p = ds[round((len(ds) - 1) * 0.95)] / 1000.0
        reasons = []
        if e["system"] and sla.get(e["system"]) is not None and p > sla[e["system"]]:
            reasons.append("sla_exceeded")
        if share > 0.5:
            reasons.append("dominates_wall_time")
        if base.get(step) is not None and base[step] > 0 and p > 2.0 * base[step]:
            reasons.append("baseline_regression")
        out.append({"workflow": wf, "step": step, "system": e["system"], "share": round(share, 3),
                    "p95_seconds": round(p, 3), "call_count": len(ds), "reasons": reasons, "is_bottleneck": bool(reasons)})
    out.sort(key=lambda f: (not f["is_bottleneck"], -f["share"]))
    return out


def random_traces(rng, n):
    traces = []
    for _ in range(n):
        kids = [span(rng.choice([0, rng.uniform(0.1, 900)]), system=rng.choice(["crm", "erp", None]),
                     operation=rng.choice(["q", "r"]), step=rng.choice([None, "fetch", "rank"]))
                for _ in range(rng.randint(0, 6))]
        traces.append({"root": dict(span(rng.uniform(100, 3000), kids), name=rng.choice(["a", "b"]))})
    return traces


def test_matches_the_plain_python_algorithm():
    rng = random.Random(7)
    traces = random_traces(rng, 300)
    sla, base = {"crm": 0.5, "erp": 0.2}, {"fetch": 0.3, "crm:q": 0.1}
    assert analyze_bottlenecks(traces, sla_seconds_by_system=sla, baseline_seconds_by_step=base) == reference(traces, sla, base)


def test_deep_trees_and_threads():
    deep = {"name": "w", "duration_ms": 1}
    node = deep
    for i in range(400):
        child = {"duration_ms": 1, "attributes": {"step": "x"}}
        node["children"] = [child]
        node = child
    results = []
    threads = [threading.Thread(target=lambda: results.append(analyze_bottlenecks([deep]))) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r[0]["call_count"] == 400 for r in results) and len(results) == 8
