// core.privacy.anonymizer: placeholders for detected spans, each distinct
// value sealed once by the caller's cipher policy.
#include <pybind11/pybind11.h>

#include <string>

#include "bind/json.hpp"
#include "bind/module.hpp"
#include "core/crypto/py_support.hpp"
#include "core/privacy/anonymizer.hpp"
#include "core/privacy/privacy_py.hpp"

namespace py = pybind11;
namespace ps = vt::crypto::py_support;
namespace pp = vt::privacy::py_support;
using vt::privacy::SensitiveKind;

namespace {

// hexdigest()[:length] for any int length.
std::size_t digits_of(py::handle length) {
  const std::int64_t n = ps::clamped_int_arg(length, "length");
  // Follows Python slicing of a 64-character digest: 16 gives 16, 100 gives 64, -4 gives 60, and
  // -70 gives 0 rather than wrapping round in the unsigned result.
  return static_cast<std::size_t>(n >= 0 ? std::min<std::int64_t>(n, 64) : std::max<std::int64_t>(0, 64 + n));
}

// engine.seal(value, kind) of the host's policy object.
vt::privacy::Sealer python_sealer(py::object engine) {
  // The closure owns a reference to the policy object. Each call runs Python code, so it needs the
  // GIL, and an exception from seal passes out through anonymize.
  return [engine = std::move(engine)](const std::string& value, SensitiveKind kind) {
    const auto& kinds = vt::bind::StrEnum<SensitiveKind>::cached("core.privacy.models");
    return vt::bind::to_json(engine.attr("seal")(pp::text_out(value), kinds.to_py(kind)));
  };
}

}  // namespace

PYBIND11_MODULE(anonymizer, m) {
  vt::bind::install_common(m);
  // The sealer looks up the SensitiveKind enum under this module's name, so it is loaded before
  // any function can be called.
  py::module_::import("core.privacy.models");
  py::options options;
  // The functions take *args and **kwargs, so generated signatures would say nothing useful; each
  // docstring starts with its own signature line, which CPython reads as the text signature.
  options.disable_function_signatures();
  m.doc() = "Placeholders for detected sensitive spans; each distinct value sealed once.";

  m.def(
      "placeholder_for",
      [](const py::args& args, const py::kwargs& kwargs) {
        // The default of 16 matches kPlaceholderDigits. is_placeholder accepts that length only,
        // so placeholders of other lengths are not recognised by it.
        auto v = ps::parse_args("placeholder_for", args, kwargs, {{"value"}, {"key"}, {"length", py::int_(16)}});
        const std::string value = ps::text_arg(v[0], "value");
        const std::string key = ps::bytes_arg(v[1], "key");
        return vt::privacy::placeholder_for(value, key, digits_of(v[2]));
      },
      py::doc("placeholder_for(value, key, length=16)\n--\n\n"
              "\"[ENC:\" + the first `length` hex digits of HMAC-SHA256(key, value) + \"]\"."));

  m.def(
      "anonymize",
      [](const py::args& args, const py::kwargs& kwargs) {
        auto v = ps::parse_args("anonymize", args, kwargs, {{"text"}, {"hits"}, {"engine"}, {"key"}});
        const std::string text = pp::text_in(v[0], "text");
        const std::vector<vt::privacy::DetectionHit> hits = pp::hits_from(v[1]);
        const std::string key = ps::bytes_arg(v[3], "key");
        // Text, hits and key are converted before the first seal, so a bad argument fails without
        // calling the engine.
        return vt::privacy::anonymize(text, hits, python_sealer(v[2]), key);
      },
      py::doc("anonymize(text, hits, engine, key)\n--\n\n"
              "An AnonymizationRecord: every hit replaced by its value's placeholder, each distinct\n"
              "value sealed once by engine.seal(value, kind). Overlapping hits are replaced as one\n"
              "span, so no character of any hit survives and no placeholder is cut."));
}
