// JSON text as Python's json module writes and reads it.
//
// Values are nlohmann::ordered_json (insertion order kept, as Python dicts
// do). dumps() is our own writer: its output is byte-identical to CPython
// 3.12's json.dumps with the same arguments, which nlohmann's dump() is not
// (separators, float repr, NaN/Infinity, escapes). loads() follows
// json.loads: NaN/Infinity accepted, BOM refused, exact big integers, and
// JSONDecodeError's message text ("Expecting value: line 1 column 1 (char 0)").
//
// Strings are UTF-8. A lone surrogate (which a Python str may hold and
// json.loads makes from "\ud800") is kept in its three-byte form; dumps()
// accepts that form, any other malformed UTF-8 is a ValueError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vt/errors.hpp"
#include "vt/utf8.hpp"

namespace vt::json {

using Value = nlohmann::ordered_json;

// Python ints beyond 64 bits: a binary value with this subtype whose bytes
// are the normalised decimal text ("-123..."). Values that fit int64/uint64
// are always plain integers, so equal numbers compare equal.
inline constexpr std::uint64_t kBigIntSubtype = 0x42;

// Parses optional '-' and decimal digits (ValueError otherwise); leading zeros
// are dropped and values within 64 bits come back as a plain integer.
Value bigint(std::string_view decimal_text);
bool is_bigint(const Value& v);
// Decimal text of a bigint or of a plain integer; TypeError for anything else.
std::string bigint_text(const Value& v);

struct DumpOptions {
  std::optional<int> indent;  // None: one line; n <= 0: newlines, no spaces
  bool sort_keys = false;
  bool ensure_ascii = true;
  bool allow_nan = true;  // false: NaN/Infinity raise ValueError
  bool nan_as_null = false;  // NaN/Infinity written as null (wins over allow_nan)
  std::optional<std::string> item_separator;  // default ", " (indent None) or ","
  std::optional<std::string> key_separator;   // default ": "
};

// json.dumps(v, **opts). Binary values other than bigints raise TypeError.
std::string dumps(const Value& v, const DumpOptions& opts = {});

// json.JSONDecodeError: what() is its full text; the host gets the real
// exception, with the document and the position in code points.
class VT_API DecodeError : public ValueError {
 public:
  DecodeError(std::string msg, std::string doc, std::size_t pos, std::size_t lineno, std::size_t colno);
  ~DecodeError() override;
  const std::string& msg() const { return msg_; }
  const std::string& doc() const { return doc_; }
  std::size_t pos() const { return pos_; }
  std::size_t lineno() const { return lineno_; }
  std::size_t colno() const { return colno_; }

 private:
  std::string msg_, doc_;
  std::size_t pos_, lineno_, colno_;
};

// json.loads(text). Syntax errors raise DecodeError; nesting deeper than
// CPython's C recursion limit raises RecursionError.
Value loads(std::string_view text);

// The UTF-8 steps of vt/utf8.hpp, also reachable from here.
using vt::text::append_utf8;
using vt::text::decode_utf8;

}  // namespace vt::json
