// core.ai.flock_checkpoint: FlockCheckpointStore, one JSON file per swarm run
// and owner. Every operation names the owner (org_id, user_id) and sees or
// touches only that owner's runs.
#include <pybind11/pybind11.h>

#include <climits>
#include <memory>
#include <string>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "core/ai/flock_checkpoint.hpp"
#include "vt/model.hpp"

namespace py = pybind11;
namespace sw = vt::swarm;

namespace {

// A str's UTF-8 (lone surrogates kept in their three-byte form).
std::string text_of(py::handle obj, const char* what) {
  // Nothing is converted silently: None or a number raises a TypeError that names the argument.
  if (!PyUnicode_Check(obj.ptr()))
    throw py::type_error(std::string(what) + " must be a str, not " +
                         py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>());
  // The strict encoder would raise on a lone surrogate; "surrogatepass" writes U+D800 as the bytes
  // ED A0 80. The call returns a new reference, or null with a Python error set, hence the steal
  // and the check.
  auto bytes = py::reinterpret_steal<py::bytes>(PyUnicode_AsEncodedString(obj.ptr(), "utf-8", "surrogatepass"));
  if (!bytes) throw py::error_already_set();
  return bytes.cast<std::string>();
}

sw::Owner owner_of(py::handle org_id, py::handle user_id) {
  return {text_of(org_id, "org_id"), text_of(user_id, "user_id")};
}

// int(retention or 100), at least 1.
long long retention_of(py::handle value) {
  // None and 0 both select 100. A value such as -5 is truthy, passes through unchanged and is
  // raised to 1 by the CheckpointStore constructor.
  py::object given =
      vt::bind::truthy(value.ptr()) ? py::reinterpret_borrow<py::object>(value) : py::object(py::int_(100));
  // A __bool__ that raises leaves its exception pending; it has to surface before further Python
  // calls are made.
  if (PyErr_Occurred()) throw py::error_already_set();
  // Converts as int() does, so 7.9 and "7" both give 7.
  py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Long(given.ptr()));
  if (!as_int) throw py::error_already_set();
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
  // Out-of-range integers are clamped by sign without raising: 10**30 becomes LLONG_MAX, which in
  // effect keeps every file, and -10**30 becomes 1.
  if (overflow > 0) return LLONG_MAX;
  if (overflow < 0) return 1;
  return n;
}

// The Python-side object: the C++ store does the work, and the two paths are built once, so
// reading a property returns the same object every time.
struct Store {
  std::shared_ptr<sw::CheckpointStore> core;
  py::object state_dir, checkpoint_dir;
};

py::object path_class() { return py::module_::import("pathlib").attr("Path"); }

}  // namespace

// Apart from _path, the methods follow one pattern: convert the arguments while the GIL is held,
// run the store without it, then build the result with it held again. Code placed inside a
// without_gil lambda must not touch Python objects.
PYBIND11_MODULE(flock_checkpoint, m) {
  vt::bind::install_common(m);
  m.doc() = "Swarm checkpoint store: one JSON file per run, kept apart per owner.";

  py::class_<Store>(m, "FlockCheckpointStore",
                    "Keeps one JSON checkpoint per swarm run under <state_dir>/checkpoints, apart per owner "
                    "(org_id, user_id); keeps the newest `retention` files of each owner.")
      .def(py::init([](py::object state_dir, py::object retention) {
             // Accepts a str or a path object. A bytes path also passes os.fspath, but text_of
             // then refuses it.
             py::object text = py::module_::import("os").attr("fspath")(state_dir);
             std::string expanded = vt::model::expand_user(text_of(text, "state_dir"));
             long long keep = retention_of(retention);
             // Creating the folders may block on the disk, so other Python threads can run
             // meanwhile; the lambda uses plain C++ values.
             auto core = vt::bind::without_gil([&] { return std::make_shared<sw::CheckpointStore>(expanded, keep); });
             // Built from the expanded text, so state_dir shows the folder in use and not the
             // argument as it was given.
             Store s{core, path_class()(py::str(expanded)), py::none()};
             s.checkpoint_dir = s.state_dir.attr("__truediv__")("checkpoints");
             return s;
           }),
           py::arg("state_dir"), py::kw_only(), py::arg("retention") = 100)
      .def_property_readonly("state_dir", [](const Store& s) { return s.state_dir; })
      .def_property_readonly("checkpoint_dir", [](const Store& s) { return s.checkpoint_dir; })
      .def_property_readonly("retention", [](const Store& s) { return s.core->retention(); })
      .def(
          "save",
          [](const Store& s, py::handle payload, py::handle org_id, py::handle user_id) {
            if (!vt::bind::is_mapping(payload))
              throw py::type_error("checkpoint payload must be a mapping, not " +
                                   py::str(py::type::handle_of(payload).attr("__name__")).cast<std::string>());
            // Read through the mapping's own get, before the conversion to JSON, so that the file
            // name follows Python's str(): a run_id of 7 is saved under "7".
            py::object run_id = payload.attr("get")("run_id");
            std::string run_id_text;
            // A run_id of None, 0 or "" leaves the text empty, which the store rejects with a
            // ValueError.
            if (vt::bind::truthy(run_id.ptr())) run_id_text = text_of(py::str(run_id), "run_id");
            if (PyErr_Occurred()) throw py::error_already_set();
            sw::Owner owner = owner_of(org_id, user_id);
            // The shallow copy the store works on: any mapping becomes a dict.
            py::dict copy = PyDict_Check(payload.ptr()) ? py::reinterpret_borrow<py::dict>(payload)
                                                        : py::dict(py::reinterpret_borrow<py::object>(payload));
            // Must finish before the GIL is released, because the store then works on this value
            // and not on the caller's dict.
            vt::json::Value value = vt::bind::to_json(copy);
            vt::bind::without_gil([&] { s.core->save(value, run_id_text, owner); });
          },
          py::arg("payload"), py::kw_only(), py::arg("org_id"), py::arg("user_id"),
          "Writes (or replaces) the run's checkpoint for the owner, with updated_at set to now, then prunes the "
          "owner's oldest files beyond the retention. The caller's map is not changed.")
      .def(
          "get",
          [](const Store& s, py::handle run_id, py::handle org_id, py::handle user_id) -> py::object {
            std::string id = text_of(run_id, "run_id");
            sw::Owner owner = owner_of(org_id, user_id);
            auto doc = vt::bind::without_gil([&] { return s.core->get(id, owner); });
            // Covers both a run without a file and a file whose recorded owner differs.
            if (!doc) return py::none();
            return vt::bind::to_py(*doc);
          },
          py::arg("run_id"), py::kw_only(), py::arg("org_id"), py::arg("user_id"),
          "The owner's checkpoint of the run as a dict, or None when the owner has none.")
      .def(
          "list_runs",
          [](const Store& s, py::handle org_id, py::handle user_id) {
            sw::Owner owner = owner_of(org_id, user_id);
            // The rows are plain C++ structs, so the whole listing runs without the GIL and the
            // dicts are built afterwards.
            auto rows = vt::bind::without_gil([&] { return s.core->list_runs(owner); });
            py::list out;
            for (const auto& r : rows) {
              py::dict row;
              // pybind11's plain std::string cast decodes strictly and would raise on a
              // surrogate's three-byte form, so the text fields go through py_text.
              row["run_id"] = vt::bind::py_text(r.run_id);
              row["status"] = vt::bind::py_text(r.status);
              row["mode"] = vt::bind::py_text(r.mode);
              row["summary"] = vt::bind::py_text(r.summary);
              row["updated_at"] = r.updated_at;
              out.append(row);
            }
            return out;
          },
          py::kw_only(), py::arg("org_id"), py::arg("user_id"),
          "One row (run_id, status, mode, summary, updated_at) per readable checkpoint of the owner, newest first.")
      .def(
          "delete",
          [](const Store& s, py::handle run_id, py::handle org_id, py::handle user_id) {
            std::string id = text_of(run_id, "run_id");
            sw::Owner owner = owner_of(org_id, user_id);
            // The lambda's bool is carried out of the unlocked section and turned into a Python
            // bool once the GIL is held again.
            return vt::bind::without_gil([&] { return s.core->remove(id, owner); });
          },
          py::arg("run_id"), py::kw_only(), py::arg("org_id"), py::arg("user_id"),
          "Removes the owner's checkpoint of the run: True when one was removed, False when there was none.")
      .def(
          "_path",
          [](const Store& s, py::handle run_id, py::handle org_id, py::handle user_id) {
            std::string id = text_of(run_id, "run_id");
            sw::Owner owner = owner_of(org_id, user_id);
            // Keeps the GIL, as path_of only hashes and joins text; the returned path may name a
            // file that does not exist.
            return path_class()(py::str(s.core->path_of(id, owner).string()));
          },
          py::arg("run_id"), py::kw_only(), py::arg("org_id"), py::arg("user_id"),
          "The file that holds the owner's checkpoint of the run.");
  m.attr("__all__") = py::list(py::make_tuple("FlockCheckpointStore"));
}
