import threading

import pytest

from core.observability import metrics
from core.observability.logging import redact_external_error
from core.observability.metrics import CallOutcome, CallPhase, DependencySystem


def test_vocabulary():
    assert [m.value for m in DependencySystem] == ["elastic", "opensearch", "sqlite", "generic_rest", "postgres",
                                                   "gitlab", "salesforce", "powerbi", "gravik", "unanet"]
    assert [m.value for m in CallOutcome] == ["success", "error", "timeout", "throttled", "auth_failure"]
    assert [m.value for m in CallPhase] == ["connect", "tls", "ttfb", "total"]
    assert CallOutcome("throttled") is CallOutcome.THROTTLED


def test_exposition_of_counter_gauge_histogram():
    reg = metrics.CollectorRegistry()
    c = metrics.Counter("jobs_total", "Jobs run.", ["kind"], registry=reg)
    g = metrics.Gauge("queue_depth", 'Depth with a \\ and\nnewline.', registry=reg)
    h = metrics.Histogram("latency_seconds", "Latency.", ["route"], registry=reg, buckets=[0.1, 1.0])
    c.labels("a\"b").inc()
    c.labels(kind="x").inc(2.5)
    g.set(3)
    h.labels("/q").observe(0.05)
    h.labels("/q").observe(0.5)
    h.labels("/q").observe(7)
    assert reg.exposition() == (
        '# HELP jobs_total Jobs run.\n'
        '# TYPE jobs_total counter\n'
        'jobs_total{kind="a\\"b"} 1.0\n'
        'jobs_total{kind="x"} 2.5\n'
        '# HELP queue_depth Depth with a \\\\ and\\nnewline.\n'
        '# TYPE queue_depth gauge\n'
        'queue_depth 3.0\n'
        '# HELP latency_seconds Latency.\n'
        '# TYPE latency_seconds histogram\n'
        'latency_seconds_bucket{route="/q",le="0.1"} 1.0\n'
        'latency_seconds_bucket{route="/q",le="1.0"} 2.0\n'
        'latency_seconds_bucket{route="/q",le="+Inf"} 3.0\n'
        'latency_seconds_count{route="/q"} 3.0\n'
        'latency_seconds_sum{route="/q"} 7.55\n')
    assert metrics.generate_latest(reg) == reg.exposition().encode()
    assert reg.get_sample_value("latency_seconds_bucket", {"route": "/q", "le": "1.0"}) == 2.0
    assert reg.get_sample_value("jobs_total", {"kind": "nope"}) is None
    with pytest.raises(ValueError):
        metrics.Counter("jobs", "dup", registry=reg)
    with pytest.raises(ValueError):
        c.inc()  # labels missing
    with pytest.raises(ValueError):
        c.labels("x").inc(-1)
    with pytest.raises(ValueError):
        metrics.Gauge("bad name", "x", registry=reg)


def test_quota_gauges_and_recorders():
    metrics.set_external_quota(system=DependencySystem.SALESFORCE, quota="daily_api", used=150, limit=100)
    labels = {"system": "salesforce", "quota": "daily_api"}
    get = metrics.REGISTRY.get_sample_value
    assert (get("vt_external_quota_used", labels), get("vt_external_quota_limit", labels),
            get("vt_external_quota_remaining", labels)) == (150.0, 100.0, 0.0)
    metrics.set_credential_expiry_seconds(system=DependencySystem.UNANET, seconds=300.0)
    assert get("vt_credential_expiry_seconds", {"system": "unanet"}) == 300.0
    metrics.record_powerbi_refresh(outcome="completed", duration_seconds=12.0)
    with pytest.raises(ValueError):
        metrics.record_powerbi_refresh(outcome="Not A Label!", duration_seconds=None)
    metrics.observe_dependency_call(system=DependencySystem.ELASTIC, operation="search", outcome=CallOutcome.SUCCESS,
                                    duration_seconds=0.2, phase_seconds={CallPhase.TTFB: 0.1})
    assert get("vt_dependency_phase_seconds_count", {"system": "elastic", "phase": "ttfb"}) >= 1
    assert b"vt_external_quota_remaining" in metrics.generate_latest()


def test_concurrent_increments_are_counted():
    reg = metrics.CollectorRegistry()
    c = metrics.Counter("hits", "Hits.", registry=reg)
    threads = [threading.Thread(target=lambda: [c.inc() for _ in range(1000)]) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert reg.get_sample_value("hits_total", {}) == 16000.0


@pytest.mark.parametrize("text, expected", [
    ("Authorization: Bearer abc.def-ghi refused", "[REDACTED] refused"),
    ("password=hunter2 at line\n2", "[REDACTED] at line 2"),
    ("https://user:pw@host/x failed", "https[REDACTED]host/x failed"),
    ("plain error", "plain error"),
])
def test_redaction(text, expected):
    assert redact_external_error("generic_rest", text) == expected


def test_redaction_never_raises():
    class Bad:
        def __str__(self):
            raise RuntimeError("no text")
    assert redact_external_error("x", Bad()) == "[unavailable]"
    assert redact_external_error("x", "\ud800 lone") == "? lone"
    assert len(redact_external_error("x", "é" * 1000).encode()) <= 500
    assert redact_external_error("x", None) == ""


@pytest.mark.parametrize("args, kwargs, message", [
    (("x",), {}, "redact_external_error() missing 1 required positional argument: 'text'"),
    (("x", "token=s3cr3t", "extra"), {}, "redact_external_error() takes 2 positional arguments but 3 were given"),
    (("x", "token=s3cr3t"), {"secret": "token=s3cr3t"}, "redact_external_error() got an unexpected keyword argument 'secret'"),
    (("x", "token=s3cr3t"), {"text": "token=s3cr3t"}, "redact_external_error() got multiple values for argument 'text'"),
])
def test_wrong_calls_never_quote_the_text(args, kwargs, message):
    with pytest.raises(TypeError) as err:
        redact_external_error(*args, **kwargs)
    assert str(err.value) == message
    assert redact_external_error(system="x", text="token=s3cr3t ok") == "[REDACTED] ok"
