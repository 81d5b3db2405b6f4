// The assistant's fixed texts and the pure text functions of its chat path:
// reply clean-up, stream hold-back, log truncation, slugs and the reader of
// the host's literal notation. No Python here; lengths count code points.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vt/json.hpp"

namespace vt::converse {

const std::string& zell_system_prompt();

inline constexpr const char* kMarkingBlockedMessage =
    "This request was blocked by content policy: it appears to contain a classification or CUI marking, so it "
    "was not sent to the model.";
inline constexpr const char* kNoUserMemoryHitsBlock =
    "USER_MEMORY_HITS:\n- No matching user-memory facts were found for this request. Do not call "
    "search_user_memory again this turn.";
inline constexpr const char* kLeakMarker = "to=functions.";
inline constexpr const char* kHarmonyToolCallPattern = R"(to=functions\.\w+[^\n]*(?:\n\s*\{[^}]*\}\s*)?)";
inline constexpr const char* kHarmonyOrphanJsonPattern = R"(^\s*\{[^{}\n]*\}\s*$)";
inline constexpr const char* kPartialSecretTailPattern =
    R"((?:<(?:S(?:E(?:C(?:R(?:E(?:T(?:_[0-9a-f]{0,8})?)?)?)?)?)?)?|\[(?:E(?:N(?:C(?::[0-9a-f]{0,16})?)?)?)?)$)";

// Removes leaked tool-call routing tokens; returns the text and the number of
// markers found. Text without the marker comes back unchanged with 0.
std::pair<std::string, std::size_t> strip_harmony_leakage(const std::string& text);

// Splits pending stream text into what may be released now and what is held
// back (from a leak marker on, or a trailing placeholder fragment).
std::pair<std::string, std::string> split_safe_stream_text(const std::string& carry);

// Head and tail of a long text around "\n... (N chars total) ...\n".
std::string truncate(const std::string& text, std::ptrdiff_t head = 200, std::ptrdiff_t tail = 200);

std::string slugify_identifier(const std::string& value, std::ptrdiff_t max_length = 48);
std::string slugify(const std::string& text);

// Display name and user id as the identity block shows them; "" without a
// display name.
std::string identity_block(const std::string& display_name, const std::string& user_id);

// "- s | p | o" with " (score=%.4f)" when a score is given.
std::string fact_line(const std::string& subject, const std::string& predicate, const std::string& object,
                      std::optional<double> score);

// A value read from the host's literal notation.
struct Literal {
  enum class Kind { None, Bool, Int, Float, Complex, Str, Bytes, List, Tuple, Dict, Set };
  Kind kind = Kind::None;
  bool boolean = false;
  // Int: the digits in `base`, with "-" ahead when negative, as written
  // (underscores dropped; the host turns them into a number, and applies its
  // own limit on decimal digits). Str: UTF-8 (surrogates kept). Bytes: raw.
  std::string text;
  int base = 10;
  double real = 0.0, imag = 0.0;
  std::vector<Literal> items;  // List, Tuple, Set; Dict: key, value, key, value...
};

// Nesting deeper than this counts as text without structure.
inline constexpr int kMaxLiteralDepth = 100;

// The value of a text in the host's literal notation (strings, numbers,
// True/False/None, lists, tuples, maps, sets); nullopt when the text is not
// one, or nests deeper than kMaxLiteralDepth.
std::optional<Literal> parse_literal(std::string_view text);

// Whether JSON text nests deeper than `limit` (brackets outside strings).
bool json_nesting_exceeds(std::string_view text, int limit);

// The number of seconds in an environment text as Python's float() reads it;
// unset or "" gives the default. Throws vt::ValueError with Python's message.
double env_seconds(const std::optional<std::string>& text, double default_value);

}  // namespace vt::converse
