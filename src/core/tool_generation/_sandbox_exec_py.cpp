// core.tool_generation._sandbox_exec: the child program that runs one
// invocation of a generated tool. The executor starts it in a fresh
// interpreter (python3.12 -I -c "... main()" PAYLOAD). Before any generated
// code runs, the child confines itself, and any layer it cannot set ends it
// with status 1:
//   no_new_privs, no capabilities, a descriptor limit, no core files, the
//   parent's death kills it; processor time, address space and file size
//   limits; a seccomp filter (no new processes or programs, no tracing,
//   mounts, namespaces, bpf, keyrings, io_uring, raised limits, no signals
//   to other processes, no clearing of the parent-death signal, no changes
//   to files' modes, owners, times or extended attributes, no anonymous
//   memory files; sockets only as the mode allows); Landlock (reads only
//   under the interpreter's prefixes and the system libraries, writes only in the working folder,
//   no TCP bind, no connect when isolated, no signals or abstract sockets
//   outside). Then the mode's import guard and network block, which narrow
//   what the code reaches inside the interpreter.
//
// Links libseccomp and nothing of ours: the address-space floor is 64 MiB,
// and the shared library with ICU would fill it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr const char* kImportsDisabled = "imports are disabled in this sandbox mode";
constexpr const char* kNetworkDisabled = "network is disabled in this sandbox mode";
constexpr long long kMiB = 1024LL * 1024LL;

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

bool apply_seccomp(bool net_mode) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) {
    errno = ENOMEM;
    return os_error("seccomp_init"), false;
  }
  int rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1);
  const std::uint32_t eperm = SCMP_ACT_ERRNO(EPERM);
  const char* denied[] = {"fork", "vfork", "execve", "execveat", "ptrace", "mount", "umount2", "unshare", "setns",
                          "bpf", "keyctl", "add_key", "request_key", "io_uring_setup", "io_uring_enter",
                          "io_uring_register", "setrlimit", "chroot", "pivot_root", "process_vm_readv",
                          "process_vm_writev", "kexec_load", "kexec_file_load", "init_module", "finit_module",
                          "delete_module", "perf_event_open", "userfaultfd", "open_tree", "move_mount", "fsopen",
                          "fsconfig", "fsmount", "fspick", "mount_setattr", "name_to_handle_at",
                          "open_by_handle_at",
                          // Landlock does not govern a file's mode, owner, times or extended
                          // attributes: without these, files of the same user outside the
                          // working folder could be changed (or an O_PATH descriptor used).
                          "chmod", "fchmod", "fchmodat", "fchmodat2", "chown", "fchown", "lchown", "fchownat",
                          "utime", "utimes", "futimesat", "utimensat", "setxattr", "lsetxattr", "fsetxattr",
                          "removexattr", "lremovexattr", "fremovexattr",
                          // Anonymous files hold memory outside the address-space limit.
                          "memfd_create", "memfd_secret"};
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
  // included) can be signalled, whatever Landlock's version.
  const scmp_datum_t self = static_cast<scmp_datum_t>(::getpid());
  for (int nr : {SCMP_SYS(kill), SCMP_SYS(tgkill), SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(rt_tgsigqueueinfo)}) {
    if (rc == 0) rc = seccomp_rule_add(ctx, eperm, nr, 1, SCMP_A0(SCMP_CMP_LT, self));
    if (rc == 0) rc = seccomp_rule_add(ctx, eperm, nr, 1, SCMP_A0(SCMP_CMP_GT, self));
  }
  if (rc == 0) rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(tkill), 0);
  if (rc == 0) rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(pidfd_send_signal), 0);
  // The parent-death signal stays: without it a child whose executor was
  // killed would run on, orphaned.
  if (rc == 0) rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(prctl), 1, SCMP_A0(SCMP_CMP_EQ, PR_SET_PDEATHSIG));
  // Reading limits stays possible; setting them does not.
  if (rc == 0) rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(prlimit64), 1, SCMP_A2(SCMP_CMP_NE, 0));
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

// ---- limits ----

bool set_limit(int resource, rlim_t value, const char* what) {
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
  return set_limit(RLIMIT_CPU, 5, "processor time limit") &&
         set_limit(RLIMIT_AS, static_cast<rlim_t>(memory_mb_of(memory_mb) * kMiB), "address space limit") &&
         set_limit(RLIMIT_FSIZE, 10485760, "file size limit");
}

// parent_pid: the executor's process id when it gave one (outside
// bubblewrap, whose PID namespace hides it), else -1.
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
  return set_limit(RLIMIT_NOFILE, 64, "descriptor limit") && set_limit(RLIMIT_CORE, 0, "core size limit");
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
  if (!harden_process(parent_pid)) return nullptr;
  if (!set_limits(PyDict_GetItemString(payload, "memory_mb"))) return nullptr;
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U);
  // The executor may ask for less than the kernel offers (a test of an older kernel), never more.
  PyObject* asked = PyDict_GetItemString(payload, "_landlock_abi");
  if (asked && PyLong_Check(asked)) {
    long v = PyLong_AsLong(asked);
    if (v == -1 && PyErr_Occurred()) PyErr_Clear();
    else if (v >= 0 && v < abi) abi = v;
  }
  if (abi > 0) {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return os_error("working folder");
    if (!apply_landlock(static_cast<int>(abi), net, cwd)) return nullptr;
  } else if (namespaces != Py_True) {
    PyErr_SetString(PyExc_OSError, "sandbox unavailable: Landlock is not available");
    return nullptr;
  }
  if (!apply_seccomp(net)) return nullptr;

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
