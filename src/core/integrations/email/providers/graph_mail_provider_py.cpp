// core.integrations.email.providers.graph_mail_provider: GraphMailProvider,
// mail through Microsoft Graph sendMail with an application token.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/pylog.hpp"
#include "core/ai/http_client.hpp"
#include "core/auth/graph_client.hpp"
#include "core/auth/ms_hosts.hpp"
#include "core/integrations/email/graph_mail.hpp"
#include "core/integrations/email/providers/host_records_py.hpp"

namespace py = pybind11;
namespace em = vt::email;
using namespace vt::email::bind;

namespace {

// Delivers mail by posting an envelope to Microsoft Graph for one configured sender, and offers
// this as a Python class assembled when the module is imported. A send gets a token through the
// identity client kept on the instance, copies the Python envelope into C++ structs, drops the GIL
// for the HTTP call and turns the answer into a SendResult. The health check takes the same token
// path but only looks up the sender. The token and client steps are called through attributes of
// self, so an override in a subclass takes effect. Instances carry two pieces of state, _config
// and _msal_app.
constexpr const char* kLogger = "core.integrations.email.providers.graph_mail_provider";

// The logger is created on first use and never deleted, so no destructor touches Python objects at
// process exit, when the interpreter may already be gone.
const vt::bind::PyLogger& logger() {
  static const auto* log = new vt::bind::PyLogger(kLogger);
  return *log;
}

// Goes by Python truth, so an empty string, 0 or an empty container counts as unset, just like
// None.
bool is_set(py::handle v) { return !v.is_none() && truthy(v); }

// Bytes that are not valid UTF-8 become U+FFFD instead of raising, so an error page in another
// encoding can still be reported. The decoder returns a new reference, hence the steal.
py::str text_or_replace(const std::string& body) {
  return py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(body.data(), static_cast<Py_ssize_t>(body.size()), "replace"));
}

// Builds the identity client once per provider instance and keeps it in _msal_app, where None
// means not built yet. Changes to the tenant, client id or secret in _config after the first call
// are therefore not picked up.
py::object get_msal_app(py::handle self) {
  py::object cached = py::getattr(self, "_msal_app", py::none());
  if (!cached.is_none()) return cached;
  py::object cfg = self.attr("_config");
  const std::string tenant = text_attr(cfg, "tenant_id");
  py::object app_cls = py::module_::import("core.auth.identity_client").attr("ConfidentialClientApplication");
  // The tenant is one path segment of the authority.
  py::object app = app_cls(vt::bind::text_out(text_attr(cfg, "client_id")),
                           py::arg("authority") = vt::bind::text_out(vt::auth::login_base() + vt::ai::url_escape(tenant)),
                           py::arg("client_credential") = vt::bind::text_out(text_attr(cfg, "client_secret")));
  // Stored only after the constructor has succeeded; if it raises, the slot stays empty and the
  // next call tries again.
  py::setattr(self, "_msal_app", app);
  return app;
}

// A refused token arrives as a result without "access_token", not as an exception, so it is turned
// into a RuntimeError here. provider_send relies on that kind to tell an authentication failure
// from other errors.
py::str get_token(py::handle self) {
  py::object app = self.attr("_get_msal_app")();
  py::object scopes = attr_or_none(self.attr("_config"), "scopes");
  py::object result = app.attr("acquire_token_for_client")(py::arg("scopes") = scopes.is_none() ? py::list() : scopes);
  if (result.contains("access_token")) return py::str(result["access_token"]);
  py::object d = result.attr("get")("error_description");
  std::string text = d.is_none() ? "unknown error" : vt::bind::text_in(py::str(d));
  throw vt::RuntimeError("MSAL token acquisition failed: " + text);
}

// Copies everything the request needs out of the Python envelope while the GIL is held, so the
// payload can later be built without it. Wrong address types raise TypeError from text_list.
em::GraphEnvelopeIn graph_envelope(py::handle env) {
  em::GraphEnvelopeIn g;
  py::object subject = attr_or_none(env, "subject");
  // A missing subject stays JSON null and is kept apart from an empty one; other values go through
  // str(), so 42 becomes "42".
  g.subject = subject.is_none() ? vt::json::Value() : vt::json::Value(vt::bind::text_in(py::str(subject)));
  g.to = text_list(attr_or_none(env, "to"), "to");
  g.cc = text_list(attr_or_none(env, "cc"), "cc");
  g.bcc = text_list(attr_or_none(env, "bcc"), "bcc");
  g.reply_to = text_attr(env, "reply_to");
  g.html_body = text_attr(env, "html_body");
  g.text_body = text_attr(env, "text_body");
  py::object atts = attr_or_none(env, "attachments");
  if (!atts.is_none())
    for (py::handle a : py::iter(atts)) {
      em::GraphAttachmentIn in;
      // Name and content type are carried as JSON values, not forced to text. A key that is absent
      // leaves the struct's default in place.
      if (a.contains("filename")) in.name = vt::bind::to_json(a["filename"]);
      if (a.contains("content_type")) in.content_type = vt::bind::to_json(a["content_type"]);
      read_content(a, in.content, in.content_is_text);
      if (a.contains("content_b64")) in.content_b64 = is_set(a["content_b64"]);
      g.attachments.push_back(std::move(in));
    }
  return g;
}

// Makes one attempt without retrying. C++ failures inside the lambda are first turned into Python
// exceptions by python_errors, so the single handler below sorts both kinds; interrupts and
// non-Exception errors pass through to the caller.
py::object provider_send(py::handle self, py::handle envelope) {
  try {
    return python_errors([&]() -> py::object {
    // The token comes first, so when it cannot be had nothing is posted.
    const std::string token = vt::bind::text_in(self.attr("_get_token")());
    const std::string sender = text_attr(self.attr("_config"), "sender_address");
    const em::GraphEnvelopeIn env = graph_envelope(envelope);
    vt::ai::HttpResponse reply;
    {
      // No Python object may be touched in this block; it works on the token, sender and env
      // copied above. The GIL is taken back at the closing brace, also when graph_call throws,
      // before any error is converted.
      vt::bind::GilRelease release;
      vt::auth::GraphCall call;
      call.method = "POST";
      call.url = vt::auth::graph_user_url(sender) + "/sendMail";
      call.bearer = token;
      call.json_body = em::graph_payload_json(env);
      call.timeout_s = 30.0;
      reply = vt::auth::graph_call(call);
    }
    // Graph answers an accepted sendMail with 202, which means queued and not yet delivered. Any
    // other status, even 200, is reported as a failure.
    if (reply.status == 202) {
      logger().log(vt::bind::PyLogger::kInfo, "MS Graph sendMail success sender=%s to=%s", nullptr,
                   vt::bind::text_out(sender), attr_or_none(envelope, "to"));
      // The request-id header serves as the provider's message id; without it the result is still
      // a success, with an empty id.
      auto it = reply.headers.find("request-id");
      return send_result(true, it == reply.headers.end() ? std::string() : it->second);
    }
    py::str body = text_or_replace(reply.body);
    // Cut after decoding, so the limit counts characters and cannot split a multi-byte one: a body
    // of 800 characters is logged and reported as its first 500.
    py::str cut = py::str(body[py::slice(0, 500, 1)]);
    logger().log(vt::bind::PyLogger::kError, "MS Graph sendMail failed status=%s body=%s", nullptr, reply.status, cut);
    // The status alone decides whether the failure is marked transient; the body only goes into
    // the error text.
    return send_result(false, {}, "Graph API " + std::to_string(reply.status) + ": " + vt::bind::text_in(cut),
                       em::graph_status_transient(reply.status));
    });
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    const std::string text = exc_text(e);
    // Every RuntimeError, its subclasses included, is logged as an authentication failure and
    // marked permanent. Other exceptions fall through and are marked transient.
    if (e.matches(PyExc_RuntimeError)) {
      logger().log(vt::bind::PyLogger::kError, "MS Graph auth failure: %s", nullptr, vt::bind::text_out(text));
      return send_result(false, {}, text, false);
    }
    logger().log(vt::bind::PyLogger::kError, "MS Graph unexpected error", e.value());
    return send_result(false, {}, text, true);
  }
}

// Sends no mail: it gets a token and requests the sender's user URL, with a 10 second limit
// against 30 for a send. Ordinary exceptions become an unhealthy result with their text, so
// callers need to look at "healthy" and not catch errors.
py::dict healthcheck(py::handle self) {
  try {
    return python_errors([&]() -> py::dict {
    const std::string token = vt::bind::text_in(self.attr("_get_token")());
    const std::string sender = text_attr(self.attr("_config"), "sender_address");
    vt::ai::HttpResponse reply;
    {
      vt::bind::GilRelease release;
      vt::auth::GraphCall call;
      call.url = vt::auth::graph_user_url(sender);
      call.bearer = token;
      call.timeout_s = 10.0;
      reply = vt::auth::graph_call(call);
    }
    if (reply.status == 200) return health(true, "Graph API OK for " + sender);
    py::str cut = py::str(text_or_replace(reply.body)[py::slice(0, 200, 1)]);
    return health(false, "Graph API returned " + std::to_string(reply.status) + ": " + vt::bind::text_in(cut));
    });
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    return health(false, "Graph API healthcheck failed: " + exc_text(e));
  }
}

}  // namespace

PYBIND11_MODULE(graph_mail_provider, m) {
  vt::bind::install_common(m);
  m.doc() = "The Microsoft Graph e-mail provider: sendMail for the configured sender with an application token.";
  py::module_ base = py::module_::import("core.integrations.email.base");
  // This import and the next are made for their effect only; if either module cannot load,
  // importing this one fails at once instead of at the first send.
  py::module_::import("core.integrations.email.schemas");
  py::module_::import("core.auth.identity_client");
  // The Graph host is the VT_GRAPH_URL setting, read again at each use; the
  // sender is percent-encoded into its segment.
  std::string graph = "https://graph.microsoft.com";
  // A Graph host setting that cannot be used must not stop the import, so the two constants below
  // then show the public host.
  try {
    graph = vt::auth::graph_base();
  } catch (const vt::Error&) {
  }
  // {sender} is literal text in both constants. They are fixed at import and the requests do not
  // use them; those get their URL from graph_user_url.
  m.attr("_GRAPH_SEND_URL") = graph + "/v1.0/users/{sender}/sendMail";
  m.attr("_GRAPH_USER_URL") = graph + "/v1.0/users/{sender}";

  py::object type = py::module_::import("builtins").attr("type");
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__doc__"] = "The Microsoft Graph sendMail provider.";
  // Created by calling Python's type(), because the base is a Python class that pybind11's class_
  // cannot derive from. Instances are ordinary Python objects, so attributes such as _config can
  // be set on them.
  py::object cls = type("GraphMailProvider", py::make_tuple(base.attr("EmailProvider")), ns);
  // Each function is attached after the class exists. The is_method tag matters: it makes pybind11
  // wrap the function so that it binds self when looked up on an instance.
  auto method = [&](const char* name, py::cpp_function f) { py::setattr(cls, name, f); };
  // The function is named "init" because pybind11 treats one named "__init__" as the constructor
  // of a type registered with it, which this class is not. It is still attached under "__init__".
  method("__init__", py::cpp_function(
                         [](py::handle self, py::object config) {
                           py::setattr(self, "_config", config);
                           py::setattr(self, "_msal_app", py::none());
                         },
                         py::name("init"), py::is_method(cls), py::arg("config")));
  py::object property = py::module_::import("builtins").attr("property");
  py::setattr(cls, "name", property(py::cpp_function([](py::handle) { return "ms_graph"; })));
  method("_get_msal_app", py::cpp_function(&get_msal_app, py::name("_get_msal_app"), py::is_method(cls)));
  method("_get_token", py::cpp_function(&get_token, py::name("_get_token"), py::is_method(cls)));
  method("send", py::cpp_function(&provider_send, py::name("send"), py::is_method(cls), py::arg("envelope"), "One delivery attempt; a SendResult, never raising for a failed delivery."));
  // Returns the payload for an envelope without sending it, through the same graph_envelope
  // conversion that a send uses.
  method("_build_payload",
         py::cpp_function([](py::handle, py::handle envelope) { return vt::bind::to_py(em::build_graph_payload(graph_envelope(envelope))); },
                          py::name("_build_payload"), py::is_method(cls), py::arg("envelope")));
  method("healthcheck", py::cpp_function(&healthcheck, py::name("healthcheck"), py::is_method(cls), "A dict saying whether the provider reaches its service with the configured settings, and why not when it does not."));
  // Checks only that the four settings are present, with no network call, and lists every missing
  // one instead of stopping at the first.
  method("validate_config",
         py::cpp_function(
             [](py::handle self) {
               py::object cfg = self.attr("_config");
               py::list out;
               if (!is_set(attr_or_none(cfg, "tenant_id"))) out.append("MS Graph tenant_id is required");
               if (!is_set(attr_or_none(cfg, "client_id"))) out.append("MS Graph client_id is required");
               if (!is_set(attr_or_none(cfg, "client_secret"))) out.append("MS Graph client_secret is required");
               if (!is_set(attr_or_none(cfg, "sender_address"))) out.append("MS Graph sender_address is required");
               return out;
             },
             py::name("validate_config"), py::is_method(cls), "The configuration problems that would stop a send; empty when none."));
  // The abstract-method set was computed when type() ran, before any method was attached. Without
  // this recalculation Python would go on treating the class as abstract and refuse to create
  // instances.
  py::module_::import("abc").attr("update_abstractmethods")(cls);
  m.attr("GraphMailProvider") = cls;
}
