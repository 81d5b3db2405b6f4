"""A loopback fake of AWS Secrets Manager (JSON 1.1 protocol) that checks
each request's SigV4 signature, shared by the tests of every Secrets Manager
client. Secrets hold text (SecretString) or bytes (SecretBinary)."""
import base64
import hashlib
import hmac
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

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
        if getattr(srv, "raw", None):  # a misbehaving service: (status, body bytes) as they are
            status, data = srv.raw
            self.send_response(status)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        try:
            key_id = headers["authorization"].split("Credential=")[1].split("/")[0]
            want, signed, region, service = expected_signature("POST", self.path, headers, body, KEYS.get(key_id, "?"))
            got = headers["authorization"].split("Signature=")[1]
            ok = (hmac.compare_digest(want, got) and service == "secretsmanager" and region == srv.region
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
        arn = "arn:aws:secretsmanager:%s:123456789012:secret:%s-AbCdEf" % (region, name)
        if op == "UpdateSecret":
            store[name] = req["SecretString"]
            return self._reply(200, {"ARN": arn, "Name": name})
        if op == "GetSecretValue":
            value = store[name]
            if value is None:
                return self._reply(200, {"ARN": arn, "Name": name})
            if isinstance(value, bytes):
                return self._reply(200, {"ARN": arn, "Name": name, "SecretBinary": base64.b64encode(value).decode()})
            return self._reply(200, {"ARN": arn, "Name": name, "SecretString": value})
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


def start(monkeypatch, region="eu-west-1", context=None):
    """Starts the fake (HTTPS with an ssl server context) and points the AWS
    settings of the process at it."""
    srv = ThreadingHTTPServer(("127.0.0.1", 0), FakeSecretsManager)
    srv.calls, srv.secrets, srv.fail, srv.region = [], {}, {}, region
    srv.daemon_threads = True
    if context is not None:
        srv.socket = context.wrap_socket(srv.socket, server_side=True)
    scheme = "https" if context is not None else "http"
    t = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    t.start()
    monkeypatch.setenv("AWS_ENDPOINT_URL_SECRETS_MANAGER", f"{scheme}://127.0.0.1:{srv.server_address[1]}")
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "AKIDTEST")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", KEYS["AKIDTEST"])
    monkeypatch.delenv("AWS_SESSION_TOKEN", raising=False)
    return srv


def stop(srv):
    srv.shutdown()
    srv.server_close()


