// Shared internals of the core.integrations.linked_inquiry_service binding,
// so the executors and the answer text can live in their own files.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "bind/convert.hpp"
#include "core/integrations/linked_inquiry/planning.hpp"

namespace vt::linked_py {

namespace py = pybind11;
using vt::bind::truthy;

// hasattr that lets every error but AttributeError through (Ctrl-C in a
// property among them), where pybind11's would swallow it.
inline bool has_attr(py::handle obj, const char* name) {
  PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
  if (v) {
    Py_DECREF(v);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

struct OpenApiIndexCache;

struct Service {
  py::object connections, llm, openapi_cache, spanlo;
  // Prepared indexes of the lists in openapi_cache (made on first use).
  std::shared_ptr<OpenApiIndexCache> openapi_index{};
};

py::object opt_text(const std::optional<std::string>& s);
// A QueryPlan record from a C++ plan.
py::object to_record(const vt::linked::Plan& p);
py::object opt_plan(const std::optional<vt::linked::Plan>& p);
std::optional<std::string> opt_attr_text(py::handle obj, const char* name);
// The planning-relevant settings of a SavedConnection (duck-typed).
vt::linked::ConnectionFacts facts_of(py::handle conn);
// The connection settings shown to the planning model (DSN password masked).
py::dict connection_facts(py::handle conn);
// The module's `logger`.
py::object logger();
double perf_counter();
// The value text of a connection's system_type.
std::string kind_text(py::handle conn);
py::dict trace_dict(py::handle trace);
py::list first_n(py::handle list, std::size_t n);
py::dict rows_result(py::object rows);

// Whether a map at any depth has a key that is not text.
bool has_non_text_keys(py::handle value, int depth = 0);
// The connected query entry and its answer text.
void bind_answer(py::module_& m, py::class_<Service>& svc);

}  // namespace vt::linked_py
