#include "core/tool_generation/execution.hpp"

#include <linux/seccomp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <set>

#include "bind/lazy.hpp"
#include "vt/errors.hpp"
#include "vt/fileio.hpp"
#include "vt/log.hpp"
#include "vt/pyrepr.hpp"
#include "vt/subprocess.hpp"

namespace vt::toolgen {

namespace fs = std::filesystem;

namespace {

constexpr double kCpuLimitSeconds = 5.0;  // the child's RLIMIT_CPU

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
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U /* LANDLOCK_CREATE_RULESET_VERSION */);
  s.landlock_abi = abi > 0 ? static_cast<int>(abi) : 0;
  s.bwrap_path = find_on_path("bwrap");
  if (!s.bwrap_path.empty()) {
    try {
      vt::subprocess::Options o;
      o.timeout = std::chrono::milliseconds(5000);
      o.env = std::map<std::string, std::string>{};
      auto r = vt::subprocess::run({s.bwrap_path, "--die-with-parent", "--unshare-all", "--ro-bind", "/", "/",
                                    "--proc", "/proc", "--dev", "/dev", "/bin/true"},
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
    std::error_code ec;
    fs::remove_all(path_, ec);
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

const SandboxSupport& sandbox_support() {
  // No initialisation guard around the probe: its wait polls the host's
  // signal handlers, which takes the GIL.
  static vt::bind::Lazy<SandboxSupport> s;
  return s.get(probe);
}

std::optional<std::string> sandbox_unavailable_reason(const ExecutorConfig& cfg, const SandboxSupport& s) {
  if (!s.seccomp) return std::string("sandbox unavailable: seccomp is not available");
  if (cfg.bwrap == true && !s.bwrap) return std::string("sandbox unavailable: bubblewrap does not run here");
  bool bw = cfg.bwrap.value_or(s.bwrap) && s.bwrap;
  if (s.landlock_abi == 0 && !bw)
    return std::string("sandbox unavailable: neither Landlock nor bubblewrap is available");
  return std::nullopt;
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
    argv = {s.bwrap_path, "--die-with-parent", "--new-session", "--unshare-all"};
    if (cfg.mode == kNet) argv.push_back("--share-net");
    if (::geteuid() == 0) argv.insert(argv.end(), {"--cap-drop", "ALL"});
    // The fresh /tmp goes first: a bind made before it would vanish under it
    // (a checkout or interpreter that lives under /tmp).
    argv.insert(argv.end(), {"--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"});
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
  if (!use_bwrap) payload["_parent_pid"] = static_cast<long long>(::getpid());
  std::string payload_text = vt::json::dumps(payload);

  WorkFolder folder;
  fs::path payload_path = folder.path() / "payload.json";
  vt::fileio::atomic_write(payload_path, payload_text, 0600, false);

  vt::subprocess::Options opts;
  opts.cwd = folder.path();
  opts.env = std::map<std::string, std::string>{};
  opts.timeout = std::chrono::milliseconds(static_cast<long long>(cfg.timeout_s * 1000));
  opts.output_cap = cfg.output_cap;
  vt::subprocess::Result r = vt::subprocess::run(child_argv(cfg, folder.path(), payload_path, use_bwrap), opts);

  if (r.timed_out) {
    out.error = "timed out after " + seconds_text(cfg.timeout_s) + " s";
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
    // With equal soft and hard limits the kernel ends a process at its
    // processor-time limit with SIGKILL, not SIGXCPU.
    if (sig == SIGKILL && r.cpu_seconds >= kCpuLimitSeconds - 0.5) *out.error += " (processor time limit)";
    return out;
  }
  std::string line = last_line(r.out);
  if (r.exit_code != 0 || line.empty()) {
    std::string why = last_line(r.err);
    out.error = r.exit_code != 0 ? "child exited with status " + std::to_string(r.exit_code) + (why.empty() ? "" : ": " + why)
                                 : std::string("no result from the tool");
    return out;
  }
  vt::json::Value parsed;
  try {
    parsed = vt::json::loads(line);
  } catch (const vt::ValueError&) {
    // A tool that printed without a final line break shares its last line
    // with the result: the result is the line's last {"ok": ... object.
    std::size_t at = line.rfind("{\"ok\": ");
    try {
      if (at == std::string::npos || at == 0) throw vt::ValueError("no result");
      parsed = vt::json::loads(std::string_view(line).substr(at));
    } catch (const vt::ValueError&) {
      out.error = "unreadable result from the tool";
      return out;
    }
  }
  if (!parsed.is_object() || !parsed.contains("ok") || !parsed["ok"].is_boolean()) {
    out.error = "unreadable result from the tool";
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
