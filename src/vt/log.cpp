#include "vt/log.hpp"

#include <unistd.h>

#include <exception>
#include <memory>
#include <mutex>

#include "vt/pyrepr.hpp"

namespace vt::log {
namespace {

struct SinkState {
  Sink sink;
  EnabledQuery enabled;
};

// Never destroyed: a thread still running C++ at process exit (a daemon
// thread waiting on a child program) may log after static destructors ran.
std::mutex& state_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::shared_ptr<const SinkState>& state_slot() {
  static auto* s = new std::shared_ptr<const SinkState>();
  return *s;
}

// A snapshot: callers use the sink outside the lock, and a concurrent
// set_sink/clear_sink cannot destroy it under them.
std::shared_ptr<const SinkState> current() {
  std::lock_guard<std::mutex> lock(state_mutex());
  return state_slot();
}

void replace(std::shared_ptr<const SinkState> next) {
  std::shared_ptr<const SinkState> old;
  {
    std::lock_guard<std::mutex> lock(state_mutex());
    old = std::move(state_slot());
    state_slot() = std::move(next);
  }
  // `old` dies here, outside the lock: its functions may hold host objects.
}

// One write(2) per record so concurrent records do not interleave.
void write_stderr(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string current_exception_text() {
  std::exception_ptr e = std::current_exception();
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// As logging.Handler.handleError: say what went wrong, keep running.
void report_error(const std::string& what, std::string_view fmt, const std::vector<vt::json::Value>* args) {
  std::string text = "--- Logging error ---\n" + what + "\n";
  try {
    text += "Message: " + vt::py::repr_str(fmt) + "\n";
    if (args) {
      std::string tuple = "(";
      for (std::size_t i = 0; i < args->size(); ++i) {
        if (i) tuple += ", ";
        tuple += vt::py::repr((*args)[i]);
      }
      tuple += args->size() == 1 ? ",)" : ")";
      text += "Arguments: " + tuple + "\n";
    } else {
      text += "Arguments: ()\n";
    }
  } catch (...) {
  }
  write_stderr(text);
}

}  // namespace

std::string level_name(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
    case Level::Critical: return "CRITICAL";
  }
  return "Level " + std::to_string(static_cast<int>(level));
}

void set_sink(Sink sink, EnabledQuery enabled) {
  if (!sink) {
    clear_sink();
    return;
  }
  replace(std::make_shared<const SinkState>(SinkState{std::move(sink), std::move(enabled)}));
}

void clear_sink() { replace(nullptr); }

namespace detail {

bool enabled(const std::string& logger, Level level) {
  const auto state = current();
  if (!state) return static_cast<int>(level) >= static_cast<int>(Level::Warning);
  if (!state->enabled) return true;
  return state->enabled(logger, level);
}

void emit(const std::string& logger, Level level, std::string_view fmt,
          const std::vector<vt::json::Value>* args, bool with_exception) noexcept {
  Record record{logger, level, {}, {}};
  try {
    record.message = args ? vt::py::percent_format(fmt, *args) : std::string(fmt);
    if (with_exception) record.exc_text = current_exception_text();
  } catch (const std::exception& e) {
    report_error(e.what(), fmt, args);
    return;
  } catch (...) {
    report_error("unknown error", fmt, args);
    return;
  }
  try {
    if (const auto state = current()) {
      state->sink(record);
    } else {
      std::string line = level_name(level) + ":" + logger + ":" + record.message + "\n";
      if (!record.exc_text.empty()) line += record.exc_text + "\n";
      write_stderr(line);
    }
  } catch (const std::exception& e) {
    report_error(e.what(), fmt, args);
  } catch (...) {
    report_error("unknown error", fmt, args);
  }
}

}  // namespace detail

}  // namespace vt::log
