"""Settings every test process shares."""

import signal

# A run started in the background by a shell without job control inherits
# SIGINT ignored, and so would every child it starts: the tests that press
# Ctrl-C need it delivered, as it is at a terminal.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_collection_modifyitems(items):
    # Long waits first: under -n they then run beside the rest, not after it.
    items.sort(key=lambda item: item.get_closest_marker("long_wait") is None)
