// core.rag.multimodal: the seam for an image-capable embedder. Hosts
// register a factory; without one (or with the feature off) image chunks
// travel as their caption text.
#include <pybind11/pybind11.h>

#include "bind/annotated.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "bind/pylog.hpp"
#include "core/rag/rag_py.hpp"

namespace py = pybind11;
using vt::bind::PyLogger;
using vt::rag::pyb::getattr_or;
using vt::rag::pyb::is_exception;
using vt::rag::pyb::truthy;

namespace {

const char* const kModule = "core.rag.multimodal";

// Built on first call and deliberately left undeleted, so no destructor of it runs at process
// exit, when the interpreter may already be gone.
const PyLogger& logger() {
  static const auto* l = new PyLogger(kModule);
  return *l;
}
// Goes through the imported Python module, so `_REGISTRY` and the text-only class are looked up as
// module attributes and a replacement set there from Python is picked up.
py::module_& module() {
  static vt::bind::Lazy<py::module_> m;
  return m.get([] { return py::module_::import(kModule); });
}

struct TextOnly {};

// Accepts three shapes: None loads the process configuration, an object with `multimodal_enabled`
// is taken as the settings themselves, and one with `rag` is unwrapped. The flag is tested first,
// so an object carrying both attributes is used as it stands. An object with neither comes back
// unchanged and then counts as disabled in get_multimodal_embedder.
py::object resolve_rag(py::object config) {
  if (config.is_none()) return vt::rag::pyb::process_config().attr("rag");
  if (py::hasattr(config, "multimodal_enabled")) return config;
  if (py::hasattr(config, "rag")) return config.attr("rag");
  return config;
}

py::object text_only() { return module().attr("TextOnlyMultiModalEmbedder")(); }

// Each early exit ends in text_only(), so callers get an embedder object whether the feature is
// off, no factory is registered or the factory raises an ordinary exception. The factory runs
// again on each call; its result is not kept here.
py::object get_multimodal_embedder(py::object config) {
  py::object settings = resolve_rag(config);
  if (!truthy(getattr_or(settings, "multimodal_enabled", py::bool_(false)))) return text_only();
  py::dict registry = module().attr("_REGISTRY");
  // A factory registered under another name is not consulted here.
  py::object factory = registry.attr("get")("default");
  if (factory.is_none()) {
    logger().log(PyLogger::kWarning,
                 "rag.multimodal_enabled is set but no VLM embedder is registered; image chunks will fall back to "
                 "caption text.",
                 py::none());
    return text_only();
  }
  // Reading the embedder's name sits inside the try as well, so a `name` property that raises also
  // leads to the text-only fallback. A missing name is logged as "custom".
  try {
    py::object embedder = factory(settings);
    logger().log(PyLogger::kInfo, "Multimodal embedder active: %s", py::none(),
                 getattr_or(embedder, "name", py::str("custom")));
    return embedder;
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through instead
    // of being turned into a fallback.
    if (!is_exception(e)) throw;
    logger().log(PyLogger::kError, "Multimodal embedder factory failed; using text-only fallback", e.value());
    return text_only();
  }
}

}  // namespace

PYBIND11_MODULE(multimodal, m) {
  vt::bind::install_common(m);
  m.doc() = "The seam for an image-capable (vision-language) embedder, with a text-only default.";
  m.attr("logger") = py::module_::import("logging").attr("getLogger")(kModule);
  m.attr("_REGISTRY") = py::dict();

  // A local tag type bound without a constructor: Python can refer to the class, but calling it
  // raises TypeError.
  struct Interface {};
  py::class_<Interface>(m, "MultiModalEmbedder",
                        "Interface of a text and image embedder: `enabled`, `embed_text(text)`, "
                        "`embed_image(image_b64, *, caption='')` and optionally `name`. No common base is "
                        "required.");

  py::class_<TextOnly> text(m, "TextOnlyMultiModalEmbedder",
                            "The default: embeds nothing, so callers embed the caption text instead.");
  text.def(py::init<>())
      .def("embed_text", [](const TextOnly&, vt::bind::As<"str">) { return py::none(); }, py::arg("text"),
           "None: a text-only embedder gives no multimodal vectors.")
      .def(
          "embed_image", [](const TextOnly&, vt::bind::As<"str">, vt::bind::As<"str">) { return py::none(); }, py::arg("image_b64"),
          py::kw_only(), py::arg("caption") = "",
          "None: a text-only embedder gives no image vectors.")
      .def("__repr__", [](const TextOnly&) { return "TextOnlyMultiModalEmbedder()"; });
  // Set on the class, so instances share both values and need no fields of their own.
  text.attr("name") = "text-only";
  text.attr("enabled") = false;

  // Stores the factory without calling it; registering the same name again replaces the earlier
  // one.
  m.def(
      "register_multimodal_embedder",
      [](vt::bind::As<"Callable[..., Any]"> factory, vt::bind::As<"str"> name) { module().attr("_REGISTRY")[name] = factory; },
      py::arg("factory"), py::kw_only(), py::arg("name") = "default",
      "Registers an embedder factory under a name; the one named \"default\" serves multimodal retrieval.");
  m.def("get_multimodal_embedder", &get_multimodal_embedder, py::arg("config") = py::none(),
      "The registered default embedder when multimodal retrieval is enabled, else the text-only one.");
  m.def("_resolve_rag", &resolve_rag, py::arg("config"));
}
