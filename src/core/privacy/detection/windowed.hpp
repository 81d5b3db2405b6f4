// Pattern scans confined to the stretches of text where a match can lie.
//
// Many lane patterns can only match text made of a few kinds of character
// (digits and separators, token characters, e-mail characters), but a plain
// scan still tries them at every position of the text, and in UCP mode each
// try tests word boundaries and digit properties. find_runs() finds the
// maximal runs of member characters that can hold a match (enough digits, a
// needed character, enough length) without looking at most of the other
// bytes; the caller scans each run's window: the run with one character of
// context on either side.
//
// Scanning the windows gives exactly the whole-text matches when (1) every
// match of the pattern consists of member characters only, so no match
// crosses a run's edge, and (2) the pattern looks at most one character
// beyond a match (\b, never a wider look-around). The context characters are
// not members, so they start no match; within a run the left-to-right order
// is the whole scan's.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vt/re.hpp"

namespace vt::privacy::detection::windowed {

// A decimal digit of any script (what \d matches in Python's re).
bool is_digit(char32_t c);

// The characters a pattern's matches are made of, and what a run of them
// must hold before it is worth scanning.
struct RunClass {
  std::array<bool, 128> ascii{};      // ASCII members
  bool other_digits = false;          // decimal digits of other scripts are members
  bool other_spaces = false;          // non-ASCII white space (str.isspace) are members
  bool (*other)(char32_t) = nullptr;  // further non-ASCII members
  int min_digits = 0;                 // digits of any script a run needs
  std::int64_t min_chars = 0;         // characters a run needs
  std::array<bool, 128> needed{};     // a run needs one of these ASCII characters...
  bool needs_one = false;             // ...when this is set

  // Adds each ASCII character of `chars`, taken literally.
  constexpr RunClass& with(std::string_view chars) {
    for (char c : chars) ascii[static_cast<unsigned char>(c)] = true;
    return *this;
  }
  constexpr RunClass& with_digits() { return with("0123456789"); }
  constexpr RunClass& with_letters() {
    return with("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
  }
  constexpr RunClass& with_ascii_spaces() { return with(" \t\n\v\f\r\x1c\x1d\x1e\x1f"); }
  // A run must hold one of `chars` (members themselves).
  constexpr RunClass& need(std::string_view chars) {
    for (char c : chars) needed[static_cast<unsigned char>(c)] = true;
    needs_one = true;
    return *this;
  }
};

struct Window {
  std::string_view text;      // the run and its context characters
  std::int64_t base = 0;      // code point offset of text's first character
  std::size_t run_begin = 0;  // byte offsets of the run in the scanned text
  std::size_t run_end = 0;
};

// The windows of `cls` in text order. The text must be valid UTF-8: the lanes
// check it with their whole-text scans; malformed sequences met here raise
// vt::ValueError, others pass unseen.
std::vector<Window> find_runs(std::string_view text, const RunClass& cls);

// Every match of `pattern` in the windows, offsets moved to the whole text,
// passed to on_match(match, base) in order.
template <class OnMatch>
void for_each_match(const vt::re::Pattern& pattern, const std::vector<Window>& windows, OnMatch&& on_match) {
  for (const Window& w : windows)
    for (const auto& m : pattern.finditer(w.text)) on_match(m, w.base);
}

// Whether the text holds at least `count` decimal digits (any script).
bool has_digits(std::string_view text, int count);

// Whether the text holds any of the ASCII characters in `chars`.
bool has_any_of(std::string_view text, std::string_view chars);

}  // namespace vt::privacy::detection::windowed
