// A durable memory back end: one JSON document per memory scope, rewritten
// whole through an fsynced atomic rename. With a tenant the documents live
// in the tenant's own directory (the audit log's injective tenant encoding),
// so one tenant never reads or writes another's.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vt/json.hpp"

namespace vt::governance {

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
  std::filesystem::path base_;
  std::mutex mu_;
};

// The directory a tenant's documents live in, directly inside the base.
std::string tenant_directory(std::string_view tenant);

}  // namespace vt::governance
