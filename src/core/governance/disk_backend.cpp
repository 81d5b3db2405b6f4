#include "core/governance/disk_backend.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/audit/sealed_audit_log.hpp"
#include "vt/errors.hpp"
#include "vt/fileio.hpp"
#include "vt/json_large.hpp"
#include "vt/posix.hpp"
#include "vt/pyrepr.hpp"

namespace fs = std::filesystem;

namespace vt::governance {

namespace {

bool safe_scope(std::string_view scope) {
  if (scope.empty()) return false;
  for (unsigned char c : scope)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

// flock on a sidecar of the document, so writers in other processes queue too.
class DocumentLock {
 public:
  explicit DocumentLock(const fs::path& doc) {
    const fs::path lock_path = fs::path(doc).concat(".lock");
    // A link planted at the lock's name never makes us create or open a file elsewhere.
    fd_ = vt::posix::open_retry(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) throw vt::OSError(vt::posix::os_error_text(errno, lock_path));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd_);
      throw vt::OSError(vt::posix::os_error_text(err, lock_path));
    }
  }
  ~DocumentLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  DocumentLock(const DocumentLock&) = delete;
  DocumentLock& operator=(const DocumentLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

std::string tenant_directory(std::string_view tenant) {
  std::string name = audit::encode_tenant(tenant);
  // The encoding keeps dots, so "." and ".." need names of their own; "%2E"
  // is free, as the encoding never writes an escape for a dot.
  if (name == ".") return "%2E";
  if (name == "..") return "%2E%2E";
  return vt::fileio::fitted_name(name, tenant);
}

FileMemoryBackend::FileMemoryBackend(fs::path base_dir) : base_(std::move(base_dir)) {
  std::error_code ec;
  fs::create_directories(base_, ec);
  if (ec) throw vt::OSError(vt::posix::os_error_text(ec.value(), base_));
}

fs::path FileMemoryBackend::path_for(std::string_view scope, const std::optional<std::string>& tenant) const {
  if (!safe_scope(scope))
    throw vt::ValueError("invalid memory scope for file backend: " + vt::py::repr_str(scope));
  fs::path dir = tenant ? base_ / tenant_directory(*tenant) : base_;
  return dir / (std::string(scope) + ".json");
}

vt::json::Value FileMemoryBackend::load(std::string_view scope, const std::optional<std::string>& tenant) const {
  const fs::path path = path_for(scope, tenant);
  std::string text;
  try {
    text = vt::fileio::read_file(path);
  } catch (const vt::FileNotFoundError&) {
    return vt::json::Value::object();
  }
  vt::json::Value doc = vt::json::loads_large(text);
  if (!doc.is_object())
    throw vt::ValueError("memory document for scope " + vt::py::repr_str(scope) + " is not a JSON object");
  return doc;
}

std::optional<vt::json::Value> FileMemoryBackend::read(std::string_view scope, std::string_view key,
                                                       const std::optional<std::string>& tenant) {
  path_for(scope, tenant);  // a bad scope is refused before any file is touched
  std::lock_guard lock(mu_);
  vt::json::Value doc = load(scope, tenant);
  auto it = doc.find(std::string(key));
  if (it == doc.end()) return std::nullopt;
  return *it;
}

void FileMemoryBackend::write(std::string_view scope, std::string_view key, const vt::json::Value& value,
                              const std::optional<std::string>& tenant) {
  const fs::path path = path_for(scope, tenant);
  std::lock_guard lock(mu_);
  if (tenant) {
    std::error_code ec;
    fs::create_directory(path.parent_path(), ec);
    if (ec) throw vt::OSError(vt::posix::os_error_text(ec.value(), path.parent_path()));
  }
  DocumentLock across_processes(path);
  vt::json::Value doc = load(scope, tenant);
  doc[std::string(key)] = value;  // an existing key keeps its place
  vt::fileio::atomic_write(path, vt::json::dumps(doc));
}

}  // namespace vt::governance
