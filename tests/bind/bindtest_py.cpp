// _vt_bindtest: one small example of each binding helper, driven by
// test_bind_helpers.py as a host would drive a deliverable.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bind/contextvar.hpp"
#include "bind/enums.hpp"
#include "bind/exceptions.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "bind/stream.hpp"
#include "bind/text.hpp"
#include "vt/enum_table.hpp"
#include "vt/env.hpp"
#include "vt/errors.hpp"
#include "vt/json.hpp"
#include "vt/log.hpp"
#include "vt/re.hpp"
#include "vt/stream.hpp"

namespace py = pybind11;

namespace bt {

// --- enums ---------------------------------------------------------------
enum class CheckStatus { Pass, Fail, NotRun };
// Each row holds the enumerator, an upper-case name and a lower-case text. The two are not always
// the same word in another case: NOT_RUN goes with "not run", which has a space.
inline constexpr vt::EnumEntry<CheckStatus> kCheckStatusEntries[] = {
    {CheckStatus::Pass, "PASS", "pass"},
    {CheckStatus::Fail, "FAIL", "fail"},
    {CheckStatus::NotRun, "NOT_RUN", "not run"}};
inline constexpr vt::EnumTable<CheckStatus> kCheckStatusTable{"CheckStatus", kCheckStatusEntries};
// The unnamed argument picks the overload by its type and its value is never read. Standing in the
// enum's own namespace lets argument-dependent lookup find it from code outside bt.
constexpr const vt::EnumTable<CheckStatus>& enum_table(CheckStatus) { return kCheckStatusTable; }

// Owned by another module: the tests publish its class from Python.
enum class Color { Red, Green };
inline constexpr vt::EnumEntry<Color> kColorEntries[] = {{Color::Red, "RED", "red"},
                                                         {Color::Green, "GREEN", "green"}};
inline constexpr vt::EnumTable<Color> kColorTable{"Color", kColorEntries};
constexpr const vt::EnumTable<Color>& enum_table(Color) { return kColorTable; }

// --- records -------------------------------------------------------------
struct ProjectScope {
  std::string project_id;
  std::optional<std::string> repo_id;
};

struct CheckResult {
  std::string name;
  CheckStatus status = CheckStatus::NotRun;
  double score = 0.0;
  std::vector<std::string> tags;
  std::optional<ProjectScope> scope;
  vt::json::Value details = vt::json::Value::object();
};

// --- exceptions ----------------------------------------------------------
struct BadInput : vt::ValueError {
  using vt::ValueError::ValueError;
};
// Derives from BadInput, so a C++ handler for BadInput catches it too. The Python classes made in
// the module repeat this relation.
struct BadInputDetail : BadInput {
  using BadInput::BadInput;
};
// The module registers no named Python exception for this type, so what Python sees rests on its
// vt::KeyError base.
struct Unmapped : vt::KeyError {
  using vt::KeyError::KeyError;
};
// Carries the details of the violation as fields. The base class gets a fixed message; the full
// text is put together by the Python class's __init__ in the module below.
struct ScopeViolation : vt::PermissionError {
  ScopeViolation(std::string op, std::string org, std::vector<std::string> rej,
                 std::vector<std::string> ret)
      : vt::PermissionError("scope violation"),
        operation(std::move(op)),
        org_id(std::move(org)),
        rejected(std::move(rej)),
        returned(std::move(ret)) {}
  std::string operation;
  std::string org_id;
  std::vector<std::string> rejected;
  std::vector<std::string> returned;
};

// --- streams -------------------------------------------------------------
std::atomic<int> g_close_calls{0};

// Yields 0 to n - 1 and then ends, unless it reaches fail_at first. With n = 3 and fail_at = 1 it
// yields 0, then throws "stream broke at 1".
class CountingStream final : public vt::Stream<int> {
 public:
  CountingStream(int n, int fail_at) : n_(n), fail_at_(fail_at) {}
  std::optional<int> next() override {
    // Tested before the end, so fail_at equal to n throws where the stream would have ended. i_
    // does not move on a throw, so a further call throws again.
    if (i_ == fail_at_) throw vt::RuntimeError("stream broke at " + std::to_string(i_));
    if (i_ >= n_) return std::nullopt;
    return i_++;
  }
  // Counts calls over all instances in the process; closing does not change what next() returns.
  void close() override { ++g_close_calls; }

 private:
  int n_;
  int fail_at_;
  int i_ = 0;
};

// A gate another Python thread opens: proves the GIL is released meanwhile.
struct Gate {
  // Guards open and waiting; cv is tied to changes of open.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;  // threads inside wait(): a test sees a call in progress by it

  // Waits up to the given seconds and tells whether the gate was opened. An open() state left by
  // an earlier release() is taken at once, without sleeping.
  bool wait(double seconds) {
    std::unique_lock lock(mu);
    ++waiting;
    bool opened = cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return open; });
    --waiting;
    // The opening is used up by the waiter that sees it. With two threads waiting, one release()
    // lets one through; the other wakes, finds the gate shut and goes on waiting for its remaining
    // time.
    open = false;
    return opened;
  }
  int waiters() {
    std::lock_guard lock(mu);
    return waiting;
  }
  void release() {
    {
      // Set under the mutex so that a waiter between its test of open and its sleep cannot miss
      // the change. The lock is dropped before notifying, so a woken thread need not block on it
      // again.
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};
Gate g_gate;

class GateStream final : public vt::Stream<bool> {
 public:
  // Each item takes up to 10 seconds: true when the gate opened, false on a timeout. False is an
  // item like true, not the end, so this stream never ends by itself.
  std::optional<bool> next() override { return g_gate.wait(10.0); }
  void close() override {}
};

// Runs through the interpreter's whole shutdown. Py_AtExit (called once
// Python is gone, before the C++ statics of the process are destroyed) checks
// that it is still going, reports that on stderr, and stops it.
class Spinner {
 public:
  template <class F>
  void start(F step) {
    // The step is copied into the thread, since the caller's own copy is gone soon after start()
    // returns. Call start() once per Spinner: assigning to thread_ while it still holds a running
    // thread terminates the process.
    thread_ = std::thread([this, step] {
      while (!stop_) {
        // The step gets the number of steps finished before it, so the first call receives 0.
        step(steps_.load());
        ++steps_;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    // Py_AtExit takes a plain function without arguments, so at_exit is static and finds its
    // object through g_spinner.
    Py_AtExit(&Spinner::at_exit);
  }

 private:
  static void at_exit();
  std::atomic<bool> stop_{false};
  std::atomic<long> steps_{0};
  std::thread thread_;
};
// Allocated and never deleted, so the destruction of statics at process exit cannot pull the
// object from under a thread that at_exit had to detach.
Spinner* g_spinner = new Spinner();

void Spinner::at_exit() {
  Spinner& s = *g_spinner;
  const long seen = s.steps_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits up to 5 seconds for three more steps, so from 40 the count must reach 43. The first of
  // them may have been under way when the count was read; the later ones must have begun after it.
  while (s.steps_ < seen + 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool alive = s.steps_ >= seen + 3;
  std::fprintf(stderr, "spinner %s after exit\n", alive ? "alive" : "stuck");
  // Must be set before the join below, as the loop ends on nothing else.
  s.stop_ = true;
  // A thread that made no progress may never return from its step, and joining it would hang the
  // exit. It is detached instead, so the process can still end.
  if (alive)
    s.thread_.join();
  else
    s.thread_.detach();
}

}  // namespace bt

// CheckStatus is tied to this module, which creates its Python class on import. Color on the next
// line names a different module, whose class must come from elsewhere.
VT_STR_ENUM_CASTER(bt::CheckStatus, "_vt_bindtest")
VT_STR_ENUM_CASTER(bt::Color, "_vt_bindtest_colors")

namespace {

// A plain cast with no mapping: the number passed from Python must already be the value of a vt
// level.
vt::log::Level level_of(int level) { return static_cast<vt::log::Level>(level); }

// Throws the C++ type that kind names, so a test can see how each one arrives in Python. The kinds
// include the vt errors, this module's own types and, as "std", a plain std::runtime_error.
[[noreturn]] void raise_builtin(const std::string& kind, const std::string& msg) {
  if (kind == "ValueError") throw vt::ValueError(msg);
  if (kind == "TypeError") throw vt::TypeError(msg);
  if (kind == "KeyError") throw vt::KeyError(msg);
  if (kind == "IndexError") throw vt::IndexError(msg);
  if (kind == "RuntimeError") throw vt::RuntimeError(msg);
  if (kind == "PermissionError") throw vt::PermissionError(msg);
  if (kind == "FileNotFoundError") throw vt::FileNotFoundError(msg);
  if (kind == "OSError") throw vt::OSError(msg);
  if (kind == "TimeoutError") throw vt::TimeoutError(msg);
  if (kind == "OverflowError") throw vt::OverflowError(msg);
  if (kind == "NotImplementedError") throw vt::NotImplementedError(msg);
  if (kind == "AttributeError") throw vt::AttributeError(msg);
  if (kind == "Error") throw vt::Error(msg);
  if (kind == "BadInput") throw bt::BadInput(msg);
  if (kind == "BadInputDetail") throw bt::BadInputDetail(msg);
  if (kind == "Unmapped") throw bt::Unmapped(msg);
  if (kind == "std") throw std::runtime_error(msg);
  // Ends the chain with a throw, so a misspelt kind shows up as an error and the function keeps
  // its promise not to return.
  throw std::logic_error("unknown kind " + kind);
}

// Puts ", " between items and nothing before the first: r1 and r2 become "r1, r2". An empty list
// gives an empty string.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

// Runs when the module is imported. Order matters where one registration uses another: the
// CheckStatus class comes before the CheckResult default that needs it, and BadInputError before
// the class derived from it.
PYBIND11_MODULE(_vt_bindtest, m) {
  vt::bind::install_common(m);

  // --- enums ---------------------------------------------------------------
  auto status = vt::bind::StrEnum<bt::CheckStatus>::create(
      m, {.doc = "Outcome of one check."});
  m.def("status_text", [](bt::CheckStatus s) { return std::string(vt::to_text(s)); });
  // Fail and NotRun both give Pass; just Pass gives Fail. The enum is converted in both
  // directions, as argument and as result.
  m.def("next_status", [](bt::CheckStatus s) {
    return s == bt::CheckStatus::Pass ? bt::CheckStatus::Fail : bt::CheckStatus::Pass;
  });
  // Returns two of the three members, NotRun first, as a list whose elements each pass through the
  // enum caster.
  m.def("all_statuses", [] {
    return std::vector<bt::CheckStatus>{bt::CheckStatus::NotRun, bt::CheckStatus::Pass};
  });
  // The lambda holds its own copy of status, as the local is gone once the module's init function
  // returns.
  m.def("parse_status", [status](py::handle obj) { return status.to_py(status.from_py(obj)); },
        "Member or text -> member, through the handle.");
  // Returns the enumerator's position, so that the C++ value can be checked without the enum
  // caster: Pass is 0, Fail 1 and NotRun 2.
  m.def("status_from_text", [](const std::string& text) {
    return static_cast<int>(vt::from_text<bt::CheckStatus>(text));
  });
  m.def("color_text", [](bt::Color c) { return std::string(vt::to_text(c)); });
  m.def("other_color", [](bt::Color c) {
    return c == bt::Color::Red ? bt::Color::Green : bt::Color::Red;
  });
  // Looks the class up in the named owner at each call rather than on import, so the tests can
  // publish it after this module is loaded. The result is 0 for Red and 1 for Green.
  m.def("color_from", [](const char* owner, py::handle obj) {
    auto colors = vt::bind::StrEnum<bt::Color>::fetch(owner);
    return static_cast<int>(colors.from_py(obj));
  });

  // --- records -------------------------------------------------------------
  py::class_<bt::ProjectScope> scope(m, "ProjectScope", "Where a request may read.");
  // Checks the id before a record exists, so a refused call leaves no half-made object. A repo_id
  // of None becomes an empty optional.
  scope.def(py::init([](std::string project_id, std::optional<std::string> repo_id) {
              if (project_id.empty()) throw vt::ValueError("project_id must not be empty");
              return bt::ProjectScope{std::move(project_id), std::move(repo_id)};
            }),
            py::kw_only(), py::arg("project_id"), py::arg("repo_id") = py::none());
  // Frozen, unlike CheckResult below. The field names repeat the constructor's keywords, so a
  // rename has to touch both places.
  vt::bind::def_record(scope, {.frozen = true},
                       vt::bind::field("project_id", &bt::ProjectScope::project_id),
                       vt::bind::field("repo_id", &bt::ProjectScope::repo_id));

  py::class_<bt::CheckResult> result(m, "CheckResult");
  // pybind11 converts the defaults to Python objects once, here, so the CheckStatus class must
  // already exist. The tags default is turned into a new vector for each call, so records do not
  // share one list.
  result.def(py::init([](std::string name, bt::CheckStatus status, double score,
                         std::vector<std::string> tags, std::optional<bt::ProjectScope> scope,
                         vt::json::Value details) {
               return bt::CheckResult{std::move(name), status, score, std::move(tags),
                                      std::move(scope), std::move(details)};
             }),
             py::arg("name"), py::arg("status") = bt::CheckStatus::NotRun, py::arg("score") = 0.0,
             py::arg("tags") = std::vector<std::string>{}, py::arg("scope") = py::none(),
             py::arg("details") = py::dict());
  // Shows the other options: a mutable record, two names for the dict method and a named replace
  // method.
  vt::bind::def_record(result,
                       {.frozen = false,
                        .dict_methods = {"as_dict", "to_dict"},
                        .replace_methods = {"with_changes"}},
                       vt::bind::field("name", &bt::CheckResult::name),
                       vt::bind::field("status", &bt::CheckResult::status),
                       vt::bind::field("score", &bt::CheckResult::score),
                       vt::bind::field("tags", &bt::CheckResult::tags),
                       vt::bind::field("scope", &bt::CheckResult::scope),
                       vt::bind::field("details", &bt::CheckResult::details));
  m.def("replace", &vt::bind::replace_record, py::arg("obj"));

  // --- exceptions ------------------------------------------------------------
  vt::bind::NamedException bad_input(m, "BadInputError", PyExc_ValueError,
                                     "The input was refused.");
  bad_input.translate<bt::BadInput>();
  // Takes the first exception's type as its base, so Python code that catches BadInputError also
  // catches this one.
  vt::bind::NamedException bad_detail(m, "BadInputDetailError", bad_input.type(),
                                      "A refused input, with detail.");
  bad_detail.translate<bt::BadInputDetail>();

  vt::bind::NamedException violation(m, "TenantScopeViolation", PyExc_PermissionError,
                                     "Records outside the caller's organisation came back.");
  // Gives the Python class an __init__ of its own with keyword-only arguments, so an instance made
  // in Python has the same fields and message as one translated from C++.
  violation.def_init(
      [violation](py::handle self, std::string operation, std::string org_id,
                  std::vector<std::string> rejected, std::vector<std::string> returned) {
        // For operation "search", organisation "o1", rejected r2 and returned r1 and r2, the text
        // is "search returned records outside organisation o1: rejected [r2] of [r1, r2]".
        std::string message = operation + " returned records outside organisation " + org_id +
                              ": rejected [" + join(rejected) + "] of [" + join(returned) + "]";
        self.attr("operation") = operation;
        self.attr("org_id") = org_id;
        self.attr("rejected") = rejected;
        self.attr("returned") = returned;
        violation.init_base(self, message);
      },
      py::kw_only(), py::arg("operation"), py::arg("org_id"), py::arg("rejected"),
      py::arg("returned"));
  py::handle violation_type = violation.type();
  // Builds the Python exception by calling its class with the fields of the C++ one, which runs
  // the __init__ above. The short what() text of the C++ exception is therefore not used.
  violation.translate<bt::ScopeViolation>([violation_type](const bt::ScopeViolation& e) {
    return violation_type(py::arg("operation") = e.operation, py::arg("org_id") = e.org_id,
                          py::arg("rejected") = e.rejected, py::arg("returned") = e.returned);
  });

  m.def("raise_builtin", &raise_builtin, py::arg("kind"), py::arg("message"));
  // The lists are fixed, with r2 rejected out of r1 and r2; the caller chooses just the operation
  // and the organisation.
  m.def("raise_scope_violation", [](std::string op, std::string org) {
    throw bt::ScopeViolation(std::move(op), std::move(org), {"r2"}, {"r1", "r2"});
  });
  // Repeats the setup from the top of this function on the module passed in, so a test can run it
  // on one that already had it.
  m.def("install_common_again", [](py::module_ mod) { vt::bind::install_common(mod); });

  // --- JSON ------------------------------------------------------------------
  m.def(
      "dumps",
      [](py::handle obj, bool default_str, bool use_as_dict, bool sort_keys, bool allow_nan) {
        // The four flags split in two: sort_keys and allow_nan go to the JSON writer's options,
        // while default_str and use_as_dict go to the binding layer that handles the Python
        // objects.
        vt::json::DumpOptions opts;
        opts.sort_keys = sort_keys;
        opts.allow_nan = allow_nan;
        return vt::bind::dumps(obj, opts, {.default_str = default_str, .use_as_dict = use_as_dict});
      },
      py::arg("obj"), py::arg("default_str") = false, py::arg("use_as_dict") = false, py::arg("sort_keys") = false,
      py::arg("allow_nan") = true);
  // Calls both conversions by name, whereas echo_json below leaves them to the type caster for its
  // argument and its result.
  m.def("roundtrip", [](py::handle obj) { return vt::bind::to_py(vt::bind::to_json(obj)); });
  m.def("loads", [](const std::string& text) { return vt::json::loads(text); },
        "Through the type caster: the Value comes back as Python objects.");
  m.def("echo_json", [](const vt::json::Value& v) { return v; });

  // --- logging ---------------------------------------------------------------
  m.def("log", [](const std::string& logger, int level, const std::string& fmt,
                  const std::string& arg) { vt::log::Logger(logger).log(level_of(level), fmt, arg); });
  m.def(
      "log_from_thread",
      [](const std::string& logger, const std::string& message) {
        // The GIL has to be let go before the join: a worker that needs it to reach Python's
        // logging would otherwise wait for this thread while this thread waits for it.
        vt::bind::without_gil([&] {
          std::thread worker([&] { vt::log::Logger(logger).warning("%s", message); });
          worker.join();
        });
      },
      "Logs from a C++ thread that never held the GIL.");
  // Throws and catches on the spot so that exception() is called while an exception is being
  // handled, as it would be in real use.
  m.def("log_exception", [](const std::string& logger, const std::string& what) {
    try {
      throw std::runtime_error(what);
    } catch (...) {
      vt::log::Logger(logger).exception("failed: %s", std::string("step"));
    }
  });
  m.def("log_enabled", [](const std::string& logger, int level) {
    return vt::log::Logger(logger).enabled(level_of(level));
  });

  m.def(
      "spin_in_background",
      [](const std::string& logger, const std::string& env_name) {
        // Captures both strings by value, because the thread goes on using them long after this
        // call has returned.
        bt::g_spinner->start([logger, env_name](long i) {
          vt::log::Logger(logger).warning("tick %s", std::to_string(i));
          vt::env::set(env_name, std::to_string(i));
        });
      },
      "A C++ thread that logs and writes the environment until the module is unloaded.");

  // --- environment -------------------------------------------------------------
  m.def("env_get", [](const std::string& name) { return vt::env::get(name); });
  m.def("env_set", [](const std::string& name, const std::string& value) { vt::env::set(name, value); });
  m.def("env_unset", [](const std::string& name) { vt::env::unset(name); });
  m.def("env_is_set", [](const std::string& name) { return vt::env::is_set(name); });
  m.def(
      "env_get_from_thread",
      [](const std::string& name) {
        std::optional<std::string> out;
        std::string error;
        // The lambdas capture locals by reference, which holds because the worker is joined before
        // this block ends.
        vt::bind::without_gil([&] {
          std::thread worker([&] {
            try {
              out = vt::env::get(name);
            } catch (const std::exception& e) {
              // An exception leaving a thread's function would terminate the process, so its text
              // is kept here and thrown again on the calling thread.
              error = e.what();
            }
          });
          worker.join();
        });
        // Thrown after the GIL is held again. The original type is lost: whatever went wrong in
        // the worker arrives as a RuntimeError with the same text.
        if (!error.empty()) throw vt::RuntimeError(error);
        return out;
      },
      "Reads through the hook from a C++ thread that never held the GIL.");

  // --- GIL and streams -----------------------------------------------------------
  m.def("open_gate", [] { bt::g_gate.release(); });
  // Lets a test poll until another thread is really waiting before it opens the gate.
  m.def("gate_waiters", [] { return bt::g_gate.waiters(); });
  // Waits with the GIL released. open_gate needs the GIL to run, so a wait that kept it would shut
  // out the thread meant to end it and run to its timeout.
  m.def("wait_for_gate", [](double seconds) { return bt::g_gate.wait(seconds); },
        vt::bind::release_gil());
  // One Python class for each item type; count_stream and gate_stream below return objects of
  // these classes.
  vt::bind::bind_stream<int>(m, "CountStream", "Counts up; counts its close calls.");
  vt::bind::bind_stream<bool>(m, "GateStream");
  m.def(
      "count_stream",
      [](int n, int fail_at) {
        // Ownership of the C++ stream passes to the wrapper. The default fail_at of -1 never
        // matches, as the count starts at 0 and only grows.
        return vt::bind::PyStream<int>(std::make_unique<bt::CountingStream>(n, fail_at));
      },
      py::arg("n"), py::arg("fail_at") = -1);
  m.def("gate_stream", [] { return vt::bind::PyStream<bool>(std::make_unique<bt::GateStream>()); });
  // The total covers the whole process and is never reset, so compare the values before and after
  // an action.
  m.def("close_calls", [] { return bt::g_close_calls.load(); });
  // Given as a number so that callers can compare it: equal addresses in one process mean the same
  // gate object.
  m.def("gate_address", [] { return reinterpret_cast<std::uintptr_t>(vt::bind::PythonGate::for_process()); });
  m.def("gate_inside", [] { return vt::bind::PythonGate::for_process()->inside(); });
  m.def("gate_call", [](py::object fn) {
    // Through the gate from a C++ thread, as hooks call the host.
    vt::bind::PythonGate* gate = vt::bind::PythonGate::for_process();
    // Stays None when fn raises, since the error is then reported as unraisable rather than passed
    // to the caller.
    py::object result = py::none();
    vt::bind::without_gil([&] {
      std::thread worker([&] {
        gate->enter([&] {
          try {
            // Assigned inside the gate, because storing a Python object changes reference counts.
            // The error is caught in here as well, as it must not leave the thread's function.
            result = fn();
          } catch (py::error_already_set& e) {
            e.discard_as_unraisable("gate_call");
          }
        });
      });
      worker.join();
    });
    return result;
  });

  // --- context variables -------------------------------------------------------
  // Leaked on purpose: no Python object is released after finalisation.
  auto* tenant = new vt::bind::ContextVar("current_tenant", py::none());
  // Made without a default, so the two getters below can show what reading an unset variable does
  // with and without a fallback.
  auto* unset = new vt::bind::ContextVar("no_default");
  // Publishes the same variable that the functions below use, so a value set from Python is seen
  // in C++ and the other way round.
  m.attr("current_tenant") = tenant->object();
  m.attr("no_default") = unset->object();
  m.def("get_tenant", [tenant] { return tenant->get(); });
  // Returns the token that reset_tenant takes to bring back the value from before this call.
  m.def("set_tenant", [tenant](py::handle value) { return tenant->set(value); });
  m.def("reset_tenant", [tenant](py::handle token) { tenant->reset(token); });
  m.def("get_no_default", [unset] { return unset->get(); });
  m.def("get_no_default_or", [unset](py::handle fallback) { return unset->get(fallback); });
  m.def(
      "with_tenant",
      [tenant](py::handle value, py::function body) {
        // Undone by its destructor, so the earlier tenant comes back also when body() raises.
        // body() is called within the scope, before that happens.
        vt::bind::ContextVarScope scope(*tenant, value);
        return body();
      },
      "Calls body() with the tenant set; the previous value is back afterwards.");

  // --- the regex engine (vt::re), to compare with Python's re --------------------
  // Spans in code points per group ((-1, -1) for a group that did not take
  // part), None without a match; texts and patterns cross as any str does.
  auto spans_of = [](const vt::re::Match& mt, int groups) {
    py::list out;
    // Group 0 is the whole match, hence the inclusive bound. Pattern (a)|(b) on "b" has two groups
    // and gives three pairs: (0, 1), (-1, -1), (0, 1).
    for (int g = 0; g <= groups; ++g) out.append(py::make_tuple(mt.start(g), mt.end(g)));
    return out;
  };
  m.def(
      "re_spans",
      [spans_of](py::handle pattern, py::handle text, unsigned flags, const std::string& kind) -> py::object {
        const vt::re::Pattern p(vt::bind::text_in(pattern, "pattern"), flags);
        // Kept in a named local so that the text is still there while the spans are read from the
        // match.
        const std::string t = vt::bind::text_in(text, "text");
        // A kind other than "match" or "fullmatch" runs a search.
        std::optional<vt::re::Match> mt = kind == "match"       ? p.match(t)
                                          : kind == "fullmatch" ? p.fullmatch(t)
                                                                : p.search(t);
        if (!mt) return py::none();
        return spans_of(*mt, p.groups());
      },
      py::arg("pattern"), py::arg("text"), py::arg("flags") = 0, py::arg("kind") = "search");
  m.def(
      "re_finditer_spans",
      [spans_of](py::handle pattern, py::handle text, unsigned flags) {
        const vt::re::Pattern p(vt::bind::text_in(pattern, "pattern"), flags);
        // Holds one list of spans per match, so a text without a match gives an empty list, where
        // re_spans gives None.
        py::list out;
        for (const auto& mt : p.finditer(vt::bind::text_in(text, "text"))) out.append(spans_of(mt, p.groups()));
        return out;
      },
      py::arg("pattern"), py::arg("text"), py::arg("flags") = 0);
  m.def(
      "re_sub",
      [](py::handle pattern, py::handle repl, py::handle text, unsigned flags) {
        const vt::re::Pattern p(vt::bind::text_in(pattern, "pattern"), flags);
        // The replacement and the text go in through the same conversion as the pattern, and the
        // result comes back through its counterpart.
        return vt::bind::text_out(p.sub(vt::bind::text_in(repl, "repl"), vt::bind::text_in(text, "text")));
      },
      py::arg("pattern"), py::arg("repl"), py::arg("text"), py::arg("flags") = 0);
}
