// core.voice.timbre_trainer: the one place a fine-tune trainer is obtained.
// Trainers are host objects (a registered factory, the backend selection);
// the default one reports itself unavailable and refuses to train.
#include <pybind11/pybind11.h>

#include "bind/exceptions.hpp"
#include "bind/module.hpp"
#include "bind/text.hpp"
#include "bind/annotated.hpp"
#include "vt/log.hpp"
#include "vt/pyrepr.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kUnavailable =
    "No Tier-B voice trainer is registered (CPU-only / away from the DGX Spark). "
    "Tier-A zero-shot cloning remains available.";

const vt::log::Logger& logger() {
  static const vt::log::Logger log("core.voice.timbre_trainer");
  return log;
}

struct TrainerAvailability {
  bool available;
  std::string detail;
};

// True for errors under Python's Exception. KeyboardInterrupt and SystemExit derive from
// BaseException directly, so they give false and the callers below rethrow them instead of falling
// back to the unavailable trainer.
bool ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

}  // namespace

PYBIND11_MODULE(timbre_trainer, m) {
  vt::bind::install_common(m);
  py::module_::import("core.voice.voice_profile");
  m.doc() = "Fine-tune trainers: the interface, the registry and the unavailable default.";

  py::class_<TrainerAvailability>(m, "TrainerAvailability", "What a trainer's dependency probe found (immutable).")
      .def(py::init([](bool available, vt::bind::As<"str"> detail) {
             return TrainerAvailability{available, vt::bind::text_in(detail, "detail")};
           }),
           py::arg("available"), py::arg("detail") = "")
      .def_property_readonly("available", [](const TrainerAvailability& a) { return a.available; })
      .def_property_readonly("detail", [](const TrainerAvailability& a) { return vt::bind::text_out(a.detail); })
      .def("__eq__",
           [](const TrainerAvailability& a, py::object b) -> py::object {
             // NotImplemented lets Python try the other operand and then fall back to identity, so
             // comparing with another type yields False and not an error.
             if (!py::isinstance<TrainerAvailability>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             const auto& o = b.cast<const TrainerAvailability&>();
             return py::bool_(a.available == o.available && a.detail == o.detail);
           })
      .def("__hash__", [](const TrainerAvailability& a) { return py::hash(py::make_tuple(a.available, a.detail)); })
      .def("__repr__",
           [](const TrainerAvailability& a) {
             return std::string("TrainerAvailability(available=") + (a.available ? "True" : "False") +
                    ", detail=" + vt::py::repr_str(a.detail) + ")";
           })
      .def("__setattr__", [](py::handle, py::handle name, py::handle) {
        // Every assignment ends here, whatever the name, which keeps the hash of an instance
        // stable. The name is quoted by repr, as in "cannot assign to field 'detail'".
        throw py::attribute_error("cannot assign to field " + py::repr(name).cast<std::string>());
      });

  // Allocated and never freed, so no destructor touches Python at process exit, when the
  // interpreter may already be gone. Being static, it can be used in the train lambda below
  // without a capture.
  static const auto& unavailable_error = *new vt::bind::NamedException(
      m, "TimbreTrainerUnavailable", PyExc_RuntimeError, "Fine-tune training was asked for but no trainer can run.");

  py::object builtins = py::module_::import("builtins");
  py::dict ns;
  ns["__doc__"] = "A fine-tune trainer: name, check_dependencies() and train(profile, sample_paths, output_dir, *, on_progress=None).";
  ns["__module__"] = m.attr("__name__");
  // Calling type(name, bases, namespace) makes an ordinary Python class, so host code can subclass
  // it in Python without any binding code.
  py::object base = builtins.attr("type")("TimbreTrainer", py::make_tuple(builtins.attr("object")), ns);
  // A read-only property that yields None until a subclass supplies a name of its own.
  base.attr("name") = builtins.attr("property")(
      py::cpp_function([](py::handle) -> vt::bind::As<"str"> { return py::none(); }));
  // The methods are added once the class exists, because is_method needs the class itself. That
  // flag is also what makes Python pass the instance as the first argument. The base version
  // answers None, so a usable trainer has to override it.
  py::setattr(base, "check_dependencies",
              py::cpp_function([](py::handle) -> vt::bind::As<"core.voice.timbre_trainer.TrainerAvailability | None"> {
                                 return py::none();
                               },
                               py::name("check_dependencies"),
                               py::is_method(base), "Whether the trainer can run here, and why not."));
  py::setattr(base, "train",
              py::cpp_function([](py::handle, py::handle, py::handle, py::handle, py::handle) { return py::none(); },
                               py::name("train"), py::is_method(base), py::arg("profile"), py::arg("sample_paths"),
                               py::arg("output_dir"), py::kw_only(), py::arg("on_progress") = py::none(),
                               "Fine-tunes on the profile's recordings into output_dir, reporting progress to on_progress."));
  m.attr("TimbreTrainer") = base;

  py::dict uns;
  uns["__doc__"] = "The default trainer: reports unavailable and refuses to train.";
  uns["__module__"] = m.attr("__name__");
  // A plain class attribute, which shadows the property inherited from the base class.
  uns["name"] = "unavailable";
  py::object unavailable = builtins.attr("type")("UnavailableTimbreTrainer", py::make_tuple(base), uns);
  py::setattr(unavailable, "check_dependencies",
              py::cpp_function([](py::handle) { return TrainerAvailability{false, kUnavailable}; },
                               py::name("check_dependencies"), py::is_method(unavailable),
                               "Always unavailable, with the reason."));
  py::setattr(unavailable, "train",
              py::cpp_function(
                  [](py::handle self, py::handle, py::handle, py::handle, py::handle) {
                    // The reason is fetched through self, so a subclass that overrides
                    // check_dependencies also changes the message raised here.
                    py::object detail = self.attr("check_dependencies")().attr("detail");
                    // The Python error has to be set first: error_already_set picks up the pending
                    // error when it is constructed.
                    PyErr_SetObject(unavailable_error.type().ptr(), detail.ptr());
                    throw py::error_already_set();
                  },
                  py::name("train"), py::is_method(unavailable), py::arg("profile"), py::arg("sample_paths"),
                  py::arg("output_dir"), py::kw_only(), py::arg("on_progress") = py::none(),
                  "Raises TimbreTrainerUnavailable: no trainer can run."));
  m.attr("UnavailableTimbreTrainer") = unavailable;

  // The registry is a module attribute and not a C++ static. Registration and lookup both read it
  // from the module on each call, so a dict put in its place takes effect at once. Registering a
  // name a second time replaces the earlier factory.
  m.attr("_REGISTRY") = py::dict();
  m.attr("ProgressCallback") = py::module_::import("typing").attr("Any");
  m.attr("TrainerFactory") = py::module_::import("typing").attr("Any");

  m.def(
      "register_timbre_trainer",
      [m](py::object factory, py::object name) mutable { m.attr("_REGISTRY")[name] = factory; },
      py::arg("factory"), py::kw_only(), py::arg("name") = "default",
      "Stores a trainer factory (config -> trainer) under a name; \"default\" is the one used.");

  m.def(
      "get_timbre_trainer",
      [m](py::object config) -> py::object {
        py::dict reg = m.attr("_REGISTRY");
        // This is the class, not an instance; each fallback below calls it to make a new trainer.
        py::object fresh = m.attr("UnavailableTimbreTrainer");
        // A registered default takes precedence and is called even when config is None. If it
        // raises an ordinary error the result is the unavailable trainer; the backend selection is
        // not tried after it.
        if (reg.contains("default")) {
          try {
            return reg["default"](config);
          } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            logger().exception("Voice trainer factory failed; using unavailable fallback");
            return fresh();
          }
        }
        // The backend selection works from a config, so without one there is nothing to choose
        // from.
        if (config.is_none()) return fresh();
        try {
          py::object pair = py::module_::import("core.voice.speech_engines").attr("select_speech_engines")(config);
          // Passing the result through tuple() accepts any iterable, such as a list, and gives a
          // size to check. A result of three items raises "expected a (trainer, engine) pair, got
          // 3".
          py::tuple t = py::module_::import("builtins").attr("tuple")(pair);
          if (t.size() != 2) throw py::value_error("expected a (trainer, engine) pair, got " + std::to_string(t.size()));
          // Only the trainer is wanted here; the engine half of the pair is dropped.
          return t[0];
        } catch (py::error_already_set& e) {
          // This clause has to stand before the std::exception one, which would otherwise catch
          // Python errors too and turn Ctrl-C into a fallback.
          if (!ordinary(e)) throw;
          logger().exception("Voice backend selection failed; using unavailable trainer");
          return fresh();
        } catch (const std::exception&) {
          // Reached by C++ exceptions, among them the value_error thrown above for a pair of the
          // wrong size, which is not an error_already_set.
          logger().exception("Voice backend selection failed; using unavailable trainer");
          return fresh();
        }
      },
      py::arg("config") = py::none(), "The active trainer: the default factory's, else the backend selection's.");

  m.def(
      "check_dependencies",
      [m](py::object config) { return m.attr("get_timbre_trainer")(config).attr("check_dependencies")(); },
      py::arg("config") = py::none(), "The active trainer's dependency probe.");
}
