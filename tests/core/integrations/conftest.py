"""The loopback HTTP and HTTPS peers of the observability tests, and the
scripted business-system peer of the connector tests, shared here."""
import importlib.util
import pathlib
import ssl
import sys

import pytest

_path = pathlib.Path(__file__).resolve().parent.parent / "observability" / "conftest.py"
_spec = importlib.util.spec_from_file_location("observability_http_peers", _path)
_peers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_peers)

http_server = _peers.http_server
https_server = _peers.https_server
test_ca = _peers.test_ca
refused_port = _peers.refused_port


# One module object under its own name, so the connector tests' own import finds it.
if "connector_peer" not in sys.modules:
    _spec = importlib.util.spec_from_file_location(
        "connector_peer", pathlib.Path(__file__).resolve().parent / "connectors" / "connector_peer.py")
    sys.modules["connector_peer"] = importlib.util.module_from_spec(_spec)
    _spec.loader.exec_module(sys.modules["connector_peer"])
Peer = sys.modules["connector_peer"].Peer


@pytest.fixture(params=["http", "https"])
def peer(request, monkeypatch):
    """A scripted peer: each route answers from a list of replies in turn (the
    last one repeats); every request is recorded with its headers and body."""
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
