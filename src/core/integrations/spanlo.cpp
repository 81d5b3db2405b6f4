/*
 * Decides whether an outbound request may go to a configured destination. authorize takes the
 * scheme and host from split_url, scans the context and metadata with has_secret_shape, and throws
 * SpanloGovernanceViolation at the first rule that fails; a normal return means permission. The
 * built-in destinations and the module lists are constant data that authorize does not read: it
 * judges only by the policy passed in.
 */
#include "core/integrations/spanlo.hpp"

#include <algorithm>
#include <cctype>

#include "vt/log.hpp"
#include "vt/pytext.hpp"
#include "vt/re.hpp"

namespace vt::spanlo {

namespace {

// Created on first use and never destroyed, so it remains valid while other static objects are
// torn down at exit.
const vt::log::Logger& logger() {
  static const auto* l = new vt::log::Logger("core.integrations.spanlo");
  return *l;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative char, which bytes above 127 are where
  // char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string squoted(std::string_view s) { return "'" + std::string(s) + "'"; }

}  // namespace

// Extracts only the scheme and host, both lower-cased; user info and port are dropped. A URL
// without "//" after the scheme returns an empty host, and text without a valid scheme returns an
// empty scheme. Nothing is thrown for malformed input.
UrlParts split_url(std::string_view raw) {
  // urlsplit: leading C0 controls and spaces go, tabs and line breaks anywhere.
  std::string url;
  std::size_t start = 0;
  while (start < raw.size() && static_cast<unsigned char>(raw[start]) <= 0x20) ++start;
  for (char c : raw.substr(start))
    if (c != '\t' && c != '\r' && c != '\n') url += c;
  UrlParts parts;
  // A view into the local url, which must therefore stay unchanged from here on; the returned
  // parts hold their own copies.
  std::string_view rest = url;
  auto colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    bool scheme_ok = true;
    for (char c : rest.substr(0, colon))
      scheme_ok = scheme_ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    if (scheme_ok) {
      parts.scheme = ascii_lower(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.substr(0, 2) != "//") return parts;
  rest.remove_prefix(2);
  std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  // The last @ ends the user info, so in "a@b@HOST:443" the host is what follows the second one.
  // An allowed name placed before an @ is therefore never taken for the host.
  auto at = netloc.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  std::string_view host;
  auto bracket = hostport.find('[');
  // A bracketed IPv6 host contains colons itself, so it is cut at the closing bracket instead of
  // the first colon: "[a::b]:80" gives "a::b".
  if (bracket != std::string_view::npos) {
    host = hostport.substr(bracket + 1);
    host = host.substr(0, host.find(']'));
  } else {
    host = hostport.substr(0, hostport.find(':'));
  }
  parts.host = vt::text::lower(host);
  return parts;
}

bool has_secret_shape(std::string_view text) {
  // Searches for these words anywhere and in any case, so "Access_Token", "api-key" and "apikey"
  // all match. The pattern is compiled once and kept for the whole run.
  static const auto* pattern = new vt::re::Pattern("(?i)(password|secret|token|api[_-]?key|authorization|bearer)");
  return pattern->search(text).has_value();
}

// Tests keys as well as values; for an entry without a value the key alone decides.
bool has_secret_shape(const std::vector<std::pair<std::string, std::optional<std::string>>>& metadata) {
  for (const auto& [key, value] : metadata) {
    if (has_secret_shape(key)) return true;
    if (value && has_secret_shape(*value)) return true;
  }
  return false;
}

// The checks run in a fixed order: enabled, scheme, host, process context, metadata, then the
// extra rules for consequential calls. Only the first failure is reported. The two secret messages
// do not quote the matched text, which keeps it out of logs and tracebacks.
void authorize(const RequestView& request, const PolicyView& policy) {
  if (!policy.enabled)
    throw SpanloGovernanceViolation("destination " + policy.name + " is disabled by operator policy");
  const UrlParts url = split_url(request.url);
  if (policy.tls_required && url.scheme != "https")
    throw SpanloGovernanceViolation("destination " + policy.name + " requires TLS; got scheme " + squoted(url.scheme));
  // Whole-string comparison with no wildcard or subdomain match. Entries must be lower-case, as
  // split_url lower-cases the host, and an empty list refuses every host.
  if (std::find(policy.allowed_hosts.begin(), policy.allowed_hosts.end(), url.host) == policy.allowed_hosts.end()) {
    logger().warning("spanlo blocked non-allowlisted host %s", url.host);
    throw SpanloGovernanceViolation("host " + squoted(url.host) + " is not on the allowlist for " + policy.name);
  }
  // Both halves are searched in one go. The space keeps a match from forming across the join, as
  // "sec" followed by "ret" otherwise would.
  if (request.process && has_secret_shape(request.process->first + " " + request.process->second))
    throw SpanloGovernanceViolation(
        "process context contains secret-shaped material; the case correlation is propagated to the destination "
        "and must carry no credential");
  if (has_secret_shape(request.metadata))
    throw SpanloGovernanceViolation(
        "request metadata contains secret-shaped material; credentials must be passed by credential_ref, never in "
        "the payload");
  if (consequential(request.classification)) {
    // The result of find is used directly, so each consequential classification needs a row in
    // this table.
    const std::string kind(table_of<CallClassification>().find(request.classification)->text);
    if (policy.consequential_requires_approval && !request.has_approval_ids)
      throw SpanloGovernanceViolation(kind + " call to " + policy.name + " requires an approval id");
    // An empty key counts as missing.
    if (policy.idempotency_required_for_writes && (!request.idempotency_key || request.idempotency_key->empty()))
      throw SpanloGovernanceViolation(kind + " call to " + policy.name + " requires an idempotency key");
  }
}

// The table is built on the first call, which makes it usable from other files' static
// initialisers. An empty host list permits nothing under authorize's host check, so such a
// destination needs hosts from its policy first.
const std::vector<BuiltinDestination>& builtin_destinations() {
  // Host names are settings of ours: the production and sandbox sign-in hosts
  // of each service. Per-connection destinations ship closed (empty).
  static const std::vector<BuiltinDestination> table{
      {"salesforce", {"login.salesforce.com", "test.salesforce.com"}, "CUI"},
      {"powerbi", {"api.powerbi.com", "login.microsoftonline.com"}, "CUI"},
      {"gravik", {}, "PHI"},
      {"msgraph", {"graph.microsoft.com", "login.microsoftonline.com"}, "U"},
      {"logingov", {"secure.login.gov", "idp.int.identitysandbox.gov"}, "U"},
      {"notify_webhook", {}, "U", true, true},
      {"rest", {}, "CUI"},
      {"elastic", {}, "CUI"},
      // The business-system executors ask for it; narrowed per connection.
      {"unanet", {}, "CUI"},
  };
  return table;
}

// These lists are filled during static initialisation, so another file's static initialiser must
// not rely on them. The views point at string literals, which live for the whole run.
const std::vector<std::string_view> kCoreSpanloMigratedModules{"core/integrations/connectors/crm_connector",
                                                               "core/integrations/connectors/bi_report_connector"};
const std::vector<std::string_view> kAppSpanloMigratedModules{};
// Entries are written without a file extension; a new one has to follow the same form to be
// comparable.
const std::vector<std::string_view> kCoreExternalEgressAllowlist{
    "core/observability/outbound_call_meter", "core/auth/office_suite_provider", "core/auth/office_sign_on",
    "core/integrations/email/providers/graph_mail_provider", "core/integrations/bid_index_service"};
const std::vector<std::string_view> kAppExternalEgressAllowlist{
    "veltrane/auth/logingov/client",
    "veltrane/directory/providers/entra_graph",
    "veltrane/mcp/backend",
    "veltrane/research/source_connectors",
    "capabilities/blog/publishers/linkedin",
    "capabilities/development/failure_memory",
    "capabilities/evaluation/adapters",
    "capabilities/linkedin/client",
    "capabilities/linkedin/oauth",
    "capabilities/threat_mitigation/mitigation_service",
    "capabilities/threat_mitigation/tools/alert_escalation_tool",
    "capabilities/video/sora_backend",
    "webapp/app"};

}  // namespace vt::spanlo
