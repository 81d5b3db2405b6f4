/*
 * Holds versioned artifacts in a map from slice id to a map from layer index to artifact. One
 * mutex guards it all, and results are copies, so callers never hold references into the maps. The
 * ordering of both maps matters: layer indexes give coarse to fine, and sorted slice ids let a
 * prefix be cleared as one range.
 */
#include "taskloom/agents/code_scope_registry.hpp"

#include <algorithm>

#include "vt/errors.hpp"

namespace vt::taskloom::code_scope {

int layer_index(std::string_view layer) {
  // The bound 4 is the length of kLayers and must change with it.
  for (int i = 0; i < 4; ++i)
    if (layer == kLayers[i]) return i;
  return -1;
}

Artifact Registry::set_artifact(const std::string& slice, const std::string& layer, std::string content,
                                std::optional<std::vector<std::string>> file_paths) {
  const int i = layer_index(layer);
  // Checked before the map is touched, so an unknown layer creates no entry.
  if (i < 0) throw vt::ValueError("unknown code-scope layer " + layer);
  std::lock_guard<std::mutex> lock(mu_);
  // Creates the slice and the artifact when missing; a new artifact starts at version 0, so its
  // first write returns 1.
  Artifact& a = slices_[slice][i];
  a.repo_slice_id = slice;
  a.layer = layer;
  a.version += 1;
  a.content = std::move(content);
  // Leaving out the paths clears those of the previous write.
  a.file_paths = file_paths ? std::move(*file_paths) : std::vector<std::string>{};
  return a;
}

bool Registry::invalidate_layer(const std::string& slice, const std::string& layer) {
  std::lock_guard<std::mutex> lock(mu_);
  auto s = slices_.find(slice);
  if (s == slices_.end()) return false;
  // An unknown layer maps to -1, which is never a key, so it ends in false.
  auto a = s->second.find(layer_index(layer));
  if (a == s->second.end()) return false;
  a->second.version += 1;
  return true;
}

bool Registry::invalidate_file(const std::string& slice, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  auto s = slices_.find(slice);
  if (s == slices_.end()) return false;
  // Walks from the highest layer index down and stops at the first match: a path in both
  // "hot_files" and "active_file" bumps only "active_file".
  for (auto it = s->second.rbegin(); it != s->second.rend(); ++it) {
    const auto& paths = it->second.file_paths;
    if (std::find(paths.begin(), paths.end(), path) != paths.end()) {
      it->second.version += 1;
      return true;
    }
  }
  return false;
}

std::int64_t Registry::clear_repo(const std::string& slice) {
  std::lock_guard<std::mutex> lock(mu_);
  auto s = slices_.find(slice);
  if (s == slices_.end()) return 0;
  const auto n = static_cast<std::int64_t>(s->second.size());
  slices_.erase(s);
  return n;
}

std::int64_t Registry::clear_prefix(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(mu_);
  std::int64_t n = 0;
  // Ids sharing a prefix are adjacent in the sorted map, so the loop stops at the first that
  // differs. An empty prefix matches every slice.
  for (auto it = slices_.lower_bound(prefix); it != slices_.end() && it->first.starts_with(prefix);) {
    n += static_cast<std::int64_t>(it->second.size());
    it = slices_.erase(it);
  }
  return n;
}

std::vector<Artifact> Registry::get_all_artifacts(const std::string& slice) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Artifact> out;
  auto s = slices_.find(slice);
  if (s != slices_.end())
    for (const auto& [i, a] : s->second) out.push_back(a);
  return out;
}

void Registry::reset() {
  std::lock_guard<std::mutex> lock(mu_);
  slices_.clear();
}

Registry& registry() {
  static Registry* r = new Registry();  // process lifetime; never destroyed under a running thread
  return *r;
}

}  // namespace vt::taskloom::code_scope
