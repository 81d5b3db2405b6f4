"""The OpenAI-compatible client's API key under the one credential rule: over https or to this machine only,
and never through a proxy the environment names when it goes to this machine over plain http."""
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from taskloom.llm.chat_models import OpenAICompatibleChatModel

KEY = "sk-proxy-rule-4c1d-s3cret"
PROXY_VARS = ["http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"]


class _Proxy(BaseHTTPRequestHandler):
    """An HTTP proxy that keeps every request it was handed and answers as a model would."""

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        self.server.seen.append({"target": self.path, "headers": dict(self.headers.items())})
        payload = json.dumps({"choices": [{"index": 0, "message": {"role": "assistant", "content": "proxy"},
                                           "finish_reason": "stop"}]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, *args):
        pass


@pytest.fixture
def proxy(monkeypatch):
    for name in PROXY_VARS:
        monkeypatch.delenv(name, raising=False)
    server = ThreadingHTTPServer(("127.0.0.3", 0), _Proxy)
    server.daemon_threads = True
    server.seen = []
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    monkeypatch.setenv("http_proxy", f"http://127.0.0.3:{server.server_address[1]}")
    yield server.seen
    server.shutdown()
    server.server_close()


def test_the_key_goes_straight_to_a_loopback_server_and_nowhere_in_the_clear(endpoint, completion, proxy):
    endpoint.answer(completion(content="direct"))
    model = OpenAICompatibleChatModel(base_url=endpoint.url + "/v1", model_name="m", api_key=KEY, timeout_s=10)
    assert model.invoke("hi").content == "direct"
    assert proxy == [] and endpoint.requests[0]["headers"]["authorization"] == "Bearer " + KEY
    # Plain http to another host: refused before anything leaves, the proxy included.
    far = OpenAICompatibleChatModel(base_url="http://models.example.invalid/v1", model_name="m", api_key=KEY,
                                    timeout_s=10)
    with pytest.raises(ValueError, match="refusing to send the API key over plain http") as err:
        far.invoke("hi")
    assert KEY not in str(err.value)
    assert proxy == []


def test_an_address_without_a_scheme_never_carries_the_key(endpoint, proxy):
    # libcurl would send either over plain http, the first through the proxy.
    for base in [endpoint.url.removeprefix("http://") + "/v1", "models.example.invalid/v1"]:
        model = OpenAICompatibleChatModel(base_url=base, model_name="m", api_key=KEY, timeout_s=10)
        with pytest.raises(ValueError, match=r"refusing to send the API key to an address without a scheme") as err:
            model.invoke("hi")
        assert KEY not in str(err.value)
    assert proxy == [] and endpoint.requests == []
