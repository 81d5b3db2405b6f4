// core.governance.stock_guards: ready-made construction wrappers (read-only
// guard, rate limiter, argument scrubber), registered under their own names.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "bind/annotated.hpp"
#include "bind/convert.hpp"
#include "bind/exceptions.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "core/governance/stock_guards.hpp"
#include "vt/pyrepr.hpp"

namespace py = pybind11;
namespace gov = vt::governance;

namespace {

// A bare handle holds no reference of its own; it stays valid through the static exception object
// created at module initialisation, which must be set before any guard can refuse.
py::handle refusal_type;  // WrapperRefusal, owned by the module

[[noreturn]] void refuse(const std::string& message) {
  PyErr_SetObject(refusal_type.ptr(), vt::bind::py_text(message).ptr());
  throw py::error_already_set();
}

py::object tool_class() {
  static vt::bind::Lazy<py::object> cls;
  return cls.get([] { return py::module_::import("taskloom.schema").attr("Tool"); });
}

// The inner tool's function, read afresh at every call.
py::object inner_func(py::handle tool) {
  // A missing func attribute reads as None, so it ends in the same TypeError as one that is not
  // callable. The name is read just as leniently, because the message must work for a tool that
  // has none.
  py::object fn = py::getattr(tool, "func", py::none());
  if (fn.is_none() || !PyCallable_Check(fn.ptr()))
    throw py::type_error("tool " + py::repr(py::getattr(tool, "name", py::none())).cast<std::string>() +
                         " has no synchronous function to guard");
  return fn;
}

std::string name_text(py::handle tool) { return vt::bind::str_text(py::getattr(tool, "name")); }

// Builds a new Tool and leaves the given one unchanged. Only name, func and description are passed
// on, and name and description have no fallback, so a tool lacking either raises AttributeError
// here, at wrapping time.
py::object rewrap(py::handle tool, py::object func) {
  return tool_class()(py::arg("name") = py::getattr(tool, "name"), py::arg("func") = func,
                      py::arg("description") = py::getattr(tool, "description"));
}

// str.lower itself: a text subclass's own lower() never decides what a guard sees.
py::object str_lower(py::handle text) {
  static vt::bind::Lazy<py::object> lower;
  return lower.get([] {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type)).attr("lower");
  })(text);
}

std::string lowered_form(py::handle x) {
  // Input that is not text is judged by its str() form, so keys and nested values count too:
  // {"op": "DROP t"} becomes "{'op': 'drop t'}" and holds "drop".
  py::object text = PyUnicode_Check(x.ptr()) ? py::reinterpret_borrow<py::object>(x) : py::object(py::str(x));
  return vt::bind::utf8_text(str_lower(text), "tool input");
}

// A guarded tool's function: a fast-call builtin over the guard's state, so a
// guarded call costs about what the Python form of the guard would.
enum class Kind { ReadOnly, Rate, Scrub };
// What one guarded function needs on each call. The tool reference keeps the inner tool alive.
// Only the Rate kind has a window; the other kinds carry a null pointer, so only the Rate branch
// may dereference it.
struct GuardState {
  Kind kind;
  py::object tool;
  std::shared_ptr<gov::RateWindow> window;
  std::string window_text;
};

// Runs the guard's test and then the inner function. ReadOnly and Rate leave the switch when the
// call may go on and share the call at the end, while Scrub makes its own call because it may pass
// a different argument. The inner function is looked up after the test, so a refused call never
// touches it.
py::object guard_body(const GuardState& g, py::handle tool_input) {
  switch (g.kind) {
    case Kind::ReadOnly:
      if (gov::holds_mutating_token(lowered_form(tool_input))) {
        const std::string name = name_text(g.tool);
        gov::warn_readonly_refused(name);
        refuse(gov::readonly_refusal(vt::py::repr_str(name)));
      }
      break;
    case Kind::Rate: {
      // The attempt is counted before the inner function is looked up, so a call that then fails
      // for lack of a callable func has still used up a place in the window.
      const double now = gov::monotonic_seconds();
      // The window's lock covers the test and the count only; the warning
      // and the refusal go out after it is released.
      if (!g.window->admit(now)) {
        const std::string name = name_text(g.tool);
        gov::warn_rate_refused(name);
        refuse(gov::rate_refusal(vt::py::repr_str(name), g.window->max_calls(), g.window_text));
      }
      break;
    }
    case Kind::Scrub: {
      py::object fn = inner_func(g.tool);
      // Input that is not a mapping has no keys to test and is passed on unchanged.
      if (!vt::bind::is_mapping(tool_input)) return fn(tool_input);
      // The kept items go into a new dict, so the caller's mapping is not altered. Only top-level
      // keys are tested, and by whole name: "Password" is dropped, while "user_password" and a
      // "token" inside a nested value stay.
      py::dict kept;
      for (auto item : vt::bind::items_of(tool_input)) {
        // The item is taken as a tuple without a check, so items_of must yield key and value
        // tuples.
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        // Keys that are not text are kept: only named secrets are dropped.
        if (PyUnicode_Check(kv[0].ptr()) && gov::is_scrubbed_key(vt::bind::utf8_text(str_lower(kv[0]), "key")))
          continue;
        kept[kv[0]] = kv[1];
      }
      return fn(kept);
    }
  }
  py::object fn = inner_func(g.tool);
  PyObject* arg = tool_input.ptr();
  // Vectorcall returns a new reference, or null with a Python error set. The error is thrown on as
  // it is, and the reference is stolen below so that it is not counted twice.
  PyObject* r = PyObject_Vectorcall(fn.ptr(), &arg, 1, nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The C entry point that Python calls; the capsule arrives as the function's self. No C++
// exception may cross into the interpreter, so every exit is either a new reference or nullptr
// with a Python error set.
PyObject* guarded_fast(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    const auto* g = static_cast<const GuardState*>(PyCapsule_GetPointer(capsule, "vt.stock_guard"));
    if (!g) return nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject* input = nullptr;
    if (nargs == 1 && nkw == 0) {
      input = args[0];
    } else if (nargs == 0 && nkw == 1 &&
               PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "tool_input") == 0) {
      // In the fast-call convention keyword values follow the positional ones in args. With no
      // positional argument, the single keyword's value is therefore at index 0.
      input = args[0];
    } else {
      PyErr_SetString(PyExc_TypeError, "_guarded() takes exactly one argument (tool_input)");
      return nullptr;
    }
    return guard_body(*g, input).release().ptr();
  } catch (py::error_already_set& e) {
    // Puts the Python error back with its own type, so a refusal or an error from the inner tool
    // reaches the caller unchanged. This handler and the next must precede the std::exception one,
    // which would turn both into RuntimeError.
    e.restore();
    return nullptr;
  } catch (const py::builtin_exception& e) {
    e.set_error();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

// The flags tell CPython to call with the four-argument signature of guarded_fast, so flags and
// signature must change together. The table is static because function objects keep a pointer to
// it.
PyMethodDef guarded_def = {"_guarded", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded_fast)),
                           METH_FASTCALL | METH_KEYWORDS, "_guarded(tool_input)\n--\n\nThe guarded tool's function."};

// Moves the state to the heap and ties its life to the capsule. The function object holds the
// capsule, so the state is deleted when the last reference to the function goes. The capsule name
// must match the one in guarded_fast, or the pointer lookup fails.
py::object guarded_function(GuardState state) {
  auto* held = new GuardState(std::move(state));
  py::capsule cap(held, "vt.stock_guard", [](PyObject* c) {
    delete static_cast<GuardState*>(PyCapsule_GetPointer(c, "vt.stock_guard"));
  });
  PyObject* fn = PyCFunction_NewEx(&guarded_def, cap.ptr(), nullptr);
  if (!fn) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(fn);
}

vt::bind::As<"taskloom.schema.Tool"> readonly_guard(vt::bind::As<"taskloom.schema.Tool"> tool) {
  return rewrap(tool, guarded_function(GuardState{Kind::ReadOnly, tool, nullptr, ""}));
}

vt::bind::As<"taskloom.schema.Tool"> rate_limiter(vt::bind::As<"taskloom.schema.Tool"> tool, vt::bind::As<"int"> max_calls, vt::bind::As<"float"> window_seconds) {
  // bool is a subclass of int in Python, so True passes this check and acts as 1.
  if (!PyLong_Check(max_calls.ptr()))
    throw py::type_error("max_calls must be int, not " + py::str(max_calls.get_type().attr("__name__")).cast<std::string>());
  if (!PyLong_Check(window_seconds.ptr()) && !PyFloat_Check(window_seconds.ptr()))
    throw py::type_error("window_seconds must be a number, not " +
                         py::str(window_seconds.get_type().attr("__name__")).cast<std::string>());
  const long long limit = vt::bind::clamped_int(max_calls, LLONG_MIN, LLONG_MAX);
  const double window = vt::bind::to_float(window_seconds);
  // Taken from the number as given, not from the converted double, so the refusal shows 1 as "1"
  // and 1.0 as "1.0", as in "(5/1.0s)".
  const std::string window_text = py::repr(window_seconds).cast<std::string>();
  // Each call makes a window of its own, so wrapping one tool twice gives two separate counts,
  // while all callers of one wrapped tool share a count.
  auto state = std::make_shared<gov::RateWindow>(limit, window);
  return rewrap(tool, guarded_function(GuardState{Kind::Rate, tool, state, window_text}));
}

vt::bind::As<"taskloom.schema.Tool"> argument_scrubber(vt::bind::As<"taskloom.schema.Tool"> tool) {
  return rewrap(tool, guarded_function(GuardState{Kind::Scrub, tool, nullptr, ""}));
}

}  // namespace

PYBIND11_MODULE(stock_guards, m) {
  vt::bind::install_common(m);
  m.doc() = "Ready-made construction wrappers: readonly_guard, rate_limiter and argument_scrubber.";
  py::module_ wrappers = py::module_::import("core.governance.wrappers");
  py::module_::import("taskloom.schema");

  static vt::bind::NamedException refusal(m, "WrapperRefusal", PyExc_RuntimeError,
                                          "A guard refused a tool invocation.");
  refusal_type = refusal.type();

  py::list tokens, keys;
  for (auto t : gov::kMutatingTokens) tokens.append(std::string(t));
  for (auto k : gov::kScrubbedKeys) keys.append(std::string(k));
  // These tuples are copies for Python readers. The guards test against the C++ arrays, so
  // rebinding the attributes does not change what is refused.
  m.attr("_MUTATING_TOKENS") = py::tuple(tokens);
  m.attr("_SCRUBBED_KEYS") = py::tuple(keys);

  m.def("_rewrap", &rewrap, py::arg("tool"), py::arg("func"),
        "A new Tool with the tool's name and description and the given function.");
  m.def("readonly_guard", &readonly_guard, py::arg("tool"),
        "The tool behind a guard that refuses inputs holding a mutating token.");
  m.def("rate_limiter", &rate_limiter, py::arg("tool"), py::kw_only(), py::arg("max_calls") = 5,
        py::arg("window_seconds") = 1.0, "The tool behind a fixed-window ceiling of max_calls per window_seconds.");
  m.def("argument_scrubber", &argument_scrubber, py::arg("tool"),
        "The tool behind a guard that drops secret-named top-level keys of a map input.");

  // Registration takes two steps, as with a decorator: reg(name) returns a function that then
  // receives the guard. Handing over the same function objects again is a no-op, so the call can
  // be repeated, for example to restore the guards after reset_wrappers.
  py::object reg = wrappers.attr("register_construction_wrapper");
  py::object self = m;
  m.def(
      "register_stock_guards",
      [reg, self]() {
        for (const char* name : {"readonly_guard", "rate_limiter", "argument_scrubber"})
          reg(name)(self.attr(name));
      },
      "Registers the three guards under their own names.");
  // Runs at import, and must come after the three guards are defined because they are looked up by
  // name on the module.
  m.attr("register_stock_guards")();
}
