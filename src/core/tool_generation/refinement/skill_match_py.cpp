// core.tool_generation.refinement.skill_match: the ontology of capabilities
// and the matcher that picks those serving a request's operations, cached
// per (operations, data sources).
#include <pybind11/pybind11.h>

#include "bind/convert.hpp"
#include "bind/module.hpp"

namespace py = pybind11;

namespace {

// Holds capabilities in the order they were added and picks those that share at least one
// operation with a request. CapabilityMatcher.match first looks in its cache and, on a miss, asks
// the ontology for its capabilities, filters them and stores the list. Nothing here removes a
// cache entry, so a key once matched keeps its list, whatever is added to the ontology afterwards.
struct ToolOntology {
  py::list caps;
};

struct CapabilityMatcher {
  // Only the method all() is called on it, so another object offering that method serves as well.
  py::object ontology;
  py::dict cache;
};

}  // namespace

PYBIND11_MODULE(skill_match, m) {
  vt::bind::install_common(m);
  m.doc() = "Tool ontology and capability matching.";
  py::module_::import("core.tool_generation.refinement.models");

  py::class_<ToolOntology>(m, "ToolOntology", "The capabilities the platform can synthesise, in order.")
      .def(py::init([](py::object caps) { return ToolOntology{caps.is_none() ? py::list() : vt::bind::list_copy(caps)}; }),
           py::arg("capabilities") = py::none())
      .def_readonly("_caps", &ToolOntology::caps)
      .def("add", [](ToolOntology& o, py::object cap) { o.caps.append(cap); }, py::arg("capability"),
           "Append a capability (no duplicate check).")
      .def("all", [](const ToolOntology& o) { return vt::bind::list_copy(o.caps); }, "A new list of every capability.");

  py::class_<CapabilityMatcher>(m, "CapabilityMatcher", "Capabilities serving a request's operations, cached per key.")
      .def(py::init([](py::object ontology) { return CapabilityMatcher{ontology, py::dict()}; }), py::arg("ontology"))
      .def_readwrite("ontology", &CapabilityMatcher::ontology)
      .def_readonly("_cache", &CapabilityMatcher::cache)
      .def(
          "match",
          [](CapabilityMatcher& self, py::object aspects) -> py::object {
            // Tuples are used because lists cannot be dict keys. They keep order, so ["a", "b"]
            // and ["b", "a"] make separate entries; data sources split entries too, though they
            // play no part in the matching below.
            py::tuple key = py::make_tuple(py::tuple(aspects.attr("operations")), py::tuple(aspects.attr("data_sources")));
            // The caller gets the cached list itself, so changing it changes later answers for
            // this key.
            if (self.cache.contains(key)) return self.cache[key];
            py::set wanted(aspects.attr("operations"));
            py::list matched;
            for (py::handle cap : self.ontology.attr("all")()) {
              py::set ops(cap.attr("operations"));
              bool hit = false;
              for (py::handle op : ops)
                if (wanted.contains(op)) {
                  // One shared operation is enough, and stopping here leaves the capability to be
                  // appended once.
                  hit = true;
                  break;
                }
              if (hit) matched.append(cap);
            }
            // An empty result is cached as well. The store must come before the move below, which
            // leaves matched without its list.
            self.cache[key] = matched;
            return std::move(matched);
          },
          py::arg("aspects"), "The ontology's capabilities sharing an operation with the request (the cached list).");
}
