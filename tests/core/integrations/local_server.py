"""A loopback HTTP server on its own daemon thread, for the fake peers."""
import threading
from http.server import ThreadingHTTPServer


def serve(handler, **attrs):
    """Start `handler` on 127.0.0.1; `attrs` are set on the server. Returns (server, url)."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    for name, value in attrs.items():
        setattr(server, name, value)
    server.handle_error = lambda request, address: None
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "http://127.0.0.1:%d" % server.server_address[1]


def stop(server):
    server.shutdown()
    server.server_close()
