// core.embeddings.provider: embedding providers over the local runtimes. The
// hashing runtime is built in; the other local runtimes are not installed on
// this platform and say so through health().
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "bind/text.hpp"
#include "bind/annotated.hpp"
#include "core/embeddings/models.hpp"
#include "core/embeddings/models_py.hpp"

namespace py = pybind11;
namespace emb = vt::embeddings;

namespace {

struct ProviderHealth {
  py::object ok, detail;
};

struct EmbeddingProvider {
  py::object spec;
};

bool is_hashing(const EmbeddingProvider& p) {
  return py::str(p.spec.attr("runtime").attr("value")).cast<std::string>() == "hashing";
}

std::size_t dimension_of(const EmbeddingProvider& p) {
  return static_cast<std::size_t>(p.spec.attr("dimension").cast<long long>());
}

}  // namespace

PYBIND11_MODULE(provider, m) {
  vt::bind::install_common(m);
  m.doc() = "Embedding providers: the runtime behind an embedding specification.";
  py::module_::import("core.embeddings.spec");

  py::class_<ProviderHealth> health(m, "ProviderHealth", "Whether a provider can embed now, and why not.");
  health.def(py::init([](py::object ok, py::object detail) { return ProviderHealth{ok, detail}; }), py::arg("ok"),
             py::arg("detail") = "");
  vt::bind::def_record(health, {.frozen = true}, vt::bind::field("ok", &ProviderHealth::ok),
                       vt::bind::field("detail", &ProviderHealth::detail));

  py::class_<EmbeddingProvider> prov(m, "EmbeddingProvider", py::dynamic_attr(),
                                     "Embeds texts with the runtime its specification names.");
  prov.def(py::init([](py::object spec) {
             py::getattr(spec, "runtime");
             py::getattr(spec, "dimension");
             return EmbeddingProvider{spec};
           }),
           py::arg("spec"));
  prov.def_property_readonly("spec", [](const EmbeddingProvider& p) { return p.spec; });
  prov.def("health", [](const EmbeddingProvider& p) {
    if (is_hashing(p)) return ProviderHealth{py::bool_(true), py::str("hashing runtime (built in)")};
    return ProviderHealth{py::bool_(false), py::str(std::string(emb::kRuntimeNotInstalled))};
  }, "Whether the provider's runtime can embed, and why not.");
  prov.def("embed_query", [](const EmbeddingProvider& p, vt::bind::As<"str"> text) {
    if (!is_hashing(p)) throw py::value_error(std::string(emb::kRuntimeNotInstalled));
    std::string t = vt::bind::text_in(text);
    const std::size_t dim = dimension_of(p);
    return vt::bind::without_gil([&] { return emb::hashing_embed(t, dim); });
  }, py::arg("text"), "The embedding vector of one query.");
  prov.def("embed_documents", [](const EmbeddingProvider& p, py::handle texts) {
    if (!is_hashing(p)) throw py::value_error(std::string(emb::kRuntimeNotInstalled));
    std::vector<std::string> ts;
    for (auto t : py::iter(texts)) ts.push_back(vt::bind::text_in(t));
    const std::size_t dim = dimension_of(p);
    return vt::bind::without_gil([&] {
      std::vector<std::vector<float>> out;
      out.reserve(ts.size());
      for (const auto& t : ts) out.push_back(emb::hashing_embed(t, dim));
      return out;
    });
  }, py::arg("texts"), "The embedding vectors of the texts, in order.");
}
