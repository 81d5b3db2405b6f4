// The framework's process-wide code-scope registry: versioned layers of
// code context per repo slice, read by the orchestrator's prefix composer.
// Layers run from coarse to fine in the order of kLayers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::taskloom::code_scope {

// Layer values, coarse to fine.
inline constexpr const char* kLayers[] = {"skeleton", "hot_files", "active_file", "kg_subgraph"};

struct Artifact {
  std::string repo_slice_id;
  std::string layer;
  std::int64_t version = 0;
  std::string content;
  std::vector<std::string> file_paths;
};

class Registry {
 public:
  // Stores content for the layer; the version rises by one on every write.
  Artifact set_artifact(const std::string& slice, const std::string& layer, std::string content,
                        std::optional<std::vector<std::string>> file_paths);
  // Bumps the layer's version; false when the slice has no such layer.
  bool invalidate_layer(const std::string& slice, const std::string& layer);
  // Bumps the finest layer listing the path; false when none lists it.
  bool invalidate_file(const std::string& slice, const std::string& path);
  std::int64_t clear_repo(const std::string& slice);
  // Removes every slice whose id starts with the prefix; the number of artifacts removed.
  std::int64_t clear_prefix(const std::string& prefix);
  // Coarse to fine.
  std::vector<Artifact> get_all_artifacts(const std::string& slice) const;
  void reset();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<int, Artifact>> slices_;  // layer index -> artifact
};

int layer_index(std::string_view layer);  // -1 when unknown
// The process-wide registry.
Registry& registry();

}  // namespace vt::taskloom::code_scope
