"""Enrolment on real recordings: consent, sizes, the audio tree, tenant scope."""

import logging
import os
import subprocess
import sys
import threading

import pytest

from core.config import VTConfig
from core.voice.speaker_enrollment_service import (SpeakerEnrollmentService, VoiceEnrollmentError,
                                                   get_speaker_enrollment_service)
from core.voice.voice_profile import ENROLLMENT_PROMPTS, VoiceProfileStatus, VoiceSample
from core.voice.voiceprint_store import VoiceprintStore
from voice_test_support import flite_wav, webm_of


def config(tmp_path, **mimic):
    return VTConfig(data_dir=str(tmp_path), voice={"tts_provider": "flite"},
                    voice_mimic={"min_samples": 2, "min_sample_bytes": 1000, **mimic})


@pytest.fixture
def svc(tmp_path):
    return SpeakerEnrollmentService(config(tmp_path))


def test_consented_profile_enrols_to_ready_on_real_audio(svc, tmp_path):
    assert svc.list_prompts() == list(ENROLLMENT_PROMPTS)
    p = svc.create_profile(owner_user_id="u", org_id="acme", display_name="  Team Voice #2 ", consent_ack=1)
    assert p.display_name == "Team Voice #2" and p.consent_ack is True and p.engine == "xtts_local"
    wav = flite_wav("The quick brown fox jumps over the lazy dog.")
    webm = webm_of(flite_wav("Please call Stella."), tmp_path)
    one = svc.add_sample(p.profile_id, audio=wav, content_type="audio/wav", prompt_id="p1")
    assert one.status is VoiceProfileStatus.ENROLLING
    two = svc.add_sample(p.profile_id, audio=webm, content_type="audio/webm;codecs=opus")
    assert two.status is VoiceProfileStatus.READY and two.sample_count() == 2
    s1, s2 = two.samples
    assert s1.filename == f"acme/{p.profile_id}/{s1.sample_id}.wav" and s1.prompt_id == "p1"
    assert s2.filename.endswith(".webm") and s2.content_type == "audio/webm;codecs=opus" and s2.prompt_id == ""
    assert svc.sample_path(s1).read_bytes() == wav and svc.sample_path(s2).read_bytes() == webm
    assert (s1.byte_size, s2.byte_size) == (len(wav), len(webm))
    # A restart from the files gives the same state.
    again = SpeakerEnrollmentService(config(tmp_path))
    assert again.get_profile(p.profile_id) == svc.get_profile(p.profile_id)
    assert svc.delete_profile(p.profile_id) is True
    assert not (tmp_path / "voice" / "profiles" / "acme" / p.profile_id).exists()
    assert svc.get_profile(p.profile_id) is None and svc.delete_profile(p.profile_id) is False


@pytest.mark.parametrize("kwargs, message", [
    ({"display_name": "   ", "consent_ack": False}, "display_name is required."),
    ({"display_name": None, "consent_ack": True}, "display_name is required."),
    ({"display_name": "n", "consent_ack": False}, "Consent is required to enroll a voice profile."),
    ({"display_name": "n", "consent_ack": True, "org_id": "../x"}, "org_id must be a single path segment."),
    ({"display_name": "n", "consent_ack": True, "org_id": "a/b"}, "org_id must be a single path segment."),
    ({"display_name": "n", "consent_ack": True, "org_id": ""}, "org_id must be a single path segment."),
    ({"display_name": "n", "consent_ack": True, "org_id": "a\0b"}, "org_id must be a single path segment."),
    ({"display_name": "n", "consent_ack": True, "org_id": ".."}, "org_id must be a single path segment."),
])
def test_create_profile_refusals(svc, kwargs, message):
    kwargs = {"owner_user_id": "u", "org_id": "acme", **kwargs}
    with pytest.raises(VoiceEnrollmentError) as e:
        svc.create_profile(**kwargs)
    assert str(e.value) == message and isinstance(e.value, ValueError)
    assert svc.list_profiles() == []


def test_consent_optional_records_but_never_clones(tmp_path):
    svc = SpeakerEnrollmentService(config(tmp_path, require_consent=False))
    p = svc.create_profile(owner_user_id="u", org_id="o", display_name="n")
    for _ in range(2):
        p = svc.add_sample(p.profile_id, audio=flite_wav("one two three"), content_type="audio/wav")
    p = svc.update_profile(p.profile_id, embedding_ref="ref")
    assert p.status is VoiceProfileStatus.READY and p.consent_ack is False and not p.is_usable()
    with pytest.raises(VoiceEnrollmentError, match="consent_ack"):
        svc.update_profile(p.profile_id, consent_ack=True)


def test_add_sample_refusals(svc, tmp_path):
    p = svc.create_profile(owner_user_id="u", org_id="o", display_name="n", consent_ack=True)
    with pytest.raises(VoiceEnrollmentError) as e:
        svc.add_sample("vp_missing", audio=b"")
    assert str(e.value) == "Unknown profile: vp_missing"
    for audio, n in ((b"", 0), (None, 0), (b"x" * 999, 999)):
        with pytest.raises(VoiceEnrollmentError) as e:
            svc.add_sample(p.profile_id, audio=audio)
        assert str(e.value) == f"Recording too short ({n} bytes; need >= 1000)."
    assert svc.add_sample(p.profile_id, audio=b"x" * 1000, content_type="").samples[0].content_type == "audio/webm"
    assert svc.get_profile(p.profile_id).samples[0].filename.endswith(".webm")


@pytest.mark.parametrize("field", ["profile_id", "org_id", "owner_user_id", "consent_ack", "samples",
                                   "created_at", "no_such_field"])
def test_update_profile_refuses_fixed_and_unknown_fields(svc, field):
    p = svc.create_profile(owner_user_id="u", org_id="o", display_name="n", consent_ack=True)
    kwargs = {field: "x"} if field not in ("org_id", "owner_user_id") else {}
    if kwargs:
        with pytest.raises(VoiceEnrollmentError, match=field):
            svc.update_profile(p.profile_id, **kwargs)
    else:
        # Here the names are the caller's scope: another tenant's profile is unknown.
        assert svc.update_profile(p.profile_id, **{field: "other"}, display_name="x") is None
    assert svc.get_profile(p.profile_id) == p


def test_cross_tenant_reaches_nothing(svc):
    a = svc.create_profile(owner_user_id="ua", org_id="A", display_name="n", consent_ack=True)
    a = svc.add_sample(a.profile_id, audio=b"y" * 2000, content_type="audio/wav")
    scope_b = {"org_id": "B", "owner_user_id": "ub"}
    assert svc.get_profile(a.profile_id, **scope_b) is None
    assert svc.get_profile(a.profile_id, org_id="A", owner_user_id="someone") is None
    with pytest.raises(VoiceEnrollmentError, match="Unknown profile"):
        svc.add_sample(a.profile_id, audio=b"z" * 2000, **scope_b)
    assert svc.update_profile(a.profile_id, display_name="stolen", **scope_b) is None
    assert svc.delete_profile(a.profile_id, **scope_b) is False
    with pytest.raises(VoiceEnrollmentError):
        svc.sample_path(a.samples[0], **scope_b)
    assert svc.list_profiles(org_id="B") == []
    assert svc.get_profile(a.profile_id, org_id="A", owner_user_id="ua") == a
    assert svc.sample_path(a.samples[0], org_id="A").is_file()


@pytest.mark.parametrize("filename", ["../outside.wav", "/etc/passwd", "o/../../x", "", "o/\0/x"])
def test_sample_path_stays_in_the_audio_root(svc, filename):
    with pytest.raises(VoiceEnrollmentError):
        svc.sample_path(VoiceSample(sample_id="s", filename=filename))


def test_hostile_org_in_the_store_writes_nothing(tmp_path):
    cfg = config(tmp_path)
    store = VoiceprintStore(cfg.voice_profiles_store_path)
    bad = store.create(owner_user_id="u", org_id="../../escape", display_name="n", consent_ack=True)
    svc = SpeakerEnrollmentService(cfg, store=store)
    assert svc._store is store
    with pytest.raises(VoiceEnrollmentError):
        svc.add_sample(bad.profile_id, audio=b"x" * 2000)
    assert not (tmp_path / "escape").exists() and not (tmp_path / "voice" / "escape").exists()


def test_delete_warns_when_the_audio_dir_cannot_go(tmp_path, caplog):
    cfg = config(tmp_path)
    store = VoiceprintStore(cfg.voice_profiles_store_path)
    bad = store.create(owner_user_id="u", org_id="..", display_name="n", consent_ack=True)
    svc = SpeakerEnrollmentService(cfg, store=store)
    with caplog.at_level(logging.WARNING, logger="core.voice.speaker_enrollment_service"):
        assert svc.delete_profile(bad.profile_id) is True
    assert any(r.getMessage().startswith("Failed to remove audio dir") for r in caplog.records)
    assert (tmp_path / "voice").is_dir()


def test_sixteen_threads_add_samples_through_the_service(svc):
    p = svc.create_profile(owner_user_id="u", org_id="o", display_name="n", consent_ack=True)
    barrier = threading.Barrier(16)
    errors = []

    def run():
        barrier.wait()
        try:
            svc.add_sample(p.profile_id, audio=b"a" * 1500, content_type="audio/ogg")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    final = svc.get_profile(p.profile_id)
    assert errors == [] and final.sample_count() == 16 and final.status is VoiceProfileStatus.READY
    assert len({s.sample_id for s in final.samples}) == 16
    assert all(svc.sample_path(s).is_file() for s in final.samples)


def test_accessor_builds_once(tmp_path):
    code = (
        "import threading, sys\n"
        "from core.config import VTConfig\n"
        "from core.voice.speaker_enrollment_service import get_speaker_enrollment_service as g\n"
        f"c1 = VTConfig(data_dir={str(tmp_path / 'a')!r}); c2 = VTConfig(data_dir={str(tmp_path / 'b')!r})\n"
        "out = []\n"
        "ts = [threading.Thread(target=lambda: out.append(g(c1))) for _ in range(16)]\n"
        "[t.start() for t in ts]; [t.join() for t in ts]\n"
        "assert len({id(x) for x in out}) == 1 and g(c2) is out[0] and g() is out[0]\n"
        "assert out[0]._config is c1\n"
        "print('ok')\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.stdout.strip() == "ok", r.stderr
