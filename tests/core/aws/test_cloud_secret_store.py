"""CloudSecretStore against the Secrets Manager fake (SigV4 checked)."""
import json
import logging
import subprocess
import sys

import pytest

from core.aws import cloud_secret_store as css

DB = {"username": "app", "password": "pw", "host": "db.local", "port": 5432, "dbname": "main"}


@pytest.mark.parametrize("encoding", ["utf-8", "utf-8-sig", "utf-16", "utf-16-le", "utf-16-be", "utf-32", "utf-32-be"])
def test_secret_binary_reads_like_the_text(fake, encoding):
    value = {"name": "Café ☕", "n": [1, 2.5, None, True]}
    fake.secrets["bin"] = json.dumps(value, ensure_ascii=False).encode(encoding)
    fake.secrets["txt"] = json.dumps(value)
    assert css.CloudSecretStore("bin").get_secret() == css.CloudSecretStore("txt").get_secret() == value


@pytest.mark.parametrize("text,value", [("[1, 2]", [1, 2]), ('"s"', "s"), ("{}", {}), ("3.5", 3.5)],
                         ids=["array", "string", "empty", "number"])
def test_any_json_value_comes_back(fake, text, value):
    fake.secrets["s"] = text
    assert css.CloudSecretStore("s").get_secret() == value


def test_non_json_secret_raises(fake, caplog):
    fake.secrets["s"] = "not json"
    with caplog.at_level(logging.WARNING):
        with pytest.raises(json.JSONDecodeError):
            css.CloudSecretStore("s").get_secret()
    assert caplog.messages == []


def test_missing_secret_warns_and_gives_none(fake, caplog):
    store = css.CloudSecretStore("nope")
    with caplog.at_level(logging.WARNING, logger="core.aws.cloud_secret_store"):
        assert store.get_secret() is None
        assert store.get_db_credentials() is None
        assert store.get_aws_credentials() is None
    assert caplog.messages == ["Error fetching secret 'nope': An error occurred (ResourceNotFoundException) when "
                               "calling the GetSecretValue operation: Secrets Manager can't find the specified secret."] * 3


def test_credential_shapes(fake):
    fake.secrets["s"] = json.dumps({"username": "u"})
    store = css.CloudSecretStore("s", "eu-west-1")
    assert list(store.get_db_credentials().items()) == [("username", "u"), ("password", None), ("host", None),
                                                         ("port", None), ("dbname", None)]
    aws = store.get_aws_credentials()
    assert list(aws) == ["AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION",
                         "AWS_S3_BUCKET", "AWS_S3_SSE", "AWS_S3_KMS_KEY_ID"]
    assert aws["AWS_REGION"] == "eu-west-1"
    fake.secrets["s"] = json.dumps({"AWS_REGION": None, "AWS_S3_BUCKET": "b"})
    assert store.get_aws_credentials()["AWS_REGION"] is None
    fake.secrets["s"] = "{}"
    assert store.get_db_credentials() is None and store.get_aws_credentials() is None
    fake.secrets["s"] = "[1]"
    with pytest.raises(AttributeError):
        store.get_db_credentials()


def test_two_reads_are_two_requests(fake):
    fake.secrets["s"] = json.dumps(DB)
    store = css.CloudSecretStore("s")
    store.get_db_credentials()
    store.get_db_credentials()
    assert fake.calls == ["secretsmanager.GetSecretValue"] * 2


def test_region_from_the_configuration(fake, config):
    config(region="eu-west-1")
    assert css.CloudSecretStore("s", "").region_name == "eu-west-1"
    assert css.CloudSecretStore("s").region_name == "eu-west-1"
    assert css.CloudSecretStore("s", region_name="us-west-2").region_name == "us-west-2"


def test_store_secret(fake, capsys):
    fake.secrets["s"] = "{}"
    store = css.CloudSecretStore("s")
    assert store.store_secret({"b": "Café", "a": float("inf"), "e": "😀"}) is True
    assert fake.secrets["s"] == '{"b": "Caf\\u00e9", "a": Infinity, "e": "\\ud83d\\ude00"}'
    assert fake.calls == ["secretsmanager.UpdateSecret"]
    assert store.store_secret({"x": 1}) is True and store.get_secret() == {"x": 1}
    with pytest.raises(TypeError):
        store.store_secret({"when": object()})
    assert len(fake.calls) == 3
    assert css.CloudSecretStore("missing").store_secret({"a": 1}) is False
    assert capsys.readouterr().out == ("Error storing secret: An error occurred (ResourceNotFoundException) when "
                                       "calling the UpdateSecret operation: Secrets Manager can't find the specified "
                                       "secret.\n")


def test_transport_failure_reaches_the_caller(fake, monkeypatch):
    monkeypatch.delenv("AWS_ACCESS_KEY_ID")
    monkeypatch.delenv("AWS_SECRET_ACCESS_KEY")
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent")
    with pytest.raises(RuntimeError, match="Unable to locate credentials"):
        css.CloudSecretStore("s").get_secret()


def test_demonstration_never_prints_secrets(fake, tmp_path):
    fake.secrets["aws/rds/tallixdb"] = json.dumps({**DB, "AWS_ACCESS_KEY_ID": "AKID", "AWS_SECRET_ACCESS_KEY": "sk-very-secret"})
    code = ("import core.config as c; c.set_module_config(c.VTConfig(aws={'region': 'eu-west-1'}));"
            "from core.aws import cloud_secret_store as m; m.main()")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True).stdout
    assert out == ("Database Credentials:\nUsername: app\nPassword: <redacted>\nHost: db.local\nPort: 5432\n"
                   "Database Name: main\nAWS Credentials:\nAWS Access Key ID: AKID\nAWS Secret Access Key: <redacted>\n"
                   "AWS Region: eu-west-1\n")
    del fake.secrets["aws/rds/tallixdb"]
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True).stdout
    assert out == "Failed to retrieve database credentials.\nFailed to retrieve AWS credentials.\n"


def test_misbehaving_service(fake, caplog):
    store = css.CloudSecretStore("s")
    fake.raw = (500, b"<html>Internal error</html>")
    with caplog.at_level(logging.WARNING, logger="core.aws.cloud_secret_store"):
        assert store.get_secret() is None
    assert caplog.messages[0].startswith("Error fetching secret 's': An error occurred (")
    fake.raw = (200, b"not json at all")
    with pytest.raises(KeyError):
        store.get_secret()
    for blob, kind in (("5", "int"), ("null", "NoneType"), ('{"a": 1}', "dict")):
        fake.raw = (200, b'{"SecretBinary": ' + blob.encode() + b'}')
        with pytest.raises(TypeError, match=f"^SecretBinary must be base64 text, not {kind}$"):
            store.get_secret()


# A region goes into the regional endpoint's host name: each of these would
# take the signed request and the session token to the listener on loopback.
@pytest.mark.parametrize("template", ["x@127.0.0.1:{port}#", "eu-west-1.x@127.0.0.1:{port}/", "x@127.0.0.1:{port}?"])
@pytest.mark.parametrize("where", ["argument", "configuration", "environment"])
def test_a_hostile_region_sends_nothing(fake, config, monkeypatch, test_ca, where, template):
    import socket
    import threading
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    seen = []

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            seen.append(1)
            conn.close()
    threading.Thread(target=accept, daemon=True).start()
    try:
        region = template.format(port=listener.getsockname()[1])
        monkeypatch.delenv("AWS_ENDPOINT_URL_SECRETS_MANAGER")
        monkeypatch.delenv("AWS_ENDPOINT_URL", raising=False)
        monkeypatch.setenv("AWS_SESSION_TOKEN", "session-token")
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(test_ca / "ca.pem"))
        if where == "configuration":
            config(region=region)
        elif where == "environment":
            config(region=None)
            monkeypatch.setenv("AWS_REGION", region)
        with pytest.raises(ValueError) as err:
            css.CloudSecretStore("s", region if where == "argument" else None).get_secret()
        assert str(err.value) == "Provided region_name %r doesn't match a supported format." % region
        assert seen == [] and fake.calls == []
    finally:
        listener.close()
