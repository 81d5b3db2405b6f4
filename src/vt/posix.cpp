/*
 * Thin wrappers over open and write that retry after EINTR, and the text for a failed call's
 * errno; they keep no state.
 */
#include "vt/posix.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace vt::posix {

int open_retry(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // After a short write, only the unsent tail goes to the next call.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string os_error_text(int err, const std::filesystem::path& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path.string() + "'";
}

}  // namespace vt::posix
