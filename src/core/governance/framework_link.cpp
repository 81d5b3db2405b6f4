#include "core/governance/framework_link.hpp"

#include <algorithm>

#include "core/observability/redaction.hpp"
#include "core/utils/sanitize.hpp"
#include "vt/re.hpp"

namespace vt::governance {

namespace {

// Words that make a key secret when its last word is, or ends with, one of
// them: "dbpassword" and "mytoken" are as secret as "db_password" and "myToken".
constexpr std::string_view kSecretEndings[] = {
    "password", "passwords", "passwd",     "passphrase", "secret",     "secrets",     "token",
    "credential", "credentials", "authorization", "apikey", "accesskey", "privatekey", "secretkey",
};
// Short words that are secret only as the whole last word ("author" is not "auth").
constexpr std::string_view kSecretWords[] = {"auth", "pwd", "cookie", "cookies"};
// "<whose> key": the word before a last "key", "keys" or "tokens" that makes it secret.
constexpr std::string_view kKeyOwners[] = {
    "api",  "private", "secret", "access",       "signing", "encryption", "client", "master",
    "session", "shared", "subscription", "refresh", "id",   "auth",       "bearer",
};
constexpr std::string_view kOwnedWords[] = {"key", "keys", "tokens"};

enum class Kind { Lower, Upper, Digit, Other };
Kind kind_of(unsigned char c) {
  if (c >= 'a' && c <= 'z') return Kind::Lower;
  if (c >= 'A' && c <= 'Z') return Kind::Upper;
  if (c >= '0' && c <= '9') return Kind::Digit;
  if (c >= 0x80) return Kind::Lower;  // a letter of another script, or part of one
  return Kind::Other;
}

template <std::size_t N>
bool one_of(std::string_view word, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

bool all_digits(std::string_view word) {
  return std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

using vt::checks::kRedacted;

const vt::re::Pattern& quoted_pair() {
  // A two-item tuple or list as Python prints it: ('name', 'value').
  static const vt::re::Pattern p(
      R"(([(\[]\s*)(['"])([^'"\r\n]{1,100})\2(\s*,\s*)('(?:[^'\\]|\\.)*'|"(?:[^"\\]|\\.)*")(?=\s*[)\]]))");
  return p;
}

const vt::re::Pattern& private_key_block() {
  static const vt::re::Pattern p(R"(-----BEGIN[^-]*PRIVATE KEY[^-]*-----[\s\S]*?(?:-----END[^-]*-----|\Z))");
  return p;
}

std::string mask_quoted_pairs(std::string_view text) {
  return quoted_pair().sub(
      [](const vt::re::Match& m) {
        if (!is_secret_key(*m.group(3))) return *m.group(0);
        const char q = m.group(5)->front();
        return *m.group(1) + *m.group(2) + *m.group(3) + *m.group(2) + *m.group(4) + q + std::string(kRedacted) + q;
      },
      text);
}

}  // namespace

std::vector<std::string> key_words(std::string_view key) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (std::size_t i = 0; i < key.size(); ++i) {
    const Kind k = kind_of(static_cast<unsigned char>(key[i]));
    if (k == Kind::Other) {
      flush();
      continue;
    }
    if (!word.empty()) {
      const Kind prev = kind_of(static_cast<unsigned char>(key[i - 1]));
      const bool next_lower = i + 1 < key.size() && kind_of(static_cast<unsigned char>(key[i + 1])) == Kind::Lower;
      if ((prev == Kind::Lower && k == Kind::Upper) || (prev == Kind::Upper && k == Kind::Upper && next_lower) ||
          (prev == Kind::Digit) != (k == Kind::Digit))
        flush();
    }
    const char c = key[i];
    word.push_back(k == Kind::Upper ? static_cast<char>(c - 'A' + 'a') : c);
  }
  flush();
  return words;
}

bool is_secret_key(std::string_view key) {
  std::vector<std::string> words = key_words(key);
  while (!words.empty() && all_digits(words.back())) words.pop_back();  // "password2", "api_key_1"
  if (words.empty()) return false;
  const std::string& last = words.back();
  if (one_of(last, kSecretWords)) return true;
  for (auto ending : kSecretEndings)
    if (last.size() >= ending.size() && std::string_view(last).substr(last.size() - ending.size()) == ending)
      return true;
  return words.size() >= 2 && one_of(last, kOwnedWords) && one_of(words[words.size() - 2], kKeyOwners);
}

std::string scrub_display_text(std::string_view text) noexcept {
  try {
    // Names are judged as keys are, so "token_count=3" in a record's text stays.
    std::string s = vt::obs::mask_secret_members(text, [](std::string_view name) { return is_secret_key(name); });
    s = mask_quoted_pairs(s);
    return vt::checks::sanitize(s);
  } catch (...) {
    return std::string(kRedacted);  // a text that could not be vetted is not kept
  }
}

std::string remove_private_key_blocks(std::string_view text) noexcept {
  try {
    if (text.find("PRIVATE KEY") == std::string_view::npos) return std::string(text);
    return private_key_block().sub(kRedacted, text);
  } catch (...) {
    return std::string(kRedacted);
  }
}

std::string memory_denied_message(std::string_view role, std::string_view op, std::string_view scope_value) {
  return "role '" + std::string(role) + "' may not " + std::string(op) + " scope '" + std::string(scope_value) + "'";
}

std::string missing_wrapper_message(std::string_view op, std::string_view wrapper) {
  return "construction policy wraps '" + std::string(op) + "' with '" + std::string(wrapper) +
         "' but no such wrapper callable is registered";
}

std::string gate_blocked_message(std::string_view artifact_id,
                                 const std::vector<std::pair<std::string, std::string>>& findings) {
  std::string out = "artifact '" + std::string(artifact_id) + "' blocked by compliance gate: ";
  const std::size_t n = std::min<std::size_t>(findings.size(), 5);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += "; ";
    out += findings[i].first + ": " + findings[i].second;
  }
  return out;
}

}  // namespace vt::governance
