/*
 * Keeps keys on disk as one line of base64 and converts binary data to and from that text.
 * save_key encodes the key and hands the line to an atomic write; load_key takes the reverse path,
 * with an ASCII check and a strip ahead of the strict decoder. Its two content failures have
 * separate types, so a caller can tell a non-ASCII file from malformed base64. service_cache_key
 * stands apart and shares no state with the rest.
 */
#include "core/crypto/lattice_crypto_service.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "vt/base64.hpp"
#include "vt/fileio.hpp"
#include "vt/pytext.hpp"

namespace vt::crypto::lattice {
namespace {

namespace fs = std::filesystem;

std::string ascii_message(std::size_t position, unsigned char byte) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02x", byte);
  return "'ascii' codec can't decode byte " + std::string(hex) + " in position " + std::to_string(position) +
         ": ordinal not in range(128)";
}

// str.strip() over ASCII text.
std::string_view strip_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Base64Error::~Base64Error() = default;

AsciiDecodeError::AsciiDecodeError(std::size_t position, unsigned char byte)
    : vt::ValueError(ascii_message(position, byte)), position_(position), byte_(byte) {}
AsciiDecodeError::~AsciiDecodeError() = default;

std::string encode_base64(std::string_view data) { return vt::base64::encode(data); }

std::string decode_base64(std::string_view text) {
  try {
    return vt::base64::decode_strict(text);
  } catch (const vt::ValueError& e) {
    throw Base64Error(e.what());
  }
}

fs::path save_key(std::string_view key, const fs::path& path) {
  // A bare file name has no parent, so there is no directory to make.
  if (path.has_parent_path()) {
    std::error_code ec;
    vt::fileio::create_private_directories(path.parent_path(), ec);
    if (ec)
      throw vt::OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" +
                        path.parent_path().string() + "'");
  }
  vt::fileio::atomic_write(path, encode_base64(key) + "\n", 0600);
  return path;
}

std::string load_key(const fs::path& path) {
  const std::string text = vt::fileio::read_file(path);
  // The cast matters where char is signed: byte 0xC3 would be negative and pass as ASCII. The
  // offset counts from the start of the unstripped file.
  const auto bad = std::find_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (bad != text.end())
    throw AsciiDecodeError(static_cast<std::size_t>(bad - text.begin()), static_cast<unsigned char>(*bad));
  // The strict decoder refuses whitespace, so the newline written by save_key has to go first.
  return decode_base64(strip_ascii(text));
}

// "Kyber" with b=2, a=1 gives "kyber|a=1,b=2", so the order in which options arrive does not
// change the key.
std::string service_cache_key(std::string_view provider, std::vector<std::pair<std::string, std::string>> options) {
  std::string key = vt::text::lower(provider);
  if (options.empty()) return key;
  // UTF-8 byte order is code-point order.
  std::sort(options.begin(), options.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  key += '|';
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i) key += ',';
    key += options[i].first;
    key += '=';
    key += options[i].second;
  }
  return key;
}

}  // namespace vt::crypto::lattice
