"""The gateway connector: passive status from injected signals, and the one approved probe."""
import logging

import pytest

from core.integrations.connectors import gravik_connector as G
from core.observability.metrics import CallOutcome


def make(conn, base="https://gw", path=None, provider=None):
    params = {} if path is None else {"gravik_probe_path": path}
    return G.GravikConnector(conn(base, params=params), lambda: {"password": "never"},
                             ingestion_status_provider=provider)


@pytest.mark.parametrize("signals,age,last,logged", [
    ({"watermark_age_seconds": 42, "last_success": "2024-01-01T00:00:00Z"}, 42.0, "2024-01-01T00:00:00Z", False),
    ({"watermark_age_seconds": " 7.5 "}, 7.5, None, False),
    ({"watermark_age_seconds": "soon", "last_success": "x"}, None, None, True),
    ({}, None, None, False),
    (None, None, None, False),
    ({"last_success": "t"}, None, "t", False),
    ([1, 2], None, None, True),
])
def test_passive_status(conn, gauges, caplog, signals, age, last, logged):
    caplog.set_level(logging.DEBUG, logger=G.__name__)
    status = make(conn, provider=lambda: signals).passive_status()
    assert status.watermark_age_seconds == age and status.last_success == last
    assert status.active_probe_configured is False
    fresh = gauges.of("set_dependency_freshness")
    assert [f["age_seconds"] for f in fresh] == ([] if age is None else [age])
    assert ("Gravik ingestion status unavailable" in caplog.text) is logged
    assert list(status.as_dict()) == ["mode", "watermark_age_seconds", "last_success", "active_probe_configured"]
    assert status.as_dict()["mode"] == "passive"


def test_provider_raises_and_no_provider(conn, gauges, caplog):
    caplog.set_level(logging.DEBUG, logger=G.__name__)

    def boom():
        raise RuntimeError("ingestion down")
    s = make(conn, provider=boom).passive_status()
    assert s.watermark_age_seconds is None and "ingestion down" in caplog.text
    s = make(conn, path="/p").passive_status()
    assert s.watermark_age_seconds is None and s.active_probe_configured is True and not gauges.calls


def test_provider_interrupt_passes_through(conn):
    def stop():
        raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        make(conn, provider=stop).passive_status()


@pytest.mark.parametrize("path,base", [(None, "https://gw"), ("", "https://gw"), ("   ", "https://gw"), ("/p", "")])
def test_probe_not_configured(conn, path, base):
    c = make(conn, base=base, path=path)
    assert c.active_probe_available is False
    with pytest.raises(G.GravikProbeNotConfigured) as err:
        c.probe()
    assert str(err.value) == ("No approved data-free Gravik probe path is configured (gravik_probe_path unset); "
                              "passive monitoring only.")


@pytest.mark.parametrize("path", ["health/ping", " /health/ping "])
def test_probe(peer, conn, path):
    peer.route("GET", "/health/ping", (200, {"x-gravik-request-id": "r-1"}, {"ok": True}))
    res = make(conn, base=peer.url + "/", path=path).probe()
    assert res.ok and res.remote_request_id == "r-1"
    (seen,) = peer.seen
    assert seen["raw_path"] == "/health/ping" and "authorization" not in seen["headers"] and seen["body"] == b""


def test_probe_error_status_is_returned(peer, conn):
    peer.route("GET", "/down", (503, {}))
    res = make(conn, base=peer.url, path="down").probe()
    assert not res.ok and res.outcome == CallOutcome.ERROR
