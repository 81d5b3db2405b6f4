// core.embeddings.registry: which provider serves an embedding
// specification. The local runtimes are registered; the external one is not,
// so resolving it raises LookupError rather than reaching out.
#include <pybind11/pybind11.h>

#include "bind/module.hpp"
#include "bind/text.hpp"
#include "bind/annotated.hpp"
#include "vt/pyrepr.hpp"

namespace py = pybind11;

// Keeps one dictionary from runtime to provider factory and answers two calls on it: one stores a
// factory, the other looks up a specification's runtime and calls what it finds. The lambdas hold
// references to the same dictionary that the module exposes as _PROVIDERS, so a change made
// through any of them is seen by the others.
PYBIND11_MODULE(registry, m) {
  vt::bind::install_common(m);
  m.doc() = "The provider registry of embedding runtimes.";
  py::object spec_mod = py::module_::import("core.embeddings.spec");
  py::object provider_cls = py::module_::import("core.embeddings.provider").attr("EmbeddingProvider");
  py::object runtime = spec_mod.attr("Runtime");

  py::dict providers;
  for (const char* name : {"SENTENCE_TRANSFORMERS", "ONNX", "LLAMA_CPP", "HASHING"})
    providers[runtime.attr(name)] = provider_cls;
  m.attr("_PROVIDERS") = providers;

  m.def(
      "register_provider",
      [providers, runtime](vt::bind::As<"core.embeddings.spec.Runtime | str"> rt, vt::bind::As<"Callable[[core.embeddings.spec.EmbeddingSpec], Any]"> factory) {
        if (!PyCallable_Check(factory.ptr())) throw py::type_error("factory must be callable");
        // Calling the enum turns a text into its member, so the key equals what resolve_provider
        // reads from spec.runtime; an existing factory for that runtime is replaced.
        providers[runtime(rt)] = factory;
      },
      py::arg("runtime"), py::arg("factory"), "Serve specifications of `runtime` with factory(spec).");
  m.def(
      "resolve_provider",
      [providers](vt::bind::As<"core.embeddings.spec.EmbeddingSpec"> spec) {
        py::object rt = spec.attr("runtime");
        if (!providers.contains(rt)) {
          std::string value = vt::bind::text_in(py::str(rt.attr("value")));
          PyErr_SetString(PyExc_LookupError,
                          ("no embedding provider registered for runtime " + vt::py::repr_str(value)).c_str());
          // error_already_set takes over the pending Python error, so PyErr_SetString must come
          // first.
          throw py::error_already_set();
        }
        return providers[rt](spec);
      },
      py::arg("spec"), "The provider for `spec`; LookupError when none is registered.");
}
