#include "vt/fileio.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vt/digest.hpp"
#include "vt/errors.hpp"
#include "vt/posix.hpp"

namespace vt::fileio {
namespace {

namespace fs = std::filesystem;

using posix::Fd;
using posix::open_retry;
using posix::os_error_text;
using posix::write_all;

[[noreturn]] void throw_os(int err, const fs::path& path) {
  if (err == EISDIR) throw vt::IsADirectoryError(os_error_text(err, path));
  throw vt::OSError(os_error_text(err, path));
}

// The system calls end a path at its first NUL, so a path holding one would
// name another file: refused, as Python's open() refuses it.
void check_path(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) throw vt::ValueError("embedded null byte");
}

}  // namespace

void atomic_write(const fs::path& path, std::string_view data, std::optional<mode_t> mode, bool durable) {
  check_path(path);
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // Random suffix: unique across threads and processes writing the same
  // target. The name part is shortened so the result stays under NAME_MAX.
  const std::string rnd = vt::digest::random_bytes(8);
  const std::string suffix = ".tmp-" + vt::digest::to_hex(std::span<const unsigned char>(
                                           reinterpret_cast<const unsigned char*>(rnd.data()), rnd.size()));
  std::string tmp_name(1, '.');
  tmp_name.append(path.filename().string(), 0, 200).append(suffix);
  const fs::path tmp = dir / tmp_name;
  // O_EXCL: never follow or reuse something already there. The mode applies
  // from creation, so a secret is never readable by others, not even briefly.
  Fd fd(open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0644)));
  if (fd.get() < 0) throw_os(errno, path);
  // Locked through a descriptor of its own until the rename is done, so
  // remove_stale_temporaries leaves the temporary alone while it lives.
  Fd guard(open_retry(tmp.c_str(), O_RDONLY | O_CLOEXEC));
  if (guard.get() >= 0)
    while (::flock(guard.get(), LOCK_EX) != 0 && errno == EINTR) {
    }

  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    throw_os(err, path);
  };
  if (int err = write_all(fd.get(), data)) fail(err);
  if (durable && ::fsync(fd.get()) != 0) fail(errno);
  if (fd.close() != 0) fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail(errno);
  if (!durable) return;

  // Make the rename itself durable. Some file systems refuse fsync on a
  // directory (EINVAL); the data is in place by then, so only real I/O
  // errors are reported.
  Fd dfd(open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0 && ::fsync(dfd.get()) != 0 && errno != EINVAL && errno != EROFS) {
    throw_os(errno, dir);
  }
}

void append_line(const fs::path& path, std::string_view line, bool durable, mode_t mode) {
  check_path(path);
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line).push_back('\n');
  Fd fd(open_retry(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode));
  if (fd.get() < 0) throw_os(errno, path);
  // One write(2): with O_APPEND the kernel places the whole buffer at the end
  // atomically with respect to other appenders on local file systems.
  ssize_t n;
  do { n = ::write(fd.get(), buf.data(), buf.size()); } while (n < 0 && errno == EINTR);
  if (n < 0) throw_os(errno, path);
  if (static_cast<std::size_t>(n) != buf.size()) {
    // Short write (disk full, signal after partial progress): finish the line
    // rather than leave a fragment without its newline.
    if (int err = write_all(fd.get(), std::string_view(buf).substr(static_cast<std::size_t>(n)))) {
      throw_os(err, path);
    }
  }
  if (durable && ::fsync(fd.get()) != 0) throw_os(errno, path);
  if (fd.close() != 0) throw_os(errno, path);
}

namespace {
constexpr std::string_view kDigestPrefix = "%%";
constexpr std::size_t kMaxNameBytes = 255;  // NAME_MAX of the usual Linux file systems
}  // namespace

std::string fitted_name(std::string_view name, std::string_view id, std::size_t reserved) {
  if (name.size() + reserved <= kMaxNameBytes && !is_digest_name(name)) return std::string(name);
  return std::string(kDigestPrefix) + vt::digest::sha256_hex(id);
}

bool is_digest_name(std::string_view name) {
  if (name.size() != kDigestPrefix.size() + 64 || !name.starts_with(kDigestPrefix)) return false;
  for (char c : name.substr(kDigestPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

namespace {

// ".<name>.tmp-<16 lower-case hex>", as atomic_write names its temporaries.
bool is_our_temporary(std::string_view name) {
  constexpr std::string_view kTag = ".tmp-";
  constexpr std::size_t kHex = 16;
  if (name.size() < 1 + 1 + kTag.size() + kHex || name.front() != '.') return false;
  const std::string_view tail = name.substr(name.size() - kHex);
  for (char c : tail)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return name.substr(name.size() - kHex - kTag.size(), kTag.size()) == kTag;
}

}  // namespace

std::size_t remove_stale_temporaries(const fs::path& dir, std::chrono::seconds min_age) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  const auto now = std::chrono::system_clock::now();
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!is_our_temporary(name)) continue;
    struct stat before {};
    if (::lstat(entry.path().c_str(), &before) != 0 || !S_ISREG(before.st_mode)) continue;
    const auto modified = std::chrono::system_clock::from_time_t(before.st_mtime);
    if (now - modified < min_age) continue;
    Fd fd(open_retry(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) continue;
    struct stat held {};
    // A live writer holds the lock; the file must still be the one looked at.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &held) != 0 || held.st_ino != before.st_ino ||
        held.st_dev != before.st_dev)
      continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

namespace {

std::string read_whole(const fs::path& path, bool regular_only) {
  check_path(path);
  // Non-blocking open, so a FIFO planted under the name cannot hang the open.
  Fd fd(open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0)));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) throw vt::FileNotFoundError(os_error_text(err, path));
    throw_os(err, path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_os(errno, path);
  if (S_ISDIR(st.st_mode)) throw_os(EISDIR, path);
  if (regular_only && !S_ISREG(st.st_mode)) throw_os(EINVAL, path);
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os(errno, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::string read_file(const fs::path& path) { return read_whole(path, false); }

std::string read_regular_file(const fs::path& path) { return read_whole(path, true); }

std::vector<std::string> read_lines(const fs::path& path) {
  check_path(path);
  const std::string text = read_file(path);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.emplace_back(text, start);
      break;
    }
    lines.emplace_back(text, start, nl - start);
    start = nl + 1;
  }
  return lines;
}

void create_private_directories(const fs::path& dir, std::error_code& ec) {
  if (dir.native().find('\0') != std::string::npos) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return;
  }
  ec.clear();
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part.empty() || part == partial.root_path() || part == "." || part == "..") continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    const int err = errno;
    if (err == EEXIST && fs::is_directory(partial, ec)) continue;
    ec = std::error_code(err == EEXIST ? ENOTDIR : err, std::generic_category());
    return;
  }
}

}  // namespace vt::fileio
