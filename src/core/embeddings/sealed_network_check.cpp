/*
 * Extracts the host from a proxy setting and tests it against an approved list. proxy_host narrows
 * one view of the text in a fixed order: blanks, scheme, path, user information, then brackets or
 * port. Text it cannot read gives nullopt, which proxy_approved turns into a refusal.
 */
#include "core/embeddings/sealed_network_check.hpp"

#include "core/embeddings/traffic_log_parser.hpp"
#include "vt/ip.hpp"
#include "vt/pytext.hpp"

#include <cctype>

namespace vt::embeddings {
namespace {

// An empty text passes, so "proxy:" with nothing after the colon still yields "proxy".
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
  return true;
}

}  // namespace

std::optional<std::string> proxy_host(std::string_view proxy) {
  for (char c : proxy) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and be
    // refused as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
  }
  // Non-ASCII whitespace (U+0085, U+00A0, U+2028...) also ends a host.
  if (text::strip(proxy).size() != proxy.size() || text::split(proxy).size() != 1) return std::nullopt;
  std::string_view rest = proxy;
  if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
    if (!valid_scheme(rest.substr(0, sep))) return std::nullopt;
    rest = rest.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
  } else if (rest.find_first_of("/?#") != std::string_view::npos) {
    return std::nullopt;
  }
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.empty()) return std::nullopt;
  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    const auto after = rest.substr(close + 1);
    if (!after.empty() && !(after.front() == ':' && all_digits(after.substr(1)))) return std::nullopt;
    return std::string(rest.substr(1, close - 1));
  }
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::string(rest);
  if (rest.find(':', colon + 1) == std::string_view::npos) {
    if (colon == 0 || !all_digits(rest.substr(colon + 1))) return std::nullopt;
    return std::string(rest.substr(0, colon));
  }
  // With two or more colons a port cannot be told from the last IPv6 group, so the text must be
  // one address as a whole.
  if (auto a = ip::parse_address(rest); a && a->version == 6) return std::string(rest);
  return std::nullopt;
}

bool proxy_approved(std::string_view proxy, const std::vector<std::string>& approved_hosts) {
  const auto host = proxy_host(proxy);
  if (!host) return false;
  const std::string h = text::lower(*host);
  // proxy_host returns IPv6 without brackets, so an approved "[::1]" has to lose its own to match.
  for (const auto& approved : approved_hosts)
    if (text::lower(strip_brackets(approved)) == h) return true;
  return false;
}

}  // namespace vt::embeddings
