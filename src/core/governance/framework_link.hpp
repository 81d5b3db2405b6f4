// The rules behind the framework's governance adapters: which keys name
// secrets (their values never reach the audit chain), how the display text
// of an object is scrubbed before it is stored, and the texts of the
// adapters' refusals.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::governance {

inline constexpr std::string_view kSecretMask = "***";
inline constexpr std::string_view kLearningRationale = "captured from TL orchestrator run completion";

// The words of a key, lower-cased: split at every ASCII character that is
// not a letter or a digit, between a lower-case letter and an upper-case
// one ("accessToken"), before the last capital of a capital run followed by
// a lower-case letter ("APIKey"), and between letters and digits. Bytes
// beyond ASCII belong to the word they stand in.
std::vector<std::string> key_words(std::string_view key);

// Whether a key names a secret, by its words, whatever its letter case and
// separators: its last word (trailing numbers left out) is or ends with a
// secret word ("password", "db.password", "clientSecret", "accessToken",
// "X-Auth-Token", "apikey", "credentials", "Authorization"), is one of the
// short names "auth", "pwd" and "cookie", or the key ends with "key",
// "keys" or "tokens" after a word saying whose ("apiKey", "API Key",
// "private_key", "aws_secret_access_key", "refresh_tokens"). A secret word
// that does not end the key names what the value is about, not a secret:
// "token_count", "secret_id", "authorization_url".
bool is_secret_key(std::string_view key);

// The display text of an object, scrubbed as an error text is: the values
// of secret-named members and pairs (password='..', "token": "..",
// ('Authorization', '..')) and every secret-shaped stretch (see
// vt::checks::sanitize) replaced by "[REDACTED]". Text with nothing secret
// comes back as it is; a text the scrub cannot finish (a regex limit)
// comes back as "[REDACTED]" alone.
std::string scrub_display_text(std::string_view text) noexcept;

// A text as an audit row stores it (a text value at any depth, a map's key,
// a field such as the resource or the actor), scrubbed as display text is:
// key=value and "name": value secrets, secret pairs, bearer credentials,
// credentials in URLs and private key blocks become "[REDACTED]". Long runs
// of letters and digits stay, so digests, ids and certificates are kept.
// Invisible characters (zero-width space, soft hyphen) and lone surrogates
// do not hide a secret word; a text with nothing secret comes back as it
// is, byte for byte. "[REDACTED]" alone when the text cannot be scanned.
std::string scrub_text(std::string_view text) noexcept;

// Whether `text` holds the BEGIN line of a private key block and no END
// line after it: the first of the lines a key is held in as a list.
bool opens_private_key_block(std::string_view text) noexcept;

// Where the first END line of a PEM block in `text` ends, or npos.
std::size_t private_key_block_end(std::string_view text) noexcept;

// `text` with every PEM block whose BEGIN label names a private key ("PRIVATE
// KEY", "RSA PRIVATE KEY", "OPENSSH PRIVATE KEY", ...) replaced by
// "[REDACTED]", from its BEGIN line to its END line, or to the end of the
// text when the END line is missing. Other blocks (certificates, public
// keys) stay. "[REDACTED]" alone when the text cannot be scanned.
std::string remove_private_key_blocks(std::string_view text) noexcept;

// "role '<role>' may not <op> scope '<scope>'"
std::string memory_denied_message(std::string_view role, std::string_view op, std::string_view scope_value);

// "construction policy wraps '<op>' with '<wrapper>' but no such wrapper callable is registered"
std::string missing_wrapper_message(std::string_view op, std::string_view wrapper);

// "artifact '<id>' blocked by compliance gate: " + up to five "rule: message" joined by "; ".
std::string gate_blocked_message(std::string_view artifact_id,
                                 const std::vector<std::pair<std::string, std::string>>& findings);

}  // namespace vt::governance
