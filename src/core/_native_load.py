"""Turns the dynamic loader's "cannot open shared object file" into a sentence
that says what to do: build the tree or reinstall the package when the
package's own library is missing, install the system library otherwise."""

import os
import re

_MISSING = re.compile(r"([^\s:]+\.so(?:\.[\w.]+)?): cannot open shared object file")
_OWN = "libveltrane.so"


def explain(err, module):
    """An ImportError with that sentence for err, or None when err is not a
    missing shared library."""
    m = _MISSING.search(str(err))
    if m is None:
        return None
    lib = os.path.basename(m.group(1))
    if lib.startswith(_OWN):
        native = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_native")
        text = ("%s cannot load: Veltrane core's shared library %s is missing from %s. "
                "Build it with `cmake --build build` and put build/python on PYTHONPATH "
                "(`source scripts/env.sh` does both), or reinstall the package with `pip install .`."
                % (module, _OWN, native))
    else:
        text = ("%s cannot load: the system library %s is not installed. "
                "Install the Debian package that provides it (scripts/bootstrap lists them)."
                % (module, lib))
    return ImportError(text, name=module)
