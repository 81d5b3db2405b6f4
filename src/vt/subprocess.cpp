#include "vt/subprocess.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>
#include <tuple>

#include "vt/env.hpp"
#include "vt/errors.hpp"
#include "vt/log.hpp"
#include "vt/posix.hpp"

extern char** environ;

namespace vt::subprocess {
namespace {

using Clock = std::chrono::steady_clock;

using posix::Fd;

// How long output is still read once the program is done (its group killed):
// a process that escaped and holds the pipes must not hold the run.
constexpr auto kDrainAfterEnd = std::chrono::milliseconds(1000);
// How long the reaper may take to end everything once asked to stop.
constexpr auto kStopGrace = std::chrono::milliseconds(5000);

[[noreturn]] void throw_errno(int err, const std::string& what) {
  const std::string msg = std::string(std::strerror(err)) + ": '" + what + "'";
  if (err == ENOENT) throw vt::FileNotFoundError(msg);
  if (err == EACCES || err == EPERM) throw vt::PermissionError(msg);
  throw vt::OSError(msg);
}

// A close-on-exec pipe whose ends are both at or above `lowest`, so a dup2
// onto a lower descriptor in the child always makes a fresh, inheritable one.
void make_pipe(Fd& read_end, Fd& write_end, int lowest = 3) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
  for (int& fd : fds) {
    if (fd < lowest) {
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
      int err = errno;
      ::close(fd);
      if (moved < 0) {
        ::close(fds[0] == fd ? fds[1] : fds[0]);
        throw_errno(err, "pipe");
      }
      fd = moved;
    }
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// Writing to a child that has exited must give EPIPE, not kill the host.
// SIGPIPE is blocked for this thread while run() works; one raised by our
// own writes is consumed before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  const sigset_t& original_mask() const { return old_; }
 private:
  sigset_t old_{};
  bool was_pending_ = false;
};

void append_capped(std::string& dst, const char* data, std::size_t n, std::size_t cap, bool& truncated) {
  const std::size_t room = dst.size() < cap ? cap - dst.size() : 0;
  if (n > room) {
    truncated = true;
    n = room;
  }
  dst.append(data, n);
}

void decode_status(int status, Result& r) {
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
    r.signal = 0;
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
    r.exit_code = -r.signal;
  }
}

// Whether the system reaps our children itself (SIGCHLD ignored, or
// SA_NOCLDWAIT): their end is then no status we can wait for.
bool children_reaped_by_system() {
  struct sigaction sa {};
  if (::sigaction(SIGCHLD, nullptr, &sa) != 0) return false;
  return sa.sa_handler == SIG_IGN || (sa.sa_flags & SA_NOCLDWAIT) != 0;
}

// ECHILD as success: the system reaped the child already (status untouched).
bool wait_blocking(pid_t pid, int& status, struct rusage& usage, bool& vanished) {
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno == ECHILD) {
      vanished = true;
      return true;
    }
    if (errno != EINTR) return false;
  }
  return true;
}

// Reaps the child if it ends before `until`.
bool wait_until(pid_t pid, int& status, struct rusage& usage, Clock::time_point until, bool& vanished) {
  for (;;) {
    const pid_t w = ::wait4(pid, &status, WNOHANG, &usage);
    if (w == pid) return true;
    if (w < 0 && errno == ECHILD) {
      vanished = true;
      return true;
    }
    if (w < 0 && errno != EINTR) return false;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Whether the child has ended, without reaping it: its pid, and so its
// process group's id, stay taken until it is reaped.
bool has_ended(pid_t pid) {
  siginfo_t si{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return true;  // no such child: nothing left to wait for
  }
  return si.si_pid == pid;
}

// Live members of the process group, the leader left out.
int group_members(pid_t group) {
  int n = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end || pid == group) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 && pgrp == group &&
        state != 'Z')
      ++n;
  }
  ::closedir(proc);
  return n;
}

// Every live process below `root` (not root itself), from one look at /proc.
std::vector<pid_t> descendants_of(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> table;  // pid, parent
  DIR* proc = ::opendir("/proc");
  if (!proc) return {};
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && state != 'Z')
      table.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(ppid));
  }
  ::closedir(proc);
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, ppid] : table)
      if (ppid == out[i] && std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(pid);
  out.erase(out.begin());
  return out;
}

// Kills everything below `root` until nothing is left there (a killed
// parent's children move to the nearest subreaper, which may be root);
// how many were killed.
int kill_descendants(pid_t root) {
  int killed = 0;
  for (int round = 0; round < 50; ++round) {
    const std::vector<pid_t> found = descendants_of(root);
    if (found.empty()) break;
    for (pid_t p : found)
      if (::kill(p, SIGKILL) == 0) ++killed;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return killed;
}

double cpu_seconds_of(const struct rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The reaper ships beside this library.
const std::string& reaper_path() {
  static const std::string path = [] {
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void*>(&reaper_path), &info) || !info.dli_fname) return std::string();
    char resolved[PATH_MAX];
    if (!::realpath(info.dli_fname, resolved)) return std::string();
    std::string lib = resolved;
    const auto slash = lib.rfind('/');
    std::string candidate = (slash == std::string::npos ? std::string(".") : lib.substr(0, slash)) + "/vt_child_reaper";
    return ::access(candidate.c_str(), X_OK) == 0 ? candidate : std::string();
  }();
  return path;
}

const vt::log::Logger& own_log() {
  static const vt::log::Logger l("core.subprocess");
  return l;
}

// The child we started: the reaper with the program under it, or the
// program itself.
struct Child {
  pid_t pid = -1;
  pid_t program = -1;  // known once the reaper said so
  bool reaper = false;
  bool group_killed = false;
  int ended = 0;
  std::string info;        // what the reaper wrote and was not read yet
  int start_errno = 0;     // the reaper could not start the program
  bool started = false;
  bool swept = false;      // the reaper said it ended everything ("C")
  bool have_exit = false;  // the reaper said how the program ended ("X")
  int exit_status = 0;
  long long exit_usec = 0;
  bool vanished = false;   // reaped by the system, not by us

  // The child's end: waited for, or as the reaper reported it when the
  // system reaped the reaper (a host that ignores SIGCHLD).
  void reap(int& status, struct rusage& usage) {
    if (!wait_blocking(pid, status, usage, vanished)) throw_errno(errno, "waitpid");
    settle(status, usage);
  }
  void settle(int& status, struct rusage& usage) {
    if (!vanished) return;
    usage = {};
    if (have_exit) {
      status = exit_status;
      usage.ru_utime.tv_sec = static_cast<time_t>(exit_usec / 1000000);
      usage.ru_utime.tv_usec = static_cast<suseconds_t>(exit_usec % 1000000);
    } else {
      status = SIGKILL;  // as a wait status: killed by SIGKILL
    }
  }

  // One line at a time: "S <pid>", "E <errno>", "C <n>".
  void take_info(const char* data, std::size_t n) {
    info.append(data, n);
    for (std::size_t nl; (nl = info.find('\n')) != std::string::npos; info.erase(0, nl + 1)) {
      const std::string line = info.substr(0, nl);
      if (line.size() < 3 || line[1] != ' ') continue;
      const long v = std::strtol(line.c_str() + 2, nullptr, 10);
      if (line[0] == 'S') {
        program = static_cast<pid_t>(v);
        started = true;
      } else if (line[0] == 'E') {
        start_errno = static_cast<int>(v);
      } else if (line[0] == 'C') {
        ended += static_cast<int>(v);
        swept = true;
      } else if (line[0] == 'X') {
        char* end = nullptr;
        exit_status = static_cast<int>(std::strtol(line.c_str() + 2, &end, 10));
        exit_usec = std::strtoll(end, nullptr, 10);
        have_exit = true;
      }
    }
  }

  // Without the reaper: the program's group, once, while its pid is still
  // unreaped (after the exit, or at a stop). The count leaves the program out.
  void kill_group() {
    if (group_killed) return;
    group_killed = true;
    ended += group_members(pid);
    ::kill(-pid, SIGKILL);
  }

  // Ends the run now (time-out, interrupt, failure) and reaps the child:
  // the reaper is asked to end everything; without it the group goes. A
  // reaper that does not manage within the grace is ended by force, with
  // what we know of the program.
  void stop_and_reap(int& status, struct rusage& usage, Fd* info_fd) {
    if (!reaper) {
      kill_group();
      ::kill(pid, SIGKILL);  // it may have left its group
      reap(status, usage);
      return;
    }
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);  // a stopped reaper resumes to do it
    const auto until = Clock::now() + kStopGrace;
    // Its last report comes before it exits.
    while (info_fd && info_fd->get() >= 0 && Clock::now() < until) {
      pollfd p{info_fd->get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[256];
      const ssize_t r = ::read(info_fd->get(), buf, sizeof buf);
      if (r > 0) take_info(buf, static_cast<std::size_t>(r));
      else if (r == 0 || (errno != EINTR && errno != EAGAIN)) info_fd->reset();
    }
    if (wait_until(pid, status, usage, until, vanished)) {
      settle(status, usage);
      if (!swept) after_reaper_lost();
      return;
    }
    // It does not answer (stopped again, or stuck): while it lives, what
    // the program left stays below it, so everything below it goes first.
    if (program > 0) {
      ::kill(-program, SIGKILL);
      ::kill(program, SIGKILL);
    }
    ended += kill_descendants(pid);
    ::kill(pid, SIGKILL);
    reap(status, usage);
    if (!swept) after_reaper_lost();
  }

  // The reaper ended without ending the program's processes (killed by
  // someone else): what can still be found of them goes now. Not needed
  // when the program ran in a namespace of its own (its pid is not ours to
  // know, and the kernel ended the namespace with its init).
  void after_reaper_lost() {
    if (program <= 0 || lost_handled) return;
    lost_handled = true;
    ::kill(-program, SIGKILL);
    ended += kill_descendants(program);
    if (::kill(program, SIGKILL) == 0) ++ended;
    own_log().warning("the process reaper of a run ended before the program it watched; processes the program "
                      "moved out of its group may outlive the run");
  }
  bool lost_handled = false;
};

}  // namespace

Result run(const std::vector<std::string>& argv, const Options& opts) {
  if (argv.empty()) throw vt::ValueError("argv must not be empty");
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos) throw vt::ValueError("embedded null byte");
  }
  if (opts.env) {
    for (const auto& [k, v] : *opts.env) {
      if (k.empty() || k.find('=') != std::string::npos) throw vt::ValueError("illegal environment variable name");
      if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos) {
        throw vt::ValueError("embedded null byte");
      }
    }
  }
  // posix_spawn reports a bad cwd as ENOENT, indistinguishable from a missing
  // program; name the right path.
  if (opts.cwd) {
    struct stat st {};
    if (::stat(opts.cwd->c_str(), &st) != 0) throw_errno(errno, opts.cwd->string());
    if (!S_ISDIR(st.st_mode)) throw_errno(ENOTDIR, opts.cwd->string());
  }

  std::string reaper;
  if (opts.reap_descendants) {
    reaper = reaper_path();
    static std::atomic<bool> warned{false};
    if (reaper.empty() && !warned.exchange(true))
      own_log().warning("vt_child_reaper is missing beside libveltrane.so: a process that leaves its group can "
                        "outlive the run that started it");
  }

  if (reaper.empty() && children_reaped_by_system())
    throw vt::OSError("cannot run '" + argv[0] + "': this process ignores SIGCHLD (for example "
                      "signal.signal(signal.SIGCHLD, signal.SIG_IGN)), so the system discards how its children end");

  const auto deadline = Clock::now() + opts.timeout;

  Fd in_r, in_w, out_r, out_w, err_r, err_w, info_r, info_w;
  make_pipe(in_r, in_w);
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);
  if (!reaper.empty()) make_pipe(info_r, info_w, 4);

  SigpipeGuard sigpipe;

  FileActions fa;
  posix_spawn_file_actions_adddup2(&fa.fa, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&fa.fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa.fa, err_w.get(), 2);
  if (!reaper.empty()) posix_spawn_file_actions_adddup2(&fa.fa, info_w.get(), 3);
  // Descriptors some other code opened without O_CLOEXEC stay ours.
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, reaper.empty() ? 3 : 4);
  if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa.fa, opts.cwd->c_str());

  SpawnAttr sa;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // a Python host ignores SIGPIPE; children expect the default
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setsigmask(&sa.attr, &sigpipe.original_mask());
  posix_spawnattr_setpgroup(&sa.attr, 0);  // own group, so a time-out can kill what it started
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> spawn_argv;
  if (!reaper.empty()) {
    // The program is looked up as posix_spawnp would: on our PATH, from the
    // child's working directory.
    std::string search = "!";
    if (argv[0].find('/') == std::string::npos) {
      const char* path = ::getenv("PATH");
      search = path ? "=" + std::string(path) : "-";
    }
    spawn_argv = {reaper, std::to_string(::getpid()), search, "--"};
  }
  spawn_argv.insert(spawn_argv.end(), argv.begin(), argv.end());
  std::vector<char*> cargv;
  cargv.reserve(spawn_argv.size() + 1);
  for (const auto& a : spawn_argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  std::vector<std::string> env_strings;
  std::vector<char*> cenv;
  char** envp = environ;
  if (opts.env) {
    env_strings.reserve(opts.env->size());
    for (const auto& [k, v] : *opts.env) env_strings.push_back(k + "=" + v);
    for (auto& s : env_strings) cenv.push_back(s.data());
    cenv.push_back(nullptr);
    envp = cenv.data();
  }

  Child child;
  child.reaper = !reaper.empty();
  const int rc = child.reaper ? posix_spawn(&child.pid, cargv[0], &fa.fa, &sa.attr, cargv.data(), envp)
                              : posix_spawnp(&child.pid, cargv[0], &fa.fa, &sa.attr, cargv.data(), envp);
  if (rc != 0) throw_errno(rc, spawn_argv[0]);
  if (!child.reaper) child.program = child.pid;
  in_r.reset();
  out_w.reset();
  err_w.reset();
  info_w.reset();

  int status = 0;
  struct rusage usage{};
  // The host's interrupt (Ctrl-C) ends the wait: everything the run started
  // is ended and the child reaped before the interrupt goes on.
  auto poll_host = [&] {
    try {
      vt::poll_interrupt();
    } catch (...) {
      child.stop_and_reap(status, usage, &info_r);
      throw;
    }
  };

  char buf[65536];
  Result result;
  bool timed_out = false;
  if (child.reaper) {
    // The program's start, or why it could not start: a failed start is
    // reported within microseconds, so it raises whatever the time-out;
    // a start that hangs (an exec on a dead mount) is bounded.
    const auto start_until = std::max(deadline, Clock::now() + kStopGrace);
    while (!child.started && child.start_errno == 0 && info_r.get() >= 0) {
      poll_host();
      if (Clock::now() >= start_until) {
        timed_out = true;
        break;
      }
      pollfd p{info_r.get(), POLLIN, 0};
      const int n = ::poll(&p, 1, 100);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      const ssize_t r = ::read(info_r.get(), buf, sizeof buf);
      if (r > 0) child.take_info(buf, static_cast<std::size_t>(r));
      else if (r == 0 || (errno != EINTR && errno != EAGAIN)) info_r.reset();
    }
    if (!child.started && !timed_out) {
      child.reap(status, usage);
      if (child.start_errno != 0) throw_errno(child.start_errno, argv[0]);
      throw vt::OSError("the process reaper ended before it started '" + argv[0] + "'");
    }
  }

  ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
  std::size_t in_off = 0;
  if (opts.stdin_data.empty() || timed_out) in_w.reset();
  if (timed_out) {
    out_r.reset();
    err_r.reset();
  }

  // Once the program is done (the reaper gone, or the program's group
  // killed), output is read for a short while more at most.
  std::optional<Clock::time_point> drain_until;
  while (in_w.get() >= 0 || out_r.get() >= 0 || err_r.get() >= 0 || info_r.get() >= 0) {
    poll_host();
    if (!child.reaper && !drain_until && has_ended(child.pid)) {
      child.kill_group();
      drain_until = Clock::now() + kDrainAfterEnd;
    }
    const auto now = Clock::now();
    if (drain_until && now >= *drain_until) break;
    if (!drain_until && now >= deadline) { timed_out = true; break; }
    pollfd pfds[4];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1, idx_info = -1;
    if (in_w.get() >= 0) { idx_in = n; pfds[n++] = {in_w.get(), POLLOUT, 0}; }
    if (out_r.get() >= 0) { idx_out = n; pfds[n++] = {out_r.get(), POLLIN, 0}; }
    if (err_r.get() >= 0) { idx_err = n; pfds[n++] = {err_r.get(), POLLIN, 0}; }
    if (info_r.get() >= 0) { idx_info = n; pfds[n++] = {info_r.get(), POLLIN, 0}; }

    const auto limit = drain_until ? *drain_until : deadline;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count();
    const int wait_ms = left > 100 ? 100 : static_cast<int>(left) + 1;  // wakes to ask the host
    int rc = ::poll(pfds, static_cast<nfds_t>(n), wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      child.stop_and_reap(status, usage, &info_r);
      throw_errno(err, "poll");
    }
    if (rc == 0) continue;  // the checks above decide

    if (idx_in >= 0 && pfds[idx_in].revents) {
      const std::size_t chunk = std::min<std::size_t>(opts.stdin_data.size() - in_off, 65536);
      ssize_t w = ::write(in_w.get(), opts.stdin_data.data() + in_off, chunk);
      if (w > 0) in_off += static_cast<std::size_t>(w);
      // EPIPE: the child stopped reading; the rest of its input is moot.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_off >= opts.stdin_data.size()) in_w.reset();
    }
    for (auto [idx, fd, dst] : {std::tuple{idx_out, &out_r, &result.out}, std::tuple{idx_err, &err_r, &result.err}}) {
      if (idx < 0 || !pfds[idx].revents) continue;
      ssize_t r = ::read(fd->get(), buf, sizeof buf);
      if (r > 0) {
        // Past the cap the data is read and dropped, so the child never
        // blocks on a full pipe.
        append_capped(*dst, buf, static_cast<std::size_t>(r), opts.output_cap, result.truncated);
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd->reset();
      }
    }
    if (idx_info >= 0 && pfds[idx_info].revents) {
      ssize_t r = ::read(info_r.get(), buf, sizeof buf);
      if (r > 0) {
        child.take_info(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        info_r.reset();  // the reaper is gone, and everything under it
        if (!child.swept) child.after_reaper_lost();  // unless it was killed
        drain_until = Clock::now() + kDrainAfterEnd;
      }
    }
  }

  if (!timed_out && !child.reaper && !child.group_killed) {
    // The pipes are closed; the program has usually exited by now, but one
    // that closed its output may still run until the deadline. A child that
    // just closed its pipes is usually done within tens of microseconds:
    // start the back-off short.
    Clock::duration pause = std::chrono::microseconds(20);
    while (!has_ended(child.pid)) {
      poll_host();
      if (Clock::now() >= deadline) { timed_out = true; break; }
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
      if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
    if (!timed_out) child.kill_group();
  }
  if (timed_out) {
    result.timed_out = true;
    child.stop_and_reap(status, usage, &info_r);
  } else {
    // The reaper's report line is gone: it has ended everything, or it was
    // killed before it could.
    if (child.reaper && !child.swept) child.after_reaper_lost();
    child.reap(status, usage);
  }
  decode_status(status, result);
  result.cpu_seconds = cpu_seconds_of(usage);
  result.ended = child.ended;
  vt::log::Logger(opts.logger)
      .log(result.ended > 0 ? vt::log::Level::Info : vt::log::Level::Debug,
           "Outside program %s finished returncode=%d%s; ended %d leftover process(es)", argv[0],
           static_cast<long long>(result.exit_code), result.timed_out ? " (timed out)" : "",
           static_cast<long long>(result.ended));
  return result;
}

}  // namespace vt::subprocess

namespace vt::subprocess {

namespace {

bool usable_program(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::access(path.c_str(), F_OK | X_OK) == 0;
}

std::string path_join(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace

std::optional<std::string> which(std::string_view cmd) {
  if (cmd.find('\0') != std::string_view::npos) return std::nullopt;
  const auto slash = cmd.rfind('/');
  if (slash != std::string_view::npos) {
    // os.path.split keeps a root of slashes whole and drops the others at the end of the head.
    std::string head(cmd.substr(0, slash + 1));
    if (head.find_first_not_of('/') != std::string::npos)
      while (!head.empty() && head.back() == '/') head.pop_back();
    std::string full = path_join(head, cmd.substr(slash + 1));
    return usable_program(full) ? std::optional<std::string>(full) : std::nullopt;
  }
  std::string path;
  if (auto value = vt::env::get("PATH")) path = *value;
  else path = "/bin:/usr/bin";
  if (path.empty()) return std::nullopt;
  std::vector<std::string> seen;
  std::size_t start = 0;
  while (true) {
    const auto colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (std::find(seen.begin(), seen.end(), dir) == seen.end()) {
      seen.push_back(dir);
      std::string full = path_join(dir, cmd);
      if (usable_program(full)) return full;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

}  // namespace vt::subprocess
