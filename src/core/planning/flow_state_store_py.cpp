// core.planning.flow_state_store: TaskStatus, the ProcessState record and
// the FlowStateStore over core/planning/flow_state_store.hpp. File work runs
// with the GIL released; missing keys come back as KeyError carrying the
// caller's own object.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bind/annotated.hpp"
#include "bind/enums.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/planning/flow_state_store.hpp"
#include "core/planning/py_support.hpp"

namespace py = pybind11;
namespace pl = vt::planning;
using pl::pyb::factory_marker;
using Json = vt::json::Value;

// Converts Python calls into calls on the C++ store and turns the JSON maps it returns into Python
// records. Methods that read or write a document share one path: arguments become plain C++ values
// while the GIL is held, guarded runs the core call, and state_to_py builds a ProcessState where a
// state comes back. Such a record is detached from the store, so editing it leaves the disk alone
// until _persist is called with it. The module's status enum is created at import, and later
// conversions go through the cached lookup in statuses().
VT_STR_ENUM_CASTER(vt::planning::TaskStatus, "core.planning.flow_state_store")

namespace {

// The enum caster above spells the same module name as a literal, so a rename has to change both.
constexpr const char* kModule = "core.planning.flow_state_store";

struct ProcessState {
  // Plain object references: copying a ProcessState shares its nested maps instead of duplicating
  // them.
  py::object workflow_id, plan_id, status, waves, approvals, updated_ts;
};

struct Store {
  // Shared, so a copied Store still works on the same core object.
  std::shared_ptr<pl::FlowStateStore> core;
  py::object base;  // pathlib.Path
};

const vt::bind::StrEnum<pl::TaskStatus>& statuses() { return vt::bind::StrEnum<pl::TaskStatus>::cached(kModule); }

// The text of an id as Python formats it into a file name, and the bytes
// Python's open would use for it (os.fsencode: UnicodeEncodeError for a
// surrogate that names no byte).
pl::WorkflowName workflow_name(py::handle workflow_id) {
  py::str text = pl::pyb::text_form(workflow_id);
  // os.fsencode is looked up through this static holder, so the import is not repeated for each
  // id.
  static vt::bind::Lazy<py::object> fsencode;
  // Runs before the text conversion below, so an id that cannot be a file name fails here first.
  // With a UTF-8 file system encoding, "é" gives the two bytes C3 A9.
  py::bytes raw = fsencode.get([] { return py::module_::import("os").attr("fsencode"); })(text);
  return {vt::bind::text_in(text, "workflow_id"), std::string(raw)};
}

// A map key or id as the document writes it: text, or an int's decimal form.
std::string key_text(py::handle v, const char* what) {
  if (PyUnicode_Check(v.ptr())) return vt::bind::text_in(v, what);
  // bool is a subclass of int and has to be excluded by hand. The int 3 becomes "3", while True
  // falls through to the TypeError, for example "task id must be str, not bool".
  if (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) return py::str(v).cast<std::string>();
  throw py::type_error(std::string(what) + " must be str, not " + Py_TYPE(v.ptr())->tp_name);
}

py::object state_to_py(const Json& s) {
  // Fills the record directly instead of calling the Python constructor, so no default is applied
  // here: all six keys are expected in the map, as the core's state maps carry them.
  return py::cast(ProcessState{vt::bind::to_py(s["workflow_id"]), vt::bind::to_py(s["plan_id"]),
                               vt::bind::to_py(s["status"]), vt::bind::to_py(s["waves"]),
                               vt::bind::to_py(s["approvals"]), vt::bind::to_py(s["updated_ts"])});
}

// Goes through the object's as_dict() method, so whatever offers that method is accepted, not just
// a ProcessState.
Json state_json(py::handle state) {
  vt::bind::ToJsonOptions opts;
  opts.default_str = true;  // anything else is written as its text form
  return vt::bind::to_json(state.attr("as_dict")(), opts);
}

// Runs a store call without the GIL; a missing key becomes KeyError(the caller's object).
template <class F>
auto guarded(py::handle workflow_id, py::handle wave_id, F&& f) {
  try {
    return vt::bind::without_gil(std::forward<F>(f));
  } catch (const pl::MissingKey& e) {
    switch (e.kind()) {
      case pl::MissingKey::Kind::Workflow:
        PyErr_SetObject(PyExc_KeyError, workflow_id.ptr());
        break;
      case pl::MissingKey::Kind::Wave:
        // Only mark passes a real wave id; the other callers name no wave and pass None.
        PyErr_SetObject(PyExc_KeyError, wave_id.ptr());
        break;
      case pl::MissingKey::Kind::Field:
        PyErr_SetObject(PyExc_KeyError, py::str(e.key()).ptr());
        break;
    }
    throw py::error_already_set();
  }
}

py::object subscript(py::handle mapping, py::handle key) {
  PyObject* v = PyObject_GetItem(mapping.ptr(), key.ptr());
  if (!v) throw py::error_already_set();
  // PyObject_GetItem returns a new reference, so it is taken over here without another increment.
  return py::reinterpret_steal<py::object>(v);
}

}  // namespace

PYBIND11_MODULE(flow_state_store, m) {
  vt::bind::install_common(m);
  m.doc() = "Durable live state of running workflows: one JSON document per workflow, written through on every "
            "change, locked per workflow across threads and processes.";

  auto status_enum = vt::bind::StrEnum<pl::TaskStatus>::create(m, {.doc = "The status of one task."});
  py::set terminal;
  // Failed is left out of this set: a failed task still has work to do.
  terminal.add(status_enum.to_py(pl::TaskStatus::Completed));
  m.attr("_TERMINAL") = terminal;

  m.def("_now_iso", &pl::now_iso, "The current UTC time as ISO-8601 text ('+00:00'; no fraction at a whole second).");

  py::class_<ProcessState> ps(m, "ProcessState", "The live runtime state of one workflow.");
  ps.def(py::init([](vt::bind::As<"str"> workflow_id, vt::bind::As<"str"> plan_id, vt::bind::As<"str"> status,
                     vt::bind::As<"dict[str, Any]"> waves, vt::bind::As<"dict[str, Any]"> approvals,
                     vt::bind::As<"str"> updated_ts) {
           // An omitted argument arrives as the marker object. Testing for it here takes the time
           // at each construction; a default computed in the signature would be fixed once, at
           // import.
           if (updated_ts.is(factory_marker())) updated_ts = py::str(pl::now_iso());
           return ProcessState{workflow_id, plan_id, status, pl::pyb::fresh_dict(waves), pl::pyb::fresh_dict(approvals),
                               updated_ts};
         }),
         py::arg("workflow_id"), py::arg("plan_id"), py::arg("status"),
         py::arg_v("waves", factory_marker(), "<factory>"), py::arg_v("approvals", factory_marker(), "<factory>"),
         py::arg_v("updated_ts", factory_marker(), "<factory>"));
  // The record stays mutable because _persist assigns updated_ts on the caller's object.
  vt::bind::def_record(ps, {.frozen = false, .dict_methods = {}}, vt::bind::field("workflow_id", &ProcessState::workflow_id),
                       vt::bind::field("plan_id", &ProcessState::plan_id), vt::bind::field("status", &ProcessState::status),
                       vt::bind::field("waves", &ProcessState::waves), vt::bind::field("approvals", &ProcessState::approvals),
                       vt::bind::field("updated_ts", &ProcessState::updated_ts));
  ps.def(
      "task_status",
      [](const ProcessState& s, vt::bind::As<"str"> wave_id, vt::bind::As<"str"> task_id) {
        // Looks up with the caller's own keys, unconverted, so an int key matches only an int key
        // in the map. The stored value then goes through the enum class, which raises ValueError
        // for a text that is no TaskStatus.
        return statuses().cls()(subscript(subscript(s.waves, wave_id), task_id));
      },
      py::arg("wave_id"), py::arg("task_id"), "The TaskStatus of one task (KeyError for an unknown wave or task).");
  ps.def(
      "as_dict",
      [](const ProcessState& s) {
        py::dict out;
        out["workflow_id"] = s.workflow_id;
        out["plan_id"] = s.plan_id;
        out["status"] = s.status;
        // The same dict object as in the record, so a change made through the returned map also
        // changes the record.
        out["waves"] = s.waves;
        out["approvals"] = s.approvals;
        out["updated_ts"] = s.updated_ts;
        return out;
      },
      "The document map: the six fields in order, the nested maps as they are.");
  ps.def_static(
      "from_dict",
      [](vt::bind::As<"dict[str, Any]"> data) {
        // The required keys are read in this order, so an empty map raises KeyError for
        // "workflow_id".
        py::object workflow_id = subscript(data, py::str("workflow_id"));
        py::object plan_id = subscript(data, py::str("plan_id"));
        py::object status = subscript(data, py::str("status"));
        // Returns a null object for an absent key, which differs from a key holding None:
        // {"waves": None} keeps None, while {} gets a new dict below.
        auto optional = [&](const char* key) -> py::object {
          const int has = PySequence_Contains(data.ptr(), py::str(key).ptr());
          if (has < 0) throw py::error_already_set();
          return has ? subscript(data, py::str(key)) : py::object();
        };
        py::object waves = optional("waves"), approvals = optional("approvals"), ts = optional("updated_ts");
        return ProcessState{workflow_id, plan_id, status, waves ? waves : py::dict(),
                            approvals ? approvals : py::dict(), ts ? ts : py::str(pl::now_iso())};
      },
      py::arg("data"), "A record from a document map; KeyError for a missing workflow_id, plan_id or status.");

  py::class_<Store> store(m, "FlowStateStore", "Workflow state documents under one base directory.");
  store.def(py::init([](py::object base_dir) {
              py::object path = py::module_::import("pathlib").attr("Path")(base_dir);
              // The core gets the path as file system bytes, so a directory name that is not valid
              // UTF-8 keeps its exact bytes.
              py::bytes raw = py::module_::import("os").attr("fsencode")(path);
              std::string bytes = raw;
              // The constructor creates directories, which is file work; the path was therefore
              // reduced to a C++ string beforehand.
              auto core = vt::bind::without_gil([&] { return std::make_shared<pl::FlowStateStore>(bytes); });
              return Store{core, path};
            }),
            py::arg("base_dir"));
  store.def_property_readonly("_base", [](const Store& s) { return s.base; }, "The base directory.");
  store.def(
      "_path",
      [](const Store& s, vt::bind::As<"str"> workflow_id) {
        auto name = workflow_name(workflow_id);
        auto p = s.core->path(name);
        // The core checks the id and builds the file name; only that last component is taken and
        // joined to the stored Path, so the result is a pathlib object under _base. fsdecode
        // reverses the fsencode applied to the id.
        return s.base.attr("joinpath")(py::module_::import("os").attr("fsdecode")(py::bytes(p.filename().string())));
      },
      py::arg("workflow_id"), "The document's path; ValueError for a separator, NUL or line break in the id.");
  store.def(
      "create",
      [](const Store& s, vt::bind::As<"str"> workflow_id, vt::bind::As<"str"> plan_id, vt::bind::As<"dict[str, list[str]]"> waves) {
        auto name = workflow_name(workflow_id);
        Json plan = vt::bind::to_json(plan_id);
        // A vector of pairs rather than a map, to keep the caller's order of waves and tasks.
        // {"w1": ["a", 2]} becomes one entry, "w1" with the tasks "a" and "2".
        std::vector<std::pair<std::string, std::vector<std::string>>> layout;
        for (py::handle kv : waves.attr("items")()) {
          auto pair = py::reinterpret_borrow<py::tuple>(kv);
          std::vector<std::string> tasks;
          for (py::handle t : pair[1]) tasks.push_back(key_text(t, "task id"));
          layout.emplace_back(key_text(pair[0], "wave id"), std::move(tasks));
        }
        return state_to_py(guarded(workflow_id, py::none(), [&] { return s.core->create(name, plan, layout); }));
      },
      py::arg("workflow_id"), py::arg("plan_id"), py::arg("waves"),
      "A new running workflow with every task pending; replaces any document of that id.");
  store.def(
      "get",
      [](const Store& s, vt::bind::As<"str"> workflow_id) {
        auto name = workflow_name(workflow_id);
        return state_to_py(guarded(workflow_id, py::none(), [&] { return s.core->get(name); }));
      },
      py::arg("workflow_id"), "The state read from disk; KeyError(workflow_id) when there is none.");
  store.def(
      "mark",
      [](const Store& s, vt::bind::As<"str"> workflow_id, vt::bind::As<"str"> wave_id, vt::bind::As<"str"> task_id, vt::bind::As<"str"> status) {
        auto name = workflow_name(workflow_id);
        // Converted before the core call, so a bad status is refused without the document being
        // touched.
        const pl::TaskStatus st = statuses().from_py(status);
        // create stores a wave keyed 1 as "1", but here the int 1 is a KeyError and the caller
        // must pass "1". The check comes before any file is read, so it wins even when the
        // workflow does not exist either.
        if (!PyUnicode_Check(wave_id.ptr())) {  // the document's waves are keyed by text
          PyErr_SetObject(PyExc_KeyError, wave_id.ptr());
          throw py::error_already_set();
        }
        const std::string wave = vt::bind::text_in(wave_id, "wave_id");
        // Unlike the wave id, an int is accepted here: task 2 addresses the stored "2".
        const std::string task = key_text(task_id, "task_id");
        return state_to_py(guarded(workflow_id, wave_id, [&] { return s.core->mark(name, wave, task, st); }));
      },
      py::arg("workflow_id"), py::arg("wave_id"), py::arg("task_id"), py::arg("status"),
      "Sets a task's status (adding an unknown task); a running workflow whose tasks are all completed completes.");
  store.def(
      "pause",
      [](const Store& s, vt::bind::As<"str"> workflow_id) {
        auto name = workflow_name(workflow_id);
        guarded(workflow_id, py::none(), [&] { s.core->pause(name); });
      },
      py::arg("workflow_id"), "Sets the workflow paused.");
  store.def(
      "resume",
      [](const Store& s, vt::bind::As<"str"> workflow_id) {
        auto name = workflow_name(workflow_id);
        guarded(workflow_id, py::none(), [&] { s.core->resume(name); });
      },
      py::arg("workflow_id"), "A paused workflow runs again; the document is rewritten in any case.");
  store.def(
      "record_approval",
      [](const Store& s, vt::bind::As<"str"> workflow_id, vt::bind::As<"str"> gate, vt::bind::As<"str"> approver) {
        auto name = workflow_name(workflow_id);
        // The gate becomes a map key and so must be text or an int, whereas the approver below is
        // stored as a JSON value.
        const std::string g = key_text(gate, "gate");
        Json who = vt::bind::to_json(approver);
        guarded(workflow_id, py::none(), [&] { s.core->record_approval(name, g, who); });
      },
      py::arg("workflow_id"), py::arg("gate"), py::arg("approver"), "Records who passed a gate.");
  store.def(
      "resume_pending",
      [](const Store& s, vt::bind::As<"str"> workflow_id) {
        auto name = workflow_name(workflow_id);
        // The ids come back as the document's text, so a task created as 2 is reported as "2".
        auto pending = guarded(workflow_id, py::none(), [&] { return s.core->resume_pending(name); });
        py::list out;
        for (const auto& [wave, task] : pending)
          out.append(py::make_tuple(vt::bind::text_out(wave), vt::bind::text_out(task)));
        return out;
      },
      py::arg("workflow_id"), "(wave_id, task_id) of every task that is not completed, in stored order.");
  store.def(
      "_persist",
      [](const Store& s, py::object state) {
        auto name = workflow_name(state.attr("workflow_id"));
        // A snapshot taken under the GIL: changes other threads make to the record during the
        // write do not reach this document.
        Json doc = state_json(state);
        guarded(state.attr("workflow_id"), py::none(), [&] { s.core->persist(doc, name); });
        // persist stamped the converted copy, not the record. Copying the time back after the
        // write means that a failed write leaves the record's old updated_ts in place.
        state.attr("updated_ts") = vt::bind::to_py(doc["updated_ts"]);
      },
      py::arg("state"), "Stamps updated_ts on the record and writes its document.");
  // Evaluates a converted copy of the record and keeps the GIL, since no file is involved.
  store.def_static(
      "_all_complete", [](py::object state) { return pl::all_complete(state_json(state)); }, py::arg("state"),
      "Whether every task of every wave is completed (true with no task at all).");
}
