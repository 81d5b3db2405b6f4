/*
 * Joins, trims and classifies REST addresses as plain text, without touching the network or
 * keeping state. The two display forms cut the query and fragment and find the user information in
 * the same way, but one removes it and the other masks only the password.
 */
#include "core/integrations/linked_inquiry/rest_exec.hpp"

#include "core/integrations/spanlo.hpp"

namespace vt::linked {

std::string rest_address(std::string_view base_url, std::string_view path) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (path.empty()) return base + "/";
  if (path.front() != '/') base += '/';
  return base + std::string(path);
}

std::string url_host(std::string_view url) { return vt::spanlo::split_url(url).host; }

std::string shown_url(std::string_view url) {
  std::string out(url.substr(0, url.find_first_of("?#")));
  const auto scheme_end = out.find("://");
  if (scheme_end != std::string::npos) {
    const auto host_start = scheme_end + 3;
    const auto host_end = out.find('/', host_start);
    const auto at = out.rfind('@', host_end == std::string::npos ? std::string::npos : host_end);
    if (at != std::string::npos && at >= host_start) out.erase(host_start, at + 1 - host_start);
  }
  return out;
}

std::string prompt_url(std::string_view url) {
  std::string out(url.substr(0, url.find_first_of("?#")));
  const auto scheme_end = out.find("://");
  if (scheme_end == std::string::npos) return out;
  const auto host_start = scheme_end + 3;
  const auto host_end = out.find('/', host_start);
  const auto at = out.rfind('@', host_end == std::string::npos ? std::string::npos : host_end);
  if (at == std::string::npos || at < host_start) return out;
  const auto colon = out.find(':', host_start);
  if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "****");
  return out;
}

bool rest_plan_writes(std::string_view method, std::string_view path, std::string_view planner_source) {
  if (method == "GET") return false;
  const bool fixed_builder = planner_source == "heuristic" || planner_source == "helper";
  constexpr std::string_view search = "/_search";
  // Only the ending counts: "/logs/_search" matches, "/_search?size=1" does not.
  const bool search_path = path.size() >= search.size() && path.substr(path.size() - search.size()) == search;
  return !(fixed_builder && method == "POST" && search_path);
}

}  // namespace vt::linked
