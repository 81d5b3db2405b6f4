// Regular expressions with the semantics of CPython 3.12's `re` on str patterns.
//
// Patterns are written in Python's syntax. They are rewritten into PCRE2's
// (UTF + UCP, JIT-compiled) so that the results match Python's: `\s` is
// str.isspace's set, `\Z` is the very end, `$` also matches before a final
// newline, empty matches in finditer/sub/split follow Python 3.7+, and every
// offset a caller sees counts code points. byte_start/byte_end give the byte
// offsets for C++ callers that work on the UTF-8 directly.
//
// A Pattern is immutable after construction and can be used from many threads
// at once; copies share the compiled code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vt/errors.hpp"

namespace vt::re {

// Python's flag values, so they can be passed through from Python unchanged.
enum Flag : unsigned {
  IGNORECASE = 2,
  MULTILINE = 8,
  DOTALL = 16,
  UNICODE = 32,  // the default for str patterns; Pattern::flags() reports it as Python does
  VERBOSE = 64,
  ASCII = 256,
};

namespace detail {
struct PatternImpl;
struct Scanner;
struct Remap;
}  // namespace detail

class Pattern;

// A subject checked once for several scans (many patterns over one text):
// each scan through it skips the UTF-8 check and the surrogate stand-ins are
// made once. It holds a view, so the text must outlive it unchanged.
class VT_API CheckedText {
 public:
  CheckedText() = default;
  // Invalid UTF-8 raises vt::ValueError, as a scan of `text` would.
  explicit CheckedText(std::string_view text);
  std::string_view text() const { return text_; }

 private:
  friend class Pattern;
  std::string_view text_{"", 0};
  std::string_view matched_{"", 0};           // what the engine scans: text_ unless masked
  std::shared_ptr<const std::string> masked_;  // lone surrogates replaced by their stand-ins
  bool ascii_ = true;
  int stand_ins_ = 0;        // where its surrogates' stand-ins are (see re.cpp)
  bool newer_word_ = false;  // holds a word character that PCRE2's tables lack
  std::shared_ptr<const detail::Remap> remap_;  // offsets where the engine does not see the text itself
};

// A match that needed more steps than its pattern's match limit allows.
class VT_API MatchLimitError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  ~MatchLimitError() override;
};

class Match {
 public:
  // Code point offsets into the subject; -1 when the group did not take part.
  // A bad group index or name raises vt::IndexError("no such group").
  std::ptrdiff_t start(int group = 0) const;
  std::ptrdiff_t end(int group = 0) const;
  std::pair<std::ptrdiff_t, std::ptrdiff_t> span(int group = 0) const;
  std::ptrdiff_t start(std::string_view name) const;
  std::ptrdiff_t end(std::string_view name) const;
  std::pair<std::ptrdiff_t, std::ptrdiff_t> span(std::string_view name) const;

  // nullopt when the group did not take part.
  std::optional<std::string> group(int group = 0) const;
  std::optional<std::string> group(std::string_view name) const;
  // Groups 1..n.
  std::vector<std::optional<std::string>> groups() const;
  // Named groups in the order they appear in the pattern.
  std::vector<std::pair<std::string, std::optional<std::string>>> groupdict() const;

  // Byte offsets into the subject; std::string::npos when the group did not take part.
  std::size_t byte_start(int group = 0) const;
  std::size_t byte_end(int group = 0) const;

  // Python's Match.expand: \1, \g<1>, \g<name>, \n \t \\ and the other
  // escapes; an unmatched group expands to "". A bad template raises
  // vt::ValueError (Python's re.error), an unknown group name vt::IndexError.
  std::string expand(std::string_view templ) const;

 private:
  friend class Pattern;
  friend struct detail::Scanner;
  Match() = default;
  int index_of(std::string_view name) const;
  void check(int group) const;

  std::shared_ptr<const detail::PatternImpl> pat_;
  // Per group: byte start, byte end, code point start, code point end (-1 when unset).
  std::vector<std::ptrdiff_t> offs_;
  std::string region_;          // subject bytes covering every group that matched
  std::size_t region_base_ = 0; // byte offset of region_ in the subject
};

// The byte spans of one match and nothing else: no copy of the text and no
// code point offsets, for C++ callers that read many short matches. Reused
// from call to call, it allocates only when a pattern has more groups.
class Spans {
 public:
  // std::string::npos when the group did not take part (or is out of range).
  std::size_t start(int group = 0) const { return ok(group) ? v_[2 * static_cast<std::size_t>(group)] : std::string::npos; }
  std::size_t end(int group = 0) const { return ok(group) ? v_[2 * static_cast<std::size_t>(group) + 1] : std::string::npos; }
  bool matched(int group) const { return start(group) != std::string::npos; }
  // The group's text as a view of `text`, the subject of the call; empty when unset.
  std::string_view view(std::string_view text, int group = 0) const {
    return matched(group) ? text.substr(start(group), end(group) - start(group)) : std::string_view();
  }

 private:
  friend class Pattern;
  bool ok(int g) const { return g >= 0 && 2 * static_cast<std::size_t>(g) + 1 < v_.size(); }
  std::vector<std::size_t> v_;
};

class Pattern {
 public:
  // Compiles once. A bad pattern raises vt::ValueError("<message> at position N")
  // with N in code points of `pattern`.
  // `match_limit` bounds the backtracking steps of each single match (0: no
  // bound, as Python's engine has none); beyond it a call raises
  // MatchLimitError. Patterns that operators supply carry one.
  explicit Pattern(std::string_view pattern, unsigned flags = 0, std::uint32_t match_limit = 0);

  // `pos` counts code points; like Python, '^' still means the real start
  // and look-behind sees the text before pos. Invalid UTF-8 raises vt::ValueError.
  std::optional<Match> search(std::string_view text, std::size_t pos = 0) const;
  std::optional<Match> match(std::string_view text, std::size_t pos = 0) const;      // anchored at pos
  std::optional<Match> fullmatch(std::string_view text, std::size_t pos = 0) const;  // from pos to the end

  // The span forms of search/match/fullmatch from the start of `text`:
  // false when there is no match. Same results as the Match forms.
  bool search(std::string_view text, Spans& out) const;
  bool match(std::string_view text, Spans& out) const;
  bool fullmatch(std::string_view text, Spans& out) const;
  // The number of a named group, -1 when there is no such name.
  int group_index(std::string_view name) const;

  std::vector<Match> finditer(std::string_view text) const;
  std::vector<Match> finditer(const CheckedText& text) const;
  // Python's findall for patterns with at most one group (whole matches, or
  // group 1 with "" when it did not take part); more groups raise vt::TypeError,
  // use finditer for those.
  std::vector<std::string> findall(std::string_view text) const;

  // count == 0 replaces every match.
  std::string sub(std::string_view repl_template, std::string_view text, std::size_t count = 0) const;
  std::string sub(const std::function<std::string(const Match&)>& repl, std::string_view text,
                  std::size_t count = 0) const;
  std::pair<std::string, std::size_t> subn(std::string_view repl_template, std::string_view text,
                                           std::size_t count = 0) const;
  std::pair<std::string, std::size_t> subn(const std::function<std::string(const Match&)>& repl,
                                           std::string_view text, std::size_t count = 0) const;

  // Python's re.split: captured groups are put between the pieces (nullopt
  // for a group that did not take part); maxsplit == 0 splits everywhere.
  std::vector<std::optional<std::string>> split(std::string_view text, std::size_t maxsplit = 0) const;

  const std::string& pattern() const;
  unsigned flags() const;  // as Python: the given flags, inline global flags, and UNICODE unless ASCII
  int groups() const;
  // Named groups and their numbers, in the order they appear.
  const std::vector<std::pair<std::string, int>>& groupindex() const;

 private:
  std::shared_ptr<const detail::PatternImpl> impl_;
};

}  // namespace vt::re
