#include "core/integrations/linked_inquiry/rest_exec.hpp"

#include <algorithm>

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

bool rest_plan_writes(std::string_view method, std::string_view path, std::string_view planner_source) {
  if (method == "GET") return false;
  const bool fixed_builder = planner_source == "heuristic" || planner_source == "helper";
  constexpr std::string_view search = "/_search";
  const bool search_path = path.size() >= search.size() && path.substr(path.size() - search.size()) == search;
  return !(fixed_builder && method == "POST" && search_path);
}

std::string strip_url_queries(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto sep = text.find("://", i);
    if (sep == std::string_view::npos) break;
    std::size_t start = sep;
    while (start > i && std::isalpha(static_cast<unsigned char>(text[start - 1]))) --start;
    // The address runs to the next blank, quote or closing bracket.
    std::size_t end = sep + 3;
    while (end < text.size() && std::string_view(" \t\r\n'\"<>)]}").find(text[end]) == std::string_view::npos) ++end;
    out.append(text.substr(i, start - i));
    out.append(shown_url(text.substr(start, end - start)));
    i = end;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

}  // namespace vt::linked
