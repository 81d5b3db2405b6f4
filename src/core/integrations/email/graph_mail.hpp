// The Graph sendMail body of an envelope, built in one pass with each
// attachment's base64 written once.
#pragma once

#include <string>
#include <vector>

#include "vt/json.hpp"

namespace vt::email {

struct GraphAttachmentIn {
  vt::json::Value name = "attachment";                         // a present null stays null
  vt::json::Value content_type = "application/octet-stream";
  std::string content;        // bytes, or the UTF-8 of a text
  bool content_is_text = false;
  bool content_b64 = false;   // a text content is sent as it is
};

struct GraphEnvelopeIn {
  vt::json::Value subject;    // as given
  std::vector<std::string> to, cc, bcc;
  std::string reply_to, html_body, text_body;
  std::vector<GraphAttachmentIn> attachments;
};

vt::json::Value build_graph_payload(const GraphEnvelopeIn& envelope);
// The same body as JSON text (json.dumps of build_graph_payload), each
// attachment's base64 written straight into the text: the body is the only
// large copy made.
std::string graph_payload_json(const GraphEnvelopeIn& envelope);

// Graph's transient statuses: 429, 500, 502, 503, 504.
bool graph_status_transient(long status);

}  // namespace vt::email
