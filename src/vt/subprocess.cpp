#include "vt/subprocess.hpp"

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
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>
#include <tuple>

#include "vt/env.hpp"
#include "vt/errors.hpp"
#include "vt/posix.hpp"

extern char** environ;

namespace vt::subprocess {
namespace {

using Clock = std::chrono::steady_clock;

using posix::Fd;

[[noreturn]] void throw_errno(int err, const std::string& what) {
  const std::string msg = std::string(std::strerror(err)) + ": '" + what + "'";
  if (err == ENOENT) throw vt::FileNotFoundError(msg);
  if (err == EACCES || err == EPERM) throw vt::PermissionError(msg);
  throw vt::OSError(msg);
}

// A close-on-exec pipe whose ends are both above stdio, so the dup2 onto
// 0/1/2 in the child always makes a fresh, inheritable descriptor.
void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
  for (int& fd : fds) {
    if (fd < 3) {
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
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

// Kills the child's group and the child itself: a child that moved to
// another group of the session would escape the group's kill, and the wait
// that follows would never end.
void kill_child(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

bool wait_blocking(pid_t pid, int& status, struct rusage& usage) {
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

double cpu_seconds_of(const struct rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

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

  const auto deadline = Clock::now() + opts.timeout;

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  make_pipe(in_r, in_w);
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);

  SigpipeGuard sigpipe;

  FileActions fa;
  posix_spawn_file_actions_adddup2(&fa.fa, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&fa.fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa.fa, err_w.get(), 2);
  // Descriptors some other code opened without O_CLOEXEC stay ours.
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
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

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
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

  pid_t pid = -1;
  if (int rc = posix_spawnp(&pid, cargv[0], &fa.fa, &sa.attr, cargv.data(), envp); rc != 0) {
    throw_errno(rc, argv[0]);
  }
  in_r.reset();
  out_w.reset();
  err_w.reset();

  // The host's interrupt (Ctrl-C) ends the wait: the child's group is killed
  // and the child reaped before the interrupt goes on, so no zombie is left.
  auto poll_host = [pid] {
    try {
      vt::poll_interrupt();
    } catch (...) {
      kill_child(pid);
      int ignored = 0;
      struct rusage unused{};
      wait_blocking(pid, ignored, unused);
      throw;
    }
  };

  Result result;
  ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
  std::size_t in_off = 0;
  if (opts.stdin_data.empty()) in_w.reset();

  char buf[65536];
  bool timed_out = false;
  while (in_w.get() >= 0 || out_r.get() >= 0 || err_r.get() >= 0) {
    poll_host();
    pollfd pfds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in_w.get() >= 0) { idx_in = n; pfds[n++] = {in_w.get(), POLLOUT, 0}; }
    if (out_r.get() >= 0) { idx_out = n; pfds[n++] = {out_r.get(), POLLIN, 0}; }
    if (err_r.get() >= 0) { idx_err = n; pfds[n++] = {err_r.get(), POLLIN, 0}; }

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) { timed_out = true; break; }
    const int wait_ms = left > 100 ? 100 : static_cast<int>(left) + 1;  // wakes to ask the host
    int rc = ::poll(pfds, static_cast<nfds_t>(n), wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      kill_child(pid);
      int ignored = 0;
      struct rusage unused{};
      wait_blocking(pid, ignored, unused);
      throw_errno(err, "poll");
    }
    if (rc == 0) continue;  // the deadline check above decides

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
  }

  int status = 0;
  struct rusage usage{};
  if (!timed_out) {
    // The pipes are closed; the child has usually exited by now, but one
    // that closed its output may still run until the deadline.
    // A child that just closed its pipes is usually reaped within tens of
    // microseconds: start the back-off short.
    Clock::duration pause = std::chrono::microseconds(20);
    for (;;) {
      poll_host();
      pid_t w = ::wait4(pid, &status, WNOHANG, &usage);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) throw_errno(errno, "waitpid");
      if (Clock::now() >= deadline) { timed_out = true; break; }
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
      if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
  }
  if (timed_out) {
    kill_child(pid);
    result.timed_out = true;
    if (!wait_blocking(pid, status, usage)) throw_errno(errno, "waitpid");
  }
  decode_status(status, result);
  result.cpu_seconds = cpu_seconds_of(usage);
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
