"""Verification runs: records, the check runner, profiles and the accessor,
against the real Debian tools of /usr/bin/python3."""

import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

from core.verification import proof_check_service as pcs
from core.verification.proof_check_service import (
    ProofCheckService,
    VerificationCheck,
    VerificationReport,
    VerificationResult,
    VerificationStatus,
    get_proof_check_service,
)

PY = "/usr/bin/python3"


def result(name, status, required=True):
    return VerificationResult(name=name, command=[], status=status, required=required)


REPORTS = {
    "empty": ("default", [], (True, 0, 0, 0), "profile=default passed=0 failed=0 skipped=0"),
    "all skipped": ("fast", [result("a", VerificationStatus.SKIPPED)], (True, 0, 0, 1),
                    "profile=fast passed=0 failed=0 skipped=1"),
    "optional failure fails": ("full", [result("a", VerificationStatus.PASSED),
                                        result("b", VerificationStatus.FAILED, required=False)], (False, 1, 1, 0),
                               "profile=full passed=1 failed=1 skipped=0"),
    "bare text status": (" Full ", [result("a", "failed"), result("a", "passed")], (False, 1, 1, 0),
                         "profile= Full  passed=1 failed=1 skipped=0"),
}


@pytest.mark.parametrize("case", REPORTS, ids=list(REPORTS))
def test_report_verdict_counts_and_summary(case):
    profile, results, (passed, np, nf, ns), summary = REPORTS[case]
    report = VerificationReport(profile=profile, results=results)
    assert (report.passed, report.passed_count, report.failed_count, report.skipped_count) == (passed, np, nf, ns)
    assert report.summary() == summary
    assert report.evidence_artifact_ids("") == [":" + r.name for r in results]
    assert VerificationReport(profile="x").results == [] and VerificationReport(profile="y").results is not results


def test_records():
    check = VerificationCheck(name="t", command=["x"])
    assert (check.required, check.tool, check.description, check.skip_reason, check.cwd) == (True, None, "", None, None)
    with pytest.raises(AttributeError):
        check.name = "u"
    assert VerificationStatus("failed") is VerificationStatus.FAILED and VerificationStatus.FAILED == "failed"
    r = VerificationResult(name="t", command=["x"], status=VerificationStatus.PASSED, required=False)
    assert (r.returncode, r.stdout, r.stderr, r.duration_s, r.reason) == (None, "", "", 0.0, None)


def test_real_checks_on_a_fixture_repository(repo, make_config):
    svc = ProofCheckService(make_config(project_root=str(repo)))
    assert svc.python_executable == PY
    checks = [
        VerificationCheck(name="unit_tests", command=[PY, "-m", "pytest", "-q", "-p", "no:cacheprovider", "tests"]),
        VerificationCheck(name="lint", command=[PY, "-m", "flake8", "core"], required=False),
        VerificationCheck(name="typecheck", command=[PY, "-m", "mypy", "--no-incremental", "core/typed.py"]),
        VerificationCheck(name="missing_module", command=[PY, "-m", "nosuchmodule_xyz"]),
        VerificationCheck(name="missing_program", command=["nosuchtool-here", "--x"]),
        VerificationCheck(name="empty", command=[], required=False),
        VerificationCheck(name="skipped", command=["true"], skip_reason="not today"),
        VerificationCheck(name="blank_reason", command=["true"], skip_reason=""),
        VerificationCheck(name="bare_interpreter", command=[PY, "-c", "import sys; sys.exit(3)"]),
    ]
    report = svc.run_checks("custom", iter(checks))
    by = {r.name: r for r in report.results}
    assert [r.name for r in report.results] == [c.name for c in checks]
    assert by["unit_tests"].status is VerificationStatus.PASSED and "1 passed" in by["unit_tests"].stdout
    assert by["lint"].status == "failed" and "F401" in by["lint"].stdout and by["lint"].returncode == 1
    assert by["typecheck"].status == "failed" and "Incompatible return value type" in by["typecheck"].stdout
    assert (by["missing_module"].status, by["missing_module"].reason) == ("skipped", "nosuchmodule_xyz not installed")
    assert by["missing_program"].reason == "nosuchtool-here not found on PATH"
    assert by["empty"].reason == "no command"
    skipped = by["skipped"]
    assert (skipped.reason, skipped.duration_s, skipped.returncode, skipped.stdout) == ("not today", 0.0, None, "")
    assert by["blank_reason"].status == "passed" and by["bare_interpreter"].returncode == 3
    assert by["unit_tests"].duration_s > 0 and by["unit_tests"].command == checks[0].command
    assert by["unit_tests"].command is not checks[0].command
    assert report.summary() == "profile=custom passed=2 failed=3 skipped=4" and not report.passed
    assert report.evidence_artifact_ids("wave-1")[0] == "wave-1:unit_tests"


class Recorder:
    def __init__(self, codes=None):
        self.calls = []
        self.codes = codes or {}

    def __call__(self, command, cwd):
        self.calls.append((list(command), cwd))
        return subprocess.CompletedProcess(command, self.codes.get(command[-1], 0), None, None)


def test_historical_profiles(make_config, tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    rec = Recorder(codes={"import flake8": 1})
    svc = ProofCheckService(make_config(project_root=str(tmp_path)), python_executable="py", runner=rec)
    full = svc.build_profile("  ENTERPRISE ")
    assert [c.name for c in full] == ["security_scan", "unit_tests", "typecheck", "build"]
    assert [c[0][-1] for c in rec.calls] == ["import bandit", "import flake8", "import mypy"]
    assert full[0].command == ["py", "-m", "bandit", "-r", "core", "webapp"] and full[0].skip_reason is None
    assert full[1].description == "Run the Veltrane test suite." and full[1].command == ["py", "-m", "pytest", "tests"]
    outdir = full[-1].command[-1]
    assert os.path.basename(outdir).startswith("vt-verify-build-") and os.path.dirname(outdir) == str(tmp_path)
    assert svc.build_profile("full")[-1].command[-1] != outdir
    rec.codes["import bandit"] = 1
    rec.codes["import mypy"] = 1
    rec.calls.clear()
    default = svc.build_profile("misspelt")
    assert [c.name for c in default] == ["unit_tests", "build"] and len(rec.calls) == 2
    sec = svc.build_profile("full")[0]
    assert (sec.skip_reason, sec.required, sec.tool) == ("bandit not installed", False, "bandit")
    rec.calls.clear()
    assert [c.name for c in svc.build_profile("fast")] == ["unit_tests"] and rec.calls == []
    report = svc.run_profile("Full")
    assert report.profile == "Full" and report.results[0].status == "skipped" and report.passed


def test_repository_profile_runs_declared_commands(repo, make_config, tmp_path):
    overrides = {"test": "python -m pytest -q -p no:cacheprovider tests", "lint": "flake8 'core/lintme.py'",
                 "build": ""}
    svc = ProofCheckService(make_config(project_root=str(tmp_path), repo_command_overrides={"test": "x"}),
                            repo_command_overrides=overrides)
    assert svc.repo_command_overrides == overrides and svc.repo_command_overrides is not overrides
    checks = svc.build_profile("full", repo_root=str(repo))
    assert [c.name for c in checks] == ["security_scan", "unit_tests", "lint", "typecheck", "build"]
    assert all(c.cwd == str(repo) for c in checks)
    sec, tests, lint, typecheck, build = checks
    assert (sec.command, sec.skip_reason, sec.description, sec.tool) == \
        ([], "not declared", "security: not declared", None)
    assert tests.command[0] == PY and tests.tool == "pytest" and tests.description == "test via override"
    assert lint.command == ["flake8", "core/lintme.py"] and lint.tool == "flake8"
    report = svc.run_checks("full", checks)
    got = {r.name: (r.status.value, r.reason) for r in report.results}
    assert got == {"security_scan": ("skipped", "not declared"), "unit_tests": ("passed", None),
                   "lint": ("failed", None), "typecheck": ("skipped", "not declared"),
                   "build": ("skipped", "no command")}
    assert [c.name for c in svc.build_profile("fast", repo_root=repo)] == ["unit_tests"]
    with pytest.raises(ValueError, match="No closing quotation"):
        ProofCheckService(make_config(project_root=str(tmp_path)),
                          repo_command_overrides={"test": "pytest 'tests"}).build_profile("fast", repo_root=repo)


ARGV = {
    "python replaced": ("python -m pytest -x", ["I", "-m", "pytest", "-x"]),
    "python3 kept": ("python3 -m pytest", ["python3", "-m", "pytest"]),
    "empty": ("", []),
    "quotes": ("""run "a b" 'c  d' e\\ f "q\\"x" '#' #c""", ["run", "a b", "c  d", "e f", 'q"x', "#", "#c"]),
}


@pytest.mark.parametrize("case", ARGV, ids=list(ARGV))
def test_argv(case, make_config, tmp_path):
    text, words = ARGV[case]
    svc = ProofCheckService(make_config(project_root=str(tmp_path)), python_executable="I")
    assert svc._argv(text) == words


def test_argv_errors_and_tool_names(make_config, tmp_path):
    svc = ProofCheckService(make_config(project_root=str(tmp_path)), python_executable="I")
    for bad, msg in (('a "b', "No closing quotation"), ("a 'b", "No closing quotation"), ("a\\", "No escaped character")):
        with pytest.raises(ValueError, match=msg):
            svc._argv(bad)
    assert [svc._tool_name(v) for v in ([], ["I"], ["I", "-m", "mypy"], ["I", "-c", "x"], ["/usr/bin/flake8", "x"])] \
        == [None, "python", "mypy", "python", "flake8"]


def test_accessor_and_construction(make_config, tmp_path, monkeypatch):
    monkeypatch.setattr(pcs, "_service_singletons", {})
    monkeypatch.chdir(tmp_path)
    (tmp_path / "r").mkdir()
    cfg = make_config(project_root="r")
    a = get_proof_check_service(cfg)
    assert a is get_proof_check_service(make_config(), project_root=str(tmp_path / "r" / "." ))
    assert a.project_root == str(tmp_path / "r")
    assert get_proof_check_service(make_config(default_profile="full"), project_root="r") is not a
    assert ProofCheckService(make_config(project_root="")).project_root == str(tmp_path)
    with pytest.raises(Exception):
        ProofCheckService(make_config(project_root=None))
    monkeypatch.delenv("PYTHON")
    assert ProofCheckService(cfg).python_executable == "python3"
    assert ProofCheckService(cfg, repo_command_overrides={}).repo_command_overrides == {}


def test_misbehaving_checks_are_bounded_and_see_no_secrets(make_config, tmp_path, monkeypatch):
    monkeypatch.setenv("ES_API_KEY", "s3cret")
    monkeypatch.setenv("VISIBLE", "yes")
    monkeypatch.setenv("UNLISTED", "no")
    svc = ProofCheckService(make_config(project_root=str(tmp_path), check_timeout_s=1, pass_env=["VISIBLE"]))
    report = svc.run_checks("x", [
        VerificationCheck(name="hang", command=["sleep", "60"]),
        VerificationCheck(name="env", command=["env"]),
        VerificationCheck(name="stdin", command=["sh", "-c", "read x; echo got:$x"]),
    ])
    hang, env, stdin = report.results
    assert (hang.status, hang.returncode) == ("failed", -9) and "timed out after 1 s" in hang.stderr
    assert "s3cret" not in env.stdout and "VISIBLE=yes" in env.stdout and "UNLISTED" not in env.stdout
    assert stdin.stdout == "got:\n"
    with pytest.raises(ValueError):
        svc.run_checks("x", [VerificationCheck(name="nul", command=["echo", "a\x00b"])])
    with pytest.raises(FileNotFoundError):
        svc.run_checks("x", [VerificationCheck(name="cwd", command=["true"], cwd=str(tmp_path / "gone"))])


def running_with(marker):
    found = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and marker.encode() in open(f"/proc/{entry}/cmdline", "rb").read():
                state = open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()[0]
                if state != "Z":
                    found.append(int(entry))
        except OSError:
            pass
    return found


def test_ctrl_c_during_a_long_check_kills_its_group(tmp_path):
    pid_file = tmp_path / "pid"
    marker = f"{os.getpid()}{time.monotonic_ns() % 10**9:09d}"  # the sleep's own, found by its command line
    code = textwrap.dedent(f"""
        import sys
        sys.path[:0] = {sys.path!r}
        from core.config import VTConfig
        from core.verification.proof_check_service import ProofCheckService, VerificationCheck
        svc = ProofCheckService(VTConfig(data_dir={str(tmp_path)!r}, verification={{"project_root": {str(tmp_path)!r}}}))
        print("start", flush=True)
        try:
            svc.run_checks("x", [VerificationCheck(name="long", command=["sh", "-c", "echo $$ > {pid_file}; sleep 60.{marker}"])])
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline() == "start\n"
    deadline = time.monotonic() + 20
    while not (pid_file.exists() and pid_file.read_text().strip()) and time.monotonic() < deadline:
        time.sleep(0.05)
    proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=30)
    assert out == "interrupted\n" and proc.returncode == 0
    # The check may run in a PID namespace of its own: what it runs is looked
    # for, not the pid it saw for itself.
    deadline = time.monotonic() + 10
    while running_with(f"60.{marker}") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert running_with(f"60.{marker}") == []


def test_accessor_builds_one_service_for_sixteen_threads(make_config, tmp_path, monkeypatch):
    import threading
    monkeypatch.setattr(pcs, "_service_singletons", {})
    cfg = make_config(project_root=str(tmp_path))
    got = []
    threads = [threading.Thread(target=lambda: got.append(get_proof_check_service(cfg))) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(got) == 16 and len({id(s) for s in got}) == 1


def test_fast_profile_end_to_end_on_the_fixture_repository(repo, make_config, monkeypatch):
    monkeypatch.setattr(pcs, "_service_singletons", {})
    report = get_proof_check_service(make_config(project_root=str(repo))).run_profile("fast")
    (only,) = report.results
    assert (only.name, only.status, only.command) == ("unit_tests", VerificationStatus.PASSED,
                                                      [PY, "-m", "pytest", "tests"])
    assert report.summary() == "profile=fast passed=1 failed=0 skipped=0"


def test_lone_surrogates_in_a_command_as_subprocess_treats_them(make_config, tmp_path):
    # What os.fsencode cannot encode raises its error and runs nothing; an
    # escaped byte reaches the program as that byte.
    marker = tmp_path / "ran"
    svc = ProofCheckService(make_config(project_root=str(tmp_path)))
    with pytest.raises(UnicodeEncodeError):
        svc.run_checks("x", [VerificationCheck(name="s", command=["sh", "-c", f"touch {marker}", "\ud800"])])
    assert not marker.exists()
    [res] = svc.run_checks("x", [VerificationCheck(name="b", command=["sh", "-c", 'printf %s "$1" | od -An -tx1',
                                                                       "sh", "\udcff"])]).results
    assert res.stdout.split() == ["ff"]
