// core.presentation.zell_presentation_llm_planner: the deck service's
// default planner. No language model runs here: it plans with the
// rule-based DeckPlanner.
#include <pybind11/pybind11.h>

#include "bind/annotated.hpp"
#include "bind/module.hpp"

namespace py = pybind11;

namespace {
// config is only stored and handed back; planning goes through planner, a Python DeckPlanner that
// belongs to this one object.
struct LLMPresentationPlanner {
  py::object config, planner;
};
}  // namespace

PYBIND11_MODULE(zell_presentation_llm_planner, m) {
  vt::bind::install_common(m);
  m.doc() = "The deck service's default planner, planning with the rule-based DeckPlanner.";
  py::class_<LLMPresentationPlanner> cls(m, "LLMPresentationPlanner", "Plans a deck's slides for a request.");
  cls.def(py::init([](py::object config) {
            // The import happens at construction, so this module loads without deck_planner and a
            // failed import surfaces from the constructor. DeckPlanner is called without
            // arguments: config does not reach it.
            return LLMPresentationPlanner{config, py::module_::import("core.presentation.deck_planner").attr("DeckPlanner")()};
          }),
          py::arg("config") = py::none());
  cls.def_readonly("config", &LLMPresentationPlanner::config);
  cls.def(
      "plan",
      [](const LLMPresentationPlanner& p, vt::bind::As<"core.presentation.models.PresentationRequest"> request)
          -> vt::bind::As<"list[core.presentation.models.SlideSpec]"> { return p.planner.attr("plan")(request); },
      py::arg("request"), "The request's slides, as DeckPlanner plans them.");
}
