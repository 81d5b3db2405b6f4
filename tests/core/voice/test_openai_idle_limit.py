"""The OpenAI speech engines' idle limit with its real 30 seconds: a reply
that never pauses that long is read to its end however slowly it comes, and
one that falls silent for longer fails. Synthesis and transcription run side
by side, so each test waits once; both are long and start first."""

import json
import logging
import threading

import pytest

from core.voice import speech_synth_service as ss
from core.voice import transcription_service as ts
from voice_test_support import audio_files, messages, openai_fake

KEY = "sk-test-0123456789"
SYNTH_LOG = "core.voice.speech_synth_service"
STT_LOG = "core.voice.transcription_service"
AUDIO = b"MP3:slow audio"
TEXT = json.dumps({"text": "slow words"}).encode()


def slowly(data):
    """10 s to the headers, then one byte every 20 s and the rest at 90 s:
    far below a byte a second, yet no wait reaches 30 s."""
    return openai_fake.Paced([(20, data[:1]), (20, data[1:2]), (20, data[2:3]), (20, data[3:])], head_delay=10)


def both(fake):
    """Synthesis and transcription against the fake at the same time."""
    synth = ss.SpeechSynthService(provider="openai", api_key=KEY, openai_base_url=fake.url)
    stt = ts.TranscriptionService(provider="openai", api_key=KEY, openai_base_url=fake.url)
    out = {}

    def run(key, fn):
        try:
            out[key] = fn()
        except Exception as e:  # the assertion below shows it
            out[key] = e

    runs = [threading.Thread(target=run, args=("audio", lambda: synth.synthesize("Hello there."))),
            threading.Thread(target=run, args=("text", lambda: stt.transcribe(b"RIFF audio",
                                                                             content_type="audio/wav")))]
    for t in runs:
        t.start()
    for t in runs:
        t.join(200)
    return out


@pytest.mark.long_wait
def test_a_reply_that_pauses_20_seconds_at_a_time_for_90_seconds_is_read_whole(caplog, fake_openai, tmpdir_audio):
    caplog.set_level(logging.INFO)
    fake_openai.reply = {"/v1/audio/speech": slowly(AUDIO), "/v1/audio/transcriptions": slowly(TEXT)}
    out = both(fake_openai)
    assert out == {"audio": AUDIO, "text": "slow words"}
    assert messages(caplog, SYNTH_LOG, "ERROR") == [] and messages(caplog, STT_LOG, "ERROR") == []
    assert audio_files(tmpdir_audio) == []


@pytest.mark.long_wait
def test_a_reply_silent_for_31_seconds_after_its_headers_fails(caplog, fake_openai, tmpdir_audio):
    caplog.set_level(logging.INFO)
    fake_openai.reply = {
        "/v1/audio/speech": openai_fake.Paced([(0, AUDIO[:4]), (31, AUDIO[4:])]),
        "/v1/audio/transcriptions": openai_fake.Paced([(0, TEXT[:4]), (31, TEXT[4:])]),
    }
    out = both(fake_openai)
    assert out == {"audio": b"", "text": ""}
    assert messages(caplog, SYNTH_LOG, "ERROR") == ["OpenAI TTS request failed: HTTP request timed out"]
    assert messages(caplog, STT_LOG, "ERROR") == ["OpenAI STT request failed: HTTP request timed out"]
    assert audio_files(tmpdir_audio) == []
