#include "vt/subprocess.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vt/errors.hpp"

namespace {

namespace fs = std::filesystem;
using vt::subprocess::Options;
using vt::subprocess::run;

TEST(Subprocess, CapturesStdoutAndStderrSeparately) {
  const auto r = run({"sh", "-c", "echo out; echo err >&2; printf 'no newline'"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.out, "out\nno newline");
  EXPECT_EQ(r.err, "err\n");
}

TEST(Subprocess, StdinDataIsFedThenClosed) {
  Options o;
  o.stdin_data = std::string("line 1\nbinary \0\xff end", 20);
  EXPECT_EQ(run({"cat"}, o).out, o.stdin_data);
  // Without stdin_data the child reads EOF at once instead of our stdin.
  Options quick;
  quick.timeout = std::chrono::milliseconds(5000);
  const auto r = run({"cat"}, quick);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "");
}

// cat echoes while we are still feeding it: writing all input first, or
// reading one stream to its end before the other, would deadlock here.
TEST(Subprocess, LargeInputAndOutputsFlowConcurrently) {
  Options o;
  o.timeout = std::chrono::milliseconds(60000);
  o.stdin_data.resize(8 << 20);
  for (std::size_t i = 0; i < o.stdin_data.size(); ++i) o.stdin_data[i] = static_cast<char>(i * 31 % 251);
  auto r = run({"cat"}, o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out.size(), o.stdin_data.size());
  EXPECT_TRUE(r.out == o.stdin_data);

  // Much stderr before any stdout.
  Options slow;
  slow.timeout = std::chrono::milliseconds(60000);
  r = run({"sh", "-c", "head -c 3000000 /dev/zero >&2; echo done"}, slow);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(r.err.size(), 3000000u);
}

TEST(Subprocess, ExitCodes) {
  struct Case { std::vector<std::string> argv; int code; };
  const Case cases[] = {
      {{"true"}, 0},
      {{"false"}, 1},
      {{"sh", "-c", "exit 42"}, 42},
      {{"sh", "-c", "exit 255"}, 255},
  };
  for (const auto& c : cases) {
    const auto r = run(c.argv);
    EXPECT_EQ(r.exit_code, c.code) << c.argv.back();
    EXPECT_EQ(r.signal, 0);
  }
}

TEST(Subprocess, KilledBySignal) {
  for (int sig : {SIGTERM, SIGKILL, SIGSEGV}) {
    const auto r = run({"sh", "-c", "kill -" + std::to_string(sig) + " $$"});
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(r.exit_code, -sig);
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(Subprocess, TimeOutKillsAndReaps) {
  Options o;
  o.timeout = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  const auto r = run({"sleep", "60"}, o);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exit_code, -SIGKILL);
  EXPECT_LT(took, std::chrono::seconds(12));  // it did not wait for sleep to finish
}

// A process listed in /proc may exit before its file is read (the read then
// fails with ESRCH): it is simply not there any more.
std::optional<std::string> read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

bool process_alive(pid_t pid) {
  const auto line = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!line) return false;
  const auto close = line->rfind(')');
  return close != std::string::npos && line->size() > close + 2 && (*line)[close + 2] != 'Z';
}

// A child may run in a PID namespace of its own, where the pids it sees are
// not ours: its processes are found by a unique argument instead.
std::string unique_seconds() {
  static std::atomic<int> n{0};
  return "30." + std::to_string(::getpid()) + std::to_string(1000 + n++);
}

std::vector<pid_t> running_with(const std::string& marker) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto cmd = read_proc_file(e.path() / "cmdline");
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (cmd && cmd->find(marker) != std::string::npos && process_alive(pid)) out.push_back(pid);
  }
  return out;
}

// Polls until the condition holds; the deadline only matters when it never
// does, so it is generous for a loaded machine.
template <typename Condition>
bool soon(Condition holds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return holds();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool marked_gone_soon(const std::string& marker) {
  return soon([&] { return running_with(marker).empty(); });
}

TEST(Subprocess, TimeOutKillsTheWholeProcessGroup) {
  Options o;
  // Long enough for the shell to start the grandchild and print its pid on a
  // loaded machine: without the pid there is nothing to check.
  o.timeout = std::chrono::milliseconds(2000);
  // The grandchild closes its copies of the pipes so only the pid tells.
  const std::string marker = unique_seconds();
  const auto r = run({"sh", "-c", "sleep " + marker + " >/dev/null 2>&1 </dev/null & echo $!; wait"}, o);
  ASSERT_TRUE(r.timed_out);
  ASSERT_GT(std::atoi(r.out.c_str()), 0) << r.out;  // it started
  EXPECT_TRUE(marked_gone_soon(marker));
  for (pid_t p : running_with(marker)) ::kill(p, SIGKILL);
}

// A grandchild that closes its pipes and sleeps, in the program's group or
// in a session of its own: it ends with the run, after a normal end and
// after a time-out, and the run counts it.
std::string pid_file_path() {
  char tmpl[] = "/tmp/vt-leftover-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ::close(fd);
  ::unlink(tmpl);
  return tmpl;
}

pid_t read_pid(const std::string& path) {
  std::ifstream in(path);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

bool gone_soon(pid_t pid) {
  return soon([&] { return !process_alive(pid); });
}

TEST(Subprocess, LeftoversEndWithTheRun) {
  for (const bool own_session : {false, true}) {
    for (const bool hang : {false, true}) {
      const std::string file = pid_file_path();
      const std::string marker = unique_seconds();
      const std::string start = own_session ? "setsid " : "";
      // The pid is written by the shell itself: a helper such as mv could
      // still be running when the program ends, and would be counted too.
      const std::string script = start + "sh -c 'echo $$ > " + file +
                                 "; exec sleep " + marker + "' </dev/null >/dev/null 2>&1 &\n"
                                 "while [ ! -s " + file + " ]; do sleep 0.01; done\n" +
                                 (hang ? "exec sleep 30\n" : "");
      Options o;
      o.timeout = std::chrono::milliseconds(hang ? 1500 : 20000);
      const auto r = run({"sh", "-c", script}, o);
      ASSERT_GT(read_pid(file), 0) << r.err;  // it started
      EXPECT_TRUE(marked_gone_soon(marker)) << "session " << own_session << " hang " << hang;
      for (pid_t p : running_with(marker)) ::kill(p, SIGKILL);
      EXPECT_EQ(r.timed_out, hang);
      EXPECT_EQ(r.exit_code, hang ? -SIGKILL : 0);
      EXPECT_EQ(r.ended, 1);
      std::remove(file.c_str());
    }
  }
}

TEST(Subprocess, WithoutTheReaperTheGroupStillEndsWithTheProgram) {
  const std::string file = pid_file_path();
  Options o;
  o.reap_descendants = false;
  const auto r = run({"sh", "-c", "sh -c 'echo $$ > " + file + "; exec sleep 30' </dev/null >/dev/null 2>&1 &\n"
                                  "while [ ! -s " + file + " ]; do sleep 0.01; done"}, o);
  const pid_t grandchild = read_pid(file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone_soon(grandchild));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.ended, 1);
  std::remove(file.c_str());
}

TEST(Subprocess, AProgramNamedByARelativePathIsTheWorkingDirectorysOwn) {
  char tmpl[] = "/tmp/vt-relative-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  fs::create_directory(dir / "bin");
  std::ofstream(dir / "bin" / "hello") << "#!/bin/sh\necho from $(pwd)\n";
  ::chmod((dir / "bin" / "hello").c_str(), 0755);
  Options o;
  o.cwd = dir;
  for (const char* name : {"./bin/hello", "bin/hello"}) {
    const auto r = run({name}, o);
    EXPECT_EQ(r.out, "from " + fs::canonical(dir).string() + "\n") << name;
    EXPECT_EQ(r.ended, 0);
  }
  EXPECT_THROW(run({"bin/hello"}), vt::FileNotFoundError);  // not in our own directory
  fs::remove_all(dir);
}

TEST(Subprocess, ChildThatClosesItsOutputStillTimesOut) {
  Options o;
  o.timeout = std::chrono::milliseconds(300);
  const auto r = run({"sh", "-c", "exec >&- 2>&-; sleep 5"}, o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(Subprocess, OutputBeyondCapIsDiscarded) {
  Options o;
  o.output_cap = 1 << 20;
  o.timeout = std::chrono::milliseconds(60000);
  const auto r = run({"head", "-c", "52428800", "/dev/zero"}, o);
  EXPECT_EQ(r.exit_code, 0);  // kept reading: head finished its 50 MB
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.out, std::string(1 << 20, '\0'));
  EXPECT_EQ(r.err, "");

  o.output_cap = 4;
  const auto exact = run({"printf", "abcd"}, o);
  EXPECT_FALSE(exact.truncated);
  EXPECT_EQ(exact.out, "abcd");
  const auto over = run({"sh", "-c", "printf abcde >&2"}, o);
  EXPECT_TRUE(over.truncated);
  EXPECT_EQ(over.err, "abcd");
}

TEST(Subprocess, EnvironmentReplacedOrInherited) {
  Options o;
  o.env = std::map<std::string, std::string>{{"FOO", "bar baz"}, {"EMPTY", ""}};
  const auto r = run({"env"}, o);
  EXPECT_EQ(r.out, "EMPTY=\nFOO=bar baz\n");

  o.env = std::map<std::string, std::string>{};
  EXPECT_EQ(run({"env"}, o).out, "");

  ASSERT_EQ(::setenv("VT_SUBPROCESS_TEST_VAR", "inherited", 1), 0);
  const auto inherited = run({"sh", "-c", "printf %s \"$VT_SUBPROCESS_TEST_VAR\""});
  ::unsetenv("VT_SUBPROCESS_TEST_VAR");
  EXPECT_EQ(inherited.out, "inherited");
}

TEST(Subprocess, WorkingDirectory) {
  char tmpl[] = "/tmp/vt-subprocess-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = fs::canonical(tmpl);
  Options o;
  o.cwd = dir;
  EXPECT_EQ(run({"pwd"}, o).out, dir.string() + "\n");
  EXPECT_EQ(run({"pwd"}).out, fs::current_path().string() + "\n");  // ours unchanged

  o.cwd = dir / "missing";
  try {
    run({"pwd"}, o);
    FAIL() << "no exception";
  } catch (const vt::FileNotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find((dir / "missing").string()), std::string::npos) << e.what();
  }
  fs::remove_all(dir);
}

TEST(Subprocess, StartFailures) {
  try {
    run({"vt-no-such-program-here", "arg"});
    FAIL() << "no exception";
  } catch (const vt::FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "No such file or directory: 'vt-no-such-program-here'");
  }
  EXPECT_THROW(run({"/nonexistent/dir/prog"}), vt::FileNotFoundError);
  EXPECT_THROW(run({}), vt::ValueError);
  EXPECT_THROW(run({"echo", std::string("a\0b", 3)}), vt::ValueError);
}

TEST(Subprocess, NotExecutableIsPermissionError) {
  // Even root may not execute a file without any x bit.
  char tmpl[] = "/tmp/vt-noexec-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "#!/bin/sh\necho hi\n", 18), 18);
  ::close(fd);
  ::chmod(tmpl, 0644);
  EXPECT_THROW(run({tmpl}), vt::PermissionError);
  ::unlink(tmpl);
}

TEST(Subprocess, ArgumentsArePassedLiterallyWithoutAShell) {
  const std::vector<std::string> tricky = {
      "$HOME", "; echo injected", "`id`", "$(id)", "a b  c", "*", "'quoted\"", "|", "&& false", "", "\n"};
  std::vector<std::string> argv = {"printf", "[%s]"};
  argv.insert(argv.end(), tricky.begin(), tricky.end());
  std::string expected;
  for (const auto& a : tricky) expected += "[" + a + "]";
  const auto r = run(argv);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, expected);
}

TEST(Subprocess, DescriptorsDoNotLeakIntoChildren) {
  // A descriptor opened without O_CLOEXEC by some other code.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  const int high = ::dup2(fd, 57);
  ::close(fd);
  ASSERT_EQ(high, 57);
  const auto r = run({"sh", "-c", "ls /proc/$$/fd"});
  ::close(high);
  EXPECT_EQ(r.out, "0\n1\n2\n");
}

TEST(Subprocess, ChildIgnoringStdinDoesNotKillUs) {
  Options o;
  o.stdin_data = std::string(4 << 20, 'x');  // far beyond a pipe buffer
  const auto r = run({"true"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
}

unsigned long long status_mask(const std::string& status, const std::string& field) {
  const auto at = status.find(field + ":");
  if (at == std::string::npos) return ~0ull;
  return std::strtoull(status.c_str() + at + field.size() + 1, nullptr, 16);
}

// A Python host ignores SIGPIPE; its children must still get the default
// disposition, and none of our own signal masking may be inherited.
TEST(Subprocess, ChildStartsWithDefaultSigpipe) {
  struct sigaction ign {}, old_action {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_action);
  const auto r = run({"cat", "/proc/self/status"});
  ::sigaction(SIGPIPE, &old_action, nullptr);
  const unsigned long long pipe_bit = 1ull << (SIGPIPE - 1);
  EXPECT_EQ(status_mask(r.out, "SigIgn") & pipe_bit, 0u) << r.out;
  EXPECT_EQ(status_mask(r.out, "SigBlk") & pipe_bit, 0u) << r.out;
}

// Several threads starting children at once: each gets its own output, and a
// long-running sibling does not hold anyone's pipes open. The sibling runs
// until the workers are done, however long a loaded machine makes them take.
TEST(Subprocess, ConcurrentRunsFromSeveralThreads) {
  const std::string release = pid_file_path();
  std::atomic<bool> sleeper_done{false};
  std::thread sleeper([&] {
    Options o;
    o.timeout = std::chrono::milliseconds(120000);
    const auto r = run({"sh", "-c", "while [ ! -e " + release + " ]; do sleep 0.05; done"}, o);
    EXPECT_EQ(r.exit_code, 0);
    sleeper_done = true;
  });
  std::vector<std::thread> workers;
  std::atomic<int> mismatches{0}, stuck{0};
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 25 && stuck == 0; ++i) {
        Options o;
        o.stdin_data = "thread " + std::to_string(t) + " run " + std::to_string(i);
        // A run held up by the sibling's pipes would wait for it: for ever.
        o.timeout = std::chrono::milliseconds(20000);
        const auto r = run({"cat"}, o);
        if (r.timed_out) ++stuck;
        if (r.out != o.stdin_data) ++mismatches;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_FALSE(sleeper_done);  // it was there for every run
  std::ofstream{release};
  sleeper.join();
  std::remove(release.c_str());
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(stuck.load(), 0);
  EXPECT_TRUE(sleeper_done);
}

}  // namespace
