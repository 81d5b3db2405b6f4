#include "core/embeddings/traffic_log_parser.hpp"

#include <optional>

#include "vt/pytext.hpp"

namespace vt::embeddings {

const CapturePatterns& capture_patterns() {
  // Never destroyed: a daemon thread may still be matching while the process exits.
  static const auto* patterns = new CapturePatterns{
      re::Pattern("(?i)^\\s*out\\s+(?P<src>" + std::string(kHostPattern) + "):(?P<sport>\\d+)\\s*->\\s*(?P<dst>" +
                  std::string(kHostPattern) + "):(?P<dport>\\d+)"),
      re::Pattern(R"(\bIP6?\s+(?P<src>\S+?)\.(?P<sport>\d+)\s*>\s*(?P<dst>\S+?)\.(?P<dport>\d+):)"),
      re::Pattern(R"(query\[[A-Za-z]+\]\s+(?P<name>\S+)\s+from\b)"),
      re::Pattern("(?i)^\\s*out\\s+(?P<src>" + std::string(kHostPattern) + ")(?::\\d+)?\\s*->\\s*(?P<dst>" +
                  std::string(kHostPattern) + ")(?::\\d+)?(?=\\s|$)"),
      re::Pattern(R"((?:\bIP6?|\bethertype IPv[46] \([^)]*\), length \d+:)\s+(?P<src>\S+?)\s*>\s*(?P<dst>\S+?):(?=\s|$))"),
      re::Pattern(R"(\s*(?:HBH )?ICMP6, (?:neighbor solicitation|neighbor advertisement|router solicitation|)"
                  R"(router advertisement|redirect|multicast listener (?:query|report|done)))"),
      re::Pattern(R"(\bARP, |\bethertype ARP \(|^\s*(?:tcpdump: |listening on |reading from file |)"
                  R"(\d+ packets? (?:captured|received by filter|dropped by kernel|dropped by interface)))"),
      re::Pattern(R"((?:^|\s)dnsmasq(?:-[a-z]+)?(?:\[\d+\])?:(?=\s|$))"),
      re::Pattern(R"(\bquery\[[^\]\s]*\]\s+(?P<name>\S+))"),
      re::Pattern(R"(\bIP6?\s|\bethertype IPv[46] \()"),
  };
  return *patterns;
}

EgressAllowlist::EgressAllowlist(std::vector<std::string> cidrs, std::vector<std::string> dns_suffixes,
                                 bool allow_loopback, bool allow_private)
    : cidrs_(std::move(cidrs)),
      dns_suffixes_(std::move(dns_suffixes)),
      allow_loopback_(allow_loopback),
      allow_private_(allow_private) {
  for (const auto& entry : cidrs_)
    if (auto net = ip::parse_network(entry)) networks_.push_back(*net);
  for (const auto& s : dns_suffixes_) suffixes_lower_.push_back(text::lower(text::lstrip(s, ".")));
}

bool EgressAllowlist::permits_ip(std::string_view ip_text) const {
  const auto addr = ip::parse_address(ip_text);
  if (!addr) return false;
  if (allow_loopback_ && ip::is_loopback(*addr)) return true;
  if (allow_private_ && ip::is_private(*addr)) return true;
  for (const auto& net : networks_)
    if (net.contains(*addr)) return true;
  return false;
}

namespace {
// Trailing dots off: "." is one byte in UTF-8 and no other code point holds it.
std::string_view without_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}
}  // namespace

bool EgressAllowlist::permits_host(std::string_view host) const {
  const std::string_view trimmed = without_trailing_dots(host);
  bool ascii = true;
  for (char c : trimmed) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string lowered;
  std::string_view h;
  if (ascii) {
    // ASCII lowers byte by byte, as the Unicode mapping would; no copy needed
    // unless there is an upper-case letter.
    bool upper = false;
    for (char c : trimmed) upper = upper || (c >= 'A' && c <= 'Z');
    if (upper) {
      lowered.assign(trimmed);
      for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      h = lowered;
    } else {
      h = trimmed;
    }
  } else {
    lowered = text::lower(trimmed);
    h = lowered;
  }
  if (h.empty()) return false;
  if (h == "localhost") return true;
  for (const auto& s : suffixes_lower_) {
    if (s.empty()) continue;
    if (h == s) return true;
    if (h.size() > s.size() && h.compare(h.size() - s.size(), s.size(), s) == 0 && h[h.size() - s.size() - 1] == '.')
      return true;
  }
  return false;
}

namespace {

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }
bool ascii_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool all_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The dnsmasq query pattern on an ASCII line, without the engine: the first
// "query[" from which the whole pattern matches. The same answers as
// capture_patterns().dns on ASCII text (where \s, \S and \b are ASCII).
std::optional<std::string_view> ascii_query_name(std::string_view line) {
  for (std::size_t at = line.find("query["); at != std::string_view::npos; at = line.find("query[", at + 1)) {
    std::size_t i = at + 6, start = i;
    while (i < line.size() && ((line[i] >= 'a' && line[i] <= 'z') || (line[i] >= 'A' && line[i] <= 'Z'))) ++i;
    if (i == start || i >= line.size() || line[i] != ']') continue;
    ++i;
    start = i;
    while (i < line.size() && ascii_space(line[i])) ++i;
    if (i == start) continue;
    const std::size_t name_start = i;
    while (i < line.size() && !ascii_space(line[i])) ++i;
    if (i == name_start) continue;
    const std::size_t name_end = i;
    while (i < line.size() && ascii_space(line[i])) ++i;
    if (i == name_end || line.compare(i, 4, "from") != 0) continue;
    if (i + 4 < line.size() && ascii_word(line[i + 4])) continue;
    return line.substr(name_start, name_end - name_start);
  }
  return std::nullopt;
}


// dnsmasq's query line: "query[TYPE] NAME from ADDRESS", the first "query["
// at or after `from_pos`. The name runs to the last " from <address>", so a
// name holding spaces (dnsmasq logs them as they came) is read whole; such a
// name, or one holding another "query[", is forged and never permitted.
struct QueryName {
  std::string_view name;
  bool forged = false;
};
QueryName dnsmasq_query_name(std::string_view line, std::size_t from_pos) {
  const std::size_t at = line.find("query[", from_pos);
  const std::size_t close = line.find(']', at);
  if (close == std::string_view::npos) return {line.substr(at), true};
  std::size_t start = close + 1;
  while (start < line.size() && ascii_space(line[start])) ++start;
  std::size_t end = line.size();
  while (end > start && ascii_space(line[end - 1])) --end;
  std::string_view rest = line.substr(start, end - start);
  for (std::size_t f = rest.rfind(" from "); f != std::string_view::npos; f = f ? rest.rfind(" from ", f - 1) : f) {
    if (ip::parse_address(text::strip(rest.substr(f + 6)))) {
      rest = rest.substr(0, f);
      break;
    }
    if (f == 0) break;
  }
  while (!rest.empty() && ascii_space(rest.back())) rest.remove_suffix(1);
  bool forged = rest.empty() || rest.find("query[") != std::string_view::npos;
  for (char c : rest) forged = forged || ascii_space(c);
  if (!all_ascii(rest)) {
    // Unicode blanks count too: split finds any.
    forged = forged || text::split(rest).size() != 1;
  }
  return {rest, forged};
}

}  // namespace

bool is_meaningful(std::string_view line) {
  // ASCII blanks skipped here; anything else goes the Unicode way.
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || (line[i] >= '\n' && line[i] <= '\r') ||
                             (line[i] >= '\x1c' && line[i] <= '\x1f')))
    ++i;
  if (i < line.size() && static_cast<unsigned char>(line[i]) < 0x80) return line[i] != '#';
  const std::string t = text::strip(line);
  return !t.empty() && t[0] != '#';
}

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

namespace {

// The address a tcpdump endpoint names: the whole text, or the part before a
// ".port" (digits, or a service name where ports were not printed as
// numbers); none for a host name.
std::optional<std::string_view> endpoint_address(std::string_view endpoint) {
  endpoint = strip_brackets(endpoint);
  if (ip::parse_address(endpoint)) return endpoint;
  const std::size_t dot = endpoint.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == endpoint.size()) return std::nullopt;
  for (char c : endpoint.substr(dot + 1))
    if (!(ascii_word(c) || c == '-')) return std::nullopt;
  const std::string_view address = endpoint.substr(0, dot);
  if (ip::parse_address(address)) return address;
  return std::nullopt;
}

// A host name as tcpdump shows it, its ".port" (digits) dropped.
std::string_view without_port(std::string_view endpoint) {
  const std::size_t dot = endpoint.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == endpoint.size() || dot == 0) return endpoint;
  for (char c : endpoint.substr(dot + 1))
    if (c < '0' || c > '9') return endpoint;
  return endpoint.substr(0, dot);
}

// IPv6 link-local unicast (fe80::/10) or interface- and link-local multicast
// (ff01::/16, ff02::/16): never routed off the link.
bool link_scoped(std::string_view text) {
  const auto a = ip::parse_address(text);
  if (!a || a->version != 6) return false;
  const auto& b = a->bytes;
  return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] == 0xff && ((b[1] & 0x0f) == 0x01 || (b[1] & 0x0f) == 0x02));
}

enum class PacketLine { Counted, Elsewhere, Unclassified };

// One meaningful packet-log line; an offending destination is appended to
// `offending`.
PacketLine judge_packet_line(std::string_view line, const EgressAllowlist& allowlist, const CapturePatterns& pats,
                             std::vector<std::string>& offending) {
  if (auto m = pats.out.match(line)) {
    std::string dst(strip_brackets(*m->group("dst")));
    if (!allowlist.permits_ip(dst)) offending.push_back(std::move(dst));
    return PacketLine::Counted;
  }
  if (auto m = pats.out_any.match(line)) {  // a summary without ports (ICMP, other protocols)
    std::string dst(strip_brackets(*m->group("dst")));
    if (!allowlist.permits_ip(dst)) offending.push_back(std::move(dst));
    return PacketLine::Counted;
  }
  if (line.find("IP") != std::string_view::npos) {
    // The packet's own header is the first one on the line; anything after
    // it (an inner header of a tunnel, a DNS name, payload text) was written
    // by whoever sent the packet and never names its ends.
    if (auto h = pats.ip_header.search(line)) {
      auto m = pats.ip_any.match(line, static_cast<std::size_t>(h->start(0)));
      if (!m) return PacketLine::Unclassified;
      const std::string src_text = *m->group("src"), dst_text = *m->group("dst");
      const auto src = endpoint_address(src_text);
      if (!src) return PacketLine::Unclassified;  // a name: which side it is cannot be told
      if (!allowlist.permits_ip(*src)) return PacketLine::Elsewhere;  // inbound, or a reply from outside
      const auto dst = endpoint_address(dst_text);
      if (dst && allowlist.permits_ip(*dst)) return PacketLine::Counted;
      if (dst && link_scoped(*dst) && pats.icmp6_local.match(line, static_cast<std::size_t>(m->end(0))))
        return PacketLine::Counted;
      offending.emplace_back(dst ? *dst : without_port(strip_brackets(dst_text)));
      return PacketLine::Counted;
    }
  }
  if (pats.not_egress.search(line)) return PacketLine::Elsewhere;
  return PacketLine::Unclassified;
}

}  // namespace

CaptureVerdict parse_capture(std::string_view packet_log, std::string_view dns_log, const EgressAllowlist& allowlist) {
  const auto& pats = capture_patterns();
  CaptureVerdict v;
  std::int64_t lineno = 0;
  std::int64_t packet_lines = 0;
  for (auto line : text::splitlines(packet_log)) {
    ++lineno;
    if (!is_meaningful(line)) continue;
    ++packet_lines;
    switch (judge_packet_line(line, allowlist, pats, v.offending_destinations)) {
      case PacketLine::Counted:
        ++v.inspected_packets;
        break;
      case PacketLine::Elsewhere:
        break;
      case PacketLine::Unclassified:
        v.unclassified_lines.push_back(lineno);
        break;
    }
  }
  for (auto line : text::splitlines(dns_log)) {
    if (!is_meaningful(line)) continue;
    std::string storage;
    std::string_view name;
    bool found = false, forged = false;
    std::optional<re::Match> tag;
    if (line.find("dnsmasq") != std::string_view::npos) tag = pats.dnsmasq_tag.search(line);
    if (tag) {
      // dnsmasq's own log: a query of any record type counts; its other
      // lines (start-up, forwarded, reply, cached, config) are no queries.
      const std::size_t after_tag = tag->byte_end(0);
      if (line.find("query[", after_tag) == std::string_view::npos) continue;
      auto q = dnsmasq_query_name(line, after_tag);
      name = q.name, found = true, forged = q.forged;
    } else if (line.find("query[") != std::string_view::npos) {
      if (all_ascii(line)) {
        if (auto n = ascii_query_name(line)) name = *n, found = true;
      } else if (auto m = pats.dns.search(line)) {
        storage = *m->group("name");
        name = storage, found = true;
      }
    }
    if (!found) {
      auto words = text::split(line);
      storage = words.empty() ? std::string() : words.front();
      name = storage;
    }
    ++v.inspected_queries;
    if (forged || !allowlist.permits_host(name)) v.offending_dns.emplace_back(without_trailing_dots(name));
  }
  v.clean = v.offending_destinations.empty() && v.offending_dns.empty() && v.unclassified_lines.empty();
  if (v.clean) {
    v.detail = "no prohibited egress across " + std::to_string(v.inspected_packets) + " outbound packet(s) and " +
               std::to_string(v.inspected_queries) + " DNS query(ies)";
  } else {
    v.detail = "prohibited egress: " + std::to_string(v.offending_destinations.size()) + " destination(s), " +
               std::to_string(v.offending_dns.size()) + " DNS name(s)";
    if (!v.unclassified_lines.empty())
      v.detail += "; " + std::to_string(v.unclassified_lines.size()) +
                  " packet line(s) not understood, the first on line " +
                  std::to_string(v.unclassified_lines.front()) +
                  " (only one-line packet summaries are read: capture with tcpdump -nn, without -v, -X or -A)";
  }
  if (v.inspected_packets == 0 && packet_lines > 0)
    v.detail += "; none of the " + std::to_string(packet_lines) +
                " packet log line(s) was an outbound packet from an allowed address: is the deployment's own "
                "network in the allowlist?";
  return v;
}

}  // namespace vt::embeddings
