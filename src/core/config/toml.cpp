/*
 * Finds the TOML file that configures the process and turns its text into a value tree that keeps
 * document order. load_toml reads the bytes and hands them to parse_toml, which checks the
 * encoding, shields code points the parser must not meet, parses, and converts the nodes back to
 * their original text. Positions tie the stages together: oversized integers are kept in a side
 * map keyed by line and column, so edits to the text between parses must not move anything. Parser
 * errors are restated in the coordinates of the unshielded document. resolve_toml_path works
 * separately and only picks a path.
 */
#include "core/config/toml.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>

#include <openssl/bn.h>
// The parser is compiled in rather than taken from the shared library, so
// that sanitizer builds check it too.
#undef TOML_HEADER_ONLY
#undef TOML_SHARED_LIB
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "vt/log.hpp"
#include "vt/model.hpp"
#include "vt/pyrepr.hpp"
#include "vt/re.hpp"
#include "vt/utf8.hpp"

namespace vt::config {
namespace {

// Built on the first call and shared afterwards, so no logger has to exist during static
// initialisation.
const vt::log::Logger& logger() {
  static const vt::log::Logger log("core.config.toml");
  return log;
}

std::string two(int n) {
  std::string out = std::to_string(n);
  return out.size() < 2 ? "0" + out : out;
}

// toml++ 3.3's test for non-ASCII whitespace reaches an unreachable branch
// (undefined behaviour) for U+00A1..U+0499 and U+FB26..U+FEFE wherever it
// looks for whitespace, strings included. The parser never sees those code
// points: each becomes an escape code point (U+F0000) followed by a stand-in
// from the same private-use plane (U+F0001 plus the code point), and U+F0000
// itself is doubled; parsed strings and messages are mapped back.
constexpr char32_t kEscape = 0xF0000;

// Mirrors the parser's table: the code points its switch does not cover.
constexpr bool needs_shield(char32_t c) {
  // These early returns also keep the arithmetic below in range: nothing under U+00A1 can wrap the
  // subtraction, and nothing above U+FEFE can push the shift to 64 or more. U+3000 falls in block
  // 11, whose bit is clear, so it needs its own exception.
  if (c <= 0xA0 || c >= 0xFEFF || c == 0x3000) return false;
  // Code points are grouped in blocks of 0x3FA counted from U+00A0. U+00E9 lands in block 0, whose
  // mask bit is clear, so it is shielded; U+049A is the first of block 1, whose bit is set, so it
  // passes unchanged.
  const auto child = (static_cast<std::uint64_t>(c) - 0xA0u) / 0x3FAu;
  if ((std::uint64_t{1} << child) & 0x7FFFFFFFFFFFF75Eull) return false;
  // The mask bits of blocks 5 and 7 are clear too, but the parser's switch has cases for them.
  return child != 0x05 && child != 0x07;
}
static_assert(needs_shield(0xE9) && needs_shield(0x499) && !needs_shield(0x49A) && needs_shield(0xFEFD) &&
              !needs_shield(0x2000) && !needs_shield(0xFEFF) && !needs_shield(0xA0));

std::string shield(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    char32_t cp;
    if (!vt::text::decode_utf8(s, i, cp)) {
      // A byte that does not decode is copied alone, so the loop always advances.
      out += s[i++];
      continue;
    }
    if (needs_shield(cp)) {
      vt::text::append_utf8(out, kEscape);
      vt::text::append_utf8(out, kEscape + 1 + cp);
    } else if (cp == kEscape) {
      vt::text::append_utf8(out, kEscape);
      vt::text::append_utf8(out, kEscape);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

std::string unshield(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    char32_t cp;
    if (!vt::text::decode_utf8(s, i, cp)) {
      out += s[i++];
      continue;
    }
    std::size_t j = i;
    char32_t next;
    // The lookahead uses its own index j, and i moves only once the pair is accepted; otherwise
    // the second code point is read again on its own. Testing next > kEscape first keeps the
    // unsigned subtraction from wrapping.
    if (cp == kEscape && vt::text::decode_utf8(s, j, next) &&
        (next == kEscape || (next > kEscape && needs_shield(next - kEscape - 1)))) {
      vt::text::append_utf8(out, next == kEscape ? kEscape : next - kEscape - 1);
      i = j;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

// A parser message about the shielded text, told about the original: the
// column counts original code points, and the code point the parser saw
// there (an escape it cannot show) is the original one.
std::string describe(std::string_view shielded, std::string_view description, std::uint32_t line,
                     std::uint32_t column) {
  std::string text = unshield(description);
  std::size_t i = 0;
  for (std::uint32_t l = 1; l < line && i < shielded.size(); ++i)
    if (shielded[i] == '\n') ++l;
  std::uint32_t original = 1;
  char32_t seen = 0;
  for (std::uint32_t c = 1; c <= column && i < shielded.size(); ++c) {
    char32_t cp;
    if (!vt::text::decode_utf8(shielded, i, cp)) {
      ++i, seen = 0;
    } else if (cp == kEscape) {
      char32_t next = 0;
      vt::text::decode_utf8(shielded, i, next);
      seen = next == kEscape ? kEscape : next - kEscape - 1;
      ++c;
    } else {
      seen = cp;
    }
    if (c < column) ++original;
  }
  std::string escape, actual;
  vt::text::append_utf8(escape, kEscape);
  // seen is 0 when the column lies past the end of the text or on an undecodable byte; actual then
  // stays empty and the message keeps its wording.
  if (seen) vt::text::append_utf8(actual, seen);
  if (const std::size_t at = text.find("'" + escape + "'"); at != std::string::npos && !actual.empty())
    text.replace(at + 1, escape.size(), actual);
  return text + " (at line " + std::to_string(line) + ", column " + std::to_string(original) + ")";
}

// Integers beyond 64 bits, by where their literal starts (line, column).
using BigInts = std::map<std::pair<std::uint32_t, std::uint32_t>, std::string>;

TomlValue convert(const toml::node& node, const BigInts& big);

// Keys in the order the document wrote them: the parser keeps its tables
// sorted by key, so sort by where each key first appeared.
TomlTable convert_table(const toml::table& table, const BigInts& big) {
  // Only pointers are sorted, so the parsed table must stay alive and unchanged until the loop
  // below has converted each node.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (auto&& [key, node] : table) entries.emplace_back(&key, &node);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  TomlTable out;
  out.reserve(entries.size());
  for (const auto& [key, node] : entries) out.push_back({unshield(key->str()), convert(*node, big)});
  return out;
}

TomlDate convert_date(const toml::date& d) { return {d.year, d.month, d.day}; }

TomlTime convert_time(const toml::time& t) {
  // Integer division drops the digits below a microsecond: 123456789 ns becomes 123456.
  return {t.hour, t.minute, t.second, static_cast<int>(t.nanosecond / 1000)};
}

TomlValue convert(const toml::node& node, const BigInts& big) {
  switch (node.type()) {
    case toml::node_type::table: return {convert_table(*node.as_table(), big)};
    case toml::node_type::array: {
      TomlArray out;
      for (const auto& item : *node.as_array()) out.push_back(convert(item, big));
      return {std::move(out)};
    }
    case toml::node_type::string: return {unshield(node.as_string()->get())};
    case toml::node_type::integer: {
      const auto& at = node.source().begin;
      // parse_document left a 0 in place of each oversized literal, so the map has to be asked
      // before the node's own value is used. The lookup works because the replacement starts at
      // the same line and column as the literal did.
      if (auto it = big.find({at.line, at.column}); it != big.end()) return {TomlBigInt{it->second}};
      return {static_cast<std::int64_t>(node.as_integer()->get())};
    }
    case toml::node_type::floating_point: return {node.as_floating_point()->get()};
    case toml::node_type::boolean: return {node.as_boolean()->get()};
    case toml::node_type::date: return {convert_date(node.as_date()->get())};
    case toml::node_type::time: return {convert_time(node.as_time()->get())};
    case toml::node_type::date_time: {
      const auto& dt = node.as_date_time()->get();
      TomlDateTime out{convert_date(dt.date), convert_time(dt.time), std::nullopt};
      // The offset stays unset for a local date-time, which is not the same as an offset of zero.
      if (dt.offset) out.offset_minutes = dt.offset->minutes;
      return {out};
    }
    default: throw vt::TypeError("unexpected TOML node");
  }
}

// Recurses through arrays directly and through tables by way of to_json. Strings, 64-bit integers,
// floats and booleans go straight into the JSON value, while big integers are passed as decimal
// text so that no digits are lost.
vt::json::Value value_json(const TomlValue& value) {
  return std::visit(
      [](const auto& v) -> vt::json::Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TomlDate> || std::is_same_v<T, TomlTime> ||
                      std::is_same_v<T, TomlDateTime>) {
          return iso_text(v);
        } else if constexpr (std::is_same_v<T, TomlArray>) {
          vt::json::Value out = vt::json::Value::array();
          for (const auto& item : v) out.push_back(value_json(item));
          return out;
        } else if constexpr (std::is_same_v<T, TomlTable>) {
          return to_json(v);
        } else if constexpr (std::is_same_v<T, TomlBigInt>) {
          return vt::json::bigint(v.decimal);
        } else {
          return v;
        }
      },
      value.v);
}

// The stat failures load_toml reports as a missing file. Others, such as EACCES, become a
// FileReadError with their errno.
bool missing_errno(int e) { return e == ENOENT || e == ENOTDIR || e == ELOOP || e == EBADF; }

std::string join(const std::string& base, const std::string& name) {
  // An absolute name replaces the base altogether, as joining does in pathlib, so a configured
  // filename may itself be a full path.
  if (!name.empty() && name[0] == '/') return path_text(name);
  return path_text(base + "/" + name);
}

std::string cwd() {
  std::string buf(4096, '\0');
  while (!::getcwd(buf.data(), buf.size())) {
    // ERANGE means only that the buffer is too small, so it is doubled and the call repeated.
    // Other failures, such as a deleted working directory, are thrown with an empty path.
    if (errno != ERANGE) throw FileReadError(errno, "");
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.c_str());
}

std::string user_config_dir() {
  std::string home = vt::model::expand_user("~");
  // A result that still starts with "~" was not expanded; using it would search a directory
  // literally named "~" below the working directory.
  if (home.empty() || home[0] == '~') throw vt::RuntimeError("Could not determine home directory.");
  return join(home, ".config");
}

std::string read_all(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileReadError(errno, path);
  // Closes the descriptor on every way out, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw FileReadError(errno, path);
  // Opening a directory read-only succeeds on POSIX systems, so it is rejected here with the errno
  // that Python maps to IsADirectoryError.
  if (S_ISDIR(st.st_mode)) throw FileReadError(EISDIR, path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      throw FileReadError(errno, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

constexpr std::size_t kMaxIntDigits = 4300;  // Python's int() limit
constexpr int kMaxBigInts = 1000;           // each one costs a parse of the document

// The decimal text of a TOML integer literal (sign, 0x/0o/0b prefix, underscores).
std::string big_decimal(std::string_view literal) {
  std::string digits;
  bool negative = false;
  for (char c : literal) {
    if (c == '-') negative = true;
    else if (c != '_' && c != '+') digits += c;
  }
  int base = 10;
  // The size test leaves a bare "0" or a two-character number in base 10. After the prefix is
  // erased only digits of the chosen base remain.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o' || digits[1] == 'b')) {
    base = digits[1] == 'x' ? 16 : digits[1] == 'o' ? 8 : 2;
    digits.erase(0, 2);
  }
  if (base == 10 && digits.size() > kMaxIntDigits)
    throw vt::ValueError("Exceeds the limit (4300 digits) for integer string conversion: value has " +
                         std::to_string(digits.size()) + " digits; use sys.set_int_max_str_digits() to increase the limit");
  // Refused before the quadratic conversion when surely too long.
  const double weight = base == 16 ? 1.2042 : base == 8 ? 0.9031 : base == 2 ? 0.30103 : 1.0;
  if (digits.size() * weight > kMaxIntDigits + 1)
    throw vt::ValueError("Exceeds the limit (4300 digits) for integer string conversion; use sys.set_int_max_str_digits() to increase the limit");
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(BN_new(), BN_free);
  if (!n) throw std::bad_alloc();
  for (char c : digits) {
    // Setting bit 0x20 turns upper-case hex letters into lower case, so both "F" and "f" give 15.
    // Each step then computes n = n * base + d, and both BIGNUM calls return 0 on failure.
    const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (!BN_mul_word(n.get(), static_cast<BN_ULONG>(base)) || !BN_add_word(n.get(), static_cast<BN_ULONG>(d)))
      throw std::bad_alloc();
  }
  // BN_bn2dec allocates the string, which has to go back through OPENSSL_free rather than delete.
  // The number itself is never negative, so the size checked below counts digits only.
  std::unique_ptr<char, void (*)(char*)> text(BN_bn2dec(n.get()), [](char* p) { OPENSSL_free(p); });
  if (!text) throw std::bad_alloc();
  std::string out = text.get();
  if (out.size() > kMaxIntDigits)
    throw vt::ValueError("Exceeds the limit (4300 digits) for integer string conversion; use sys.set_int_max_str_digits() to increase the limit");
  // The sign is added last, and zero never gets one.
  return negative && out != "0" ? "-" + out : out;
}

// The byte offset of a (1-based) line and code-point column.
std::size_t offset_of(std::string_view s, std::uint32_t line, std::uint32_t column) {
  // Columns are counted as the parser counts them, one for each code point or undecodable byte. A
  // position past the end yields the size of the text, which parse_document accepts as a literal's
  // end.
  std::size_t i = 0;
  for (std::uint32_t l = 1; l < line && i < s.size(); ++i)
    if (s[i] == '\n') ++l;
  for (std::uint32_t c = 1; c < column && i < s.size(); ++c) {
    char32_t cp;
    if (!vt::text::decode_utf8(s, i, cp)) ++i;
  }
  return i;
}

// Wide enough for signs, underscores, base prefixes and hex digits; it only finds the edges of a
// candidate, and integer_literal decides whether that is an integer.
bool literal_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '+' || c == '-'; }

// TOML's integer forms (toml++ has checked the literals it calls too big;
// the ones it calls too long it has not looked into).
bool integer_literal(std::string_view s) {
  static const vt::re::Pattern integer(
      R"([-+]?(?:0|[1-9](?:_?[0-9])*)|0x[0-9A-Fa-f](?:_?[0-9A-Fa-f])*|0o[0-7](?:_?[0-7])*|0b[01](?:_?[01])*)");
  // The whole candidate has to match: "1_000" and "0xFF" pass, while "1__0", "0123" and "1e5" do
  // not. A sign is accepted on decimal forms only.
  return integer.fullmatch(s).has_value();
}

// toml++ refuses integers beyond 64 bits and long numbers; Python's reader takes them. Each such integer literal is noted
// by position and replaced, at the same length, by 0 and spaces, and the
// document is parsed again.
toml::table parse_document(std::string text, const std::string& path, BigInts& big) {
  for (int round = 0;; ++round) {
    try {
      return toml::parse(text, path);
    } catch (const toml::parse_error& e) {
      const auto& at = e.source().begin;
      const std::string_view what = e.description();
      const bool too_big = what.find("is not representable in 64 bits") != std::string_view::npos;
      const bool too_long = what.find("numeric value too long") != std::string_view::npos ||
                            what.find("exceeds length limit") != std::string_view::npos;
      // Rounds 0 to 999 may each replace one literal, so the next oversized one is rethrown like
      // an ordinary syntax error and reaches parse_toml.
      if (round >= kMaxBigInts || !(too_big || too_long)) throw;
      // The position is at, in or just past the literal.
      const std::size_t pos = offset_of(text, at.line, at.column);
      std::size_t start = pos, end = pos;
      while (start > 0 && literal_char(text[start - 1])) --start;
      while (end < text.size() && literal_char(text[end])) ++end;
      const std::string_view literal = std::string_view(text).substr(start, end - start);
      if (literal.empty() || !integer_literal(literal)) throw;
      // The literal is ASCII, so its byte distance equals its column distance. With "a = " before
      // a 20-digit number and an error at column 25, pos is 24 and start is 4, giving column 5.
      // This must precede the replacement, because literal is a view into text. A ValueError from
      // big_decimal passes through parse_toml uncaught.
      big[{at.line, at.column - static_cast<std::uint32_t>(pos - start)}] = big_decimal(literal);
      // Keeping the length the same keeps the positions already in big valid, as well as those of
      // everything later on the line.
      text.replace(start, end - start, "0" + std::string(end - start - 1, ' '));
    }
  }
}

}  // namespace

TomlUnicodeError::TomlUnicodeError(std::string bytes)
    : vt::ValueError("TOML file is not UTF-8 text"), bytes_(std::move(bytes)) {}

TomlUnicodeError::~TomlUnicodeError() = default;

ConfigurationError::~ConfigurationError() = default;

FileReadError::FileReadError(int error_number, std::string path)
    : vt::OSError("[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number) +
                  (path.empty() ? "" : ": " + vt::py::repr_str(path))),
      errno_(error_number),
      path_(std::move(path)) {}

FileReadError::~FileReadError() = default;

std::string iso_text(const TomlDate& d) {
  std::string year = std::to_string(d.year);
  // The min keeps the unsigned subtraction from wrapping for longer years; year 987 is written as
  // "0987".
  return std::string(4 - std::min<size_t>(4, year.size()), '0') + year + "-" + two(d.month) + "-" + two(d.day);
}

std::string iso_text(const TomlTime& t) {
  std::string out = two(t.hour) + ":" + two(t.minute) + ":" + two(t.second);
  // A zero fraction is left out, otherwise six digits are written: 1500 gives ".001500".
  if (t.microsecond) {
    std::string us = std::to_string(t.microsecond);
    out += "." + std::string(6 - std::min<size_t>(6, us.size()), '0') + us;
  }
  return out;
}

std::string iso_text(const TomlDateTime& dt) {
  std::string out = iso_text(dt.date) + "T" + iso_text(dt.time);
  if (dt.offset_minutes) {
    int m = *dt.offset_minutes;
    out += m < 0 ? "-" : "+";
    // The sign is written first and then dropped, so that division and remainder work on a
    // positive number: -330 becomes "-05:30".
    m = m < 0 ? -m : m;
    out += two(m / 60) + ":" + two(m % 60);
  }
  return out;
}

vt::json::Value to_json(const TomlTable& table) {
  vt::json::Value out = vt::json::Value::object();
  for (const auto& [key, value] : table) out[key] = value_json(value);
  return out;
}

std::string path_text(const std::string& path) {
  if (path.empty()) return ".";
  std::string lead = "";
  size_t i = 0;
  if (path[0] == '/') {
    // POSIX keeps exactly two leading slashes; one or three and more become one.
    size_t n = path.find_first_not_of('/');
    if (n == std::string::npos) n = path.size();
    lead = n == 2 ? "//" : "/";
    i = n;
  }
  std::vector<std::string_view> parts;
  std::string_view rest(path);
  while (i < rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view part = rest.substr(i, j - i);
    // Only empty and "." parts are dropped, so "/a//./b/" becomes "/a/b". A ".." part stays, since
    // removing it could change the target when a symbolic link comes before it.
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  std::string out = lead;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool is_hit(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> resolve_toml_path(const ResolveOptions& o) {
  // An explicit path never falls back to the search: it is either a hit or an error.
  if (o.path) {
    std::string expanded = path_text(vt::model::expand_user(*o.path));
    if (is_hit(expanded)) return expanded;
    throw ConfigurationError("Config TOML not found: " + expanded);
  }

  // Both directories are determined before any candidate is tested, so a failure to find either
  // one throws even if the other holds a file.
  const std::string here = cwd();
  const std::string user_config = user_config_dir();
  for (const auto& candidate : {join(here, o.filename), join(join(user_config, "corvel"), o.filename),
                                join(join(user_config, "veltrane"), o.filename)})
    if (is_hit(candidate)) return candidate;

  // Skipped when the legacy name equals the one just searched for. The old name is looked for in
  // the working directory and the veltrane directory, not in the corvel one.
  if (o.legacy_filename && *o.legacy_filename != o.filename) {
    const std::string& legacy = *o.legacy_filename;
    for (const auto& candidate : {join(here, legacy), join(join(user_config, "veltrane"), legacy)}) {
      if (!is_hit(candidate)) continue;
      if (o.warn)
        o.warn("Loading config from " + candidate + ", whose name predates the Corvel split. Rename it to " +
               vt::py::repr_str(o.filename) + " (or move it to ~/.config/corvel/" + o.filename +
               "); the fallback is removed in the next release.");
      logger().warning("Config resolved via the deprecated %r name at %s; rename it to %r.", legacy, candidate,
                       o.filename);
      return candidate;
    }
  }

  const std::string packaged = path_text(o.packaged ? *o.packaged : o.packaged_default);
  // Emptiness is tested on the raw setting because path_text turns "" into ".". A packaged path
  // that was given but is no hit yields none; packaged_default is not tried after it.
  if (!(o.packaged ? *o.packaged : o.packaged_default).empty() && is_hit(packaged)) return packaged;
  return std::nullopt;
}

TomlTable parse_toml(std::string content, const std::string& path) {
  // Decoding comes first and its failure is not a syntax error.
  if (!vt::text::is_valid_utf8(content)) throw TomlUnicodeError(std::move(content));
  const auto invalid = [&](const std::string& detail) {
    return ConfigurationError("Invalid TOML in " + path + ": " + detail, detail);
  };
  // A byte-order mark decodes to U+FEFF, which no TOML statement starts with.
  if (content.starts_with("\xEF\xBB\xBF")) throw invalid("Invalid statement (at line 1, column 1)");
  // Kept apart from the copy parse_document edits, because describe needs it after a failure.
  // Those edits preserve length, so positions reported on a later round still fit this text.
  const std::string shielded = shield(content);
  try {
    BigInts big;
    const toml::table doc = parse_document(shielded, path, big);
    return convert_table(doc, big);
  } catch (const toml::parse_error& e) {
    throw invalid(describe(shielded, e.description(), e.source().begin.line, e.source().begin.column));
  }
}

TomlTable load_toml(const std::string& path) {
  const std::string expanded = path_text(vt::model::expand_user(path));
  struct stat st {};
  // A separate stat comes before reading so that a missing file can be reported as a configuration
  // error, apart from other system failures.
  if (::stat(expanded.c_str(), &st) != 0) {
    if (missing_errno(errno)) throw ConfigurationError("TOML file not found: " + expanded);
    throw FileReadError(errno, expanded);
  }
  TomlTable table = parse_toml(read_all(expanded), expanded);
  // The keys are copied and sorted for the log line alone, and only when debug output is on; the
  // returned table keeps its document order.
  if (logger().enabled(vt::log::Level::Debug)) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : table) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    logger().debug("Loaded TOML %s with top-level keys: %s", expanded, vt::json::Value(keys));
  }
  return table;
}

}  // namespace vt::config
