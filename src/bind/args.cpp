/*
 * Binds Python call arguments to a declared parameter list with Python's error wording, and wraps
 * a pybind11 function in a CPython builtin that forwards to it. At definition time Signature::doc
 * renders the docstring, parsed_builtin builds the builtin around a holder module, and attach puts
 * it on the module or class. On each call CPython enters call_function or call_method with that
 * holder, which looks up the implementation in the holder's dict and passes the arguments on. The
 * implementation can then call Signature::bind, which runs parse_args.
 */
#include "bind/args.hpp"

#include <cstring>
#include <utility>

namespace py = pybind11;

namespace vt::bind {

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Two names take " and " with no comma. With three, i = 1 adds ", " and i = 2 adds ", and ".
    if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

// A null slot in the result means "not passed yet". The duplicate and missing checks both rest on
// that, so defaults are filled in last; filled earlier, they would look like passed arguments.
std::vector<py::object> parse_args(const std::string& fname, const py::args& args, const py::kwargs& kwargs,
                                   const std::vector<Param>& params, bool self_counted, py::dict* rest) {
  std::size_t positional = 0, positional_required = 0;
  for (const Param& p : params)
    if (!p.keyword_only) {
      ++positional;
      if (!p.default_value) ++positional_required;
    }
  const std::size_t extra = self_counted ? 1 : 0;
  if (args.size() > positional) {
    // A method with one required and one optional positional parameter has counts 1 and 2 plus 1
    // for self, giving "from 2 to 3".
    std::string takes = positional_required == positional
                            ? std::to_string(positional + extra)
                            : "from " + std::to_string(positional_required + extra) + " to " +
                                  std::to_string(positional + extra);
    const std::size_t given = args.size() + extra;
    // Python adds "(and N keyword-only arguments)" when keyword-only ones were given too.
    std::size_t kw_only_given = 0;
    if (kwargs)
      for (auto [key, value] : kwargs) {
        (void)value;
        for (const Param& p : params)
          if (p.keyword_only && py::str(key).equal(py::str(p.name))) ++kw_only_given;
      }
    std::string kw_note;
    // The note repeats the noun for the given count: with 2 given and 1 keyword-only, the text
    // ends "but 2 positional arguments (and 1 keyword-only argument) were given".
    if (kw_only_given)
      kw_note = " positional argument" + std::string(given == 1 ? "" : "s") + " (and " +
                std::to_string(kw_only_given) + " keyword-only argument" + (kw_only_given == 1 ? "" : "s") + ")";
    throw py::type_error(fname + "() takes " + takes + " positional argument" +
                         (positional + extra == 1 && positional_required == positional ? "" : "s") + " but " +
                         std::to_string(given) + kw_note + (given == 1 && kw_note.empty() ? " was" : " were") +
                         " given");
  }
  std::vector<py::object> out(params.size());
  // The count check above keeps i below the number of positional parameters, so this fills the
  // right slots only if those come before the keyword-only ones in params.
  for (std::size_t i = 0; i < args.size(); ++i) out[i] = py::reinterpret_borrow<py::object>(args[i]);
  if (kwargs)
    for (auto [key, value] : kwargs) {
      // A name that is not valid UTF-8 (a lone surrogate) matches no parameter.
      Py_ssize_t size = 0;
      const char* data = PyUnicode_Check(key.ptr()) ? PyUnicode_AsUTF8AndSize(key.ptr(), &size) : nullptr;
      // The failed conversion leaves a Python error set, which must not stay pending while binding
      // goes on.
      if (!data) PyErr_Clear();
      const std::string name = data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
      std::size_t i = 0;
      while (data && i < params.size() && name != params[i].name) ++i;
      // The original key object is stored, not the UTF-8 copy, so a name that could not be
      // converted still reaches rest intact.
      if ((!data || i == params.size()) && rest) {
        (*rest)[key] = value;
        continue;
      }
      if (!data || i == params.size())
        throw py::type_error(fname + "() got an unexpected keyword argument " +
                             py::repr(key).cast<std::string>());
      if (out[i]) throw py::type_error(fname + "() got multiple values for argument '" + name + "'");
      out[i] = py::reinterpret_borrow<py::object>(value);
    }
  // Positional parameters are checked first, so when both kinds are missing the error names only
  // the positional ones.
  for (bool keyword_only : {false, true}) {
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < params.size(); ++i)
      if (params[i].keyword_only == keyword_only && !out[i] && !params[i].default_value)
        missing.push_back(params[i].name);
    if (!missing.empty())
      throw py::type_error(fname + "() missing " + std::to_string(missing.size()) + " required " +
                           (keyword_only ? "keyword-only" : "positional") + " argument" +
                           (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
  }
  // A slot still null here has a default, since the loop above threw for those without one.
  for (std::size_t i = 0; i < params.size(); ++i)
    if (!out[i]) out[i] = params[i].default_value;
  return out;
}

Signature::Signature(std::string qualname, std::vector<Param> params, bool method, const char* returns,
                     std::vector<Overload> overloads)
    : qualname_(std::move(qualname)),
      params_(std::move(params)),
      method_(method),
      returns_(returns),
      overloads_(std::move(overloads)) {}

std::string Signature::doc(const std::string& text) const {
  const auto dot = qualname_.rfind('.');
  const std::string name = dot == std::string::npos ? qualname_ : qualname_.substr(dot + 1);
  // `form`: the overload whose types replace the params' own (null: none).
  auto params = [&](bool typed, const Overload* form = nullptr) {
    std::string out = "(";
    bool first = true;
    auto sep = [&] {
      if (!first) out += ", ";
      first = false;
    };
    if (method_) {
      sep();
      out += "self";
    }
    bool star = false;
    for (const Param& p : params_) {
      // The bare "*" is written once, before the first keyword-only parameter.
      if (p.keyword_only && !star) {
        sep();
        out += "*";
        star = true;
      }
      sep();
      out += p.name;
      const char* type = p.type;
      bool required = false;
      if (form)
        for (const Overload::Retyped& r : form->params)
          if (std::string(r.name) == p.name) type = r.type, required = r.required;
      if (typed) out += std::string(": ") + (type ? type : "Any");
      if (p.default_value && !required)
        out += (typed ? " = " : "=") + py::repr(p.default_value).cast<std::string>();
    }
    return out + ")";
  };
  // CPython takes __text_signature__ from a docstring that starts with the function's own name and
  // a parenthesis and has this "--" marker, so the untyped line must come first.
  std::string out = name + params(false) + "\n--\n\n";
  // With no type, return type or overload there is no typed line, and text follows the signature
  // directly.
  bool any_type = returns_ != nullptr || !overloads_.empty();
  for (const Param& p : params_) any_type = any_type || p.type;
  if (any_type) {
    if (overloads_.empty()) out += name + params(true) + " -> " + (returns_ ? returns_ : "Any");
    for (std::size_t i = 0; i < overloads_.size(); ++i) {
      if (i) out += "\n";
      out += name + params(true, &overloads_[i]) + " -> " + (overloads_[i].returns ? overloads_[i].returns : "Any");
    }
    if (!text.empty()) out += "\n\n";
  }
  return out + text;
}

namespace detail {
namespace {

// The holder of one function: a module object, so CPython and help() treat
// the function as that module's own; its dict keeps the pybind11 function
// that does the work and, for a method, the name errors give.
constexpr const char* kImpl = "_vt_impl";
constexpr const char* kQualname = "_vt_qualname";

// Returns a borrowed reference, or null with RuntimeError set, so callers can return null at once.
PyObject* impl_of(PyObject* holder) {
  PyObject* impl = PyDict_GetItemString(PyModule_GetDict(holder), kImpl);  // borrowed
  if (!impl) PyErr_SetString(PyExc_RuntimeError, "this function is no longer available");
  return impl;
}

// The fastcall layout (positional values, then keyword values named by kwnames) is also the
// vectorcall layout, so the arguments pass through without building a tuple or dict.
PyObject* call_function(PyObject* holder, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* impl = impl_of(holder);
  return impl ? PyObject_Vectorcall(impl, args, static_cast<std::size_t>(nargs), kwnames) : nullptr;
}

PyObject* call_method(PyObject* holder, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* impl = impl_of(holder);
  if (!impl) return nullptr;
  // The receiver is args[0] and nargs leaves keywords out, so a call through the class with
  // keywords only, such as C.m(data=x), stops here.
  if (nargs < 1) {
    PyObject* qualname = PyDict_GetItemString(PyModule_GetDict(holder), kQualname);
    PyErr_Format(PyExc_TypeError, "%S() missing 1 required positional argument: 'self'", qualname ? qualname : Py_None);
    return nullptr;
  }
  return PyObject_Vectorcall(impl, args, static_cast<std::size_t>(nargs), kwnames);
}

char* kept_copy(const std::string& s) {
  char* out = new char[s.size() + 1];
  std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

}  // namespace

// The module object is never registered in sys.modules. PyModule_AddObjectRef and
// PyCFunction_NewEx take their own references, so the function keeps the holder, and the holder
// the implementation, after the locals here are released.
py::object parsed_builtin(py::object impl, const char* name, const std::string& module, const std::string& qualname,
                          const std::string& doc, Kind kind) {
  py::object holder = py::reinterpret_steal<py::object>(PyModule_New(module.c_str()));
  if (!holder) throw py::error_already_set();
  if (PyModule_AddObjectRef(holder.ptr(), kImpl, impl.ptr()) < 0 ||
      PyModule_AddObjectRef(holder.ptr(), kQualname, py::str(qualname).ptr()) < 0)
    throw py::error_already_set();
  // CPython reads the name and docstring from the definition for as long as
  // the function lives; one per bound function, kept for the process.
  auto* def = new PyMethodDef{};
  def->ml_name = kept_copy(name);
  // The flags below tell CPython the function's real signature, so the two must change together;
  // the step through void (*)() only makes the cast between unlike function types explicit.
  def->ml_meth = reinterpret_cast<PyCFunction>(
      reinterpret_cast<void (*)()>(kind == Kind::method ? &call_method : &call_function));
  def->ml_flags = METH_FASTCALL | METH_KEYWORDS;
  def->ml_doc = kept_copy(doc);
  py::object fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, holder.ptr(), py::str(module).ptr()));
  if (!fn) throw py::error_already_set();
  return fn;
}

void attach(py::module_& scope, const char* name, py::object fn, Kind) { scope.attr(name) = std::move(fn); }

void attach(py::handle cls, const char* name, py::object fn, Kind kind) {
  if (kind == Kind::method) {
    // A builtin function is not a descriptor, so stored on a class as it is it would not receive
    // the instance. The instancemethod wrapper makes obj.m(x) call fn(obj, x).
    py::object bound = py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
    if (!bound) throw py::error_already_set();
    py::setattr(cls, name, bound);
  } else if (kind == Kind::static_method) {
    py::setattr(cls, name, py::staticmethod(fn));
  } else {
    py::setattr(cls, name, fn);
  }
}

}  // namespace detail

}  // namespace vt::bind
