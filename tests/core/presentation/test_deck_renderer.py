"""The deck renderer: files on disk, the deck specification, the
environment probes and the three outcomes of a render."""

import json
import logging
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import threading
import time
import zipfile

import pytest

from core.presentation import deck_renderer
from core.presentation.deck_planner import DeckPlanner
from core.presentation.deck_renderer import DeckRenderer, RenderPaths
from core.presentation.models import PresentationDeckType, PresentationRequest, SlideSpec

THUMBS = "Thumbnail dependencies not fully available; install LibreOffice and poppler-utils for previews."
NOT_READY = "Presentation renderer is not ready; wrote the normalized spec but did not generate a .pptx file."
FAILED = "Renderer invocation failed or did not produce the expected .pptx output."


def expected_spec(request, slides, pptx_path):
    meta = {
        "audience": request.audience.value, "author": request.author, "company": request.company,
        "deck_type": request.deck_type.value, "footer_text": request.footer_text, "metadata": request.metadata,
        "output_path": str(pptx_path), "scope": request.log_scope(),
        "source_artifact_ids": list(request.source_artifact_ids), "source_paths": list(request.source_paths),
        "subtitle": request.subtitle, "theme": request.theme, "title": request.title,
    }
    return json.dumps({"meta": meta, "slides": [s.as_dict() for s in slides]}, indent=2, sort_keys=True)


SPEC_CASES = {
    "astral title": (dict(title="Roadmap \U0001F680 \u00e9t\u00e9"), 2),
    "DEL and controls": (dict(title="a\x7fb\x00c\t\"q\"\\", footer_text="\x1f"), 1),
    "nested metadata": (dict(title="M", metadata={"z": {"b": [1.5, None, True, 1e16], "a": {}, "n": {10: "x", 9: 2}},
                                             "A": [], "é": 2, "t": (1, "u")},
                             author="Ann", company="Co", theme="dark", source_paths=["b", "a"],
                             source_artifact_ids=("x",), project_id="p", environment="prod"), 3),
    "no slides": (dict(title="Empty"), 0),
    "lone surrogates": (dict(title="bad \ud800 title", metadata={"k\udfff": "v\ud83d"}), 1),
}


@pytest.mark.parametrize("case", SPEC_CASES, ids=list(SPEC_CASES))
def test_spec_file_is_byte_for_byte_pythons_json(case, make_config, tmp_path):
    fields, n = SPEC_CASES[case]
    request = PresentationRequest(**fields)
    slides = [SlideSpec(title=f"S{i}", bullets=[f"b{i}", "\u2603"], metadata={"y": i, "x": [i]}) for i in range(n)]
    renderer = DeckRenderer(make_config())
    paths = renderer.build_render_paths(request)
    assert renderer.write_spec(request, slides, paths) == paths.spec_path
    data = paths.spec_path.read_bytes()
    assert data == expected_spec(request, slides, paths.pptx_path).encode("ascii")
    assert data.isascii() and not data.endswith(b"\n")
    renderer.write_spec(request, slides, paths)
    assert paths.spec_path.read_bytes() == data


def test_a_value_without_json_form_fails_before_the_file_is_touched(make_config):
    renderer = DeckRenderer(make_config())
    good = PresentationRequest(title="T")
    paths = renderer.build_render_paths(good)
    renderer.write_spec(good, [], paths)
    before = paths.spec_path.read_bytes()
    bad = PresentationRequest(title="T", metadata={"when": object()})
    with pytest.raises(TypeError, match="not JSON serializable"):
        renderer.write_spec(bad, [], paths)
    assert paths.spec_path.read_bytes() == before


def test_render_paths_layout(make_config, tmp_path, caplog):
    cfg = make_config()
    renderer = DeckRenderer(cfg)
    request = PresentationRequest(title="Board Update", project_id="p1")
    stem = request.normalized_basename()
    caplog.set_level(logging.DEBUG, logger="core.presentation.deck_renderer")
    paths = renderer.build_render_paths(request)
    assert isinstance(paths, RenderPaths)
    assert paths.pptx_path == cfg.presentation_output_dir / f"{stem}.pptx"
    assert paths.spec_path == cfg.presentation_spec_dir / f"{stem}.json"
    assert paths.thumbnail_dir == cfg.presentation_thumbnail_dir / stem
    assert all(p.is_dir() for p in (paths.output_dir, paths.spec_dir, paths.thumbnail_dir))
    (paths.thumbnail_dir / "old.png").write_bytes(b"x")
    renderer.build_render_paths(request)
    assert (paths.thumbnail_dir / "old.png").exists()
    assert f"Built presentation render paths {paths!r}" in caplog.messages
    other = renderer.build_render_paths(PresentationRequest(title="Board Update", project_id="p2"))
    assert other.pptx_path != paths.pptx_path


def test_construction(make_config, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    cfg = make_config(node_binary="nodejs-x", script="~/r/render.js")
    r = DeckRenderer(cfg, project_root="", node_binary="")
    assert (r.project_root, r.node_binary) == (tmp_path.resolve(), "nodejs-x")
    assert r.renderer_script == pathlib.Path.home() / "r/render.js"
    assert DeckRenderer(make_config(script="rel/render.js")).renderer_script == pathlib.Path("rel/render.js")
    link = tmp_path / "link"
    link.symlink_to(tmp_path)
    assert DeckRenderer(cfg, project_root=str(link)).project_root == tmp_path.resolve()
    shipped = DeckRenderer(make_config()).renderer_script
    assert shipped == deck_renderer.DEFAULT_RENDERER_SCRIPT and shipped.is_file()
    with pytest.raises(ValueError):
        DeckRenderer(cfg, node_binary="no\x00de")


def test_inspection_with_nothing_available(make_config, runner_cls, monkeypatch, tmp_path, caplog):
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    runner = runner_cls()
    r = DeckRenderer(make_config(node_binary="node", script=str(tmp_path / "missing.js")), runner=runner)
    caplog.set_level(logging.DEBUG, logger="core.presentation.deck_renderer")
    d = r.inspect_environment()
    assert runner.calls == []
    assert (d.node_available, d.renderer_script_exists, d.dependency_installed, d.thumbnail_dependencies_available) \
        == (False, False, False, False)
    assert (d.node_version, d.stdout, d.stderr) == (None, "", "")
    assert d.messages == ["Node binary 'node' is not available.", f"Renderer script not found: {tmp_path}/missing.js",
                          THUMBS]
    assert [(rec.levelname, rec.getMessage()) for rec in caplog.records] == [
        ("INFO", f"Inspecting presentation renderer environment node_binary=node renderer_script={tmp_path}/missing.js"),
        ("WARNING", "Presentation renderer node binary missing node_binary=node"),
        ("WARNING", f"Presentation renderer script missing path={tmp_path}/missing.js"),
        ("INFO", "Presentation thumbnail dependencies unavailable."),
    ]


PROBE_CASES = {
    "check passes and prints": ((0, "ready\n", ""), True, "ready\n", "", ["ready"], "passed"),
    "check fails on stderr": ((3, "", "  missing jszip \n"), False, "v1\n", "  missing jszip \n", ["missing jszip"],
                              "failed returncode=3 message='missing jszip'"),
    "check fails silently": ((1, None, None), False, "v1\n", "", [], "failed returncode=1 message=''"),
    "whitespace stdout wins": ((2, "\n", "err"), False, "\n", "err", [], "failed returncode=2 message=''"),
}


@pytest.mark.parametrize("case", PROBE_CASES, ids=list(PROBE_CASES))
def test_dependency_probe(case, make_config, runner_cls, fake_bin, tmp_path, caplog):
    check, installed, out, err, messages, logged = PROBE_CASES[case]
    fake_bin("node", "exit 0\n")
    fake_bin("soffice", "exit 0\n")
    fake_bin("pdftoppm", "exit 0\n")
    script = tmp_path / "render.js"
    script.write_text("//")
    runner = runner_cls(version=("v1\n", ""), check=check)
    r = DeckRenderer(make_config(script=str(script)), runner=runner)
    caplog.set_level(logging.INFO, logger="core.presentation.deck_renderer")
    d = r.inspect_environment()
    assert runner.calls == [(["node", "--version"], str(tmp_path)), (["node", str(script), "--check"], str(tmp_path))]
    assert (d.node_available, d.node_version, d.dependency_installed, d.thumbnail_dependencies_available) == \
        (True, "v1", installed, True)
    assert (d.stdout, d.stderr, d.messages) == (out, err, messages)
    assert any(f"dependency check {logged}" in m for m in caplog.messages)


def test_runtime_by_path_and_missing_office_tools(make_config, runner_cls, fake_bin, tmp_path, monkeypatch):
    node = fake_bin("mynode", "exit 0\n")
    fake_bin("pdftoppm", "exit 0\n")
    monkeypatch.setenv("PATH", str(fake_bin.dir))
    runner = runner_cls(version=("", ""))
    r = DeckRenderer(make_config(node_binary=str(node), script=str(tmp_path / "none.js")), runner=runner)
    d = r.inspect_environment()
    assert [c[0] for c in runner.calls] == [[str(node), "--version"]]
    assert (d.node_available, d.node_version, d.stdout, d.dependency_installed) == (True, None, "", False)
    assert d.messages == [f"Renderer script not found: {tmp_path}/none.js", THUMBS]
    node.chmod(0o644)
    assert DeckRenderer(make_config(node_binary=str(node)), runner=runner).inspect_environment().node_available is False


def writes_deck(command, cwd):
    spec = json.loads(pathlib.Path(command[2]).read_text())
    pathlib.Path(spec["meta"]["output_path"]).write_bytes(b"deck")
    return subprocess.CompletedProcess(command, 0, "wrote\n", None)


@pytest.fixture
def ready(make_config, fake_bin, tmp_path, monkeypatch):
    fake_bin("node", "exit 0\n")
    monkeypatch.setenv("PATH", str(fake_bin.dir))  # no office tools, whatever the machine has
    script = tmp_path / "render.js"
    script.write_text("//")
    return make_config(script=str(script))


def test_not_ready_writes_the_spec_and_runs_nothing(make_config, runner_cls, tmp_path, monkeypatch, caplog):
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    runner = runner_cls()
    r = DeckRenderer(make_config(), runner=runner)
    request = PresentationRequest(title="T", include_thumbnails=True)
    caplog.set_level(logging.WARNING, logger="core.presentation.deck_renderer")
    res = r.render(request, [SlideSpec(title="a")])
    assert runner.calls == []
    assert (res.ok, res.pptx_path, res.renderer_stdout, res.slide_count) == (False, None, "", 1)
    assert res.summary == "Presentation spec created; renderer dependencies missing."
    assert res.warnings[-1] == NOT_READY and res.warnings[:-1] == res.diagnostics.messages
    assert [a.artifact_type for a in res.artifacts] == ["presentation_spec"]
    assert res.artifacts[0].metadata == {"slide_count": 1, "deck_type": "architecture"}
    assert res.thumbnail_dir == r.build_render_paths(request).thumbnail_dir
    assert json.loads(res.spec_path.read_text())["slides"][0]["title"] == "a"
    assert "Presentation render skipped title='T' warnings=[" in caplog.messages[-1]


def test_success_with_thumbnails(ready, runner_cls, tmp_path, caplog):
    runner = runner_cls(render=writes_deck)
    r = DeckRenderer(ready, runner=runner)
    request = PresentationRequest(title="Q", include_thumbnails=True, deck_type=PresentationDeckType.DELIVERY_STATUS)
    caplog.set_level(logging.DEBUG, logger="core.presentation.deck_renderer")
    res = r.render(request, [SlideSpec(title="only")])
    paths = r.build_render_paths(request)
    assert runner.calls[-1] == (["node", str(r.renderer_script), str(paths.spec_path), "--thumbnails",
                                 str(paths.thumbnail_dir)], str(tmp_path))
    assert (res.ok, res.pptx_path, res.summary) == (True, paths.pptx_path, "Generated presentation deck with 1 slide(s).")
    assert res.deck_type is PresentationDeckType.DELIVERY_STATUS
    assert [(a.artifact_type, a.path, a.metadata) for a in res.artifacts[1:]] == [
        ("presentation_deck", paths.pptx_path, {"deck_type": "delivery_status", "title": "Q"}),
        ("presentation_thumbnails", paths.thumbnail_dir, {"requested": True})]
    assert THUMBS in res.warnings and NOT_READY not in res.warnings
    assert (res.renderer_stdout, res.renderer_stderr, res.diagnostics.stdout) == ("wrote\n", "", "wrote\n")
    assert "Presentation renderer completed returncode=0 stdout_len=6 stderr_len=0" in caplog.messages


def test_failed_runs_and_an_earlier_deck(ready, runner_cls):
    def exit_with(rc):
        return lambda command, cwd: subprocess.CompletedProcess(command, rc, None, "boom" if rc else None)
    request = PresentationRequest(title="Same")
    res = DeckRenderer(ready, runner=runner_cls(render=exit_with(0))).render(request, [])
    # Exit 0 without writing: no deck.
    assert (res.ok, res.pptx_path, res.summary, res.warnings[-1]) == \
        (False, None, "Presentation generation failed after renderer invocation.", FAILED)
    assert len(res.artifacts) == 1 and res.thumbnail_dir is None
    ok = DeckRenderer(ready, runner=runner_cls(render=writes_deck)).render(request, [])
    assert ok.ok and ok.summary == "Generated presentation deck with 0 slide(s)."
    # An earlier deck left in place is reported, never taken for this run's output.
    for rc in (0, 1):
        res = DeckRenderer(ready, runner=runner_cls(render=exit_with(rc))).render(request, [])
        assert (res.ok, res.pptx_path, len(res.artifacts)) == (False, ok.pptx_path, 1)
        assert res.renderer_stderr == ("boom" if rc else "")


def test_a_real_render_through_the_shipped_renderer(make_config):
    r = DeckRenderer(make_config())
    request = PresentationRequest(title="Platform \u00e9 Architecture", bullets=["API gateway", "Event bus", "Store"],
                                  project_id="p")
    slides = DeckPlanner().plan(request)
    slides[1].notes.append("Speak to the \u2603 & <edges>")
    res = r.render(request, slides)
    assert res.ok, res.warnings
    assert res.diagnostics.dependency_installed and res.diagnostics.node_version.startswith("v")
    with zipfile.ZipFile(res.pptx_path) as z:
        assert z.testzip() is None
        names = sorted(n for n in z.namelist() if n.startswith("ppt/slides/slide"))
        assert names == sorted(f"ppt/slides/slide{i}.xml" for i in range(1, len(slides) + 1))
        for i, slide in enumerate(slides, 1):
            xml = z.read(f"ppt/slides/slide{i}.xml").decode()
            assert f"<a:t>{slide.title}</a:t>" in xml
            for b in slide.bullets:
                assert f"<a:t>{b.replace('&', '&amp;')}</a:t>" in xml
        assert "Speak to the \u2603 &amp; &lt;edges&gt;" in z.read("ppt/notesSlides/notesSlide2.xml").decode()
        assert f'slides/slide{len(slides)}.xml' in z.read("ppt/_rels/presentation.xml.rels").decode()


def test_shipped_renderer_reports_thumbnails_unavailable(make_config, monkeypatch, tmp_path):
    only_node = tmp_path / "only-node"
    only_node.mkdir()
    (only_node / "node").symlink_to(shutil.which("node"))
    monkeypatch.setenv("PATH", str(only_node))
    res = DeckRenderer(make_config()).render(PresentationRequest(title="T", include_thumbnails=True),
                                             [SlideSpec(title="a")])
    assert res.ok and "thumbnails unavailable" in res.renderer_stderr


def children_zombies():
    me = str(os.getpid())
    out = []
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[1] == me and fields[0] == "Z":
            out.append(stat.parent.name)
    return out


@pytest.mark.parametrize("body,timeout_s,expect", [
    ("sleep 60\n", 1, "timed out after 1 s"),
    # Time enough to print: the output cap, not the time-out, ends this one.
    ("head -c 100000000 /dev/zero | tr '\\0' x\n", 20, "truncated"),
], ids=["hangs", "prints-100MB"])
def test_misbehaving_renderers_are_bounded(body, timeout_s, expect, make_config, fake_bin, tmp_path):
    fake_bin("node", 'case "$2" in --check) echo ready; exit 0;; esac\n[ "$1" = --version ] && exit 0\n' + body)
    script = tmp_path / "render.js"
    script.write_text("//")
    r = DeckRenderer(make_config(script=str(script), render_timeout_s=timeout_s))
    started = time.monotonic()
    res = r.render(PresentationRequest(title="T"), [])
    assert time.monotonic() - started < 30
    assert not res.ok and res.warnings[-1] == FAILED
    assert expect in res.renderer_stderr + res.renderer_stdout[-200:]
    assert len(res.renderer_stdout) <= 16 * 1024 * 1024 + 100
    assert children_zombies() == []


def test_platform_secrets_never_reach_the_renderer(make_config, fake_bin, tmp_path, monkeypatch):
    env_file = tmp_path / "env.txt"
    fake_bin("node", f'case "$2" in --check) echo ready; exit 0;; esac\n[ "$1" = --version ] && exit 0\n'
                     f'env > {env_file}\nread line && echo "stdin:$line" >> {env_file}\nexit 0\n')
    script = tmp_path / "render.js"
    script.write_text("//")
    for name in ("OPENAI_API_KEY", "ES_PASSWORD", "MS_CLIENT_SECRET", "VT_MS_TOKEN", "VT_PROMPT_PRIVACY_MASTER_KEY"):
        monkeypatch.setenv(name, "s3cret")
    monkeypatch.setenv("HARMLESS_SETTING", "kept")
    monkeypatch.setenv("UNLISTED_SETTING", "dropped")
    DeckRenderer(make_config(script=str(script), pass_env=["HARMLESS_SETTING"])).render(
        PresentationRequest(title="T"), [])
    seen = env_file.read_text()
    assert "s3cret" not in seen and "HARMLESS_SETTING=kept" in seen and "stdin:" not in seen
    assert "UNLISTED_SETTING" not in seen



def test_the_shipped_renderer_never_writes_through_a_planted_link(make_config, fake_bin, tmp_path):
    # node as the same process (exec keeps the pid) after a link is planted
    # where the renderer puts its temporary file.
    victim = tmp_path / "victim.txt"
    victim.write_text("precious")
    config = make_config()
    request = PresentationRequest(title="Linked", project_id="p")
    pptx = DeckRenderer(config).build_render_paths(request).pptx_path
    fake_bin("node", f'[ "$#" -eq 2 ] && ln -s {victim} "{pptx}.$$.tmp"\nexec {shutil.which("node")} "$@"\n')
    res = DeckRenderer(config).render(request, [SlideSpec(title="a")])
    assert res.ok, res.renderer_stderr
    assert victim.read_text() == "precious"
    assert not pptx.is_symlink() and zipfile.is_zipfile(pptx)


def test_a_link_planted_as_the_render_lock_creates_nothing_elsewhere(make_config, tmp_path):
    config = make_config()
    request = PresentationRequest(title="Locked", project_id="p")
    paths = DeckRenderer(config).build_render_paths(request)
    target = tmp_path / "elsewhere-created"
    (paths.spec_dir / f".{paths.spec_path.stem}.lock").symlink_to(target)
    with pytest.raises(OSError):
        DeckRenderer(config).render(request, [SlideSpec(title="a")])
    assert not target.exists() and not paths.pptx_path.exists()

def test_sixteen_threads_render_one_request_one_at_a_time(ready, runner_cls):
    active, peak, lock = [0], [0], threading.Lock()

    def slow(command, cwd):
        with lock:
            active[0] += 1
            peak[0] = max(peak[0], active[0])
        time.sleep(0.01)
        spec = json.loads(pathlib.Path(command[2]).read_text())
        out = pathlib.Path(spec["meta"]["output_path"])
        out.write_bytes(out.read_bytes() + b"x" if out.exists() else b"x")
        with lock:
            active[0] -= 1
        return subprocess.CompletedProcess(command, 0, "", "")
    r = DeckRenderer(ready, runner=runner_cls(render=slow))
    request = PresentationRequest(title="Shared")
    results = [None] * 16

    def work(i):
        results[i] = r.render(request, [SlideSpec(title=str(i))])
    threads = [threading.Thread(target=work, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert peak[0] == 1 and all(res.ok for res in results)
    assert results[0].pptx_path.read_bytes() == b"x" * 16


def test_interpreter_exit_with_a_daemon_thread_inside_a_render(ready, tmp_path):
    node = tmp_path / "bin" / "node"
    marker = f"{os.getpid()}{time.monotonic_ns() % 10**9:09d}"  # the renderer's sleep, found by its command line
    node.write_text('#!/bin/sh\ncase "$2" in --check) echo ready; exit 0;; esac\n[ "$1" = --version ] && exit 0\n'
                    f'/bin/sleep 120.{marker}\n')  # PATH has only the fake node
    code = textwrap.dedent(f"""
        import os, sys, threading, time
        sys.path[:0] = {sys.path!r}
        from core.config import VTConfig
        from core.presentation.deck_renderer import DeckRenderer
        from core.presentation.models import PresentationRequest
        cfg = VTConfig(data_dir={str(tmp_path / 'd')!r}, presentation={{"project_root": {str(tmp_path)!r}}},
                       presentation_renderer_script_path={str(tmp_path / 'render.js')!r})
        r = DeckRenderer(cfg, node_binary={str(node)!r})
        threading.Thread(target=r.render, args=(PresentationRequest(title="T"), []), daemon=True).start()
        def rendering():
            for entry in os.listdir("/proc"):
                try:
                    if entry.isdigit() and int(entry) != os.getpid() and \\
                            b"120.{marker}" in open(f"/proc/{{entry}}/cmdline", "rb").read():
                        return True
                except OSError:  # a process that ended meanwhile
                    pass
            return False
        deadline = time.monotonic() + 60
        while not rendering() and time.monotonic() < deadline:
            time.sleep(0.01)
        print("leaving" if rendering() else "the renderer never started", flush=True)
    """)
    started = time.monotonic()
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    # Well short of the two minutes the renderer would run.
    assert proc.stdout == "leaving\n" and time.monotonic() - started < 45


def test_start_failure_and_nul_in_a_command(tmp_path):
    with pytest.raises(FileNotFoundError):
        deck_renderer._default_runner([str(tmp_path / "nothing")], str(tmp_path))
    with pytest.raises(ValueError):
        deck_renderer._default_runner(["echo", "a\x00b"], str(tmp_path))
    done = deck_renderer._default_runner(["sh", "-c", "printf 'a\\r\\nb\\rc\\377'; echo e >&2"], str(tmp_path))
    assert (done.returncode, done.stdout, done.stderr) == (0, "a\nb\nc\ufffd", "e\n")


def test_lone_surrogates_reach_the_shipped_renderer_as_replacement_characters(make_config):
    request = PresentationRequest(title="Half \ud83d a pair", metadata={"k\udc00": "v"})
    res = DeckRenderer(make_config()).render(request, [SlideSpec(title="t\udfff", bullets=["\ud800"])])
    assert res.ok, res.warnings
    assert b"\\ud83d" in res.spec_path.read_bytes()
    with zipfile.ZipFile(res.pptx_path) as z:
        assert "<a:t>t\ufffd</a:t>" in z.read("ppt/slides/slide1.xml").decode("utf-8")


FAKE_RENDERERS = {
    "fails its check": ('case "$2" in --check) echo "jszip missing" >&2; exit 1;; esac\n'
                        '[ "$1" = --version ] && echo v9 && exit 0\nexit 0\n', NOT_READY, "jszip missing"),
    "exits 1": ('case "$2" in --check) echo ready; exit 0;; esac\n[ "$1" = --version ] && exit 0\n'
                'echo "cannot render" >&2; exit 1\n', FAILED, "cannot render"),
    "exits 0 without writing": ('case "$2" in --check) echo ready; exit 0;; esac\n[ "$1" = --version ] && exit 0\n'
                                'exit 0\n', FAILED, ""),
}


@pytest.mark.parametrize("case", FAKE_RENDERERS, ids=list(FAKE_RENDERERS))
def test_small_renderer_scripts_through_the_default_runner(case, make_config, fake_bin, tmp_path):
    body, last_warning, stderr = FAKE_RENDERERS[case]
    fake_bin("node", body)
    script = tmp_path / "render.js"
    script.write_text("//")
    res = DeckRenderer(make_config(script=str(script))).render(PresentationRequest(title="T"), [SlideSpec()])
    assert (res.ok, res.pptx_path, res.warnings[-1]) == (False, None, last_warning)
    assert stderr in res.diagnostics.stderr


WITHHELD = ("NODE_PATH is set in the host's environment but not in presentation.pass_env, so the renderer did not "
            "see it; list it there if the renderer needs it.")
# A renderer whose packages are found through NODE_PATH, as a custom one installed beside its own modules is.
NEEDS_NODE_PATH = ('[ "$1" = --version ] && { echo v20.0.0; exit 0; }\n'
                   'if [ -z "$NODE_PATH" ]; then echo "pptxgenjs missing" >&2; exit 1; fi\n'
                   '[ "$2" = --check ] && exit 0\nexit 1\n')


@pytest.mark.parametrize("host_has_it, listed, note", [
    (True, False, True),    # withheld: the message says which setting to change
    (True, True, False),    # listed: the renderer sees it and is ready
    (False, False, False),  # not set at all: nothing was withheld
], ids=["withheld", "listed", "unset"])
def test_a_renderer_missing_a_withheld_node_path_names_pass_env(host_has_it, listed, note, make_config, fake_bin,
                                                                 tmp_path, monkeypatch):
    fake_bin("node", NEEDS_NODE_PATH)
    script = tmp_path / "render.js"
    script.write_text("//")
    monkeypatch.delenv("NODE_PATH", raising=False)
    if host_has_it:
        monkeypatch.setenv("NODE_PATH", str(tmp_path / "node_modules"))
    config = make_config(script=str(script), pass_env=["NODE_PATH"] if listed else ["HARMLESS_SETTING"])
    d = DeckRenderer(config).inspect_environment()
    assert d.dependency_installed is listed
    if listed:
        assert "pptxgenjs missing" not in d.messages and WITHHELD not in d.messages
        return
    assert d.messages[0] == "pptxgenjs missing"
    assert (WITHHELD in d.messages) is note
    res = DeckRenderer(config).render(PresentationRequest(title="T"), [])
    assert res.ok is False and res.warnings[-1] == NOT_READY
    assert (WITHHELD in res.warnings) is note


def test_a_render_that_fails_without_a_withheld_node_path_names_pass_env(make_config, fake_bin, tmp_path,
                                                                          monkeypatch):
    # Ready by its check, the renderer needs its packages only to render.
    fake_bin("node", '[ "$1" = --version ] && exit 0\n[ "$2" = --check ] && exit 0\n'
                     'if [ -z "$NODE_PATH" ]; then echo "Cannot find module pptxgenjs" >&2; exit 1; fi\nexit 1\n')
    script = tmp_path / "render.js"
    script.write_text("//")
    monkeypatch.setenv("NODE_PATH", str(tmp_path / "node_modules"))
    res = DeckRenderer(make_config(script=str(script))).render(PresentationRequest(title="T"), [])
    assert res.ok is False and "Cannot find module pptxgenjs" in res.renderer_stderr
    assert res.warnings[-2:] == [WITHHELD, FAILED]
    # A host's own runner builds the child's environment itself: no word of pass_env.
    def runner(command, cwd):
        return subprocess.CompletedProcess(command, 1 if command[-1] != "--check" else 0, "", "failed")
    res = DeckRenderer(make_config(script=str(script)), runner=runner).render(PresentationRequest(title="T"), [])
    assert res.ok is False and WITHHELD not in res.warnings
