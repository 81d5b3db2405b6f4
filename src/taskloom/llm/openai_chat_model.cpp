/*
 * Talks to an OpenAI-compatible HTTP endpoint through libcurl and turns replies into messages,
 * structured values or embedding vectors. Chat calls build a JSON body with chat_body and send it
 * to the address from endpoint_url, either as one blocking POST read by openai_reply or as an
 * event stream drained piece by piece through next(). Both paths run on Request, which owns the
 * curl handle together with the headers and body that libcurl only points at, so it must outlive
 * the transfer. HTTP errors from both paths meet in raise_http_error, which scrubs the key from
 * the text. Structured output reuses the blocking path with extra body fields that force a
 * JSON-shaped answer.
 */
#include "vt/curl_perform.hpp"
#include "taskloom/llm/openai_chat_model.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "taskloom/llm/json_schema.hpp"
#include "vt/http.hpp"
#include "vt/log.hpp"
#include "vt/pyrepr.hpp"

namespace vt::taskloom {

using vt::json::Value;

namespace {

// The logger is allocated once and left undeleted, so code that runs during static destruction can
// still log.
const vt::log::Logger& logger() {
  static const auto* l = new vt::log::Logger("taskloom.llm.openai");
  return *l;
}

// curl_global_init has to come before the first easy handle, and requests may be built on several
// threads at once; call_once makes the others wait until it has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Percent-encodes each byte outside the URL unreserved set, so a name cannot add path segments or
// query parts: "a/b" becomes "a%2Fb". The loop variable is unsigned because a negative char would
// give a negative index into the hex table.
std::string escape_segment(const std::string& s) {
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Function names must match ^[a-zA-Z0-9_-]{1,64}$.
std::string function_name(const std::string& raw) {
  std::string out;
  // Replacement is byte by byte, so "my schema" becomes "my_schema" and a two-byte UTF-8 letter
  // becomes two underscores.
  for (char c : raw)
    out += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
  // An empty name would break the pattern's minimum length of one.
  if (out.empty()) out = "output";
  if (out.size() > 64) out.resize(64);
  return out;
}

// Owns a curl header list. libcurl does not copy the list it is given, so this object has to live
// until the transfer is over.
struct CurlHeaders {
  curl_slist* list = nullptr;
  ~CurlHeaders() { curl_slist_free_all(list); }
  void add(const std::string& h) { list = curl_slist_append(list, h.c_str()); }
};

// One POST of a JSON body. The easy handle, headers and body live here, so a
// streaming read can keep them across calls.
class Request {
 public:
  Request(const OpenAISettings& s, const std::string& url, std::string body) : body_(std::move(body)) {
    // The key, like every stored credential, goes over https or to this
    // machine only. libcurl sends an address without a scheme as plain
    // http; a scheme other than http and https is refused by the
    // transfer's protocol limit before anything is sent.
    const bool plain_http = url.size() >= 5 && std::equal(url.begin(), url.begin() + 5, "http:", [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == b;
    });
    const bool no_scheme = url.find("://") == std::string::npos;
    // Without a key there is nothing to protect and any address passes this check. With one, plain
    // http and scheme-less addresses need may_carry_credentials to agree.
    if (!s.api_key.empty() && (plain_http || no_scheme) && !vt::http::may_carry_credentials(url))
      throw vt::ValueError(plain_http ? "refusing to send the API key over plain http to a host other than this "
                                        "machine; use an https address"
                                      : "refusing to send the API key to an address without a scheme (it would go "
                                        "as plain http); use an https address");
    global_init();
    easy_ = curl_easy_init();
    if (!easy_) throw vt::RuntimeError("could not start an HTTP request");
    headers_.add("Content-Type: application/json");
    headers_.add("Accept: application/json, text/event-stream");
    if (!s.api_key.empty()) {
      vt::http::check_header_value(s.api_key, "api_key");
      // Azure takes the bare key in its own "api-key" header; other endpoints get it as a bearer
      // token.
      headers_.add(s.azure() ? "api-key: " + s.api_key : "Authorization: Bearer " + s.api_key);
    }
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_.list);
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    // libcurl keeps this pointer instead of copying the body, which is why the text is held in
    // body_. The explicit size on the next line spares libcurl from measuring it with strlen.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    // The same limit_ is charged in on_data and consulted in check, so the three have to stay in
    // step.
    vt::http::limit_transfer(easy_, s.timeout_s, limit_);
    vt::http::route_transfer(easy_, url);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Request::on_data);
    // The handle now holds the address of this object, so a Request must not change its place in
    // memory.
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  }
  // The easy handle must leave the multi handle before either is cleaned up. The headers and body
  // are members, so they are released after this body has run and the handle that points at them
  // is gone.
  ~Request() {
    if (multi_) {
      curl_multi_remove_handle(multi_, easy_);
      curl_multi_cleanup(multi_);
    }
    curl_easy_cleanup(easy_);
  }
  // A copy would clean up the same curl handles twice, and its callbacks would still reach the
  // first object.
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Called with each piece of the body as it arrives.
  std::function<void(std::string_view)> on_body;

  // Stays 0 until a response status has been received, which callers treat as an error.
  long status() const {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // The reply's Content-Length (negative when none), and the body ceiling.
  long long declared_length() const {
    curl_off_t n = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &n);
    return n;
  }
  std::size_t max_reply_bytes() const { return limit_.max_bytes(); }

  // Blocking transfer; throws on transport failure.
  void perform() { check(vt::http::perform_interruptibly(easy_)); }

  // Streaming: moves the transfer on for up to `wait_ms`; true once finished.
  bool pump(int wait_ms) {
    // The multi handle is made on the first pump, so a request that uses the blocking perform()
    // never needs one.
    if (!multi_) {
      multi_ = curl_multi_init();
      curl_multi_add_handle(multi_, easy_);
    }
    vt::poll_interrupt();
    int running = 0;
    curl_multi_perform(multi_, &running);
    // The wait is skipped once the transfer is done, so the last pump returns at once. The second
    // perform picks up whatever arrived during the wait.
    if (running) {
      curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
      curl_multi_perform(multi_, &running);
    }
    int left = 0;
    // A finished transfer leaves one DONE message here. A failed one throws from check, so true
    // means the transfer itself succeeded, whatever the HTTP status.
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
      if (msg->msg == CURLMSG_DONE) {
        check(msg->data.result);
        return true;
      }
    return false;
  }

 private:
  static size_t on_data(char* ptr, size_t size, size_t n, void* self) {
    auto* req = static_cast<Request*>(self);
    // Returning less than the offered size makes libcurl stop the transfer with a write error,
    // which check then traces back to the limit.
    if (!req->limit_.take(size * n)) return 0;
    // A C++ exception must not unwind through libcurl's C frames, so it ends here and becomes an
    // aborted transfer.
    try {
      if (req->on_body) req->on_body(std::string_view(ptr, size * n));
    } catch (...) {
      return 0;  // abort the transfer; the caller reports what went wrong
    }
    return size * n;
  }

  void check(CURLcode rc) {
    if (rc == CURLE_OK) return;
    // Asked first, so that a stop caused by the limit is reported with the limit's own message
    // instead of the general curl text.
    if (vt::http::stopped_by_limit(rc, limit_)) throw vt::OSError(limit_.message());
    if (rc == CURLE_OPERATION_TIMEDOUT) throw vt::TimeoutError("OpenAI-compatible request timed out");
    throw vt::OSError(std::string("OpenAI-compatible request failed: ") + curl_easy_strerror(rc));
  }

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  CurlHeaders headers_;
  std::string body_;
  vt::http::ReplyLimit limit_;
};

// Takes the detail from {"error": {"message": "..."}} or {"error": "..."}, and falls back to an
// excerpt of the raw body when neither fits or the body is not JSON. A 429 with the message "slow
// down" ends in "HTTP 429: slow down". 401 and 403 become PermissionError so callers can tell a
// refused key from other failures.
[[noreturn]] void raise_http_error(long status, const std::string& body, const std::string& secret) {
  std::string detail;
  try {
    Value parsed = vt::json::loads(body);
    if (parsed.is_object() && parsed.contains("error")) {
      const Value& err = parsed["error"];
      if (err.is_object() && err.contains("message") && err["message"].is_string())
        detail = err["message"].get<std::string>();
      else if (err.is_string())
        detail = err.get<std::string>();
    }
  } catch (const vt::Error&) {
  }
  // Scrubbed before the cut, so no part of a key straddling it survives.
  detail = detail.empty() ? vt::http::error_excerpt(body, {secret})
                          : vt::http::error_excerpt(detail, {secret}, std::string::npos);
  std::string message = "OpenAI-compatible endpoint returned HTTP " + std::to_string(status);
  if (!detail.empty()) message += ": " + detail;
  if (status == 401 || status == 403) throw vt::PermissionError(message);
  throw vt::RuntimeError(message);
}

Value post_json(const OpenAISettings& s, const std::string& url, const Value& body) {
  Request req(s, url, json_text(body));
  std::string response;
  req.on_body = [&](std::string_view piece) {
    // The declared length is handed over only while response is still empty, that is with the
    // first piece; later pieces pass -1 for "not known".
    vt::http::append_reply_piece(response, piece, req.max_reply_bytes(), response.empty() ? req.declared_length() : -1);
  };
  req.perform();
  long status = req.status();
  // The status is checked before parsing, because an error body may not be JSON and has its own
  // way of being read.
  if (status >= 400 || status == 0) raise_http_error(status, response, s.api_key);
  try {
    return vt::json::loads(response);
  } catch (const vt::Error&) {
    throw vt::RuntimeError("OpenAI-compatible endpoint sent a reply that is not JSON");
  }
}

// Accepts arguments as an object or as JSON text holding one, such as "{\"a\": 1}". Everything
// else ends as an empty object, so a tool call goes on with no arguments instead of failing; only
// text that is non-empty and unusable is logged.
Value parse_arguments(const Value& raw) {
  if (raw.is_object()) return raw;
  if (!raw.is_string()) return Value::object();
  std::string text = raw.get<std::string>();
  if (text.empty()) return Value::object();
  try {
    Value v = vt::json::loads(text);
    if (v.is_object()) return v;
  } catch (const vt::Error&) {
  }
  logger().warning("tool call arguments are not a JSON object; calling with no arguments");
  return Value::object();
}

Value tool_wire(const Tool& t) {
  return Value{{"type", "function"},
               {"function", {{"name", t.name()}, {"description", t.description()}, {"parameters", t.args_schema()}}}};
}

// Reads "data:" lines of a server-sent event stream into reply pieces.
class SseStream : public vt::Stream<Message> {
 public:
  // Building the stream only prepares the request. The transfer starts with the first next(), so
  // transport and HTTP errors are thrown there. The callback captures this, so the stream has to
  // stay where it was built.
  SseStream(const OpenAISettings& s, const std::string& url, const Value& body)
      : secret_(s.api_key), req_(std::make_unique<Request>(s, url, json_text(body))) {
    req_->on_body = [this](std::string_view piece) { on_body(piece); };
  }

  // Pumps in steps of up to 100 ms until a message is queued or the transfer ends. One pump can
  // queue several messages, and finish() may add a last one, so the queue is emptied before the
  // end is reported.
  std::optional<Message> next() override {
    while (ready_.empty() && !finished_) {
      if (req_->pump(100)) finish();
    }
    if (ready_.empty()) return std::nullopt;
    Message m = std::move(ready_.front());
    ready_.pop_front();
    return m;
  }

  void close() override {
    // Setting the flag keeps next() from pumping a request that no longer exists. Messages already
    // queued can still be taken.
    finished_ = true;
    req_.reset();
  }

 private:
  void on_body(std::string_view piece) {
    // Headers come before the body, so the status is known by now. An error body is plain text or
    // JSON, not event lines, and is collected whole for finish().
    long status = req_->status();
    if (status >= 400) {
      vt::http::append_reply_piece(error_body_, piece, req_->max_reply_bytes());
      return;
    }
    // Grown within the ceiling, and only the new piece is searched for line
    // ends: a line that runs on for megabytes is looked at once.
    std::size_t from = buffer_.size(), start = 0, nl;
    vt::http::append_reply_piece(buffer_, piece, req_->max_reply_bytes());
    // Pieces may cut a line anywhere. With "dat" kept from before and "a: x\ny" arriving, the
    // search starts at 3, finds the line end at 7, hands on "data: x" and leaves "y" for the next
    // piece.
    while ((nl = buffer_.find('\n', from)) != std::string::npos) {
      std::string line = buffer_.substr(start, nl - start);
      start = from = nl + 1;
      // Event streams may end lines with CRLF; the carriage return is not part of the data.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      on_line(line);
    }
    // The consumed lines are erased together after the loop, so the remainder is shifted once per
    // piece and not once per line.
    buffer_.erase(0, start);
  }

  void on_line(const std::string& line) {
    // Blank lines, comments and other event fields such as "event:" carry nothing needed here.
    if (line.rfind("data:", 0) != 0) return;
    std::string data = line.substr(5);
    if (!data.empty() && data[0] == ' ') data.erase(0, 1);
    // This marker is not JSON. The stream ends when the transfer does, so nothing has to be
    // recorded.
    if (data == "[DONE]") return;
    Value event;
    try {
      event = vt::json::loads(data);
    } catch (const vt::Error&) {
      return;
    }
    if (event.contains("error")) {
      // An endpoint can fail after it has already answered 200. The event is kept and raised by
      // finish(), after the text received before it has been queued.
      error_body_ = data;
      return;
    }
    // Some events come without a choice, for example those that only report usage.
    if (!event.contains("choices") || !event["choices"].is_array() || event["choices"].empty()) return;
    const Value& choice = event["choices"][0];
    if (!choice.contains("delta") || !choice["delta"].is_object()) return;
    const Value& delta = choice["delta"];
    // Remembered across events, so that later pieces and the final tool call message carry the
    // same id.
    if (event.contains("id") && event["id"].is_string()) id_ = event["id"].get<std::string>();
    if (delta.contains("content") && delta["content"].is_string() && !delta["content"].get<std::string>().empty()) {
      Message m = ai_message(delta["content"].get<std::string>());
      if (!id_.empty()) m.id = id_;
      ready_.push_back(std::move(m));
    }
    if (delta.contains("tool_calls") && delta["tool_calls"].is_array())
      for (const Value& tc : delta["tool_calls"]) {
        int index = tc.contains("index") && tc["index"].is_number_integer() ? tc["index"].get<int>() : 0;
        // Calls arrive in fragments, and the index says which call a fragment belongs to; the
        // first fragment creates the entry. The id is replaced when sent, while name and arguments
        // are appended: "{\"a\":" and then "1}" give "{\"a\":1}".
        Partial& p = calls_[index];
        if (tc.contains("id") && tc["id"].is_string()) p.id = tc["id"].get<std::string>();
        if (tc.contains("function") && tc["function"].is_object()) {
          const Value& fn = tc["function"];
          if (fn.contains("name") && fn["name"].is_string()) p.name += fn["name"].get<std::string>();
          if (fn.contains("arguments") && fn["arguments"].is_string()) p.arguments += fn["arguments"].get<std::string>();
        }
      }
  }

  // Runs once the transfer has succeeded. Tool calls are sent on only here, in one message after
  // all the text, because their arguments are not complete JSON any earlier.
  void finish() {
    finished_ = true;
    // The last line may have come without a line end and would otherwise be lost.
    if (!buffer_.empty()) on_line(buffer_);
    long status = req_->status();
    // An error event inside a 200 reply, or a missing status, is reported as 500, since the real
    // status would not read as a failure.
    if (status >= 400 || status == 0 || !error_body_.empty())
      raise_http_error(status >= 400 ? status : 500, error_body_, secret_);
    if (calls_.empty()) return;
    std::vector<ToolCall> calls;
    // The map is ordered by index, so the calls keep the order the endpoint numbered them in, even
    // if their fragments were interleaved.
    for (auto& [index, p] : calls_) calls.push_back({p.name, parse_arguments(Value(p.arguments)), p.id});
    Message m = ai_message("", std::move(calls));
    if (!id_.empty()) m.id = id_;
    ready_.push_back(std::move(m));
  }

  struct Partial {
    std::string id, name, arguments;
  };

  // A copy of the key, because errors are raised and scrubbed during next(), when the model that
  // made the stream may be gone.
  std::string secret_;
  std::unique_ptr<Request> req_;
  std::string buffer_, error_body_, id_;
  std::deque<Message> ready_;
  // Tool calls being assembled, by the index the endpoint gave them.
  std::map<int, Partial> calls_;
  bool finished_ = false;
};

class OpenAIStructuredModel : public StructuredModel {
 public:
  OpenAIStructuredModel(std::shared_ptr<const OpenAICompatibleChatModel> model, Value schema, std::string method)
      : StructuredModel(std::move(schema)), model_(std::move(model)), method_(std::move(method)) {}

  StructuredReply invoke_unchecked(const std::vector<Message>& messages, const RunnableConfig&) override {
    std::string name = function_name(schema_name(schema()));
    Value extra = Value::object();
    // Copied because the JSON mode branch puts a message in front; the caller's list stays as it
    // was.
    std::vector<Message> sent = messages;
    if (method_ == "function_calling") {
      Value fn{{"name", name}, {"parameters", schema()}};
      if (schema().contains("description")) fn["description"] = schema()["description"];
      extra["tools"] = Value::array({Value{{"type", "function"}, {"function", fn}}});
      // Naming the function obliges the endpoint to call it, so the answer arrives as arguments
      // shaped by the schema and not as free text.
      extra["tool_choice"] = Value{{"type", "function"}, {"function", {{"name", name}}}};
    } else if (method_ == "json_schema") {
      extra["response_format"] =
          Value{{"type", "json_schema"}, {"json_schema", {{"name", name}, {"schema", schema()}, {"strict", true}}}};
    } else {
      // JSON mode needs the word JSON in the conversation; the schema goes along.
      Message instruction;
      instruction.type = MessageType::System;
      // This name stays on our side: openai_wire_message copies names for human messages only.
      instruction.name = "instructions";
      instruction.content = "Reply with one JSON object that fits this JSON schema:\n" + vt::json::dumps(schema());
      sent.insert(sent.begin(), std::move(instruction));
      extra["response_format"] = Value{{"type", "json_object"}};
    }
    Message reply = model_->complete(model_->chat_body(sent, extra));
    StructuredReply out;
    // The form of the reply decides, not the method asked for: an endpoint may answer in plain
    // text although a function call was requested. Only the first call is used.
    if (!reply.tool_calls.empty()) {
      out.value = reply.tool_calls.front().args;
      out.text = vt::json::dumps(*out.value);
    } else {
      out.text = reply.text();
      out.value = parse_json_reply(out.text);
    }
    return out;
  }

 private:
  std::shared_ptr<const OpenAICompatibleChatModel> model_;
  std::string method_;
};

}  // namespace

Value openai_wire_message(const Message& m) {
  Value out = Value::object();
  switch (m.type) {
    case MessageType::System:
      out["role"] = "system";
      // Array content is already a list of content parts and goes out unchanged; other content is
      // flattened to text. Human messages follow the same rule.
      out["content"] = m.content.is_array() ? m.content : Value(m.text());
      break;
    case MessageType::Human:
      out["role"] = "user";
      out["content"] = m.content.is_array() ? m.content : Value(m.text());
      if (m.name && !m.name->empty()) out["name"] = *m.name;
      break;
    case MessageType::AI: {
      out["role"] = "assistant";
      std::string text = m.text();
      // A turn that only calls tools has no text, and the protocol expresses that as null content.
      out["content"] = text.empty() && !m.tool_calls.empty() ? Value(nullptr) : Value(text);
      if (!m.tool_calls.empty()) {
        Value calls = Value::array();
        // On the wire the arguments are JSON text, not a nested object, so they are dumped here
        // and parsed again by parse_arguments on the way in.
        for (const auto& tc : m.tool_calls)
          calls.push_back(Value{{"id", tc.id},
                                {"type", "function"},
                                {"function", {{"name", tc.name}, {"arguments", vt::json::dumps(tc.args)}}}});
        out["tool_calls"] = std::move(calls);
      }
      break;
    }
    case MessageType::Tool:
      out["role"] = "tool";
      // Ties the result to the id of the assistant's call it answers.
      out["tool_call_id"] = m.tool_call_id;
      out["content"] = m.text();
      break;
  }
  return out;
}

// Reads the first choice only. A missing choice or message throws, while oddly typed parts inside
// the message are passed over and leave their defaults.
Message openai_reply(const Value& response) {
  if (!response.is_object() || !response.contains("choices") || !response["choices"].is_array() ||
      response["choices"].empty())
    throw vt::RuntimeError("OpenAI-compatible endpoint sent no choices");
  const Value& choice = response["choices"][0];
  if (!choice.contains("message") || !choice["message"].is_object())
    throw vt::RuntimeError("OpenAI-compatible endpoint sent a choice without a message");
  const Value& msg = choice["message"];
  Message out = ai_message("");
  // Null content, usual when the model only calls tools, leaves the empty text in place.
  if (msg.contains("content") && !msg["content"].is_null()) out.content = msg["content"];
  if (msg.contains("tool_calls") && msg["tool_calls"].is_array())
    for (const Value& tc : msg["tool_calls"]) {
      if (!tc.is_object()) continue;
      ToolCall call;
      if (tc.contains("id") && tc["id"].is_string()) call.id = tc["id"].get<std::string>();
      if (tc.contains("function") && tc["function"].is_object()) {
        const Value& fn = tc["function"];
        if (fn.contains("name") && fn["name"].is_string()) call.name = fn["name"].get<std::string>();
        if (fn.contains("arguments")) call.args = parse_arguments(fn["arguments"]);
      }
      out.tool_calls.push_back(std::move(call));
    }
  if (response.contains("id") && response["id"].is_string()) out.id = response["id"].get<std::string>();
  return out;
}

OpenAICompatibleChatModel::OpenAICompatibleChatModel(OpenAISettings settings, std::vector<std::shared_ptr<Tool>> tools)
    : settings_(std::move(settings)), tools_(std::move(tools)) {
  while (!settings_.base_url.empty() && settings_.base_url.back() == '/') settings_.base_url.pop_back();
  // Tested after the trailing slashes are removed, so an address made only of slashes counts as
  // empty too.
  if (settings_.base_url.empty())
    throw vt::ValueError("No base URL configured for chat provider '" + settings_.provider + "'");
  // Azure picks the model by the deployment in the path, so there the deployment is required and
  // the model name may be empty; elsewhere it is the other way round.
  if (settings_.azure() && settings_.deployment.empty())
    throw vt::ValueError("Azure OpenAI needs a deployment name");
  if (!settings_.azure() && settings_.model_name.empty())
    throw vt::ValueError("No model name configured for chat provider '" + settings_.provider + "'");
  vt::http::checked_timeout(settings_.timeout_s, "timeout_s");
  vt::http::check_header_value(settings_.api_key, "api_key");
}

std::string OpenAICompatibleChatModel::endpoint_url(const std::string& operation, const std::string& deployment) const {
  if (settings_.azure())
    return settings_.base_url + "/openai/deployments/" + escape_segment(deployment) + "/" + operation +
           "?api-version=" + escape_segment(settings_.api_version);
  return settings_.base_url + "/" + operation;
}

Value OpenAICompatibleChatModel::chat_body(const std::vector<Message>& messages, const Value& extra) const {
  Value body = Value::object();
  if (!settings_.model_name.empty()) body["model"] = settings_.model_name;
  Value wire = Value::array();
  for (const auto& m : messages) wire.push_back(openai_wire_message(m));
  body["messages"] = std::move(wire);
  if (settings_.temperature) body["temperature"] = *settings_.temperature;
  if (settings_.max_tokens) body["max_tokens"] = *settings_.max_tokens;
  if (!tools_.empty()) {
    Value tools = Value::array();
    for (const auto& t : tools_) tools.push_back(tool_wire(*t));
    body["tools"] = std::move(tools);
  }
  // Applied last, so an extra field replaces one set above: the "tools" of a structured request
  // would take the place of the bound tools.
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  return body;
}

Message OpenAICompatibleChatModel::complete(const Value& body) const {
  std::string url = endpoint_url("chat/completions", settings_.deployment);
  // The count relies on body holding "messages", which chat_body sets even for an empty list.
  logger().debug("POST %s (provider=%s, messages=%d)", url, settings_.provider,
                 static_cast<long long>(body["messages"].size()));
  return openai_reply(post_json(settings_, url, body));
}

Message OpenAICompatibleChatModel::invoke(const std::vector<Message>& messages, const RunnableConfig&) {
  return complete(chat_body(messages, Value::object()));
}

std::unique_ptr<vt::Stream<Message>> OpenAICompatibleChatModel::stream(const std::vector<Message>& messages,
                                                                       const RunnableConfig&) {
  Value body = chat_body(messages, Value{{"stream", true}});
  std::string url = endpoint_url("chat/completions", settings_.deployment);
  logger().debug("POST %s (provider=%s, messages=%d, stream)", url, settings_.provider,
                 static_cast<long long>(messages.size()));
  // The local url and body may go out of scope afterwards: the body is serialized into the
  // request, and libcurl copies the URL string.
  return std::make_unique<SseStream>(settings_, url, body);
}

std::shared_ptr<ChatModel> OpenAICompatibleChatModel::bind_tools_impl(const std::vector<std::shared_ptr<Tool>>& tools) {
  // Returns a new model and leaves this one unchanged. The given tools replace those bound
  // earlier; they are not added to them.
  return std::make_shared<OpenAICompatibleChatModel>(settings_, tools);
}

std::shared_ptr<StructuredModel> OpenAICompatibleChatModel::structured_output_impl(const Value& schema,
                                                                                   const std::string& method) {
  // The inner model is built from the settings alone, so tools bound here are not offered next to
  // the output schema.
  return std::make_shared<OpenAIStructuredModel>(std::make_shared<const OpenAICompatibleChatModel>(settings_), schema,
                                                 method);
}

// The API key is left out of the description.
std::string OpenAICompatibleChatModel::describe() const {
  std::string out = "OpenAICompatibleChatModel(provider=" + vt::py::repr_str(settings_.provider) +
                    ", model_name=" + vt::py::repr_str(settings_.model_name) +
                    ", base_url=" + vt::py::repr_str(settings_.base_url);
  if (settings_.azure()) out += ", deployment=" + vt::py::repr_str(settings_.deployment);
  return out + ")";
}

std::vector<std::vector<double>> OpenAICompatibleChatModel::embed(const std::vector<std::string>& texts) const {
  std::vector<std::vector<double>> out(texts.size());
  // No inputs means no request.
  if (texts.empty()) return out;
  std::string model = settings_.embedding_model.empty() ? settings_.model_name : settings_.embedding_model;
  // A configured embedding model serves both as the model name and as the Azure deployment;
  // without one, the chat settings stand in for both.
  std::string deployment = settings_.embedding_model.empty() ? settings_.deployment : settings_.embedding_model;
  Value body = Value::object();
  if (!model.empty()) body["model"] = model;
  body["input"] = texts;
  std::string url = endpoint_url("embeddings", deployment);
  logger().debug("POST %s (provider=%s, inputs=%d)", url, settings_.provider, static_cast<long long>(texts.size()));
  Value response = post_json(settings_, url, body);
  if (!response.contains("data") || !response["data"].is_array())
    throw vt::RuntimeError("OpenAI-compatible endpoint sent no embedding data");
  std::size_t position = 0;
  for (const Value& item : response["data"]) {
    // Items may come in any order, so the index decides which input a vector belongs to: items
    // indexed 1 and then 0 fill out[1] and then out[0]. Without an index the item's place in the
    // list is used.
    std::size_t index = item.contains("index") && item["index"].is_number_integer() ? item["index"].get<std::size_t>()
                                                                                    : position;
    ++position;
    if (index >= out.size() || !item.contains("embedding") || !item["embedding"].is_array())
      throw vt::RuntimeError("OpenAI-compatible endpoint sent a malformed embedding");
    for (const Value& x : item["embedding"]) out[index].push_back(x.get<double>());
  }
  // A reply with fewer items than inputs would leave empty vectors behind; failing here guarantees
  // callers one non-empty vector per text, in input order.
  for (const auto& v : out)
    if (v.empty()) throw vt::RuntimeError("OpenAI-compatible endpoint left an input without an embedding");
  return out;
}

}  // namespace vt::taskloom
