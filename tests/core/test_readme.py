"""The README as a user reads it: its Python examples run exactly as printed,
its environment table names only variables the code reads (and every
variable the code reads by name is in it), and the benchmarks it names exist."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text(encoding="utf-8")
SOURCES = [p for p in (ROOT / "src").rglob("*") if p.suffix in (".cpp", ".hpp", ".inc", ".py")]


def section(title, level=2):
    """The text under a heading, up to the next heading of the same or a higher level."""
    out, inside, fenced = [], False, False
    for line in README.splitlines():
        if line.startswith("```"):
            fenced = not fenced
        heading = None if fenced else re.match(r"(#+) (.*)", line)
        if heading and len(heading.group(1)) <= level:
            if inside:
                break
            inside = len(heading.group(1)) == level and heading.group(2) == title
            continue
        if inside:
            out.append(line)
    assert out, f"README has no section {title!r}"
    return "\n".join(out) + "\n"


def python_examples():
    return re.findall(r"^```python\n(.*?)^```$", section("Using it from Python"), re.M | re.S)


def test_the_examples_are_there():
    blocks = python_examples()
    assert len(blocks) == 4
    text = "\n".join(blocks)
    for call in ("answer_question(", "extract_pdf(", "similarity_search(", "save_connection(",
                 "query_connection(", "verify("):
        assert call in text


@pytest.mark.parametrize("index", range(4), ids=["assistant", "pdf-search", "connected-query", "audit-chain"])
def test_example_runs_as_printed(tmp_path, index):
    code = python_examples()[index]
    script = tmp_path / "example.py"
    script.write_text(code, encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if k not in ("VT_PROMPT_PRIVACY_MASTER_KEY", "VT_AUDIT_CHAIN_KEY")}
    # Temporary directories land under the test's own, and the working
    # directory holds no corvel.toml: the packaged defaults apply.
    env["TMPDIR"] = str(tmp_path)
    env["HOME"] = str(tmp_path)
    run = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip()
    # Nothing was written under the user's real state directories.
    assert not (tmp_path / ".corvel").exists() and not (tmp_path / ".taskloom").exists()


def environment_table():
    rows = [line for line in section("Environment", 3).splitlines() if line.startswith("| `")]
    names = []
    for row in rows:
        first = row.split(" | ")[0]
        names += re.findall(r"`([A-Z][A-Z0-9_]*)`", first)
    return names


# Read by the TLS library itself, never by name in our code.
READ_BY_OPENSSL = {"SSL_CERT_FILE", "SSL_CERT_DIR"}


def test_every_listed_variable_is_read_somewhere():
    names = environment_table()
    assert len(names) == len(set(names)) and "VT_PROMPT_PRIVACY_MASTER_KEY" in names
    texts = [p.read_text(errors="replace") for p in SOURCES + sorted((ROOT / "examples").glob("*.py"))]
    missing = []
    for name in names:
        if name in READ_BY_OPENSSL:
            continue
        if any(f'"{name}"' in t for t in texts):
            continue
        # A family read by prefix: "MS_" + "TENANT_ID" in one file.
        if any(f'"{name[:i + 1]}"' in t and f'"{name[i + 1:]}"' in t
               for i, c in enumerate(name) if c == "_" for t in texts):
            continue
        missing.append(name)
    assert missing == []


READ_BY_NAME = re.compile(
    r'(?:env::get|getenv|environ_get|attr\("get"\)|\bfill|\bpick)\((?:[^()"]*,\s*)?"([A-Z][A-Z0-9]*_[A-Z0-9_]+)"')


def test_every_variable_the_code_reads_by_name_is_listed():
    read = {m.group(1) for p in SOURCES for m in READ_BY_NAME.finditer(p.read_text(errors="replace"))}
    assert {"TL_DOCUMENT_ROOTS", "PURSUVA_DB_PATH", "AZURE_CLIENT_SECRET"} <= read
    assert sorted(read - set(environment_table())) == []


def test_the_benchmarks_it_names_exist():
    text = section("Benchmarks")
    binaries = set(re.findall(r"build/bench/(\w+)", text))
    scripts = set(re.findall(r"\bbench/(\w+\.py)\b", text))
    assert binaries and "scripts/bench" in text
    assert sorted(b for b in binaries if not (ROOT / "bench" / f"{b}.cpp").exists()) == []
    assert sorted(s for s in scripts if not (ROOT / "bench" / s).exists()) == []
