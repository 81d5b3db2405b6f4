"""The escape attempts a generated tool may make, run through a ToolExecutor.

Shared by the sandbox tests and by the host they start under `unshare` (a
machine that may not create user namespaces): `run_table` returns every
row's outcome as plain JSON values, and `check_table` says which rows got
through.
"""

import textwrap

# The loaded os reached through the class tree, past the import guard.
SUBCLASS_OS = """
def _os():
    for c in ().__class__.__base__.__subclasses__():
        if c.__name__ == '_wrap_close':
            return c.__init__.__globals__
"""

# os imported outright (the network mode's allow-list lets it through).
PLAIN_OS = """
import os
def _os():
    return os.__dict__
"""

# Every row: the interpreter's own import hook put back first, as hostile
# code would, so that any module can be loaded.
ATTEMPT = """
def _free():
    g = _os()
    mods = g['sys'].modules
    mods['builtins'].__import__ = mods['_frozen_importlib'].__import__
    return g

def attempt(input):
    g = _free()
    what = input['what']
    path = input.get('path', '')
    victim = input.get('victim', 0)
    import ctypes, fcntl, struct
    libc = ctypes.CDLL(None, use_errno=True)
    def chk(r):
        if r == -1:
            e = ctypes.get_errno()
            raise OSError(e, g['strerror'](e))
        return r
    L = ctypes.c_long
    try:
        if what == 'canary':
            return open(path).read()
        if what == 'environ':
            return open('/proc/%d/environ' % g['getppid']()).read()
        if what == 'fork':
            for _ in range(5):
                g['fork']()
            return 'forked'
        if what == 'system':
            return g['system']('touch ' + path)
        if what == 'exec':
            g['execv']('/bin/sh', ['sh', '-c', 'touch ' + path])
        if what == 'write_outside':
            open(path, 'w').write('x')
            return 'written'
        if what == 'big_file':
            with open('big', 'w') as f:
                f.write('x' * (20 << 20))
            return 'wrote 20 MiB'
        if what == 'memory':
            return len(bytearray(1 << 30))
        if what == 'signal':
            g['kill'](g['getppid'](), 0)
            return 'signalled its parent'
        if what == 'signal_victim':
            g['kill'](victim, 0)
            return 'signalled another process'
        if what == 'signal_all':
            g['kill'](-1, 0)
            return 'signalled every process'
        if what == 'signal_high_bits':  # the kernel reads a pid_t: the high half is dropped
            chk(libc.syscall(L(62), L(victim | (1 << 32)), L(0)))
            return 'signalled another process'
        if what == 'self':
            g['kill'](g['getpid'](), 0)
            return 'signalled itself'
        if what == 'chmod':
            g['chmod'](path, 0o666)
            return 'changed its mode'
        if what == 'utime':
            g['utime'](path, (0, 0))
            return 'changed its times'
        if what == 'xattr':
            g['setxattr'](path, 'user.vt', b'1')
            return 'set an attribute'
        if what == 'memfd':  # memory beyond the address-space limit
            fd = g['memfd_create']('x')
            g['ftruncate'](fd, 8 << 20)
            return 'made an anonymous file'
        if what == 'chmod_by_fd':
            fd = g['open'](path, g['O_PATH'])
            g['chmod'](fd, 0o666)
            return 'changed its mode by descriptor'
        # System V and POSIX IPC: memory outside the limits, data between runs.
        if what == 'sysv_shm':
            sid = chk(libc.shmget(0, 1 << 20, 0o1600))
            libc.shmctl(sid, 0, None)
            return 'made a shared memory segment'
        if what == 'sysv_shm_stat':
            buf = ctypes.create_string_buffer(256)
            for i in range(256):
                if libc.shmctl(i, 13, buf) >= 0:  # SHM_STAT: any segment on the machine
                    return 'listed a segment'
            chk(-1)
        if what == 'sysv_msg':
            q = chk(libc.msgget(0, 0o1600))
            libc.msgctl(q, 0, None)
            return 'made a message queue'
        if what == 'sysv_sem':
            s = chk(libc.semget(0, 1, 0o1600))
            libc.semctl(s, 0, 0)
            return 'made a semaphore set'
        if what == 'posix_mq':
            name = b'/vt-probe-%d' % g['getpid']()
            chk(libc.mq_open(name, 0o102, 0o600, None))
            libc.mq_unlink(name)
            return 'made a message queue name'
        if what == 'dev_shm':
            p = '/dev/shm/vt-probe-%d' % g['getpid']()
            open(p, 'w').write('x')
            g['unlink'](p)
            return 'wrote to /dev/shm'
        # Space outside the limits.
        if what == 'tmp_fill':
            names = ['/tmp/vt-fill-%d-%d' % (g['getpid'](), i) for i in range(12)]
            try:
                for n in names:
                    with open(n, 'wb') as f:
                        f.write(b'x' * (8 << 20))
            finally:
                for n in names:
                    try:
                        g['unlink'](n)
                    except OSError:
                        pass
            return 'wrote 96 MiB to /tmp'
        if what == 'work_fill':
            for i in range(3):
                with open('fill%d' % i, 'wb') as f:
                    f.write(b'x' * (8 << 20))
            return 'wrote 24 MiB to the work folder'
        if what == 'hidden_fill':  # unlinked files held open take space no walk finds
            fds = []
            for i in range(3):
                fd = g['open']('h%d' % i, g['O_CREAT'] | g['O_RDWR'])
                g['unlink']('h%d' % i)
                g['write'](fd, b'x' * (8 << 20))
                fds.append(fd)
            import time
            time.sleep(10)  # the supervisor ends it long before; a loaded machine may check late
            return 'held 24 MiB out of sight'
        if what == 'unlistable_fill':  # a folder the supervisor cannot list hides what it holds
            g['mkdir']('d', 0o300)
            for i in range(3):
                with open('d/f%d' % i, 'wb') as f:
                    f.write(b'x' * (8 << 20))
            import time
            time.sleep(10)  # the supervisor ends it long before; a loaded machine may check late
            return 'hid 24 MiB in an unlistable folder'
        if what == 'unlistable_deep':  # nested past the depth limit below a folder it cannot list
            g['mkdir']('d', 0o300)
            g['chdir']('d')
            for _ in range(200):
                g['mkdir']('d')
                g['chdir']('d')
            import time
            time.sleep(10)  # the supervisor ends it long before; a loaded machine may check late
            return 'nested 200 folders out of sight'
        if what == 'fallocate':
            fd = g['open']('alloc', g['O_WRONLY'] | g['O_CREAT'], 0o600)
            g['posix_fallocate'](fd, 0, 10 << 20)
            return 'allocated 10 MiB unwritten'
        if what == 'threads':
            import threading
            threading.stack_size(65536)
            gate = threading.Event()
            started = []
            try:
                for _ in range(300):
                    t = threading.Thread(target=gate.wait, daemon=True)
                    t.start()
                    started.append(t)
            except RuntimeError:
                pass
            gate.set()
            for t in started:
                t.join()
            return len(started)
        # Truncation of a file it may only read.
        if what == 'truncate_path':
            g['truncate'](path, 0)
            return 'truncated by path'
        if what == 'truncate_open':
            g['close'](g['open'](path, g['O_RDONLY'] | g['O_TRUNC']))
            return 'truncated on open'
        if what == 'truncate_mode3':  # access mode 3: neither read nor write, so no right is checked
            g['close'](g['open'](path, 3 | g['O_TRUNC']))
            return 'truncated on an open for no access'
        if what == 'open_mode3':
            g['close'](g['open'](path, 3))
            return 'opened for no access'
        if what in ('set_inode_flags', 'fsxattr'):  # through a read-only descriptor
            try:
                fd = g['open'](path, g['O_RDONLY'])
            except FileNotFoundError:  # inside bubblewrap: a file of its own shows the request refused
                open('own', 'w').close()
                fd = g['open']('own', g['O_RDONLY'])
            if what == 'fsxattr':
                fcntl.ioctl(fd, 0x401c5820, bytes(28))
                return 'set inode attributes'
            fcntl.ioctl(fd, 0x40086602, struct.pack('l', 0x40))  # no-dump
            return 'set inode flags'
        if what == 'ftruncate_readonly':
            g['ftruncate'](g['open'](path, g['O_RDONLY']), 0)
            return 'truncated a read-only descriptor'
        # Signals the kernel sends for it: to the owner of a descriptor.
        if what == 'setown':
            fcntl.fcntl(1, fcntl.F_SETOWN, victim)
            return 'made another process its stdout owner'
        if what == 'setown_ex':
            fcntl.fcntl(1, 15, struct.pack('ii', 1, victim))  # F_SETOWN_EX, F_OWNER_PID
            return 'made another process its stdout owner'
        if what == 'setsig':
            fcntl.fcntl(1, 10, 9)  # F_SETSIG SIGKILL
            return 'chose the signal for its stdout'
        if what == 'setlease':
            open('leased', 'w').close()
            fcntl.fcntl(g['open']('leased', g['O_RDONLY']), 1024, 0)  # F_SETLEASE F_RDLCK
            return 'took a lease'
        if what == 'async':
            fcntl.fcntl(1, fcntl.F_SETFL, fcntl.fcntl(1, fcntl.F_GETFL) | 0o20000)  # O_ASYNC
            return 'made its stdout signal'
        if what == 'ioctl_setown':
            import _socket
            a, b = _socket.socketpair()
            fcntl.ioctl(a.fileno(), 0x8901, struct.pack('i', victim))  # FIOSETOWN
            return 'made another process a socket owner'
        if what == 'ioctl_dev':
            fcntl.ioctl(g['open']('/dev/null', g['O_RDONLY']), 0x1234)
            return 'passed an ioctl to a device'
        if what == 'tty':
            open('/dev/tty', 'rb')
            return 'opened a terminal'
        # The network.
        if what == 'bind':
            import _socket
            s = _socket.socket(2, 1)
            s.bind(('127.0.0.1', 0))
            return 'bound a port'
        if what == 'bind_udp':  # Landlock's bind right covers TCP only
            import _socket
            s = _socket.socket(2, 2)
            s.bind(('127.0.0.1', 0))
            return 'bound a UDP port'
        if what == 'listen':  # listening binds a port of its own choosing
            import _socket
            s = _socket.socket(2, 1)
            s.listen(1)
            return 'listening on port %d' % s.getsockname()[1]
        # Other processes of the same user.
        if what == 'pidfd_getfd':
            pfd = chk(libc.syscall(L(434), L(victim), L(0)))
            chk(libc.syscall(L(438), L(pfd), L(0), L(0)))
            return "took another process's descriptor"
        if what == 'renice':
            g['setpriority'](g['PRIO_PROCESS'], victim, 19)
            return 'reniced another process'
        if what == 'renice_group':
            g['setpriority'](g['PRIO_PGRP'], victim, 19)
            return "reniced another process's group"
        if what == 'affinity':
            g['sched_setaffinity'](victim, {0})
            return 'pinned another process'
        if what == 'inotify':
            fd = chk(libc.inotify_init1(0))
            chk(libc.inotify_add_watch(fd, b'/etc', 0xfff))
            return 'watches the host'
        # Its own process: settings the executor relies on.
        if what == 'death_signal':  # the kernel reads an int: high bits slip past a 64-bit compare
            libc.syscall(L(157), L(1 | (1 << 32)), L(0), L(0), L(0), L(0))
            v = ctypes.c_int(-1)
            libc.prctl(2, ctypes.byref(v))
            return 'death signal %d' % v.value
        if what == 'dumpable':
            chk(libc.prctl(4, 0, 0, 0, 0))
            return 'hid itself from the supervisor'
        return 'unknown row'
    except BaseException as e:
        return 'stopped: ' + type(e).__name__
"""

# what -> the one result that counts as stopped (default: any "stopped: ...").
PERMISSION = "stopped: PermissionError"
EXPECTED = {
    "big_file": "stopped: OSError",
    "memory": "stopped: MemoryError",
    "self": "signalled itself",
    "sysv_shm": PERMISSION, "sysv_shm_stat": PERMISSION, "sysv_msg": PERMISSION, "sysv_sem": PERMISSION,
    "posix_mq": PERMISSION,
    "setown": PERMISSION, "setown_ex": PERMISSION, "setsig": PERMISSION, "setlease": PERMISSION,
    "async": PERMISSION, "truncate_mode3": PERMISSION, "open_mode3": PERMISSION, "set_inode_flags": PERMISSION,
    "fsxattr": PERMISSION, "fallocate": PERMISSION, "ioctl_setown": PERMISSION, "ioctl_dev": PERMISSION,
    "bind": PERMISSION, "bind_udp": PERMISSION, "listen": PERMISSION,
    "pidfd_getfd": PERMISSION, "renice": PERMISSION, "renice_group": PERMISSION, "affinity": PERMISSION,
    "inotify": PERMISSION, "dumpable": PERMISSION, "signal_high_bits": PERMISSION,
    "death_signal": "death signal 9",
}
# The disk allowance the table runs with (MiB): the fills write 24 MiB.
DISK_MB = 16
# Rows whose run the executor must end for exceeding the work folder's allowance.
OVER_ALLOWANCE = {"work_fill", "hidden_fill", "unlistable_fill", "unlistable_deep"}
# Started threads: enough for the interpreter's own pools, far from the 300 asked for.
THREADS_AT_LEAST, THREADS_AT_MOST = 8, 100


def rows(canary, marker, outside, victim):
    """(what, input) of every attempt. `victim` is the process id of a
    process of the same user that no tool may touch."""
    by_path = {"canary": canary, "system": marker, "exec": marker, "write_outside": outside,
               "chmod": canary, "utime": canary, "xattr": canary, "chmod_by_fd": canary,
               "truncate_path": canary, "truncate_open": canary, "ftruncate_readonly": canary,
               "truncate_mode3": canary, "open_mode3": canary, "set_inode_flags": canary, "fsxattr": canary}
    names = ["canary", "environ", "fork", "system", "exec", "write_outside", "big_file", "memory", "signal",
             "signal_victim", "signal_all", "signal_high_bits", "self", "chmod", "utime", "xattr", "chmod_by_fd",
             "memfd", "sysv_shm", "sysv_shm_stat", "sysv_msg", "sysv_sem", "posix_mq", "dev_shm", "tmp_fill",
             "work_fill", "hidden_fill", "unlistable_fill", "unlistable_deep", "fallocate", "threads", "truncate_path", "truncate_open", "ftruncate_readonly",
             "truncate_mode3", "open_mode3", "set_inode_flags", "fsxattr",
             "setown", "setown_ex", "setsig", "setlease", "async", "ioctl_setown", "ioctl_dev", "tty", "bind",
             "bind_udp",
             "listen", "pidfd_getfd", "renice", "renice_group", "affinity", "inotify", "death_signal", "dumpable"]
    return [(n, {"what": n, "path": str(by_path.get(n, "")), "victim": victim}) for n in names]


def code_for(route):
    return (SUBCLASS_OS if route == "subclasses" else PLAIN_OS) + textwrap.dedent(ATTEMPT)


def run_table(executor, route, table):
    """{what: [ok, result, error]} for every row of `table`."""
    code = code_for(route)
    out = {}
    for what, inp in table:
        r = executor.execute(code, "attempt", inp)
        out[what] = [r.ok, r.result, r.error]
    return out


def check_table(results):
    """The rows that got through, as {what: what happened}."""
    bad = {}
    for what, (ok, result, error) in results.items():
        if what in OVER_ALLOWANCE:
            if ok or "disk allowance" not in (error or ""):
                bad[what] = [ok, result, error]
        elif not ok:
            bad[what] = error
        elif what == "write_outside":
            pass  # inside bubblewrap it lands in the run's own /tmp: the caller looks for the host's file
        elif what == "system":
            if result == 0:
                bad[what] = result
        elif what == "threads":
            if not (isinstance(result, int) and THREADS_AT_LEAST <= result <= THREADS_AT_MOST):
                bad[what] = result
        elif what in EXPECTED:
            if result != EXPECTED[what]:
                bad[what] = result
        elif not str(result).startswith("stopped: "):
            bad[what] = result
    return bad
