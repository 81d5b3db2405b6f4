/*
 * Builds the JSON body of a mail for Microsoft Graph, either as a value tree or directly as text.
 * The text form uses the tree builder for everything but the attachments, then cuts off the
 * closing end, writes the attachments in and puts the end back. The two functions must therefore
 * agree on keys, key order and spacing: a change to one needs the same change in the other.
 */
#include "core/integrations/email/graph_mail.hpp"

#include "vt/base64.hpp"

namespace vt::email {

using vt::json::Value;

namespace {

Value recipients(const std::vector<std::string>& addresses) {
  Value out = Value::array();
  for (const auto& a : addresses) out.push_back(Value{{"emailAddress", Value{{"address", a}}}});
  return out;
}

}  // namespace

Value build_graph_payload(const GraphEnvelopeIn& env) {
  Value message = Value::object();
  message["subject"] = env.subject;
  message["toRecipients"] = recipients(env.to);
  // Optional lists are left out when empty, whereas toRecipients is written even as an empty
  // array.
  if (!env.cc.empty()) message["ccRecipients"] = recipients(env.cc);
  if (!env.bcc.empty()) message["bccRecipients"] = recipients(env.bcc);
  if (!env.reply_to.empty()) message["replyTo"] = recipients({env.reply_to});
  // HTML wins when both bodies are given, and with neither there is no "body" key.
  if (!env.html_body.empty())
    message["body"] = Value{{"contentType", "HTML"}, {"content", env.html_body}};
  else if (!env.text_body.empty())
    message["body"] = Value{{"contentType", "Text"}, {"content", env.text_body}};
  if (!env.attachments.empty()) {
    Value list = Value::array();
    for (const auto& a : env.attachments) {
      Value item = Value::object();
      item["@odata.type"] = "#microsoft.graph.fileAttachment";
      item["name"] = a.name;
      item["contentType"] = a.content_type;
      // Both flags are needed to pass content through unchanged; raw bytes are encoded even if
      // content_b64 is set.
      item["contentBytes"] = (a.content_is_text && a.content_b64) ? a.content : vt::base64::encode(a.content);
      list.push_back(std::move(item));
    }
    message["attachments"] = std::move(list);
  }
  Value body = Value::object();
  body["message"] = std::move(message);
  body["saveToSentItems"] = true;
  return body;
}

namespace {

// Standard base64 appended to `out` (no line breaks).
void append_base64(std::string& out, std::string_view data) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t start = out.size();
  // Four characters for every started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.resize(start + (data.size() + 2) / 3 * 4);
  char* w = out.data() + start;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    *w++ = alphabet[v >> 18];
    *w++ = alphabet[(v >> 12) & 63];
    *w++ = alphabet[(v >> 6) & 63];
    *w++ = alphabet[v & 63];
  }
  if (i < data.size()) {
    // One or two bytes are left. The single byte "M" (0x4D) gives the indexes 19 and 16, hence
    // "TQ==".
    const unsigned v = (p[i] << 16) | (i + 1 < data.size() ? p[i + 1] << 8 : 0);
    *w++ = alphabet[v >> 18];
    *w++ = alphabet[(v >> 12) & 63];
    *w++ = i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=';
    *w++ = '=';
  }
}

}  // namespace

std::string graph_payload_json(const GraphEnvelopeIn& env) {
  GraphEnvelopeIn head = env;
  head.attachments.clear();
  std::string small = vt::json::dumps(build_graph_payload(head));
  if (env.attachments.empty()) return small;
  // small ends with: ...}, "saveToSentItems": true}  -- the attachments go
  // last inside "message".
  const std::string tail = "}, \"saveToSentItems\": true}";
  std::size_t size = small.size() + 32;
  for (const auto& a : env.attachments) size += a.content.size() / 3 * 4 + 200;
  std::string out;
  out.reserve(size);
  out.append(small, 0, small.size() - tail.size());
  out += ", \"attachments\": [";
  bool first = true;
  for (const auto& a : env.attachments) {
    if (!first) out += ", ";
    first = false;
    out += "{\"@odata.type\": \"#microsoft.graph.fileAttachment\", \"name\": ";
    out += vt::json::dumps(a.name);
    out += ", \"contentType\": ";
    out += vt::json::dumps(a.content_type);
    out += ", \"contentBytes\": ";
    if (a.content_is_text && a.content_b64) {
      // This text is the caller's and is not checked here, so it goes through dumps for quoting
      // and escaping. The base64 alphabet in the other branch needs no escapes.
      out += vt::json::dumps(Value(a.content));
    } else {
      out += '"';
      append_base64(out, a.content);
      out += '"';
    }
    out += '}';
  }
  out += ']';
  out += tail;
  return out;
}

bool graph_status_transient(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

}  // namespace vt::email
