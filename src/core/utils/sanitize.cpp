#include "core/utils/sanitize.hpp"

namespace vt::checks {

const std::array<re::Pattern, 5>& secret_patterns() {
  static const std::array<re::Pattern, 5> patterns{
      // A credential keyword and its value. An Authorization value is a scheme
      // and a credential; the credential goes with the scheme word.
      re::Pattern(R"((?i)(password|passwd|secret|token|api[_-]?key|authorization)\s*[:=]\s*(?:(?:bearer|basic)\s+)?\S+)"),
      re::Pattern(R"((?i)bearer\s+[a-z0-9._\-]+)"),
      // A PEM block goes whole, from its BEGIN line to its END line, or to the
      // end of the text when the END line is missing: its base64 body is
      // broken into runs too short for the last pattern by "+" and "/".
      re::Pattern(R"(-----BEGIN[^-]+-----[\s\S]*?(?:-----END[^-]+-----|\Z))"),
      re::Pattern(R"(://[^:@/\s]+:[^@/\s]+@)"),
      re::Pattern(R"(\b[A-Za-z0-9]{40,}\b)"),
  };
  return patterns;
}

std::string sanitize(std::string_view text) {
  // Whole PEM blocks go before any other pattern runs: a credential word just
  // before a BEGIN line ("client_secret: -----BEGIN ...") would otherwise take
  // the marker as its value and leave the block's body for no pattern to see.
  const re::Pattern& block = secret_patterns()[2];
  std::string out = text.find("-----BEGIN") == std::string_view::npos ? std::string(text) : block.sub(kRedacted, text);
  for (const auto& pattern : secret_patterns()) out = pattern.sub(kRedacted, out);
  return out;
}

}  // namespace vt::checks
