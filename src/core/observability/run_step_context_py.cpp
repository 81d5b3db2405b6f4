// core.observability.run_step_context: the workflow run and step of the
// current execution context, in the context variable vt_run_step_context,
// so nested calls see it and other threads and asyncio tasks do not. The
// call spans read it through workflow_span_attributes().
#include <pybind11/pybind11.h>

#include "bind/annotated.hpp"
#include "bind/contextvar.hpp"
#include "bind/convert.hpp"
#include "bind/module.hpp"

namespace py = pybind11;

namespace {

// A str, or an instance of a str subclass, is kept as the same object; anything else goes through
// Python's str(), so None would become "None".
py::str as_text(py::handle v) { return PyUnicode_Check(v.ptr()) ? py::reinterpret_borrow<py::str>(v) : py::str(v); }

// A new record each time: a record handed out earlier never changes.
py::dict record(py::handle workflow, py::handle workflow_id, py::handle step) {
  py::dict r;
  r["workflow"] = as_text(workflow);
  r["workflow_id"] = as_text(workflow_id);
  r["step"] = as_text(step);
  return r;
}

// A null token_ means the scope is not entered. enter() fills it and exit() empties it, so one
// object can be used again after it is left, but not nested within itself.
class WorkflowScope {
 public:
  WorkflowScope(const vt::bind::ContextVar* var, py::object wf, py::object id, py::object step)
      : var_(var), wf_(std::move(wf)), id_(std::move(id)), step_(std::move(step)) {}
  void enter() {
    // A second entry would overwrite the token and lose the way back to the value before the
    // first.
    if (token_) throw py::value_error("workflow_scope is already entered");
    // The record is built before the variable is set, so a failed conversion leaves the scope not
    // entered.
    token_ = var_->set(record(wf_, id_, step_));
  }
  bool exit(py::handle, py::handle, py::handle) {
    if (!token_) throw py::value_error("workflow_scope was not entered");
    // The token leaves the member before reset runs, so the scope counts as left even if reset
    // throws.
    py::object token = std::move(token_);
    token_ = py::object();
    var_->reset(token);
    return false;  // an error of the body passes on unchanged
  }

 private:
  // Not owned; the module keeps the variable alive by never deleting it.
  const vt::bind::ContextVar* var_;
  py::object wf_, id_, step_;
  py::object token_;
};

}  // namespace

PYBIND11_MODULE(run_step_context, m) {
  vt::bind::install_common(m);
  m.doc() = "The workflow run and step of the current execution context, for call spans.";

  // Leaked: the variable must outlive every module-level reference to it.
  const auto* var = new vt::bind::ContextVar("vt_run_step_context", py::none());
  m.attr("vt_run_step_context") = var->object();

  m.def(
      "set_run_step_context",
      [var](vt::bind::As<"str"> workflow, vt::bind::As<"str"> workflow_id, vt::bind::As<"str"> step) {
        return var->set(record(workflow, workflow_id, step));
      },
      py::kw_only(), py::arg("workflow"), py::arg("workflow_id") = "", py::arg("step") = "",
      "Make a run-step record active; returns the token that undoes it.");
  m.def(
      "reset_run_step_context", [var](py::object token) { var->reset(token); }, py::arg("token"),
      "Restore the value that was active before the set that produced `token`.");
  m.def(
      "set_step",
      [var](vt::bind::As<"str"> step) -> py::object {
        py::object current = var->get(py::none());
        if (current.is_none()) return py::none();
        // The active record may already be in a caller's hands, so the step is changed in a copy.
        // PyDict_Copy returns a new reference, hence the steal, or null with a Python error set.
        auto copy = py::reinterpret_steal<py::dict>(PyDict_Copy(current.ptr()));
        if (!copy) throw py::error_already_set();
        copy["step"] = as_text(step);
        // This token leads back to the record with the previous step, not to the state before the
        // run.
        return var->set(copy);
      },
      py::arg("step"), "Move the active run to `step`; None (and no change) when no run is active.");
  m.def(
      "get_run_step_context", [var]() { return var->get(py::none()); }, "The active run-step record, or None.");
  m.def(
      "workflow_span_attributes",
      [var]() {
        py::dict out;
        py::object current = var->get(py::none());
        if (current.is_none()) return out;
        for (auto kv : vt::bind::items_of(current)) {
          py::tuple item = py::reinterpret_borrow<py::tuple>(kv);
          // With workflow "build", an empty workflow_id and step "test", only workflow and step
          // are copied.
          if (vt::bind::truthy(item[1])) out[item[0]] = item[1];
        }
        return out;
      },
      "The non-empty entries of the active record, for span attributes.");
  // No constructor is bound, so Python code gets a scope from workflow_scope(). __enter__ returns
  // None, which is what an "as" clause receives.
  py::class_<WorkflowScope>(m, "_WorkflowScope")
      .def("__enter__", [](WorkflowScope& s) { s.enter(); })
      .def("__exit__", &WorkflowScope::exit);
  // Creating the scope changes nothing; the variable is set on __enter__.
  m.def(
      "workflow_scope",
      [var](vt::bind::As<"str"> workflow, vt::bind::As<"str"> workflow_id, vt::bind::As<"str"> step) {
        return WorkflowScope(var, std::move(workflow), std::move(workflow_id), std::move(step));
      },
      py::kw_only(), py::arg("workflow"), py::arg("workflow_id") = "", py::arg("step") = "",
      "A scope that sets the run-step record on entry and restores the previous one on exit.");
  // After this, set_step and workflow_span_attributes behave as with no active run.
  m.def(
      "_reset_for_tests", [var]() { var->set(py::none()); }, "Set the variable to None here, keeping no token.");
  // A star import leaves out vt_run_step_context, which stays reachable as a module attribute.
  m.attr("__all__") = py::make_tuple("set_run_step_context", "reset_run_step_context", "set_step",
                                     "get_run_step_context", "workflow_span_attributes", "workflow_scope");
}
