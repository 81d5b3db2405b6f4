#include "core/governance/disk_backend.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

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

namespace {

[[noreturn]] void raise_os(const std::error_code& ec, const fs::path& path) {
  throw vt::OSError(vt::posix::os_error_text(ec.value(), path));
}

bool is_real_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// Makes `dir` when it is missing; a link or a file at its name is refused,
// so no tenant's documents are ever written outside the base.
void ensure_directory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directory(dir, ec);
  if (ec) raise_os(ec, dir);
  if (!is_real_directory(dir)) raise_os(std::make_error_code(std::errc::not_a_directory), dir);
}

// The whole document at `path`; nullopt when there is none. A directory at a
// document's name is a tenant directory of the layout before kTenantsDir,
// never a document.
std::optional<vt::json::Value> read_document(const fs::path& path, std::string_view scope) {
  if (is_real_directory(path)) return std::nullopt;
  std::string text;
  try {
    text = vt::fileio::read_file(path);
  } catch (const vt::FileNotFoundError&) {
    return std::nullopt;
  }
  vt::json::Value doc = vt::json::loads_large(text);
  if (!doc.is_object())
    throw vt::ValueError("memory document for scope " + vt::py::repr_str(scope) + " is not a JSON object");
  return doc;
}

}  // namespace

FileMemoryBackend::FileMemoryBackend(fs::path base_dir) : base_(std::move(base_dir)) {
  std::error_code ec;
  fs::create_directories(base_, ec);
  if (ec) raise_os(ec, base_);
}

fs::path FileMemoryBackend::path_for(std::string_view scope, const std::optional<std::string>& tenant) const {
  if (!safe_scope(scope))
    throw vt::ValueError("invalid memory scope for file backend: " + vt::py::repr_str(scope));
  fs::path dir = tenant ? base_ / kTenantsDir / tenant_directory(*tenant) : base_;
  return dir / (std::string(scope) + ".json");
}

fs::path FileMemoryBackend::legacy_path_for(std::string_view scope, const std::string& tenant) const {
  return base_ / tenant_directory(tenant) / (std::string(scope) + ".json");
}

vt::json::Value FileMemoryBackend::load(std::string_view scope, const std::optional<std::string>& tenant) const {
  if (auto doc = read_document(path_for(scope, tenant), scope)) return *std::move(doc);
  if (tenant) {
    // Written before tenant directories had their own prefix: read where it is.
    const fs::path old = legacy_path_for(scope, *tenant);
    std::error_code ec;
    if (fs::is_regular_file(fs::status(old, ec)))
      if (auto doc = read_document(old, scope)) return *std::move(doc);
  }
  return vt::json::Value::object();
}

void FileMemoryBackend::retire_legacy_directory(const std::string& name) {
  const fs::path in_way = base_ / name;
  if (!is_real_directory(in_way)) return;
  ensure_directory(base_ / kTenantsDir);
  const fs::path target = base_ / kTenantsDir / name;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) {
    fs::rename(in_way, target, ec);
    if (ec) raise_os(ec, in_way);
    return;
  }
  // The tenant has written in its new place since: each of those documents
  // took over the old one's keys at its first write, so an old document
  // with a new one beside it holds nothing the new one lacks.
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(in_way, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) raise_os(ec, in_way);
  for (const fs::path& entry : entries) {
    const fs::file_status st = fs::symlink_status(entry, ec);
    if (ec) raise_os(ec, entry);
    if (!fs::is_regular_file(st)) continue;  // not ours: the directory stays, and the write fails below
    const fs::path dest = target / entry.filename();
    if (entry.extension() == ".json" && !fs::exists(fs::symlink_status(dest, ec))) fs::rename(entry, dest, ec);
    else fs::remove(entry, ec);  // superseded, a lock, or a staging leftover
    if (ec) raise_os(ec, entry);
  }
  fs::remove(in_way, ec);
  if (ec) raise_os(ec, in_way);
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
    ensure_directory(base_ / kTenantsDir);
    ensure_directory(path.parent_path());
  } else {
    // A tenant directory of the old layout may stand where this document or
    // its lock goes: it moves to its own place first.
    retire_legacy_directory(path.filename().string());
    retire_legacy_directory(path.filename().string() + ".lock");
  }
  DocumentLock across_processes(path);
  vt::json::Value doc = load(scope, tenant);  // an old-layout document's keys carry over
  doc[std::string(key)] = value;  // an existing key keeps its place
  vt::fileio::atomic_write(path, vt::json::dumps(doc));
}

}  // namespace vt::governance
