"""Where the GitLab tools may send a token and which requests they may make, tried as a hostile model would
steer them through ConverseHub._invoke_named_tool: a loopback server that routes as GitLab's /api/v4 does, a
second host and an HTTP proxy on other loopback addresses, each recording exactly what reached it."""

import base64
import http.server
import json
import logging
import posixpath
import re
import threading
import urllib.parse

import pytest

from core.ai.converse_hub import ConverseHub
from core.config import VTConfig, get_module_config_or_load
from taskloom.agents.tools import gitlab_tool

TOKEN = "glpat-Qm9v/N3r4+s3cr3t"  # characters that percent-encoding changes
OTHER_TOKEN = "glpat-other-host-t0ken"
PROXY_VARS = ["http_proxy", "https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
              "NO_PROXY"]


def b64_forms(text):
    """The base64 of `text`, alone and inside a longer encoded text."""
    return [base64.b64encode(text.encode()).decode(), base64.b64encode(b"dana:" + text.encode()).decode()]


class Recorder(http.server.BaseHTTPRequestHandler):
    """Records each request as it arrived (raw target, PRIVATE-TOKEN, Host) and answers as GitLab's v4 API,
    under /api/v4/ or a /gitlab prefix. Like GitLab behind its web server, the target is decoded once and its
    dot-segments resolved before routing, so a request that leaves the API reaches /admin."""

    def log_message(self, *a):
        pass

    def _reply(self, status, body, raw=None, content_type="application/json"):
        data = raw if raw is not None else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        token = self.headers.get("PRIVATE-TOKEN")
        self.server.seen.append({"method": self.command, "target": self.path, "token": token,
                                 "host": self.headers.get("Host")})
        if self.server.role == "proxy":
            return self._reply(200, {"via": "proxy"})
        raw_path = urllib.parse.urlsplit(self.path).path
        path = posixpath.normpath(urllib.parse.unquote(raw_path))
        if path.startswith("/gitlab/"):
            path = path[len("/gitlab"):]
        if not path.startswith("/api/v4/"):
            return self._reply(200, {"admin": True})
        if path == "/api/v4/echo":  # whatever the test set, whoever asks
            status, raw, content_type = self.server.echo
            return self._reply(status, None, raw=raw, content_type=content_type)
        if token != self.server.token:
            return self._reply(401, {"message": "401 Unauthorized"})
        if path == "/api/v4/user":
            return self._reply(200, {"id": 1, "username": "dana", "host": self.server.role})
        if path == "/api/v4/projects/7/merge_requests/3":
            return self._reply(200, {"iid": 3})
        if path == "/api/v4/projects/7/issues/11":
            return self._reply(200, {"iid": 11})
        if path == "/api/v4/projects/9":
            # An error page that echoes the token in the escapes a server may use.
            escaped = "".join("\\u%04x" % ord(c) for c in token)
            text = ('{"message": "404 Project Not Found for token %s", "sent": "%s", "query": "private_token=%s",'
                    ' "auth": "Basic %s", "plain": "%s", "%s": 1}'
                    % (escaped, escaped, urllib.parse.quote(token, safe=""), b64_forms(token)[1],
                       base64.b64encode(token.encode()).decode(), escaped))
            return self._reply(404, None, raw=text.encode())
        if path == "/api/v4/projects/8":
            return self._reply(500, None, raw=("upstream failed: PRIVATE-TOKEN=%s" % urllib.parse.quote(token)).encode())
        return self._reply(404, {"message": "404 Not found"})

    do_GET = do_POST = do_PUT = _handle


def serve(address, role, token=None):
    server = http.server.ThreadingHTTPServer((address, 0), Recorder)
    server.daemon_threads = True
    server.seen, server.role, server.token = [], role, token
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    server.url = f"http://{address}:{server.server_port}"
    return server


@pytest.fixture
def net(monkeypatch):
    """The home GitLab (GITLAB_URL, GITLAB_TOKEN) on 127.0.0.1, another GitLab on 127.0.0.2 and a proxy on
    127.0.0.3; no proxy variable set unless a test sets one."""
    for name in PROXY_VARS:
        monkeypatch.delenv(name, raising=False)
    servers = {"home": serve("127.0.0.1", "home", TOKEN), "other": serve("127.0.0.2", "other", OTHER_TOKEN),
               "proxy": serve("127.0.0.3", "proxy")}
    monkeypatch.setenv("GITLAB_URL", servers["home"].url + "/")
    monkeypatch.setenv("GITLAB_TOKEN", TOKEN)
    yield servers
    for s in servers.values():
        s.shutdown()
        s.server_close()


@pytest.fixture
def hub(tmp_path, monkeypatch):
    monkeypatch.setenv("VT_PROMPT_PRIVACY_MASTER_KEY", "11" * 32)
    data = get_module_config_or_load().model_dump()
    data["taskloom"]["paths"]["state_dir"] = str(tmp_path / "state")
    return ConverseHub("dana", "acme", config=VTConfig.model_validate(data))


def tokens_seen(server):
    return [s["token"] for s in server.seen if s["token"]]


@pytest.mark.parametrize("variable", ["http_proxy", "ALL_PROXY", "all_proxy"])
def test_a_proxy_from_the_environment_never_sees_the_token_over_plain_http(hub, net, monkeypatch, variable):
    monkeypatch.setenv(variable, net["proxy"].url)
    user = hub._invoke_named_tool("gitlab_read_api", {"path": "user"})
    assert user == {"ok": True, "status": 200, "data": {"id": 1, "username": "dana", "host": "home"}}
    mr = hub._invoke_named_tool("gitlab_merge_request_api", {"project_id": 7, "action": "get",
                                                             "merge_request_iid": 3})
    assert mr["data"] == {"iid": 3}
    mine = gitlab_tool.gitlab_read_api(path="user", base_url=net["other"].url, token=OTHER_TOKEN)
    assert mine["data"]["host"] == "other"
    assert net["proxy"].seen == []
    assert tokens_seen(net["home"]) == [TOKEN, TOKEN] and tokens_seen(net["other"]) == [OTHER_TOKEN]


def test_the_environment_token_goes_only_to_the_host_of_gitlab_url(hub, net):
    home, other = net["home"], net["other"]
    # Another host gets no token unless the call brings one; the refusal says why.
    out = hub._invoke_named_tool("gitlab_read_api", {"path": "user", "base_url": other.url})
    assert other.seen[-1]["token"] is None
    assert out["ok"] is False and out["status"] == 401
    assert "GITLAB_TOKEN goes only to the host of GITLAB_URL; pass token= for this address" in out["error"]
    # The same machine by another name is another host too.
    named = gitlab_tool.gitlab_issue_write_api(project_id=7, action="update", issue_iid=11, title="t",
                                               base_url=f"http://localhost:{home.server_port}")
    assert named["status"] == 401 and home.seen[-1]["token"] is None
    bring = hub._invoke_named_tool("gitlab_read_api", {"path": "user", "base_url": other.url,
                                                       "token": OTHER_TOKEN})
    assert bring["ok"] and tokens_seen(other) == [OTHER_TOKEN]
    # The home address written another way (the scheme's case, trailing slashes) keeps its token.
    for base in [home.url, home.url + "//", "HTTP://" + home.url[len("http://"):]]:
        assert hub._invoke_named_tool("gitlab_read_api", {"path": "user", "base_url": base})["ok"], base
    assert tokens_seen(home) == [TOKEN] * 3
    assert TOKEN not in json.dumps(other.seen)


HOSTILE_PATHS = [
    "%2e%2e/admin", "%2E%2E%2Fadmin", "projects/7/%2e%2e%2f%2e%2e%2f%2e%2e%2fadmin", "%252e%252e/%252e%252e/admin",
    ".%2e/.%2e/admin", "projects%2F..%2F..%2Fadmin", "projects/7/%5c..%5c..%5cadmin", "user/%2F%2F127.0.0.2/x",
    "/api/v4/%2e%2e/%2e%2e/admin", "user%00", "//127.0.0.2/api/v4/user", "http://127.0.0.2/api/v4/user",
    "http:%2F%2F127.0.0.2/x", "..\\admin", "user#fragment",
]


def test_a_path_stays_under_api_v4_after_any_decoding(hub, net):
    for path in HOSTILE_PATHS:
        with pytest.raises(ValueError, match="is not a path of the GitLab API"):
            hub._invoke_named_tool("gitlab_read_api", {"path": path})
    assert net["home"].seen == [] and net["other"].seen == []
    # Encoded slashes inside a segment are GitLab's own way of naming a project or a file.
    legit = ["projects/group%2Fapp/repository/files/src%2Fmain.c", "projects/7/repository/files/100%25.txt",
             "projects/7/packages/npm/@scope%2Fname"]
    for path in legit:
        assert hub._invoke_named_tool("gitlab_read_api", {"path": path})["status"] == 404
    assert [s["target"] for s in net["home"].seen] == ["/api/v4/" + p for p in legit]


@pytest.mark.parametrize("tool, field, extra", [
    ("gitlab_merge_request_api", "merge_request_iid", {"action": "get"}),
    ("gitlab_issue_write_api", "issue_iid", {"action": "update", "title": "t"}),
])
def test_numeric_ids_are_integers(hub, net, tool, field, extra):
    call = lambda value: hub._invoke_named_tool(tool, {"project_id": 7, field: value, **extra})
    for bad in ["%2e%2e", "3/../../admin", "3?x=1", "abc", "", " 3", "3.0", "-1", "0", -1, 0, "\u0663", 2**70]:
        with pytest.raises(ValueError, match=f"{field} must be a positive integer"):
            call(bad)
    for bad in [3.0, True, [3], {"iid": 3}]:
        with pytest.raises(TypeError, match=f"{field} must be a positive integer"):
            call(bad)
    assert net["home"].seen == []
    assert call("3" if field == "merge_request_iid" else "011")["ok"]
    assert call(3 if field == "merge_request_iid" else 11)["ok"]
    assert len({s["target"] for s in net["home"].seen}) == 1


def test_a_base_url_is_an_address_and_nothing_more(hub, net, monkeypatch):
    home = net["home"]
    hostile = [
        home.url + "/admin#", home.url + "/admin?x=", f"http://x:{TOKEN}@{home.url[7:]}", f"http://{home.url[7:]}@127.0.0.2",
        home.url + "/%2e%2e", home.url + "/../admin", home.url + "/a/./b", home.url + "\\@127.0.0.2",
        "ftp://127.0.0.1/", "127.0.0.1:%d" % home.server_port,
    ]
    for base in hostile:
        with pytest.raises(ValueError, match="base_url must be an http or https URL") as err:
            hub._invoke_named_tool("gitlab_read_api", {"path": "user", "base_url": base})
        assert TOKEN not in str(err.value)
    monkeypatch.setenv("GITLAB_URL", home.url + "/x#")
    with pytest.raises(ValueError, match="GITLAB_URL must be an http or https URL"):
        hub._invoke_named_tool("gitlab_read_api", {"path": "user"})
    assert home.seen == [] and net["other"].seen == []
    # A GitLab served under a path keeps working, with the token of its origin.
    monkeypatch.setenv("GITLAB_URL", home.url + "/gitlab/")
    assert hub._invoke_named_tool("gitlab_read_api", {"path": "user"})["data"]["username"] == "dana"
    assert hub._invoke_named_tool("gitlab_read_api", {"path": "/api/v4/user", "base_url": home.url + "/gitlab"})["ok"]
    assert [(s["target"], s["token"]) for s in home.seen] == [("/gitlab/api/v4/user", TOKEN)] * 2


def test_an_echoed_token_never_comes_back_in_any_encoding(hub, net, caplog):
    caplog.set_level(logging.DEBUG)
    forms = [TOKEN, urllib.parse.quote(TOKEN, safe=""), urllib.parse.quote(TOKEN), *b64_forms(TOKEN)]
    for path, status in [("projects/9", 404), ("projects/8", 500)]:
        out = hub._invoke_named_tool("gitlab_read_api", {"path": path})
        assert out["ok"] is False and out["status"] == status
        shown = json.dumps(out, ensure_ascii=False) + repr(out)
        for form in forms:
            assert form not in shown, (path, form)
        assert "***" in out["error"]
    parsed = hub._invoke_named_tool("gitlab_read_api", {"path": "projects/9"})["data"]
    assert parsed["message"] == "404 Project Not Found for token ***" and parsed["sent"] == "***"
    assert set(parsed) == {"message", "sent", "query", "auth", "plain", "***"}
    logged = "\n".join(r.getMessage() for r in caplog.records)
    assert not any(form in logged for form in forms)


def mixed_echoes(token):
    """Spellings of the token a peer may mix: percent-encoding in lower case, of every byte, or twice, and
    JSON escapes inside a text that is not parsed as JSON again."""
    return [
        re.sub("%[0-9A-F]{2}", lambda m: m.group(0).lower(), urllib.parse.quote(token, safe="")),
        "".join("%%%02x" % b for b in token.encode()),
        urllib.parse.quote(urllib.parse.quote(token, safe=""), safe=""),
        token.replace("/", "\\/"),
        "".join("\\u%04X" % ord(c) for c in token),
    ]


def test_an_echoed_token_never_comes_back_in_any_mixed_spelling(hub, net):
    home = net["home"]
    for form in mixed_echoes(TOKEN):
        # As a text reply, and as JSON that holds JSON text (parsed once, the inner escapes stay).
        for body, ctype in [(f"upstream failed: {form}", "text/plain"),
                            (json.dumps({"message": json.dumps({"sent": form})[1:-1]}), "application/json")]:
            home.echo = (500, body.encode(), ctype)
            out = hub._invoke_named_tool("gitlab_read_api", {"path": "echo"})
            shown = json.dumps(out, ensure_ascii=False) + repr(out)
            assert out["status"] == 500 and form not in shown and form not in str(out["data"]), (form, out)
    # GITLAB_TOKEN stays out of a reply also when the call brought another token.
    home.echo = (200, json.dumps({"note": f"pasted {TOKEN}"}).encode(), "application/json")
    out = hub._invoke_named_tool("gitlab_read_api", {"path": "echo", "token": OTHER_TOKEN})
    assert out["data"] == {"note": "pasted ***"}


@pytest.mark.parametrize("tool, args", [
    ("gitlab_read_api", {"path": None}),
    ("gitlab_merge_request_api", {"project_id": 7, "action": None}),
    ("gitlab_issue_write_api", {"project_id": 7, "action": None}),
])
def test_a_missing_text_argument_is_a_type_error(hub, net, tool, args):
    name = next(iter(k for k in args if args[k] is None))
    with pytest.raises(TypeError, match=f"{name} must be text"):
        hub._invoke_named_tool(tool, args)
    assert net["home"].seen == []


def test_a_token_with_a_lone_surrogate_is_never_sent(hub, net):
    # No header can carry it; encoding it raises, as it would for any HTTP client.
    with pytest.raises(UnicodeEncodeError) as err:
        hub._invoke_named_tool("gitlab_read_api", {"path": "user", "token": "glpat-sur\udc80rogate"})
    assert "glpat" not in repr(err.value.object)
    assert net["home"].seen == []
