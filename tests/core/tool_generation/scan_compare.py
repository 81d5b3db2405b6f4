"""Compares the compiled scan with the plain-Python reference over the files
listed in the file named by argv[1] (one path a line); prints {"compared": n, "mismatches": [...]}."""

import json
import sys
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from scan_reference import reference_scan  # noqa: E402

from core.tool_generation.codegen.code_hardening import scan  # noqa: E402


def main():
    warnings.simplefilter("ignore")
    compared, mismatches = 0, []
    for line in Path(sys.argv[1]).read_text().splitlines():
        path = Path(line)
        try:
            code = path.read_text(encoding="utf-8")
        except (UnicodeDecodeError, OSError):
            continue
        try:
            expected = reference_scan(code)
        except (ValueError, RecursionError, MemoryError) as e:  # the parser's refusal: ours must refuse alike
            try:
                scan(code)
                mismatches.append([str(path), "scan accepted what the parser refused"])
            except type(e):
                pass
            continue
        got = [(v.rule_id, v.message, v.line) for v in scan(code).violations]
        if got != expected:
            mismatches.append([str(path), got, expected])
        compared += 1
    print(json.dumps({"compared": compared, "mismatches": mismatches}))


main()
