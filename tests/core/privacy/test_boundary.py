import re
import threading

import pytest

from core.crypto.cipher_policy import CipherPolicy
from core.crypto.key_locker import ClientKeyLocker
from core.privacy.boundary import MarkingBlockedError, PrivacyRedactor
from core.privacy.deanonymizer import deanonymize
from core.privacy.models import DetectionHit, SensitiveKind
from core.privacy.service import ZellPromptPrivacyService

BLOCKED = ("CUI/classification marking detected; prompt blocked at the LLM boundary "
           "(prompt_privacy.block_on_marking).")
MASTER_MISSING = ("prompt_privacy.boundary requires VT_PROMPT_PRIVACY_MASTER_KEY: without it every worker derives "
                  "random keys and de-anonymization breaks across processes/restarts (fail-closed by design).")
MASTER_HEX = "ab" * 32
PLACEHOLDER = re.compile(r"\[ENC:[0-9a-f]{16}\]")


def hit(text, word, kind=SensitiveKind.PII, confidence=0.9):
    start = text.index(word)
    return DetectionHit(value=word, kind=kind, rule_id="regex.x", confidence=confidence, start=start,
                        end=start + len(word), lane="regex")


class FakeService:
    """Detects what `rules(text)` says; records every call."""

    def __init__(self, rules=lambda text: []):
        self.rules = rules
        self.keys = ClientKeyLocker.from_master(b"s" * 32)
        self.engine = CipherPolicy(self.keys)
        self.calls = []

    def detect(self, text):
        self.calls.append(("detect", text))
        return self.rules(text)

    def deanonymize(self, text, record):
        self.calls.append(("deanonymize", record.anonymized_text))
        return deanonymize(text, record, self.engine)


def words(*found):
    return lambda text: [hit(text, w) for w in found if w in text]


def test_empty_text_passes_both_ways_without_the_service():
    service = FakeService()
    redactor = PrivacyRedactor(service)
    assert redactor.redact("") == "" and redactor.inject("") == ""
    assert service.calls == [] and redactor._records == {}


def test_text_without_hits_is_recorded_unchanged():
    service = FakeService()
    redactor = PrivacyRedactor(service)
    assert redactor.redact("plain words") == "plain words"
    [(key, record)] = redactor._records.items()
    assert re.fullmatch(r"[0-9a-f]{32}", key)
    assert record.anonymized_text == "plain words" and record.sealed == {} and record.hit_count == 0


@pytest.mark.parametrize("confidences, blocks", [
    ([0.9], True),
    ([0.89], False),
    ([0.5, 0.7, 0.95], True),     # only the last reaches the threshold
    ([1.0, 0.2], True),
])
def test_markings_block_at_or_above_the_threshold(confidences, blocks):
    text = "SECRET//NOFORN about Alice"

    def rules(t):
        return [hit(t, "SECRET", SensitiveKind.MARKING, c) for c in confidences] + [hit(t, "Alice")]

    redactor = PrivacyRedactor(FakeService(rules))
    if blocks:
        with pytest.raises(MarkingBlockedError) as err:
            redactor.redact(text)
        assert str(err.value) == BLOCKED and isinstance(err.value, RuntimeError)
        assert redactor._records == {}
    else:
        out = redactor.redact(text)
        assert out.startswith("SECRET//NOFORN about ") and PLACEHOLDER.fullmatch(out[21:])


def test_blocking_switched_off_lets_markings_through_untouched():
    rules = lambda t: [hit(t, "CUI", SensitiveKind.MARKING, 1.0)]
    redactor = PrivacyRedactor(FakeService(rules), block_on_marking=False)
    assert redactor.redact("CUI here") == "CUI here"
    assert redactor._block_on_marking is False and redactor._threshold == 0.9
    lower = PrivacyRedactor(FakeService(rules), marking_block_threshold=0.5)
    with pytest.raises(MarkingBlockedError):
        lower.redact("CUI here")
    with pytest.raises(TypeError):
        PrivacyRedactor(FakeService(rules), marking_block_threshold="0.5")


def test_keeps_256_records_and_injects_newest_first():
    service = FakeService(lambda t: [hit(t, t.split()[1])])
    redactor = PrivacyRedactor(service)
    outs = [redactor.redact(f"turn v{i}") for i in range(257)]
    assert len(redactor._records) == 256
    service.calls.clear()
    assert redactor.inject(outs[0]) == outs[0]           # the first record is gone
    walked = [text for call, text in service.calls if call == "deanonymize"]
    assert walked == list(reversed(outs[1:]))
    assert redactor.inject(" ".join(outs[1:4])) == "turn v1 turn v2 turn v3"


def test_max_records_is_read_through_the_instance():
    class Small(PrivacyRedactor):
        MAX_RECORDS = 2

    redactor = Small(FakeService())
    for i in range(5):
        redactor.redact(f"text {i}")
    assert len(redactor._records) == 2
    redactor.MAX_RECORDS = 4
    for i in range(5):
        redactor.redact(f"more {i}")
    assert len(redactor._records) == 4


def test_inject_on_a_fresh_redactor_changes_nothing():
    service = FakeService()
    assert PrivacyRedactor(service).inject("[ENC:0123456789abcdef]") == "[ENC:0123456789abcdef]"
    assert service.calls == []


def test_replies_get_values_from_every_kept_record():
    redactor = PrivacyRedactor(FakeService(words("Alice", "Bob", "Zoë")))
    first = redactor.redact("Alice wrote")
    second = redactor.redact("to Bob and Zoë")
    reply = f"{second.split()[1]} answered {first.split()[0]}; {second.split()[-1]} too"
    assert redactor.inject(reply) == "Bob answered Alice; Zoë too"


def test_service_errors_propagate_and_store_nothing():
    class Broken(FakeService):
        def detect(self, text):
            raise OSError("detector down")

    redactor = PrivacyRedactor(Broken())
    with pytest.raises(OSError, match="detector down"):
        redactor.redact("text")
    assert redactor._records == {}


class Config:
    def __init__(self, **section):
        if section:
            self.prompt_privacy = type("Section", (), section)()


def test_from_config_refuses_a_missing_or_empty_master_before_reading_config(monkeypatch):
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError("configuration read")

    for value in (None, ""):
        if value is None:
            monkeypatch.delenv("VT_PROMPT_PRIVACY_MASTER_KEY", raising=False)
        else:
            monkeypatch.setenv("VT_PROMPT_PRIVACY_MASTER_KEY", value)
        with pytest.raises(RuntimeError) as err:
            PrivacyRedactor.from_config(Untouchable())
        assert str(err.value) == MASTER_MISSING


def test_from_config_reads_the_section_with_defaults(monkeypatch):
    monkeypatch.setenv("VT_PROMPT_PRIVACY_MASTER_KEY", MASTER_HEX)
    plain = PrivacyRedactor.from_config(Config())
    assert isinstance(plain._service, ZellPromptPrivacyService)
    assert plain._block_on_marking is True and plain._threshold == 0.9
    tuned = PrivacyRedactor.from_config(Config(block_on_marking=False, marking_block_threshold=0.75))
    assert tuned._block_on_marking is False and tuned._threshold == 0.75

    class Sub(PrivacyRedactor):
        pass

    assert type(Sub.from_config(Config())) is Sub
    assert plain._service.keys == ClientKeyLocker.from_master(bytes.fromhex(MASTER_HEX))


# The platform service end to end.

PROMPT = ("From Jürgen <juergen.gross@example.de>: SSN 123-45-6789, card 4111 1111 1111 1111, "
          "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJlX2hlcmU "
          "password=Tr0ub4dor&3xyz host 10.20.30.40 — 東京 tel (202) 555-0143")


@pytest.fixture
def platform(monkeypatch):
    monkeypatch.setenv("VT_PROMPT_PRIVACY_MASTER_KEY", MASTER_HEX)
    return ZellPromptPrivacyService()


def secrets_of(text):
    return ["juergen.gross@example.de", "123-45-6789", "4111 1111 1111 1111", "Tr0ub4dor&3xyz", "10.20.30.40",
            "555-0143"]


def test_platform_round_trip_restores_every_secret_exactly(platform):
    redactor = PrivacyRedactor(platform)
    out = redactor.redact(PROMPT)
    for secret in secrets_of(PROMPT):
        assert secret not in out
    assert "東京" in out
    assert redactor.inject(out) == PROMPT
    # Overlapping lanes (ssn and ssn_context, bearer and high entropy) were merged, not spliced twice.
    assert all(PLACEHOLDER.fullmatch(p) for p in re.findall(r"\[ENC:[^\]]*\]", out))


def test_platform_blocks_marked_content(platform):
    redactor = PrivacyRedactor(platform)
    with pytest.raises(MarkingBlockedError, match=re.escape(BLOCKED)):
        redactor.redact("CLASSIFICATION: SECRET//NOFORN\nThe plan is ...")


@pytest.mark.parametrize("text, secret", [
    ("password=my-FOUO-pass1", "my-FOUO-pass1"),
    ("NOFORN@agency.gov", "NOFORN@agency.gov"),
    ("Bearer abc.SBU.defghijk", "abc.SBU.defghijk"),
])
def test_a_secret_overlapping_a_weak_marking_is_sealed(platform, text, secret):
    redactor = PrivacyRedactor(platform)  # the keyword's 0.7 is below the threshold: no block
    out = redactor.redact(text)
    assert secret not in out and PLACEHOLDER.search(out)
    assert redactor.inject(out) == text
    # The marking still blocks when its own confidence reaches the threshold.
    with pytest.raises(MarkingBlockedError):
        PrivacyRedactor(platform, marking_block_threshold=0.7).redact(text)


def test_with_blocking_off_what_a_banner_covers_is_still_sealed(platform):
    redactor = PrivacyRedactor(platform, block_on_marking=False)
    text = "CUI//AKIAABCDEFGHIJKLMNOP and TOP SECRET//SI//NOFORN mail bob@example.com"
    out = redactor.redact(text)
    assert "AKIAABCDEFGHIJKLMNOP" not in out and "bob@example.com" not in out
    assert "TOP SECRET//SI//NOFORN" in out  # a marking that does not block stays in the text
    assert redactor.inject(out) == text


def test_platform_and_host_paths_agree(platform):
    # A subclass is a host's service: it goes through Python, call by call.
    class HostService(ZellPromptPrivacyService):
        pass

    native, hosted = PrivacyRedactor(platform), PrivacyRedactor(HostService())
    texts = [PROMPT, "SSN: 078-05-1120 and again 078-05-1120", "nothing to see"]
    outs = [native.redact(t) for t in texts]
    assert outs == [hosted.redact(t) for t in texts]
    reply = " | ".join(outs)
    assert native.inject(reply) == hosted.inject(reply) == " | ".join(texts)


def test_native_records_hold_the_sealed_maps_the_host_path_makes(platform):
    class HostService(ZellPromptPrivacyService):
        pass

    native, hosted = PrivacyRedactor(platform), PrivacyRedactor(HostService())
    text = PROMPT + " Bearer " + "aB3dE5gH7jK9mN1pQ3sT" + " and 078-05-1120"
    assert native.redact(text) == hosted.redact(text)
    [mine], [theirs] = native._records.values(), hosted._records.values()
    assert list(mine.sealed) == list(theirs.sealed) and len(mine.sealed) >= 5
    for placeholder, sealed in mine.sealed.items():
        other = theirs.sealed[placeholder]
        assert list(sealed) == list(other) and sealed["t"] == other["t"]
        if sealed["t"] == "envelope":  # a fresh nonce each time
            assert sealed["v"] == other["v"] == 1 and sealed["n"] != other["n"]
        else:
            assert sealed == other
        assert platform.engine.reverse(sealed) == platform.engine.reverse(other)


def test_sixteen_threads_read_a_fresh_records_sealed_map_at_once(platform):
    redactor = PrivacyRedactor(platform)
    text = " ".join(f"user{i}@example.com 078-05-{1120 + i:04d}" for i in range(40))
    out = redactor.redact(text)
    barrier = threading.Barrier(16)
    seen, restored = [], []

    def worker():
        barrier.wait()
        [record] = redactor._records.values()
        seen.append(record.sealed)
        restored.append(redactor.inject(out))

    threads = [threading.Thread(target=worker) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(seen) == 16 and all(s == seen[0] for s in seen) and len(seen[0]) == 80
    assert restored == [text] * 16


def test_concurrent_prompts_on_one_redactor(platform):
    redactor = PrivacyRedactor(platform)
    failures = []

    def worker(n):
        for i in range(40):
            text = f"user{n}-{i}@example.com asked about 078-05-{1120 + i:04d}"
            if redactor.inject(redactor.redact(text)) != text:
                failures.append(text)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert len(redactor._records) == 256


def test_reading_records_while_sixteen_threads_redact_and_inject_loses_no_value(platform):
    # The redactor fills its records without the GIL while a host reads
    # _records (and every record's sealed map) in a loop. The records are all
    # kept here, so a placeholder left in a reply is a value lost, never one
    # evicted: a thread held up while MAX_RECORDS others redact does lose its
    # record to eviction, as the redactor keeps no more than that.
    rounds = 250

    class Roomy(PrivacyRedactor):
        MAX_RECORDS = 16 * rounds

    redactor = Roomy(platform)
    stop = threading.Event()
    reads = []
    failures = []

    def reader():
        while not stop.is_set():
            records = redactor._records
            for record in list(records.values()):
                sealed = record.sealed
                if not isinstance(sealed, dict) or record.as_dict()["sealed"] != sealed or not sealed:
                    failures.append(("read", record.anonymized_text, sealed))
            reads.append(len(records))

    def worker(n):
        for i in range(rounds):
            text = (f"user{n}-{i}@example.com asked about 078-05-{1120 + i:04d}, "
                    f"Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ{n:02d}{i:04d}In0.c2lnbmF0dXJl")
            reply = redactor.redact(text)
            back = redactor.inject(reply)
            if back != text or PLACEHOLDER.search(back):
                failures.append((text, reply, back))

    watcher = threading.Thread(target=reader)
    watcher.start()
    threads = [threading.Thread(target=worker, args=(n,)) for n in range(16)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        stop.set()
        watcher.join()
    assert failures == [] and len(reads) > 1
    # Nothing kept was damaged: every record restores its own text again.
    records = list(redactor._records.values())
    assert len(records) == 16 * rounds
    assert all(not PLACEHOLDER.search(redactor.inject(r.anonymized_text)) for r in records)


def test_a_rule_skipped_at_the_match_limit_shows_in_the_kept_record(monkeypatch, tmp_path):
    monkeypatch.setenv("VT_PROMPT_PRIVACY_MASTER_KEY", MASTER_HEX)
    policy = tmp_path / "rules.json"
    policy.write_text('{"rules": [{"id": "nested", "regex": "(a+)+$"}, {"id": "code", "regex": "XK-[0-9]{4}"}]}')
    redactor = PrivacyRedactor(ZellPromptPrivacyService(rules_path=str(policy)))
    out = redactor.redact("a" * 60 + "b and XK-1234")
    assert "XK-1234" not in out  # the other rule still sealed its span
    assert list(redactor._records.values())[-1].skipped_rules == ("rules.nested",)
    redactor.redact("plain XK-9999")
    assert list(redactor._records.values())[-1].skipped_rules == ()


EXIT_WHILE_REDACTING = r"""
import os, sys, threading
from core.privacy.boundary import PrivacyRedactor
from core.privacy.service import ZellPromptPrivacyService
redactor = PrivacyRedactor(ZellPromptPrivacyService())
texts = ["mail u%d@ex.io, ssn 078-05-%04d, card 4111 1111 1111 1111, \u0663\u0663\u0663-45-6789 \ud800 Bearer tk%dQx7Lm2Zp"
         % (i, 1120 + i, i) for i in range(16)]
started = threading.Barrier(17)
def worker(text):
    started.wait()
    while True:
        out = redactor.redact(text)
        assert "078-05-" not in out
threads = [threading.Thread(target=worker, args=(t,), daemon=True) for t in texts]
for t in threads:
    t.start()
started.wait()
if os.fork() == 0:  # a child of a process whose threads are scanning
    out = redactor.redact(texts[0])
    os._exit(0 if "078-05-" not in out and redactor.inject(out) == texts[0] else 1)
_, status = os.wait()
sys.exit(os.waitstatus_to_exitcode(status))
"""


def test_interpreter_exit_and_fork_while_sixteen_threads_redact(monkeypatch):
    import subprocess
    import sys
    monkeypatch.setenv("VT_PROMPT_PRIVACY_MASTER_KEY", MASTER_HEX)
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", EXIT_WHILE_REDACTING], capture_output=True, timeout=120)
        assert done.returncode == 0, done.stderr.decode(errors="replace")[-2000:]


def test_values_holding_lone_surrogates_are_sealed_and_restored(monkeypatch, tmp_path):
    # An operator rule may match text holding a lone surrogate (the privacy
    # lanes carry any str): every technique seals it and inject restores it.
    monkeypatch.setenv("VT_PROMPT_PRIVACY_MASTER_KEY", MASTER_HEX)
    rules = tmp_path / "rules.json"
    rules.write_text('{"rules": [{"id": "badge", "regex": "BADGE-\\\\S+"}]}')
    service = ZellPromptPrivacyService(rules_path=str(rules))
    redactor = PrivacyRedactor(service)
    text = "show BADGE-12\ud80034 and pwd=hunter\udfff2 now"
    out = redactor.redact(text)
    assert "BADGE-12" not in out and "hunter" not in out and "\ud800" not in out and "\udfff" not in out
    assert redactor.inject(out) == text


def test_a_caller_sealing_a_lone_surrogate_gets_pythons_encode_error_without_the_text():
    from core.crypto.deterministic import DeterministicCipher

    with pytest.raises(UnicodeEncodeError) as info:
        DeterministicCipher(b"k" * 64).encrypt("secret-value-\ud800")
    assert (info.value.start, info.value.end) == (13, 14) and "secret" not in info.value.object
    with pytest.raises(UnicodeEncodeError) as info:
        CipherPolicy(ClientKeyLocker.from_master(b"s" * 32)).seal("secret-value-\ud800", SensitiveKind.OTHER)
    assert "secret" not in info.value.object
