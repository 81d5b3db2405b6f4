#include "core/governance/framework_link.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "core/observability/redaction.hpp"
#include "core/utils/sanitize.hpp"
#include "vt/re.hpp"
#include "vt/utf8.hpp"

namespace vt::governance {

namespace {

// Words that make a key secret when its last word is, or ends with, one of
// them: "dbpassword" and "mytoken" are as secret as "db_password" and "myToken".
constexpr std::string_view kSecretEndings[] = {
    "password", "passwords", "passwd",     "passphrase", "secret",     "secrets",     "token",
    "credential", "credentials", "authorization", "apikey", "accesskey", "privatekey", "secretkey",
    "sessionid", "sessid",
};
// Short words that are secret only as the whole last word ("author" is not "auth").
constexpr std::string_view kSecretWords[] = {"auth", "pwd", "cookie", "cookies", "signature", "signatures",
                                             "sig", "hmac"};
// Names that are secret only as the whole key, as the platform's log redaction
// treats them: "key" is, "cache_key" is not.
constexpr std::string_view kSecretNames[] = {"key", "pass", "pw", "sessionid"};
// "<whose> key": the word before a last "key", "keys" or "tokens" that makes it secret.
constexpr std::string_view kKeyOwners[] = {
    "api",  "private", "secret", "access",       "signing", "encryption", "client", "master",
    "session", "shared", "subscription", "refresh", "id",   "auth",       "bearer", "ssh",
    "hmac", "rsa", "gpg", "pgp", "jwt", "webhook", "license", "decryption", "aes",
};
constexpr std::string_view kOwnedWords[] = {"key", "keys", "tokens"};
// "<whose> pass": "db_pass" and "smtp_pass" are passwords, "first_pass" is not.
constexpr std::string_view kPassOwners[] = {
    "db", "user", "admin", "root", "smtp", "mail", "email", "ftp", "proxy", "ldap", "login", "account",
    "basic", "http", "sudo", "redis", "mysql", "postgres", "pg", "app", "wifi",
};
// Last words that say in which form a secret is held, not what it is about:
// "secret_value", "privateKeyPem" and "db_password_plain" are the secret.
constexpr std::string_view kFormWords[] = {
    "value", "values", "plain", "plaintext", "clear", "cleartext", "raw", "pem", "der", "b64", "base64",
    "hex", "enc", "encrypted", "hash", "hashed", "material",
};

enum class Kind { Lower, Upper, Digit, Other, Ignored };
Kind kind_of(char32_t c) {
  if (c >= 'a' && c <= 'z') return Kind::Lower;
  if (c >= 'A' && c <= 'Z') return Kind::Upper;
  if (c >= '0' && c <= '9') return Kind::Digit;
  if (c < 0x80) return Kind::Other;
  if (c >= 0xD800 && c <= 0xDFFF) return Kind::Other;  // a lone surrogate joins no word
  // Invisible characters (zero-width space, soft hyphen, joiners) are not
  // there for the reader, so "pass\u00adword" is "password".
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return Kind::Ignored;
  if (u_isalnum(u) || (U_GET_GC_MASK(u) & U_GC_M_MASK)) return Kind::Lower;  // a letter of another script
  return Kind::Other;                                                         // spaces, punctuation, symbols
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
  // The key as code points with their kinds; bytes that are no UTF-8 stand
  // for themselves as letters.
  struct Unit {
    Kind kind;
    std::string_view bytes;
  };
  std::vector<Unit> units;
  units.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    const std::size_t at = i;
    char32_t cp = 0;
    Kind k = Kind::Lower;
    if (vt::text::decode_utf8(key, i, cp)) k = kind_of(cp);
    else ++i;
    if (k != Kind::Ignored) units.push_back({k, key.substr(at, i - at)});
  }
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const Kind k = units[i].kind;
    if (k == Kind::Other) {
      flush();
      continue;
    }
    if (!word.empty()) {
      const Kind prev = units[i - 1].kind;
      const bool next_lower = i + 1 < units.size() && units[i + 1].kind == Kind::Lower;
      if ((prev == Kind::Lower && k == Kind::Upper) || (prev == Kind::Upper && k == Kind::Upper && next_lower) ||
          (prev == Kind::Digit) != (k == Kind::Digit))
        flush();
    }
    if (k == Kind::Upper) word.push_back(static_cast<char>(units[i].bytes[0] - 'A' + 'a'));
    else word.append(units[i].bytes);
  }
  flush();
  return words;
}

bool is_secret_key(std::string_view key) {
  std::vector<std::string> words = key_words(key);
  while (!words.empty() && all_digits(words.back())) words.pop_back();  // "password2", "api_key_1"
  if (words.empty()) return false;
  std::string whole;
  for (const auto& w : words) whole += w;
  if (one_of(whole, kSecretNames)) return true;
  // "secret_value", "privateKeyPem": the form word aside, the key names the secret.
  while (words.size() >= 2 && one_of(words.back(), kFormWords)) words.pop_back();
  const std::string& last = words.back();
  if (words.size() == 1 && one_of(last, kSecretNames)) return true;  // "key_pem", "pass_value"
  if (one_of(last, kSecretWords)) return true;
  for (auto ending : kSecretEndings)
    if (last.size() >= ending.size() && std::string_view(last).substr(last.size() - ending.size()) == ending)
      return true;
  if (words.size() < 2) return false;
  const std::string& before = words[words.size() - 2];
  if (one_of(last, kOwnedWords) && one_of(before, kKeyOwners)) return true;
  if (last == "pass" && one_of(before, kPassOwners)) return true;
  return last == "id" && (before == "session" || before == "sess");  // a session cookie's value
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

namespace {

// The text with invisible characters and lone surrogates left out: the form
// in which secret words are looked for.
std::string visible_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    char32_t cp = 0;
    if (!vt::text::decode_utf8(text, i, cp)) {
      out.push_back(text[i++]);
      continue;
    }
    if (cp >= 0x80 && ((cp >= 0xD800 && cp <= 0xDFFF) || kind_of(cp) == Kind::Ignored)) continue;
    out.append(text.substr(at, i - at));
  }
  return out;
}

std::string scrub_visible(std::string_view text) {
  std::string s = remove_private_key_blocks(text);
  s = vt::obs::mask_secret_members(s, [](std::string_view name) { return is_secret_key(name); });
  s = mask_quoted_pairs(s);
  // The credential-word, bearer and URL user-information rules of check
  // reports; the rule for long runs is left out, as digests are no secret.
  const auto& patterns = vt::checks::secret_patterns();
  for (int i : {0, 1, 3}) s = patterns[static_cast<std::size_t>(i)].sub(kRedacted, s);
  return s;
}

}  // namespace

std::string scrub_text(std::string_view text) noexcept {
  try {
    const std::string visible = visible_text(text);
    std::string clean = scrub_visible(visible);
    if (clean == visible) return std::string(text);
    return clean;
  } catch (...) {
    return std::string(kRedacted);
  }
}

bool opens_private_key_block(std::string_view text) noexcept {
  const std::size_t begin = text.rfind("-----BEGIN");
  if (begin == std::string_view::npos) return false;
  const std::size_t label_end = text.find("-----", begin + 10);
  if (label_end == std::string_view::npos) return false;
  const std::string_view label = text.substr(begin + 10, label_end - begin - 10);
  if (label.find('-') != std::string_view::npos || label.find("PRIVATE KEY") == std::string_view::npos) return false;
  return text.find("-----END", label_end) == std::string_view::npos;
}

std::size_t private_key_block_end(std::string_view text) noexcept {
  const std::size_t end = text.find("-----END");
  if (end == std::string_view::npos) return std::string_view::npos;
  const std::size_t close = text.find("-----", end + 8);
  if (close == std::string_view::npos) return text.size();  // an END line cut short ends the text
  return close + 5;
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
