// core.voice.voiceprint_store: the JSON-lines registry of voice profiles.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/voice/voiceprints_py.hpp"
#include "vt/pytext.hpp"

namespace py = pybind11;
namespace vv = vt::voice;
using namespace vt::voice::py_records;

namespace {
// os.fspath takes a str or an os.PathLike such as pathlib.Path and raises TypeError for anything
// else, None included.
std::string fspath(py::handle p) {
  return vt::bind::text_in(py::module_::import("os").attr("fspath")(p), "store_path");
}
// The one schema used to turn this store's records into Python profiles.
const vt::model::Schema& P() { return vv::voice_profile_schema(); }
}  // namespace

PYBIND11_MODULE(voiceprint_store, m) {
  vt::bind::install_common(m);
  py::module_::import("core.voice.voice_profile");
  m.doc() = "Voice profile metadata in memory and in one JSON-lines file.";

  m.def("_iso_now", &vv::iso_now, "The current UTC time as ISO-8601 text.");
  m.def("_make_profile_id", [](vt::bind::As<"str"> name) { return vv::make_profile_id(vt::bind::text_in(name, "display_name")); },
        py::arg("display_name"), "A new profile id from a display name.");

  // The shared_ptr holder lets C++ code that keeps a copy of the pointer hold the store alive
  // after Python has dropped its own reference.
  py::class_<vv::VoiceprintStore, std::shared_ptr<vv::VoiceprintStore>>(
      m, "VoiceprintStore", "Voice profiles, replayed from and appended to a JSON-lines file.")
      .def(py::init([](py::handle path) {
             // fspath may run Python code, so it has to finish before the next line gives up the
             // GIL. The store is then built without it, and other Python threads can run
             // meanwhile.
             std::string p = fspath(path);
             vt::bind::GilRelease nogil;
             return std::make_shared<vv::VoiceprintStore>(p);
           }),
           py::arg("store_path"))
      .def(
          "create",
          [](vv::VoiceprintStore& s, vt::bind::As<"str"> owner, vt::bind::As<"str"> org, vt::bind::As<"str"> name, bool consent,
             vt::bind::As<"str"> engine) {
            // All arguments become C++ strings while the GIL is still held; past the release
            // below, no Python object may be touched.
            std::string o = vt::bind::text_in(owner, "owner_user_id"), g = vt::bind::text_in(org, "org_id"),
                        n = vt::bind::text_in(name, "display_name"), e = vt::bind::text_in(engine, "engine");
            // Declared outside the block so that the record outlives it. The closing brace takes
            // the GIL back, which to_py needs to build the Python object.
            vv::Record r;
            {
              vt::bind::GilRelease nogil;
              r = s.create(o, g, n, consent, e);
            }
            return to_py(P(), r);
          },
          py::kw_only(), py::arg("owner_user_id"), py::arg("org_id"), py::arg("display_name"),
          py::arg("consent_ack") = false, py::arg("engine") = "xtts", "A new enrolling profile for the owner and org.")
      .def(
          "update",
          [](vv::VoiceprintStore& s, vt::bind::As<"str"> id, py::kwargs fields) {
            std::string pid = vt::bind::text_in(id, "profile_id");
            // The keyword arguments become a JSON value here, so the store works on plain C++
            // data. profile_id names the parameter itself and therefore cannot arrive among the
            // fields.
            vt::json::Value f = fields_in(fields);
            // Stays empty when the id is unknown, and the caller then receives None instead of an
            // exception.
            std::optional<vv::Record> r;
            {
              vt::bind::GilRelease nogil;
              r = s.update(pid, f);
            }
            return to_py(P(), r);
          },
          py::arg("profile_id"), "Sets the given fields on the profile; the updated profile, or None for an unknown one.")
      .def(
          "add_sample",
          [](vv::VoiceprintStore& s, vt::bind::As<"str"> id, vt::bind::As<"core.voice.voice_profile.VoiceSample | dict[str, Any]"> sample) {
            std::string pid = vt::bind::text_in(id, "profile_id");
            // A VoiceSample and a dict are both reduced to one JSON value, so the store sees a
            // single form. Like the id, it is converted before the GIL is released.
            vt::json::Value v = value_in(sample);
            std::optional<vv::Record> r;
            {
              vt::bind::GilRelease nogil;
              r = s.add_sample(pid, v);
            }
            return to_py(P(), r);
          },
          py::arg("profile_id"), py::arg("sample"), "Appends a recording to the profile; the updated profile, or None for an unknown one.")
      .def(
          "delete",
          [](vv::VoiceprintStore& s, vt::bind::As<"str"> id) {
            std::string pid = vt::bind::text_in(id, "profile_id");
            // No inner block is needed: the result is a plain bool, and the guard ends with the
            // lambda, before pybind11 makes a Python bool of it.
            vt::bind::GilRelease nogil;
            return s.remove(pid);
          },
          py::arg("profile_id"), "Deletes the profile; whether it existed.")
      .def(
          "get",
          [](vv::VoiceprintStore& s, vt::bind::As<"str"> id) {
            // Unlike the calls that change the store, this one keeps the GIL throughout, so the
            // lookup can feed to_py directly.
            return to_py(P(), s.get(vt::bind::text_in(id, "profile_id")));
          },
          py::arg("profile_id"), "The profile with this id, or None.")
      .def(
          "list",
          [](vv::VoiceprintStore& s, vt::bind::As<"str | None"> org, vt::bind::As<"str | None"> owner) {
            // The two filters are independent, and None leaves that one out. With neither given,
            // the call asks for all profiles.
            auto o = opt_text(org, "org_id"), u = opt_text(owner, "owner_user_id");
            std::vector<vv::Record> rs;
            {
              // The records are gathered without the GIL into rs, and become Python objects only
              // after the block has taken it back.
              vt::bind::GilRelease nogil;
              rs = s.list(o, u);
            }
            return to_py_list(P(), rs);
          },
          py::kw_only(), py::arg("org_id") = py::none(), py::arg("owner_user_id") = py::none(), "The profiles, optionally of one org or owner.")
      .def_property_readonly("_store_path", [](const vv::VoiceprintStore& s) {
        // Builds a new pathlib.Path on each access, whatever type the constructor was given.
        return py::module_::import("pathlib").attr("Path")(s.path().string());
      });
}
