"""The source check that keeps Python out of a static's initialiser: it passes
on the tree, and fails naming file and line on a static planted in a scratch
copy of a real binding file."""

import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check_static_init"
HOST = ROOT / "src" / "core" / "presentation" / "deck_renderer_py.cpp"
ANCHOR = "py::object get_config()"


def run(*paths):
    return subprocess.run([sys.executable, str(CHECK), *map(str, paths)], capture_output=True, text=True, timeout=120)


def plant(tmp_path, code, name="deck_renderer_py.cpp"):
    """A copy of a real binding file with `code` put in before one of its
    functions; the line of the planted text's first indented `static`."""
    text = HOST.read_text()
    assert ANCHOR in text
    at = text.index(ANCHOR)
    out = tmp_path / name
    out.write_text(text[:at] + code + "\n" + text[at:])
    before = text[:at].count("\n") + 1
    local = re.search(r"^[ \t]+static\b", code, re.M)
    return out, before + code[:local.start() if local else 0].count("\n")


def test_the_tree_passes():
    r = run()
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


def test_the_unchanged_copy_passes(tmp_path):
    copy = tmp_path / HOST.name
    shutil.copy(HOST, copy)
    assert run(copy).returncode == 0


PLANTED = {
    "import": 'py::object popen() {\n  static const auto* p = new py::object(py::module_::import("subprocess").attr("Popen"));\n'
              "  return *p;\n}\n",
    "pybind11 spelled out": "pybind11::object& json_mod() {\n  static pybind11::object m =\n"
                            '      pybind11::module_::import("json");\n  return m;\n}\n',
    "C import": 'PyObject* os_mod() {\n  static PyObject* m = PyImport_ImportModule("os");\n  return m;\n}\n',
    "C attribute": "PyObject* loads(PyObject* json) {\n"
                   '  static PyObject* f = PyObject_GetAttrString(json, "loads");\n  return f;\n}\n',
    "logger": 'py::object logger() {\n  static auto* l = new Handle(getLogger("core.x"));\n  return *l;\n}\n',
    "logging in a lambda": "int ready() {\n  static const int n = [] {\n    log().warning(\"first use\");\n"
                           "    return 1;\n  }();\n  return n;\n}\n",
    "inside a static function": "static py::object cls() {\n  if (true) {\n    static auto* c = new py::object(\n"
                                '        py::module_::import("decimal").attr("Decimal"));\n    return *c;\n  }\n}\n',
    "in a lambda body": "auto f = [](py::handle h) {\n  static const auto* m = new py::object(py::module_::import(\"x\"));\n"
                        "  return m;\n};\n",
    "in a member function": "struct Holder {\n  py::object get() const {\n"
                            '    static py::object o = py::module_::import("uuid").attr("uuid4");\n    return o;\n  }\n};\n',
    "thread_local": "py::object local_cls() {\n  static thread_local py::object c = py::module_::import(\"x\");\n"
                    "  return c;\n}\n",
    "brace initialised": "py::object t() {\n  static const py::object c{py::module_::import(\"types\")};\n  return c;\n}\n",
}


@pytest.mark.parametrize("code", PLANTED.values(), ids=PLANTED.keys())
def test_a_planted_static_fails_with_its_file_and_line(tmp_path, code):
    path, line = plant(tmp_path, code)
    r = run(path)
    assert r.returncode == 1
    [finding] = r.stdout.splitlines()
    assert finding.startswith(f"{path}:{line}: function-local static ")
    assert "vt::bind::Lazy" in r.stdout and "1 static(s)" in r.stderr


ALLOWED = {
    "the helper's form": 'py::object popen() {\n  static vt::bind::Lazy<py::object> p;\n'
                         '  return p.get([] { return py::module_::import("subprocess").attr("Popen"); });\n}\n',
    "an empty container of Python objects": "std::map<std::string, py::object*>& table() {\n"
                                            "  static auto* t = new std::map<std::string, py::object*>();\n  return *t;\n}\n",
    "constant": 'int n() {\n  static constexpr const char* kName = "py::module_::import";\n  return 1;\n}\n',
    "a C++ logger": 'void f() {\n  static const vt::log::Logger log("core.x");\n  log.info("x");\n}\n',
    "a Python logger handle": 'const vt::bind::PyLogger& logger() {\n'
                              '  static const auto* l = new vt::bind::PyLogger("core.x");\n  return *l;\n}\n',
    "a comment and a string": 'const char* s() {\n  // static auto* p = new py::object(py::module_::import("x"));\n'
                              '  static const std::string text = "py::module_::import PyImport_ImportModule";\n'
                              "  return text.c_str();\n}\n",
    "the C++ py namespace": "double d() {\n  static const double v = vt::py::sum_floats({1.0});\n  return v;\n}\n",
    "no initialiser": "std::mutex& mu() {\n  static std::mutex m;\n  return m;\n}\n",
    "a static function": 'static py::object the_none() {\n  return py::module_::import("builtins").attr("None");\n}\n',
}


@pytest.mark.parametrize("code", ALLOWED.values(), ids=ALLOWED.keys())
def test_what_runs_no_python_under_a_guard_is_left_alone(tmp_path, code):
    path, _ = plant(tmp_path, code)
    r = run(path)
    assert (r.returncode, r.stdout) == (0, "")


def test_every_finding_of_a_folder_is_named(tmp_path):
    (tmp_path / "sub").mkdir()
    a, line_a = plant(tmp_path, PLANTED["import"], "a_py.cpp")
    b, line_b = plant(tmp_path / "sub", PLANTED["C import"], "b_py.hpp")
    (tmp_path / "notes.txt").write_text(PLANTED["import"])  # not a source file
    r = run(tmp_path)
    assert r.returncode == 1
    assert [x.split(": ")[0] for x in r.stdout.splitlines()] == [f"{a}:{line_a}", f"{b}:{line_b}"]


def test_the_helper_is_not_flagged():
    assert run(ROOT / "src" / "bind" / "lazy.hpp").returncode == 0


def test_a_path_that_names_nothing_fails(tmp_path):
    r = run(tmp_path / "missing.cpp")
    assert r.returncode != 0 and "no such file or directory" in r.stderr
