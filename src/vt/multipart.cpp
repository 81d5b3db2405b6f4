/*
 * Builds a multipart/form-data body in memory: encode refuses unfit content types first, then
 * draws a boundary that occurs in no part's data, then writes each part's headers and bytes in the
 * order given. The boundary stays in the Body beside the bytes, since content_type must name the
 * very one used in them.
 */
#include "vt/multipart.hpp"

#include <openssl/rand.h>

#include "vt/errors.hpp"

namespace vt::multipart {

namespace {

std::string random_boundary() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) throw vt::RuntimeError("no randomness for a form boundary");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string quoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    // A raw quote would end the quoted value and a raw CR or LF the header line; other bytes, '%'
    // among them, pass unchanged.
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out + "\"";
}

bool holds(const std::vector<Part>& parts, const std::string& boundary) {
  for (const auto& p : parts)
    if (p.data.find(boundary) != std::string::npos) return true;
  return false;
}

}  // namespace

std::string Body::content_type() const { return "multipart/form-data; boundary=" + boundary; }

Body encode(const std::vector<Part>& parts) {
  for (const auto& p : parts)
    if (p.content_type && p.content_type->find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
      throw vt::ValueError("a form part's content type holds a line break or NUL");
  Body body;
  do body.boundary = random_boundary();
  while (holds(parts, body.boundary));
  std::size_t size = 0;
  // 160 is an allowance for a part's boundary and headers; longer ones merely make the string
  // grow.
  for (const auto& p : parts) size += p.data.size() + 160;
  body.bytes.reserve(size);
  for (const auto& p : parts) {
    body.bytes += "--" + body.boundary + "\r\n";
    body.bytes += "Content-Disposition: form-data; name=" + quoted(p.name);
    if (p.filename) body.bytes += "; filename=" + quoted(*p.filename);
    body.bytes += "\r\n";
    if (p.content_type) body.bytes += "Content-Type: " + *p.content_type + "\r\n";
    body.bytes += "\r\n";
    body.bytes += p.data;
    body.bytes += "\r\n";
  }
  body.bytes += "--" + body.boundary + "--\r\n";
  return body;
}

}  // namespace vt::multipart
