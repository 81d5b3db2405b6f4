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


# --- secret-named members in what a peer says ------------------------------------------------------------------

S = "s3cr3t value"  # a value with a space: the part after it must not survive either


@pytest.mark.parametrize("text", [
    f'{{"password": "{S}"}}',
    f'{{"user": "ann", "client_secret": "{S}", "code": 7}}',
    f'{{"access_token": "{S}", "expires_in": 3600}}',
    f'{{"apiKey": "{S}"}}',
    f'{{"nested": {{"Password" : "{S}"}}}}',
    f"{{'refresh_token': '{S}'}}",
    f'{{"detail": "{{\\"password\\": \\"{S}\\"}}"}}',                     # JSON inside a JSON string
    f'{{"password": "{S}',                                              # cut short
    f"<fault><password>{S}</password><code>7</code></fault>",
    f"<r><ns:client_secret>{S}</ns:client_secret></r>",
    f"<r><apiKey><![CDATA[{S}]]></apiKey></r>",
    f'<login user="ann" password="{S}"/>',
    "Server=db;Uid=ann;Pwd=s3cr3t;Database=x",
    "Server=db;Uid=ann;Pwd={s3cr3t value};Database=x",
    "grant_type=client_credentials&client_id=ann&client_secret=s3cr3t&scope=x",
    "client_secret%3Ds3cr3t%26scope%3Dx",
    "%7B%22password%22%3A%20%22s3cr3t%20value%22%7D",
    f'password: "{S}" rejected',
    f"token = '{S}'",
    "X-Api-Key: s3cr3t rejected",
    "Authorization: Basic s3cr3t",
])
def test_redaction_masks_secret_named_members(text):
    out = redact_external_error("generic_rest", text)
    assert "s3cr3t" not in out and "value" not in out.replace("[REDACTED]", ""), out
    assert "[REDACTED]" in out


@pytest.mark.parametrize("text, kept", [
    ('{"error": "invalid_client", "error_description": "bad client"}', "invalid_client"),
    ('{"tokens_used": 5, "user": "ann"}', '"user": "ann"'),
    ("<fault><code>7</code><message>no access</message></fault>", "<message>no access</message>"),
    ("Server=db;Uid=ann;Database=x", "Uid=ann;Database=x"),
    ("retry after 30s (status=429)", "status=429"),
])
def test_redaction_keeps_what_is_not_secret(text, kept):
    assert kept in redact_external_error("generic_rest", text)


# --- histograms and label values as prometheus_client keeps them ----------------------------------------------------

def test_nan_observation_changes_the_sum_only():
    reg = metrics.CollectorRegistry()
    h = metrics.Histogram("lat", "Latency.", registry=reg, buckets=[1.0])
    h.observe(0.5)
    h.observe(float("nan"))
    get = reg.get_sample_value
    assert get("lat_count", {}) == 1.0 == get("lat_bucket", {"le": "+Inf"})
    assert get("lat_bucket", {"le": "1.0"}) == 1.0
    assert get("lat_sum", {}) != get("lat_sum", {})  # NaN
    text = reg.exposition()
    assert 'lat_bucket{le="+Inf"} 1.0' in text and "lat_count 1.0" in text and "lat_sum NaN" in text


def test_label_values_differing_only_in_surrogates_stay_apart():
    reg = metrics.CollectorRegistry()
    c = metrics.Counter("hits", "Hits.", ["path"], registry=reg)
    c.labels("a\ud800").inc()
    c.labels("a\udc00").inc(2)
    c.labels(path="plain").inc()
    assert reg.get_sample_value("hits_total", {"path": "a\ud800"}) == 1.0
    assert reg.get_sample_value("hits_total", {"path": "a\udc00"}) == 2.0
    assert reg.get_sample_value("hits_total", {"path": "a?"}) is None
    # Written out, they fail to encode as prometheus_client's generate_latest does.
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        metrics.generate_latest(reg)
    assert 'hits_total{path="a\ud800"} 1.0' in reg.exposition()
    clean = metrics.CollectorRegistry()
    metrics.Counter("hits", "Hits.", ["path"], registry=clean).labels("ok").inc()
    assert b'hits_total{path="ok"} 1.0' in metrics.generate_latest(clean)
