"""The hardening scan: the edge table, and agreement with a plain-Python
reference over every module of the standard library."""

import json
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from core.tool_generation.codegen import code_hardening
from core.tool_generation.codegen.code_hardening import scan
from core.tool_generation.models import SecurityResult, SecurityViolation

sys.path.insert(0, str(Path(__file__).parent))
from scan_reference import reference_scan  # noqa: E402


def findings(code):
    r = scan(code)
    assert isinstance(r, SecurityResult) and r.ok is (not r.violations)
    assert all(isinstance(v, SecurityViolation) for v in r.violations)
    return [(v.rule_id, v.message, v.line) for v in r.violations]


def rules(code):
    return [f[0] for f in findings(code)]


EDGE = [
    ("", []),
    ("import os, os.path\n", [("banned_import.os", "import of 'os' is not allowed", 1),
                             ("banned_import.os", "import of 'os.path' is not allowed", 1)]),
    ("import os.path\nimport os\n", [("banned_import.os", "import of 'os.path' is not allowed", 1),
                                     ("banned_import.os", "import of 'os' is not allowed", 2)]),
    ("from subprocess import run\nrun('ls', shell=True)\n",
     [("banned_import.subprocess", "import from 'subprocess' is not allowed", 1),
      ("shell_true", "shell=True is not allowed", 2)]),
    ("import subprocess\nsubprocess.run([], shell=True, check=True)\n",
     [("banned_import.subprocess", "import of 'subprocess' is not allowed", 1),
      ("banned_call.subprocess.run", "use of subprocess.run() is not allowed", 2),
      ("shell_true", "shell=True is not allowed", 2)]),
    ("x = eval('1')\nimport os\n", [("banned_import.os", "import of 'os' is not allowed", 2),
                                    ("banned_call.eval", "use of eval() is not allowed", 1)]),
    ("__import__('os')\n", [("banned_call.__import__", "use of __import__() is not allowed", 1),
                            ("dunder_access", "reference to dunder name '__import__' is not allowed", 1)]),
    ("x.__class__.__dict__\n", [("dunder_access", "access to dunder attribute '__dict__' is not allowed", 1),
                                ("dunder_access", "access to dunder attribute '__class__' is not allowed", 1)]),
    ("y = (y.\n  __class__)\n", [("dunder_access", "access to dunder attribute '__class__' is not allowed", 1)]),
    ("from . import os\n", []),
    ("from .os import x\n", [("banned_import.os", "import from 'os' is not allowed", 1)]),
    ("import os as o\no.system('x')\n", [("banned_import.os", "import of 'os' is not allowed", 1)]),
    ("from __future__ import annotations\nimport __future__\n", []),
    ("__all__ = []\n", [("dunder_access", "reference to dunder name '__all__' is not allowed", 1)]),
    ("class __X__:\n    def __init__(self, __a__): pass\n", []),
    ("class A(B):\n    def __init__(self):\n        super().__init__()\n",
     [("dunder_access", "access to dunder attribute '__init__' is not allowed", 3)]),
    ("____ = 1\n___ = 2\n", [("dunder_access", "reference to dunder name '____' is not allowed", 1)]),
    ("subprocess.Popen(x)\nsubprocess.popen(x)\nos.Popen(x)\n",
     [("banned_call.subprocess.Popen", "use of subprocess.Popen() is not allowed", 1)]),
    ("f(shell=1)\ng(shell='True')\nh(**options)\nk(shell=True)\n", [("shell_true", "shell=True is not allowed", 4)]),
    ("f = getattr\nre.compile('x')\nx.eval()\nos.path.join(a)\na.b.system()\ngetattr(x, y)()\n",
     [("banned_call.getattr", "use of getattr() is not allowed", 6)]),
    ("# eval(x) import os\n'''eval(1); import os'''\n", []),
    ("import os\neval(\n", [("unparseable", "'(' was never closed", 2)]),
    ("x = 1\0\n", [("unparseable", "source code string cannot contain null bytes", None)]),
]


@pytest.mark.parametrize("code,expected", EDGE)
def test_edge_table(code, expected):
    assert findings(code) == expected
    assert reference_scan(code) == expected


SECRET_CASES = [
    ("password = 'abcd'", ["secret.hardcoded_secret"]),
    ("secret = 'abc'", []),
    ("db_password = 'abcdef'", []),
    ("x.token = 'abcd'", ["secret.hardcoded_secret"]),
    ("f(password='abcd')", ["secret.hardcoded_secret"]),
    ("d = {'password': 'abcd'}", []),
    ("password: str = 'abcd'", []),
    ("ok = password == 'abcd'", []),
    ("password = f'abcd'", []),
    ("password = '''abcd'''", []),
    ("x = 1  # password = 'abcd'", ["secret.hardcoded_secret"]),
    ('PassWd = "a b c d"', ["secret.hardcoded_secret"]),
    ("k = 'sk-abcdefghij0123456789'", ["secret.openai_key"]),
    ("k = 'sk-abcdefgh-ij0123456789'", []),
    ("k = sk-abcdefghij0123456789", []),
    ("k = 'AKIAABCDEFGHIJKLMNOP'", ["secret.aws_key"]),
    ("k = 'ASIAABCDEFGHIJKLMNOP'", ["secret.aws_key"]),
    ("k = 'XAKIAABCDEFGHIJKLMNOP'", []),
    ("k = 'akiaABCDEFGHIJKLMNOP'", []),
    ("x = '-----BEGIN RSA PRIVATE KEY-----'\ny = '-----END RSA PRIVATE KEY-----'", ["secret.private_key"]),
    ("# -----BEGIN PRIVATE KEY-----", ["secret.private_key"]),
    ("pas\u017fword = 'abcd'", ["secret.hardcoded_secret"]),  # letters Python's (?i) equates with ASCII ones
    ("ap\u0130_key = 'abcd'", ["secret.hardcoded_secret"]),
    ("ap\u0131-KEY = 'abcd'", ["unparseable"]),
    ("# ap\u0131-KEY = 'abcd'", ["secret.hardcoded_secret"]),
    ("to\u212aen = 'abcd'", ["secret.hardcoded_secret"]),
    ("SECRET = '\u00e9\u20ac\U0001d11ex'", ["secret.hardcoded_secret"]),
    ("x = 'AKIAABCDEFGHIJKLMNOPQ'", []),
    ("a = 'AKIAABCDEFGHIJKLMNOP'; password = 'abcd'; token = 'wxyz'",
     ["secret.aws_key", "secret.hardcoded_secret", "secret.hardcoded_secret"]),
]


@pytest.mark.parametrize("code,expected", SECRET_CASES)
def test_secret_detectors(code, expected):
    assert rules(code) == expected
    assert [f[0] for f in reference_scan(code)] == expected


def test_secret_lines_and_messages():
    code = "x = 1\n\ny = 2; password = 'hunter22'; token = 'abcdefg'\nimport os\n"
    assert findings(code) == [
        ("banned_import.os", "import of 'os' is not allowed", 4),
        ("secret.hardcoded_secret", "hard-coded secret detected", 3),
        ("secret.hardcoded_secret", "hard-coded secret detected", 3),
    ]


def test_syntax_error_stops_everything_else():
    assert rules("import os\npassword = 'abcdef'\ndef (:\n") == ["unparseable"]
    assert rules("def f():\n  return 1\n    x = 2\n") == ["unparseable"]  # IndentationError is one too


def test_tables():
    assert len(code_hardening._BANNED_CALLS) == 10 and len(code_hardening._DANGEROUS_MODULES) == 16
    assert len(code_hardening._BANNED_ATTR) == 11 and ("subprocess", "Popen") in code_hardening._BANNED_ATTR
    assert [r for r, _ in code_hardening._SECRET_RE] == ["aws_key", "hardcoded_secret", "openai_key", "private_key"]
    assert code_hardening._DUNDER.match("____") and not code_hardening._DUNDER.match("___")


def test_bad_arguments_and_unicode():
    with pytest.raises(TypeError):
        scan(b"import os")
    assert rules(code="é = 'password'\nimport sys\n") == ["banned_import.sys"]
    assert findings("s = 'ü' \n# password = 'ééééé'\n") == [("secret.hardcoded_secret", "hard-coded secret detected", 2)]


def stdlib_files():
    root = Path(sysconfig.get_paths()["stdlib"])
    return sorted(p for p in root.rglob("*.py") if "site-packages" not in p.parts)


def test_agrees_with_the_reference_over_the_standard_library(tmp_path):
    files = stdlib_files()
    assert len(files) > 500
    # Both scans run side by side in worker interpreters, each over a share of the files.
    workers = min(6, os.cpu_count() or 1)
    script = Path(__file__).with_name("scan_compare.py")
    procs = []
    for i in range(workers):
        share = tmp_path / f"share{i}.txt"
        share.write_text("".join(f"{p}\n" for p in files[i::workers]))
        procs.append(subprocess.Popen([sys.executable, str(script), str(share)], stdout=subprocess.PIPE, text=True))
    compared, mismatches = 0, []
    for proc in procs:
        out, _ = proc.communicate(timeout=600)
        assert proc.returncode == 0
        report = json.loads(out)
        compared += report["compared"]
        mismatches += report["mismatches"]
    assert mismatches == []
    assert compared > 500


def test_sixteen_threads_scan_alike():
    from concurrent.futures import ThreadPoolExecutor
    codes = [code for code, _ in EDGE] + [code for code, _ in SECRET_CASES]
    expected = [findings(c) for c in codes]
    with ThreadPoolExecutor(16) as pool:
        for _ in range(5):
            assert list(pool.map(findings, codes)) == expected


def test_lone_surrogates_fail_as_the_parser_does():
    for code in ["x = '\ud800'", "# \udfff\npassword = 'abcd'"]:
        with pytest.raises(UnicodeEncodeError):
            scan(code)


def test_a_daemon_thread_inside_the_secret_scan_when_the_interpreter_exits(exiting_child):
    # The main thread leaves once the worker has let the GIL go for the
    # secret scan of a long source; the scan ends while the interpreter
    # finalises, and the worker must then be parked, not ended inside C++.
    exiting_child("""
from core.tool_generation.codegen.code_hardening import scan
worker = threading.Thread(target=scan, args=("# password = x\\n" * 2_000_000,), daemon=True)
worker.start()  # back once the worker has let the GIL go
hold_finalisation(worker.native_id)
""")
