/*
 * Runs the header's strict UTF-8 check from offset 0, ignoring code points above U+FFFF.
 */
#include "vt/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vt::text {

bool is_valid_utf8(std::string_view s) noexcept {
  return is_valid_utf8_from(s, 0, [](char32_t) {});
}

}  // namespace vt::text
