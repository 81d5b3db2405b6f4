// core.ai.azure_openai: the Azure OpenAI chat model (a framework ChatModel)
// and the embeddings client, built from named client arguments. The key
// may be text or a SecretStr; the token provider any callable that returns
// a token (a BearerTokenProvider is called without the GIL).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "core/ai/azure_identity.hpp"
#include "core/ai/azure_openai.hpp"
#include "core/crypto/py_support.hpp"
#include "core/resources/binding_support.hpp"

namespace py = pybind11;
namespace ai = vt::ai;
using vt::crypto::py_support::Param;
using vt::crypto::py_support::parse_args;
using vt::crypto::py_support::text_arg;

namespace {

// Chooses how a client will fetch its tokens. A native BearerTokenProvider is called straight from
// C++, while another Python callable is wrapped so that each call takes the GIL. The native test
// must come first, since the second path would make every token fetch wait for the interpreter.
std::function<std::string()> token_provider_of(py::handle obj) {
  if (py::isinstance<ai::BearerTokenProvider>(obj)) {
    // The closure holds a share in the provider, so the provider lives as long as the client, even
    // after Python drops its own reference.
    auto provider = obj.cast<std::shared_ptr<ai::BearerTokenProvider>>();
    return [provider] { return provider->token(); };
  }
  // Checked while the client is being built, so a wrong argument fails in the constructor and not
  // at the first request.
  if (!PyCallable_Check(obj.ptr()))
    throw py::type_error("azure_ad_token_provider must be callable, not " + vt::resources::pyb::type_name(obj));
  // The closure captures a shared holder and not a bare py::object: a std::function may be copied
  // on a thread without the GIL, where a Python reference count must not be touched.
  auto fn = vt::resources::pyb::share(py::reinterpret_borrow<py::object>(obj));
  return [fn] {
    // The embed methods run with the GIL released, so it is taken back here. The token object dies
    // inside the inner lambda, before the GIL is let go, and just the std::string leaves it.
    return vt::bind::with_gil([&] {
      py::object token = (*fn)();
      // Tested explicitly because pybind11's cast to std::string also accepts bytes.
      if (!PyUnicode_Check(token.ptr())) throw py::type_error("azure_ad_token_provider must return str");
      return token.cast<std::string>();
    });
  };
}

// Turns the Python call into AzureClientArgs for both client classes. The values come back in the
// order of this table, so a[0] is azure_endpoint and a[6] is azure_ad_token_provider; a parameter
// added in the middle shifts every index after it.
ai::AzureClientArgs client_args(const char* cls, const py::args& args, const py::kwargs& kwargs) {
  auto a = parse_args(cls, args, kwargs,
                      {{"azure_endpoint", py::none(), true},
                       {"azure_deployment", py::none(), true},
                       {"api_version", py::none(), true},
                       {"timeout", py::none(), true},
                       {"max_retries", py::int_(2), true},
                       {"api_key", py::none(), true},
                       {"azure_ad_token_provider", py::none(), true}});
  // An argument that is None is skipped below, which leaves the struct's own default in place.
  ai::AzureClientArgs out;
  if (!a[0].is_none()) out.azure_endpoint = text_arg(a[0], "azure_endpoint");
  if (!a[1].is_none()) out.azure_deployment = text_arg(a[1], "azure_deployment");
  if (!a[2].is_none()) out.api_version = text_arg(a[2], "api_version");
  // Converts as Python's float() does, so an int timeout of 30 becomes 30.0.
  if (!a[3].is_none()) out.timeout = py::float_(a[3]).cast<double>();
  // Needs no None test for an omitted argument, as the table gives 2 as its default.
  out.max_retries = vt::crypto::py_support::clamped_int_arg(a[4], "max_retries");
  if (!a[5].is_none()) {
    // A secret is recognised by its get_secret_value method and not by its class; what it yields
    // passes the same text check as a plain key.
    py::object key = py::hasattr(a[5], "get_secret_value") ? a[5].attr("get_secret_value")() : a[5];
    out.api_key = text_arg(key, "api_key");
  }
  if (!a[6].is_none()) out.token_provider = token_provider_of(a[6]);
  return out;
}

// Needs a T whose connection().args() gives the stored arguments. The getters return copies and
// have no setters, and neither the key nor the token provider is exposed.
template <class T, class... Extra>
void def_common(py::class_<T, Extra...>& cls) {
  cls.def_property_readonly("azure_endpoint", [](const T& c) { return c.connection().args().azure_endpoint; })
      .def_property_readonly("azure_deployment", [](const T& c) { return c.connection().args().azure_deployment; })
      .def_property_readonly("api_version", [](const T& c) { return c.connection().args().api_version; })
      .def_property_readonly("timeout", [](const T& c) { return c.connection().args().timeout; })
      .def_property_readonly("max_retries", [](const T& c) { return c.connection().args().max_retries; });
}

}  // namespace

PYBIND11_MODULE(azure_openai, m) {
  vt::bind::install_common(m);
  m.doc() = "Azure OpenAI chat and embeddings clients for one approved deployment.";
  // Must run before the class below is declared: pybind11 refuses a class whose base type is not
  // yet registered.
  py::module_::import("taskloom.llm.chat_models");  // owns the ChatModel base
  // Until that type is registered, py::isinstance in token_provider_of is false for every object.
  py::module_::import("core.ai.azure_identity");    // owns BearerTokenProvider

  // Naming ChatModel as the base lets Python pass this client wherever a ChatModel is expected,
  // and it inherits the base's bound methods.
  py::class_<ai::AzureOpenAIChatModel, vt::taskloom::ChatModel, std::shared_ptr<ai::AzureOpenAIChatModel>> chat(
      m, "AzureChatOpenAI", "Chat completions of one Azure OpenAI deployment, as a framework chat model.");
  chat.def(py::init([](py::args args, py::kwargs kwargs) {
             auto a = client_args("AzureChatOpenAI", args, kwargs);
             return std::make_shared<ai::AzureOpenAIChatModel>(std::move(a));
           }),
           "AzureChatOpenAI(*, azure_endpoint: str, azure_deployment: str, api_version: str, "
           "timeout: float | None = None, max_retries: int = 2, "
           "api_key: str | core.model_base.SecretStr | None = None, "
           "azure_ad_token_provider: Callable[[], str] | None = None): a client of one approved deployment.");
  def_common(chat);

  py::class_<ai::AzureOpenAIEmbeddingsClient, std::shared_ptr<ai::AzureOpenAIEmbeddingsClient>> embeddings(
      m, "AzureOpenAIEmbeddings", "Embeddings of one Azure OpenAI deployment.");
  // The texts are converted to C++ strings before the GIL is dropped, so other Python threads can
  // run while a request is in progress.
  embeddings
      .def(py::init([](py::args args, py::kwargs kwargs) {
             auto a = client_args("AzureOpenAIEmbeddings", args, kwargs);
             return std::make_shared<ai::AzureOpenAIEmbeddingsClient>(std::move(a));
           }),
           "AzureOpenAIEmbeddings(*, azure_endpoint: str, azure_deployment: str, api_version: str, "
           "timeout: float | None = None, max_retries: int = 2, "
           "api_key: str | core.model_base.SecretStr | None = None, "
           "azure_ad_token_provider: Callable[[], str] | None = None): a client of one approved deployment.")
      .def("embed_documents", &ai::AzureOpenAIEmbeddingsClient::embed_documents, py::arg("texts"),
           vt::bind::release_gil(), "One embedding per text, in order.")
      .def("embed_query", &ai::AzureOpenAIEmbeddingsClient::embed_query, py::arg("text"), vt::bind::release_gil())
      .def("__repr__", &ai::AzureOpenAIEmbeddingsClient::describe);
  def_common(embeddings);
}
