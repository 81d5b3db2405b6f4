// core.embeddings.spec: the embedding specification a deployment configures
// (runtime, model, dimension, quantization) and its vector-space fingerprint.
#include <pybind11/pybind11.h>

#include "bind/enums.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "bind/text.hpp"
#include "core/embeddings/models.hpp"
#include "core/embeddings/models_py.hpp"

namespace py = pybind11;
namespace emb = vt::embeddings;

namespace {

// Holds one embedder's configuration as Python objects that have been checked and normalised on
// the way in. The module creates the two enums first, because the constructor converts through
// them and its default quantization is a member of one. The constructor is where values are
// validated, and the fingerprint method relies on that: it reads the enum members' value attribute
// and casts the dimension without checking again.
struct EmbeddingSpec {
  py::object provider, model, runtime, dimension, quantization;
};

}  // namespace

PYBIND11_MODULE(spec, m) {
  vt::bind::install_common(m);
  m.doc() = "Embedding specifications: which runtime embeds, with which model, into which vector space.";

  auto runtimes = vt::bind::StrEnum<emb::Runtime>::create(m, {.doc = "Where embeddings are computed."});
  auto quants = vt::bind::StrEnum<emb::Quantization>::create(m, {.doc = "Numeric precision of a model's weights."});

  py::class_<EmbeddingSpec> spec(m, "EmbeddingSpec", "One configured embedder.");
  spec.def(py::init([runtimes, quants](py::object provider, py::object model, py::object runtime, py::object dimension,
                                       py::object quantization) {
             if (!PyUnicode_Check(provider.ptr())) throw py::type_error("provider must be str");
             if (!PyUnicode_Check(model.ptr())) throw py::type_error("model must be str");
             // In Python bool is a subclass of int, so without the second test True would pass as
             // dimension 1. The type tests stand before the cast so that a text or float gets this
             // error and not a cast failure. Zero is accepted.
             if (!PyLong_Check(dimension.ptr()) || PyBool_Check(dimension.ptr()) || dimension.cast<long long>() < 0)
               throw py::value_error("dimension must be a non-negative int");
             // The round trip through from_py and to_py stores an enum member whichever accepted
             // form the caller gave, which the fingerprint needs for its value lookup.
             return EmbeddingSpec{provider, model, runtimes.to_py(runtimes.from_py(runtime)), dimension,
                                  quants.to_py(quants.from_py(quantization))};
           }),
           py::arg("provider"), py::arg("model"), py::arg("runtime"), py::arg("dimension") = 384,
           py::arg("quantization") = quants.to_py(emb::Quantization::Fp32));
  vt::bind::def_record(spec, {.frozen = true}, vt::bind::field("provider", &EmbeddingSpec::provider),
                       vt::bind::field("model", &EmbeddingSpec::model),
                       vt::bind::field("runtime", &EmbeddingSpec::runtime),
                       vt::bind::field("dimension", &EmbeddingSpec::dimension),
                       vt::bind::field("quantization", &EmbeddingSpec::quantization));
  spec.def(
      "vector_space_fingerprint",
      [](const EmbeddingSpec& s) {
        // All five fields go in, so two specs that differ only in quantization are passed on as
        // different inputs.
        return vt::bind::text_out(emb::vector_space_fingerprint(
            vt::bind::text_in(s.provider), vt::bind::text_in(s.model),
            vt::bind::text_in(s.runtime.attr("value")), s.dimension.cast<long long>(),
            vt::bind::text_in(s.quantization.attr("value"))));
      },
      "Identifies the vector space: specs with equal fingerprints give comparable vectors.");
}
