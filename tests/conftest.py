"""Settings every test process shares."""

import ctypes
import os
import signal

# A run started in the background by a shell without job control inherits
# SIGINT ignored, and so would every child it starts: the tests that press
# Ctrl-C need it delivered, as it is at a terminal.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)



def _ubsan_reports_to_their_files():
    """A sanitizer run preloads libasan and libubsan, each with a report file
    of its own. libubsan sets its log_path through an exported function that
    libasan's copy answers, so its own reports would go to stderr, which the
    capture swallows when the report ends the process. Set it on libubsan."""
    paths = [item[len("log_path="):] for item in os.environ.get("UBSAN_OPTIONS", "").split(":")
             if item.startswith("log_path=")]
    if not paths:
        return
    with open("/proc/self/maps") as maps:
        libs = [line.split(None, 5)[-1].strip() for line in maps if "/libubsan.so" in line]
    if libs:
        ubsan = ctypes.CDLL(libs[0], mode=os.RTLD_NOLOAD | os.RTLD_NOW)
        ubsan.__sanitizer_set_report_path(os.fsencode(paths[-1]))


_ubsan_reports_to_their_files()


def pytest_collection_modifyitems(items):
    # Long waits first: under -n they then run beside the rest, not after it.
    items.sort(key=lambda item: item.get_closest_marker("long_wait") is None)
