"""The AWS Secrets Manager credential store against a local fake that checks SigV4."""
import importlib.util
import json
import logging
import pathlib
import sys
import types

import pytest

from core.integrations import link_registry_service as L
from core.integrations.zell_connection_models import ConnectionAuthType as A, SavedConnectionDraft as Draft

if "secrets_manager_fake" not in sys.modules:
    _spec = importlib.util.spec_from_file_location(
        "secrets_manager_fake", pathlib.Path(__file__).resolve().parent.parent / "secrets_manager_fake.py")
    sys.modules["secrets_manager_fake"] = importlib.util.module_from_spec(_spec)
    _spec.loader.exec_module(sys.modules["secrets_manager_fake"])
from secrets_manager_fake import KEYS, FakeSecretsManager  # noqa: E402


@pytest.fixture
def fake(monkeypatch):
    srv = sys.modules["secrets_manager_fake"].start(monkeypatch)
    yield srv
    sys.modules["secrets_manager_fake"].stop(srv)


def make_cfg(tmp_path, prefix="vt/conns//"):
    return types.SimpleNamespace(
        connections_registry_path=tmp_path / "c.json", connections_audit_log_path=tmp_path / "a.jsonl",
        connections_recipe_registry_path=tmp_path / "r.json", connections_query_history_path=tmp_path / "h.jsonl",
        connections_secret_store_path=tmp_path / "s.json",
        connections=types.SimpleNamespace(secret_backend=" AWS ", secret_prefix=prefix, shared_publisher_ids=[]),
        aws=types.SimpleNamespace(region="eu-west-1"))


def test_create_describe_update_get_delete(fake, tmp_path):
    svc = L.LinkRegistryService(make_cfg(tmp_path))
    store = svc._secrets
    assert isinstance(store, L.AWSConnectionSecretService) and svc._secret_backend == "aws"
    assert store._secret_name("c1") == "vt/conns/c1"
    ref = store.put_secret("c1", {"zeta": "é", "alpha": "1"})
    assert ref == "aws:vt/conns/c1"
    assert fake.calls == ["secretsmanager.DescribeSecret", "secretsmanager.CreateSecret"]
    assert fake.secrets["vt/conns/c1"] == '{"zeta": "\\u00e9", "alpha": "1"}'
    fake.calls.clear()
    store.put_secret("c1", {"token": "t"})
    assert fake.calls == ["secretsmanager.DescribeSecret", "secretsmanager.UpdateSecret"]
    assert store.get_secret(ref) == {"token": "t"}
    fake.secrets["vt/conns/empty"] = None
    assert store.get_secret("aws:vt/conns/empty") == {}
    fake.calls.clear()
    assert store.get_secret("") == {} and store.delete_secret("local:x") is None and fake.calls == []
    with pytest.raises(ValueError, match="^Unsupported credential_ref backend: local:x$"):
        store.get_secret("local:x")
    store.delete_secret(ref)
    assert "vt/conns/c1" not in fake.secrets
    with pytest.raises(L.ClientError) as err:
        store.get_secret(ref)
    assert err.value.response["Error"]["Code"] == "ResourceNotFoundException"


def test_delete_of_missing_secret_logs(fake, tmp_path, caplog):
    store = L.LinkRegistryService(make_cfg(tmp_path))._secrets
    with caplog.at_level(logging.WARNING, logger="core.integrations.link_registry_service"):
        store.delete_secret("aws:gone")
    assert any(m.startswith("Unable to delete connection secret 'gone': An error occurred (ResourceNotFoundException)")
               for m in caplog.messages)


@pytest.mark.parametrize("code,created", [("DecryptionFailure", True), ("AccessDeniedException", False)])
def test_describe_failures(fake, tmp_path, code, created):
    store = L.LinkRegistryService(make_cfg(tmp_path))._secrets
    fake.fail["DescribeSecret"] = code
    if created:
        assert store.put_secret("c2", {"a": "b"}) == "aws:vt/conns/c2"
        assert fake.calls[-1] == "secretsmanager.CreateSecret"
    else:
        with pytest.raises(L.ClientError) as err:
            store.put_secret("c2", {"a": "b"})
        assert err.value.response["Error"]["Code"] == code
        assert fake.calls == ["secretsmanager.DescribeSecret"]


def test_wrong_signature_refused(fake, tmp_path, monkeypatch):
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "not-the-key")
    store = L.LinkRegistryService(make_cfg(tmp_path))._secrets
    with pytest.raises(L.ClientError) as err:
        store.put_secret("c1", {"a": "b"})
    assert err.value.response["Error"]["Code"] == "InvalidSignatureException"
    assert fake.secrets == {}


def test_shared_credentials_file(fake, tmp_path, monkeypatch):
    monkeypatch.delenv("AWS_ACCESS_KEY_ID")
    monkeypatch.delenv("AWS_SECRET_ACCESS_KEY")
    creds = tmp_path / "credentials"
    creds.write_text(f"[default]\naws_access_key_id = WRONG\naws_secret_access_key = x\n\n"
                     f"[team]\naws_access_key_id = AKIDTEST\naws_secret_access_key = {KEYS['AKIDTEST']}\n")
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(creds))
    monkeypatch.setenv("AWS_PROFILE", "team")
    store = L.LinkRegistryService(make_cfg(tmp_path))._secrets
    assert store.put_secret("c1", {"a": "b"}) == "aws:vt/conns/c1"


def test_service_round_trip_through_aws(fake, tmp_path):
    svc = L.LinkRegistryService(make_cfg(tmp_path, prefix="/"))
    c = svc.save_connection(Draft(name="n", system_type="generic_rest", auth_type=A.BASIC, username="u", password="p"))
    assert c.credential_ref == f"aws:/{c.connection_id}"
    assert svc.build_request_kwargs(c)["auth"] == ("u", "p")
    assert svc.delete_connection(c.connection_id)
    assert fake.secrets == {}


def test_echoed_secret_value_stays_out_of_the_error(fake, tmp_path, monkeypatch):
    """A peer that quotes the secret it was sent back in its error message."""
    def echo_create(self, _real=FakeSecretsManager.do_POST):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        if self.headers.get("X-Amz-Target", "").endswith("CreateSecret"):
            req = json.loads(body)
            return self._reply(400, {"__type": "ValidationException",
                                     "message": f"bad secret {req['SecretString']} (password={json.loads(req['SecretString'])['password']})"})
        if self.headers.get("X-Amz-Target", "").endswith("DescribeSecret"):
            return self._reply(400, {"__type": "com.amazonaws.secretsmanager#ResourceNotFoundException", "message": "x"})
        return self._reply(500, {})

    monkeypatch.setattr(FakeSecretsManager, "do_POST", echo_create)
    svc = L.LinkRegistryService(make_cfg(tmp_path))
    with pytest.raises(Exception) as err:
        svc._secrets.put_secret("c1", {"username": "ann", "password": "aws Planted pw 9"})
    assert "ValidationException" in str(err.value) and "aws Planted pw 9" not in str(err.value)


@pytest.mark.parametrize("endpoint", ["http://10.0.0.1:9", "http://127.999.999.999:9", "http://sm.localhost:9"])
def test_secrets_go_nowhere_in_the_clear(fake, tmp_path, monkeypatch, endpoint):
    monkeypatch.setenv("AWS_ENDPOINT_URL_SECRETS_MANAGER", endpoint)
    svc = L.LinkRegistryService(make_cfg(tmp_path))
    with pytest.raises(RuntimeError, match="plain HTTP"):
        svc._secrets.put_secret("c1", {"password": "p"})
