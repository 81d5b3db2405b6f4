import pytest

from core.integrations import spanlo_registry as reg
from core.integrations.spanlo import CallClassification, ProcessContext, SpanloBroker, SpanloRequest
from core.integrations.spanlo_transport import instrumented_spanlo_transport
from core.observability import outbound_call_meter as ocm
from core.observability.metrics import DependencySystem


def request(url, **kw):
    return SpanloRequest(destination="rest", classification=CallClassification.READ, method="GET", url=url, **kw)


@pytest.mark.parametrize("status, triple", [
    (200, (True, 200, "success")), (429, (False, 429, "throttled")), (401, (False, 401, "auth_failure")),
    (403, (False, 403, "auth_failure")), (500, (False, 500, "error")),
])
def test_status_triples(http_server, status, triple):
    transport = instrumented_spanlo_transport(DependencySystem.GENERIC_REST)
    policy = reg.policy_for_host("rest", "127.0.0.1")
    assert transport(request(f"{http_server.url}/status/{status}"), policy, None) == triple
    assert transport(request(f"{http_server.url}/status/{status}"), policy, "secret") == triple


def test_broker_execute_through_the_meter(http_server, monkeypatch):
    seen = []
    real = ocm.instrumented_request
    monkeypatch.setattr(ocm, "instrumented_request", lambda *a, **kw: seen.append((a, kw)) or real(*a, **kw))
    import dataclasses
    policy = reg.policy_for_host("rest", "127.0.0.1").__replace__(tls_required=False, timeout_seconds=5.0)
    broker = SpanloBroker(transport=instrumented_spanlo_transport(DependencySystem.GENERIC_REST, "search"))
    meta = {"request_kwargs": {"headers": {"Accept": "application/json"}}}
    result = broker.execute(request(f"{http_server.url}/echo", process=ProcessContext(case_id="C-1", activity_id="a"),
                                    metadata=meta), policy, invoker="test")
    assert result.ok and result.status_code == 200 and result.outcome == "success"
    (args, kw), = seen
    assert args[:2] == (DependencySystem.GENERIC_REST, "search") and kw["timeout"] == 5.0
    assert kw["headers"] == {"Accept": "application/json", "X-VT-Case-Id": "C-1"}
    assert http_server.seen[-1]["headers"]["x-vt-case-id"] == "C-1"
    assert meta == {"request_kwargs": {"headers": {"Accept": "application/json"}}}
    seen.clear()
    SpanloBroker(transport=instrumented_spanlo_transport(DependencySystem.GENERIC_REST)).execute(
        request(f"{http_server.url}/status/200", metadata={"operation": "probe"}), policy, invoker="t")
    (args, kw), = seen
    assert args[1] == "probe" and kw == {"timeout": 5.0}


def test_errors_pass_through(refused_port, http_server):
    transport = instrumented_spanlo_transport(DependencySystem.GENERIC_REST)
    policy = reg.policy_for_host("rest", "127.0.0.1")
    with pytest.raises(ocm.ConnectionError):
        transport(request(f"http://127.0.0.1:{refused_port}/"), policy, None)
    for taken in ("timeout", "url", "system"):
        with pytest.raises(TypeError):
            transport(request(f"{http_server.url}/status/200", metadata={"request_kwargs": {taken: 1}}), policy, None)
    assert http_server.seen == []
