/*
 * Builds a deck's file stem from a readable slug of the title and a short hash that tells apart
 * decks whose slugs coincide.
 */
#include "core/presentation/models.hpp"

#include "vt/digest.hpp"
#include "vt/pytext.hpp"

namespace vt::presentation {

std::string normalized_basename(std::string_view deck_type, std::string_view title,
                                const std::vector<vt::json::Value>& scope) {
  const std::string lowered = vt::text::lower(title);
  std::string out;
  bool dash = false;
  for (unsigned char c : lowered) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      // A dash is written only once a kept character follows, so "Q3: Plan!" becomes "q3-plan".
      if (dash && !out.empty()) out += '-';
      out += static_cast<char>(c);
      dash = false;
    } else {
      dash = true;
    }
    if (out.size() >= 80) break;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) out = "presentation";
  // Hashing a JSON array keeps field boundaries: "ab","c" and "a","bc" differ.
  vt::json::Value key = vt::json::Value::array();
  key.push_back(std::string(deck_type));
  key.push_back(std::string(title));
  for (const auto& v : scope) key.push_back(v);
  return out + "-" + vt::digest::sha256_hex(vt::json::dumps(key)).substr(0, 12);
}

}  // namespace vt::presentation
