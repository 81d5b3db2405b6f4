/*
 * Builds the prompts and the test stub by joining strings, and cleans and checks text with two
 * patterns, each compiled on first use and kept. The functions share no other state than these
 * constants. Only stub checks the tool name, through valid_tool_name; prime and repair_prompt
 * insert their values unchanged.
 */
#include "core/tool_generation/texts.hpp"

#include "vt/errors.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"
#include "vt/re.hpp"

namespace vt::toolgen {

namespace {
const vt::re::Pattern& fence() {
  // Multi-line mode lets the pattern's ^ and $ match at the lines inside a reply, not just at its
  // two ends.
  static const vt::re::Pattern p(kFencePattern, vt::re::MULTILINE);
  return p;
}
const vt::re::Pattern& tool_name_re() {
  static const vt::re::Pattern p(kToolNamePattern);
  return p;
}
// Returns a reference, so the fallback must outlive its use; the callers pass static strings for
// that reason.
const std::string& or_default(const std::optional<std::string>& v, const std::string& fallback) {
  return v && !v->empty() ? *v : fallback;
}
}  // namespace

// "```python\nx = 1\n```" loses its first line and its closing fence and gives "x = 1". Backtick
// triples in the middle of the code go too.
std::string strip_fences(std::string_view text) { return vt::text::strip(fence().sub("", text)); }

bool valid_tool_name(std::string_view name) { return tool_name_re().match(name).has_value(); }

std::string prime(const PrimeInput& in) {
  static const std::string na = "n/a";
  std::string keys;
  for (std::size_t i = 0; i < in.parameters.size(); ++i) {
    if (i) keys += ", ";
    keys += in.parameters[i].first + ": " + in.parameters[i].second;
  }
  // Each parameter adds at least ": ", so keys is empty only when there are no parameters.
  if (keys.empty()) keys = "arbitrary dict";
  std::string out;
  out.reserve(400 + in.description.size());
  out += "Write exactly one self-contained Python function.\nName: ";
  out += in.name;
  out += "\nSignature: ";
  out += "def " + in.name + "(input: dict) -> " + in.returns + ":";
  out += "\nDescription: ";
  out += in.description;
  out += "\nData source: ";
  out += or_default(in.data_source, na);
  out += "\nOperation: ";
  out += or_default(in.operation, na);
  out += "\nExpected input keys: ";
  out += keys;
  out += "\nRules: pure function; no eval/exec/compile; no os.system or subprocess; no hard-coded secrets; "
         "catch exceptions and return a ";
  out += in.returns;
  out += ". Return ONLY the function source, no prose.";
  return out;
}

std::string repair_prompt(std::string_view code, std::string_view errors) {
  std::string out = "The following Python tool code failed validation:\n\n";
  out += code;
  out += "\n\nErrors:\n";
  out += errors;
  out += "\n\nReturn the corrected function source only, no prose.";
  return out;
}

std::string stub(std::string_view name, const std::optional<std::string>& operation) {
  // The name is checked first because it goes unquoted into an import and a function name.
  if (!valid_tool_name(name))
    throw vt::ValueError("invalid tool name " + vt::py::repr_str(name));
  static const std::string dflt = "operation";
  std::string op;
  for (char c : or_default(operation, dflt)) {
    // A raw line break would end the comment in the stub and turn the rest of the operation into
    // code.
    if (c == '\r') op += "\\r";
    else if (c == '\n') op += "\\n";
    else if (c == '\0') op += "\\x00";
    else op += c;
  }
  std::string n(name);
  // For the name add this imports add from add_tool and defines test_add_smoke, which calls it
  // with an empty dict.
  return "import pytest\n\nfrom " + n + "_tool import " + n + "\n\n\ndef test_" + n +
         "_smoke():\n    # TODO: provide representative inputs for '" + op + "'\n    result = " + n +
         "({})\n    assert result is not None\n";
}

}  // namespace vt::toolgen
