// core.verification.safety_checker: a bandit scan of a project's source
// tree as a pass flag and a text report. Never raises for a failed scan.
#include <pybind11/pybind11.h>

#include <exception>
#include <string>

#include "bind/module.hpp"
#include "bind/text.hpp"
#include "bind/tool_call.hpp"
#include "vt/errors.hpp"

namespace py = pybind11;
namespace tc = vt::bind::tool;

namespace {
constexpr const char* kModule = "core.verification.safety_checker";

struct SafetyChecker {
  py::object project_root, python_executable;
  double timeout_s = 3600;
  py::object pass_env = py::none();  // the names the host lets the scanner see
};

bool is_exception(py::error_already_set& e) {
  return PyErr_GivenExceptionMatches(e.type().ptr(), PyExc_Exception) != 0;
}
}  // namespace

PYBIND11_MODULE(safety_checker, m) {
  vt::bind::install_common(m);
  m.doc() = "A bandit security scan of a project's source tree.";
  py::class_<SafetyChecker> cls(m, "SafetyChecker", "Runs bandit over a project.");
  cls.def(py::init([](py::object project_root, py::object python_executable, double timeout_s, py::object pass_env) {
            return SafetyChecker{project_root, python_executable, timeout_s,
                                 tc::pass_env_setting(pass_env, "pass_env", kModule)};
          }),
          py::arg("project_root"), py::arg("python_executable") = "python3", py::kw_only(),
          py::arg("timeout_s") = 3600.0, py::arg("pass_env") = py::none());
  cls.def_readonly("project_root", &SafetyChecker::project_root);
  cls.def_readonly("python_executable", &SafetyChecker::python_executable);
  cls.def_readonly("timeout_s", &SafetyChecker::timeout_s);
  cls.def_readonly("pass_env", &SafetyChecker::pass_env);
  cls.def(
      "verify_with_bandit",
      [](const SafetyChecker& s, py::object targets) -> py::tuple {
        py::object run;
        try {
          py::list argv;
          argv.append(s.python_executable);
          for (const char* w : {"-m", "bandit", "-r"}) argv.append(py::str(w));
          // One path (str, bytes, os.PathLike) is one target; any other
          // iterable is a list of them, taken once.
          py::list chosen;
          if (!targets.is_none()) {
            const bool one = PyUnicode_Check(targets.ptr()) || PyBytes_Check(targets.ptr()) ||
                             py::hasattr(targets, "__fspath__");
            if (one) chosen.append(targets);
            else
              for (py::handle t : targets) chosen.append(t);
          }
          if (py::len(chosen) == 0) {
            argv.append(py::str("core"));
            argv.append(py::str("webapp"));
          } else {
            // A target is a path, never an option ("-o<file>" would make the
            // scanner write over that file), whatever its type: "./" keeps
            // it the same path.
            for (py::handle t : chosen) argv.append(tc::path_argument(t));
          }
          run = tc::run_default(argv, s.project_root, s.timeout_s, tc::settings_for(py::none(), s.pass_env, kModule));
        } catch (py::error_already_set& e) {
          if (!is_exception(e)) throw;
          return py::make_tuple(false, py::str("Failed to execute security scanner: ") + py::str(e.value()));
        } catch (const std::exception& e) {
          if (vt::is_interrupt(e)) throw;
          return py::make_tuple(false, py::str("Failed to execute security scanner: ") + vt::bind::text_out(e.what()));
        }
        const int rc = run.attr("returncode").cast<int>();
        py::str out = run.attr("stdout"), err = run.attr("stderr");
        const bool missing = err.attr("__contains__")("No module named bandit").cast<bool>();
        if (rc == 0) return py::make_tuple(true, out);
        // CPython exits 1 when the module is missing: that is no findings run.
        if (missing && py::len(out) == 0)
          return py::make_tuple(false, py::str("Security scan failed: Bandit is not installed."));
        if (rc == 1) return py::make_tuple(false, out);
        if (missing) return py::make_tuple(false, py::str("Security scan failed: Bandit is not installed."));
        return py::make_tuple(false, py::str("Bandit execution error:\n") + err);
      },
      py::arg("targets") = py::none(), "Runs bandit -r over the targets (default core, webapp): (passed, report).");
}
