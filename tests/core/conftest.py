"""A child interpreter that exits while one of its daemon threads is inside a
binding, for the tests of interpreter exit."""

import os
import subprocess
import sys

import pytest

# Put before the child's own code. It gives:
#   - a switch interval so long that the GIL changes hands only where its
#     holder lets it go (a blocking call, a released section): a thread that
#     gets it back knows the other thread has let it go just now;
#   - hold_finalisation(native_id, before=None): makes the last teardown of
#     finalisation (builtins go last) call `before`, then hold finalisation
#     up until that thread has ended or sleeps as a parked thread does, and
#     then print "settled". A thread that finalisation ends as it takes the
#     GIL back does it then.
_PROLOGUE = r'''
import builtins, ctypes, os, sys, threading, time
sys.setswitchinterval(1000)


def _proc(tid, name, size, open=os.open, read=os.read, close=os.close, rd=os.O_RDONLY):
    fd = open("/proc/self/task/%d/%s" % (tid, name), rd)
    try:
        return read(fd, size)
    finally:
        close(fd)


def _state(tid, proc=_proc):
    return proc(tid, "stat", 1024).rsplit(b")", 1)[1].split()[0]


def _syscall(tid, proc=_proc):
    return proc(tid, "syscall", 256).split()[0]


def _blocked_call(start, other_than=None):
    # The system call of a thread that `start` leaves blocked for good (read
    # once it is asleep in something other than `other_than`).
    tid = start()
    while True:
        call = _syscall(tid) if _state(tid) == b"S" else None
        if call is not None and call != other_than:
            return call
        time.sleep(0.001)


def _started(target, *args):
    thread = threading.Thread(target=target, args=args, daemon=True)
    thread.start()
    return thread.native_id


def _sleep_calls():
    # A parked thread sleeps through libc's nanosleep (C++'s sleep_for); a
    # thread waiting for the GIL or a lock is not asleep that way.
    held = threading.Lock()
    held.acquire()
    lock_wait = _blocked_call(lambda: _started(held.acquire))
    pause = (ctypes.c_long * 2)(3600, 0)
    return frozenset({_blocked_call(lambda: _started(time.sleep, 3600), lock_wait),
                      _blocked_call(lambda: _started(ctypes.CDLL(None).nanosleep, pause, None), lock_wait)})


_SLEEP_CALLS = _sleep_calls()


def hold_finalisation(tid, before=None):
    class Last:
        def __del__(self, tid=tid, before=before, sleep_calls=_SLEEP_CALLS, state=_state, syscall=_syscall,
                    sleep=time.sleep, now=time.monotonic, write=os.write, oserror=OSError):
            if before is not None:
                before()
            deadline = now() + 60
            while now() < deadline:
                try:
                    if state(tid) == b"S" and syscall(tid) in sleep_calls:
                        break  # parked
                except oserror:
                    break  # ended
                sleep(0.005)
            else:
                write(1, b"still busy\n")
                return
            write(1, b"settled\n")

    builtins._last_teardown = Last()
'''


@pytest.fixture
def exiting_child():
    """Runs `code` (after the prologue above) in a child interpreter, asserts
    that it exited cleanly once its thread had settled, and returns the
    finished process."""

    def run(code):
        done = subprocess.run([sys.executable, "-c", _PROLOGUE + code], capture_output=True, text=True, timeout=120,
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        assert done.returncode == 0, done.stderr
        assert "terminate called" not in done.stderr and "Fatal Python error" not in done.stderr, done.stderr
        assert done.stdout.splitlines()[-1:] == ["settled"], (done.stdout, done.stderr)
        return done

    return run
