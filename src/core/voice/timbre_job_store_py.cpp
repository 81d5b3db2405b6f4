// core.voice.timbre_job_store: the append-only registry of fine-tune jobs.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/voice/voiceprints_py.hpp"

namespace py = pybind11;
namespace vv = vt::voice;
using namespace vt::voice::py_records;

namespace {
// The schema handed to to_py and to_py_list whenever a job record is turned into its Python form.
const vt::model::Schema& J() { return vv::voice_training_job_schema(); }
}  // namespace

PYBIND11_MODULE(timbre_job_store, m) {
  vt::bind::install_common(m);
  // Imported only for its effect, since the result is dropped: the job module is loaded before any
  // function here can return a job.
  py::module_::import("core.voice.voice_training_job");
  m.doc() = "Voice fine-tune jobs in memory and in an append-only JSON-lines log.";

  m.def("_make_job_id", [](vt::bind::As<"str"> pid) { return vv::make_job_id(vt::bind::text_in(pid, "profile_id")); },
        py::arg("profile_id"), "A new job id for a profile.");

  py::class_<vv::TimbreJobStore, std::shared_ptr<vv::TimbreJobStore>>(
      m, "TimbreJobStore", "Fine-tune jobs; jobs still running when the log was last written load as INTERRUPTED.")
      .def(py::init([](py::handle path) {
             // os.fspath takes a str or any path-like object and raises TypeError for the rest. It
             // is a Python call, so it has to come before the GIL is released.
             std::string p = vt::bind::text_in(py::module_::import("os").attr("fspath")(path), "store_path");
             // Stays released until the return, so building the store does not hold up other
             // Python threads. Nothing below this line may touch a Python object.
             vt::bind::GilRelease nogil;
             return std::make_shared<vv::TimbreJobStore>(p);
           }),
           py::arg("store_path"))
      .def(
          "create",
          [](vv::TimbreJobStore& s, vt::bind::As<"str"> pid, vt::bind::As<"str"> org, vt::bind::As<"str"> owner, vt::bind::As<"str"> trainer) {
            std::string a = vt::bind::text_in(pid, "profile_id"), b = vt::bind::text_in(org, "org_id"),
                        c = vt::bind::text_in(owner, "owner_user_id"), d = vt::bind::text_in(trainer, "trainer");
            // Declared outside the inner block so that the record outlives the release: the store
            // call runs without the GIL, and to_py then builds Python objects with it held again.
            vv::Record r;
            {
              vt::bind::GilRelease nogil;
              r = s.create(a, b, c, d);
            }
            return to_py(J(), r);
          },
          py::kw_only(), py::arg("profile_id"), py::arg("org_id"), py::arg("owner_user_id"), py::arg("trainer"), "A new queued job for the profile.")
      .def(
          "update",
          [](vv::TimbreJobStore& s, vt::bind::As<"str"> id, py::kwargs fields) {
            std::string jid = vt::bind::text_in(id, "job_id");
            // The keyword arguments are Python objects, so they are converted to a JSON value
            // here, ahead of the release.
            vt::json::Value f = fields_in(fields);
            std::optional<vv::Record> r;
            {
              vt::bind::GilRelease nogil;
              r = s.update(jid, f);
            }
            return to_py(J(), r);
          },
          py::arg("job_id"), "Sets the given fields on the job; the updated job, or None for an unknown one.")
      .def(
          "get", [](vv::TimbreJobStore& s, vt::bind::As<"str"> id) { return to_py(J(), s.get(vt::bind::text_in(id, "job_id"))); },
          py::arg("job_id"), "The job with this id, or None.")
      .def(
          "list",
          [](vv::TimbreJobStore& s, vt::bind::As<"str | None"> pid, vt::bind::As<"str | None"> org, long long limit) {
            // Both filters become C++ values first, for the store call below runs without the GIL.
            auto p = opt_text(pid, "profile_id"), o = opt_text(org, "org_id");
            std::vector<vv::Record> rs;
            {
              vt::bind::GilRelease nogil;
              rs = s.list(p, o, limit);
            }
            return to_py_list(J(), rs);
          },
          py::kw_only(), py::arg("profile_id") = py::none(), py::arg("org_id") = py::none(), py::arg("limit") = 50, "The newest jobs, optionally of one profile or org, at most limit.")
      .def_property_readonly("_store_path", [](const vv::TimbreJobStore& s) {
        // A new pathlib.Path is built on each read, so Python callers get a path object and not
        // the store's own value.
        return py::module_::import("pathlib").attr("Path")(s.path().string());
      });
}
