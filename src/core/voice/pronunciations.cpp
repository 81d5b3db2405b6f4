/*
 * Replaces written forms with spoken ones and reads the table of them from YAML. For loading, two
 * candidate files are tried in turn, and an ordinary failure in one becomes a logged warning and a
 * null that moves the search on. For applying, each override runs as one caseless substitution
 * over the result of the one before, so their order matters. The two operations share only the
 * logger.
 */
#include "core/voice/pronunciations.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "core/voice/engine_io.hpp"
#include "vt/model.hpp"
#include "vt/pyrepr.hpp"
#include "vt/re.hpp"
#include "vt/safe_yaml.hpp"
#include "vt/utf8.hpp"

namespace vt::voice {

const vt::log::Logger& pronunciations_log() {
  static const vt::log::Logger log("core.voice.pronunciations");
  return log;
}

namespace {

// re.escape's set, written so that vt::re reads each as the character itself.
std::string escaped(std::string_view written) {
  static constexpr std::string_view special = "()[]{}?*+-|^$\\.&~# ";
  std::string out;
  out.reserve(written.size() * 2);
  for (char c : written) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\v': out += "\\x0b"; break;
      case '\f': out += "\\f"; break;
      case '\0': out += "\\x00"; break;
      default:
        // The dot of "Dr." becomes "\.", so it matches a full stop and not the s of "Drs". Bytes
        // of multi-byte UTF-8 characters are not in the set and pass through unchanged.
        if (special.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
  }
  return out;
}

// Bytes that can open a multi-byte UTF-8 sequence. 0xC0 and 0xC1 could start only overlong forms,
// and 0xF5 upward would go past U+10FFFF.
bool lead(unsigned char b) { return b >= 0xC2 && b <= 0xF4; }

// Where strict UTF-8 decoding first fails, as Python's codec reports it.
void check_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t j = i;
    // Surrogates are refused even when decode_utf8 accepts them. Only j advances during decoding,
    // so i still marks the first byte of the bad sequence: the letter a followed by byte 0xFF
    // reports 0xff in position 1 as an invalid start byte.
    if (!vt::text::decode_utf8(text, j, cp) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      char msg[128];
      std::snprintf(msg, sizeof msg, "'utf-8' codec can't decode byte 0x%02x in position %zu: invalid %s",
                    static_cast<unsigned char>(text[i]), i,
                    lead(static_cast<unsigned char>(text[i])) ? "continuation byte" : "start byte");
      throw vt::ValueError(msg);
    }
    i = j;
  }
}

// Follows Python's truth test. try_candidate uses it so that an empty file, which loads as null,
// counts as an empty mapping and not as an error.
bool falsy(const vt::json::Value& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// One candidate's map, or null to move on to the next.
vt::json::Value try_candidate(const std::string& candidate) {
  if (candidate.empty()) return nullptr;
  const std::string path = vt::model::expand_user(candidate);
  struct stat st {};
  // A path that stat cannot reach is skipped without a log line; warnings are kept for files that
  // exist but fail to load.
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  try {
    const std::string text = read_whole(path);
    check_utf8(text);
    vt::json::Value doc = vt::yaml::safe_load_yaml(text);
    if (falsy(doc)) doc = vt::json::Value::object();
    if (!doc.is_object())
      throw vt::AttributeError(std::string("'") + vt::py::type_name(doc) + "' object has no attribute 'get'");
    auto it = doc.find("pronunciations");
    // A missing key, a value that is not a mapping and an empty mapping all give null without a
    // warning, so the next candidate gets its turn.
    if (it == doc.end() || !it->is_object() || it->empty()) return nullptr;
    pronunciations_log().debug("Loaded %d pronunciations from %s", static_cast<long long>(it->size()), path);
    return *it;
  } catch (const std::exception& e) {
    // An interrupt is not a bad file: it is rethrown so that loading stops instead of moving on to
    // the next candidate.
    if (vt::is_interrupt(e)) throw;
    pronunciations_log().warning("Failed to load pronunciations from %s: %s", path, exception_text(e));
    return nullptr;
  }
}

}  // namespace

std::string apply_pronunciations(std::string_view text, const Pronunciations& overrides) {
  if (overrides.empty() || text.empty()) return std::string(text);
  std::string current(text);
  // With A to "B C" followed by C to "see", the text "A" becomes "B C" and then "B see".
  for (const auto& o : overrides) {
    // Raised only when the loop gets here, so a bad template earlier in the list is reported
    // first.
    if (!o.type_error.empty()) throw vt::TypeError(o.type_error);
    const vt::re::Pattern pattern(escaped(o.written), vt::re::IGNORECASE);
    try {
      current = pattern.sub(std::string_view(o.spoken), current);
    } catch (const vt::re::MatchLimitError&) {
      // Handled ahead of ValueError so that a match-limit error keeps its own type and is not
      // reported as a bad template.
      throw;
    } catch (const vt::ValueError& e) {
      throw TemplateError(e.what());
    }
  }
  return current;
}

vt::json::Value load_pronunciations(const std::string& pronunciations_file,
                                    const std::string& fallback_video_gen_config) {
  // The first map found is returned whole; entries from the two files are never merged.
  for (const std::string* candidate : {&pronunciations_file, &fallback_video_gen_config}) {
    vt::json::Value found = try_candidate(*candidate);
    if (!found.is_null()) return found;
  }
  return vt::json::Value::object();
}

}  // namespace vt::voice
