/*
 * Turns three environment settings into base URLs and takes URLs apart for the host they name.
 * login_base, graph_base and exchange_scope each fetch their value through setting, which has
 * check_secure_url accept it before they trim slashes. check_secure_url in turn uses
 * is_loopback_url and url_host to decide whether plain http may pass. No result is stored here, so
 * a refused setting raises at each use and not at start-up.
 */
#include "core/auth/ms_hosts.hpp"

#include <cctype>

#include "vt/env.hpp"
#include "vt/errors.hpp"
#include "vt/http.hpp"

namespace vt::auth {

namespace {

// A variable that is set but empty counts as unset. The name is passed on so that the error says
// which setting was refused.
std::string setting(const char* name, const char* fallback) {
  auto v = vt::env::get(name);
  std::string out = v && !v->empty() ? *v : std::string(fallback);
  check_secure_url(out, name);
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string url_host(std::string_view url) {
  auto p = url.find("://");
  std::string_view rest = p == std::string_view::npos ? url : url.substr(p + 3);
  const auto end = rest.find_first_of("/?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return lower(rest);
}

std::string url_hostname(std::string_view url) {
  std::string host = url_host(url);
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    return close == std::string::npos ? host.substr(1) : host.substr(1, close - 1);
  }
  return host.substr(0, host.find(':'));
}

// Drops the port but keeps IPv6 brackets: "[::1]:80" becomes "[::1]".
bool is_loopback_url(std::string_view url) {
  std::string host = url_host(url);
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    host = host.substr(0, close == std::string::npos ? host.size() : close + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  return vt::http::is_loopback_host(host);
}

void check_secure_url(std::string_view url, std::string_view what) {
  const std::string low = lower(url.substr(0, 8));
  if (url.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string_view::npos)
    throw vt::ValueError(std::string(what) + " must be a URL without blanks or line breaks");
  if (low.rfind("https://", 0) == 0 && url.size() > 8) return;
  if (low.rfind("http://", 0) == 0 && is_loopback_url(url)) return;
  throw vt::ValueError(std::string(what) + " must be an https URL (http only to a loopback host)");
}

std::string login_base() {
  std::string base = setting("VT_ENTRA_LOGIN_URL", "https://login.microsoftonline.com");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/";
}

std::string graph_base() {
  std::string base = setting("VT_GRAPH_URL", "https://graph.microsoft.com");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string exchange_scope() {
  std::string base = setting("VT_EXCHANGE_URL", "https://outlook.office365.com");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/.default";
}

}  // namespace vt::auth
