#include "taskloom/agents/tools/gitlab_tool.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "core/ai/http_client.hpp"
#include "core/observability/redaction.hpp"
#include "vt/env.hpp"
#include "vt/errors.hpp"
#include "vt/http.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::taskloom::gitlab {

namespace {

using vt::json::Value;

constexpr const char* kApi = "/api/v4/";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One round of percent-decoding. A '%' that starts no escape is false when
// `strict`, else kept as it is (a decoded "%25" is a plain percent sign).
bool decode_once(std::string_view in, std::string& out, bool strict) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size() || hex_value(in[i + 1]) < 0 || hex_value(in[i + 2]) < 0) {
      if (strict) return false;
      out.push_back('%');
      continue;
    }
    out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
    i += 2;
  }
  return true;
}

std::optional<std::string> url_part(CURLU* u, CURLUPart what) {
  char* part = nullptr;
  if (curl_url_get(u, what, &part, 0) != CURLUE_OK) return std::nullopt;
  std::string out = part;
  curl_free(part);
  return out;
}

// A GitLab address: scheme, host and port, and the path it is served under
// ("" or "/gitlab"), nothing else.
struct Base {
  std::string scheme, host, port, prefix;
  std::string url() const { return scheme + "://" + host + (port.empty() ? "" : ":" + port) + prefix; }
  long port_number() const { return port.empty() ? (scheme == "https" ? 443 : 80) : std::stol(port); }
  bool same_origin(const Base& o) const {
    return scheme == o.scheme && lower(host) == lower(o.host) && port_number() == o.port_number();
  }
};

bool plain_segment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

// The address in `raw`, or nothing when it is not a plain http(s) address:
// no user name or password, query, fragment, escapes or dot-segments, so the
// request's host and path are what they look like.
std::optional<Base> parse_base(std::string raw) {
  raw = vt::text::strip(raw);
  while (!raw.empty() && raw.back() == '/') raw.pop_back();
  for (unsigned char c : raw)
    if (c <= 0x20 || c >= 0x7F || c == '\\' || c == '@' || c == '?' || c == '#' || c == '%') return std::nullopt;
  const auto sep = raw.find("://");
  if (sep == std::string::npos) return std::nullopt;
  Base b;
  b.scheme = lower(raw.substr(0, sep));
  if (b.scheme != "http" && b.scheme != "https") return std::nullopt;
  const auto slash = raw.find('/', sep + 3);
  if (slash != std::string::npos) {
    b.prefix = raw.substr(slash);
    for (std::size_t i = 1, j; i <= b.prefix.size(); i = j + 1) {
      j = std::min(b.prefix.find('/', i), b.prefix.size());
      if (!plain_segment(std::string_view(b.prefix).substr(i, j - i))) return std::nullopt;
    }
  }
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Base> out;
  if (curl_url_set(u, CURLUPART_URL, raw.c_str(), 0) == CURLUE_OK) {
    auto host = url_part(u, CURLUPART_HOST);
    auto path = url_part(u, CURLUPART_PATH);
    if (host && !host->empty() && path && *path == (b.prefix.empty() ? "/" : b.prefix) &&
        !url_part(u, CURLUPART_USER) && !url_part(u, CURLUPART_PASSWORD) && !url_part(u, CURLUPART_QUERY) &&
        !url_part(u, CURLUPART_FRAGMENT)) {
      b.host = *host;
      b.port = url_part(u, CURLUPART_PORT).value_or("");
      out = b;
    }
  }
  curl_url_cleanup(u);
  return out;
}

[[noreturn]] void refuse_path(const std::string& given) {
  throw vt::ValueError("gitlab: path " + vt::py::repr_str(given) + " is not a path of the GitLab API");
}

// `given` as a path below /api/v4/, refused when any decoding of it (GitLab
// and the proxies before it decode once, some twice) could leave there: a
// dot-segment, an empty segment, a backslash, a control character, or an
// absolute URL. Encoded slashes inside a segment ("group%2Fapp") stay.
std::string checked_path(const std::string& given) {
  auto refuse = [&] { refuse_path(given); };
  for (unsigned char c : given)
    if (c <= 0x20 || c == 0x7F || c == '\\' || c == '?' || c == '#') refuse();
  if (given.find("://") != std::string::npos) refuse();
  std::string p = given;
  if (p.rfind(kApi, 0) != 0) {
    if (p.rfind("api/v4/", 0) == 0) p = "/" + p;
    else p = kApi + std::string(p.rfind('/', 0) == 0 ? p.substr(1) : p);
  }
  if (p.size() <= std::string_view(kApi).size()) refuse();
  std::string form = p, next;
  for (int round = 0;; ++round) {
    for (unsigned char c : form)
      if (c < 0x20 || c == 0x7F || c == '\\') refuse();
    if (form.rfind(kApi, 0) != 0) refuse();
    const std::string_view rest = std::string_view(form).substr(std::string_view(kApi).size());
    for (std::size_t i = 0, j; i <= rest.size(); i = j + 1) {
      j = std::min(rest.find('/', i), rest.size());
      const std::string_view seg = rest.substr(i, j - i);
      if (seg == "." || seg == ".." || (seg.empty() && j != rest.size())) refuse();
    }
    if (!decode_once(form, next, round == 0) || round == 8) refuse();
    if (next == form) break;
    form.swap(next);
  }
  return p;
}

// The request must reach the base's host, under its /api/v4/, as libcurl
// reads the URL it is given.
void check_final(const Base& base, const std::string& url) {
  CURLU* u = curl_url();
  bool ok = false;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto host = url_part(u, CURLUPART_HOST);
    auto path = url_part(u, CURLUPART_PATH);
    ok = host && *host == base.host && url_part(u, CURLUPART_PORT).value_or("") == base.port && path &&
         path->rfind(base.prefix + kApi, 0) == 0 && !url_part(u, CURLUPART_USER) && !url_part(u, CURLUPART_FRAGMENT);
  }
  if (u) curl_url_cleanup(u);
  if (!ok) throw vt::ValueError("gitlab: the request would leave the GitLab API of " + base.url());
}

// Every text of a parsed reply, keys included, without the sent values.
Value scrubbed(const Value& v, const std::vector<std::string>& sent) {
  if (v.is_string()) return vt::obs::remove_sent_values(v.get<std::string>(), sent);
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& item : v) out.push_back(scrubbed(item, sent));
    return out;
  }
  if (v.is_object()) {
    Value out = Value::object();
    for (const auto& [k, item] : v.items()) out[vt::obs::remove_sent_values(k, sent)] = scrubbed(item, sent);
    return out;
  }
  return v;
}

}  // namespace

std::string project_path(const std::string& project_id) {
  if (vt::text::strip(project_id).empty()) throw vt::ValueError("gitlab: project_id is required");
  return "/api/v4/projects/" + vt::ai::url_escape(project_id);
}

Value call(const Target& t, const std::string& method, const std::string& path, const Query& query,
           const std::optional<Value>& body) {
  const double timeout = vt::http::checked_timeout(t.timeout_s, "timeout_s");
  const std::string home_text = vt::env::get("GITLAB_URL").value_or("");
  const std::string base_text = t.base_url ? *t.base_url : home_text;
  if (vt::text::strip(base_text).empty())
    throw vt::ValueError("gitlab: no GitLab address: pass base_url= or set GITLAB_URL (https://gitlab.example.org)");
  const char* named = t.base_url ? "base_url" : "GITLAB_URL";
  const std::optional<Base> base = parse_base(base_text);
  if (!base)
    throw vt::ValueError(std::string("gitlab: ") + named +
                         " must be an http or https URL with no user name, password, query or fragment "
                         "(https://gitlab.example.org or https://example.org/gitlab)");
  // The environment's token belongs to the environment's GitLab: a call
  // that names another address goes without it unless it brings its own.
  std::string token;
  bool withheld = false;
  if (t.token) {
    token = *t.token;
  } else if (auto env_token = vt::env::get("GITLAB_TOKEN"); env_token && !env_token->empty()) {
    const std::optional<Base> home = t.base_url ? parse_base(home_text) : base;
    if (home && home->same_origin(*base)) token = *env_token;
    else withheld = true;
  }
  std::string url = base->url() + checked_path(path);
  if (!query.empty()) url += "?" + vt::ai::form_body(query);
  check_final(*base, url);
  vt::ai::HttpRequest req;
  req.method = method;
  req.url = url;
  req.timeout_s = timeout;
  req.headers.push_back("Accept: application/json");
  if (!token.empty()) {
    if (!vt::http::may_carry_credentials(url))
      throw vt::ValueError("gitlab: refusing to send the token over plain http to a host other than this machine; "
                           "use an https address");
    vt::http::check_header_value(token, "the GitLab token");
    req.headers.push_back("PRIVATE-TOKEN: " + token);
  }
  if (body) {
    req.headers.push_back("Content-Type: application/json");
    req.body = vt::json::dumps(*body);
  }
  // GITLAB_TOKEN is kept out of every reply, also of a call that went
  // without it or with another token.
  std::vector<std::string> sent;
  if (!token.empty()) sent.push_back(token);
  if (auto env_token = vt::env::get("GITLAB_TOKEN"); env_token && !env_token->empty() && *env_token != token)
    sent.push_back(*env_token);
  auto excerpt = [&](std::string_view text, std::size_t max_bytes) {
    return vt::http::error_excerpt(vt::obs::remove_sent_values(std::string(text), sent), {}, max_bytes);
  };
  Value out = Value::object();
  vt::ai::HttpResponse resp;
  try {
    resp = vt::ai::send(req);
  } catch (const vt::OSError& e) {
    out["ok"] = false;
    out["status"] = 0;
    out["error"] = excerpt(e.what(), 500);
    return out;
  } catch (const vt::TimeoutError& e) {
    out["ok"] = false;
    out["status"] = 0;
    out["error"] = excerpt(e.what(), 500);
    return out;
  }
  out["ok"] = resp.status >= 200 && resp.status < 300;
  out["status"] = resp.status;
  // A server may echo what it was sent, in any escape: the token is taken
  // out of what the reply means, not of its bytes alone.
  Value data;
  std::string shown;
  bool parsed = false;
  try {
    data = resp.body.empty() ? Value(nullptr) : vt::json::loads(resp.body);
    parsed = true;
  } catch (const std::exception&) {
  }
  if (parsed) {
    if (!sent.empty()) data = scrubbed(data, sent);
    if (!out["ok"].get<bool>() && !data.is_null()) {
      vt::json::DumpOptions o;
      o.ensure_ascii = false;
      shown = vt::json::dumps(data, o);
    }
  } else {
    data = excerpt(resp.body, 4096);
    shown = excerpt(resp.body, 500);
  }
  if (!out["ok"].get<bool>()) {
    std::string error = "GitLab answered " + std::to_string(resp.status) + ": " + excerpt(shown, 500);
    if (withheld && (resp.status == 401 || resp.status == 403))
      error += " (GITLAB_TOKEN goes only to the host of GITLAB_URL; pass token= for this address)";
    out["error"] = std::move(error);
  }
  out["data"] = std::move(data);
  return out;
}

}  // namespace vt::taskloom::gitlab
