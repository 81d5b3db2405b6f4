"""Text to speech as a host uses it: the service's settings, dispatch and log
lines, the OpenAI request against a loopback fake, Piper and Bark through
fake programs that really run (Piper's calls espeak-ng), in-process flite,
the sentence stream, the accessor and the hostile cases."""

import json
import logging
import math
import os
import re
import subprocess
import sys
import textwrap
import threading
import types
import wave
import io

import pytest

from core.voice import speech_synth_service as ss

from voice_test_support import SYSTEM_PYTHON, audio_files, messages, write_script

LOG = "core.voice.speech_synth_service"
KEY = "sk-test-0123456789"
INFO = re.compile(r"^TTS synthesize provider=(\S*) voice=(\S*) text_len=(\d+) audio_bytes=(\d+) latency_ms=(\d+)$")


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOG)
    return caplog


def lines(caplog, level=None):
    return messages(caplog, LOG, level)


def openai(fake, **kw):
    kw.setdefault("api_key", KEY)
    return ss.SpeechSynthService(provider="openai", openai_base_url=fake.url, **kw)


# --- the service itself -------------------------------------------------------

def test_constructor_defaults_and_debug_line(log):
    s = ss.SpeechSynthService()
    assert (s.provider, s.voice, s.speed, s.model, s.skip_code_blocks, s.pronunciations, s.api_key) == \
        ("openai", "sage", 1.0, "tts-1", True, {}, "")
    assert (s.piper_binary, s.piper_model, s.bark_python, s.bark_script, s.bark_speaker) == \
        ("piper", "", "python3", "", "v2/en_speaker_6")
    assert s.openai_base_url == "https://api.openai.com"
    assert lines(log) == ["Initialized SpeechSynthService provider=openai voice=sage model=tts-1 speed=1.0"]
    with pytest.raises(TypeError):
        ss.SpeechSynthService("openai")
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        ss.SpeechSynthService(colour="blue")


def test_pronunciation_map_is_the_callers_own(fake_openai):
    own = {"SQL": "sequel"}
    s = openai(fake_openai, pronunciations=own)
    assert s.pronunciations is own
    empty = {}
    assert ss.SpeechSynthService(pronunciations=empty).pronunciations is not empty
    assert ss.SpeechSynthService(pronunciations=None).pronunciations == {}
    own["nginx"] = "engine x"
    s.synthesize("SQL behind nginx.")
    assert json.loads(fake_openai.requests[-1]["body"])["input"] == "sequel behind engine x."


@pytest.mark.parametrize("provider", ["OpenAI", "openai ", "whisper"])
def test_unknown_provider(log, provider):
    s = ss.SpeechSynthService(provider=provider)
    log.clear()
    assert s.synthesize("Hello.") == b""
    assert lines(log) == ["Unknown TTS provider %r, returning empty audio" % provider]
    log.clear()
    assert s.synthesize_sentence("Hello.") == b""
    assert list(s.synthesize_stream("One. Two.")) == []
    assert lines(log) == []
    assert s.content_type() == "audio/wav"


def test_browser_says_it_made_no_audio_and_blank_text_says_nothing(log, fake_openai):
    s = ss.SpeechSynthService(provider="browser")
    log.clear()
    assert s.synthesize("Hello there.") == b""
    # Empty audio from the default provider must not look like speech.
    assert lines(log) == ["TTS provider 'browser' makes no audio in the service (the client speaks), "
                          "returning empty audio"] and lines(log, "WARNING") == lines(log)
    # Each way in says so: a sentence once, a stream once for all its sentences.
    for speak in (lambda: s.synthesize_sentence("Hi"), lambda: list(s.synthesize_stream("A. B. C."))):
        log.clear()
        assert not speak()
        assert lines(log, "WARNING") == lines(log) == [
            "TTS provider 'browser' makes no audio in the service (the client speaks), returning empty audio"]
    log.clear()
    assert s.synthesize_sentence("  ") == b"" and list(s.synthesize_stream("   \n")) == []
    assert lines(log) == []
    assert s.content_type() == "audio/wav"
    o = openai(fake_openai)
    log.clear()
    for blank in ["", "   \n", "#    ", "** **"]:
        assert o.synthesize(blank) == b""
        assert o.synthesize_sentence(blank if blank.strip() == "" else " ") == b""
        assert list(o.synthesize_stream(blank)) == []
    assert lines(log) == [] and fake_openai.requests == []
    assert o.content_type() == "audio/mpeg"


# --- OpenAI -------------------------------------------------------------------

def test_openai_request_on_the_wire(log, fake_openai):
    s = openai(fake_openai)
    log.clear()
    audio = s.synthesize("## Hello **there**.")
    req = fake_openai.requests[-1]
    assert req["path"] == "/v1/audio/speech"
    assert req["headers"]["authorization"] == "Bearer " + KEY
    assert req["headers"]["content-type"] == "application/json"
    assert req["body"] == b'{"model": "tts-1", "input": "Hello there.", "voice": "sage"}'
    assert audio == b"MP3:" + req["body"]
    (info,) = lines(log)
    m = INFO.match(info)
    assert m and m.groups()[:4] == ("openai", "sage", "12", str(len(audio)))


@pytest.mark.parametrize("speed, member", [(1.0, None), (1, None), (0, None), (0.0, None), (1.25, "1.25"),
                                           (2, "2"), (0.5, "0.5")])
def test_openai_speed_rule(fake_openai, speed, member):
    openai(fake_openai, speed=speed).synthesize("Hi.")
    body = fake_openai.requests[-1]["body"].decode()
    expected = '{"model": "tts-1", "input": "Hi.", "voice": "sage"' + ("" if member is None else ', "speed": ' + member) + "}"
    assert body == expected


def test_openai_voice_per_call(fake_openai):
    s = openai(fake_openai)
    s.synthesize("A.", voice="nova")
    s.synthesize("B.")
    s.synthesize("C.", voice="")
    s.synthesize_sentence("D.", voice="echo")
    s._synthesize_openai("E.", voice=None)
    voices = [json.loads(r["body"])["voice"] for r in fake_openai.requests]
    assert voices == ["nova", "sage", "sage", "echo", "sage"]
    assert s.voice == "sage"


def test_openai_key_rules(log, fake_openai, monkeypatch):
    s = openai(fake_openai, api_key="")
    log.clear()
    assert s.synthesize("Hi.") == b""
    assert lines(log, "ERROR") == ["OPENAI_API_KEY not set; cannot synthesize speech"]
    assert fake_openai.requests == []
    monkeypatch.setenv("OPENAI_API_KEY", KEY)
    assert s.synthesize("Hi.") != b""
    monkeypatch.setenv("OPENAI_API_KEY", "sk-wrong")
    assert openai(fake_openai, api_key=KEY).synthesize("Hi.") != b""
    assert fake_openai.requests[-1]["headers"]["authorization"] == "Bearer " + KEY


@pytest.mark.parametrize("status", [201, 204, 500])
def test_openai_only_200_succeeds(log, fake_openai, status):
    fake_openai.reply = (status, b"" if status == 204 else b"{\"error\": \"nope\"}")
    s = openai(fake_openai)
    log.clear()
    assert s.synthesize("Hi.") == b""
    error = lines(log, "ERROR")[0]
    assert error.startswith("OpenAI TTS failed status=%d body=" % status)
    assert INFO.match(lines(log, "INFO")[0]).group(4) == "0"


def test_openai_error_body_is_cut_after_the_key_is_scrubbed(log, fake_openai):
    body = "Incorrect API key provided: " + KEY + ". " + "x" * 5000
    fake_openai.reply = (401, body.encode())
    s = openai(fake_openai)
    log.clear()
    assert s.synthesize("Hi.") == b""
    (error,) = lines(log, "ERROR")
    shown = error[len("OpenAI TTS failed status=401 body="):]
    assert error.startswith("OpenAI TTS failed status=401 body=")
    assert KEY not in error and shown == body.replace(KEY, "***")[:200]


def test_openai_empty_200_is_empty_audio_without_error(log, fake_openai):
    fake_openai.reply = (200, b"")
    s = openai(fake_openai)
    log.clear()
    assert s.synthesize("Hi.") == b""
    assert lines(log, "ERROR") == [] and len(lines(log, "INFO")) == 1


def test_openai_over_tls(log, fake_openai_tls, monkeypatch):
    s = openai(fake_openai_tls)
    log.clear()
    assert s.synthesize("Hi.") == b""  # the fake's CA is not trusted yet
    assert lines(log, "ERROR")[0].startswith("OpenAI TTS request failed: ")
    assert fake_openai_tls.requests == []
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", fake_openai_tls.ca)
    assert s.synthesize("Hi.").startswith(b"MP3:")
    assert fake_openai_tls.requests[-1]["headers"]["authorization"] == "Bearer " + KEY


@pytest.mark.parametrize("base", ["http://example.invalid", "http://10.0.0.1:9", "ftp://127.0.0.1", "not a url"])
def test_key_never_leaves_over_plain_http(log, base):
    s = ss.SpeechSynthService(provider="openai", api_key=KEY, openai_base_url=base)
    log.clear()
    assert s.synthesize("Hi.") == b""
    (error,) = lines(log, "ERROR")
    assert error.startswith("OpenAI TTS request failed: ") and KEY not in error


def test_openai_peer_that_hangs_up_mid_body(log, fake_openai):
    fake_openai.reply = "truncated"
    s = openai(fake_openai)
    log.clear()
    assert s.synthesize("Hi.") == b""
    assert lines(log, "ERROR")[0].startswith("OpenAI TTS request failed: ")


def test_openai_transport_failure(log):
    s = ss.SpeechSynthService(provider="openai", api_key=KEY, openai_base_url="http://127.0.0.1:9")
    log.clear()
    assert s.synthesize("Hi.") == b""
    assert lines(log, "ERROR")[0].startswith("OpenAI TTS request failed: ")


@pytest.mark.parametrize("key", [KEY + "\r\nX-Evil: 1", KEY + "\n", "sk-\x00zero"])
def test_line_breaks_in_the_key_are_refused_unsent(log, fake_openai, key):
    s = openai(fake_openai, api_key=key)
    log.clear()
    assert s.synthesize("Hi.") == b""
    (error,) = lines(log, "ERROR")
    assert error.startswith("OpenAI TTS request failed: ") and "sk-" not in error
    assert fake_openai.requests == []


def test_line_breaks_in_the_voice_travel_escaped(fake_openai):
    openai(fake_openai).synthesize("Hi.", voice="no\r\nva\x00")
    assert fake_openai.requests[-1]["body"].endswith(b'"voice": "no\\r\\nva\\u0000"}')


def test_lone_surrogate_reaches_openai_escaped(fake_openai):
    openai(fake_openai).synthesize("Hi \ud800.")
    assert b'"input": "Hi \\ud800."' in fake_openai.requests[-1]["body"]


def test_sixteen_threads_with_their_own_voices(fake_openai):
    s = openai(fake_openai)
    voices = ["alloy", "ash", "ballad", "coral", "echo", "fable", "nova", "onyx"] * 2
    results = [None] * 16

    def run(i):
        results[i] = s.synthesize("Sentence number %d." % i, voice=voices[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, audio in enumerate(results):
        sent = json.loads(audio[len(b"MP3:"):])
        assert (sent["input"], sent["voice"]) == ("Sentence number %d." % i, voices[i])
    assert s.voice == "sage"


def test_openai_stall_waits_out_the_real_30_seconds(log, fake_openai):
    fake_openai.reply = "stall"
    s = openai(fake_openai)
    log.clear()
    assert s.synthesize("Hi.") == b""
    assert lines(log, "ERROR")[0].startswith("OpenAI TTS request failed: ")
    assert fake_openai.stalled.is_set()


# --- Piper --------------------------------------------------------------------

# Outside programs see none of the host's variables but PATH, HOME, the
# locale, TZ, TMPDIR and TERM: what a test tells this fake lies in files
# beside it.
PIPER = """
import json, os, subprocess, sys, time
argv = sys.argv
def told(name):
    path = os.path.join(os.path.dirname(argv[0]), name)
    return open(path).read() if os.path.exists(path) else None
log = told("piper-log")
if log:
    with open(log, "w") as f:
        json.dump(argv, f)
model, out = argv[2], argv[4]
assert len(argv) == 5 and argv[1] == "--model" and argv[3] == "--output_file", argv
text = sys.stdin.buffer.read()
if model == "exit1":
    sys.stderr.write((told("piper-echo") or "") + " " + "e" * 500)
    sys.exit(1)
if model == "nowrite":
    sys.exit(0)
if model == "killed":
    os.kill(os.getpid(), 9)
if model == "delete":
    os.unlink(out)
    sys.exit(0)
if model == "sleep":
    with open(told("piper-pid"), "w") as f:
        f.write(str(os.getpid()))
    time.sleep(60)
if model == "echo":
    open(out, "wb").write(text)
    sys.exit(0)
# A sanitizer run preloads its runtime into us; espeak-ng must not inherit it.
env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
subprocess.run(["espeak-ng", "-w", out, "--stdin"], input=text, check=True, env=env)
"""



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

@pytest.fixture
def piper_path(tmp_path, monkeypatch):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    write_script(bindir / "piper", PIPER)
    monkeypatch.setenv("PATH", str(bindir) + ":/usr/bin:/bin")
    return bindir


def piper(model):
    return ss.SpeechSynthService(provider="piper", piper_model=model)


def test_piper_speaks_through_a_real_program(log, piper_path, tmpdir_audio, tmp_path, monkeypatch):
    (piper_path / "piper-log").write_text(str(tmp_path / "argv.json"))
    s = piper("voices/en_US-lessac.onnx")
    log.clear()
    audio = s.synthesize("Hello from the **piper** path.", voice="nova")
    with wave.open(io.BytesIO(audio)) as w:
        assert w.getnframes() > 1000 and w.getsampwidth() == 2
    argv = json.loads((tmp_path / "argv.json").read_text())
    assert argv[0] == str(piper_path / "piper") and argv[1:4] == ["--model", "voices/en_US-lessac.onnx", "--output_file"]
    assert argv[4].startswith(str(tmpdir_audio)) and argv[4].endswith(".wav")
    assert INFO.match(lines(log, "INFO")[0]).groups()[:2] == ("piper", "nova")
    assert audio_files(tmpdir_audio) == [] and s.content_type() == "audio/wav"


def test_piper_passes_line_breaks_unchanged(piper_path, tmpdir_audio):
    assert piper("echo").synthesize_sentence("line one\nline two\r\n") == b"line one\nline two\r\n"


@pytest.mark.parametrize("model, error", [
    ("", "Piper model path not configured"),
    ("exit1", "Piper failed returncode=1 stderr=*** " + "e" * 196),
    ("nowrite", None),
    ("killed", "Piper failed returncode=-9 stderr="),
    ("delete", "Piper synthesis failed: [Errno 2] No such file or directory: '{tmp}'"),
])
def test_piper_failures(log, piper_path, tmpdir_audio, monkeypatch, model, error):
    monkeypatch.setenv("OPENAI_API_KEY", KEY)
    (piper_path / "piper-echo").write_text(KEY)  # a key the program came by: still never logged
    s = piper(model)
    log.clear()
    assert s.synthesize("Say this.") == b""
    errors = lines(log, "ERROR")
    if error is None:
        assert errors == []
    elif "{tmp}" in error:
        assert re.fullmatch(re.escape(error).replace(re.escape("{tmp}"), re.escape(str(tmpdir_audio)) + "/tmp\\w+\\.wav"),
                            errors[0])
    else:
        assert errors == [error]
    assert audio_files(tmpdir_audio) == []


def test_piper_missing_program_creates_nothing(log, tmpdir_audio, tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    s = piper("model.onnx")
    log.clear()
    assert s.synthesize("Hello.") == b""
    assert lines(log, "ERROR") == ["Piper binary 'piper' not found"]
    missing = ss.SpeechSynthService(provider="piper", piper_binary="/no/such/piper")
    assert missing._synthesize_piper("Hello.") == b""
    assert lines(log, "ERROR")[-1] == "Piper binary '/no/such/piper' not found"
    assert audio_files(tmpdir_audio) == []


def test_piper_time_out_kills_the_child(log, piper_path, tmpdir_audio, tmp_path, monkeypatch, engine_timeouts):
    # Time enough for the fake to start on a loaded machine: it must have run.
    engine_timeouts(piper=5)
    (piper_path / "piper-pid").write_text(str(tmp_path / "pid"))
    s = piper("sleep")
    log.clear()
    assert s.synthesize("Hello.") == b""
    (error,) = lines(log, "ERROR")
    assert error.startswith("Piper synthesis failed: Command '[") and error.endswith("' timed out after 5 seconds")
    assert (tmp_path / "pid").read_text()  # it ran, and is gone
    assert running_with(str(piper_path / "piper")) == []
    assert audio_files(tmpdir_audio) == []


def test_lone_surrogate_is_pipers_encode_failure(log, piper_path, tmpdir_audio):
    text = "Hello \ud800 there"
    with pytest.raises(UnicodeEncodeError) as python_says:
        text.encode("utf-8")
    s = piper("echo")
    log.clear()
    assert s.synthesize_sentence(text) == b""
    assert lines(log, "ERROR") == ["Piper synthesis failed: " + str(python_says.value)]
    assert audio_files(tmpdir_audio) == []


def test_accessor_built_service_cannot_use_piper(log, tmp_path, piper_path, tmpdir_audio):
    s = fresh_accessor(config(tmp_path, tts_provider="piper"))
    log.clear()
    assert s.synthesize("Hello.") == b""
    assert lines(log, "ERROR") == ["Piper model path not configured"]
    assert INFO.match(lines(log, "INFO")[0]).group(4) == "0"


# --- Bark ---------------------------------------------------------------------

BARK = """
import json, os, sys, time
raw = sys.stdin.buffer.read()
job = json.loads(raw)[0]
mode = job["speaker"]
if mode == "exit1":
    sys.stderr.write("CUDA out of memory " * 40)
    sys.exit(1)
if mode == "nowrite":
    sys.exit(0)
if mode == "delete":
    os.unlink(job["output"])
    sys.exit(0)
if mode == "sleep":
    time.sleep(60)
open(job["output"], "wb").write(raw)
"""


@pytest.fixture
def bark_script(tmp_path):
    return str(write_script(tmp_path / "bark-generate.py", BARK))


def bark(script, speaker="v2/en_speaker_6", python=SYSTEM_PYTHON):
    return ss.SpeechSynthService(provider="bark", bark_script=script, bark_speaker=speaker, bark_python=python)


def test_bark_job_payload_bytes(log, bark_script, tmpdir_audio):
    s = bark(bark_script)
    log.clear()
    raw = s.synthesize("Héllo ☃ \"quoted\" café.", voice="nova")
    job = json.loads(raw)
    assert list(job[0]) == ["text", "output", "speaker"]
    assert job[0]["text"] == "Héllo ☃ \"quoted\" café." and job[0]["speaker"] == "v2/en_speaker_6"
    assert raw == json.dumps(job).encode("ascii")
    assert b"\\u00e9" in raw and b"\\u2603" in raw and b'", "output": "' in raw
    assert job[0]["output"].startswith(str(tmpdir_audio)) and job[0]["output"].endswith(".wav")
    assert INFO.match(lines(log, "INFO")[0]).groups()[:2] == ("bark", "nova")
    assert audio_files(tmpdir_audio) == []


@pytest.mark.parametrize("speaker, error", [
    ("exit1", "Bark failed returncode=1 stderr=" + ("CUDA out of memory " * 40)[:200]),
    ("nowrite", None),
    ("delete", "Bark did not produce output file"),
    ("sleep", "Bark timed out after 120s"),
])
def test_bark_failures(log, bark_script, tmpdir_audio, engine_timeouts, speaker, error):
    engine_timeouts(bark=1)
    s = bark(bark_script, speaker)
    log.clear()
    assert s.synthesize("Say this.") == b""
    assert lines(log, "ERROR") == ([] if error is None else [error])
    assert audio_files(tmpdir_audio) == []


def test_bark_missing_script_or_interpreter(log, bark_script, tmpdir_audio, tmp_path):
    log.clear()
    assert bark("")._synthesize_bark("Hi.") == b""
    assert bark(str(tmp_path / "none.py"))._synthesize_bark("Hi.") == b""
    assert bark(bark_script, python="no-such-python")._synthesize_bark("Hi.") == b""
    assert lines(log, "ERROR") == [
        "Bark script not found: ", "Bark script not found: %s/none.py" % tmp_path,
        "Bark synthesis failed: [Errno 2] No such file or directory: 'no-such-python'"]
    assert audio_files(tmpdir_audio) == []


# --- flite --------------------------------------------------------------------

def frames(audio):
    with wave.open(io.BytesIO(audio)) as w:
        assert (w.getnchannels(), w.getsampwidth()) == (1, 2)
        return w.getnframes(), w.getframerate()


def test_flite_speaks_in_process(log):
    s = ss.SpeechSynthService(provider="flite")
    log.clear()
    audio = s.synthesize("Hello from flite.")
    n, rate = frames(audio)
    assert n > rate // 2 and s.content_type() == "audio/wav"
    assert INFO.match(lines(log, "INFO")[0]).groups()[:4] == ("flite", "sage", "17", str(len(audio)))
    # "sage" is no flite voice, so slt speaks; kal is another voice (8 kHz).
    assert frames(s.synthesize("Hello from flite.", voice="slt")) == (n, rate)
    assert frames(s.synthesize("Hello from flite.", voice="kal"))[1] != rate
    fast = ss.SpeechSynthService(provider="flite", speed=2.0).synthesize("Hello from flite.")
    assert frames(fast)[0] < n * 0.7


@pytest.mark.parametrize("speed", [1e-4, 0.2, 4.5, -1.0, math.inf, math.nan, 10**30, "2"])
def test_flite_speed_outside_its_range_is_refused_at_once(speed):
    with pytest.raises(ValueError) as err:
        ss.SpeechSynthService(provider="flite", speed=speed)
    assert str(err.value) == "speed must be a number from 0.25 to 4.0 for the flite provider, not %r" % (speed,)
    # Other providers pass their speed on as it is.
    assert ss.SpeechSynthService(provider="openai", speed=speed).speed is speed


@pytest.mark.parametrize("speed, ratio", [(0.25, 4.0), (4, 0.25), (0, 1.0), (None, 1.0), (True, 1.0)])
def test_flite_speed_bounds_and_defaults(speed, ratio):
    base = frames(ss.SpeechSynthService(provider="flite").synthesize("One two."))[0]
    n = frames(ss.SpeechSynthService(provider="flite", speed=speed).synthesize("One two."))[0]
    assert abs(n / base - ratio) < 0.35 * ratio


def test_flite_lone_surrogate_is_logged(log):
    s = ss.SpeechSynthService(provider="flite")
    log.clear()
    assert s.synthesize("A \ud800 b.") == b""
    assert lines(log, "ERROR")[0].startswith("Flite synthesis failed: 'utf-8' codec can't encode character '\\ud800'")


def test_flite_from_many_threads_matches_one_thread():
    s = ss.SpeechSynthService(provider="flite")
    voices = ["slt", "kal", "awb", "rms"] * 4
    alone = {v: frames(s.synthesize("Threads take turns.", voice=v)) for v in set(voices)}
    results = [None] * len(voices)

    def run(i):
        results[i] = frames(s.synthesize("Threads take turns.", voice=voices[i]))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(voices))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [alone[v] for v in voices]
    assert len(set(alone.values())) > 1


# --- the stream ---------------------------------------------------------------

def test_stream_is_lazy_and_skips_empty_sentences(fake_openai):
    s = openai(fake_openai, pronunciations={"SQL": "SQL database"})
    stream = s.synthesize_stream("First SQL. Second fails! Third one?", voice="nova")
    assert fake_openai.requests == []
    original = fake_openai.answer
    fake_openai.answer = lambda seen: (500, b"no") if b"fails" in seen["body"] else original(seen)
    chunks = list(stream)
    inputs = [json.loads(c[4:])["input"] for c in chunks]
    assert inputs == ["First SQL database database.", "Third one?"]
    assert {json.loads(r["body"])["voice"] for r in fake_openai.requests} == {"nova"}
    assert json.loads(s.synthesize("First SQL.")[4:])["input"] == "First SQL database."


def test_stream_consumer_that_stops_early(fake_openai):
    stream = openai(fake_openai).synthesize_stream("One. Two. Three.")
    assert json.loads(next(stream)[4:])["input"] == "One."
    stream.close()
    assert list(stream) == [] and len(fake_openai.requests) == 1


def test_stream_error_reaches_the_consumer(fake_openai):
    stream = openai(fake_openai, pronunciations={"x": r"\1"}).synthesize_stream("One. Two.")
    with pytest.raises(re.error):
        next(stream)
    with pytest.raises(StopIteration):
        next(stream)


def test_bad_template_makes_every_synthesis_raise(fake_openai):
    s = openai(fake_openai, pronunciations={"zzz": r"\q"})
    with pytest.raises(re.error, match=r"bad escape \\q"):
        s.synthesize("Nothing matches here.")
    with pytest.raises(re.error):
        s.synthesize_sentence("Nothing.")
    assert fake_openai.requests == []


# --- accessor and key ---------------------------------------------------------

class Secret:
    def __init__(self, value):
        self._value = value

    def get_secret_value(self):
        return self._value


def config(tmp_path, taskloom=types.SimpleNamespace(), **voice):
    fields = dict(tts_provider="openai", tts_voice="nova", tts_speed=1.5, tts_model="tts-1-hd", skip_code_blocks=False,
                  pronunciations_file=None)
    fields.update(voice)
    return types.SimpleNamespace(voice=types.SimpleNamespace(**fields), video_gen_dir=str(tmp_path / "video"),
                                 taskloom=taskloom)


def fresh_accessor(cfg):
    ss._speech_synth_service = None
    return ss.get_speech_synth_service(cfg)


@pytest.fixture(autouse=True)
def reset_accessor():
    ss._speech_synth_service = None
    yield
    ss._speech_synth_service = None


def test_accessor_builds_once_from_the_configuration(tmp_path, monkeypatch, fake_openai):
    (tmp_path / "video").mkdir()
    (tmp_path / "video" / "config.yaml").write_text("pronunciations:\n  GIF: jif\n")
    cfg = config(tmp_path, taskloom=types.SimpleNamespace(openai_api_key=Secret(KEY)), openai_base_url=fake_openai.url)
    monkeypatch.setattr("core.config.get_module_config_or_load", lambda: pytest.fail("loader called"))
    s = ss.get_speech_synth_service(cfg)
    assert (s.provider, s.voice, s.speed, s.model, s.skip_code_blocks) == ("openai", "nova", 1.5, "tts-1-hd", False)
    assert (s.piper_binary, s.piper_model, s.bark_python, s.bark_speaker) == ("piper", "", "python3", "v2/en_speaker_6")
    assert s.bark_script == str(tmp_path / "video" / "lib" / "bark-generate.py")
    assert s.pronunciations == {"GIF": "jif"} and s.api_key == KEY and s.openai_base_url == fake_openai.url
    assert ss.get_speech_synth_service(config(tmp_path, tts_provider="browser")) is s
    assert ss.get_speech_synth_service() is s
    s.synthesize("A GIF.")
    assert json.loads(fake_openai.requests[-1]["body"]) == {"model": "tts-1-hd", "input": "A jif.", "voice": "nova",
                                                             "speed": 1.5}


def test_accessor_without_configuration_uses_the_loader(monkeypatch):
    from core.config import VTConfig
    calls = []
    monkeypatch.setattr("core.config.get_module_config_or_load", lambda: calls.append(1) or VTConfig())
    s = ss.get_speech_synth_service()
    assert calls == [1] and s.provider == "browser" and s.openai_base_url == "https://api.openai.com"


def test_accessor_failure_is_not_cached(tmp_path):
    broken = types.SimpleNamespace(video_gen_dir=str(tmp_path))
    with pytest.raises(AttributeError):
        ss.get_speech_synth_service(broken)
    assert ss._speech_synth_service is None
    assert ss.get_speech_synth_service(config(tmp_path)).voice == "nova"


@pytest.mark.parametrize("taskloom, env, expected", [
    (types.SimpleNamespace(openai_api_key=Secret("sk-secret")), "sk-env", "sk-secret"),
    (types.SimpleNamespace(openai_api_key="sk-plain"), "sk-env", "sk-plain"),
    (types.SimpleNamespace(openai_api_key=""), "sk-env", "sk-env"),
    (types.SimpleNamespace(openai_api_key=None), "sk-env", "sk-env"),
    (types.SimpleNamespace(openai_api_key=Secret("")), "sk-env", "sk-env"),
    (types.SimpleNamespace(), "sk-env", "sk-env"),
    (None, "sk-env", "sk-env"),
    (None, None, ""),
    (types.SimpleNamespace(openai_api_key=" sk-spaced "), None, " sk-spaced "),
])
def test_resolve_openai_key(monkeypatch, taskloom, env, expected):
    if env is not None:
        monkeypatch.setenv("OPENAI_API_KEY", env)
    cfg = types.SimpleNamespace() if taskloom is None else types.SimpleNamespace(taskloom=taskloom)
    assert ss._resolve_openai_key(cfg) == expected


def test_resolve_key_from_the_real_configuration():
    from core.config import VTConfig
    assert ss._resolve_openai_key(VTConfig(taskloom={"openai_api_key": "sk-from-config"})) == "sk-from-config"


# --- interrupts and exit (own processes) --------------------------------------

def run_python(code, env_extra, timeout=60):
    env = dict(os.environ, PYTHONPATH=os.environ.get("PYTHONPATH", ""), **env_extra)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=timeout)


def test_ctrl_c_during_a_sleeping_child(piper_path, tmpdir_audio, tmp_path):
    # Ctrl-C once the child is running (it wrote its pid), however long a
    # loaded machine takes to start it.
    code = """
        import os, signal, threading, time
        from core.voice import speech_synth_service as ss
        s = ss.SpeechSynthService(provider="piper", piper_model="sleep")
        def interrupt_once_running():
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not (os.path.exists(PIDFILE) and open(PIDFILE).read()):
                time.sleep(0.01)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt_once_running, daemon=True).start()
        try:
            s.synthesize("Hello.")
        except KeyboardInterrupt:
            print("interrupted", sorted(os.listdir(os.environ["TMPDIR"])))
    """
    pidfile = tmp_path / "pid"
    (piper_path / "piper-pid").write_text(str(pidfile))
    out = run_python(f"PIDFILE = {str(pidfile)!r}\n" + textwrap.dedent(code),
                     {"PATH": os.environ["PATH"], "TMPDIR": str(tmpdir_audio)})
    assert out.stdout.strip() == "interrupted []", out.stderr
    assert pidfile.read_text() and running_with(str(piper_path / "piper")) == []


def test_ctrl_c_during_flite_is_not_lost_in_the_log_line(tmpdir_audio):
    # flite cannot be stopped midway; the Ctrl-C that came meanwhile must
    # still reach the host once the call is back, not be eaten by logging.
    code = """
        import logging, os, signal, threading, time
        from core.voice import speech_synth_service as ss
        logging.basicConfig(level=logging.INFO)
        s = ss.SpeechSynthService(provider="flite")
        s.synthesize("Hi.")
        threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        try:
            s.synthesize("word " * 400)
            for _ in range(2000):  # a Ctrl-C that was not lost ends this at once
                time.sleep(0.01)
            print("lost")
        except KeyboardInterrupt:
            print("interrupted")
    """
    out = run_python(code, {"TMPDIR": str(tmpdir_audio)})
    assert out.stdout.strip() == "interrupted", out.stderr
    assert "Exception ignored" not in out.stderr


def test_interpreter_exit_while_a_daemon_thread_waits(fake_openai):
    fake_openai.reply = "stall"
    # The interpreter leaves once the request is being served (the test says
    # so on stdin), however long a loaded machine took to send it.
    code = """
        import sys, threading
        from core.voice import speech_synth_service as ss
        s = ss.SpeechSynthService(provider="openai", api_key=%r, openai_base_url=%r)
        threading.Thread(target=s.synthesize, args=("Hello.",), daemon=True).start()
        sys.stdin.readline()
        print("leaving")
    """ % (KEY, fake_openai.url)
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=dict(os.environ),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        stalled = fake_openai.stalled.wait(60)
        out, err = proc.communicate("go\n", timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert stalled
    assert proc.returncode == 0 and out.strip() == "leaving", err


def test_wrong_arguments_are_pythons_type_errors():
    s = ss.SpeechSynthService(provider="browser")
    for call in (lambda: s.synthesize(5), lambda: s.synthesize("x", voice=5), lambda: s.synthesize("x", "nova"),
                 lambda: s.synthesize_stream(b"x"), lambda: ss.SpeechSynthService(provider=None),
                 lambda: ss.SpeechSynthService.synthesize(None, "x")):
        with pytest.raises(TypeError):
            call()
