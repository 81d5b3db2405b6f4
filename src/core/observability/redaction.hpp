// Keeping credentials out of what a remote peer says back: the names that
// mark a secret, masking the values of secret-named members in structured
// error texts, and removing the exact values a call sent in whatever form a
// peer may echo them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::obs {

// Whether a member, header, parameter, attribute or element name names a
// secret (password, pwd, client_secret, access_token, apiKey, X-Api-Key,
// Authorization, ...): compared in lower case with separators ("_", "-",
// ".", ":" and the like) left out.
bool is_secret_name(std::string_view name);

// `text` with the value of every secret-named member replaced by
// "[REDACTED]": JSON and other quoted keys ("password": "a b"), XML
// elements and attributes (<password>..</password>, secret="..."), and
// form, query and connection-string pairs (password=..&, Pwd=..;). Quoted
// values are masked whole, spaces included; percent-encoded text and
// escaped quotes are read decoded first.
std::string mask_secret_members(std::string_view text);

// The same, with `secret` deciding which of the names found there are
// secret. Quoted keys are only looked at when their name holds one of
// is_secret_name's fragments or names.
using SecretName = std::function<bool(std::string_view)>;
std::string mask_secret_members(std::string_view text, const SecretName& secret);

// The forms in which a value sent to a peer may come back in its reply: as
// sent, percent-encoded (with "%20" and with "+" for a space, and as a path
// with its "/" kept), escaped
// inside a JSON string, and base64 (both alphabets, alone or inside a longer
// encoded text) for values of at least kMinBase64Length bytes. Values
// shorter than kMinScrubbedLength are left out: removing them would take
// letters out of ordinary words.
inline constexpr std::size_t kMinScrubbedLength = 3;
inline constexpr std::size_t kMinBase64Length = 8;
std::vector<std::string> echo_forms(const std::vector<std::string>& values);

// `text` with every echo form of each value replaced by "***", longest
// first, so one value inside another leaves nothing behind; then every
// spelling of a value with any of its bytes percent-encoded (either case,
// once or twice) or JSON-escaped, as a peer may mix them.
std::string remove_sent_values(std::string text, const std::vector<std::string>& values);

}  // namespace vt::obs
