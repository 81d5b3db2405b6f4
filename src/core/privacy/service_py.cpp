// core.privacy.service: the prompt-privacy service. It runs every detection
// lane and merges their hits into disjoint spans, and holds the key bundle
// and cipher policy that anonymisation seals with.
#include <pybind11/pybind11.h>

#include <filesystem>
#include <memory>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/privacy/detection/entity_lane_py.hpp"
#include "core/privacy/detection/lane_py.hpp"
#include "core/privacy/service.hpp"
#include "core/privacy/service_py.hpp"
#include "vt/errors.hpp"
#include "vt/pyrepr.hpp"

namespace py = pybind11;
namespace det = vt::privacy::detection;
namespace lp = vt::privacy::detection::lane_py;
using vt::privacy::PromptPrivacyService;
using vt::privacy::service_py::PyService;

namespace {

// Keys are settled first, so a wrong `keys` argument raises TypeError before the rules file or the
// model is touched. None means the locker's from_env(). The engine is built over the same object
// that PyService keeps as `keys`, so the two cannot disagree.
PyService make(py::object keys, py::handle rules_path) {
  py::object locker_cls = py::module_::import("core.crypto.key_locker").attr("ClientKeyLocker");
  if (keys.is_none()) keys = locker_cls.attr("from_env")();
  if (!py::isinstance(keys, locker_cls))
    throw py::type_error(std::string("keys must be a ClientKeyLocker, not ") + Py_TYPE(keys.ptr())->tp_name);
  py::object engine = py::module_::import("core.crypto.cipher_policy").attr("CipherPolicy")(keys);

  // Stays null when path_arg yields no path or an empty one, which PromptPrivacyService takes as
  // having no operator rules.
  std::shared_ptr<const det::RuleMatcher> rules;
  if (auto path = lp::path_arg(rules_path); path && !path->empty()) {
    // A configured policy that is missing would switch the operator's rules
    // off without a sign; refuse it.
    rules = vt::bind::without_gil([&] {
      // With an error_code, exists() returns false instead of throwing when the path cannot be
      // examined, so that case too ends in the FileNotFoundError that names the path.
      std::error_code ec;
      if (!std::filesystem::exists(*path, ec))
        throw vt::FileNotFoundError("rules policy " + vt::py::repr_str(*path) + " does not exist");
      return std::make_shared<const det::RuleMatcher>(det::RuleMatcher::from_file(*path));
    });
  }
  // This calls into Python and needs the GIL, so it stays outside the without_gil block above.
  py::object model = py::module_::import("core.privacy.detection.entity_lane").attr("_spacy_model")();
  auto entity = det::entity_lane_py::make_lane(det::EntityLane::kDefaultThreshold, {}, model);
  // The constructor checks the rules and warms the lanes, so a refused policy stops the Python
  // constructor and no half-built service is returned.
  auto impl = std::make_shared<const PromptPrivacyService>(std::move(entity), std::move(rules));
  return PyService{std::move(keys), std::move(engine), std::move(impl)};
}

// The attribute; None for a missing one (only: see vt::bind::attr_or_none).
py::object attr_or_none(py::handle obj, const char* name) {
  // Lets lookups chain: a None configuration gives a None section, which gives a None rules_path,
  // and make() then loads no rules.
  if (obj.is_none()) return py::none();
  return vt::bind::attr_or_none(obj, name);
}

}  // namespace

PYBIND11_MODULE(service, m) {
  vt::bind::install_common(m);
  // These imports are made for their effect, and the returned modules are dropped. A failure in
  // one of them surfaces when this module is imported, and the later imports of the locker and
  // policy in make() find them already loaded.
  py::module_::import("core.privacy.models");
  py::module_::import("core.crypto.key_locker");
  py::module_::import("core.crypto.cipher_policy");
  py::module_::import("core.privacy.detection.pattern_lane");
  py::module_::import("core.privacy.detection.credential_spotter");
  py::module_::import("core.privacy.detection.rule_matcher");  // maps a rule's bad pattern to re.error
  py::module_::import("core.privacy.detection.entity_lane");
  m.doc() = "The prompt-privacy service: merged detection over every lane, and the keys that seal what it finds.";

  py::class_<PyService> cls(
      m, "ZellPromptPrivacyService",
      "ZellPromptPrivacyService(keys=None, *, rules_path=None)\n--\n\n"
      "Runs the pattern, credential, rules and entity lanes and merges their hits into\n"
      "disjoint spans. `keys` (a ClientKeyLocker) defaults to ClientKeyLocker.from_env();\n"
      "`engine` is a CipherPolicy over them. `rules_path` names an operator rules policy\n"
      "(JSON or YAML), which must exist and parse.");
  cls.def(py::init(&make), py::arg("keys") = py::none(), py::kw_only(), py::arg("rules_path") = py::none());

  // Bound by hand as a class method. Python passes the class in as `cls`, and calling that rather
  // than a fixed type means a subclass's from_config builds the subclass.
  py::cpp_function from_config(
      [](py::handle cls, py::handle vt_config) {
        py::object section = attr_or_none(vt_config, "prompt_privacy");
        // The None for keys sends make() to ClientKeyLocker.from_env(), so no key is read from the
        // configuration object.
        return cls(py::none(), py::arg("rules_path") = attr_or_none(section, "rules_path"));
      },
      py::name("from_config"), py::arg("cls"), py::arg("vt_config"),
      py::doc("from_config(vt_config)\n--\n\n"
              "The service for the whole platform configuration: keys from the master secret in\n"
              "VT_PROMPT_PRIVACY_MASTER_KEY, and the rules policy named by\n"
              "prompt_privacy.rules_path when the section carries one."));
  // PyClassMethod_New returns a new reference, hence the steal. The class method holds its own
  // reference to the function, so the local from_config may go out of scope.
  py::setattr(cls, "from_config", py::reinterpret_steal<py::object>(PyClassMethod_New(from_config.ptr())));

  cls.def_property_readonly(
      "keys", [](const PyService& self) { return self.keys; }, "The ClientKeyLocker; hmac_key keys the placeholders.");
  cls.def_property_readonly(
      "engine", [](const PyService& self) { return self.engine; }, "The CipherPolicy that seals detected values.");
  cls.def_property_readonly(
      "backend", [](const PyService& self) { return self.impl->entity_lane().backend(); },
      "The entity lane's back end: \"fallback\" or \"spacy:<package>\".");
  cls.def(
      "detect",
      [](const PyService& self, vt::bind::As<"str"> text, py::handle session_id) {
        // The argument is checked for type only and then dropped; it never reaches the C++
        // service.
        if (!session_id.is_none() && !PyUnicode_Check(session_id.ptr()))
          throw py::type_error(std::string("session_id must be str or None, not ") + Py_TYPE(session_id.ptr())->tp_name);
        // The view must outlive the unlocked section below; the `text` argument is held for the
        // whole call.
        const std::string_view t = lp::text_view(text);
        const auto& impl = *self.impl;
        // Only C++ data is used while the GIL is released. The list is built after without_gil
        // returns, because creating Python objects needs the lock again.
        return lp::hits_to_list(vt::bind::without_gil([&] { return impl.detect(t); }));
      },
      py::arg("text"), py::arg("session_id") = py::none(),
      "Hits of every lane over `text`, ordered by start. Markings merge only with markings\n"
      "and other hits only with other hits: overlapping hits of one class become one hit\n"
      "over their union that keeps the strongest member's kind, rule id, confidence and\n"
      "lane (the higher confidence, then lane order: regex, secrets, rules, ner). So no\n"
      "two non-marking spans share a character, while a marking may overlap one and the\n"
      "boundary still seals it. Detection does not depend on `session_id`.");
  cls.def(
      "deanonymize",
      [](const PyService& self, py::handle text, py::handle record) {
        // The deanonymizer is imported at the call, not with the modules above. It is handed this
        // service's own engine, so a record sealed under other keys is not matched to them here.
        return py::module_::import("core.privacy.deanonymizer").attr("deanonymize")(text, record, self.engine);
      },
      py::arg("text"), py::arg("record"),
      "The text with the record's placeholders replaced by the values they stand for.");
}
