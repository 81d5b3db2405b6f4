"""The voice profile and fine-tune job stores: their files, replays and ids."""

import json
import logging
import math
import os
import threading

import pytest

from core.voice.timbre_job_store import TimbreJobStore, _make_job_id
from core.voice.voice_profile import ENROLLMENT_PROMPTS, VoiceProfile, VoiceProfileStatus, VoiceSample
from core.voice.voice_training_job import RUNNING_STATUSES, VoiceTrainingJob, VoiceTrainingStatus
from core.voice.voiceprint_store import VoiceprintStore, _iso_now, _make_profile_id


def profile_line(pid, **kw):
    fields = {"owner_user_id": "u", "org_id": "o", "display_name": "n", **kw}
    return VoiceProfile(profile_id=pid, **fields).model_dump_json()


def job_line(jid, status="queued", **kw):
    return VoiceTrainingJob(job_id=jid, profile_id="p", org_id="o", owner_user_id="u", trainer="t",
                            status=status, **kw).model_dump_json()


def sample(i=1):
    return VoiceSample(sample_id=f"s_{i}", filename=f"o/p/s_{i}.wav", content_type="audio/wav", byte_size=10)


# ---- records ----

def test_records_round_trip_and_usability():
    p = VoiceProfile(profile_id="p", owner_user_id="u", org_id="o", display_name="n")
    assert p.status is VoiceProfileStatus.ENROLLING and p.samples == [] and p.created_at
    assert "\n" not in p.model_dump_json()
    assert VoiceProfile.model_validate(json.loads(p.model_dump_json())) == p
    assert not p.is_usable() and p.sample_count() == 0
    ready = p.model_copy(update={"status": VoiceProfileStatus.READY, "embedding_ref": "e"})
    assert not ready.is_usable()  # no consent recorded
    assert ready.model_copy(update={"consent_ack": True}).is_usable()
    assert not ready.model_copy(update={"consent_ack": True, "embedding_ref": None}).is_usable()
    assert ready.model_copy(update={"consent_ack": True, "embedding_ref": None, "checkpoint_ref": "c"}).is_usable()
    assert p.status is VoiceProfileStatus.ENROLLING  # the copied record stays as it was
    assert RUNNING_STATUSES == {VoiceTrainingStatus.QUEUED, VoiceTrainingStatus.RUNNING}
    assert [p["id"] for p in ENROLLMENT_PROMPTS] and all(p["text"] for p in ENROLLMENT_PROMPTS)
    assert len({p["id"] for p in ENROLLMENT_PROMPTS}) == len(ENROLLMENT_PROMPTS)


def test_iso_now_shape():
    t = _iso_now()
    assert t.endswith("+00:00") and "T" in t


@pytest.mark.parametrize("name, slug", [
    ("Team Voice #2", "TeamVoice2"),
    ("声音 テスト", "声音テスト"),
    ("a" * 30, "a" * 24),
    ("", "voice"),
    ("!!! ???", "voice"),
    ("x-y_z ½", "x-y_z½"),
    ("Ünïcødé\ud800", "Ünïcødé"),
])
def test_profile_id_slug(name, slug):
    pid = _make_profile_id(name)
    head, _, tail = pid.rpartition("_")
    assert head == "vp_" + slug
    assert len(tail) == 8 and all(c in "0123456789abcdef" for c in tail)
    assert len(pid) <= 36


@pytest.mark.parametrize("pid, cleaned", [
    ("L" * 40, "L" * 32), (" ,;! ", "voice"), ("Élan-Жук_漢", "Élan-Жук_漢"), ("a:b/c", "abc")])
def test_job_id(pid, cleaned):
    jid = _make_job_id(pid)
    prefix, middle, ms, rand = jid.split(":")
    assert (prefix, middle) == ("voicetrain", cleaned)
    assert ms.isdigit() and not ms.startswith("0") and len(rand) == 6


# ---- profile store ----

@pytest.mark.parametrize("lines, expect_ids, warned", [
    ([profile_line("a"), "", "{not json", profile_line("b")], ["a", "b"], [3]),
    ([profile_line("a", display_name="one"), profile_line("b"), "   ", "", profile_line("a", display_name="five")],
     ["a", "b"], []),
    (['{"profile_id": "x"}', profile_line("c")], ["c"], [1]),
], ids=["blank-and-bad", "same-id-lines-1-and-5", "invalid-record"])
def test_profile_store_replay(tmp_path, caplog, lines, expect_ids, warned):
    path = tmp_path / "p.jsonl"
    path.write_text("\r\n".join(lines) + "\n", encoding="utf-8")
    with caplog.at_level(logging.INFO, logger="core.voice.voiceprint_store"):
        store = VoiceprintStore(path)
    assert {p.profile_id for p in store.list()} == set(expect_ids)
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == [f"Skipping malformed voice profile line {n}" for n in warned]
    if len(lines) == 5:
        assert store.get("a").display_name == "five"


# Python's str.strip() blanks, ASCII and not; none of them ends a line of a
# file read as text.
BLANKS = [" ", "\t", "\x0b", "\x0c", "\x1c", "\x1f", "\x85", "\xa0", "\u1680", "\u2009", "\u2028", "\u2029",
          "\u202f", "\u3000"]


def python_replay(path):
    """The replay as Python reads the file: text lines, str.strip(), JSON, the record."""
    loaded, warned = {}, []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line:
                continue
            try:
                record = VoiceProfile.model_validate(json.loads(line))
                loaded[record.profile_id] = record
            except Exception:
                warned.append(n)
    return loaded, warned


def test_profile_store_replay_trims_unicode_blanks_as_python_does(tmp_path, caplog):
    import random
    rng = random.Random(4310)
    pad = lambda: "".join(rng.choice(BLANKS) for _ in range(rng.randrange(4)))  # noqa: E731
    for round_ in range(60):
        lines = []
        for i in range(rng.randrange(1, 12)):
            kind = rng.random()
            if kind < 0.6:
                lines.append(pad() + profile_line(f"p{rng.randrange(5)}", display_name=f"n{i}") + pad())
            elif kind < 0.75:
                lines.append(pad() or "\u3000")  # only blanks: skipped without a word
            elif kind < 0.9:  # a blank inside the JSON text is no JSON white space
                line = profile_line(f"q{i}")
                lines.append(line[:1] + rng.choice(BLANKS[6:]) + line[1:])
            else:
                lines.append(pad() + "{not json" + pad())
        path = tmp_path / f"r{round_}.jsonl"
        path.write_text(rng.choice(["\n", "\r\n", "\r"]).join(lines) + "\n", encoding="utf-8")
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="core.voice.voiceprint_store"):
            store = VoiceprintStore(path)
        expected, warned = python_replay(path)
        assert {p.profile_id: p for p in store.list()} == expected, lines
        assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [
            f"Skipping malformed voice profile line {n}" for n in warned]


def test_profile_store_invalid_utf8_keeps_a_backup(tmp_path, caplog):
    path = tmp_path / "p.jsonl"
    raw = (profile_line("a") + "\n").encode() + b"\xff\xfe\n"
    path.write_bytes(raw)
    with caplog.at_level(logging.ERROR, logger="core.voice.voiceprint_store"):
        store = VoiceprintStore(path)
    assert store.list() == []
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 1 and errors[0].startswith(f"Failed to reload voice profile store from {path}")
    backups = [p for p in tmp_path.iterdir() if p.name.startswith("p.jsonl.corrupt-")]
    assert len(backups) == 1 and backups[0].read_bytes() == raw and str(backups[0]) in errors[0]
    # A later delete rewrites the store; the backup keeps what could not be read.
    new = store.create(owner_user_id="u", org_id="o", display_name="n")
    assert store.delete(new.profile_id)
    assert backups[0].read_bytes() == raw


def test_profile_store_changes_and_delete(tmp_path, caplog):
    path = tmp_path / "sub" / "p.jsonl"
    store = VoiceprintStore(path)
    assert path.parent.is_dir() and not path.exists()
    a = store.create(owner_user_id="u", org_id="o", display_name="Alpha", consent_ack=True)
    b = store.create(owner_user_id="u2", org_id="o2", display_name="Beta")
    assert a.engine == "xtts" and a.status is VoiceProfileStatus.ENROLLING and a.consent_ack is True
    a1 = store.add_sample(a.profile_id, sample(1))
    a2 = store.add_sample(a.profile_id, sample(2))
    assert (a.sample_count(), a1.sample_count(), a2.sample_count()) == (0, 1, 2)
    assert store.update(a.profile_id, updated_at="fixed").updated_at == "fixed"
    assert store.update("nope", display_name="x") is None and store.add_sample("nope", sample()) is None
    lines_before = path.read_bytes()
    assert store.delete("nope") is False and path.read_bytes() == lines_before
    assert len(lines_before.splitlines()) == 5
    assert store.delete(b.profile_id) is True
    assert [json.loads(x)["profile_id"] for x in path.read_text().splitlines()] == [a.profile_id]
    assert not (tmp_path / "sub" / "p.jsonl.tmp").exists()
    again = VoiceprintStore(path)
    assert again.get(a.profile_id) == store.get(a.profile_id) and again.get(b.profile_id) is None


def test_profile_store_list_filters_and_order(tmp_path):
    path = tmp_path / "p.jsonl"
    lines = [profile_line("p1", created_at="2026-01-01T00:00:00+00:00"),
             profile_line("p2", created_at="2026-01-02T00:00:00+00:00"),
             profile_line("p3", created_at="2026-01-02T00:00:00+00:00"),
             profile_line("p0", created_at=None),
             VoiceProfile(profile_id="e", owner_user_id="v", org_id="", display_name="n").model_dump_json()]
    path.write_text("\n".join(lines) + "\n")
    store = VoiceprintStore(path)
    assert [p.profile_id for p in store.list(org_id="o")] == ["p3", "p2", "p1", "p0"]
    assert [p.profile_id for p in store.list(org_id="")] == ["e"]
    assert [p.profile_id for p in store.list(org_id="o", owner_user_id="v")] == []
    assert [p.profile_id for p in store.list(owner_user_id="v")] == ["e"]


def test_profile_store_refuses_unknown_and_invalid_fields(tmp_path):
    store = VoiceprintStore(tmp_path / "p.jsonl")
    p = store.create(owner_user_id="u", org_id="o", display_name="n")
    size = (tmp_path / "p.jsonl").stat().st_size
    with pytest.raises(ValueError, match="no_such"):
        store.update(p.profile_id, no_such=1)
    with pytest.raises(ValueError):
        store.update(p.profile_id, status="flying")
    assert (tmp_path / "p.jsonl").stat().st_size == size and store.get(p.profile_id) == p


def unwritable(path):
    """Even root cannot append to a path that has become a directory."""
    path.unlink()
    path.mkdir()


def test_profile_store_failed_append_raises_and_changes_nothing(tmp_path, caplog):
    path = tmp_path / "p.jsonl"
    store = VoiceprintStore(path)
    p = store.create(owner_user_id="u", org_id="o", display_name="n")
    unwritable(path)
    with caplog.at_level(logging.ERROR, logger="core.voice.voiceprint_store"):
        with pytest.raises(OSError):
            store.update(p.profile_id, display_name="changed")
        with pytest.raises(OSError):
            store.add_sample(p.profile_id, sample())
        with pytest.raises(OSError):
            store.create(owner_user_id="u", org_id="o", display_name="other")
    assert store.get(p.profile_id) == p and len(store.list()) == 1
    first = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR][0]
    assert first.splitlines()[0] == f"Failed to persist voice profile {p.profile_id}"


def test_sixteen_threads_add_samples_to_one_profile(tmp_path):
    path = tmp_path / "p.jsonl"
    store = VoiceprintStore(path)
    p = store.create(owner_user_id="u", org_id="o", display_name="n")
    barrier = threading.Barrier(16)

    def run(i):
        barrier.wait()
        for k in range(10):
            store.add_sample(p.profile_id, sample(i * 100 + k))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    final = store.get(p.profile_id)
    assert final.sample_count() == 160
    last = json.loads(path.read_text().splitlines()[-1])
    assert len(last["samples"]) == 160
    assert VoiceprintStore(path).get(p.profile_id) == final


def test_lone_surrogates_in_names_and_ids(tmp_path):
    store = VoiceprintStore(tmp_path / "p.jsonl")
    p = store.create(owner_user_id="u\ud800", org_id="o", display_name="Na\udcffme")
    assert p.display_name == "Na\udcffme" and p.owner_user_id == "u\ud800"
    assert store.get("x\ud800") is None
    assert VoiceprintStore(tmp_path / "p.jsonl").get(p.profile_id) == p


# ---- job store ----

def test_job_store_replay_table(tmp_path, caplog):
    path = tmp_path / "j.jsonl"
    path.write_text("\n".join([
        job_line("j1"), job_line("j1", "running"), "", "not json",
        job_line("j1", "succeeded", progress=1.0),
        job_line("j2", "running", message="half", progress=0.5),
        job_line("j3"),
    ]) + "\n")
    with caplog.at_level(logging.INFO, logger="core.voice.timbre_job_store"):
        store = TimbreJobStore(path)
    assert store.get("j1").status is VoiceTrainingStatus.SUCCEEDED
    j2 = store.get("j2")
    assert j2.status is VoiceTrainingStatus.INTERRUPTED and (j2.message, j2.progress) == ("half", 0.5)
    assert store.get("j3").status is VoiceTrainingStatus.INTERRUPTED
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == \
        ["Skipping malformed voice training job line 4"]
    assert path.read_text().count('"running"') == 2  # the file keeps the running line
    store.update("j2", status=VoiceTrainingStatus.FAILED)
    assert TimbreJobStore(path).get("j2").status is VoiceTrainingStatus.FAILED


def test_job_store_create_update_list(tmp_path):
    path = tmp_path / "d" / "j.jsonl"
    store = TimbreJobStore(path)
    assert path.parent.is_dir() and store.list() == []
    a = store.create(profile_id="p", org_id="o", owner_user_id="u", trainer="t")
    assert a.status is VoiceTrainingStatus.QUEUED and a.created_at
    same = store.update(a.job_id)
    assert same == a and len(path.read_text().splitlines()) == 2
    assert store.update("nope", status="failed") is None and len(path.read_text().splitlines()) == 2
    b = store.create(profile_id="p", org_id="o2", owner_user_id="u", trainer="t")
    assert {j.job_id for j in store.list(profile_id="p")} == {a.job_id, b.job_id}
    assert [j.job_id for j in store.list(profile_id="p", org_id="o2")] == [b.job_id]
    assert store.list(limit=0) == [] and len(store.list(limit=-1)) == 1


def test_job_store_order_and_limit(tmp_path):
    path = tmp_path / "j.jsonl"
    lines = [job_line(f"j{i:02}", created_at=f"2026-01-{(i % 3) + 1:02}") for i in range(60)]
    lines.append(job_line("none", created_at=None))
    path.write_text("\n".join(lines) + "\n")
    store = TimbreJobStore(path)
    out = store.list()
    assert len(out) == 50
    keys = [(j.created_at or "", j.job_id) for j in out]
    assert keys == sorted(keys, reverse=True)
    assert store.list(limit=100)[-1].job_id == "none"


def test_job_store_failed_append_logs_and_goes_on(tmp_path, caplog):
    path = tmp_path / "j.jsonl"
    path.write_text("")
    store = TimbreJobStore(path)
    unwritable(path)
    with caplog.at_level(logging.ERROR, logger="core.voice.timbre_job_store"):
        job = store.create(profile_id="p", org_id="o", owner_user_id="u", trainer="t")
    path.rmdir()
    assert store.get(job.job_id) == job
    assert f"Failed to persist voice training job {job.job_id}" in \
        [r.getMessage().splitlines()[0] for r in caplog.records]
    assert TimbreJobStore(path).get(job.job_id) is None


def test_job_progress_bounds_are_enforced_by_the_record(tmp_path):
    store = TimbreJobStore(tmp_path / "j.jsonl")
    job = store.create(profile_id="p", org_id="o", owner_user_id="u", trainer="t")
    for bad in (1.5, -0.1, math.nan):
        with pytest.raises(ValueError):
            store.update(job.job_id, progress=bad)
    assert store.get(job.job_id).progress == 0.0


@pytest.mark.parametrize("kind", ["profiles", "jobs"])
def test_record_appended_after_a_torn_last_line_survives_reload(tmp_path, caplog, kind):
    # A process killed mid-append leaves half a line without its line end;
    # the next record must start on a line of its own, not be glued to it.
    path = tmp_path / "store.jsonl"
    if kind == "profiles":
        make, create = VoiceprintStore, lambda s, n: s.create(owner_user_id="u", org_id="o", display_name=n,
                                                             consent_ack=True)
        key = "display_name"
    else:
        make, create = TimbreJobStore, lambda s, n: s.create(profile_id=n, org_id="o", owner_user_id="u",
                                                             trainer="t")
        key = "profile_id"
    create(make(str(path)), "first")
    whole = path.read_bytes()
    path.write_bytes(whole + whole[: len(whole) // 2])
    with caplog.at_level(logging.WARNING):
        create(make(str(path)), "second")
        create(make(str(path)), "third")
        names = sorted(getattr(r, key) for r in make(str(path)).list())
    assert names == ["first", "second", "third"]
