// An SMTP client (RFC 5321) over POSIX sockets and OpenSSL 3: implicit TLS
// or STARTTLS (RFC 3207) with the system's trust store, SNI and a host or
// IP check; EHLO with HELO fallback; AUTH (RFC 4954) with CRAM-MD5 > PLAIN >
// LOGIN fall-through and XOAUTH2 with at most five challenges answered.
//
// Each connect, read and write has its own time-out; waits wake every
// 100 ms to let the host's interrupt (Ctrl-C) through. Failures raise
// SmtpError, whose type() names the Python error a caller expects
// ("SMTPSenderRefused", "TimeoutError", ...) and whose what() is that
// error's text. Nothing here ever puts a password or token into a text.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "vt/errors.hpp"

namespace vt::email {

// How a caller sorts a failure.
enum class SmtpFailure {
  Authentication,      // the server rejected the credentials
  ServerDisconnected,  // dropped, a failed read or write, or never connected
  ConnectError,        // a greeting other than 220
  Timeout,             // connect or TLS handshake past the time-out
  Protocol,            // any other SMTP protocol error
  Other,               // network, TLS, bad arguments
};

struct RefusedRecipient {
  std::string address;
  int code;
  std::string reply;
};

class VT_API SmtpError : public vt::Error {
 public:
  SmtpError(std::string type, SmtpFailure kind, std::string text);
  // A failure carrying a server reply; the text is "(code, b'reply')".
  static SmtpError reply(std::string type, SmtpFailure kind, int code, std::string reply);
  const std::string& type() const { return type_; }
  SmtpFailure kind() const { return kind_; }
  int code() const { return code_; }
  const std::string& reply_text() const { return reply_; }
  int os_errno() const { return errno_; }
  const std::string& sender() const { return sender_; }
  const std::vector<RefusedRecipient>& recipients() const { return recipients_; }

  // A copy in which every form of each secret (as sent, base64, percent-
  // and JSON-escaped) is replaced by "***" in the raw reply, the sender and
  // the refused recipients' replies, and the text is then made again from
  // them, so no quoting of the repr can hide a secret. The reply to an AUTH
  // step that holds any piece of a credential (a relay may wrap or cut its
  // echo) keeps only its code and enhanced status code.
  SmtpError scrubbed(const std::vector<std::string>& secrets) const;
  // Marks the failure as the reply to an AUTH step.
  SmtpError& from_auth() {
    auth_reply_ = true;
    return *this;
  }

  // Builders for the shapes smtplib gives.
  static SmtpError sender_refused(int code, std::string reply, std::string sender);
  static SmtpError recipients_refused(std::vector<RefusedRecipient> refused);
  static SmtpError os_error(std::string type, int err, std::string strerror);
  // A reply-shaped failure whose text starts with `prefix`.
  static SmtpError reply_after(std::string type, SmtpFailure kind, std::string prefix, int code, std::string reply);

 private:
  enum class Shape { Text, Reply, Sender, Recipients };
  std::string make_text() const;

  Shape shape_ = Shape::Text;
  std::string prefix_;
  bool auth_reply_ = false;
  std::string type_;
  SmtpFailure kind_;
  int code_ = -1;
  std::string reply_;
  int errno_ = 0;
  std::string sender_;
  std::vector<RefusedRecipient> recipients_;
};

// The CRAM-MD5 answer (RFC 2195): user, a blank, HMAC-MD5(password, challenge) in hex.
std::string cram_md5_response(const std::string& user, const std::string& password, const std::string& challenge);

// Python's repr() of a bytes value.
std::string bytes_repr(std::string_view data);

struct SmtpReply {
  int code = -1;
  std::string text;  // lines joined by "\n", code and separator removed
};

struct SmtpEndpoint {
  std::string host;
  int port = 0;              // 0: 465 with implicit TLS, else 25
  bool implicit_tls = false;
  double timeout_s = 30.0;
  std::string local_name;    // EHLO/HELO name; empty: default_local_name()
};

class SmtpClient {
 public:
  explicit SmtpClient(SmtpEndpoint endpoint);
  ~SmtpClient();
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  // TCP connect, the implicit TLS handshake, the greeting (220 or
  // SMTPConnectError). An empty host opens nothing: the first command
  // then fails as never connected.
  void connect();
  bool connected() const;
  bool tls_active() const { return ssl_ != nullptr; }

  void ehlo_or_helo_if_needed();
  void starttls();
  bool has_extension(std::string_view name) const;
  const std::string& extension(std::string_view name) const;

  // Password login: CRAM-MD5, PLAIN, LOGIN, in that order, among those the
  // server lists; each rejection moves on, the last one is raised.
  void login(const std::string& user, const std::string& password);
  // AUTH with an initial response; each 334 is answered with `answer()`
  // (at most five times).
  void auth(const std::string& mechanism, const std::function<std::string()>& answer);

  // MAIL, one RCPT per address (partial refusals returned), DATA. Each
  // address goes out as its parsed address part (envelope_address); one
  // that holds none raises SmtpError "ValueError" before any command.
  std::vector<RefusedRecipient> sendmail(const std::string& from, const std::vector<std::string>& recipients,
                                         std::string_view message);
  SmtpReply noop();
  // With PIPELINING, send QUIT together with the end of the message data
  // (quit() then only reads its reply).
  void set_quit_after_data(bool on) { quit_after_data_ = on; }
  // QUIT and close. nullopt when the connection was already gone (closed
  // before, or dropped before the reply came).
  std::optional<SmtpReply> quit();
  void close();

  // One command line (CR, LF and NUL refused) and its reply.
  SmtpReply command(std::string_view line);

  // The credentials this session has sent or is about to send (the
  // password, a token, each SASL response as sent and in base64): a
  // failure's text is scrubbed of them before it leaves the session.
  void remember_secret(std::string secret);
  const std::vector<std::string>& sent_secrets() const { return secrets_; }

 private:
  void send_all(std::string_view data);
  SmtpReply read_reply();
  std::string read_line();
  void handshake();
  void wait(bool for_write, double deadline, bool connecting);
  long io(bool write, void* buf, std::size_t n);
  void rset_quietly();
  std::vector<RefusedRecipient> sendmail_pipelined(const std::string& from, const std::string& from_path,
                                                   const std::string& options,
                                                   const std::vector<std::string>& recipients,
                                                   const std::vector<std::string>& paths, std::string_view message);
  const std::string& local_name() const;

  SmtpEndpoint ep_;
  int fd_ = -1;
  void* ctx_ = nullptr;  // SSL_CTX*
  void* ssl_ = nullptr;  // SSL*
  std::string inbuf_;
  bool helo_done_ = false;
  bool esmtp_ = false;
  std::map<std::string, std::string> features_;
  bool quit_after_data_ = false;
  bool quit_pending_ = false;
  std::vector<std::string> secrets_;
};

}  // namespace vt::email
