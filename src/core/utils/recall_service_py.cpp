// core.utils.recall_service: memory compaction through the agent
// framework's MemoryManager. The manager class is read from this module's
// `MemoryManager` attribute on every call, and the process-wide instance
// lives in `_service_singleton`.
#include <pybind11/pybind11.h>

#include <string>

#include "bind/annotated.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "core/utils/recall_service.hpp"

namespace py = pybind11;
namespace rs = vt::recall_service;

namespace {

// Holds what one service needs for compact_memory; the memory manager itself is not kept here but
// made anew inside each call.
struct RecallService {
  py::object config;
  py::object data_dir;  // str or None
};

// The size is passed along because a string_view need not end in a null character.
py::str text(std::string_view s) { return py::str(s.data(), s.size()); }

// The text form of config.paths.state_dir when it is set and non-empty.
py::object data_dir_of(py::handle config) {
  py::object state_dir = config.attr("paths").attr("state_dir");
  // A truth test can run Python code and fail; -1 means a Python error is already set and has to
  // be thrown on, not read as true.
  int truth = PyObject_IsTrue(state_dir.ptr());
  if (truth < 0) throw py::error_already_set();
  return truth ? py::object(py::str(state_dir)) : py::object(py::none());
}

}  // namespace

PYBIND11_MODULE(recall_service, m) {
  vt::bind::install_common(m);
  m.doc() = "Memory compaction through the agent framework's memory manager, with a process-wide service.";

  py::object logger = py::module_::import("logging").attr("getLogger")(text(rs::kLoggerName));
  m.attr("logger") = logger;
  m.attr("MemoryManager") = py::module_::import("taskloom.agents.memory.memory_manager").attr("MemoryManager");
  m.attr("_service_singleton") = py::none();
  py::handle module = m;  // the module outlives everything bound in it

  py::class_<RecallService>(m, "RecallService", "Runs the framework's memory compaction for one user, org and scope.")
      .def(py::init([](py::object config) {
             // Read before config is moved from. Braces evaluate left to right, so calling
             // data_dir_of inside the return would hand it an emptied object.
             py::object data_dir = data_dir_of(config);
             return RecallService{std::move(config), std::move(data_dir)};
           }),
           py::arg("config"))
      .def_property_readonly("_config", [](const RecallService& s) { return s.config; })
      .def_property_readonly("_data_dir", [](const RecallService& s) { return s.data_dir; })
      .def(
          "compact_memory",
          [module, logger](const RecallService& self, vt::bind::As<"str"> user_id, vt::bind::As<"str"> org_id,
                           vt::bind::As<"str"> scope,
                           py::kwargs kwargs) -> py::object {
            // Logged outside the try, so an exception raised by this call reaches the caller
            // instead of becoming the failure reply.
            logger.attr("info")(text(rs::kTriggering), user_id, org_id, scope);
            try {
              // Building the manager is inside the try: a constructor that raises gives the same
              // reply as a compact() that raises.
              py::object manager = module.attr("MemoryManager")(py::arg("user_id") = user_id,
                                                                 py::arg("org_id") = org_id,
                                                                 py::arg("data_dir") = self.data_dir);
              py::dict call_kwargs;
              call_kwargs["scope"] = scope;
              // The extra keywords cannot replace scope, since a scope keyword is bound to the
              // named parameter and does not reach kwargs.
              for (auto [k, v] : kwargs) call_kwargs[k] = v;
              py::object result = manager.attr("compact")(**call_kwargs);
              logger.attr("info")(text(rs::kCompleted), user_id, org_id, scope, result);
              return result;
            } catch (py::error_already_set& e) {
              // Interruptions and exit requests are not failures to report.
              if (!e.matches(PyExc_Exception)) throw;
              // Passing the exception as exc_info puts its traceback in the log, the one place
              // where the cause is kept; the reply says nothing of it.
              logger.attr("error")(text(rs::kFailed), user_id, org_id, scope, py::arg("exc_info") = e.value());
              return vt::bind::to_py(rs::failure_reply());
            }
          },
          py::arg("user_id"), py::arg("org_id"), py::arg("scope") = text(rs::kDefaultScope),
          "The framework's compaction result, or {'error': 'Compaction failed', 'success': False}.");

  m.def(
      "get_recall_service",
      [module](py::object config) -> py::object {
        // Once an instance exists it is returned as it is, and the config of a later call is not
        // looked at.
        py::object current = module.attr("_service_singleton");
        if (!current.is_none()) return current;
        // The class is looked up on the module, so a replacement set there is the one that gets
        // built.
        py::object made = module.attr("RecallService")(config);
        // Another thread may have built one while this one ran Python code.
        current = module.attr("_service_singleton");
        if (!current.is_none()) return current;
        module.attr("_service_singleton") = made;
        return made;
      },
      py::arg("config"), "The process-wide RecallService, built from the first configuration given.");
}
