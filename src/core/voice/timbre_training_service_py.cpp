// core.voice.timbre_training_service: fine-tune jobs for enrolled voices. A
// request is checked against the profile, the settings and the trainer's
// probe; the job runs on its own thread ("voicetrain-<job id>"), taking the
// GIL for the host's objects (enrolment service, trainer) and leaving it for
// the job store.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <pthread.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "bind/convert.hpp"
#include "bind/exceptions.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/voice/voiceprints_py.hpp"
#include "vt/log.hpp"

namespace py = pybind11;
namespace vv = vt::voice;
using namespace vt::voice::py_records;

namespace {

// Thrown for requests that cannot be met, such as an unknown profile or too few samples. The
// module setup below maps it to a Python exception derived from ValueError.
class VoiceTrainingError : public vt::ValueError {
 public:
  using vt::ValueError::ValueError;
};

const vt::log::Logger& logger() {
  static const vt::log::Logger log("core.voice.timbre_training_service");
  return log;
}

const vt::model::Schema& J() { return vv::voice_training_job_schema(); }

py::object trainer_unavailable() { return py::module_::import("core.voice.timbre_trainer").attr("TimbreTrainerUnavailable"); }

// Raises the trainer module's own exception class, so callers catch one type whether training is
// switched off or no trainer can run. Needs the GIL, and the Python error must be set before the
// throw, which picks it up.
[[noreturn]] void raise_unavailable(const std::string& msg) {
  py::object exc = trainer_unavailable()(msg);
  PyErr_SetObject(trainer_unavailable().ptr(), exc.ptr());
  throw py::error_already_set();
}

// Holds what a fine-tune job needs and runs it: submit checks and records a job, run_job carries
// it out, and fail closes it. Both the job thread and the progress callback obtain pointers from
// shared_from_this, so an instance must be owned by a shared_ptr, as the binding below arranges.
// The Python members may be touched only with the GIL held; the store is mostly called without it.
struct Service : std::enable_shared_from_this<Service> {
  // config is the whole host configuration and cfg its voice_mimic section. trainer_override is
  // None unless the constructor was given a trainer.
  py::object config, cfg, enrollment, trainer_override;
  std::shared_ptr<vv::TimbreJobStore> store;
  std::string training_dir;
  // When false, submit only records the job, which then waits for run_sync or _run_job.
  bool spawn_thread = true;

  // Without an override the trainer is looked up anew on each call, so submit and the later run
  // each ask for it, and a registration made in between is picked up.
  py::object trainer() const {
    if (!trainer_override.is_none()) return trainer_override;
    return py::module_::import("core.voice.timbre_trainer").attr("get_timbre_trainer")(config);
  }

  // Call with the GIL held: it is released for the store's work and taken back on return. The
  // arguments are plain C++ values for that reason.
  std::optional<vv::Record> update_job(const std::string& id, vt::json::Value fields) {
    vt::bind::GilRelease nogil;
    return store->update(id, fields);
  }

  // The profile as the caller may see it: another tenant's or owner's is unknown.
  py::object profile_for(py::handle profile_id, const vv::Scope& scope) const {
    py::object p = enrollment.attr("get_profile")(profile_id);
    if (p.is_none()) return p;
    // A scope field that is unset is not compared, so an empty scope admits every profile.
    if (scope.org_id && vt::bind::text_in(p.attr("org_id"), "org_id") != *scope.org_id) return py::none();
    if (scope.owner_user_id && vt::bind::text_in(p.attr("owner_user_id"), "owner_user_id") != *scope.owner_user_id)
      return py::none();
    return p;
  }

  std::optional<vv::Record> job_for(const std::string& job_id, const vv::Scope& scope) const {
    auto j = store->get(job_id);
    // The first * opens the optional and the second the record, down to the fields the scope is
    // matched against. An unknown job and one outside the scope give the same empty result.
    if (!j || !scope.admits(**j)) return std::nullopt;
    return j;
  }

  // A checkpoint is a clone of the voice: none is made without the consent
  // recorded on the profile, whatever the settings or the trainer say.
  void check_consent(py::handle profile) const {
    // The return value is ignored, so a refusal counts only when it arrives as a Python exception;
    // coming back normally means consent was accepted.
    py::module_::import("core.voice.speech_engines").attr("enforce_consent")(profile, cfg);
  }

  // All checks come before the job is created, so a refused request leaves no job behind and the
  // profile's status unchanged. Visibility is checked first, so a caller outside the scope learns
  // nothing about consent or samples. The GIL must be held on entry.
  py::object submit(py::handle profile_id, const vv::Scope& scope) {
    std::string pid = vt::bind::text_in(profile_id, "profile_id");
    py::object profile = profile_for(profile_id, scope);
    if (profile.is_none()) throw VoiceTrainingError("Unknown profile: " + pid);
    check_consent(profile);
    if (!py::bool_(cfg.attr("allow_training"))) raise_unavailable("Tier-B training is disabled on this server.");
    py::object t = trainer();
    py::object probe = t.attr("check_dependencies")();
    if (!py::bool_(probe.attr("available"))) {
      std::string detail = py::str(probe.attr("detail"));
      // A probe may give no reason, in which case a general message stands in for the empty one.
      raise_unavailable(detail.empty() ? "No Tier-B trainer available." : detail);
    }
    // The minimum itself is enough: with a minimum of 5, five samples pass, and three give "Need
    // >= 5 samples to fine-tune (have 3)."
    long long need = cfg.attr("min_training_samples").cast<long long>();
    if (profile.attr("sample_count")().cast<long long>() < need)
      throw VoiceTrainingError("Need >= " + std::to_string(need) + " samples to fine-tune (have " +
                               std::to_string(profile.attr("sample_count")().cast<long long>()) + ").");
    std::string trainer_name;
    py::object name = py::getattr(t, "name", py::none());
    // The trainer's own name is preferred. The base class answers None, so a trainer that never
    // set one, or set an empty one, is recorded under the name from the settings.
    if (!name.is_none() && vt::bind::truthy(name.ptr())) trainer_name = py::str(name);
    if (trainer_name.empty()) trainer_name = vt::bind::text_in(cfg.attr("trainer"), "trainer");
    std::string org = vt::bind::text_in(profile.attr("org_id"), "org_id");
    std::string owner = vt::bind::text_in(profile.attr("owner_user_id"), "owner_user_id");
    vv::Record job;
    {
      vt::bind::GilRelease nogil;
      job = store->create(pid, org, owner, trainer_name);
    }
    py::module_ vp = py::module_::import("core.voice.voice_profile");
    py::dict upd;
    upd["status"] = vp.attr("VoiceProfileStatus").attr("TRAINING");
    upd["error"] = py::none();
    // The profile is marked as in training before the thread starts. The other way round, a quick
    // job could finish and set READY, only to have this call put TRAINING back for good.
    enrollment.attr("update_profile")(profile_id, **upd);
    const std::string jid = (*job)["job_id"].get<std::string>();
    if (spawn_thread) {
      // The thread is detached and nobody joins it, so it holds its own shared_ptr; otherwise the
      // service could be destroyed while the job runs.
      auto self = shared_from_this();
      vt::bind::PythonGate* gate = vt::bind::PythonGate::for_process();
      std::thread([self, jid, gate] {
        // Linux allows 15 characters plus the terminator and rejects a longer name outright.
        // "voicetrain-" takes 11 of them, which leaves four for the job id; the full name is set
        // on the Python thread below.
        std::string tname = ("voicetrain-" + jid).substr(0, 15);
        pthread_setname_np(pthread_self(), tname.c_str());
        gate->enter([&] {
          try {
            // Log records of this job carry its thread name.
            py::module_::import("threading").attr("current_thread")().attr("name") = "voicetrain-" + jid;
            // No caller is waiting, so a consent refusal is only logged and recorded on the job.
            // Both handlers below are needed because an exception leaving a std::thread function
            // ends the process. They see what run_job does not handle itself, such as a failing
            // profile lookup.
            self->run_job(jid, false);
          } catch (py::error_already_set& e) {
            const std::string where = "voicetrain-" + jid;
            e.discard_as_unraisable(where.c_str());
          } catch (const std::exception& e) {
            logger().exception("Voice training job %s stopped", jid);
          }
        });
      }).detach();
    }
    // Returned without waiting for the thread; callers follow the job through get_job.
    return to_py(J(), job);
  }

  // `raise_refusal`: a job for a profile without consent fails, and the
  // consent error also reaches the caller (run_sync) rather than a log line.
  void run_job(const std::string& jid, bool raise_refusal) {
    auto job = store->get(jid);
    // An unknown job id is silently ignored.
    if (!job) return;
    const std::string pid = (**job)["profile_id"].get<std::string>();
    // Read again instead of being passed on from submit, because the profile may have been changed
    // or deleted while the job was queued.
    py::object profile = enrollment.attr("get_profile")(pid);
    if (profile.is_none()) {
      // There is no profile left to set back to READY, so only the job is closed.
      update_job(jid, {{"status", "failed"}, {"error", "profile no longer exists"}, {"finished_at", vv::iso_now()}});
      return;
    }
    try {
      // Checked a second time because consent may have been withdrawn since submit, and because a
      // job can also be run directly by its id.
      check_consent(profile);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      const std::string msg = vt::bind::text_in(py::str(e.value()), "message");
      logger().error("Voice training job %s refused: %s", jid, msg);
      // The profile was set to TRAINING by submit, so a refusal has to return it to READY as well
      // as close the job.
      fail(jid, pid, msg, py::module_::import("core.voice.voice_profile").attr("VoiceProfileStatus").attr("READY"));
      if (raise_refusal) throw;
      return;
    }
    // Comes after the consent check, so a refused job goes straight to failed and never shows as
    // running.
    update_job(jid, {{"status", "running"}, {"started_at", vv::iso_now()}, {"message", "starting fine-tune"},
                     {"progress", 0.0}});
    py::module_ vp = py::module_::import("core.voice.voice_profile");
    py::object ready = vp.attr("VoiceProfileStatus").attr("READY");
    // The trainer may keep the callback longer than the job lasts. A weak pointer means it does
    // not keep the service alive, and a call made after the service is gone does nothing.
    std::weak_ptr<Service> weak = shared_from_this();
    py::cpp_function on_progress(
        [weak, jid](py::handle fraction, py::handle message) {
          auto self = weak.lock();
          if (!self) return;
          // Whatever Python's float() takes is accepted, and anything else raises into the
          // trainer's call. A reported 1.7 is stored as 1.0, -0.2 as 0.0, and 0.35 unchanged.
          double f = py::float_(py::reinterpret_borrow<py::object>(fraction)).cast<double>();
          // Past the end or not a number: done; at or below the start: not begun.
          double p = std::isnan(f) || f >= 1.0 ? 1.0 : (f <= 0.0 ? 0.0 : f);
          // Any object will do as a message, since str() is applied; None is stored as the text
          // "None".
          std::string text = vt::bind::text_in(py::str(message), "message");
          self->update_job(jid, {{"progress", p}, {"message", text}});
        },
        py::arg("fraction"), py::arg("message"));
    try {
      // Inside the protected block: a bad sample path or checkpoint directory
      // fails the job instead of leaving the profile in training.
      py::list paths;
      // A sample whose path cannot be resolved is skipped with a warning, so the trainer may get
      // fewer paths than the profile has samples. The minimum from submit is not applied again
      // here.
      for (py::handle sample : profile.attr("samples")) {
        try {
          paths.append(py::str(enrollment.attr("sample_path")(sample)));
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_Exception)) throw;
          logger().warning("Could not resolve path for sample %s", vt::bind::text_in(sample.attr("sample_id")));
        }
      }
      std::string org = vt::bind::text_in(profile.attr("org_id"), "org_id");
      std::string ppid = vt::bind::text_in(profile.attr("profile_id"), "profile_id");
      // Each part has to be acceptable as one path segment before they are joined. The joined path
      // is then tested against the training root as a whole. For org "acme", profile "p1" and job
      // "j1" the directory is acme/p1/j1 under that root.
      vv::check_path_segment(org, "org_id");
      vv::check_path_segment(ppid, "profile_id");
      vv::check_path_segment(jid, "job_id");
      auto dir = vv::contained_path(training_dir, org + "/" + ppid + "/" + jid);
      if (!dir) throw vv::VoiceEnrollmentError("Checkpoint directory escapes the training root.");
      {
        vt::bind::GilRelease nogil;
        // The error_code form reports failure without throwing, so the message can be put in the
        // style of Python's OSError. A directory that already exists is no error. The throw below
        // unwinds the release first, so the handlers have the GIL back when they use Python.
        std::error_code ec;
        std::filesystem::create_directories(*dir, ec);
        if (ec) throw vt::OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" + dir->string() + "'");
      }
      py::dict kw;
      kw["on_progress"] = on_progress;
      // call_python: should the interpreter end this thread inside the
      // trainer (exit while a job runs), it is parked there, not unwound.
      py::object train = trainer().attr("train");
      // The three positional arguments follow the order of TimbreTrainer.train, and on_progress
      // goes by keyword because that method accepts it in no other way. The GIL is held on entry,
      // and progress calls come back through the callback above.
      py::object ref = vt::bind::call_python(train, py::make_tuple(profile, paths, py::str(dir->string())), kw);
      // Converted before the job is marked as succeeded, so a result that cannot be read as text
      // fails the job instead.
      std::string ref_text = vt::bind::text_in(ref, "checkpoint reference");
      // The job is closed before the profile is updated. Should update_profile raise an ordinary
      // error, the handlers below still run and set this job to failed.
      auto done = update_job(jid, {{"status", "succeeded"}, {"progress", 1.0}, {"message", "completed"},
                                   {"checkpoint_ref", ref_text}, {"finished_at", vv::iso_now()}, {"error", nullptr}});
      (void)done;
      py::dict upd;
      upd["status"] = ready;
      // The trainer's original return value goes to the profile, while the job log keeps its text
      // form.
      upd["checkpoint_ref"] = ref;
      upd["error"] = py::none();
      enrollment.attr("update_profile")(pid, **upd);
      logger().info("Voice training job %s succeeded checkpoint=%s", jid, ref_text);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;  // Ctrl-C and exit pass through
      std::string msg = py::str(e.value());
      logger().exception("Voice training job %s failed", jid);
      fail(jid, pid, msg, ready);
    } catch (const std::exception& e) {
      // Takes the C++ errors of the block, such as a directory that cannot be created. Python
      // errors also derive from std::exception, so their handler has to stay first.
      std::string msg = e.what();
      logger().exception("Voice training job %s failed", jid);
      fail(jid, pid, msg, ready);
    }
  }

  // Closes the job with the message and gives the profile back its usable status. The profile's
  // error field is cleared, as the failure is recorded on the job, and checkpoint_ref is left out
  // of the update. An error raised by update_profile leaves run_job, since this is called from
  // inside its handlers.
  void fail(const std::string& jid, const std::string& pid, const std::string& msg, py::handle ready) {
    update_job(jid, {{"status", "failed"}, {"error", msg}, {"finished_at", vv::iso_now()}});
    py::dict upd;
    upd["status"] = ready;
    upd["error"] = py::none();
    enrollment.attr("update_profile")(pid, **upd);
  }
};

}  // namespace

PYBIND11_MODULE(timbre_training_service, m) {
  vt::bind::install_common(m);
  // Loading this module registers the TimbreJobStore class with pybind11. Without it, the store
  // argument could not be cast and the _store property could not be returned.
  py::module_::import("core.voice.timbre_job_store");
  py::module_::import("core.voice.timbre_trainer");
  m.doc() = "Fine-tune jobs for enrolled voices, each on its own thread.";

  // Never freed, so nothing is torn down against an interpreter that has already ended.
  static const auto& err =
      *new vt::bind::NamedException(m, "VoiceTrainingError", PyExc_ValueError, "An invalid training request.");
  err.translate<VoiceTrainingError>();

  m.def("_now", &vv::iso_now, "The current UTC time as ISO-8601 text.");

  py::class_<Service, std::shared_ptr<Service>>(m, "TimbreTrainingService", "Creates and runs voice fine-tune jobs.")
      .def(py::init([](py::object config, py::object enrollment, py::object store, py::object trainer,
                       bool spawn_thread) {
             auto s = std::make_shared<Service>();
             s->config = config;
             s->cfg = config.attr("voice_mimic");
             // The shared enrolment service is looked up only when none was passed in.
             s->enrollment = enrollment.is_none() ? py::module_::import("core.voice.speaker_enrollment_service")
                                                        .attr("get_speaker_enrollment_service")(config)
                                                  : enrollment;
             if (store.is_none()) {
               std::string p = vt::bind::text_in(py::module_::import("os").attr("fspath")(
                                                     config.attr("voice_training_store_path")),
                                                 "voice_training_store_path");
               // Released while the store is built, and only to the end of this branch: the
               // attribute reads further down need the GIL again.
               vt::bind::GilRelease nogil;
               s->store = std::make_shared<vv::TimbreJobStore>(p);
             } else {
               // The store is shared with the Python caller, not copied, so jobs made on either
               // side are seen by both.
               s->store = store.cast<std::shared_ptr<vv::TimbreJobStore>>();
             }
             s->trainer_override = trainer;
             s->training_dir = vt::bind::text_in(py::module_::import("os").attr("fspath")(config.attr("voice_training_dir")),
                                                 "voice_training_dir");
             s->spawn_thread = spawn_thread;
             return s;
           }),
           py::arg("config"), py::kw_only(), py::arg("enrollment_service") = py::none(), py::arg("store") = py::none(),
           py::arg("trainer") = py::none(), py::arg("spawn_thread") = true)
      .def_property_readonly("_config", [](const Service& s) { return s.config; })
      .def_property_readonly("_cfg", [](const Service& s) { return s.cfg; })
      .def_property_readonly("_enrollment", [](const Service& s) { return s.enrollment; })
      .def_property_readonly("_store", [](const Service& s) { return py::cast(s.store); })
      .def_property_readonly("_trainer_override", [](const Service& s) { return s.trainer_override; })
      .def_property_readonly("_training_dir", [](const Service& s) {
        return py::module_::import("pathlib").attr("Path")(s.training_dir);
      })
      .def_property_readonly("_spawn_thread", [](const Service& s) { return s.spawn_thread; })
      .def("_trainer", &Service::trainer)
      .def("availability", [](const Service& s) { return s.trainer().attr("check_dependencies")(); }, "Whether fine-tune training can run here, and why not.")
      .def(
          "submit",
          [](Service& s, vt::bind::As<"str"> pid, vt::bind::As<"str | None"> org, vt::bind::As<"str | None"> owner) { return s.submit(pid, scope_of(org, owner)); },
          py::arg("profile_id"), py::kw_only(), py::arg("org_id") = py::none(), py::arg("owner_user_id") = py::none(), "Queues a fine-tune job for the profile and starts it in the background; returns the job.")
      .def(
          "run_sync",
          [](Service& s, vt::bind::As<"str"> jid, vt::bind::As<"str | None"> org, vt::bind::As<"str | None"> owner) -> py::object {
            std::string id = vt::bind::text_in(jid, "job_id");
            // The scope has to be checked here, because run_job takes only the id and applies
            // none.
            if (!s.job_for(id, scope_of(org, owner))) return py::none();
            // With true, a consent refusal is raised to the caller. Ordinary training failures are
            // not: they show in the status and error of the returned job.
            s.run_job(id, true);
            // Read again because run_job returns nothing and the record checked above predates the
            // run.
            return to_py(J(), s.store->get(id));
          },
          py::arg("job_id"), py::kw_only(), py::arg("org_id") = py::none(), py::arg("owner_user_id") = py::none(), "Runs the job now in this thread; the finished job, or None outside the caller's scope.")
      .def("_run_job", [](Service& s, vt::bind::As<"str"> jid) { s.run_job(vt::bind::text_in(jid, "job_id"), true); },
           py::arg("job_id"))
      .def(
          "get_job",
          [](Service& s, vt::bind::As<"str"> jid, vt::bind::As<"str | None"> org, vt::bind::As<"str | None"> owner) {
            return to_py(J(), s.job_for(vt::bind::text_in(jid, "job_id"), scope_of(org, owner)));
          },
          py::arg("job_id"), py::kw_only(), py::arg("org_id") = py::none(), py::arg("owner_user_id") = py::none(), "The job with this id in the caller's scope, or None.")
      .def(
          "list_jobs",
          [](Service& s, vt::bind::As<"str | None"> pid, vt::bind::As<"str | None"> org, vt::bind::As<"str | None"> owner) {
            auto p = opt_text(pid, "profile_id"), o = opt_text(org, "org_id"), u = opt_text(owner, "owner_user_id");
            std::vector<vv::Record> rs;
            {
              vt::bind::GilRelease nogil;
              // The limit is fixed at 50, and the Python method offers no way to change it.
              rs = s.store->list(p, o, u, 50);
            }
            return to_py_list(J(), rs);
          },
          py::kw_only(), py::arg("profile_id") = py::none(), py::arg("org_id") = py::none(),
          py::arg("owner_user_id") = py::none(), "The newest jobs, optionally of one profile, org or owner.");

  // Kept as a module attribute, so Python code can replace the service or set None to have it
  // built anew.
  m.attr("_service_singleton") = py::none();
  m.def(
      "get_timbre_training_service",
      [](py::object config) -> py::object {
        py::module_ self = py::module_::import("core.voice.timbre_training_service");
        py::object existing = self.attr("_service_singleton");
        // Once a service is stored, config is ignored, even if it differs from the one the service
        // was built with.
        if (!existing.is_none()) return existing;
        // Built with the GIL alone, no lock held while the host's code runs:
        // threads that built one at the same time all get the first stored.
        if (config.is_none()) config = py::module_::import("core.config").attr("get_module_config_or_load")();
        py::object svc = self.attr("TimbreTrainingService")(config);
        // Looked up a second time because building the service runs Python code, during which
        // another thread may have stored its own. In that case the one built here is dropped.
        existing = self.attr("_service_singleton");
        if (!existing.is_none()) return existing;
        self.attr("_service_singleton") = svc;
        return svc;
      },
      py::arg("config") = py::none(), "The process's one training service, built on first use.");
}
