"""The loopback HTTP and HTTPS peers of the observability tests, shared here."""
import importlib.util
import pathlib

_path = pathlib.Path(__file__).resolve().parent.parent / "observability" / "conftest.py"
_spec = importlib.util.spec_from_file_location("observability_http_peers", _path)
_peers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_peers)

http_server = _peers.http_server
https_server = _peers.https_server
test_ca = _peers.test_ca
refused_port = _peers.refused_port
