// core._bindinfo: what pybind11 knows of a bound function, and the two
// docstring slots CPython reads signatures from. core._signatures uses it to
// give every bound function and class a text signature once its module has
// been initialised.
#include <pybind11/pybind11.h>

#include <cstdlib>
#include <cstring>

namespace py = pybind11;
namespace pd = pybind11::detail;

namespace {

PyCFunctionObject* cfunction_of(py::handle h) {
  h = pd::get_function(h);
  if (!h || !PyCFunction_Check(h.ptr())) return nullptr;
  return reinterpret_cast<PyCFunctionObject*>(h.ptr());
}

pd::function_record* record_of(py::handle h) {
  PyCFunctionObject* f = cfunction_of(h);
  if (!f) return nullptr;
  PyObject* self = PyCFunction_GET_SELF(reinterpret_cast<PyObject*>(f));
  if (!self || !PyCapsule_CheckExact(self)) return nullptr;
  auto cap = py::reinterpret_borrow<py::capsule>(self);
  if (!pd::is_function_record_capsule(cap)) return nullptr;
  return cap.get_pointer<pd::function_record>();
}

// One dict per overload; None for anything pybind11 did not make.
py::object overloads(py::handle func) {
  pd::function_record* rec = record_of(func);
  if (!rec) return py::none();
  py::list out;
  for (; rec; rec = rec->next) {
    py::list args;
    for (const auto& a : rec->args) {
      py::object dflt = a.value ? py::reinterpret_borrow<py::object>(a.value) : py::object(py::ellipsis());
      args.append(py::make_tuple(a.name ? py::str(a.name) : py::object(py::none()), bool(a.value), dflt,
                                 a.descr ? py::str(a.descr) : py::object(py::none())));
    }
    py::dict d;
    d["name"] = rec->name ? rec->name : "";
    d["signature"] = rec->signature ? py::str(rec->signature) : py::str("");
    d["doc"] = rec->doc ? py::object(py::str(rec->doc)) : py::object(py::none());
    d["args"] = args;
    d["nargs"] = rec->nargs;
    d["nargs_pos"] = rec->nargs_pos;
    d["nargs_pos_only"] = rec->nargs_pos_only;
    d["has_args"] = bool(rec->has_args);
    d["has_kwargs"] = bool(rec->has_kwargs);
    d["is_method"] = bool(rec->is_method);
    d["is_constructor"] = bool(rec->is_constructor);
    out.append(d);
  }
  return out;
}

// Replaces the function's C docstring: "name(sig)\n--\n\n" at its head is
// what __text_signature__ and inspect.signature read.
void set_doc(py::handle func, const std::string& text, const std::string& name) {
  PyCFunctionObject* f = cfunction_of(func);
  pd::function_record* rec = record_of(func);
  if (!f || !rec) throw py::type_error("not a bound C++ function");
  // A function made without a name gets the one it is reached by; CPython
  // reads the text signature only under the function's own name.
  if (!name.empty() && (!f->m_ml->ml_name || !*f->m_ml->ml_name) && rec->def == f->m_ml) {
    char* n = strdup(name.c_str());
    if (!n) throw std::bad_alloc();
    std::free(rec->name);
    rec->name = n;
    f->m_ml->ml_name = n;
  }
  char* copy = strdup(text.c_str());
  if (!copy) throw std::bad_alloc();
  std::free(const_cast<char*>(f->m_ml->ml_doc));
  f->m_ml->ml_doc = copy;
}

// The same for a class: type.__text_signature__ reads tp_doc.
void set_type_doc(py::handle cls, const std::string& text) {
  if (!PyType_Check(cls.ptr())) throw py::type_error("not a class");
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) throw py::type_error("not a heap type");
  auto* copy = static_cast<char*>(PyObject_Malloc(text.size() + 1));
  if (!copy) throw std::bad_alloc();
  std::memcpy(copy, text.c_str(), text.size() + 1);
  PyObject_Free(const_cast<char*>(type->tp_doc));
  type->tp_doc = copy;
  PyType_Modified(type);
}

}  // namespace

PYBIND11_MODULE(_bindinfo, m) {
  m.def("overloads", &overloads, py::arg("func"));
  m.def("set_doc", &set_doc, py::arg("func"), py::arg("text"), py::arg("name") = "");
  m.def("set_type_doc", &set_type_doc, py::arg("cls"), py::arg("text"));
}
