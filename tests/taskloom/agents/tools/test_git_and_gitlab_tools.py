"""The assistant's named git and GitLab tools, called as a host calls them
(ConverseHub._invoke_named_tool) against a real git repository and a local
server that answers as GitLab's REST API does."""

import http.server
import json
import os
import shutil
import subprocess
import threading
import urllib.parse

import pytest

from core.ai.converse_hub import ConverseHub
from core.config import VTConfig, get_module_config_or_load

TOKEN = "glpat-s3cr3t-t0ken"


@pytest.fixture
def hub(tmp_path, monkeypatch):
    monkeypatch.setenv("VT_PROMPT_PRIVACY_MASTER_KEY", "11" * 32)
    data = get_module_config_or_load().model_dump()
    data["taskloom"]["paths"]["state_dir"] = str(tmp_path / "state")
    return ConverseHub("dana", "acme", config=VTConfig.model_validate(data))


def git(repo, *args):
    env = dict(os.environ, GIT_AUTHOR_NAME="Dana", GIT_AUTHOR_EMAIL="d@example.org", GIT_COMMITTER_NAME="Dana",
               GIT_COMMITTER_EMAIL="d@example.org")
    return subprocess.run(["git", "-C", str(repo), *args], check=True, capture_output=True, text=True, env=env).stdout


@pytest.fixture
def repo(tmp_path):
    if shutil.which("git") is None:
        pytest.skip("git is not installed")
    r = tmp_path / "repo"
    r.mkdir()
    git(r, "init", "-q", "-b", "main")
    (r / "README.md").write_text("first\n")
    git(r, "add", "README.md")
    git(r, "commit", "-q", "-m", "Add the readme")
    (r / "README.md").write_text("first\nsecond\n")
    git(r, "commit", "-q", "-am", "Say more")
    git(r, "branch", "feature/x")
    (r / "README.md").write_text("first\nsecond\nthird\n")
    return r


def test_git_operations_read_the_repository(hub, repo):
    log = hub._invoke_named_tool("git_operations", {"operation": "log", "repo_path": str(repo), "max_count": 5})
    assert log["ok"] and [c["subject"] for c in log["commits"]] == ["Say more", "Add the readme"]
    assert log["commits"][0]["sha"] == git(repo, "rev-parse", "HEAD").strip()
    status = hub._invoke_named_tool("git_operations", {"operation": "status", "repo_path": str(repo)})
    assert status["ok"] and " M README.md" in status["output"]
    diff = hub._invoke_named_tool("git_operations", {"operation": "diff", "repo_path": str(repo), "path": "README.md"})
    assert "+third" in diff["output"]
    branches = hub._invoke_named_tool("git_operations", {"operation": "branches", "repo_path": str(repo)})
    assert branches["branches"] == ["feature/x", "main"]
    assert hub._invoke_named_tool("git_operations", {"operation": "current_branch",
                                                     "repo_path": str(repo)})["branch"] == "main"
    show = hub._invoke_named_tool("git_operations", {"operation": "show", "repo_path": str(repo), "ref": "HEAD~1"})
    assert "Add the readme" in show["output"]
    missing = hub._invoke_named_tool("git_operations", {"operation": "show", "repo_path": str(repo), "ref": "nope"})
    assert missing["ok"] is False and missing["error"]


def test_git_operations_refuse_what_could_change_or_escape(hub, repo, tmp_path):
    # A ref that reads as an option never reaches git as one.
    with pytest.raises(ValueError, match="is not a revision"):
        hub._invoke_named_tool("git_operations", {"operation": "log", "repo_path": str(repo),
                                                  "ref": "--output=" + str(tmp_path / "x")})
    assert not (tmp_path / "x").exists()
    with pytest.raises(ValueError, match="read-only operations only"):
        hub._invoke_named_tool("git_operations", {"operation": "push", "repo_path": str(repo)})
    with pytest.raises(TypeError, match="unexpected keyword argument 'argv'"):
        hub._invoke_named_tool("git_operations", {"operation": "status", "argv": ["rm"]})
    # The repository's own configuration names a program: it never runs.
    marker = tmp_path / "ran"
    git(repo, "config", "core.fsmonitor", f"touch {marker}; false")
    git(repo, "config", "diff.external", f"sh -c 'touch {marker}'")
    git(repo, "config", "filter.evil.clean", f"sh -c 'touch {marker}; cat'")
    git(repo, "config", "filter.evil.smudge", "cat")
    git(repo, "config", "filter.ev.il.process", f"sh -c 'touch {marker}'")
    (repo / ".git" / "info" / "attributes").write_text("* filter=evil\n*.md filter=ev.il\n")
    for op in ("status", "diff", "log", "show"):
        os.utime(repo / "README.md")  # git compares the edited file through its filter
        assert hub._invoke_named_tool("git_operations", {"operation": op, "repo_path": str(repo)})["ok"], op
    assert not marker.exists()
    # A path is a path, even one shaped like an option.
    out = hub._invoke_named_tool("git_operations", {"operation": "log", "repo_path": str(repo), "path": "--all"})
    assert out["ok"] and out["commits"] == []
    assert hub._invoke_named_tool("git_operations", {"operation": "status",
                                                     "repo_path": str(tmp_path / "none")})["ok"] is False


class GitLab(http.server.BaseHTTPRequestHandler):
    """Answers as GitLab's v4 API: PRIVATE-TOKEN required, project paths URL-encoded."""

    seen = []

    def log_message(self, *a):
        pass

    def _reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _handle(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = json.loads(self.rfile.read(length)) if length else None
        raw_path, _, query = self.path.partition("?")
        GitLab.seen.append((method, raw_path, urllib.parse.parse_qs(query), body, self.headers.get("PRIVATE-TOKEN")))
        if self.headers.get("PRIVATE-TOKEN") != TOKEN:
            return self._reply(401, {"message": "401 Unauthorized"})
        if method == "GET" and raw_path == "/api/v4/user":
            return self._reply(200, {"id": 1, "username": "dana"})
        if raw_path == "/api/v4/projects/group%2Fapp/merge_requests":
            if method == "GET":
                return self._reply(200, [{"iid": 3, "title": "Fix", "state": "opened"}])
            if not body or not {"source_branch", "target_branch", "title"} <= set(body):
                return self._reply(400, {"message": "source_branch is missing"})
            return self._reply(201, {"iid": 4, **body})
        if method == "POST" and raw_path == "/api/v4/projects/7/issues":
            return self._reply(201, {"iid": 11, **body})
        if method == "POST" and raw_path == "/api/v4/projects/7/issues/11/notes":
            return self._reply(201, {"id": 99, **body})
        return self._reply(404, {"message": "404 Not found, token " + (self.headers.get("PRIVATE-TOKEN") or "")})

    def do_GET(self):
        self._handle("GET")

    def do_POST(self):
        self._handle("POST")

    def do_PUT(self):
        self._handle("PUT")


@pytest.fixture
def gitlab(monkeypatch):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), GitLab)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    GitLab.seen = []
    monkeypatch.setenv("GITLAB_URL", f"http://127.0.0.1:{server.server_port}/")
    monkeypatch.setenv("GITLAB_TOKEN", TOKEN)
    yield server
    server.shutdown()


def test_gitlab_reads_and_writes_through_the_named_tools(hub, gitlab):
    user = hub._invoke_named_tool("gitlab_read_api", {"path": "/api/v4/user"})
    assert user == {"ok": True, "status": 200, "data": {"id": 1, "username": "dana"}}
    listed = hub._invoke_named_tool("gitlab_merge_request_api", {"project_id": "group/app", "state": "opened"})
    assert listed["data"][0]["iid"] == 3 and GitLab.seen[-1][2] == {"state": ["opened"]}
    made = hub._invoke_named_tool("gitlab_merge_request_api", {
        "project_id": "group/app", "action": "create", "source_branch": "feature/x", "target_branch": "main",
        "title": "Feature X"})
    assert made["status"] == 201 and made["data"]["iid"] == 4
    issue = hub._invoke_named_tool("gitlab_issue_write_api", {"project_id": 7, "title": "Build broken",
                                                              "description": "since Monday"})
    assert issue["ok"] and GitLab.seen[-1][3] == {"title": "Build broken", "description": "since Monday"}
    note = hub._invoke_named_tool("gitlab_issue_write_api", {"project_id": 7, "action": "comment", "issue_iid": 11,
                                                             "body": "Looking"})
    assert note["data"]["id"] == 99
    assert all(seen[4] == TOKEN for seen in GitLab.seen)


def test_gitlab_refusals_never_show_the_token(hub, gitlab, monkeypatch):
    missing = hub._invoke_named_tool("gitlab_read_api", {"path": "projects/404"})
    assert missing["ok"] is False and missing["status"] == 404 and TOKEN not in json.dumps(missing)
    wrong = hub._invoke_named_tool("gitlab_read_api", {"path": "user", "token": "other"})
    assert wrong["status"] == 401 and "401" in wrong["error"]
    for path in ["/api/v4/../../etc/passwd", "user?private_token=x", "https://elsewhere.example/api/v4/user",
                 "user\r\nX-Evil: 1"]:
        with pytest.raises(ValueError, match="is not a path of the GitLab API"):
            hub._invoke_named_tool("gitlab_read_api", {"path": path})
    before = len(GitLab.seen)
    with pytest.raises(ValueError, match="needs source_branch, target_branch and title"):
        hub._invoke_named_tool("gitlab_merge_request_api", {"project_id": "group/app", "action": "create"})
    with pytest.raises(ValueError, match="action 'delete' is not one of"):
        hub._invoke_named_tool("gitlab_issue_write_api", {"project_id": 7, "action": "delete"})
    assert len(GitLab.seen) == before
    # The token goes to https or this machine only.
    monkeypatch.setenv("GITLAB_URL", "http://gitlab.example.org")
    with pytest.raises(ValueError, match="refusing to send the token over plain http") as err:
        hub._invoke_named_tool("gitlab_read_api", {"path": "user"})
    assert TOKEN not in str(err.value)
    monkeypatch.delenv("GITLAB_URL")
    with pytest.raises(ValueError, match="pass base_url= or set GITLAB_URL"):
        hub._invoke_named_tool("gitlab_read_api", {"path": "user"})


def test_an_unknown_named_tool_is_an_error_map(hub):
    assert hub._invoke_named_tool("svn_operations", {}) == {"error": "Tool 'svn_operations' is not available."}


EXIT_WITH_THREADS_INSIDE = r"""
import sys, threading, time
import taskloom.agents.tools.git_tool as git_tool
def busy():
    while True:
        git_tool.git_operations(operation="status", repo_path=sys.argv[1])
for _ in range(24):
    threading.Thread(target=busy, daemon=True).start()
time.sleep(0.2)
"""


def test_the_process_exits_cleanly_with_daemon_threads_inside_the_git_tool(tmp_path):
    # A daemon thread still building a child's environment when the process
    # exits must find the environment hook there, not a destroyed static. The
    # race is narrow: many exits, a few at a time, make it certain enough.
    import sys
    if shutil.which("git") is None:
        pytest.skip("git is not installed")
    repo = tmp_path / "empty"
    subprocess.run(["git", "init", "-q", str(repo)], check=True)  # quick to ask: the threads go round fast
    codes = []
    for _ in range(8):
        children = [subprocess.Popen([sys.executable, "-c", EXIT_WITH_THREADS_INSIDE, str(repo)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for _ in range(6)]
        codes += [(child.wait(timeout=120), child.stderr.read()[-500:]) for child in children]
    assert [c for c in codes if c[0] != 0] == []
