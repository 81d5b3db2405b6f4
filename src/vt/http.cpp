/*
 * Guards both ends of a libcurl transfer: what may be sent where, and how much of a peer's reply
 * or error text is kept. Bad settings and arguments raise vt::ValueError, while limit_transfer and
 * route_transfer write the limits and the proxy choice onto the caller's handle. The credential
 * rule and the proxy choice read a URL through the same helper and share one loopback test.
 * Nothing here keeps state between calls; the running byte count lives in the caller's ReplyLimit.
 */
#include "vt/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "vt/env.hpp"
#include "vt/errors.hpp"
#include "vt/utf8.hpp"

namespace vt::http {

namespace {

constexpr const char* kReplySetting = "VT_HTTP_MAX_REPLY_BYTES";

// Valid UTF-8 of `text`: each malformed byte and each surrogate becomes U+FFFD.
std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = i;
    char32_t cp = 0;
    if (vt::text::decode_utf8(text, j, cp) && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      out.append(text.substr(i, j - i));
      i = j;
    } else {
      vt::text::append_utf8(out, 0xFFFD);
      // A step of at least one byte keeps the loop moving when the decoder leaves j at i.
      i = j > i ? j : i + 1;
    }
  }
  return out;
}

}  // namespace

std::size_t max_reply_bytes() {
  auto value = vt::env::get(kReplySetting);
  if (!value || value->empty()) return kDefaultMaxReplyBytes;
  std::size_t parsed = 0;
  // At most 18 digits keep the value below 10^18, which a 64-bit size_t holds, so the
  // multiplication cannot wrap. Signs, spaces and suffixes such as "64M" fail the digit test.
  bool ok = value->size() <= 18;
  for (char c : *value) {
    if (c < '0' || c > '9') ok = false;
    if (ok) parsed = parsed * 10 + static_cast<std::size_t>(c - '0');
  }
  if (!ok || parsed == 0)
    throw vt::ValueError(std::string(kReplySetting) + " must be a positive whole number of bytes");
  return parsed;
}

double checked_timeout(double seconds, std::string_view what) {
  // NaN needs the isfinite test: both comparisons are false for it, so they would let it through.
  if (!std::isfinite(seconds) || seconds <= 0.0 || seconds > kMaxTimeoutSeconds)
    throw vt::ValueError(std::string(what) + " must be a finite number of seconds above 0 and at most 86400");
  return seconds;
}

void check_header_value(std::string_view value, std::string_view what) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw vt::ValueError(std::string(what) + " must not contain CR, LF or NUL characters");
}

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // An empty secret matches at every position, so the replacement loop would never end.
    if (secret.empty()) continue;
    for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos))
      text.replace(pos, secret.size(), "***");
  }
  return text;
}

// Scrubbing must see the raw text, as a cut or a replaced byte could leave part of a secret that
// no longer matches. The cut comes last because U+FFFD takes three bytes and can lengthen the
// text.
std::string error_excerpt(std::string_view text, const std::vector<std::string>& secrets, std::size_t max_bytes) {
  std::string out = valid_utf8(scrub(std::string(text), secrets));
  if (out.size() > max_bytes) {
    // out[cut] is the first byte dropped. With a limit of 300 and a three-byte character at 299 to
    // 301, byte 300 is a continuation, so the cut moves back to 299 and the whole character goes.
    std::size_t cut = max_bytes;
    while (cut > 0 && vt::text::is_continuation(static_cast<unsigned char>(out[cut]))) --cut;
    out.resize(cut);
  }
  return out;
}

std::string ReplyLimit::message() const {
  return "HTTP reply is larger than the limit of " + std::to_string(max_) + " bytes";
}

void append_reply_piece(std::string& body, std::string_view piece, std::size_t max_bytes, long long declared) {
  const std::size_t need = body.size() + piece.size();
  if (need > body.capacity()) {
    std::size_t want;
    // The sign is tested before the cast, which would turn -1 into a huge length. A declared
    // length already overrun by the pieces is ignored.
    if (declared >= 0 && static_cast<unsigned long long>(declared) <= max_bytes &&
        static_cast<std::size_t>(declared) >= need) {
      want = static_cast<std::size_t>(declared);
    } else {
      want = std::max(need, body.capacity() * 2);
      // With a ceiling of 100 and a capacity of 30, doubling gives 60, which is over half, so 100
      // is reserved and no further growth is needed.
      if (want > max_bytes / 2) want = std::max(need, max_bytes);
    }
    body.reserve(want);
  }
  body.append(piece);
}

void limit_transfer(CURL* c, double timeout_s, const ReplyLimit& limit) {
  const double ms = checked_timeout(timeout_s) * 1000.0;
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Never follow redirects: a credential must not travel to another host.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // libcurl takes 0 as no time-out at all, so 0.0004 s, which would truncate to 0 ms, is raised to
  // 1 ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(1.0, ms)));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::clamp(ms, 1.0, 30000.0)));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit.max_bytes()));
}

bool stopped_by_limit(CURLcode rc, const ReplyLimit& limit) {
  // A write callback can fail for other reasons with the same code, so a write error counts only
  // when the limit recorded an overrun.
  return rc == CURLE_FILESIZE_EXCEEDED || (rc == CURLE_WRITE_ERROR && limit.exceeded());
}

bool is_loopback_host(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.find('\0') != std::string::npos) return false;
  std::string lowered = h;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lowered == "localhost") return true;
  unsigned char v4[4];
  if (::inet_pton(AF_INET, h.c_str(), v4) == 1) return v4[0] == 127;  // dotted decimal only
  in6_addr v6;
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

namespace {

struct SchemeHost {
  std::string scheme, host;  // scheme lower-cased; both empty when the URL does not parse
};

// As libcurl reads the URL it is given, so the rule judges what is sent.
// `as_sent`: a URL without a scheme is read with the one libcurl guesses
// for it (http for most hosts), as a transfer would go out.
SchemeHost scheme_host(std::string_view url, bool as_sent = false) {
  SchemeHost out;
  if (url.find('\0') != std::string_view::npos) return out;
  CURLU* u = curl_url();
  if (!u) return out;
  // Without the flags a URL lacking a scheme fails to parse and both fields stay empty; with them
  // "localhost/x" reads as http and localhost.
  const unsigned int flags = as_sent ? CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME : 0;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), flags) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) out.scheme = part, curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) out.host = part, curl_free(part);
  }
  curl_url_cleanup(u);
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

bool may_carry_credentials(std::string_view url) {
  const SchemeHost u = scheme_host(url);
  // An unparsed URL has an empty scheme and so fails both tests.
  if (u.scheme == "https") return !u.host.empty();
  return u.scheme == "http" && is_loopback_host(u.host);
}

void route_transfer(CURL* c, std::string_view url) {
  // Headers set for the host stay off a proxy's CONNECT (libcurl's default, made sure of).
  curl_easy_setopt(c, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  const SchemeHost u = scheme_host(url, true);
  if (u.scheme == "http" && is_loopback_host(u.host)) {
    // An empty proxy overrides every proxy variable; "*" exempts every host.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
}

}  // namespace vt::http
