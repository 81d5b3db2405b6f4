// The POSIX steps the file and process helpers share.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace vt::posix {

// Owns one file descriptor and closes it when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and gives close(2)'s result, which can report delayed write
  // errors (NFS and the like).
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_ = -1;
};

// open(2), tried again while a signal interrupts it; -1 with errno set on failure.
int open_retry(const char* path, int flags, mode_t mode = 0);

// Writes all of `data`, going on after signals and short writes; 0, or the
// errno value of the write that failed.
int write_all(int fd, std::string_view data);

// Python's OSError text for errno `err` on `path`:
// "[Errno 2] No such file or directory: 'path'".
std::string os_error_text(int err, const std::filesystem::path& path);

}  // namespace vt::posix
