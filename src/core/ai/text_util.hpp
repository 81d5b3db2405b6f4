// Text steps that must accept what a Python str may hold: a lone surrogate
// arrives as its three-byte form (ED A0..BF xx), which the strict text
// helpers refuse. Surrogates are neither blanks nor letters, so these steps
// treat them as U+FFFD (also three bytes) and keep the original bytes.
#pragma once

#include <string>
#include <string_view>

#include "vt/errors.hpp"

namespace vt::ai::text {

// The same bytes with every surrogate form replaced by U+FFFD's; byte
// offsets stay the same.
VT_API std::string mask_surrogates(std::string_view s);
// str.strip() of the original bytes.
VT_API std::string strip(std::string_view s);
// [begin, end) of s without its surrounding whitespace.
VT_API std::pair<std::size_t, std::size_t> strip_range(std::string_view s);
// str.lower() / str.upper(), surrogates kept as U+FFFD (for comparisons only).
VT_API std::string lower(std::string_view s);
VT_API std::string upper(std::string_view s);

}  // namespace vt::ai::text
