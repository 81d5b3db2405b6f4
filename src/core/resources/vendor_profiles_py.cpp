// core.resources.vendor_profiles: provider profiles from the host's
// [governance.providers] mapping, validated fail-closed.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bind/annotated.hpp"
#include "bind/exceptions.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "core/resources/vendor_profiles.hpp"
#include "core/resources/vendor_registry_py.hpp"

namespace py = pybind11;
namespace res = vt::resources;

namespace {

std::string type_name(py::handle obj) { return py::str(py::type::of(obj).attr("__name__")).cast<std::string>(); }

bool is_mapping(py::handle obj) {
  // Dicts and their subclasses are settled here; other mapping types need the slower check against
  // the abstract class.
  if (PyDict_Check(obj.ptr())) return true;
  static vt::bind::Lazy<py::object> mapping;
  return py::isinstance(obj, mapping.get([] { return py::module_::import("collections.abc").attr("Mapping"); }));
}

void require_mapping(py::handle obj, const char* what) {
  // A wrong container raises TypeError, while a bad value inside a block ends in
  // VendorProfilesError.
  if (!is_mapping(obj)) throw py::type_error(std::string(what) + " must be a mapping, not " + type_name(obj));
}

// Asking first keeps an absent key apart from one set to None, and avoids a KeyError from
// __getitem__.
bool has_key(py::handle block, const char* key) { return py::bool_(block.attr("__contains__")(key)); }

res::RawList raw_list(py::handle block, const char* key) {
  res::RawList out;
  if (!has_key(block, key)) return out;
  py::object value = block.attr("__getitem__")(key);
  // Text, tables and scalars are not lists: reading them item by item would
  // clear whatever characters or keys they happen to hold.
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) ||
      is_mapping(value) || !py::hasattr(value, "__iter__")) {
    // A key set to None also lands here, since None has no __iter__: it is refused as 'NoneType'
    // instead of passing for an absent key.
    out.value = res::RawList::NotAList{type_name(value)};
    return out;
  }
  std::vector<std::string> items;
  // Items are converted with str(), so the number 5 in a list becomes "5". Tuples, sets and
  // generators are read the same way as lists.
  for (py::handle item : py::iter(value)) items.push_back(vt::bind::text_in(py::str(item)));
  out.value = std::move(items);
  return out;
}

res::RawNumber raw_number(py::handle block, const char* key) {
  res::RawNumber out;
  if (!has_key(block, key)) return out;
  py::object value = block.attr("__getitem__")(key);
  PyObject* p = value.ptr();
  if (PyUnicode_Check(p)) {
    // Text is handed on unparsed; the core converts it, so a bad string is reported there with its
    // ValueError as cause.
    out.value = vt::bind::text_in(value);
  } else if (PyFloat_Check(p) || PyLong_Check(p) || PyNumber_Check(p)) {
    // The -1.0 is only a placeholder: each path below either overwrites it or returns. A bool is
    // an int to Python, so True becomes 1.0.
    double number = PyFloat_Check(p) ? PyFloat_AsDouble(p) : -1.0;
    if (!PyFloat_Check(p)) {
      PyObject* as_float = PyNumber_Float(p);
      if (!as_float) {
        // An int beyond float range is no usable cost either.
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
          PyErr_Clear();
          // The infinity fails the core's finite check, so 10**400 is refused as a non-numeric
          // cost without a cause attached.
          number = HUGE_VAL;
        } else {
          // The pending Python error must be cleared before going on, or it would surface in a
          // later, unrelated call. A complex number takes this path: it counts as a number but has
          // no float value.
          PyErr_Clear();
          out.value = res::RawNumber::WrongKind{type_name(value)};
          return out;
        }
      } else {
        number = PyFloat_AsDouble(as_float);
        // PyNumber_Float returned a new reference, which is released here once its value is copied
        // out.
        Py_DECREF(as_float);
      }
    }
    out.value = number;
  } else {
    out.value = res::RawNumber::WrongKind{type_name(value)};
  }
  return out;
}

// Only reads values and settles their kind; whether they are acceptable is decided by
// provider_profile_from_config, which gets the result.
res::RawBlock raw_block(py::handle block) {
  require_mapping(block, "a provider block");
  res::RawBlock out;
  // A null provider is as good as none.
  if (has_key(block, "provider")) {
    py::object provider = block.attr("__getitem__")("provider");
    if (!provider.is_none()) out.provider = vt::bind::text_in(py::str(provider));
  }
  out.classifications_cleared = raw_list(block, "classifications_cleared");
  out.residency_regions = raw_list(block, "residency_regions");
  out.deployment_targets = raw_list(block, "deployment_targets");
  out.unit_cost = raw_number(block, "unit_cost");
  out.measured_latency_ms = raw_number(block, "measured_latency_ms");
  return out;
}

std::string profile_name(py::handle key) {
  // Names are not converted the way list items are: a key of 1 raises TypeError instead of
  // becoming "1".
  if (!PyUnicode_Check(key.ptr())) throw py::type_error("provider profile names must be str, not " + type_name(key));
  return vt::bind::text_in(key);
}

// Each block is read and validated before the next is looked at, so the
// first malformed block is the one reported.
std::vector<res::ProviderProfile> profiles_of(py::handle providers) {
  require_mapping(providers, "providers");
  std::vector<res::ProviderProfile> out;
  for (py::handle item : py::iter(providers.attr("items")())) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    // Read in a statement of its own, so a bad name is reported before its block is touched.
    std::string name = profile_name(pair[0]);
    out.push_back(res::provider_profile_from_config(name, raw_block(pair[1])));
  }
  return out;
}

// The Python object shares ownership through the shared_ptr. The cast works only once the profile
// type is registered with pybind11.
py::object to_py(res::ProviderProfile p) {
  return py::cast(std::make_shared<res::ProviderProfile>(std::move(p)));
}

}  // namespace

PYBIND11_MODULE(vendor_profiles, m) {
  vt::bind::install_common(m);
  m.doc() = "Provider profiles declared in configuration, validated fail-closed.";
  // Imported for its effect alone: this module returns profiles and registries but registers
  // neither type itself.
  py::module_::import("core.resources.vendor_registry");

  py::list targets;
  // Filled from the core's own set, so the Python constant cannot drift from what validation
  // accepts.
  for (const auto& t : res::valid_deployment_targets()) targets.append(py::str(t));
  m.attr("VALID_DEPLOYMENT_TARGETS") = py::frozenset(targets);

  // Static because the translator below uses it without capturing it, long after module
  // initialisation has returned.
  static vt::bind::NamedException error(m, "VendorProfilesError", PyExc_ValueError,
                                        "A provider block of the configuration is malformed.");
  error.translate<res::VendorProfilesError>([](const res::VendorProfilesError& e) {
    py::object instance = py::reinterpret_borrow<py::object>(error.type())(vt::bind::text_out(e.what()));
    if (const auto& cause = e.cause()) {
      PyObject* kind = cause->kind == res::ConversionFailure::Kind::TypeError ? PyExc_TypeError : PyExc_ValueError;
      // Has the effect of "raise ... from" in Python. A unit_cost of "abc" shows a ValueError as
      // the cause, a list there shows a TypeError; refusals without a failed conversion leave the
      // cause unset.
      instance.attr("__cause__") = py::reinterpret_borrow<py::object>(kind)(vt::bind::text_out(cause->message));
    }
    return instance;
  });

  m.def(
      "provider_profile_from_config",
      [](vt::bind::As<"str"> name, vt::bind::As<"dict[str, Any]"> block) {
        return to_py(res::provider_profile_from_config(profile_name(name), raw_block(block)));
      },
      py::arg("name"), py::arg("block"), "One validated ProviderProfile, or VendorProfilesError.");
  m.def(
      "provider_profiles_from_config",
      [](vt::bind::As<"dict[str, dict[str, Any]]"> providers) {
        py::list out;
        // profiles_of finishes before the first append, so a malformed block raises without any
        // profile being handed back.
        for (auto& p : profiles_of(providers)) out.append(to_py(std::move(p)));
        return out;
      },
      py::arg("providers"), "One profile per block, in the mapping's order; the first malformed block raises.");
  // Blocks are validated by profiles_of while they are read, so this calls the overload that takes
  // finished profiles, and no registry exists until all of them have passed.
  m.def(
      "build_vendor_registry", [](vt::bind::As<"dict[str, dict[str, Any]]"> providers) { return res::build_vendor_registry(profiles_of(providers)); },
      py::arg("providers"), "A new VendorRegistry of every configured profile, or none at all.");
}
