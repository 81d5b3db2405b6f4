// taskloom.agents.tools.gitlab_tool: the GitLab REST API (v4) for the named tools.
//
//   gitlab_read_api(path="/api/v4/user")
//   gitlab_merge_request_api(project_id="group/app", action="list", state="opened")
//   gitlab_issue_write_api(project_id=7, action="create", title="Broken build")
#include <pybind11/pybind11.h>

#include <algorithm>

#include "bind/args.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/text.hpp"
#include "taskloom/agents/tools/gitlab_tool.hpp"

namespace py = pybind11;
namespace gl = vt::taskloom::gitlab;

namespace {

// None becomes nullopt and stays distinct from empty text, which counts as a value that was given.
std::optional<std::string> opt_text(py::handle v, const char* what) {
  if (v.is_none()) return std::nullopt;
  if (!PyUnicode_Check(v.ptr())) throw py::type_error(std::string(what) + " must be text");
  return vt::bind::text_in(v, what);
}

// None is refused first, so the dereference is sound: for anything else opt_text returns text or
// throws.
std::string required_text(py::handle v, const char* what) {
  if (v.is_none()) throw py::type_error(std::string(what) + " must be text, not None");
  return *opt_text(v, what);
}

// Python's bool is a subclass of int, so without the PyBool_Check True would pass as the id
// "True". An integer of any size is taken through str(), so 7 gives "7"; text such as "group/app"
// goes on unchanged, and gl::project_path does the encoding.
std::string id_text(py::handle v, const char* what) {
  if (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) return py::str(v).cast<std::string>();
  if (PyUnicode_Check(v.ptr())) return vt::bind::text_in(v, what);
  throw py::type_error(std::string(what) + " must be an integer or text");
}

// An iid is a positive integer; text of ASCII digits only is taken as one.
std::string iid_text(py::handle v, const char* what) {
  const std::string bad = std::string(what) + " must be a positive integer";
  if (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) {
    int overflow = 0;
    // On a value outside long long this call sets overflow and leaves no Python error pending, so
    // the ValueError below is the only one raised.
    const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow != 0 || n < 1) throw py::value_error(bad);
    return std::to_string(n);
  }
  if (!PyUnicode_Check(v.ptr())) throw py::type_error(bad);
  const std::string text = vt::bind::text_in(v, what);
  // The empty test is needed because all_of is true for an empty range. The limit of 18 digits
  // keeps the largest input, 999999999999999999, below the long long maximum of about 9.22e18, so
  // std::stoll cannot throw out_of_range.
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw py::value_error(bad);
  // Going through a number drops leading zeros: "007" becomes "7", while "000" becomes 0 and is
  // refused. What is returned holds digits only, so callers can append it to a path without
  // encoding.
  const long long n = std::stoll(text);
  if (n < 1) throw py::value_error(bad);
  return std::to_string(n);
}

// Copies the three connection arguments out of their Python objects, so that send can use them
// without the GIL. An argument left as None stays unset in Target, which selects the environment
// variable; an empty token is kept as set.
gl::Target target(py::handle base_url, py::handle token, py::handle timeout) {
  gl::Target t;
  t.base_url = opt_text(base_url, "base_url");
  // A header carries the token as it is: a lone surrogate has no bytes
  // there, so it raises as encoding it would.
  if (!token.is_none()) {
    if (!PyUnicode_Check(token.ptr())) throw py::type_error("token must be text");
    t.token = std::string(vt::bind::utf8_of(token));
  }
  // py::float_ converts as Python's float() does, so an integer 5 becomes 5.0, and None raises
  // instead of falling back to the default.
  t.timeout_s = py::float_(py::reinterpret_borrow<py::object>(timeout)).cast<double>();
  return t;
}

// Builds the query in the dict's own order and leaves out entries whose value is None. For
// example, {"page": 2, "archived": False, "search": None} becomes page=2 and archived=false.
gl::Query query_of(py::handle params) {
  gl::Query q;
  if (params.is_none()) return q;
  if (!PyDict_Check(params.ptr())) throw py::type_error("params must be a dict");
  for (auto item : py::reinterpret_borrow<py::dict>(params)) {
    if (item.second.is_none()) continue;
    // Booleans are handled before str(), which would give Python's capitalised "True" and "False".
    std::string value = PyBool_Check(item.second.ptr()) ? (item.second.ptr() == Py_True ? "true" : "false")
                                                        : vt::bind::text_in(py::str(item.second), "params");
    q.emplace_back(vt::bind::text_in(py::str(item.first), "params"), value);
  }
  return q;
}

// The request runs with the GIL released, so other Python threads go on while it waits. The lambda
// may therefore touch C++ values only: callers finish every conversion from Python first, and
// to_py runs after the GIL is held again.
py::object send(const gl::Target& t, const std::string& method, const std::string& path, const gl::Query& q,
                const std::optional<vt::json::Value>& body) {
  vt::json::Value out = vt::bind::without_gil([&] { return gl::call(t, method, path, q, body); });
  return vt::bind::to_py(out);
}

// The named fields that are set, as a JSON body.
vt::json::Value fields(std::initializer_list<std::pair<const char*, py::handle>> named) {
  vt::json::Value body = vt::json::Value::object();
  // None means "not given" and leaves the key out, while empty text is still sent. With title "x"
  // and labels None the body is {"title": "x"}; with nothing set it is an empty object.
  for (const auto& [name, value] : named)
    if (!value.is_none()) body[name] = vt::bind::to_json(value);
  return body;
}

// The three shared parameters go last, so their positions depend on how many the tool itself
// declares: after two they are a[2] to a[4], after nine a[9] to a[11]. Adding a parameter to a
// tool shifts them, and the target(...) call in its lambda must follow.
std::vector<vt::bind::Param> with_target(std::vector<vt::bind::Param> params) {
  params.push_back({"base_url", py::none(), true, "str | None"});
  params.push_back({"token", py::none(), true, "str | None"});
  params.push_back({"timeout_s", py::float_(30.0), true, "float"});
  return params;
}

// Being noreturn lets the tool lambdas end with this call and still have py::object as their
// return type.
[[noreturn]] void bad_action(const char* fn, const std::string& action, const char* allowed) {
  throw py::value_error(std::string(fn) + ": action '" + action + "' is not one of " + allowed);
}

}  // namespace

PYBIND11_MODULE(gitlab_tool, m) {
  vt::bind::install_common(m);
  m.doc() = "The GitLab REST API (v4): reads, merge requests and issue writes. Address and token from the call or "
            "GITLAB_URL and GITLAB_TOKEN.";

  const vt::bind::Signature read_sig(
      "gitlab_read_api",
      with_target({{"path", {}, true, "str"}, {"params", py::none(), true, "dict[str, Any] | None"}}), false,
      "dict[str, Any]");
  // The signature is captured by value because the function outlives this initialiser's local
  // variables.
  vt::bind::def_parsed(m, "gitlab_read_api", read_sig, [read_sig](py::args args, py::kwargs kwargs) {
    auto a = read_sig.bind(args, kwargs);
    // C++ leaves the order of evaluating these arguments open, so when several are bad, which
    // error is raised first is not fixed.
    return send(target(a[2], a[3], a[4]), "GET", required_text(a[0], "path"), query_of(a[1]), std::nullopt);
  }, "GET a path of the API: {ok, status, data} (error when refused).");

  const vt::bind::Signature mr_sig(
      "gitlab_merge_request_api",
      with_target({{"project_id", {}, true, "int | str"},
                   {"action", py::str("list"), true, "str"},
                   {"merge_request_iid", py::none(), true, "int | None"},
                   {"state", py::none(), true, "str | None"},
                   {"source_branch", py::none(), true, "str | None"},
                   {"target_branch", py::none(), true, "str | None"},
                   {"title", py::none(), true, "str | None"},
                   {"description", py::none(), true, "str | None"},
                   {"body", py::none(), true, "str | None"}}),
      false, "dict[str, Any]");
  vt::bind::def_parsed(m, "gitlab_merge_request_api", mr_sig, [mr_sig](py::args args, py::kwargs kwargs) {
    auto a = mr_sig.bind(args, kwargs);
    // Target, project and action are converted before the action is looked at, so a bad project_id
    // raises whatever the action is.
    const gl::Target t = target(a[9], a[10], a[11]);
    const std::string project = gl::project_path(id_text(a[0], "project_id"));
    const std::string action = required_text(a[1], "action");
    // Evaluated only by the actions that call it, get and comment, so list and create ignore
    // merge_request_iid even when it is malformed. An iid of 12 gives "/merge_requests/12".
    auto iid = [&] {
      if (a[2].is_none()) throw py::value_error("gitlab_merge_request_api: action '" + action + "' needs merge_request_iid");
      return "/merge_requests/" + iid_text(a[2], "merge_request_iid");
    };
    if (action == "list") {
      gl::Query q;
      if (!a[3].is_none()) q.emplace_back("state", *opt_text(a[3], "state"));
      return send(t, "GET", project + "/merge_requests", q, std::nullopt);
    }
    if (action == "get") return send(t, "GET", project + iid(), {}, std::nullopt);
    if (action == "create") {
      // Only None counts as missing here; empty text is passed on to the server. The description
      // is optional, and fields drops it when it is None.
      if (a[4].is_none() || a[5].is_none() || a[6].is_none())
        throw py::value_error("gitlab_merge_request_api: action 'create' needs source_branch, target_branch and title");
      return send(t, "POST", project + "/merge_requests", {},
                  fields({{"source_branch", a[4]}, {"target_branch", a[5]}, {"title", a[6]}, {"description", a[7]}}));
    }
    if (action == "comment") {
      if (a[8].is_none()) throw py::value_error("gitlab_merge_request_api: action 'comment' needs body");
      // For project 7 and iid 12 the path is /projects/7/merge_requests/12/notes.
      return send(t, "POST", project + iid() + "/notes", {}, fields({{"body", a[8]}}));
    }
    bad_action("gitlab_merge_request_api", action, "list, get, create, comment");
  }, "Merge requests of a project: list, get, create or comment; {ok, status, data}.");

  const vt::bind::Signature issue_sig(
      "gitlab_issue_write_api",
      with_target({{"project_id", {}, true, "int | str"},
                   {"action", py::str("create"), true, "str"},
                   {"issue_iid", py::none(), true, "int | None"},
                   {"title", py::none(), true, "str | None"},
                   {"description", py::none(), true, "str | None"},
                   {"labels", py::none(), true, "str | None"},
                   {"state_event", py::none(), true, "str | None"},
                   {"body", py::none(), true, "str | None"}}),
      false, "dict[str, Any]");
  vt::bind::def_parsed(m, "gitlab_issue_write_api", issue_sig, [issue_sig](py::args args, py::kwargs kwargs) {
    auto a = issue_sig.bind(args, kwargs);
    // This tool declares eight parameters of its own, so the shared ones start at a[8].
    const gl::Target t = target(a[8], a[9], a[10]);
    const std::string project = gl::project_path(id_text(a[0], "project_id"));
    const std::string action = required_text(a[1], "action");
    // Called by update and comment only; create never reads issue_iid.
    auto iid = [&] {
      if (a[2].is_none()) throw py::value_error("gitlab_issue_write_api: action '" + action + "' needs issue_iid");
      return "/issues/" + iid_text(a[2], "issue_iid");
    };
    if (action == "create") {
      if (a[3].is_none()) throw py::value_error("gitlab_issue_write_api: action 'create' needs title");
      return send(t, "POST", project + "/issues", {},
                  fields({{"title", a[3]}, {"description", a[4]}, {"labels", a[5]}}));
    }
    // No single field is required besides the iid. Fields left as None are absent from the body,
    // so the request does not ask the server to clear them. Only this action reads state_event.
    if (action == "update")
      return send(t, "PUT", project + iid(), {},
                  fields({{"title", a[3]}, {"description", a[4]}, {"labels", a[5]}, {"state_event", a[6]}}));
    if (action == "comment") {
      if (a[7].is_none()) throw py::value_error("gitlab_issue_write_api: action 'comment' needs body");
      return send(t, "POST", project + iid() + "/notes", {}, fields({{"body", a[7]}}));
    }
    bad_action("gitlab_issue_write_api", action, "create, update, comment");
  }, "Issue writes of a project: create, update or comment; {ok, status, data}.");
}
