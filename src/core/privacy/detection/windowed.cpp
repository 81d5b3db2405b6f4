#include "core/privacy/detection/windowed.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "vt/errors.hpp"
#include "vt/pytext.hpp"

namespace vt::privacy::detection::windowed {
namespace detail {

// UTF-8 without overlongs or values past U+10FFFF. A lone surrogate (from a
// Python str, in its three-byte form) is a code point of no class.
char32_t decode(std::string_view s, std::size_t& i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = at(i);
  if (b < 0x80) {
    ++i;
    return b;
  }
  const std::size_t n = s.size();
  auto cont = [&](std::size_t k) { return k < n && (at(k) & 0xC0) == 0x80; };
  char32_t c;
  if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
    c = (char32_t{b} & 0x1F) << 6 | (at(i + 1) & 0x3F);
    i += 2;
    return c;
  }
  if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2)) {
    c = (char32_t{b} & 0x0F) << 12 | char32_t{at(i + 1) & 0x3Fu} << 6 | (at(i + 2) & 0x3F);
    if (c >= 0x800) {
      i += 3;
      return c;
    }
  } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    c = (char32_t{b} & 0x07) << 18 | char32_t{at(i + 1) & 0x3Fu} << 12 | char32_t{at(i + 2) & 0x3Fu} << 6 |
        (at(i + 3) & 0x3F);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      i += 4;
      return c;
    }
  }
  throw vt::ValueError("invalid UTF-8 in regular expression subject");
}

std::size_t next_cp(std::string_view text, std::size_t k) {
  if (k >= text.size()) return text.size();
  ++k;
  while (k < text.size() && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) ++k;
  return k;
}

std::size_t prev_cp(std::string_view text, std::size_t k) {
  if (k == 0) return 0;
  --k;
  while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
  return k;
}

std::size_t find_stop(std::string_view text, std::size_t k, std::string_view stops) {
  while (k < text.size()) {
    const auto b = static_cast<unsigned char>(text[k]);
    if (b < 0x80) {
      if (vt::text::is_space(b) || stops.find(static_cast<char>(b)) != std::string_view::npos) return k;
      ++k;
    } else {
      std::size_t next = k;
      if (vt::text::is_space(decode(text, next))) return k;
      k = next;
    }
  }
  return text.size();
}

std::int64_t count_cps(std::string_view text, std::size_t from, std::size_t to) {
  std::int64_t n = 0;
  for (std::size_t k = from; k < to; ++k) n += (static_cast<unsigned char>(text[k]) & 0xC0) != 0x80;
  return n;
}

}  // namespace detail

using detail::decode;

bool is_digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return c >= 0x660 && u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

namespace {

// The runs of one class in one text: membership, widening, the checks a run
// must pass, and its window.
struct Runs {
  std::string_view text;
  const RunClass& cls;
  std::vector<Window>& out;
  const CodePoints* cps = nullptr;  // else counted as the runs come
  bool has_other = cls.other_digits || cls.other_spaces || cls.other;
  std::size_t counted = 0;  // code points are counted up to this byte
  std::int64_t cp = 0;

  unsigned char byte(std::size_t k) const { return static_cast<unsigned char>(text[k]); }
  bool is_cont(std::size_t k) const { return (byte(k) & 0xC0) == 0x80; }

  // Whether the code point at k is a member; `next` is where it ends.
  bool member_at(std::size_t k, std::size_t& next) const {
    const unsigned char b = byte(k);
    if (b < 0x80) {
      next = k + 1;
      return cls.ascii[b];
    }
    next = k;
    const char32_t c = decode(text, next);
    return has_other && ((cls.other_digits && is_digit(c)) || (cls.other_spaces && vt::text::is_space(c)) ||
                         (cls.other && cls.other(c)));
  }

  // The whole run around the member at i (ending at next), never reaching
  // back before `floor`; adds its window when the run can hold a match.
  // Returns the run's end.
  std::size_t take(std::size_t i, std::size_t next, std::size_t floor) {
    const std::size_t n = text.size();
    std::size_t begin = i;
    while (begin > floor) {
      const unsigned char b = byte(begin - 1);
      if (b < 0x80) {  // an ASCII member or the end of the run
        if (!cls.ascii[b]) break;
        --begin;
        continue;
      }
      std::size_t p = begin - 1;
      while (p > floor && is_cont(p)) --p;
      std::size_t after;
      if (!member_at(p, after)) break;
      begin = p;
    }
    std::size_t end = next;
    bool ascii_run = true;
    for (std::size_t k = begin; k < next; ++k) ascii_run &= byte(k) < 0x80;
    while (end < n) {
      const unsigned char b = byte(end);
      if (b < 0x80) {
        if (!cls.ascii[b]) break;
        ++end;
      } else if (has_other && member_at(end, next)) {
        ascii_run = false;
        end = next;
      } else {
        break;
      }
    }

    int digits = 0;
    bool seen = !cls.needs_one;
    std::int64_t chars = 0;
    if (ascii_run && cls.min_digits == 0 && seen) {
      chars = static_cast<std::int64_t>(end - begin);
    } else {
      for (std::size_t k = begin; k < end;) {
        const unsigned char b = byte(k);
        if (b < 0x80) {
          digits += b >= '0' && b <= '9';
          seen |= cls.needed[b];
          ++k;
        } else {
          digits += is_digit(decode(text, k));
        }
        ++chars;
      }
    }
    if (digits < cls.min_digits || chars < cls.min_chars || !seen) return end;
    // One code point of context either side.
    std::size_t w0 = begin;
    if (w0 > 0) {
      do --w0;
      while (w0 > 0 && is_cont(w0));
    }
    std::size_t w1 = end;
    if (w1 < n) {
      ++w1;
      while (w1 < n && is_cont(w1)) ++w1;
    }
    if (cps) {
      cp = cps->at(w0);
    } else {
      for (; counted < w0; ++counted) cp += !is_cont(counted);
    }
    out.push_back(Window{text.substr(w0, w1 - w0), cp, begin, end});
    return end;
  }
};

}  // namespace

std::vector<Window> find_runs(std::string_view text, const RunClass& cls) {
  const std::size_t n = text.size();
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  std::vector<Window> out;
  Runs runs{text, cls, out};
  const bool has_other = runs.has_other;

  // Where the search for runs may jump to: every run worth scanning holds
  // a seed. Runs that need a character are found from it; runs that need
  // digits from a byte that may begin one (0-9, or a lead byte from 0xD9 on:
  // decimal digits start at U+0660), eight bytes at a time; ASCII-only runs
  // of at least L characters from every L-th byte; any other from any byte
  // that may begin a member.
  std::array<bool, 256> seed{};
  std::size_t stride = 0;
  int single_needed = -1;
  if (cls.needs_one) {
    int count = 0;
    for (std::size_t b = 0; b < 128; ++b)
      if (cls.needed[b]) {
        seed[b] = true;
        single_needed = static_cast<int>(b);
        ++count;
      }
    if (count != 1) single_needed = -1;
  } else if (cls.min_digits > 0) {
    for (unsigned char b = '0'; b <= '9'; ++b) seed[b] = true;
    for (std::size_t b = 0xD9; b <= 0xF4; ++b) seed[b] = true;
  } else {
    for (std::size_t b = 0; b < 128; ++b) seed[b] = cls.ascii[b];
    if (has_other)
      for (std::size_t b = 0xC2; b <= 0xF4; ++b) seed[b] = true;
    if (!has_other && cls.min_chars > 1) stride = static_cast<std::size_t>(cls.min_chars);
  }
  auto next_seed = [&](std::size_t k) -> std::size_t {
    if (single_needed >= 0) {
      const void* hit = k < n ? std::memchr(text.data() + k, single_needed, n - k) : nullptr;
      return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : n;
    }
    if (stride) {
      std::size_t p = k + stride - 1;
      while (p < n && !(byte(p) < 0x80 && cls.ascii[byte(p)])) p += stride;
      return std::min(p, n);
    }
    if (!cls.needs_one && cls.min_digits > 0) {
      constexpr std::uint64_t kOnes = ~std::uint64_t{0} / 255;
      for (;;) {
        // Whole words with no byte from 0x80 up and none between '/' and ':'.
        while (k + 8 <= n) {
          std::uint64_t w;
          std::memcpy(&w, text.data() + k, 8);
          const std::uint64_t low = w & kOnes * 127;
          const std::uint64_t digit = (kOnes * (127 + ':') - low) & ~w & (low + kOnes * (127 - '/')) & kOnes * 128;
          if ((w & kOnes * 128) || digit) break;
          k += 8;
        }
        const std::size_t stop = std::min(n, k + 8);
        while (k < stop && !seed[byte(k)]) ++k;
        if (k < stop || k >= n) return k;
      }
    }
    while (k < n && !seed[byte(k)]) ++k;
    return k;
  };

  std::size_t i = 0, searched_to = 0;  // runs before searched_to are done
  while (i < n) {
    i = next_seed(i);
    if (i >= n) break;
    std::size_t next;
    if (!runs.member_at(i, next)) {
      i = next;
      continue;
    }
    i = searched_to = runs.take(i, next, searched_to);
  }
  return out;
}

void CodePoints::index(std::string_view text) {
  text_ = text;
  blocks_.clear();
}

std::int64_t CodePoints::at(std::size_t k) const {
  if (blocks_.empty()) {
    const std::string_view text = text_;
    blocks_.assign(text.size() / 64 + 1, 0);
    std::int64_t cp = 0;
    for (std::size_t b = 0; b + 1 < blocks_.size(); ++b) {
      blocks_[b] = cp;
      cp += static_cast<std::int64_t>(vt::text::count_code_points(text.substr(b * 64, 64)));
    }
    blocks_.back() = cp;
  }
  const std::size_t b = k / 64;
  return blocks_[b] + static_cast<std::int64_t>(vt::text::count_code_points(text_.substr(b * 64, k - b * 64)));
}

std::vector<Window> runs_at(std::string_view text, const RunClass& cls, const std::vector<std::uint32_t>& ends,
                            const CodePoints& cps) {
  std::vector<Window> out;
  Runs runs{text, cls, out, &cps};
  std::size_t searched_to = 0;
  for (const std::uint32_t e : ends) {
    if (e == 0 || e > text.size() || e <= searched_to) continue;
    // The code point holding the match's last byte.
    const std::size_t k = detail::prev_cp(text, e);
    if (k < searched_to) continue;
    std::size_t next;
    if (!runs.member_at(k, next)) continue;
    searched_to = runs.take(k, next, searched_to);
  }
  return out;
}

}  // namespace vt::privacy::detection::windowed
