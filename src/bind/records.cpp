/*
 * Gives a bound C++ class the Python-side behaviour of a dataclass by setting functions on the
 * finished class object. finish_record copies the field names into closures, and the methods that
 * need values read them back as Python attributes, so no C++ field type is known here. It also
 * stores the names in __match_args__, from which replace_record later learns what to pass to the
 * constructor.
 */
#include "bind/records.hpp"

#include <string>
#include <utility>

namespace py = pybind11;

namespace vt::bind {
namespace {

std::string qualname_of(py::handle obj) {
  return py::str(py::type::handle_of(obj).attr("__qualname__")).cast<std::string>();
}

// Both __eq__ and a frozen record's __hash__ compare through this tuple, so equal records of one
// class hash alike.
py::tuple field_values(py::handle self, const std::vector<std::string>& names) {
  py::tuple values(names.size());
  for (size_t i = 0; i < names.size(); ++i)
    values[i] = py::getattr(self, names[i].c_str());
  return values;
}

template <class F, class... Extra>
void add_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  // The sibling lets pybind11 chain a binding already on the class under this name as an overload,
  // where a bare setattr would drop it.
  py::cpp_function method(std::forward<F>(f), py::name(name), py::is_method(cls),
                          py::sibling(py::getattr(cls, name, py::none())), extra...);
  py::setattr(cls, name, method);
}

// Raises dataclasses.FrozenInstanceError (an AttributeError) as a frozen
// dataclass does.
[[noreturn]] void raise_frozen(const char* verb, py::handle name) {
  py::object error = py::module_::import("dataclasses").attr("FrozenInstanceError");
  std::string msg = std::string("cannot ") + verb + " field " + py::repr(name).cast<std::string>();
  PyErr_SetObject(error.ptr(), py::str(msg).ptr());
  throw py::error_already_set();
}

class RecursionGuard {
 public:
  RecursionGuard() {
    // A failed enter must not be matched by a leave: throwing from the constructor means the
    // destructor never runs.
    if (Py_EnterRecursiveCall(" while converting a record to a dict")) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace

py::object json_ready(py::handle value) {
  PyObject* p = value.ptr();
  // Exact checks, because an enum member may also be an int or str: a str-based member with value
  // "red" must go on to the enum step and come out as plain "red".
  if (p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) ||
      PyUnicode_CheckExact(p))
    return py::reinterpret_borrow<py::object>(value);
  // A list that contains itself ends in RecursionError here instead of exhausting the C stack.
  RecursionGuard guard;
  if (py::isinstance(value, py::module_::import("enum").attr("Enum")))
    return json_ready(value.attr("value"));
  // Tried before the container checks, so a tuple or dict subclass with its own dict method is
  // converted by that; the result is returned without another walk.
  for (const char* method : {"as_dict", "to_dict"})
    if (py::hasattr(value, method)) return value.attr(method)();
  if (PyList_Check(p) || PyTuple_Check(p)) {
    py::list out;
    for (py::handle item : value) out.append(json_ready(item));
    return out;
  }
  if (PyDict_Check(p)) {
    py::dict out;
    for (auto [k, v] : py::reinterpret_borrow<py::dict>(value)) out[json_ready(k)] = json_ready(v);
    return out;
  }
  return py::reinterpret_borrow<py::object>(value);
}

py::object replace_record(py::handle obj, const py::kwargs& changes) {
  py::object cls = py::type::of(obj);
  py::tuple names = cls.attr("__match_args__");
  py::dict kwargs;
  for (py::handle name : names) kwargs[name] = py::getattr(obj, name);
  for (auto [key, value] : changes) {
    // Starting from the current values, a record with a=1, b=2 and the change b=3 is rebuilt as
    // cls(a=1, b=3). A key outside the fields stops here with the message a Python constructor
    // would give.
    if (!kwargs.contains(key))
      throw py::type_error(qualname_of(obj) + ".__init__() got an unexpected keyword argument " +
                           py::repr(key).cast<std::string>());
    kwargs[key] = value;
  }
  return cls(**kwargs);
}

namespace detail {

void finish_record(py::handle cls, const std::vector<std::string>& fields,
                   const RecordOptions& opts) {
  py::tuple match_args(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) match_args[i] = py::str(fields[i]);
  py::setattr(cls, "__match_args__", match_args);

  add_method(cls, "__repr__", [fields](py::handle self) {
    std::string out = qualname_of(self) + "(";
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i) out += ", ";
      out += fields[i] + "=" + py::repr(py::getattr(self, fields[i].c_str())).cast<std::string>();
    }
    return out + ")";
  });

  add_method(cls, "__eq__", [fields](py::handle self, py::handle other) -> py::object {
    // Only the very same type compares by value. NotImplemented lets Python ask the other operand,
    // then fall back to identity.
    if (!py::type::handle_of(other).is(py::type::handle_of(self)))
      return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(field_values(self, fields).equal(field_values(other, fields)));
  }, py::arg("other"));

  if (opts.frozen) {
    // A field holding an unhashable value, such as a list, makes this raise TypeError.
    add_method(cls, "__hash__",
               [fields](py::handle self) { return py::hash(field_values(self, fields)); });
    // Refuses every name, not just the fields.
    add_method(cls, "__setattr__", [](py::handle, py::handle name, py::handle) {
      raise_frozen("assign to", name);
    }, py::arg("name"), py::arg("value"));
    add_method(cls, "__delattr__", [](py::handle, py::handle name) { raise_frozen("delete", name); },
               py::arg("name"));
  } else {
    // Adding __eq__ to an existing class leaves the inherited identity hash in place, so equal
    // writable records could hash apart; None makes them unhashable.
    py::setattr(cls, "__hash__", py::none());
  }

  for (const auto& name : opts.dict_methods)
    add_method(cls, name.c_str(), [fields](py::handle self) {
      py::dict out;
      for (const auto& f : fields) out[f.c_str()] = json_ready(py::getattr(self, f.c_str()));
      return out;
    }, "The fields as a JSON-ready dict: enums by value, records through their own dicts.");

  bool holds_key = opts.holds_key;
  // Whole names only: a field called signing_key does not match, so its record must set holds_key
  // itself. A match cannot be switched off through the options.
  for (const auto& f : fields)
    if (f == "private_key" || f == "secret_key" || f == "root_key" || f == "secret" || f == "password")
      holds_key = true;
  if (holds_key) {
    add_method(cls, "__reduce__", [](py::handle self) -> py::object {
      throw py::type_error("cannot copy or pickle '" + qualname_of(self) + "' object: it holds key material");
    });
  } else {
    // copy.copy, copy.deepcopy (which copies the field values) and pickle all
    // go through __reduce__; the copy is built by the constructor, so its
    // checks run again.
    add_method(cls, "__reduce__", [fields](py::handle self) {
      py::dict kwargs;
      for (const auto& f : fields) kwargs[f.c_str()] = py::getattr(self, f.c_str());
      py::object rebuild = py::module_::import("core._records").attr("rebuild");
      return py::make_tuple(rebuild, py::make_tuple(py::type::of(self), kwargs));
    });
  }

  add_method(cls, "__replace__", [](py::handle self, py::kwargs changes) {
    return replace_record(self, changes);
  });
  for (const auto& name : opts.replace_methods)
    add_method(cls, name.c_str(), [](py::handle self, py::kwargs changes) {
      return replace_record(self, changes);
    }, "A copy with the named fields replaced, built and checked by the constructor.");
}

}  // namespace detail
}  // namespace vt::bind
