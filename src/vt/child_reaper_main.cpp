// vt_child_reaper: the parent of one outside program, so that nothing the
// program starts outlives it. It is a child subreaper: a descendant that
// leaves the program's process group (setsid) and loses its parent comes
// back to it, not to init. When the program exits, or when asked to stop
// (SIGTERM, also sent when our parent dies), it kills the program's group
// and every process that is still its child, repeatedly, until none is left.
// Then it leaves as the program left: the same exit status, or the same
// signal.
//
//   vt_child_reaper PARENT_PID SEARCH -- PROGRAM [ARG...]
//
// SEARCH: "!" runs PROGRAM as given; "-" looks a bare name up in the default
// path; "=DIRS" in DIRS, as posix_spawnp does with its caller's PATH.
// Reports go to fd 3, one line each: "S <pid>" once the program runs,
// "E <errno>" when it cannot be started, "C <n>" with the number of
// leftover processes it ended, then "X <status> <usec>": the program's wait
// status and the processor time of all it waited for.
//
// Where the system allows it (root, or unprivileged user namespaces), the
// program runs in a PID namespace of its own, under a second copy of the
// supervision that is that namespace's init, with a /proc of its own: the
// program cannot signal (kill, stop) its supervisor, nor any process of the
// host, nor read the host's processes' environments; and when that init
// ends, for whatever reason, the kernel kills everything left inside. The
// init's "S" report then says 0: the host has no pid of its own to act on,
// and needs none (killing this process ends the namespace). Elsewhere the
// program runs as our direct child.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kReportFd = 3;

void report(const char* tag, long value) {
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, "%s %ld\n", tag, value);
  const char* p = buf;
  std::size_t left = static_cast<std::size_t>(n);
  while (left > 0) {
    const ssize_t w = ::write(kReportFd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // the parent stopped listening
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

// execv for each candidate, as posix_spawnp searches: a name with a '/' as it
// stands, else each directory in turn (an empty one is the working
// directory); EACCES from any candidate wins over ENOENT. Returns only on
// failure, with errno set.
void exec_program(const char* file, char* const argv[], const char* search) {
  if (!search || std::strchr(file, '/')) {
    ::execv(file, argv);
    return;
  }
  bool denied = false;
  const std::string dirs(search);
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = dirs.find(':', start);
    const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    const std::string path = dir.empty() ? std::string(file) : dir + "/" + file;
    ::execv(path.c_str(), argv);
    switch (errno) {
      case EACCES: denied = true; break;
      case ENOENT: case ENOTDIR: case ESTALE: case ENODEV: case ETIMEDOUT: break;
      default: return;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  errno = denied ? EACCES : ENOENT;
}

std::vector<pid_t> children_of(pid_t self) {
  std::vector<pid_t> out;
  const std::string own = "/proc/" + std::to_string(self) + "/task/" + std::to_string(self) + "/children";
  if (FILE* f = std::fopen(own.c_str(), "re")) {
    long pid = 0;
    while (std::fscanf(f, "%ld", &pid) == 1) out.push_back(static_cast<pid_t>(pid));
    std::fclose(f);
    return out;
  }
  // Without the children file: every process's stat names its parent.
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    const std::string stat = std::string("/proc/") + e->d_name + "/stat";
    FILE* f = std::fopen(stat.c_str(), "re");
    if (!f) continue;
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    long ppid = 0;
    if (close && std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
      out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

[[noreturn]] void leave_as(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }
  ::_exit(125);
}


bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Our next child starts a PID namespace: directly with the right to, else
// inside a user namespace that maps only our own ids (no new privilege).
bool enter_pid_namespace() {
  if (::unshare(CLONE_NEWPID) == 0) return true;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) return false;
  write_file("/proc/self/setgroups", "deny");
  return write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") &&
         write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
}

// As the namespace's init: a /proc that shows this namespace, so that the
// program's pids and /proc agree and the host's processes are out of sight.
bool private_proc() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
}

struct Launch {
  char** argv;         // the program and its arguments
  const char* search;  // see exec_program
  sigset_t original_mask;
  struct sigaction old_chld, old_pipe;
  sigset_t waited;
};

// Waits for `child` while passing a stop request on to it; the raw status.
int relay(pid_t child, const sigset_t& waited) {
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(child, &st, WNOHANG);
    if (r == child) return st;
    if (r < 0 && errno != EINTR) return 0;
    siginfo_t info{};
    if (::sigwaitinfo(&waited, &info) == SIGTERM) ::kill(child, SIGTERM);
  }
}

// Starts the program, waits for its end (or a stop request), ends every
// process left, reports, and ends as the program did. `status_fd` >= 0: we
// are a namespace's init, which cannot end by a signal of its own; the raw
// status goes there instead, for our parent to end by.
[[noreturn]] void supervise(const Launch& l, bool isolated, int status_fd) {
  int errpipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) != 0) {
    report("E", errno);
    ::_exit(127);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    ::sigaction(SIGCHLD, &l.old_chld, nullptr);
    ::sigaction(SIGPIPE, &l.old_pipe, nullptr);
    ::sigprocmask(SIG_SETMASK, &l.original_mask, nullptr);
    exec_program(l.argv[0], l.argv, l.search);
    const int e = errno;
    while (::write(errpipe[1], &e, sizeof e) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  if (child < 0) {
    report("E", errno);
    ::_exit(127);
  }
  ::setpgid(child, child);  // also here: whichever runs first, the group exists before the program runs
  ::close(errpipe[1]);
  int exec_error = 0;
  ssize_t got;
  while ((got = ::read(errpipe[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  ::close(errpipe[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    report("E", exec_error);
    ::_exit(127);
  }
  report("S", isolated ? 0 : child);
  // Our copies of the program's stdio must not keep its reader waiting.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup3(null, fd, 0);
    if (null > 2) ::close(null);
  }

  // Until the program ends (or we are told to stop): leftovers that end on
  // their own meanwhile are reaped as they go.
  bool stop = false, done = false;
  while (!done && !stop) {
    for (;;) {
      siginfo_t si{};
      if (::waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) < 0) {
        if (errno == EINTR) continue;
        done = true;  // no child at all: nothing to wait for
        break;
      }
      if (si.si_pid == 0) break;
      if (si.si_pid == child) {
        done = true;
        break;
      }
      while (::waitpid(si.si_pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (done) break;
    siginfo_t info{};
    if (::sigwaitinfo(&l.waited, &info) == SIGTERM) stop = true;
  }

  // The program's group first, while its unreaped pid still holds the
  // group's id; then whatever is still our child (in a namespace of our
  // own: every process in it), until nothing is.
  ::kill(-child, SIGKILL);
  ::kill(child, SIGKILL);
  long ended = 0;
  int status = 0;
  for (;;) {
    if (isolated) ::kill(-1, SIGKILL);
    else
      for (pid_t c : children_of(::getpid())) ::kill(c, SIGKILL);
    int st = 0;
    const pid_t r = ::waitpid(-1, &st, WNOHANG);
    if (r > 0) {
      if (r == child) status = st;
      else ++ended;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;  // ECHILD: none left
    const timespec pause{0, 2'000'000};
    ::nanosleep(&pause, nullptr);
  }
  report("C", ended);
  // The program's end as its wait status, and the processor time of
  // everything we waited for: a host whose SIGCHLD is ignored has the
  // system reap us, and learns neither from our own end.
  {
    struct rusage u {};
    ::getrusage(RUSAGE_CHILDREN, &u);
    const long long usec = (static_cast<long long>(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000000LL +
                           u.ru_utime.tv_usec + u.ru_stime.tv_usec;
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "X %d %lld\n", status, usec);
    for (const char* p = buf; p < buf + n;) {
      const ssize_t w = ::write(kReportFd, p, static_cast<std::size_t>(buf + n - p));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      p += w;
    }
  }
  if (status_fd >= 0) {
    while (::write(status_fd, &status, sizeof status) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  leave_as(status);
}

// The program in a PID namespace of its own, when the system allows one:
// false (nothing started) when it does not.
bool run_isolated(const Launch& l) {
  const pid_t self = ::getpid();
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return false;
  const pid_t keeper = ::fork();
  if (keeper < 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return false;
  }
  if (keeper == 0) {
    // Between us and the namespace: it dies with us, and the namespace with it.
    ::close(ready[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != self || !enter_pid_namespace()) ::_exit(1);
    int st[2];
    if (::pipe2(st, O_CLOEXEC) != 0) ::_exit(1);
    const pid_t init = ::fork();
    if (init == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
      ::close(st[0]);
      if (!private_proc()) ::_exit(1);
      while (::write(ready[1], "Y", 1) < 0 && errno == EINTR) {
      }
      ::close(ready[1]);
      supervise(l, true, st[1]);
    }
    ::close(ready[1]);
    ::close(st[1]);
    ::close(kReportFd);
    if (init < 0) ::_exit(1);
    int status = relay(init, l.waited);
    int raw = 0;
    ssize_t got;
    while ((got = ::read(st[0], &raw, sizeof raw)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof raw)) status = raw;
    leave_as(status);
  }
  ::close(ready[1]);
  char yes = 0;
  ssize_t got;
  while ((got = ::read(ready[0], &yes, 1)) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  if (got != 1) {
    while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
    return false;
  }
  ::close(kReportFd);  // the namespace's init reports; its end is the run's
  leave_as(relay(keeper, l.waited));
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, so that neither a stop request nor a child's end is lost.
  Launch l{};
  sigemptyset(&l.waited);
  sigaddset(&l.waited, SIGTERM);
  sigaddset(&l.waited, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &l.waited, &l.original_mask);

  if (argc < 5 || std::strcmp(argv[3], "--") != 0) return 125;
  ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
  const pid_t parent = static_cast<pid_t>(std::atol(argv[1]));
  if (std::strcmp(argv[2], "-") == 0) l.search = "/bin:/usr/bin";
  else if (argv[2][0] == '=') l.search = argv[2] + 1;
  l.argv = argv + 4;

  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
  if (::getppid() != parent) return 125;  // it died before the signal was armed

  // Our own dispositions; the program gets the ones we were given.
  struct sigaction dfl {}, ign {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &dfl, &l.old_chld);  // an ignored SIGCHLD would reap for us
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &l.old_pipe);  // a parent gone is no reason to die mid-sweep

  run_isolated(l);
  supervise(l, false, -1);
}
