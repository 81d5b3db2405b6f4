// core.integrations.email.providers.cloud_mail_provider: CloudMailProvider,
// the Amazon SES provider, over vt::email::SesClient (Query API, SigV4).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "bind/exceptions.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/pylog.hpp"
#include "bind/annotated.hpp"
#include "core/integrations/email/mail_relay.hpp"
#include "core/integrations/email/providers/host_records_py.hpp"
#include "core/integrations/email/ses_client.hpp"
#include "vt/pyrepr.hpp"

namespace py = pybind11;
namespace em = vt::email;
using namespace vt::email::bind;

namespace {

constexpr const char* kLogger = "core.integrations.email.providers.cloud_mail_provider";

const vt::bind::PyLogger& logger() {
  // Allocated once and not deleted, so no destructor of it runs at process exit, when the
  // interpreter may already be gone.
  static const auto* log = new vt::bind::PyLogger(kLogger);
  return *log;
}

// Empty strings and empty lists count as not set, just like None. The request builders rely on
// this to leave such keys out.
bool is_set(py::handle v) { return !v.is_none() && truthy(v); }

// The request goes out as UTF-8, which a lone surrogate cannot be: raise
// UnicodeEncodeError before anything is sent, as encoding it would.
void require_utf8(py::handle value) {
  // The converted text is dropped, since only a failure to convert matters. Values of other types,
  // such as None or bytes, pass unchecked, which lets raw message data through.
  if (PyUnicode_Check(value.ptr())) {
    (void)value.cast<std::string>();
  } else if (PyDict_Check(value.ptr())) {
    // Keys are checked as well as values, and nested containers are followed to their full depth.
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
      require_utf8(item.first);
      require_utf8(item.second);
    }
  } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    for (py::handle item : value) require_utf8(item);
  }
}

// The client is made on first use and kept in the instance's _client attribute, so an error in
// making it appears at a send or health check rather than when the provider is constructed. A
// _client that is already set is used as it is.
py::object get_client(py::handle self) {
  py::object cached = py::getattr(self, "_client", py::none());
  if (!cached.is_none()) return cached;
  py::object region = attr_or_none(self.attr("_config"), "region_name");
  std::optional<std::string> r;
  if (!region.is_none()) r = vt::bind::text_in(region, "region_name");
  auto client = std::make_shared<em::SesClient>(r);
  py::object obj = py::cast(client);
  py::setattr(self, "_client", obj);
  return obj;
}

py::object send_simple(py::handle self, py::handle client, py::handle envelope) {
  py::object cfg = self.attr("_config");
  py::dict destination;
  // ToAddresses is present even when there are no recipients, as an empty list; the Cc and Bcc
  // keys are left out when empty.
  destination["ToAddresses"] = attr_or_none(envelope, "to").is_none() ? py::list() : py::list(envelope.attr("to"));
  if (is_set(attr_or_none(envelope, "cc"))) destination["CcAddresses"] = envelope.attr("cc");
  if (is_set(attr_or_none(envelope, "bcc"))) destination["BccAddresses"] = envelope.attr("bcc");
  py::dict body;
  // Text and HTML are independent: either, both or neither may go in, and with neither set Body is
  // an empty dict.
  if (is_set(attr_or_none(envelope, "text_body"))) body["Text"] = py::dict(py::arg("Data") = envelope.attr("text_body"));
  if (is_set(attr_or_none(envelope, "html_body"))) body["Html"] = py::dict(py::arg("Data") = envelope.attr("html_body"));
  py::dict request;
  py::object from = attr_or_none(envelope, "from_address");
  // The envelope's own sender wins; the configured source is the fallback. send_raw() follows the
  // same order.
  request["Source"] = is_set(from) ? from : attr_or_none(cfg, "source");
  request["Destination"] = destination;
  py::dict message;
  message["Subject"] = py::dict(py::arg("Data") = attr_or_none(envelope, "subject"));
  message["Body"] = body;
  request["Message"] = message;
  // The envelope holds one reply address while the request key takes a sequence, hence the tuple
  // of one.
  if (is_set(attr_or_none(envelope, "reply_to"))) request["ReplyToAddresses"] = py::make_tuple(envelope.attr("reply_to"));
  if (is_set(attr_or_none(cfg, "config_set"))) request["ConfigurationSetName"] = cfg.attr("config_set");
  py::object response = client.attr("send_email")(**request);
  // A response without a MessageId gives an empty id and still counts as a success.
  py::object id = response.attr("get")("MessageId", "");
  logger().log(vt::bind::PyLogger::kInfo, "SES send_email success message_id=%s", nullptr, id);
  return send_result(true, vt::bind::text_in(py::str(id)));
}

py::object send_raw(py::handle self, py::handle client, py::handle envelope) {
  py::object cfg = self.attr("_config");
  // The message is UTF-8 on the wire: text it cannot hold stops here.
  for (const char* name : {"from_address", "to", "cc", "bcc", "reply_to", "subject", "text_body", "html_body"})
    require_utf8(attr_or_none(envelope, name));
  // The configured source is checked even when the envelope names its own sender, so bad text
  // there stops the send either way.
  require_utf8(attr_or_none(cfg, "source"));
  const auto env = envelope_in(envelope);
  std::string from = !env.from_address.empty() ? env.from_address : text_attr(cfg, "source");
  const em::MimePart msg = em::build_raw_message(env, from);
  py::list destinations;
  // The three recipient lists are joined in the order To, Cc, Bcc, and an address found in two of
  // them is listed twice. This list is passed beside the message, separate from its headers.
  for (const auto* list : {&env.to, &env.cc, &env.bcc})
    for (const auto& a : *list) destinations.append(vt::bind::text_out(a));
  py::dict request;
  // Passed as bytes so that the finished MIME message is not converted as text on its way to the
  // client.
  request["RawMessage"] = py::dict(py::arg("Data") = py::bytes(msg.as_bytes()));
  request["Destinations"] = destinations;
  // With no sender in either the envelope or the configuration, the key is left out rather than
  // sent empty.
  if (!from.empty()) request["Source"] = vt::bind::text_out(from);
  if (is_set(attr_or_none(cfg, "config_set"))) request["ConfigurationSetName"] = cfg.attr("config_set");
  py::object response = client.attr("send_raw_email")(**request);
  py::object id = response.attr("get")("MessageId", "");
  logger().log(vt::bind::PyLogger::kInfo, "SES send_raw_email success message_id=%s", nullptr, id);
  return send_result(true, vt::bind::text_in(py::str(id)));
}

// The steps are called through Python attributes, so a subclass that overrides _get_client,
// _send_simple or _send_raw takes effect. Python errors that is_exception() accepts become a
// failed SendResult, and the others are raised again.
py::object provider_send(py::handle self, py::handle envelope) {
  try {
    py::object client = self.attr("_get_client")();
    // The simple request has no field for attachments, so an envelope that has them must go out as
    // a raw MIME message.
    if (is_set(attr_or_none(envelope, "attachments"))) return self.attr("_send_raw")(client, envelope);
    return self.attr("_send_simple")(client, envelope);
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    const std::string text = exc_text(e);
    bool transient = false;
    // Whether a retry may help is judged from the error text, with case significant: a message
    // containing "Throttling" is marked transient, one containing only "throttling" is not.
    for (const char* word : {"Throttling", "ServiceUnavailable", "TooManyRequests"})
      transient = transient || text.find(word) != std::string::npos;
    logger().log(vt::bind::PyLogger::kError, "SES send failed: %s", e.value(), e.value());
    return send_result(false, {}, text, transient);
  }
}

// Asks for the sending quota, which exercises the client and its settings without sending mail.
// Python errors accepted by is_exception() become an unhealthy result with their text.
py::dict healthcheck(py::handle self) {
  try {
    return python_errors([&]() -> py::dict {
    py::object client = self.attr("_get_client")();
    py::object quota = client.attr("get_send_quota")();
    // A figure absent from the reply reads "N/A" instead of failing the check, so a quota without
    // SentLast24Hours ends in "sent=N/A".
    auto number = [&](const char* key) -> std::string {
      py::object v = quota.attr("get")(key);
      if (v.is_none()) return "N/A";
      return vt::bind::text_in(py::str(v));
    };
    return health(true, "SES OK \u2014 24h max=" + number("Max24HourSend") + ", sent=" + number("SentLast24Hours"));
    });
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    return health(false, "SES healthcheck failed: " + exc_text(e));
  }
}

// Runs f without the GIL; a refusal by the service comes out as ClientError.
template <class F>
auto ses_call(F&& f) -> decltype(f()) {
  // The refusal is kept here and raised only after the inner scope has ended, because creating a
  // Python exception needs the GIL. For the same reason f must not touch Python objects.
  std::optional<vt::aws::AwsClientError> refused;
  {
    vt::bind::GilRelease release;
    try {
      return f();
    } catch (const vt::aws::AwsClientError& e) {
      refused = e;
    }
  }
  // Reached only when a refusal was caught: success returns from inside the scope, and other
  // exception types leave the function directly.
  vt::bind::raise_client_error(refused->what(), refused->code(), refused->message(), refused->operation(),
                               refused->status());
}

// The SES client as the SDK's methods are named; requests as dicts.
void bind_client(py::module_& m) {
  // The SDK's one client error, shared with the other AWS clients.
  m.attr("ClientError") = py::module_::import("core.errors").attr("ClientError");
  // The shared_ptr holder matches the make_shared in get_client(), so a client made there can be
  // handed to Python with shared ownership.
  py::class_<em::SesClient, std::shared_ptr<em::SesClient>>(m, "SesClient", "An Amazon SES client (Query API).")
      .def(py::init([](vt::bind::As<"str | None"> region) {
             std::optional<std::string> r;
             if (!region.is_none()) r = vt::bind::text_in(region, "region_name");
             return std::make_shared<em::SesClient>(r);
           }),
           py::arg("region_name") = py::none())
      .def_property_readonly("region_name", &em::SesClient::region)
      .def_property_readonly("endpoint_url", &em::SesClient::endpoint)
      .def("send_email",
           [](const em::SesClient& c, py::kwargs kwargs) {
             require_utf8(kwargs);
             // The keywords are turned into a plain JSON value while the GIL is still held, since
             // the call itself runs without it.
             vt::json::Value request = vt::bind::to_json(kwargs);
             std::string id = ses_call([&] { return c.send_email(request); });
             py::dict out;
             out["MessageId"] = vt::bind::text_out(id);
             return out;
           }, "Sends a simple message (SES SendEmail keywords); returns its MessageId.")
      .def("send_raw_email",
           [](const em::SesClient& c, py::kwargs kwargs) {
             // A missing RawMessage or a missing Data ends as an empty message here, not as a
             // KeyError.
             py::object raw = kwargs.contains("RawMessage") ? py::object(kwargs["RawMessage"]) : py::object(py::dict());
             py::object data = raw.attr("get")("Data", py::bytes(""));
             // Data may be str or bytes; bytes are taken over unchanged.
             std::string bytes = PyUnicode_Check(data.ptr()) ? vt::bind::text_in(data) : data.cast<std::string>();
             require_utf8(kwargs);
             std::vector<std::string> dest;
             if (kwargs.contains("Destinations")) dest = text_list(kwargs["Destinations"], "Destinations");
             // An absent key and an explicit None both leave the optional empty.
             std::optional<std::string> source, config_set;
             if (kwargs.contains("Source") && !py::object(kwargs["Source"]).is_none())
               source = vt::bind::text_in(kwargs["Source"], "Source");
             if (kwargs.contains("ConfigurationSetName") && !py::object(kwargs["ConfigurationSetName"]).is_none())
               config_set = vt::bind::text_in(kwargs["ConfigurationSetName"], "ConfigurationSetName");
             std::string id = ses_call([&] { return c.send_raw_email(bytes, dest, source, config_set); });
             py::dict out;
             out["MessageId"] = vt::bind::text_out(id);
             return out;
           }, "Sends a raw MIME message (SES SendRawEmail keywords); returns its MessageId.")
      .def("get_send_quota", [](const em::SesClient& c) {
        em::SendQuota q = ses_call([&] { return c.get_send_quota(); });
        py::dict out;
        // A figure the service did not give is left out of the dict, which healthcheck() then
        // shows as "N/A".
        if (q.max_24_hour_send) out["Max24HourSend"] = *q.max_24_hour_send;
        if (q.max_send_rate) out["MaxSendRate"] = *q.max_send_rate;
        if (q.sent_last_24_hours) out["SentLast24Hours"] = *q.sent_last_24_hours;
        return out;
      }, "The account's sending quota: Max24HourSend, MaxSendRate, SentLast24Hours.");
}

}  // namespace

PYBIND11_MODULE(cloud_mail_provider, m) {
  vt::bind::install_common(m);
  m.doc() = "The Amazon SES e-mail provider: send_email, or a raw MIME message with attachments.";
  py::module_ base = py::module_::import("core.integrations.email.base");
  py::module_::import("core.integrations.email.schemas");
  bind_client(m);
  py::object type = py::module_::import("builtins").attr("type");
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__doc__"] = "The Amazon SES provider.";
  // Calling type() makes an ordinary Python class derived from EmailProvider, so its instances
  // have a place for the _config and _client attributes set by the functions above.
  py::object cls = type("CloudMailProvider", py::make_tuple(base.attr("EmailProvider")), ns);
  auto method = [&](const char* name, py::cpp_function f) { py::setattr(cls, name, f); };
  // The function itself is named "init" because pybind11 treats one named "__init__" as a
  // constructor of its own bound types; the class attribute still has the usual name. It only
  // stores the configuration and makes no client.
  method("__init__", py::cpp_function(
                         [](py::handle self, py::object config) {
                           py::setattr(self, "_config", config);
                           py::setattr(self, "_client", py::none());
                         },
                         py::name("init"), py::is_method(cls), py::arg("config")));
  py::object property = py::module_::import("builtins").attr("property");
  py::setattr(cls, "name", property(py::cpp_function([](py::handle) { return "ses"; })));
  method("_get_client", py::cpp_function(&get_client, py::name("_get_client"), py::is_method(cls)));
  method("send", py::cpp_function(&provider_send, py::name("send"), py::is_method(cls), py::arg("envelope"), "One delivery attempt; a SendResult, never raising for a failed delivery."));
  method("_send_simple", py::cpp_function(&send_simple, py::name("_send_simple"), py::is_method(cls),
                                          py::arg("client"), py::arg("envelope")));
  method("_send_raw", py::cpp_function(&send_raw, py::name("_send_raw"), py::is_method(cls), py::arg("client"),
                                       py::arg("envelope")));
  method("healthcheck", py::cpp_function(&healthcheck, py::name("healthcheck"), py::is_method(cls), "A dict saying whether the provider reaches its service with the configured settings, and why not when it does not."));
  method("validate_config", py::cpp_function(
                                [](py::handle self) {
                                  py::list out;
                                  // Only the source is required. A missing region is not reported,
                                  // and the client is then made without one.
                                  if (!is_set(attr_or_none(self.attr("_config"), "source")))
                                    out.append("SES source (from address) is required");
                                  return out;
                                },
                                py::name("validate_config"), py::is_method(cls), "The configuration problems that would stop a send; empty when none."));
  // The methods were set after the class was created, when its abstract methods had already been
  // worked out. Without this update the class could still count as abstract and refuse to be
  // instantiated.
  py::module_::import("abc").attr("update_abstractmethods")(cls);
  m.attr("CloudMailProvider") = cls;
}
