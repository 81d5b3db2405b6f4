// E-mail addresses as Python's email.utils.parseaddr reads them (its strict
// rules: a text that is not exactly one address gives no address), and the
// envelope paths of an SMTP session made from them. Whatever a text holds
// around or after its address (a display name, a comment, "> NOTIFY=NEVER")
// never reaches a MAIL FROM or RCPT TO line.
#pragma once

#include <string>
#include <string_view>

namespace vt::email {

struct ParsedAddress {
  std::string name;     // the display name ("" when none)
  std::string address;  // the addr-spec ("" when the text holds no single address)
};

// email.utils.parseaddr(text) (strict): ("Mail Robot", "robot@example.org")
// for "Mail Robot <robot@example.org>"; ("", "") for "a@b, c@d", for
// "victim@x> NOTIFY=NEVER", unbalanced parentheses or a bad domain literal.
ParsedAddress parse_address(std::string_view text);

// The path an SMTP command carries for `text`, angle brackets excluded:
// parse_address's address. vt::ValueError naming `what` when the text holds
// no address, or one with a control character, an angle bracket or a blank
// outside a quoted local part, none of which can stay one path on the line.
std::string envelope_address(std::string_view text, std::string_view what);

// The envelope sender of a message whose From header is `from_header`:
// "" (the null sender) for an empty header, else envelope_address.
std::string envelope_sender(std::string_view from_header);

}  // namespace vt::email
