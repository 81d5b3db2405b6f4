// multipart/form-data bodies (RFC 7578), written the way urllib3 writes a
// requests upload: one Content-Disposition per part, a Content-Type only on
// parts that name one, CRLF line ends, a random boundary.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vt::multipart {

struct Part {
  std::string name;
  std::string data;
  std::optional<std::string> filename;      // a file part
  std::optional<std::string> content_type;  // written as given
};

struct Body {
  std::string boundary;
  std::string bytes;
  // "multipart/form-data; boundary=..."
  std::string content_type() const;
};

// Names and file names are quoted as HTML5 forms do ('"' as %22, CR as %0D,
// LF as %0A). A content type holding CR, LF or NUL raises vt::ValueError
// (it would end its header line early). The boundary is 32 random hex
// digits, drawn again in the unlikely case that a part holds it.
Body encode(const std::vector<Part>& parts);

}  // namespace vt::multipart
