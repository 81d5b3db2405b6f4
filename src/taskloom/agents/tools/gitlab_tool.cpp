#include "taskloom/agents/tools/gitlab_tool.hpp"

#include "core/ai/http_client.hpp"
#include "vt/env.hpp"
#include "vt/errors.hpp"
#include "vt/http.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::taskloom::gitlab {

namespace {

using vt::json::Value;

std::string checked_path(const std::string& given) {
  std::string p = given;
  if (p.rfind("/api/v4/", 0) != 0) {
    if (p.rfind("api/v4/", 0) == 0) p = "/" + p;
    else p = "/api/v4/" + std::string(p.rfind('/', 0) == 0 ? p.substr(1) : p);
  }
  // A path stays a path of this API: no way up, out or into a query.
  bool bad = p.size() <= 8 || p.find("..") != std::string::npos || p.find("//") != std::string::npos ||
             p.find_first_of("?#\\") != std::string::npos;
  for (unsigned char c : p) bad = bad || c <= 0x20 || c == 0x7F;
  if (bad) throw vt::ValueError("gitlab: path " + vt::py::repr_str(given) + " is not a path of the GitLab API");
  return p;
}

}  // namespace

std::string project_path(const std::string& project_id) {
  if (vt::text::strip(project_id).empty()) throw vt::ValueError("gitlab: project_id is required");
  return "/api/v4/projects/" + vt::ai::url_escape(project_id);
}

Value call(const Target& t, const std::string& method, const std::string& path, const Query& query,
           const std::optional<Value>& body) {
  const double timeout = vt::http::checked_timeout(t.timeout_s, "timeout_s");
  std::string base = t.base_url ? *t.base_url : vt::env::get("GITLAB_URL").value_or("");
  base = vt::text::strip(base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty())
    throw vt::ValueError("gitlab: no GitLab address: pass base_url= or set GITLAB_URL (https://gitlab.example.org)");
  if (base.rfind("https://", 0) != 0 && base.rfind("http://", 0) != 0)
    throw vt::ValueError("gitlab: base_url must be an http or https URL");
  const std::string token = t.token ? *t.token : vt::env::get("GITLAB_TOKEN").value_or("");
  std::string url = base + checked_path(path);
  if (!query.empty()) url += "?" + vt::ai::form_body(query);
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
  const std::vector<std::string> secrets{token};
  Value out = Value::object();
  vt::ai::HttpResponse resp;
  try {
    resp = vt::ai::send(req);
  } catch (const vt::OSError& e) {
    out["ok"] = false;
    out["status"] = 0;
    out["error"] = vt::http::error_excerpt(e.what(), secrets, 500);
    return out;
  } catch (const vt::TimeoutError& e) {
    out["ok"] = false;
    out["status"] = 0;
    out["error"] = vt::http::error_excerpt(e.what(), secrets, 500);
    return out;
  }
  out["ok"] = resp.status >= 200 && resp.status < 300;
  out["status"] = resp.status;
  // A server may echo what it was sent: the token never leaves in a result.
  if (!token.empty()) resp.body = vt::http::scrub(std::move(resp.body), secrets);
  Value data;
  try {
    data = resp.body.empty() ? Value(nullptr) : vt::json::loads(resp.body);
  } catch (const std::exception&) {
    data = vt::http::error_excerpt(resp.body, secrets, 4096);
  }
  if (!out["ok"].get<bool>()) {
    out["error"] = "GitLab answered " + std::to_string(resp.status) + ": " +
                   vt::http::error_excerpt(resp.body, secrets, 500);
  }
  out["data"] = std::move(data);
  return out;
}

}  // namespace vt::taskloom::gitlab
