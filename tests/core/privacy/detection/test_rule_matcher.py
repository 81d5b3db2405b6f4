import datetime
import json
import math
import pathlib
import re
import subprocess
import sys

import pytest
import yaml

from core.privacy.detection.rule_matcher import RuleMatcher, load_policy
from core.privacy.models import SensitiveKind

import detection_oracle as oracle


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return str(path)


def found(policy, text):
    return [(h.rule_id, h.value, h.start, h.end, h.confidence) for h in RuleMatcher(policy).detect(text)]


# --- load_policy ------------------------------------------------------------------------------

@pytest.mark.parametrize("path", [None, "", "/nonexistent/rules.yaml"])
def test_no_path_or_no_file_is_an_empty_policy(path):
    assert load_policy(path) == {}
    assert RuleMatcher.from_file(path).rules == []


def test_json_files(tmp_path):
    assert load_policy(write(tmp_path, "empty.json", "")) == {}
    assert load_policy(write(tmp_path, "n.json", "5")) == 5
    assert load_policy(pathlib.Path(write(tmp_path, "p.json", '{"rules": [{"id": 1}]}'))) == {"rules": [{"id": 1}]}
    # any suffix but .yaml/.yml is JSON, with Python's NaN
    assert math.isnan(load_policy(write(tmp_path, "rules.txt", '{"a": NaN}'))["a"])
    with pytest.raises(ValueError):
        load_policy(write(tmp_path, "rules", "a: 1\n"))
    for falsy in ("null", "false", "[]", "{}"):
        assert RuleMatcher.from_file(write(tmp_path, "f.json", falsy)).rules == []
    with pytest.raises(AttributeError):
        RuleMatcher.from_file(write(tmp_path, "list.json", '[{"id": 1}]'))


@pytest.mark.parametrize("name, text", [("ws.json", "  \n"), ("bad.json", '{"rules": [}'), ("bad.yaml", "rules: [\n"),
                                        ("bad.yml", "a: b: c\n"), ("tab.YAML", "rules:\n\t- id: 1\n"),
                                        ("two.yaml", "a: 1\n---\nb: 2\n"), ("tag.yaml", "a: !!python/object:os.system x\n")])
def test_a_file_that_cannot_be_parsed_is_an_error_naming_the_path(tmp_path, name, text):
    path = write(tmp_path, name, text)
    with pytest.raises(ValueError) as info:
        load_policy(path)
    assert repr(path) in str(info.value)
    with pytest.raises(ValueError):
        RuleMatcher.from_file(path)


def test_a_path_holding_nul_or_naming_a_directory_fails_as_python_open_does(tmp_path):
    # The system would read the path only up to the NUL: another file.
    real = write(tmp_path, "y.yaml", "rules:\n  - id: cut\n    regex: x\n")
    for bad in [real + "\0.json", str(tmp_path / "missing\0.json")]:
        with pytest.raises(ValueError, match="embedded null byte"):
            load_policy(bad)
        with pytest.raises(ValueError, match="embedded null byte"):
            RuleMatcher.from_file(bad)
    with pytest.raises(IsADirectoryError) as info:
        load_policy(str(tmp_path))
    assert info.value.__class__ is IsADirectoryError and str(tmp_path) in str(info.value)


def test_non_utf8_file_is_an_error_naming_the_path(tmp_path):
    path = tmp_path / "rules.json"
    path.write_bytes(b'{"rules": "\xff"}')
    with pytest.raises(ValueError, match=re.escape(repr(str(path)))):
        load_policy(str(path))


def test_yaml_suffixes_ignore_case(tmp_path):
    for name in ("r.yaml", "r.YML", "r.Yaml", "r.yml"):
        assert load_policy(write(tmp_path, name, "rules:\n  - id: 7\n")) == {"rules": [{"id": 7}]}


@pytest.mark.parametrize("text", ["", "# only a comment\n", "null\n", "~", "false", "0", "''", "[]", "{}", "---\n"])
def test_empty_or_false_yaml_is_an_empty_policy(tmp_path, text):
    assert load_policy(write(tmp_path, "r.yaml", text)) == {}


YAML_DOCS = [
    "id: 7\nkind: pii\n",
    "a: [yes, No, TRUE, off, On, y, n]\n",
    "a: [017, 0o17, 0x1F, -0b101, 1_000, +12, 0, -0, 08, 1:30, -2:03:04, 190:20:30]\n",
    "a: [1.5, 1e3, 1.0e+3, .5, -.inf, +.INF, 1_0.5, 1:30.5, 6.8523015e+5, 685.230_15e+03, 1., 3.e-2]\n",
    "a: [~, null, Null, NULL, nULL, '', \"null\"]\nb:\n",
    "a: !!str 12\nb: !!int '12'\nc: !!float '3'\nd: !!bool 'yes'\ne: !!null x\nf: 'yes'\ng: \"017\"\n",
    "base: &b {kind: pii, id: base}\nr1:\n  <<: *b\n  id: one\nr2:\n  <<: [{id: x, k: 1}, {id: y, k: 2, z: 3}]\n",
    "rules:\n  - id: rule\n    regex: '\\b\\d{3}\\b'\n    columns: [Date of Birth, ssn]\n  - {min_entropy: 3.5, min_len: '12'}\n",
    "? 7\n: seven\n1.5: x\nyes: y\n~: n\nk: 1\nk: 2\n",
    "text: |\n  line one\n  line two\nfolded: >\n  a\n  b\n",
    "\ufeffa: 1\n",
    "a: 99999999999999999999999\nb: 0x1FFFFFFFFFFFFFFFFF\nc: -0b11111111111111111111111111111111111111111111111111111111111111111\n",
    "nested: {deep: [1, [2, [3, {x: [4]}]]]}\n",
]


def json_keys(value):
    """PyYAML's keys as json.dumps would write them (our parsed policy is JSON-shaped)."""
    if isinstance(value, dict):
        return {json.dumps(k) if not isinstance(k, str) else k: json_keys(v) for k, v in value.items()}
    if isinstance(value, list):
        return [json_keys(v) for v in value]
    return value


@pytest.mark.parametrize("text", YAML_DOCS)
def test_yaml_reads_as_pyyaml_safe_load(tmp_path, text):
    ours = load_policy(write(tmp_path, "doc.yaml", text))
    theirs = json_keys(yaml.safe_load(text))
    assert json.dumps(ours, sort_keys=True) == json.dumps(theirs, sort_keys=True)
    assert ours == theirs or any(isinstance(v, float) and math.isnan(v) for v in theirs.values())


def doubled_merges(levels, base="{}"):
    lines = [f"m0: &m0 {base}"]
    lines += [f"m{i}: &m{i} {{<<: [*m{i - 1}, *m{i - 1}]}}" for i in range(1, levels + 1)]
    return "\n".join(lines) + "\n"


def laughs(levels):
    lines = ["l0: &l0 [x, x, x, x, x, x, x, x, x, x]"]
    lines += [f"l{i}: &l{i} [" + ", ".join([f"*l{i - 1}"] * 10) + "]" for i in range(1, levels + 1)]
    return "\n".join(lines) + "\n"


HOSTILE_YAML = [
    ",",
    "a: &x {<<: *x}\n",
    "a: &x [*x]\n",
    "a: &x {k: *x}\n",
    laughs(9),
    "n: " + "1" * 4301 + "\n",
    "n: 0x" + "f" * 50_000 + "\n",
    "n: " + "1" * 300_000 + "\n",
    "n: 1" + ":30" * 20_000 + "\n",
    "[" * 100_000,
    "a: " + "[" * 5_000 + "]" * 5_000 + "\n",
    "a: *nowhere\n",
    "a: &x 1\nb: &x 2\n",
]


def load_in_child(path):
    """load_policy in a child process: a crash or a runaway fails the test, not the run."""
    code = ("import json, sys\nfrom core.privacy.detection.rule_matcher import load_policy\n"
            "try:\n    print(json.dumps(load_policy(sys.argv[1])))\n"
            "except ValueError as e:\n    print('ValueError', e)\n")
    out = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    return out.stdout


@pytest.mark.parametrize("text", HOSTILE_YAML, ids=range(len(HOSTILE_YAML)))
def test_hostile_yaml_is_a_value_error_naming_the_path(tmp_path, text):
    path = write(tmp_path, "hostile.yaml", text)
    out = load_in_child(path)
    assert out.startswith("ValueError") and repr(path) in out
    assert len(out) < 2000


def test_merged_and_shared_mappings_load_once_each(tmp_path):
    # Forty levels of doubled merges (PyYAML itself takes exponential time on these).
    for base, value in (("{}", {}), ("{k: v}", {"k": "v"})):
        out = load_in_child(write(tmp_path, "m.yaml", doubled_merges(40, base)))
        assert json.loads(out) == {f"m{i}": value for i in range(41)}
    text = doubled_merges(4, "{k: v, j: [1, 2]}")
    assert load_policy(write(tmp_path, "m.yaml", text)) == yaml.safe_load(text)
    text = "n: " + "9" * 4300 + "\nh: 0x" + "f" * 3000 + "\n"
    assert load_policy(write(tmp_path, "n.yaml", text)) == yaml.safe_load(text)


def test_yaml_timestamps_stay_text(tmp_path):
    assert yaml.safe_load("d: 2024-01-31")["d"] == datetime.date(2024, 1, 31)
    assert load_policy(write(tmp_path, "t.yaml", "d: 2024-01-31\n")) == {"d": "2024-01-31"}


def test_yaml_rule_ids_keep_yaml_typing(tmp_path):
    path = write(tmp_path, "r.yaml", "rules:\n"
                 "  - {id: 7, regex: a}\n  - {id: 1e3, regex: b}\n  - {id: 0x1F, regex: c}\n"
                 "  - {id: yes, regex: d}\n  - {id: 1.0e+3, regex: e}\n  - {regex: f}\n  - {id: ~, regex: g}\n")
    assert [h.rule_id for h in RuleMatcher.from_file(path).detect("abcdefg")] == [
        "rules.7", "rules.1e3", "rules.31", "rules.True", "rules.1000.0", "rules.rule", "rules.None"]


# --- rules ------------------------------------------------------------------------------------

def test_matcher_without_rules():
    for policy in (None, {}, [], "", 0, False, {"other": 1}):
        matcher = RuleMatcher(policy)
        assert matcher.rules == [] and matcher.detect("anything 123") == []
    assert RuleMatcher().rules == []
    with pytest.raises(AttributeError):
        RuleMatcher([{"id": 1}])


def test_rules_attribute_is_the_policys_own_value():
    rules = [{"id": "a", "regex": "x"}]
    assert RuleMatcher({"rules": rules}).rules is rules


def test_kinds_ids_and_confidences():
    policy = {"rules": [{"id": "acct", "kind": "identifier", "regex": r"ACCT-\d+", "columns": ["account"]},
                        {"kind": "credential", "min_entropy": "3.0"}]}
    text = "account: ACCT-991, key Zx9!qW2#rT5$yU8^"
    hits = RuleMatcher(policy).detect(text)
    assert [(h.rule_id, h.value, h.kind, h.confidence, h.lane) for h in hits] == [
        ("rules.acct", "ACCT-991", SensitiveKind.IDENTIFIER, 0.9, "rules"),
        ("rules.acct", "ACCT-991", SensitiveKind.IDENTIFIER, 0.85, "rules"),
        ("rules.rule", "Zx9!qW2#rT5$yU8^", SensitiveKind.CREDENTIAL, 0.7, "rules")]
    assert RuleMatcher({"rules": [{"regex": "x"}]}).detect("x")[0].kind is SensitiveKind("other")


@pytest.mark.parametrize(
    "columns, text, expected",
    [
        (["Date of Birth"], "date of birth: 1990-02-03", [("rules.c", "1990-02-03", 15, 25, 0.85)]),
        (["account"], "Send the account: 99", []),
        (["send the account"], "Send the account: 99", [("rules.c", "99", 18, 20, 0.85)]),
        ([" account"], "account: 99", []),
        (["id"], 'id: "u-77", x', [("rules.c", "u-77", 5, 9, 0.85)]),
        (["id"], 'user "id": "u-77"', []),  # a quote between key and colon is no key
        (["id"], "id = a,b", [("rules.c", "a", 5, 6, 0.85)]),
        (["ssn"], "x; 12 ssn=1", [("rules.c", "1", 10, 11, 0.85)]),
        (["ssn"], "ssn\t: 1\nSSN:2", [("rules.c", "1", 6, 7, 0.85), ("rules.c", "2", 12, 13, 0.85)]),
        ("Name", "n: 1, a: 2, e: 3, m: 4", [("rules.c", "1", 3, 4, 0.85), ("rules.c", "2", 9, 10, 0.85),
                                          ("rules.c", "3", 15, 16, 0.85), ("rules.c", "4", 21, 22, 0.85)]),
    ],
)
def test_column_rules(columns, text, expected):
    assert found({"rules": [{"id": "c", "columns": columns}]}, text) == expected


@pytest.mark.parametrize(
    "rule, text, expected",
    [
        ({"min_entropy": 3.0}, "abcdefghijklmnop abcdefghijklmno", [("rules.e", "abcdefghijklmnop", 0, 16, 0.7)]),
        ({"min_entropy": 4.0}, "abcdefghijklmnop", [("rules.e", "abcdefghijklmnop", 0, 16, 0.7)]),  # exactly 4.0
        ({"min_entropy": 4.0, "min_len": 17}, "abcdefghijklmnop", []),
        ({"min_entropy": 2, "min_len": 4.9}, "abcd, ab", [("rules.e", "abcd,", 0, 5, 0.7)]),
        ({"min_entropy": "1", "min_len": " 3 "}, '"ab"', [("rules.e", '"ab"', 0, 4, 0.7)]),
        ({"min_len": 1}, "abcdefghijklmnopqrstuvwxyz", []),
        ({"min_entropy": 0, "min_len": True}, "\u00e9 \U0001f600", [("rules.e", "\u00e9", 0, 1, 0.7),
                                                                ("rules.e", "\U0001f600", 2, 3, 0.7)]),
    ],
)
def test_entropy_rules(rule, text, expected):
    assert found({"rules": [dict(rule, id="e")]}, text) == expected


def test_regex_rules_run_as_written():
    assert found({"rules": [{"id": "r", "regex": "(?i)proj-\\d+"}]}, "PROJ-1 proj-22") == [
        ("rules.r", "PROJ-1", 0, 6, 0.9), ("rules.r", "proj-22", 7, 14, 0.9)]
    # a pattern that matches empty text reports empty hits
    assert found({"rules": [{"id": "z", "regex": "x*"}]}, "ax") == [
        ("rules.z", "", 0, 0, 0.9), ("rules.z", "x", 1, 2, 0.9), ("rules.z", "", 2, 2, 0.9)]


def test_regex_hits_come_before_column_hits_and_rules_in_order():
    policy = {"rules": [{"id": "b", "columns": ["k"], "regex": "v\\d"}, {"id": "a", "regex": "k"}]}
    assert [h.rule_id + ":" + h.value for h in RuleMatcher(policy).detect("k: v1 v2")] == [
        "rules.b:v1", "rules.b:v2", "rules.b:v1", "rules.a:k"]


@pytest.mark.parametrize(
    "policy, error",
    [
        ({"rules": None}, TypeError),
        ({"rules": 5}, TypeError),
        ({"rules": "x"}, AttributeError),
        ({"rules": [None]}, AttributeError),
        ({"rules": [{"kind": "secret"}]}, ValueError),
        ({"rules": [{"kind": "PII"}]}, ValueError),
        ({"rules": [{"kind": None, "regex": "x"}]}, ValueError),
        ({"rules": [{"regex": 5}]}, TypeError),
        ({"rules": [{"regex": "(unclosed"}]}, re.error),
        ({"rules": [{"columns": None}]}, TypeError),
        ({"rules": [{"columns": [1]}]}, AttributeError),
        ({"rules": [{"min_entropy": 3, "min_len": "ten"}]}, ValueError),
        ({"rules": [{"min_entropy": 3, "min_len": None}]}, TypeError),
        ({"rules": [{"min_entropy": 3, "min_len": float("inf")}]}, OverflowError),
        ({"rules": [{"min_entropy": "high"}]}, ValueError),
        ({"rules": [{"min_entropy": None}]}, TypeError),
        ({"rules": [{"regex": "ok"}, {"regex": "(bad"}]}, re.error),
    ],
)
def test_unusable_rules_fail_in_detect_not_at_construction(policy, error):
    matcher = RuleMatcher(policy)
    for text in ("", "ok x 1"):
        with pytest.raises(error):
            matcher.detect(text)


def test_first_unusable_rule_decides_the_error():
    matcher = RuleMatcher({"rules": [{"kind": "nope"}, {"regex": "(bad"}]})
    with pytest.raises(ValueError, match="'nope' is not a valid SensitiveKind"):
        matcher.detect("x")


def test_agrees_with_python_re_on_generated_texts():
    rules = [
        {"id": "acct", "kind": "identifier", "regex": r"(?i)\b(?:acct|account)[ -]?\d{2,}"},
        {"id": 9, "kind": "pii", "columns": ["Date of Birth", "account number", "id", "ssn"]},
        {"kind": "credential", "min_entropy": 3.2, "min_len": 12},
        {"id": "wide", "regex": r"\w+\s\w+", "min_entropy": "2.5"},
        {"id": "empty", "regex": r"\s*"},
    ]
    matcher = RuleMatcher({"rules": rules})
    for text in oracle.corpus(seed=19):
        assert oracle.as_tuples(matcher.detect(text)) == oracle.rule_matcher(rules, text), repr(text)


# --- the match limit ---------------------------------------------------------------------------

CATASTROPHIC = r"""
import json, logging, sys
logging.basicConfig(level=logging.WARNING, stream=sys.stdout, format="%(name)s %(levelname)s %(message)s")
from core.privacy.detection.rule_matcher import RuleMatcher
matcher = RuleMatcher({"rules": [{"id": "nested", "regex": r"(a+)+$"},
                                 {"id": "spaces", "regex": r"(\s+\s+)+$"},
                                 {"id": "word", "regex": "secret"}]})
for text in ["a" * 60 + "b secret", "123" + " " * 60 + "x secret", "a" * 60 + "! secret"]:
    print(json.dumps([h.rule_id for h in matcher.detect(text)]))
"""


def test_a_catastrophic_rule_is_skipped_for_the_text_and_reported_once():
    # Without a limit the first text alone backtracks for longer than the
    # time-out; with it, each rule that needs too many steps is left out of
    # that text, named once in a WARNING, and the other rules still match.
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", CATASTROPHIC], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.splitlines()
    warnings = [line for line in lines if "WARNING" in line]
    assert warnings == [
        "core.privacy.detection.rule_matcher WARNING privacy rule rules.nested exceeded the regex match limit; "
        "it is skipped for such texts",
        "core.privacy.detection.rule_matcher WARNING privacy rule rules.spaces exceeded the regex match limit; "
        "it is skipped for such texts",
    ]
    assert [line for line in lines if "WARNING" not in line] == ['["rules.word"]'] * 3


def test_ordinary_rules_over_a_long_text_stay_within_the_limit(caplog):
    text = "hello world 123 this is some text with words and 5555 numbers " * 20000 + "so we send mail a@b.com"
    policy = {"rules": [{"id": "mail", "regex": r"\b\w+@\w+\.com\b"}, {"id": "w", "regex": r"(?i)(?:[a-z]+\s+){3}mail"}]}
    assert [h.rule_id for h in RuleMatcher(policy).detect(text)] == ["rules.mail", "rules.w"]
    assert not caplog.records
