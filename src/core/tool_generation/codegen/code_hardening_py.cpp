// core.tool_generation.codegen.code_hardening: the static hardening scan of
// generated code. CPython's own parser builds the tree (compile with
// PyCF_ONLY_AST: grammar, messages and lines are the interpreter's; nothing
// runs); the walk here flattens it into node views in ast.walk order and the
// rules (vt::toolgen::hardening) judge them. A signal, not a containment
// boundary: it is a deny-list, and aliases or reflection pass it.
//
//   result = scan(code)      # SecurityResult(ok=..., violations=[...])
#include <pybind11/pybind11.h>

#include <deque>
#include <unordered_map>
#include <vector>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/tool_generation/hardening.hpp"

namespace py = pybind11;
namespace hd = vt::toolgen::hardening;
using hd::NodeKind;
using hd::NodeView;

namespace {

// What the walk needs to know about one AST class, worked out the first time that class is met:
// the kind the rules judge it by and the fields that may hold children.
struct TypeInfo {
  NodeKind kind = NodeKind::Other;
  bool is_name = false, is_attribute = false, is_constant = false;
  std::vector<py::object> fields;  // interned names, in _fields order
};

// Holds the AST classes, attribute names and Python callables a scan needs, plus the per-class
// cache. One instance serves all scans and the cache grows during a walk, so walking needs the
// GIL.
struct Walker {
  PyObject* ast_base = nullptr;  // _ast.AST
  // Borrowed pointers, valid while the _ast module keeps its classes. Node types are compared with
  // them by identity, so a subclass would not match.
  PyTypeObject *import_t, *importfrom_t, *attribute_t, *name_t, *call_t, *constant_t;
  py::object s_lineno, s_names, s_name, s_module, s_attr, s_id, s_func, s_value, s_keywords, s_arg, s_shell;
  std::unordered_map<PyTypeObject*, TypeInfo> types;
  py::object compile;
  py::object violation_t, result_t;
  long only_ast = 0;

  Walker() {
    py::module_ ast = py::module_::import("_ast");
    ast_base = ast.attr("AST").ptr();
    auto t = [&](const char* n) { return reinterpret_cast<PyTypeObject*>(ast.attr(n).ptr()); };
    import_t = t("Import");
    importfrom_t = t("ImportFrom");
    attribute_t = t("Attribute");
    name_t = t("Name");
    call_t = t("Call");
    constant_t = t("Constant");
    only_ast = py::int_(ast.attr("PyCF_ONLY_AST"));
    // Interned names let the many attribute lookups in a walk reuse one string object and its
    // hash.
    auto intern = [](const char* s) { return py::reinterpret_steal<py::object>(PyUnicode_InternFromString(s)); };
    s_lineno = intern("lineno");
    s_names = intern("names");
    s_name = intern("name");
    s_module = intern("module");
    s_attr = intern("attr");
    s_id = intern("id");
    s_func = intern("func");
    s_value = intern("value");
    s_keywords = intern("keywords");
    s_arg = intern("arg");
    s_shell = intern("shell");
    compile = py::module_::import("builtins").attr("compile");
    py::module_ models = py::module_::import("core.tool_generation.models");
    violation_t = models.attr("SecurityViolation");
    result_t = models.attr("SecurityResult");
  }

  // Returns the cached entry, creating it on first sight. A reference into an unordered_map
  // survives later inserts, so the caller may hold it while the cache grows.
  const TypeInfo& info(PyTypeObject* type) {
    auto it = types.find(type);
    if (it != types.end()) return it->second;
    TypeInfo ti;
    if (type == import_t) ti.kind = NodeKind::Import;
    else if (type == importfrom_t) ti.kind = NodeKind::ImportFrom;
    else if (type == attribute_t) ti.kind = NodeKind::Attribute;
    else if (type == name_t) ti.kind = NodeKind::Name;
    else if (type == call_t) ti.kind = NodeKind::Call;
    ti.is_constant = type == constant_t;
    // A class without _fields gets an empty tuple and is treated as having no children.
    py::object fields = py::getattr(reinterpret_cast<PyObject*>(type), "_fields", py::tuple());
    for (py::handle f : fields) {
      PyObject* s = f.ptr();
      // PyUnicode_InternInPlace may swap the pointer for the interned copy and release the old
      // one. It needs a reference of its own, since f is only borrowed; the result is then owned
      // by fields.
      Py_INCREF(s);
      PyUnicode_InternInPlace(&s);
      ti.fields.push_back(py::reinterpret_steal<py::object>(s));
    }
    return types.emplace(type, std::move(ti)).first->second;
  }

  // A new reference or null (attribute missing: skipped, as ast.iter_fields does).
  static PyObject* get(PyObject* node, const py::object& name) {
    PyObject* v = PyObject_GetAttr(node, name.ptr());
    if (!v) {
      // Only a missing attribute counts as absent. It must be cleared, or the pending error would
      // surface in a later, unrelated C API call; other errors propagate.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
      PyErr_Clear();
    }
    return v;
  }

  // Null and non-string values become an empty string. That covers "from . import x", whose module
  // is None.
  static std::string text(PyObject* s) {
    if (!s || !PyUnicode_Check(s)) return {};
    return vt::bind::utf8_text(s, "identifier");
  }

  int line_of(PyObject* node) const {
    py::object l = py::reinterpret_steal<py::object>(get(node, s_lineno));
    if (!l || !PyLong_Check(l.ptr())) return 0;
    return static_cast<int>(PyLong_AsLong(l.ptr()));
  }

  bool is_ast(PyObject* o) const { return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(ast_base)); }

  // The view of one node, when its kind can give a finding.
  void view(PyObject* node, const TypeInfo& ti, std::vector<NodeView>& out) {
    switch (ti.kind) {
      case NodeKind::Other:
        return;
      case NodeKind::Name:
      case NodeKind::Attribute: {
        // For "x.__class__" the Attribute node yields "__class__" and its inner Name yields "x";
        // each is tested on its own.
        py::object ident = py::reinterpret_steal<py::object>(get(node, ti.kind == NodeKind::Name ? s_id : s_attr));
        std::string id = text(ident.ptr());
        if (!hd::is_dunder(id)) return;  // cheap pre-filter; the rules decide
        NodeView v;
        v.kind = ti.kind;
        v.ident = std::move(id);
        v.line = line_of(node);
        out.push_back(std::move(v));
        return;
      }
      // One view covers the whole statement: "import os, sys as s" gives the names "os" and "sys".
      // The real module name is taken, not the alias.
      case NodeKind::Import: {
        NodeView v;
        v.kind = NodeKind::Import;
        py::object names = py::reinterpret_steal<py::object>(get(node, s_names));
        if (names)
          for (py::handle alias : names) {
            py::object n = py::reinterpret_steal<py::object>(get(alias.ptr(), s_name));
            v.names.push_back(text(n.ptr()));
          }
        v.line = line_of(node);
        out.push_back(std::move(v));
        return;
      }
      case NodeKind::ImportFrom: {
        NodeView v;
        v.kind = NodeKind::ImportFrom;
        py::object mod = py::reinterpret_steal<py::object>(get(node, s_module));
        // Only the module is kept: "from os import path" gives "os".
        v.ident = text(mod.ptr());
        v.line = line_of(node);
        out.push_back(std::move(v));
        return;
      }
      // Two callee shapes are recognized: "eval(x)" gives Name with "eval", and "os.system(x)"
      // gives NameDotAttr with "os" and "system". A longer chain such as "a.b.c()" keeps the
      // default callee, but its keywords are still recorded.
      case NodeKind::Call: {
        NodeView v;
        v.kind = NodeKind::Call;
        py::object func = py::reinterpret_steal<py::object>(get(node, s_func));
        if (func && Py_TYPE(func.ptr()) == name_t) {
          v.callee = NodeView::Callee::Name;
          v.callee_name = text(py::reinterpret_steal<py::object>(get(func.ptr(), s_id)).ptr());
        } else if (func && Py_TYPE(func.ptr()) == attribute_t) {
          py::object obj = py::reinterpret_steal<py::object>(get(func.ptr(), s_value));
          if (obj && Py_TYPE(obj.ptr()) == name_t) {
            v.callee = NodeView::Callee::NameDotAttr;
            v.callee_name = text(py::reinterpret_steal<py::object>(get(obj.ptr(), s_id)).ptr());
            v.callee_attr = text(py::reinterpret_steal<py::object>(get(func.ptr(), s_attr)).ptr());
          }
        }
        py::object kws = py::reinterpret_steal<py::object>(get(node, s_keywords));
        if (kws)
          for (py::handle kw : kws) {
            py::object arg = py::reinterpret_steal<py::object>(get(kw.ptr(), s_arg));
            // For "**opts" the keyword's arg is None, so it fails the string test and counts as
            // not shell.
            bool shell = arg && PyUnicode_Check(arg.ptr()) && PyUnicode_Compare(arg.ptr(), s_shell.ptr()) == 0;
            bool is_true = false;
            if (shell) {
              py::object val = py::reinterpret_steal<py::object>(get(kw.ptr(), s_value));
              if (val && Py_TYPE(val.ptr()) == constant_t) {
                py::object c = py::reinterpret_steal<py::object>(get(val.ptr(), s_value));
                // Compared by identity, so the value must be the literal True.
                is_true = c && c.ptr() == Py_True;
              }
            }
            // One entry per keyword, in source order: "run(cmd, shell=True, check=True)" gives
            // true, false.
            v.keyword_shell_true.push_back(shell && is_true);
          }
        v.line = line_of(node);
        out.push_back(std::move(v));
        return;
      }
    }
  }

  // ast.walk's order: breadth first, children in field order.
  std::vector<NodeView> walk(PyObject* root) {
    std::vector<NodeView> out;
    // The queue owns a reference to each waiting node. For "import os" followed by "eval(x)" the
    // order is Module, Import, Expr, alias, Call, then the two Names, and views come out for the
    // Import and the Call.
    std::deque<py::object> todo;
    todo.push_back(py::reinterpret_borrow<py::object>(root));
    while (!todo.empty()) {
      py::object node = std::move(todo.front());
      todo.pop_front();
      const TypeInfo& ti = info(Py_TYPE(node.ptr()));
      for (const auto& f : ti.fields) {
        PyObject* v = get(node.ptr(), f);
        if (!v) continue;
        // Takes ownership of what get returned, so the reference is released on each path unless
        // it moves into the queue.
        py::object value = py::reinterpret_steal<py::object>(v);
        if (PyList_Check(v)) {
          Py_ssize_t n = PyList_GET_SIZE(v);
          for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyList_GET_ITEM(v, i);
            // List entries that are not nodes, such as None or plain strings, are skipped. The
            // item is borrowed from the list, so the queue takes its own reference.
            if (is_ast(item)) todo.push_back(py::reinterpret_borrow<py::object>(item));
          }
        } else if (is_ast(v)) {
          todo.push_back(std::move(value));
        }
      }
      view(node.ptr(), ti, out);
    }
    return out;
  }
};

// Built on the first scan, and never deleted, so its Python references are not dropped after
// interpreter shutdown. If the constructor throws, the next call tries again.
Walker& walker() {
  static Walker* w = new Walker();  // lives with the interpreter
  return *w;
}

py::object scan(vt::bind::As<"str"> code) {
  // Checked by hand because compile would also take bytes or a ready-made tree, while the steps
  // below need text.
  if (!PyUnicode_Check(code.ptr()))
    throw py::type_error("scan() argument 'code' must be str, not " +
                         std::string(py::str(code.get_type().attr("__name__"))));
  std::vector<hd::Finding> findings;
  Walker& w = walker();
  // The format passes the code, file name and mode, then the flags as a long. With the AST-only
  // flag, compile returns a tree instead of a code object.
  PyObject* tree = PyObject_CallFunction(w.compile.ptr(), "Ossl", code.ptr(), "<unknown>", "exec", w.only_ast);
  if (!tree) {
    // SyntaxError and its subclasses, such as IndentationError, become a finding; anything else,
    // such as MemoryError, goes to the caller.
    if (!PyErr_ExceptionMatches(PyExc_SyntaxError)) throw py::error_already_set();
    // Takes over the pending error, which leaves the interpreter's error state clear for the
    // attribute reads that follow.
    py::error_already_set err;
    py::object exc = err.value();
    py::object msg = py::getattr(exc, "msg", py::none());
    py::object lineno = py::getattr(exc, "lineno", py::none());
    std::string message = msg.is_none() ? std::string() : vt::bind::str_text(msg);
    std::optional<int> line;
    // lineno can be None; line then stays empty and the violation reports None.
    if (PyLong_Check(lineno.ptr())) line = static_cast<int>(PyLong_AsLong(lineno.ptr()));
    findings.push_back(hd::unparseable(message, line));
  } else {
    py::object root = py::reinterpret_steal<py::object>(tree);
    // The views hold copied strings and numbers, so the rules judge them without touching Python
    // objects.
    std::vector<NodeView> views = w.walk(root.ptr());
    hd::check_tree(views, findings);
    // The UTF-8 copy is made while the GIL is held. The secret check then uses only C++ data, so
    // other Python threads can run meanwhile.
    std::string text = vt::bind::utf8_text(code, "code");
    vt::bind::without_gil([&] { hd::check_secrets(text, findings); });
  }
  py::object violation = w.violation_t;
  py::list out;
  // The findings become Python violations here, with the GIL held again, in the order the checks
  // appended them.
  for (const auto& f : findings)
    out.append(violation(py::arg("rule_id") = f.rule_id, py::arg("message") = vt::bind::py_text(f.message),
                         py::arg("line") = f.line ? py::object(py::int_(*f.line)) : py::object(py::none())));
  // ok is true only when there are no findings, so an unparseable source is never ok.
  return w.result_t(py::arg("ok") = py::bool_(findings.empty()), py::arg("violations") = out);
}

}  // namespace

PYBIND11_MODULE(code_hardening, m) {
  vt::bind::install_common(m);
  m.doc() = "The hardening scan of generated code: dangerous imports and calls, dunder access, shell=True, secrets.";
  py::module_::import("core.tool_generation.models");
  // The native rule tables are mirrored as frozensets for Python readers. scan does not read these
  // attributes, so rebinding one does not change its results.
  py::set calls, modules, attrs;
  for (const auto& c : hd::banned_calls()) calls.add(py::str(c));
  for (const auto& c : hd::dangerous_modules()) modules.add(py::str(c));
  for (const auto& [a, b] : hd::banned_attr()) attrs.add(py::make_tuple(a, b));
  m.attr("_BANNED_CALLS") = py::module_::import("builtins").attr("frozenset")(calls);
  m.attr("_DANGEROUS_MODULES") = py::module_::import("builtins").attr("frozenset")(modules);
  m.attr("_BANNED_ATTR") = py::module_::import("builtins").attr("frozenset")(attrs);
  // Python's re compiles the dunder and secret patterns here, so each must also be valid in its
  // syntax, or importing the module fails.
  py::object re = py::module_::import("re");
  m.attr("_DUNDER") = re.attr("compile")(std::string(hd::kDunderPattern));
  py::list secrets;
  for (const auto& d : hd::secret_detectors()) secrets.append(py::make_tuple(d.rule, re.attr("compile")(d.pattern)));
  m.attr("_SECRET_RE") = secrets;
  m.def("scan", &scan, py::arg("code"), "Scan a tool's source; a syntax error is one 'unparseable' finding.");
}
