import concurrent.futures
import json
import re
import sys
import types

import pytest

from core.crypto.cipher_policy import CipherPolicy
from core.crypto.key_locker import ClientKeyLocker
from core.privacy.detection import credential_spotter, pattern_lane
from core.privacy.detection.entity_lane import EntityLane
from core.privacy.models import AnonymizationRecord, DetectionHit, SensitiveKind
from core.privacy.service import ZellPromptPrivacyService

MASTER = "00112233445566778899aabbccddeeff"
HIGH = "aB3dE5gH7jK9mN1pQ3sT"  # 20 characters, about 4.3 bits each


@pytest.fixture
def service(monkeypatch):
    monkeypatch.setenv("VT_PROMPT_PRIVACY_MASTER_KEY", MASTER)
    return ZellPromptPrivacyService()


def found(service, text):
    return [(h.rule_id, h.kind, h.value, h.start, h.end) for h in service.detect(text)]


def covered(hits):
    return {i for h in hits for i in range(h.start, h.end)}


def of_class(hits, markings):
    return [h for h in hits if (h.kind is SensitiveKind.MARKING) == markings]


def check_disjoint(text, hits):
    """Spans in start order; markings disjoint among markings, other hits among other hits."""
    for h in hits:
        assert isinstance(h, DetectionHit) and h.end > h.start and text[h.start:h.end] == h.value
    assert [h.start for h in hits] == sorted(h.start for h in hits)
    for markings in (True, False):
        mine = of_class(hits, markings)
        for a, b in zip(mine, mine[1:]):
            assert a.end <= b.start


def test_keys_engine_and_config(monkeypatch):
    monkeypatch.setenv("VT_PROMPT_PRIVACY_MASTER_KEY", MASTER)
    a = ZellPromptPrivacyService()
    b = ZellPromptPrivacyService.from_config(types.SimpleNamespace())
    assert isinstance(a.keys, ClientKeyLocker) and isinstance(a.engine, CipherPolicy)
    assert a.engine.keys is a.keys
    # the master secret makes every process restore every other's placeholders
    assert a.keys.hmac_key == b.keys.hmac_key == ClientKeyLocker.from_env().hmac_key
    assert a.engine.reverse(b.engine.seal("jane@example.com", SensitiveKind.IDENTIFIER)) == "jane@example.com"
    own = ClientKeyLocker.from_master(b"k" * 16)
    assert ZellPromptPrivacyService(own).keys is own
    with pytest.raises(TypeError):
        ZellPromptPrivacyService(b"k" * 32)
    config = pytest.importorskip("core.config")
    assert ZellPromptPrivacyService.from_config(config.VTConfig()).keys.hmac_key == a.keys.hmac_key
    assert a.backend == "fallback"


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", []),
        # ssn and ssn_context on one span: one hit, the stronger
        ("SSN: 123-45-6789", [("regex.ssn", SensitiveKind.SSN, "123-45-6789", 5, 16)]),
        # bearer and high-entropy on one span
        (f"Authorization: Bearer {HIGH}", [("secrets.bearer", SensitiveKind.CREDENTIAL, HIGH, 22, 42)]),
        # high-entropy run "token=..." contains the assignment value: the union, assignment's kind and rule
        (f"token={HIGH}", [("secrets.assignment", SensitiveKind.CREDENTIAL, f"token={HIGH}", 0, 26)]),
        # a banner swallows its keywords
        ("TOP SECRET//SI//NOFORN", [("regex.classification_banner", SensitiveKind.MARKING, "TOP SECRET//SI//NOFORN", 0, 22)]),
        # a marking merges only with markings: the key inside the banner keeps its own hit
        ("CUI//AKIAABCDEFGHIJKLMNOP", [("regex.cui_banner", SensitiveKind.MARKING, "CUI//AKIAABCDEFGHIJKLMNOP", 0, 25),
                                       ("regex.aws_key", SensitiveKind.CREDENTIAL, "CUI//AKIAABCDEFGHIJKLMNOP", 0, 25)]),
        ("password=my-FOUO-pass1", [("secrets.assignment", SensitiveKind.CREDENTIAL, "password=my-FOUO-pass1", 0, 22),
                                    ("regex.cui_keyword", SensitiveKind.MARKING, "FOUO", 12, 16)]),
        ("NOFORN@agency.gov", [("regex.cui_keyword", SensitiveKind.MARKING, "NOFORN", 0, 6),
                               ("regex.email", SensitiveKind.IDENTIFIER, "NOFORN@agency.gov", 0, 17)]),
        # equal confidence: the earlier lane (regex before ner)
        ("bob@example.com", [("regex.email", SensitiveKind.IDENTIFIER, "bob@example.com", 0, 15)]),
        # touching spans stay apart
        ("SECRET//X (U//FOUO)", [("regex.classification_banner", SensitiveKind.MARKING, "SECRET//X ", 0, 10),
                                 ("regex.portion_marking", SensitiveKind.MARKING, "(U//FOUO)", 10, 19)]),
    ],
)
def test_overlapping_lanes_are_merged(service, text, expected):
    assert found(service, text) == expected
    check_disjoint(text, service.detect(text))


def test_merge_keeps_every_detected_character(service):
    ner = EntityLane()
    rng_text = ("SSN: 123-45-6789 and ssn 987 65 4321; pay 4111-1111-1111-1111 or 378282246310005. "
                f"Authorization: Bearer {HIGH}, password=\"p@ss w0rd\" api_key={HIGH}x "
                "TOP SECRET//SI//NOFORN (S//NF) CUI//SP-PRVCY FOUO reach bob@ex.com or (202) 555-0100 at 10.0.0.1 "
                "AKIAABCDEFGHIJKLMNOP, born 1/2/1990, living at 12 Oak Street, caf\u00e9 \U0001f600 \u0664" + "\u0661" * 15)
    texts = [rng_text, rng_text * 3, rng_text.replace(" ", "\u00a0")]
    for text in texts:
        raw = pattern_lane.detect(text) + credential_spotter.detect(text) + ner.detect(text)
        merged = service.detect(text)
        check_disjoint(text, merged)
        for markings in (True, False):
            assert covered(of_class(merged, markings)) == covered(of_class(raw, markings))
        # a merged hit speaks for the hits of its own class inside it: the most confident one
        for m in merged:
            inside = [h for h in of_class(raw, m.kind is SensitiveKind.MARKING) if m.start <= h.start and h.end <= m.end]
            assert inside
            assert m.confidence == max(h.confidence for h in inside)


ADDRESS_AND_DIGIT_PIECES = [
    "1", "12", "4111", " ", "  ", "\t", "\n", "-", "Oak", "Main", "St", "Street", "Ave", "Avenue", "Dr", "Drive",
    "Ct", "Court", "Ln", "Lane", "Blvd", "Road", "Rd", "ab", "Ab", "A", "x", "_", ".", "/", "\u00e9", "\u6771", "\u02c8",
    "\u0663", "\u00a0", "\u3000", "\uff11",
    "4111 1111 1111 1111", "4111-1111-1111-1111", "378282246310005", "123-45-6789", "(202) 555-0100",
    "10.1.2.3", "2024-01-31", "1/2/1990", "12 Oak Street", "7 Big Red Dr", "Bearer ",
    "Authorization: ", "AUTHORIZATION =", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", "aB3dE5gH7jK9mN1pQ3sT",
]


def test_the_one_pass_prefilter_loses_no_hit_of_the_lanes(service):
    """The service finds, through its one-pass prefilter, every character the lanes find scanning the whole text."""
    import random

    ner = EntityLane()
    rng = random.Random(11)
    texts = [
        # a suffix that fails as an address ending ("St" right after the number) and then serves as a word of one
        "Court@.RdxRoadBlvd-Streets_\u00e92024-01-31 \tSt\nLaneAve  Bearer Boulevard",
        "9 St St St Street", "St 4 Ab St", "1 2 3 4 5 6 7 8 9 0 1 2 3", "4 1 1 1 - 1 1 1 1 - 1 1 1 1 - 1 1 1 1 ",
    ]
    texts += ["".join(rng.choice(ADDRESS_AND_DIGIT_PIECES) for _ in range(rng.randint(1, 80))) for _ in range(600)]
    for text in texts:
        raw = pattern_lane.detect(text) + credential_spotter.detect(text) + ner.detect(text)
        merged = service.detect(text)
        for markings in (True, False):
            assert covered(of_class(merged, markings)) == covered(of_class(raw, markings)), repr(text)


EDGE_PIECES = [
    # the code points the prefilter steps over undecoded, and their neighbours
    "\u00bf", "\u00c0", "\u02ff", "\u0300", "\u3fff", "\u4000", "\u9fff", "\ua000",
    # digits and white space of other scripts
    "\u0660", "\u0966", "\uff10", "\u2007", "\u3000", "\u00a0", "\u1680",
    # letters Python folds onto ASCII ones, and the letter the Authorization key is told by
    "\u017f", "\u212a", "\u0130", "\u0131", "z", "Z",
    "Authori", "ation", "authorization", "Authori\u017fation", ": ", "=", " ", "\n", "1", "123", "Oak", " St",
    "4111 1111 1111 1111", "123-45-6789", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", "aB3dE5gH7jK9mN1pQ3sT",
]


def test_the_prefilter_loses_no_hit_at_the_edges_of_its_text_facts(service):
    """Texts mixing the characters the prefilter's shortcuts rely on: the service finds what the lanes find."""
    import random

    ner = EntityLane()
    rng = random.Random(23)
    texts = ["".join(rng.choice(EDGE_PIECES) for _ in range(rng.randint(1, 60))) for _ in range(600)]
    texts += [" Oak St 1", "\u00a0Oak St 1", "Authorization: abcdefghij", "AUTHORIZATION=\u0130\u0130\u0130\u0130\u0130\u0130\u0130\u0130"]
    for text in texts:
        raw = pattern_lane.detect(text) + credential_spotter.detect(text) + ner.detect(text)
        merged = service.detect(text)
        for markings in (True, False):
            assert covered(of_class(merged, markings)) == covered(of_class(raw, markings)), repr(text)


def test_session_id_and_argument_checks(service):
    text = "mail bob@example.com"
    assert service.detect(text, session_id="s-1") == service.detect(text) == service.detect(text, None)
    assert service.detect(text=text, session_id=None)
    with pytest.raises(TypeError):
        service.detect(text, session_id=7)
    with pytest.raises(TypeError):
        service.detect(b"bytes")


def test_rules_policy(monkeypatch, tmp_path):
    monkeypatch.setenv("VT_PROMPT_PRIVACY_MASTER_KEY", MASTER)
    path = tmp_path / "rules.yaml"
    path.write_text("rules:\n"
                    "  - {id: 7, kind: identifier, regex: 'PRJ-\\d+'}\n"
                    "  - {id: acct, kind: pii, columns: [account number]}\n"
                    "  - {id: blank, regex: 'z*'}\n"
                    "  - {id: a, regex: 'abc'}\n  - {id: b, regex: 'cde'}\n  - {id: c, kind: credential, regex: 'efg'}\n",
                    encoding="utf-8")
    config = types.SimpleNamespace(prompt_privacy=types.SimpleNamespace(rules_path=str(path)))
    service = ZellPromptPrivacyService.from_config(config)
    text = "Account Number: 884422 for PRJ-12 ssn 123-45-6789 abcdefg"
    # empty matches of the blank rule cover nothing and are dropped; abc, cde and efg chain into one span
    assert found(service, text) == [
        ("rules.acct", SensitiveKind.PII, "884422", 16, 22), ("rules.7", SensitiveKind.IDENTIFIER, "PRJ-12", 27, 33),
        ("regex.ssn", SensitiveKind.SSN, "123-45-6789", 38, 49), ("rules.a", SensitiveKind.OTHER, "abcdefg", 50, 57)]
    assert found(ZellPromptPrivacyService(rules_path=path), text) == found(service, text)


def test_rules_policy_named_in_corvel_toml(monkeypatch, tmp_path):
    from core.config import VTConfig
    monkeypatch.setenv("VT_PROMPT_PRIVACY_MASTER_KEY", MASTER)
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / "rules.yaml").write_text("rules:\n  - {id: prj, kind: identifier, regex: 'PRJ-\\d+'}\n",
                                         encoding="utf-8")
    path = tmp_path / "corvel.toml"
    path.write_text('[prompt_privacy]\nenabled = true\nrules_path = "~/rules.yaml"\n', encoding="utf-8")
    config = VTConfig.load(path)
    assert str(config.prompt_privacy.rules_path) == str(tmp_path / "rules.yaml")
    service = ZellPromptPrivacyService.from_config(config)
    assert found(service, "see PRJ-12") == [("rules.prj", SensitiveKind.IDENTIFIER, "PRJ-12", 4, 10)]
    # Without the key nothing is configured, and a missing file is not skipped.
    assert VTConfig().prompt_privacy.rules_path is None
    path.write_text('[prompt_privacy]\nrules_path = "~/gone.yaml"\n', encoding="utf-8")
    with pytest.raises(FileNotFoundError, match="rules policy"):
        ZellPromptPrivacyService.from_config(VTConfig.load(path))


def test_a_configured_rules_policy_must_exist_and_be_usable(monkeypatch, tmp_path):
    monkeypatch.setenv("VT_PROMPT_PRIVACY_MASTER_KEY", MASTER)
    with pytest.raises(FileNotFoundError, match="rules policy"):
        ZellPromptPrivacyService(rules_path=str(tmp_path / "missing.yaml"))
    broken = tmp_path / "broken.yaml"
    broken.write_text("rules: [\n", encoding="utf-8")
    with pytest.raises(ValueError, match=re.escape(repr(str(broken)))):
        ZellPromptPrivacyService(rules_path=str(broken))
    bad_pattern = tmp_path / "bad.json"
    bad_pattern.write_text(json.dumps({"rules": [{"regex": "(unclosed"}]}), encoding="utf-8")
    with pytest.raises(re.error):
        ZellPromptPrivacyService(rules_path=str(bad_pattern))
    assert ZellPromptPrivacyService(rules_path="").detect("PRJ-1") == []


def test_entity_lane_uses_a_loaded_pipeline(monkeypatch):
    monkeypatch.setenv("VT_PROMPT_PRIVACY_MASTER_KEY", MASTER)

    class Nlp:
        def __call__(self, text):
            i = text.find("Alice")
            ents = [types.SimpleNamespace(label_="PERSON", text="Alice", start_char=i, end_char=i + 5)] if i >= 0 else []
            return types.SimpleNamespace(ents=ents)

    spacy = types.ModuleType("spacy")
    spacy.load = lambda name: Nlp()
    monkeypatch.setitem(sys.modules, "spacy", spacy)
    service = ZellPromptPrivacyService()
    assert service.backend == "spacy:en_core_web_lg"
    assert found(service, "ask Alice at 10.0.0.1") == [
        ("ner.person", SensitiveKind.PII, "Alice", 4, 9), ("regex.ipv4", SensitiveKind.IDENTIFIER, "10.0.0.1", 13, 21)]


def test_concurrent_detect_gives_the_same_hits(service):
    texts = [f"user{i}@example.com SSN: 123-45-{i:04d} Bearer {HIGH}{i}" * 20 for i in range(16)]
    expected = [service.detect(t) for t in texts]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        assert list(pool.map(service.detect, texts)) == expected


def test_deanonymize_delegates_to_the_deanonymizer(service):
    pytest.importorskip("core.privacy.deanonymizer")
    placeholder = "[ENC:0123456789abcdef]"
    sealed = service.engine.seal("123-45-6789", SensitiveKind.SSN)
    record = AnonymizationRecord(anonymized_text=f"SSN {placeholder}", sealed={placeholder: sealed}, hit_count=1)
    assert service.deanonymize(f"SSN {placeholder}.", record) == "SSN 123-45-6789."
    assert service.deanonymize("nothing to restore", record) == "nothing to restore"


def test_from_config_takes_only_a_missing_attribute_as_absent(monkeypatch, tmp_path):
    monkeypatch.setenv("VT_PROMPT_PRIVACY_MASTER_KEY", MASTER)

    class Failing:
        def __init__(self, name):
            self.name = name

        def __getattr__(self, attr):
            if attr == self.name:
                raise RuntimeError(f"{attr} could not be loaded")
            raise AttributeError(attr)

    # A failing section or rules_path must not build a service without the operator's rules.
    with pytest.raises(RuntimeError, match="prompt_privacy could not be loaded"):
        ZellPromptPrivacyService.from_config(Failing("prompt_privacy"))
    with pytest.raises(RuntimeError, match="rules_path could not be loaded"):
        ZellPromptPrivacyService.from_config(types.SimpleNamespace(prompt_privacy=Failing("rules_path")))
    # Missing attributes are absent: no rules.
    for config in (Failing("other"), types.SimpleNamespace(prompt_privacy=Failing("other")), None):
        assert ZellPromptPrivacyService.from_config(config).detect("PRJ-12") == []
