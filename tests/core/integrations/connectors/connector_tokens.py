"""Unsigned JWTs for the connector tests."""
import base64
import json
import time


def jwt(payload, parts=3):
    enc = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
    body = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
    segs = [enc(b'{"alg":"HS256"}'), enc(body), "sig"]
    return ".".join(segs[:parts])


def exp_in(seconds):
    return jwt({"exp": time.time() + seconds})
