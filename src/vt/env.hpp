// Environment variables through one replaceable hook. With a Python host the
// truth is os.environ (a C setenv is invisible to it), so the binding layer
// installs a hook that goes there; without one, the C environment is used.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace vt::env {

struct Hook {
  virtual ~Hook() = default;
  virtual std::optional<std::string> get(const std::string& name) = 0;
  virtual void set(const std::string& name, const std::string& value) = 0;
  virtual void unset(const std::string& name) = 0;
};

// Process-wide; nullptr restores the C environment. Hook calls are made
// without any lock of ours held, so a hook may call back into vt::env.
void install_hook(std::shared_ptr<Hook> hook);

std::optional<std::string> get(const std::string& name);
void set(const std::string& name, const std::string& value);
void unset(const std::string& name);  // absent already: no error

// Present at all, even when empty (`name in os.environ`).
bool is_set(const std::string& name);

}  // namespace vt::env
