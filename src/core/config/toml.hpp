// core.config.toml: which TOML file configures the process, and reading one.
//
// resolve_toml_path: an explicit path, else the working directory and the
// user's configuration directories, else a legacy file name (with a
// deprecation warning), else the packaged default. load_toml: one file into
// a table that keeps document order, scalars with their TOML types.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "taskloom/utils/exceptions.hpp"
#include "vt/errors.hpp"
#include "vt/json.hpp"

namespace vt::config {

inline constexpr const char* kLegacyTomlFilename = "veltrane.toml";
inline constexpr const char* kDefaultTomlFilename = "corvel.toml";
inline constexpr const char* kPackagedDefaultName = "default_corvel.toml";

// The framework's configuration error; a parse failure also carries the
// parser's own text, which the binding attaches as the cause.
class VT_API ConfigurationError : public vt::taskloom::ConfigurationError {
 public:
  explicit ConfigurationError(const std::string& message, std::string parser_error = {})
      : vt::taskloom::ConfigurationError(message), parser_error_(std::move(parser_error)) {}
  ~ConfigurationError() override;
  const std::string& parser_error() const { return parser_error_; }

 private:
  std::string parser_error_;
};

// An operating-system failure while reading a file, with its errno, so the
// host raises the matching OSError subclass (IsADirectoryError, ...).
class VT_API FileReadError : public vt::OSError {
 public:
  FileReadError(int error_number, std::string path);
  ~FileReadError() override;
  int error_number() const { return errno_; }
  const std::string& path() const { return path_; }

 private:
  int errno_;
  std::string path_;
};

// A file that is not UTF-8: the binding decodes `bytes` to raise the host's
// own UnicodeDecodeError, as reading the file as text would.
class VT_API TomlUnicodeError : public vt::ValueError {
 public:
  explicit TomlUnicodeError(std::string bytes);
  ~TomlUnicodeError() override;
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// ---- TOML values ------------------------------------------------------------

struct TomlDate {
  int year = 1, month = 1, day = 1;
};
struct TomlTime {
  int hour = 0, minute = 0, second = 0, microsecond = 0;  // nanoseconds truncated
};
struct TomlDateTime {
  TomlDate date;
  TomlTime time;
  std::optional<int> offset_minutes;  // none: a local date-time
};

// An integer beyond 64 bits (Python's int has no bound), as decimal text.
struct TomlBigInt {
  std::string decimal;
};

struct TomlValue;
struct TomlEntry;
using TomlArray = std::vector<TomlValue>;
using TomlTable = std::vector<TomlEntry>;  // document order

struct TomlValue {
  std::variant<std::string, std::int64_t, double, bool, TomlDate, TomlTime, TomlDateTime, TomlArray, TomlTable,
               TomlBigInt>
      v;
};

// Defined after TomlValue: a std::pair member would need it complete first.
struct TomlEntry {
  std::string first;
  TomlValue second;
};

// isoformat() of the host's date, time and datetime values.
std::string iso_text(const TomlDate& d);
std::string iso_text(const TomlTime& t);
std::string iso_text(const TomlDateTime& dt);

// The table as JSON: dates and times become their isoformat text.
vt::json::Value to_json(const TomlTable& table);

// ---- paths ------------------------------------------------------------------

// pathlib's text form: repeated separators and "." parts dropped, no
// trailing separator, "" becomes ".".
std::string path_text(const std::string& path);

// A hit: an existing regular file, links followed. Errors count as no hit.
bool is_hit(const std::string& path);

// ---- the two operations ------------------------------------------------------

struct ResolveOptions {
  std::optional<std::string> path;                     // explicit path
  std::string filename = kDefaultTomlFilename;         // name searched for
  std::optional<std::string> packaged;                 // none: packaged_default
  std::optional<std::string> legacy_filename = std::string(kLegacyTomlFilename);
  std::string packaged_default;                        // the module's own default file
  // Issues the deprecation warning (the host's warning channel); called
  // before the WARNING log line. May throw (warnings as errors).
  std::function<void(const std::string&)> warn;
};

// The path found (as expanded, relative stays relative), or none.
// ConfigurationError "Config TOML not found: <path>" when an explicit path
// is no hit.
std::optional<std::string> resolve_toml_path(const ResolveOptions& options);

// Reads and parses the file. ConfigurationError when nothing exists there or
// the document is not valid TOML (a leading byte-order mark included);
// FileReadError for other read failures, TomlUnicodeError when the file is
// not UTF-8, ValueError for an integer of more than 4300 digits.
TomlTable load_toml(const std::string& path);

// The parsing step of load_toml, on the file's bytes; `path` names it in
// messages.
TomlTable parse_toml(std::string content, const std::string& path);

}  // namespace vt::config
