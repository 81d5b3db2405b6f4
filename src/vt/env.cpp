#include "vt/env.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vt/errors.hpp"

namespace vt::env {
namespace {

// Both kept for the process: a daemon thread still in C++ when the process
// exits reads them after static destructors have run.
std::mutex& hook_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::shared_ptr<Hook>& hook_slot() {
  static auto* h = new std::shared_ptr<Hook>;
  return *h;
}

// getenv/setenv are not safe against each other across threads; every use
// of the C environment from here goes through this lock.
std::mutex& environ_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Hook> current_hook() {
  std::lock_guard<std::mutex> lock(hook_mutex());
  return hook_slot();
}

// os.environ refuses these too (putenv would misread them).
void check_name(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos) {
    throw vt::ValueError("illegal environment variable name");
  }
  if (name.find('\0') != std::string::npos) throw vt::ValueError("embedded null byte");
}

}  // namespace

void install_hook(std::shared_ptr<Hook> hook) {
  std::shared_ptr<Hook> old;
  {
    std::lock_guard<std::mutex> lock(hook_mutex());
    old = std::move(hook_slot());
    hook_slot() = std::move(hook);
  }
  // `old` is released here, outside the lock: its destructor may be host code.
}

std::optional<std::string> get(const std::string& name) {
  if (auto h = current_hook()) return h->get(name);
  std::lock_guard<std::mutex> lock(environ_mutex());
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void set(const std::string& name, const std::string& value) {
  if (auto h = current_hook()) return h->set(name, value);
  check_name(name);
  if (value.find('\0') != std::string::npos) throw vt::ValueError("embedded null byte");
  std::lock_guard<std::mutex> lock(environ_mutex());
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    throw vt::OSError(std::string("setenv failed: ") + std::strerror(errno));
  }
}

void unset(const std::string& name) {
  if (auto h = current_hook()) return h->unset(name);
  check_name(name);
  std::lock_guard<std::mutex> lock(environ_mutex());
  if (::unsetenv(name.c_str()) != 0) {
    throw vt::OSError(std::string("unsetenv failed: ") + std::strerror(errno));
  }
}

bool is_set(const std::string& name) { return get(name).has_value(); }

}  // namespace vt::env
