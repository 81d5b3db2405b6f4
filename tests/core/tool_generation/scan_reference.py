"""A plain-Python hardening scan (ast.parse, ast.walk, re), the reference the
compiled scan is compared against. Findings as (rule_id, message, line)."""

import ast
import re

BANNED_CALLS = {"eval", "exec", "compile", "__import__", "getattr", "setattr", "delattr", "globals", "vars", "locals"}
DANGEROUS = {"os", "sys", "subprocess", "socket", "shutil", "pickle", "marshal", "ctypes", "importlib", "builtins",
             "pty", "multiprocessing", "signal", "resource", "posix", "commands"}
BANNED_ATTR = {("os", "system"), ("os", "popen"), ("subprocess", "run"), ("subprocess", "Popen"),
               ("subprocess", "call"), ("subprocess", "check_output"), ("subprocess", "getoutput"),
               ("pickle", "loads"), ("pickle", "load"), ("marshal", "loads"), ("marshal", "load")}
DUNDER = re.compile(r"^__.*__$")
SECRETS = [
    ("aws_key", re.compile(r"\b(?:AKIA|ASIA)[A-Z0-9]{16}\b")),
    ("hardcoded_secret", re.compile(r"(?i)\b(password|passwd|secret|api[_-]?key|token)\b\s*=\s*['\"][^'\"]{4,}['\"]")),
    ("openai_key", re.compile(r"['\"]sk-[A-Za-z0-9]{16,}['\"]")),
    ("private_key", re.compile(r"-----BEGIN [A-Z ]*PRIVATE KEY-----")),
]


def reference_scan(code):
    out = []
    try:
        tree = ast.parse(code)
    except SyntaxError as e:
        return [("unparseable", e.msg or "syntax error", e.lineno)]
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                top = alias.name.split(".")[0]
                if top in DANGEROUS:
                    out.append((f"banned_import.{top}", f"import of '{alias.name}' is not allowed", node.lineno))
        elif isinstance(node, ast.ImportFrom):
            mod = node.module or ""
            top = mod.split(".")[0]
            if top in DANGEROUS:
                out.append((f"banned_import.{top}", f"import from '{mod}' is not allowed", node.lineno))
        elif isinstance(node, ast.Attribute):
            if DUNDER.match(node.attr):
                out.append(("dunder_access", f"access to dunder attribute '{node.attr}' is not allowed", node.lineno))
        elif isinstance(node, ast.Name):
            if DUNDER.match(node.id):
                out.append(("dunder_access", f"reference to dunder name '{node.id}' is not allowed", node.lineno))
        elif isinstance(node, ast.Call):
            f = node.func
            if isinstance(f, ast.Name) and f.id in BANNED_CALLS:
                out.append((f"banned_call.{f.id}", f"use of {f.id}() is not allowed", node.lineno))
            if isinstance(f, ast.Attribute) and isinstance(f.value, ast.Name) and (f.value.id, f.attr) in BANNED_ATTR:
                name = f"{f.value.id}.{f.attr}"
                out.append((f"banned_call.{name}", f"use of {name}() is not allowed", node.lineno))
            for kw in node.keywords:
                if kw.arg == "shell" and isinstance(kw.value, ast.Constant) and kw.value.value is True:
                    out.append(("shell_true", "shell=True is not allowed", node.lineno))
    for rule, pattern in SECRETS:
        for m in pattern.finditer(code):
            out.append((f"secret.{rule}", "hard-coded secret detected", code.count("\n", 0, m.start()) + 1))
    return out
