/*
 * Turns a store URI into host and port, tests that endpoint with a plain TCP connect, and writes
 * the error texts and Milvus expressions used around the provider. Nothing is remembered between
 * calls. The probe reports failure by throwing: connect_once throws for one address, tcp_probe
 * catches that and moves to the next, and the last reason leaves as one ProbeError. Filters are
 * built in layers, literal into list into logical_id_filter, so quoting is settled in one place.
 */
#include "core/vectorstore/embedding_shelf.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "vt/json.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::vectorstore {

// Defined out of line so that the class's vtable and type information are emitted here, once,
// rather than in each file that includes the header.
ProbeError::~ProbeError() = default;

namespace {

bool is_scheme_char(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// The network location of urlsplit: after "//", up to the first / ? or #.
std::string netloc_of(std::string_view url) {
  std::size_t colon = url.find(':');
  // The text before the first colon counts as a scheme only if its characters allow it. In
  // "//box:19530" that text is "//box", whose slashes rule it out, so nothing is cut and the
  // netloc is "box:19530".
  if (colon != std::string_view::npos && colon > 0) {
    bool scheme = true;
    for (std::size_t i = 0; i < colon; ++i) scheme = scheme && is_scheme_char(url[i], i == 0);
    if (scheme) url.remove_prefix(colon + 1);
  }
  if (url.substr(0, 2) != "//") return {};
  url.remove_prefix(2);
  std::size_t end = url.find_first_of("/?#");
  return std::string(url.substr(0, end));
}

std::string errno_text(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

// One address: non-blocking connect, then poll for at most `timeout_ms`.
void connect_once(const addrinfo* ai, int timeout_ms) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) throw ProbeError(errno_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return;
  if (errno != EINPROGRESS) throw ProbeError(errno_text(errno));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Taken anew on each pass, so a poll cut short by a signal resumes with the time left rather
    // than the full time-out. Less than one millisecond rounds down to 0 and counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw ProbeError("timed out");
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ProbeError(errno_text(errno));
    if (n == 0) throw ProbeError("timed out");
    // The socket also turns writable when the connect has failed; SO_ERROR tells the two apart.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) throw ProbeError(errno_text(err));
    return;
  }
}

}  // namespace

UriHostPort uri_host_port(std::string_view uri) {
  std::string text(uri);
  if (text.find("://") == std::string::npos) text = "//" + text;
  std::string netloc = netloc_of(text);
  UriHostPort out;
  if (netloc.empty()) return out;
  // Cuts at the last "@", so a password that itself holds an "@" does not leak into the host.
  std::string hostinfo = netloc.substr(netloc.rfind('@') == std::string::npos ? 0 : netloc.rfind('@') + 1);
  std::string hostname, port;
  if (auto open = hostinfo.find('['); open != std::string::npos) {
    // The IPv6 form: "[::1]:19530" gives host "::1" and port "19530". Without the closing bracket
    // the remainder is the host and no port is read.
    std::string bracketed = hostinfo.substr(open + 1);
    auto close = bracketed.find(']');
    hostname = bracketed.substr(0, close);
    if (close != std::string::npos) {
      std::string rest = bracketed.substr(close + 1);
      if (auto c = rest.find(':'); c != std::string::npos) port = rest.substr(c + 1);
    }
  } else {
    auto c = hostinfo.find(':');
    hostname = hostinfo.substr(0, c);
    if (c != std::string::npos) port = hostinfo.substr(c + 1);
  }
  if (!hostname.empty()) out.host = vt::text::lower(hostname);
  if (!port.empty()) {
    bool digits = true;
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    if (!digits) throw vt::ValueError("Port could not be cast to integer value as " + vt::py::repr_str(port));
    // The length test runs first, so stoll sees at most six digits and cannot overflow.
    if (port.size() > 6 || std::stoll(port) > 65535) throw vt::ValueError("Port out of range 0-65535");
    out.port = std::stoll(port);
  }
  return out;
}

void tcp_probe(const std::string& host, std::int64_t port, double timeout_seconds) {
  // c_str() would end at the null, and a shorter, different host name would be looked up.
  if (host.find('\0') != std::string::npos) throw ProbeError("embedded null character in host");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) throw ProbeError(errno_text(errno));
    throw ProbeError("[Errno " + std::to_string(rc) + "] " + ::gai_strerror(rc));
  }
  struct Freer {
    addrinfo* p;
    ~Freer() { ::freeaddrinfo(p); }
  } freer{found};
  const int timeout_ms = static_cast<int>(std::max(0.0, timeout_seconds) * 1000.0);
  std::string last = "getaddrinfo returns an empty list";
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    try {
      connect_once(ai, timeout_ms);
      return;
    } catch (const ProbeError& e) {
      // Kept in case no later address answers; the caller sees the reason of the last address
      // tried.
      last = e.what();
    }
  }
  throw ProbeError(last);
}

std::string whole_seconds(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", seconds);
  return buf;
}

std::string blocked_message(const Endpoint& target, double window_seconds) {
  return "vector store endpoint " + target.first + ":" + std::to_string(target.second) +
         " was unreachable moments ago; failing fast (re-checked every " + whole_seconds(window_seconds) + "s).";
}

std::string unreachable_message(const Endpoint& target, const std::string& reason) {
  return "vector store endpoint " + target.first + ":" + std::to_string(target.second) + " is unreachable (" +
         reason + "); failing fast instead of blocking on the provider connect.";
}

std::string connect_failed_message(const std::string& reason) {
  return "vector store provider connect failed or timed out (" + reason + ").";
}

std::string connect_timeout_text(double timeout_seconds) {
  return "vector store connect exceeded " + whole_seconds(timeout_seconds) + "s";
}

std::string milvus_text_literal(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  const auto escape = [&](char kind, char32_t cp, int digits) {
    out += '\\';
    out += kind;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xF];
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    if (!vt::text::decode_utf8(text, i, cp) || (cp >= 0xD800 && cp <= 0xDFFF))
      throw vt::ValueError("a Milvus string cannot hold a lone surrogate: " + vt::py::repr_str(std::string(text)));
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) escape('u', cp, 4);
        else if (cp < 0x80) out += static_cast<char>(cp);
        else if (cp <= 0xFFFF) escape('u', cp, 4);
        else escape('U', cp, 8);
    }
  }
  out += '"';
  return out;
}

std::string milvus_text_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += milvus_text_literal(texts[i]);
  }
  return out + "]";
}

std::string logical_id_filter(const std::vector<std::string>& ids) {
  const std::string j = milvus_text_list(ids);
  return "metadata[\"__doc_id__\"] in " + j + " or metadata[\"id\"] in " + j;
}

// For 1100 items and a batch of 512 the result is (0, 512), (512, 512), (1024, 76). A batch of 0
// is raised to 1, as the loop would not advance otherwise; a count of 0 gives no slices.
std::vector<std::pair<std::size_t, std::size_t>> slices(std::size_t count, std::size_t batch) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (batch == 0) batch = 1;
  for (std::size_t at = 0; at < count; at += batch) out.emplace_back(at, std::min(batch, count - at));
  return out;
}

}  // namespace vt::vectorstore
