// Logging facade. Records go to one process-wide sink; the Python binding
// installs a sink that forwards to `logging`, so a host's configuration (and
// pytest's caplog) sees them. Without a sink, WARNING and above are written
// to stderr as "LEVEL:logger:message".
//
// Messages are %-style as in Python's logging: `log.info("%s took %.1f s",
// name, secs)`. Formatting happens only for enabled levels, and only when
// arguments are given (a lone "100%" stays as it is).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vt/json.hpp"

namespace vt::log {

enum class Level : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"; "Level N" otherwise.
std::string level_name(Level level);

struct Record {
  std::string logger;
  Level level;
  std::string message;   // already formatted
  std::string exc_text;  // what() of the exception being handled, for exception(); else empty
};

using Sink = std::function<void(const Record&)>;
using EnabledQuery = std::function<bool(const std::string& logger, Level level)>;

// Process-wide. Without `enabled`, every level is passed to the sink. Sink and
// query are called with no lock of ours held, so they may log themselves.
void set_sink(Sink sink, EnabledQuery enabled = {});
void clear_sink();

namespace detail {
bool enabled(const std::string& logger, Level level);
// Formats (when args is non-null) and delivers. Never throws: a formatting or
// sink failure is reported on stderr as Python's logging does, and dropped.
void emit(const std::string& logger, Level level, std::string_view fmt,
          const std::vector<vt::json::Value>* args, bool with_exception) noexcept;
}  // namespace detail

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}

  template <class... A> void debug(std::string_view fmt, A&&... args) const {
    log(Level::Debug, fmt, std::forward<A>(args)...);
  }
  template <class... A> void info(std::string_view fmt, A&&... args) const {
    log(Level::Info, fmt, std::forward<A>(args)...);
  }
  template <class... A> void warning(std::string_view fmt, A&&... args) const {
    log(Level::Warning, fmt, std::forward<A>(args)...);
  }
  template <class... A> void error(std::string_view fmt, A&&... args) const {
    log(Level::Error, fmt, std::forward<A>(args)...);
  }
  template <class... A> void critical(std::string_view fmt, A&&... args) const {
    log(Level::Critical, fmt, std::forward<A>(args)...);
  }
  // ERROR level, with the exception being handled (call it in a catch block)
  // as exc_text.
  template <class... A> void exception(std::string_view fmt, A&&... args) const {
    write(Level::Error, true, fmt, std::forward<A>(args)...);
  }
  template <class... A> void log(Level level, std::string_view fmt, A&&... args) const {
    write(level, false, fmt, std::forward<A>(args)...);
  }

  bool enabled(Level level) const { return detail::enabled(name_, level); }
  const std::string& name() const { return name_; }

 private:
  template <class... A> void write(Level level, bool with_exception, std::string_view fmt, A&&... args) const {
    if (!enabled(level)) return;
    if constexpr (sizeof...(A) == 0) {
      detail::emit(name_, level, fmt, nullptr, with_exception);
    } else {
      const std::vector<vt::json::Value> values{vt::json::Value(std::forward<A>(args))...};
      detail::emit(name_, level, fmt, &values, with_exception);
    }
  }

  std::string name_;
};

}  // namespace vt::log
