"""Shared fixtures of the speech tests: the OpenAI fake on a loopback port,
a private temporary directory (so every test can see that no audio file is
left behind), fake engine programs, and log capture by logger name."""

import functools
import importlib.util
import os
import pathlib
import stat
import subprocess
import sys
import textwrap

import pytest

HERE = pathlib.Path(__file__).resolve().parent


def _load(name, path):
    if name not in sys.modules:
        spec = importlib.util.spec_from_file_location(name, path)
        sys.modules[name] = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(sys.modules[name])
    return sys.modules[name]


local_server = _load("voice_local_server", HERE.parent / "integrations" / "local_server.py")
# The observability tests' throw-away CA (a server certificate for 127.0.0.1).
test_ca = _load("voice_observability_peers", HERE.parent / "observability" / "conftest.py").test_ca
openai_fake = _load("voice_openai_fake", HERE / "openai_fake.py")

SYSTEM_PYTHON = "/usr/bin/python3"

# The test modules import the helpers below under this name.
sys.modules.setdefault("voice_test_support", sys.modules[__name__])


@pytest.fixture(scope="session")
def _openai_server():
    server, url = local_server.serve(openai_fake.Handler, fake=None)
    yield server, url
    local_server.stop(server)


@pytest.fixture
def fake_openai(_openai_server):
    """One server for the session; each test gets its own script and records."""
    server, url = _openai_server
    fake = openai_fake.FakeOpenAI()
    fake.url = url
    server.fake = fake
    yield fake
    fake.release.set()


@pytest.fixture
def fake_openai_tls(test_ca):
    """The same fake behind TLS; the caller trusts its CA through REQUESTS_CA_BUNDLE."""
    import ssl
    fake = openai_fake.FakeOpenAI()
    server, url = local_server.serve(openai_fake.Handler, fake=fake)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(test_ca / "server.pem", test_ca / "server.key")
    server.socket = context.wrap_socket(server.socket, server_side=True)
    fake.url = url.replace("http://", "https://")
    fake.ca = str(test_ca / "ca.pem")
    yield fake
    fake.release.set()
    local_server.stop(server)


@pytest.fixture
def tmpdir_audio(tmp_path, monkeypatch):
    """TMPDIR of this test alone; the test asserts it is empty afterwards."""
    d = tmp_path / "tmp"
    d.mkdir()
    monkeypatch.setenv("TMPDIR", str(d))
    return d


@pytest.fixture(autouse=True)
def no_ambient_key(monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)


def write_script(path, body, interpreter=SYSTEM_PYTHON):
    path.write_text("#!" + interpreter + "\n" + textwrap.dedent(body))
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


def messages(caplog, logger, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == logger and (level is None or r.levelname == level)]


@pytest.fixture
def engine_timeouts():
    """Shortens the engines' time limits for one test and restores them."""
    from core.voice import speech_synth_service as ss
    before = ss._engine_timeouts()
    yield ss._set_engine_timeouts
    ss._set_engine_timeouts(**before)


def audio_files(directory):
    """The service's temporary audio files left in `directory` (other programs,
    such as espeak-ng's sound client, may put their own things there)."""
    return sorted(p.name for p in directory.iterdir() if p.name.startswith("tmp"))


# Real recordings for the enrolment tests: flite speech and its ffmpeg WebM/Opus form.
@functools.lru_cache(maxsize=None)
def flite_wav(text):
    import tempfile
    from core.config import VTConfig
    from core.voice.speech_synth_service import get_speech_synth_service
    svc = get_speech_synth_service(VTConfig(data_dir=tempfile.gettempdir(), voice={"tts_provider": "flite"}))
    audio = svc.synthesize(text)
    assert audio[:4] == b"RIFF" and svc.content_type() == "audio/wav"
    return audio


def webm_of(wav, tmp_path):
    src, dst = tmp_path / "in.wav", tmp_path / "out.webm"
    src.write_bytes(wav)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", str(src), "-c:a", "libopus", str(dst)], check=True)
    return dst.read_bytes()
