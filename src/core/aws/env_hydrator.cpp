/*
 * Turns a parsed TOML table into a flat list of upper-case names with text values, written as
 * Python's str() would write them. flatten starts a depth-first walk that joins nested keys with
 * underscores and calls str_of on each leaf. str_of and repr_of lean on each other: containers go
 * to repr_of, which quotes the strings inside them, and plain scalars come back to str_of. The
 * functions share no state, and the pairs are only returned, not set in the environment.
 */
#include "core/aws/env_hydrator.hpp"

#include <cstdint>
#include <cstdlib>

#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::aws_env {

using namespace vt::config;

namespace {

// The tzinfo part of a datetime's repr: timezone.utc, or a fixed offset as
// timedelta(days=..., seconds=...) normalises it.
std::string tz_repr(int offset_minutes) {
  if (offset_minutes == 0) return "datetime.timezone.utc";
  long long seconds = static_cast<long long>(offset_minutes) * 60;
  long long days = 0;
  if (seconds < 0) {
    // Rounds up to whole days so that the seconds left are never negative. An offset of -330
    // minutes is -19800 seconds, which gives days=-1 and seconds=66600.
    days = -((-seconds + 86399) / 86400);
    seconds -= days * 86400;
  }
  std::string delta = "datetime.timedelta(";
  if (days) delta += "days=" + std::to_string(days) + (seconds ? ", " : "");
  if (seconds) delta += "seconds=" + std::to_string(seconds);
  delta += ")";
  return "datetime.timezone(" + delta + ")";
}

// The trailing fields Python's repr leaves out when they are zero.
std::string time_fields(const TomlTime& t) {
  std::string out = std::to_string(t.hour) + ", " + std::to_string(t.minute);
  // The fields are positional, so a zero second must still appear before a microsecond: 7:30 gives
  // "7, 30", and half a second later gives "7, 30, 0, 500000".
  if (t.second || t.microsecond) out += ", " + std::to_string(t.second);
  if (t.microsecond) out += ", " + std::to_string(t.microsecond);
  return out;
}

std::string date_fields(const TomlDate& d) {
  return std::to_string(d.year) + ", " + std::to_string(d.month) + ", " + std::to_string(d.day);
}

void flatten_into(const TomlTable& table, const std::string& prefix,
                  std::vector<std::pair<std::string, std::string>>& out) {
  // Table order is kept, and two paths that join to the same name both stay in the list. A region
  // key inside aws becomes AWS_REGION; an empty table adds nothing. An array of tables is a leaf
  // and becomes one text.
  for (const auto& [key, value] : table) {
    const std::string joined = prefix + key;
    if (const auto* sub = std::get_if<TomlTable>(&value.v)) {
      flatten_into(*sub, joined + "_", out);
      continue;
    }
    out.emplace_back(vt::text::upper(joined), str_of(value));
  }
}

}  // namespace

std::string repr_of(const TomlValue& value) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return vt::py::repr_str(v);
        } else if constexpr (std::is_same_v<T, TomlDate>) {
          return "datetime.date(" + date_fields(v) + ")";
        } else if constexpr (std::is_same_v<T, TomlTime>) {
          return "datetime.time(" + time_fields(v) + ")";
        } else if constexpr (std::is_same_v<T, TomlDateTime>) {
          std::string out = "datetime.datetime(" + date_fields(v.date) + ", " + time_fields(v.time);
          // Tests presence, not value: an offset of 0 still prints a tzinfo, while a datetime
          // without an offset prints none.
          if (v.offset_minutes) out += ", tzinfo=" + tz_repr(*v.offset_minutes);
          return out + ")";
        } else if constexpr (std::is_same_v<T, TomlArray>) {
          std::string out = "[";
          for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + repr_of(v[i]);
          return out + "]";
        } else if constexpr (std::is_same_v<T, TomlTable>) {
          std::string out = "{";
          for (std::size_t i = 0; i < v.size(); ++i)
            out += (i ? ", " : "") + vt::py::repr_str(v[i].first) + ": " + repr_of(v[i].second);
          return out + "}";
        } else {
          // Numbers and booleans read the same in both forms. A new value kind needs its own
          // branch in one of the two functions, or they would call each other without end.
          return str_of(value);
        }
      },
      value.v);
}

std::string str_of(const TomlValue& value) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // Unquoted at the top level only; inside an array the same string goes through repr_of
          // and gets quotes.
          return v;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return vt::py::float_repr(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "True" : "False";
        } else if constexpr (std::is_same_v<T, TomlDate> || std::is_same_v<T, TomlTime>) {
          return iso_text(v);
        } else if constexpr (std::is_same_v<T, TomlDateTime>) {
          std::string out = iso_text(v);
          // Index 10 follows the ten characters of YYYY-MM-DD, so this relies on iso_text writing
          // the date in that width.
          out[10] = ' ';  // str(datetime) puts a blank between date and time
          return out;
        } else if constexpr (std::is_same_v<T, TomlBigInt>) {
          return v.decimal;
        } else {
          return repr_of(value);
        }
      },
      value.v);
}

std::vector<std::pair<std::string, std::string>> flatten(const TomlTable& table) {
  std::vector<std::pair<std::string, std::string>> out;
  flatten_into(table, "", out);
  return out;
}

}  // namespace vt::aws_env
