// core.auth.identity_client: the identity platform client with the method
// names hosts know from MSAL (ConfidentialClientApplication,
// SerializableTokenCache), over vt::auth.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "bind/annotated.hpp"
#include "bind/args.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "core/auth/identity_client.hpp"
#include "vt/pytext.hpp"
#include "core/auth/ms_hosts.hpp"

namespace py = pybind11;
using vt::auth::ConfidentialClient;
using vt::auth::TokenCache;

namespace {

// Copies any iterable of strings into C++, with None giving an empty list. A bare str is refused
// because it is iterable too: "User.Read" would otherwise become nine one-letter scopes. It reads
// Python objects, so callers run it before they release the GIL.
std::vector<std::string> scope_list(py::handle scopes) {
  std::vector<std::string> out;
  if (scopes.is_none()) return out;
  if (PyUnicode_Check(scopes.ptr())) throw py::type_error("scopes must be a list of strings, not a str");
  for (py::handle s : py::iter(scopes)) out.push_back(vt::bind::text_in(s, "scope"));
  return out;
}

// None and "" both come out as an empty string, so the C++ side cannot tell an omitted argument
// from an empty one.
std::string opt_text(py::handle v) { return v.is_none() ? std::string() : vt::bind::text_in(v); }

// Accounts cross as plain dicts, as the identity library hands them out.
vt::json::Value account_json(py::handle account) {
  // Only a dict (or a subclass) passes; other mapping types get a TypeError here, before any
  // conversion.
  if (!py::isinstance<py::dict>(account)) throw py::type_error("account must be a dict from get_accounts()");
  return vt::bind::to_json(account);
}

// What both client kinds offer for signed-in users: the cached accounts,
// silent acquisition and sign-out.
template <class T, class Cls>
void def_user_methods(Cls& cls) {
  // T is the bound C++ class and Cls its pybind11 wrapper. PublicClientApplication is registered
  // without a Python base class, so these methods have to be defined on each of the two classes
  // separately.
  cls.def(
      "get_accounts",
      [](T& c, vt::bind::As<"Optional[str]"> username) {
        py::list out;
        // Without regard to case, as the identity library matches user names.
        const std::string want = vt::text::lower(opt_text(username));
        for (const auto& a : c.accounts()) {
          if (!want.empty() && (!a.contains("username") || !a["username"].is_string() ||
                                vt::text::lower(a["username"].template get<std::string>()) != want))
            continue;
          out.append(vt::bind::to_py(a));
        }
        return out;
      },
      py::arg("username") = py::none(), "The cached accounts (dicts), optionally those of one user name.");
  cls.def(
      "acquire_token_silent",
      [](T& c, vt::bind::As<"list[str]"> scopes, vt::bind::As<"Optional[dict[str, Any]]"> account) -> vt::bind::As<"Optional[dict[str, Any]]"> {
        // Without an account the answer is None before the scopes are even read.
        if (account.is_none()) return py::none();
        auto s = scope_list(scopes);
        auto acc = account_json(account);
        std::optional<vt::json::Value> r;
        {
          // The call can go to the network, so other Python threads run meanwhile. No Python
          // object may be touched in this block: the arguments were converted above, and the
          // result waits in r until the GIL is back.
          vt::bind::GilRelease release;
          r = c.acquire_token_silent(s, acc);
        }
        // Only nullopt becomes None. A reply that reports an error is handed out as a dict like
        // any other, so callers must look for "access_token" in it and not merely test for None.
        return r ? vt::bind::to_py(*r) : py::none();
      },
      py::arg("scopes"), py::arg("account"),
      "A token for the account from the cache, or refreshed; None when neither works.");
  // The C++ result, whether anything matched, is dropped: Python gets None either way.
  cls.def(
      "remove_account", [](T& c, vt::bind::As<"dict[str, Any]"> account) { c.remove_account(account_json(account)); },
      py::arg("account"), "Removes the account and all its tokens from the cache.");
}

}  // namespace

PYBIND11_MODULE(identity_client, m) {
  vt::bind::install_common(m);
  m.doc() = "Microsoft identity platform client: client credentials, authorization code, silent refresh, token cache.";

  // The shared_ptr holder lets a cache be owned by Python and by any number of clients at once; a
  // client keeps its cache alive after the Python variable is gone.
  py::class_<TokenCache, std::shared_ptr<TokenCache>>(m, "SerializableTokenCache",
                                                      "The token cache in the identity platform's unified JSON layout.")
      .def(py::init<>())
      .def("serialize", &TokenCache::serialize, py::call_guard<vt::bind::GilRelease>(),
           "The cache as JSON text; clears has_state_changed.")
      .def(
          "deserialize", [](TokenCache& c, vt::bind::As<"Optional[str]"> state) { c.deserialize(opt_text(state)); }, py::arg("state"),
          "Replaces the cache with the JSON text (empty: an empty cache).")
      .def_property_readonly("has_state_changed", &TokenCache::has_state_changed,
                             "True while the cache differs from what it last serialised or deserialised.");

  py::class_<ConfidentialClient, std::shared_ptr<ConfidentialClient>> app(
      m, "ConfidentialClientApplication", "A confidential client of the identity platform.");
  // The credential is secret: arguments are read by hand so no error lists them.
  vt::bind::Signature init_sig("ConfidentialClientApplication.__init__",
                               {{"client_id"},
                                {"client_credential", py::none()},
                                {"authority", py::none()},
                                {"token_cache", py::none(), true},
                                {"timeout", py::float_(30.0), true}},
                               true);
  // The signature is captured by value because the constructor runs long after the module's init
  // function, and its locals, have ended. The indexes into a follow the order of the list in
  // init_sig, so the two must be changed together.
  app.def(py::init([init_sig](py::args args, py::kwargs kwargs) {
            auto a = init_sig.bind(args, kwargs);
            vt::auth::ClientOptions o;
            o.client_id = vt::bind::text_in(a[0], "client_id");
            o.client_credential = opt_text(a[1]);
            o.authority = a[2].is_none() ? vt::auth::login_base() + "common" : vt::bind::text_in(a[2], "authority");
            // Left null for None, which gives the client a private in-memory cache. The cast
            // shares the caller's cache object and does not copy its contents.
            if (!a[3].is_none()) o.cache = a[3].cast<std::shared_ptr<TokenCache>>();
            o.timeout_s = a[4].cast<double>();
            return std::make_shared<ConfidentialClient>(std::move(o));
          }),
          init_sig.doc().c_str());
  app.def_property_readonly("authority", &ConfidentialClient::authority);
  app.def_property_readonly("client_id", &ConfidentialClient::client_id);
  // Hands out the client's own cache, so what is serialised from it includes the tokens this
  // client has added.
  app.def_property_readonly("token_cache", &ConfidentialClient::cache);
  app.def(
      "acquire_token_for_client",
      [](ConfidentialClient& c, vt::bind::As<"list[str]"> scopes) -> vt::bind::As<"dict[str, Any]"> {
        auto s = scope_list(scopes);
        vt::json::Value r;
        {
          vt::bind::GilRelease release;
          r = c.acquire_token_for_client(s);
        }
        return vt::bind::to_py(r);
      },
      py::arg("scopes"), "An application token (client credentials), from the cache while valid.");
  app.def(
      "get_authorization_request_url",
      [](ConfidentialClient& c, vt::bind::As<"list[str]"> scopes, vt::bind::As<"Optional[str]"> state,
         vt::bind::As<"Optional[str]"> redirect_uri) {
        // An omitted state or redirect_uri reaches the client as an empty string.
        return c.authorization_request_url(scope_list(scopes), opt_text(state), opt_text(redirect_uri));
      },
      py::arg("scopes"), py::arg("state") = py::none(), py::arg("redirect_uri") = py::none(),
      "The sign-in page URL for the authorization-code flow.");
  app.def(
      "acquire_token_by_authorization_code",
      [](ConfidentialClient& c, vt::bind::As<"str"> code, vt::bind::As<"list[str]"> scopes, vt::bind::As<"Optional[str]"> redirect_uri)
          -> vt::bind::As<"dict[str, Any]"> {
        // All three arguments are copied into C++ values first, since the Python handles must not
        // be read once the GIL is released.
        const std::string cd = vt::bind::text_in(code, "code");
        auto s = scope_list(scopes);
        const std::string ru = opt_text(redirect_uri);
        vt::json::Value r;
        {
          vt::bind::GilRelease release;
          r = c.acquire_token_by_authorization_code(cd, s, ru);
        }
        return vt::bind::to_py(r);
      },
      py::arg("code"), py::arg("scopes"), py::arg("redirect_uri") = py::none(),
      "Redeems the code; the account and its tokens enter the cache.");
  def_user_methods<ConfidentialClient>(app);

  // Python sees no relation between the two client classes: isinstance(pub,
  // ConfidentialClientApplication) is False although the C++ class derives from
  // ConfidentialClient.
  py::class_<vt::auth::PublicClient, std::shared_ptr<vt::auth::PublicClient>> pub(
      m, "PublicClientApplication", "A public client of the identity platform (no secret): device code sign-in.");
  vt::bind::Signature pub_sig("PublicClientApplication.__init__",
                              {{"client_id"}, {"authority", py::none()}, {"token_cache", py::none(), true},
                               {"timeout", py::float_(30.0), true}},
                              true);
  // There is no credential argument here, so each index after client_id is one lower than in the
  // confidential client: a[1] is the authority, a[2] the cache and a[3] the timeout.
  pub.def(py::init([pub_sig](py::args args, py::kwargs kwargs) {
            auto a = pub_sig.bind(args, kwargs);
            vt::auth::ClientOptions o;
            o.client_id = vt::bind::text_in(a[0], "client_id");
            o.authority = a[1].is_none() ? vt::auth::login_base() + "common" : vt::bind::text_in(a[1], "authority");
            if (!a[2].is_none()) o.cache = a[2].cast<std::shared_ptr<TokenCache>>();
            o.timeout_s = a[3].cast<double>();
            return std::make_shared<vt::auth::PublicClient>(std::move(o));
          }),
          pub_sig.doc().c_str());
  // These getters are inherited from ConfidentialClient; pybind11 adapts the base-class member
  // pointers to PublicClient, so the unregistered base does not matter.
  pub.def_property_readonly("authority", &vt::auth::PublicClient::authority);
  pub.def_property_readonly("client_id", &vt::auth::PublicClient::client_id);
  pub.def_property_readonly("token_cache", &vt::auth::PublicClient::cache);
  pub.def(
      "initiate_device_flow",
      [](vt::auth::PublicClient& c, vt::bind::As<"Optional[list[str]]"> scopes) -> vt::bind::As<"dict[str, Any]"> {
        // None is allowed here and becomes an empty scope list.
        auto s = scope_list(scopes);
        vt::json::Value r;
        {
          vt::bind::GilRelease release;
          r = c.initiate_device_flow(s);
        }
        return vt::bind::to_py(r);
      },
      py::arg("scopes") = py::none(),
      "Starts the device code sign-in: user_code, verification_uri, message, ... (or an error reply).");
  pub.def(
      "acquire_token_by_device_flow",
      [](vt::auth::PublicClient& c, vt::bind::As<"dict[str, Any]"> flow) -> vt::bind::As<"dict[str, Any]"> {
        if (!py::isinstance<py::dict>(flow)) throw py::type_error("flow must be the dict from initiate_device_flow()");
        // The polling works on this JSON value, not on the caller's dict, because it runs without
        // the GIL.
        auto f = vt::bind::to_json(flow);
        vt::json::Value r;
        {
          // The wait lasts until the user acts or the code expires, which can take minutes;
          // holding the GIL would stop every other Python thread for that long.
          vt::bind::GilRelease release;
          r = c.acquire_token_by_device_flow(f);
        }
        return vt::bind::to_py(r);
      },
      py::arg("flow"),
      "Waits (Ctrl-C ends the wait) until the user has signed in: the token reply, or an error reply.");
  def_user_methods<vt::auth::PublicClient>(pub);
}
