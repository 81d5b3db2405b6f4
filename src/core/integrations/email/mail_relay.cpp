/*
 * Composes the MIME message of an envelope and carries out SMTP sessions with a relay. transmit
 * checks the addresses, connects, secures the channel, logs in, delivers and quits, with
 * in_session handling the end of the session on success and failure alike. The order matters:
 * authenticate looks at whether TLS is already active, and credentials are registered with the
 * client before they are sent so that they can be removed from errors. probe shares the connection
 * steps but neither logs in nor sends mail.
 */
#include "core/integrations/email/mail_relay.hpp"

#include "core/integrations/email/address.hpp"
#include "vt/base64.hpp"
#include "vt/http.hpp"

namespace vt::email {

namespace {

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string sanitize_header(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Taking out the line breaks joins the pieces into one header line: a value "a", CR, LF, "Bcc:
  // x" becomes "aBcc: x" and starts no new header.
  for (char c : value)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

std::string domain_of(std::string_view address) {
  const auto at = address.rfind('@');
  std::string_view d = at == std::string_view::npos ? address : address.substr(at + 1);
  while (!d.empty() && is_blank(d.front())) d.remove_prefix(1);
  while (!d.empty() && is_blank(d.back())) d.remove_suffix(1);
  while (!d.empty() && d.front() == '.') d.remove_prefix(1);
  while (!d.empty() && d.back() == '.') d.remove_suffix(1);
  return std::string(d);
}

std::string sender_domain(std::string_view from) { return domain_of(parse_address(from).address); }

std::string make_message_id(const EnvelopeIn& envelope, const RelaySettings& settings) {
  // The same choice as for the From header in build_relay_message; keep the two in step, or the
  // Message-ID would name another domain than the sender's.
  const std::string& sender = !envelope.from_address.empty() ? envelope.from_address : settings.from_address;
  return make_msgid(sender_domain(sender));
}

std::string subtype_of(const std::string& content_type) {
  const auto slash = content_type.rfind('/');
  return slash == std::string::npos ? content_type : content_type.substr(slash + 1);
}

std::string attachment_bytes(const AttachmentIn& a, bool honour_b64) {
  if (a.content_is_text && a.content_b64 && honour_b64) return vt::base64::decode(a.content);
  return a.content;
}

MimePart build_relay_message(const EnvelopeIn& env, const RelaySettings& settings) {
  const bool mixed = !env.attachments.empty();
  MimePart msg = mixed ? MimePart::multipart("mixed") : MimePart();
  // The shape is settled before any header is added, because assigning a new part to msg would
  // discard the headers already on it.
  if (!mixed) {
    if (!env.html_body.empty() && !env.text_body.empty()) {
      msg = MimePart::multipart("alternative");
      // Plain text goes first: the parts of an alternative run from the simplest to the preferred,
      // and mail readers show the last one they support.
      msg.attach(MimePart::text(env.text_body, "plain", false));
      msg.attach(MimePart::text(env.html_body, "html", false));
    } else if (!env.html_body.empty()) {
      msg = MimePart::text(env.html_body, "html", false);
    } else if (!env.text_body.empty()) {
      msg = MimePart::text(env.text_body, "plain", false);
    }
  }
  msg.add_header("Subject", sanitize_header(env.subject));
  msg.add_header("From", sanitize_header(!env.from_address.empty() ? env.from_address : settings.from_address));
  msg.add_header("To", join(env.to));
  // No header is written for bcc, so those addresses must reach transmit through its recipients
  // argument.
  if (!env.cc.empty()) msg.add_header("Cc", join(env.cc));
  if (!env.reply_to.empty()) msg.add_header("Reply-To", sanitize_header(env.reply_to));
  msg.add_header("X-Mailer", "Veltrane");
  msg.add_header("Message-ID", make_message_id(env, settings));
  if (mixed) {
    if (!env.text_body.empty()) msg.attach(MimePart::text(env.text_body, "plain", true));
    if (!env.html_body.empty()) msg.attach(MimePart::text(env.html_body, "html", true));
    for (const auto& a : env.attachments) {
      // Must come before the dereference below, which is undefined for an empty optional.
      if (!a.content_type) throw vt::TypeError("'NoneType' object has no attribute 'rsplit'");
      msg.attach(MimePart::attachment(attachment_bytes(a, true), subtype_of(*a.content_type), a.filename));
    }
  }
  msg.finish();
  return msg;
}

MimePart build_raw_message(const EnvelopeIn& env, const std::string& from) {
  MimePart msg = MimePart::multipart("mixed");
  // Values go in as given, unlike in build_relay_message: a line break here is meant to fail the
  // message and not to be removed quietly.
  msg.add_header("Subject", env.subject);
  msg.add_header("From", from);
  msg.add_header("To", join(env.to));
  if (!env.cc.empty()) msg.add_header("Cc", join(env.cc));
  if (!env.reply_to.empty()) msg.add_header("Reply-To", env.reply_to);
  if (!env.text_body.empty()) msg.attach(MimePart::text(env.text_body, "plain", true));
  if (!env.html_body.empty()) msg.attach(MimePart::text(env.html_body, "html", true));
  for (const auto& a : env.attachments) {
    if (!a.content_type) throw vt::TypeError("'NoneType' object has no attribute 'rsplit'");
    msg.attach(MimePart::attachment(attachment_bytes(a, true), subtype_of(*a.content_type), a.filename));
  }
  msg.finish();
  return msg;
}

std::optional<std::string> ehlo_hostname(const RelaySettings& s) {
  // The sender is read as its From header is ("Name <a@b>" names b); the
  // login name is taken as it is.
  std::string d = !s.from_address.empty() ? sender_domain(s.from_address) : domain_of(s.username);
  // A from_address that does not parse ends here as well; the username is used only when
  // from_address is empty.
  if (d.empty()) return std::nullopt;
  return d;
}

std::string xoauth2_response(const std::string& user, const std::string& token) {
  // "\x01" stands apart from "auth" because a hex escape takes every hex digit that follows, and
  // the "a" would become part of it.
  return "user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01";
}

namespace {

SmtpEndpoint endpoint_of(const RelaySettings& s, double timeout_s) {
  SmtpEndpoint ep;
  ep.host = s.host;
  ep.port = s.port;
  ep.implicit_tls = s.use_ssl;
  ep.timeout_s = timeout_s;
  ep.local_name = ehlo_hostname(s).value_or("");
  return ep;
}

void authenticate(SmtpClient& client, const RelaySettings& s, const std::function<std::string()>& token) {
  const bool password_login = !s.username.empty() && !s.password.empty();
  // OAuth2 takes precedence over a password. With neither OAuth2 nor both a username and a
  // password, the session goes on without a login.
  if (!s.oauth2_enabled && !password_login) return;
  // A password or bearer token in clear would be readable on the path.
  if (!client.tls_active() && !vt::http::is_loopback_host(s.host))
    throw SmtpError("SMTPNotSupportedError", SmtpFailure::Protocol,
                    "Refusing to send credentials over an unencrypted connection to " + s.host +
                        ": set use_tls (STARTTLS) or use_ssl (implicit TLS)");
  if (s.oauth2_enabled) {
    const std::string bearer = token();
    const std::string response = xoauth2_response(s.username, bearer);
    // Registered before the login starts, in the three forms a reply could echo: the token, the
    // whole response and its base64.
    client.remember_secret(bearer);
    client.remember_secret(response);
    client.remember_secret(vt::base64::encode(response));
    client.auth("XOAUTH2", [&] { return response; });
    return;
  }
  client.login(s.username, s.password);
}

// From an accepted greeting on, every path ends with QUIT; the failure that
// ended the session wins over one of the QUIT.
template <class F>
void in_session(SmtpClient& client, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    // The host's Ctrl-C ends the session at once: no QUIT to wait for.
    if (vt::is_interrupt(e)) {
      client.close();
      throw;
    }
    try {
      client.quit();
    } catch (const std::exception& q) {
      // Only an interrupt replaces the original failure; other errors of the QUIT are dropped.
      if (vt::is_interrupt(q)) throw;
    }
    // The inner handler is finished by now, so this rethrows the exception of body().
    throw;
  }
  const auto reply = client.quit();
  // A missing reply is accepted; only a reply with a code other than 221 turns a finished session
  // into an error.
  if (reply && reply->code != 221)
    throw SmtpError::reply("SMTPResponseException", SmtpFailure::Protocol, reply->code, reply->text);
}

}  // namespace

void transmit(const RelaySettings& s, const std::string& message_bytes, const std::string& from_header,
              const std::vector<std::string>& recipients, const std::function<std::string()>& token,
              double timeout_s) {
  // An address that does not parse is refused before a connection is opened.
  std::string sender;
  // For recipients envelope_address is called only for its exception, and its result is dropped.
  // The ValueError becomes an SmtpError, the type the session's own failures use.
  try {
    sender = envelope_sender(from_header);
    for (const auto& r : recipients) envelope_address(r, "recipient");
  } catch (const vt::ValueError& e) {
    throw SmtpError("ValueError", SmtpFailure::Other, e.what());
  }
  SmtpClient client(endpoint_of(s, timeout_s));
  // A relay may echo what it was sent (the AUTH line, decoded or not) in the
  // reply a failure carries: none of the session's credentials leave in it.
  client.remember_secret(s.password);
  try {
    client.connect();
    // connect stays outside in_session, since there is no session to QUIT until the greeting has
    // been accepted.
    in_session(client, [&] {
      // Implicit TLS wins when both flags are set. STARTTLS must come before authenticate, which
      // otherwise refuses to send credentials to a host that is not loopback.
      if (!s.use_ssl && s.use_tls) client.starttls();
      authenticate(client, s, token);
      client.set_quit_after_data(true);
      client.sendmail(sender, recipients, message_bytes);
    });
  } catch (const SmtpError& e) {
    // Throws a scrubbed copy in place of the caught error. Other exceptions, such as an interrupt,
    // pass through unchanged.
    throw e.scrubbed(client.sent_secrets());
  }
}

void probe(const RelaySettings& s, double timeout_s) {
  SmtpClient client(endpoint_of(s, timeout_s));
  client.connect();
  // No login takes place, so a successful probe says nothing about the credentials.
  in_session(client, [&] {
    if (!s.use_ssl && s.use_tls) client.starttls();
    client.noop();
  });
}

}  // namespace vt::email
