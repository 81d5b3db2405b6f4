// The fallback redactor: secret-shaped values (API keys, passwords, secrets,
// JSON Web Tokens after a token label) go out as random tokens
// "<SECRET_" + 8 lower-case hex digits + ">" and come back through inject.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vt/re.hpp"

namespace vt::security {

inline constexpr std::string_view kTokenPrefix = "<SECRET_";
inline constexpr std::size_t kTokenLength = 17;

// The four patterns, applied in this order; group 1 is the label, which
// stays, group 2 the value, which is replaced. Compiled once.
const std::array<vt::re::Pattern, 4>& secret_patterns();

// Whether `s` has the exact token form.
bool is_token(std::string_view s);

class RedactionMiddleware {
 public:
  // A fresh token per call; the default draws 32 random bits.
  using TokenSource = std::function<std::string()>;

  RedactionMiddleware();
  explicit RedactionMiddleware(TokenSource source);

  // For each pattern in order, each match of the text as it reads before
  // that pattern: a new token enters the vault for the match's value, and
  // every occurrence of the value in the text becomes the token. A drawn
  // token already in the vault or in the text is drawn again, so one token
  // never stands for two values.
  std::string redact(std::string_view text);

  // Every vault token in the text becomes its value, newest token first, so
  // a value that holds an older token is restored in full.
  std::string inject(std::string_view text) const;

  // token -> value, oldest first.
  std::vector<std::pair<std::string, std::string>> vault() const;

  using ByteCounts = std::array<std::uint32_t, 256>;

 private:
  std::string draw(const std::string& text);
  std::optional<std::string> inject_nested(std::string_view text) const;
  bool redact_at_once(std::string& work, const std::vector<std::string>& values, std::size_t& done,
                      std::optional<std::string>& pending, std::optional<ByteCounts>& counts);

  TokenSource source_;
  mutable std::mutex mutex_;  // guards the vault
  std::vector<std::pair<std::string, std::string>> vault_;
  std::unordered_map<std::string, std::size_t> index_;  // token -> place in vault_
};

}  // namespace vt::security
