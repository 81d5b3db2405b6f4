// core.integrations.email.providers.mail_relay_provider: MailRelayProvider,
// the SMTP provider. Composition, the session and the probe are C++
// (vt::email); this file reads the host's records, raises the session's
// failures as smtplib's exception classes and sorts them into results.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/pylog.hpp"
#include "bind/annotated.hpp"
#include "core/auth/identity_client.hpp"
#include "core/auth/ms_hosts.hpp"
#include "core/ai/http_client.hpp"
#include "core/integrations/email/mail_relay.hpp"
#include "core/integrations/email/providers/host_records_py.hpp"

namespace py = pybind11;
namespace em = vt::email;
using namespace vt::email::bind;

namespace {

// Sends mail over SMTP and presents the outcome to Python in smtplib's terms. A send composes a
// message, gathers the recipients, runs the C++ session without the GIL and sorts any exception
// into a permanent or transient SendResult. Session failures travel as SmtpError and become Python
// exceptions only once the GIL is held again. With OAuth2, the session calls back into Python for
// a token, which is built from the platform's Microsoft credentials. The steps reach each other
// through attributes of self or of the module, so replacing one of them there takes effect.
constexpr const char* kLogger = "core.integrations.email.providers.mail_relay_provider";

// Built on first use and deliberately not destroyed, as it may outlive the interpreter.
const vt::bind::PyLogger& logger() {
  static const auto* log = new vt::bind::PyLogger(kLogger);
  return *log;
}

// The Python exception smtplib (or socket, ssl) would have raised.
py::object python_error(const em::SmtpError& e) {
  // The SmtpError's type name picks the Python class, and the branches differ in the constructor
  // arguments that class takes. A wrong argument list would raise a TypeError here and hide the
  // real failure.
  py::module_ smtplib = py::module_::import("smtplib");
  const std::string& t = e.type();
  // smtplib keeps server replies as bytes, so the reply is not decoded.
  auto reply_bytes = [&] { return py::bytes(e.reply_text()); };
  if (t == "SMTPSenderRefused")
    return smtplib.attr(t.c_str())(e.code(), reply_bytes(), vt::bind::text_out(e.sender()));
  if (t == "SMTPRecipientsRefused") {
    py::dict refused;
    for (const auto& r : e.recipients())
      refused[vt::bind::text_out(r.address)] = py::make_tuple(r.code, py::bytes(r.reply));
    return smtplib.attr(t.c_str())(refused);
  }
  if (t == "SMTPAuthenticationError" || t == "SMTPConnectError" || t == "SMTPHeloError" || t == "SMTPDataError" ||
      t == "SMTPResponseException")
    return smtplib.attr(t.c_str())(e.code(), reply_bytes());
  if (t == "SMTPServerDisconnected" || t == "SMTPNotSupportedError" || t == "SMTPException")
    return smtplib.attr(t.c_str())(vt::bind::text_out(e.what()));
  if (t == "TimeoutError") return py::module_::import("builtins").attr("TimeoutError")(e.what());
  // OSError and its kin take (errno, text). Python may pick a more specific subclass of OSError
  // from the number, so the result can be narrower than the name asked for.
  if (t == "ConnectionRefusedError" || t == "OSError")
    return py::module_::import("builtins").attr(t.c_str())(e.os_errno(), e.reply_text());
  if (t == "gaierror") return py::module_::import("socket").attr("gaierror")(e.os_errno(), e.reply_text());
  if (t == "SSLCertVerificationError" || t == "SSLError")
    return py::module_::import("ssl").attr(t.c_str())(1, e.what());
  if (t == "ValueError") return py::module_::import("builtins").attr("ValueError")(e.what());
  // A type name without a branch above ends as RuntimeError, so a new kind of SmtpError needs its
  // own branch to keep its class.
  return py::module_::import("builtins").attr("RuntimeError")(e.what());
}

// The Python error must be set before error_already_set is constructed, since its constructor
// fetches the current error. PyErr_SetObject takes its own references, so exc can be released
// normally.
[[noreturn]] void raise_python(const em::SmtpError& e) {
  py::object exc = python_error(e);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// Runs f (C++ only) without the GIL; SmtpError comes out as its Python kind.
template <class F>
void run_session(F&& f) {
  // Holds the failure until the GIL is back: making the Python exception inside the catch would
  // touch Python objects without it. Exceptions other than SmtpError are not caught here and leave
  // as they are.
  std::optional<em::SmtpError> failure;
  {
    vt::bind::GilRelease release;
    try {
      f();
    } catch (const em::SmtpError& e) {
      failure = e;
    }
  }
  if (failure) raise_python(*failure);
}

// Gives three empty strings when the configuration module cannot be imported, has no configuration
// loaded or has no microsoft section. Callers therefore test for empty values and need not catch
// errors for these cases.
py::tuple ms_credentials() {
  py::object config;
  try {
    // Only the import and lookup are guarded. An exception raised by the call to config() further
    // down goes to the caller.
    config = py::module_::import("core.config").attr("get_module_config_or_none");
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    return py::make_tuple("", "", "");
  }
  py::object cfg = config();
  if (cfg.is_none()) return py::make_tuple("", "", "");
  py::object ms = py::getattr(cfg, "microsoft", py::none());
  if (ms.is_none()) return py::make_tuple("", "", "");
  // None and other falsy values become "". An attribute missing from the section altogether raises
  // AttributeError.
  auto field = [&](const char* name) -> py::object {
    py::object v = ms.attr(name);
    if (v.is_none() || !truthy(v)) return py::str("");
    return v;
  };
  py::object secret = ms.attr("client_secret");
  py::object plain = py::str("");
  if (!secret.is_none() && truthy(secret)) {
    // A SecretStr is unwrapped to its plain text, while a plain string is used as it is. Passing
    // the wrapper on would later give its masked str() form as the secret.
    plain = py::hasattr(secret, "get_secret_value") ? secret.attr("get_secret_value")() : secret;
    if (plain.is_none()) plain = py::str("");
  }
  return py::make_tuple(field("tenant_id"), field("client_id"), plain);
}

// Fetches a fresh application token for each login that asks for one. Missing credentials raise
// before any network call, and a refused request raises with the description from the reply.
std::string acquire_oauth2_token(py::handle self) {
  (void)self;
  // Looked up on the imported module and not called directly, so a replaced _ms_credentials is
  // honoured. For this kLogger must stay equal to the module's import path.
  py::tuple creds = py::module_::import(kLogger).attr("_ms_credentials")();
  // Converted to C++ strings here because the block below runs without the GIL.
  const std::string tenant = vt::bind::text_in(py::str(creds[0])), client = vt::bind::text_in(py::str(creds[1])),
                    secret = vt::bind::text_in(py::str(creds[2]));
  if (tenant.empty() || client.empty() || secret.empty())
    throw vt::RuntimeError(
        "Microsoft tenant_id/client_id/client_secret required for SMTP OAuth2 (set [veltrane.microsoft] in the "
        "TOML or MS_* env vars)");
  // Declared outside the block so the reply outlives the client and is read after the GIL has been
  // taken back.
  vt::json::Value reply;
  {
    vt::bind::GilRelease release;
    vt::auth::ClientOptions o;
    o.client_id = client;
    o.client_credential = secret;
    o.authority = vt::auth::login_base() + vt::ai::url_escape(tenant);
    vt::auth::ConfidentialClient app(std::move(o));  // one per login: nothing is reused
    reply = app.acquire_token_for_client({vt::auth::exchange_scope()});
  }
  // Success is judged by the presence of access_token. A token that is not a string is passed on
  // as its JSON text.
  if (reply.is_object() && reply.contains("access_token")) {
    const auto& t = reply["access_token"];
    return t.is_string() ? t.get<std::string>() : vt::json::dumps(t);
  }
  // Without a description the error ends in "None", the text Python would print for a missing
  // value.
  std::string description = "None";
  if (reply.is_object() && reply.contains("error_description"))
    description = reply["error_description"].is_string() ? reply["error_description"].get<std::string>()
                                                         : vt::json::dumps(reply["error_description"]);
  throw vt::RuntimeError("MSAL token acquisition failed: " + description);
}

// Needs the Message class to be registered, which bind_message does at import; without it the cast
// to Python would fail.
py::object build_message(py::handle self, py::handle envelope) {
  const auto settings = relay_settings(self.attr("_config"));
  const auto env = envelope_in(envelope);
  return py::cast(em::build_relay_message(env, settings));
}

// Turns message and envelope into plain C++ values, then runs the session without the GIL. The
// recipients come from the envelope and not from the message headers.
void transmit(py::handle self, py::handle msg, py::handle envelope) {
  const auto settings = relay_settings(self.attr("_config"));
  std::vector<std::string> recipients = text_list(attr_or_none(envelope, "to"), "to");
  // Cc and bcc addresses join the to list as SMTP recipients in that order, and duplicates are not
  // removed here. For example, one to, two cc and one bcc address give four recipients.
  for (const char* list : {"cc", "bcc"})
    for (auto& a : text_list(attr_or_none(envelope, list), list)) recipients.push_back(std::move(a));
  std::string data, from;
  // A message from _build_message is read directly. Anything else only needs as_bytes() and get(),
  // so a message from Python's own email package works too.
  if (py::isinstance<em::MimePart>(msg)) {
    const auto& part = msg.cast<const em::MimePart&>();
    data = part.as_bytes();
    // The SMTP sender is taken from the From header; with no such header it is passed on as an
    // empty string.
    from = part.get("From").value_or("");
  } else {
    data = msg.attr("as_bytes")().cast<std::string>();
    py::object f = msg.attr("get")("From");
    from = f.is_none() ? "" : vt::bind::text_in(py::str(f));
  }
  // Looked up while the GIL is still held, and before the session starts, so a provider lacking
  // the method fails before connecting.
  py::object token_fn = self.attr("_acquire_oauth2_token");
  // Asked from the session (no GIL held there); at interpreter exit it is refused.
  auto token = [token_fn]() -> std::string {
    std::string out;
    // A Python exception is caught inside the gate's callback and kept here, so it does not unwind
    // through the gate; it is thrown again once enter has returned.
    std::optional<py::error_already_set> err;
    const bool ran = vt::bind::PythonGate::for_process()->enter([&] {
      try {
        out = vt::bind::text_in(py::str(token_fn()));
      } catch (py::error_already_set& e) {
        err.emplace(std::move(e));
      }
    });
    // When the gate refuses entry the callback did not run and out is empty, so an error is raised
    // instead of logging in with an empty token.
    if (!ran) throw vt::RuntimeError("the interpreter is shutting down");
    if (err) throw std::move(*err);
    return out;
  };
  run_session([&] { em::transmit(settings, data, from, recipients, token); });
}

// Composes, transmits and sorts the outcome. Both steps are called through Python, where pybind11
// has already turned their C++ exceptions into Python ones, so a single handler for
// error_already_set covers them.
py::object provider_send(py::handle self, py::handle envelope) {
  const auto& log = logger();
  py::object cfg = self.attr("_config");
  try {
    // Only the number of bcc recipients is logged, not their addresses, which keeps blind copies
    // out of the log.
    py::object bcc = attr_or_none(envelope, "bcc");
    const int bcc_count = bcc.is_none() ? 0 : static_cast<int>(py::len(bcc));
    log.log(vt::bind::PyLogger::kInfo,
            "SMTP send attempt host=%s port=%s tls=%s ssl=%s oauth2=%s to=%s cc=%s bcc_count=%d", nullptr,
            attr_or_none(cfg, "host"), attr_or_none(cfg, "port"), attr_or_none(cfg, "use_tls"),
            attr_or_none(cfg, "use_ssl"), attr_or_none(cfg, "oauth2_enabled"), attr_or_none(envelope, "to"),
            attr_or_none(envelope, "cc"), bcc_count);
    py::object msg = self.attr("_build_message")(envelope);
    self.attr("_transmit")(msg, envelope);
    // Read back from the message that was sent, so the returned id matches the header on the wire.
    // It is empty when the message has none.
    py::object id = msg.attr("get")("Message-ID");
    std::string message_id = id.is_none() ? "" : vt::bind::text_in(py::str(id));
    log.log(vt::bind::PyLogger::kInfo, "SMTP send success to=%s message_id=%s", nullptr,
            attr_or_none(envelope, "to"), vt::bind::text_out(message_id));
    return send_result(true, message_id);
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    py::module_ smtplib = py::module_::import("smtplib");
    py::handle exc = e.value();
    const std::string text = exc_text(e);
    // The order of these tests matters: the authentication, disconnect and connect errors are all
    // subclasses of SMTPException, so the general test has to come after them. Rejected
    // credentials are permanent, since the same login would fail again.
    if (py::isinstance(exc, smtplib.attr("SMTPAuthenticationError"))) {
      log.log(vt::bind::PyLogger::kError, "SMTP auth failure: %s", nullptr, vt::bind::text_out(text));
      return send_result(false, {}, "SMTP authentication failed: " + text, false);
    }
    // Losing or not getting the connection, and timeouts, say nothing about the message itself, so
    // they are marked transient.
    if (py::isinstance(exc, smtplib.attr("SMTPServerDisconnected")) ||
        py::isinstance(exc, smtplib.attr("SMTPConnectError")) ||
        py::isinstance(exc, py::module_::import("socket").attr("timeout"))) {
      log.log(vt::bind::PyLogger::kError, "SMTP transient error: %s", nullptr, vt::bind::text_out(text));
      return send_result(false, {}, text, true);
    }
    if (py::isinstance(exc, smtplib.attr("SMTPException"))) {
      // For the remaining SMTP errors the wording decides and not the reply code. The exception's
      // text includes the server's reply, so (451, b'Please try again later') is transient, while
      // (550, b'No such user') is permanent.
      std::string lower = text;
      // The cast to unsigned char is required: std::tolower is undefined for negative values,
      // which UTF-8 bytes can be where char is signed.
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const bool transient =
          lower.find("temporarily") != std::string::npos || lower.find("try again") != std::string::npos;
      log.log(vt::bind::PyLogger::kError, "SMTP error type=%s error=%s", nullptr,
              py::str(py::type::handle_of(exc).attr("__name__")), vt::bind::text_out(text));
      return send_result(false, {}, text, transient);
    }
    // Errors outside smtplib's classes end here, such as a failed name lookup or a TLS error. They
    // are logged with the exception object and marked transient.
    log.log(vt::bind::PyLogger::kError, "SMTP unexpected error", exc);
    return send_result(false, {}, text, true);
  }
}

// Opens a probe session instead of sending a message, and reports ordinary exceptions as an
// unhealthy result instead of raising.
py::dict healthcheck(py::handle self) {
  try {
    return python_errors([&]() -> py::dict {
    const auto settings = relay_settings(self.attr("_config"));
    // Asked through self, so an overridden _ehlo_hostname also applies to the probe. It must
    // happen before the GIL is released.
    py::object name = self.attr("_ehlo_hostname")();
    auto probe_settings = settings;
    std::string detail;
    {
      // The probe's SmtpError is reported straight from its own text, without the detour through a
      // smtplib exception. The result dict is built after the inner block because that needs the
      // GIL.
      std::optional<em::SmtpError> failure;
      std::string ehlo = name.is_none() ? "" : vt::bind::text_in(py::str(name));
      {
        vt::bind::GilRelease release;
        try {
          // The probe uses the same EHLO name a send would (taken as it is).
          probe_settings.from_address.clear();
          probe_settings.username = ehlo;
          em::probe(probe_settings);
        } catch (const em::SmtpError& e) {
          failure = e;
        }
      }
      if (failure) return health(false, std::string("SMTP connection failed: ") + failure->what());
    }
    // The port is shown as the configuration holds it, with None shown as 0: host mail.example.org
    // and port 587 give "SMTP connection to mail.example.org:587 OK".
    py::object port = attr_or_none(self.attr("_config"), "port");
    return health(true, "SMTP connection to " + settings.host + ":" +
                            vt::bind::text_in(py::str(port.is_none() ? py::object(py::int_(0)) : port)) + " OK");
    });
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    return health(false, "SMTP connection failed: " + exc_text(e));
  }
}

// Collects every problem instead of stopping at the first, and makes no connection. The Microsoft
// credentials are examined only when oauth2_enabled is true, through the same _ms_credentials a
// login uses.
py::list validate_config(py::handle self) {
  py::object cfg = self.attr("_config");
  py::list problems;
  if (text_attr(cfg, "host").empty()) problems.append("SMTP host is required");
  if (text_attr(cfg, "from_address").empty()) problems.append("SMTP from_address is required");
  if (flag_attr(cfg, "oauth2_enabled")) {
    py::tuple creds = py::module_::import(kLogger).attr("_ms_credentials")();
    if (!truthy(creds[0])) problems.append("Microsoft tenant_id required for SMTP OAuth2");
    if (!truthy(creds[1])) problems.append("Microsoft client_id required for SMTP OAuth2");
    if (!truthy(creds[2])) problems.append("Microsoft client_secret required for SMTP OAuth2");
  }
  return problems;
}

// Exposes the composed message with the reading methods of Python's email.message.Message, so
// callers can inspect it in the familiar way. It offers no setters, so Python code cannot alter
// headers through it.
void bind_message(py::module_& m) {
  py::class_<em::MimePart>(m, "Message", "A composed Internet message: headers by name, parts, as_bytes().")
      .def("__getitem__", [](const em::MimePart& p, const std::string& name) -> py::object {
        // A missing header gives None and not a KeyError, as in Python's own Message class.
        auto v = p.get(name);
        return v ? py::object(vt::bind::text_out(*v)) : py::object(py::none());
      })
      .def(
          "get",
          [](const em::MimePart& p, const std::string& name, py::object failobj) -> py::object {
            auto v = p.get(name);
            return v ? py::object(vt::bind::text_out(*v)) : failobj;
          },
          py::arg("name"), py::arg("failobj") = py::none(), "The first value of the header, or failobj.")
      .def("get_all",
           [](const em::MimePart& p, const std::string& name, py::object failobj) -> py::object {
             auto all = p.get_all(name);
             // failobj is returned as it is when there are no values, so with the default the
             // caller gets None and not an empty list.
             if (all.empty()) return failobj;
             py::list out;
             for (auto& v : all) out.append(vt::bind::text_out(v));
             return out;
           },
           py::arg("name"), py::arg("failobj") = py::none(), "Every value of the header, or failobj when it has none.")
      .def("__contains__", [](const em::MimePart& p, const std::string& name) { return p.get(name).has_value(); })
      .def("keys",
           [](const em::MimePart& p) {
             py::list out;
             for (const auto& [n, v] : p.headers()) out.append(n);
             // finish() is run on a copy, so asking for the names leaves the message itself
             // unchanged.
             auto extra = em::MimePart(p);
             extra.finish();
             for (const char* n : {"MIME-Version", "Content-Type", "Content-Transfer-Encoding", "Content-Disposition"})
               if (extra.get(n) && !p.get_all(n).empty()) out.append(n);
             return out;
           }, "The header names, in order.")
      .def("items",
           [](const em::MimePart& p) {
             py::list out;
             for (const auto& [n, v] : p.headers()) out.append(py::make_tuple(n, vt::bind::text_out(v)));
             return out;
           }, "The (name, value) header pairs, in order.")
      .def("is_multipart", &em::MimePart::is_multipart, "Whether the message has parts.")
      .def("get_content_type",
           [](const em::MimePart& p) { return p.content_type().empty() ? std::string("text/plain") : p.content_type(); }, "The content type, text/plain when none is set.")
      .def("get_content_charset",
           [](const em::MimePart& p) -> py::object {
             // An empty charset means that none was set and is shown as None.
             return p.charset().empty() ? py::object(py::none()) : py::object(py::str(p.charset()));
           }, "The charset parameter of the content type, or None.")
      .def("get_filename",
           [](const em::MimePart& p) -> py::object {
             return p.filename().empty() ? py::object(py::none()) : py::object(vt::bind::text_out(p.filename()));
           }, "The attachment's file name, or None.")
      .def(
          "get_payload",
          [](const em::MimePart& p, bool decode) -> py::object {
            // For a multipart message decode is not looked at: the list of parts is returned
            // either way.
            if (p.is_multipart()) return py::cast(p.parts());
            if (decode) return py::bytes(p.decoded_body());
            return py::str(p.encoded_body());
          },
          py::arg("decode") = false, "The parts of a multipart message, else the body: decoded bytes when decode, else the encoded text.")
      .def("as_bytes", [](const em::MimePart& p) { return py::bytes(p.as_bytes()); },
           "The whole message with CRLF line ends.")
      .def("__bytes__", [](const em::MimePart& p) { return py::bytes(p.as_bytes()); })
      .def("as_string", [](const em::MimePart& p) {
        return py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(p.as_bytes().data(),
                                                                   static_cast<Py_ssize_t>(p.as_bytes().size()),
                                                                   "surrogateescape"));
      }, "The whole message as text (undecodable bytes kept as surrogates).")
      .def("__str__", [](const em::MimePart& p) {
        // Invalid bytes become U+FFFD here, so the text cannot always be turned back into the
        // original bytes. The surrogates of as_string can.
        const std::string b = p.as_bytes();
        return py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(b.data(), static_cast<Py_ssize_t>(b.size()), "replace"));
      });
}

}  // namespace

// Registers the message type, the module functions and the provider class. Failing to import the
// base or schemas module makes this import fail as well.
PYBIND11_MODULE(mail_relay_provider, m) {
  vt::bind::install_common(m);
  m.doc() = "The SMTP e-mail provider: MIME composition and its own SMTP session (STARTTLS or implicit TLS, "
            "password or XOAUTH2 login).";
  py::module_ base = py::module_::import("core.integrations.email.base");
  py::module_::import("core.integrations.email.schemas");
  bind_message(m);

  m.def(
      "_sanitize_header",
      [](vt::bind::As<"str | None"> value) -> py::str {
        // None is answered here, before text_in is asked to convert the value.
        if (value.is_none()) return py::str("");
        return vt::bind::text_out(em::sanitize_header(vt::bind::text_in(value, "value")));
      },
      py::arg("value"), "The value with every CR and LF removed (None: \"\").");
  // Must stay a module attribute under this name: acquire_oauth2_token and validate_config both
  // look it up there at call time.
  m.def("_ms_credentials", &ms_credentials,
        "(tenant id, client id, client secret) from the platform configuration's microsoft section; "
        "empty texts where unset.");

  py::object type = py::module_::import("builtins").attr("type");
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__doc__"] = "The SMTP provider: MIME composition and one SMTP session per message.";
  // The base is a Python class, so the provider is created with type() and filled in afterwards;
  // its instances can then hold _config as a normal attribute.
  py::object cls = type("MailRelayProvider", py::make_tuple(base.attr("EmailProvider")), ns);
  auto method = [&](const char* name, py::cpp_function f) { py::setattr(cls, name, f); };
  // Named "init" for pybind11, which would take "__init__" for the constructor of a class
  // registered with it.
  method("__init__", py::cpp_function([](py::handle self, py::object config) { py::setattr(self, "_config", config); },
                                      py::name("init"), py::is_method(cls), py::arg("config")));
  py::object property = py::module_::import("builtins").attr("property");
  // No is_method tag is needed here, because property itself passes the instance to its getter.
  py::setattr(cls, "name", property(py::cpp_function([](py::handle) { return "smtp"; })));
  method("send", py::cpp_function(&provider_send, py::name("send"), py::is_method(cls), py::arg("envelope"),
                                  "One delivery attempt; a SendResult, never raising for a failed delivery."));
  // Computes an id from the envelope and the current settings without composing the message.
  // provider_send does not call it; it reads the id from the message header.
  method("_make_message_id",
         py::cpp_function(
             [](py::handle self, py::handle envelope) {
               return vt::bind::text_out(
                   em::make_message_id(envelope_in(envelope), relay_settings(self.attr("_config"))));
             },
             py::name("_make_message_id"), py::is_method(cls), py::arg("envelope")));
  method("_build_message", py::cpp_function(&build_message, py::name("_build_message"), py::is_method(cls),
                                            py::arg("envelope")));
  // None means that no name could be derived from the settings, and healthcheck then hands the
  // probe an empty one.
  method("_ehlo_hostname", py::cpp_function(
                               [](py::handle self) -> py::object {
                                 auto name = em::ehlo_hostname(relay_settings(self.attr("_config")));
                                 return name ? py::object(vt::bind::text_out(*name)) : py::object(py::none());
                               },
                               py::name("_ehlo_hostname"), py::is_method(cls)));
  method("_transmit", py::cpp_function(&transmit, py::name("_transmit"), py::is_method(cls), py::arg("msg"),
                                       py::arg("envelope")));
  // transmit looks this method up on self and calls it only if the session asks for a token, so a
  // password login does not need the Microsoft settings.
  method("_acquire_oauth2_token",
         py::cpp_function(
             [](py::handle self) -> py::str { return vt::bind::text_out(acquire_oauth2_token(self)); },
             py::name("_acquire_oauth2_token"), py::is_method(cls)));
  method("healthcheck", py::cpp_function(&healthcheck, py::name("healthcheck"), py::is_method(cls), "A dict saying whether the provider reaches its service with the configured settings, and why not when it does not."));
  method("validate_config", py::cpp_function(&validate_config, py::name("validate_config"), py::is_method(cls), "The configuration problems that would stop a send; empty when none."));
  // The abstract methods are all defined now.
  py::module_::import("abc").attr("update_abstractmethods")(cls);
  m.attr("MailRelayProvider") = cls;
}
