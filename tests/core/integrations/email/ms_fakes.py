"""A loopback fake of the Microsoft identity platform and Microsoft Graph,
speaking their wire formats: form-encoded token requests (client
credentials, authorization code, refresh token, and the device authorization
grant of public clients) answered with JSON, id tokens as JWTs and
client_info as base64url JSON; Graph /v1.0/me, /v1.0/users, users/{id},
users/{id}/sendMail and /beta/*, each checking its bearer token."""
import base64
import itertools
import json
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def jwt(claims):
    return ".".join([b64url(b'{"alg":"none","typ":"JWT"}'), b64url(json.dumps(claims).encode()), ""])


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _reply(self, status, payload=b"", headers=None, content_type="application/json"):
        if not isinstance(payload, bytes):
            payload = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def _serve(self):
        fake = self.server.fake
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = urlsplit(self.path)
        headers = {k.lower(): v for k, v in self.headers.items()}
        record = {"method": self.command, "path": parts.path, "raw_path": self.path, "query": parse_qs(parts.query),
                  "headers": headers, "body": body}
        with fake.lock:
            fake.seen.append(record)
        status, payload, extra = fake.route(self.command, parts.path, record)
        self._reply(status, payload, extra)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _serve


class MsFake:
    def __init__(self, context=None, client_id="app-id", secret="app-secret", tenant="tenant-1", port=0):
        self.client_id, self.secret, self.tenant = client_id, secret, tenant
        self.lock = threading.Lock()
        self.seen = []
        self.counter = itertools.count(1)
        self.codes = {}          # code -> user name
        self.refresh = {}        # refresh token -> user name
        self.user_tokens = {}    # access token -> user name
        self.app_tokens = set()
        self.lifetime = 3600
        self.app_error = None    # a token error reply for client credentials
        self.send_reply = (202, b"", {"request-id": "req-42"})
        self.user_reply = None
        self.beta_replies = {}   # path -> (status, payload)
        self.me_reply = None     # (status, payload) for /v1.0/me
        self.users_reply = None  # (status, payload) for /v1.0/users
        # Device authorization grant: who signs in, and the token endpoint's
        # error replies before the sign-in completes.
        self.device_user = "dana"
        self.device_script = ["authorization_pending", "authorization_pending"]
        self.device_interval = 0
        self.device_expires_in = 900
        self.devices = {}        # device code -> {"user", "script", "scope"}
        self.server = ThreadingHTTPServer(("127.0.0.1", port), _Handler)
        self.server.daemon_threads = True
        self.server.fake = self
        self.server.handle_error = lambda *a: None
        if context is not None:
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        scheme = "https" if context else "http"
        self.url = "%s://127.0.0.1:%d" % (scheme, self.server.server_address[1])
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def requests(self, prefix=""):
        with self.lock:
            return [r for r in self.seen if r["path"].startswith(prefix)]

    # --- identity platform ---
    def _user_tokens(self, user, scope):
        n = next(self.counter)
        at, rt = "at-%s-%d" % (user, n), "rt-%s-%d" % (user, n)
        self.user_tokens[at] = user
        self.refresh = {k: v for k, v in self.refresh.items() if v != user}
        self.refresh[rt] = user
        oid = "oid-" + user
        now = int(time.time())
        claims = {"aud": self.client_id, "iss": "https://login.test/%s/v2.0" % self.tenant, "tid": self.tenant,
                  "oid": oid, "sub": "sub-" + user, "preferred_username": user + "@contoso.test", "name": user.title(),
                  "iat": now, "nbf": now, "exp": now + 3600}
        return {"token_type": "Bearer", "scope": " ".join(s for s in scope.split() if s not in
                                                          ("openid", "profile", "offline_access")),
                "expires_in": self.lifetime, "ext_expires_in": self.lifetime, "access_token": at,
                "refresh_token": rt, "id_token": jwt(claims),
                "client_info": b64url(json.dumps({"uid": oid, "utid": self.tenant}).encode())}

    def route(self, method, path, record):
        if path.endswith("/v2.0/.well-known/openid-configuration") and method == "GET":
            # The tenant's OpenID configuration, which MSAL reads before any flow.
            tenant = path.split("/")[1]
            base = "https://%s/%s" % (record["headers"].get("host", "127.0.0.1"), tenant)
            return 200, {"authorization_endpoint": base + "/oauth2/v2.0/authorize",
                         "token_endpoint": base + "/oauth2/v2.0/token",
                         "device_authorization_endpoint": base + "/oauth2/v2.0/devicecode",
                         "issuer": "https://login.test/%s/v2.0" % tenant}, {}
        if path.endswith("/oauth2/v2.0/devicecode") and method == "POST":
            form = {k: v[0] for k, v in parse_qs(record["body"].decode(), keep_blank_values=True).items()}
            record["form"] = form
            if form.get("client_id") != self.client_id:
                return 400, {"error": "unauthorized_client", "error_description": "AADSTS700016: unknown application"}, {}
            n = next(self.counter)
            code = "dc-%d" % n
            self.devices[code] = {"user": self.device_user, "script": list(self.device_script),
                                  "scope": form.get("scope", "")}
            return 200, {"device_code": code, "user_code": "UC%04d" % n,
                         "verification_uri": "https://microsoft.com/devicelogin",
                         "expires_in": self.device_expires_in, "interval": self.device_interval,
                         "message": "To sign in, use a web browser to open the page https://microsoft.com/devicelogin "
                                    "and enter the code UC%04d to authenticate." % n}, {}
        if path.endswith("/oauth2/v2.0/token") and method == "POST":
            form = {k: v[0] for k, v in parse_qs(record["body"].decode(), keep_blank_values=True).items()}
            record["form"] = form
            grant = form.get("grant_type")
            # A public client sends no secret; it may only redeem device codes and refresh tokens.
            public = "client_secret" not in form and grant in (
                "urn:ietf:params:oauth:grant-type:device_code", "refresh_token")
            if form.get("client_id") != self.client_id or (form.get("client_secret") != self.secret and not public):
                return 401, {"error": "invalid_client", "error_description": "AADSTS7000215: Invalid client secret provided."}, {}
            if grant == "urn:ietf:params:oauth:grant-type:device_code":
                device = self.devices.get(form.get("device_code"))
                if device is None:
                    return 400, {"error": "expired_token", "error_description": "AADSTS70019: expired"}, {}
                if device["script"]:
                    error = device["script"].pop(0)
                    return 400, {"error": error, "error_description": "AADSTS: " + error}, {}
                del self.devices[form["device_code"]]
                return 200, self._user_tokens(device["user"], device["scope"]), {}
            if grant == "client_credentials":
                if self.app_error:
                    return 400, self.app_error, {}
                token = "app-token-%d" % next(self.counter)
                self.app_tokens.add(token)
                return 200, {"token_type": "Bearer", "expires_in": 3599, "ext_expires_in": 3599, "access_token": token}, {}
            if grant == "authorization_code":
                user = self.codes.pop(form.get("code"), None)
                if user is None:
                    return 400, {"error": "invalid_grant", "error_description": "AADSTS70000: The code is invalid."}, {}
                return 200, self._user_tokens(user, form.get("scope", "")), {}
            if grant == "refresh_token":
                user = self.refresh.pop(form.get("refresh_token"), None)
                if user is None:
                    return 400, {"error": "invalid_grant", "error_description": "AADSTS700082: The refresh token has expired."}, {}
                return 200, self._user_tokens(user, form.get("scope", "")), {}
            return 400, {"error": "unsupported_grant_type"}, {}
        bearer = record["headers"].get("authorization", "")
        token = bearer[7:] if bearer.startswith("Bearer ") else None
        if path in ("/v1.0/me", "/v1.0/users"):
            user = self.user_tokens.get(token)
            if user is None:
                return 401, {"error": {"code": "InvalidAuthenticationToken", "message": "Access token is empty."}}, {}
            record["user"] = user
            if path == "/v1.0/users":
                if self.users_reply:
                    return self.users_reply[0], self.users_reply[1], {}
                return 200, {"value": [{"id": "u%d" % i, "displayName": "User %d" % i} for i in range(3)]}, {}
            if self.me_reply:
                return self.me_reply[0], self.me_reply[1], {}
            return 200, {"id": "oid-" + user, "mail": None, "userPrincipalName": user + "@contoso.test",
                         "displayName": user.title()}, {}
        if path.startswith("/v1.0/users/"):
            if token not in self.app_tokens:
                return 401, {"error": {"code": "InvalidAuthenticationToken"}}, {}
            rest = path[len("/v1.0/users/"):]
            if rest.endswith("/sendMail") and method == "POST":
                record["sender"] = unquote(rest[:-len("/sendMail")])
                record["json"] = json.loads(record["body"])
                status, payload, headers = self.send_reply
                return status, payload, headers
            if self.user_reply:
                return self.user_reply[0], self.user_reply[1], {}
            return 200, {"id": "u1", "mail": unquote(rest)}, {}
        if path.startswith("/beta/"):
            user = self.user_tokens.get(token)
            if user is None:
                return 401, {"error": {"code": "InvalidAuthenticationToken"}}, {}
            key = path[len("/beta/"):]
            if key in self.beta_replies:
                status, payload = self.beta_replies[key]
                return status, payload, {}
            return 200, {"method": method, "path": path, "query": record["query"], "user": user,
                         "body": record["body"].decode()}, {}
        return 404, {"error": "no route"}, {}


def tls_context(ca_dir):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(ca_dir / "server.pem", ca_dir / "server.key")
    return context
