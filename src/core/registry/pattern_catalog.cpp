/*
 * Turns dotted version strings into integer keys and orders versions by them. semver_key splits at
 * the dots, keeping a part as int64 where it fits and falling back to read_big for sign plus digit
 * text. compare_semver walks two keys part by part through compare_part. VersionOrder computes a
 * key once, at add, and sorts by the stored keys.
 */
#include "core/registry/pattern_catalog.hpp"

#include <algorithm>
#include <numeric>

#include <unicode/uchar.h>

#include "vt/errors.hpp"
#include "vt/pytext.hpp"
#include "vt/utf8.hpp"

namespace vt::registry {

namespace {

// A part too large for int64 that int() still reads (any Unicode decimal digits).
bool read_big(std::string_view part, SemverPart& out) {
  // int() reads Unicode decimal digits as their ASCII values.
  std::string mapped;
  for (std::size_t k = 0; k < part.size();) {
    const char32_t c = vt::text::next_code_point(part, k);
    if (c < 0x80) {
      mapped += static_cast<char>(c);
    } else if (u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) {
      mapped += static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(c)));
    } else {
      // Other characters pass through unchanged, so strip still sees surrounding whitespace and
      // the scan below rejects the rest.
      vt::text::append_utf8(mapped, c);
    }
  }
  std::string s = vt::text::strip(mapped);
  std::size_t i = 0;
  int sign = 1;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) sign = s[i++] == '-' ? -1 : 1;
  std::string digits;
  bool prev_digit = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      digits += c;
      prev_digit = true;
    } else if (c == '_' && prev_digit && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
      // An underscore is accepted only between two digits: 1_000 reads as 1000, while _1, 1__0 and
      // 1_ are refused.
      prev_digit = false;
    } else {
      return false;
    }
  }
  if (digits.empty()) return false;
  // compare_part takes digit count as magnitude, so leading zeros must go: 007 becomes 7. The size
  // - 1 cap keeps one digit when all are zeros.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  out.big = true;
  out.sign = sign;
  out.digits = std::move(digits);
  return true;
}

int compare_part(const SemverPart& a, const SemverPart& b) {
  if (!a.big && !b.big) return a.small < b.small ? -1 : (a.small > b.small ? 1 : 0);
  // At least one is beyond int64: it outweighs any small value of its sign.
  auto sign_of = [](const SemverPart& p) { return p.big ? p.sign : (p.small < 0 ? -1 : (p.small > 0 ? 1 : 0)); };
  const int sa = sign_of(a), sb = sign_of(b);
  if (sa != sb) return sa < sb ? -1 : 1;
  // Same sign, one big: the big one lies further from zero, so it is greater when positive and
  // smaller when negative.
  if (a.big != b.big) return (a.big ? 1 : -1) * sa;
  int mag = a.digits.size() != b.digits.size() ? (a.digits.size() < b.digits.size() ? -1 : 1)
                                               : a.digits.compare(b.digits);
  mag = mag < 0 ? -1 : (mag > 0 ? 1 : 0);
  return mag * sa;
}

}  // namespace

SemverKey semver_key(std::string_view version) {
  SemverKey key;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = version.find('.', start);
    const std::string_view part = version.substr(start, dot == std::string_view::npos ? dot : dot - start);
    SemverPart p;
    try {
      p.small = vt::text::parse_int(part);
    } catch (const vt::OverflowError&) {
      // One unreadable part discards the parts already read, so 1.x keys as (0), not (1, 0).
      if (!read_big(part, p)) return {SemverPart{}};
    } catch (const vt::ValueError&) {
      return {SemverPart{}};
    }
    key.push_back(std::move(p));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return key;
}

int compare_semver(const SemverKey& a, const SemverKey& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (int c = compare_part(a[i], b[i])) return c;
  // Equal up to the shorter length: 1.2 sorts before 1.2.0.
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

void VersionOrder::add(const std::string& version) {
  versions_.push_back(version);
  keys_.push_back(semver_key(version));
}

// Sorts indices rather than strings, since index i names both a version and its key. Equal keys,
// such as those of 1.0 and 1.00, keep the order they were added in.
std::vector<std::string> VersionOrder::sorted() const {
  std::vector<std::size_t> idx(versions_.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(),
                   [&](std::size_t x, std::size_t y) { return compare_semver(keys_[x], keys_[y]) < 0; });
  std::vector<std::string> out;
  out.reserve(idx.size());
  for (auto i : idx) out.push_back(versions_[i]);
  return out;
}

}  // namespace vt::registry
