// core.privacy.sealed_model_gate: a self-hosted model behind authentication
// and role checks. The checks are C++; the model and the MFA verifier are
// the host's callables, called with the GIL held.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>

#include "bind/args.hpp"
#include "bind/exceptions.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/crypto/py_support.hpp"
#include "core/privacy/sealed_model_gate.hpp"

namespace py = pybind11;
namespace ps = vt::crypto::py_support;
namespace gt = vt::privacy::gate;

namespace {

bool is_mapping(py::handle obj) {
  // The quick path for dicts; other types count as mappings when they derive from
  // collections.abc.Mapping or are registered with it.
  if (PyDict_Check(obj.ptr())) return true;
  static vt::bind::Lazy<py::object> mapping;
  return py::isinstance(obj, mapping.get([] { return py::module_::import("collections.abc").attr("Mapping"); }));
}

// Takes any iterable and drops duplicates. `what` is the label used in errors about the collection
// and its items.
std::set<std::string> names_of(py::handle collection, const char* what) {
  // A lone string would be taken letter by letter.
  if (PyUnicode_Check(collection.ptr()) || PyBytes_Check(collection.ptr()))
    throw py::type_error(std::string(what) + " must be a collection of strings, not a single string");
  std::set<std::string> out;
  for (py::handle item : collection) out.insert(ps::text_arg(item, what));
  return out;
}

// Builds the two-level tables of both AuthModule and RBAC: {"admin": ["llm.invoke"]} becomes
// "admin" -> {"llm.invoke"}. `what` labels the mapping and its keys in errors, `items` the
// collections inside it.
std::map<std::string, std::set<std::string>> table_of(py::handle mapping, const char* what, const char* items) {
  if (!is_mapping(mapping)) throw py::type_error(std::string(what) + " must be a mapping, not " + ps::type_name(mapping));
  std::map<std::string, std::set<std::string>> out;
  for (py::handle kv : mapping.attr("items")()) {
    auto pair = py::reinterpret_borrow<py::tuple>(kv);
    out[ps::text_arg(pair[0], what)] = names_of(pair[1], items);
  }
  return out;
}

std::optional<std::string> opt_text(py::handle obj, const char* what) {
  // None means the credential was not presented, and authenticate then skips it. An empty string
  // still counts as presented and goes through the check.
  if (obj.is_none()) return std::nullopt;
  return ps::text_arg(obj, what);
}

// Any object with `id` and `role` attributes will do. In invoke the role read here is only a
// claim, which admit compares with the registered one.
gt::Principal principal_of(py::handle obj) {
  if (py::isinstance<gt::Principal>(obj)) return obj.cast<const gt::Principal&>();
  return {ps::text_arg(obj.attr("id"), "principal id"), ps::text_arg(obj.attr("role"), "principal role")};
}

gt::Credentials credentials_of(py::handle token, py::handle cert_fp, py::handle mfa_code) {
  // All three members have the same type, so a swapped order would compile and check a credential
  // as the wrong kind.
  return {opt_text(token, "token"), opt_text(cert_fp, "cert_fp"), opt_text(mfa_code, "mfa_code")};
}

// The verifier inside `impl` holds only a bare pointer to the callable, so `mfa` must live at
// least as long as `impl` is used. Members are destroyed in reverse order, so this struct lets go
// of `impl` first.
struct PyAuth {
  py::object mfa;  // the host's verifier, kept alive with the module
  std::shared_ptr<const gt::AuthModule> impl;
};

// The gate shares the C++ AuthModule, whose verifier points at a callable owned by the Python
// AuthModule. Holding `auth` keeps that callable alive after the host drops its own reference;
// without it the pointer would dangle. `impl` comes last so that it is released before the objects
// it depends on.
struct PyGate {
  py::object llm;
  py::object auth;
  py::object rbac;
  std::shared_ptr<const gt::SealedModelGate> impl;
};

}  // namespace

PYBIND11_MODULE(sealed_model_gate, m) {
  vt::bind::install_common(m);
  py::options options;
  options.disable_function_signatures();
  m.doc() = "A self-hosted model that answers only authenticated principals whose registered role allows it.";

  // Static because the translation is needed at calls made long after this function has returned.
  // Both exceptions derive directly from Exception, so a handler for AuthError does not catch
  // AuthzError.
  static vt::bind::NamedException auth_error(m, "AuthError", PyExc_Exception, "Authentication failed.");
  auth_error.translate<gt::AuthError>();
  static vt::bind::NamedException authz_error(m, "AuthzError", PyExc_Exception, "Authorization (RBAC) denied.");
  authz_error.translate<gt::AuthzError>();

  py::class_<gt::Principal> principal(m, "Principal",
                                      "Principal(id, role)\n--\n\nA caller's identity: its id and the role it acts in.");
  principal.def(py::init([](std::string id, std::string role) { return gt::Principal{std::move(id), std::move(role)}; }),
                py::arg("id"), py::arg("role"));
  // Frozen, so the id and role of a principal cannot be reassigned from Python after it is built.
  vt::bind::def_record(principal, {.frozen = true}, vt::bind::field("id", &gt::Principal::id),
                       vt::bind::field("role", &gt::Principal::role));

  py::class_<PyAuth> auth(m, "AuthModule",
                          "AuthModule(token_secret, cert_fingerprints=None, mfa_verifier=None, *,\n"
                          "           token_ttl_s=86400.0, required_factors=1)\n--\n\n"
                          "Verifies MFA, certificate, and/or token credentials.\n\n"
                          "`cert_fingerprints` maps each principal id to the fingerprints of its\n"
                          "certificates. Tokens expire `token_ttl_s` seconds after issue.\n"
                          "`required_factors` kinds of credential must verify (1: any one).");
  auth.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
             // Parsed by hand because pybind11's own error for mismatched arguments prints their
             // values, and the secret is one of them. The first three may be given by position;
             // the ttl and the factor count are keyword-only.
             auto v = ps::parse_args("AuthModule.__init__", args, kwargs,
                                     {{"token_secret"},
                                      {"cert_fingerprints", py::none()},
                                      {"mfa_verifier", py::none()},
                                      {"token_ttl_s", py::float_(gt::AuthModule::kDefaultTokenTtl), true},
                                      {"required_factors", py::int_(1), true}},
                                     true);
             std::map<std::string, std::set<std::string>> certs;
             if (!v[1].is_none()) certs = table_of(v[1], "cert_fingerprints", "fingerprints");
             py::object mfa = v[2];
             // Stays empty when no callable is given; AuthModule then counts no MFA kind and
             // verify_mfa answers false.
             gt::AuthModule::MfaVerifier verifier;
             if (!mfa.is_none()) {
               // The module owns the callable; the verifier runs only while a caller holds the GIL.
               verifier = [fn = mfa.ptr()](const std::string& id, const std::string& code) {
                 // Takes a reference for the length of the call. The lambda captures a bare
                 // pointer rather than a py::object, so copying or destroying the std::function
                 // touches no Python reference count. An exception raised by the callable passes
                 // on to the caller.
                 py::object answer = py::reinterpret_borrow<py::object>(fn)(id, code);
                 // Any truthy answer counts as verified. A negative result means that the truth
                 // test itself raised, and that error is passed on instead of being read as an
                 // answer.
                 const int t = PyObject_IsTrue(answer.ptr());
                 if (t < 0) throw py::error_already_set();
                 return t == 1;
               };
             }
             gt::AuthModule::Options opts;
             // Converts as Python's float() does, so an int works too. NaN, infinity, zero and
             // negative values get through here and are refused by the AuthModule constructor.
             opts.token_ttl_s = py::float_(v[3]).cast<double>();
             const std::int64_t factors = ps::clamped_int_arg(v[4], "required_factors");
             // Clamped before narrowing to int so that a huge number cannot wrap into a valid one:
             // 4294967297 would typically become 1, but is held at 99 and refused by the 1..3
             // check. Both bounds lie outside the valid range for that reason.
             opts.required_factors = static_cast<int>(std::clamp<std::int64_t>(factors, -1, 99));
             // No clock is passed, so tokens issued and checked from Python use the system's epoch
             // time.
             auto impl = std::make_shared<const gt::AuthModule>(ps::bytes_arg(v[0], "token_secret"), std::move(certs),
                                                                std::move(verifier), opts);
             // Moving `mfa` passes on the reference without moving the Python object, so the
             // pointer captured by the verifier stays valid.
             return PyAuth{std::move(mfa), std::move(impl)};
           }),
           py::doc("__init__(self, token_secret, cert_fingerprints=None, mfa_verifier=None, *, token_ttl_s=86400.0, "
                   "required_factors=1)\n--\n\n"));
  // Issues a token for whatever id is given; this module does not know which principals are
  // registered, and the gate checks that in admit.
  auth.def(
      "issue_token", [](const PyAuth& self, const std::string& principal_id) { return self.impl->issue_token(principal_id); },
      py::arg("principal_id"),
      py::doc("issue_token(self, principal_id)\n--\n\n"
              "\"<expiry>.<hex>\": expiry in epoch seconds, HMAC-SHA256 over the id and the expiry."));
  // Tokens and codes are secret: the methods that take them read their own arguments.
  vt::bind::Signature verify_token_sig("AuthModule.verify_token", {{"principal_id"}, {"token"}}, true);
  // The lambda keeps its own copy of the signature, since the method outlives the locals of this
  // function. A token of None gives False, not an error.
  vt::bind::def_parsed(
      auth, "verify_token", verify_token_sig,
      [verify_token_sig](py::handle self, py::args args, py::kwargs kwargs) {
        const auto& a = vt::bind::self_as<PyAuth>(self, "AuthModule", "verify_token");
        auto v = verify_token_sig.bind(args, kwargs);
        return a.impl->verify_token(ps::text_arg(v[0], "principal_id"), opt_text(v[1], "token"));
      },
      "The id's own unexpired token (constant-time compare).");
  auth.def(
      "verify_cert",
      [](const PyAuth& self, const std::string& principal_id, const std::string& fingerprint) {
        return self.impl->verify_cert(principal_id, fingerprint);
      },
      py::arg("principal_id"), py::arg("fingerprint"),
      py::doc("verify_cert(self, principal_id, fingerprint)\n--\n\nWhether the fingerprint is bound to the id."));
  vt::bind::Signature verify_mfa_sig("AuthModule.verify_mfa", {{"principal_id"}, {"code"}}, true);
  vt::bind::def_parsed(
      auth, "verify_mfa", verify_mfa_sig,
      [verify_mfa_sig](py::handle self, py::args args, py::kwargs kwargs) {
        const auto& a = vt::bind::self_as<PyAuth>(self, "AuthModule", "verify_mfa");
        auto v = verify_mfa_sig.bind(args, kwargs);
        // The code is read with text_arg, not opt_text, so None does not stand for an absent code
        // here as it does in authenticate.
        return a.impl->verify_mfa(ps::text_arg(v[0], "principal_id"), ps::text_arg(v[1], "code"));
      },
      "The verifier's answer; False without one.");
  // The shared default for the optional credentials of authenticate and invoke; opt_text turns it
  // into "not presented".
  const py::none none;
  vt::bind::Signature authenticate_sig(
      "AuthModule.authenticate",
      {{"principal_id"}, {"token", none, true}, {"cert_fp", none, true}, {"mfa_code", none, true}}, true);
  vt::bind::def_parsed(
      auth, "authenticate", authenticate_sig,
      [authenticate_sig](py::handle self, py::args args, py::kwargs kwargs) {
        const auto& a = vt::bind::self_as<PyAuth>(self, "AuthModule", "authenticate");
        auto v = authenticate_sig.bind(args, kwargs);
        // Returns True or raises: the C++ method throws when too few credentials verify, so the
        // host never sees False.
        return a.impl->authenticate(ps::text_arg(v[0], "principal_id"), credentials_of(v[1], v[2], v[3]));
      },
      "True when enough presented credentials verify; else AuthError.");
  auth.def_property_readonly("token_ttl_s", [](const PyAuth& self) { return self.impl->options().token_ttl_s; });
  auth.def_property_readonly("required_factors",
                             [](const PyAuth& self) { return self.impl->options().required_factors; });
  // The text is fixed apart from the class name, so a printed or logged module shows neither its
  // secret nor its fingerprints. The name comes from the object's type, so a subclass shows its
  // own.
  ps::set_method(auth, "__repr__", [](py::handle self) {
    return py::str(py::type::handle_of(self).attr("__qualname__")).cast<std::string>() + "(<secret hidden>)";
  });

  // The shared_ptr holder lets a gate use the same table object that Python holds. No method bound
  // here changes the table, so a role's permissions stay as they were at construction.
  py::class_<gt::Rbac, std::shared_ptr<gt::Rbac>> rbac(m, "RBAC", "RBAC(role_permissions)\n--\n\nRoles and their permissions.");
  rbac.def(py::init([](py::handle role_permissions) {
             return std::make_shared<gt::Rbac>(table_of(role_permissions, "role_permissions", "permissions"));
           }),
           py::arg("role_permissions"));
  rbac.def("allowed", &gt::Rbac::allowed, py::arg("role"), py::arg("permission"),
           py::doc("allowed(self, role, permission)\n--\n\nWhether the role holds the permission."));

  py::class_<PyGate> gate(m, "SealedModelGateInstance",
                          "SealedModelGateInstance(llm, auth, rbac, required_permission='llm.invoke', *, principals)\n"
                          "--\n\nWraps an LLM callable behind auth + RBAC. `principals` registers each\n"
                          "principal with its role; a principal acts only in its registered role.");
  gate.def(py::init([](py::object llm, py::object auth_obj, py::object rbac_obj, std::string required_permission,
                       py::handle principals) {
             // Both are taken as plain objects and checked by hand: the gate has to keep the
             // Python objects themselves, and a refusal names only the type.
             if (!py::isinstance<PyAuth>(auth_obj))
               throw py::type_error("auth must be an AuthModule, not " + ps::type_name(auth_obj));
             if (!py::isinstance<gt::Rbac>(rbac_obj))
               throw py::type_error("rbac must be an RBAC, not " + ps::type_name(rbac_obj));
             std::map<std::string, std::string> roles;
             for (py::handle item : principals) {
               const gt::Principal p = principal_of(item);
               // emplace keeps the first entry for an id. Listing a principal twice with the same
               // role is harmless, but "a" as "user" and again as "admin" is refused, since
               // otherwise the first role would win silently.
               auto [it, fresh] = roles.emplace(p.id, p.role);
               if (!fresh && it->second != p.role)
                 throw py::value_error("principal '" + p.id + "' is registered with two roles");
             }
             // Must be built before the return below moves auth_obj and rbac_obj away, because it
             // reads the C++ objects out of them.
             auto impl = std::make_shared<const gt::SealedModelGate>(
                 auth_obj.cast<const PyAuth&>().impl, rbac_obj.cast<std::shared_ptr<gt::Rbac>>(), std::move(roles),
                 std::move(required_permission));
             return PyGate{std::move(llm), std::move(auth_obj), std::move(rbac_obj), std::move(impl)};
           }),
           py::arg("llm"), py::arg("auth"), py::arg("rbac"), py::arg("required_permission") = gt::SealedModelGate::kDefaultPermission,
           py::kw_only(), py::arg("principals"));
  vt::bind::Signature invoke_sig(
      "SealedModelGateInstance.invoke",
      {{"prompt"}, {"principal"}, {"token", none, true}, {"cert_fp", none, true}, {"mfa_code", none, true}}, true);
  vt::bind::def_parsed(
      gate, "invoke", invoke_sig,
      [invoke_sig](py::handle self, py::args args, py::kwargs kwargs) {
        const auto& g = vt::bind::self_as<PyGate>(self, "SealedModelGateInstance", "invoke");
        auto v = invoke_sig.bind(args, kwargs);
        // Throws unless the principal is admitted, so the model is not called for a refused
        // caller. Nothing is remembered between calls: a token that expires is refused at the next
        // invoke.
        g.impl->admit(principal_of(v[1]), credentials_of(v[2], v[3], v[4]));
        // The model gets the prompt as the host passed it, without the principal or the
        // credentials, and its reply goes back unchanged.
        return g.llm(v[0]);
      },
      "The model's reply to `prompt`, once the principal has authenticated and its\n"
      "registered role holds the required permission; AuthError or AuthzError otherwise.");
  gate.def_property_readonly("required_permission",
                             [](const PyGate& self) { return self.impl->required_permission(); });
}
