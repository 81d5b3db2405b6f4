"""The AWS Secrets Manager credential store against a local fake that checks SigV4."""
import hashlib
import hmac
import json
import logging
import threading
import types
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from core.integrations import link_registry_service as L
from core.integrations.zell_connection_models import ConnectionAuthType as A, SavedConnectionDraft as Draft

KEYS = {"AKIDTEST": "secret/key+1"}


def _sign(key, data):
    return hmac.new(key, data.encode(), hashlib.sha256).digest()


def expected_signature(method, path, headers, body, secret):
    auth = headers["authorization"]
    cred = auth.split("Credential=")[1].split(",")[0]
    signed = auth.split("SignedHeaders=")[1].split(",")[0].split(";")
    _, day, region, service, _ = cred.split("/")
    canonical = "\n".join([method, path, "", "".join(f"{h}:{headers[h].strip()}\n" for h in signed), ";".join(signed),
                           hashlib.sha256(body).hexdigest()])
    scope = f"{day}/{region}/{service}/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", headers["x-amz-date"], scope, hashlib.sha256(canonical.encode()).hexdigest()])
    k = _sign(("AWS4" + secret).encode(), day)
    for part in (region, service, "aws4_request"):
        k = _sign(k, part)
    return hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest(), signed, region, service


class FakeSecretsManager(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        headers = {k.lower(): v for k, v in self.headers.items()}
        target = headers.get("x-amz-target", "")
        srv = self.server
        srv.calls.append(target)
        try:
            key_id = headers["authorization"].split("Credential=")[1].split("/")[0]
            want, signed, region, service = expected_signature("POST", self.path, headers, body, KEYS.get(key_id, "?"))
            got = headers["authorization"].split("Signature=")[1]
            ok = (hmac.compare_digest(want, got) and service == "secretsmanager" and region == "eu-west-1"
                  and {"host", "x-amz-date", "x-amz-target", "content-type"} <= set(signed))
        except (KeyError, IndexError, ValueError):
            ok = False
        if not ok:
            return self._reply(400, {"__type": "InvalidSignatureException", "message": "The request signature we calculated does not match."})
        if headers.get("content-type") != "application/x-amz-json-1.1" or not target.startswith("secretsmanager."):
            return self._reply(400, {"__type": "UnknownOperationException"})
        req = json.loads(body)
        op = target.split(".", 1)[1]
        store = srv.secrets
        if op in srv.fail:
            return self._reply(400, {"__type": srv.fail[op], "message": "forced"})
        if op == "CreateSecret":
            store[req["Name"]] = req["SecretString"]
            return self._reply(200, {"Name": req["Name"]})
        name = req["SecretId"]
        if name not in store:
            return self._reply(400, {"__type": "com.amazonaws.secretsmanager#ResourceNotFoundException",
                                     "message": "Secrets Manager can't find the specified secret."})
        if op == "DescribeSecret":
            return self._reply(200, {"Name": name})
        if op == "UpdateSecret":
            store[name] = req["SecretString"]
            return self._reply(200, {"Name": name})
        if op == "GetSecretValue":
            return self._reply(200, {"Name": name, "SecretString": store[name]} if store[name] is not None else {"Name": name})
        if op == "DeleteSecret":
            assert req["ForceDeleteWithoutRecovery"] is True
            del store[name]
            return self._reply(200, {"Name": name})
        return self._reply(400, {"__type": "UnknownOperationException"})

    def _reply(self, status, payload):
        data = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/x-amz-json-1.1")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *a):
        pass


@pytest.fixture
def fake(monkeypatch):
    srv = ThreadingHTTPServer(("127.0.0.1", 0), FakeSecretsManager)
    srv.calls, srv.secrets, srv.fail = [], {}, {}
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    monkeypatch.setenv("AWS_ENDPOINT_URL_SECRETS_MANAGER", f"http://127.0.0.1:{srv.server_address[1]}")
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "AKIDTEST")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", KEYS["AKIDTEST"])
    monkeypatch.delenv("AWS_SESSION_TOKEN", raising=False)
    yield srv
    srv.shutdown()
    srv.server_close()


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
