"""Fine-tune jobs: the refusals, a run with a trainer double, restarts, scope,
threads, Ctrl-C and interpreter exit inside a trainer."""

import logging
import math
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from core.config import VTConfig
from core.voice.speaker_enrollment_service import SpeakerEnrollmentService
from core.voice.timbre_job_store import TimbreJobStore
from core.voice.timbre_trainer import (TimbreTrainer, TimbreTrainerUnavailable, TrainerAvailability,
                                       UnavailableTimbreTrainer, check_dependencies, get_timbre_trainer,
                                       register_timbre_trainer)
from core.voice.timbre_training_service import (TimbreTrainingService, VoiceTrainingError,
                                                get_timbre_training_service)
from core.voice.voice_profile import VoiceProfileStatus
from core.voice.voice_training_job import VoiceTrainingStatus

UNAVAILABLE = ("No Tier-B voice trainer is registered (CPU-only / away from the DGX Spark). "
               "Tier-A zero-shot cloning remains available.")


class Trainer(TimbreTrainer):
    """A trainer double: records its calls, reports progress, writes a checkpoint."""

    def __init__(self, name="double", available=True, detail="", fail=None, progress=()):
        self._name, self.available, self.detail, self.fail, self.progress = name, available, detail, fail, progress
        self.calls = []

    @property
    def name(self):
        return self._name

    def check_dependencies(self):
        return TrainerAvailability(available=self.available, detail=self.detail)

    def train(self, profile, sample_paths, output_dir, *, on_progress=None):
        self.calls.append((profile.profile_id, list(sample_paths), output_dir, os.path.isdir(output_dir)))
        for fraction, message in self.progress:
            on_progress(fraction, message)
        if self.fail:
            raise self.fail
        ckpt = os.path.join(output_dir, "model.pth")
        with open(ckpt, "wb") as f:
            f.write(b"weights")
        return ckpt


def config(tmp_path, **mimic):
    return VTConfig(data_dir=str(tmp_path), voice_mimic={"min_samples": 2, "min_sample_bytes": 10,
                                                         "allow_training": True, "min_training_samples": 2,
                                                         **mimic})


@pytest.fixture
def env(tmp_path):
    cfg = config(tmp_path)
    enrol = SpeakerEnrollmentService(cfg)
    p = enrol.create_profile(owner_user_id="u", org_id="O", display_name="Voice", consent_ack=True)
    for _ in range(2):
        p = enrol.add_sample(p.profile_id, audio=b"RIFF" + b"\0" * 100, content_type="audio/wav")
    return cfg, enrol, p


def service(env, trainer, **kw):
    cfg, enrol, _ = env
    return TimbreTrainingService(cfg, enrollment_service=enrol, trainer=trainer, spawn_thread=False, **kw)


def test_successful_run_and_restart(env, tmp_path):
    cfg, enrol, p = env
    trainer = Trainer(progress=[(0.5, "half"), (1.7, "over"), (-0.2, "under"), (math.nan, 42)])
    svc = service(env, trainer)
    job = svc.submit(p.profile_id)
    assert job.status is VoiceTrainingStatus.QUEUED and job.trainer == "double"
    assert enrol.get_profile(p.profile_id).status is VoiceProfileStatus.TRAINING
    done = svc.run_sync(job.job_id)
    assert done.status is VoiceTrainingStatus.SUCCEEDED and (done.progress, done.message) == (1.0, "completed")
    out_dir = tmp_path / "voice" / "training" / "O" / p.profile_id / job.job_id
    assert done.checkpoint_ref == str(out_dir / "model.pth") and (out_dir / "model.pth").is_file()
    (pid, paths, output_dir, existed), = trainer.calls
    assert output_dir == str(out_dir) and existed and paths == [str(enrol.sample_path(s)) for s in p.samples]
    prof = enrol.get_profile(p.profile_id)
    assert prof.status is VoiceProfileStatus.READY and prof.checkpoint_ref == done.checkpoint_ref
    assert prof.is_usable() and done.started_at and done.finished_at
    # The progress reports as the log recorded them: clamped, message as text.
    import json
    lines = [json.loads(x) for x in open(cfg.voice_training_store_path)]
    assert [(x["progress"], x["message"]) for x in lines[2:6]] == [(0.5, "half"), (1.0, "over"), (0.0, "under"),
                                                                   (1.0, "42")]
    # A restart from the files gives equal state.
    again = TimbreTrainingService(cfg, enrollment_service=SpeakerEnrollmentService(cfg), spawn_thread=False)
    assert again.get_job(job.job_id) == svc.get_job(job.job_id)
    assert again._enrollment.get_profile(p.profile_id) == prof
    assert svc.run_sync("voicetrain:none:1:abcdef") is None


def test_refusals(env, tmp_path):
    cfg, enrol, p = env
    jobs_before = lambda s: s.list_jobs()
    cases = [
        (Trainer(), "vp_missing", {}, VoiceTrainingError, "Unknown profile: vp_missing"),
        (Trainer(), p.profile_id, {"allow_training": False}, TimbreTrainerUnavailable,
         "Tier-B training is disabled on this server."),
        (Trainer(available=False), p.profile_id, {}, TimbreTrainerUnavailable, "No Tier-B trainer available."),
        (Trainer(available=False, detail="no GPU"), p.profile_id, {}, TimbreTrainerUnavailable, "no GPU"),
        (Trainer(), p.profile_id, {"min_training_samples": 3}, VoiceTrainingError,
         "Need >= 3 samples to fine-tune (have 2)."),
        (Trainer(available=False), "vp_missing", {"allow_training": False}, VoiceTrainingError,
         "Unknown profile: vp_missing"),
    ]
    for trainer, pid, mimic, kind, message in cases:
        c = config(tmp_path, **mimic)
        svc = TimbreTrainingService(c, enrollment_service=enrol, trainer=trainer, spawn_thread=False)
        with pytest.raises(kind) as e:
            svc.submit(pid)
        assert str(e.value) == message
        assert svc.list_jobs() == []
        assert enrol.get_profile(p.profile_id).status is VoiceProfileStatus.READY
    assert issubclass(VoiceTrainingError, ValueError) and issubclass(TimbreTrainerUnavailable, RuntimeError)


def test_no_job_trains_a_profile_without_consent(env, tmp_path, caplog):
    from core.voice.speech_engines import VoiceMimicConsentError
    cfg = config(tmp_path, require_consent=False)
    enrol = SpeakerEnrollmentService(cfg)
    p = enrol.create_profile(owner_user_id="u", org_id="O", display_name="No consent", consent_ack=False)
    for _ in range(2):
        p = enrol.add_sample(p.profile_id, audio=b"RIFF" + b"\0" * 100, content_type="audio/wav")
    trainer = Trainer()
    svc = TimbreTrainingService(cfg, enrollment_service=enrol, trainer=trainer, spawn_thread=False)
    with pytest.raises(VoiceMimicConsentError) as e:
        svc.submit(p.profile_id)
    assert str(e.value) == "Speaker consent is required before cloning this voice."
    assert isinstance(e.value, PermissionError)
    assert svc.list_jobs() == [] and enrol.get_profile(p.profile_id).status is VoiceProfileStatus.READY
    # A job queued for it anyway (an older store, another writer) never reaches
    # the trainer: run_sync raises the same error and the job ends FAILED.
    queued = svc._store.create(profile_id=p.profile_id, org_id="O", owner_user_id="u", trainer="double")
    with caplog.at_level(logging.ERROR, logger="core.voice.timbre_training_service"):
        with pytest.raises(VoiceMimicConsentError):
            svc.run_sync(queued.job_id)
    job = svc.get_job(queued.job_id)
    assert job.status is VoiceTrainingStatus.FAILED and job.error == str(e.value) and job.finished_at
    assert trainer.calls == [] and not (tmp_path / "voice" / "training").exists()
    assert enrol.get_profile(p.profile_id).checkpoint_ref in (None, "")
    # Consent withdrawn between submission and start (a host's own enrolment
    # service): the job's own thread ends it FAILED with one ERROR line.
    ok = enrol.create_profile(owner_user_id="u", org_id="O", display_name="Withdrawn", consent_ack=True)
    for _ in range(2):
        ok = enrol.add_sample(ok.profile_id, audio=b"RIFF" + b"\0" * 100, content_type="audio/wav")

    class Withdrawing:
        def __init__(self):
            self.lookups = 0

        def get_profile(self, pid):
            self.lookups += 1
            p = enrol.get_profile(pid)
            return p if self.lookups == 1 else p.model_copy(update={"consent_ack": False})

        def update_profile(self, pid, **kw):
            return enrol.update_profile(pid, **kw)

        def sample_path(self, sample):
            return enrol.sample_path(sample)

    threaded = TimbreTrainingService(cfg, enrollment_service=Withdrawing(), trainer=trainer, store=svc._store)
    caplog.clear()
    with caplog.at_level(logging.ERROR, logger="core.voice.timbre_training_service"):
        job = threaded.submit(ok.profile_id)
        deadline = time.monotonic() + 60
        while svc.get_job(job.job_id).status is VoiceTrainingStatus.QUEUED and time.monotonic() < deadline:
            time.sleep(0.02)
        while not caplog.records and time.monotonic() < deadline:
            time.sleep(0.02)
    assert svc.get_job(job.job_id).status is VoiceTrainingStatus.FAILED and trainer.calls == []
    assert [r.getMessage() for r in caplog.records] == [
        f"Voice training job {job.job_id} refused: Speaker consent is required before cloning this voice."]
    # A consented profile under the same settings still trains.
    done = svc.run_sync(svc.submit(ok.profile_id).job_id)
    assert done.status is VoiceTrainingStatus.SUCCEEDED and len(trainer.calls) == 1


def test_list_jobs_filters_by_owner(env):
    cfg, enrol, p = env
    svc = service(env, Trainer())
    mine = svc.submit(p.profile_id, org_id="O", owner_user_id="u")
    theirs = enrol.create_profile(owner_user_id="v", org_id="O", display_name="Theirs", consent_ack=True)
    for _ in range(2):
        theirs = enrol.add_sample(theirs.profile_id, audio=b"RIFF" + b"\0" * 100, content_type="audio/wav")
    other = svc.submit(theirs.profile_id, org_id="O", owner_user_id="v")
    assert [j.job_id for j in svc.list_jobs(org_id="O", owner_user_id="u")] == [mine.job_id]
    assert [j.job_id for j in svc.list_jobs(org_id="O", owner_user_id="v")] == [other.job_id]
    assert svc.list_jobs(org_id="O", owner_user_id="nobody") == []
    assert {j.job_id for j in svc.list_jobs(org_id="O")} == {mine.job_id, other.job_id}
    # The cap of 50 applies after the owner filter: the owner's job is never
    # pushed out by another owner's newer ones.
    for _ in range(55):
        svc._store.create(profile_id=theirs.profile_id, org_id="O", owner_user_id="v", trainer="double")
    assert [j.job_id for j in svc.list_jobs(owner_user_id="u")] == [mine.job_id]


def test_nameless_trainer_takes_the_setting(env):
    _, _, p = env
    job = service(env, Trainer(name="")).submit(p.profile_id)
    assert job.trainer == "xtts_local"


def test_failed_training_keeps_the_old_checkpoint(env, caplog):
    cfg, enrol, p = env
    enrol.update_profile(p.profile_id, checkpoint_ref="old")
    svc = service(env, Trainer(fail=RuntimeError("CUDA out of memory")))
    job = svc.submit(p.profile_id)
    with caplog.at_level(logging.ERROR, logger="core.voice.timbre_training_service"):
        done = svc.run_sync(job.job_id)
    assert done.status is VoiceTrainingStatus.FAILED and done.error == "CUDA out of memory" and done.finished_at
    prof = enrol.get_profile(p.profile_id)
    assert prof.status is VoiceProfileStatus.READY and prof.checkpoint_ref == "old" and prof.error is None
    assert any(r.getMessage().startswith(f"Voice training job {job.job_id} failed") for r in caplog.records)


def test_profile_gone_before_start(env):
    _, enrol, p = env
    svc = service(env, Trainer())
    job = svc.submit(p.profile_id)
    enrol.delete_profile(p.profile_id)
    done = svc.run_sync(job.job_id)
    assert done.status is VoiceTrainingStatus.FAILED and done.error == "profile no longer exists"
    assert done.finished_at and done.started_at is None


def test_unresolvable_samples_and_bad_org_never_leave_training(env, tmp_path, caplog):
    cfg, enrol, p = env

    class Enrol:
        """The real service, but every sample path fails to resolve."""
        def get_profile(self, pid):
            return enrol.get_profile(pid)

        def update_profile(self, pid, **kw):
            return enrol.update_profile(pid, **kw)

        def sample_path(self, sample):
            raise ValueError("gone")

    trainer = Trainer()
    svc = TimbreTrainingService(cfg, enrollment_service=Enrol(), trainer=trainer, spawn_thread=False)
    with caplog.at_level(logging.WARNING, logger="core.voice.timbre_training_service"):
        done = svc.run_sync(svc.submit(p.profile_id).job_id)
    assert done.status is VoiceTrainingStatus.SUCCEEDED and trainer.calls[0][1] == []
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == [f"Could not resolve path for sample {s.sample_id}" for s in p.samples]

    # A profile whose org id cannot be a directory fails its job; the profile is READY again.
    from core.voice.voiceprint_store import VoiceprintStore
    store = VoiceprintStore(cfg.voice_profiles_store_path)
    bad = store.create(owner_user_id="u", org_id="../x", display_name="n", consent_ack=True)
    store.add_sample(bad.profile_id, p.samples[0])
    store.add_sample(bad.profile_id, p.samples[1])
    e2 = SpeakerEnrollmentService(cfg, store=store)
    svc2 = TimbreTrainingService(cfg, enrollment_service=e2, trainer=Trainer(), spawn_thread=False)
    done = svc2.run_sync(svc2.submit(bad.profile_id).job_id)
    assert done.status is VoiceTrainingStatus.FAILED and "org_id" in done.error
    assert e2.get_profile(bad.profile_id).status is VoiceProfileStatus.READY
    assert not (tmp_path / "voice" / "x").exists()


def test_cross_tenant_jobs(env):
    _, enrol, p = env
    svc = service(env, Trainer())
    with pytest.raises(VoiceTrainingError, match="Unknown profile"):
        svc.submit(p.profile_id, org_id="B", owner_user_id="u")
    job = svc.submit(p.profile_id, org_id="O", owner_user_id="u")
    assert svc.get_job(job.job_id, org_id="B") is None
    assert svc.get_job(job.job_id, org_id="O", owner_user_id="other") is None
    assert svc.run_sync(job.job_id, org_id="B") is None
    assert svc.get_job(job.job_id).status is VoiceTrainingStatus.QUEUED
    assert svc.run_sync(job.job_id, org_id="O", owner_user_id="u").status is VoiceTrainingStatus.SUCCEEDED


def test_threaded_run_is_polled_to_the_end(env, caplog):
    _, enrol, p = env
    cfg = env[0]
    caplog.set_level(logging.INFO, logger="core.voice.timbre_training_service")
    svc = TimbreTrainingService(cfg, enrollment_service=enrol, trainer=Trainer(progress=[(0.3, "x")]))
    jobs = [svc.submit(p.profile_id) for _ in range(2)]  # two jobs for one profile run side by side
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        states = [svc.get_job(j.job_id).status for j in jobs]
        logged = sum("succeeded" in r.getMessage() for r in caplog.records)
        if all(s is VoiceTrainingStatus.SUCCEEDED for s in states) and logged == 2:
            break
        time.sleep(0.02)
    assert [svc.get_job(j.job_id).status for j in jobs] == [VoiceTrainingStatus.SUCCEEDED] * 2
    assert enrol.get_profile(p.profile_id).status is VoiceProfileStatus.READY
    done = {r.threadName for r in caplog.records if "succeeded" in r.getMessage()}
    assert done == {"voicetrain-" + j.job_id for j in jobs}


def test_ctrl_c_in_a_trainer_passes_through_run_sync(env):
    _, enrol, p = env
    svc = service(env, Trainer(fail=KeyboardInterrupt()))
    job = svc.submit(p.profile_id)
    with pytest.raises(KeyboardInterrupt):
        svc.run_sync(job.job_id)
    assert svc.get_job(job.job_id).status is VoiceTrainingStatus.RUNNING


def test_interpreter_exit_while_a_trainer_runs(tmp_path):
    code = textwrap.dedent(f"""
        import threading, time, sys
        from core.config import VTConfig
        from core.voice.speaker_enrollment_service import SpeakerEnrollmentService
        from core.voice.timbre_training_service import TimbreTrainingService
        from core.voice.timbre_trainer import TimbreTrainer, TrainerAvailability
        started = threading.Event()
        class Slow(TimbreTrainer):
            name = "slow"
            def check_dependencies(self):
                return TrainerAvailability(available=True)
            def train(self, profile, paths, out, *, on_progress=None):
                started.set()
                while True:
                    on_progress(0.5, "still going")
                    time.sleep(0.01)
        cfg = VTConfig(data_dir={str(tmp_path)!r}, voice_mimic={{"min_samples": 1, "min_sample_bytes": 1,
                       "allow_training": True, "min_training_samples": 1}})
        enrol = SpeakerEnrollmentService(cfg)
        p = enrol.create_profile(owner_user_id="u", org_id="O", display_name="n", consent_ack=True)
        enrol.add_sample(p.profile_id, audio=b"abc")
        svc = TimbreTrainingService(cfg, enrollment_service=enrol, trainer=Slow())
        svc.submit(p.profile_id)
        assert started.wait(60)
        print("exiting", flush=True)
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "exiting"
    # The job stays RUNNING in the log; a restart marks it INTERRUPTED.
    jobs = TimbreJobStore(tmp_path / "voice" / "training_jobs.jsonl").list()
    assert [j.status for j in jobs] == [VoiceTrainingStatus.INTERRUPTED]


def test_exit_does_not_wait_for_a_job_sleeping_in_a_python_trainer(tmp_path):
    # The last exit handler to run measures how long the others took after
    # the script's end; the process's gate closes among them.
    code = textwrap.dedent(f"""
        import atexit, threading, time
        marks = {{}}
        atexit.register(lambda: print("exit handlers took %.3f" % (time.monotonic() - marks["end"]), flush=True))
        from core.config import VTConfig
        from core.voice.speaker_enrollment_service import SpeakerEnrollmentService
        from core.voice.timbre_training_service import TimbreTrainingService
        from core.voice.timbre_trainer import TimbreTrainer, TrainerAvailability
        started = threading.Event()
        class Sleepy(TimbreTrainer):
            name = "sleepy"
            def check_dependencies(self):
                return TrainerAvailability(available=True)
            def train(self, profile, paths, out, *, on_progress=None):
                on_progress(0.1, "sleeping")
                started.set()
                time.sleep(120)
        cfg = VTConfig(data_dir={str(tmp_path)!r}, voice_mimic={{"min_samples": 1, "min_sample_bytes": 1,
                       "allow_training": True, "min_training_samples": 1}})
        enrol = SpeakerEnrollmentService(cfg)
        p = enrol.create_profile(owner_user_id="u", org_id="O", display_name="n", consent_ack=True)
        enrol.add_sample(p.profile_id, audio=b"abc")
        TimbreTrainingService(cfg, enrollment_service=enrol, trainer=Sleepy()).submit(p.profile_id)
        assert started.wait(60)
        time.sleep(0.1)  # into the trainer's sleep
        marks["end"] = time.monotonic()
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    took = float(r.stdout.split()[-1])
    # Waiting for the job's thread would take the gate's whole second.
    assert took < 0.5, r.stdout


# ---- the trainer seam ----

def test_trainer_seam_resolution(caplog, monkeypatch):
    from core.voice import timbre_trainer as seam
    monkeypatch.setattr(seam, "_REGISTRY", {})
    with caplog.at_level(logging.INFO, logger="core.voice.timbre_trainer"):
        t = get_timbre_trainer()
    assert isinstance(t, UnavailableTimbreTrainer) and t.name == "unavailable" and caplog.records == []
    assert check_dependencies() == TrainerAvailability(available=False, detail=UNAVAILABLE)
    called = []
    with pytest.raises(TimbreTrainerUnavailable) as e:
        t.train(None, [], "/nonexistent/x", on_progress=called.append)
    assert str(e.value) == UNAVAILABLE and called == []
    assert TrainerAvailability(available=True).detail == ""
    with pytest.raises(AttributeError):
        TrainerAvailability(available=True).detail = "x"

    first, second = Trainer("one"), Trainer("two")
    seen = []
    register_timbre_trainer(lambda c: (seen.append(c), first)[1])
    register_timbre_trainer(lambda c: (seen.append(c), second)[1])
    register_timbre_trainer(lambda c: pytest.fail("never consulted"), name="other")
    assert get_timbre_trainer() is second and seen == [None]

    def broken(c):
        raise RuntimeError("factory broke")
    register_timbre_trainer(broken)
    with caplog.at_level(logging.ERROR, logger="core.voice.timbre_trainer"):
        a, b = get_timbre_trainer(object()), get_timbre_trainer(object())
    assert isinstance(a, UnavailableTimbreTrainer) and a is not b
    assert [r.getMessage().splitlines()[0] for r in caplog.records] == \
        ["Voice trainer factory failed; using unavailable fallback"] * 2


def test_accessor_ignores_a_later_config(tmp_path):
    code = textwrap.dedent(f"""
        from core.config import VTConfig
        from core.voice.timbre_training_service import get_timbre_training_service as g
        a = g(VTConfig(data_dir={str(tmp_path / 'a')!r}))
        assert g(VTConfig(data_dir={str(tmp_path / 'b')!r})) is a
        print(a._training_dir)
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.stdout.strip() == str(tmp_path / "a" / "voice" / "training"), r.stderr


def test_whole_flow_on_real_recordings(tmp_path, monkeypatch):
    """flite and ffmpeg recordings enrol a consented profile, a fine-tune job
    succeeds, a restart sees the same state, and speech falls back to flite
    while no engine can clone."""
    from core.voice import voice_mimic
    from core.voice.voice_mimic import synthesize_for_profile
    import voice_test_support as enrolment_tests

    monkeypatch.setattr(voice_mimic, "_REGISTRY", {})
    cfg = VTConfig(data_dir=str(tmp_path), voice={"tts_provider": "flite"},
                   voice_mimic={"min_samples": 2, "min_sample_bytes": 1000, "allow_training": True,
                                "min_training_samples": 2, "backend": "unavailable"})
    enrol = SpeakerEnrollmentService(cfg)
    p = enrol.create_profile(owner_user_id="u", org_id="O", display_name="Team Voice #2", consent_ack=True)
    wav = enrolment_tests.flite_wav("The quick brown fox jumps over the lazy dog.")
    webm = enrolment_tests.webm_of(enrolment_tests.flite_wav("Thank you for listening."), tmp_path)
    enrol.add_sample(p.profile_id, audio=wav, content_type="audio/wav", prompt_id="p1", org_id="O", owner_user_id="u")
    p = enrol.add_sample(p.profile_id, audio=webm, content_type="audio/webm;codecs=opus", prompt_id="p5",
                         org_id="O", owner_user_id="u")
    assert p.status is VoiceProfileStatus.READY and p.samples[1].filename.endswith(".webm")

    trainer = Trainer()
    svc = TimbreTrainingService(cfg, enrollment_service=enrol, trainer=trainer, spawn_thread=False)
    job = svc.submit(p.profile_id, org_id="O", owner_user_id="u")
    done = svc.run_sync(job.job_id, org_id="O", owner_user_id="u")
    assert done.status is VoiceTrainingStatus.SUCCEEDED
    ckpt_dir = tmp_path / "voice" / "training" / "O" / p.profile_id / job.job_id
    assert done.checkpoint_ref == str(ckpt_dir / "model.pth")
    assert [open(x, "rb").read()[:4] for x in trainer.calls[0][1]] == [b"RIFF", b"\x1aE\xdf\xa3"]

    restarted_enrol = SpeakerEnrollmentService(cfg)
    restarted = TimbreTrainingService(cfg, enrollment_service=restarted_enrol, spawn_thread=False)
    assert restarted.get_job(job.job_id) == svc.get_job(job.job_id)
    assert restarted_enrol.get_profile(p.profile_id) == enrol.get_profile(p.profile_id)
    assert restarted_enrol.get_profile(p.profile_id).is_usable()

    audio, ctype = synthesize_for_profile(restarted_enrol.get_profile(p.profile_id), "Hello.", config=cfg)
    assert audio[:4] == b"RIFF" and ctype == "audio/wav"
