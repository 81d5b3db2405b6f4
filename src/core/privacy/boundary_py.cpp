// core.privacy.boundary: the redactor at the language-model boundary.
//
// The redactor's record store and its walks are C++. A service is reached
// in one of two ways. The platform's own ZellPromptPrivacyService, whose
// engine is the platform's CipherPolicy under the default EncryptionPolicy,
// runs its C++ detection directly; sealing and restoring run in
// C++ under an equal CipherPolicy built from the same keys (the policy is a
// pure function of keys and technique table, so both seal and open alike),
// without the GIL. Any other object (a host's service, a test double) is
// called through Python exactly as the attributes it offers.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/exceptions.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "core/crypto/cipher_policy.hpp"
#include "core/crypto/key_locker.hpp"
#include "core/crypto/py_support.hpp"
#include "core/privacy/boundary.hpp"
#include "core/privacy/privacy_py.hpp"
#include "core/privacy/service_py.hpp"
#include "vt/env.hpp"

namespace py = pybind11;
namespace ps = vt::crypto::py_support;
namespace pp = vt::privacy::py_support;
using vt::privacy::AnonymizationRecord;
using vt::privacy::DetectionHit;
using vt::privacy::PrivacyRedactor;
using vt::privacy::SensitiveKind;

namespace {

constexpr const char* kModels = "core.privacy.models";

// The attribute, or a null object when (and only when) it is missing.
py::object attr_or_absent(py::handle obj, const char* name) {
  PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
  if (v) return py::reinterpret_steal<py::object>(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

// A host's service, called through its Python attributes. Every method runs
// with the GIL held.
class PythonService : public vt::privacy::RedactionService {
 public:
  explicit PythonService(py::object service) : service_(std::move(service)) {}

  std::vector<DetectionHit> detect(const std::string& text) override {
    return pp::hits_from(service_.attr("detect")(pp::text_out(text)));
  }

  vt::privacy::Sealer sealer() override {
    return [engine = service_.attr("engine")](const std::string& value, SensitiveKind kind) {
      const auto& kinds = vt::bind::StrEnum<SensitiveKind>::cached(kModels);
      return vt::bind::to_json(engine.attr("seal")(pp::text_out(value), kinds.to_py(kind)));
    };
  }

  std::string placeholder_key() override {
    return ps::bytes_arg(service_.attr("keys").attr("hmac_key"), "hmac_key");
  }

  std::string deanonymize(const std::string& text, const AnonymizationRecord& record) override {
    py::object out = service_.attr("deanonymize")(pp::text_out(text), py::cast(record));
    return pp::text_in(out, "deanonymize() result");
  }

 private:
  py::object service_;
};

// Detection through the platform service's Python method (its C++ behind),
// taking the GIL for that call only.
vt::privacy::EngineService::Detector python_detector(py::object service) {
  auto holder = std::shared_ptr<py::object>(new py::object(std::move(service)), [](py::object* p) {
    if (!vt::bind::release_under_gil([p] { delete p; })) {
      p->release();  // Python is closing: leak rather than touch it
      delete p;
    }
  });
  return [holder](const std::string& text) {
    return vt::bind::with_gil([&] { return pp::hits_from(holder->attr("detect")(pp::text_out(text))); });
  };
}

// Detection by the platform service's own C++ object, without the GIL and
// without converting hits to Python and back; the Python route when that
// object cannot be reached.
vt::privacy::EngineService::Detector platform_detector(py::handle service) {
  std::shared_ptr<const vt::privacy::PromptPrivacyService> impl;
  try {
    impl = service.cast<const vt::privacy::service_py::PyService&>().impl;
  } catch (const py::cast_error&) {
  }
  if (!impl) return python_detector(py::reinterpret_borrow<py::object>(service));
  return [impl = std::move(impl)](const std::string& text) { return impl->detect(text); };
}

// The platform classes whose exact instances run natively; set at import,
// kept for the process.
struct PlatformTypes {
  py::object service;
  py::object cipher_policy;
  py::object encryption_policy;
};
const PlatformTypes* platform = nullptr;

// The native form of the platform service, or null for any other object.
std::shared_ptr<vt::privacy::RedactionService> native_service(py::handle service) {
  if (!py::type::handle_of(service).is(platform->service)) return nullptr;
  py::object engine = service.attr("engine");
  if (!py::type::handle_of(engine).is(platform->cipher_policy)) return nullptr;
  py::object policy = engine.attr("policy");
  if (!py::type::handle_of(policy).is(platform->encryption_policy)) return nullptr;
  py::object keys = engine.attr("keys");
  if (!py::isinstance<vt::crypto::ClientKeyLocker>(keys) || !keys.equal(service.attr("keys"))) return nullptr;
  auto twin = std::make_shared<const vt::crypto::CipherPolicy>(
      keys.cast<std::shared_ptr<vt::crypto::ClientKeyLocker>>(),
      policy.cast<std::shared_ptr<vt::privacy::EncryptionPolicy>>());
  return std::make_shared<vt::privacy::EngineService>(platform_detector(service), std::move(twin));
}

struct PyRedactor {
  py::object service;
  py::object block_on_marking;
  py::object threshold;
  bool native = false;
  std::shared_ptr<PrivacyRedactor> impl;
};

std::int64_t max_records_of(py::handle self) {
  return ps::clamped_int_arg(py::getattr(self, "MAX_RECORDS"), "MAX_RECORDS");
}

}  // namespace

PYBIND11_MODULE(boundary, m) {
  vt::bind::install_common(m);
  py::module_ models = py::module_::import(kModels);
  py::module_::import("core.privacy.anonymizer");
  platform = new PlatformTypes{py::module_::import("core.privacy.service").attr("ZellPromptPrivacyService"),
                               py::module_::import("core.crypto.cipher_policy").attr("CipherPolicy"),
                               models.attr("EncryptionPolicy")};
  py::options options;
  options.disable_function_signatures();
  m.doc() = "The redactor at the language-model boundary: placeholders out, values back in.";

  static vt::bind::NamedException blocked(m, "MarkingBlockedError", PyExc_RuntimeError,
                                          "A CUI/classification marking was detected; the prompt must not leave.");
  blocked.translate<vt::privacy::MarkingBlockedError>();

  py::class_<PyRedactor> cls(m, "PrivacyRedactor", py::dynamic_attr(),
                             "PrivacyRedactor(service, *, block_on_marking=True, marking_block_threshold=0.9)\n--\n\n"
                             "Replaces detected sensitive spans by sealed placeholders before a prompt leaves,\n"
                             "refuses prompts with a confident marking, and restores values in replies from\n"
                             "the last MAX_RECORDS anonymisations.");
  cls.attr("MAX_RECORDS") = py::int_(PrivacyRedactor::kMaxRecords);
  cls.def(py::init([](py::object service, py::object block_on_marking, py::object threshold) {
            const bool block = vt::bind::truthy(block_on_marking.ptr());
            if (PyErr_Occurred()) throw py::error_already_set();
            if (PyBool_Check(threshold.ptr()) || !(PyFloat_Check(threshold.ptr()) || PyLong_Check(threshold.ptr())))
              throw py::type_error("marking_block_threshold must be a number, not " + ps::type_name(threshold));
            const double limit = py::float_(threshold).cast<double>();
            std::shared_ptr<vt::privacy::RedactionService> adapter = native_service(service);
            const bool native = adapter != nullptr;
            if (!native) adapter = std::make_shared<PythonService>(service);
            auto impl = std::make_shared<PrivacyRedactor>(std::move(adapter), block, limit);
            return PyRedactor{std::move(service), std::move(block_on_marking), std::move(threshold), native,
                              std::move(impl)};
          }),
          py::arg("service"), py::kw_only(), py::arg("block_on_marking") = true,
          py::arg("marking_block_threshold") = PrivacyRedactor::kDefaultThreshold,
          py::doc("__init__(self, service, *, block_on_marking=True, marking_block_threshold=0.9)\n--\n\n"));

  cls.def_property_readonly("_service", [](const PyRedactor& self) { return self.service; });
  cls.def_property_readonly("_block_on_marking", [](const PyRedactor& self) { return self.block_on_marking; });
  cls.def_property_readonly("_threshold", [](const PyRedactor& self) { return self.threshold; });
  cls.def_property_readonly(
      "_records",
      [](const PyRedactor& self) {
        py::dict out;
        for (const auto& kept : self.impl->records()) out[py::str(kept.key)] = py::cast(*kept.record);
        return out;
      },
      "The kept records by key, oldest first (a copy).");

  cls.def(
      "redact",
      [](py::handle self_obj, const py::args& args, const py::kwargs& kwargs) {
        auto v = ps::parse_args("PrivacyRedactor.redact", args, kwargs, {{"text"}}, true);
        auto& self = self_obj.cast<PyRedactor&>();
        const std::string text = pp::text_in(v[0], "text");
        const std::int64_t max_records = max_records_of(self_obj);
        auto impl = self.impl;
        if (self.native) return pp::text_out(vt::bind::without_gil([&] { return impl->redact(text, max_records); }));
        return pp::text_out(impl->redact(text, max_records));
      },
      py::doc("redact(self, text)\n--\n\n"
              "The text with its sensitive spans replaced by placeholders. A marking at or above\n"
              "the threshold raises MarkingBlockedError (when blocking is on); markings below it\n"
              "stay in the text."));
  cls.def(
      "inject",
      [](py::handle self_obj, const py::args& args, const py::kwargs& kwargs) {
        const auto& self = vt::bind::self_as<PyRedactor>(self_obj, "PrivacyRedactor", "inject");
        auto v = ps::parse_args("PrivacyRedactor.inject", args, kwargs, {{"text"}}, true);
        const std::string text = pp::text_in(v[0], "text");
        auto impl = self.impl;
        if (self.native) return pp::text_out(vt::bind::without_gil([&] { return impl->inject(text); }));
        return pp::text_out(impl->inject(text));
      },
      py::doc("inject(self, text)\n--\n\n"
              "The text with the placeholders of every kept record restored, newest record first."));

  ps::def_classmethod(
      cls, "from_config",
      [](py::handle cls_, const py::args& args, const py::kwargs& kwargs) {
        auto v = ps::parse_args("PrivacyRedactor.from_config", args, kwargs, {{"vt_config"}});
        const py::object& config = v[0];
        // Without the shared master every process would seal under keys of its own.
        const auto master = vt::env::get(vt::privacy::kMasterKeyVar);
        if (!master || master->empty()) throw vt::RuntimeError(vt::privacy::kMasterKeyMissingMessage);
        py::object section = attr_or_absent(config, "prompt_privacy");
        py::object service =
            py::module_::import("core.privacy.service").attr("ZellPromptPrivacyService").attr("from_config")(config);
        py::object block = section ? attr_or_absent(section, "block_on_marking") : py::object();
        py::object threshold = section ? attr_or_absent(section, "marking_block_threshold") : py::object();
        return py::reinterpret_borrow<py::object>(cls_)(
            service, py::arg("block_on_marking") = block ? block : py::bool_(true),
            py::arg("marking_block_threshold") = threshold ? threshold : py::float_(PrivacyRedactor::kDefaultThreshold));
      },
      "from_config(cls, vt_config)\n--\n\n"
      "from_config(cls, vt_config) -> typing.Self\n\n"
      "A redactor over ZellPromptPrivacyService.from_config(vt_config), with the section's\n"
      "block_on_marking and marking_block_threshold. VT_PROMPT_PRIVACY_MASTER_KEY must be set.");
}
