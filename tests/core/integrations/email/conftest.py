"""Peers of the e-mail tests: the real relays (aiosmtpd under Debian's
python3, and Debian's exim4), the scripted SMTP server, and the test CA
(from the parent conftest) trusted through SSL_CERT_FILE."""
import importlib.util
import json
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
SYSTEM_PYTHON = "/usr/bin/python3"

# The scripted SMTP server and the Microsoft fakes, importable by name from the tests.
for _name in ("smtp_script", "ms_fakes", "exim_peer"):
    if _name not in sys.modules:
        _spec = importlib.util.spec_from_file_location(_name, HERE / (_name + ".py"))
        sys.modules[_name] = importlib.util.module_from_spec(_spec)
        _spec.loader.exec_module(sys.modules[_name])


class Relay:
    def __init__(self, tmp_path, ca, *args):
        self.events_file = tmp_path / ("events-%d.jsonl" % id(self))
        self.events_file.touch()
        cmd = [SYSTEM_PYTHON, str(HERE / "relay_peer.py"), str(self.events_file),
               "--cert", str(ca / "server.pem"), "--key", str(ca / "server.key"), *args]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            self.proc.kill()
            raise RuntimeError("relay did not start: " + line + self.proc.stderr.read())
        self.port = int(line.split()[1])

    def events(self):
        return [json.loads(line) for line in self.events_file.read_text().splitlines() if line.strip()]

    def commands(self):
        return [e["cmd"] for e in self.events()]

    def messages(self):
        return [e for e in self.events() if e["cmd"] == "DATA"]

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def trust_ca(test_ca, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", str(test_ca / "ca.pem"))
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(test_ca / "ca.pem"))
    return test_ca


@pytest.fixture
def relay(tmp_path, trust_ca):
    """relay("--tls", "starttls", "--auth", "PLAIN") starts one; all stop at the end."""
    started = []

    def start(*args):
        r = Relay(tmp_path, trust_ca, *args)
        started.append(r)
        return r

    yield start
    for r in started:
        r.close()


@pytest.fixture
def ms(trust_ca, monkeypatch):
    """The identity platform and Graph fake over HTTPS, with the hosts pointed at it."""
    fake = sys.modules["ms_fakes"].MsFake(sys.modules["ms_fakes"].tls_context(trust_ca))
    monkeypatch.setenv("VT_ENTRA_LOGIN_URL", fake.url)
    monkeypatch.setenv("VT_GRAPH_URL", fake.url)
    monkeypatch.setenv("VT_EXCHANGE_URL", "https://outlook.test")
    yield fake
    fake.close()


@pytest.fixture(scope="session")
def exim_relay(test_ca):
    """One exim daemon for the test session (each xdist worker has its own)."""
    relay = sys.modules["exim_peer"].EximRelay(test_ca / "server.pem", test_ca / "server.key")
    yield relay
    relay.close()


@pytest.fixture
def exim(exim_relay, trust_ca):
    """The session's exim with an empty queue and its connections counted from now."""
    exim_relay.clear()
    return exim_relay
