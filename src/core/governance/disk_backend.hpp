// A durable memory back end: one JSON document per memory scope, rewritten
// whole through an fsynced atomic rename. With a tenant the documents live
// in the tenant's own directory (the audit log's injective tenant encoding)
// under kTenantsDir, so one tenant never reads or writes another's, and no
// tenant directory can take the name of a document without a tenant or of
// its lock.
//
// Layout:
//   <base>/<scope>.json, <base>/<scope>.json.lock       no tenant
//   <base>/%tenants/<tenant dir>/<scope>.json(.lock)     a tenant
// Documents of a tenant written before the prefix (<base>/<tenant dir>/)
// are still read where they are; a tenant's first write of such a scope
// takes their keys over into the new place.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vt/json.hpp"

namespace vt::governance {

// The one directory every tenant directory lives in. Scope documents, locks
// and staging files are named by [a-z0-9_-] and dots; tenant_directory never
// gives it either, as its "%" is always followed by two hex digits.
inline constexpr std::string_view kTenantsDir = "%tenants";

class FileMemoryBackend {
 public:
  // Creates the directory and its missing parents.
  explicit FileMemoryBackend(std::filesystem::path base_dir);

  const std::filesystem::path& base_dir() const { return base_; }

  // ValueError "invalid memory scope for file backend: '<scope>'" for a bad scope.
  std::filesystem::path path_for(std::string_view scope, const std::optional<std::string>& tenant = {}) const;
  // The whole document, {} when missing; ValueError when its top level is not an object.
  vt::json::Value load(std::string_view scope, const std::optional<std::string>& tenant = {}) const;

  // The stored value, or nullopt when the document or the key is missing.
  std::optional<vt::json::Value> read(std::string_view scope, std::string_view key,
                                      const std::optional<std::string>& tenant = {});
  void write(std::string_view scope, std::string_view key, const vt::json::Value& value,
             const std::optional<std::string>& tenant = {});

 private:
  // Where a tenant's document lived before kTenantsDir.
  std::filesystem::path legacy_path_for(std::string_view scope, const std::string& tenant) const;
  // Moves an old-layout tenant directory named `name` from the base to its
  // place under kTenantsDir, when one stands there.
  void retire_legacy_directory(const std::string& name);

  std::filesystem::path base_;
  std::mutex mu_;
};

// The name of a tenant's directory under kTenantsDir.
std::string tenant_directory(std::string_view tenant);

}  // namespace vt::governance
