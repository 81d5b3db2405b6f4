/*
 * Builds mail messages as trees of parts and turns them into bytes. The factories choose content
 * type, charset and transfer encoding and store the body already encoded; finish() then turns
 * those fields into headers once, attach() finishes a child before storing it, and as_bytes()
 * reserves space by size_hint() and lets write() recurse through the tree. Header text given to
 * add_header() is checked on entry, because write() does not check it again. The remaining
 * functions stuff SMTP bodies, make message ids and look up the local host name once per process.
 */
#include "core/integrations/email/mime.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "vt/base64.hpp"
#include "vt/clock.hpp"
#include "vt/utf8.hpp"

namespace vt::email {

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::uint64_t random64() {
  // Each thread owns a generator, so no lock is needed. The pid goes into the upper 32 bits of the
  // seed, which the 32-bit value of random_device does not reach.
  static thread_local std::mt19937_64 gen{std::random_device{}() ^ (static_cast<std::uint64_t>(::getpid()) << 32)};
  return gen();
}

// Python's codec error for text that cannot be written as UTF-8: a lone
// surrogate kept in its three-byte form, or bytes that are no UTF-8 at all.
void check_utf8(std::string_view s) {
  // i counts bytes and position counts code points, as Python indexes text: a surrogate after "aé"
  // is reported at position 2, though its byte offset is 3.
  std::size_t i = 0, position = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // ED followed by A0 to BF is a surrogate in three-byte form. It is tested before the general
    // decoder so that the message can name the code point: ED A0 80 gives d800.
    if (c == 0xED && i + 2 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0) {
      const unsigned cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                          (static_cast<unsigned char>(s[i + 2]) & 0x3F);
      char hex[8];
      std::snprintf(hex, sizeof hex, "%04x", cp);
      throw vt::ValueError(std::string("'utf-8' codec can't encode character '\\u") + hex + "' in position " +
                           std::to_string(position) + ": surrogates not allowed");
    }
    char32_t cp = 0;
    std::size_t j = i;
    if (!vt::text::decode_utf8(s, j, cp)) throw vt::ValueError("'utf-8' codec can't encode text: invalid UTF-8");
    i = j;
    ++position;
  }
}

// Lines of at most 998 octets between CRLFs keep 7bit legal.
bool short_lines(std::string_view s) {
  // Either break character resets the count and is not counted itself, so a line of 998 characters
  // passes and one of 999 fails.
  std::size_t run = 0;
  for (char c : s) {
    if (c == '\n' || c == '\r') {
      run = 0;
    } else if (++run > 998) {
      return false;
    }
  }
  return true;
}

// CR, LF and CRLF each become one CRLF: "a\rb\nc" gives "a\r\nb\r\nc\r\n". Empty text stays empty.
std::string crlf_text(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 32 + 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  // A body ends with a line break, so the message goes to a relay as it is.
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  return out;
}

std::string new_boundary() {
  char buf[40];
  // The remainder has at most 19 digits and shorter ones are zero-padded, so the length is
  // constant and fits the buffer with its terminator.
  std::snprintf(buf, sizeof buf, "===============%019llu==",
                static_cast<unsigned long long>(random64() % 9223372036854775807ULL));
  return buf;
}

void check_header_text(std::string_view s) {
  if (s.find_first_of("\r\n") != std::string_view::npos) throw vt::ValueError(kHeaderLineBreak);
}

// Folds an ASCII header line at blanks so that lines stay near 78 columns;
// a word longer than that stays whole.
void fold_into(std::string& out, std::string_view line) {
  std::size_t col = 0, start = 0;
  while (start < line.size()) {
    // The search begins one past start because a piece carries its leading blank; finding that
    // blank again would give an empty piece and an endless loop.
    std::size_t next = line.find(' ', start + 1);
    if (next == std::string_view::npos) next = line.size();
    const std::string_view piece = line.substr(start, next - start);
    // A break comes only before a blank, which then serves as the white space a continuation line
    // must begin with. At column 70 a piece of 9 characters would reach 79, so it moves to the
    // next line.
    if (col > 0 && col + piece.size() > 78 && piece.front() == ' ') {
      out += "\r\n";
      col = 0;
    }
    out += piece;
    col += piece.size();
    start = next;
  }
}

// Splits an address list at commas outside quoted strings, comments and
// angle brackets, as the address parser reads them (a backslash quotes the
// next character in the first two, comments nest).
std::vector<std::string_view> split_addresses(std::string_view v) {
  // For example, "Doe, Jo" <a>, b gives two items, because the comma inside the quotes does not
  // split. The blank before b stays with its item.
  std::vector<std::string_view> out;
  bool quoted = false;
  int comment = 0;
  int angle = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (quoted || comment > 0) {
      if (c == '\\') {
        ++i;
      } else if (quoted) {
        if (c == '"') quoted = false;
      } else if (c == '(') {
        ++comment;
      } else if (c == ')') {
        --comment;
      }
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '(') comment = 1;
    if (c == '<') ++angle;
    // A stray closing bracket is ignored; a negative depth would stop later commas from splitting.
    if (c == '>' && angle > 0) --angle;
    if (c == ',' && angle == 0) {
      out.push_back(v.substr(start, i - start));
      start = i + 1;
    }
  }
  // The text after the last comma is an item too, so an empty value gives one empty item.
  out.push_back(v.substr(start));
  return out;
}

bool is_address_header(std::string_view name) {
  for (const char* n : {"From", "To", "Cc", "Reply-To", "Sender", "Bcc"})
    if (iequals(name, n)) return true;
  return false;
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// An address header: each display name that is not ASCII becomes encoded
// words; the addresses themselves stay as they are.
std::string encode_addresses(std::string_view value) {
  std::string out;
  bool first = true;
  for (std::string_view item : split_addresses(value)) {
    if (!first) out += ",";
    first = false;
    const auto lt = item.rfind('<');
    if (is_ascii(item) || lt == std::string_view::npos) {
      out += item;
      continue;
    }
    std::string display = trim(item.substr(0, lt));
    // The quotes and backslashes are syntax, not part of the name, so they are removed before
    // encoding: "Zoë \"Z\"" is encoded as Zoë "Z".
    if (display.size() >= 2 && display.front() == '"' && display.back() == '"') {
      std::string unq;
      for (std::size_t i = 1; i + 1 < display.size(); ++i) {
        // The bound keeps a backslash just before the closing quote from pulling that quote into
        // the name.
        if (display[i] == '\\' && i + 2 < display.size()) ++i;
        unq += display[i];
      }
      display = unq;
    }
    // trim() took the blanks before the name away, so the ones that followed the comma are put
    // back here.
    const std::size_t lead = item.find_first_not_of(' ');
    if (lead != std::string_view::npos && lead > 0) out += item.substr(0, lead);
    if (!display.empty()) out += encoded_words(display) + " ";
    out += item.substr(lt);
  }
  return out;
}

// Works byte by byte on the UTF-8 form: é is C3 A9 and becomes %C3%A9, a blank becomes %20.
std::string percent_2231(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

// With its 12 characters of framing a full word is 72 long. 100 ASCII bytes give three words, of
// 45, 45 and 10 bytes.
std::string encoded_words(std::string_view text) {
  // 45 bytes of UTF-8 make 60 base64 characters: each word stays within
  // the 75-character limit, and no character is split between words.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = std::min(text.size(), i + 45);
    while (end < text.size() && end > i && vt::text::is_continuation(static_cast<unsigned char>(text[end]))) --end;
    // Backing up reaches i only after 45 continuation bytes in a row, which no valid UTF-8 has.
    // Cutting there anyway keeps the loop moving.
    if (end == i) end = std::min(text.size(), i + 45);
    // Readers drop the white space between adjacent encoded words, so this fold adds no blank to
    // the decoded text.
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?b?" + vt::base64::encode(text.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

std::string encode_header(std::string_view name, std::string_view value) {
  std::string out;
  out.reserve(name.size() + value.size() + 8);
  if (is_ascii(value)) {
    // The name is folded together with the value, so its length counts towards the first line's 78
    // columns.
    fold_into(out, std::string(name) + ": " + std::string(value));
  } else if (is_address_header(name)) {
    // Encoding the whole value would hide the addresses inside encoded words, so this branch
    // converts display names alone.
    out += name;
    out += ": ";
    out += encode_addresses(value);
  } else {
    out += name;
    out += ": ";
    out += encoded_words(value);
  }
  out += "\r\n";
  return out;
}

// A short last line gets its CRLF too: 60 bytes make 80 characters, written as lines of 76 and 4.
// Empty data gives an empty string.
std::string base64_lines(std::string_view data) {
  const std::string flat = vt::base64::encode(data);
  std::string out;
  out.reserve(flat.size() + (flat.size() / 76 + 1) * 2);
  for (std::size_t i = 0; i < flat.size(); i += 76) {
    out.append(flat, i, 76);
    out += "\r\n";
  }
  return out;
}

std::string dot_stuffed(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 64 + 4);
  // True from the start, so a dot that opens the data is doubled as well: ".a\n.b" gives
  // "..a\r\n..b\r\n".
  bool line_start = true;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (line_start && c == '.') out += '.';
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
      line_start = true;
    } else if (c == '\n') {
      out += "\r\n";
      line_start = true;
    } else {
      out += c;
      line_start = false;
    }
  }
  // Data that already ends in a line break gets no second one, while empty data becomes a single
  // CRLF.
  if (!line_start || out.empty()) out += "\r\n";
  return out;
}

MimePart MimePart::multipart(std::string_view subtype) {
  MimePart p;
  p.content_type_ = "multipart/" + std::string(subtype);
  // A non-empty boundary is what makes is_multipart() true and sends write() into the child parts.
  p.boundary_ = new_boundary();
  return p;
}

MimePart MimePart::text(std::string_view text, std::string_view subtype, bool ascii_charset) {
  check_utf8(text);
  MimePart p;
  p.content_type_ = "text/" + std::string(subtype);
  const bool ascii = is_ascii(text);
  p.charset_ = (ascii && ascii_charset) ? "us-ascii" : "utf-8";
  // The transfer encoding depends on the content, not on ascii_charset, which affects only the
  // label. The base64 branch encodes the text with its line ends as given; the 7bit branch
  // rewrites them to CRLF.
  if (ascii && short_lines(text)) {
    p.cte_ = "7bit";
    p.body_ = crlf_text(text);
  } else {
    p.cte_ = "base64";
    p.body_ = base64_lines(text);
  }
  return p;
}

MimePart MimePart::attachment(std::string_view bytes, std::string_view subtype, std::string_view filename) {
  // Both strings reach the headers without passing through add_header(), so line breaks are
  // refused here.
  check_header_text(subtype);
  check_header_text(filename);
  MimePart p;
  p.content_type_ = "application/" + std::string(subtype);
  p.cte_ = "base64";
  p.body_ = base64_lines(bytes);
  p.filename_ = std::string(filename);
  std::string disposition = "attachment; ";
  if (is_ascii(filename)) {
    disposition += "filename=\"";
    for (char c : filename) {
      if (c == '\\' || c == '"') disposition += '\\';
      disposition += c;
    }
    disposition += '"';
  } else {
    check_utf8(filename);
    disposition += "filename*=utf-8''" + percent_2231(filename);
  }
  // Held back until finish(), which puts it after the Content-Type and transfer encoding headers.
  p.body_headers_.emplace_back("Content-Disposition", std::move(disposition));
  return p;
}

void MimePart::add_header(std::string name, std::string value) {
  // The checks run before the append, so a refused header leaves the list unchanged. A repeated
  // name is kept as a further header, not replaced.
  check_header_text(name);
  check_header_text(value);
  check_utf8(value);
  headers_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> MimePart::get(std::string_view name) const {
  // The caller's headers win over the body headers. Content-Type is found only after finish() has
  // created it, unless the caller added one.
  for (const auto& [n, v] : headers_)
    if (iequals(n, name)) return v;
  for (const auto& [n, v] : body_headers_)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

std::vector<std::string> MimePart::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers_)
    if (iequals(n, name)) out.push_back(v);
  for (const auto& [n, v] : body_headers_)
    if (iequals(n, name)) out.push_back(v);
  return out;
}

void MimePart::finish() {
  // A second call does nothing, and a part without a content type gets no MIME headers. The
  // boundary is copied into Content-Type below, and attach() may change it, so children have to be
  // attached before this runs.
  if (finished_ || content_type_.empty()) return;
  finished_ = true;
  std::vector<std::pair<std::string, std::string>> mime;
  mime.emplace_back("MIME-Version", "1.0");
  std::string ct = content_type_;
  if (!charset_.empty()) ct += "; charset=\"" + charset_ + "\"";
  if (!boundary_.empty()) ct += "; boundary=\"" + boundary_ + "\"";
  mime.emplace_back("Content-Type", std::move(ct));
  if (!cte_.empty()) mime.emplace_back("Content-Transfer-Encoding", cte_);
  for (auto& h : body_headers_) mime.push_back(std::move(h));
  body_headers_ = std::move(mime);
  for (auto& child : parts_) child.finish();
}

void MimePart::attach(MimePart part) {
  part.finish();
  // A text part that happens to hold the boundary would end the container early.
  if (part.cte_ == "7bit" && part.body_.find(boundary_) != std::string::npos) {
    // The new boundary is tested against the same part by the recursive call. Base64 bodies need
    // no test, since "=" followed by digits cannot occur in them.
    boundary_ = new_boundary();
    return attach(std::move(part));
  }
  parts_.push_back(std::move(part));
}

std::string MimePart::decoded_body() const {
  if (cte_ == "base64") return vt::base64::decode(body_);
  // 7bit text comes back with the CRLF line ends it was stored with, not those the caller passed
  // in.
  return body_;
}

// An estimate for reserve() only, with 512 bytes allowed for each part's headers; a low figure
// costs a reallocation, not output.
std::size_t MimePart::size_hint() const {
  std::size_t n = body_.size() + 512;
  for (const auto& p : parts_) n += p.size_hint() + boundary_.size() + 8;
  return n;
}

// Writes the part as it stands and does not call finish(); on an unfinished part the generated
// MIME headers would be absent, which is why as_bytes() finishes first.
void MimePart::write(std::string& out) const {
  for (const auto& [n, v] : headers_) out += encode_header(n, v);
  for (const auto& [n, v] : body_headers_) out += encode_header(n, v);
  out += "\r\n";
  if (is_multipart()) {
    for (const auto& p : parts_) {
      out += "--" + boundary_ + "\r\n";
      p.write(out);
      // A delimiter must begin a line, so a child whose output lacks a final CRLF gets one.
      if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
    }
    out += "--" + boundary_ + "--\r\n";
  } else {
    out += body_;
  }
}

std::string MimePart::as_bytes() const {
  // This method is const, so an unfinished part is finished in a copy. A finished one is written
  // directly, without copying its bodies.
  MimePart copy_if_needed;
  const MimePart* self = this;
  if (!finished_ && !content_type_.empty()) {
    copy_if_needed = *this;
    copy_if_needed.finish();
    self = &copy_if_needed;
  }
  std::string out;
  out.reserve(self->size_hint());
  self->write(out);
  return out;
}

const std::string& local_fqdn() {
  static const std::string fqdn = [] {
    char host[256] = {};
    // The length passed leaves the last zero byte untouched, so the name is terminated even if it
    // is cut short.
    if (::gethostname(host, sizeof host - 1) != 0) return std::string("localhost");
    const std::string name = host;
    // As socket.getfqdn(): the reverse lookup of the name's address gives a
    // host name and aliases; the first of them holding a dot, else that host name.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return name;
    std::string out = name;
    const void* addr = res->ai_family == AF_INET
                           ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr)
                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr);
    hostent entry{}, *found = nullptr;
    // The strings in entry point into this buffer, so the chosen name is copied into out before
    // the buffer goes.
    std::vector<char> buf(8192);
    int herr = 0;
    const socklen_t len = res->ai_family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr);
    // A lookup that finds nothing can still return 0 with a null result, so both are tested.
    if (::gethostbyaddr_r(addr, len, res->ai_family, &entry, buf.data(), buf.size(), &found, &herr) == 0 && found) {
      out = found->h_name ? found->h_name : name;
      if (out.find('.') == std::string::npos && found->h_aliases)
        for (char** a = found->h_aliases; *a; ++a)
          if (std::strchr(*a, '.')) {
            out = *a;
            break;
          }
    }
    ::freeaddrinfo(res);
    return out;
  }();
  return fqdn;
}

const std::string& default_local_name() {
  static const std::string name = [] {
    const std::string& fqdn = local_fqdn();
    if (fqdn.find('.') != std::string::npos) return fqdn;
    std::string addr = "127.0.0.1";
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) {
      addrinfo hints{};
      // Asking for IPv4 alone is what allows ai_addr to be read as sockaddr_in below.
      hints.ai_family = AF_INET;
      addrinfo* res = nullptr;
      if (::getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
        char buf[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf))
          addr = buf;
        ::freeaddrinfo(res);
      }
    }
    return "[" + addr + "]";
  }();
  return name;
}

std::string make_msgid(std::string_view domain) {
  // The fraction beyond hundredths is cut off: 1700000000.25 gives 170000000025.
  const long long centis = static_cast<long long>(vt::clock::now_epoch() * 100);
  std::string d = domain.empty() ? local_fqdn() : std::string(domain);
  return "<" + std::to_string(centis) + "." + std::to_string(::getpid()) + "." + std::to_string(random64()) + "@" +
         d + ">";
}

}  // namespace vt::email
