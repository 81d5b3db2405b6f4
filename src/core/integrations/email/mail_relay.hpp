// The SMTP relay provider's own work, free of Python: composing the message
// of an envelope, choosing the EHLO name, one delivery session and the
// health probe. The binding reads the host's records into these structs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/integrations/email/mime.hpp"
#include "core/integrations/email/smtp_client.hpp"

namespace vt::email {

struct AttachmentIn {
  std::string filename = "attachment";
  std::string content;             // bytes, or the UTF-8 of a text
  bool content_is_text = false;
  bool content_b64 = false;        // a text content is base64 of the file
  std::optional<std::string> content_type = std::string("application/octet-stream");  // nullopt: a null value
};

struct EnvelopeIn {
  std::vector<std::string> to, cc, bcc;
  std::string subject, text_body, html_body, reply_to, from_address;
  std::vector<AttachmentIn> attachments;
};

struct RelaySettings {
  std::string host;
  int port = 0;
  bool use_tls = false, use_ssl = false, oauth2_enabled = false;
  std::string username, password, from_address;
};

// CR and LF removed; nothing else changes.
std::string sanitize_header(std::string_view value);
// The domain of an address for Message-ID and EHLO: after the last "@",
// blanks then dots trimmed at both ends.
std::string domain_of(std::string_view address);
// domain_of the address part of a sender as its From header reads
// ("Mail Robot <robot@mail.example.org>" gives "mail.example.org"); "" when
// the text holds no single address.
std::string sender_domain(std::string_view from);

std::string make_message_id(const EnvelopeIn& envelope, const RelaySettings& settings);
// The whole message: headers, then one text part, an alternative, a mixed
// container with attachments, or no body. vt::ValueError for a header
// holding CR or LF, bad base64, a lone surrogate, a null content type.
MimePart build_relay_message(const EnvelopeIn& envelope, const RelaySettings& settings);
// The attachment's bytes: bytes as given, a text decoded from base64 when
// flagged, else its UTF-8.
std::string attachment_bytes(const AttachmentIn& a, bool honour_b64);
// What follows the last "/" of a content type (all of it without one).
std::string subtype_of(const std::string& content_type);

std::optional<std::string> ehlo_hostname(const RelaySettings& settings);

// "user=" user "\x01auth=Bearer " token "\x01\x01".
std::string xoauth2_response(const std::string& user, const std::string& token);

// One whole session: connect, secure, log in, deliver to to+cc+bcc, QUIT
// (221 required). The envelope sender is the From header's address part;
// a sender or recipient that holds no address is refused before connecting. `token` is asked only for an XOAUTH2 login, after the
// channel is secured. Credentials never go over a channel that is neither
// TLS nor to a loopback relay.
void transmit(const RelaySettings& settings, const std::string& message_bytes, const std::string& from_header,
              const std::vector<std::string>& recipients, const std::function<std::string()>& token,
              double timeout_s = 30.0);

// The health probe: connect (10 s), STARTTLS when asked, NOOP, QUIT 221.
void probe(const RelaySettings& settings, double timeout_s = 10.0);

}  // namespace vt::email

namespace vt::email {
// The cloud service's raw message: a mixed container with Subject, From,
// To, Cc and Reply-To (no Message-ID, no Date), text and HTML parts
// (us-ascii 7bit when ASCII, else utf-8 base64) and the attachments. A
// header value or file name holding CR or LF fails it.
MimePart build_raw_message(const EnvelopeIn& envelope, const std::string& from);
}  // namespace vt::email
