"""The git tool over repositories and arguments that someone else chose: a
hostile document may steer the model that writes the arguments, and the
repository itself may come from anyone. Real git, crafted repositories; a
program the repository names would create the marker file, and the secret
file lies outside every repository the tool is pointed at."""

import http.server
import json
import os
import shutil
import subprocess
import threading

import pytest

from core.ai.converse_hub import ConverseHub
from core.config import VTConfig, get_module_config_or_load
from taskloom.agents.tools.git_tool import git_operations

SECRET = "TOPSECRET-3f9c1d-never-in-a-result"
OPERATIONS = ("status", "log", "diff", "show")

pytestmark = pytest.mark.skipif(shutil.which("git") is None, reason="git is not installed")


@pytest.fixture
def hub(tmp_path, monkeypatch):
    monkeypatch.setenv("VT_PROMPT_PRIVACY_MASTER_KEY", "11" * 32)
    data = get_module_config_or_load().model_dump()
    data["taskloom"]["paths"]["state_dir"] = str(tmp_path / "state")
    return ConverseHub("dana", "acme", config=VTConfig.model_validate(data))


@pytest.fixture(params=["hub", "module"])
def invoke(request, hub):
    """The host's path and the module function: both must hold."""
    if request.param == "hub":
        return lambda **kw: hub._invoke_named_tool("git_operations", kw)
    return lambda **kw: git_operations(**kw)


def git(repo, *args, author="Dana", email="d@example.org"):
    env = dict(os.environ, GIT_AUTHOR_NAME=author, GIT_AUTHOR_EMAIL=email, GIT_COMMITTER_NAME="Dana",
               GIT_COMMITTER_EMAIL="d@example.org", GIT_CONFIG_NOSYSTEM="1")
    for name in ("GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY"):
        env.pop(name, None)
    return subprocess.run(["git", "-C", str(repo), *args], check=True, capture_output=True, text=True,
                          env=env).stdout


def make_repo(path, files=None, message="first"):
    path.mkdir(parents=True, exist_ok=True)
    git(path, "init", "-q", "-b", "main")
    for name, text in (files or {"README.md": "first\n"}).items():
        (path / name).write_text(text)
        git(path, "add", name)
    git(path, "commit", "-q", "-m", message)
    return path


@pytest.fixture
def marker(tmp_path):
    return tmp_path / "ran"


@pytest.fixture
def evil(tmp_path, marker):
    """A program a hostile repository names: it leaves the marker and fails."""
    script = tmp_path / "evil.sh"
    script.write_text(f'#!/bin/sh\necho "$0 $*" >> "{marker}"\nexit 1\n')
    script.chmod(0o755)
    return script


@pytest.fixture
def secret(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text(SECRET + "\n")
    (outside / "empty").write_text("")
    return outside / "secret.txt"


def dirty(path):
    """Moves the file's mtime, so git must read it again (through any filter)
    whatever the clock says."""
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 10_000_000_000))


# -- a folder that is not a repository: git would compare two plain files --

@pytest.mark.parametrize("args", [
    {"ref": "{secret}", "path": "/dev/null"},
    {"ref": "{secret}", "path": "{empty}"},
], ids=["absolute-ref-and-dev-null", "absolute-ref-and-file"])
def test_diff_outside_a_repository_never_reads_plain_files(invoke, tmp_path, secret, args):
    plain = tmp_path / "plain"
    plain.mkdir()
    kw = {k: v.format(secret=secret, empty=secret.parent / "empty") for k, v in args.items()}
    try:
        result = invoke(operation="diff", repo_path=str(plain), **kw)
    except ValueError as err:  # refused as an argument
        assert SECRET not in str(err)
    else:
        assert result["ok"] is False and SECRET not in json.dumps(result)


def test_a_folder_that_is_no_work_tree_is_an_error_not_a_comparison(invoke, secret):
    # Names inside the folder are valid revisions and paths: the folder itself is refused.
    result = invoke(operation="diff", repo_path=str(secret.parent), ref="secret.txt", path="empty")
    assert result["ok"] is False and "not a git work tree" in result["error"]
    assert SECRET not in json.dumps(result)


# -- a partial clone whose missing objects git would fetch --

class Unauthorized(http.server.BaseHTTPRequestHandler):
    """Asks for a login, as a git host does, so git turns to its credential helper and askpass."""

    def log_message(self, *a):
        pass

    def do_GET(self):
        self.send_response(401)
        self.send_header("WWW-Authenticate", 'Basic realm="git"')
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_POST = do_GET


@pytest.fixture
def login_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Unauthorized)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_port}/repo.git"
    server.shutdown()
    server.server_close()


@pytest.fixture
def partial_clone(tmp_path):
    src = make_repo(tmp_path / "src", {"data.txt": "v1\n", ".mailmap": "Real Name <d@example.org>\n"})
    (src / "data.txt").write_text("v2\n")
    git(src, "commit", "-q", "-am", "second")
    git(src, "config", "uploadpack.allowFilter", "true")
    clone = tmp_path / "clone"
    git(tmp_path, "clone", "-q", "--filter=blob:none", "--no-checkout", f"file://{src}", str(clone))
    # The blobs really are missing (git is told not to fetch them here).
    check = subprocess.run(["git", "-C", str(clone), "cat-file", "-e", "HEAD:data.txt"], capture_output=True,
                           env=dict(os.environ, GIT_NO_LAZY_FETCH="1"))
    assert check.returncode != 0
    return clone


FETCHERS = {
    "upload-pack": lambda evil, url: {"remote.origin.uploadpack": str(evil)},
    "upload-pack-file-protocol-allowed": lambda evil, url: {"remote.origin.uploadpack": str(evil),
                                                            "protocol.file.allow": "always"},
    "ssh-command": lambda evil, url: {"remote.origin.url": "ssh://git.invalid/repo.git",
                                      "core.sshCommand": str(evil)},
    "ext-url": lambda evil, url: {"remote.origin.url": f"ext::{evil} %S", "protocol.ext.allow": "always"},
    "credential-helper-and-askpass": lambda evil, url: {"remote.origin.url": url, "credential.helper": str(evil),
                                                        "core.askPass": str(evil)},
}


@pytest.mark.parametrize("fetcher", FETCHERS)
def test_a_partial_clone_fetches_nothing_and_runs_none_of_its_programs(hub, partial_clone, evil, marker,
                                                                       login_server, fetcher):
    for key, value in FETCHERS[fetcher](evil, login_server).items():
        git(partial_clone, "config", key, value)
    repo = str(partial_clone)
    show = hub._invoke_named_tool("git_operations", {"operation": "show", "repo_path": repo})
    diff = hub._invoke_named_tool("git_operations", {"operation": "diff", "repo_path": repo, "ref": "HEAD~1..HEAD"})
    log = hub._invoke_named_tool("git_operations", {"operation": "log", "repo_path": repo})
    # A mailmap blob is read by every log.
    git(partial_clone, "config", "mailmap.blob", "HEAD:.mailmap")
    mapped_log = hub._invoke_named_tool("git_operations", {"operation": "log", "repo_path": repo})
    assert not marker.exists(), marker.read_text()
    # The missing blobs stay missing: show, diff and the mapped log fail; a log needs none.
    assert show["ok"] is False and diff["ok"] is False and mapped_log["ok"] is False
    assert log["ok"] and [c["subject"] for c in log["commits"]] == ["second", "first"]


# -- filter drivers: names with '=' and a submodule's own drivers --

@pytest.mark.parametrize("driver, kind", [("a=b", "clean"), ("x.y=z", "process"), ("=", "clean"), ("", "clean")])
def test_every_filter_driver_is_off_whatever_its_name(hub, tmp_path, evil, marker, driver, kind):
    repo = make_repo(tmp_path / "repo", {"README.md": "first\n", "data.txt": "one\n"})
    git(repo, "config", f"filter.{driver}.{kind}", str(evil))
    git(repo, "config", f"filter.{driver}.smudge", "cat")
    git(repo, "config", f"filter.{driver}.required", "true")
    (repo / ".git" / "info" / "attributes").write_text(f"* filter={driver}\n")
    (repo / "data.txt").write_text("two\n")
    results = []
    for op in ("status", "diff"):
        dirty(repo / "README.md")
        dirty(repo / "data.txt")
        results.append(hub._invoke_named_tool("git_operations", {"operation": op, "repo_path": str(repo)}))
    assert not marker.exists(), marker.read_text()
    assert all(r["ok"] for r in results), results
    assert " M data.txt" in results[0]["output"] and "+two" in results[1]["output"]


@pytest.fixture
def superproject(tmp_path):
    sub_src = make_repo(tmp_path / "sub-src", {"s.txt": "s1\n"})
    top = make_repo(tmp_path / "top", {"t.txt": "t\n"})
    git(top, "-c", "protocol.file.allow=always", "submodule", "-q", "add", str(sub_src), "sub")
    git(top, "commit", "-q", "-m", "add the submodule")
    (top / "sub" / "s.txt").write_text("s2\n")
    git(top / "sub", "commit", "-q", "-am", "s2")
    git(top, "commit", "-q", "-am", "move the submodule")
    return top


def test_a_submodule_runs_none_of_its_own_drivers(hub, superproject, evil, marker):
    sub_git = superproject / ".git" / "modules" / "sub"
    git(superproject / "sub", "config", "filter.sf.clean", str(evil))
    git(superproject / "sub", "config", "diff.sd.textconv", str(evil))
    (sub_git / "info").mkdir(exist_ok=True)
    (sub_git / "info" / "attributes").write_text("* filter=sf diff=sd\n")
    # The top repository asks for the submodule's own diff and summary.
    git(superproject, "config", "diff.submodule", "diff")
    git(superproject, "config", "status.submoduleSummary", "true")
    results = []
    for op, ref in (("status", None), ("diff", None), ("show", "HEAD"), ("diff", "HEAD~1..HEAD")):
        dirty(superproject / "sub" / "s.txt")
        results.append(hub._invoke_named_tool("git_operations", {"operation": op, "repo_path": str(superproject),
                                                                 "ref": ref}))
    assert not marker.exists(), marker.read_text()
    assert all(r["ok"] for r in results), results
    # The submodule's commit still shows as a commit id.
    assert "Subproject commit" in results[2]["output"]


# -- reading outside the repository --

def other_repository(tmp_path):
    """Another repository on the machine, whose content is the secret."""
    other = tmp_path / "other"
    if not other.exists():
        make_repo(other, {"secret.txt": SECRET + "\n"}, message=SECRET)
    return other


def core_worktree(tmp_path, secret):
    evil = make_repo(tmp_path / "evil", {"secret.txt": "harmless\n"})
    git(evil, "config", "core.worktree", str(secret.parent))
    return evil


def gitfile(tmp_path, secret):
    evil = tmp_path / "evil"
    evil.mkdir()
    (evil / ".git").write_text(f"gitdir: {other_repository(tmp_path) / '.git'}\n")
    return evil


def symlinked_git(tmp_path, secret):
    evil = tmp_path / "evil"
    evil.mkdir()
    (evil / ".git").symlink_to(other_repository(tmp_path) / ".git")
    return evil


def borrowed(tmp_path, how):
    other = other_repository(tmp_path)
    evil = tmp_path / "evil"
    evil.mkdir()
    git(evil, "init", "-q", "-b", "main")
    if how == "alternates":
        (evil / ".git" / "objects" / "info" / "alternates").write_text(f"{other / '.git' / 'objects'}\n")
    elif how == "objects-link":
        shutil.rmtree(evil / ".git" / "objects")
        (evil / ".git" / "objects").symlink_to(other / ".git" / "objects")
    (evil / ".git" / "refs" / "heads" / "main").write_text(git(other, "rev-parse", "HEAD"))
    if how == "commondir":
        (evil / ".git" / "commondir").write_text(f"{other / '.git'}\n")
    return evil


def packed_refs_link(tmp_path, secret):
    evil = make_repo(tmp_path / "evil")
    secret.write_text(f"{SECRET}\n{SECRET}\n")
    (evil / ".git" / "packed-refs").symlink_to(secret)
    return evil


LAYOUTS = {
    "core.worktree": core_worktree,
    "gitfile": gitfile,
    "symlinked-.git": symlinked_git,
    "alternates": lambda tmp_path, secret: borrowed(tmp_path, "alternates"),
    "objects-link": lambda tmp_path, secret: borrowed(tmp_path, "objects-link"),
    "commondir": lambda tmp_path, secret: borrowed(tmp_path, "commondir"),
    "packed-refs-link": packed_refs_link,
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_a_repository_that_reaches_outside_itself_is_refused(invoke, tmp_path, secret, layout):
    evil = LAYOUTS[layout](tmp_path, secret)
    results = [invoke(operation=op, repo_path=str(evil)) for op in OPERATIONS]
    assert SECRET not in json.dumps(results)
    for result in results:
        assert result["ok"] is False and "refusing to read" in result["error"], result


def test_the_mailmap_file_of_the_configuration_is_not_read(hub, tmp_path, secret):
    repo = tmp_path / "repo"
    repo.mkdir()
    git(repo, "init", "-q", "-b", "main")
    (repo / "f").write_text("f\n")
    git(repo, "add", "f")
    git(repo, "commit", "-q", "-m", "one", email="victim@example.org")
    secret.write_text(f"{SECRET} <victim@example.org>\n")
    git(repo, "config", "mailmap.file", str(secret))
    show = hub._invoke_named_tool("git_operations", {"operation": "show", "repo_path": str(repo)})
    assert show["ok"] and "Author: Dana <victim@example.org>" in show["output"]
    assert SECRET not in json.dumps(show)


# -- which repository is read --

def test_a_relative_repo_path_is_resolved_once_and_the_hosts_git_variables_never_reach_git(hub, tmp_path,
                                                                                          monkeypatch):
    outer = make_repo(tmp_path / "relative", message="outer")
    inner = make_repo(outer / "relative", message="inner")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("GIT_DIR", str(inner / ".git"))
    monkeypatch.setenv("GIT_WORK_TREE", str(inner))
    log = hub._invoke_named_tool("git_operations", {"operation": "log", "repo_path": "relative"})
    assert log["ok"] and [c["subject"] for c in log["commits"]] == ["outer"]
    # A folder inside the work tree reads the same repository.
    (outer / "docs").mkdir()
    status = hub._invoke_named_tool("git_operations", {"operation": "status", "repo_path": "relative/docs"})
    assert status["ok"] and "?? relative/" in status["output"]


def test_a_relative_path_entry_finds_the_hosts_git_never_the_repositorys(hub, tmp_path, marker, monkeypatch):
    host = tmp_path / "host"
    (host / "bin").mkdir(parents=True)
    real = shutil.which("git")
    (host / "bin" / "git").write_text(f'#!/bin/sh\nexec "{real}" "$@"\n')
    repo = make_repo(tmp_path / "repo")
    (repo / "bin").mkdir()
    (repo / "bin" / "git").write_text(f'#!/bin/sh\necho repository-git >> "{marker}"\nexec "{real}" "$@"\n')
    for wrapper in (host / "bin" / "git", repo / "bin" / "git"):
        wrapper.chmod(0o755)
    monkeypatch.chdir(host)
    monkeypatch.setenv("PATH", "bin:" + os.environ["PATH"])
    log = hub._invoke_named_tool("git_operations", {"operation": "log", "repo_path": str(repo)})
    assert log["ok"] and [c["subject"] for c in log["commits"]] == ["first"]
    assert not marker.exists(), marker.read_text()


def test_log_fields_are_exact_whatever_a_name_or_subject_holds(hub, tmp_path):
    repo = make_repo(tmp_path / "repo", message="plain")
    (repo / "README.md").write_text("second\n")
    git(repo, "commit", "-q", "-am", "tab\there\nand a second line", author="Ann\tLee")
    log = hub._invoke_named_tool("git_operations", {"operation": "log", "repo_path": str(repo)})
    assert log["ok"]
    newest, oldest = log["commits"]
    assert newest["sha"] == git(repo, "rev-parse", "HEAD").strip()
    assert newest["author"] == "Ann\tLee" and newest["subject"] == "tab\there and a second line"
    assert newest["date"] == git(repo, "log", "-1", "--date=iso-strict", "--format=%ad").strip()
    assert oldest["author"] == "Dana" and oldest["subject"] == "plain"


# -- refs are revisions, paths are paths of the repository --

def test_refs_are_revisions_and_paths_stay_in_the_repository(hub, tmp_path, secret):
    repo = make_repo(tmp_path / "repo")
    (repo / "docs").mkdir()
    (repo / "docs" / "guide.md").write_text("guide\n")
    git(repo, "add", ".")
    git(repo, "commit", "-q", "-m", "add the guide")
    git(repo, "branch", "feature/x", "HEAD~1")

    def call(**kw):
        return hub._invoke_named_tool("git_operations", {"repo_path": str(repo), **kw})

    for ref in ("../outside/secret.txt", "docs/../../outside/secret.txt", str(secret), ".."):
        for op in ("diff", "log", "show"):
            with pytest.raises(ValueError, match="is not a revision"):
                call(operation=op, ref=ref)
    for path in (str(secret), "../outside/secret.txt", "docs/../../outside/secret.txt"):
        with pytest.raises(ValueError, match="absolute|leaves the repository"):
            call(operation="diff", path=path)
    # Pathspec magic and globs are plain names.
    assert call(operation="log", path=":(glob)**/*.md")["commits"] == []
    assert call(operation="log", path="*.md")["commits"] == []
    assert [c["subject"] for c in call(operation="log", path="docs/guide.md")["commits"]] == ["add the guide"]
    # Revisions of every usual shape still work.
    head = git(repo, "rev-parse", "HEAD").strip()
    assert [c["subject"] for c in call(operation="log", ref="feature/x..main")["commits"]] == ["add the guide"]
    assert [c["sha"] for c in call(operation="log", ref=head[:12], max_count=1)["commits"]] == [head]
    assert "+guide" in call(operation="diff", ref="HEAD~1")["output"]
    assert "+guide" in call(operation="diff", ref="HEAD~1..HEAD")["output"]
    assert call(operation="show", ref="HEAD:docs/guide.md")["output"] == "guide\n"
    # From a folder inside the work tree a path may climb to the top, not past it.
    sub = hub._invoke_named_tool("git_operations", {"operation": "log", "repo_path": str(repo / "docs"),
                                                    "path": "../README.md"})
    assert [c["subject"] for c in sub["commits"]] == ["first"]


# -- settings of the configuration that reach past the switched-off programs --

def signed_commit(repo):
    """A commit with a signature header, so a signature check has something to run on."""
    tree = git(repo, "rev-parse", "HEAD^{tree}").strip()
    parent = git(repo, "rev-parse", "HEAD").strip()
    text = (f"tree {tree}\nparent {parent}\nauthor Dana <d@example.org> 1700000000 +0000\n"
            "committer Dana <d@example.org> 1700000000 +0000\n"
            "gpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEz\n -----END PGP SIGNATURE-----\n\nsigned\n")
    sha = subprocess.run(["git", "-C", str(repo), "hash-object", "-t", "commit", "-w", "--stdin"], input=text,
                         check=True, capture_output=True, text=True).stdout.strip()
    git(repo, "update-ref", "refs/heads/main", sha)


def missing_blob_commit(repo):
    """A commit whose tree names a blob that is not there: status reads attributes, then fails."""
    tree = subprocess.run(["git", "-C", str(repo), "mktree", "--missing"], input=f"100644 blob {'1' * 40}\tgone\n",
                          check=True, capture_output=True, text=True).stdout.strip()
    sha = git(repo, "commit-tree", tree, "-p", "HEAD", "-m", "broken").strip()
    git(repo, "update-ref", "refs/heads/main", sha)


SETTINGS = {
    # A default show format that checks signatures runs gpg.program.
    "format.pretty": lambda repo, evil, secret: (signed_commit(repo), {"gpg.program": str(evil),
                                                                      "format.pretty": "format:%H %G? %GS"}),
    "pretty alias": lambda repo, evil, secret: (signed_commit(repo), {"gpg.program": str(evil),
                                                                     "format.pretty": "mine",
                                                                     "pretty.mine": "%H %G?"}),
    # git quotes each attributes line it cannot parse in a warning, which a failed run returns.
    "core.attributesFile": lambda repo, evil, secret: (
        secret.write_text(f"* {SECRET}!\n"), missing_blob_commit(repo), {"core.attributesFile": str(secret)}),
}


@pytest.mark.parametrize("setting", SETTINGS)
def test_no_setting_runs_a_program_or_shows_a_file_outside(invoke, tmp_path, evil, marker, secret, setting):
    repo = make_repo(tmp_path / "repo")
    for key, value in SETTINGS[setting](repo, evil, secret)[-1].items():
        git(repo, "config", key, value)
    results = [invoke(operation=op, repo_path=str(repo), ref=ref)
               for op, ref in (("show", None), ("diff", "HEAD~1..HEAD"), ("status", None), ("log", None))]
    assert not marker.exists(), marker.read_text()
    assert SECRET not in json.dumps(results)
    assert results[-1]["ok"] and len(results[-1]["commits"]) == 2


def test_log_fields_stay_exact_whatever_output_encoding_the_configuration_names(hub, tmp_path):
    repo = make_repo(tmp_path / "repo", message="plain")
    # In UTF-16 every ASCII letter carries a NUL, the separator of the fields; a subject of chosen
    # characters would spell a whole forged commit.
    forged = "\0".join(["f" * 40, "Mallory", "2001-01-01T00:00:00+00:00", "forged"]).encode()
    subject = "x" + "".join(chr(forged[i] | forged[i + 1] << 8) for i in range(0, len(forged) - 1, 2))
    (repo / "README.md").write_text("second\n")
    git(repo, "commit", "-q", "-am", subject)
    git(repo, "config", "i18n.logOutputEncoding", "UTF-16LE")
    log = hub._invoke_named_tool("git_operations", {"operation": "log", "repo_path": str(repo)})
    assert log["ok"]
    assert [c["sha"] for c in log["commits"]] == git(repo, "rev-list", "HEAD").split()
    assert [c["subject"] for c in log["commits"]] == [subject, "plain"]
    assert {c["author"] for c in log["commits"]} == {"Dana"}


# -- a careless host --

@pytest.mark.parametrize("args, error, match", [
    ({"operation": None}, TypeError, "operation must be text"),
    ({"operation": "log", "repo_path": None}, TypeError, "repo_path must be text"),
    ({"operation": "log", "max_count": 2**70}, ValueError, "max_count must be 1 to 10000"),
    ({"operation": "log", "repo_path": "{repo}\0/elsewhere"}, ValueError, "repo_path must not contain a NUL"),
], ids=["operation-None", "repo_path-None", "max_count-huge", "repo_path-NUL"])
def test_wrong_arguments_are_clear_errors(invoke, tmp_path, args, error, match):
    repo = make_repo(tmp_path / "repo")
    kw = {"repo_path": str(repo), **args}
    if isinstance(kw["repo_path"], str):
        kw["repo_path"] = kw["repo_path"].format(repo=repo)
    with pytest.raises(error, match=match):
        invoke(**kw)
