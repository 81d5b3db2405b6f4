// taskloom.agents.tools.git_tool: read-only git operations for the named tools.
//
//   git_operations(operation="log", repo_path="/srv/repo", max_count=5)
#include <pybind11/pybind11.h>

#include "bind/args.hpp"
#include "bind/gil.hpp"
#include "bind/imported.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/text.hpp"
#include "taskloom/agents/tools/git_tool.hpp"

namespace py = pybind11;
namespace git = vt::taskloom::git;

namespace {

// None becomes nullopt, which leaves the field unset. A str is taken first, and any other object
// with `__fspath__` goes through os.fspath, so a pathlib.Path works for all four text arguments.
std::optional<std::string> opt_text(py::handle v, const char* what) {
  if (v.is_none()) return std::nullopt;
  if (!PyUnicode_Check(v.ptr()) && py::hasattr(v, "__fspath__")) {
    py::object p = vt::bind::imported("os").attr("fspath")(v);
    // os.fspath may also return bytes, which are refused here.
    if (!PyUnicode_Check(p.ptr())) throw py::type_error(std::string(what) + " must be text or a path");
    return vt::bind::text_in(p, what);
  }
  if (!PyUnicode_Check(v.ptr())) throw py::type_error(std::string(what) + " must be text");
  return vt::bind::text_in(v, what);
}

// Ruling out None first means opt_text returns a value or throws, so the dereference is sound.
std::string required_text(py::handle v, const char* what) {
  if (v.is_none()) throw py::type_error(std::string(what) + " must be text, not None");
  return *opt_text(v, what);
}

}  // namespace

PYBIND11_MODULE(git_tool, m) {
  vt::bind::install_common(m);
  m.doc() = "Read-only git operations on a local repository: status, log, diff, show, branches, current_branch.";
  // Every Request field is assigned below, so these defaults, not the struct's, apply to Python
  // callers.
  const vt::bind::Signature sig(
      "git_operations",
      {{"operation", {}, true, "str"},
       {"repo_path", py::str("."), true, "str | os.PathLike[str]"},
       {"ref", py::none(), true, "str | None"},
       {"path", py::none(), true, "str | None"},
       {"max_count", py::int_(20), true, "int"},
       {"timeout_s", py::float_(60.0), true, "float"}},
      false, "dict[str, Any]");
  // `sig` is captured by copy because the function outlives this initialiser. The indexes into `a`
  // follow the signature's order.
  vt::bind::def_parsed(m, "git_operations", sig, [sig](py::args args, py::kwargs kwargs) {
    auto a = sig.bind(args, kwargs);
    git::Request r;
    r.operation = required_text(a[0], "operation");
    r.repo_path = required_text(a[1], "repo_path");
    r.ref = opt_text(a[2], "ref");
    r.path = opt_text(a[3], "path");
    // bool is a subclass of int, so True would otherwise count as 1.
    if (!PyLong_Check(a[4].ptr()) || PyBool_Check(a[4].ptr())) throw py::type_error("max_count must be an integer");
    int overflow = 0;
    // An int too large for long, such as 2**80, sets `overflow` without raising, and gets the same
    // message git::run gives 10001.
    r.max_count = PyLong_AsLongAndOverflow(a[4].ptr(), &overflow);
    if (overflow != 0) throw py::value_error("git_operations: max_count must be 1 to 10000");
    r.timeout_s = py::float_(a[5]).cast<double>();
    // The request holds only C++ values, so git can run without the GIL; to_py builds Python
    // objects and needs it back.
    vt::json::Value out = vt::bind::without_gil([&] { return git::run(r); });
    return vt::bind::to_py(out);
  }, "The operation's result: ok, output and the parsed commits, branches or branch.");
}
