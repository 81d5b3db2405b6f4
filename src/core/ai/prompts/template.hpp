// A small renderer for the template forms the prompt library uses, with
// Jinja2's default semantics for them:
//
//   {{ name }}          the variable's text form (an undefined name: empty)
//   {% if name %}...{% endif %}   kept when the value is truthy
//   {%- / -%}, {{- / -}}          trim all whitespace before / after the tag
//
// Text outside the tags is kept verbatim (a block tag keeps the newline
// after it). Values are inserted once and never parsed again, so a value
// holding "{{ x }}" comes out as written. Anything else between "{{", "{%"
// or "{#" and its closing mark is a syntax error (vt::ValueError).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vt/errors.hpp"

namespace vt::prompts {

// One variable as the renderer sees it: its text form (the caller keeps the
// text alive while rendering) and its truth value.
struct TemplateValue {
  std::string_view text;
  bool truthy = false;
};

using TemplateVars = std::vector<std::pair<std::string_view, TemplateValue>>;

class VT_API Template {
 public:
  // Parses once; vt::ValueError("template syntax error: ...") when it does not parse.
  explicit Template(std::string_view source);
  ~Template();
  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;

  std::string render(const TemplateVars& vars) const;
  // The variable names the template reads, each once, in first-use order.
  const std::vector<std::string>& names() const;

  struct Node;

 private:
  std::vector<Node> nodes_;
  std::vector<std::string> names_;
};

// textwrap.dedent: removes the leading spaces and tabs common to every line
// that is not blank; lines of blanks alone become empty.
VT_API std::string dedent(std::string_view text);

}  // namespace vt::prompts
