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

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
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

// Code point offsets of a text's bytes, from counts kept per 64 bytes
// (counted at the first look-up).
class CodePoints {
 public:
  void index(std::string_view text);
  // Code points before byte k (k <= the text's size).
  std::int64_t at(std::size_t k) const;

 private:
  std::string_view text_;
  mutable std::vector<std::int64_t> blocks_;  // code points before each 64-byte block
};

// The windows of find_runs() that hold one of the byte offsets `ends`
// (ascending) as the end of a match: the runs holding the byte before it.
// `cps` indexes `text`.
std::vector<Window> runs_at(std::string_view text, const RunClass& cls, const std::vector<std::uint32_t>& ends,
                            const CodePoints& cps);

// Every match of `pattern` in the windows, offsets moved to the whole text,
// passed to on_match(match, base) in order.
template <class OnMatch>
void for_each_match(const vt::re::Pattern& pattern, const std::vector<Window>& windows, OnMatch&& on_match) {
  for (const Window& w : windows)
    for (const auto& m : pattern.finditer(w.text)) on_match(m, w.base);
}

// The same for windows of maximal runs (find_runs, runs_at) in one scan: the
// windows joined end to end. No match crosses a window's edge there either:
// a match holds members only, the context characters are not members, and
// the pattern looks at most one character beyond a match. on_match gets the
// base that moves the joined scan's offsets to the text's.
template <class OnMatch>
void for_each_run_match(const vt::re::Pattern& pattern, const std::vector<Window>& windows, OnMatch&& on_match) {
  if (windows.size() < 2) {
    for_each_match(pattern, windows, on_match);
    return;
  }
  std::string joined;
  std::size_t bytes = 0;
  for (const Window& w : windows) bytes += w.text.size();
  joined.reserve(bytes);
  std::vector<std::int64_t> at;  // code point offset of each window in `joined`
  at.reserve(windows.size() + 1);
  std::int64_t cps = 0;
  for (const Window& w : windows) {
    at.push_back(cps);
    joined.append(w.text);
    for (const char ch : w.text) cps += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  }
  at.push_back(cps);
  std::size_t k = 0;
  for (const auto& m : pattern.finditer(joined)) {
    while (m.start(0) >= at[k + 1]) ++k;
    on_match(m, windows[k].base - at[k]);
  }
}

// For patterns whose matches begin with a run of `cls` members (a key, white
// space and a separator) and may go on over a value that ends before white
// space or one of `stops`: on_match(match, base) for each match, in order.
// Each run is searched from where the previous match ended, in a window that
// reaches past the run to the end of any value that could begin in it, and
// only matches starting in the run are taken.
template <class OnMatch>
void for_each_keyed_match(const vt::re::Pattern& pattern, std::string_view text, const RunClass& cls,
                          std::string_view stops, OnMatch&& on_match);
// The same over `runs`: find_runs(text, cls), or those of its runs that can
// hold the start of a match.
template <class OnMatch>
void for_each_keyed_match(const vt::re::Pattern& pattern, std::string_view text, const std::vector<Window>& runs,
                          std::string_view stops, OnMatch&& on_match);

namespace detail {
// The code point at k (strict UTF-8, else vt::ValueError); k moves past it.
char32_t decode(std::string_view text, std::size_t& k);
// Byte offset of the code point after the one at k (n at the end).
std::size_t next_cp(std::string_view text, std::size_t k);
// Byte offset of the code point before the one at k (0 at the start).
std::size_t prev_cp(std::string_view text, std::size_t k);
// First byte from k on that starts white space or one of `stops` (n if none).
std::size_t find_stop(std::string_view text, std::size_t k, std::string_view stops);
// Code points in text[from, to).
std::int64_t count_cps(std::string_view text, std::size_t from, std::size_t to);
}  // namespace detail

template <class OnMatch>
void for_each_keyed_match(const vt::re::Pattern& pattern, std::string_view text, const RunClass& cls,
                          std::string_view stops, OnMatch&& on_match) {
  for_each_keyed_match(pattern, text, find_runs(text, cls), stops, on_match);
}

template <class OnMatch>
void for_each_keyed_match(const vt::re::Pattern& pattern, std::string_view text, const std::vector<Window>& runs,
                          std::string_view stops, OnMatch&& on_match) {
  std::size_t last_end = 0;  // byte where the previous match ended
  std::size_t counted = 0;
  std::int64_t cp = 0;
  for (const Window& run : runs) {
    if (run.run_end <= last_end) continue;
    const std::size_t start = std::max(run.run_begin, last_end);
    // A value that begins in the run, or right after it behind a quote, ends
    // before the first stop after the run's end.
    std::size_t end = detail::find_stop(text, detail::next_cp(text, run.run_end), stops);
    end = detail::next_cp(text, end);  // context
    const std::size_t w0 = detail::prev_cp(text, start);
    cp += detail::count_cps(text, counted, w0);
    counted = w0;
    const std::string_view window = text.substr(w0, end - w0);
    std::size_t pos = start > w0 ? 1 : 0;  // code points; the one before is context
    while (auto m = pattern.search(window, pos)) {
      if (w0 + m->byte_start(0) >= run.run_end) break;  // starts in a later run
      on_match(*m, cp);
      last_end = w0 + m->byte_end(0);
      pos = static_cast<std::size_t>(m->end(0)) + (m->end(0) == m->start(0) ? 1 : 0);
    }
  }
}

}  // namespace vt::privacy::detection::windowed
