import json
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest


class Endpoint:
    """A local OpenAI-compatible endpoint: records each request and answers from a queue.

    A queued answer is (status, body) with body a dict (sent as JSON) or a list of
    server-sent-event data strings (sent as a text/event-stream, a few bytes at a time).
    """

    def __init__(self):
        self.requests = []
        self.answers = []
        endpoint = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                raw = self.rfile.read(length)
                url = urllib.parse.urlsplit(self.path)
                endpoint.requests.append({
                    "path": url.path,
                    "query": urllib.parse.parse_qs(url.query),
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                    "json": json.loads(raw),
                })
                status, body = endpoint.answers.pop(0)
                if isinstance(body, list):
                    payload = "".join(f"data: {event}\n\n" for event in body).encode()
                    self.send_response(status)
                    self.send_header("Content-Type", "text/event-stream")
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    for i in range(0, len(payload), 7):  # lines arrive split across reads
                        self.wfile.write(payload[i:i + 7])
                        self.wfile.flush()
                    return
                payload = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        # A short poll keeps shutdown() from waiting out the default half second.
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                                       daemon=True)
        self.thread.start()

    def answer(self, body, status=200):
        self.answers.append((status, body))

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


@pytest.fixture
def endpoint():
    ep = Endpoint()
    yield ep
    ep.close()


def _completion(content=None, tool_calls=None):
    message = {"role": "assistant", "content": content}
    if tool_calls:
        message["tool_calls"] = [
            {"id": cid, "type": "function", "function": {"name": name, "arguments": json.dumps(args)}}
            for cid, name, args in tool_calls]
    return {"id": "chatcmpl-1", "object": "chat.completion",
            "choices": [{"index": 0, "message": message, "finish_reason": "stop"}]}


@pytest.fixture
def completion():
    """completion(content=..., tool_calls=[(id, name, args)]) -> a chat completion response body."""
    return _completion
