/*
 * Speaks SMTP over a non-blocking socket, with optional TLS, and reports failures as SmtpError
 * values that carry a type name, a kind and often the server's reply. connect() comes first;
 * login() and sendmail() then greet the server on demand through ehlo_or_helo_if_needed(), and
 * starttls() drops that greeting so the next of them repeats it. Commands go out through
 * send_all() and answers come back through read_reply() and read_line(), both directions resting
 * on io() and wait(). inbuf_ keeps bytes read ahead of the current line, which pipelined replies
 * depend on. scrubbed() gives a copy of an error with secrets removed.
 */
#include "core/integrations/email/smtp_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/integrations/email/address.hpp"
#include "core/integrations/email/mime.hpp"
#include "core/observability/redaction.hpp"
#include "vt/base64.hpp"
#include "vt/digest.hpp"
#include "vt/pyrepr.hpp"

namespace vt::email {

namespace {

constexpr std::size_t kMaxLine = 8192;          // smtplib's _MAXLINE
constexpr std::size_t kMaxReplyLines = 1000;    // a reply that never ends is a broken peer
constexpr int kMaxChallenges = 5;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}


bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Empties this thread's OpenSSL error queue and keeps one entry. handshake() compares the result
// with the fallback text to detect an empty queue, so the two literals must stay the same.
std::string ssl_error_text() {
  unsigned long e = ERR_get_error();
  std::string text;
  while (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;  // the last (most specific) entry
    e = ERR_get_error();
  }
  return text.empty() ? std::string("TLS handshake failed") : text;
}

// The password is the HMAC-MD5 key and the decoded challenge is the message. MD5 gives 16 bytes,
// so the result is the user, a space and 32 hex digits; the caller adds the base64.
std::string cram_md5_impl(const std::string& user, const std::string& password, const std::string& challenge) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_md5(), password.data(), static_cast<int>(password.size()),
       reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), mac, &len);
  return user + " " + vt::digest::to_hex(std::span<const unsigned char>(mac, len));
}

SmtpError disconnected(std::string text) {
  return SmtpError("SMTPServerDisconnected", SmtpFailure::ServerDisconnected, std::move(text));
}

}  // namespace

std::string cram_md5_response(const std::string& user, const std::string& password, const std::string& challenge) {
  return cram_md5_impl(user, password, challenge);
}

// Writes bytes the way Python's repr() does. Double quotes are chosen only when the data has a
// single quote and no double one: it's becomes b"it's", while OK becomes b'OK'. Other bytes
// outside printable ASCII become \x and two hex digits, so 0xe9 gives \xe9.
std::string bytes_repr(std::string_view data) {
  const bool has_single = data.find('\'') != std::string_view::npos;
  const bool has_double = data.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out = "b";
  out += quote;
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : data) {
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

SmtpError::SmtpError(std::string type, SmtpFailure kind, std::string text)
    : vt::Error(std::move(text)), type_(std::move(type)), kind_(kind) {}

SmtpError SmtpError::reply(std::string type, SmtpFailure kind, int code, std::string reply) {
  return reply_after(std::move(type), kind, "", code, std::move(reply));
}

// The text is made from the fields, so they are filled first and the base part is assigned
// afterwards; assigning through vt::Error& replaces only that part. sender_refused() and
// recipients_refused() work the same way.
SmtpError SmtpError::reply_after(std::string type, SmtpFailure kind, std::string prefix, int code, std::string reply) {
  SmtpError e(std::move(type), kind, "");
  e.shape_ = Shape::Reply;
  e.prefix_ = std::move(prefix);
  e.code_ = code;
  e.reply_ = std::move(reply);
  static_cast<vt::Error&>(e) = vt::Error(e.make_text());
  return e;
}

SmtpError SmtpError::sender_refused(int code, std::string reply, std::string sender) {
  SmtpError e("SMTPSenderRefused", SmtpFailure::Protocol, "");
  e.shape_ = Shape::Sender;
  e.code_ = code;
  e.reply_ = std::move(reply);
  e.sender_ = std::move(sender);
  static_cast<vt::Error&>(e) = vt::Error(e.make_text());
  return e;
}

SmtpError SmtpError::recipients_refused(std::vector<RefusedRecipient> refused) {
  SmtpError e("SMTPRecipientsRefused", SmtpFailure::Protocol, "");
  e.shape_ = Shape::Recipients;
  e.recipients_ = std::move(refused);
  static_cast<vt::Error&>(e) = vt::Error(e.make_text());
  return e;
}

std::string SmtpError::make_text() const {
  switch (shape_) {
    case Shape::Reply:
      return prefix_ + "(" + std::to_string(code_) + ", " + bytes_repr(reply_) + ")";
    case Shape::Sender:
      return "(" + std::to_string(code_) + ", " + bytes_repr(reply_) + ", " + vt::py::repr_str(sender_) + ")";
    case Shape::Recipients: {
      std::string text = "{";
      for (std::size_t i = 0; i < recipients_.size(); ++i) {
        if (i) text += ", ";
        text += vt::py::repr_str(recipients_[i].address) + ": (" + std::to_string(recipients_[i].code) + ", " +
                bytes_repr(recipients_[i].reply) + ")";
      }
      return text + "}";
    }
    case Shape::Text:
      break;
  }
  return what();
}

namespace {

// How `s` shows inside a bytes repr quoted with `quote`.
std::string repr_inside(const std::string& s, char quote) {
  // For ab and a single quote the repr is b'ab"'; dropping the first two characters and the last
  // two leaves ab.
  std::string r = bytes_repr(s + (quote == '\'' ? "\"" : "'"));  // forces the quote
  return r.substr(2, r.size() - 4);
}

// Does `text` hold a piece of any form (a run of four or more of its
// characters, or the whole of a shorter one)?
bool holds_piece(const std::string& text, const std::vector<std::string>& forms) {
  // A form of 6 characters gives three windows of 4 (at 0, 1 and 2), and one match is enough.
  // Shorter forms must appear whole, and those under kMinScrubbedLength are ignored.
  constexpr std::size_t kPiece = 4;
  for (const auto& f : forms) {
    if (f.size() < kPiece) {
      if (f.size() >= vt::obs::kMinScrubbedLength && text.find(f) != std::string::npos) return true;
      continue;
    }
    for (std::size_t i = 0; i + kPiece <= f.size(); ++i)
      if (text.find(std::string_view(f).substr(i, kPiece)) != std::string::npos) return true;
  }
  return false;
}

// An RFC 3463 status code at the start of a reply ("5.7.8"), else "".
std::string enhanced_status(const std::string& reply) {
  // Each part takes one to three digits, and a space or the end must follow the third part: "5.7.8
  // Bad" gives 5.7.8, while 5.7 or 5.7.1234 gives an empty string.
  std::size_t i = 0;
  int parts = 0;
  while (parts < 3) {
    const std::size_t start = i;
    while (i < reply.size() && std::isdigit(static_cast<unsigned char>(reply[i])) && i - start < 3) ++i;
    if (i == start) return "";
    ++parts;
    if (parts < 3) {
      if (i >= reply.size() || reply[i] != '.') return "";
      ++i;
    }
  }
  if (i < reply.size() && reply[i] != ' ') return "";
  return reply.substr(0, i);
}

}  // namespace

// Returns a copy; the original keeps its text. Structured shapes are cleaned field by field and
// rendered anew, because a secret escaped by bytes_repr() would no longer match its raw form. Free
// text has no fields to go back to, so it is searched for the quoted forms as well.
SmtpError SmtpError::scrubbed(const std::vector<std::string>& secrets) const {
  std::vector<std::string> raw;  // what went over the wire, and its base64
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    raw.push_back(s);
    raw.push_back(vt::base64::encode(s));
  }
  if (raw.empty()) return *this;
  auto clean = [&](const std::string& text) { return vt::obs::remove_sent_values(text, raw); };
  auto clean_reply = [&](const std::string& reply) {
    // An authentication reply may echo only part of a credential, which removing whole values
    // would miss. Once a piece is found, the whole reply is dropped but for its status code:
    // "5.7.8 bad abcd" becomes "5.7.8 ***".
    if (auth_reply_ && holds_piece(reply, raw)) {
      const std::string status = enhanced_status(reply);
      return status.empty() ? std::string("***") : status + " ***";
    }
    return clean(reply);
  };
  SmtpError out(*this);
  out.reply_ = clean_reply(reply_);
  out.sender_ = clean(sender_);
  for (auto& r : out.recipients_) r.reply = clean(r.reply);
  if (shape_ != Shape::Text) {
    static_cast<vt::Error&>(out) = vt::Error(out.make_text());
    return out;
  }
  // Free text may quote a secret in a repr of its own: each quoting too.
  std::vector<std::string> forms = raw;
  for (const auto& s : raw)
    for (char q : {'\'', '"'}) forms.push_back(repr_inside(s, q));
  static_cast<vt::Error&>(out) = vt::Error(vt::obs::remove_sent_values(what(), forms));
  return out;
}

SmtpError SmtpError::os_error(std::string type, int err, std::string strerror) {
  SmtpError e(std::move(type), SmtpFailure::Other, "[Errno " + std::to_string(err) + "] " + strerror);
  e.errno_ = err;
  e.reply_ = std::move(strerror);
  return e;
}

SmtpClient::SmtpClient(SmtpEndpoint endpoint) : ep_(std::move(endpoint)) {
  // Port 0 means the default: 465 when TLS starts at once, 25 otherwise.
  if (ep_.port == 0) ep_.port = ep_.implicit_tls ? 465 : 25;
}

SmtpClient::~SmtpClient() { close(); }

bool SmtpClient::connected() const { return fd_ >= 0; }

const std::string& SmtpClient::local_name() const {
  return ep_.local_name.empty() ? default_local_name() : ep_.local_name;
}

// May be called repeatedly, since each handle is cleared once released. SSL_free() does not close
// the socket given to SSL_set_fd(), so that is done here. No QUIT is sent; quit() does that.
// Unread input is dropped so that it cannot be taken for a reply on a later connection.
void SmtpClient::close() {
  if (ssl_) {
    SSL_free(static_cast<SSL*>(ssl_));
    ssl_ = nullptr;
  }
  if (ctx_) {
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
    ctx_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  inbuf_.clear();
}

// Returns once the socket is ready. A timeout or a poll() failure closes the connection, except a
// timeout while connecting, which connect() cleans up itself. Readiness also covers socket errors,
// so the caller must still check its next call.
void SmtpClient::wait(bool for_write, double deadline, bool connecting) {
  for (;;) {
    const double left = deadline - now_s();
    if (left <= 0) {
      if (connecting) throw SmtpError("TimeoutError", SmtpFailure::Timeout, "timed out");
      close();
      throw disconnected("Connection unexpectedly closed: timed out");
    }
    pollfd p{fd_, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    // Short slices of about 100 ms let poll_interrupt() run while waiting. With 0.05 s left this
    // gives 51 ms; the added 1 keeps a remainder under a millisecond from becoming a zero timeout
    // and a busy loop.
    const int ms = static_cast<int>(std::min(100.0, left * 1000.0)) + 1;
    const int rc = ::poll(&p, 1, ms);
    if (rc > 0) return;
    if (rc < 0 && errno != EINTR) {
      const int err = errno;
      close();
      throw disconnected("Connection unexpectedly closed: " + std::string(std::strerror(err)));
    }
    vt::poll_interrupt();  // the host's Ctrl-C, raised as the host raises it
  }
}

void SmtpClient::connect() {
  if (ep_.host.empty()) return;  // as smtplib: nothing opened, the first command fails
  // One deadline spans the whole address list, so a timeout ends connect() instead of moving on to
  // the next address; refused or unreachable addresses are skipped.
  const double deadline = now_s() + ep_.timeout_s;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(ep_.port);
  const int gai = ::getaddrinfo(ep_.host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) throw SmtpError::os_error("gaierror", gai, ::gai_strerror(gai));
  int last_err = ECONNREFUSED;
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    // Set before connecting because wait() and close() work on fd_. After a failed attempt close()
    // puts it back to -1, which is how the code after the loop knows that no address worked.
    fd_ = fd;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last_err = errno;
        close();
        continue;
      }
      try {
        wait(true, deadline, true);
      } catch (...) {
        close();
        ::freeaddrinfo(res);
        throw;
      }
      // Writability only says that the attempt has ended; SO_ERROR tells whether it succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last_err = err;
        close();
        continue;
      }
    }
    break;
  }
  ::freeaddrinfo(res);
  if (fd_ < 0) {
    throw SmtpError::os_error(last_err == ECONNREFUSED ? "ConnectionRefusedError" : "OSError", last_err,
                              std::strerror(last_err));
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  try {
    // With implicit TLS the greeting itself is encrypted, so the handshake has to come first.
    if (ep_.implicit_tls) handshake();
    const SmtpReply greeting = read_reply();
    if (greeting.code != 220) {
      close();
      throw SmtpError::reply("SMTPConnectError", SmtpFailure::ConnectError, greeting.code, greeting.text);
    }
  } catch (...) {
    close();
    throw;
  }
}

// Runs over the already connected fd_, for connect() and starttls(). Peer verification is on, and
// the certificate must match ep_.host. ctx_ and ssl_ are stored as soon as they exist, so close()
// can free them after a failure.
void SmtpClient::handshake() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) throw SmtpError("SSLError", SmtpFailure::Other, ssl_error_text());
  ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx);  // SSL_CERT_FILE / SSL_CERT_DIR, else the system store
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  ssl_ = ssl;
  SSL_set_fd(ssl, fd_);
  std::string host = ep_.host;
  // [::1] becomes ::1, the form that inet_pton() and the certificate check expect.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in6_addr probe{};
  const bool is_ip = ::inet_pton(AF_INET, host.c_str(), &probe) == 1 || ::inet_pton(AF_INET6, host.c_str(), &probe) == 1;
  // An IP literal is matched against the certificate's IP entries and gets no SNI, which carries
  // only DNS names.
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
  const double deadline = now_s() + ep_.timeout_s;
  for (;;) {
    // SSL_get_error() also looks at the thread's error queue, so leftovers from an earlier call
    // would distort its verdict.
    ERR_clear_error();
    const int rc = SSL_connect(ssl);
    if (rc == 1) break;
    const int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      const double left = deadline - now_s();
      if (left <= 0) throw SmtpError("TimeoutError", SmtpFailure::Timeout, "_ssl.c:990: The handshake operation timed out");
      pollfd p{fd_, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
      ::poll(&p, 1, static_cast<int>(std::min(100.0, left * 1000.0)) + 1);
      vt::poll_interrupt();
      continue;
    }
    // Checked before the general cases because it names the reason, such as an expired certificate
    // or a wrong host, where the error queue only says that verification failed.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      std::string detail = X509_verify_cert_error_string(verify);
      if (verify == X509_V_ERR_HOSTNAME_MISMATCH)
        detail = "Hostname mismatch, certificate is not valid for '" + host + "'.";
      else if (verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
        detail = "IP address mismatch, certificate is not valid for '" + host + "'.";
      throw SmtpError("SSLCertVerificationError", SmtpFailure::Other,
                      "[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed: " + detail);
    }
    if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
      std::string text = ssl_error_text();
      if (text == "TLS handshake failed") text = "[SSL: UNEXPECTED_EOF_WHILE_READING] EOF occurred in violation of protocol";
      throw SmtpError("SSLError", SmtpFailure::Other, text);
    }
    throw SmtpError("SSLError", SmtpFailure::Other, ssl_error_text());
  }
}

// Returns the bytes moved, 0 when the peer has ended the stream and -1 on an error. The deadline
// starts anew with each call, so timeout_s limits one transfer, not a whole message or reply. A
// timeout closes the connection inside wait().
long SmtpClient::io(bool write, void* buf, std::size_t n) {
  const double deadline = now_s() + ep_.timeout_s;
  // A reply is never there yet right after a command: wait first.
  if (!write && !ssl_) wait(false, deadline, false);
  for (;;) {
    // TLS reads are tried before any wait: OpenSSL may already hold decrypted bytes, and poll()
    // would not report those.
    if (ssl_) {
      SSL* ssl = static_cast<SSL*>(ssl_);
      ERR_clear_error();
      const int rc = write ? SSL_write(ssl, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 20)))
                           : SSL_read(ssl, buf, static_cast<int>(n));
      if (rc > 0) return rc;
      const int err = SSL_get_error(ssl, rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        // A TLS read may need the socket writable and a write may need it readable, so the
        // direction comes from OpenSSL. The retry passes the same buffer and length, as
        // SSL_write() requires.
        wait(err == SSL_ERROR_WANT_WRITE, deadline, false);
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (!write && err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;  // EOF without close_notify
      ERR_clear_error();
      return -1;
    }
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE in
    // the process.
    const ssize_t rc = write ? ::send(fd_, buf, n, MSG_NOSIGNAL) : ::recv(fd_, buf, n, 0);
    if (rc >= 0) return rc;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      wait(write, deadline, false);
      continue;
    }
    return -1;
  }
}

void SmtpClient::send_all(std::string_view data) {
  if (fd_ < 0) throw disconnected("please run connect() first");
  std::size_t off = 0;
  while (off < data.size()) {
    const long n = io(true, const_cast<char*>(data.data() + off), data.size() - off);
    if (n <= 0) {
      close();
      throw disconnected("Server not connected");
    }
    off += static_cast<std::size_t>(n);
  }
}

// Returns one line with its line feed and leaves the rest in inbuf_ for later calls. If the peer
// closes in mid-line, the unfinished line is returned and the next call reports the disconnect.
std::string SmtpClient::read_line() {
  for (;;) {
    const auto nl = inbuf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = inbuf_.substr(0, nl + 1);
      inbuf_.erase(0, nl + 1);
      if (line.size() > kMaxLine + 1) {
        close();
        throw SmtpError::reply("SMTPResponseException", SmtpFailure::Protocol, 500, "Line too long.");
      }
      return line;
    }
    if (inbuf_.size() > kMaxLine) {
      close();
      throw SmtpError::reply("SMTPResponseException", SmtpFailure::Protocol, 500, "Line too long.");
    }
    char buf[4096];
    const long n = io(false, buf, sizeof buf);
    if (n == 0) {
      if (!inbuf_.empty()) {
        std::string line = std::move(inbuf_);
        inbuf_.clear();
        return line;
      }
      close();
      throw disconnected("Connection unexpectedly closed");
    }
    if (n < 0) {
      const int err = errno;
      close();
      throw disconnected("Connection unexpectedly closed: [Errno " + std::to_string(err) + "] " + std::strerror(err));
    }
    inbuf_.append(buf, static_cast<std::size_t>(n));
  }
}

// A hyphen in the fourth place means that more lines follow: "250-SIZE 10" and then "250 HELP"
// give code 250 and a text of two lines, SIZE 10 and HELP. A line that does not start with three
// digits ends the reply with code -1.
SmtpReply SmtpClient::read_reply() {
  if (fd_ < 0) throw disconnected("please run connect() first");
  SmtpReply r;
  std::vector<std::string> lines;
  for (std::size_t count = 0;; ++count) {
    if (count >= kMaxReplyLines) {
      close();
      throw SmtpError::reply("SMTPResponseException", SmtpFailure::Protocol, 500, "Reply too long.");
    }
    const std::string line = read_line();
    std::string rest = line.size() > 4 ? line.substr(4) : std::string();
    while (!rest.empty() && std::strchr(" \t\r\n", rest.back())) rest.pop_back();
    std::size_t b = 0;
    while (b < rest.size() && std::strchr(" \t\r\n", rest[b])) ++b;
    lines.push_back(rest.substr(b));
    const std::string code = line.substr(0, 3);
    int value = -1;
    bool ok = code.size() == 3;
    for (char c : code) ok = ok && std::isdigit(static_cast<unsigned char>(c));
    if (!ok) {
      r.code = -1;
      break;
    }
    value = std::stoi(code);
    r.code = value;
    if (line.size() < 4 || line[3] != '-') break;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) r.text += "\n";
    r.text += lines[i];
  }
  return r;
}

// Called before the value is sent, so it is already on record when the reply arrives.
void SmtpClient::remember_secret(std::string secret) {
  if (!secret.empty()) secrets_.push_back(std::move(secret));
}

// A CR or LF inside the line would reach the server as a second command, so such input is refused
// before anything is written. On success exactly one reply is consumed, which keeps commands and
// replies in step.
SmtpReply SmtpClient::command(std::string_view line) {
  if (line.find_first_of(std::string_view("\r\n", 2)) != std::string_view::npos)
    throw SmtpError("ValueError", SmtpFailure::Other,
                    "command and arguments contain prohibited newline characters");
  if (line.find('\0') != std::string_view::npos)
    throw SmtpError("ValueError", SmtpFailure::Other, "command and arguments contain prohibited NUL characters");
  std::string out(line);
  out += "\r\n";
  send_all(out);
  return read_reply();
}

// Greets the server once; helo_done_ turns later calls into no-ops until starttls() resets it.
// Only a 250 to EHLO sets esmtp_ and fills features_; another 2xx counts as greeted without
// extensions, and other codes fall back to HELO.
void SmtpClient::ehlo_or_helo_if_needed() {
  if (helo_done_) return;
  const std::string& name = local_name();
  if (name.find_first_of("\r\n") != std::string::npos)
    throw SmtpError("ValueError", SmtpFailure::Other, "command and arguments contain prohibited newline characters");
  SmtpReply r = command("EHLO " + name);
  if (r.code == -1 && r.text.empty()) {
    close();
    throw disconnected("Server not connected");
  }
  helo_done_ = true;
  features_.clear();
  esmtp_ = false;
  if (r.code == 250) {
    esmtp_ = true;
    // The first line of the reply is the server's own greeting, so parsing starts after the first
    // line break. A line "SIZE 1000" is stored as size with the value 1000.
    std::size_t start = r.text.find('\n');
    while (start != std::string::npos) {
      const std::size_t end = r.text.find('\n', start + 1);
      const std::string each = r.text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
      start = end;
      const std::string low = lower(each);
      // The older AUTH=LOGIN spelling is merged with the AUTH lines, and values are appended,
      // since a server may send both.
      if (low.rfind("auth=", 0) == 0) {
        features_["auth"] += " " + each.substr(5);
        continue;
      }
      std::size_t k = 0;
      while (k < each.size() && (std::isalnum(static_cast<unsigned char>(each[k])) || (k > 0 && each[k] == '-'))) ++k;
      if (k == 0) continue;
      const std::string feature = lower(each.substr(0, k));
      std::string params = k < each.size() ? each.substr(k + 1) : std::string();
      while (!params.empty() && params.back() == ' ') params.pop_back();
      if (feature == "auth")
        features_[feature] += " " + params;
      else
        features_[feature] = params;
    }
    return;
  }
  if (r.code >= 200 && r.code <= 299) return;
  SmtpReply h = command("HELO " + name);
  if (h.code < 200 || h.code > 299) throw SmtpError::reply("SMTPHeloError", SmtpFailure::Protocol, h.code, h.text);
}

bool SmtpClient::has_extension(std::string_view name) const { return features_.count(lower(name)) > 0; }

const std::string& SmtpClient::extension(std::string_view name) const {
  static const std::string none;
  auto it = features_.find(lower(name));
  return it == features_.end() ? none : it->second;
}

void SmtpClient::starttls() {
  ehlo_or_helo_if_needed();
  if (!has_extension("starttls"))
    throw SmtpError("SMTPNotSupportedError", SmtpFailure::Protocol, "STARTTLS extension not supported by server.");
  const SmtpReply r = command("STARTTLS");
  if (r.code != 220) throw SmtpError::reply("SMTPResponseException", SmtpFailure::Protocol, r.code, r.text);
  inbuf_.clear();  // nothing said before the handshake may count after it
  handshake();
  // What the server said in clear text no longer counts; the next operation sends EHLO again over
  // TLS and learns the extensions offered there.
  helo_done_ = false;
  esmtp_ = false;
  features_.clear();
}

// Calls answer() once for the initial response and once per 334. The count starts at 1 for the
// initial response, so answering the fifth 334 makes it 6 and ends the exchange. 235 means
// accepted and 503 already authenticated; other codes raise the Authentication error, after which
// login() may try another mechanism.
void SmtpClient::auth(const std::string& mechanism, const std::function<std::string()>& answer) {
  ehlo_or_helo_if_needed();
  SmtpReply r = command("AUTH " + mechanism + " " + vt::base64::encode(answer()));
  int challenges = 1;
  while (r.code == 334) {
    ++challenges;
    r = command(vt::base64::encode(answer()));
    if (challenges > kMaxChallenges)
      throw SmtpError::reply_after("SMTPException", SmtpFailure::Protocol,
                                   "Server AUTH mechanism infinite loop. Last response: ", r.code, r.text)
          .from_auth();
  }
  if (r.code == 235 || r.code == 503) return;
  throw SmtpError::reply("SMTPAuthenticationError", SmtpFailure::Authentication, r.code, r.text).from_auth();
}

// Tries the mechanisms in a fixed order, whatever order the server lists: an offer of "LOGIN
// PLAIN" leads to PLAIN first. Only an Authentication failure moves on to the next one; a lost
// connection or protocol error leaves at once. Names are compared case-sensitively.
void SmtpClient::login(const std::string& user, const std::string& password) {
  ehlo_or_helo_if_needed();
  if (!has_extension("auth"))
    throw SmtpError("SMTPNotSupportedError", SmtpFailure::Protocol, "SMTP AUTH extension not supported by server.");
  std::vector<std::string> advertised;
  {
    const std::string& list = extension("auth");
    std::size_t i = 0;
    while (i < list.size()) {
      while (i < list.size() && std::isspace(static_cast<unsigned char>(list[i]))) ++i;
      std::size_t j = i;
      while (j < list.size() && !std::isspace(static_cast<unsigned char>(list[j]))) ++j;
      if (j > i) advertised.push_back(list.substr(i, j - i));
      i = j;
    }
  }
  std::vector<std::string> methods;
  for (const char* m : {"CRAM-MD5", "PLAIN", "LOGIN"})
    if (std::find(advertised.begin(), advertised.end(), m) != advertised.end()) methods.emplace_back(m);
  if (methods.empty()) throw SmtpError("SMTPException", SmtpFailure::Protocol, "No suitable authentication method found.");
  remember_secret(password);
  std::optional<SmtpError> last;
  for (const auto& method : methods) {
    try {
      if (method == "CRAM-MD5") {
        SmtpReply r = command("AUTH CRAM-MD5");
        if (r.code == 334) {
          std::string challenge;
          try {
            challenge = vt::base64::decode(r.text);
          } catch (const vt::Error&) {
            challenge.clear();
          }
          auto respond = [&](const std::string& ch) {
            const std::string answer = cram_md5_response(user, password, ch);
            const std::string encoded = vt::base64::encode(answer);
            remember_secret(answer);
            remember_secret(encoded);
            return command(encoded);
          };
          r = respond(challenge);
          // The first answer is already sent and counted, so the loop runs with count 2 to 5: at
          // most four more answers, five in all.
          int count = 2;
          while (r.code == 334 && count <= kMaxChallenges) {
            ++count;
            r = respond(vt::base64::decode(r.text));
          }
          if (r.code == 334)
            throw SmtpError::reply_after("SMTPException", SmtpFailure::Protocol,
                                         "Server AUTH mechanism infinite loop. Last response: ", 334, r.text)
                .from_auth();
        }
        if (r.code != 235 && r.code != 503)
          throw SmtpError::reply("SMTPAuthenticationError", SmtpFailure::Authentication, r.code, r.text).from_auth();
      } else if (method == "PLAIN") {
        // std::string("\0", 1) is needed because the literal alone would convert to an empty
        // string. The result is NUL, user, NUL, password, with the authorization identity left
        // empty.
        const std::string initial = std::string("\0", 1) + user + std::string("\0", 1) + password;
        remember_secret(initial);
        remember_secret(vt::base64::encode(initial));
        auth("PLAIN", [&] { return initial; });
      } else {
        int step = 0;
        remember_secret(vt::base64::encode(password));
        // The user name goes with the AUTH command itself; each later 334 is answered with the
        // password.
        auth("LOGIN", [&] { return step++ == 0 ? user : password; });
      }
      return;
    } catch (const SmtpError& e) {
      if (e.kind() != SmtpFailure::Authentication) throw;
      last = e;
    }
  }
  // `last` is set here: methods is not empty, and each pass returns, throws or stores its error.
  throw *last;
}

// Clears the aborted transaction without hiding why it failed: a lost connection is ignored so
// that the caller can throw its own error. The reply code is not looked at.
void SmtpClient::rset_quietly() {
  try {
    command("RSET");
  } catch (const SmtpError& e) {
    if (e.kind() != SmtpFailure::ServerDisconnected) throw;
  }
}

// Returns the recipients refused while others were accepted, and throws when none is left. Paths
// are built before any traffic, so a malformed address leaves the session untouched. With
// pipelining the work passes to sendmail_pipelined().
std::vector<RefusedRecipient> SmtpClient::sendmail(const std::string& from, const std::vector<std::string>& recipients,
                                                   std::string_view message) {
  // Only the address goes between "<" and ">": nothing around it (a line
  // break, "> NOTIFY=NEVER") can become a command or a parameter.
  std::string from_path;
  std::vector<std::string> paths;
  try {
    from_path = "<" + envelope_sender(from) + ">";
    for (const auto& r : recipients) paths.push_back("<" + envelope_address(r, "recipient") + ">");
  } catch (const vt::ValueError& e) {
    throw SmtpError("ValueError", SmtpFailure::Other, e.what());
  }
  ehlo_or_helo_if_needed();
  std::string options;
  bool international = !is_ascii(from_path);
  for (const auto& p : paths) international = international || !is_ascii(p);
  if (international) {
    if (!has_extension("smtputf8"))
      throw SmtpError("SMTPNotSupportedError", SmtpFailure::Protocol,
                      "One or more source or delivery addresses require internationalized email support, but the "
                      "server does not advertise the required SMTPUTF8 capability");
    options += " SMTPUTF8 BODY=8BITMIME";
  }
  // SIZE is put in front and counts the message before dot_stuffed() is applied, e.g. SIZE=1200
  // SMTPUTF8 BODY=8BITMIME.
  if (esmtp_ && has_extension("size")) options = " SIZE=" + std::to_string(message.size()) + options;
  if (esmtp_ && has_extension("pipelining"))
    return sendmail_pipelined(from, from_path, options, recipients, paths, message);
  SmtpReply r = command("MAIL FROM:" + from_path + options);
  if (r.code != 250) {
    // 421 announces that the server is closing, so an RSET would find nobody to answer it.
    if (r.code == 421)
      close();
    else
      rset_quietly();
    throw SmtpError::sender_refused(r.code, r.text, from);
  }
  std::vector<RefusedRecipient> refused;
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    const std::string& to = recipients[i];
    r = command("RCPT TO:" + paths[i]);
    if (r.code != 250 && r.code != 251) refused.push_back({to, r.code, r.text});
    if (r.code == 421) {
      close();
      throw SmtpError::recipients_refused(refused);
    }
  }
  // An empty recipients list ends here as well, since 0 equals 0.
  if (refused.size() == recipients.size()) {
    rset_quietly();
    throw SmtpError::recipients_refused(refused);
  }
  r = command("DATA");
  if (r.code != 354) throw SmtpError::reply("SMTPDataError", SmtpFailure::Protocol, r.code, r.text);
  // dot_stuffed() has to leave the text ending in a line break, because the final dot must stand
  // on a line of its own.
  std::string payload = dot_stuffed(message);
  payload += ".\r\n";
  send_all(payload);
  r = read_reply();
  if (r.code != 250) {
    if (r.code == 421)
      close();
    else
      rset_quietly();
    throw SmtpError::reply("SMTPDataError", SmtpFailure::Protocol, r.code, r.text);
  }
  return refused;
}

// RFC 2920: MAIL, every RCPT and DATA in one write, their replies read in
// order; the outcome is judged as for the one-by-one exchange.
std::vector<RefusedRecipient> SmtpClient::sendmail_pipelined(const std::string& from, const std::string& from_path,
                                                             const std::string& options,
                                                             const std::vector<std::string>& recipients,
                                                             const std::vector<std::string>& paths,
                                                             std::string_view message) {
  std::string batch = "MAIL FROM:" + from_path + options + "\r\n";
  for (const auto& p : paths) batch += "RCPT TO:" + p + "\r\n";
  batch += "DATA\r\n";
  send_all(batch);
  // Each command in the batch gets a reply, even after a refusal: three recipients mean five
  // replies to read. Leaving one unread would pair later commands with the wrong replies.
  const SmtpReply mail = read_reply();
  std::vector<RefusedRecipient> refused;
  bool closed = false;
  for (const auto& to : recipients) {
    const SmtpReply r = read_reply();
    if (r.code != 250 && r.code != 251) refused.push_back({to, r.code, r.text});
    if (r.code == 421) closed = true;
  }
  const SmtpReply data = read_reply();
  if (data.code == 354) {
    // The server wants the message whatever came before: end it empty when refusing.
    if (mail.code != 250 || refused.size() == recipients.size()) {
      // The reply to the empty message is read and ignored, so the RSET that may follow gets its
      // own.
      send_all(".\r\n");
      read_reply();
    }
  }
  // The refused sender is reported first, since rejected recipients may be no more than its
  // consequence.
  if (mail.code != 250) {
    if (mail.code == 421)
      close();
    else
      rset_quietly();
    throw SmtpError::sender_refused(mail.code, mail.text, from);
  }
  if (closed) {
    close();
    throw SmtpError::recipients_refused(refused);
  }
  if (refused.size() == recipients.size()) {
    rset_quietly();
    throw SmtpError::recipients_refused(refused);
  }
  if (data.code != 354) throw SmtpError::reply("SMTPDataError", SmtpFailure::Protocol, data.code, data.text);
  std::string payload = dot_stuffed(message);
  payload += ".\r\n";
  // The session ends here either way: QUIT goes in the same write.
  if (quit_after_data_) {
    payload += "QUIT\r\n";
    // quit() then only reads the reply instead of sending QUIT a second time, and a refused
    // message below is not followed by RSET.
    quit_pending_ = true;
  }
  send_all(payload);
  const SmtpReply r = read_reply();
  if (r.code != 250) {
    if (r.code == 421)
      close();
    else if (!quit_pending_)
      rset_quietly();
    throw SmtpError::reply("SMTPDataError", SmtpFailure::Protocol, r.code, r.text);
  }
  return refused;
}

SmtpReply SmtpClient::noop() { return command("NOOP"); }

// Returns nullopt when nothing is open or the server hangs up before replying. The socket is
// closed after a normal reply and also before another SmtpError is rethrown.
std::optional<SmtpReply> SmtpClient::quit() {
  if (fd_ < 0) return std::nullopt;
  std::optional<SmtpReply> out;
  try {
    out = quit_pending_ ? read_reply() : command("QUIT");
  } catch (const SmtpError& e) {
    if (e.kind() != SmtpFailure::ServerDisconnected) {
      close();
      throw;
    }
    out.reset();
  }
  close();
  return out;
}

}  // namespace vt::email
