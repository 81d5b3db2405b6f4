/*
 * Turns directory settings into paths and JSON metadata into tenant tags. resolve_state_dir tries
 * its sources in order and stops at the first that yields a value, passing text through
 * expand_user. The process default is shared state behind one mutex: set_default_state_dir stores
 * it already expanded, and configured_state_dir hands out a copy. The name and tenant helpers keep
 * no state.
 */
#include "taskloom/store/paths.hpp"

#include <mutex>

#include "vt/env.hpp"
#include "vt/errors.hpp"

namespace vt::taskloom::store {

namespace {

// Function-local statics are built on first use, so the default can be set even during static
// initialization elsewhere.
std::mutex& default_mutex() {
  static std::mutex mu;
  return mu;
}

std::optional<std::filesystem::path>& default_dir() {
  static std::optional<std::filesystem::path> dir;
  return dir;
}

}  // namespace

std::filesystem::path expand_user(std::string_view path) {
  // A form such as "~bob/x" is not looked up and stays as given.
  if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return std::filesystem::path(path);
  auto home = vt::env::get("HOME");
  if (!home || home->empty()) return std::filesystem::path(path);
  std::string out = *home;
  if (path.size() > 1) {
    while (!out.empty() && out.back() == '/') out.pop_back();
    // With HOME "/home/u/" and "~/x", the trailing slash is dropped and "/x" appended, giving
    // "/home/u/x"; a HOME of "/" gives "/x".
    out += path.substr(1);
  }
  return std::filesystem::path(out);
}

std::filesystem::path resolve_state_dir(const std::optional<std::string>& given) {
  if (given && !given->empty()) return expand_user(*given);
  if (auto configured = configured_state_dir()) return *configured;
  if (auto env = vt::env::get("TL_STATE_DIR"); env && !env->empty()) return expand_user(*env);
  return expand_user("~/.taskloom/state");
}

void set_default_state_dir(const std::optional<std::string>& dir) {
  std::lock_guard lock(default_mutex());
  if (dir && !dir->empty())
    default_dir() = expand_user(*dir);
  else
    default_dir().reset();
}

std::optional<std::filesystem::path> configured_state_dir() {
  std::lock_guard lock(default_mutex());
  return default_dir();
}

void check_directory_name(std::string_view name, std::string_view what) {
  bool bad = name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
             name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos;
  if (bad) throw vt::ValueError(std::string(what) + " must be a single, non-empty directory name");
}

std::string tenant_tag(const vt::json::Value& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";  // str(True)
  return vt::json::dumps(value);
}

std::string metadata_tenant(const vt::json::Value& metadata) {
  if (!metadata.is_object()) return "";
  auto it = metadata.find("org_id");
  return it == metadata.end() ? std::string() : tenant_tag(*it);
}

}  // namespace vt::taskloom::store
