/*
 * Tests file reading, atomic replacement, line appending, name fitting and the sweep of leftover
 * temporaries against a real file system. Most tests work in a fresh directory made by the fixture
 * and list it afterwards, so a stray temporary shows up as an extra entry. Failures are provoked
 * through real limits, permissions and signals, and concurrency through threads and forked
 * processes. Tests that change process-wide settings must put them back, as later tests share the
 * process.
 */
#include "vt/fileio.hpp"

#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "vt/digest.hpp"
#include "vt/errors.hpp"

namespace {

namespace fs = std::filesystem;
using vt::fileio::append_line;
using vt::fileio::atomic_write;
using vt::fileio::read_file;
using vt::fileio::read_lines;

class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vt-fileio-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A fixed umask makes the expected 0644 independent of the environment the tests run in.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::error_code ec;
    // A test that made the directory read-only may have stopped before undoing it, and then its
    // entries could not be deleted. The error_code forms keep cleanup from throwing.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::vector<std::string> entries(const fs::path& d) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so names are sorted before tests compare them. Dot
    // files are included, which lets hidden temporaries be noticed.
    std::sort(names.begin(), names.end());
    return names;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
    return st.st_mode & 07777;
  }
  fs::path dir_;
  mode_t old_umask_ = 022;
};

TEST_F(FileIo, AtomicWriteCreatesAndReplacesLeavingNoTemporaries) {
  const fs::path p = dir_ / "state.json";
  atomic_write(p, "first");
  EXPECT_EQ(read_file(p), "first");
  // The explicit length carries the NUL into the string, so a write that stopped at a terminator
  // would be caught.
  atomic_write(p, std::string("sec\0ond", 7));
  EXPECT_EQ(read_file(p), std::string("sec\0ond", 7));
  atomic_write(p, "");
  EXPECT_EQ(read_file(p), "");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"state.json"});
}

TEST_F(FileIo, AtomicWriteModes) {
  const fs::path plain = dir_ / "plain";
  atomic_write(plain, "x");
  EXPECT_EQ(mode_of(plain), 0644u);
  // Replacing an existing file takes the requested mode, not the old one.
  const fs::path secret = dir_ / "secret";
  atomic_write(secret, "public");
  atomic_write(secret, "token", 0600);
  EXPECT_EQ(mode_of(secret), 0600u);
}

// A chmod after creation would show as an IN_ATTRIB event on the temporary
// file; with the mode given at creation there is none.
TEST_F(FileIo, SecretModeHoldsFromCreation) {
  // Non-blocking mode ends the drain loop below: once the queue is empty, read returns -1 instead
  // of waiting.
  const int ino = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(ino, 0);
  ASSERT_GE(::inotify_add_watch(ino, dir_.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO), 0);
  atomic_write(dir_ / "key", "secret", 0600);

  std::vector<std::pair<uint32_t, std::string>> events;
  alignas(inotify_event) char buf[8192];
  for (;;) {
    ssize_t n = ::read(ino, buf, sizeof buf);
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      events.emplace_back(ev->mask, ev->len ? ev->name : "");
      // Records vary in length: a fixed header is followed by len bytes holding the name and its
      // padding.
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(ino);
  // Exactly a creation and a rename are expected. The departure side of the rename is not in the
  // watch mask, so it adds no event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].first & IN_CREATE);
  EXPECT_NE(events[0].second, "key");  // written under another name first
  EXPECT_TRUE(events[1].first & IN_MOVED_TO);
  EXPECT_EQ(events[1].second, "key");
  EXPECT_EQ(mode_of(dir_ / "key"), 0600u);
}

TEST_F(FileIo, ReadersSeeOldOrNewContentNeverAMix) {
  const fs::path p = dir_ / "big";
  // Each content is a megabyte of one repeated letter, so a partial or mixed read equals neither
  // string.
  const std::string a(1 << 20, 'a');
  const std::string b(1 << 20, 'b');
  atomic_write(p, a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string got = read_file(p);
      if (got != a && got != b) ++bad;
      ++reads;
    }
  });
  // The file starts as a, and i = 0 writes b, so each replacement really changes the content.
  for (int i = 0; i < 40; ++i) atomic_write(p, i % 2 ? a : b);
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"big"});
}

TEST_F(FileIo, FailuresLeaveTargetUntouchedAndCleanUp) {
  // Target is a directory: the rename fails after the data was written.
  const fs::path sub = dir_ / "sub";
  fs::create_directory(sub);
  fs::create_directory(sub / "target");
  // A regular file cannot be renamed over a directory, even an empty one.
  EXPECT_THROW(atomic_write(sub / "target", "data"), vt::OSError);
  EXPECT_TRUE(fs::is_directory(sub / "target"));
  EXPECT_EQ(entries(sub), std::vector<std::string>{"target"});

  // Missing directory: the message names the path and the reason.
  const fs::path missing = dir_ / "nope" / "file";
  try {
    atomic_write(missing, "x");
    FAIL() << "no exception";
  } catch (const vt::OSError& e) {
    EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
}

TEST_F(FileIo, WriteErrorRemovesTemporaryAndKeepsOldContent) {
  const fs::path p = dir_ / "config";
  atomic_write(p, "old content");
  // A file size limit makes write(2) fail with EFBIG part-way through.
  struct sigaction ign {}, old_action {};
  // SIGXFSZ would by default kill the process at the limit; when it is ignored, write returns the
  // error instead.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ign, &old_action);
  rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Only the soft limit is lowered. An unprivileged process may raise it again up to the unchanged
  // hard limit, which the restore below needs.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The outcome is stored and checked later, so that the limit and signal action are restored
  // before any check runs.
  bool threw = false;
  std::string message;
  try {
    atomic_write(p, std::string(100000, 'n'));
  } catch (const vt::OSError& e) {
    threw = true;
    message = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  EXPECT_TRUE(threw);
  EXPECT_NE(message.find("File too large"), std::string::npos) << message;
  EXPECT_EQ(read_file(p), "old content");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"config"});
}

TEST_F(FileIo, UnwritableDirectoryLeavesTargetIntact) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  const fs::path p = dir_ / "locked";
  atomic_write(p, "kept");
  // Without write permission on the directory no temporary can be created in it, although the
  // existing file stays readable.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_THROW(atomic_write(p, "new"), vt::OSError);
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_EQ(read_file(p), "kept");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"locked"});
}

TEST_F(FileIo, ReadErrors) {
  EXPECT_THROW(read_file(dir_ / "absent"), vt::FileNotFoundError);
  EXPECT_THROW(read_lines(dir_ / "absent"), vt::FileNotFoundError);
  EXPECT_THROW(read_file(dir_), vt::OSError);
}

TEST_F(FileIo, ReadLinesSplitsOnNewline) {
  struct Case { std::string text; std::vector<std::string> lines; };
  // A newline ends a line rather than separating two: "a" and "a\n" both give one line, and "\n"
  // gives one empty line. A carriage return stays part of the line.
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"crlf\r\nkept\r\n", {"crlf\r", "kept\r"}},
  };
  for (const auto& c : cases) {
    atomic_write(dir_ / "lines", c.text);
    EXPECT_EQ(read_lines(dir_ / "lines"), c.lines) << '"' << c.text << '"';
  }
}

TEST_F(FileIo, AppendLineCreatesAndAppends) {
  const fs::path p = dir_ / "log.jsonl";
  append_line(p, "{\"a\": 1}");
  // An empty line still adds its newline, hence the blank line in the expected content.
  append_line(p, "", true);
  append_line(p, "{\"b\": 2}", true);
  EXPECT_EQ(read_file(p), "{\"a\": 1}\n\n{\"b\": 2}\n");
  EXPECT_EQ(mode_of(p), 0644u);
  EXPECT_THROW(append_line(dir_ / "nope" / "x", "line"), vt::OSError);
}

// Lines written by concurrent appenders: "<writer> <seq> <payload>" where the
// payload length varies and its character encodes the writer, so a torn or
// interleaved line cannot pass the check.
std::string make_line(int writer, int seq) {
  // Lengths run from 1 to 6000. Writer 0 with seq 1 gives 7919 % 6000 + 1 = 1920, and writer 1
  // with seq 0 gives 104729 % 6000 + 1 = 2730.
  const std::size_t len = 1 + static_cast<std::size_t>((seq * 7919 + writer * 104729) % 6000);
  return std::to_string(writer) + " " + std::to_string(seq) + " " +
         std::string(len, static_cast<char>('A' + writer));
}

// Works because make_line is deterministic: the two numbers at the start of a line are enough to
// rebuild all of it for comparison. The writer and line counts must match what the appenders used.
void check_lines(const fs::path& p, int writers, int per_writer) {
  const auto lines = read_lines(p);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(writers * per_writer));
  // A missing key starts at 0, so each writer's first line must carry seq 0, and any gap or repeat
  // breaks the count.
  std::map<int, int> next_seq;
  for (const auto& line : lines) {
    int w = -1, s = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &w, &s), 2) << line.substr(0, 40);
    ASSERT_EQ(line, make_line(w, s)) << "torn line from writer " << w;
    // Each writer's own lines stay in its order.
    EXPECT_EQ(s, next_seq[w]++) << "writer " << w;
  }
  for (int w = 0; w < writers; ++w) EXPECT_EQ(next_seq[w], per_writer);
}

TEST_F(FileIo, ConcurrentThreadAppendsGiveWholeLines) {
  const fs::path p = dir_ / "threads.log";
  constexpr int kWriters = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop variable changes while earlier threads are still
    // running.
    threads.emplace_back([&, w] {
      for (int s = 0; s < kLines; ++s) append_line(p, make_line(w, s));
    });
  }
  for (auto& t : threads) t.join();
  check_lines(p, kWriters, kLines);
}

TEST_F(FileIo, ConcurrentProcessAppendsGiveWholeLines) {
  const fs::path p = dir_ / "procs.log";
  constexpr int kWriters = 6, kLines = 300;
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child catches everything and leaves through _exit; otherwise it would return into the
    // test runner and the fixture's teardown would delete the directory under its siblings.
    if (pid == 0) {
      int rc = 0;
      try {
        // Every fiftieth append passes the flag, so both forms of the call compete for the same
        // file.
        for (int s = 0; s < kLines; ++s) append_line(p, make_line(w, s), s % 50 == 0);
      } catch (...) {
        rc = 1;
      }
      ::_exit(rc);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status, so both conditions are needed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  check_lines(p, kWriters, kLines);
}

}  // namespace

// A name plus its reserved bytes may take up to 255 bytes. With 6 reserved, 249 characters just
// fit and stay as they are, while 250 would make 256 and become "%%" followed by 64 hex digits.
TEST(FittedName, ShortNamesStayLongOnesAndDigestLookalikesBecomeDigests) {
  const std::string digest_of_long = "%%" + vt::digest::sha256_hex(std::string(300, 'o'));
  struct Case {
    std::string name;
    std::size_t reserved;
    std::string expected;
  } cases[] = {
      {"acme", 0, "acme"},
      {std::string(255, 'e'), 0, std::string(255, 'e')},
      {std::string(249, 'e'), 6, std::string(249, 'e')},
      {std::string(250, 'e'), 6, "%%" + vt::digest::sha256_hex(std::string(250, 'e'))},
      {std::string(300, 'o'), 0, digest_of_long},
      // Spelled like another id's digest name: hashed, so it never meets that id's files.
      {digest_of_long, 0, "%%" + vt::digest::sha256_hex(digest_of_long)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vt::fileio::fitted_name(c.name, c.name, c.reserved), c.expected) << c.name.size();
    EXPECT_LE(vt::fileio::fitted_name(c.name, c.name, c.reserved).size() + c.reserved, 255u);
  }
  EXPECT_TRUE(vt::fileio::is_digest_name(digest_of_long));
  // Near misses of the digest form: upper-case hex digits do not count, nor does a single percent
  // sign.
  EXPECT_FALSE(vt::fileio::is_digest_name("%%" + std::string(64, 'A')));
  EXPECT_FALSE(vt::fileio::is_digest_name("%" + std::string(64, 'a')));
}

// A writer that dies mid-write (here by SIGXFSZ, like kill -9 no cleanup
// runs) leaves its temporary; the sweep removes it and only it.
TEST_F(FileIo, TemporariesOfAWriterThatDiedAreSweptAndNothingElse) {
  const fs::path target = dir_ / "doc.json";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The limit is set in the child alone, and SIGXFSZ keeps its default action there, so crossing
    // 1024 bytes kills it during the write.
    struct rlimit small {1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &small);
    atomic_write(target, std::string(1 << 20, 'x'));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ);
  std::vector<std::string> left = entries(dir_);
  // The one entry is the temporary; the target never appeared because the rename was not reached.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".doc.json.tmp-"));
  // Each of these differs from a real temporary in some way: no matching pattern, a suffix that is
  // too short, or a missing leading dot.
  for (const char* other : {"notes.tmp", ".doc.json.tmp-0123", "doc.json.tmp-0123456789abcdef"})
    atomic_write(dir_ / other, "keep");
  EXPECT_EQ(vt::fileio::remove_stale_temporaries(dir_), 0u);  // too young to be judged
  // A minimum age of zero lifts the protection of recent files, so now the name alone decides.
  EXPECT_EQ(vt::fileio::remove_stale_temporaries(dir_, std::chrono::seconds(0)), 1u);
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{".doc.json.tmp-0123", "doc.json.tmp-0123456789abcdef", "notes.tmp"}));
}

TEST_F(FileIo, APathHoldingNulIsRefusedAndADirectoryIsNamedSo) {
  atomic_write(dir_ / "y.yaml", "a: 1\n");
  // A C string ends at the NUL, so passing this path on unchecked would open the existing y.yaml
  // instead. The last check confirms that the refused write left that file alone.
  const std::string cut = (dir_ / "y.yaml").string() + std::string(1, '\0') + ".json";
  EXPECT_THROW(read_file(cut), vt::ValueError);
  EXPECT_THROW(atomic_write(cut, "x"), vt::ValueError);
  EXPECT_THROW(read_file(dir_), vt::IsADirectoryError);
  EXPECT_EQ(read_file(dir_ / "y.yaml"), "a: 1\n");
}
