"""The bandit security scan, against Debian's bandit for /usr/bin/python3."""

import pytest

from core.verification.safety_checker import SafetyChecker

PY = "/usr/bin/python3"


def test_real_scans(repo):
    passed, report = SafetyChecker(str(repo), python_executable=PY).verify_with_bandit()
    assert passed is False and "B602" in report and "core/shell.py" in report
    passed, report = SafetyChecker(str(repo), PY).verify_with_bandit(["webapp"])
    assert passed is True and "No issues identified." in report


def test_missing_scanner_is_reported_as_such(repo, fake_bin):
    # Without its site packages the interpreter has no bandit: CPython exits 1
    # with the module error on stderr and nothing on stdout.
    bare = fake_bin("barepython", f'exec {PY} -I -S "$@"\n')
    assert SafetyChecker(str(repo), str(bare)).verify_with_bandit() == \
        (False, "Security scan failed: Bandit is not installed.")


@pytest.mark.parametrize("body,expected", [
    ("exit 2\n", (False, "Bandit execution error:\n")),
    ("echo oops >&2; exit 3\n", (False, "Bandit execution error:\noops\n")),
    ("echo No module named bandit >&2; exit 4\n", (False, "Security scan failed: Bandit is not installed.")),
    ("echo findings; echo No module named bandit >&2; exit 1\n", (False, "findings\n")),
    ("exit 0\n", (True, "")),
    ('echo "$@"\n', (True, "-m bandit -r core webapp\n")),
], ids=["status 2", "status 3", "missing on 4", "findings mention it", "clean", "argv"])
def test_outcomes(body, expected, fake_bin, tmp_path):
    py = fake_bin("fakepy", body)
    assert SafetyChecker(str(tmp_path), str(py)).verify_with_bandit([]) == expected


def test_targets_and_start_failures(fake_bin, tmp_path):
    py = fake_bin("fakepy", 'echo "$@"\n')
    assert SafetyChecker(str(tmp_path), str(py)).verify_with_bandit(["only"]) == (True, "-m bandit -r only\n")
    for checker in (SafetyChecker(str(tmp_path / "gone"), str(py)), SafetyChecker(str(tmp_path), "no-such-python-x")):
        passed, report = checker.verify_with_bandit()
        assert passed is False and report.startswith("Failed to execute security scanner: ")
    hung = fake_bin("slowpy", "sleep 60\n")
    passed, report = SafetyChecker(str(tmp_path), str(hung), timeout_s=1).verify_with_bandit()
    assert passed is False and "timed out after 1 s" in report


def test_a_target_never_becomes_a_scanner_option(repo, tmp_path):
    # A target that looks like an option is scanned as a path (./-o...), so it
    # cannot make the scanner write its report over a file elsewhere.
    victim = tmp_path / "victim.txt"
    victim.write_text("precious")
    passed, report = SafetyChecker(str(repo), PY).verify_with_bandit([f"-o{victim}", "webapp"])
    assert victim.read_text() == "precious"
    assert passed is True and "No issues identified." in report
