"""The sign-in tests' peers: the test CA of the observability tests and the
identity platform and Graph fake of the e-mail tests."""
import importlib.util
import pathlib
import sys

import pytest

_root = pathlib.Path(__file__).resolve().parent.parent
_spec = importlib.util.spec_from_file_location("observability_http_peers_auth", _root / "observability" / "conftest.py")
_peers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_peers)
test_ca = _peers.test_ca
refused_port = _peers.refused_port

if "ms_fakes" not in sys.modules:
    _spec = importlib.util.spec_from_file_location("ms_fakes", _root / "integrations" / "email" / "ms_fakes.py")
    sys.modules["ms_fakes"] = importlib.util.module_from_spec(_spec)
    _spec.loader.exec_module(sys.modules["ms_fakes"])


@pytest.fixture
def ms(test_ca, monkeypatch):
    fakes = sys.modules["ms_fakes"]
    fake = fakes.MsFake(fakes.tls_context(test_ca))
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(test_ca / "ca.pem"))
    monkeypatch.setenv("VT_ENTRA_LOGIN_URL", fake.url)
    monkeypatch.setenv("VT_GRAPH_URL", fake.url)
    for var in ("MS_TENANT_ID", "MS_CLIENT_ID", "MS_CLIENT_SECRET", "MS_REDIRECT_URI", "MS_SCOPES", "MS_TOKEN_CACHE_FILE"):
        monkeypatch.delenv(var, raising=False)
    yield fake
    fake.close()


@pytest.fixture
def settings(ms, tmp_path):
    """A settings mapping for the fake's application, the cache in tmp_path."""
    return {"MS_TENANT_ID": "tenant-1", "MS_CLIENT_ID": "app-id", "MS_CLIENT_SECRET": "app-secret",
            "MS_REDIRECT_URI": "https://app.test/callback", "MS_SCOPES": "openid profile offline_access User.Read Mail.Read",
            "MS_TOKEN_CACHE_FILE": str(tmp_path / "token_cache.json")}
