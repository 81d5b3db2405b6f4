"""Cloned-voice synthesis: the engine seam, backend selection, the consent
gate, the hosted engine with client doubles and the local engine with stub
toolchain packages."""

import logging
import sys
import textwrap

import pytest

from core.config import VTConfig
from core.voice import voice_mimic
from core.voice.local_synth_backend import XttsTimbreTrainer, XttsVoiceMimicEngine, _cuda_available, _xtts_available
from core.voice.remote_synth_backend import HostedVoiceMimicEngine
from core.voice.speech_engines import VoiceMimicConsentError, enforce_consent, select_speech_engines
from core.voice.timbre_trainer import TimbreTrainerUnavailable, UnavailableTimbreTrainer
from core.voice.voice_mimic import (UnavailableVoiceMimicEngine, get_voice_mimic_engine, register_voice_mimic_engine,
                                    synthesize_for_profile)
from core.voice.voice_profile import VoiceProfile

CONSENT = "Speaker consent is required before cloning this voice."
NO_PACKAGES = ("XTTS trainer needs the optional 'TTS'/'torch' packages (absent here). Install them on the DGX "
               "Spark; Tier-A zero-shot / hosted fallback remain available.")


def profile(consent=True, status="ready", embedding_ref="ref.wav", checkpoint_ref=None):
    return VoiceProfile(profile_id="p", owner_user_id="u", org_id="o", display_name="n", consent_ack=consent,
                        status=status, embedding_ref=embedding_ref, checkpoint_ref=checkpoint_ref)


class Base:
    def __init__(self, audio=b"BASE"):
        self.audio, self.calls = audio, []

    def synthesize(self, text):
        self.calls.append(text)
        return self.audio

    def content_type(self):
        return "audio/x-base"


class Engine:
    def __init__(self, result=(b"CLONE", "audio/wav"), raises=None, enabled=True):
        self.result, self.raises, self.enabled, self.calls = result, raises, enabled, []

    def synthesize(self, profile, text):
        self.calls.append(text)
        if self.raises:
            raise self.raises
        return self.result


@pytest.fixture
def registry(monkeypatch):
    monkeypatch.setattr(voice_mimic, "_REGISTRY", {})


@pytest.fixture
def toolchain(tmp_path, monkeypatch):
    """Stub torch and TTS.api packages on sys.path; `cuda` says what torch reports."""
    def install(cuda=False, fail_model=False):
        root = tmp_path / "stubs"
        (root / "torch").mkdir(parents=True)
        (root / "torch" / "__init__.py").write_text(textwrap.dedent(f"""
            class cuda:
                @staticmethod
                def is_available():
                    return {cuda!r}
        """))
        (root / "TTS").mkdir()
        (root / "TTS" / "__init__.py").write_text("")
        (root / "TTS" / "api.py").write_text(textwrap.dedent(f"""
            loads = []
            class TTS:
                def __init__(self, model_id, gpu=False):
                    loads.append((model_id, gpu))
                    if {fail_model!r}:
                        raise RuntimeError("no weights")
                def tts_to_file(self, text, speaker_wav, language, file_path):
                    file_path.write(("RIFF:" + text + ":" + str(speaker_wav) + ":" + language).encode())
        """))
        monkeypatch.syspath_prepend(str(root))
        for name in ("torch", "TTS", "TTS.api"):
            monkeypatch.delitem(sys.modules, name, raising=False)
    yield install
    for name in ("torch", "TTS", "TTS.api"):
        sys.modules.pop(name, None)


# ---- seam ----

def test_resolution(registry, caplog):
    with caplog.at_level(logging.INFO):
        assert isinstance(get_voice_mimic_engine(), UnavailableVoiceMimicEngine)
    assert caplog.records == []
    first, second = Engine(), Engine()
    register_voice_mimic_engine(lambda c: pytest.fail("never used"), name="other")
    assert isinstance(get_voice_mimic_engine(), UnavailableVoiceMimicEngine)
    register_voice_mimic_engine(lambda c: first)
    register_voice_mimic_engine(lambda c: second)
    assert get_voice_mimic_engine() is second

    def broken(c):
        raise RuntimeError("broken")
    register_voice_mimic_engine(broken)
    with caplog.at_level(logging.ERROR, logger="core.voice.voice_mimic"):
        assert isinstance(get_voice_mimic_engine(VTConfig()), UnavailableVoiceMimicEngine)
    assert [r.getMessage().splitlines()[0] for r in caplog.records] == \
        ["Voice clone engine factory failed; using fallback"]


def test_unavailable_engine():
    e = UnavailableVoiceMimicEngine()
    assert (e.name, e.enabled, e.prepare(None, ["x"]), e.synthesize(None, "t")) == \
        ("unavailable", False, None, (b"", "audio/wav"))


@pytest.mark.parametrize("prof, engine, expect, log", [
    (profile(), Engine(), (b"CLONE", "audio/wav"), None),
    (None, Engine(), (b"BASE", "audio/x-base"), None),
    (profile(status="enrolling"), Engine(), (b"BASE", "audio/x-base"), None),
    (profile(consent=False), Engine(), (b"BASE", "audio/x-base"), None),
    (profile(), Engine(enabled=False), (b"BASE", "audio/x-base"), None),
    (profile(), object(), (b"BASE", "audio/x-base"), None),
    (profile(), Engine(result=(b"", "audio/ogg")), (b"BASE", "audio/x-base"),
     "Clone engine returned empty audio; falling back to base TTS"),
    (profile(), Engine(result=(b"a", "b", "c")), (b"BASE", "audio/x-base"),
     "Clone synthesis failed; falling back to base TTS"),
    (profile(), Engine(raises=VoiceMimicConsentError(CONSENT)), (b"BASE", "audio/x-base"),
     "Clone synthesis failed; falling back to base TTS"),
], ids=["clone", "no-profile", "not-ready", "no-consent", "disabled", "not-an-engine", "empty", "triple",
        "consent-refusal"])
def test_synthesize_for_profile(caplog, prof, engine, expect, log):
    base = Base()
    with caplog.at_level(logging.INFO, logger="core.voice.voice_mimic"):
        assert synthesize_for_profile(prof, "hello", engine=engine, fallback_tts=base) == expect
    assert [r.getMessage().splitlines()[0] for r in caplog.records] == ([log] if log else [])
    assert base.calls == ([] if expect[0] == b"CLONE" else ["hello"])
    if isinstance(engine, Engine) and (prof is None or not prof.is_usable() or not engine.enabled):
        assert engine.calls == []


def test_base_voice_flite_speaks_when_no_clone_is_possible(registry, tmp_path):
    cfg = VTConfig(data_dir=str(tmp_path), voice={"tts_provider": "flite"}, voice_mimic={"backend": "unavailable"})
    audio, ctype = synthesize_for_profile(profile(), "No clone today.", config=cfg)
    assert audio[:4] == b"RIFF" and ctype == "audio/wav"
    assert synthesize_for_profile(profile(), "x", engine=Engine(), fallback_tts=Base(b"")) == (b"CLONE", "audio/wav")
    assert synthesize_for_profile(None, "x", fallback_tts=Base(b"")) == (b"", "audio/x-base")


# ---- consent gate and selection ----

@pytest.mark.parametrize("section", [None, VTConfig().voice_mimic, VTConfig(voice_mimic={"require_consent": False}).voice_mimic])
def test_consent_always_required_to_clone(section):
    with pytest.raises(PermissionError) as e:
        enforce_consent(profile(consent=False), section)
    assert isinstance(e.value, VoiceMimicConsentError) and str(e.value) == CONSENT
    with pytest.raises(VoiceMimicConsentError):
        enforce_consent(object(), section)
    assert enforce_consent(profile(consent=True), section) is None


@pytest.mark.parametrize("backend, trainer_type, engine_type", [
    ("unavailable", UnavailableTimbreTrainer, UnavailableVoiceMimicEngine),
    ("  XTTS_Local ", XttsTimbreTrainer, XttsVoiceMimicEngine),
    ("hosted", UnavailableTimbreTrainer, HostedVoiceMimicEngine),
    ("auto", UnavailableTimbreTrainer, UnavailableVoiceMimicEngine),
    ("", UnavailableTimbreTrainer, UnavailableVoiceMimicEngine),
    ("something-else", UnavailableTimbreTrainer, UnavailableVoiceMimicEngine),
])
def test_selection_without_toolchain(caplog, backend, trainer_type, engine_type):
    cfg = VTConfig(voice_mimic={"backend": backend})
    with caplog.at_level(logging.INFO, logger="core.voice.speech_engines"):
        t, e = select_speech_engines(cfg)
    assert type(t) is trainer_type and type(e) is engine_type
    assert caplog.records == []
    assert select_speech_engines(cfg)[1] is not e
    assert select_speech_engines(None)[0].name == "unavailable"


def test_auto_selects_local_when_the_toolchain_loads(toolchain):
    toolchain()
    t, e = select_speech_engines(VTConfig())
    assert type(t) is XttsTimbreTrainer and type(e) is XttsVoiceMimicEngine and e.enabled


# ---- hosted engine ----

class Client:
    def __init__(self, result=(b"HOSTED", "audio/mpeg"), raises=None):
        self.result, self.raises, self.calls = result, raises, []

    def synthesize(self, *, text, voice, profile):
        self.calls.append((text, voice, profile.profile_id))
        if self.raises:
            raise self.raises
        return self.result


def hosted_cfg(**kw):
    return VTConfig(voice_mimic={"hosted_provider": "acme", **kw})


def test_hosted_engine(monkeypatch, caplog):
    monkeypatch.delenv("VT_TEST_HOSTED_KEY", raising=False)
    e = HostedVoiceMimicEngine(hosted_cfg(hosted_api_key_env="VT_TEST_HOSTED_KEY"), client=Client())
    assert e.name == "hosted" and not e.enabled and e.prepare(profile(), ["a"]) is None
    assert e.synthesize(profile(), "t") == (b"", "audio/mpeg")
    monkeypatch.setenv("VT_TEST_HOSTED_KEY", "k")
    assert e.enabled and e._resolve_api_key() == "k"
    assert e.synthesize(profile(), "hi") == (b"HOSTED", "audio/mpeg") and e._client.calls == [("hi", None, "p")]
    # A key in the settings wins over the environment, even when empty.
    assert not HostedVoiceMimicEngine(hosted_cfg(hosted_api_key="", hosted_api_key_env="VT_TEST_HOSTED_KEY"),
                                      client=Client()).enabled
    assert not HostedVoiceMimicEngine(hosted_cfg(hosted_api_key="k")).enabled  # no client
    wav = HostedVoiceMimicEngine(hosted_cfg(hosted_api_key="k", hosted_voice="v1"),
                                 client=Client(result=(b"W", "audio/wav")))
    assert wav.synthesize(profile(), "x") == (b"W", "audio/wav") and wav._client.calls[0][1] == "v1"
    bad = HostedVoiceMimicEngine(hosted_cfg(hosted_api_key="k"), client=Client(raises=OSError("down")))
    with caplog.at_level(logging.ERROR, logger="core.voice.remote_synth_backend"):
        assert bad.synthesize(profile(), "x") == (b"", "audio/mpeg")
    assert [r.getMessage().splitlines()[0] for r in caplog.records] == \
        ["Hosted TTS synthesis failed; caller will fall back"]
    # No consent: refused before the client, whatever the settings.
    for cfg in (hosted_cfg(hosted_api_key="k", require_consent=False), None):
        eng = HostedVoiceMimicEngine(cfg, client=Client())
        with pytest.raises(VoiceMimicConsentError):
            eng.synthesize(profile(consent=False), "x")
        with pytest.raises(VoiceMimicConsentError):
            eng.prepare(profile(consent=False), [])
        assert eng._client.calls == []
    assert "s3cret" not in repr(hosted_cfg(hosted_api_key="s3cret").voice_mimic)


# ---- local engine and trainer ----

def test_local_without_toolchain(caplog, tmp_path):
    assert not _xtts_available() and not _cuda_available()
    e, t = XttsVoiceMimicEngine(VTConfig()), XttsTimbreTrainer(None)
    assert (e.name, t.name, e.enabled, t._cfg) == ("xtts_local", "xtts_local", False, None)
    with caplog.at_level(logging.INFO, logger="core.voice.local_synth_backend"):
        assert e.synthesize(profile(), "x") == (b"", "audio/wav")
    assert caplog.records == []
    assert e.prepare(profile(), ["/a.wav", "/b.wav"]) == "/a.wav" and e.prepare(profile(), []) is None
    a = t.check_dependencies()
    assert (a.available, a.detail) == (False, NO_PACKAGES)
    with pytest.raises(TimbreTrainerUnavailable) as err:
        t.train(profile(), [], str(tmp_path))
    assert str(err.value) == NO_PACKAGES
    for call in (lambda: e.prepare(profile(consent=False), []), lambda: t.train(profile(consent=False), [], "x"),
                 lambda: e.synthesize(profile(consent=False), "x")):
        with pytest.raises(VoiceMimicConsentError):
            call()


def test_local_with_stub_toolchain(toolchain, tmp_path, caplog):
    toolchain(cuda=False)
    e = XttsVoiceMimicEngine(VTConfig())
    assert e.enabled
    audio, ctype = e.synthesize(profile(embedding_ref="", checkpoint_ref="ck.pth"), "hello")
    assert (audio, ctype) == (b"RIFF:hello:ck.pth:en", "audio/wav")
    e.synthesize(profile(), "again")
    import TTS.api
    assert TTS.api.loads == [("tts_models/multilingual/multi-dataset/xtts_v2", False)]
    t = XttsTimbreTrainer(VTConfig())
    assert t.check_dependencies().detail == "XTTS fine-tune requires a CUDA GPU (none visible here)."
    with pytest.raises(TimbreTrainerUnavailable):
        t.train(profile(), [], str(tmp_path))
    # Clone through the seam: the local engine speaks a consented, usable profile.
    assert synthesize_for_profile(profile(), "seam", engine=e, fallback_tts=Base()) == \
        (b"RIFF:seam:ref.wav:en", "audio/wav")


def test_local_with_gpu_and_failing_model(toolchain, tmp_path, caplog):
    toolchain(cuda=True, fail_model=True)
    t = XttsTimbreTrainer(VTConfig())
    a = t.check_dependencies()
    assert (a.available, a.detail) == (True, "XTTS + CUDA available.")
    out = tmp_path / "out"
    out.mkdir()
    called = []
    with pytest.raises(NotImplementedError) as err:
        t.train(profile(), ["a.wav"], str(out), on_progress=lambda *a: called.append(a))
    assert "fine-tune loop" in str(err.value) and not isinstance(err.value, TimbreTrainerUnavailable)
    assert called == [] and list(out.iterdir()) == []
    e = XttsVoiceMimicEngine(VTConfig())
    with caplog.at_level(logging.ERROR, logger="core.voice.local_synth_backend"):
        assert e.synthesize(profile(), "x") == (b"", "audio/wav")
        assert e.synthesize(profile(), "x") == (b"", "audio/wav")
    assert e._model is None
    import TTS.api
    assert len(TTS.api.loads) == 2 and TTS.api.loads[0][1] is True
    assert [r.getMessage().splitlines()[0] for r in caplog.records] == \
        ["XTTS synthesis failed; caller will fall back"] * 2


@pytest.mark.parametrize("member,text", [
    ("prepare", "Hosted zero-shot cloning needs no local artifact; consent still gates it."),
    ("synthesize", "Route synthesis to the hosted client; empty audio -> caller falls back."),
    ("_resolve_api_key", "Resolve the provider API key from the secret ref, else the env var."),
])
def test_hosted_engine_members_say_what_they_do(member, text):
    assert text in getattr(HostedVoiceMimicEngine, member).__doc__
