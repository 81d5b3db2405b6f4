// A small MIME writer for outgoing mail: header list in the order set,
// leaf parts (text or base64 attachment) and multipart containers, written
// with CRLF line ends. Non-ASCII header text becomes RFC 2047 encoded words
// in UTF-8, a non-ASCII file name an RFC 2231 "filename*" parameter, and
// base64 bodies are cut at 76 columns. A header value holding CR or LF is
// refused when it is set, so no header line of an outside value's making
// can ever be written.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vt/errors.hpp"

namespace vt::email {

// The text Python's email package gives for the same refusal.
inline constexpr const char* kHeaderLineBreak = "Header values may not contain linefeed or carriage return characters";

class MimePart {
 public:
  // An empty leaf: headers only, no body.
  MimePart() = default;

  // "multipart/<subtype>" with a fresh boundary.
  static MimePart multipart(std::string_view subtype);
  // A text part. `ascii_charset`: us-ascii for pure ASCII text (utf-8 else);
  // otherwise always utf-8. ASCII text with sane line lengths goes 7bit,
  // anything else base64. vt::ValueError for text that is not valid UTF-8
  // (a lone surrogate), as Python's codec words it.
  static MimePart text(std::string_view text, std::string_view subtype, bool ascii_charset);
  // "application/<subtype>", base64, Content-Disposition attachment with the
  // file name (quoted, or RFC 2231 when not ASCII).
  static MimePart attachment(std::string_view bytes, std::string_view subtype, std::string_view filename);

  // Appends a header; vt::ValueError (kHeaderLineBreak) for CR or LF in
  // the name or the value.
  void add_header(std::string name, std::string value);
  // The first value of the header (name compared without case), if any.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

  // Body headers (MIME-Version, Content-Type, Content-Transfer-Encoding)
  // are added by the factories after whatever headers the caller set
  // first: call finish() once the caller's own headers are in.
  void finish();

  void attach(MimePart part);
  bool is_multipart() const { return !boundary_.empty(); }
  const std::vector<MimePart>& parts() const { return parts_; }
  const std::string& content_type() const { return content_type_; }
  const std::string& charset() const { return charset_; }
  const std::string& transfer_encoding() const { return cte_; }
  const std::string& filename() const { return filename_; }
  const std::string& boundary() const { return boundary_; }
  // The body as written (base64 lines or 7bit text with CRLF).
  const std::string& encoded_body() const { return body_; }
  // The body decoded: the attachment's bytes, the text's UTF-8.
  std::string decoded_body() const;

  // The whole part, CRLF line ends.
  std::string as_bytes() const;
  void write(std::string& out) const;
  std::size_t size_hint() const;

 private:
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<std::pair<std::string, std::string>> body_headers_;
  std::string content_type_;
  std::string charset_;
  std::string cte_;
  std::string filename_;
  std::string boundary_;
  std::string body_;
  std::vector<MimePart> parts_;
  bool finished_ = false;
};

// One header line ("Name: value" folded, CRLF), non-ASCII text encoded.
std::string encode_header(std::string_view name, std::string_view value);
// RFC 2047 encoded words ("=?utf-8?b?...?=") for `text`, folded.
std::string encoded_words(std::string_view text);
// base64 in lines of 76 characters, each ended by CRLF.
std::string base64_lines(std::string_view data);
// A body made safe for SMTP DATA: CRLF line ends, a leading "." doubled, a
// final CRLF (the caller adds ".\r\n").
std::string dot_stuffed(std::string_view data);

// socket.getfqdn() of this host, looked up once per process.
const std::string& local_fqdn();
// What an SMTP client says in EHLO when told nothing: the FQDN when it holds
// a dot, else "[<IPv4 of the host name>]" ("[127.0.0.1]" when it resolves to
// nothing).
const std::string& default_local_name();
// "<centiseconds.pid.random64@domain>"; the local FQDN when domain is empty.
std::string make_msgid(std::string_view domain);

}  // namespace vt::email
