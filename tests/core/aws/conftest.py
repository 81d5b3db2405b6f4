"""The AWS tests' peer: the shared Secrets Manager fake, and a process
configuration and environment put back after each test."""
import importlib.util
import os
import pathlib
import sys

import pytest

if "secrets_manager_fake" not in sys.modules:
    _spec = importlib.util.spec_from_file_location(
        "secrets_manager_fake", pathlib.Path(__file__).resolve().parent.parent / "secrets_manager_fake.py")
    sys.modules["secrets_manager_fake"] = importlib.util.module_from_spec(_spec)
    _spec.loader.exec_module(sys.modules["secrets_manager_fake"])


_root = pathlib.Path(__file__).resolve().parent.parent
_spec = importlib.util.spec_from_file_location("observability_http_peers_aws", _root / "observability" / "conftest.py")
_peers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_peers)
test_ca = _peers.test_ca


@pytest.fixture
def env():
    saved = dict(os.environ)
    yield os.environ
    os.environ.clear()
    os.environ.update(saved)


@pytest.fixture
def config():
    """Publishes a VTConfig with the given aws section for the test."""
    import core.config as c
    before = c.get_module_config_or_none()

    def publish(**aws):
        cfg = c.VTConfig(aws=aws)
        c.set_module_config(cfg)
        return cfg

    yield publish
    c.set_module_config(before)


@pytest.fixture(params=["http", "https"])
def fake(request, monkeypatch, env, config):
    context = None
    if request.param == "https":
        import ssl
        ca = request.getfixturevalue("test_ca")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(ca / "server.pem", ca / "server.key")
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(ca / "ca.pem"))
    srv = sys.modules["secrets_manager_fake"].start(monkeypatch, context=context)
    config(region="eu-west-1", config_secret_name="app/config")
    yield srv
    sys.modules["secrets_manager_fake"].stop(srv)
