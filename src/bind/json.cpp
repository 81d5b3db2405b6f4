/*
 * Converts in both directions between Python objects and vt::json::Value, and writes a Python
 * object as JSON text by way of a Value. Going in, an Encoder walks the object recursively,
 * carrying the options and a stack of the containers it is inside; coming out, to_py recurses over
 * the Value by its type. Both directions count nested containers against the interpreter's
 * recursion limit and pass strings as UTF-8 that may hold lone surrogates, so such text survives a
 * round trip. A failure leaves as a C++ exception that pybind11 turns into the Python one. The
 * caller must hold the GIL throughout.
 */
#include "bind/json.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using vt::json::Value;

namespace vt::bind {
namespace {

// Makes C++ recursion count towards Python's limit, so deep nesting ends in RecursionError before
// the C stack runs out. When the limit is hit the constructor throws, so the destructor does not
// run and the count stays balanced.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// A lone surrogate keeps its three-byte form, which vt::json accepts.
std::string utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(str, &size))
    return std::string(data, static_cast<size_t>(size));
  // The strict encoder refused the string, for instance because of a lone surrogate. Its error
  // must be cleared before the next Python call, which expects none pending.
  PyErr_Clear();
  py::object raw = py::reinterpret_steal<py::object>(
      PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
  if (!raw) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
}

py::str str_of(const std::string& utf8) {
  PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// int.__repr__, whatever the subclass's own repr or str says.
std::string int_text(PyObject* obj) {
  py::object text = py::reinterpret_steal<py::object>(PyLong_Type.tp_repr(obj));
  if (!text) throw py::error_already_set();
  return utf8_of(text.ptr());
}

// Picks the narrowest form that holds the number: 2**63 - 1 stays signed, 2**63 overflows long
// long but fits the unsigned 64 bits, and 2**64 becomes a bigint. A value below -2**63 has
// overflow < 0 and goes straight to the bigint.
Value int_value(PyObject* obj) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  // -1 is both a legal value and the error marker, so only a pending exception tells them apart.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow == 0) return Value(static_cast<std::int64_t>(v));
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(obj);
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred()))
      return Value(static_cast<std::uint64_t>(u));
    PyErr_Clear();
  }
  return vt::json::bigint(int_text(obj));
}

// float.__repr__ with json's names for the non-finite values.
std::string float_key(PyObject* obj) {
  double d = PyFloat_AsDouble(obj);
  // Handled before the repr, which would give nan, inf and -inf instead.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  py::object text = py::reinterpret_steal<py::object>(PyFloat_Type.tp_repr(obj));
  if (!text) throw py::error_already_set();
  return utf8_of(text.ptr());
}

[[noreturn]] void not_serializable(py::handle obj) {
  throw py::type_error("Object of type " +
                       py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>() +
                       " is not JSON serializable");
}

class Encoder {
 public:
  explicit Encoder(const ToJsonOptions& opts) : opts_(opts) {}

  Value encode(py::handle obj) {
    PyObject* p = obj.ptr();
    if (PyUnicode_Check(p)) return Value(utf8_of(p));
    if (p == Py_None) return Value(nullptr);
    // bool is a subclass of int, so True and False must be matched before PyLong_Check or they
    // would be encoded as 1 and 0.
    if (p == Py_True) return Value(true);
    if (p == Py_False) return Value(false);
    if (PyLong_Check(p)) return int_value(p);
    // allow_nan is not consulted for values: NaN and infinities go into the Value as they are, and
    // only dict keys are checked here.
    if (PyFloat_Check(p)) return Value(PyFloat_AsDouble(p));
    // Scalars have returned by now, so only containers and objects that need converting use up
    // recursion depth.
    RecursionGuard guard(" while encoding a JSON object");
    if (PyList_Check(p) || PyTuple_Check(p)) {
      Marker mark(*this, p);
      Value out = Value::array();
      py::sequence seq = py::reinterpret_borrow<py::sequence>(obj);
      for (py::handle item : seq) out.push_back(encode(item));
      return out;
    }
    if (PyDict_Check(p)) {
      Marker mark(*this, p);
      return encode_dict(p);
    }
    if (opts_.use_as_dict) {
      for (const char* method : {"as_dict", "to_dict"})
        if (py::hasattr(obj, method)) {
          // The method's result goes through encode again and may be of any kind. Marking the
          // object first turns an as_dict() that returns the object itself into a circular
          // reference error.
          Marker mark(*this, p);
          return encode(obj.attr(method)());
        }
    }
    if (opts_.default_str) return Value(utf8_of(py::str(obj).ptr()));
    not_serializable(obj);
  }

 private:
  // json.dumps's check_circular: a container met again inside itself.
  class Marker {
   public:
    // Compares by identity against the open containers only, so [b, b] is fine while a list
    // holding itself is refused. The throw comes before the push, so a failed Marker leaves
    // nothing to pop.
    Marker(Encoder& enc, PyObject* obj) : enc_(enc) {
      for (PyObject* open : enc_.open_)
        if (open == obj) throw py::value_error("Circular reference detected");
      enc_.open_.push_back(obj);
    }
    ~Marker() { enc_.open_.pop_back(); }
    Marker(const Marker&) = delete;
    Marker& operator=(const Marker&) = delete;

   private:
    Encoder& enc_;
  };

  Value encode_dict(PyObject* dict) {
    Value out = Value::object();
    auto& items = out.get_ref<Value::object_t&>();
    // Once false it stays false for the rest of the dict, since a later str key may equal an
    // earlier converted one: in {1: "a", "1": "b"} both become "1".
    bool keys_unique = true;  // str keys of one dict are; converted ones may clash
    // A snapshot of the items: str() or as_dict() of a value runs Python code
    // that could change the dict under an iteration.
    py::list snapshot = py::reinterpret_steal<py::list>(PyDict_Items(dict));
    if (!snapshot) throw py::error_already_set();
    // Sorted before the keys become text, as json.dumps sorts.
    if (opts_.sort_keys && PyList_Sort(snapshot.ptr()) != 0) throw py::error_already_set();
    for (py::handle pair : snapshot) {
      // Borrowed from the pair, which the snapshot keeps alive even if encoding a value removes
      // the item from the dict.
      PyObject* key = PyTuple_GET_ITEM(pair.ptr(), 0);
      py::handle v(PyTuple_GET_ITEM(pair.ptr(), 1));
      std::string text;
      // The order of the tests below matters: True is also an int and would come out as "1" if
      // PyLong_Check were asked before the comparison with Py_True.
      if (PyUnicode_Check(key)) {
        text = utf8_of(key);
      } else {
        keys_unique = false;
        if (PyFloat_Check(key)) {
          text = float_key(key);
          if (!opts_.allow_nan && !std::isfinite(PyFloat_AsDouble(key)))
            throw py::value_error("Out of range float values are not JSON compliant: " +
                                  std::string(text == "NaN" ? "nan" : text == "Infinity" ? "inf" : "-inf"));
        }
        else if (key == Py_True) text = "true";
        else if (key == Py_False) text = "false";
        else if (key == Py_None) text = "null";
        else if (PyLong_Check(key)) text = int_text(key);
        else
          throw py::type_error("keys must be str, int, float, bool or None, not " +
                               py::str(py::type::handle_of(key).attr("__name__")).cast<std::string>());
      }
      Value encoded = encode(v);
      // The first branch appends without looking for an equal key; the second looks the key up and
      // overwrites its value.
      if (keys_unique || opts_.keep_colliding_keys)
        items.emplace_back(std::move(text), std::move(encoded));
      else
        out[text] = std::move(encoded);  // as json.loads(json.dumps(d)) would: last wins
    }
    return out;
  }

  const ToJsonOptions& opts_;
  // Containers being encoded, outermost first. The pointers are borrowed and serve only for
  // comparison.
  std::vector<PyObject*> open_;
};

}  // namespace

Value to_json(py::handle obj, const ToJsonOptions& opts) {
  Encoder encoder(opts);
  return encoder.encode(obj);
}

// Of the caller's conv only default_str and use_as_dict count; the other fields are overwritten so
// that the conversion agrees with opts.
std::string dumps(py::handle obj, const vt::json::DumpOptions& opts, ToJsonOptions conv) {
  conv.sort_keys = opts.sort_keys;
  conv.allow_nan = opts.allow_nan;
  conv.keep_colliding_keys = true;
  const Value value = to_json(obj, conv);
  vt::json::DumpOptions in_order = opts;
  // Sorting again would compare the keys as text and put "10" before "9", where Python had sorted
  // 9 before 10.
  in_order.sort_keys = false;  // already in Python's order
  return vt::json::dumps(value, in_order);
}

py::object to_py(const Value& value) {
  // Asked before the switch, which has no case of its own for bigints.
  if (vt::json::is_bigint(value)) {
    std::string text = vt::json::bigint_text(value);
    py::object out = py::reinterpret_steal<py::object>(PyLong_FromString(text.c_str(), nullptr, 10));
    if (!out) throw py::error_already_set();
    return out;
  }
  switch (value.type()) {
    case Value::value_t::null:
      return py::none();
    case Value::value_t::boolean:
      return py::bool_(value.get<bool>());
    case Value::value_t::number_integer:
      return py::int_(value.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return py::int_(value.get<std::uint64_t>());
    case Value::value_t::number_float:
      return py::float_(value.get<double>());
    case Value::value_t::string:
      return str_of(value.get_ref<const std::string&>());
    case Value::value_t::array: {
      RecursionGuard guard(" while converting JSON to Python");
      // Created at full length with empty slots, so the loop must fill each index exactly once.
      py::list out(value.size());
      size_t i = 0;
      for (const auto& item : value) out[i++] = to_py(item);
      return out;
    }
    case Value::value_t::object: {
      RecursionGuard guard(" while converting JSON to Python");
      py::dict out;
      for (const auto& [k, v] : value.items()) out[str_of(k)] = to_py(v);
      return out;
    }
    default:
      throw py::type_error("JSON value of this kind has no Python form");
  }
}

}  // namespace vt::bind
