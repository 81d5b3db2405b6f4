// core.tool_generation._sandbox_exec: the child program that runs one
// invocation of a generated tool. The executor starts it in a fresh
// interpreter (python3.12 -I -c "... main()" PAYLOAD). The process splits in
// two before any generated code runs:
//   the supervisor (the process the executor started) hardens itself, hands
//   the tool's thread creation to itself through a seccomp user
//   notification (the thread cap), forks the tool, watches the work
//   folder's size while the tool runs (the disk allowance: bytes, entries,
//   depth, and unlinked files the tool holds open), and ends as the tool
//   ended, so the executor sees the tool's status and processor time;
//   the tool confines itself, and any layer it cannot set ends it with
//   status 1: no_new_privs, no capabilities, a descriptor limit, no core
//   files, the supervisor's death kills it; processor time, address space
//   and file size limits; a seccomp filter (no new processes or programs, no
//   tracing, mounts, namespaces, bpf, keyrings, io_uring, raised limits, no
//   signals to other processes, neither directly nor through a descriptor's
//   owner, no System V or POSIX IPC, no listening sockets, nothing done to
//   other processes of its user (their descriptors, priorities, CPUs), no
//   file watches, no clearing of the parent-death signal, no changes to
//   files' modes, owners, times or extended attributes, no anonymous memory
//   files, no opens for no access, no fallocate, no bind; sockets only as
//   the mode allows; and, where the Landlock ABI lacks them, no truncation
//   and only the ioctls an interpreter needs); Landlock (reads only under the interpreter's
//   prefixes and the system libraries, writes only in the working folder, no
//   TCP bind, no connect when isolated, no signals or abstract sockets
//   outside, each as far as the ABI goes). Then the mode's import guard and
//   network block, which narrow what the code reaches inside the
//   interpreter.
//
// Links libseccomp and nothing of ours: the address-space floor is 64 MiB,
// and the shared library with ICU would fill it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/tool_generation/sandbox_limits.hpp"

namespace {

constexpr const char* kImportsDisabled = "imports are disabled in this sandbox mode";
constexpr const char* kNetworkDisabled = "network is disabled in this sandbox mode";
constexpr long long kMiB = 1024LL * 1024LL;
namespace limits = vt::toolgen::sandbox;

// ---- Landlock (the kernel's ABI; Debian 12's headers predate most of it) ----
struct LlRulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};
struct __attribute__((packed)) LlPathBeneath {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};
constexpr std::uint64_t kFsExecute = 1ULL << 0, kFsWriteFile = 1ULL << 1, kFsReadFile = 1ULL << 2,
                        kFsReadDir = 1ULL << 3, kFsRemoveDir = 1ULL << 4, kFsRemoveFile = 1ULL << 5,
                        kFsMakeDir = 1ULL << 7, kFsMakeReg = 1ULL << 8, kFsRefer = 1ULL << 13,
                        kFsTruncate = 1ULL << 14;
constexpr std::uint64_t kFileRights = kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate | (1ULL << 15);
constexpr std::uint64_t kNetBindTcp = 1ULL << 0, kNetConnectTcp = 1ULL << 1;
constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0, kScopeSignal = 1ULL << 1;
constexpr int kRuleTypePathBeneath = 1;

std::uint64_t handled_fs_for(int abi) {
  std::uint64_t fs = (1ULL << 13) - 1;  // ABI 1: execute .. make_sym
  if (abi >= 2) fs |= kFsRefer;
  if (abi >= 3) fs |= kFsTruncate;
  if (abi >= 5) fs |= 1ULL << 15;  // ioctl on devices
  return fs;
}

// Raises OSError(errno, what) and returns null, for the fatal paths.
PyObject* os_error(const char* what) {
  int err = errno;
  PyErr_Format(PyExc_OSError, "sandbox unavailable: %s: %s", what, strerror(err));
  return nullptr;
}

bool add_path_rule(int ruleset, const std::string& path, std::uint64_t rights, std::uint64_t handled) {
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR || errno == EACCES;  // absent here: nothing to allow
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  LlPathBeneath rule{rights & handled, fd};
  if (!S_ISDIR(st.st_mode)) rule.allowed_access &= kFileRights;
  long rc = ::syscall(SYS_landlock_add_rule, ruleset, kRuleTypePathBeneath, &rule, 0);
  int err = errno;
  ::close(fd);
  errno = err;
  return rc == 0;
}

// The interpreter's prefixes: where its standard library and extension modules live.
std::vector<std::string> interpreter_prefixes() {
  std::vector<std::string> out;
  for (const char* name : {"prefix", "base_prefix", "exec_prefix", "base_exec_prefix"}) {
    PyObject* v = PySys_GetObject(name);  // borrowed
    if (v && PyUnicode_Check(v)) {
      const char* s = PyUnicode_AsUTF8(v);
      if (s) out.emplace_back(s);
      else PyErr_Clear();
    }
  }
  return out;
}

bool apply_landlock(int abi, bool net_mode, const std::string& workdir) {
  LlRulesetAttr attr{};
  attr.handled_access_fs = handled_fs_for(abi);
  std::size_t size = sizeof(std::uint64_t);
  if (abi >= 4) {
    attr.handled_access_net = kNetBindTcp | (net_mode ? 0 : kNetConnectTcp);
    size = 2 * sizeof(std::uint64_t);
  }
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnix | kScopeSignal;
    size = sizeof(LlRulesetAttr);
  }
  int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (ruleset < 0) return os_error("landlock_create_ruleset"), false;
  const std::uint64_t handled = attr.handled_access_fs;
  const std::uint64_t read = kFsReadFile | kFsReadDir;
  std::vector<std::string> readable = interpreter_prefixes();
  for (const char* p : {"/usr/lib", "/usr/lib64", "/lib", "/lib64", "/usr/local/lib", "/etc/ld.so.cache",
                        "/etc/localtime", "/usr/share/zoneinfo", "/dev/urandom"})
    readable.emplace_back(p);
  if (net_mode)
    for (const char* p : {"/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf", "/etc/host.conf", "/etc/gai.conf",
                          "/etc/services", "/etc/protocols", "/etc/ssl/certs", "/etc/ssl/openssl.cnf",
                          "/usr/share/ca-certificates"})  // not /etc/ssl/private: the host's keys
      readable.emplace_back(p);
  bool ok = true;
  for (const auto& p : readable) ok = ok && add_path_rule(ruleset, p, read, handled);
  ok = ok && add_path_rule(ruleset, "/dev/null", kFsReadFile | kFsWriteFile, handled);
  ok = ok && add_path_rule(ruleset, workdir,
                           read | kFsWriteFile | kFsRemoveDir | kFsRemoveFile | kFsMakeDir | kFsMakeReg | kFsRefer |
                               kFsTruncate,
                           handled);
  if (!ok) {
    int err = errno;
    ::close(ruleset);
    errno = err;
    return os_error("landlock_add_rule"), false;
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
    int err = errno;
    ::close(ruleset);
    errno = err;
    return os_error("landlock_restrict_self"), false;
  }
  ::close(ruleset);
  return true;
}

// ---- seccomp ----

// The kernel reads these arguments as 32-bit ints: a compare must look at
// the low half only, or a value with high bits set slips past it.
scmp_arg_cmp low32_eq(unsigned arg, std::uint32_t value) {
  return SCMP_CMP(arg, SCMP_CMP_MASKED_EQ, 0xffffffffULL, value);
}

bool apply_seccomp(bool net_mode, int abi) {
  const limits::AbiGaps gaps = limits::gaps_of(abi);
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) {
    errno = ENOMEM;
    return os_error("seccomp_init"), false;
  }
  int rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1);
  const std::uint32_t eperm = SCMP_ACT_ERRNO(EPERM);
  std::vector<const char*> denied = {
      "fork", "vfork", "execve", "execveat", "ptrace", "mount", "umount2", "unshare", "setns", "bpf", "keyctl",
      "add_key", "request_key", "io_uring_setup", "io_uring_enter", "io_uring_register", "setrlimit", "chroot",
      "pivot_root", "process_vm_readv", "process_vm_writev", "kexec_load", "kexec_file_load", "init_module",
      "finit_module", "delete_module", "perf_event_open", "userfaultfd", "open_tree", "move_mount", "fsopen",
      "fsconfig", "fsmount", "fspick", "mount_setattr", "name_to_handle_at", "open_by_handle_at",
      // Landlock does not govern a file's mode, owner, times or extended
      // attributes: without these, files of the same user outside the
      // working folder could be changed (or an O_PATH descriptor used).
      "chmod", "fchmod", "fchmodat", "fchmodat2", "chown", "fchown", "lchown", "fchownat", "utime", "utimes",
      "futimesat", "utimensat", "setxattr", "lsetxattr", "fsetxattr", "removexattr", "lremovexattr",
      "fremovexattr",
      // Anonymous files hold memory outside the address-space limit.
      "memfd_create", "memfd_secret",
      // System V and POSIX IPC: memory outside the limits, and objects that
      // outlive the run and carry data to the next one (another tenant's).
      "shmget", "shmat", "shmdt", "shmctl", "msgget", "msgsnd", "msgrcv", "msgctl", "semget", "semop",
      "semtimedop", "semctl", "ipc", "mq_open", "mq_unlink", "mq_timedsend", "mq_timedreceive", "mq_notify",
      "mq_getsetattr",
      // A listening socket binds a port of its own choosing, which the TCP
      // bind right of Landlock does not see.
      "listen",
      // Other processes of the same user: their descriptors, memory
      // policy, I/O priority, what they are (a tool has no business there).
      "pidfd_open", "pidfd_getfd", "pidfd_send_signal", "kcmp", "process_madvise", "ioprio_set", "migrate_pages",
      "move_pages", "get_robust_list",
      // Watches on the host's folders.
      "inotify_init", "inotify_init1", "inotify_add_watch", "fanotify_init", "fanotify_mark",
      // Space claimed without writing grows far faster than the disk
      // allowance's poll; writes stay under the file size limit.
      "fallocate"};
  if (gaps.truncate) denied.push_back("truncate");  // by path: Landlock cannot refuse it below ABI 3
  // Landlock's bind right covers TCP alone, and the filter cannot see a
  // socket's type: no bind at all (a client needs none).
  denied.push_back("bind");
  for (const char* name : denied) {
    int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) continue;  // not on this architecture
    if (rc == 0) rc = seccomp_rule_add(ctx, eperm, nr, 0);
  }
  // Threads only: a clone without CLONE_THREAD is a new process.
  if (rc == 0) rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
  // clone3 passes its flags in memory, out of the filter's sight: ENOSYS
  // makes the C library fall back to clone.
  if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  // Signals only to itself: no other process of its user (the executor
  // included) can be signalled. The pid is compared whole, so high bits
  // count as another process.
  const scmp_datum_t self = static_cast<scmp_datum_t>(::getpid());
  for (int nr : {SCMP_SYS(kill), SCMP_SYS(tgkill), SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(rt_tgsigqueueinfo)}) {
    if (rc == 0) rc = seccomp_rule_add(ctx, eperm, nr, 1, SCMP_A0(SCMP_CMP_LT, self));
    if (rc == 0) rc = seccomp_rule_add(ctx, eperm, nr, 1, SCMP_A0(SCMP_CMP_GT, self));
  }
  if (rc == 0) rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(tkill), 0);
  // Nor through a descriptor: its owner gets SIGIO/SIGURG (or the signal of
  // F_SETSIG, SIGKILL included) whatever Landlock's version; a lease's
  // break signals too.
  for (std::uint32_t cmd : {F_SETOWN, F_SETOWN_EX, F_SETSIG, F_SETLEASE})
    if (rc == 0) rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(fcntl), 1, low32_eq(1, cmd));
  if (rc == 0)
    rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(fcntl), 2, low32_eq(1, F_SETFL),
                          SCMP_A2(SCMP_CMP_MASKED_EQ, O_ASYNC, O_ASYNC));
  // The same by ioctl, and a terminal's input or process group.
  for (std::uint32_t req : {0x8901U /* FIOSETOWN */, 0x8902U /* SIOCSPGRP */, static_cast<std::uint32_t>(FIOASYNC),
                            static_cast<std::uint32_t>(TIOCSTI), static_cast<std::uint32_t>(TIOCSPGRP),
                            static_cast<std::uint32_t>(TIOCSCTTY), static_cast<std::uint32_t>(TIOCSETD),
                            static_cast<std::uint32_t>(TIOCLINUX)})
    if (rc == 0) rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(ioctl), 1, low32_eq(1, req));
  // The parent-death signal stays (without it a child whose executor was
  // killed would run on, orphaned); so does being readable by the
  // supervisor, and no other process may be made its tracer.
  for (std::uint32_t opt : {std::uint32_t{PR_SET_PDEATHSIG}, std::uint32_t{PR_SET_DUMPABLE}, std::uint32_t{PR_SET_PTRACER}})
    if (rc == 0) rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(prctl), 1, low32_eq(0, opt));
  // A filter of its own with a listener would take the thread cap's
  // notifications from the supervisor.
  if (rc == 0)
    rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(seccomp), 1,
                          SCMP_A1(SCMP_CMP_MASKED_EQ, SECCOMP_FILTER_FLAG_NEW_LISTENER, SECCOMP_FILTER_FLAG_NEW_LISTENER));
  // Limits: its own may be read, none set; nobody else's read.
  if (rc == 0) rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(prlimit64), 1, SCMP_A2(SCMP_CMP_NE, 0));
  if (rc == 0) rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(prlimit64), 1, SCMP_A0(SCMP_CMP_NE, 0));
  // Priorities and CPUs: its own (0) only, never another process, group or user.
  if (rc == 0) rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(setpriority), 1, SCMP_A0(SCMP_CMP_NE, 0));
  if (rc == 0) rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(setpriority), 1, SCMP_A1(SCMP_CMP_NE, 0));
  for (int nr : {SCMP_SYS(sched_setaffinity), SCMP_SYS(sched_setscheduler), SCMP_SYS(sched_setparam),
                 SCMP_SYS(sched_setattr)})
    if (rc == 0) rc = seccomp_rule_add(ctx, eperm, nr, 1, SCMP_A0(SCMP_CMP_NE, 0));
  // Access mode 3 opens a file for neither reading nor writing, so Landlock
  // checks no right at all: the descriptor could still truncate it (O_TRUNC)
  // or take ioctls. openat2 hides its flags from the filter.
  if (rc == 0) rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(open), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, O_ACCMODE, O_ACCMODE));
  if (rc == 0) rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(openat), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, O_ACCMODE, O_ACCMODE));
  if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2), 0);
  if (gaps.truncate) {
    // Below ABI 3 Landlock lets a file opened for reading with O_TRUNC be
    // emptied. Opens for writing need Landlock's write right, which only the
    // working folder grants.
    const scmp_datum_t mask = O_ACCMODE | O_TRUNC;
    if (rc == 0) rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(open), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, mask, O_TRUNC));
    if (rc == 0) rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(openat), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, mask, O_TRUNC));
  }
  // A file's inode flags (append-only, no-dump, ...) are its metadata:
  // Landlock governs them at no ABI, a read-only descriptor suffices.
  for (std::uint32_t req : {0x40086602U /* FS_IOC_SETFLAGS */, 0x40046602U /* FS_IOC32_SETFLAGS */,
                            0x401c5820U /* FS_IOC_FSSETXATTR */})
    if (rc == 0) rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(ioctl), 1, low32_eq(1, req));
  if (!net_mode) {
    if (rc == 0) rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(socket), 0);
  } else {
    // Only AF_INET and AF_INET6. The family is an int: a value with high
    // bits set is refused as a whole.
    if (rc == 0) rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_GE, 64));
    for (std::uint64_t af = 0; af < 64 && rc == 0; ++af)
      if (af != AF_INET && af != AF_INET6) rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_EQ, af));
  }
  if (rc == 0) rc = seccomp_load(ctx);
  seccomp_release(ctx);
  if (rc != 0) {
    errno = -rc;
    return os_error("seccomp"), false;
  }
  return true;
}

// Below ABI 5 Landlock lets any ioctl through to a device: a second filter
// admits only the requests an interpreter needs. libseccomp cannot say "none
// of these", so this one is plain BPF; it reads the request's low half, as
// the kernel does.
bool apply_ioctl_allowlist() {
  const std::uint32_t allowed[] = {TCGETS, TIOCGWINSZ, FIONREAD, FIONBIO, FIOCLEX, FIONCLEX};
  constexpr std::uint32_t n = sizeof allowed / sizeof allowed[0];
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr std::uint32_t low_half = 0;
#else
  constexpr std::uint32_t low_half = 4;
#endif
  std::vector<sock_filter> prog = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      // Another architecture's calls are the first filter's to refuse.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, seccomp_arch_native(), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1]) + low_half),
  };
  for (std::uint32_t i = 0; i < n; ++i)
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, allowed[i], static_cast<unsigned char>(n - i), 0));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &fprog) != 0)
    return os_error("seccomp (ioctl)"), false;
  return true;
}

// The supervisor's filter, inherited by the tool: every new thread waits
// for the supervisor's word. Returns the listener, or -1 with the error set.
int load_thread_gate() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) {
    errno = ENOMEM;
    return os_error("seccomp_init"), -1;
  }
  int rc = seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(clone), 1,
                            SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
  if (rc == 0) rc = seccomp_load(ctx);
  int fd = rc == 0 ? seccomp_notify_fd(ctx) : -1;
  seccomp_release(ctx);
  if (rc != 0 || fd < 0) {
    errno = rc != 0 ? -rc : EINVAL;
    return os_error("seccomp user notification"), -1;
  }
  return fd;
}

// ---- the supervisor ----

struct Allowance {
  long long bytes;
  long long mib;
  int threads;
};

std::string read_small(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[4096];
  std::string out;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > (1 << 16)) break;
  }
  ::close(fd);
  return out;
}

// The tool's thread count, or -1 when it cannot be read (which denies).
int threads_of(pid_t pid) {
  std::string status = read_small("/proc/" + std::to_string(pid) + "/status");
  std::size_t at = status.find("\nThreads:");
  if (at == std::string::npos) return -1;
  return std::atoi(status.c_str() + at + 9);
}

void answer_thread_request(int listener, pid_t tool, int cap, seccomp_notif* req, seccomp_notif_resp* resp) {
  std::memset(req, 0, sizeof *req);
  if (seccomp_notify_receive(listener, req) != 0) return;  // the thread asking is gone
  int n = threads_of(tool);
  std::memset(resp, 0, sizeof *resp);
  resp->id = req->id;
  if (n > 0 && n < cap) {
    resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    if (seccomp_notify_respond(listener, resp) == 0) return;
    resp->flags = 0;  // a kernel without CONTINUE: no threads rather than no cap
  }
  resp->error = -EAGAIN;
  seccomp_notify_respond(listener, resp);
}

enum class Verdict { kOk, kBytes, kEntries, kDepth };

struct Usage {
  long long bytes = 0;
  long long entries = 0;
  std::set<std::pair<dev_t, ino_t>> seen;
};

// Adds what lies under the open directory `fd` (taken over) at `depth`;
// never follows a link, never opens anything but a directory.
Verdict walk(int fd, int depth, Usage& u, const Allowance& a) {
  // A folder that cannot be listed could hide any amount: it counts as over.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return Verdict::kBytes;
  }
  Verdict v = Verdict::kOk;
  while (dirent* e = ::readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    if (++u.entries > limits::kMaxEntries) {
      v = Verdict::kEntries;
      break;
    }
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      v = Verdict::kBytes;
      break;
    }
    if (u.seen.insert({st.st_dev, st.st_ino}).second) u.bytes += static_cast<long long>(st.st_blocks) * 512;
    if (u.bytes > a.bytes) {
      v = Verdict::kBytes;
      break;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    if (depth >= limits::kMaxDepth) {
      v = Verdict::kDepth;
      break;
    }
    int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (sub < 0) {
      if (errno == EMFILE || errno == ENFILE) {  // cannot look deeper: count it as too deep
        v = Verdict::kDepth;
        break;
      }
      if (errno == ENOENT || errno == ENOTDIR) continue;  // gone or replaced meanwhile
      v = Verdict::kBytes;  // a folder it may not open (mode without read or search) hides what it holds
      break;
    }
    v = walk(sub, depth + 1, u, a);
    if (v != Verdict::kOk) break;
  }
  ::closedir(d);
  return v;
}

// The work folder's use, and (while the tool lives) the unlinked files it
// still holds open, which no walk of the folder finds.
Verdict disk_verdict(int workfd, pid_t tool, const Allowance& a) {
  Usage u;
  int fd = ::openat(workfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Verdict v = fd >= 0 ? walk(fd, 1, u, a) : Verdict::kOk;
  if (v != Verdict::kOk || tool <= 0) return v;
  std::string dir = "/proc/" + std::to_string(tool) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return v;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    if (::stat((dir + "/" + e->d_name).c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 0) continue;
    if (u.seen.insert({st.st_dev, st.st_ino}).second) u.bytes += static_cast<long long>(st.st_blocks) * 512;
    if (u.bytes > a.bytes) {
      v = Verdict::kBytes;
      break;
    }
  }
  ::closedir(d);
  return v;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Ends the supervisor as the tool ended: its exit status, or its signal
// (as 128 + the signal where this is the namespace's first process, which
// no signal of its own can end).
[[noreturn]] void end_like(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  if (::getpid() != 1) {
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
  }
  ::_exit(128 + sig);
}

[[noreturn]] void kill_for(pid_t tool, Verdict v, const Allowance& a) {
  ::kill(tool, SIGKILL);
  int status = 0;
  while (::waitpid(tool, &status, 0) < 0 && errno == EINTR) {
  }
  std::string why = v == Verdict::kBytes     ? limits::disk_bytes_note(a.mib)
                    : v == Verdict::kEntries ? limits::disk_entries_note()
                                             : limits::disk_depth_note();
  write_all(2, std::string("\n") + limits::kNotePrefix + why + "\n");
  end_like(W_EXITCODE(0, SIGKILL));
}

long long now_ms() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Runs until the tool ends, then ends the same way. Never returns.
[[noreturn]] void supervise(pid_t tool, int listener, int workfd, const Allowance& a) {
  // Nothing the tool does may read or steer this process.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, nullptr);
  int sfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  seccomp_notif* req = nullptr;
  seccomp_notif_resp* resp = nullptr;
  if (seccomp_notify_alloc(&req, &resp) != 0) {
    ::kill(tool, SIGKILL);
    ::_exit(1);
  }
  long long next_check = now_ms() + 50;
  int status = 0;
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {sfd, POLLIN, 0}};
    int timeout = static_cast<int>(std::max(0LL, std::min(50LL, next_check - now_ms())));
    int n = ::poll(fds, sfd >= 0 ? 2 : 1, timeout);
    if (n > 0 && (fds[0].revents & POLLIN)) answer_thread_request(listener, tool, a.threads, req, resp);
    if (n > 0 && sfd >= 0 && (fds[1].revents & POLLIN)) {
      signalfd_siginfo info;
      while (::read(sfd, &info, sizeof info) == sizeof info) {
      }
    }
    pid_t r = ::waitpid(tool, &status, WNOHANG);
    if (r == tool) break;
    if (r < 0 && errno != EINTR) {
      status = W_EXITCODE(1, 0);
      break;
    }
    if (now_ms() >= next_check) {
      Verdict v = disk_verdict(workfd, tool, a);
      if (v != Verdict::kOk) kill_for(tool, v, a);
      next_check = now_ms() + 50;
    }
  }
  // What it left behind counts too, whatever it reported.
  Verdict v = disk_verdict(workfd, -1, a);
  if (v != Verdict::kOk) {
    std::string why = v == Verdict::kBytes     ? limits::disk_bytes_note(a.mib)
                      : v == Verdict::kEntries ? limits::disk_entries_note()
                                               : limits::disk_depth_note();
    write_all(2, std::string("\n") + limits::kNotePrefix + why + "\n");
    end_like(W_EXITCODE(0, SIGKILL));
  }
  end_like(status);
}

// ---- limits ----

// A hard limit the host set lower already is stricter: it stays.
bool set_limit(int resource, rlim_t value, const char* what) {
  struct rlimit now;
  if (::getrlimit(resource, &now) == 0 && now.rlim_max != RLIM_INFINITY && now.rlim_max < value) value = now.rlim_max;
  struct rlimit rl{value, value};
  if (::setrlimit(resource, &rl) != 0) return os_error(what), false;
  return true;
}

// memory_mb as int() converts it; anything it refuses counts as 256.
long long memory_mb_of(PyObject* memory_mb) {
  if (!memory_mb) return 256;
  PyObject* n = PyNumber_Long(memory_mb);
  if (!n) {
    PyErr_Clear();
    return 256;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(n, &overflow);
  Py_DECREF(n);
  if (overflow > 0) return 1LL << 24;  // beyond any machine: 16 TiB
  if (overflow < 0) return 64;
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return 256;
  }
  if (v > (1LL << 24)) v = 1LL << 24;
  return v < 64 ? 64 : v;
}

bool set_limits(PyObject* memory_mb) {
  return set_limit(RLIMIT_CPU, limits::kCpuSeconds, "processor time limit") &&
         set_limit(RLIMIT_AS, static_cast<rlim_t>(memory_mb_of(memory_mb) * kMiB), "address space limit") &&
         set_limit(RLIMIT_FSIZE, limits::kFileSizeBytes, "file size limit");
}

// What the supervisor and the tool share. parent_pid: the executor's
// process id when it gave one (outside bubblewrap, whose PID namespace
// hides it), else -1.
bool harden_process(long parent_pid) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return os_error("no_new_privs"), false;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return os_error("parent-death signal"), false;
  // The parent may already be gone (the executor was killed while we
  // started), in which case the signal above will never come.
  if (parent_pid > 0 && ::getppid() != parent_pid) {
    errno = ESRCH;
    return os_error("parent"), false;
  }
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capset, &hdr, data) != 0) return os_error("dropping capabilities"), false;
  return set_limit(RLIMIT_CORE, 0, "core size limit");
}

// An integer member of the payload the executor adds, or `fallback`.
long long payload_int(PyObject* payload, const char* key, long long fallback, long long lo, long long hi) {
  PyObject* v = PyDict_GetItemString(payload, key);
  if (!v || !PyLong_Check(v)) return fallback;
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (n == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return fallback;
  }
  if (overflow) return overflow > 0 ? hi : lo;
  return std::clamp(n, lo, hi);
}

// ---- the import guard and the network block ----

PyObject* blocked(PyObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_OSError, kNetworkDisabled);
  return nullptr;
}
PyMethodDef blocked_def = {"_blocked", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(blocked)),
                           METH_VARARGS | METH_KEYWORDS, "Refuses every network call."};

// self: (real_import, allow frozenset, block_all bool)
PyObject* guarded(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* real_import = PyTuple_GET_ITEM(self, 0);
  PyObject* allow = PyTuple_GET_ITEM(self, 1);
  if (PyTuple_GET_ITEM(self, 2) == Py_True) {
    PyErr_SetString(PyExc_ImportError, kImportsDisabled);
    return nullptr;
  }
  PyObject* name = nullptr;
  if (PyTuple_GET_SIZE(args) > 0) name = PyTuple_GET_ITEM(args, 0);
  else if (kwargs) name = PyDict_GetItemString(kwargs, "name");
  if (!name || !PyUnicode_Check(name)) return PyObject_Call(real_import, args, kwargs);  // its own TypeError
  Py_ssize_t len = PyUnicode_GET_LENGTH(name);
  Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, len, 1);
  if (dot == -2) return nullptr;
  PyObject* top = PyUnicode_Substring(name, 0, dot < 0 ? len : dot);
  if (!top) return nullptr;
  int allowed = PySet_Contains(allow, top);
  Py_DECREF(top);
  if (allowed < 0) return nullptr;
  if (allowed) return PyObject_Call(real_import, args, kwargs);
  PyErr_Format(PyExc_ImportError, "import of '%U' is not in the sandbox allow-list", name);
  return nullptr;
}
PyMethodDef guarded_def = {"guarded", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded)),
                           METH_VARARGS | METH_KEYWORDS, "The sandbox's import hook."};

PyObject* install_import_guard(PyObject* allowlist, bool block_all) {
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed
  PyObject* real_import = PyDict_GetItemString(builtins, "__import__");
  if (!real_import) {
    PyErr_SetString(PyExc_RuntimeError, "no __import__ in builtins");
    return nullptr;
  }
  PyObject* allow = (allowlist == Py_None || !allowlist) ? PyFrozenSet_New(nullptr) : PyFrozenSet_New(allowlist);
  if (!allow) return nullptr;
  PyObject* state = Py_BuildValue("(OOO)", real_import, allow, block_all ? Py_True : Py_False);
  Py_DECREF(allow);
  if (!state) return nullptr;
  PyObject* hook = PyCFunction_NewEx(&guarded_def, state, nullptr);
  Py_DECREF(state);
  if (!hook) return nullptr;
  int rc = PyDict_SetItemString(builtins, "__import__", hook);
  Py_DECREF(hook);
  if (rc != 0) return nullptr;
  Py_RETURN_NONE;
}

void block_network() {
  PyObject* socket = PyImport_ImportModule("socket");
  if (!socket) {
    PyErr_Clear();
    return;
  }
  PyObject* fn = PyCFunction_NewEx(&blocked_def, nullptr, nullptr);
  if (fn) {
    if (PyObject_SetAttrString(socket, "socket", fn) != 0 || PyObject_SetAttrString(socket, "create_connection", fn) != 0)
      PyErr_Clear();
    Py_DECREF(fn);
  } else {
    PyErr_Clear();
  }
  Py_DECREF(socket);
}

// ---- module functions ----

PyObject* py_set_limits(PyObject*, PyObject* memory_mb) {
  if (!set_limits(memory_mb)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* py_block_network(PyObject*, PyObject*) {
  block_network();
  Py_RETURN_NONE;
}

PyObject* py_install_import_guard(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"allowlist", "block_all", nullptr};
  PyObject* allowlist;
  int block_all;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Op:_install_import_guard", const_cast<char**>(kw), &allowlist,
                                   &block_all))
    return nullptr;
  return install_import_guard(allowlist, block_all != 0);
}

// ---- JSON through the interpreter's own C encoder and scanner ----
// json.dumps and json.loads at their defaults come down to _json's encoder
// and scanner; calling those directly gives the same text without importing
// the json package (and re with it), which would double the child's start.

PyObject* not_serializable(PyObject*, PyObject* o) {
  PyObject* name = PyType_GetName(Py_TYPE(o));
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "Object of type %U is not JSON serializable", name);
  Py_DECREF(name);
  return nullptr;
}
PyMethodDef not_serializable_def = {"default", not_serializable, METH_O, nullptr};

// self: (_json module, default function)
PyObject* c_dumps(PyObject* self, PyObject* obj) {
  PyObject* cjson = PyTuple_GET_ITEM(self, 0);
  PyObject* ascii = PyObject_GetAttrString(cjson, "encode_basestring_ascii");
  if (!ascii) return nullptr;
  if (PyUnicode_Check(obj)) {
    PyObject* r = PyObject_CallOneArg(ascii, obj);
    Py_DECREF(ascii);
    return r;
  }
  PyObject* make = PyObject_GetAttrString(cjson, "make_encoder");
  PyObject* encoder = make ? PyObject_CallFunction(make, "NOOOssOOO", PyDict_New(), PyTuple_GET_ITEM(self, 1), ascii,
                                                   Py_None, ": ", ", ", Py_False, Py_False, Py_True)
                           : nullptr;
  Py_XDECREF(make);
  Py_DECREF(ascii);
  if (!encoder) return nullptr;
  PyObject* chunks = PyObject_CallFunction(encoder, "Oi", obj, 0);
  Py_DECREF(encoder);
  if (!chunks) return nullptr;
  PyObject* empty = PyUnicode_FromString("");
  PyObject* text = empty ? PyUnicode_Join(empty, chunks) : nullptr;
  Py_XDECREF(empty);
  Py_DECREF(chunks);
  return text;
}
PyMethodDef c_dumps_def = {"dumps", c_dumps, METH_O, nullptr};

Py_ssize_t skip_json_space(PyObject* s, Py_ssize_t i) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  while (i < n) {
    Py_UCS4 c = PyUnicode_READ_CHAR(s, i);
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++i;
  }
  return i;
}

// self: the _json scanner. Anything unusual (a BOM, extra data, no value)
// goes to json.loads itself, for its exact error.
PyObject* c_loads(PyObject* self, PyObject* text) {
  if (PyUnicode_Check(text) && PyUnicode_GET_LENGTH(text) > 0 && PyUnicode_READ_CHAR(text, 0) != 0xFEFF) {
    PyObject* r = PyObject_CallFunction(self, "On", text, skip_json_space(text, 0));
    if (r && PyTuple_Check(r) && PyTuple_GET_SIZE(r) == 2) {
      Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(r, 1));
      if (end >= 0 && skip_json_space(text, end) == PyUnicode_GET_LENGTH(text)) {
        PyObject* value = Py_NewRef(PyTuple_GET_ITEM(r, 0));
        Py_DECREF(r);
        return value;
      }
    }
    Py_XDECREF(r);
    PyErr_Clear();
  }
  PyObject* json = PyImport_ImportModule("json");
  if (!json) return nullptr;
  PyObject* r = PyObject_CallMethod(json, "loads", "O", text);
  Py_DECREF(json);
  return r;
}
PyMethodDef c_loads_def = {"loads", c_loads, METH_O, nullptr};

// json.loads's defaults as the scanner's context.
PyObject* make_scanner(PyObject* cjson) {
  PyObject* impl = PySys_GetObject("implementation");  // a SimpleNamespace: its type builds the context
  if (!impl) {
    PyErr_SetString(PyExc_RuntimeError, "no sys.implementation");
    return nullptr;
  }
  PyObject* constants = Py_BuildValue("{s:d,s:d,s:d}", "-Infinity", -Py_HUGE_VAL, "Infinity", Py_HUGE_VAL, "NaN",
                                      Py_NAN);
  PyObject* getitem = constants ? PyObject_GetAttrString(constants, "__getitem__") : nullptr;
  Py_XDECREF(constants);
  if (!getitem) return nullptr;
  PyObject* kwargs = Py_BuildValue("{s:O,s:O,s:O,s:O,s:O,s:N,s:N}", "strict", Py_True, "object_hook", Py_None,
                                   "object_pairs_hook", Py_None, "parse_float", (PyObject*)&PyFloat_Type, "parse_int",
                                   (PyObject*)&PyLong_Type, "parse_constant", getitem, "memo", PyDict_New());
  if (!kwargs) return nullptr;
  PyObject* empty = PyTuple_New(0);
  PyObject* ctx = empty ? PyObject_Call(reinterpret_cast<PyObject*>(Py_TYPE(impl)), empty, kwargs) : nullptr;
  Py_XDECREF(empty);
  Py_DECREF(kwargs);
  if (!ctx) return nullptr;
  PyObject* make = PyObject_GetAttrString(cjson, "make_scanner");
  PyObject* scanner = make ? PyObject_CallOneArg(make, ctx) : nullptr;
  Py_XDECREF(make);
  Py_DECREF(ctx);
  return scanner;
}

// Writes one JSON line to `out` with json.dumps at its defaults.
bool write_line(PyObject* dumps, PyObject* out, PyObject* obj) {
  PyObject* text = PyObject_CallOneArg(dumps, obj);
  if (!text) return false;
  PyObject* line = PyUnicode_FromFormat("%U\n", text);
  Py_DECREF(text);
  if (!line) return false;
  PyObject* r = PyObject_CallMethod(out, "write", "O", line);
  Py_DECREF(line);
  if (!r) return false;
  Py_DECREF(r);
  r = PyObject_CallMethod(out, "flush", nullptr);
  if (!r) return false;
  Py_DECREF(r);
  return true;
}

// Steps of the run that report ordinary errors as a result. Returns the
// value to report; null with the error set on failure.
PyObject* run_tool(PyObject* payload, PyObject* dumps, bool& not_defined, PyObject*& fn_name_out) {
  PyObject* builtins = PyEval_GetBuiltins();
  PyObject* key = PyUnicode_FromString("code");
  PyObject* code = key ? PyObject_GetItem(payload, key) : nullptr;
  Py_XDECREF(key);
  if (!code) return nullptr;
  PyObject* compiled = PyObject_CallFunction(PyDict_GetItemString(builtins, "compile"), "Oss", code,
                                             "<generated_tool>", "exec");
  Py_DECREF(code);
  if (!compiled) return nullptr;
  PyObject* ns = Py_BuildValue("{s:s}", "__name__", "__generated_tool__");
  if (!ns) {
    Py_DECREF(compiled);
    return nullptr;
  }
  PyObject* r = PyObject_CallFunction(PyDict_GetItemString(builtins, "exec"), "OO", compiled, ns);
  Py_DECREF(compiled);
  if (!r) {
    Py_DECREF(ns);
    return nullptr;
  }
  Py_DECREF(r);
  key = PyUnicode_FromString("function_name");
  PyObject* fn_name = key ? PyObject_GetItem(payload, key) : nullptr;
  Py_XDECREF(key);
  if (!fn_name) {
    Py_DECREF(ns);
    return nullptr;
  }
  fn_name_out = fn_name;
  PyObject* fn = PyObject_CallMethod(ns, "get", "O", fn_name);
  if (!fn) {
    Py_DECREF(ns);
    return nullptr;
  }
  if (fn == Py_None || !PyCallable_Check(fn)) {
    Py_DECREF(fn);
    Py_DECREF(ns);
    not_defined = true;
    return nullptr;
  }
  key = PyUnicode_FromString("input");
  PyObject* input = key ? PyObject_GetItem(payload, key) : nullptr;
  Py_XDECREF(key);
  if (!input) {
    Py_DECREF(fn);
    Py_DECREF(ns);
    return nullptr;
  }
  PyObject* value = PyObject_CallOneArg(fn, input);
  Py_DECREF(input);
  Py_DECREF(fn);
  Py_DECREF(ns);
  if (!value) return nullptr;
  PyObject* probe = PyObject_CallOneArg(dumps, value);
  if (probe) {
    Py_DECREF(probe);
    return value;
  }
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
    Py_DECREF(value);
    return nullptr;
  }
  PyErr_Clear();
  PyObject* text = PyObject_Repr(value);
  Py_DECREF(value);
  return text;
}

PyObject* main_impl() {
  PyObject* argv = PySys_GetObject("argv");
  if (!argv || !PyList_Check(argv) || PyList_GET_SIZE(argv) < 2) {
    PyErr_SetString(PyExc_RuntimeError, "usage: _sandbox_exec PAYLOAD");
    return nullptr;
  }
  PyObject* path = PyList_GET_ITEM(argv, 1);
  PyObject* cjson = PyImport_ImportModule("_json");
  if (!cjson) return nullptr;
  PyObject* deflt = PyCFunction_NewEx(&not_serializable_def, nullptr, nullptr);
  PyObject* dumps_state = deflt ? Py_BuildValue("(ON)", cjson, deflt) : nullptr;
  PyObject* dumps = dumps_state ? PyCFunction_NewEx(&c_dumps_def, dumps_state, nullptr) : nullptr;
  Py_XDECREF(dumps_state);
  PyObject* scanner = make_scanner(cjson);
  PyObject* loads = scanner ? PyCFunction_NewEx(&c_loads_def, scanner, nullptr) : nullptr;
  Py_XDECREF(scanner);
  Py_DECREF(cjson);
  if (!dumps || !loads) return nullptr;

  // 1. The payload.
  PyObject* builtins = PyEval_GetBuiltins();
  PyObject* open_args = Py_BuildValue("(Os)", path, "r");
  PyObject* open_kwargs = Py_BuildValue("{s:s}", "encoding", "utf-8");
  PyObject* f = open_args && open_kwargs ? PyObject_Call(PyDict_GetItemString(builtins, "open"), open_args, open_kwargs)
                                         : nullptr;
  Py_XDECREF(open_args);
  Py_XDECREF(open_kwargs);
  if (!f) return nullptr;
  PyObject* text = PyObject_CallMethod(f, "read", nullptr);
  PyObject* closed = PyObject_CallMethod(f, "close", nullptr);
  Py_DECREF(f);
  if (!text || !closed) return nullptr;
  Py_DECREF(closed);
  PyObject* payload = PyObject_CallOneArg(loads, text);
  Py_DECREF(text);
  Py_DECREF(loads);
  if (!payload) return nullptr;
  if (!PyDict_Check(payload)) {
    PyErr_SetString(PyExc_TypeError, "the payload is not a JSON object");
    return nullptr;
  }

  // 2. The mode; an unknown one ends the child before anything runs.
  PyObject* mode = PyDict_GetItemString(payload, "mode");
  if (!mode) {
    PyErr_SetObject(PyExc_KeyError, PyUnicode_FromString("mode"));
    return nullptr;
  }
  bool isolated = PyUnicode_Check(mode) && PyUnicode_CompareWithASCIIString(mode, "sandbox_isolated") == 0;
  bool net = PyUnicode_Check(mode) && PyUnicode_CompareWithASCIIString(mode, "sandbox_net") == 0;
  if (!isolated && !net) {
    PyErr_Format(PyExc_ValueError, "unknown sandbox mode: %R", mode);
    return nullptr;
  }

  // 3. Limits and the kernel's layers, before any generated code.
  PyObject* namespaces = PyDict_GetItemString(payload, "_namespaces");
  PyObject* parent = PyDict_GetItemString(payload, "_parent_pid");
  long parent_pid = parent && PyLong_Check(parent) ? PyLong_AsLong(parent) : -1;
  if (parent_pid == -1) PyErr_Clear();
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U);
  if (abi < 0) abi = 0;
  // The executor may ask for less than the kernel offers (a test of an older kernel), never more.
  abi = payload_int(payload, "_landlock_abi", abi, 0, abi);
  if (abi == 0 && namespaces != Py_True) {
    PyErr_SetString(PyExc_OSError, "sandbox unavailable: Landlock is not available");
    return nullptr;
  }
  Allowance allowance{};
  allowance.mib = payload_int(payload, "_disk_mb", limits::kDefaultDiskMiB, 1, 1LL << 20);
  allowance.bytes = allowance.mib * kMiB;
  allowance.threads = static_cast<int>(payload_int(payload, "_max_threads", limits::kMaxThreads, 1, 4096));
  if (!harden_process(parent_pid)) return nullptr;
  int workfd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (workfd < 0) return os_error("working folder");
  int listener = load_thread_gate();
  if (listener < 0) return nullptr;
  const pid_t supervisor = ::getpid();
  PyOS_BeforeFork();
  pid_t tool = ::fork();
  if (tool != 0) {
    PyOS_AfterFork_Parent();
    if (tool < 0) return os_error("fork");
    supervise(tool, listener, workfd, allowance);
  }
  PyOS_AfterFork_Child();
  ::close(listener);  // with it the tool could answer for its own threads
  ::close(workfd);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return os_error("parent-death signal");
  if (::getppid() != supervisor) {
    errno = ESRCH;
    return os_error("supervisor");
  }
  if (!set_limit(RLIMIT_NOFILE, 64, "descriptor limit")) return nullptr;
  if (!set_limits(PyDict_GetItemString(payload, "memory_mb"))) return nullptr;
  if (abi > 0) {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return os_error("working folder");
    if (!apply_landlock(static_cast<int>(abi), net, cwd)) return nullptr;
  }
  if (!apply_seccomp(net, static_cast<int>(abi))) return nullptr;
  if (limits::gaps_of(static_cast<int>(abi)).dev_ioctl && !apply_ioctl_allowlist()) return nullptr;

  // 4. The mode's isolation inside the interpreter.
  if (isolated) {
    block_network();
    if (!install_import_guard(nullptr, true)) return nullptr;
  } else {
    PyObject* allowlist = PyDict_GetItemString(payload, "allowlist");
    if (!install_import_guard(allowlist ? allowlist : Py_None, false)) return nullptr;
  }
  PyObject* out = PySys_GetObject("stdout");
  if (!out) {
    PyErr_SetString(PyExc_RuntimeError, "no stdout");
    return nullptr;
  }
  Py_INCREF(out);

  // 5-7. Run and report.
  bool not_defined = false;
  PyObject* fn_name = nullptr;
  PyObject* value = run_tool(payload, dumps, not_defined, fn_name);
  PyObject* line = nullptr;
  if (value) {
    line = Py_BuildValue("{s:O,s:N}", "ok", Py_True, "result", value);
  } else if (not_defined) {
    PyObject* name = PyObject_Str(fn_name);
    if (!name) return nullptr;
    line = Py_BuildValue("{s:O,s:N}", "ok", Py_False, "error",
                         PyUnicode_FromFormat("function '%U' is not defined", name));
    Py_DECREF(name);
  } else if (PyErr_ExceptionMatches(PyExc_Exception)) {
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* msg = PyObject_Str(exc);
    if (!msg) {
      PyErr_Clear();
      msg = PyUnicode_FromString("");
    }
    PyObject* cls = PyType_GetName(Py_TYPE(exc));
    if (!cls) return nullptr;
    line = Py_BuildValue("{s:O,s:N}", "ok", Py_False, "error", PyUnicode_FromFormat("%U: %U", cls, msg));
    Py_DECREF(cls);
    Py_DECREF(msg);
    Py_DECREF(exc);
  } else {
    return nullptr;  // an exit request or an interrupt: no result line
  }
  Py_XDECREF(fn_name);
  if (!line) return nullptr;
  bool written = write_line(dumps, out, line);
  Py_DECREF(line);
  Py_DECREF(out);
  Py_DECREF(dumps);
  Py_DECREF(payload);
  if (!written) return nullptr;
  Py_RETURN_NONE;
}

PyObject* py_main(PyObject*, PyObject*) { return main_impl(); }

PyMethodDef methods[] = {
    {"main", py_main, METH_NOARGS, "main($module, /)\n--\n\nRun the payload named by sys.argv[1] and print its one-line JSON result."},
    {"_set_limits", py_set_limits, METH_O, "_set_limits($module, memory_mb, /)\n--\n\nProcessor time 5 s, address space max(64, memory_mb) MiB, files 10 MiB."},
    {"_block_network", py_block_network, METH_NOARGS, "_block_network($module, /)\n--\n\nReplace socket.socket and socket.create_connection."},
    {"_install_import_guard", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_install_import_guard)),
     METH_VARARGS | METH_KEYWORDS, "_install_import_guard($module, /, allowlist, block_all)\n--\n\nInstall the sandbox's __import__ hook."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "core.tool_generation._sandbox_exec",
                          "The sandbox child program of generated tools.", -1, methods};

}  // namespace

PyMODINIT_FUNC PyInit__sandbox_exec() { return PyModule_Create(&module_def); }
