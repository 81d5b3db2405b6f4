// Starting outside tools from a binding: the default runner (bounded, no
// secrets, empty stdin, GIL released while it waits) and the call of an
// injected runner, both answering with subprocess.CompletedProcess.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "bind/gil.hpp"
#include "bind/lazy.hpp"
#include "bind/text.hpp"
#include "vt/tool_run.hpp"

namespace vt::bind::tool {

namespace py = pybind11;

// os.fspath(item) as text; bytes and other objects are a TypeError. The
// bytes are the file-system encoding's, as os.fsencode gives them: a lone
// surrogate that Python could not pass to a program raises its
// UnicodeEncodeError, never reaches the child as invalid UTF-8.
// Both calls run Python code (a path object's __fspath__, os.fsencode):
// through call_python, so that a daemon thread CPython ends there at
// interpreter exit is parked instead of unwinding these frames.
inline std::string path_text(py::handle item, const char* what) {
  py::module_ os = py::module_::import("os");
  py::object p = vt::bind::call_python(os.attr("fspath"), py::make_tuple(item));
  vt::bind::text_in(p, what);  // the type check and its message
  py::bytes b = vt::bind::call_python(os.attr("fsencode"), py::make_tuple(p));
  return std::string(b);
}

inline std::vector<std::string> argv_of(py::handle command) {
  std::vector<std::string> argv;
  for (py::handle item : command) argv.push_back(path_text(item, "command item"));
  return argv;
}

inline py::object completed(py::handle args, int returncode, const std::string& out, const std::string& err) {
  static vt::bind::Lazy<py::object> cls;
  py::object& made = cls.get([] { return py::module_::import("subprocess").attr("CompletedProcess"); });
  // Its __init__ is Python code: called as path_text's calls are.
  return vt::bind::call_python(made,
                               py::make_tuple(args, returncode, vt::bind::text_out(out), vt::bind::text_out(err)));
}

// The default runner: argv only, cwd, time-out in seconds.
inline py::object run_default(py::handle command, py::handle cwd, double timeout_s) {
  py::list args;
  for (py::handle item : command) args.append(item);
  std::vector<std::string> argv = argv_of(args);
  const std::string dir = path_text(cwd, "cwd");
  vt::tool::Run r;
  {
    vt::bind::GilRelease release;
    r = vt::tool::run(argv, dir, timeout_s);
  }
  return completed(args, r.returncode, r.out, r.err);
}

// Output text of a completed run: None (or a missing attribute) is "".
inline py::object out_text(py::handle run, const char* name) {
  py::object v = py::getattr(run, name, py::none());
  if (v.is_none()) return py::str("");
  return v;
}

inline bool non_empty(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

}  // namespace vt::bind::tool
