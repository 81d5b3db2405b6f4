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
  if (!env.cc.empty()) message["ccRecipients"] = recipients(env.cc);
  if (!env.bcc.empty()) message["bccRecipients"] = recipients(env.bcc);
  if (!env.reply_to.empty()) message["replyTo"] = recipients({env.reply_to});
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

bool graph_status_transient(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

}  // namespace vt::email
