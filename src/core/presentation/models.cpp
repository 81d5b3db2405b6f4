#include "core/presentation/models.hpp"

#include "vt/pytext.hpp"

namespace vt::presentation {

std::string normalized_basename(std::string_view title) {
  const std::string lowered = vt::text::lower(title);
  std::string out;
  bool dash = false;
  for (unsigned char c : lowered) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      if (dash && !out.empty()) out += '-';
      out += static_cast<char>(c);
      dash = false;
    } else {
      dash = true;
    }
    if (out.size() >= 80) break;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? std::string("presentation") : out;
}

}  // namespace vt::presentation
