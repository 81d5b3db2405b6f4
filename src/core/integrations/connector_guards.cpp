/*
 * Judges URLs and resource paths from their text alone, without any network access. The credential
 * rule is passed on to vt::http, while the path check strips whitespace, refuses full URLs, and
 * then inspects a percent-decoded copy. The caller's output is written only when the path passes.
 */
#include "core/integrations/connector_guards.hpp"

#include <algorithm>
#include <cctype>

#include "vt/http.hpp"

namespace vt::connectors {

namespace {
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool may_carry_credentials(std::string_view url) { return vt::http::may_carry_credentials(url); }

PathRefusal check_resource_path(std::string_view input, std::string& normalised) {
  auto ws = [](unsigned char c) { return c == ' ' || (c >= 9 && c <= 13) || c == 0x1c || c == 0x1d || c == 0x1e || c == 0x1f; };
  std::size_t b = 0, e = input.size();
  while (b < e && ws(input[b])) ++b;
  while (e > b && ws(input[e - 1])) --e;
  std::string_view path = input.substr(b, e - b);
  if (path.empty()) return PathRefusal::empty;
  if (path.find("://") != std::string_view::npos || path.starts_with("//")) return PathRefusal::url;
  // Dot-segments are looked for in the decoded form so encoded ones count.
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Decodes one escape, so "%2e" gives 2 * 16 + 14 = 46, a dot. A "%" without two hex digits
    // after it is copied unchanged.
    if (path[i] == '%' && i + 2 < path.size() + 0 && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2])));
      i += 2;
    } else {
      decoded.push_back(path[i]);
    }
  }
  std::size_t start = 0;
  // Running to i == size closes the last segment too; a backslash separates segments just as "/"
  // does.
  for (std::size_t i = 0; i <= decoded.size(); ++i) {
    if (i == decoded.size() || decoded[i] == '/' || decoded[i] == '\\') {
      if (i - start == 2 && decoded[start] == '.' && decoded[start + 1] == '.') return PathRefusal::dot_segment;
      start = i + 1;
    }
  }
  // Control characters would end up in the request line or its headers.
  for (unsigned char c : decoded)
    if (c < 0x20 || c == 0x7f) return PathRefusal::control;
  // The path keeps its original escapes; the decoded copy serves the checks only.
  normalised = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  return PathRefusal::none;
}

}  // namespace vt::connectors
