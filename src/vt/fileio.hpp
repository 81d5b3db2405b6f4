// Whole-file writes through a temporary file and an atomic rename, and
// line appends that concurrent writers cannot interleave.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vt::fileio {

// Replaces `path` with `data`: a uniquely named temporary file in the same
// directory is created with `mode` (0644 when not given; the process umask
// still applies), written, fsynced, renamed over the target, and the
// directory is fsynced. Readers see the old or the new content, never a mix.
// On failure the temporary file is removed, the target is untouched and
// vt::OSError is thrown naming the path. Without `durable` nothing is
// fsynced: readers still see old or new content, but a power loss may lose
// the write.
void atomic_write(const std::filesystem::path& path, std::string_view data,
                  std::optional<mode_t> mode = std::nullopt, bool durable = true);

// Removes from `dir` the temporary files atomic_write leaves behind when its
// process dies mid-write (kill -9): names of exactly its form
// (".<name>.tmp-<16 hex>"), regular files older than `min_age`, that no
// writer holds (atomic_write keeps an exclusive lock on its temporary while
// it lives). Nothing else is touched; failures are ignored. Returns how many
// were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir,
                                     std::chrono::seconds min_age = std::chrono::seconds(10));

// Appends `line` + "\n" with a single write(2) on an O_APPEND descriptor, so
// lines from concurrent appenders (threads or processes) never interleave.
// Creates the file (`mode`, 0644 by default) when missing; fsyncs when `durable`.
void append_line(const std::filesystem::path& path, std::string_view line, bool durable = false,
                 mode_t mode = 0644);

// The file or directory name for `name` (which stands for `id`): `name`
// itself when it and `reserved` more bytes (a suffix) fit the 255-byte
// file-name limit, else "%%" and the SHA-256 of `id` in lower-case hex. A
// name already of that digest form is hashed too, so no id can take another
// one's digest name; shorter names stay as they were, and so do stores
// written under them.
std::string fitted_name(std::string_view name, std::string_view id, std::size_t reserved = 0);
// Whether `name` is one of fitted_name's digest names.
bool is_digest_name(std::string_view name);

// Whole content. vt::FileNotFoundError when missing, vt::OSError otherwise.
std::string read_file(const std::filesystem::path& path);
// The same, for a regular file only (symlinks followed): a FIFO, device or
// socket under the name raises vt::OSError (EINVAL) instead of blocking or
// reading without end.
std::string read_regular_file(const std::filesystem::path& path);

// Lines without their "\n"; a final line without "\n" is kept, a trailing
// "\n" does not make an extra empty line.
std::vector<std::string> read_lines(const std::filesystem::path& path);

// Creates `dir` and any missing parents as mkdir -p does, each new one 0700
// (owner only), for directories that hold keys or audit logs. Directories
// that already exist are left as they are. Failure sets `ec`.
void create_private_directories(const std::filesystem::path& dir, std::error_code& ec);

}  // namespace vt::fileio
