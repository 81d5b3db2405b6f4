"""In-tree PEP 517 backend: runs the CMake + Ninja build and packs the
installed package tree into a CPython 3.12 Linux wheel. Standard library
only, so `pip install .` and `pip wheel .` work offline.

The build tree is ./build (or $VT_BUILD), the one scripts/env.sh uses, so a
wheel after a build reuses it and only relinks what changed."""

import base64
import csv
import hashlib
import io
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
import tomllib
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
_DIST = "veltrane_core"


def _project():
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]


def _python():
    # The modules must be built for the interpreter that installs them.
    if sys.implementation.name != "cpython" or sys.version_info[:2] != (3, 12):
        raise RuntimeError("Veltrane core needs CPython 3.12 to build; this is %s %d.%d.%d."
                           % (sys.implementation.name, *sys.version_info[:3]))
    # The base interpreter, not a venv's link to it: the build tree's cache
    # keeps one interpreter path whoever runs pip.
    return os.environ.get("VT_PYTHON") or getattr(sys, "_base_executable", None) or sys.executable


def _tag():
    plat = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return "cp312-cp312-" + plat


def _metadata():
    p = _project()
    lines = ["Metadata-Version: 2.1", "Name: " + p["name"], "Version: " + p["version"],
             "Summary: " + p["description"], "Requires-Python: " + p["requires-python"],
             "License: " + p["license"]["text"]]
    lines += ["Classifier: " + c for c in p.get("classifiers", [])]
    readme = (ROOT / p["readme"]).read_text(encoding="utf-8")
    lines.append("Description-Content-Type: text/markdown")
    return "\n".join(lines) + "\n\n" + readme


def _build_and_stage(stage):
    py = _python()
    build = Path(os.environ.get("VT_BUILD") or ROOT / "build")
    cache = build / "CMakeCache.txt"
    if cache.exists() and any(line.startswith("VT_SANITIZE:") and line.split("=", 1)[1].strip()
                              for line in cache.read_text(errors="replace").splitlines()):
        # Reconfiguring it as Release would rebuild it all and ship sanitizer code.
        raise SystemExit(f"{build} is a sanitizer build tree; build the wheel from a release tree (VT_BUILD)")
    env = dict(os.environ)
    env.setdefault("CCACHE_BASEDIR", str(ROOT))
    _compile(py, build, env)
    out = sys.stderr
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(stage)],
                   check=True, env=env, stdout=out)
    # Stubs from the modules as installed, so every module the build made has one.
    subprocess.run([py, str(ROOT / "scripts" / "gen_stubs.py"), str(stage)], check=True, env=env, stdout=out)


def _jobs():
    # One job per core this process may use; VT_BUILD_JOBS overrides.
    given = os.environ.get("VT_BUILD_JOBS", "").strip()
    if given:
        return given
    try:
        return str(len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return str(os.cpu_count() or 4)


def _progress_sink():
    # pip shows a backend's output only with -v; a terminal, when there is
    # one, gets a line of progress now and then, so a long cold build is
    # not a silent one.
    if sys.stderr.isatty():
        return None
    try:
        return open("/dev/tty", "w", encoding="utf-8")
    except OSError:
        return None


def _compile(py, build, env):
    out = sys.stderr
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DVT_PYTHON=" + py],
                   check=True, env=env, stdout=out)
    jobs = _jobs()
    tty = _progress_sink()
    print(f"veltrane-core: building the C++ modules with {jobs} jobs (VT_BUILD_JOBS sets the number); "
          "a first build takes several minutes", file=tty or out, flush=True)
    last = 0.0
    proc = subprocess.Popen(["cmake", "--build", str(build), "-j", jobs], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, errors="replace")
    try:
        for line in proc.stdout:
            out.write(line)
            if tty and line.startswith("[") and "/" in line.split("]", 1)[0]:
                now = time.monotonic()
                if now - last >= 10:
                    last = now
                    print("veltrane-core: build step " + line.split("]", 1)[0][1:], file=tty, flush=True)
    finally:
        code = proc.wait()
        if tty:
            tty.close()
    if code:
        raise subprocess.CalledProcessError(code, proc.args)


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return [name, "sha256=" + digest, str(len(data))]


def _dist_info_files():
    p = _project()
    info = "%s-%s.dist-info" % (_DIST, p["version"])
    wheel = "Wheel-Version: 1.0\nGenerator: veltrane_build\nRoot-Is-Purelib: false\nTag: %s\n" % _tag()
    return info, {"METADATA": _metadata(), "WHEEL": wheel, "top_level.txt": "core\npursuva\ntaskloom\n"}


def _write_wheel(stage, wheel_directory):
    p = _project()
    name = "%s-%s-%s.whl" % (_DIST, p["version"], _tag())
    info, extra = _dist_info_files()
    records = []
    target = Path(wheel_directory) / name
    with zipfile.ZipFile(target, "w", compression=zipfile.ZIP_DEFLATED) as zf:
        for path in sorted(Path(stage).rglob("*")):
            if path.is_dir() or "__pycache__" in path.parts:
                continue
            arc = path.relative_to(stage).as_posix()
            data = path.read_bytes()
            zi = zipfile.ZipInfo(arc, date_time=(2020, 1, 1, 0, 0, 0))
            zi.external_attr = (path.stat().st_mode & 0o777 | 0o100000) << 16
            zi.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(zi, data)
            records.append(_record_line(arc, data))
        for fname, text in extra.items():
            arc = info + "/" + fname
            data = text.encode("utf-8")
            zf.writestr(zipfile.ZipInfo(arc, date_time=(2020, 1, 1, 0, 0, 0)), data)
            records.append(_record_line(arc, data))
        buf = io.StringIO()
        w = csv.writer(buf, lineterminator="\n")
        w.writerows(records)
        w.writerow([info + "/RECORD", "", ""])
        zf.writestr(zipfile.ZipInfo(info + "/RECORD", date_time=(2020, 1, 1, 0, 0, 0)), buf.getvalue())
    return name


# PEP 517 hooks

def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info, files = _dist_info_files()
    d = Path(metadata_directory) / info
    d.mkdir(parents=True, exist_ok=True)
    for fname, text in files.items():
        (d / fname).write_text(text, encoding="utf-8")
    return info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    stage = tempfile.mkdtemp(prefix="vt-wheel-")
    try:
        _build_and_stage(stage)
        return _write_wheel(stage, wheel_directory)
    finally:
        shutil.rmtree(stage, ignore_errors=True)


# PEP 660: an editable install points at the build tree's package
# (build/python), which a rebuild updates in place.

def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    py = _python()
    build = Path(os.environ.get("VT_BUILD") or ROOT / "build")
    env = dict(os.environ)
    env.setdefault("CCACHE_BASEDIR", str(ROOT))
    _compile(py, build, env)
    stage = Path(tempfile.mkdtemp(prefix="vt-editable-"))
    try:
        (stage / "__editable__.veltrane_core.pth").write_text(str((build / "python").resolve()) + "\n")
        return _write_wheel(stage, wheel_directory)
    finally:
        shutil.rmtree(stage, ignore_errors=True)
