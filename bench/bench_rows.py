"""One figure for scripts/bench, from a Python bench: the line that
python_baseline.hpp's result() writes, "path<TAB>ours<TAB>baseline<TAB>unit",
appended to the file named in VT_BENCH_ROWS (nothing when it is unset).

`unit` is "/s" for a rate (more is better) or "s", "ms", "us" or "ns" for a
time (less is better); `baseline` None when there is none."""

import os


def result(path, ours, baseline=None, unit="/s"):
    target = os.environ.get("VT_BENCH_ROWS")
    if not target:
        return
    path = " ".join(str(path).split())
    base = "-" if baseline is None else "%.9g" % baseline
    with open(target, "a", encoding="utf-8") as f:
        f.write("%s\t%.9g\t%s\t%s\n" % (path, ours, base, unit))
