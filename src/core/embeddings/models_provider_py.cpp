// core.embeddings.provider: embedding providers over the local runtimes. The
// hashing runtime is built in; the ONNX runtime runs a model (the shipped
// one unless the EmbeddingSpec or the provider's settings name another)
// through ONNX Runtime, loaded when first needed; the other local runtimes
// are not installed on this platform and say so through health().
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <optional>

#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "bind/text.hpp"
#include "bind/annotated.hpp"
#include "core/embeddings/models.hpp"
#include "core/embeddings/models_py.hpp"
#include "taskloom/vectorstore/onnx_embedder_py.hpp"
#include "vt/pyrepr.hpp"

namespace py = pybind11;
namespace emb = vt::embeddings;

namespace {

struct ProviderHealth {
  py::object ok, detail;
};

namespace embed = vt::taskloom::embed;

// The ONNX runtime's model, loaded on first use (a failed load is tried
// again by the next call). Vectors have the EmbeddingSpec's dimension:
// the model's own when it is 0, else the model's vector followed by zeros
// (cosines unchanged); a dimension below the model's cannot be given.
struct OnnxState {
  // Filled in by the provider's constructor before the state is shared, and only read afterwards;
  // the mutex is there for embedder.
  embed::OnnxSettings settings;
  long long want_dimension = 0;
  std::mutex mu;
  std::shared_ptr<const embed::OnnxEmbedder> embedder;

  // Holds the mutex through the load, so threads that arrive together on first use share one load.
  // If open throws, embedder stays null, which is what makes the next call try again. The returned
  // pointer keeps the model alive for the caller without the lock.
  std::shared_ptr<const embed::OnnxEmbedder> get() {
    std::lock_guard lock(mu);
    if (!embedder) embedder = embed::OnnxEmbedder::open(settings);
    // The model's dimension is known only once it is loaded, so the check comes after the load and
    // is repeated on each call. With a 384-dimensional model, a wanted 256 throws every time,
    // while 512 passes and is padded.
    if (want_dimension != 0 && static_cast<std::size_t>(want_dimension) < embedder->dimension())
      throw vt::ValueError("ONNX model " + vt::py::repr_str(embed::path_text(embedder->model_path())) + " gives " +
                           std::to_string(embedder->dimension()) + "-dimensional vectors; the EmbeddingSpec asks for " +
                           std::to_string(want_dimension));
    return embedder;
  }

  // The one place that decides the output length, used for the padding, the dimension property and
  // the fingerprint, so that the three agree.
  std::size_t out_dimension(const embed::OnnxEmbedder& e) const {
    return want_dimension == 0 ? e.dimension() : static_cast<std::size_t>(want_dimension);
  }

  std::vector<std::vector<float>> embed(const embed::OnnxEmbedder& e, const std::vector<std::string>& texts) const {
    auto out = e.embed_batch(texts);
    // The embedder comes from get(), which has refused a wanted dimension below the model's, so
    // this adds zeros and does not cut: 384 values with 512 wanted gain 128 zeros.
    for (auto& v : out) v.resize(out_dimension(e), 0.0f);
    return out;
  }
};

// A null onnx pointer is how the methods tell the other runtimes from ONNX. The state is held by
// pointer because its mutex cannot be copied, while the provider itself is returned by value;
// copies share one loaded model.
struct EmbeddingProvider {
  py::object spec;
  std::shared_ptr<OnnxState> onnx;  // set for the ONNX runtime
};

// Python code (an enum's value, fspath, fsencode) runs through call_python: a
// daemon thread CPython ends there at exit is parked rather than unwound
// through frames that would drop Python objects without the GIL.
py::object python_getattr(py::handle obj, const char* name) {
  return vt::bind::call_python(py::module_::import("builtins").attr("getattr"), py::make_tuple(obj, name));
}

std::string runtime_value(py::handle spec) {
  return py::str(python_getattr(spec.attr("runtime"), "value")).cast<std::string>();
}

// Reads the spec again on each call, unlike the ONNX choice, which the constructor makes once.
bool is_hashing(const EmbeddingProvider& p) { return runtime_value(p.spec) == "hashing"; }

// Call only when p.onnx is set. The GIL is released before get() takes its mutex, so a thread that
// loads the model, or waits for another's load, does not hold up other Python threads. The first
// call may be slow and can throw what the load throws.
std::shared_ptr<const embed::OnnxEmbedder> onnx_embedder(const EmbeddingProvider& p) {
  return vt::bind::without_gil([&] { return p.onnx->get(); });
}

// The file name's bytes as open() would use them (os.fsencode: a name read
// from a directory that is not UTF-8 names the same file).
std::string optional_path(py::handle v, const char* what) {
  // None becomes an empty path, which the constructor treats as "no model given" before it looks
  // at the spec.
  if (v.is_none()) return {};
  py::module_ os = py::module_::import("os");
  py::object s = vt::bind::call_python(os.attr("fspath"), py::make_tuple(v));
  // fspath may also return bytes, which are refused here.
  if (!PyUnicode_Check(s.ptr())) throw py::type_error(std::string(what) + " must be a str or path");
  // C file functions stop at a NUL, so a name holding one would open a different, shorter path.
  if (PyUnicode_FindChar(s.ptr(), 0, 0, PyUnicode_GET_LENGTH(s.ptr()), 1) != -1)
    throw py::value_error(std::string(what) + " must not contain NUL");
  return vt::bind::call_python(os.attr("fsencode"), py::make_tuple(s)).cast<std::string>();
}

// The spec's raw value, where 0 stands for the runtime's own dimension; callers must handle 0 or
// pass it to hashing_embed, which does.
std::size_t dimension_of(const EmbeddingProvider& p) {
  return static_cast<std::size_t>(p.spec.attr("dimension").cast<long long>());
}

}  // namespace

PYBIND11_MODULE(provider, m) {
  vt::bind::install_common(m);
  vt::taskloom::embed::close_runtime_at_interpreter_exit();
  m.doc() = "Embedding providers: the runtime behind an EmbeddingSpec.";
  py::module_::import("core.embeddings.spec");

  py::class_<ProviderHealth> health(m, "ProviderHealth", "Whether a provider can embed now, and why not.");
  health.def(py::init([](py::object ok, py::object detail) { return ProviderHealth{ok, detail}; }), py::arg("ok"),
             py::arg("detail") = "");
  vt::bind::def_record(health, {.frozen = true}, vt::bind::field("ok", &ProviderHealth::ok),
                       vt::bind::field("detail", &ProviderHealth::detail));

  py::class_<EmbeddingProvider> prov(m, "EmbeddingProvider", py::dynamic_attr(),
                                     "Embeds texts with the runtime its EmbeddingSpec names.");
  prov.def(py::init([](py::object spec, py::object model_path, py::object vocabulary_path, py::object library_path) {
             // The results are dropped on purpose: a spec without these attributes fails here, at
             // construction, and not at the first embedding.
             py::getattr(spec, "runtime");
             py::getattr(spec, "dimension");
             EmbeddingProvider p{spec, nullptr};
             // Only ONNX needs state. The paths and the dimension are copied from the arguments
             // and the spec now, but no model is opened, so a wrong path shows up at first use or
             // in health().
             if (runtime_value(spec) == "onnx") {
               auto st = std::make_shared<OnnxState>();
               st->settings.model = optional_path(model_path, "model_path");
               // An EmbeddingSpec whose model names an .onnx file runs that model.
               if (st->settings.model.empty()) {
                 py::object model = spec.attr("model");
                 if (PyUnicode_Check(model.ptr())) {
                   std::string m = vt::bind::text_in(model);
                   // The suffix test is case-sensitive and wants at least one character before it:
                   // "a.onnx" counts as a file, ".onnx" alone does not. Any other name leaves the
                   // model unset. The path is made from the original object, so it gets the
                   // file-system encoding and not the text used for the test.
                   if (m.size() > 5 && m.compare(m.size() - 5, 5, ".onnx") == 0) st->settings.model = optional_path(model, "model");
                 }
               }
               st->settings.vocabulary = optional_path(vocabulary_path, "vocabulary_path");
               st->settings.library = optional_path(library_path, "library_path");
               st->want_dimension = spec.attr("dimension").cast<long long>();
               p.onnx = std::move(st);
             }
             return p;
           }),
           py::arg("spec"), py::kw_only(), py::arg("model_path") = py::none(), py::arg("vocabulary_path") = py::none(),
           py::arg("library_path") = py::none());
  prov.def_property_readonly("spec", [](const EmbeddingProvider& p) { return p.spec; });
  prov.def_property_readonly(
      "dimension",
      [](const EmbeddingProvider& p) -> long long {
        // Loads the model even when the spec gives a dimension, so a missing model or a dimension
        // that is too small raises here as well.
        if (p.onnx) return static_cast<long long>(p.onnx->out_dimension(*onnx_embedder(p)));
        if (is_hashing(p)) {
          const auto d = dimension_of(p);
          // The same rule for 0 as in hashing_embed, so the reported length matches the vectors
          // returned.
          return static_cast<long long>(d ? d : vt::taskloom::embed::kDimension);
        }
        throw py::value_error(std::string(emb::kRuntimeNotInstalled));
      },
      "Length of the vectors this provider gives.");
  prov.def_property_readonly(
      "model_dimension",
      [](const EmbeddingProvider& p) -> py::object {
        if (!p.onnx) return py::none();
        return py::int_(onnx_embedder(p)->dimension());
      },
      "The ONNX model's own output dimension; None for other runtimes.");
  prov.def(
      "vector_space_fingerprint",
      [](const EmbeddingProvider& p) -> py::object {
        // The model's own fingerprint stands in for the spec's model name, so renaming the model
        // in the spec does not alter the result. The delivered length counts too: the same model
        // padded to another length gets another fingerprint. Other runtimes use the spec's own
        // method, even those that cannot embed here.
        if (p.onnx) {
          auto e = onnx_embedder(p);
          return vt::bind::text_out(emb::vector_space_fingerprint("onnx", e->fingerprint(), "onnx",
                                                                  static_cast<long long>(p.onnx->out_dimension(*e)),
                                                                  "fp32"));
        }
        return p.spec.attr("vector_space_fingerprint")();
      },
      "The space of the vectors given: for ONNX, a digest of the model, its vocabulary and the vector length.");
  prov.def_property_readonly("model_path", [](const EmbeddingProvider& p) -> py::object {
    if (!p.onnx) return py::none();
    return vt::bind::text_out(embed::path_text(onnx_embedder(p)->model_path()));
  });
  // For ONNX this really loads the model, so the first call can take as long as a first embedding.
  // Load errors and the dimension check come back as ok=False with their message and are not
  // raised; a later call tries again.
  prov.def("health", [](const EmbeddingProvider& p) {
    if (is_hashing(p)) return ProviderHealth{py::bool_(true), py::str("hashing runtime (built in)")};
    if (p.onnx) {
      try {
        auto e = onnx_embedder(p);
        return ProviderHealth{py::bool_(true),
                              vt::bind::text_out("onnx runtime " + e->runtime_version() + ", model " +
                                                 embed::path_text(e->model_path()) + " (" + std::to_string(e->dimension()) +
                                                 " dimensions)")};
      } catch (const std::exception& e) {
        return ProviderHealth{py::bool_(false), vt::bind::text_out(e.what())};
      }
    }
    return ProviderHealth{py::bool_(false), py::str(std::string(emb::kRuntimeNotInstalled))};
  }, "Whether the provider's runtime can embed, and why not.");
  prov.def("embed_query", [](const EmbeddingProvider& p, vt::bind::As<"str"> text) {
    std::string t = vt::bind::text_in(text);
    if (p.onnx) {
      auto e = onnx_embedder(p);
      // The batch of one gives one vector, which is moved out. The local e keeps the model alive
      // while the GIL is released.
      return vt::bind::without_gil([&] { return std::move(p.onnx->embed(*e, {t})[0]); });
    }
    if (!is_hashing(p)) throw py::value_error(std::string(emb::kRuntimeNotInstalled));
    // Read while the GIL is still held, since it goes through a Python attribute.
    const std::size_t dim = dimension_of(p);
    return vt::bind::without_gil([&] { return emb::hashing_embed(t, dim); });
  }, py::arg("text"), "The embedding vector of one query.");
  prov.def("embed_documents", [](const EmbeddingProvider& p, py::handle texts) {
    // Checked before texts is walked, so a generator is not used up when the runtime cannot embed.
    if (!p.onnx && !is_hashing(p)) throw py::value_error(std::string(emb::kRuntimeNotInstalled));
    std::vector<std::string> ts;
    // Copies each text into C++ strings first, so the whole batch can be embedded without the GIL.
    // An error from the iterable or from a text conversion ends the call before any embedding is
    // done.
    for (auto t : py::iter(texts)) ts.push_back(vt::bind::text_in(t));
    if (p.onnx) {
      auto e = onnx_embedder(p);
      // The whole list goes to the model in one batch call, with the padding applied to each
      // vector.
      return vt::bind::without_gil([&] { return p.onnx->embed(*e, ts); });
    }
    const std::size_t dim = dimension_of(p);
    return vt::bind::without_gil([&] {
      std::vector<std::vector<float>> out;
      out.reserve(ts.size());
      for (const auto& t : ts) out.push_back(emb::hashing_embed(t, dim));
      return out;
    });
  }, py::arg("texts"), "The embedding vectors of the texts, in order.");
}
