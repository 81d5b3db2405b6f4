// The regex engine's path for subjects whose lone surrogates have no free
// private-use stand-ins (see re.cpp): PCRE2's 32-bit library without UTF,
// where a code unit is a code point and a surrogate is one like any other.
// Only re.cpp uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vt::re::wide {

struct Code;

// `pattern` is the translation (UTF-8 in which a surrogate may stand in its
// three-byte form); `options` are PCRE2's, UTF left out. Null with the
// reason in `error` when PCRE2 refuses it.
std::shared_ptr<const Code> compile(std::string_view pattern, std::uint32_t options, std::string& error);

// One match from `start` (code units): PCRE2's return code, with the
// offsets of `pairs` groups in `ov` (unset ones as ~0).
int match(const Code& code, std::u32string_view subject, std::size_t start, bool not_empty_at_start,
          std::uint32_t match_limit, std::size_t pairs, std::vector<std::size_t>& ov);

// The code points of UTF-8 `text`, surrogates in their three-byte form
// included, and the byte offset where each begins (one more: the end).
void decode(std::string_view text, std::u32string& out, std::vector<std::size_t>& bytes);

}  // namespace vt::re::wide
