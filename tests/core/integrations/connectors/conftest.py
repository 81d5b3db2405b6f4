"""A scripted loopback peer for the connector tests, over HTTP and HTTPS.

Each route answers from a list of replies in turn (the last one repeats);
every request is recorded with its headers and body."""
import os
import ssl
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from connector_peer import Peer  # noqa: E402


@pytest.fixture(params=["http", "https"])
def peer(request, monkeypatch):
    context = None
    if request.param == "https":
        ca = request.getfixturevalue("test_ca")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(ca / "server.pem", ca / "server.key")
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(ca / "ca.pem"))
    p = Peer(context)
    yield p
    p.close()


@pytest.fixture
def http_peer():
    p = Peer()
    yield p
    p.close()


class Gauges:
    """Records the gauge writes of core.observability.metrics."""

    def __init__(self, monkeypatch):
        from core.observability import metrics
        self.calls = []
        for name in ("set_credential_expiry_seconds", "set_external_quota", "set_dependency_freshness",
                     "record_powerbi_refresh"):
            real = getattr(metrics, name)

            def spy(*a, _name=name, _real=real, **kw):
                self.calls.append((_name, kw))
                return _real(*a, **kw)
            monkeypatch.setattr(metrics, name, spy)

    def of(self, name):
        return [kw for n, kw in self.calls if n == name]


@pytest.fixture
def gauges(monkeypatch):
    return Gauges(monkeypatch)


class Conn:
    """The fields of a saved connection the connectors read."""

    def __init__(self, base_url, connection_id="c1", params=None, instance_url=None):
        self.base_url, self.connection_id = base_url, connection_id
        self.default_query_params = params or {}
        self.instance_url = instance_url


@pytest.fixture
def conn():
    return Conn
