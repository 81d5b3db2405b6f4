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
// leftover processes it ended.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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

}  // namespace

int main(int argc, char** argv) {
  // First of all, so that neither a stop request nor a child's end is lost.
  sigset_t original_mask, waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &waited, &original_mask);

  if (argc < 5 || std::strcmp(argv[3], "--") != 0) return 125;
  ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
  const pid_t parent = static_cast<pid_t>(std::atol(argv[1]));
  const char* search = nullptr;
  if (std::strcmp(argv[2], "-") == 0) search = "/bin:/usr/bin";
  else if (argv[2][0] == '=') search = argv[2] + 1;

  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
  if (::getppid() != parent) return 125;  // it died before the signal was armed

  // Our own dispositions; the program gets the ones we were given.
  struct sigaction dfl {}, old_chld {}, ign {}, old_pipe {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &dfl, &old_chld);  // an ignored SIGCHLD would reap for us
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);  // a parent gone is no reason to die mid-sweep

  int errpipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) != 0) {
    report("E", errno);
    return 127;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    ::sigaction(SIGCHLD, &old_chld, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::sigprocmask(SIG_SETMASK, &original_mask, nullptr);
    exec_program(argv[4], argv + 4, search);
    const int e = errno;
    while (::write(errpipe[1], &e, sizeof e) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  if (child < 0) {
    report("E", errno);
    return 127;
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
    return 127;
  }
  report("S", child);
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
    if (::sigwaitinfo(&waited, &info) == SIGTERM) stop = true;
  }

  // The program's group first, while its unreaped pid still holds the
  // group's id; then whatever is still our child, until nothing is.
  ::kill(-child, SIGKILL);
  ::kill(child, SIGKILL);
  long ended = 0;
  int status = 0;
  for (;;) {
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
  leave_as(status);
}
