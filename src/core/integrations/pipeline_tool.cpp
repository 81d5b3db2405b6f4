/*
 * Builds the YAML text of one service for Kubernetes or Docker Compose by joining fixed lines with
 * a checked name and version. The target is tested first, then the name as one DNS label and the
 * version as a series of labels joined by dots, and only then is text assembled. Nothing is
 * written to disk or kept between calls.
 */
#include "core/integrations/pipeline_tool.hpp"

#include "vt/errors.hpp"

namespace vt::devtools {

namespace {

// Plain ASCII ranges, independent of the locale. Upper-case letters are refused, so "Web" is no
// valid label.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_dns1123_label(std::string_view s) {
  // The empty test has to come first, since front and back on an empty view are undefined. "a-b"
  // passes, "-a" and "a-" do not.
  if (s.empty() || s.size() > 63 || !alnum(s.front()) || !alnum(s.back())) return false;
  for (char c : s)
    if (!alnum(c) && c != '-') return false;
  return true;
}

bool is_dns1123_subdomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    // Each part must be a full label, so an empty part fails: "1.2.0" is checked as "1", "2" and
    // "0", while "1..2" and ".1" are refused.
    if (!is_dns1123_label(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    // After a trailing dot start equals the length. substr accepts that position and gives an
    // empty part, which the label check refuses.
    start = dot + 1;
  }
}

std::string generate_deployment_manifest(std::string_view service_name, std::string_view version,
                                         std::string_view target) {
  // Comes before the name and version checks, so an unknown target yields the empty text even when
  // the other arguments are invalid.
  if (target != "kubernetes" && target != "docker-compose") return "";
  if (!is_dns1123_label(service_name))
    throw vt::ValueError(
        "service_name must be a DNS-1123 label: lower-case letters, digits and '-', starting and ending with a "
        "letter or digit, at most 63 characters");
  if (!is_dns1123_subdomain(version))
    throw vt::ValueError(
        "version must be a DNS-1123 name: lower-case letters, digits, '-' and '.', each part starting and ending "
        "with a letter or digit, at most 253 characters");
  const std::string s(service_name), v(version);
  // The same name goes into the selector and the template's labels. Kubernetes refuses a
  // Deployment whose selector does not match those labels, so the two must change together.
  if (target == "kubernetes")
    return "apiVersion: apps/v1\n"
           "kind: Deployment\n"
           "metadata:\n"
           "  name: " +
           s +
           "\n"
           "spec:\n"
           "  replicas: 1\n"
           "  selector:\n"
           "    matchLabels:\n"
           "      app: " +
           s +
           "\n"
           "  template:\n"
           "    metadata:\n"
           "      labels:\n"
           "        app: " +
           s +
           "\n"
           "    spec:\n"
           "      containers:\n"
           "      - name: " +
           s +
           "\n"
           "        image: repository/" +
           s + ":" + v +
           "\n"
           "        ports:\n"
           "        - containerPort: 8080\n";
  return "version: '3.8'\n"
         "services:\n"
         "  " +
         s +
         ":\n"
         "    image: repository/" +
         s + ":" + v +
         "\n"
         "    ports:\n"
         "      - \"8080:8080\"\n";
}

}  // namespace vt::devtools
