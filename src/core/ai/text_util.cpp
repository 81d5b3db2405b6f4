/*
 * Runs strict UTF-8 helpers on a copy with lone surrogates masked, and uses the offsets found
 * there to cut the original bytes.
 */
#include "core/ai/text_util.hpp"

#include "vt/pytext.hpp"

namespace vt::ai::text {

std::string mask_surrogates(std::string_view s) {
  std::string out(s);
  for (std::size_t i = 0; i + 2 < out.size(); ++i) {
    auto b1 = static_cast<unsigned char>(out[i + 1]);
    // After ED, a second byte of A0 to BF marks a surrogate; ED 9F is an ordinary character and
    // stays.
    if (static_cast<unsigned char>(out[i]) == 0xED && b1 >= 0xA0 && b1 <= 0xBF) {
      out[i] = static_cast<char>(0xEF);
      out[i + 1] = static_cast<char>(0xBF);
      out[i + 2] = static_cast<char>(0xBD);
      i += 2;
    }
  }
  return out;
}

std::pair<std::size_t, std::size_t> strip_range(std::string_view s) {
  const std::string masked = mask_surrogates(s);
  const std::size_t left = masked.size() - vt::text::lstrip(masked).size();
  const std::size_t right = vt::text::rstrip(masked).size();
  // For all-blank input left reaches the end while right is 0, so an empty range is returned.
  return left >= right ? std::pair<std::size_t, std::size_t>{0, 0} : std::pair{left, right};
}

std::string strip(std::string_view s) {
  auto [b, e] = strip_range(s);
  return std::string(s.substr(b, e - b));
}

std::string lower(std::string_view s) { return vt::text::lower(mask_surrogates(s)); }
std::string upper(std::string_view s) { return vt::text::upper(mask_surrogates(s)); }

}  // namespace vt::ai::text
