/*
 * Parses IPv4 and IPv6 addresses and networks from text and classifies addresses by comparing
 * leading bits. Text is split and checked strictly, then stored as bytes in network order, the
 * form that the prefix comparison and the range tests work on. The loopback and private tests
 * first unwrap an IPv4-mapped IPv6 address and judge the IPv4 address inside it. Malformed text
 * gives nullopt, and the public parsers turn exceptions into nullopt too.
 */
#include "vt/ip.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace vt::ip {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The pieces are views into `s`, so its characters must outlive them. Empty pieces are kept:
// "a::b" gives "a", "" and "b", and an empty string gives one empty piece. parse_v6 relies on this
// to find "::".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t octet = 0, i = 0;
  for (;;) {
    const std::size_t start = i;
    int v = 0;
    while (i < s.size() && is_digit(s[i]) && i - start < 4) v = v * 10 + (s[i++] - '0');
    const std::size_t len = i - start;
    // The scan takes up to four digits so that a fourth is seen and refused here, while v stays at
    // 9999 or less. "0" is valid, but "01" is not, which leaves no room for an octal reading.
    if (len == 0 || len > 3 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[octet++] = static_cast<std::uint8_t>(v);
    if (octet == 4) return i == s.size() ? std::optional(out) : std::nullopt;
    if (i >= s.size() || s[i] != '.') return std::nullopt;
    ++i;
  }
}

std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view s) {
  // A port of ipaddress's own reading, step for step.
  std::vector<std::string> parts;
  for (auto p : split(s, ':')) parts.emplace_back(p);
  // The shortest valid form, "::", already splits into three empty parts.
  if (parts.size() < 3) return std::nullopt;
  if (parts.back().find('.') != std::string::npos) {
    auto v4 = parse_v4(parts.back());
    if (!v4) return std::nullopt;
    parts.pop_back();
    static const char* digits = "0123456789abcdef";
    for (int half = 0; half < 2; ++half) {
      const unsigned v = static_cast<unsigned>((*v4)[2 * half]) << 8 | (*v4)[2 * half + 1];
      std::string h;
      for (int k = 12; k >= 0; k -= 4) h += digits[(v >> k) & 0xf];
      parts.push_back(h);
    }
  }
  // Eight groups give eight parts, and a "::" at either end adds an empty one: "::2:3:4:5:6:7:8"
  // has nine.
  if (parts.size() > 9) return std::nullopt;
  std::optional<std::size_t> skip_index;
  // Only inner parts are searched, since an empty first or last part is legal beside a "::". A
  // second inner empty part means another gap, or ":::", and is refused.
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    if (parts[i].empty()) {
      if (skip_index) return std::nullopt;
      skip_index = i;
    }
  }
  std::size_t hi = 0, lo = 0, skipped = 0;
  if (skip_index) {
    // hi and lo count the parts before and after the gap. For "2001:db8::1" the gap is at index 2,
    // so hi is 2, lo is 1 and five zero groups are skipped.
    hi = *skip_index;
    lo = parts.size() - *skip_index - 1;
    // An empty first part is allowed only when it belongs to a leading "::". In "::1" hi drops
    // from 1 to 0 and passes; in ":1::2" it drops from 2 to 1 and the text is refused. The next
    // line mirrors this for the end.
    if (parts.front().empty() && --hi) return std::nullopt;
    if (parts.back().empty() && --lo) return std::nullopt;
    // The "::" must stand for at least one group, so eight written groups around it are refused.
    if (hi + lo >= 8) return std::nullopt;
    skipped = 8 - (hi + lo);
  } else {
    if (parts.size() != 8 || parts.front().empty() || parts.back().empty()) return std::nullopt;
    hi = parts.size();
  }
  auto parse_hextet = [](const std::string& h) -> std::optional<std::uint16_t> {
    // Four hex digits at most keep v within 0xffff, so the narrowing below loses nothing.
    if (h.empty() || h.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (char c : h) {
      const int d = hex_value(c);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    return static_cast<std::uint16_t>(v);
  };
  std::array<std::uint16_t, 8> words{};
  std::size_t w = 0;
  for (std::size_t i = 0; i < hi; ++i) {
    auto h = parse_hextet(parts[i]);
    if (!h) return std::nullopt;
    words[w++] = *h;
  }
  // words starts zeroed, so moving the index is enough to fill the gap.
  w += skipped;
  for (std::size_t i = parts.size() - lo; i < parts.size(); ++i) {
    auto h = parse_hextet(parts[i]);
    if (!h) return std::nullopt;
    words[w++] = *h;
  }
  if (w != 8) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(words[i] & 0xff);
  }
  return out;
}

std::optional<Address> parse_v6_address(std::string_view text) {
  // The scope must be non-empty and hold no second '%', but it is then dropped: "fe80::1%eth0"
  // gives the same address as "fe80::1".
  const std::size_t pct = text.find('%');
  if (pct != std::string_view::npos) {
    const auto scope = text.substr(pct + 1);
    if (scope.empty() || scope.find('%') != std::string_view::npos) return std::nullopt;
    text = text.substr(0, pct);
  }
  auto b = parse_v6(text);
  if (!b) return std::nullopt;
  Address a;
  a.version = 6;
  a.bytes = *b;
  return a;
}

// `base` must have no bits set beyond `prefix`, because contains masks the address but not the
// base, and such a block would match nothing.
bool in_block(const Address& a, int version, std::initializer_list<std::uint8_t> base, int prefix) {
  Network n;
  n.version = version;
  std::size_t i = 0;
  for (auto b : base) n.base[i++] = b;
  n.prefix = prefix;
  return n.contains(a);
}

std::optional<Address> mapped_v4(const Address& a) {
  if (a.version != 6) return std::nullopt;
  for (int i = 0; i < 10; ++i)
    if (a.bytes[i] != 0) return std::nullopt;
  if (a.bytes[10] != 0xff || a.bytes[11] != 0xff) return std::nullopt;
  Address v4;
  v4.version = 4;
  for (int i = 0; i < 4; ++i) v4.bytes[i] = a.bytes[12 + i];
  return v4;
}

int prefix_of_mask(std::uint32_t mask) {
  // A contiguous run of ones from the top, or nothing.
  int ones = 0;
  while (ones < 32 && (mask & (0x80000000u >> ones))) ++ones;
  // Zero ones is a case of its own because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t expected = ones == 0 ? 0 : (0xffffffffu << (32 - ones));
  return mask == expected ? ones : -1;
}

}  // namespace

bool Network::contains(const Address& a) const noexcept {
  if (a.version != version) return false;
  int bits = prefix;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    // A /20 compares two whole bytes and then the top four bits of the third with mask 0xf0. A
    // prefix of 0 skips the loop and matches every address of the version.
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a.bytes[i] & mask) != base[i]) return false;
  }
  return true;
}

std::optional<Address> parse_address(std::string_view text) noexcept {
  // The vectors and strings used in parsing can throw, and an exception leaving a noexcept
  // function would end the process.
  try {
    if (auto v4 = parse_v4(text)) {
      Address a;
      a.version = 4;
      for (int i = 0; i < 4; ++i) a.bytes[i] = (*v4)[i];
      return a;
    }
    return parse_v6_address(text);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Network> parse_network(std::string_view text) noexcept {
  try {
    const auto parts = split(text, '/');
    if (parts.size() > 2) return std::nullopt;
    auto addr = parse_address(parts[0]);
    if (!addr) return std::nullopt;
    const int max = addr->version == 4 ? 32 : 128;
    // Without a slash the network is the single address.
    int prefix = max;
    if (parts.size() == 2) {
      const auto p = parts[1];
      bool digits = !p.empty();
      for (char c : p) digits = digits && is_digit(c);
      if (digits) {
        prefix = 0;
        // Capping at 1000 stops a long digit string from overflowing int, and a capped value still
        // exceeds either maximum.
        for (char c : p) prefix = std::min(prefix * 10 + (c - '0'), 1000);
        if (prefix > max) return std::nullopt;
      } else {
        if (addr->version != 4) return std::nullopt;
        auto mask = parse_v4(p);
        if (!mask) return std::nullopt;
        const std::uint32_t m = static_cast<std::uint32_t>((*mask)[0]) << 24 | (*mask)[1] << 16 |
                                (*mask)[2] << 8 | (*mask)[3];
        prefix = prefix_of_mask(m);
        if (prefix < 0) prefix = prefix_of_mask(~m);
        if (prefix < 0) return std::nullopt;
      }
    }
    Network n;
    n.version = addr->version;
    n.prefix = prefix;
    int bits = prefix;
    for (std::size_t i = 0; i < 16; ++i, bits -= 8) {
      const std::uint8_t mask = bits >= 8 ? 0xff : bits <= 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - bits));
      n.base[i] = addr->bytes[i] & mask;
    }
    return n;
  } catch (...) {
    return std::nullopt;
  }
}

bool is_loopback(const Address& a) noexcept {
  // The recursion goes one level deep, since the unwrapped address has version 4 and mapped_v4
  // returns nothing for it.
  if (auto v4 = mapped_v4(a)) return is_loopback(*v4);
  if (a.version == 4) return a.bytes[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (a.bytes[i] != 0) return false;
  return a.bytes[15] == 1;
}

bool is_private(const Address& a) noexcept {
  if (auto v4 = mapped_v4(a)) return is_private(*v4);
  if (a.version == 4) {
    if (in_block(a, 4, {192, 0, 0, 9}, 32) || in_block(a, 4, {192, 0, 0, 10}, 32)) return false;
    return in_block(a, 4, {0}, 8) || in_block(a, 4, {10}, 8) || in_block(a, 4, {127}, 8) ||
           in_block(a, 4, {169, 254}, 16) || in_block(a, 4, {172, 16}, 12) || in_block(a, 4, {192, 0, 0}, 24) ||
           in_block(a, 4, {192, 0, 0, 170}, 31) || in_block(a, 4, {192, 0, 2}, 24) ||
           in_block(a, 4, {192, 168}, 16) || in_block(a, 4, {198, 18}, 15) || in_block(a, 4, {198, 51, 100}, 24) ||
           in_block(a, 4, {203, 0, 113}, 24) || in_block(a, 4, {240}, 4) ||
           in_block(a, 4, {255, 255, 255, 255}, 32);
  }
  // Globally reachable exceptions inside the 2001::/23 block.
  if (in_block(a, 6, {0x20, 0x01, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128) ||
      in_block(a, 6, {0x20, 0x01, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 128) ||
      in_block(a, 6, {0x20, 0x01, 0, 0x03}, 32) || in_block(a, 6, {0x20, 0x01, 0, 0x04, 0x01, 0x12}, 48) ||
      in_block(a, 6, {0x20, 0x01, 0, 0x20}, 28) || in_block(a, 6, {0x20, 0x01, 0, 0x30}, 28))
    return false;
  // A prefix inside a byte covers neighbouring values: with /7 an address starting 0xfd is masked
  // to 0xfc and matches.
  return in_block(a, 6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128) ||
         in_block(a, 6, {0}, 128) || in_block(a, 6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96) ||
         in_block(a, 6, {0, 0x64, 0xff, 0x9b, 0, 0x01}, 48) || in_block(a, 6, {0x01, 0, 0, 0, 0, 0, 0, 0}, 64) ||
         in_block(a, 6, {0x20, 0x01, 0, 0}, 23) || in_block(a, 6, {0x20, 0x01, 0x0d, 0xb8}, 32) ||
         in_block(a, 6, {0x20, 0x01, 0, 0x10}, 28) || in_block(a, 6, {0xfc}, 7) || in_block(a, 6, {0xfe, 0x80}, 10);
}

}  // namespace vt::ip
