/*
 * Keeps two process-wide objects: the list of tool names the assistant may use and the registry of
 * tools added by the host. Registering a tool also puts its name on the list, and resetting the
 * registry takes those names off again. Each operation locks its own object for just that call, so
 * a caller that checks and then changes in two calls can be overtaken in between. When both locks
 * are needed, the registry's is taken first.
 */
#include "core/ai/builtin_tools.hpp"

#include <algorithm>
#include <utility>

namespace vt::ai {

const std::vector<std::string>& builtin_tool_names() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // being destroyed at exit.
  static const auto* names = new std::vector<std::string>{
      "client_context_tool",   "system_introspection",   "current_date_time_tool", "document_reader",
      "pandas_explorer",       "summarize_csv",          "unzip_tool",             "pdf_creator",
      "pdf_editor",            "geo_location_tool",      "sqlite_query",           "postgres_server_query",
      "save_thread_memory",    "search_thread_memory",   "save_user_memory",       "search_user_memory",
      "search_org_memory",     "summarize_any_memory",   "web_search_tool",        "google_search_tool",
      "webpage_scraper",       "http_request_tool",      "rest_api_tool",          "vector_store_search",
      "knowledge_graph_query", "platform_help",          "document_lookup",        "document_list",
      "shell_command",         "git_operations",         "diff_patch",             "python_file_writer",
      "python_code_runner",    "code_explorer",          "code_analysis",          "repository_search",
      "repository_read_file",  "repository_ast",         "test_runner",            "gitlab_read_api",
      "gitlab_issue_write_api", "gitlab_merge_request_api"};
  return *names;
}

ToolNameList& allowed_tool_names() {
  // The initialiser runs once, and other threads wait for it, so names_ can be filled here without
  // taking the lock.
  static auto* list = [] {
    auto* l = new ToolNameList();
    l->names_ = builtin_tool_names();
    return l;
  }();
  return *list;
}

std::vector<std::string> ToolNameList::snapshot() const {
  // The caller gets a copy and can walk it without holding the lock.
  std::lock_guard lock(mu_);
  return names_;
}

std::size_t ToolNameList::size() const {
  std::lock_guard lock(mu_);
  return names_.size();
}

bool ToolNameList::contains(std::string_view name) const {
  std::lock_guard lock(mu_);
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

std::size_t ToolNameList::count(std::string_view name) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count(names_.begin(), names_.end(), name));
}

std::optional<std::size_t> ToolNameList::index(std::string_view name, std::size_t start, std::size_t stop) const {
  std::lock_guard lock(mu_);
  // The default stop is the largest size_t and shrinks to the list's size here. A start at or past
  // stop skips the loop and gives nullopt.
  stop = std::min(stop, names_.size());
  for (std::size_t i = start; i < stop; ++i)
    if (names_[i] == name) return i;
  return std::nullopt;
}

std::optional<std::string> ToolNameList::at(std::size_t i) const {
  std::lock_guard lock(mu_);
  if (i >= names_.size()) return std::nullopt;
  return names_[i];
}

void ToolNameList::append(std::string name) {
  std::lock_guard lock(mu_);
  names_.push_back(std::move(name));
}

bool ToolNameList::append_if_absent(std::string name) {
  std::lock_guard lock(mu_);
  // The search and the append share one lock, so two threads adding the same name cannot both
  // succeed.
  if (std::find(names_.begin(), names_.end(), name) != names_.end()) return false;
  names_.push_back(std::move(name));
  return true;
}

bool ToolNameList::remove_first(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = std::find(names_.begin(), names_.end(), name);
  if (it == names_.end()) return false;
  names_.erase(it);
  return true;
}

void ToolNameList::insert(std::size_t i, std::string name) {
  std::lock_guard lock(mu_);
  // With 42 names, an index of 50 is cut to 42, which appends; without the cut the iterator would
  // run past the end.
  names_.insert(names_.begin() + static_cast<std::ptrdiff_t>(std::min(i, names_.size())), std::move(name));
}

bool ToolNameList::set(std::size_t i, std::string name) {
  std::lock_guard lock(mu_);
  if (i >= names_.size()) return false;
  names_[i] = std::move(name);
  return true;
}

void ToolNameList::assign(std::vector<std::string> names) {
  std::lock_guard lock(mu_);
  names_ = std::move(names);
}

std::optional<std::string> ToolNameList::pop(std::size_t i) {
  std::lock_guard lock(mu_);
  if (i >= names_.size()) return std::nullopt;
  // The name is moved out before the erase, which shifts the later names down by one.
  std::string out = std::move(names_[i]);
  names_.erase(names_.begin() + static_cast<std::ptrdiff_t>(i));
  return out;
}

void ToolNameList::clear() {
  std::lock_guard lock(mu_);
  names_.clear();
}

PlatformToolRegistry& platform_tools() {
  static auto* registry = new PlatformToolRegistry();
  return *registry;
}

bool PlatformToolRegistry::register_tool(const std::string& name, Handle tool) {
  // Held from the duplicate check to the change of the allowed list, so a concurrent reset sees
  // either both effects or neither.
  std::lock_guard lock(mu_);
  for (const auto& e : entries_)
    if (e.name == name) return false;  // the first registration of a name wins
  entries_.push_back({name, std::move(tool)});
  // The list's own lock nests inside ours; nothing takes them the other way.
  allowed_tool_names().append_if_absent(name);
  return true;
}

std::vector<PlatformToolRegistry::Handle> PlatformToolRegistry::snapshot() const {
  std::lock_guard lock(mu_);
  // Copied handles share ownership, so a tool in a snapshot outlives a later reset.
  std::vector<Handle> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.tool);
  return out;
}

std::vector<PlatformToolRegistry::Handle> PlatformToolRegistry::reset() {
  std::lock_guard lock(mu_);
  // Handles are moved out instead of being destroyed here. A tool's destructor that called back
  // into the registry under this non-recursive lock would deadlock.
  std::vector<Handle> dropped;
  for (auto& e : entries_) {
    // For a tool registered as "web_search_tool", this removes the built-in entry, since
    // registration added no second one.
    allowed_tool_names().remove_first(e.name);
    dropped.push_back(std::move(e.tool));
  }
  entries_.clear();
  return dropped;
}

}  // namespace vt::ai
