// taskloom.llm.host_frame: the trusted host frame (a tuple of texts the host
// vouches for) installed around model invocations.
//
//   with use_host_frame(("tenant: acme", "surface: crm")):
//       host_frame_messages(messages)   # the frame as a system message first
#include <pybind11/pybind11.h>

#include <string>

#include "bind/module.hpp"
#include "taskloom/scope_py.hpp"

namespace py = pybind11;
namespace tl = vt::taskloom;
using tl::pyb::VarScope;

namespace {

// The exact dict test comes first and spares the common case the import and the slower
// abstract-class check.
bool is_mapping(py::handle obj) {
  return PyDict_Check(obj.ptr()) || py::isinstance(obj, py::module_::import("collections.abc").attr("Mapping"));
}

}  // namespace

PYBIND11_MODULE(host_frame, m) {
  vt::bind::install_common(m);
  m.doc() = "Trusted host frame installed around model invocations.";

  // The variable is kept in a heap object that is never deleted, so no destructor drops a Python
  // reference after the interpreter has shut down. The functions below capture the pointer and
  // share this one variable.
  auto* frame_var = new py::object(tl::pyb::new_context_var("taskloom_host_frame", py::tuple()));
  m.add_object("HOST_FRAME_VAR", *frame_var);
  tl::pyb::bind_var_scope(m, "_HostFrameScope", "Installs a host frame while entered.");

  m.def(
      "use_host_frame",
      [frame_var](py::object frame) {
        // None counts as an empty frame. Any iterable is turned into a tuple, so a bare str would
        // become one text per character.
        py::tuple texts = frame.is_none() ? py::tuple() : py::tuple(frame);
        return VarScope(*frame_var, texts);
      },
      py::arg("frame"),
      "A scope in which `frame` (a tuple of trusted host-context texts) is the installed host frame. "
      "An empty tuple installs none.");
  m.def(
      "current_host_frame", [frame_var]() { return tl::pyb::context_var_get(*frame_var); },
      "The installed host frame: a tuple, empty when none is installed.");
  m.def(
      "host_frame_messages",
      [frame_var](py::object messages) {
        py::list out;
        py::tuple frame = tl::pyb::context_var_get(*frame_var);
        // A new list (py::list(obj) would share a list).
        py::list given = py::reinterpret_steal<py::list>(PySequence_List(messages.ptr()));
        if (!given) throw py::error_already_set();
        // With no frame the copy is returned, so the caller can change the result in either case
        // without altering its own list.
        if (py::len(frame) == 0) return given;
        std::string text;
        // The separator goes before each text but the first: ("tenant: acme", "surface: crm")
        // becomes two lines with no trailing newline.
        for (size_t i = 0; i < frame.size(); ++i) {
          if (i) text += "\n";
          text += py::str(frame[i]).cast<std::string>();
        }
        // The frame takes the form of the messages it goes ahead of.
        py::object head;
        // The first message decides the form: a mapping gets a role/content dict, a tuple a
        // ("system", text) pair, anything else a SystemMessage. An empty list gets the dict form.
        if (py::len(given) == 0 || is_mapping(given[0])) {
          py::dict d;
          d["role"] = "system";
          d["content"] = text;
          head = d;
        } else if (PyTuple_Check(py::handle(given[0]).ptr())) {
          head = py::make_tuple("system", text);
        } else {
          // Imported at the time of the call, so loading this module does not itself import
          // taskloom.schema.
          head = py::module_::import("taskloom.schema").attr("SystemMessage")(text);
        }
        out.append(head);
        for (py::handle msg : given) out.append(msg);
        return out;
      },
      py::arg("messages"),
      "A new list: the installed host frame as one system message (its texts, one per line), then the "
      "messages. Without a host frame, a plain copy of the list.");
}
