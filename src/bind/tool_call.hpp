// Starting outside tools from a binding: the default runner (bounded, the
// allow-listed environment, empty stdin, nothing left running, GIL released
// while it waits) and the call of an injected runner, both answering with
// subprocess.CompletedProcess.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "bind/gil.hpp"
#include "bind/lazy.hpp"
#include "bind/text.hpp"
#include "vt/child_env.hpp"
#include "vt/log.hpp"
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

// os.fspath(item) as text, whatever its type (str, bytes, os.PathLike), made
// a path no program takes for an option ("-o..." becomes "./-o...").
inline py::str path_argument(py::handle item) {
  py::module_ os = py::module_::import("os");
  // Python code (fspath, fsdecode): through call_python, as path_text does.
  py::object p = vt::bind::call_python(os.attr("fspath"), py::make_tuple(item));
  p = vt::bind::call_python(os.attr("fsdecode"), py::make_tuple(p));
  if (vt::bind::text_in(p, "path").starts_with("-")) return py::str("./") + py::str(p);
  return py::str(p);
}

// The names a host lists in a runner's `pass_env` setting (None: none).
inline std::vector<std::string> names_of(py::handle names, const char* what) {
  std::vector<std::string> out;
  if (names.is_none()) return out;
  if (PyUnicode_Check(names.ptr()) || PyBytes_Check(names.ptr()))
    throw py::type_error(std::string(what) + " must be a list of variable names, not one text");
  for (py::handle n : names) out.push_back(vt::bind::text_in(n, what));
  return out;
}

// A runner's `pass_env` setting as it keeps it: a tuple of names (None:
// none). A name that will never be passed (a secret one, or no variable
// name at all) is reported here, once, when the runner reads its settings.
inline py::object pass_env_setting(py::handle names, const char* what, const char* logger) {
  if (names.is_none()) return py::none();
  py::list kept;
  for (const auto& n : names_of(names, what)) kept.append(vt::bind::text_out(n));
  std::vector<std::string> listed;
  for (py::handle n : kept) listed.push_back(vt::bind::text_in(n));
  for (const auto& n : vt::child_env::refused(listed)) {
    const bool malformed = n.empty() || n.find('=') != std::string::npos || n.find('\0') != std::string::npos;
    vt::log::Logger(logger).warning("%s lists %r, which is never passed to outside programs: %s", what, n,
                                    malformed ? "it is no variable name" : "it holds or names a secret");
  }
  return py::tuple(kept);
}

// The variable that a configuration names as holding the hosted voice key
// (voice_mimic.hosted_api_key_env) never reaches a child, for the rest of the
// process: the runner's own configuration's, and the process's published one.
inline void withhold_voice_key(py::handle config) {
  auto withhold_from = [](py::handle cfg) {
    if (cfg.is_none()) return;
    py::object voice = py::getattr(cfg, "voice_mimic", py::none());
    if (voice.is_none()) return;
    py::object name = py::getattr(voice, "hosted_api_key_env", py::none());
    if (PyUnicode_Check(name.ptr())) vt::child_env::withhold(vt::bind::text_in(name));
  };
  withhold_from(config);
  withhold_from(py::module_::import("core.config").attr("get_module_config_or_none")());
}

// A runner's settings for one run: the names its host listed (`pass_env` of
// its configuration section, or its own) and the logger of its module.
inline vt::tool::Settings settings_for(py::handle config, py::handle pass_env, const char* logger) {
  withhold_voice_key(config);
  vt::tool::Settings s;
  s.pass_env = names_of(pass_env, "pass_env");
  s.logger = logger;
  return s;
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

// The default runner: argv only, cwd, time-out in seconds, the runner's settings.
inline py::object run_default(py::handle command, py::handle cwd, double timeout_s,
                              const vt::tool::Settings& settings) {
  py::list args;
  for (py::handle item : command) args.append(item);
  std::vector<std::string> argv = argv_of(args);
  const std::string dir = path_text(cwd, "cwd");
  vt::tool::Run r;
  {
    vt::bind::GilRelease release;
    r = vt::tool::run(argv, dir, timeout_s, settings);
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
