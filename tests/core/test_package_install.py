"""The package as a new user meets it: a wheel that installs into a clean
virtual environment and runs the main job there, modules that load the
shared library beside them, and one plain sentence on the wrong interpreter."""

import os
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import core

ROOT = Path(__file__).resolve().parents[2]
TREE = Path(core.__file__).resolve().parent.parent  # <build>/python
BUILD = TREE.parent

# Imports every module of the installed packages (extensions and Python
# sources, packages by their __init__) and prints their names.
IMPORT_EVERY_MODULE = r"""
import importlib, importlib.util, os, sys

def modules(base):
    found = set()
    for top in ("core", "pursuva", "taskloom"):
        for dirpath, dirnames, filenames in os.walk(os.path.join(base, top)):
            dirnames[:] = [d for d in dirnames if d not in ("_native", "__pycache__")]
            rel = os.path.relpath(dirpath, base).split(os.sep)
            for f in filenames:
                if f.endswith((".so", ".py")):
                    stem = f.split(".")[0]
                    found.add(".".join(rel if stem == "__init__" else rel + [stem]))
    return found

base = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(importlib.util.find_spec("core").origin))
names = sorted(modules(base))
if len(sys.argv) == 1:
    for name in names:
        importlib.import_module(name)
print("\n".join(names))
"""


def readme_example(title_words):
    """The README's Python example whose lead-in names `title_words`."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    found = re.search(r"\*\*%s[^*]*\*\*.*?^```python\n(.*?)^```$" % re.escape(title_words), text, re.M | re.S)
    assert found, title_words
    return found.group(1)


def copy_tree(src, dst, ignore=()):
    """A copy of a build tree's package: hard links where the file system
    allows (a sanitizer build's tree is gigabytes), the path still the copy's."""
    def link(a, b):
        try:
            os.link(a, b)
        except OSError:
            shutil.copy2(a, b)
    shutil.copytree(src, dst, ignore=shutil.ignore_patterns("__pycache__", *ignore), copy_function=link)


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "PIP_", "VIRTUAL_ENV"))}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", **extra)
    return env


def venv_unavailable():
    try:
        import ensurepip  # noqa: F401
        import venv  # noqa: F401
    except ImportError as e:
        return "this interpreter has no venv/ensurepip (%s)" % e
    return None


def sanitizer_tree():
    """Whether the tree under test was built with sanitizers: the wheel backend
    builds a release tree, and rebuilding this one would replace the library
    the other tests are running."""
    cache = BUILD / "CMakeCache.txt"
    if not cache.exists():
        return False
    for line in cache.read_text(errors="replace").splitlines():
        if line.startswith("VT_SANITIZE:"):
            return bool(line.split("=", 1)[1].strip())
    return False


@pytest.mark.skipif(venv_unavailable() is not None, reason=venv_unavailable() or "")
@pytest.mark.skipif(sanitizer_tree(), reason="the build tree under test is a sanitizer build, not a release tree")
def test_wheel_installs_in_a_clean_venv_and_runs_the_main_job(tmp_path):
    env_dir = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(env_dir)], check=True, env=clean_env(), timeout=300)
    py = env_dir / "bin" / "python"
    wheels = tmp_path / "wheels"
    # pip drives the in-tree backend offline; it reuses this build tree.
    subprocess.run([str(py), "-m", "pip", "wheel", str(ROOT), "--no-deps", "-w", str(wheels), "-q"],
                   check=True, env=clean_env(VT_BUILD=str(BUILD)), timeout=1800, cwd=tmp_path)
    (wheel,) = wheels.glob("veltrane_core-*-cp312-cp312-linux_*.whl")
    with zipfile.ZipFile(wheel) as zf:
        names = set(zf.namelist())
    assert {"core/__init__.py", "core/py.typed", "core/tenancy_scope.pyi", "taskloom/py.typed",
            "pursuva/__init__.py", "pursuva/py.typed", "pursuva/db.pyi"} <= names
    top_level = next(n for n in names if n.endswith(".dist-info/top_level.txt"))
    with zipfile.ZipFile(wheel) as zf:
        assert zf.read(top_level).decode().split() == ["core", "pursuva", "taskloom"]
    assert any(n.startswith("core/_native/libveltrane.so") for n in names)
    assert any(n.endswith(".dist-info/RECORD") for n in names)

    subprocess.run([str(py), "-m", "pip", "install", "-q", str(wheel)], check=True, env=clean_env(), timeout=600)
    work = tmp_path / "elsewhere"
    work.mkdir()
    job = shutil.copy(ROOT / "examples" / "main_job.py", work / "main_job.py")
    run = subprocess.run([str(py), job, "--state-dir", str(work / "state")], cwd=work, env=clean_env(),
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    assert "answer (governed" in run.stdout and "[REDACTED]" in run.stdout and "verifies" in run.stdout
    assert "hunter2" not in run.stdout

    probe = subprocess.run(
        [str(py), "-c", "import core, inspect, importlib.metadata as md, core.utils.sanitize as s;"
                        "print(core.__file__); print(core.__version__, md.version('veltrane-core'));"
                        "print(inspect.signature(s.sanitize))"],
        cwd=work, env=clean_env(), capture_output=True, text=True, timeout=120)
    assert probe.returncode == 0, probe.stderr
    where, versions, sig = probe.stdout.splitlines()
    assert where.startswith(str(env_dir)) and not where.startswith(str(ROOT))
    version, dist_version = versions.split()
    assert version == dist_version and version.count(".") >= 1
    assert sig == "(text)"

    # Every module the build made imports from the installed wheel, pursuva included.
    built = subprocess.run([sys.executable, "-c", IMPORT_EVERY_MODULE, str(TREE)], capture_output=True, text=True,
                           timeout=120, check=True).stdout.split()
    imported = subprocess.run([str(py), "-c", IMPORT_EVERY_MODULE], cwd=work, env=clean_env(), capture_output=True,
                              text=True, timeout=600)
    assert imported.returncode == 0, imported.stderr
    assert imported.stdout.split() == built and {"pursuva.db", "core.ai.converse_hub", "taskloom.schema"} <= set(built)

    # A README example, as printed, against the installed package.
    example = work / "readme_example.py"
    example.write_text(readme_example("Ingest a PDF and search it"), encoding="utf-8")
    run = subprocess.run([str(py), str(example)], cwd=work, env=clean_env(TMPDIR=str(work)), capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "seven years" in run.stdout


@pytest.mark.skipif(venv_unavailable() is not None, reason=venv_unavailable() or "")
@pytest.mark.skipif(sanitizer_tree(), reason="the build tree under test is a sanitizer build, not a release tree")
def test_an_editable_install_imports_from_the_build_tree(tmp_path):
    env_dir = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(env_dir)], check=True, env=clean_env(), timeout=300)
    py = env_dir / "bin" / "python"
    done = subprocess.run([str(py), "-m", "pip", "install", "-q", "-e", str(ROOT)], env=clean_env(VT_BUILD=str(BUILD)),
                          capture_output=True, text=True, timeout=1800, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    probe = subprocess.run([str(py), "-c", "import core, core.utils.sanitize as s; print(core.__file__);"
                                           "print(s.sanitize('token=abc'))"],
                           cwd=tmp_path, env=clean_env(), capture_output=True, text=True, timeout=120)
    assert probe.returncode == 0, probe.stderr
    assert probe.stdout.splitlines()[0] == str(TREE.resolve() / "core" / "__init__.py")
    gone = subprocess.run([str(py), "-m", "pip", "uninstall", "-y", "-q", "veltrane-core"], env=clean_env(),
                          capture_output=True, text=True, timeout=300)
    assert gone.returncode == 0, gone.stderr
    assert subprocess.run([str(py), "-c", "import core"], cwd=tmp_path, env=clean_env(),
                          capture_output=True).returncode != 0


def test_the_backend_builds_with_a_job_per_core(monkeypatch):
    sys.path.insert(0, str(ROOT / "scripts"))
    try:
        import veltrane_build
    finally:
        sys.path.pop(0)
    monkeypatch.delenv("VT_BUILD_JOBS", raising=False)
    assert veltrane_build._jobs() == str(len(os.sched_getaffinity(0)))
    monkeypatch.setenv("VT_BUILD_JOBS", "3")
    assert veltrane_build._jobs() == "3"


def test_a_copied_tree_loads_its_own_shared_library(tmp_path):
    # The rpath is relative: a copy must never reach back into the build it came from.
    copy = tmp_path / "python"
    copy_tree(TREE / "core", copy / "core")
    copy_tree(TREE / "taskloom", copy / "taskloom")
    code = ("import core.utils.sanitize, core.crypto.digest_chain\n"
            "print([l.split()[-1] for l in open('/proc/self/maps') if 'libveltrane' in l][0])")
    run = subprocess.run([sys.executable, "-c", code], env=clean_env(PYTHONPATH=str(copy)), cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == str(copy / "core" / "_native" / "libveltrane.so")


def other_python():
    exe = shutil.which("python3", path="/usr/bin")
    if not exe:
        return None
    out = subprocess.run([exe, "-c", "import sys; print(sys.version_info[:2] != (3, 12))"],
                         capture_output=True, text=True)
    return exe if out.stdout.strip() == "True" else None


@pytest.mark.skipif(other_python() is None, reason="no interpreter other than CPython 3.12 at /usr/bin/python3")
@pytest.mark.parametrize("statement", ["import core", "import core.tenancy_scope", "import taskloom.schema"])
def test_the_wrong_interpreter_gets_one_sentence(statement):
    run = subprocess.run([other_python(), "-c", statement], env=clean_env(PYTHONPATH=str(TREE)),
                         capture_output=True, text=True, timeout=60)
    assert run.returncode != 0
    last = run.stderr.strip().splitlines()[-1]
    version = subprocess.run([other_python(), "-c", "import platform; print(platform.python_version())"],
                             capture_output=True, text=True).stdout.strip()
    assert last == "ImportError: Veltrane core needs CPython 3.12; this is CPython %s." % version


@pytest.mark.parametrize("statement, module", [
    ("import core.utils.sanitize", "core.utils.sanitize"),
    ("import taskloom.schema", "taskloom.schema"),
    ("from core.ai.converse_hub import ConverseHub", "core.ai.converse_hub"),
])
def test_a_missing_shared_library_says_how_to_build_or_install(tmp_path, statement, module):
    copy = tmp_path / "python"
    copy_tree(TREE / "core", copy / "core", ignore=("libveltrane.so*",))
    copy_tree(TREE / "taskloom", copy / "taskloom")
    run = subprocess.run([sys.executable, "-c", statement], env=clean_env(PYTHONPATH=str(copy)), cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode != 0
    assert "cannot open shared object file" not in run.stderr
    last = run.stderr.strip().splitlines()[-1]
    assert last == ("ImportError: %s cannot load: Veltrane core's shared library libveltrane.so is missing from %s. "
                    "Build it with `cmake --build build` and put build/python on PYTHONPATH "
                    "(`source scripts/env.sh` does both), or reinstall the package with `pip install .`."
                    % (module, copy / "core" / "_native"))


@pytest.mark.parametrize("loader_text, says", [
    ("libpq.so.5: cannot open shared object file: No such file or directory",
     "core.x cannot load: the system library libpq.so.5 is not installed. Install the Debian package that "
     "provides it (scripts/bootstrap lists them)."),
    ("/opt/vt/core/_native/libveltrane.so: cannot open shared object file: No such file or directory",
     "core.x cannot load: Veltrane core's shared library libveltrane.so is missing from"),
    ("/x/y.so: undefined symbol: _ZN2vt3fooEv", None),
    ("dynamic module does not define module export function (PyInit_x)", None),
])
def test_loader_errors_are_reworded_only_for_a_missing_library(loader_text, says):
    from core import _native_load

    clear = _native_load.explain(ImportError(loader_text), "core.x")
    if says is None:
        assert clear is None
    else:
        assert isinstance(clear, ImportError) and clear.name == "core.x"
        assert str(clear).startswith(says)
