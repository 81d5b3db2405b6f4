#include "core/observability/redaction.hpp"

#include <algorithm>
#include <cctype>

#include "core/ai/http_client.hpp"
#include "vt/base64.hpp"
#include "vt/http.hpp"
#include "vt/json.hpp"
#include "vt/re.hpp"
#include "vt/utf8.hpp"

namespace vt::obs {

namespace {

constexpr std::string_view kMask = "[REDACTED]";

// Fragments of a normalised name (lower case, letters and digits only)
// that mark a secret wherever they stand in it.
constexpr std::string_view kSecretFragments[] = {
    "password", "passwd", "passphrase", "pwd",        "secret",     "token",         "apikey",
    "accesskey", "privatekey", "signingkey", "authorization", "credential", "cookie", "sessionid",
    "subscriptionkey", "sharedkey", "assertion",
};
// Whole normalised names that mark a secret only on their own.
constexpr std::string_view kSecretNames[] = {"auth", "pass", "pw", "key", "sig", "signature", "bearer"};

std::string normalised_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name)
    if (std::isalnum(c)) out.push_back(static_cast<char>(std::tolower(c)));
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-encoded text as its decoded form, when that is valid UTF-8 and
// free of NUL; otherwise the text as it is.
std::string percent_decoded(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      const char c = static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      if (c == '\0') return std::string(text);
      out.push_back(c);
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return vt::text::is_valid_utf8(out) ? out : std::string(text);
}

// Quoted values end at their closing quote or, cut short, at the end.
#define VT_QUOTED R"("(?:[^"\\]|\\.)*(?:"|$)|'(?:[^'\\]|\\.)*(?:'|$))"

// A secret name spelled with any separators between its letters, as a
// regex alternative: "apikey" also matches "api_key", "api-key", "apiKey".
std::string spaced(std::string_view word) {
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (i) out += R"([^A-Za-z0-9"'\r\n]*)";
    out += word[i];
  }
  return out;
}

const vt::re::Pattern& quoted_key_member() {
  // "name": value, 'name' = value, where the quoted name is secret. Only
  // such names are matched, so another member's value is never taken for
  // a name (a string holding JSON, a value cut short).
  static const vt::re::Pattern p([] {
    std::string fragments, names;
    for (auto f : kSecretFragments) fragments += (fragments.empty() ? "" : "|") + spaced(f);
    for (auto n : kSecretNames) names += (names.empty() ? "" : "|") + spaced(n);
    const std::string sep = R"([^A-Za-z0-9"'\r\n]*)";
    return R"((?i)(["'])([^"'\r\n]{0,100}?(?:)" + fragments + R"()[^"'\r\n]{0,100}?|)" + sep + "(?:" + names +
           ")" + sep + R"()\1(\s*[:=]\s*)()" VT_QUOTED R"(|[^,;&{}\[\]\s"'][^,;&}\]\s]*))";
  }());
  return p;
}

const vt::re::Pattern& xml_element() {
  static const vt::re::Pattern p(
      R"(<([A-Za-z_][\w:.\-]{0,100})(\s[^<>]*)?>((?:<!\[CDATA\[[\s\S]*?(?:\]\]>|$)|[^<])*))");
  return p;
}

const vt::re::Pattern& bare_key_equals() {
  // name=value as in forms, queries, connection strings and attributes; an
  // unquoted value runs to white space or the next separator (a value with
  // spaces is quoted, or braced in a connection string).
  static const vt::re::Pattern p(
      R"((?<![\w.\-])([A-Za-z_][\w.\-]{0,100})(\s*=\s*)()" VT_QUOTED R"(|\{[^}]*(?:\}|$)|[^\s;&<>"']+))");
  return p;
}

const vt::re::Pattern& bare_key_colon() {
  // name: value, with an authorisation scheme word kept with its credential.
  static const vt::re::Pattern p(
      R"((?<![\w.\-"'])([A-Za-z_][\w.\-]{0,100})(\s*:\s*)()" VT_QUOTED
      R"(|(?:(?i:bearer|basic|digest|token|apikey|negotiate|ntlm)\s+)?[^\s,;&<>"'}\]]+))");
  return p;
}

#undef VT_QUOTED

std::string masked_value(std::string_view value) {
  if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
    const char q = value.front();
    const bool closed = value.size() >= 2 && value.back() == q;
    return std::string(1, q) + std::string(kMask) + (closed ? std::string(1, q) : std::string());
  }
  if (!value.empty() && value.front() == '{') return "{" + std::string(kMask) + "}";
  return std::string(kMask);
}

std::string mask_pairs(const vt::re::Pattern& p, std::string_view text, const SecretName& secret) {
  return p.sub(
      [&secret](const vt::re::Match& m) {
        std::string all = *m.group(0);
        if (!secret(*m.group(1))) return all;
        const std::string value = m.group(3).value_or("");
        return all.substr(0, all.size() - value.size()) + masked_value(value);
      },
      text);
}

std::string mask_quoted_keys(std::string_view text, const SecretName& secret) {
  return quoted_key_member().sub(
      [&secret](const vt::re::Match& m) {
        if (!secret(*m.group(2))) return *m.group(0);
        return *m.group(1) + *m.group(2) + *m.group(1) + *m.group(3) + masked_value(m.group(4).value_or(""));
      },
      text);
}

std::string mask_xml(std::string_view text, const SecretName& secret) {
  return xml_element().sub(
      [&secret](const vt::re::Match& m) {
        std::string all = *m.group(0);
        if (!secret(*m.group(1))) return all;
        const std::string value = m.group(3).value_or("");
        return all.substr(0, all.size() - value.size()) + std::string(kMask);
      },
      text);
}

// The byte that "%hh" at `p` stands for, or -1.
int percent_byte(std::string_view t, std::size_t p) {
  if (p + 2 >= t.size() || t[p] != '%') return -1;
  const int hi = hex_digit(t[p + 1]), lo = hex_digit(t[p + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// How many bytes of `text` from `pos` spell `value` with any of its bytes
// escaped as a peer may escape them: percent-encoded in either case, once
// or twice (%hh, %25hh), a JSON escape (\uXXXX in either case, \/, \",
// \\) or '+' for a space; 0 when they do not. The fixed forms of
// echo_forms cover one spelling each; a peer may mix them.
std::size_t escaped_match(std::string_view text, std::size_t pos, std::string_view value) {
  std::size_t p = pos;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (p >= text.size()) return 0;
    if (text[p] == '%') {
      if (percent_byte(text, p) == 0x25 && p + 4 < text.size() && hex_digit(text[p + 3]) >= 0 &&
          hex_digit(text[p + 4]) >= 0 && hex_digit(text[p + 3]) * 16 + hex_digit(text[p + 4]) == c) {
        p += 5;
        continue;
      }
      if (percent_byte(text, p) == c) {
        p += 3;
        continue;
      }
    }
    if (text[p] == '\\' && p + 1 < text.size()) {
      if (text[p + 1] == 'u' && p + 5 < text.size()) {
        int v = 0;
        bool hex = true;
        for (std::size_t k = 2; k < 6; ++k) {
          const int d = hex_digit(text[p + k]);
          hex = hex && d >= 0;
          v = v * 16 + std::max(d, 0);
        }
        if (hex && v == c) {
          p += 6;
          continue;
        }
      }
      if (static_cast<unsigned char>(text[p + 1]) == c && (c == '/' || c == '"' || c == '\\')) {
        p += 2;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[p]) == c || (c == ' ' && text[p] == '+')) {
      ++p;
      continue;
    }
    return 0;
  }
  return p - pos;
}

std::string remove_escaped(std::string_view text, std::string_view value) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char t = text[i];
    const std::size_t n = (t == value.front() || t == '%' || t == '\\' || t == '+') ? escaped_match(text, i, value) : 0;
    if (n > 0) {
      out += "***";
      i += n;
    } else {
      out += t;
      ++i;
    }
  }
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

}  // namespace

bool is_secret_name(std::string_view name) {
  const std::string n = normalised_name(name);
  if (n.empty()) return false;
  for (auto f : kSecretFragments)
    if (n.find(f) != std::string::npos) return true;
  return std::find(std::begin(kSecretNames), std::end(kSecretNames), n) != std::end(kSecretNames);
}

std::string mask_secret_members(std::string_view text) {
  return mask_secret_members(text, [](std::string_view name) { return is_secret_name(name); });
}

std::string mask_secret_members(std::string_view text, const SecretName& secret) {
  // Escaped quotes (JSON inside a JSON string) read as plain quotes.
  std::string s = replace_all(percent_decoded(text), "\\\"", "\"");
  s = mask_quoted_keys(s, secret);
  s = mask_xml(s, secret);
  s = mask_pairs(bare_key_equals(), s, secret);
  s = mask_pairs(bare_key_colon(), s, secret);
  return s;
}

std::vector<std::string> echo_forms(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  auto add = [&](std::string f) {
    if (f.size() >= kMinScrubbedLength && std::find(out.begin(), out.end(), f) == out.end()) out.push_back(std::move(f));
  };
  for (const auto& v : values) {
    if (v.size() < kMinScrubbedLength) continue;
    add(v);
    if (v.size() >= kMinBase64Length) {
      for (auto alphabet : {vt::base64::Alphabet::standard, vt::base64::Alphabet::url_safe}) {
        add(vt::base64::encode(v, alphabet));
        // Inside a longer encoded text (a Basic header, a blob) the value
        // starts at any of three byte offsets; the characters that only its
        // own bytes decide are the same in every such text.
        for (std::size_t lead = 0; lead < 3; ++lead) {
          const std::string enc = vt::base64::encode(std::string(lead, '\0') + v, alphabet);
          const std::size_t from = (8 * lead + 5) / 6, to = 8 * (lead + v.size()) / 6;
          if (to > from) add(enc.substr(from, to - from));
        }
      }
    }
    const std::string escaped = vt::ai::url_escape(v);
    add(escaped);
    add(replace_all(escaped, "%20", "+"));
    add(replace_all(escaped, "%2F", "/"));  // as a path is encoded
    for (bool ascii : {true, false}) {
      vt::json::DumpOptions o;
      o.ensure_ascii = ascii;
      try {
        const std::string quoted = vt::json::dumps(vt::json::Value(v), o);
        add(quoted.substr(1, quoted.size() - 2));
      } catch (const std::exception&) {
      }
    }
  }
  // Longest first: a value that holds another is removed whole.
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

std::string remove_sent_values(std::string text, const std::vector<std::string>& values) {
  if (values.empty()) return text;
  text = vt::http::scrub(std::move(text), echo_forms(values));
  for (const auto& v : values)
    if (v.size() >= kMinScrubbedLength) text = remove_escaped(text, v);
  return text;
}

}  // namespace vt::obs
