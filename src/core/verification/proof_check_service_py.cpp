// core.verification.proof_check_service: a repository's checks (tests,
// linter, type checker, package build, security scan) by profile, run one
// after another into a VerificationReport.
#include <sys/stat.h>
#include <unistd.h>

#include <pybind11/pybind11.h>

#include <chrono>
#include <string>
#include <vector>

#include "bind/annotated.hpp"
#include "bind/enums.hpp"
#include "bind/gil.hpp"
#include "bind/copies.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "bind/text.hpp"
#include "bind/tool_call.hpp"
#include "core/verification/vocab.hpp"
#include "vt/env.hpp"
#include "vt/errors.hpp"
#include "vt/tool_run.hpp"

namespace py = pybind11;
namespace tc = vt::bind::tool;
namespace ver = vt::verification;

namespace {

// mod() imports this name to reach the module's own classes, so it must stay equal to the name
// under which Python imports the module.
constexpr const char* kModule = "core.verification.proof_check_service";

// A unique object used as the default for a report's results. It is recognised by identity, so no
// value a caller passes by chance can be mistaken for an omitted argument.
py::object marker() {
  static vt::bind::Lazy<py::object> m;
  return m.get([] { return py::module_::import("builtins").attr("object")(); });
}

// The kinds the fields hold, as a type checker reads them.
using Str = vt::bind::As<"str">;
using OptStr = vt::bind::As<"Optional[str]">;
// A directory: taken through os.path or pathlib, so a PathLike is as good as a str.
using OptPath = vt::bind::As<"str | os.PathLike[str] | None">;
using Bool = vt::bind::As<"bool">;
using Results = vt::bind::As<"list[core.verification.proof_check_service.VerificationResult]">;

// The fields hold Python values as they were given. A skip_reason that is not empty makes
// run_checks record the check as skipped without looking at its command, and an absent cwd stands
// for the service's project root.
struct Check {
  Str name;
  vt::bind::As<"Sequence[str]"> command;
  Bool required;
  OptStr tool;
  Str description;
  OptStr skip_reason;
  OptPath cwd;
};
// returncode stays None for a check that was skipped or failed before it started, and reason stays
// None for one that ran to its end. The two text fields can't be called stdout and stderr in C++,
// since those are macros in the C stdio header; the bindings give them these names in Python.
struct Result {
  Str name;
  vt::bind::As<"list[str]"> command;
  vt::bind::As<"core.verification.proof_check_service.VerificationStatus"> status;
  Bool required;
  vt::bind::As<"Optional[int]"> returncode;
  Str stdout_text, stderr_text;
  vt::bind::As<"float"> duration_s;
  OptStr reason;
};
struct Report {
  Str profile;
  Results results;
};
// The settings one service works with, filled once by its Python constructor. Both time-outs are
// in seconds, and they reach a child process only through the default runner (see run_child).
struct Service {
  py::object config, project_root, python_executable, runner, repo_command_overrides;
  py::object pass_env = py::none();  // verification.pass_env: the names the host lets its checks see
  double check_timeout = 3600, probe_timeout = 60;
};

// Classes and functions of this module are looked up at each call, so one that Python code has
// replaced on the module is the one that gets used.
py::object mod() { return py::module_::import(kModule); }
py::object status(const char* name) { return mod().attr("VerificationStatus").attr(name); }

// Treats None and an empty value alike as absent, which is what lets the callers fall back to a
// configured or default value.
bool given(py::handle v) { return !v.is_none() && tc::non_empty(v); }

py::object get_config() { return py::module_::import("core.config").attr("get_module_config_or_load")(); }

// Makes the path absolute against the process's current directory and folds "." and ".." parts:
// "../app" seen from /srv/x becomes /srv/app. Symbolic links are not resolved and the directory
// need not exist. The service cache uses the result as part of its key, so different spellings of
// one root share a service.
py::object abs_root(py::handle root) {
  py::object path = py::module_::import("os.path");
  return path.attr("normpath")(path.attr("abspath")(root));
}

// Walks the results afresh on each call, so results added to the report's list later are counted
// too.
std::size_t count(const Report& r, const char* which) {
  py::object s = status(which);
  std::size_t n = 0;
  for (py::handle res : r.results)
    if (py::object(res.attr("status")).equal(s)) ++n;
  return n;
}

py::object run_child(const Service& s, py::object command, py::object cwd, double timeout) {
  // The test is by identity. The default runner is run natively, with the time-out and the
  // settings taken from the config and pass_env. Any other runner is called with the command and
  // cwd alone, so it has to bring its own time limit.
  if (s.runner.is(mod().attr("_default_runner")))
    return tc::run_default(command, cwd, timeout, tc::settings_for(s.config, s.pass_env, kModule));
  return vt::bind::call_python(s.runner, py::make_tuple(command, cwd));
}

// A program named by a path ("./scripts/test.sh", "bin/lint") is the one in
// the check's own working directory, where it runs. Why it cannot run, or
// None when it can (or the command names no such program).
py::object path_problem(const Service& s, py::handle command, py::handle cwd) {
  py::list argv = vt::bind::list_copy(command);
  if (py::len(argv) == 0) return py::none();
  py::object first = argv[0];
  // The service's interpreter is exempt even when it is given as a path; availability_reason deals
  // with commands that start with it.
  if (first.equal(s.python_executable)) return py::none();
  const std::string word = tc::path_text(first, "command item");
  // A bare word such as "flake8" is not a path. It is left to the PATH lookup in
  // availability_reason.
  if (word.find('/') == std::string::npos) return py::none();
  const std::string dir = tc::path_text(cwd, "cwd");
  // With cwd /repo, "bin/lint" is looked for at /repo/bin/lint and a failure reads "bin/lint is
  // missing (in /repo)". An absolute path is used as it stands and gets no "(in ...)" part.
  const std::string full = word.front() == '/' ? word : dir + "/" + word;
  const std::string where = word.front() == '/' ? "" : " (in " + dir + ")";
  struct stat st {};
  std::string why;
  // The order matters: a directory usually has its execute bit set and would pass the access test,
  // so it must be ruled out first. Any failure of stat is reported as missing.
  if (::stat(full.c_str(), &st) != 0) why = " is missing";
  else if (S_ISDIR(st.st_mode)) why = " is a directory, not a program";
  else if (::access(full.c_str(), X_OK) != 0) why = " is not executable";
  else return py::none();
  return py::str(first) + py::str(vt::bind::text_out(why + where));
}

// Tells a program that can't be started from a working directory that isn't there, after a run has
// raised. False also when stat fails.
bool is_directory(py::handle dir) {
  struct stat st {};
  return ::stat(tc::path_text(dir, "cwd").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Starts the service's own interpreter with "import <module>" and takes exit code 0 as yes. The
// answer is therefore about the environment the check will run in, not about this process, and a
// module that is installed but fails while being imported counts as unavailable. The probe goes
// through the service's runner like a check does, so a custom runner sees these commands too.
bool module_available(py::object self, py::object module, py::object cwd) {
  auto& s = self.cast<Service&>();
  py::list argv;
  argv.append(s.python_executable);
  argv.append(py::str("-c"));
  argv.append(py::str("import ") + py::str(module));
  py::object dir = given(cwd) ? cwd : s.project_root;
  py::object run = run_child(s, argv, dir, s.probe_timeout);
  return py::getattr(run, "returncode").equal(py::int_(0));
}

// Returns the text for a skipped result, or None when the command looks runnable. Helpers are
// called through self, so a Python subclass that overrides _has_tool or _python_module_available
// is respected.
py::object availability_reason(py::object self, py::object check, py::object cwd) {
  auto& s = self.cast<Service&>();
  py::list argv = vt::bind::list_copy(check.attr("command"));
  if (py::len(argv) == 0) return py::str("no command");
  py::object first = argv[0];
  if (first.equal(s.python_executable)) {
    // Only the form "<python> -m <module> ..." is probed, which needs at least three items.
    // [python, "-m", "mypy", "core"] without mypy gives "mypy not installed", while a script run
    // by the interpreter is taken as available.
    if (py::len(argv) > 2 && py::object(argv[1]).equal(py::str("-m")) &&
        !self.attr("_python_module_available")(argv[2], py::arg("cwd") = cwd).cast<bool>())
      return py::str(argv[2]) + py::str(" not installed");
    return py::none();
  }
  // run_checks has already turned such a problem into a failure before it calls this method, so
  // this answer matters to other callers.
  py::object problem = path_problem(s, argv, cwd);
  if (!problem.is_none()) return problem;
  // A program named by a path has just passed path_problem, and searching PATH for it would be
  // wrong.
  if (tc::path_text(first, "command item").find('/') != std::string::npos) return py::none();
  if (!self.attr("_has_tool")(first, py::arg("cwd") = cwd).cast<bool>())
    return py::str(first) + py::str(" not found on PATH");
  return py::none();
}

// Arguments are passed by position, so their order must match the VerificationCheck constructor
// bound below.
py::object make_check(py::object name, py::object command, py::object required, py::object tool,
                      py::object description, py::object skip_reason, py::object cwd) {
  return mod().attr("VerificationCheck")(name, command, required, tool, description, skip_reason, cwd);
}

// Returns None when the module can't be imported from the project root, and leaves it to
// build_profile whether to drop the check or list it as skipped. Checks made here are not
// required.
py::object optional_check(py::object self, py::object name, py::object command, py::object module,
                          py::object description) {
  if (!self.attr("_python_module_available")(module).cast<bool>()) return py::none();
  return make_check(name, vt::bind::list_copy(command), py::bool_(false), module, description, py::none(), py::none());
}

py::object argv_of(py::object self, py::object command) {
  auto& s = self.cast<Service&>();
  // Splits by shell quoting rules, but no shell runs the command, so pipes, redirections and
  // variables have no effect and reach the program as plain words.
  std::vector<std::string> words = vt::tool::shlex_split(vt::bind::text_in(command, "command"));
  py::list out;
  for (const auto& w : words) out.append(vt::bind::text_out(w));
  // Only the exact word "python" in first place is swapped for the service's interpreter: "python
  // -m pytest -q" becomes [python_executable, "-m", "pytest", "-q"], while "python3" stays and is
  // later looked up on PATH.
  if (!words.empty() && words[0] == "python") out[0] = s.python_executable;
  return out;
}

// Names the tool for display: the module of a "-m" command, "python" for another interpreter call,
// otherwise the last part of the path, so "./scripts/test.sh" gives "test.sh". An empty command
// gives None.
py::object tool_name(py::object self, py::object argv_obj) {
  auto& s = self.cast<Service&>();
  py::list argv(argv_obj);
  if (py::len(argv) == 0) return py::none();
  py::object first = argv[0];
  if (first.equal(s.python_executable)) {
    if (py::len(argv) > 2 && py::object(argv[1]).equal(py::str("-m"))) return argv[2];
    return py::str("python");
  }
  std::string text = vt::bind::text_in(py::str(first), "command");
  const auto slash = text.rfind('/');
  return vt::bind::text_out(slash == std::string::npos ? text : text.substr(slash + 1));
}

py::object repo_profile(py::object self, py::object profile_name, py::object repo_root) {
  auto& s = self.cast<Service&>();
  // The discovered object supplies the root, one command string or None per slot, and a source
  // mapping that says for each slot where the command came from or why there is none.
  py::object found = py::module_::import("core.verification.repo_commands")
                         .attr("ZellRepoCommands")
                         .attr("discover")(repo_root, py::arg("overrides") = s.repo_command_overrides);
  py::str root(found.attr("root"));
  py::object source = found.attr("source");
  auto check = [&](const char* name, const char* slot, bool required) {
    py::object cmd = found.attr(slot);
    py::object src = source[py::str(slot)];
    // A slot without a command still yields a check, with an empty command and the source text as
    // its skip reason. The report then shows it as skipped instead of losing it.
    if (cmd.is_none())
      return make_check(py::str(name), py::list(), py::bool_(required), py::none(),
                        py::str(slot) + py::str(": ") + py::str(src), src, root);
    py::object argv = self.attr("_argv")(cmd);
    return make_check(py::str(name), argv, py::bool_(required), self.attr("_tool_name")(argv),
                      py::str(slot) + py::str(" via ") + py::str(src), py::none(), root);
  };
  py::list out;
  // The fast profile is the test suite alone. A name that is not fast, full or enterprise gets the
  // four checks below without the security scan.
  if (profile_name.equal(py::str("fast"))) {
    out.append(check("unit_tests", "test", true));
    return out;
  }
  if (profile_name.equal(py::str("full")) || profile_name.equal(py::str("enterprise")))
    out.append(check("security_scan", "security", false));
  py::object a = check("unit_tests", "test", true), b = check("lint", "lint", false),
             c = check("typecheck", "typecheck", false), d = check("build", "build", true);
  // This is the run order, since run_checks works through the list as it stands: tests, lint, type
  // check, build, with the security scan ahead of them when it is present.
  for (py::object x : {a, b, c, d}) out.append(x);
  return out;
}

vt::bind::As<"list[core.verification.proof_check_service.VerificationCheck]"> build_profile(py::object self, Str profile, OptPath repo_root) {
  auto& s = self.cast<Service&>();
  // The name is trimmed and lowered before it is compared, so " Full " selects the full profile.
  py::object key = py::str(profile).attr("strip")().attr("lower")();
  // Only None selects the built-in checks below. Any other value hands the whole choice to the
  // commands discovered in that repository.
  if (!repo_root.is_none())
    return self.attr("_repo_profile")(key, py::module_::import("pathlib").attr("Path")(repo_root));
  py::object py_exe = s.python_executable;
  py::list tests;
  for (py::object w : {py_exe, py::object(py::str("-m")), py::object(py::str("pytest")), py::object(py::str("tests"))})
    tests.append(w);
  auto unit = [&] {
    return make_check(py::str("unit_tests"), tests, py::bool_(true), py::str("pytest"),
                      py::str("Run the Veltrane test suite."), py::none(), py::none());
  };
  py::list out;
  if (key.equal(py::str("fast"))) {
    out.append(unit());
    return out;
  }
  // Comes after the return for fast, because mkdtemp creates the directory at once and a fast run
  // builds nothing. The wheel is written there instead of into the project's own dist directory.
  py::object outdir = py::module_::import("tempfile").attr("mkdtemp")(py::arg("prefix") = "vt-verify-build-");
  py::list build_cmd;
  for (py::object w : {py_exe, py::object(py::str("-m")), py::object(py::str("build")), py::object(py::str("--wheel")),
                       py::object(py::str("--outdir")), outdir})
    build_cmd.append(w);
  if (key.equal(py::str("full")) || key.equal(py::str("enterprise"))) {
    py::list bandit;
    for (const char* w : {"-m", "bandit", "-r", "core", "webapp"}) bandit.append(py::str(w));
    bandit.insert(0, py_exe);
    py::str desc("Run Bandit static security analysis.");
    py::object c = self.attr("_optional_check")(py::str("security_scan"), bandit, py::arg("module") = "bandit",
                                                py::arg("description") = desc);
    // Unlike lint and typecheck, which are left out when their module is missing, the security
    // scan is kept with a skip reason, so a full report always shows whether it ran.
    if (c.is_none())
      c = make_check(py::str("security_scan"), vt::bind::list_copy(bandit), py::bool_(false), py::str("bandit"), desc,
                     py::str("bandit not installed"), py::none());
    out.append(c);
  }
  out.append(unit());
  py::list flake8;
  flake8.append(py_exe);
  for (const char* w : {"-m", "flake8", "core", "tests", "webapp"}) flake8.append(py::str(w));
  // Each _optional_check starts a child process to probe its module. Building a default profile
  // therefore runs two probes and a full one three, before any check has begun.
  py::object lint = self.attr("_optional_check")(py::str("lint"), flake8, py::arg("module") = "flake8",
                                                 py::arg("description") = "Run flake8 against the main code paths.");
  if (!lint.is_none()) out.append(lint);
  py::list mypy;
  mypy.append(py_exe);
  for (const char* w : {"-m", "mypy", "core"}) mypy.append(py::str(w));
  py::object tc_ = self.attr("_optional_check")(py::str("typecheck"), mypy, py::arg("module") = "mypy",
                                                py::arg("description") = "Run mypy against core modules.");
  if (!tc_.is_none()) out.append(tc_);
  // Neither this check nor the unit tests are probed here. run_checks does that when their turn
  // comes, and records a skip if pytest or build can't be imported.
  out.append(make_check(py::str("build"), build_cmd, py::bool_(true), py::str("build"),
                        py::str("Build a wheel to verify packaging and compilation."), py::none(), py::none()));
  return out;
}

vt::bind::As<"core.verification.proof_check_service.VerificationReport"> run_checks(py::object self, Str profile,
                                                          vt::bind::As<"Iterable[core.verification.proof_check_service.VerificationCheck]"> checks) {
  // Each check adds exactly one result, in order, unless an exception ends the run. A failed check
  // does not stop the ones after it.
  auto& s = self.cast<Service&>();
  py::list results;
  py::object result_cls = mod().attr("VerificationResult");
  py::object perf = py::module_::import("time").attr("perf_counter");
  for (py::handle check_h : checks) {
    py::object check = py::reinterpret_borrow<py::object>(check_h);
    // Taken before the availability probe, so the duration of a check that runs includes the time
    // its probe took.
    py::object start = perf();
    py::object cwd = check.attr("cwd");
    if (!given(cwd)) cwd = s.project_root;
    py::object skip = check.attr("skip_reason");
    // A check that brings its own skip reason is not examined any further. For the others the path
    // test has to come before _availability_reason, which would report the same problem as a skip.
    if (!given(skip)) {
      // A declared program that is not there is a failure of the check,
      // never a skip: the suite it stands for did not pass.
      py::object problem = path_problem(s, check.attr("command"), cwd);
      if (!problem.is_none()) {
        results.append(result_cls(py::arg("name") = check.attr("name"),
                                  py::arg("command") = vt::bind::list_copy(check.attr("command")),
                                  py::arg("status") = status("FAILED"), py::arg("required") = check.attr("required"),
                                  py::arg("stderr") = problem + py::str("\n"), py::arg("duration_s") = perf() - start,
                                  py::arg("reason") = problem));
        continue;
      }
    }
    py::object reason = given(skip) ? skip : self.attr("_availability_reason")(check, cwd);
    // The result keeps the check's required flag and records a duration of 0.0, even when a probe
    // has used some time.
    if (!reason.is_none()) {
      results.append(result_cls(py::arg("name") = check.attr("name"),
                                py::arg("command") = vt::bind::list_copy(check.attr("command")),
                                py::arg("status") = status("SKIPPED"), py::arg("required") = check.attr("required"),
                                py::arg("duration_s") = 0.0, py::arg("reason") = reason));
      continue;
    }
    py::object run;
    // The program exists but cannot be started (a missing #! interpreter,
    // no #! line, not a program at all, a #! loop): the check failed, for
    // that reason. A working directory that is not there still raises.
    auto start_failed = [&](py::object message) {
      py::list argv = vt::bind::list_copy(check.attr("command"));
      py::object why = py::str(py::len(argv) ? py::object(argv[0]) : py::str("")) +
                       py::str(" could not be started: ") + py::str(message);
      results.append(result_cls(py::arg("name") = check.attr("name"), py::arg("command") = argv,
                                py::arg("status") = status("FAILED"), py::arg("required") = check.attr("required"),
                                py::arg("stderr") = why + py::str("\n"), py::arg("duration_s") = perf() - start,
                                py::arg("reason") = why));
    };
    // Errors can arrive in two forms, as a Python exception from a runner or as a native
    // vt::Error, so the same rule is applied in both handlers: an operating system error with an
    // existing cwd is this check's failure. Anything else is thrown on and ends the run without a
    // report.
    try {
      run = run_child(s, check.attr("command"), cwd, s.check_timeout);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError) || !is_directory(cwd)) throw;
      start_failed(py::str(e.value()));
      continue;
    } catch (const vt::Error& e) {
      const bool os_error = dynamic_cast<const vt::OSError*>(&e) || dynamic_cast<const vt::FileNotFoundError*>(&e) ||
                            dynamic_cast<const vt::PermissionError*>(&e);
      if (!os_error || !is_directory(cwd)) throw;
      start_failed(vt::bind::text_out(e.what()));
      continue;
    }
    py::object duration = perf() - start;
    py::object rc = py::getattr(run, "returncode");
    // Only exit code 0 passes. Any other value, including None or a negative number for a signal,
    // is a failure.
    py::object st = rc.equal(py::int_(0)) ? status("PASSED") : status("FAILED");
    // No reason is passed, so it stays None; for a check that ran, the return code and the two
    // outputs tell the story.
    results.append(result_cls(py::arg("name") = check.attr("name"),
                              py::arg("command") = vt::bind::list_copy(check.attr("command")), py::arg("status") = st,
                              py::arg("required") = check.attr("required"), py::arg("returncode") = rc,
                              py::arg("stdout") = tc::out_text(run, "stdout"),
                              py::arg("stderr") = tc::out_text(run, "stderr"), py::arg("duration_s") = duration));
  }
  return mod().attr("VerificationReport")(profile, results);
}

}  // namespace

PYBIND11_MODULE(proof_check_service, m) {
  vt::bind::install_common(m);
  m.doc() = "Verification runs: a repository's checks by profile, into a VerificationReport.";
  // status() looks up PASSED, FAILED and SKIPPED by name on this enumeration, so renaming a member
  // breaks those lookups only at run time.
  vt::bind::StrEnum<ver::Status>::create(m, {.doc = "The outcome of one verification check."});

  py::class_<Check> check(m, "VerificationCheck", "One check to run.");
  check.def(py::init([](Str name, vt::bind::As<"Sequence[str]"> command, Bool required, OptStr tool, Str description,
                        OptStr skip_reason, OptPath cwd) {
              return Check{name, command, required, tool, description, skip_reason, cwd};
            }),
            py::arg("name"), py::arg("command"), py::arg("required") = true, py::arg("tool") = py::none(),
            py::arg("description") = "", py::arg("skip_reason") = py::none(), py::arg("cwd") = py::none());
  // Frozen, so a check can't be altered between building a profile and running it; results and
  // reports below stay writable. To change a check, make a new one.
  vt::bind::def_record(check, {.frozen = true}, vt::bind::field("name", &Check::name),
                       vt::bind::field("command", &Check::command), vt::bind::field("required", &Check::required),
                       vt::bind::field("tool", &Check::tool), vt::bind::field("description", &Check::description),
                       vt::bind::field("skip_reason", &Check::skip_reason), vt::bind::field("cwd", &Check::cwd));

  py::class_<Result> result(m, "VerificationResult", "The outcome of one check.");
  result.def(py::init([](Str name, vt::bind::As<"list[str]"> command, vt::bind::As<"core.verification.proof_check_service.VerificationStatus"> status,
                         Bool required, vt::bind::As<"Optional[int]"> returncode, Str out, Str err,
                         vt::bind::As<"float"> duration_s, OptStr reason) {
               return Result{name, command, status, required, returncode, out, err, duration_s, reason};
             }),
             py::arg("name"), py::arg("command"), py::arg("status"), py::arg("required"),
             py::arg("returncode") = py::none(), py::arg("stdout") = "", py::arg("stderr") = "",
             py::arg("duration_s") = 0.0, py::arg("reason") = py::none());
  vt::bind::def_record(result, {.frozen = false}, vt::bind::field("name", &Result::name),
                       vt::bind::field("command", &Result::command), vt::bind::field("status", &Result::status),
                       vt::bind::field("required", &Result::required),
                       vt::bind::field("returncode", &Result::returncode),
                       vt::bind::field("stdout", &Result::stdout_text), vt::bind::field("stderr", &Result::stderr_text),
                       vt::bind::field("duration_s", &Result::duration_s), vt::bind::field("reason", &Result::reason));

  py::class_<Report> report(m, "VerificationReport", "The outcome of one profile run.");
  report.def(py::init([](Str profile, Results results) {
               // Each report built without results gets its own new list. A single list used as
               // the default value would be shared by all of them.
               return Report{profile, results.is(marker()) ? py::object(py::list()) : py::object(results)};
             }),
             py::arg("profile"), py::arg_v("results", marker(), "<factory>"));
  vt::bind::def_record(report, {.frozen = false}, vt::bind::field("profile", &Report::profile),
                       vt::bind::field("results", &Report::results));
  // Only a FAILED result makes this false. Skipped checks and an empty report count as passed, and
  // the required flag is not consulted, so a caller that cares about a skipped required check has
  // to look at the results.
  report.def_property_readonly("passed", [](const Report& r) {
    py::object failed = status("FAILED");
    for (py::handle res : r.results)
      if (py::object(res.attr("status")).equal(failed)) return false;
    return true;
  });
  report.def_property_readonly("passed_count", [](const Report& r) { return count(r, "PASSED"); });
  report.def_property_readonly("failed_count", [](const Report& r) { return count(r, "FAILED"); });
  report.def_property_readonly("skipped_count", [](const Report& r) { return count(r, "SKIPPED"); });
  // For example "profile=full passed=3 failed=1 skipped=1".
  report.def("summary", [](const Report& r) {
    return py::str("profile=") + py::str(py::object(r.profile)) + py::str(" passed=" + std::to_string(count(r, "PASSED")) +
                                                              " failed=" + std::to_string(count(r, "FAILED")) +
                                                              " skipped=" + std::to_string(count(r, "SKIPPED")));
  },
  "One line: the profile and the passed, failed and skipped counts.");
  report.def(
      "evidence_artifact_ids",
      [](const Report& r, Str prefix) {
        py::list out;
        // With prefix "run7" the check "lint" gives "run7:lint". Two results with the same name
        // give the same id twice.
        for (py::handle res : r.results) out.append(py::str(prefix) + py::str(":") + py::str(res.attr("name")));
        return out;
      },
      py::arg("prefix"),
      "One evidence id per result: the prefix and the check's name.");

  m.def(
      "_default_runner",
      [](py::object command, py::object cwd, py::object timeout_s, py::object pass_env) {
        // This is the path for direct callers: no config is consulted, and None means 3600
        // seconds. A service that holds this function as its runner does not come through here,
        // because run_child recognises it and applies the service's own settings.
        return tc::run_default(command, cwd, timeout_s.is_none() ? 3600.0 : timeout_s.cast<double>(),
                               tc::settings_for(py::none(), pass_env, kModule));
      },
      py::arg("command"), py::arg("cwd"), py::arg("timeout_s") = py::none(), py::kw_only(),
      py::arg("pass_env") = py::none(),
      "Runs one program (argv, no shell) in cwd with a time-out (3600 s by default), an empty stdin and only "
      "PATH, HOME, LANG, LC_*, TZ, TMPDIR, TERM and the pass_env names of the environment (never a secret "
      "one); output capped at 16 MiB per stream; nothing it started is left running.");

  py::class_<Service> svc(m, "ProofCheckService", "Runs a repository's verification checks.");
  svc.def(py::init([](py::object config, py::object project_root, py::object python_executable, py::object runner,
                      py::object overrides) {
            Service s;
            s.config = config.is_none() ? get_config() : config;
            py::object section = s.config.attr("verification");
            // An explicit root wins over the configured one. Without either there is nowhere to
            // run the checks, so construction fails instead of falling back to the current
            // directory.
            py::object root = given(project_root) ? project_root : section.attr("project_root");
            if (root.is_none()) throw py::type_error("no verification project root is configured");
            s.project_root = abs_root(root);
            if (given(python_executable)) {
              s.python_executable = python_executable;
            } else {
              py::object env = py::module_::import("os").attr("environ");
              // The PYTHON environment variable, or "python3" if it is unset. Other methods
              // recognise interpreter commands by comparing their first item with exactly this
              // value, so a check has to use the same spelling.
              s.python_executable = env.attr("get")("PYTHON", "python3");
            }
            // Stores the module's own function object, which is what makes the identity test in
            // run_child succeed later.
            s.runner = runner.is_none() ? mod().attr("_default_runner") : runner;
            py::object configured = py::getattr(section, "repo_command_overrides", py::none());
            // The first source that is not empty wins as a whole; overrides are not merged with
            // the configured ones. Both are copied, so adding or removing entries in the caller's
            // dict later does not reach the service.
            s.repo_command_overrides = given(overrides) ? vt::bind::dict_copy(overrides)
                                       : given(configured) ? vt::bind::dict_copy(configured)
                                                           : py::dict();
            // Read with a default, so a config section that lacks these settings still works and
            // the values set in Service stay in force.
            py::object ct = py::getattr(section, "check_timeout_s", py::none());
            py::object pt = py::getattr(section, "probe_timeout_s", py::none());
            s.pass_env = tc::pass_env_setting(py::getattr(section, "pass_env", py::none()), "verification.pass_env", kModule);
            if (!ct.is_none()) s.check_timeout = ct.cast<double>();
            if (!pt.is_none()) s.probe_timeout = pt.cast<double>();
            return s;
          }),
          py::arg("config") = py::none(), py::kw_only(), py::arg("project_root") = py::none(),
          py::arg("python_executable") = py::none(), py::arg("runner") = py::none(),
          py::arg("repo_command_overrides") = py::none());
  svc.def_readonly("config", &Service::config);
  svc.def_readonly("project_root", &Service::project_root);
  svc.def_readonly("python_executable", &Service::python_executable);
  svc.def_readonly("_runner", &Service::runner);
  // The attribute can't be rebound from Python, but the dict behind it can still be changed in
  // place, and repo_profile reads it at each call.
  svc.def_readonly("repo_command_overrides", &Service::repo_command_overrides);
  svc.def(
      "_has_tool",
      [](const Service&, py::object tool, py::object cwd) {
        const std::string name = vt::bind::text_in(py::str(tool), "tool");
        // The check runs in cwd: a relative PATH entry is taken from there.
        if (given(cwd)) return vt::tool::which_in(name, tc::path_text(cwd, "cwd")).has_value();
        return vt::tool::which(name).has_value();
      },
      py::arg("tool"), py::kw_only(), py::arg("cwd") = py::none());
  svc.def(
      "_python_module_available",
      [](py::object self, py::object module, py::object cwd) { return module_available(self, module, cwd); },
      py::arg("module"), py::kw_only(), py::arg("cwd") = py::none());
  // The underscored methods are bound because the C++ code calls them through self by name.
  // Renaming one, or one of its keyword arguments, breaks those calls only at run time.
  svc.def("_availability_reason", &availability_reason, py::arg("check"), py::arg("cwd"));
  svc.def("_optional_check", &optional_check, py::arg("name"), py::arg("command"), py::kw_only(), py::arg("module"),
          py::arg("description"));
  svc.def("_argv", &argv_of, py::arg("command"));
  svc.def("_tool_name", &tool_name, py::arg("argv"));
  svc.def("_repo_profile", &repo_profile, py::arg("profile_name"), py::arg("repo_root"));
  svc.def("build_profile", &build_profile, py::arg("profile") = "default", py::kw_only(),
          py::arg("repo_root") = py::none(), "The profile's checks, in run order.");
  svc.def(
      "run_profile",
      [](py::object self, Str profile, OptPath repo_root) -> vt::bind::As<"core.verification.proof_check_service.VerificationReport"> {
        // Both steps go through self, so overriding either in a subclass changes what this runs.
        // The report carries the profile name as the caller wrote it, not the trimmed, lower-case
        // key used to choose the checks.
        py::object checks = self.attr("build_profile")(profile, py::arg("repo_root") = repo_root);
        return self.attr("run_checks")(profile, checks);
      },
      py::arg("profile") = "default", py::kw_only(), py::arg("repo_root") = py::none(),
      "Builds the profile and runs it into a VerificationReport.");
  svc.def("run_checks", &run_checks, py::arg("profile"), py::arg("checks"), "Runs the checks one after another.");

  // The service cache is an ordinary attribute of the module, so Python code can inspect it or
  // replace it with an empty dict to start over.
  m.attr("_service_singletons") = py::dict();
  // The lambda below outlives this function, so it captures an owning reference to the module.
  py::object module = m;
  m.def(
      "get_proof_check_service",
      [module](vt::bind::As<"Optional[core.config.VTConfig]"> config, OptPath project_root)
          -> vt::bind::As<"core.verification.proof_check_service.ProofCheckService"> {
        py::object cfg = config.is_none() ? get_config() : config;
        py::object section = cfg.attr("verification");
        py::object root = given(project_root) ? project_root : section.attr("project_root");
        if (root.is_none()) throw py::type_error("no verification project root is configured");
        root = abs_root(root);
        // The rest of the config is not part of the key. A second call with the same root and
        // default profile but, say, other time-outs gets the service that was built first, with
        // its original settings.
        py::tuple key = py::make_tuple(root, section.attr("default_profile"));
        py::dict table = module.attr("_service_singletons");
        if (table.contains(key)) return py::object(table[key]);
        // Built with the GIL alone, no lock held while the host's code runs:
        // threads that built one at the same time all get the first stored.
        py::object service = module.attr("ProofCheckService")(cfg, py::arg("project_root") = root);
        // Stores the new service only if the key is still absent and returns whichever one is in
        // the table; a service that lost the race is dropped. The result is a borrowed reference,
        // so the return below takes its own. Null means that a Python exception is set.
        PyObject* kept = PyDict_SetDefault(table.ptr(), key.ptr(), service.ptr());
        if (!kept) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(kept);
      },
      py::arg("config") = py::none(), py::kw_only(), py::arg("project_root") = py::none(),
      "The process's ProofCheckService for the project root and configured default profile.");
}
