import os
import stat
import subprocess

import pytest

from core.config import VTConfig


@pytest.fixture
def make_config(tmp_path):
    def make(**presentation):
        script = presentation.pop("script", None)
        return VTConfig(data_dir=str(tmp_path / "data"), presentation={"project_root": str(tmp_path), **presentation},
                        presentation_renderer_script_path=script)
    return make


@pytest.fixture
def fake_bin(tmp_path, monkeypatch):
    """A directory of small executables at the front of PATH."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ.get('PATH', '')}")

    def add(name, body):
        path = bin_dir / name
        path.write_text("#!/bin/sh\n" + body)
        path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        return path
    add.dir = bin_dir
    return add


class Runner:
    """An injected runner: records every call and answers from a table."""

    def __init__(self, render=None, version=("v20.1.0\n", ""), check=(0, "ready\n", "")):
        self.calls = []
        self.render = render
        self.version = version
        self.check = check

    def __call__(self, command, cwd):
        self.calls.append((list(command), cwd))
        if command[1:] == ["--version"]:
            out, err = self.version
            return subprocess.CompletedProcess(command, 0, out, err)
        if command[-1] == "--check":
            rc, out, err = self.check
            return subprocess.CompletedProcess(command, rc, out, err)
        if self.render is None:
            return subprocess.CompletedProcess(command, 0, "", "")
        return self.render(command, cwd)


@pytest.fixture
def runner_cls():
    return Runner


@pytest.fixture(autouse=True)
def _in_tmp(tmp_path, monkeypatch):
    # The renderer's children run in the working directory unless told otherwise.
    monkeypatch.chdir(tmp_path)
