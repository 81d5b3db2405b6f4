// core.privacy.detection.entity_lane: people, places, dates, addresses and
// e-mail addresses ("ner"). spaCy is looked for through the interpreter at
// construction; without it the lane uses its fallback patterns.
#include <pybind11/pybind11.h>

#include <limits>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "core/privacy/detection/entity_lane.hpp"
#include "core/privacy/detection/entity_lane_py.hpp"
#include "core/privacy/detection/lane_py.hpp"

namespace py = pybind11;
namespace det = vt::privacy::detection;
namespace lp = vt::privacy::detection::lane_py;
namespace elp = vt::privacy::detection::entity_lane_py;

namespace {

// Exposes the C++ entity lane to Python as a class that keeps the caller's threshold and names as
// Python objects beside a shared C++ lane. Construction settles whether a spaCy pipeline or the
// fallback patterns will be used. Each detect call then reads the text, runs that back end with
// the current threshold and names, and turns the hits into a Python list.
constexpr const char* kModule = "core.privacy.detection.entity_lane";

struct PyEntityLane {
  py::object threshold;  // as given; compared when hits are filtered
  py::object names;      // the caller's list when non-empty, else a new list
  py::object nlp;        // the loaded pipeline, or None
  std::shared_ptr<const det::EntityLane> impl;
};

// The threshold as a C++ number when Python would compare it as one.
std::optional<double> native_threshold(py::handle t) {
  // Subclasses pass too, so True counts as 1.0. Other types, such as Decimal, are left to Python's
  // comparison in detect.
  if (!PyFloat_Check(t.ptr()) && !PyLong_Check(t.ptr())) return std::nullopt;
  const double v = PyFloat_AsDouble(t.ptr());
  // -1.0 is both a legal threshold and the error marker, so only a pending error tells them apart.
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();  // an int beyond float range: let Python compare it
    return std::nullopt;
  }
  return v;
}

std::vector<std::string> names_of(py::handle names) {
  std::vector<std::string> out;
  for (py::handle name : names) {
    if (!PyUnicode_Check(name.ptr()))
      throw py::type_error(std::string("gazetteer names must be str, not ") + Py_TYPE(name.ptr())->tp_name);
    out.push_back(name.cast<std::string>());
  }
  return out;
}

py::list detect(const PyEntityLane& self, py::handle text) {
  // Comes first so that an argument that is not a str raises before the one-time log entry is used
  // up.
  const std::string_view t = lp::text_view(text);
  self.impl->log_backend_once();
  const std::optional<double> native = native_threshold(self.threshold);
  // Minus infinity lets the back end return hits of any confidence, which the loop below then
  // filters. With Decimal("0.8"), hits of 0.7 and 0.9 both arrive and only 0.9 stays.
  const double threshold = native.value_or(-std::numeric_limits<double>::infinity());
  std::vector<vt::privacy::DetectionHit> hits;
  if (self.impl->has_pipeline()) {
    // The GIL stays held here, since the pipeline is a Python object.
    hits = det::EntityLane::detect_pipeline(*self.impl->pipeline(), t, threshold);
  } else {
    // Copied to C++ strings while the GIL is held, because the scan below runs without it. Reading
    // the list on each call means later changes to it take effect, and a name that is not a str
    // raises here, not at construction.
    const std::vector<std::string> names = names_of(self.names);
    hits = vt::bind::without_gil([&] { return det::EntityLane::detect_fallback(t, threshold, names); });
  }
  if (!native) {
    // A threshold of another type: Python's own comparison decides (and
    // raises when the two cannot be compared).
    std::vector<vt::privacy::DetectionHit> kept;
    for (auto& h : hits) {
      py::float_ confidence(h.confidence);
      // The result is 1, 0 or -1 for an error. With no hits nothing is compared, so a threshold
      // such as None raises only once there is a hit.
      const int ge = PyObject_RichCompareBool(confidence.ptr(), self.threshold.ptr(), Py_GE);
      if (ge < 0) throw py::error_already_set();
      if (ge) kept.push_back(std::move(h));
    }
    hits = std::move(kept);
  }
  return lp::hits_to_list(std::move(hits));
}

}  // namespace

PYBIND11_MODULE(entity_lane, m) {
  vt::bind::install_common(m);
  // Registers the DetectionHit class, which the conversion of hits to Python objects needs.
  py::module_::import("core.privacy.models");
  m.doc() = "Entity detection: a spaCy English pipeline when one loads, else e-mail, date, address and gazetteer "
            "patterns.";
  det::EntityLane::warm();

  m.def("_spacy_model", &elp::spacy_model,
        "(pipeline, package name) of the first English spaCy pipeline that loads\n"
        "(en_core_web_lg, then en_core_web_sm), or None.");

  py::class_<PyEntityLane> cls(m, "EntityLane",
                               "EntityLane(threshold=0.5, names=None)\n--\n\n"
                               "Finds people, places, dates, street addresses and e-mail addresses. The back end\n"
                               "is settled at construction: a spaCy pipeline when one loads, else the fallback\n"
                               "patterns and the gazetteer `names`. Hits below `threshold` are dropped.");
  cls.def(py::init([](py::object threshold, py::object names) {
            // A non-empty names object is kept itself, not copied, so the caller and the lane
            // share it.
            py::object kept = names.is_none() || !vt::bind::truthy(names.ptr()) ? py::list() : names;
            // The truth test can run the object's own Python code; an error it left pending must
            // be raised before more Python calls are made.
            if (PyErr_Occurred()) throw py::error_already_set();
            // Looked up on the module at each construction, so a replacement planted there is
            // used. It must return None or a tuple of pipeline and name, as the cast below does
            // not check.
            py::object model = py::module_::import(kModule).attr("_spacy_model")();
            py::object nlp = model.is_none() ? py::none() : py::object(py::reinterpret_borrow<py::tuple>(model)[0]);
            // The lane gets the default threshold and no names because detect passes the current
            // ones on each call.
            auto impl = elp::make_lane(det::EntityLane::kDefaultThreshold, {}, model);
            return PyEntityLane{std::move(threshold), std::move(kept), std::move(nlp), std::move(impl)};
          }),
          py::arg("threshold") = det::EntityLane::kDefaultThreshold, py::arg("names") = py::none());
  // Assignment stores any object unchecked; the next detect call interprets it.
  cls.def_readwrite("threshold", &PyEntityLane::threshold, "Least confidence of a returned hit (inclusive).");
  cls.def_property_readonly(
      "backend", [](const PyEntityLane& self) { return self.impl->backend(); },
      "\"fallback\", or \"spacy:\" followed by the loaded pipeline's package name.");
  cls.def_property_readonly("_backend", [](const PyEntityLane& self) { return self.impl->backend(); });
  // Returns the held object itself, so changing it in place changes later fallback scans.
  cls.def_property_readonly("_names", [](const PyEntityLane& self) { return self.names; });
  cls.def_property_readonly("_nlp", [](const PyEntityLane& self) { return self.nlp; });
  cls.def_property_readonly("_logged", [](const PyEntityLane& self) { return self.impl->logged(); });
  cls.def("detect", &detect, py::arg("text"),
          "The back end's hits with confidence >= threshold. The first call logs the back end\n"
          "at INFO. Fallback hits come pass by pass: e-mail, date, address, gazetteer.");
}
