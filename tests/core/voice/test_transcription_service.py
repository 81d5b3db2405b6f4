"""Speech to text as a host uses it: the shared helpers, the OpenAI upload
read back by Python's email parser, real ffmpeg conversions checked with
libsndfile, offline pocketsphinx on recorded and flite speech, the Whisper
seam, the accessor and the failure and hostile cases."""

import ctypes
import json
import logging
import os
import re
import stat
import subprocess
import sys
import textwrap
import threading
import types

import pytest

from core.voice import speech_synth_service as ss
from core.voice import transcription_service as ts

from voice_test_support import audio_files, messages, openai_fake, write_script

LOG = "core.voice.transcription_service"
KEY = "sk-test-0123456789"
INFO = re.compile(r"^STT transcribe provider=(\S*) audio_bytes=(\d+) text_len=(\d+) latency_ms=(\d+)$")
LIBRIVOX = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-%s.wav"


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOG)
    return caplog


def lines(caplog, level=None):
    return messages(caplog, LOG, level)


def openai(fake, **kw):
    kw.setdefault("api_key", KEY)
    return ts.TranscriptionService(provider="openai", openai_base_url=fake.url, **kw)


# --- helpers of the service ----------------------------------------------------

@pytest.mark.parametrize("content_type, ext", [
    ("audio/webm", ".webm"), ("audio/wav", ".wav"), ("audio/mpeg", ".mp3"), ("audio/mp3", ".mp3"),
    ("audio/ogg", ".ogg"), ("audio/mp4", ".m4a"), ("audio/x-m4a", ".m4a"), ("audio/webm;codecs=opus", ".webm"),
    ("audio/x-wav", ".webm"), ("AUDIO/WAV", ".webm"), ("", ".webm")])
def test_content_type_table(content_type, ext):
    assert ts._content_type_to_ext(content_type) == ext


def test_save_temp_and_cleanup(tmpdir_audio):
    path = ts.TranscriptionService._save_temp(b"abc", ".wav")
    assert path.startswith(str(tmpdir_audio) + "/") and path.endswith(".wav")
    assert open(path, "rb").read() == b"abc"
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    ts._cleanup(path)
    assert not os.path.exists(path)
    ts._cleanup(path)
    ts._cleanup("")
    ts._cleanup(None)
    (tmpdir_audio / "keep").mkdir()
    ts._cleanup(str(tmpdir_audio / "keep"))
    assert (tmpdir_audio / "keep").is_dir()


def test_save_temp_failure_reaches_the_caller(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path / "missing"))
    with pytest.raises(FileNotFoundError):
        ts.TranscriptionService._save_temp(b"abc", ".wav")
    service = ts.TranscriptionService(provider="openai", api_key=KEY)
    with pytest.raises(FileNotFoundError):
        service.transcribe(b"abc")


def test_constructor(log):
    t = ts.TranscriptionService()
    assert (t.provider, t.whisper_model_size, t.ffmpeg_binary, t.api_key, t._whisper_model) == \
        ("openai", "base.en", "ffmpeg", "", None)
    assert lines(log) == ["Initialized TranscriptionService provider=openai whisper_model=base.en"]
    with pytest.raises(TypeError):
        ts.TranscriptionService("openai")


def test_nothing_to_do(log, fake_openai):
    t = openai(fake_openai)
    browser = ts.TranscriptionService(provider="browser")
    log.clear()
    assert t.transcribe(b"") == "" and t.transcribe(None) == "" and t.transcribe() == ""
    assert lines(log) == [] and fake_openai.requests == []
    # The default provider says that its empty text is no transcript.
    assert browser.transcribe(b"audio") == ""
    assert lines(log, "WARNING") == lines(log) == [
        "STT provider 'browser' makes no transcript in the service (the client listens), returning empty text"]


@pytest.mark.parametrize("provider", ["OpenAI", "openai ", "whisper"])
def test_unknown_provider(log, provider):
    t = ts.TranscriptionService(provider=provider)
    log.clear()
    assert t.transcribe(b"audio") == ""
    assert lines(log) == ["Unknown STT provider %r" % provider]


def test_provider_errors_reach_the_caller_without_an_info_line(log, tmpdir_audio):
    t = ts.TranscriptionService(provider="openai", api_key=KEY)
    t._transcribe_openai = lambda audio, content_type: 1 / 0
    log.clear()
    with pytest.raises(ZeroDivisionError):
        t.transcribe(b"abc")
    assert lines(log, "INFO") == []
    t._transcribe_openai = lambda audio, content_type: "seen " + content_type
    assert t.transcribe(b"abc") == "seen audio/webm"
    assert INFO.match(lines(log, "INFO")[0]).groups()[:3] == ("openai", "3", "15")


# --- OpenAI --------------------------------------------------------------------

@pytest.mark.parametrize("content_type, filename", [
    ("audio/webm;codecs=opus", "audio.webm"), ("audio/x-wav", "audio.webm"), ("audio/mp4", "audio.m4a"),
    ("audio/webm", "audio.webm"), ("audio/mpeg", "audio.mp3")])
def test_openai_upload_on_the_wire(log, fake_openai, tmpdir_audio, content_type, filename):
    audio = bytes(range(256)) * 40 + b"\r\n--not-a-boundary\r\n"
    t = openai(fake_openai)
    log.clear()
    assert t.transcribe(audio, content_type=content_type) == "hello from the fake"
    req = fake_openai.requests[-1]
    assert req["path"] == "/v1/audio/transcriptions"
    assert req["headers"]["authorization"] == "Bearer " + KEY
    assert req["headers"]["content-type"].startswith("multipart/form-data; boundary=")
    parts = openai_fake.parse_form(req["headers"]["content-type"], req["body"])
    assert parts == [("model", None, None, b"whisper-1"), ("file", filename, content_type, audio)]
    assert INFO.match(lines(log, "INFO")[0]).groups()[:3] == ("openai", str(len(audio)), "19")
    assert audio_files(tmpdir_audio) == []


def test_openai_default_content_type(fake_openai, tmpdir_audio):
    openai(fake_openai).transcribe(b"abc")
    req = fake_openai.requests[-1]
    assert openai_fake.parse_form(req["headers"]["content-type"], req["body"])[1][1:3] == ("audio.webm", "audio/webm")


@pytest.mark.parametrize("reply, result, error", [
    ((200, json.dumps({"text": "  Hello world.\n"}).encode()), "Hello world.", None),
    ((200, b"{}"), "", None),
    ((201, b'{"text": "created"}'), "", "OpenAI STT failed status=201 body={\"text\": \"created\"}"),
    ((204, b""), "", "OpenAI STT failed status=204 body="),
    ((200, b""), "", "OpenAI STT request failed: Expecting value: line 1 column 1 (char 0)"),
    ((200, b"<html>oops</html>"), "", "OpenAI STT request failed: Expecting value: line 1 column 1 (char 0)"),
    ((200, b'["text"]'), "", "OpenAI STT request failed: 'list' object has no attribute 'get'"),
    ((200, b'{"text": null}'), "", "OpenAI STT request failed: 'NoneType' object has no attribute 'strip'"),
    ((200, b'{"text": 5}'), "", "OpenAI STT request failed: 'int' object has no attribute 'strip'"),
])
def test_openai_replies(log, fake_openai, tmpdir_audio, reply, result, error):
    fake_openai.reply = reply
    t = openai(fake_openai)
    log.clear()
    assert t.transcribe(b"abc") == result
    assert lines(log, "ERROR") == ([] if error is None else [error])
    assert audio_files(tmpdir_audio) == []


def test_openai_401_body_cut_after_the_key_is_scrubbed(log, fake_openai, tmpdir_audio):
    body = "Incorrect API key provided: " + KEY + " " + "y" * 5000
    fake_openai.reply = (401, body.encode())
    t = openai(fake_openai)
    log.clear()
    assert t.transcribe(b"abc") == ""
    (error,) = lines(log, "ERROR")
    assert error == "OpenAI STT failed status=401 body=" + body.replace(KEY, "***")[:200]


def test_openai_key_rules(log, fake_openai, tmpdir_audio, monkeypatch):
    t = openai(fake_openai, api_key="")
    log.clear()
    assert t.transcribe(b"abc") == ""
    assert lines(log, "ERROR") == ["OPENAI_API_KEY not set; cannot transcribe"]
    assert fake_openai.requests == [] and audio_files(tmpdir_audio) == []
    monkeypatch.setenv("OPENAI_API_KEY", KEY)
    assert t.transcribe(b"abc") == "hello from the fake"


@pytest.mark.parametrize("content_type", ["audio/webm\r\nX-Evil: 1", "audio/\x00wav", "audio/\ud800"])
def test_hostile_content_types_are_refused_unsent(log, fake_openai, tmpdir_audio, content_type):
    t = openai(fake_openai)
    log.clear()
    assert t.transcribe(b"abc", content_type=content_type) == ""
    assert lines(log, "ERROR")[0].startswith("OpenAI STT request failed: ")
    assert fake_openai.requests == [] and audio_files(tmpdir_audio) == []


def test_openai_refuses_plain_http_to_another_host(log, tmpdir_audio):
    t = ts.TranscriptionService(provider="openai", api_key=KEY, openai_base_url="http://example.invalid")
    log.clear()
    assert t.transcribe(b"abc") == ""
    (error,) = lines(log, "ERROR")
    assert error.startswith("OpenAI STT request failed: refusing to send the API key") and KEY not in error
    assert audio_files(tmpdir_audio) == []


# --- ffmpeg --------------------------------------------------------------------

class SF_INFO(ctypes.Structure):
    _fields_ = [("frames", ctypes.c_int64), ("samplerate", ctypes.c_int), ("channels", ctypes.c_int),
                ("format", ctypes.c_int), ("sections", ctypes.c_int), ("seekable", ctypes.c_int)]


def sndfile_info(path):
    """(sample rate, channels, frames, major format, subtype) as libsndfile reads the file."""
    lib = ctypes.CDLL("libsndfile.so.1")
    lib.sf_open.restype = ctypes.c_void_p
    lib.sf_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(SF_INFO)]
    lib.sf_close.argtypes = [ctypes.c_void_p]
    info = SF_INFO()
    handle = lib.sf_open(path.encode(), 0x10, ctypes.byref(info))
    assert handle, "libsndfile cannot read " + path
    lib.sf_close(handle)
    return info.samplerate, info.channels, info.frames, info.format & 0x0FFF0000, info.format & 0xFFFF


def encode(wav, fmt, codec):
    return subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "wav", "-i", "pipe:0", "-ac", "2", "-ar", "48000",
                           "-c:a", codec, "-f", fmt, "pipe:1"], input=wav, capture_output=True, check=True).stdout


@pytest.fixture(scope="module")
def flite_speech():
    return ss.SpeechSynthService(provider="flite").synthesize("Please close the window.")


@pytest.mark.parametrize("content_type, fmt, codec", [
    ("audio/webm;codecs=opus", "webm", "libopus"), ("audio/ogg", "ogg", "libvorbis"), ("audio/mpeg", "mp3", "libmp3lame"),
    ("audio/wav", "wav", "pcm_s16le")])
def test_ffmpeg_converts_to_16k_mono_wav(log, tmpdir_audio, flite_speech, content_type, fmt, codec):
    data = encode(flite_speech, fmt, codec)
    t = ts.TranscriptionService(provider="local_whisper")
    path = t._convert_to_wav(data, content_type)
    try:
        assert path.endswith(".wav") and audio_files(tmpdir_audio) == [os.path.basename(path)]
        rate, channels, frames, major, subtype = sndfile_info(path)
        assert (rate, channels, major, subtype) == (16000, 1, 0x010000, 0x0002)
        assert frames > 16000
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    finally:
        ts._cleanup(path)
    assert lines(log, "ERROR") == []


def test_ffmpeg_failures(log, tmpdir_audio, tmp_path, monkeypatch, engine_timeouts):
    t = ts.TranscriptionService(provider="local_whisper")
    log.clear()
    assert t._convert_to_wav(b"this is not audio at all", "audio/webm") == ""
    (error,) = lines(log, "ERROR")
    assert error.startswith("ffmpeg conversion failed: ") and len(error) <= len("ffmpeg conversion failed: ") + 200
    assert audio_files(tmpdir_audio) == []

    log.clear()
    missing = ts.TranscriptionService(provider="local_whisper", ffmpeg_binary="no-such-ffmpeg")
    assert missing.transcribe(b"abc") == ""
    assert lines(log, "ERROR") == ["ffmpeg binary 'no-such-ffmpeg' not found"]
    assert audio_files(tmpdir_audio) == []

    bindir = tmp_path / "bin"
    bindir.mkdir()
    write_script(bindir / "ffmpeg", "import time, sys\nprint('x' * 300, file=sys.stderr)\ntime.sleep(60)\n")
    engine_timeouts(ffmpeg=1)
    log.clear()
    slow = ts.TranscriptionService(provider="local_whisper", ffmpeg_binary=str(bindir / "ffmpeg"))
    assert slow.transcribe(b"abc") == ""
    (error,) = lines(log, "ERROR")
    assert error.startswith("ffmpeg conversion error: Command '[") and error.endswith("' timed out after 1 seconds")
    assert audio_files(tmpdir_audio) == []


def test_ffmpeg_by_absolute_path_needs_no_search(tmpdir_audio, flite_speech, monkeypatch):
    monkeypatch.setenv("PATH", "")
    t = ts.TranscriptionService(provider="pocketsphinx", ffmpeg_binary="/usr/bin/ffmpeg")
    assert "window" in t.transcribe(flite_speech, content_type="audio/wav")
    assert audio_files(tmpdir_audio) == []


# --- pocketsphinx --------------------------------------------------------------

@pytest.fixture(scope="module")
def sphinx():
    return ts.TranscriptionService(provider="pocketsphinx")


@pytest.mark.parametrize("name, words", [("0880", ["young man"]), ("0920", ["amiable woman", "respectable"]),
                                         ("0890", ["cold hearted", "selfish"])])
def test_pocketsphinx_recordings(sphinx, tmpdir_audio, name, words):
    wav = open(LIBRIVOX % name, "rb").read()
    text = sphinx.transcribe(wav, content_type="audio/wav")
    assert all(w in text for w in words), text
    assert audio_files(tmpdir_audio) == []
    if name == "0880":  # one recording also as a browser would send it
        webm = encode(wav, "webm", "libopus")
        assert all(w in sphinx.transcribe(webm, content_type="audio/webm;codecs=opus") for w in words)


SENTENCES = ["The weather is nice today.", "Please close the window.", "I would like a cup of coffee.",
             "The meeting starts at nine."]


def test_round_trip_text_to_speech_to_text(tmpdir_audio, sphinx, caplog):
    caplog.set_level(logging.INFO, logger=LOG)
    voice = ss.SpeechSynthService(provider="flite")
    exact = 0
    for sentence in SENTENCES:
        webm = encode(voice.synthesize(sentence), "webm", "libopus")
        text = sphinx.transcribe(webm, content_type="audio/webm;codecs=opus")
        key = max(sentence.rstrip(".").split(), key=len).lower()
        assert key in text, (sentence, text)
        exact += text == sentence.rstrip(".").lower()
    assert exact >= 3
    assert audio_files(tmpdir_audio) == []
    loaded = [m for m in messages(caplog, LOG, "INFO") if m.startswith("Loaded pocketsphinx model")]
    assert len(loaded) <= 1


def test_pocketsphinx_model_missing_is_not_remembered(log, tmpdir_audio, flite_speech, monkeypatch):
    t = ts.TranscriptionService(provider="pocketsphinx")
    monkeypatch.setenv("VT_POCKETSPHINX_MODEL_DIR", "/nonexistent/model")
    log.clear()
    assert t.transcribe(flite_speech, content_type="audio/wav") == ""
    assert lines(log, "ERROR") == ["Failed to load pocketsphinx model: pocketsphinx model file missing: "
                                   "/nonexistent/model/en-us"]
    assert audio_files(tmpdir_audio) == []
    monkeypatch.delenv("VT_POCKETSPHINX_MODEL_DIR")
    assert "window" in t.transcribe(flite_speech, content_type="audio/wav")
    assert lines(log, "INFO")[-2] == "Loaded pocketsphinx model /usr/share/pocketsphinx/model/en-us"


def test_pocketsphinx_from_many_threads(sphinx, flite_speech, tmpdir_audio):
    results = [None] * 8

    def run(i):
        results[i] = sphinx.transcribe(flite_speech, content_type="audio/wav")

    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert all("window" in r for r in results), results
    assert audio_files(tmpdir_audio) == []


def test_pocketsphinx_when_ffmpeg_writes_nothing(log, tmpdir_audio, tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    write_script(bindir / "ffmpeg", "import sys\nsys.exit(0)\n")
    t = ts.TranscriptionService(provider="pocketsphinx", ffmpeg_binary=str(bindir / "ffmpeg"))
    log.clear()
    assert t.transcribe(b"abc") == ""
    assert lines(log, "ERROR") == ["Local pocketsphinx transcription failed: not a WAV file"]
    assert audio_files(tmpdir_audio) == []


def test_an_uploaded_playlist_cannot_read_other_files_of_the_host(log, sphinx, flite_speech, tmpdir_audio, tmp_path):
    # Someone else's recording on this machine, and an upload that names it.
    private = tmp_path / "private" / "recording.mp3"
    private.parent.mkdir()
    private.write_bytes(encode(flite_speech, "mp3", "libmp3lame"))
    playlist = ("#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXTINF:5,\nfile://%s\n#EXT-X-ENDLIST\n" % private).encode()
    log.clear()
    for content_type in ("audio/webm", "audio/mpeg", "audio/wav"):
        assert sphinx.transcribe(playlist, content_type=content_type) == ""
    assert all(e.startswith("ffmpeg conversion failed: ") for e in lines(log, "ERROR"))
    assert len(lines(log, "ERROR")) == 3
    assert audio_files(tmpdir_audio) == []
    # The same speech uploaded itself is still heard.
    assert "window" in sphinx.transcribe(private.read_bytes(), content_type="audio/mpeg")


# --- the Whisper seam ----------------------------------------------------------

class Segment:
    def __init__(self, text):
        self.text = text


@pytest.fixture
def fake_whisper(monkeypatch):
    module = types.ModuleType("faster_whisper")
    module.built = []
    module.segments = [" Hello", " world"]
    module.fail_load = None

    class WhisperModel:
        def __init__(self, size, **kw):
            if module.fail_load:
                raise module.fail_load
            module.built.append((size, kw))

        def transcribe(self, path, **kw):
            assert kw == {"beam_size": 5}
            rate, channels = sndfile_info(path)[:2]
            assert (rate, channels) == (16000, 1)
            segs = module.segments

            def gen():
                for s in segs:
                    if isinstance(s, Exception):
                        raise s
                    yield Segment(s)
            return gen(), {"language": "en"}

    module.WhisperModel = WhisperModel
    monkeypatch.setitem(sys.modules, "faster_whisper", module)
    return module


def test_whisper_missing_logs_the_hint_every_time(log, tmpdir_audio, flite_speech):
    t = ts.TranscriptionService(provider="local_whisper")
    log.clear()
    for _ in range(2):
        assert t.transcribe(flite_speech, content_type="audio/wav") == ""
    errors = lines(log, "ERROR")
    assert len(errors) == 2 and all(e.startswith("faster-whisper is not installed.") for e in errors)
    assert "pocketsphinx" in errors[0]
    assert audio_files(tmpdir_audio) == []


def test_failed_conversion_loads_no_model(log, tmpdir_audio):
    t = ts.TranscriptionService(provider="local_whisper", ffmpeg_binary="no-such-ffmpeg")
    log.clear()
    assert t.transcribe(b"abc") == ""
    assert lines(log, "ERROR") == ["ffmpeg binary 'no-such-ffmpeg' not found"]


@pytest.mark.parametrize("segments, text", [([" Hello", " world"], "Hello world"), ([" a", "   ", "b "], "a  b"),
                                            ([], ""), (["", " only "], "only")])
def test_whisper_segments_are_joined(fake_whisper, flite_speech, tmpdir_audio, segments, text):
    fake_whisper.segments = segments
    t = ts.TranscriptionService(provider="local_whisper", whisper_model_size="tiny.en")
    assert t.transcribe(flite_speech, content_type="audio/wav") == text
    assert fake_whisper.built == [("tiny.en", {"device": "auto", "compute_type": "int8"})]
    assert audio_files(tmpdir_audio) == []


def test_whisper_model_loaded_once_and_failures_not_cached(log, fake_whisper, flite_speech, tmpdir_audio):
    t = ts.TranscriptionService(provider="local_whisper")
    fake_whisper.fail_load = RuntimeError("no such model")
    log.clear()
    assert t.transcribe(flite_speech, content_type="audio/wav") == ""
    assert lines(log, "ERROR") == ["Failed to load Whisper model: no such model"] and t._whisper_model is None
    fake_whisper.fail_load = None
    results = []
    threads = [threading.Thread(target=lambda: results.append(t.transcribe(flite_speech, content_type="audio/wav")))
               for _ in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert results == ["Hello world"] * 8 and len(fake_whisper.built) == 1
    assert [m for m in lines(log, "INFO") if m.startswith("Loaded")] == ["Loaded faster-whisper model base.en"]
    fake_whisper.segments = [" a", RuntimeError("decoder died")]
    assert t.transcribe(flite_speech, content_type="audio/wav") == ""
    assert lines(log, "ERROR")[-1] == "Local Whisper transcription failed: decoder died"
    assert audio_files(tmpdir_audio) == []


def test_whisper_import_failure_inside_the_library(log, fake_whisper, flite_speech, tmpdir_audio):
    fake_whisper.fail_load = ImportError("libctranslate2 missing")
    t = ts.TranscriptionService(provider="local_whisper")
    log.clear()
    assert t.transcribe(flite_speech, content_type="audio/wav") == ""
    assert lines(log, "ERROR")[0].startswith("faster-whisper is not installed.")


# --- accessor ------------------------------------------------------------------

@pytest.fixture(autouse=True)
def reset_accessor():
    ts._transcription_service = None
    yield
    ts._transcription_service = None


def test_accessor_builds_once(monkeypatch, fake_openai):
    voice = types.SimpleNamespace(stt_provider="pocketsphinx", whisper_model_size="small", ffmpeg_binary="/usr/bin/ffmpeg")
    cfg = types.SimpleNamespace(voice=voice, taskloom=types.SimpleNamespace(openai_api_key="sk-cfg"))
    monkeypatch.setattr("core.config.get_module_config_or_load", lambda: pytest.fail("loader called"))
    t = ts.get_transcription_service(cfg)
    assert (t.provider, t.whisper_model_size, t.ffmpeg_binary, t.api_key) == ("pocketsphinx", "small", "/usr/bin/ffmpeg",
                                                                             "sk-cfg")
    assert t.openai_base_url == "https://api.openai.com"
    other = types.SimpleNamespace(voice=types.SimpleNamespace(stt_provider="browser", whisper_model_size="x",
                                                              ffmpeg_binary="y"))
    assert ts.get_transcription_service(other) is t
    assert ts._resolve_openai_key(types.SimpleNamespace()) == ""


def test_accessor_with_the_loader_and_failures(monkeypatch):
    from core.config import VTConfig
    with pytest.raises(AttributeError):
        ts.get_transcription_service(types.SimpleNamespace(voice=types.SimpleNamespace(stt_provider="openai")))
    assert ts._transcription_service is None
    monkeypatch.setattr("core.config.get_module_config_or_load", lambda: VTConfig())
    assert ts.get_transcription_service().provider == "browser"


# --- interrupts ----------------------------------------------------------------


def running_with(marker):
    """Live processes whose command line holds marker: a child may run in a
    PID namespace of its own, so the pid it reports for itself is not ours."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and marker.encode() in open(f"/proc/{entry}/cmdline", "rb").read():
                if open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()[0] != "Z":
                    found.append(int(entry))
        except OSError:
            pass
    return found


def test_ctrl_c_during_a_sleeping_converter(tmpdir_audio, tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    # The converter sees none of the host's variables but PATH, HOME, the
    # locale, TZ, TMPDIR and TERM: the pid file's path is in its text.
    write_script(bindir / "ffmpeg", "import os, sys, time\nopen(%r, 'w').write(str(os.getpid()))\n"
                                    "time.sleep(60)\n" % str(tmp_path / "pid"))
    # Ctrl-C once the converter is running (it wrote its pid), however long a
    # loaded machine takes to start it.
    code = """
        import os, signal, threading, time
        from core.voice import transcription_service as ts
        t = ts.TranscriptionService(provider="pocketsphinx", ffmpeg_binary=%r)
        def interrupt_once_running(pidfile=%r):
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not (os.path.exists(pidfile) and open(pidfile).read()):
                time.sleep(0.01)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt_once_running, daemon=True).start()
        try:
            t.transcribe(b"abc")
        except KeyboardInterrupt:
            print("interrupted", sorted(n for n in os.listdir(os.environ["TMPDIR"]) if n.startswith("tmp")))
    """ % (str(bindir / "ffmpeg"), str(tmp_path / "pid"))
    env = dict(os.environ, TMPDIR=str(tmpdir_audio))
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.stdout.strip() == "interrupted []", out.stderr
    assert (tmp_path / "pid").read_text() and running_with(str(bindir / "ffmpeg")) == []


def test_wrong_arguments_are_pythons_type_errors():
    t = ts.TranscriptionService(provider="browser")
    for call in (lambda: t.transcribe("text"), lambda: t.transcribe(b"x", "audio/wav"),
                 lambda: t.transcribe(b"x", content_type=5), lambda: ts._content_type_to_ext(None)):
        with pytest.raises(TypeError):
            call()
    assert t.transcribe(bytearray(b"x")) == "" and t.transcribe(memoryview(b"")) == ""
