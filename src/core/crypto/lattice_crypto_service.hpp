// The provider-independent parts of the post-quantum key service: the base64
// text forms of ciphertexts, signatures and keys, key files, and the cache
// key of the process-wide service accessor. The providers themselves are the
// framework's (taskloom/crypto/factory.hpp).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vt/errors.hpp"

namespace vt::crypto::lattice {

// Text that is not strict standard base64.
class VT_API Base64Error : public vt::ValueError {
 public:
  using vt::ValueError::ValueError;
  ~Base64Error() override;
};

// A key file holds a byte outside ASCII. Carries where, never the content.
class VT_API AsciiDecodeError : public vt::ValueError {
 public:
  AsciiDecodeError(std::size_t position, unsigned char byte);
  ~AsciiDecodeError() override;
  std::size_t position() const { return position_; }
  unsigned char byte() const { return byte_; }

 private:
  std::size_t position_;
  unsigned char byte_;
};

// Standard base64 (RFC 4648 section 4), "=" padding, no line breaks.
std::string encode_base64(std::string_view data);

// Strict decoding of what encode_base64 writes: the standard alphabet only,
// "=" padding required and only at the end. Anything else, whitespace and
// line breaks included: Base64Error.
std::string decode_base64(std::string_view text);

// Writes base64(key) + "\n" to `path`, replacing what was there, creating
// missing parent directories. The file is created 0600 (owner read/write)
// and swapped in by an atomic rename, so it is never readable by others and
// never half-written. Returns `path` as given.
std::filesystem::path save_key(std::string_view key, const std::filesystem::path& path);

// The key bytes of a key file: ASCII text (else AsciiDecodeError), stripped of
// surrounding whitespace, then strict base64 (else Base64Error). File-system
// failures: vt::FileNotFoundError / vt::OSError.
std::string load_key(const std::filesystem::path& path);

// Cache key of the accessor: the provider name lower-cased, then, when options
// are given, "|" and "name=value" items sorted by name and joined by ",".
// `options` holds each option's name and its value's text form.
std::string service_cache_key(std::string_view provider,
                              std::vector<std::pair<std::string, std::string>> options);

}  // namespace vt::crypto::lattice
