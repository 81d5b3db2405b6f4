"""Fixtures of the connector tests; the scripted loopback peer (`peer`,
`http_peer`) is shared from the package's conftest."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))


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
