/*
 * Checks a JSON value against a Schema and returns a converted copy with defaults filled in, or
 * throws one ValidationError listing the failures found. validate() starts the walk:
 * validate_object() goes through the schema's fields, validate_value() dispatches on a field's
 * kind, and nested sections lead back into validate_object(). The steps share one Errors object
 * and append to it instead of throwing, so several mistakes reach the user together. Unknown
 * settings keys are set aside there and turned into errors or log warnings after the walk, when
 * strictness can be read from the converted record. Field's factories and modifiers build the
 * schemas.
 */
#include "vt/model.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "vt/env.hpp"
#include "vt/log.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"
#include "vt/utf8.hpp"

namespace vt::model {
namespace {

// Binary subtype of an opaque host value; its bytes are the type's name.
constexpr std::uint64_t kOpaqueSubtype = 0x4F;

using Loc = std::vector<json::Value>;

// Opaque values must be tested before the switch: they are stored as binary too and would
// otherwise be reported as "bytes".
std::string type_name(const json::Value& v) {
  if (is_opaque(v)) {
    const auto& bytes = v.get_binary();
    return std::string(bytes.begin(), bytes.end());
  }
  switch (v.type()) {
    case json::Value::value_t::null: return "NoneType";
    case json::Value::value_t::boolean: return "bool";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned: return "int";
    case json::Value::value_t::number_float: return "float";
    case json::Value::value_t::string: return "str";
    case json::Value::value_t::array: return "list";
    case json::Value::value_t::object: return "dict";
    case json::Value::value_t::binary: return json::is_bigint(v) ? "int" : "bytes";
    default: return "object";
  }
}

// is_number_integer() covers signed and unsigned values but not booleans; a bigint is stored as
// binary, so it needs its own test.
bool is_int(const json::Value& v) { return v.is_number_integer() || json::is_bigint(v); }

// Collects the failures of one validation.
struct Unknown {
  Loc loc;
  // Closest known field name, or empty when nothing is near enough to suggest.
  std::string hint;
  // A copy of the value given; report_unknown() needs it to tell a section from a plain setting
  // and to name its type in an error.
  json::Value value;
};

// Passed by reference through the whole walk. The converters return null after adding to `list`,
// but null can also be a valid result, so callers judge success by whether `list` grew.
struct Errors {
  std::vector<ErrorDetail> list;
  std::vector<Unknown> unknown;  // keys of settings sections that name no field

  // Keeps the type name of the input, not the input itself, so the report does not show the
  // rejected value through this path.
  void add(const Loc& loc, const json::Value& input, std::string type, std::string msg) {
    list.push_back({loc, std::move(type), std::move(msg), type_name(input)});
  }
};

// Returns an extended copy, so siblings can each build their own location from the same parent.
Loc child(const Loc& loc, json::Value key) {
  Loc out = loc;
  out.push_back(std::move(key));
  return out;
}

// Python's int(): whitespace, sign, underscores, Unicode digits.
std::optional<json::Value> int_from_text(const std::string& s, const Loc& loc, const json::Value& input,
                                         Errors& errors) {
  try {
    return json::Value(vt::text::parse_int(s));
  } catch (const vt::OverflowError&) {
    errors.add(loc, input, "int_parsing_size",
               "Unable to parse input string as an integer, exceeded maximum size");
  } catch (const vt::ValueError&) {
    errors.add(loc, input, "int_parsing", "Input should be a valid integer, unable to parse string as an integer");
  }
  return std::nullopt;
}

// Accepts booleans (as 1 or 0), integers of any size, whole floats and numeric text. On failure it
// records one error and returns null.
json::Value coerce_int(const json::Value& v, const Loc& loc, Errors& errors) {
  if (v.is_boolean()) return json::Value(v.get<bool>() ? 1 : 0);
  if (is_int(v)) return v;
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) {
      errors.add(loc, v, "finite_number", "Input should be a finite number");
      return nullptr;
    }
    // 3.0 passes and becomes 3; 3.5 is refused rather than rounded.
    if (d != std::floor(d)) {
      errors.add(loc, v, "int_from_float", "Input should be a valid integer, got a number with a fractional part");
      return nullptr;
    }
    // The constant is 2^63 as a double. -2^63 fits an int64 and is allowed, 2^63 does not, hence
    // `<` on one side and `>=` on the other. Without this test the cast below would be undefined
    // behaviour for such values.
    if (d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
      errors.add(loc, v, "int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size");
      return nullptr;
    }
    return json::Value(static_cast<std::int64_t>(d));
  }
  if (v.is_string()) {
    if (auto parsed = int_from_text(v.get<std::string>(), loc, v, errors)) return *parsed;
    return nullptr;
  }
  errors.add(loc, v, "int_type", "Input should be a valid integer");
  return nullptr;
}

json::Value coerce_float(const json::Value& v, const Loc& loc, Errors& errors) {
  if (v.is_boolean()) return json::Value(v.get<bool>() ? 1.0 : 0.0);
  if (v.is_number()) return json::Value(v.get<double>());
  // A bigint goes through its decimal text, since nlohmann sees it as binary and not as a number.
  // If the conversion throws, control falls through to the float_type error at the end.
  if (json::is_bigint(v)) {
    try {
      return json::Value(vt::text::parse_float(json::bigint_text(v)));
    } catch (const vt::Error&) {
    }
  }
  if (v.is_string()) {
    try {
      return json::Value(vt::text::parse_float(v.get<std::string>()));
    } catch (const vt::ValueError&) {
      errors.add(loc, v, "float_parsing", "Input should be a valid number, unable to parse string as a number");
      return nullptr;
    }
  }
  errors.add(loc, v, "float_type", "Input should be a valid number");
  return nullptr;
}

json::Value coerce_bool(const json::Value& v, const Loc& loc, Errors& errors) {
  static const std::set<std::string> kTrue{"1", "on", "t", "true", "y", "yes"};
  static const std::set<std::string> kFalse{"0", "off", "f", "false", "n", "no"};
  if (v.is_boolean()) return v;
  // Bigints do not get in here because is_number() is false for binary values. An integer other
  // than 0 or 1 leaves the chain and ends at the bool_parsing error below.
  if (v.is_number() && !v.is_number_float()) {
    if (v == 0) return json::Value(false);
    if (v == 1) return json::Value(true);
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == 0.0) return json::Value(false);
    if (d == 1.0) return json::Value(true);
  } else if (v.is_string()) {
    std::string word;
    try {
      // Surrounding whitespace and letter case do not matter: " Yes " becomes "yes". If the text
      // cannot be processed, `word` stays empty, matches neither set and is reported as
      // bool_parsing.
      word = vt::text::lower(vt::text::strip(v.get<std::string>()));
    } catch (const vt::ValueError&) {
    }
    if (kTrue.count(word)) return json::Value(true);
    if (kFalse.count(word)) return json::Value(false);
  } else if (!json::is_bigint(v)) {
    // Values of a wrong type, such as null or a list, get bool_type. A bigint is still an int, so
    // it skips this branch and is reported as bool_parsing, like the number 2.
    errors.add(loc, v, "bool_type", "Input should be a valid boolean");
    return nullptr;
  }
  errors.add(loc, v, "bool_parsing", "Input should be a valid boolean, unable to interpret input");
  return nullptr;
}

// "Input should be 'a', 'b' or 'c'"
std::string choices_text(const std::vector<std::string>& choices) {
  std::string out;
  for (size_t i = 0; i < choices.size(); ++i) {
    // The last choice is joined with "or" and the earlier ones with commas; a single choice gets
    // no separator.
    if (i) out += (i + 1 == choices.size()) ? " or " : ", ";
    out += vt::py::repr_str(choices[i]);
  }
  return out;
}

// `v` is the converted value, `input` what was given (named in the report).
bool check_bounds(const Field& f, const json::Value& v, const json::Value& input, const Loc& loc, Errors& errors) {
  if (!v.is_number()) return true;  // bigints: out of any bound we declare
  const double x = v.get<double>();
  auto fail = [&](const char* type, const char* words, const json::Value& bound) {
    errors.add(loc, input, type, std::string("Input should be ") + words + " " + vt::py::repr(bound));
    return false;
  };
  // The tests are written as !(x > bound), not x <= bound, so that NaN, for which every such
  // comparison is false, fails any declared bound. The first broken bound is the one reported.
  if (!f.gt.is_null() && !(x > f.gt.get<double>())) return fail("greater_than", "greater than", f.gt);
  if (!f.ge.is_null() && !(x >= f.ge.get<double>())) return fail("greater_than_equal", "greater than or equal to", f.ge);
  if (!f.lt.is_null() && !(x < f.lt.get<double>())) return fail("less_than", "less than", f.lt);
  if (!f.le.is_null() && !(x <= f.le.get<double>())) return fail("less_than_equal", "less than or equal to", f.le);
  return true;
}

// Declared ahead because validate_value() and validate_object() call each other for nested
// sections.
json::Value validate_object(const Schema& schema, const json::Value& input, const Loc& loc, Errors& errors,
                            const std::set<std::string>* preset);

// Handles the kinds that need nothing from the Field but its kind, so it serves both single fields
// and list items. Any other kind used as a list item is a mistake in the schema, not in the input,
// and therefore throws TypeError instead of adding to `errors`.
json::Value validate_scalar(Kind kind, const json::Value& v, const Loc& loc, Errors& errors) {
  switch (kind) {
    case Kind::Int: return coerce_int(v, loc, errors);
    case Kind::Float: return coerce_float(v, loc, errors);
    case Kind::Bool: return coerce_bool(v, loc, errors);
    case Kind::Str:
      if (v.is_string()) return v;
      errors.add(loc, v, "string_type", "Input should be a valid string");
      return nullptr;
    case Kind::Path:
      if (v.is_string()) return json::Value(expand_user(v.get<std::string>()));
      errors.add(loc, v, "path_type", "Input is not a valid path");
      return nullptr;
    case Kind::Dict:
      if (v.is_object()) return v;
      errors.add(loc, v, "dict_type", "Input should be a valid dictionary");
      return nullptr;
    default:
      throw vt::TypeError("list items must be scalars or dicts");
  }
}

// Converts one value for one field. The result is null if anything beneath it failed, so a partly
// converted list or section is not handed back.
json::Value validate_value(const Field& f, const json::Value& v, const Loc& loc, Errors& errors) {
  if (v.is_null() && f.nullable) return nullptr;
  // Remembered because the list may already hold failures of earlier fields; only growth past this
  // count concerns this value.
  const size_t before = errors.list.size();
  json::Value out;
  switch (f.kind) {
    case Kind::Enum:
      if (v.is_string())
        for (const auto& c : f.choices)
          if (c == v.get_ref<const std::string&>()) return v;
      errors.add(loc, v, "enum", "Input should be " + choices_text(f.choices));
      return nullptr;
    case Kind::List:
      if (!v.is_array()) {
        errors.add(loc, v, "list_type", "Input should be a valid list");
        return nullptr;
      }
      out = json::Value::array();
      for (size_t i = 0; i < v.size(); ++i) {
        // The index becomes part of the location: item 2 of "jobs" is reported as "jobs.2", and a
        // field inside it as "jobs.2.name".
        const Loc at = child(loc, json::Value(i));
        if (f.item != Kind::Section) {
          out.push_back(validate_scalar(f.item, v[i], at, errors));
        } else if (!v[i].is_object()) {
          errors.add(at, v[i], "model_type", "Input should be a valid dictionary or instance of " + f.section->name);
          // Holds the place of the bad item while the loop goes on to find further errors; the
          // list itself is dropped at the end because the error count has grown.
          out.push_back(nullptr);
        } else {
          out.push_back(validate_object(*f.section, v[i], at, errors, nullptr));
        }
      }
      break;
    case Kind::Any:
      return v;
    case Kind::Section:
      if (!v.is_object()) {
        errors.add(loc, v, "model_type", "Input should be a valid dictionary or instance of " + f.section->name);
        return nullptr;
      }
      out = validate_object(*f.section, v, loc, errors, nullptr);
      break;
    default:
      out = validate_scalar(f.kind, v, loc, errors);
      // Bounds are checked on the converted value, and only if conversion succeeded, so one bad
      // value does not yield a second error. The original is passed along for the report: "0" for
      // an integer with a minimum of 1 is described as input_type=str.
      if (errors.list.size() == before) check_bounds(f, out, v, loc, errors);
  }
  return errors.list.size() == before ? out : json::Value();
}

json::Value default_of(const Field& f, const Loc& loc, Errors& errors) {
  // A null default is returned without validation, so a field that is not nullable can still hold
  // null when the input leaves it out.
  if (f.default_value.is_null()) return nullptr;
  // Defaults go through the field's own conversion: paths are expanded for
  // the user running now, and a bad declared default shows at once.
  return validate_value(f, f.default_value, loc, errors);
}

// Builds the output in schema order, not input order. Failed fields are still stored as null,
// which is harmless because the recorded error makes the caller discard the result.
json::Value validate_object(const Schema& schema, const json::Value& input, const Loc& loc, Errors& errors,
                            const std::set<std::string>* preset) {
  json::Value out = json::Value::object();
  for (const auto& f : schema.fields) {
    // Preset fields are neither checked nor written to the output, even if required. Nested
    // sections are validated with a null preset, so the names apply to this level alone.
    if (preset && preset->count(f.name)) continue;
    const Loc at = child(loc, json::Value(f.name));
    auto it = input.find(f.name);
    // A key given with an explicit null counts as present: it goes through validate_value() and
    // does not fall back to the default.
    if (it != input.end()) {
      out[f.name] = validate_value(f, *it, at, errors);
    } else if (f.required) {
      errors.add(at, input, "missing", "Field required");
    } else {
      out[f.name] = default_of(f, at, errors);
    }
  }
  // Extra keys are compared with the full schema, so a preset field's name is not treated as
  // extra.
  if (schema.forbid_extra)
    for (auto it = input.begin(); it != input.end(); ++it)
      if (!schema.find(it.key()))
        errors.add(child(loc, json::Value(it.key())), it.value(), "extra_forbidden", "Extra inputs are not permitted");
  // Such keys are not yet errors. Whether they are refused or just logged depends on strictness,
  // which is settled in report_unknown(). forbid_extra takes precedence, so a key is not reported
  // twice.
  if (schema.warn_extra && !schema.forbid_extra) {
    std::vector<std::string> names;
    for (const auto& f : schema.fields) names.push_back(f.name);
    for (auto it = input.begin(); it != input.end(); ++it)
      if (!schema.find(it.key()))
        errors.unknown.push_back({child(loc, json::Value(it.key())), closest_name(it.key(), names), it.value()});
  }
  return out;
}

// VT_CONFIG_STRICT read as the configuration's own booleans are (the words
// of a pydantic bool, any letter case); unset or empty is not set, and any
// other word is refused rather than taken for "off".
std::optional<bool> strict_setting() {
  static constexpr const char* kName = "VT_CONFIG_STRICT";
  auto v = vt::env::get(kName);
  if (!v) return std::nullopt;
  if (!vt::text::is_valid_utf8(*v)) {
    // Bytes that are no UTF-8 are no word either: shown as os.environ holds
    // them, each such byte as the surrogate that stands for it.
    std::string shown;
    // Valid sequences are copied whole. A byte that starts no valid sequence, or one that decodes
    // to a surrogate, is replaced alone, and decoding resumes at the next byte. For example, 0xFF
    // becomes U+DCFF (0xDC00 + 0xFF).
    for (std::size_t i = 0; i < v->size();) {
      std::size_t j = i;
      char32_t cp = 0;
      if (vt::text::decode_utf8(*v, j, cp) && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        shown.append(*v, i, j - i);
        i = j;
      } else {
        vt::text::append_utf8(shown, 0xDC00 + static_cast<unsigned char>((*v)[i++]));
      }
    }
    v = std::move(shown);
  }
  std::string t = vt::text::strip(*v);
  if (t.empty()) return std::nullopt;
  // Folds ASCII letters only, which is enough because the accepted words are plain ASCII.
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* word : {"1", "on", "yes", "true", "t", "y"})
    if (t == word) return true;
  for (const char* word : {"0", "off", "no", "false", "f", "n"})
    if (t == word) return false;
  // Quotes `*v`, not `t`, so the user sees the value with its own spacing and letter case.
  throw vt::ValueError(std::string(kName) + " must be one of 1, on, yes, true, t, y (strict) or 0, off, no, false, f, "
                       "n (not strict), in any letter case, not " + vt::py::repr_str(*v));
}

// Either source can switch strictness on. A VT_CONFIG_STRICT of "off" does not override strict =
// true in the record, since a false setting just falls through to the record's own field.
bool strict_settings(const Schema& schema, const json::Value& input) {
  if (strict_setting().value_or(false)) return true;
  if (!schema.find("strict") || !input.is_object()) return false;
  auto it = input.find("strict");
  return it != input.end() && it->is_boolean() && it->get<bool>();
}

// "[prompt_privacy]" for a key's section; the top level has none.
std::string section_text(const Loc& loc) {
  std::string out;
  // Stops before the last part, which is the key itself: the location jobs, 2, nme gives "jobs.2".
  for (size_t i = 0; i + 1 < loc.size(); ++i) {
    if (!out.empty()) out += ".";
    out += loc[i].is_string() ? loc[i].get<std::string>() : loc[i].dump();
  }
  return out;
}

// `input` here is the converted record, so its "strict" is already a real boolean. In strict mode
// the keys are added to `errors` and validate() throws; otherwise they are logged and the record
// is accepted without them.
void report_unknown(const Schema& schema, const json::Value& input, Errors& errors) {
  if (errors.unknown.empty()) return;
  if (strict_settings(schema, input)) {
    for (const auto& u : errors.unknown)
      errors.add(u.loc, u.value, "extra_forbidden",
                 u.hint.empty() ? std::string("Extra inputs are not permitted")
                                : "Extra inputs are not permitted (did you mean '" + u.hint + "'?)");
    return;
  }
  const vt::log::Logger log("core.config");
  for (const auto& u : errors.unknown) {
    const std::string key = u.loc.back().is_string() ? u.loc.back().get<std::string>() : u.loc.back().dump();
    const std::string where = section_text(u.loc);
    const std::string hint = u.hint.empty() ? std::string() : " (did you mean '" + u.hint + "'?)";
    // An unknown key holding an object is worded as a section, with its full dotted path in
    // brackets; anything else is worded as a setting within its section, or within the schema's
    // name at the top level.
    if (u.value.is_object())
      log.warning("Unknown configuration section [%s], ignored%s", where.empty() ? key : where + "." + key,
                  u.hint.empty() ? std::string() : " (did you mean [" + (where.empty() ? "" : where + ".") + u.hint + "]?)");
    else
      log.warning("Unknown setting '%s' in %s, ignored%s", key,
                  where.empty() ? schema.name : "[" + where + "]", hint);
  }
}

// Joins the parts with dots; list indices are not strings and are written through dump(), so
// servers, 0, port becomes "servers.0.port".
std::string loc_text(const std::vector<json::Value>& loc) {
  std::string out;
  for (const auto& part : loc) {
    if (!out.empty()) out += ".";
    out += part.is_string() ? part.get<std::string>() : part.dump();
  }
  return out;
}

std::optional<std::string> home_of_uid() {
  // sysconf() returns -1 when the system states no limit, hence the fallback size.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r() returns 0 with a null `found` when there is no entry, so both must be tested.
  // pw_dir points into `buf`, so it has to be copied before returning.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return std::string(found->pw_dir);
}

std::optional<std::string> home_of_user(const std::string& name) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

// ---- Field --------------------------------------------------------------

Field Field::integer(std::string name, json::Value dflt) {
  // The common base of the other factories, which overwrite `kind` afterwards. The default is
  // stored as given and is not checked until default_of() uses it.
  Field f;
  f.name = std::move(name);
  f.kind = Kind::Int;
  f.default_value = std::move(dflt);
  return f;
}

Field Field::number(std::string name, json::Value dflt) {
  Field f = integer(std::move(name), std::move(dflt));
  f.kind = Kind::Float;
  return f;
}

Field Field::boolean(std::string name, bool dflt) {
  Field f = integer(std::move(name), json::Value(dflt));
  f.kind = Kind::Bool;
  return f;
}

Field Field::text(std::string name, json::Value dflt) {
  Field f = integer(std::move(name), std::move(dflt));
  f.kind = Kind::Str;
  return f;
}

Field Field::path(std::string name, json::Value dflt) {
  Field f = integer(std::move(name), std::move(dflt));
  f.kind = Kind::Path;
  return f;
}

Field Field::list(std::string name, Kind item, json::Value dflt) {
  Field f = integer(std::move(name), std::move(dflt));
  f.kind = Kind::List;
  f.item = item;
  return f;
}

Field Field::dict(std::string name, json::Value dflt) {
  Field f = integer(std::move(name), std::move(dflt));
  f.kind = Kind::Dict;
  return f;
}

Field Field::records(std::string name, const Schema& schema) {
  Field f = list(std::move(name), Kind::Section);
  // Stores the address, not a copy, so the schema must outlive every Field that refers to it. The
  // same holds for nested().
  f.section = &schema;
  return f;
}

Field Field::any(std::string name, json::Value dflt) {
  Field f = integer(std::move(name), std::move(dflt));
  f.kind = Kind::Any;
  f.nullable = true;
  return f;
}

Field Field::choice(std::string name, std::vector<std::string> values, json::Value dflt) {
  Field f = integer(std::move(name), std::move(dflt));
  f.kind = Kind::Enum;
  f.choices = std::move(values);
  return f;
}

Field Field::nested(std::string name, const Schema& schema) {
  // The default is an empty object, so an absent section is validated as {} and filled with its
  // own defaults. If it has a required field, leaving out the section reports that field as
  // missing.
  Field f = integer(std::move(name), json::Value::object());
  f.kind = Kind::Section;
  f.section = &schema;
  return f;
}

Field Field::optional_nested(std::string name, const Schema& schema) {
  Field f = nested(std::move(name), schema);
  f.nullable = true;
  // Overrides the {} default set by nested(), so an absent section stays null instead of being
  // filled in.
  f.default_value = nullptr;
  return f;
}

// The modifiers work on a temporary and move it on, which lets them be chained after a factory, as
// in Field::integer("n", 5).min(1).optional().
Field Field::optional() && {
  nullable = true;
  return std::move(*this);
}

Field Field::no_default() && {
  // A required field that is absent is reported as missing, and its stored default is not
  // consulted.
  required = true;
  return std::move(*this);
}

Field Field::hidden() && {
  secret = true;
  return std::move(*this);
}

Field Field::one_of(std::vector<std::string> values) && {
  // Replaces the kind set by the factory: the value must then be one of these strings, and numeric
  // bounds no longer apply.
  kind = Kind::Enum;
  choices = std::move(values);
  return std::move(*this);
}

// min() and max() include the bound itself, above() and below() exclude it.
Field Field::min(json::Value bound) && {
  ge = std::move(bound);
  return std::move(*this);
}

Field Field::above(json::Value bound) && {
  gt = std::move(bound);
  return std::move(*this);
}

Field Field::max(json::Value bound) && {
  le = std::move(bound);
  return std::move(*this);
}

Field Field::below(json::Value bound) && {
  lt = std::move(bound);
  return std::move(*this);
}

// The pointer refers into `fields` and is invalidated if that vector changes. Null means that no
// field has this name.
const Field* Schema::find(std::string_view field_name) const {
  for (const auto& f : fields)
    if (f.name == field_name) return &f;
  return nullptr;
}

// ---- errors ---------------------------------------------------------------

ValidationError::ValidationError(std::string title, std::vector<ErrorDetail> errors)
    : vt::ValueError(format_report(title, errors)), title_(std::move(title)), errors_(std::move(errors)) {}

ValidationError::~ValidationError() = default;

std::string format_report(std::string_view title, const std::vector<ErrorDetail>& errors) {
  std::string out = std::to_string(errors.size()) + " validation error" + (errors.size() == 1 ? "" : "s") +
                    " for " + std::string(title);
  // Appended piece by piece: GCC 12 warns falsely on "literal" + std::string&&.
  for (const auto& e : errors) {
    // An error about the whole input has an empty location, so it gets no location line, just the
    // indented message.
    if (!e.loc.empty()) out.append("\n").append(loc_text(e.loc));
    out.append("\n  ").append(e.msg).append(" [type=").append(e.type);
    if (!e.input_type.empty()) out.append(", input_type=").append(e.input_type);
    out.append("]");
  }
  return out;
}

// The type name is the entire payload, which type_name() reads back for error reports. The subtype
// keeps such a value distinct from a bigint, which is binary as well.
json::Value opaque(std::string_view type_name) {
  return json::Value::binary(std::vector<std::uint8_t>(type_name.begin(), type_name.end()), kOpaqueSubtype);
}

bool is_opaque(const json::Value& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kOpaqueSubtype;
}

// ---- validation ---------------------------------------------------------

json::Value validate(const Schema& schema, const json::Value& input, const std::set<std::string>* preset) {
  // For an input that is not an object, `out` stays null and no unknown keys are collected, so
  // report_unknown() returns at once and the one error is thrown below.
  Errors errors;
  json::Value out;
  if (!input.is_object())
    errors.add({}, input, "model_type", "Input should be a valid dictionary or instance of " + schema.name);
  else
    out = validate_object(schema, input, {}, errors, preset);
  // A misspelt VT_CONFIG_STRICT is refused when settings are read, not
  // only once a key is unknown.
  if (schema.warn_extra) strict_setting();
  // Strict mode as the validated record says it (strict = "yes" is true there too).
  report_unknown(schema, out, errors);
  // Thrown last, after unknown keys have had their chance to become errors, so one report covers
  // both kinds.
  if (!errors.list.empty()) throw ValidationError(schema.name, std::move(errors.list));
  return out;
}

Schema settings_section(std::string name, std::vector<Field> fields) {
  Schema s{std::move(name), std::move(fields)};
  s.warn_extra = true;
  return s;
}

std::string closest_name(std::string_view name, const std::vector<std::string>& candidates) {
  // Both sides are folded before comparing, so "Max-Size" is at distance 0 from "max_size". The
  // unsigned char matters: std::tolower() is undefined for negative values.
  auto fold = [](std::string_view t) {
    std::string out;
    for (unsigned char c : t) out += c == '-' ? '_' : static_cast<char>(std::tolower(c));
    return out;
  };
  const std::string a = fold(name);
  std::string best;
  size_t best_d = std::numeric_limits<size_t>::max();
  for (const auto& c : candidates) {
    // Edit distance with a swap of two neighbours counted as one edit ("modle").
    const std::string b = fold(c);
    // d[i][j] is the number of edits between the first i characters of `a` and the first j of `b`.
    // Row and column 0 stand for an empty prefix, so they cost one edit per character.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
      for (size_t j = 1; j <= b.size(); ++j) {
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        // For "modle" and "model" at i = j = 5, the last two letters are swapped, so the cost is
        // d[3][3] + 1 = 1 instead of 2.
        if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
          d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    // The strict comparison keeps the earlier candidate on a tie.
    if (d[a.size()][b.size()] < best_d) {
      best_d = d[a.size()][b.size()];
      best = c;
    }
  }
  // Near enough to be a slip of the keyboard, not another word.
  const size_t limit = std::max<size_t>(1, std::min<size_t>(3, a.size() / 3));
  // The limit is 1 for names up to 5 characters, 2 for 6 to 8, and 3 from 9 on. With no candidates
  // best_d is still the maximum, so the result is empty.
  return best_d <= limit ? best : std::string();
}

// Checks a single value as if it stood under its field name; the field's default and `required`
// flag play no part.
json::Value validate_field(const Schema& schema, const Field& field, const json::Value& input) {
  Errors errors;
  json::Value out = validate_value(field, input, {json::Value(field.name)}, errors);
  if (!errors.list.empty()) throw ValidationError(schema.name, std::move(errors.list));
  return out;
}

// Validates an empty object, so it throws ValidationError if the schema has a required field.
json::Value defaults(const Schema& schema) { return validate(schema, json::Value::object()); }

std::string expand_user(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  // The user name runs from after the tilde to the first slash: in "~web/x", `end` is 4 and the
  // name is "web". An `end` of 1 means a bare tilde, that is, the current user.
  size_t end = path.find('/', 1);
  if (end == std::string_view::npos) end = path.size();
  std::optional<std::string> home;
  if (end == 1) {
    home = vt::env::get("HOME");
    if (!home) home = home_of_uid();
  } else {
    home = home_of_user(std::string(path.substr(1, end - 1)));
  }
  // With no home directory found, the path is returned unchanged, tilde included.
  if (!home) return std::string(path);
  std::string root = *home;
  while (!root.empty() && root.back() == '/') root.pop_back();
  std::string out = root + std::string(path.substr(end));
  // Trailing slashes of the home directory were removed to avoid "//". A home of "/" thus becomes
  // empty: "~/x" gives "/x", and "~" alone would give an empty string, hence the fallback to "/".
  return out.empty() ? "/" : out;
}

}  // namespace vt::model
