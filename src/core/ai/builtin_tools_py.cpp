// core.ai.builtin_tools: the process-wide registry of the host's own platform
// tools, and the one list of allowed tool names that the conversation module
// shares by reference.
//
// The list lives in the library, so this module works whether or not the
// conversation module is present: both edit the same object, and the
// conversation module exposes the very object held here as _ALLOWED_TOOL_NAMES.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bind/module.hpp"
#include "core/ai/builtin_tools.hpp"
#include "core/ai/py_text.hpp"
#include "taskloom/schema_py.hpp"

namespace py = pybind11;
using vt::ai::ToolNameList;
using vt::ai::pyb::text_of;
using vt::ai::pyb::to_str;
using vt::taskloom::pyb::PyRef;

namespace {

std::string name_arg(py::handle obj) { return text_of(obj, "a tool name"); }

// Builds the Python list from a snapshot, so no list lock is held while Python objects are
// created.
py::list as_list(const ToolNameList& names) {
  py::list out;
  for (const auto& n : names.snapshot()) out.append(to_str(n));
  return out;
}

// A Python index into [0, size): negatives count from the end.
std::size_t normalise_index(py::ssize_t i, std::size_t size, const char* message) {
  // With 42 names, -1 becomes 41, while -43 becomes -1 and is refused by the next test.
  if (i < 0) i += static_cast<py::ssize_t>(size);
  if (i < 0 || static_cast<std::size_t>(i) >= size) throw py::index_error(message);
  return static_cast<std::size_t>(i);
}

// An integer index (anything with __index__); TypeError for anything else.
py::ssize_t index_of(py::handle key) {
  // Gives a new reference, which must be released on every path, hence the Py_DECREF before the
  // error check.
  PyObject* i = PyNumber_Index(key.ptr());
  if (!i) throw py::error_already_set();
  py::ssize_t v = PyLong_AsSsize_t(i);
  Py_DECREF(i);
  // -1 is also a valid index, so the pending Python error is what tells a failure apart, such as a
  // number too large for py::ssize_t.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// Takes any iterable and converts all of it before returning, so callers change the shared list
// only once every item has proved valid. A plain str is iterable as well: "ab" gives "a" and "b",
// as with list.extend.
std::vector<std::string> names_of(py::handle seq) {
  std::vector<std::string> out;
  for (py::handle item : seq) out.push_back(name_arg(item));
  return out;
}

// Slice edits go through a plain list and are written back whole.
template <class F>
void edit_as_list(ToolNameList& names, F&& f) {
  // The list's lock is not held while f runs, so a sort key function may itself read the list
  // without deadlock. If f throws or leaves an item that is not a name, assign is not reached and
  // the list stays as it was.
  py::list copy = as_list(names);
  f(copy);
  names.assign(names_of(copy));
}

void bind_name_list(py::module_& m) {
  // The nodelete holder keeps Python from destroying the list when its wrapper dies, as the
  // library owns it for the life of the process.
  py::class_<ToolNameList, std::unique_ptr<ToolNameList, py::nodelete>> cls(
      m, "_ToolNameList",
      "The process's list of tool names the assistant's general agent may use. It behaves as a list "
      "of str and is one object per process: every holder sees every change.");
  // Iterators walk a snapshot, so a loop may add or remove names without disturbing itself.
  cls.def("__len__", &ToolNameList::size)
      .def("__bool__", [](const ToolNameList& l) { return l.size() > 0; })
      .def("__iter__", [](const ToolNameList& l) { return py::iter(as_list(l)); })
      .def("__reversed__", [](const ToolNameList& l) {
        py::list copy = as_list(l);
        copy.attr("reverse")();
        return py::iter(copy);
      })
      .def("__contains__",
           [](const ToolNameList& l, py::handle name) {
             // A value that is not a str is simply not in the list; the type test comes first so
             // that name_arg never sees it.
             return PyUnicode_Check(name.ptr()) && l.contains(name_arg(name));
           })
      .def("__getitem__",
           [](const ToolNameList& l, py::handle key) -> py::object {
             // A slice gives a plain list, detached from the shared one.
             if (PySlice_Check(key.ptr())) return as_list(l)[key];
             auto i = normalise_index(index_of(key), l.size(), "list index out of range");
             auto value = l.at(i);
             // The size and the value are read under separate locks, so the list may have shrunk
             // in between; at() then gives nullopt, reported as a normal index error.
             if (!value) throw py::index_error("list index out of range");
             return to_str(*value);
           })
      .def("__setitem__",
           [](ToolNameList& l, py::handle key, py::handle value) {
             if (PySlice_Check(key.ptr())) {
               names_of(value);  // refuse non-str before anything changes
               edit_as_list(l, [&](py::list& copy) { copy[key] = value; });
               return;
             }
             auto i = normalise_index(index_of(key), l.size(), "list assignment index out of range");
             if (!l.set(i, name_arg(value))) throw py::index_error("list assignment index out of range");
           })
      .def("__delitem__",
           [](ToolNameList& l, py::handle key) {
             if (PySlice_Check(key.ptr())) {
               edit_as_list(l, [&](py::list& copy) { PyObject_DelItem(copy.ptr(), key.ptr()); });
               return;
             }
             auto i = normalise_index(index_of(key), l.size(), "list assignment index out of range");
             l.pop(i);
           })
      .def("__eq__",
           [](const ToolNameList& l, py::handle other) -> py::object {
             // Another name list or a plain list is compared by content. For other types
             // NotImplemented lets Python try the other operand and then fall back to identity, so
             // a tuple with the same names is unequal.
             if (py::isinstance<ToolNameList>(other) || PyList_Check(other.ptr()))
               return py::bool_(as_list(l).equal(py::list(py::reinterpret_borrow<py::object>(other))));
             return py::reinterpret_borrow<py::object>(Py_NotImplemented);
           })
      .def("__add__", [](const ToolNameList& l, py::handle other) { return py::object(as_list(l)) + py::object(py::list(py::reinterpret_borrow<py::object>(other))); })
      .def("__iadd__",
           [](py::handle self, py::handle other) {
             // Works on the Python handle so that += returns the very same object and the variable
             // stays bound to the shared list. The names are collected first, so adding the list
             // to itself doubles it once and stops.
             auto& l = self.cast<ToolNameList&>();
             for (auto& n : names_of(other)) l.append(std::move(n));
             return self;
           })
      .def("__repr__", [](const ToolNameList& l) { return py::repr(as_list(l)); })
      .def("append", [](ToolNameList& l, py::handle name) { l.append(name_arg(name)); }, py::arg("name"))
      .def("extend",
           [](ToolNameList& l, py::handle names) {
             // One bad item raises before the first append, so an extend is not left half done by
             // it.
             for (auto& n : names_of(names)) l.append(std::move(n));
           })
      .def("insert", [](ToolNameList& l, py::ssize_t i, py::handle name) {
        const auto size = static_cast<py::ssize_t>(l.size());
        // With 42 names, -1 becomes 41, just before the last name, and -50 is raised to 0. An
        // index past the end is cut by ToolNameList::insert.
        if (i < 0) i = std::max<py::ssize_t>(0, i + size);
        l.insert(static_cast<std::size_t>(i), name_arg(name));
      })
      .def("remove",
           [](ToolNameList& l, py::handle name) {
             if (!PyUnicode_Check(name.ptr()) || !l.remove_first(name_arg(name)))
               throw py::value_error("list.remove(x): x not in list");
           })
      .def(
          "pop",
          [](ToolNameList& l, py::ssize_t i) {
            // Tested apart from the range so that an empty list gives Python's own message for
            // that case.
            if (l.size() == 0) throw py::index_error("pop from empty list");
            auto value = l.pop(normalise_index(i, l.size(), "pop index out of range"));
            if (!value) throw py::index_error("pop index out of range");
            return to_str(*value);
          },
          py::arg("index") = -1)
      .def("index",
           [](const ToolNameList& l, py::handle name) {
             std::optional<std::size_t> at;
             // A value that is not a str leaves the result empty and so raises the same ValueError
             // as an absent name.
             if (PyUnicode_Check(name.ptr())) at = l.index(name_arg(name));
             if (!at) throw py::value_error(py::repr(name).cast<std::string>() + " is not in list");
             return *at;
           })
      .def("count",
           [](const ToolNameList& l, py::handle name) {
             return PyUnicode_Check(name.ptr()) ? l.count(name_arg(name)) : std::size_t{0};
           })
      .def("clear", &ToolNameList::clear)
      .def("copy", [](const ToolNameList& l) { return as_list(l); })
      .def("reverse", [](ToolNameList& l) { edit_as_list(l, [](py::list& c) { c.attr("reverse")(); }); })
      .def(
          "sort",
          [](ToolNameList& l, py::object key, bool reverse) {
            edit_as_list(l, [&](py::list& c) { c.attr("sort")(py::arg("key") = key, py::arg("reverse") = reverse); });
          },
          py::kw_only(), py::arg("key") = py::none(), py::arg("reverse") = false);
  // Equality follows content that can change, so the object is unhashable, as a list is.
  cls.attr("__hash__") = py::none();
  // Makes isinstance tests against MutableSequence succeed, but registering supplies no mixin
  // methods, so each list method has to be bound above.
  py::module_::import("collections.abc").attr("MutableSequence").attr("register")(cls);
}

// Requires a handle that holds a PyRef, because the registry has erased the type;
// register_platform_tool stores exactly that.
py::object tool_of(const vt::ai::PlatformToolRegistry::Handle& h) {
  return std::static_pointer_cast<const PyRef>(h)->object();
}

}  // namespace

PYBIND11_MODULE(builtin_tools, m) {
  vt::bind::install_common(m);
  m.doc() = "The registry through which a host adds platform tools to the assistant's general agent.";
  bind_name_list(m);
  // Wraps the existing object by reference; its mutex makes it impossible to copy, and a copy
  // would no longer be the shared list.
  py::object names = py::cast(&vt::ai::allowed_tool_names(), py::return_value_policy::reference);
  m.attr("_ALLOWED_TOOL_NAMES") = names;

  m.def(
      "register_platform_tool",
      [](py::object tool) {
        // The name is read before anything changes: a tool without one
        // leaves the registry and the allowed names as they were.
        std::string name = text_of(tool.attr("name"), "a tool's name");
        auto handle = std::make_shared<PyRef>(tool);
        // The result is ignored, so a repeated name raises nothing and the first tool stays.
        vt::ai::platform_tools().register_tool(name, std::move(handle));
      },
      py::arg("tool"),
      "Registers a host tool for assistants constructed from now on and puts its name on the allowed "
      "tool names. The first registration of a name wins; later ones are ignored.");
  m.def(
      "iter_builtin_tools",
      []() {
        auto handles = vt::ai::platform_tools().snapshot();
        py::tuple out(handles.size());
        for (std::size_t i = 0; i < handles.size(); ++i) out[i] = tool_of(handles[i]);
        return out;
      },
      "The registered tools in registration order, as a tuple (a snapshot).");
  // The returned handles are dropped at the end of the statement, after the registry's lock is
  // released and with the GIL held, as releasing Python objects requires.
  m.def(
      "reset_builtin_tools",
      []() { vt::ai::platform_tools().reset(); },
      "Takes every registered tool's name off the allowed tool names (built-in names included) and "
      "empties the registry.");
  // Python calls this only when normal module lookup fails. _TOOLS is therefore built afresh at
  // each access, and editing the returned list does not change the registry.
  m.def("__getattr__", [](const std::string& name) -> py::object {
    if (name == "_TOOLS") {
      py::list out;
      for (const auto& h : vt::ai::platform_tools().snapshot()) out.append(tool_of(h));
      return out;
    }
    throw py::attribute_error("module 'core.ai.builtin_tools' has no attribute '" + name + "'");
  });
}
