// core.privacy.models: the records of prompt privacy and the sealing vocabulary.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "bind/json.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/crypto/py_support.hpp"
#include "core/privacy/models_py.hpp"

namespace py = pybind11;
namespace ps = vt::crypto::py_support;
using vt::privacy::AnonymizationRecord;
using vt::privacy::DetectionHit;
using vt::privacy::EncryptionPolicy;
using vt::privacy::SensitiveKind;
using vt::privacy::Technique;

namespace {

// The path under which the enum classes of this module are looked up. It must stay equal to the
// one given to the casters in models_py.hpp, or the two would look in different places.
constexpr const char* kModule = "core.privacy.models";

// Arguments are read by hand so that a refused one is named by type only:
// hits and records carry the sensitive values themselves.
double number_arg(py::handle obj, const char* what) {
  // A Python bool is a subclass of int, so without the first test True would pass as a confidence
  // of 1.0.
  if (PyBool_Check(obj.ptr()) || !(PyFloat_Check(obj.ptr()) || PyLong_Check(obj.ptr())))
    throw py::type_error(std::string(what) + " must be a number, not " + ps::type_name(obj));
  const double v = PyFloat_AsDouble(obj.ptr());
  // PyFloat_AsDouble returns -1.0 both for a real -1.0 and on failure, as with an int too large
  // for a double; only the pending exception tells the two apart.
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

std::int64_t int_arg(py::handle obj, const char* what) {
  // Stricter than number_arg: a float is refused even when it is whole, so 3.0 is not taken as an
  // offset.
  if (PyBool_Check(obj.ptr()) || !PyLong_Check(obj.ptr()))
    throw py::type_error(std::string(what) + " must be an integer, not " + ps::type_name(obj));
  return ps::clamped_int_arg(obj, what);
}

SensitiveKind kind_arg(py::handle obj) {
  // This test only makes sure of a str, so plain strings get past it and from_py decides whether
  // they name a kind.
  if (!PyUnicode_Check(obj.ptr()))
    throw py::type_error("kind must be a SensitiveKind, not " + ps::type_name(obj));
  return vt::bind::StrEnum<SensitiveKind>::cached(kModule).from_py(obj);
}

// A copy of any mapping as a dict, in its order.
py::dict dict_arg(py::handle obj, const char* what) {
  static vt::bind::Lazy<py::object> mapping;
  // A dict passes without the import; the Mapping class is fetched when the first other object
  // arrives.
  if (!PyDict_Check(obj.ptr()) && !py::isinstance(obj, mapping.get([] { return py::module_::import("collections.abc").attr("Mapping"); })))
    throw py::type_error(std::string(what) + " must be a mapping, not " + ps::type_name(obj));
  // py::dict converts only what is not yet a dict: a dict argument comes back as the same object
  // with one more reference, so callers must not write to the result.
  return py::dict(py::reinterpret_borrow<py::object>(obj));
}

}  // namespace

PYBIND11_MODULE(models, m) {
  vt::bind::install_common(m);
  py::options options;
  // The docstrings below open with their own signature and the "--" line that CPython reads as the
  // text signature; a signature generated by pybind11 in front of it would spoil that. The setting
  // lasts as long as `options` lives.
  options.disable_function_signatures();
  m.doc() = "Privacy records (detection hits, anonymisation records) and the sealing vocabulary.";

  vt::bind::StrEnum<SensitiveKind>::create(m, {.doc = "The kind of a detected sensitive value."});
  vt::bind::StrEnum<Technique>::create(m, {.doc = "A sealing technique of the cipher policy."});

  // The shared_ptr holder lets other bindings share the very policy Python holds. No equality is
  // bound, so Python compares two policies by identity although the C++ type has operator==.
  py::class_<EncryptionPolicy, std::shared_ptr<EncryptionPolicy>>(
      m, "EncryptionPolicy",
      "EncryptionPolicy()\n--\n\n"
      "Which sealing technique each sensitive kind gets. The default seals names,\n"
      "identifiers, markings and other values deterministically, SSNs and card numbers\n"
      "with the format cipher, and credentials in a fresh envelope each time.")
      .def(py::init<>())
      .def("technique_for", &EncryptionPolicy::technique_for, py::arg("kind"),
           py::doc("technique_for(self, kind)\n--\n\nThe Technique that seals values of this kind."))
      .def("__repr__", [](py::handle self) {
        return py::str(py::type::handle_of(self).attr("__qualname__")).cast<std::string>() + "()";
      });

  py::class_<DetectionHit> hit(
      m, "DetectionHit",
      "DetectionHit(*, value, kind, rule_id, confidence, start, end, lane)\n--\n\n"
      "One detected span: offsets in code points into the scanned text, end exclusive.");
  hit.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
            // Every argument is keyword-only, and `v` follows the order of this list, so a new
            // entry in the middle shifts the indices below.
            auto v = ps::parse_args("DetectionHit.__init__", args, kwargs,
                                    {{"value", {}, true},
                                     {"kind", {}, true},
                                     {"rule_id", {}, true},
                                     {"confidence", {}, true},
                                     {"start", {}, true},
                                     {"end", {}, true},
                                     {"lane", {}, true}},
                                    true);
            // The values must follow the member order of DetectionHit. Braced initialisation runs
            // left to right, so when several arguments are bad, the first in this order is the one
            // reported.
            DetectionHit h{ps::text_arg(v[0], "value"), kind_arg(v[1]),          ps::text_arg(v[2], "rule_id"),
                           number_arg(v[3], "confidence"), int_arg(v[4], "start"), int_arg(v[5], "end"),
                           ps::text_arg(v[6], "lane")};
            // Checks the fields against each other before Python gets the hit: start 5 with end 3
            // passes int_arg twice and is refused here.
            h.validate();
            return h;
          }),
          py::doc("__init__(self, *, value, kind, rule_id, confidence, start, end, lane)\n--\n\n"));
  vt::bind::def_record(hit, {.frozen = true}, vt::bind::field("value", &DetectionHit::value),
                       vt::bind::field("kind", &DetectionHit::kind), vt::bind::field("rule_id", &DetectionHit::rule_id),
                       vt::bind::field("confidence", &DetectionHit::confidence),
                       vt::bind::field("start", &DetectionHit::start), vt::bind::field("end", &DetectionHit::end),
                       vt::bind::field("lane", &DetectionHit::lane));
  hit.def(
      "model_copy",
      [](py::handle self, py::handle update) {
        py::dict changes;
        // With None the changes stay empty, and the result is a copy with nothing replaced.
        if (!update.is_none()) changes = dict_arg(update, "update");
        return vt::bind::replace_record(self, py::reinterpret_borrow<py::kwargs>(changes));
      },
      py::kw_only(), py::arg("update") = py::none(),
      py::doc("model_copy(self, *, update=None)\n--\n\n"
              "A new hit with the fields named in `update` replaced; this one is unchanged."));

  py::class_<AnonymizationRecord> record(
      m, "AnonymizationRecord",
      "AnonymizationRecord(*, anonymized_text, sealed, hit_count)\n--\n\n"
      "One anonymisation: the text with placeholders, each placeholder's sealed map in\n"
      "the order entered, and the number of hits replaced.");
  record.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
               auto v = ps::parse_args("AnonymizationRecord.__init__", args, kwargs,
                                       {{"anonymized_text", {}, true}, {"sealed", {}, true}, {"hit_count", {}, true}},
                                       true);
               // The mapping becomes a JSON value and from there a SealedMap that holds the map
               // itself, not compact seals. skipped_rules is not accepted here, so a record built
               // from Python has none.
               AnonymizationRecord r{ps::text_arg(v[0], "anonymized_text"), vt::bind::to_json(dict_arg(v[1], "sealed")),
                                     int_arg(v[2], "hit_count")};
               r.validate();
               return r;
             }),
             py::doc("__init__(self, *, anonymized_text, sealed, hit_count)\n--\n\n"));
  vt::bind::def_record(record, {.frozen = true},
                       vt::bind::field("anonymized_text", &AnonymizationRecord::anonymized_text),
                       vt::bind::field("sealed", &AnonymizationRecord::sealed),
                       vt::bind::field("hit_count", &AnonymizationRecord::hit_count));
  // Not a field: the record's fields, equality and as_dict stay the three above.
  record.def_property_readonly(
      "skipped_rules",
      [](const AnonymizationRecord& r) {
        // Each read builds a new tuple, so nothing the caller does with it reaches the record.
        py::tuple out(r.skipped_rules.size());
        for (std::size_t i = 0; i < r.skipped_rules.size(); ++i) out[i] = py::str(r.skipped_rules[i]);
        return out;
      },
      "Ids of the operator rules skipped for this text (regex match limit); their spans may be unsealed.");
}
