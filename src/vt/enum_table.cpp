/*
 * Builds the ValueError text for enum lookups; `shown` goes in as given, so callers quote strings
 * beforehand.
 */
#include "vt/enum_table.hpp"

#include "vt/pyrepr.hpp"

namespace vt::detail {

std::string quote_like_repr(std::string_view text) { return vt::py::repr_str(text); }

void throw_not_a_member(std::string_view shown, std::string_view type_name) {
  std::string msg(shown);
  msg += " is not a valid ";
  msg += type_name;
  throw ValueError(msg);
}

}  // namespace vt::detail
