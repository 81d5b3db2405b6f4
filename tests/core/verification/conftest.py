import os
import stat

import pytest

from core.config import VTConfig

SYSTEM_PYTHON = "/usr/bin/python3"


@pytest.fixture
def repo(tmp_path):
    """A small repository: one passing test, a flake8 error, a type error and a bandit finding."""
    root = tmp_path / "repo"
    for d in ("core", "tests", "webapp"):
        (root / d).mkdir(parents=True)
    (root / "core" / "__init__.py").write_text("")
    (root / "webapp" / "__init__.py").write_text("")
    (root / "core" / "lintme.py").write_text("import os\n\n\ndef f():\n    return 1\n")
    (root / "core" / "typed.py").write_text("def g() -> int:\n    return 'not an int'\n")
    (root / "core" / "shell.py").write_text("import subprocess\n\n\ndef run(cmd):\n"
                                            "    return subprocess.call(cmd, shell=True)\n")
    (root / "tests" / "test_ok.py").write_text("def test_ok():\n    assert 1 + 1 == 2\n")
    (root / "setup.cfg").write_text("[mypy]\ncache_dir = /dev/null\n")
    return root


@pytest.fixture
def make_config(tmp_path):
    def make(**verification):
        return VTConfig(data_dir=str(tmp_path / "data"), verification=verification)
    return make


@pytest.fixture
def fake_bin(tmp_path, monkeypatch):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ.get('PATH', '')}")

    def add(name, body):
        path = bin_dir / name
        path.write_text("#!/bin/sh\n" + body)
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
        return path
    return add


@pytest.fixture(autouse=True)
def _system_python(monkeypatch):
    monkeypatch.setenv("PYTHON", SYSTEM_PYTHON)
