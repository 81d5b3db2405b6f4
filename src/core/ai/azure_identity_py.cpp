// core.ai.azure_identity: Entra ID credentials and the bearer-token provider
// the Azure OpenAI clients take. Arguments that may hold a secret are read
// by hand, so no error ever shows their values.
#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "core/ai/azure_identity.hpp"
#include "core/crypto/py_support.hpp"
#include "vt/pyrepr.hpp"

namespace py = pybind11;
namespace ai = vt::ai;
using vt::crypto::py_support::Param;
using vt::crypto::py_support::parse_args;
using vt::crypto::py_support::text_arg;

namespace {

constexpr const char* kDefaultAuthority = "https://login.microsoftonline.com";
// The bindings always pass a timeout explicitly, so the C++ default argument never applies here;
// keep this equal to the 30.0 in the header.
constexpr double kDefaultTimeout = 30.0;

// None counts as empty text for the optional ids.
std::string optional_text(py::handle obj, const char* what) {
  // A None tenant or client id thus reaches the ClientSecretCredential constructor as empty text
  // and is refused there with its ValueError.
  return obj.is_none() ? std::string() : text_arg(obj, what);
}

// Seconds for the token request; None keeps the credential's default.
double timeout_of(py::handle obj) {
  // The type check comes before the conversion so that text such as "30" is refused instead of
  // parsed, and the error names only the type. An int too large for a float raises Python's
  // OverflowError.
  if (obj.is_none()) return kDefaultTimeout;
  if (!PyFloat_Check(obj.ptr()) && !PyLong_Check(obj.ptr()))
    throw py::type_error("timeout must be a number, not " + vt::crypto::py_support::type_name(obj));
  return py::float_(py::reinterpret_borrow<py::object>(obj)).cast<double>();
}

// Joins the scopes with single spaces, the separator OAuth 2.0 uses within its scope field: "a"
// and "b" become "a b". The C++ credentials therefore see one string however many scopes were
// given.
std::string scope_text(const py::args& scopes) {
  if (scopes.size() == 0) throw py::value_error("at least one scope is required");
  std::string out;
  for (py::handle s : scopes) {
    if (!out.empty()) out += ' ';
    out += text_arg(s, "scope");
  }
  return out;
}

// The expiry as Python's int() of it: a server may state any lifetime
// (1e300 seconds), and the whole number is kept, never wrapped by a cast.
py::int_ expiry_int(double expires_on) {
  // PyLong_FromDouble raises for infinity and NaN, so these are replaced first: positive infinity
  // becomes the largest double, while NaN and negative infinity become 0, since NaN > 0 is false.
  if (!std::isfinite(expires_on)) expires_on = expires_on > 0 ? std::numeric_limits<double>::max() : 0.0;
  // The call returns a new reference, which steal takes over without adding another. The fraction
  // is dropped, so 4599.9 gives 4599.
  return py::reinterpret_steal<py::int_>(PyLong_FromDouble(expires_on));
}

}  // namespace

// Registration order matters: TokenCredential has to be known to pybind11 before the two classes
// that name it as their base. The credentials use shared_ptr holders because a provider shares
// ownership of its credential and may outlive the caller's Python reference.
PYBIND11_MODULE(azure_identity, m) {
  vt::bind::install_common(m);
  m.doc() = "Entra ID credentials (client secret, managed identity) and bearer-token providers for Azure OpenAI.";

  py::class_<ai::AccessToken>(m, "AccessToken", "An access token and its expiry (epoch seconds).")
      .def_readonly("token", &ai::AccessToken::token)
      .def_property_readonly("expires_on", [](const ai::AccessToken& t) { return expiry_int(t.expires_on); })
      .def("__repr__", [](const ai::AccessToken& t) {
        // The token is masked because a repr easily ends up in logs and tracebacks; the token
        // attribute still gives the real value.
        return "AccessToken(token='***', expires_on=" + py::repr(expiry_int(t.expires_on)).cast<std::string>() + ")";
      });

  py::class_<ai::TokenCredential, std::shared_ptr<ai::TokenCredential>>(m, "TokenCredential",
                                                                         "Base of the credentials.")
      .def(
          "get_token",
          [](ai::TokenCredential& self, py::args scopes, py::kwargs) {
            // The Python arguments are turned into a std::string while the GIL is still held. The
            // network request then runs without it, so the lambda must not touch Python objects.
            // Keyword arguments are accepted and ignored.
            std::string scope = scope_text(scopes);
            return vt::bind::without_gil([&] { return self.get_token(scope); });
          },
          "get_token(self, *scopes: str, **kwargs: Any) -> AccessToken: a fresh access token for the scopes.")
      .def("__repr__", &ai::TokenCredential::describe);

  py::class_<ai::ManagedIdentityCredential, ai::TokenCredential, std::shared_ptr<ai::ManagedIdentityCredential>>(
      m, "ManagedIdentityCredential", "The managed identity of the host this process runs on.")
      .def(py::init([](py::args args, py::kwargs kwargs) {
             // Values come back in the order declared here, so a[0], a[1] and a[2] are client_id,
             // authority and timeout. Adding a parameter in between shifts the indexes below.
             auto a = parse_args("ManagedIdentityCredential", args, kwargs,
                                 {{"client_id", py::none(), true},
                                  {"authority", py::none(), true},
                                  {"timeout", py::none(), true}});
             // None stays an absent value, which the repr shows as None, while an empty string is
             // shown as ''. Both lead to a request without a client id.
             std::optional<std::string> id;
             if (!a[0].is_none()) id = text_arg(a[0], "client_id");
             std::string host = a[1].is_none() ? kDefaultAuthority : text_arg(a[1], "authority");
             return std::make_shared<ai::ManagedIdentityCredential>(std::move(id), std::move(host), timeout_of(a[2]));
           }),
           "ManagedIdentityCredential(*, client_id: str | None = None, authority: str | None = None, "
           "timeout: float | None = None): the managed identity of this host.");

  py::class_<ai::ClientSecretCredential, ai::TokenCredential, std::shared_ptr<ai::ClientSecretCredential>>(
      m, "ClientSecretCredential", "An application registration's client secret (OAuth 2.0 client credentials).")
      .def(py::init([](py::args args, py::kwargs kwargs) {
             // The first three entries have no default, unlike authority and timeout. The
             // arguments are taken as raw args and kwargs since pybind11's own mismatch error
             // would print their values, the secret among them.
             auto a = parse_args("ClientSecretCredential", args, kwargs,
                                 {{"tenant_id"}, {"client_id"}, {"client_secret"},
                                  {"authority", py::none(), true}, {"timeout", py::none(), true}});
             std::string host = a[3].is_none() ? kDefaultAuthority : text_arg(a[3], "authority");
             return std::make_shared<ai::ClientSecretCredential>(
                 optional_text(a[0], "tenant_id"), optional_text(a[1], "client_id"),
                 optional_text(a[2], "client_secret"), std::move(host), timeout_of(a[4]));
           }),
           "ClientSecretCredential(tenant_id: str, client_id: str, client_secret: str, *, authority: str | None = None, "
           "timeout: float | None = None): an application's client secret.");

  // The GIL is released for the call because token() may wait for its mutex or for the network,
  // and other Python threads would stall meanwhile.
  py::class_<ai::BearerTokenProvider, std::shared_ptr<ai::BearerTokenProvider>>(
      m, "BearerTokenProvider", "Callable that returns a bearer token for its scope, cached until near expiry.")
      .def("__call__", &ai::BearerTokenProvider::token, vt::bind::release_gil(),
           "The bearer token for the scope, renewed near its expiry.")
      .def("__repr__", [](const ai::BearerTokenProvider& p) {
        // describe() leaves out the client secret, and the cached token is not shown either.
        return "BearerTokenProvider(credential=" + p.credential()->describe() + ", scope=" + vt::py::repr_str(p.scope()) + ")";
      });

  m.def(
      "get_bearer_token_provider",
      [](std::shared_ptr<ai::TokenCredential> credential, py::args scopes) {
        // pybind11 passes None as a null pointer, so it is caught here and reported as a Python
        // TypeError.
        if (!credential) throw py::type_error("get_bearer_token_provider needs a credential");
        // No request is made at this point; the first call of the provider fetches the token. An
        // empty scope list fails here already, in scope_text().
        return std::make_shared<ai::BearerTokenProvider>(std::move(credential), scope_text(scopes));
      },
      py::arg("credential"),
      "get_bearer_token_provider(credential: TokenCredential, *scopes: str) -> BearerTokenProvider: "
      "a callable that returns a bearer token for the scopes.");
}
