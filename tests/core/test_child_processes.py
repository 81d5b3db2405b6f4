"""The outside programs the platform starts (verification checks and probes,
the deck renderer, the security scan): what environment they get, and that
nothing they start outlives their run."""

import json
import logging
import os
import pathlib
import stat
import sys
import textwrap
import time

import pytest

import core.config
from core.aws.env_hydrator import load_env_from_toml
from core.config import VTConfig
from core.presentation.deck_renderer import DeckRenderer
from core.presentation.models import PresentationRequest, SlideSpec
from core.verification.proof_check_service import ProofCheckService, VerificationCheck, VerificationStatus
from core.verification.safety_checker import SafetyChecker

PY = "/usr/bin/python3"

# Secret-named variables a deployment may hold, whatever the platform knows of them.
SECRET_NAMED = ["GITHUB_TOKEN", "STRIPE_API_KEY", "DB_PASSWD", "SIGNING_KEY", "SESSION_COOKIE", "AUTH",
                "MY_SERVICE_KEY", "app_client_secret"]
# The platform's own secret list.
PLATFORM = ["VT_PROMPT_PRIVACY_MASTER_KEY", "ES_PASSWORD", "ES_API_KEY", "AZURE_CLIENT_SECRET", "OPENAI_API_KEY",
            "MS_CLIENT_SECRET", "VT_MS_TENANT"]
VOICE_KEY = "ACME_VOICE_CREDENTIAL"  # named by voice_mimic.hosted_api_key_env


def executable(path, text):
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


@pytest.fixture
def platform(tmp_path, monkeypatch):
    """A host holding hydrated secrets, the platform's secret variables, the
    hosted voice key and other secret-named variables, plus some harmless ones."""
    toml = tmp_path / "deploy.toml"
    toml.write_text('[database]\npassword = "hydrated-db-pw"\n[aws]\nsecret_access_key = "hydrated-aws"\n'
                    '[service]\nendpoint = "hydrated-endpoint"\n')
    for name in ("DATABASE_PASSWORD", "AWS_SECRET_ACCESS_KEY", "SERVICE_ENDPOINT"):
        monkeypatch.delenv(name, raising=False)
    applied = load_env_from_toml(toml)
    assert set(applied) == {"DATABASE_PASSWORD", "AWS_SECRET_ACCESS_KEY", "SERVICE_ENDPOINT"}
    for name in applied:
        monkeypatch.setenv(name, os.environ[name])  # removed again when the test ends
    for name in SECRET_NAMED + PLATFORM + [VOICE_KEY]:
        monkeypatch.setenv(name, "s3cret-" + name)
    monkeypatch.setenv("HOST_ADDED", "wanted")
    monkeypatch.setenv("UNLISTED", "not-asked-for")
    monkeypatch.setenv("LANG", "C.UTF-8")
    monkeypatch.setenv("LC_MESSAGES", "C")
    monkeypatch.setenv("TZ", "UTC")
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setenv("TERM", "dumb")
    # The host asks for every one of them: only its harmless name may pass.
    asked = ["HOST_ADDED", "SERVICE_ENDPOINT", "DATABASE_PASSWORD", VOICE_KEY, "OPENAI_API_KEY", *SECRET_NAMED]
    return {"asked": asked, "hydrated": sorted(applied)}


def check_dump(dump, platform):
    env = json.loads(dump.read_text())
    leaked = sorted(k for k, v in env.items()
                    if k in platform["hydrated"] or "s3cret" in v or v.startswith("hydrated"))
    assert leaked == []
    assert env["HOST_ADDED"] == "wanted"
    assert "UNLISTED" not in env
    for name, value in (("LANG", "C.UTF-8"), ("LC_MESSAGES", "C"), ("TZ", "UTC"), ("TERM", "dumb")):
        assert env[name] == value
    assert env["PATH"] == os.environ["PATH"] and env["HOME"] == os.environ["HOME"]
    assert "TMPDIR" in env


DUMP = "import json, os, sys\njson.dump(dict(os.environ), open(sys.argv[1], 'w'))\n"


def test_a_repository_check_sees_no_platform_secret(platform, tmp_path, monkeypatch):
    repo = tmp_path / "repo"
    repo.mkdir()
    (repo / "dump_env.py").write_text(DUMP)
    cfg = VTConfig(data_dir=str(tmp_path / "d"), verification={"project_root": str(tmp_path),
                                                                  "pass_env": platform["asked"]},
                   voice_mimic={"hosted_api_key_env": VOICE_KEY})
    monkeypatch.setenv("PYTHON", PY)
    svc = ProofCheckService(cfg, repo_command_overrides={"test": "python dump_env.py env.json"})
    report = svc.run_profile("fast", repo_root=repo)
    assert report.passed and report.passed_count == 1, report.results
    check_dump(repo / "env.json", platform)


def test_a_renderer_sees_no_platform_secret(platform, tmp_path):
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    node = executable(tmp_path / "node", f"#!{PY}\nimport json, os, sys\n"
                      f"n = len(os.listdir({str(dumps)!r}))\n"
                      f"json.dump(dict(os.environ), open(os.path.join({str(dumps)!r}, str(n)), 'w'))\n"
                      "sys.exit(0)\n")
    script = tmp_path / "render.js"
    script.write_text("//")
    cfg = VTConfig(data_dir=str(tmp_path / "d"),
                   presentation={"project_root": str(tmp_path), "pass_env": platform["asked"]},
                   presentation_renderer_script_path=str(script), voice_mimic={"hosted_api_key_env": VOICE_KEY})
    DeckRenderer(cfg, node_binary=str(node)).render(PresentationRequest(title="T"), [SlideSpec(title="a")])
    runs = sorted(dumps.iterdir())
    assert len(runs) == 3  # the version probe, the readiness check and the render
    for dump in runs:
        check_dump(dump, platform)


def test_a_security_scan_sees_no_platform_secret(platform, tmp_path, monkeypatch):
    monkeypatch.setattr(core.config, "_module_config",
                        VTConfig(data_dir=str(tmp_path / "d"), voice_mimic={"hosted_api_key_env": VOICE_KEY}))
    dump = tmp_path / "env.json"
    py = executable(tmp_path / "python", f"#!{PY}\nimport json, os, sys\n"
                    f"json.dump(dict(os.environ), open({str(dump)!r}, 'w'))\nsys.exit(0)\n")
    passed, _ = SafetyChecker(str(tmp_path), str(py), pass_env=platform["asked"]).verify_with_bandit()
    assert passed
    check_dump(dump, platform)


def sanitizer_runtimes():
    """The sanitizer runtimes mapped into this interpreter (a sanitizer
    build's run preloads them), by their real paths."""
    found = []
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split(None, 5)[-1].strip()
            if os.path.basename(path).startswith(("libasan.so", "libubsan.so")) and path not in found:
                found.append(path)
    return found


@pytest.mark.parametrize("runner", ["scan", "git"])
def test_a_hosts_ld_preload_never_reaches_a_child(runner, tmp_path, monkeypatch):
    # Only a sanitizer build's runtimes pass (its children load instrumented
    # code), and their options; nothing else the host preloads.
    runtimes = sanitizer_runtimes()
    monkeypatch.setenv("LD_PRELOAD", ":".join(filter(None, ["/some/lib.so", os.environ.get("LD_PRELOAD")])))
    dump = tmp_path / "env.json"
    prog = executable(tmp_path / ("python" if runner == "scan" else "git"),
                      f"#!{PY}\nimport json, os, sys\njson.dump(dict(os.environ), open({str(dump)!r}, 'w'))\n")
    if runner == "scan":
        SafetyChecker(str(tmp_path), str(prog), pass_env=["HOME"]).verify_with_bandit()
    else:
        from core.integrations.repo_history_service import RepoHistoryService
        monkeypatch.setenv("PATH", f"{tmp_path}:{os.environ['PATH']}")
        RepoHistoryService(str(tmp_path)).get_commits_since("2024-01-01")
    seen = json.loads(dump.read_text())
    if not runtimes:
        assert not {"LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS"} & set(seen)
        return
    preload = seen["LD_PRELOAD"].split(":")
    assert "libasan.so" in os.path.basename(preload[0])  # first, or the runtime refuses to start
    assert sorted(os.path.realpath(p) for p in preload) == sorted(runtimes)
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        assert seen.get(name) == os.environ.get(name)


def test_a_listed_secret_is_withheld_with_a_warning(platform, tmp_path, caplog):
    dump = tmp_path / "env.json"
    py = executable(tmp_path / "python", f"#!{PY}\nimport json, os, sys\n"
                    f"json.dump(dict(os.environ), open({str(dump)!r}, 'w'))\n")
    caplog.set_level(logging.WARNING)
    SafetyChecker(str(tmp_path), str(py), pass_env=["GITHUB_TOKEN", "HOST_ADDED"]).verify_with_bandit()
    assert "GITHUB_TOKEN" not in json.loads(dump.read_text())
    assert any("GITHUB_TOKEN" in m and "s3cret" not in m for m in caplog.messages)


# A test command named by a path, run from the repository root. The host's
# own working directory may hold a script of the same name that passes.
@pytest.mark.parametrize("declared", ["./scripts/test.sh", "scripts/test.sh"])
@pytest.mark.parametrize("host_has_one", [False, True], ids=["host-without", "host-with"])
def test_a_failing_test_script_named_by_path_fails_the_report(declared, host_has_one, tmp_path, monkeypatch):
    repo = tmp_path / "repo"
    (repo / "scripts").mkdir(parents=True)
    executable(repo / "scripts" / "test.sh", "#!/bin/sh\necho 'repository suite: 1 failed'\nexit 1\n")
    host = tmp_path / "host"
    (host / "scripts").mkdir(parents=True)
    if host_has_one:
        executable(host / "scripts" / "test.sh", "#!/bin/sh\necho 'host script'\nexit 0\n")
    monkeypatch.chdir(host)
    cfg = VTConfig(data_dir=str(tmp_path / "d"), verification={"project_root": str(host)})
    svc = ProofCheckService(cfg, repo_command_overrides={"test": declared})
    report = svc.run_profile("fast", repo_root=repo)
    (only,) = report.results
    assert (only.status, only.returncode, only.stdout) == (VerificationStatus.FAILED, 1, "repository suite: 1 failed\n")
    assert not report.passed
    # The same check built by hand, through run_checks.
    [again] = svc.run_checks("x", [VerificationCheck(name="t", command=[declared], cwd=str(repo))]).results
    assert (again.status, again.returncode) == (VerificationStatus.FAILED, 1)


@pytest.mark.parametrize("problem", ["missing", "not executable"])
def test_a_test_script_that_cannot_run_is_a_failed_check(problem, tmp_path, monkeypatch):
    repo = tmp_path / "repo"
    (repo / "scripts").mkdir(parents=True)
    if problem == "not executable":
        (repo / "scripts" / "test.sh").write_text("#!/bin/sh\nexit 0\n")
    host = tmp_path / "host"
    (host / "scripts").mkdir(parents=True)
    executable(host / "scripts" / "test.sh", "#!/bin/sh\nexit 0\n")
    monkeypatch.chdir(host)
    cfg = VTConfig(data_dir=str(tmp_path / "d"), verification={"project_root": str(host)})
    svc = ProofCheckService(cfg, repo_command_overrides={"test": "./scripts/test.sh --fast"})
    report = svc.run_profile("fast", repo_root=repo)
    (only,) = report.results
    assert only.status is VerificationStatus.FAILED and not report.passed
    assert only.returncode is None and problem in only.reason and str(repo) in only.reason
    assert only.stderr == only.reason + "\n"


def test_a_script_named_by_path_runs_in_the_repository(tmp_path, monkeypatch):
    repo = tmp_path / "repo"
    (repo / "scripts").mkdir(parents=True)
    executable(repo / "scripts" / "test.sh", "#!/bin/sh\npwd\n")
    monkeypatch.chdir(tmp_path)
    cfg = VTConfig(data_dir=str(tmp_path / "d"), verification={"project_root": str(tmp_path)})
    report = ProofCheckService(cfg, repo_command_overrides={"test": "scripts/test.sh"}).run_profile(
        "fast", repo_root=repo)
    (only,) = report.results
    assert (only.status, only.stdout) == (VerificationStatus.PASSED, f"{repo}\n")


@pytest.mark.parametrize("target", [pathlib.Path("-ovictim.txt"), b"-ovictim.txt", "-ovictim.txt"],
                         ids=["Path", "bytes", "str"])
def test_a_scan_target_is_always_a_path(target, tmp_path):
    root = tmp_path / "project"
    odd = root / "-ovictim.txt"
    odd.mkdir(parents=True)
    (odd / "shell.py").write_text("import subprocess\n\n\ndef run(cmd):\n    return subprocess.call(cmd, shell=True)\n")
    passed, report = SafetyChecker(str(root), PY).verify_with_bandit([target])
    assert not (root / "victim.txt").exists() and not (tmp_path / "victim.txt").exists()
    assert passed is False and "B602" in report and "-ovictim.txt/shell.py" in report


SPAWNER = textwrap.dedent("""
    import os, sys, time
    pid_file, how, end = sys.argv[1:4]
    if os.fork() == 0:
        if how == "setsid":
            os.setsid()
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        with open(pid_file + ".tmp", "w") as f:
            f.write(str(os.getpid()))
        os.rename(pid_file + ".tmp", pid_file)
        time.sleep(300)
        os._exit(0)
    while not os.path.exists(pid_file):
        time.sleep(0.01)
    if end == "hang":
        time.sleep(120)
""")


def alive(pid):
    try:
        fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return False
    return fields[0] != "Z"


def running_with(marker):
    """Live processes whose command line holds `marker`. A child may run in
    a PID namespace of its own, so the pid it sees for itself is not ours:
    processes are found by what they run, not by a pid they report."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid():
            try:
                if marker.encode() in pathlib.Path(f"/proc/{entry}/cmdline").read_bytes() and alive(entry):
                    found.append(int(entry))
            except OSError:
                pass
    return found


def gone_soon(marker):
    # Returns as soon as they are gone: the deadline is for a loaded machine.
    deadline = time.monotonic() + 30
    while running_with(marker) and time.monotonic() < deadline:
        time.sleep(0.02)
    return not running_with(marker)


def end_all(marker):
    for pid in running_with(marker):
        try:
            os.kill(pid, 9)
        except OSError:
            pass


def run_check(tmp_path, argv, timeout_s):
    cfg = VTConfig(data_dir=str(tmp_path / "d"),
                   verification={"project_root": str(tmp_path), "check_timeout_s": timeout_s})
    [res] = ProofCheckService(cfg).run_checks("x", [VerificationCheck(name="c", command=argv)]).results
    return res.returncode


def run_render(tmp_path, argv, timeout_s):
    node = executable(tmp_path / "node", "#!/bin/sh\n"
                      'case "$2" in --check) exit 0;; esac\n[ "$1" = --version ] && exit 0\n'
                      f'exec {" ".join(argv)}\n')
    script = tmp_path / "render.js"
    script.write_text("//")
    cfg = VTConfig(data_dir=str(tmp_path / "d"),
                   presentation={"project_root": str(tmp_path), "render_timeout_s": timeout_s},
                   presentation_renderer_script_path=str(script))
    res = DeckRenderer(cfg, node_binary=str(node)).render(PresentationRequest(title="T"), [])
    return -9 if "timed out" in res.renderer_stderr else 0


def run_scan(tmp_path, argv, timeout_s):
    py = executable(tmp_path / "python", f'#!/bin/sh\nexec {" ".join(argv)}\n')
    passed, report = SafetyChecker(str(tmp_path), str(py), timeout_s=timeout_s).verify_with_bandit()
    return -9 if "timed out" in report else 0


@pytest.mark.parametrize("end", ["exit", "hang"], ids=["normal-end", "time-out"])
@pytest.mark.parametrize("how", ["group", "setsid"])
@pytest.mark.parametrize("runner", [run_check, run_render, run_scan], ids=["check", "render", "scan"])
def test_no_process_outlives_its_run(runner, how, end, tmp_path, caplog):
    spawner = tmp_path / "spawner.py"
    spawner.write_text(SPAWNER)
    pid_file = tmp_path / "grandchild.pid"
    caplog.set_level(logging.DEBUG)
    # A run that ends by itself has all the time a loaded machine needs; one
    # that hangs has its grandchild started well inside the time-out.
    code = runner(tmp_path, [PY, str(spawner), str(pid_file), how, end], 60 if end == "exit" else 6)
    assert code == (-9 if end == "hang" else 0)
    assert pid_file.exists()  # the grandchild started
    try:
        assert gone_soon(str(pid_file)), f"the grandchild ({how}) still runs after the run ended"
    finally:
        end_all(str(pid_file))
    assert any("ended 1 leftover process" in m for m in caplog.messages), caplog.messages


def test_speech_programs_and_git_see_no_platform_secret(platform, tmp_path, monkeypatch):
    from core.integrations.repo_history_service import RepoHistoryService
    from core.voice.speech_synth_service import SpeechSynthService
    from core.voice.transcription_service import TranscriptionService
    bindir = tmp_path / "bin"
    bindir.mkdir()
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    for name in ("piper", "ffmpeg", "git"):
        executable(bindir / name, f"#!{PY}\nimport json, os, sys\n"
                   f"json.dump({{'argv': sys.argv, 'env': dict(os.environ)}}, open({str(dumps / name)!r}, 'w'))\n"
                   "sys.exit(1)\n")
    monkeypatch.setenv("PATH", f"{bindir}:{os.environ['PATH']}")
    SpeechSynthService(provider="piper", piper_model="m.onnx").synthesize("Hello.")
    TranscriptionService(provider="pocketsphinx").transcribe(b"RIFF....", content_type="audio/wav")
    RepoHistoryService(str(tmp_path)).get_commits_since("--output=/tmp/x")
    for name in ("piper", "ffmpeg", "git"):
        seen = json.loads((dumps / name).read_text())
        leaked = sorted(k for k, v in seen["env"].items()
                        if k in platform["hydrated"] or "s3cret" in v or v.startswith("hydrated"))
        assert leaked == [] and "UNLISTED" not in seen["env"], name
        assert seen["env"]["PATH"] == os.environ["PATH"] and seen["env"]["LANG"] == "C.UTF-8"
    # A date that looks like an option is the value of --since, one word.
    assert "--since=--output=/tmp/x" in json.loads((dumps / "git").read_text())["argv"]


def test_a_host_killed_mid_run_leaves_nothing_behind(tmp_path):
    import signal
    import subprocess
    spawner = tmp_path / "spawner.py"
    spawner.write_text(SPAWNER)
    pid_file = tmp_path / "grandchild.pid"
    code = textwrap.dedent(f"""
        import sys
        sys.path[:0] = {sys.path!r}
        from core.config import VTConfig
        from core.verification.proof_check_service import ProofCheckService, VerificationCheck
        cfg = VTConfig(data_dir={str(tmp_path / 'd')!r}, verification={{"project_root": {str(tmp_path)!r}}})
        ProofCheckService(cfg).run_checks("x", [VerificationCheck(
            name="c", command=[{PY!r}, {str(spawner)!r}, {str(pid_file)!r}, "setsid", "hang"])])
    """)
    host = subprocess.Popen([sys.executable, "-c", code])
    try:
        deadline = time.monotonic() + 30
        while not pid_file.exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        assert pid_file.exists()
    finally:
        host.send_signal(signal.SIGKILL)
        host.wait(timeout=30)
    try:
        assert gone_soon(str(pid_file)), "the grandchild outlived its killed host"
    finally:
        end_all(str(pid_file))


# A check that turns on the process that watches it: kills it, or stops it.
# Whatever it does, nothing it started may outlive the run, and the run
# still ends (at the latest at its time-out).
@pytest.mark.parametrize("attack", ["kill -9 $PPID", "kill -STOP $PPID"])
def test_a_check_that_attacks_its_supervisor_leaves_nothing(attack, tmp_path):
    marker = f"7{os.getpid() % 1000:03d}.{time.monotonic_ns() % 10**9:09d}"
    quiet = ">/dev/null 2>&1 </dev/null"
    script = (f"setsid sleep {marker}1 {quiet} & sleep {marker}2 {quiet} & sleep 0.3; {attack}; "
              f"sleep 0.3; exit 0")
    cfg = VTConfig(data_dir=str(tmp_path / "d"), verification={"project_root": str(tmp_path), "check_timeout_s": 5})
    started = time.monotonic()
    try:
        [res] = ProofCheckService(cfg).run_checks(
            "x", [VerificationCheck(name="c", command=["sh", "-c", script])]).results
        assert time.monotonic() - started < 30
        assert res.status in (VerificationStatus.PASSED, VerificationStatus.FAILED)
        assert gone_soon(marker), f"left running after '{attack}': {running_with(marker)}"
    finally:
        end_all(marker)


@pytest.mark.parametrize("target", ["core", pathlib.Path("core"), b"core", "gen"],
                         ids=["str", "Path", "bytes", "generator"])
def test_one_scan_target_is_one_path(target, tmp_path):
    (tmp_path / "core").mkdir()
    (tmp_path / "core" / "bad.py").write_text("import subprocess\nsubprocess.call('ls ' + input(), shell=True)\n")
    if target == "gen":
        target = (t for t in ["core"])
    passed, report = SafetyChecker(str(tmp_path), PY).verify_with_bandit(target)
    if "Bandit is not installed" in report:
        pytest.skip("bandit is not installed for " + PY)
    assert passed is False and "B602" in report and "core/bad.py" in report


# Scripts named by a path that exist but cannot be started: a failed
# required check with the reason, never an exception out of run_profile.
@pytest.mark.parametrize("case", ["bad interpreter", "no #! line", "binary garbage", "#! to itself"])
def test_a_test_script_that_cannot_start_is_a_failed_check(case, tmp_path):
    repo = tmp_path / "repo"
    (repo / "scripts").mkdir(parents=True)
    script = repo / "scripts" / "test.sh"
    text = {"bad interpreter": "#!/nonexistent/sh\nexit 0\n", "no #! line": "exit 0\n",
            "binary garbage": "\x7fELF garbage", "#! to itself": f"#!{script}\n"}[case]
    executable(script, text)
    cfg = VTConfig(data_dir=str(tmp_path / "d"), verification={"project_root": str(repo)})
    report = ProofCheckService(cfg, python_executable=PY,
                               repo_command_overrides={"test": "./scripts/test.sh"}).run_profile("fast", repo_root=repo)
    (only,) = report.results
    assert only.status is VerificationStatus.FAILED and only.required and not report.passed
    assert only.returncode is None and "./scripts/test.sh could not be started" in only.reason
    assert only.stderr == only.reason + "\n"


def test_the_hosted_voice_key_variable_is_withheld_even_when_listed(tmp_path, monkeypatch):
    from core.voice.remote_synth_backend import HostedVoiceMimicEngine
    name = f"ACME_VOICE_{os.getpid()}"
    monkeypatch.setenv(name, "voice-s3cret")
    repo = tmp_path / "repo"
    repo.mkdir()
    (repo / "dump_env.py").write_text(DUMP)
    engine = HostedVoiceMimicEngine(VTConfig(data_dir=str(tmp_path / "d"), voice_mimic={"hosted_api_key_env": name}))
    assert engine._resolve_api_key() == "voice-s3cret"
    # The runner's own configuration does not name it; its host lists it.
    cfg = VTConfig(data_dir=str(tmp_path / "d"), verification={"project_root": str(repo), "pass_env": [name]})
    report = ProofCheckService(cfg, python_executable=PY,
                               repo_command_overrides={"test": "python dump_env.py env.json"}).run_profile(
        "fast", repo_root=repo)
    assert report.passed, report.results
    env = json.loads((repo / "env.json").read_text())
    assert name not in env and "voice-s3cret" not in env.values()


def test_a_renderer_runtime_named_by_a_relative_path_is_the_project_roots(tmp_path, monkeypatch):
    root = tmp_path / "project"
    (root / "bin").mkdir(parents=True)
    seen = tmp_path / "seen"
    executable(root / "bin" / "node", f"#!/bin/sh\necho \"$@\" >> {seen}\nexit 0\n")
    host = tmp_path / "host"
    host.mkdir()
    monkeypatch.chdir(host)  # no bin/node here
    script = tmp_path / "render.js"
    script.write_text("//")
    cfg = VTConfig(data_dir=str(tmp_path / "d"), presentation_renderer_script_path=str(script))
    diag = DeckRenderer(cfg, project_root=str(root), node_binary="bin/node").inspect_environment()
    assert diag.node_available and diag.dependency_installed
    assert "--version" in seen.read_text()


def test_a_relative_path_entry_is_looked_up_where_the_check_runs(tmp_path, monkeypatch):
    repo = tmp_path / "repo"
    (repo / "tools").mkdir(parents=True)
    executable(repo / "tools" / "repo-lint", "#!/bin/sh\necho linted\nexit 0\n")
    host = tmp_path / "host"
    host.mkdir()
    monkeypatch.chdir(host)
    monkeypatch.setenv("PATH", f"tools:{os.environ['PATH']}")
    cfg = VTConfig(data_dir=str(tmp_path / "d"), verification={"project_root": str(repo)})
    [res] = ProofCheckService(cfg).run_checks("x", [VerificationCheck(name="l", command=["repo-lint"])]).results
    assert (res.status, res.stdout) == (VerificationStatus.PASSED, "linted\n")


@pytest.mark.parametrize("name, withheld", [
    ("DB_PASS", True), ("SMTP_PASS", True), ("KEYSTORE_PASS", True), ("BASIC_AUTH", True), ("GH_PAT", True),
    ("SENTRY_DSN", True), ("DATABASE_URL", True), ("TEST_DATABASE_URL", True), ("dbPass", True),
    ("PATH", False), ("PASSAGE", False), ("AUTHOR", False), ("COMPASS", False), ("PATTERN", False),
    ("HOMEPAGE_URL", False), ("SERVICE_URL", False), ("GIT_AUTHOR_NAME", False), ("PYTHONPATH", False),
])
def test_secret_looking_names_a_host_lists_are_withheld(name, withheld, tmp_path, monkeypatch, caplog):
    monkeypatch.setenv(name, "value-of-" + name)
    dump = tmp_path / "env.json"
    py = executable(tmp_path / "python", f"#!{PY}\nimport json, os, sys\n"
                    f"json.dump(dict(os.environ), open({str(dump)!r}, 'w'))\n")
    SafetyChecker(str(tmp_path), str(py), pass_env=[name]).verify_with_bandit()
    env = json.loads(dump.read_text())
    if name == "PATH":
        assert "PATH" in env
    else:
        assert (name not in env) is withheld


def test_a_host_that_ignores_sigchld_can_run_checks(tmp_path):
    import subprocess
    code = textwrap.dedent(f"""
        import signal, sys
        sys.path[:0] = {sys.path!r}
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        from core.config import VTConfig
        from core.verification.proof_check_service import ProofCheckService, VerificationCheck
        cfg = VTConfig(data_dir={str(tmp_path / 'd')!r}, verification={{"project_root": {str(tmp_path)!r}}})
        ok, bad = ProofCheckService(cfg).run_checks("x", [
            VerificationCheck(name="ok", command=["sh", "-c", "echo fine"]),
            VerificationCheck(name="bad", command=["sh", "-c", "exit 3"])]).results
        print(ok.status.value, ok.returncode, ok.stdout.strip(), bad.status.value, bad.returncode)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout.split() == ["passed", "0", "fine", "failed", "3"], out.stderr
