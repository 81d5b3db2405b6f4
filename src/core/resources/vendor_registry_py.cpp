// core.resources.vendor_registry: provider profiles and the registry the
// compliance router filters against.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/resources/vendor_registry.hpp"
#include "core/resources/vendor_registry_py.hpp"

namespace py = pybind11;
namespace res = vt::resources;
using res::pyb::profile_to_py;
using res::pyb::profiles_to_py;

namespace {

// Reads `__name__` from the object's type, so error messages say "int" or "list" without a module
// path.
std::string type_name(py::handle obj) { return py::str(py::type::of(obj).attr("__name__")).cast<std::string>(); }

// A set field: any iterable of str. A bare text is refused rather than read
// character by character.
res::TextSet text_set(py::handle value, const char* field) {
  // All three types are iterable, so without this test "eu" would be taken as the set {"e", "u"},
  // and bytes would fail further down with a puzzling message about int items.
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()))
    throw py::type_error(std::string(field) + " must be a set of str, not a single " + type_name(value));
  std::vector<std::string> items;
  // A value that is not iterable, None included, raises Python's own TypeError here. An error
  // raised by the iterator midway also propagates, and a generator passed in is used up by this
  // loop.
  for (py::handle item : py::iter(value)) {
    // Items are never converted: a number in the set is an error that names the field. The items
    // gathered so far are dropped with the local vector, so no partial set comes out.
    if (!PyUnicode_Check(item.ptr()))
      throw py::type_error(std::string(field) + " items must be str, not " + type_name(item));
    items.push_back(vt::bind::text_in(item));
  }
  // The constructor sorts and removes repeats, so the order in which a Python set happens to
  // iterate does not affect the stored value.
  return res::TextSet(std::move(items));
}

// Built anew on each read, so Python holds a copy and has no way to reach the vector inside the
// profile. The texts are gathered in a list first because a frozenset cannot be added to once it
// is made.
py::frozenset to_frozenset(const res::TextSet& set) {
  py::list items;
  for (const auto& s : set.items()) items.append(vt::bind::text_out(s));
  return py::frozenset(items);
}

}  // namespace

PYBIND11_MODULE(vendor_registry, m) {
  vt::bind::install_common(m);
  m.doc() = "Provider profiles (clearances, residency, deployment targets, cost, latency) and their registry.";

  // The shared_ptr holder lets Python and the registry own one record together. Registering a
  // profile therefore copies nothing, and a replaced profile lives on for as long as Python still
  // refers to it.
  py::class_<res::ProviderProfile, std::shared_ptr<res::ProviderProfile>> profile(
      m, "ProviderProfile", "What one inference provider is cleared for, where it may hold data, and its cost.");
  // The three sets arrive as plain handles, so that text_set does the checking and can name the
  // offending field. Leaving a set out gives an empty one, and an empty set matches no
  // classification, region or requested target.
  profile.def(py::init([](vt::bind::Text name, vt::bind::Text provider, py::handle classifications, py::handle regions,
                          py::handle targets, double unit_cost, double latency) {
                res::ProviderProfile p;
                p.name = std::move(name);
                p.provider = std::move(provider);
                // The sets are converted in this order and the first bad one throws, so a call
                // with several bad fields reports just the earliest. Nothing reaches Python unless
                // all three succeed.
                p.classifications_cleared = text_set(classifications, "classifications_cleared");
                p.residency_regions = text_set(regions, "residency_regions");
                p.deployment_targets = text_set(targets, "deployment_targets");
                p.unit_cost = unit_cost;
                p.measured_latency_ms = latency;
                return std::make_shared<res::ProviderProfile>(std::move(p));
              }),
              py::arg("name"), py::arg("provider"), py::arg_v("classifications_cleared", py::frozenset(py::tuple()), "frozenset()"),
              py::arg_v("residency_regions", py::frozenset(py::tuple()), "frozenset()"),
              py::arg_v("deployment_targets", py::frozenset(py::tuple()), "frozenset()"),
              py::arg("unit_cost") = 0.0, py::arg("measured_latency_ms") = 0.0);
  // Fields are exposed for reading only, because a registered record is shared: the registry's
  // lock covers its list of pointers, not the contents of a profile that callers already hold. The
  // set fields go through to_frozenset, while the plain ones are read directly from the struct.
  profile.def_readonly("name", &res::ProviderProfile::name)
      .def_readonly("provider", &res::ProviderProfile::provider)
      .def_property_readonly("classifications_cleared",
                             [](const res::ProviderProfile& p) { return to_frozenset(p.classifications_cleared); })
      .def_property_readonly("residency_regions",
                             [](const res::ProviderProfile& p) { return to_frozenset(p.residency_regions); })
      .def_property_readonly("deployment_targets",
                             [](const res::ProviderProfile& p) { return to_frozenset(p.deployment_targets); })
      .def_readonly("unit_cost", &res::ProviderProfile::unit_cost)
      .def_readonly("measured_latency_ms", &res::ProviderProfile::measured_latency_ms)
      .def(
          "clears", [](const res::ProviderProfile& p, const vt::bind::Text& c) { return p.clears(c); },
          py::arg("classification"),
          "Whether the provider is cleared for the data classification.")
      .def(
          "resident_in", [](const res::ProviderProfile& p, const vt::bind::Text& r) { return p.resident_in(r); },
          py::arg("residency"),
          "Whether the provider keeps data in the residency region.")
      .def(
          "serves", [](const res::ProviderProfile& p, const vt::bind::Text& t) { return p.serves(t); },
          py::arg("deployment_target"),
          "Whether the provider serves the deployment target (any target when none is given).");
  // The names are in constructor order and match the properties above. A field added to the
  // profile needs an entry here as well as in the constructor and the properties.
  vt::bind::detail::finish_record(profile,
                                  {"name", "provider", "classifications_cleared", "residency_regions",
                                   "deployment_targets", "unit_cost", "measured_latency_ms"},
                                  {.frozen = true, .dict_methods = {}});

  // Held by shared_ptr so that native code can share a registry with Python; the evaluation
  // harness casts its registry argument to this same pointer type and writes latencies into it.
  py::class_<res::VendorRegistry, std::shared_ptr<res::VendorRegistry>>(
      m, "VendorRegistry", "Provider profiles by name, in registration order; applies the hard constraints.")
      .def(py::init([] { return std::make_shared<res::VendorRegistry>(); }))
      .def(
          "register",
          [](res::VendorRegistry& self, const std::shared_ptr<res::ProviderProfile>& profile) {
            // None arrives as a null pointer, which register_profile refuses. Any other profile is
            // shared with the registry, not copied, through a pointer to const.
            self.register_profile(profile);
          },
          py::arg("profile"),
          "Stores the profile under its name; a known name is replaced in place.")
      .def(
          "get", [](const res::VendorRegistry& self, const vt::bind::Text& name) { return profile_to_py(self.get(name)); },
          py::arg("name"),
          "The profile of that name; KeyError when it is not registered.")
      .def("all", [](const res::VendorRegistry& self) { return profiles_to_py(self.all()); },
           "Every profile, in registration order.")
      .def(
          "eligible",
          [](const res::VendorRegistry& self, const vt::bind::Text& classification, const vt::bind::Text& residency,
             const std::optional<vt::bind::Text>& deployment_target) {
            // None for the target becomes an empty optional, which lets every profile through that
            // one test; classification and residency still need an exact match. The result is a
            // new list, so changing it in Python leaves the registry's order alone.
            return profiles_to_py(self.eligible(classification, residency, deployment_target));
          },
          py::arg("classification"), py::arg("residency"), py::arg("deployment_target") = py::none(),
          "The profiles that clear the classification, reside in the region and serve the target, in registration order.")
      .def(
          "update_metrics",
          [](res::VendorRegistry& self, const vt::bind::Text& name, std::optional<double> unit_cost,
             std::optional<double> latency) { return profile_to_py(self.update_metrics(name, unit_cost, latency)); },
          py::arg("name"), py::kw_only(), py::arg("unit_cost") = py::none(), py::arg("measured_latency_ms") = py::none(),
          "A copy of the named profile with the given metrics, stored in its place and returned; KeyError when unknown.");
}
