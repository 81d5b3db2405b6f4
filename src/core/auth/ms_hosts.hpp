// The Microsoft hosts, as settings: the identity platform's sign-in base
// (VT_ENTRA_LOGIN_URL), Microsoft Graph (VT_GRAPH_URL) and the Exchange
// Online resource whose "/.default" scope SMTP XOAUTH2 asks for
// (VT_EXCHANGE_URL). Each must be https, or http to a loopback host, since
// secrets and bearer tokens go there.
#pragma once

#include <string>
#include <string_view>

namespace vt::auth {

// "https://login.microsoftonline.com/": always one trailing "/".
std::string login_base();
// "https://graph.microsoft.com": no trailing "/".
std::string graph_base();
// "https://outlook.office365.com/.default".
std::string exchange_scope();

// vt::ValueError naming `what` unless `url` is https, or http to
// localhost or a loopback address.
void check_secure_url(std::string_view url, std::string_view what);
bool is_loopback_url(std::string_view url);
// The host (and port) of a URL: "login.microsoftonline.com".
std::string url_host(std::string_view url);
// The host name alone, lower case, without port, user or IPv6 brackets, as
// Python's urlparse(url).hostname: the token cache's "environment".
std::string url_hostname(std::string_view url);

}  // namespace vt::auth
