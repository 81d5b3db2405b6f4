"""Veltrane core: the service core's extension modules for CPython 3.12."""

import sys as _sys

# The modules are built for one interpreter ABI: say so plainly rather than
# failing later on a missing submodule.
if _sys.implementation.name != "cpython" or _sys.version_info[:2] != (3, 12):
    import platform as _platform

    raise ImportError(
        "Veltrane core needs CPython 3.12; this is %s %s."
        % (_platform.python_implementation(), _platform.python_version()),
        name="core",
    )

__version__ = "@VT_VERSION@"

import logging as _logging

# A library leaves output to the host: without its own logging set-up the
# records go nowhere rather than to stderr.
_logging.getLogger("core").addHandler(_logging.NullHandler())

try:
    from core import _signatures as _signatures  # noqa: E402
except ImportError as _err:
    from core import _native_load as _native_load

    _clear = _native_load.explain(_err, "core")
    if _clear is None:
        raise
    raise _clear from None

_signatures.install()
