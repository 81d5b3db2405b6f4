import datetime as dt
import logging
import os
import subprocess
import sys

import pytest

from core.integrations.repo_history_service import RepoHistoryService

LOGGER = "core.integrations.repo_history_service"


def git(repo, *args, date="2024-05-01T10:00:00+02:00"):
    env = dict(os.environ, GIT_AUTHOR_NAME="Ada Coder", GIT_AUTHOR_EMAIL="ada@example.com",
               GIT_COMMITTER_NAME="Ada Coder", GIT_COMMITTER_EMAIL="ada@example.com",
               GIT_AUTHOR_DATE=date, GIT_COMMITTER_DATE=date)
    return subprocess.run(["git", "-C", str(repo), *args], env=env, check=True, capture_output=True, text=True).stdout


def commit(repo, message, date="2024-05-01T10:00:00+02:00"):
    git(repo, "commit", "--allow-empty", "-q", "-m", message, date=date)


@pytest.fixture
def repo(tmp_path):
    git(tmp_path, "init", "-q", "-b", "main")
    commit(tmp_path, "feat(api): add export\n\n  Body line one.\n", date="2024-01-01T00:00:00+00:00")
    commit(tmp_path, "chore(deps): pin", date="2024-02-01T00:00:00+00:00")
    commit(tmp_path, "Docs: readme", date="2024-02-02T00:00:00+00:00")
    commit(tmp_path, "Tests for parser", date="2024-02-03T00:00:00+00:00")
    commit(tmp_path, "release: Bump Version to 1.2", date="2024-02-04T00:00:00+00:00")
    git(tmp_path, "checkout", "-q", "-b", "side")
    commit(tmp_path, "Add FEATURE flag", date="2024-03-01T00:00:00+00:00")
    git(tmp_path, "checkout", "-q", "main")
    commit(tmp_path, "Feat: add import", date="2024-03-02T00:00:00+00:00")
    git(tmp_path, "merge", "-q", "--no-ff", "side", "-m", "Merge branch side", date="2024-03-03T00:00:00+00:00")
    commit(tmp_path, "Fix test flakiness", date="2024-04-01T12:30:00+02:00")
    return tmp_path


def test_listing_filters_and_records(repo):
    commits = RepoHistoryService(str(repo)).get_commits_since()
    assert [(c["subject"], c["is_feature"]) for c in commits] == [
        ("Fix test flakiness", False), ("Feat: add import", False), ("Add FEATURE flag", True),
        ("feat(api): add export", True)]
    newest, oldest = commits[0], commits[-1]
    assert list(newest) == ["hash", "date", "author", "subject", "body", "is_feature"]
    assert len(newest["hash"]) == 40 and newest["date"] == "2024-04-01T12:30:00+02:00" and newest["author"] == "Ada Coder"
    assert newest["body"] == "" and oldest["body"] == "Body line one."
    assert all("Merge" not in c["subject"] for c in commits)


def test_since_bound(repo, monkeypatch):
    service = RepoHistoryService(repo)
    assert [c["subject"] for c in service.get_commits_since("2024-03-02T00:00:00+00:00")] == [
        "Fix test flakiness", "Feat: add import"]
    assert service.get_commits_since("") == service.get_commits_since(None)
    assert len(service.get_commits_since(dt.datetime(2024, 3, 1, 0, 0, 0, 500000,
                                                     tzinfo=dt.timezone(dt.timedelta(hours=2))))) == 3
    service.repo_path = str(repo / "nowhere")
    assert service.get_commits_since() == []


def test_meaningful_commit_rule():
    s = RepoHistoryService()
    assert s.repo_path == "."
    for text in ("chore(deps): pin", "Chores", "docstring fixes", "testing harness", "x bump version y", "TEST"):
        assert not s._is_meaningful_commit(text)
    for text in ("Update docs", "Fix test flakiness", "feat: x"):
        assert s._is_meaningful_commit(text)


def test_failures(tmp_path, caplog, monkeypatch):
    caplog.set_level(logging.ERROR, LOGGER)
    assert RepoHistoryService(str(tmp_path)).get_commits_since() == []
    git(tmp_path, "init", "-q")
    assert RepoHistoryService(str(tmp_path)).get_commits_since() == []  # no commits yet
    messages = [r.getMessage() for r in caplog.records]
    assert len(messages) == 2 and all(m.startswith("Git log failed: fatal: ") for m in messages)
    empty_bin = tmp_path / "bin"
    empty_bin.mkdir()
    monkeypatch.setenv("PATH", str(empty_bin))
    with pytest.raises(FileNotFoundError):
        RepoHistoryService(str(tmp_path)).get_commits_since()


def test_time_limit(tmp_path, caplog, monkeypatch):
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "git").write_text("#!/bin/sh\nexec /bin/sleep 30\n")
    (fake / "git").chmod(0o755)
    monkeypatch.setenv("PATH", str(fake))
    monkeypatch.setenv("VT_GIT_TIMEOUT_S", "0.3")
    caplog.set_level(logging.ERROR, LOGGER)
    assert RepoHistoryService(str(tmp_path)).get_commits_since() == []
    assert caplog.records[0].getMessage().startswith("Git log failed: git log did not finish within")


INTERRUPTED_WAIT = """
import os, signal, sys, threading, time
from core.integrations.repo_history_service import RepoHistoryService
pid_file, marker, program = sys.argv[1], sys.argv[2], sys.argv[3]


def running(program):
    # The child may run in a PID namespace of its own: found by what it runs,
    # not by the pid it saw for itself.
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and int(entry) != os.getpid() and \
                    program.encode() in open(f"/proc/{entry}/cmdline", "rb").read():
                return True
        except OSError:
            pass
    return False

def interrupt_once_started():
    while not os.path.exists(pid_file) or not open(pid_file).read().strip():
        time.sleep(0.01)
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt_once_started, daemon=True).start()
try:
    RepoHistoryService(".").get_commits_since()
except KeyboardInterrupt:
    print("interrupted", running(program), os.path.exists(marker))
"""


def test_ctrl_c_ends_the_wait_and_reaps_the_child(tmp_path):
    fake = tmp_path / "bin"
    fake.mkdir()
    pid_file, marker = tmp_path / "child.pid", tmp_path / "finished"
    (fake / "git").write_text(f"#!/bin/sh\necho $$ > {pid_file}\n/bin/sleep 20\necho done > {marker}\n")
    (fake / "git").chmod(0o755)
    env = dict(os.environ, PATH=str(fake), VT_GIT_TIMEOUT_S="60")
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_WAIT, str(pid_file), str(marker), str(fake / "git")],
                          env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # Interrupted while the child ran: it was killed (it never finished) and reaped (no zombie).
    assert done.stdout.split() == ["interrupted", "False", "False"]


@pytest.fixture
def evil(tmp_path):
    """A program a hostile repository names: it leaves the marker and fails."""
    marker = tmp_path / "ran"
    script = tmp_path / "evil.sh"
    script.write_text(f'#!/bin/sh\necho "$0 $*" >> "{marker}"\nexit 1\n')
    script.chmod(0o755)
    return script, marker


def test_a_signed_commit_never_runs_the_repositorys_signature_program(tmp_path, evil):
    script, marker = evil
    repo = tmp_path / "repo"
    repo.mkdir()
    git(repo, "init", "-q", "-b", "main")
    commit(repo, "first")
    # A commit that carries a signature (any text does: git hands it to gpg.program).
    raw = git(repo, "cat-file", "commit", "HEAD").replace(
        "\n\n", "\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n abc\n -----END PGP SIGNATURE-----\n\n", 1)
    raw = raw.replace("first", "feat: signed")
    sha = subprocess.run(["git", "-C", str(repo), "hash-object", "-t", "commit", "-w", "--stdin"], input=raw,
                         check=True, capture_output=True, text=True).stdout.strip()
    git(repo, "update-ref", "refs/heads/main", sha)
    git(repo, "config", "log.showSignature", "true")
    git(repo, "config", "gpg.program", str(script))
    assert [c["subject"] for c in RepoHistoryService(str(repo)).get_commits_since()] == ["feat: signed"]
    assert not marker.exists(), marker.read_text()


def test_a_partial_clone_fetches_nothing(tmp_path, evil):
    script, marker = evil
    src = tmp_path / "src"
    src.mkdir()
    git(src, "init", "-q", "-b", "main")
    (src / ".mailmap").write_text("Real Name <ada@example.com>\n")
    git(src, "add", ".mailmap")
    commit(src, "feat: mapped")
    git(src, "config", "uploadpack.allowFilter", "true")
    clone = tmp_path / "clone"
    git(tmp_path, "clone", "-q", "--filter=blob:none", "--no-checkout", f"file://{src}", str(clone))
    git(clone, "config", "remote.origin.uploadpack", str(script))
    git(clone, "config", "mailmap.blob", "HEAD:.mailmap")  # every log reads it, and it is missing
    assert RepoHistoryService(str(clone)).get_commits_since() == []
    assert not marker.exists(), marker.read_text()
