// core.voice.speaker_enrollment_service: consented voice profiles, their
// recordings on disk, and the move to READY once enough are held.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bind/convert.hpp"
#include "bind/exceptions.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/voice/voiceprints_py.hpp"

namespace py = pybind11;
namespace vv = vt::voice;
using namespace vt::voice::py_records;

namespace {

// Shared by every method here that returns a profile, so a record has the same Python shape
// whichever call produced it.
const vt::model::Schema& P() { return vv::voice_profile_schema(); }

// Pairs the host's configuration, a Python object that may be touched only while the GIL is held,
// with the C++ core that does the work and is called with the GIL released in several methods. The
// bindings below convert arguments, read settings, call the core and convert its result, in that
// order.
struct Service {
  py::object config;
  std::shared_ptr<vv::SpeakerEnrollment> core;

  // The section is read afresh on every call that needs it.
  vv::EnrollmentSettings settings() const {
    // These are Python attribute reads, so callers take the settings before they release the GIL.
    // The result is a plain C++ copy, and a changed section takes effect at the next
    // create_profile or add_sample.
    py::object cfg = config.attr("voice_mimic");
    vv::EnrollmentSettings s;
    // This applies Python's truth test, so 1 counts as true. The two integer casts below are
    // stricter and raise for a string or a float.
    s.require_consent = py::bool_(cfg.attr("require_consent"));
    s.engine = vt::bind::text_in(cfg.attr("engine"), "engine");
    s.min_sample_bytes = cfg.attr("min_sample_bytes").cast<long long>();
    s.min_samples = cfg.attr("min_samples").cast<long long>();
    return s;
  }
};

// os.fspath takes a str or a path-like object and raises TypeError for other types, so the
// settings may hold either plain strings or pathlib paths.
std::string fspath(py::handle p, const char* what) {
  return vt::bind::text_in(py::module_::import("os").attr("fspath")(p), what);
}

}  // namespace

PYBIND11_MODULE(speaker_enrollment_service, m) {
  vt::bind::install_common(m);
  // VoiceprintStore is cast from and to Python below but is not registered by this module. Its own
  // module is imported up front because pybind11 cannot cast a type that nothing has registered.
  py::module_ store_mod = py::module_::import("core.voice.voiceprint_store");
  py::module_ profile_mod = py::module_::import("core.voice.voice_profile");
  m.doc() = "Voice enrolment: consented profiles, recordings on disk, READY once enough are held.";

  // Allocated once and never freed: a static Python object destroyed at process exit could drop
  // its reference after the interpreter has gone. Since the base is ValueError, a caller that
  // catches ValueError catches this as well.
  static const auto& err = *new vt::bind::NamedException(m, "VoiceEnrollmentError", PyExc_ValueError,
                                                          "Invalid enrolment input.");
  err.translate<vv::VoiceEnrollmentError>();

  py::class_<Service, std::shared_ptr<Service>>(m, "SpeakerEnrollmentService",
                                                "Enrols voice profiles and keeps their recordings.")
      .def(py::init([](py::object config, py::object store) {
             auto s = std::make_shared<Service>();
             s->config = config;
             // The value is dropped. Reading it makes a configuration without this section fail at
             // construction, not at the first call that needs settings.
             config.attr("voice_mimic");
             std::string root = fspath(config.attr("voice_profiles_dir"), "voice_profiles_dir");
             std::shared_ptr<vv::VoiceprintStore> st;
             if (store.is_none()) {
               std::string p = fspath(config.attr("voice_profiles_store_path"), "voice_profiles_store_path");
               // p is already a C++ string, so opening the store needs no Python. The release
               // lasts to the end of this branch.
               vt::bind::GilRelease nogil;
               st = std::make_shared<vv::VoiceprintStore>(p);
             } else {
               // The caller's store is shared, not copied, and voice_profiles_store_path is not
               // read at all in this case.
               st = store.cast<std::shared_ptr<vv::VoiceprintStore>>();
             }
             // Declared after s, so it is destroyed before s: if the core's constructor throws,
             // the GIL is held again by the time s drops its reference to config.
             vt::bind::GilRelease nogil;
             s->core = std::make_shared<vv::SpeakerEnrollment>(root, st);
             return s;
           }),
           py::arg("config"), py::kw_only(), py::arg("store") = py::none())
      .def_property_readonly("_config", [](const Service& s) { return s.config; })
      .def_property_readonly("_cfg", [](const Service& s) { return s.config.attr("voice_mimic"); })
      .def_property_readonly("_dir", [](const Service& s) {
        return py::module_::import("pathlib").attr("Path")(s.core->audio_root().string());
      })
      .def_property_readonly("_store", [](const Service& s) { return py::cast(s.core->store()); })
      .def("list_prompts",
           [](const Service&) {
             // A new list is built on each call, so a caller may change what it gets without
             // affecting later calls.
             py::list out;
             for (const auto& p : vv::enrollment_prompts()) out.append(vt::bind::to_py(p));
             return out;
           }, "The sentences a speaker reads to enrol, each with its id and text.")
      .def(
          "create_profile",
          [](Service& s, vt::bind::As<"str"> owner, vt::bind::As<"str"> org, vt::bind::As<"str | None"> name, vt::bind::As<"bool"> consent) {
            // All arguments become C++ values before the GIL is released, since no Python object
            // may be read after that. A display name of None becomes an empty string.
            std::string n = name.is_none() ? std::string() : vt::bind::text_in(name, "display_name");
            auto st = s.settings();
            std::string o = vt::bind::text_in(owner, "owner_user_id"), g = vt::bind::text_in(org, "org_id");
            // Reduced to a C++ bool by Python's truth test, so the core gets plain true or false
            // whatever object the caller passed.
            bool c = vt::bind::truthy(consent.ptr());
            vv::Record r;
            {
              // The inner block ends the release before to_py runs, because building the Python
              // result needs the GIL. That is why r is declared outside it.
              vt::bind::GilRelease nogil;
              r = s.core->create_profile(o, g, n, c, st);
            }
            return to_py(P(), r);
          },
          py::kw_only(), py::arg("owner_user_id"), py::arg("org_id"), py::arg("display_name"),
          py::arg("consent_ack") = false, "A new profile in the enrolling state for the owner and org.")
      .def(
          "add_sample",
          [](Service& s, vt::bind::As<"str"> id, vt::bind::As<"bytes | None"> audio, vt::bind::As<"str | None"> content_type, vt::bind::As<"str | None"> prompt_id,
             vt::bind::As<"str | None"> org, vt::bind::As<"str | None"> owner) {
            std::string pid = vt::bind::text_in(id, "profile_id");
            std::string bytes;
            if (!audio.is_none()) {
              // Unlike bytes(5) in Python, this call raises TypeError for an integer and does not
              // make five zero bytes. A str is refused as well, having no encoding.
              PyObject* b = PyObject_Bytes(audio.ptr());  // bytes, bytearray, memoryview
              if (!b) throw py::error_already_set();
              // PyObject_Bytes returns a new reference, so it is stolen; borrowing it would leak
              // the object. The copy into a std::string lets the core read the audio without the
              // GIL, unaffected by later changes to a caller's bytearray.
              bytes = py::reinterpret_steal<py::bytes>(b).cast<std::string>();
            }
            // The default "audio/webm" applies when the argument is left out. An explicit None
            // reaches the core as an empty string, as it does for prompt_id.
            std::string ct = content_type.is_none() ? std::string() : vt::bind::text_in(content_type, "content_type");
            std::string pr = prompt_id.is_none() ? std::string() : vt::bind::text_in(prompt_id, "prompt_id");
            auto scope = scope_of(org, owner);
            auto st = s.settings();
            std::optional<vv::Record> r;
            {
              vt::bind::GilRelease nogil;
              r = s.core->add_sample(pid, bytes, ct, pr, st, scope);
            }
            return to_py(P(), r);
          },
          py::arg("profile_id"), py::kw_only(), py::arg("audio"), py::arg("content_type") = "audio/webm",
          py::arg("prompt_id") = "", py::arg("org_id") = py::none(), py::arg("owner_user_id") = py::none(), "Stores one recording on the profile; the updated profile, or None for an unknown one.")
      .def(
          "get_profile",
          [](Service& s, vt::bind::As<"str"> id, vt::bind::As<"str | None"> org, vt::bind::As<"str | None"> owner) {
            return to_py(P(), s.core->get_profile(vt::bind::text_in(id, "profile_id"), scope_of(org, owner)));
          },
          py::arg("profile_id"), py::kw_only(), py::arg("org_id") = py::none(), py::arg("owner_user_id") = py::none(), "The profile with this id in the caller's scope, or None.")
      .def(
          "update_profile",
          [](Service& s, py::args args, py::kwargs kwargs) {
            // The id is positional only, so "profile_id" among the fields is refused by name.
            if (args.size() != 1) throw py::type_error("update_profile() takes one positional argument, the profile id");
            // A borrowed handle is enough, because args keeps the id alive until the call returns.
            py::handle id = args[0];
            // Owning references are taken because both entries are about to be deleted from
            // kwargs, which may hold the last reference to them.
            py::object org = kwargs.contains("org_id") ? py::object(kwargs["org_id"]) : py::none();
            py::object owner = kwargs.contains("owner_user_id") ? py::object(kwargs["owner_user_id"]) : py::none();
            // org_id and owner_user_id here name the caller's scope, never a change.
            if (kwargs.contains("org_id")) PyDict_DelItemString(kwargs.ptr(), "org_id");
            // Both deletions must come before fields_in(kwargs), which would otherwise pick up the
            // scope as fields to change.
            if (kwargs.contains("owner_user_id")) PyDict_DelItemString(kwargs.ptr(), "owner_user_id");
            std::string pid = vt::bind::text_in(id, "profile_id");
            vt::json::Value f = fields_in(kwargs);
            auto scope = scope_of(org, owner);
            std::optional<vv::Record> r;
            {
              vt::bind::GilRelease nogil;
              r = s.core->update_profile(pid, f, scope);
            }
            return to_py(P(), r);
          },
          "update_profile(profile_id, /, *, org_id=None, owner_user_id=None, **fields)\n\n"
          "Update profile fields through the shared store (used by training).")
      .def(
          "list_profiles",
          [](Service& s, vt::bind::As<"str | None"> org, vt::bind::As<"str | None"> owner) {
            auto o = opt_text(org, "org_id"), u = opt_text(owner, "owner_user_id");
            std::vector<vv::Record> rs;
            {
              // The query goes straight to the shared store. Only C++ records are filled here, and
              // they are converted to Python once the GIL is back.
              vt::bind::GilRelease nogil;
              rs = s.core->store()->list(o, u);
            }
            return to_py_list(P(), rs);
          },
          py::kw_only(), py::arg("org_id") = py::none(), py::arg("owner_user_id") = py::none(), "The profiles in the caller's scope.")
      .def(
          "sample_path",
          [](Service& s, vt::bind::As<"core.voice.voice_profile.VoiceSample | dict[str, Any]"> sample, vt::bind::As<"str | None"> org, vt::bind::As<"str | None"> owner) {
            vt::json::Value v = value_in(sample);
            auto scope = scope_of(org, owner);
            // Resolved before any ownership check, since that check is made on the final path and
            // not on what the sample says about itself.
            const std::filesystem::path full = s.core->sample_path(v);
            // The ownership check applies when the caller names an org, an owner or both. With
            // neither, the resolved path is returned as it is.
            if (scope.org_id || scope.owner_user_id) {
              // The sample's profile must be the caller's, judged on the resolved
              // path: "B/mine/../../A/theirs/x" names A's tree, not B's.
              const auto root = std::filesystem::absolute(s.core->audio_root()).lexically_normal();
              // Holds the path's components below the root. With root /data/v and file
              // /data/v/orgA/p1/s.webm they are "orgA", "p1" and "s.webm": the org, the profile id
              // and the recording.
              std::vector<std::string> parts;
              for (const auto& part : full.lexically_relative(root)) parts.push_back(part.string());
              // Fewer than three parts cannot name org, profile and file, and testing the size
              // first keeps parts[1] in range.
              auto p = parts.size() >= 3 ? s.core->get_profile(parts[1], scope) : std::nullopt;
              // !p is tested first because it holds whenever parts is too short, so parts[0] is
              // not read from an empty vector. A profile found in scope but reached through
              // another org's directory is refused too, with the same message as an unknown one.
              if (!p || parts[0] != (**p).value("org_id", std::string()))
                throw vv::VoiceEnrollmentError("Unknown sample: " + v.value("sample_id", std::string()));
            }
            return py::module_::import("pathlib").attr("Path")(full.string());
          },
          py::arg("sample"), py::kw_only(), py::arg("org_id") = py::none(), py::arg("owner_user_id") = py::none(), "The file of one recording; VoiceEnrollmentError when it is outside the caller's scope.")
      .def(
          "delete_profile",
          [](Service& s, vt::bind::As<"str"> id, vt::bind::As<"str | None"> org, vt::bind::As<"str | None"> owner) {
            std::string pid = vt::bind::text_in(id, "profile_id");
            auto scope = scope_of(org, owner);
            // Held until the return, which is fine because the lambda's result involves no Python
            // object; pybind11 converts it after the guard has gone.
            vt::bind::GilRelease nogil;
            return s.core->delete_profile(pid, scope);
          },
          py::arg("profile_id"), py::kw_only(), py::arg("org_id") = py::none(), py::arg("owner_user_id") = py::none(), "Deletes the profile and its recordings; whether it existed.");

  // None means not built yet. Because the slot is an ordinary module attribute, setting it back to
  // None makes the next call build a new service.
  m.attr("_service_singleton") = py::none();
  m.def(
      "get_speaker_enrollment_service",
      [](py::object config) -> py::object {
        py::module_ self = py::module_::import("core.voice.speaker_enrollment_service");
        py::object existing = self.attr("_service_singleton");
        // Once a service is stored, the config argument is ignored, even if it differs from the
        // one the service was built with.
        if (!existing.is_none()) return existing;
        // Built with the GIL alone, no lock held while the host's code runs:
        // threads that built one at the same time all get the first stored.
        if (config.is_none()) config = py::module_::import("core.config").attr("get_module_config_or_load")();
        py::object svc = self.attr("SpeakerEnrollmentService")(config);
        // Read a second time because the constructor releases the GIL, so another thread may have
        // filled the slot meanwhile. In that case svc is dropped and the stored service returned.
        existing = self.attr("_service_singleton");
        if (!existing.is_none()) return existing;
        self.attr("_service_singleton") = svc;
        return svc;
      },
      py::arg("config") = py::none(), "The process's one enrolment service, built on first use.");
  (void)store_mod;
  (void)profile_mod;
}
