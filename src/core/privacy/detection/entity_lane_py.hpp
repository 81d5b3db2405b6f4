// The spaCy seam of the entity lane, shared by the bindings that build a
// lane: loading a pipeline through the interpreter (so a host or a test can
// plant its own `spacy` module) and reading its entities.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bind/gil.hpp"
#include "core/privacy/detection/entity_lane.hpp"

namespace vt::privacy::detection::entity_lane_py {

namespace py = pybind11;

inline constexpr const char* kPipelines[] = {"en_core_web_lg", "en_core_web_sm"};

// Whether a Python error is an ordinary one (Exception), which the loader
// swallows; interrupts and exits (BaseException only) pass through.
inline bool ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// import spacy; spacy.load(name) for the large then the small English
// pipeline. (pipeline, package name), or None when spaCy does not import or
// neither pipeline loads.
inline py::object spacy_model() {
  py::object spacy;
  try {
    spacy = py::module_::import("spacy");
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    return py::none();
  }
  for (const char* name : kPipelines) {
    try {
      return py::make_tuple(spacy.attr("load")(name), name);
    } catch (py::error_already_set& e) {
      if (!ordinary(e)) throw;
    }
  }
  return py::none();
}

// A loaded pipeline seen from C++: runs it on a text and reads label_, text,
// start_char and end_char of each entity. Takes the GIL for each call.
class PyEntityPipeline final : public EntityPipeline {
 public:
  explicit PyEntityPipeline(py::object nlp) : nlp_(std::move(nlp)) {}
  ~PyEntityPipeline() override {
    if (!vt::bind::release_under_gil([this] { nlp_ = py::object(); }))
      nlp_.release();  // Python is closing: leave the object be
  }

  std::vector<Entity> entities(std::string_view text) const override {
    return vt::bind::with_gil([&] {
      py::object doc = nlp_(py::str(text.data(), text.size()));
      std::vector<Entity> out;
      for (py::handle ent : doc.attr("ents")) {
        out.push_back(Entity{py::str(ent.attr("label_")).cast<std::string>(), ent.attr("text").cast<std::string>(),
                             ent.attr("start_char").cast<std::int64_t>(), ent.attr("end_char").cast<std::int64_t>()});
      }
      return out;
    });
  }

 private:
  py::object nlp_;
};

// A C++ lane over what _spacy_model() returned (None or (pipeline, name)).
inline std::shared_ptr<EntityLane> make_lane(double threshold, std::vector<std::string> names, py::handle model) {
  if (model.is_none()) return std::make_shared<EntityLane>(threshold, std::move(names));
  auto pair = py::reinterpret_borrow<py::tuple>(model);
  return std::make_shared<EntityLane>(threshold, std::move(names),
                                      std::make_shared<PyEntityPipeline>(py::object(pair[0])),
                                      py::str(pair[1]).cast<std::string>());
}

}  // namespace vt::privacy::detection::entity_lane_py
