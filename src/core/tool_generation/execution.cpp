#include "core/tool_generation/execution.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>

#include "bind/lazy.hpp"
#include "vt/errors.hpp"
#include "vt/fileio.hpp"
#include "vt/log.hpp"
#include "vt/pyrepr.hpp"
#include "vt/child_env.hpp"
#include "vt/subprocess.hpp"

namespace vt::toolgen {

namespace fs = std::filesystem;

namespace {

constexpr double kCpuLimitSeconds = sandbox::kCpuSeconds;  // the child's RLIMIT_CPU

const vt::log::Logger& logger() {
  static const vt::log::Logger l("core.tool_generation.execution");
  return l;
}

std::string find_on_path(const std::string& prog) {
  const char* path = ::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  p += ":/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    if (end > start) {
      fs::path cand = fs::path(p.substr(start, end - start)) / prog;
      if (::access(cand.c_str(), X_OK) == 0) return cand.string();
    }
    start = end + 1;
  }
  return {};
}

SandboxSupport probe() {
  SandboxSupport s;
  unsigned int action = SECCOMP_RET_ERRNO;
  s.seccomp = ::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
  action = SECCOMP_RET_USER_NOTIF;
  s.seccomp_notify = s.seccomp && ::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U /* LANDLOCK_CREATE_RULESET_VERSION */);
  s.landlock_abi = abi > 0 ? static_cast<int>(abi) : 0;
  s.bwrap_path = find_on_path("bwrap");
  if (!s.bwrap_path.empty()) {
    try {
      vt::subprocess::Options o;
      o.timeout = std::chrono::milliseconds(5000);
      o.env = std::map<std::string, std::string>{};
      // Every option a run uses: an older bubblewrap without one counts as none.
      auto r = vt::subprocess::run({s.bwrap_path, "--die-with-parent", "--unshare-all", "--unshare-ipc", "--as-pid-1",
                                    "--ro-bind", "/", "/", "--proc", "/proc", "--dev", "/dev", "--remount-ro", "/dev",
                                    "--size", "1048576", "--tmpfs", "/tmp", "/bin/true"},
                                   o);
      s.bwrap = r.exit_code == 0;
    } catch (const std::exception& e) {
      if (vt::is_interrupt(e)) throw;
      s.bwrap = false;
    }
  }
  return s;
}

// A fresh private folder, removed with everything in it when this goes.
class WorkFolder {
 public:
  WorkFolder() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    // A relative TMPDIR would name another place once the child is in its
    // working folder (and inside bubblewrap).
    base = fs::absolute(base, ec);
    if (ec) throw vt::OSError("cannot create a working folder: " + ec.message());
    std::string templ = (base / "vt-tool-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw vt::OSError(std::string("cannot create a working folder: ") + std::strerror(errno));
    path_ = templ;
  }
  ~WorkFolder() {
    // A tool killed with its supervisor may still be ending: a second try
    // finds it gone.
    std::string why;
    for (int attempt = 0; attempt < 3; ++attempt) {
      why = remove_tree(path_);
      if (why.empty()) return;
      ::usleep(20000 * (attempt + 1));
    }
    try {
      logger().warning("cannot remove the work folder %s: %s", path_.string(), why);
    } catch (...) {
    }
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string seconds_text(double s) {
  if (std::floor(s) == s && std::fabs(s) < 1e15) return std::to_string(static_cast<long long>(s));
  return vt::py::float_repr(s);
}

std::string signal_text(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  std::string name = abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
  switch (sig) {
    case SIGXCPU: return name + " (processor time limit)";
    case SIGXFSZ: return name + " (file size limit)";
    case SIGSYS: return name + " (forbidden system call)";
    default: return name;
  }
}

std::string last_line(const std::string& text) {
  std::size_t end = text.size();
  while (end > 0) {
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    if (end == 0) break;
    std::size_t start = text.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = text.substr(start, end - start);
    bool blank = line.find_first_not_of(" \t\r") == std::string::npos;
    if (!blank) return line;
    end = start;
  }
  return {};
}

bool warned_once(const std::string& reason) {
  static std::mutex mu;
  static std::set<std::string> seen;
  std::lock_guard lock(mu);
  return !seen.insert(reason).second;
}

}  // namespace

// Removes `root` and everything under it without building paths (a chain
// deeper than PATH_MAX) and with three descriptors open however deep it
// goes (a host's limit may be low). Links are removed, never followed;
// folders the tool made unreadable are opened up first. Returns "" or why
// it could not.
std::string remove_tree(const fs::path& root) {
  struct Level {
    std::string name;
    dev_t dev;
    ino_t ino;
  };
  auto why = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
  auto identity = [](int fd, dev_t& dev, ino_t& ino) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
  };
  int cur = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (cur < 0) return errno == ENOENT ? std::string() : why("cannot open it");
  Level top{"", 0, 0};
  if (!identity(cur, top.dev, top.ino)) {
    std::string e = why("cannot look at it");
    ::close(cur);
    return e;
  }
  std::vector<Level> path;  // the folders from the root down to cur
  int setbacks = 0;         // something still running changed the tree under us
  for (;;) {
    int lfd = ::openat(cur, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = lfd >= 0 ? ::fdopendir(lfd) : nullptr;
    if (!d) {
      std::string e = why("cannot list a folder");
      if (lfd >= 0) ::close(lfd);
      ::close(cur);
      return e;
    }
    std::string sub;
    std::string failure;
    bool opened_up = false;
    while (dirent* e = ::readdir(d)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      struct stat st;
      if (::fstatat(cur, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        failure = why("cannot look at an entry");
        break;
      }
      if (S_ISDIR(st.st_mode)) {
        if (sub.empty()) sub = e->d_name;
        continue;
      }
      if (::unlinkat(cur, e->d_name, 0) == 0 || errno == ENOENT) continue;
      if ((errno == EACCES || errno == EPERM) && !opened_up) {
        opened_up = true;
        ::fchmod(cur, 0700);
        if (::unlinkat(cur, e->d_name, 0) == 0 || errno == ENOENT) continue;
      }
      failure = why("cannot remove a file");
      break;
    }
    ::closedir(d);
    if (!failure.empty()) {
      ::close(cur);
      return failure;
    }
    if (!sub.empty()) {
      int next = ::openat(cur, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == EACCES) {
        ::fchmodat(cur, sub.c_str(), 0700, 0);
        next = ::openat(cur, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (next < 0) {
        if (errno == ENOENT && ++setbacks < 1000) continue;
        std::string e = why("cannot open a folder");
        ::close(cur);
        return e;
      }
      Level l{sub, 0, 0};
      identity(next, l.dev, l.ino);
      path.push_back(std::move(l));
      ::close(cur);
      cur = next;
      continue;
    }
    // Empty: remove it, from its parent.
    if (path.empty()) {
      ::close(cur);
      if (::rmdir(root.c_str()) == 0 || errno == ENOENT) return {};
      if (errno == ENOTEMPTY && ++setbacks < 1000) {
        cur = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (cur >= 0) continue;
      }
      return why("cannot remove it");
    }
    int up = ::openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(cur);
    const Level& parent = path.size() >= 2 ? path[path.size() - 2] : top;
    dev_t dev = 0;
    ino_t ino = 0;
    if (up < 0 || !identity(up, dev, ino) || dev != parent.dev || ino != parent.ino) {
      // Moved meanwhile: start again from the top.
      if (up >= 0) ::close(up);
      if (++setbacks >= 1000) return "the folder keeps changing";
      path.clear();
      cur = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cur < 0) return errno == ENOENT ? std::string() : why("cannot open it");
      continue;
    }
    const char* name = path.back().name.c_str();
    bool removed = ::unlinkat(up, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
    if (!removed && (errno == EACCES || errno == EPERM)) {
      ::fchmod(up, 0700);
      removed = ::unlinkat(up, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
    }
    if (!removed && !(errno == ENOTEMPTY && ++setbacks < 1000)) {
      std::string e = why("cannot remove a folder");
      ::close(up);
      return e;
    }
    // Removed, or filled again meanwhile (the next pass goes back in).
    path.pop_back();
    cur = up;
  }
}

const SandboxSupport& sandbox_support() {
  // No initialisation guard around the probe: its wait polls the host's
  // signal handlers, which takes the GIL.
  static vt::bind::Lazy<SandboxSupport> s;
  return s.get(probe);
}

int effective_landlock_abi(const ExecutorConfig& cfg, const SandboxSupport& s) {
  int abi = s.landlock_abi;
  if (cfg.landlock_abi && *cfg.landlock_abi >= 0 && *cfg.landlock_abi < abi) abi = *cfg.landlock_abi;
  return abi;
}

std::optional<std::string> sandbox_unavailable_reason(const ExecutorConfig& cfg, const SandboxSupport& s) {
  if (!s.seccomp) return std::string("sandbox unavailable: seccomp is not available");
  if (!s.seccomp_notify)
    return std::string("sandbox unavailable: seccomp cannot hand thread creation to a supervisor here");
  if (cfg.bwrap == true && !s.bwrap) return std::string("sandbox unavailable: bubblewrap does not run here");
  bool bw = cfg.bwrap.value_or(s.bwrap) && s.bwrap;
  if (effective_landlock_abi(cfg, s) == 0 && !bw)
    return std::string("sandbox unavailable: neither Landlock nor bubblewrap is available");
  return std::nullopt;
}

std::string describe_layers(const ExecutorConfig& cfg, const SandboxSupport& s) {
  bool bw = cfg.bwrap.value_or(s.bwrap) && s.bwrap;
  int abi = effective_landlock_abi(cfg, s);
  sandbox::AbiGaps gaps = sandbox::gaps_of(abi);
  std::string text = "generated tools run in " + cfg.mode + " mode under ";
  if (bw) text += "bubblewrap (own namespaces, IPC included), ";
  text += abi > 0 ? "Landlock ABI " + std::to_string(abi) : std::string("no Landlock");
  text += ", seccomp";
  std::vector<std::string> closed;
  if (gaps.truncate) closed.emplace_back("truncation");
  if (gaps.tcp_bind && cfg.mode == kNet) closed.emplace_back("TCP bind");
  if (gaps.dev_ioctl) closed.emplace_back("device ioctl");
  if (!closed.empty()) {
    text += " (also in place of Landlock for ";
    for (std::size_t i = 0; i < closed.size(); ++i) text += (i ? ", " : "") + closed[i];
    text += ")";
  }
  text += "; limits: " + std::to_string(sandbox::kCpuSeconds) + " s processor time, ";
  if (cfg.memory_mb.is_number_integer()) {
    long long mb = cfg.memory_mb.is_number_unsigned() ? (1LL << 24) : cfg.memory_mb.get<long long>();
    text += std::to_string(std::clamp(mb, 64LL, 1LL << 24)) + " MiB memory, ";
  }
  text += std::to_string(sandbox::kFileSizeBytes >> 20) + " MiB per file, " + std::to_string(cfg.disk_mb) +
          " MiB disk, " + std::to_string(sandbox::kMaxThreads) + " threads";
  return text;
}

void log_layers(const ExecutorConfig& cfg, const SandboxSupport& s) {
  if (!sandbox_unavailable_reason(cfg, s)) logger().info("%s", describe_layers(cfg, s));
}

std::vector<std::string> child_argv(const ExecutorConfig& cfg, const fs::path& workdir, const fs::path& payload,
                                    bool use_bwrap) {
  fs::path module_dir = cfg.child_module.parent_path();
  std::string loader = "import sys;sys.path.insert(0," + vt::py::repr_str(module_dir.string()) +
                       ");import _sandbox_exec as m;m.main()";
  std::vector<std::string> argv;
  if (use_bwrap) {
    const SandboxSupport& s = sandbox_support();
    std::error_code ec;
    fs::path python_real = fs::canonical(cfg.python, ec);
    if (ec) python_real = cfg.python;
    fs::path prefix = python_real.parent_path().parent_path();
    // The child first in its PID namespace: its supervisor, whose status
    // and processor time bubblewrap then passes on.
    argv = {s.bwrap_path, "--die-with-parent", "--new-session", "--unshare-all", "--unshare-ipc", "--as-pid-1"};
    if (cfg.mode == kNet) argv.push_back("--share-net");
    if (::geteuid() == 0) argv.insert(argv.end(), {"--cap-drop", "ALL"});
    // A read-only /dev (its own memory is unbounded) and a /tmp of the
    // run's disk allowance. The fresh /tmp goes first: a bind made before
    // it would vanish under it (a checkout or interpreter that lives under
    // /tmp).
    argv.insert(argv.end(), {"--dev", "/dev", "--remount-ro", "/dev", "--proc", "/proc", "--size",
                             std::to_string(cfg.disk_mb * 1024 * 1024), "--tmpfs", "/tmp"});
    argv.insert(argv.end(), {"--ro-bind", "/usr", "/usr"});
    for (const char* p : {"/lib", "/lib64", "/bin", "/etc/ld.so.cache"}) argv.insert(argv.end(), {"--ro-bind-try", p, p});
    argv.insert(argv.end(), {"--ro-bind", prefix.string(), prefix.string()});
    argv.insert(argv.end(), {"--ro-bind", module_dir.string(), module_dir.string()});
    if (cfg.mode == kNet)
      for (const char* p : {"/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf", "/etc/host.conf", "/etc/gai.conf",
                            "/etc/services", "/etc/protocols"})
        argv.insert(argv.end(), {"--ro-bind-try", p, p});
    argv.insert(argv.end(), {"--bind", workdir.string(), workdir.string(), "--chdir", workdir.string(), "--"});
  }
  argv.insert(argv.end(), {cfg.python, "-I", "-c", loader, payload.string()});
  return argv;
}

ExecutionOutcome execute(const ExecutorConfig& cfg, std::string_view code, std::string_view name,
                         const vt::json::Value& input, const SandboxSupport& s) {
  ExecutionOutcome out;
  out.mode = cfg.mode;
  if (auto reason = sandbox_unavailable_reason(cfg, s)) {
    if (!warned_once(*reason)) logger().warning("%s", *reason);
    out.error = *reason;
    return out;
  }
  bool use_bwrap = cfg.bwrap.value_or(s.bwrap) && s.bwrap;

  vt::json::Value payload = vt::json::Value::object();
  payload["mode"] = cfg.mode;
  payload["memory_mb"] = cfg.memory_mb;
  payload["allowlist"] = cfg.allowlist;
  payload["code"] = std::string(code);
  payload["function_name"] = std::string(name);
  payload["input"] = input;
  payload["_namespaces"] = use_bwrap;
  payload["_landlock_abi"] = effective_landlock_abi(cfg, s);
  payload["_disk_mb"] = cfg.disk_mb;
  if (!use_bwrap) payload["_parent_pid"] = static_cast<long long>(::getpid());
  std::string payload_text = vt::json::dumps(payload);

  WorkFolder folder;
  fs::path payload_path = folder.path() / "payload.json";
  vt::fileio::atomic_write(payload_path, payload_text, 0600, false);

  vt::subprocess::Options opts;
  opts.cwd = folder.path();
  // No sanitizer runtime: under the child's address-space limit it could
  // map nothing (its shadow alone is terabytes), so a sanitizer build
  // leaves the child's module uninstrumented.
  opts.env = vt::child_env::build({.sanitizer_runtime = false});
  // The child checks that its parent is this process, and can start no
  // process of its own (bubblewrap's namespace ends with it): no reaper.
  opts.reap_descendants = false;
  // Checked by the constructor; kept finite here for any other caller.
  double timeout_s = std::isfinite(cfg.timeout_s) ? std::clamp(cfg.timeout_s, 0.001, kMaxTimeoutSeconds) : 10.0;
  opts.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000));
  opts.output_cap = cfg.output_cap;
  vt::subprocess::Result r = vt::subprocess::run(child_argv(cfg, folder.path(), payload_path, use_bwrap), opts);

  if (r.timed_out) {
    out.error = "timed out after " + seconds_text(timeout_s) + " s";
    return out;
  }
  if (r.truncated) {
    out.error = "output exceeded " + std::to_string(cfg.output_cap) + " bytes";
    return out;
  }
  // bubblewrap reports a child that a signal ended as 128 + the signal.
  int sig = r.signal;
  if (sig == 0 && use_bwrap && r.exit_code > 128 && r.exit_code < 128 + 65) sig = r.exit_code - 128;
  if (sig != 0) {
    out.error = "killed by " + signal_text(sig);
    std::string note = last_line(r.err);
    const std::string prefix = sandbox::kNotePrefix;
    if (sig == SIGKILL && note.rfind(prefix, 0) == 0) {
      // The supervisor ended it for its work folder (only these texts: the
      // tool writes to stderr as well).
      std::string why = note.substr(prefix.size());
      if (why == sandbox::disk_bytes_note(cfg.disk_mb) || why == sandbox::disk_entries_note() ||
          why == sandbox::disk_depth_note()) {
        *out.error += " (" + why + ")";
        return out;
      }
    }
    // With equal soft and hard limits the kernel ends a process at its
    // processor-time limit with SIGKILL, not SIGXCPU.
    if (sig == SIGKILL && r.cpu_seconds >= kCpuLimitSeconds - 0.5) *out.error += " (processor time limit)";
    return out;
  }
  std::string line = last_line(r.out);
  if (r.exit_code != 0 || line.empty()) {
    std::string why = last_line(r.err);
    out.error = r.exit_code != 0 ? "child exited with status " + std::to_string(r.exit_code) + (why.empty() ? "" : ": " + why)
                                 : "no result from tool '" + std::string(name) + "'";
    return out;
  }
  // Whatever the line holds (it is the tool's to forge), reading it fails
  // only as an outcome.
  const std::string unreadable = "unreadable result from tool '" + std::string(name) + "'";
  vt::json::Value parsed;
  try {
    try {
      parsed = vt::json::loads(line);
    } catch (const vt::ValueError&) {
      // A tool that printed without a final line break shares its last line
      // with the result: the result is the line's last {"ok": ... object.
      std::size_t at = line.rfind("{\"ok\": ");
      if (at == std::string::npos || at == 0) throw;
      parsed = vt::json::loads(std::string_view(line).substr(at));
    }
  } catch (const vt::ValueError&) {
    out.error = unreadable;
    return out;
  } catch (const std::exception& e) {
    if (vt::is_interrupt(e)) throw;
    out.error = unreadable + ": " + e.what();
    return out;
  }
  if (!parsed.is_object() || !parsed.contains("ok") || !parsed["ok"].is_boolean()) {
    out.error = unreadable;
    return out;
  }
  if (parsed["ok"].get<bool>()) {
    out.ok = true;
    out.result = parsed.contains("result") ? parsed["result"] : vt::json::Value();
  } else {
    const auto& e = parsed.contains("error") ? parsed["error"] : vt::json::Value();
    out.error = e.is_string() ? e.get<std::string>() : vt::json::dumps(e);
  }
  return out;
}

}  // namespace vt::toolgen
